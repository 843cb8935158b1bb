/*
 * Runs the init calls against a local nginx and a temporary home directory, and checks files, logs
 * and request counts. The fixture resets the process-wide marks, caches and settings around each
 * test, because they would otherwise carry over. Most tests publish a body, point a URL setting at
 * it, call an init function and then look at what is left on disk. The fetch test instead calls
 * FetchBytes from each io thread in turn.
 */
#include "component/geodata/init.h"

#include <dirent.h>
#include <sys/stat.h>

#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/geodata/matcher.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/testutil.h"
#include "constant/path/path.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace drovane::geodata {
namespace {

namespace fx = kalvento::testing::geodata;
using kalvento::testing::LogCapture;
using resource::testing::Nginx;

// Gives each test an empty home directory, its own nginx and one valid body each for GeoSite and
// GeoIP.
class GeodataInit : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "protoc", "perl");
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    resource::testing::OpenCacheFileAside();
    // Remembered before the switch, so that TearDown can put it back for tests that follow in the
    // same process.
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    reset();
    // Both bodies carry a "cn" entry, which the file checks require.
    goodSites_ = fx::EncodeGeoSiteList({{"cn", {{"Domain", "example.cn"}}}, {"ads", {{"Domain", "ads.example"}}}});
    goodIPs_ = fx::EncodeGeoIPList({{"cn", {"1.0.1.0/24"}}});
  }
  void TearDown() override {
    reset();
    SetGeodataMode(false);
    SetGeoSiteUrl("");
    SetGeoIpUrl("");
    SetMmdbUrl("");
    SetASNUrl("");
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }
  // Marks and caches go together: with the marks alone cleared, a matcher cached by an earlier
  // test could pass Verify without the file being read.
  void reset() {
    detail::ResetInitState();
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  int requests(const std::string& name) {
    int n = 0;
    // Counts the request lines that contain the name after a slash, whatever their status.
    for (const auto& l : nginx_->Requests()) n += l.find("/" + name) != std::string::npos ? 1 : 0;
    return n;
  }
  // Files in the home directory, temporary ones included.
  std::vector<std::string> homeFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) out.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets the result be compared with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fx::TempDir home_;
  std::string oldHome_;
  std::unique_ptr<Nginx> nginx_;
  std::string goodSites_, goodIPs_;
};

TEST_F(GeodataInit, MissingFileIsDownloadedOnceAndValidated) {
  nginx_->Serve("GeoSite.dat", goodSites_);
  SetGeoSiteUrl(nginx_->Url("GeoSite.dat"));
  LogCapture logs;
  auto st = InitGeoSite(nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(GeoSiteEnable());
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), goodSites_);
  EXPECT_EQ(logs.Count("Can't find GeoSite.dat, start download"), 1);
  EXPECT_EQ(logs.Count("Download GeoSite.dat finish"), 1);
  struct stat sb{};
  ASSERT_EQ(::stat(home_.File("GeoSite.dat").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // The temporary file was renamed, not copied, so nothing else remains.
  EXPECT_EQ(homeFiles(), std::vector<std::string>{"GeoSite.dat"});
  // Present and verified: neither the network nor the file is touched.
  const auto mtime = sb.st_mtim;
  ASSERT_TRUE(InitGeoSite(nullptr));
  EXPECT_EQ(requests("GeoSite.dat"), 1);
  ASSERT_EQ(::stat(home_.File("GeoSite.dat").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_nsec, mtime.tv_nsec);
  // The list holds example.cn as a Domain entry, which covers its subdomains too.
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").value()->ApplyDomain("www.example.cn"));
}

TEST_F(GeodataInit, BadDownloadsAreRefusedAndLeaveNoFile) {
  // Three bytes short, so the length of the last entry promises more than the body holds and the
  // decoder refuses it.
  const std::string cut = goodSites_.substr(0, goodSites_.size() - 3);
  nginx_->Serve("page.dat", "<html><body>captive portal</body></html>\n");
  nginx_->Serve("cut.dat", cut);
  // Well-formed, but without "cn": it gets through decoding and fails at the lookup of the entry.
  nginx_->Serve("nocn.dat", fx::EncodeGeoSiteList({{"us", {{"Full", "a.us"}}}}));
  struct Case {
    std::string url;
    std::string text;  // part of the error
  };
  const Case cases[] = {
      {nginx_->Url("absent.dat"), "can't download GeoSite.dat: 404 Not Found"},
      {nginx_->Url("page.dat"), "can't download GeoSite.dat: proto: cannot parse invalid wire-format data"},
      {nginx_->Url("cut.dat"), "can't download GeoSite.dat: proto: cannot parse invalid wire-format data"},
      {nginx_->Url("nocn.dat"), "can't download GeoSite.dat: list cn not found"},
      {"", "can't download GeoSite.dat: empty download URL"},
  };
  // The cases can share one fixture because a failed call leaves neither a file nor a mark behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SetGeoSiteUrl(c.url);
    auto st = InitGeoSite(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_TRUE(homeFiles().empty()) << testing::PrintToString(homeFiles());
  }
}

TEST_F(GeodataInit, InvalidPresentFileIsReplacedOnlyByAGoodOne) {
  const std::string bad = fx::EncodeGeoSiteList({{"us", {{"Full", "a.us"}}}});  // decodes, has no cn
  fx::WriteFile(home_.File("GeoSite.dat"), bad);
  nginx_->Serve("page.dat", "<html>502</html>");
  SetGeoSiteUrl(nginx_->Url("page.dat"));
  LogCapture logs;
  auto st = InitGeoSite(nullptr);
  // The present file fails Verify, and the page offered instead fails the file check before any
  // rename.
  ASSERT_FALSE(st);
  EXPECT_EQ(logs.Count("GeoSite.dat invalid, remove and download: ", log::LogLevel::Warning), 1);
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), bad);  // kept
  EXPECT_EQ(homeFiles(), std::vector<std::string>{"GeoSite.dat"});
  // Not marked: the next call validates again and now gets a good file.
  nginx_->Serve("GeoSite.dat", goodSites_);
  SetGeoSiteUrl(nginx_->Url("GeoSite.dat"));
  // The URL is read during the call, so the new setting takes effect without a reset.
  ASSERT_TRUE(InitGeoSite(nullptr));
  EXPECT_EQ(fx::ReadFile(home_.File("GeoSite.dat")), goodSites_);
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").value()->ApplyDomain("example.cn"));
}

