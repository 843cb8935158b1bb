/*
 * Runs the updater against an nginx started for each test, with a temporary directory as the home
 * directory. A test changes what nginx serves, starts an update, and then looks at the outcome
 * from several sides: the file on disk, what the matchers answer, the events the hook received and
 * the requests in nginx's log. The later tests let the periodic task run with a period of
 * milliseconds and perform lookups from several threads during updates. The updater's settings are
 * process-wide, so the fixture puts them back after each test.
 */
#include "component/geodata/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/init.h"
#include "component/geodata/matcher.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/testutil.h"
#include "component/resource/vehicle.h"
#include "constant/path/path.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace drovane::geodata {
namespace {

namespace fx = kalvento::testing::geodata;
using kalvento::testing::LogCapture;
using resource::testing::Nginx;

// One call of the status hook. The texts are copied, because the hook gets its kind as a view and
// its error by reference.
struct Event {
  std::string kind;
  bool updating, skipped;
  std::string error;
  friend bool operator==(const Event&, const Event&) = default;
};

class GeoUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "protoc", "perl");
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    resource::testing::OpenCacheFileAside();
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    // Both lists have the code "cn" but different domains, so asking for a.cn and b.cn tells which
    // of the two files a matcher was built from.
    sitesA_ = fx::EncodeGeoSiteList({{"cn", {{"Domain", "a.cn"}}}});
    sitesB_ = fx::EncodeGeoSiteList({{"cn", {{"Domain", "b.cn"}}}});
    fx::WriteFile(home_.File("GeoSite.dat"), sitesA_);
    SetGeoSiteUrl(nginx_->Url("GeoSite.dat"));
    // Comes after the change of the home directory, so that nothing loaded from the former one
    // stays in use.
    reset();
    SetGeoUpdateStatusHook([this](std::string_view kind, bool updating, bool skipped, const Error& err) {
      // The periodic task runs its updates on a pool thread, so events can arrive while the test
      // thread reads them.
      std::lock_guard lock(mu_);
      events_.push_back({std::string(kind), updating, skipped, err ? err.text() : ""});
    });
  }
  void TearDown() override {
    StopGeoUpdater();
    resource::SetETagSupport(true);
    // The hook holds a pointer to this fixture and must not remain set once the fixture is gone.
    SetGeoUpdateStatusHook(nullptr);
    detail::SetGeoUpdatePeriodForTest(std::chrono::milliseconds(0));
    SetGeoUpdateInterval(24);
    reset();
    SetGeoSiteUrl("");
    SetMmdbUrl("");
    SetGeodataMode(false);
    // Empty when SetUp gave up before reading the old directory; TearDown runs in that case too.
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }
  static void reset() {
    detail::ResetInitState();
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int requests(const std::string& name) {
    int n = 0;
    // Looks for the name as part of the line: a request for "/missing/GeoSite.dat" also counts for
    // "GeoSite.dat".
    for (const auto& l : nginx_->Requests()) n += l.find("/" + name) != std::string::npos ? 1 : 0;
    return n;
  }

  fx::TempDir home_;
  std::string oldHome_;
  std::unique_ptr<Nginx> nginx_;
  std::string sitesA_, sitesB_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(GeoUpdater, ReplacesTheFileAndClearsTheCaches) {
  // This first lookup loads the matcher from the old file, so the later answers also prove that an
  // already loaded matcher was dropped.
  ASSERT_TRUE(LoadGeoSiteMatcher("cn").value()->ApplyDomain("a.cn"));
  nginx_->Serve("GeoSite.dat", sitesB_);
  auto st = UpdateGeoSite(nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), sitesB_);
  auto m = LoadGeoSiteMatcher("cn");
  EXPECT_TRUE((*m)->ApplyDomain("b.cn"));
  EXPECT_FALSE((*m)->ApplyDomain("a.cn"));
  EXPECT_EQ(events(), (std::vector<Event>{{"GEOSITE", true, false, ""}, {"GEOSITE", false, false, ""}}));
  struct stat sb{};
  ASSERT_EQ(::stat(home_.File("GeoSite.dat").c_str(), &sb), 0);
  // A file renamed into place brings its own mode along, so the permissions are checked after the
  // update. The mask removes the file type bits.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

TEST_F(GeoUpdater, UnchangedContentIsSkipped) {
  nginx_->Serve("GeoSite.dat", sitesA_);
  // Taken before the update: an equal number afterwards shows that the skip returned before the
  // caches were cleared.
  const auto gen = GeoSiteGeneration();
  ASSERT_TRUE(UpdateGeoSite(nullptr));
  EXPECT_EQ(events().back(), (Event{"GEOSITE", false, true, ""}));
  EXPECT_EQ(GeoSiteGeneration(), gen);  // nothing reloaded
}

// The access log lines of one file, "<status> \"<If-None-Match>\"".
std::vector<std::string> seenFor(const Nginx& nginx, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : nginx.Requests()) {
    // The space on both sides makes this match the whole path, unlike requests().
    const std::string uri = " /" + name + " ";
    // Cuts out the path, so that `200 /plain/GeoSite.dat "-"` becomes `200 "-"`.
    if (auto at = l.find(uri); at != std::string::npos) out.push_back(l.substr(0, at) + " " + l.substr(at + uri.size()));
  }
  return out;
}

