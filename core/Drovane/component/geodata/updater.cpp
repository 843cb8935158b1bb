/*
 * Runs each update through one shared routine, updateOne, which is driven by a small record per
 * database: fetch, compare digests, check, install, reload, with a hook call before and after.
 * UpdateGeoDatabases strings together the kinds in use and lets one such run proceed at a time.
 * The periodic task is a coroutine on an io thread that sleeps on a timer and hands each run to
 * the blocking pool. Settings, the hook and the context that cancels the task live in a single
 * process-wide state.
 */
#include "component/geodata/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/utils/hash.h"
#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/geodata/matcher.h"
#include "component/mmdb/mmdb.h"
#include "constant/path/path.h"
#include "context/context.h"
#include "context/guard.h"
#include "log/log.h"

namespace drovane::geodata {

namespace {

// mu guards every field except updating. That one is atomic, so it can stay set through a long run
// of downloads without the lock being held.
struct UpdaterState {
  std::mutex mu;
  GeoUpdateStatusHook hook;
  bool autoUpdate = false;
  int intervalHours = 24;
  // Zero means that intervalHours applies; see period().
  std::chrono::milliseconds testPeriod{0};
  Context::Ptr periodic;  // the running periodic task's context
  std::atomic<bool> updating{false};
};

UpdaterState& updater() {
  // Allocated once and never freed, so a task still running while the process exits does not meet
  // a destroyed mutex.
  static auto* s = new UpdaterState;
  return *s;
}

// url and path are functions, not strings, so each update sees the settings of that moment.
struct KindSpec {
  const char* kind;  // hook text
  const char* name;  // in messages
  std::string (*url)();
  std::string (*path)();
  Status (*check)(const std::string&);
  void (*after)();
};

std::string mmdbPath() { return constant::Path().MMDB(); }
std::string asnPath() { return constant::Path().ASN(); }
std::string geoipPath() { return constant::Path().GeoIP(); }
std::string geositePath() { return constant::Path().GeoSite(); }

const KindSpec kMMDB{"MMDB", "MMDB", &MmdbUrl, &mmdbPath, &CheckMmdbFile, &mmdb::ReloadIP};
const KindSpec kASN{"ASN", "ASN", &ASNUrl, &asnPath, &CheckMmdbFile, &mmdb::ReloadASN};
const KindSpec kGeoIP{"GEOIP", "GeoIP", &GeoIpUrl, &geoipPath, &CheckGeoIPFile, &ClearGeoIPCache};
const KindSpec kGeoSite{"GEOSITE", "GeoSite", &GeoSiteUrl, &geositePath, &CheckGeoSiteFile, &ClearGeoSiteCache};

// Works on the calling thread until the database is in place or has failed. The hook sees one call
// with updating true and then one with it false, whichever way the update ends.
Status updateOne(const KindSpec& k, const constant::TunnelPtr& tunnel) {
  // The hook is copied under the lock and called without it, so it may call functions here that
  // take the same mutex. Both calls go to this copy, even if the hook is replaced in between.
  GeoUpdateStatusHook hook;
  {
    auto& s = updater();
    std::lock_guard lock(s.mu);
    hook = s.hook;
  }
  if (hook) hook(k.kind, true, false, Error());
  bool skipped = false;
  // The lambda gives its many returns one common exit, the closing hook call below.
  Status result = [&]() -> Status {
    const std::string path = k.path();
    // Stays invalid when there is no readable file, and then nothing can count as unchanged.
    utils::HashType oldHash;
    if (auto old = ReadFile(path)) oldHash = utils::MakeHash(*old);
    // A 304 to the ETag stored with the present content gives its digest back.
    auto data = FetchBytes(tunnel, k.url(), path, oldHash);
    if (!data) return Fail(Errorf("can't download {} database file: {}", k.name, data.error()));
    // This has to come before the test for empty bytes: a 304 has no body, and in the other order
    // unchanged content would be reported as "no data".
    if (oldHash.IsValid() && data->hash == oldHash) {
      skipped = true;
      return {};
    }
    if (data->bytes.empty()) return Fail(Errorf("can't download {} database file: no data", k.name));
    // Keeps a rejected file apart from a failed write, since InstallFile returns a single status
    // for both.
    Error checkErr;
    auto check = [&](const std::string& tmp) -> Status {
      auto st = k.check(tmp);
      if (!st) checkErr = st.error();
      return st;
    };
    auto st = InstallFile(path, data->Text(), check);
    if (checkErr) return Fail(Errorf("invalid {} database file: {}", k.name, checkErr.text()));
    // Readers are reloaded after any write attempt; a failed check wrote nothing.
    k.after();
    if (!st) return Fail(Errorf("can't save {} database file: {}", k.name, st.error()));
    return {};
  }();
  if (hook) hook(k.kind, false, skipped, result ? Error() : result.error());
  return result;
}

std::chrono::milliseconds period() {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  // A positive test period wins over the hours; otherwise 24 hours become 86400000 ms.
  if (s.testPeriod.count() > 0) return s.testPeriod;
  return std::chrono::hours(s.intervalHours);
}

// True when the timer ran out, false when it was cancelled.
Task<Result<bool>> sleepOn(boost::asio::steady_timer& timer) {
  // The tuple form delivers a cancelled wait as an error code instead of an exception.
  auto [ec] = co_await timer.async_wait(kAwaitTuple);
  co_return !ec;
}

// Both parameters are taken by value because the coroutine outlives the call that starts it.
Task<void> periodicTask(Context::Ptr ctx, constant::TunnelPtr tunnel) {
  // Read once per task: a later SetGeoUpdateInterval takes effect with the next
  // RegisterGeoUpdaterWithCancel.
  const auto every = period();
  auto ex = co_await boost::asio::this_coro::executor;
  auto runUpdate = [tunnel]() { return UpdateGeoDatabases(tunnel); };
  // A failure here only costs this round: the task keeps ticking.
  auto last = getUpdateTime();
  if (!last) {
    log::Errorln("[GEO] Get GEO database update time error: {}", last.error().text());
  } else {
    log::Infoln("[GEO] last update time {}", std::chrono::system_clock::to_time_t(*last));
    // With a period of 24 hours, a file 48 hours old is updated at once. One 23 hours old waits a
    // full period from now, not just the missing hour.
    if (*last + every < std::chrono::system_clock::now()) {
      log::Infoln("[GEO] Database has not been updated for {}ms, update now", every.count());
      auto job = runUpdate;
      if (auto st = co_await offload(std::move(job)); !st) {
        log::Errorln("[GEO] Failed to update GEO database: {}", st.error().text());
      }
    }
  }
  boost::asio::steady_timer timer(ex);
  for (;;) {
    // Set after the previous update has ended, so its duration adds to the period: a 10 minute
    // update and 24 hours put the starts 24 hours and 10 minutes apart.
    timer.expires_after(every);
    auto wait = sleepOn(timer);
    auto waited = co_await guard(ctx, std::move(wait));
    // The context is tested as well, for a cancel that arrives just as the timer fires. An update
    // already handed to offload is not interrupted; the stop is noticed afterwards.
    if (!waited || !*waited || ctx->Done()) break;
    log::Infoln("[GEO] updating database every {} hours", GeoUpdateInterval());
    auto job = runUpdate;
    if (auto st = co_await offload(std::move(job)); !st) {
      log::Errorln("[GEO] Failed to update GEO database: {}", st.error().text());
    }
  }
  log::Infoln("[GEO] Geo updater stopped");
}

}  // namespace

void SetGeoUpdateStatusHook(GeoUpdateStatusHook hook) {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  s.hook = std::move(hook);
}

Status UpdateMMDB(const constant::TunnelPtr& tunnel) { return updateOne(kMMDB, tunnel); }
Status UpdateASN(const constant::TunnelPtr& tunnel) { return updateOne(kASN, tunnel); }
Status UpdateGeoIp(const constant::TunnelPtr& tunnel) { return updateOne(kGeoIP, tunnel); }
Status UpdateGeoSite(const constant::TunnelPtr& tunnel) { return updateOne(kGeoSite, tunnel); }

Status UpdateGeoData(std::string_view kind, const constant::TunnelPtr& tunnel) {
  // The comparison is exact: "GEOIP" is known, "GeoIP" is not.
  if (kind == "MMDB") return UpdateMMDB(tunnel);
  if (kind == "ASN") return UpdateASN(tunnel);
  if (kind == "GEOIP") return UpdateGeoIp(tunnel);
  if (kind == "GEOSITE") return UpdateGeoSite(tunnel);
  return Fail(Errorf("unknown geodata kind: {}", kind));
}

Status UpdateGeoDatabases(const constant::TunnelPtr& tunnel) {
  log::Infoln("[GEO] Start updating GEO database");
  auto& s = updater();
  // exchange returns the previous value, so just one caller sees false. The others return before
  // clear exists and so cannot reset the flag of the running update. Updates of a single kind do
  // not use this flag.
  if (s.updating.exchange(true)) return Fail(Error::New("GEO database is updating, skip"));
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{s.updating};
  log::Infoln("[GEO] Updating GEO database");
  std::vector<Status (*)(const constant::TunnelPtr&)> jobs;
  if (GeoIpEnable()) jobs.push_back(GeodataMode() ? &UpdateGeoIp : &UpdateMMDB);
  if (ASNEnable()) jobs.push_back(&UpdateASN);
  if (GeoSiteEnable()) jobs.push_back(&UpdateGeoSite);
  // One after the other on the calling thread: each touches only its own
  // file and reader, and waiting here for jobs queued on the blocking pool
  // (where the periodic task runs this) could wait for a thread that never
  // frees.
  Status first;
  for (auto job : jobs) {
    auto st = job(tunnel);
    // A failure does not stop the later jobs. If GeoIP and GeoSite both fail, GeoIP's error is
    // returned, and GeoSite's reaches the hook only.
    if (!st && first) first = st;
  }
  if (!first) log::Errorln("[GEO] update GEO database error: {}", first.error().text());
  return first;
}

void RegisterGeoUpdaterWithCancel(constant::TunnelPtr tunnel) {
  auto& s = updater();
  Context::Ptr ctx;
  int hours;
  {
    std::lock_guard lock(s.mu);
    // Cancelled before the interval is checked, so a call with an invalid interval also ends the
    // previous task.
    if (s.periodic) s.periodic->Cancel();
    s.periodic = nullptr;
    hours = s.intervalHours;
    if (hours <= 0 && s.testPeriod.count() <= 0) {
      log::Errorln("[GEO] Invalid update interval: {}", hours);
      return;
    }
    ctx = Context::WithCancel(Context::Background());
    s.periodic = ctx;
  }
  // Started after the lock is released, because the task calls period(), which takes the same
  // mutex.
  spawn(io_pool().next(), periodicTask(ctx, std::move(tunnel)), "geodata updater");
}

// Only requests the stop and does not wait: the task may still be finishing an update when this
// returns.
void StopGeoUpdater() {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  if (s.periodic) s.periodic->Cancel();
  s.periodic = nullptr;
}

void SetGeoAutoUpdate(bool on) {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  s.autoUpdate = on;
}

bool GeoAutoUpdate() {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  return s.autoUpdate;
}

// Stores any value; one of zero or less is refused when the task is registered.
void SetGeoUpdateInterval(int hours) {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  s.intervalHours = hours;
}

int GeoUpdateInterval() {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  return s.intervalHours;
}

// The order of the list decides, not the age: if the GeoIP file exists, its time is returned even
// when another file is newer. With none present, the error is that of the last stat, for GeoSite.
Result<std::chrono::system_clock::time_point> getUpdateTime() {
  Error last = Error::New("no geodata file");
  for (const std::string& p : {geoipPath(), mmdbPath(), asnPath(), geositePath()}) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
      last = Error::FromErrno(errno, fmt::format("stat {}: {}", p, std::strerror(errno)));
      continue;
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return Fail(last);
}

namespace detail {
void SetGeoUpdatePeriodForTest(std::chrono::milliseconds p) {
  auto& s = updater();
  std::lock_guard lock(s.mu);
  s.testPeriod = p;
}
}  // namespace detail

}  // namespace drovane::geodata