TEST_F(GeodataInit, GeoIPInBothModesAndTheModeSwitch) {
  // Written into the home directory just to obtain its bytes, and deleted below so that the first
  // init call still finds no MMDB.
  fx::WriteMmdb(home_.File("country.src"),
                R"({"database_type":"GeoLite2-Country","records":[{"network":"1.0.1.0/24","data":{"country":{"iso_code":"CN"}}}]})");
  nginx_->Serve("Country.mmdb", fx::ReadFile(home_.File("country.src")));
  ::unlink(home_.File("country.src").c_str());
  nginx_->Serve("GeoIP.dat", goodIPs_);
  SetMmdbUrl(nginx_->Url("Country.mmdb"));
  SetGeoIpUrl(nginx_->Url("GeoIP.dat"));

  LogCapture logs;
  // Geodata mode is off at this point, so this call takes the MMDB branch and leaves the mark at
  // 2.
  auto st = InitGeoIP(nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(logs.Count("Can't find MMDB, start download"), 1);
  EXPECT_TRUE(GeoIpEnable());
  const std::uint8_t ip[4] = {1, 0, 1, 9};
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(ip), std::vector<std::string>{"cn"});

  SetGeodataMode(true);
  // The mark 2 left by the MMDB does not count in this mode, so the data file is fetched and
  // validated.
  st = InitGeoIP(nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(logs.Count("Can't find GeoIP.dat, start download"), 1);
  EXPECT_EQ(fx::ReadFile(home_.File("GeoIP.dat")), goodIPs_);
  // A file deleted while running is downloaded again at the next call.
  ::unlink(home_.File("GeoIP.dat").c_str());
  // The mark is already 1 here; the test for a missing file comes first and clears it.
  ASSERT_TRUE(InitGeoIP(nullptr));
  // nginx logs a request only after its answer went out.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return requests("GeoIP.dat") >= 2; }));
  // The wait above accepts two or more, so this line catches a third request.
  EXPECT_EQ(requests("GeoIP.dat"), 2);
  EXPECT_TRUE(LoadGeoIPMatcher("cn").value()->Match(netip::Addr::MustParse("1.0.1.1")));
}

TEST_F(GeodataInit, AsnDownloadAndRefusal) {
  nginx_->Serve("bad.mmdb", "not a database");
  SetASNUrl(nginx_->Url("bad.mmdb"));
  // The text does not open as a database, so the check on the temporary file fails and nothing is
  // renamed into the home directory.
  auto st = InitASN(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("can't download ASN.mmdb: ")) << st.error().text();
  EXPECT_TRUE(homeFiles().empty());

  fx::WriteMmdb(home_.File("asn.src"), R"({"database_type":"GeoLite2-ASN","types":{"autonomous_system_number":"uint32"},
      "records":[{"network":"1.1.1.0/24","data":{"autonomous_system_number":13335,"autonomous_system_organization":"CF"}}]})");
  nginx_->Serve("ASN.mmdb", fx::ReadFile(home_.File("asn.src")));
  ::unlink(home_.File("asn.src").c_str());
  SetASNUrl(nginx_->Url("ASN.mmdb"));
  ASSERT_TRUE(InitASN(nullptr));
  EXPECT_TRUE(ASNEnable());
  const std::uint8_t ip[4] = {1, 1, 1, 1};
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(ip).first, "13335");
}

// A download started on an io thread (a rule set parsed there naming a
// GEOIP rule) runs on another one instead of waiting on itself.
TEST_F(GeodataInit, FetchFromEveryIoThread) {
  nginx_->Serve("GeoSite.dat", goodSites_);
  const std::string url = nginx_->Url("GeoSite.dat");
  // Posting to each index in turn makes every io thread the blocked caller once, wherever the
  // pool's own choice stands.
  for (std::size_t i = 0; i < io_pool().size(); ++i) {
    auto done = std::make_shared<std::promise<Result<Fetched>>>();
    auto fut = done->get_future();
    // The promise is shared and the URL copied, so the posted work stays valid even if the test
    // returns early.
    boost::asio::post(io_pool().at(i), [done, url] { done->set_value(FetchBytes(nullptr, url)); });
    // The bound turns a download that waits on its own thread into a failed test and not a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "io thread " << i;
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Text(), goodSites_);
    // The digest covers the body as served, so it can be computed here from the same bytes.
    EXPECT_EQ(r->hash, utils::MakeHash(goodSites_));
  }
}

TEST_F(GeodataInit, VerifyNames) {
  // An unknown name is refused before any file is looked at.
  EXPECT_EQ(Verify("other.dat").error().text(), "not support name");
  fx::WriteFile(home_.File("GeoSite.dat"), goodSites_);
  (void)constant::Path().GeoSite();
  // Verify compares with the recorded name, which the path lookup just above has refreshed.
  EXPECT_TRUE(Verify("GeoSite.dat"));
}

}  // namespace
}  // namespace drovane::geodata