// The first update stores the server's ETag with the content; the next
// sends it and the server's 304 skips the update without a body. With ETag
// support off every request is a plain GET, and unchanged content is still
// told by its digest.
TEST_F(GeoUpdater, NotModifiedByETagIsSkipped) {
  for (const bool etags : {true, false}) {
    SCOPED_TRACE(etags ? "etag-support on" : "etag-support off");
    resource::SetETagSupport(etags);
    // Each setting gets a path of its own, which keeps the log lines of the two passes apart.
    const std::string name = etags ? "etag/GeoSite.dat" : "plain/GeoSite.dat";
    nginx_->Serve(name, sitesA_);
    SetGeoSiteUrl(nginx_->Url(name));
    const auto gen = GeoSiteGeneration();
    for (int round = 0; round < 2; ++round) {
      auto st = UpdateGeoSite(nullptr);
      ASSERT_TRUE(st) << st.error().text();
      // Both rounds are skipped, but for different reasons when ETags are on: the first gets the
      // full body and finds the same digest, the second gets a 304.
      EXPECT_EQ(events().back(), (Event{"GEOSITE", false, true, ""}));
    }
    EXPECT_EQ(GeoSiteGeneration(), gen);
    EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), sitesA_);
    // nginx logs a request only after its answer went out.
    EXPECT_TRUE(kalvento::testing::Eventually([&] { return seenFor(*nginx_, name).size() >= 2; }));
    const auto seen = seenFor(*nginx_, name);
    ASSERT_EQ(seen.size(), 2u);
    // nginx logs "-" for a header that was not sent, so the first request carried no
    // If-None-Match.
    EXPECT_EQ(seen[0], "200 \"-\"");
    if (etags) {
      // nginx writes the quotes of the ETag as \x22.
      EXPECT_TRUE(seen[1].starts_with("304 \"\\x22")) << seen[1];
    } else {
      EXPECT_EQ(seen[1], "200 \"-\"");
    }
  }
}

