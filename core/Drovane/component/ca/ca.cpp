#include "component/ca/ca.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "component/ca/ossl.h"

namespace drovane::ca {

namespace {

// The built-in bundle of public roots (PEM). Empty in this system: the
// operating system's store is the source of public roots.
constexpr std::string_view kEmbeddedBundle = "";

std::optional<std::string_view> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Read when the process starts.
std::atomic<bool> g_disable_system{ParseEnvSwitch(Env("DISABLE_SYSTEM_CA"))};
std::atomic<bool> g_disable_embed{ParseEnvSwitch(Env("DISABLE_EMBED_CA"))};

// Where Linux distributions keep their trusted roots.
constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) at = s.size();
    if (at > start) out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// What a file or folder of the store looked like when it was read: a
// change of any of these (a file replaced, rewritten, added to or taken
// from a folder, or appearing where there was none) means reading again.
struct Stamp {
  std::string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  timespec ctime{};

  static Stamp Of(std::string path, const struct stat* st) {
    Stamp s;
    s.path = std::move(path);
    if (st == nullptr) return s;
    s.present = true;
    s.dev = st->st_dev;
    s.ino = st->st_ino;
    s.size = st->st_size;
    s.mode = st->st_mode;
    s.mtime = st->st_mtim;
    s.ctime = st->st_ctim;
    return s;
  }
  // Follows links, as the read does.
  static Stamp Take(std::string path) {
    struct stat st {};
    const bool ok = ::stat(path.c_str(), &st) == 0;
    return Of(std::move(path), ok ? &st : nullptr);
  }
  bool operator==(const Stamp& o) const noexcept {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
           same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

struct SystemRead {
  CertPoolPtr roots;  // null when none could be read
  std::vector<Stamp> stamps;
  // A file changed so shortly before the read that a later change could
  // carry the same times (they tick coarsely): not trusted, read again.
  bool settled = true;
};

// Where the store is looked for: SSL_CERT_FILE and SSL_CERT_DIR as they are
// now, else the distributions' places.
struct Places {
  std::vector<std::string> files, dirs;
  bool operator==(const Places&) const = default;
};

Places CurrentPlaces() {
  Places p;
  if (auto f = Env("SSL_CERT_FILE")) {
    p.files.emplace_back(*f);
  } else {
    for (auto* f : kCertFiles) p.files.emplace_back(f);
  }
  if (auto d = Env("SSL_CERT_DIR")) {
    p.dirs = Split(*d, ':');
  } else {
    for (auto* d : kCertDirs) p.dirs.emplace_back(d);
  }
  return p;
}

std::atomic<std::int64_t> g_settle_ns{1'000'000'000};
std::atomic<std::uint64_t> g_reads{0};

SystemRead LoadSystemRoots(const Places& places) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  SystemRead out;
  auto pool = CertPool::New();
  bool found = false;
  // A file reached under several names (the folder lists every root by
  // name and by hash, and holds the bundle too) is read once.
  std::set<std::pair<dev_t, ino_t>> read;
  for (const auto& f : places.files) {
    out.stamps.push_back(Stamp::Take(f));
    const Stamp& st = out.stamps.back();
    if (!st.present) continue;
    auto data = detail::ReadWholeFile(f);
    if (!data) continue;
    read.emplace(st.dev, st.ino);
    found = true;
    pool->AppendCertsFromPEM(*data);
    break;
  }
  for (const auto& dir : places.dirs) {
    DIR* dp = ::opendir(dir.c_str());
    if (dp == nullptr) {
      out.stamps.push_back(Stamp::Of(dir, nullptr));
      continue;
    }
    struct stat dst {};
    const bool dir_ok = ::fstat(::dirfd(dp), &dst) == 0;
    out.stamps.push_back(Stamp::Of(dir, dir_ok ? &dst : nullptr));
    std::vector<std::string> names;
    while (auto* e = ::readdir(dp)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    ::closedir(dp);
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      out.stamps.push_back(Stamp::Take(dir + "/" + name));
      const Stamp& st = out.stamps.back();
      if (!st.present || !S_ISREG(st.mode)) continue;
      if (!read.emplace(st.dev, st.ino).second) {
        // Another name of a file already read and stamped: a change of it
        // shows there, and a name pointed elsewhere changes the folder.
        out.stamps.pop_back();
        continue;
      }
      auto data = detail::ReadWholeFile(st.path);
      if (!data) continue;
      if (pool->AppendCertsFromPEM(*data)) found = true;
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const std::int64_t settle = g_settle_ns.load(std::memory_order_relaxed);
  // A time ahead of the clock (a clock set back, files from elsewhere) is
  // no recent change: any rewrite gives a time that differs from it.
  const auto recent = [&](const timespec& t) {
    const std::int64_t age = ns(now) - ns(t);
    return age >= 0 && age < settle;
  };
  for (const auto& st : out.stamps) {
    if (st.present && (recent(st.mtime) || recent(st.ctime))) out.settled = false;
  }
  if (found && pool->Size() > 0) out.roots = std::move(pool);
  return out;
}

bool Unchanged(const std::vector<Stamp>& stamps) {
  for (const auto& st : stamps)
    if (!(Stamp::Take(st.path) == st)) return false;
  return true;
}

// The system roots as last read, with what their files looked like; one
// reader at a time, the others take its result.
std::mutex g_system_mu;
bool g_system_loaded = false;  // guarded by g_system_mu, with the two below
Places g_system_places;
SystemRead g_system;

CertPoolPtr SharedSystemRoots(bool check) {
  std::lock_guard lk(g_system_mu);
  if (g_system_loaded && !check) return g_system.roots;
  auto places = CurrentPlaces();
  if (g_system_loaded && g_system.settled && places == g_system_places && Unchanged(g_system.stamps))
    return g_system.roots;
  g_system = LoadSystemRoots(places);
  g_system_places = std::move(places);
  g_system_loaded = true;
  return g_system.roots;
}

CertPoolPtr BuildPool() {
  CertPoolPtr pool;
  if (!DisableSystemCA()) pool = SystemCertPool();
  if (!pool) pool = CertPool::New();
  if (!DisableEmbedCA()) pool->AppendCertsFromPEM(kEmbeddedBundle);
  return pool;
}

std::shared_mutex g_mu;
CertPoolPtr g_pool;  // guarded by g_mu

}  // namespace

bool ParseEnvSwitch(std::optional<std::string_view> v) noexcept {
  if (!v) return false;
  return *v == "1" || *v == "t" || *v == "T" || *v == "TRUE" || *v == "true" || *v == "True";
}

bool DisableSystemCA() noexcept { return g_disable_system.load(std::memory_order_relaxed); }
bool DisableEmbedCA() noexcept { return g_disable_embed.load(std::memory_order_relaxed); }

namespace detail {
void SetSwitches(bool disable_system, bool disable_embed) noexcept {
  g_disable_system.store(disable_system);
  g_disable_embed.store(disable_embed);
}
std::uint64_t SystemRootReads() noexcept { return g_reads.load(); }
void SetSettleTime(std::chrono::nanoseconds t) noexcept { g_settle_ns.store(t.count()); }
}  // namespace detail

CertPoolPtr SystemRoots() { return SharedSystemRoots(true); }
CertPoolPtr LastSystemRoots() { return SharedSystemRoots(false); }

CertPoolPtr SystemCertPool() {
  auto roots = SystemRoots();
  if (!roots) return nullptr;
  return roots->Clone();
}

CertPoolPtr BuiltinCertPool() {
  static const CertPoolPtr pool = [] {
    auto p = CertPool::New();
    if (!p->AppendCertsFromPEM(kEmbeddedBundle)) return CertPoolPtr{};
    return p;
  }();
  return pool;
}

CertPoolPtr GetCertPool() {
  {
    std::shared_lock lk(g_mu);
    if (g_pool) return g_pool;
  }
  // Built outside the lock: reading the system's store takes a while, and
  // a reset (the next apply) must not wait for it. A pool built afresh
  // holds no custom certificate, so whichever build lands first is right.
  auto built = BuildPool();
  std::unique_lock lk(g_mu);
  if (!g_pool) g_pool = std::move(built);
  return g_pool;
}

Status AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Fail(Error::New("certificate is empty"));
  auto pool = GetCertPool();
  if (pool->AppendCertsFromPEM(certificate)) return {};
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size());
  if (!pool->AddCertDER(bytes)) return Fail(Error::New("add certificate failed"));
  return {};
}

void ResetCertificate() {
  // Built when first asked for: an apply whose document has no TLS never
  // copies the system's roots, and a core that never dials TLS never holds
  // them.
  std::unique_lock lk(g_mu);
  g_pool.reset();
}

}  // namespace drovane::ca
