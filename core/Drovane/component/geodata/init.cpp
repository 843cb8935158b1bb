/*
 * Downloads, checks and installs the geodata files, and remembers for each kind that the file on
 * disk has been validated. An init call takes the mutex of its kind, looks for the file, downloads
 * it when absent, and then validates it unless the mark says that was done. A download goes
 * through FetchBytes into InstallFile, whose check reads the temporary file directly. After a
 * replacement the cache or database of that kind is reset before the mark is set. URLs and the
 * mode are read when an init call needs them, so they have to be set before it.
 */
#include "component/geodata/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/geodata/loader.h"
#include "component/geodata/matcher.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "constant/path/path.h"
#include "context/context.h"
#include "log/log.h"

namespace drovane::geodata {

namespace {

// Two sorts of lock live here. settingsMu is held just long enough to copy or replace a string,
// while the mutexes of the kinds are held for a whole init call, download included. Reading a URL
// therefore does not wait for a download.
struct InitState {
  std::mutex settingsMu;
  std::atomic<bool> geodataMode{false};
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;

  // Atomics rather than members under the mutexes below, so that asking for them does not block
  // while an init call is downloading.
  std::atomic<bool> geoIpEnable{false}, geoSiteEnable{false}, asnEnable{false};

  // One mutex per kind lets GeoSite and GeoIP be prepared at the same time. A second caller for
  // the same kind waits, then finds the file present and marked.
  std::mutex geoSiteMu, geoIpMu, asnMu;
  bool geoSiteVerified = false;  // under geoSiteMu
  int geoIPVerified = 0;         // under geoIpMu: 0 none, 1 GeoIP data file, 2 MMDB
  bool asnVerified = false;      // under asnMu
};

// Created on first use and never destroyed, so the mutexes stay usable for threads that still run
// while the process exits.
InitState& state() {
  static auto* s = new InitState;
  return *s;
}

// Returns a copy made under the lock; a reference could be read while a setter replaces the
// string.
std::string setting(std::string InitState::*field) {
  auto& s = state();
  std::lock_guard lock(s.settingsMu);
  return s.*field;
}

void setSetting(std::string InitState::*field, std::string v) {
  auto& s = state();
  std::lock_guard lock(s.settingsMu);
  s.*field = std::move(v);
}

// Only ENOENT and an empty path count as missing. Another stat failure, such as EACCES, gives
// false, and the validation that follows meets the problem instead.
bool fileMissing(const std::string& path) {
  struct stat st{};
  return path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// Builds the "cn" entry of a data file read from path into a matcher.
Status checkDataFile(const std::string& path, bool site) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // The loader is named here and does not follow SetLoader, because the memconservative one
  // refuses to load from bytes.
  auto loader = GetGeoDataLoader("standard");
  if (!loader) return Fail(loader.error());
  if (site) {
    auto domains = loader->Impl().LoadSiteByBytes(AsBytes(*data), "cn");
    if (!domains) return Fail(domains.error());
    // A list can decode and still fail to build, so the matcher is built as well, in the kind
    // selected at this moment, and then dropped.
    auto m = SiteMatcherName() == "mph" ? NewMphMatcherGroup(*domains) : NewSuccinctMatcherGroup(*domains);
    if (!m) return Fail(m.error());
    return {};
  }
  auto cidrs = loader->Impl().LoadIPByBytes(AsBytes(*data), "cn");
  if (!cidrs) return Fail(cidrs.error());
  auto m = NewGeoIPMatcher(*cidrs);
  if (!m) return Fail(m.error());
  return {};
}

}  // namespace

void SetGeodataMode(bool on) noexcept { state().geodataMode.store(on); }
bool GeodataMode() noexcept { return state().geodataMode.load(); }

void SetGeoIpUrl(std::string url) { setSetting(&InitState::geoIpUrl, std::move(url)); }
void SetMmdbUrl(std::string url) { setSetting(&InitState::mmdbUrl, std::move(url)); }
void SetASNUrl(std::string url) { setSetting(&InitState::asnUrl, std::move(url)); }
void SetGeoSiteUrl(std::string url) { setSetting(&InitState::geoSiteUrl, std::move(url)); }
std::string GeoIpUrl() { return setting(&InitState::geoIpUrl); }
std::string MmdbUrl() { return setting(&InitState::mmdbUrl); }
std::string ASNUrl() { return setting(&InitState::asnUrl); }
std::string GeoSiteUrl() { return setting(&InitState::geoSiteUrl); }

bool GeoIpEnable() { return state().geoIpEnable.load(); }
bool GeoSiteEnable() { return state().geoSiteEnable.load(); }
bool ASNEnable() { return state().asnEnable.load(); }

Status CheckGeoIPFile(const std::string& path) { return checkDataFile(path, false); }
Status CheckGeoSiteFile(const std::string& path) { return checkDataFile(path, true); }
Status CheckMmdbFile(const std::string& path) {
  auto db = mmdb::Database::Open(path);
  if (!db) return Fail(db.error());
  return {};
}

// Runs the transfer as a coroutine on the io pool and blocks the caller on a future until it has a
// result. The wait has no timeout of its own and relies on the limit handed to the vehicle.
Result<Fetched> FetchBytes(const constant::TunnelPtr& tunnel, const std::string& url, const std::string& path,
                           utils::HashType held, std::chrono::steady_clock::duration limit, std::int64_t maxBytes) {
  if (url.empty()) return Fail(Error::New("empty download URL"));
  // The vehicle only reads here: the data file is written by InstallFile,
  // checked before it replaces the present one.
  auto vehicle = resource::NewHTTPVehicle(tunnel, url, path, "", {}, limit, maxBytes);
  // Shared with the coroutine, so the promise still exists while set_value finishes, even if the
  // waiting side has already returned.
  auto done = std::make_shared<std::promise<Result<Fetched>>>();
  auto fut = done->get_future();
  // Never the calling thread's own io_context, which this wait would stall.
  Executor ex = io_pool().next();
  // Asks for another executor while the current one belongs to the calling thread, at most once
  // per pool member. A caller outside the pool leaves at the first test. A caller on an io thread
  // needs a second io thread for the download to run on.
  for (std::size_t i = 0; i < io_pool().size(); ++i) {
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    if (io == nullptr || !io->running_in_this_thread()) break;
    ex = io_pool().next();
  }
  spawn(
      ex,
      [vehicle, held, done]() -> Task<void> {
        auto r = co_await vehicle->Read(Context::Background(), held);
        if (!r) {
          done->set_value(Fail(r.error()));
          co_return;
        }
        done->set_value(Fetched{std::move(r->content), r->hash});
      },
      "geodata download");
  return fut.get();
}

// The order is write, sync, close, check, rename. Renaming within one directory is atomic, so a
// reader of path sees the old file or the complete new one.
Status InstallFile(const std::string& path, std::string_view bytes, const FileCheck& check) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/data/GeoSite.dat" this gives "/data/.GeoSite.dat.tmp-XXXXXX"; a path without a slash
  // uses the current directory.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  // mkostemp replaces the X characters inside tmp, so from here on tmp holds the real name, and
  // concurrent calls get different files.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("create temporary file for {}: {}", path, std::strerror(errno))));
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Holds the first error. The later steps are skipped once it is set, except close, which has to
  // run in every case to release the descriptor.
  Error werr;
  // mkostemp creates the file readable by its owner alone; fchmod sets the final mode regardless
  // of the umask.
  if (::fchmod(fd, 0644) != 0) werr = Error::FromErrno(errno, fmt::format("chmod {}: {}", tmp, std::strerror(errno)));
  // A write may take fewer bytes than offered, so off advances by what was taken. Of 100 bytes
  // with 60 written, the next round offers the last 40. Empty input skips the loop and leaves an
  // empty file for check to judge.
  for (std::size_t off = 0; !werr && off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = Error::FromErrno(errno, fmt::format("write {}: {}", tmp, std::strerror(errno)));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Without this sync a crash after the rename could leave the final name on contents that never
  // reached the disk.
  if (!werr && ::fsync(fd) != 0) werr = Error::FromErrno(errno, fmt::format("fsync {}: {}", tmp, std::strerror(errno)));
  if (::close(fd) != 0 && !werr) werr = Error::FromErrno(errno, fmt::format("close {}: {}", tmp, std::strerror(errno)));
  if (werr) return fail(werr);
  // An empty function means no check. The file is already closed, so check can open it by name and
  // read all of it.
  if (check) {
    if (auto st = check(tmp); !st) return fail(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno(errno, fmt::format("rename {}: {}", path, std::strerror(errno))));
  }
  // The rename itself reaches the disk with the directory.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // A failure to open or sync the directory is not reported, since the new file is in place by
  // then.
  return {};
}

// Passes no held digest, so a body is expected and not a confirmation that the content is
// unchanged. got owns the bytes that Text() views and outlives the install.
Status downloadToPath(const constant::TunnelPtr& tunnel, const std::string& url, const std::string& path,
                      const FileCheck& check) {
  auto got = FetchBytes(tunnel, url, path);
  if (!got) return Fail(got.error());
  return InstallFile(path, got->Text(), check);
}

// Loads by the recorded file name and through the matcher cache. The caller therefore finds the
// path first and clears the cache after replacing a file.
Status Verify(std::string_view fileName) {
  if (fileName == constant::GeoSiteDatabaseName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (fileName == constant::GeoIPDatabaseName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail(Error::New("not support name"));
}

Status InitGeoSite(const constant::TunnelPtr& tunnel) {
  auto& s = state();
  // Set before the lock and the work, so it stays true even when this call fails.
  s.geoSiteEnable.store(true);
  std::lock_guard lock(s.geoSiteMu);
  const std::string path = constant::Path().GeoSite();
  if (fileMissing(path)) {
    log::Infoln("Can't find GeoSite.dat, start download");
    if (auto st = downloadToPath(tunnel, GeoSiteUrl(), path, CheckGeoSiteFile); !st) {
      return Fail(Errorf("can't download GeoSite.dat: {}", st.error().text()));
    }
    log::Infoln("Download GeoSite.dat finish");
    (void)constant::Path().GeoSite();  // records the name of the file now present
    // A matcher built from the earlier file could otherwise answer the Verify below.
    ClearGeoSiteCache();
    // The file may have been deleted after it was verified; the mark belonged to that one.
    s.geoSiteVerified = false;
  }
  if (!s.geoSiteVerified) {
    (void)constant::Path().GeoSite();
    if (auto st = Verify(constant::GeoSiteDatabaseName()); !st) {
      log::Warnln("GeoSite.dat invalid, remove and download: {}", st.error().text());
      // The replacement is checked before it is renamed over the bad file.
      if (auto d = downloadToPath(tunnel, GeoSiteUrl(), path, CheckGeoSiteFile); !d) {
        return Fail(Errorf("can't download GeoSite.dat: {}", d.error().text()));
      }
      ClearGeoSiteCache();
      // The file check read the temporary path; this loads the installed file by its recorded
      // name.
      if (auto again = Verify(constant::GeoSiteDatabaseName()); !again) {
        return Fail(Errorf("GeoSite.dat invalid after download: {}", again.error().text()));
      }
    }
    // The failing returns above skip this line, so the next call validates again.
    s.geoSiteVerified = true;
  }
  return {};
}

// The mode picks the file, and one mark serves both. After an MMDB run the mark is 2; switching to
// geodata mode finds 2 != 1, validates the data file and stores 1. Switching back finds 1 != 2 and
// verifies the MMDB again.
Status InitGeoIP(const constant::TunnelPtr& tunnel) {
  auto& s = state();
  s.geoIpEnable.store(true);
  std::lock_guard lock(s.geoIpMu);
  if (GeodataMode()) {
    const std::string path = constant::Path().GeoIP();
    if (fileMissing(path)) {
      log::Infoln("Can't find GeoIP.dat, start download");
      if (auto st = downloadToPath(tunnel, GeoIpUrl(), path, CheckGeoIPFile); !st) {
        return Fail(Errorf("can't download GeoIP.dat: {}", st.error().text()));
      }
      log::Infoln("Download GeoIP.dat finish");
      ClearGeoIPCache();
      s.geoIPVerified = 0;
    }
    if (s.geoIPVerified != 1) {
      // The MMDB finder shares the recorded name: find the data file again.
      (void)constant::Path().GeoIP();
      if (auto st = Verify(constant::GeoIPDatabaseName()); !st) {
        log::Warnln("GeoIP.dat invalid, remove and download: {}", st.error().text());
        if (auto d = downloadToPath(tunnel, GeoIpUrl(), path, CheckGeoIPFile); !d) {
          return Fail(Errorf("can't download GeoIP.dat: {}", d.error().text()));
        }
        ClearGeoIPCache();
        if (auto again = Verify(constant::GeoIPDatabaseName()); !again) {
          return Fail(Errorf("GeoIP.dat invalid after download: {}", again.error().text()));
        }
      }
      s.geoIPVerified = 1;
    }
    return {};
  }
  const std::string path = constant::Path().MMDB();
  if (fileMissing(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = downloadToPath(tunnel, MmdbUrl(), path, CheckMmdbFile); !st) {
      return Fail(Errorf("can't download MMDB: {}", st.error().text()));
    }
    mmdb::ReloadIP();
    s.geoIPVerified = 0;
  }
  if (s.geoIPVerified != 2) {
    // No second Verify follows the download here: CheckMmdbFile has already opened the new
    // database before the rename.
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto d = downloadToPath(tunnel, MmdbUrl(), path, CheckMmdbFile); !d) {
        return Fail(Errorf("can't download MMDB: {}", d.error().text()));
      }
      mmdb::ReloadIP();
    }
    s.geoIPVerified = 2;
  }
  return {};
}

// Works like the MMDB branch of InitGeoIP, with its own mutex and mark. A freshly downloaded file
// also passes through mmdb::Verify, since the download clears the mark.
Status InitASN(const constant::TunnelPtr& tunnel) {
  auto& s = state();
  s.asnEnable.store(true);
  std::lock_guard lock(s.asnMu);
  const std::string path = constant::Path().ASN();
  if (fileMissing(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = downloadToPath(tunnel, ASNUrl(), path, CheckMmdbFile); !st) {
      return Fail(Errorf("can't download ASN.mmdb: {}", st.error().text()));
    }
    log::Infoln("Download ASN.mmdb finish");
    mmdb::ReloadASN();
    s.asnVerified = false;
  }
  if (!s.asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto d = downloadToPath(tunnel, ASNUrl(), path, CheckMmdbFile); !d) {
        return Fail(Errorf("can't download ASN: {}", d.error().text()));
      }
      mmdb::ReloadASN();
    }
    s.asnVerified = true;
  }
  return {};
}

namespace detail {
// Takes the three mutexes one after another, never two at once, and so waits for an init call in
// progress. URLs, the mode and the enable flags keep their values.
void ResetInitState() {
  auto& s = state();
  {
    std::lock_guard a(s.geoSiteMu);
    s.geoSiteVerified = false;
  }
  {
    std::lock_guard b(s.geoIpMu);
    s.geoIPVerified = 0;
  }
  {
    std::lock_guard c(s.asnMu);
    s.asnVerified = false;
  }
}
}  // namespace detail

}  // namespace drovane::geodata