// Covers failures at different stages: absent.dat and empty.dat fail as downloads, the other three
// are rejected by the check. In each case the status and the last event carry the same text.
TEST_F(GeoUpdater, BadDownloadsKeepTheOldFile) {
  nginx_->Serve("page.dat", "<html>captive portal</html>");
  // Without its last two bytes the entry is shorter than the length written in front of it.
  nginx_->Serve("cut.dat", sitesB_.substr(0, sitesB_.size() - 2));
  // Well-formed, but without the "cn" list that the check asks for.
  nginx_->Serve("nocn.dat", fx::EncodeGeoSiteList({{"us", {{"Full", "a.us"}}}}));
  nginx_->Serve("empty.dat", "");
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {"absent.dat", "can't download GeoSite database file: 404 Not Found"},
      {"page.dat", "invalid GeoSite database file: proto: cannot parse invalid wire-format data"},
      {"cut.dat", "invalid GeoSite database file: proto: cannot parse invalid wire-format data"},
      {"nocn.dat", "invalid GeoSite database file: list cn not found"},
      {"empty.dat", "can't download GeoSite database file: no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SetGeoSiteUrl(nginx_->Url(c.file));
    auto st = UpdateGeoSite(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), sitesA_);
    EXPECT_EQ(events().back(), (Event{"GEOSITE", false, false, c.error}));
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) files.push_back(e.path().filename());
    // The old file is the only entry left, so a rejected download leaves no temporary file behind
    // either.
    EXPECT_EQ(files, std::vector<std::string>{"GeoSite.dat"});
  }
}

TEST_F(GeoUpdater, FullUpdateCoversTheDataInUseAndDoesNotOverlap) {
  ASSERT_TRUE(InitGeoSite(nullptr));  // GeoSite is in use; GeoIP and ASN are not
  nginx_->Serve("GeoSite.dat", sitesB_);
  Status nested;
  SetGeoUpdateStatusHook([&](std::string_view, bool updating, bool, const Error&) {
    // Called from inside the outer update, on the same thread. This works only because updateOne
    // holds no lock while it calls the hook; the nested call finds the updating flag set and
    // returns.
    if (updating) nested = UpdateGeoDatabases(nullptr);
  });
  ASSERT_TRUE(UpdateGeoDatabases(nullptr));
  // A default Status counts as success, so this also proves that the hook ran.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "GEO database is updating, skip");
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), sitesB_);
  EXPECT_EQ(requests("Country.mmdb") + requests("ASN.mmdb") + requests("GeoIP.dat"), 0);
}

// Starts with an interval of zero, which is refused with a log line, and then runs a real task
// from its first update to its stop.
TEST_F(GeoUpdater, PeriodicTask) {
  {
    LogCapture logs;
    SetGeoUpdateInterval(0);
    RegisterGeoUpdaterWithCancel(nullptr);
    EXPECT_EQ(logs.Count("[GEO] Invalid update interval: 0", log::LogLevel::Error), 1);
  }
  // Puts GeoSite in use; without that the task would have no job and would send no request.
  ASSERT_TRUE(InitGeoSite(nullptr));
  nginx_->Serve("GeoSite.dat", sitesB_);
  // The file is older than the period: an update at once, then one per tick.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0}, {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home_.File("GeoSite.dat").c_str(), times, 0), 0);
  SetGeoUpdateInterval(24);
  // Has to be set before the task is registered, as the task reads its period once at the start.
  // It replaces the 24 hours set above.
  detail::SetGeoUpdatePeriodForTest(std::chrono::milliseconds(300));
  LogCapture logs;
  RegisterGeoUpdaterWithCancel(nullptr);
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return fx::ReadFile(home_.File("GeoSite.dat")) == sitesB_; }));
  // One request comes from the update at the start, so three mean that the timer fired at least
  // twice. Rounds with unchanged content count too, since they still ask the server.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return requests("GeoSite.dat") >= 3; }, std::chrono::seconds(20)));
  StopGeoUpdater();
  // StopGeoUpdater does not wait for the task, so the closing log line may come a little later.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return logs.Count("[GEO] Geo updater stopped") == 1; }));
  EXPECT_GE(logs.Count("Database has not been updated for"), 1);
}

// A failed update, the first one included, costs one round: the task
// goes on ticking until it is stopped.
TEST_F(GeoUpdater, FailedUpdatesKeepTheTaskTicking) {
  ASSERT_TRUE(InitGeoSite(nullptr));
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0}, {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home_.File("GeoSite.dat").c_str(), times, 0), 0);
  SetGeoSiteUrl(nginx_->Url("missing/GeoSite.dat"));  // every download fails
  SetGeoUpdateInterval(24);
  detail::SetGeoUpdatePeriodForTest(std::chrono::milliseconds(200));
  LogCapture logs;
  RegisterGeoUpdaterWithCancel(nullptr);
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return requests("missing/GeoSite.dat") >= 3; }, std::chrono::seconds(20)))
      << requests("missing/GeoSite.dat");
  // Two, although three requests were seen: the third may already be in nginx's log while its
  // failure is not yet in ours.
  EXPECT_GE(logs.Count("[GEO] Failed to update GEO database"), 2);
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), sitesA_);
  EXPECT_EQ(logs.Count("[GEO] Geo updater stopped"), 0);
  StopGeoUpdater();
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return logs.Count("[GEO] Geo updater stopped") == 1; }));
}

// Lookups from 8 threads while the updater replaces the country database
// and the GeoSite file again and again.
TEST_F(GeoUpdater, LookupsDuringUpdates) {
  fx::WriteMmdb(home_.File("a.mmdb"), R"({"database_type":"sing-geoip","records":[{"network":"1.2.3.0/24","data":"cn"}]})");
  fx::WriteMmdb(home_.File("b.mmdb"),
                R"({"database_type":"Quorn-geoip0","records":[{"network":"1.2.3.0/24","data":["hk","cn"]}]})");
  // Only the bytes are needed, for nginx to serve in turn; the two files themselves are removed
  // again.
  const std::string mA = fx::ReadFile(home_.File("a.mmdb")), mB = fx::ReadFile(home_.File("b.mmdb"));
  ::unlink(home_.File("a.mmdb").c_str());
  ::unlink(home_.File("b.mmdb").c_str());
  fx::WriteFile(home_.File("Country.mmdb"), mA);
  SetMmdbUrl(nginx_->Url("Country.mmdb"));
  // With both kinds in use, each UpdateGeoDatabases call below replaces the country database as
  // well as the GeoSite file.
  ASSERT_TRUE(InitGeoIP(nullptr));
  ASSERT_TRUE(InitGeoSite(nullptr));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> threads;
  const std::uint8_t ip[4] = {1, 2, 3, 4};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. Four threads have
    // an even number and look up the address, the other four look up domains.
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (t % 2 == 0) {
          auto codes = mmdb::IPInstance()->LookupCode(ip);
          if (codes != std::vector<std::string>{"cn"} && codes != std::vector<std::string>{"hk", "cn"}) bad.fetch_add(1);
        } else {
          auto m = LoadGeoSiteMatcher("cn");
          // Exactly one of the two domains may match. Equal answers would mean a matcher with both
          // lists or with neither.
          if (!m || ((*m)->ApplyDomain("x.a.cn") == (*m)->ApplyDomain("x.b.cn"))) bad.fetch_add(1);
        }
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // At least 4 rounds and 2 s, at most 60 rounds; 60 s bound the whole run.
  const auto start = std::chrono::steady_clock::now();
  const auto bound = start + std::chrono::seconds(60);
  int rounds = 0;
  while (rounds < 60 && std::chrono::steady_clock::now() < bound &&
         (rounds < 4 || std::chrono::steady_clock::now() < start + std::chrono::seconds(2))) {
    // The home directory starts with version A, so round 0 serves B, round 1 A and so on. Each
    // round thus brings new content and is not skipped as unchanged.
    nginx_->Serve("Country.mmdb", rounds % 2 == 0 ? mB : mA);
    nginx_->Serve("GeoSite.dat", rounds % 2 == 0 ? sitesB_ : sitesA_);
    ASSERT_TRUE(UpdateGeoDatabases(nullptr));
    ++rounds;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(rounds, 4);
  // Makes sure that the threads really did lookups, as zero bad answers would otherwise prove
  // nothing.
  EXPECT_GT(lookups.load(), 100);
}

}  // namespace
}  // namespace drovane::geodata
