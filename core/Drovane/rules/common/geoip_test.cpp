/*
 * Checks the geographic rules against small data files that the fixture writes into a temporary
 * home directory, so the expected answers are known exactly. The home path, the geodata mode and
 * the loaded data are process-wide, which is why tests that change mode call reset() before
 * building rules in it. Some tests ask a rule directly through Match, MatchIp or MatchDomain,
 * while Router sends a connection through the tunnel and looks at which proxy was dialled. The
 * later tests replace or delete files under live rules to check reloading and error texts.
 */
#include "rules/common/geoip.h"

#include <gtest/gtest.h>

#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "constant/path/path.h"
#include "rules/rules.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "tunnel/testutil.h"

namespace drovane::rules::common {
namespace {

namespace fx = kalvento::testing::geodata;
using kalvento::testing::LogCapture;

// The same countries in both data forms: cn 1.0.1.0/24 and 2400:da00::/32,
// us 8.8.8.0/24.
class GeoRules : public ::testing::Test {
 protected:
  // Resets last, once the home path and the files are in place, so that nothing loaded from an
  // earlier test's directory answers here.
  void SetUp() override {
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    fx::WriteFile(home_.File("GeoSite.dat"),
                  fx::EncodeGeoSiteList({{"cn", {{"Domain", "example.cn"}}},
                                         {"ads", {{"Domain", "ads.example"}, {"Plain", "tracker"}}}}));
    fx::WriteFile(home_.File("GeoIP.dat"),
                  fx::EncodeGeoIPList({{"cn", {"1.0.1.0/24", "2400:da00::/32"}}, {"us", {"8.8.8.0/24"}}}));
    fx::WriteMmdb(home_.File("Country.mmdb"), R"({"database_type":"GeoLite2-Country","records":[
        {"network":"1.0.1.0/24","data":{"country":{"iso_code":"CN"}}},
        {"network":"2400:da00::/32","data":{"country":{"iso_code":"CN"}}},
        {"network":"8.8.8.0/24","data":{"country":{"iso_code":"US"}}}]})");
    fx::WriteMmdb(home_.File("ASN.mmdb"), R"({"database_type":"GeoLite2-ASN","types":{"autonomous_system_number":"uint32"},
        "records":[{"network":"1.1.1.0/24","data":{"autonomous_system_number":13335,"autonomous_system_organization":"CLOUDFLARENET"}},
                   {"network":"8.8.8.0/24","data":{"autonomous_system_number":15169,"autonomous_system_organization":"GOOGLE"}}]})");
    reset();
  }
  void TearDown() override {
    reset();
    // CountryListsAreCachedInTheConnection starts without setting the mode and counts on it being
    // off.
    geodata::SetGeodataMode(false);
    // Still empty when SetUp stopped before saving the path; the home directory was not changed
    // then.
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }
  // Makes the next rule start from the files on disk. ConstructionErrors depends on this: it
  // deletes files and then expects new rules to notice that they are gone.
  static void reset() {
    geodata::detail::ResetInitState();
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Builds a rule from a configuration line. A failure is recorded with the line's text and gives
  // nullptr; EXPECT does not end the test.
  static constant::RulePtr parse(const std::string& line) {
    auto p = ParseRulePayload(line, true);
    auto r = ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }

  fx::TempDir home_;
  std::string oldHome_;
};

// The engine with one rule (and MATCH,DIRECT): which proxy it dials.
class Router {
 public:
  explicit Router(const constant::RulePtr& rule) {
    fake_ = std::make_shared<tunnel::testing::FakeProxy>("FAKE");
    direct_ = std::make_shared<tunnel::testing::FakeProxy>("DIRECT", constant::AdapterType::Direct);
    // The rule under test comes first, so MATCH takes just the connections it declines.
    tunnel::RuleList list{rule, *ParseRule("MATCH", "", "DIRECT", {}, nullptr)};
    tunnel::testing::Reset({{"DIRECT", direct_}, {"GLOBAL", direct_}, {"FAKE", fake_}}, std::move(list));
  }
  // Each table case makes its own Router, so the tunnel is reset between cases.
  ~Router() { tunnel::testing::Reset(); }

  // Sends one connection and tells which proxy was dialled by comparing attempt counts before and
  // after, because the counts add up over the calls on one Router. Either argument may be empty:
  // the GEOSITE cases give a host alone, the address cases an IP alone.
  std::string Route(const std::string& host, const std::string& ip) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    if (!ip.empty()) m->DstIP = netip::Addr::MustParse(ip);
    m->DstPort = 80;
    m->SrcIP = netip::Addr::MustParse("192.0.2.1");
    m->SrcPort = 5000;
    const int before = fake_->Attempts() + direct_->Attempts();
    const int fakeBefore = fake_->Attempts();
    auto ex = io_pool().next();
    auto [client, engine] = net::deadline::Pipe(ex);
    // The engine end and the metadata are captured by value, so the task does not refer to locals
    // of Route from the executor's thread.
    auto done = tunnel::testing::Go(ex, [engine = engine, m]() -> Task<void> {
      co_await tunnel::Tunnel()->HandleTCPConn(engine, m);
    });
    // The dial must be seen before the client end is closed, since an early close could end the
    // connection before a proxy is chosen. Closing afterwards lets the handler finish, and with it
    // the Await below.
    EXPECT_TRUE(kalvento::testing::Eventually([&] { return fake_->Attempts() + direct_->Attempts() > before; }));
    (void)client->Close();
    tunnel::testing::Await(done);
    return fake_->Attempts() > fakeBefore ? "FAKE" : "DIRECT";
  }

 private:
  std::shared_ptr<tunnel::testing::FakeProxy> fake_;
  std::shared_ptr<tunnel::testing::FakeProxy> direct_;
};

TEST_F(GeoRules, TunnelRoutesByTheDataFiles) {
  struct Case {
    const char* rule;
    bool geodataMode;
    std::vector<std::tuple<std::string, std::string, std::string>> routes;  // host, ip, proxy
  };
  // "cn" and "CN" must act alike. For the ads list, a.b.ads.example matches as a subdomain of the
  // Domain entry, and my-tracker.io because it contains the Plain entry "tracker".
  const Case cases[] = {
      {"GEOIP,cn,FAKE", false, {{"", "1.0.1.5", "FAKE"}, {"", "2400:da00::7", "FAKE"}, {"", "8.8.8.8", "DIRECT"}}},
      {"GEOIP,CN,FAKE", true, {{"", "1.0.1.5", "FAKE"}, {"", "2400:da00::7", "FAKE"}, {"", "8.8.8.8", "DIRECT"}}},
      {"GEOIP,lan,FAKE", false, {{"", "192.168.1.10", "FAKE"}, {"", "127.0.0.1", "FAKE"}, {"", "1.0.1.5", "DIRECT"}}},
      {"GEOSITE,ads,FAKE", false,
       {{"ads.example", "", "FAKE"}, {"a.b.ads.example", "", "FAKE"}, {"my-tracker.io", "", "FAKE"},
        {"example.cn", "", "DIRECT"}}},
      {"IP-ASN,13335,FAKE", false, {{"", "1.1.1.1", "FAKE"}, {"", "8.8.8.8", "DIRECT"}}},
      {"SRC-GEOIP,cn,FAKE", false, {{"", "1.0.1.5", "DIRECT"}}},  // the source 192.0.2.1 is not in cn
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Set before the rule is built, because in geodata mode construction already loads the
    // country's matcher.
    geodata::SetGeodataMode(c.geodataMode);
    reset();
    auto rule = parse(c.rule);
    ASSERT_TRUE(rule);
    Router router(rule);
    for (const auto& [host, ip, want] : c.routes) EXPECT_EQ(router.Route(host, ip), want) << host << ip;
  }
}

TEST_F(GeoRules, BothCountrySourcesAgree) {
  const char* addrs[] = {"1.0.1.1", "1.0.1.255", "1.0.2.0", "8.8.8.8", "2400:da00::1", "2400:da01::1", "9.9.9.9"};
  for (const char* country : {"cn", "us"}) {
    std::vector<bool> answers[2];
    for (const bool mode : {false, true}) {
      geodata::SetGeodataMode(mode);
      reset();
      auto rule = NewGEOIP(country, "X", false, true);
      ASSERT_TRUE(rule) << rule.error().text();
      // The mode is the index: false fills answers[0], true fills answers[1].
      for (const char* a : addrs) answers[mode].push_back((*rule)->MatchIp(netip::Addr::MustParse(a)));
    }
    EXPECT_EQ(answers[0], answers[1]) << country;
    EXPECT_EQ(std::count(answers[0].begin(), answers[0].end(), true), country == std::string("cn") ? 3 : 1) << country;
  }
}

TEST_F(GeoRules, LanNeedsNoDataAndCoversTheLocalRanges) {
  ::unlink(home_.File("Country.mmdb").c_str());
  // Upper case on purpose: the local check compares with "lan", so it depends on the country being
  // lower-cased first.
  auto rule = NewGEOIP("LAN", "DIRECT", false, false);
  ASSERT_TRUE(rule);
  for (const char* a : {"192.168.1.10", "10.1.2.3", "172.16.0.1", "127.0.0.1", "fe80::1", "224.0.0.1", "0.0.0.0", "::",
                        "fd00::1", "::1"}) {
    EXPECT_TRUE((*rule)->MatchIp(netip::Addr::MustParse(a))) << a;
  }
  EXPECT_FALSE((*rule)->MatchIp(netip::Addr::MustParse("1.1.1.1")));
  EXPECT_FALSE((*rule)->MatchIp(netip::Addr()));
  EXPECT_EQ((*rule)->GetRecodeSize(), 0);
}

TEST_F(GeoRules, CountryListsAreCachedInTheConnection) {
  auto cn = *NewGEOIP("cn", "A", false, true);
  auto us = *NewGEOIP("us", "B", false, true);
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse("9.9.9.9");  // no entry
  EXPECT_FALSE(cn->Match(m, {}).matched);
  // A present but empty list means "looked up, no country", which differs from an absent one, "not
  // looked up yet".
  ASSERT_TRUE(m.DstGeoIP.has_value());
  EXPECT_TRUE(m.DstGeoIP->empty());
  // Answered from the stored (empty) list: a forged one shows it is read.
  m.DstGeoIP = std::vector<std::string>{"us"};
  EXPECT_TRUE(us->Match(m, {}).matched);

  geodata::SetGeodataMode(true);
  reset();
  auto cn2 = *NewGEOIP("cn", "A", false, true);
  constant::Metadata g;
  g.DstIP = netip::Addr::MustParse("1.0.1.1");
  EXPECT_TRUE(cn2->Match(g, {}).matched);
  // In geodata mode the matching rule itself records its country for the rules after it.
  EXPECT_EQ(g.DstGeoIP, (std::vector<std::string>{"cn"}));
  constant::Metadata h;
  h.DstIP = netip::Addr::MustParse("8.8.8.8");
  h.DstGeoIP = std::vector<std::string>{"cn"};  // a rule earlier matched cn
  EXPECT_TRUE(cn2->Match(h, {}).matched);
}

TEST_F(GeoRules, ResolutionFlagsAndKinds) {
  int resolved = 0;
  constant::RuleMatchHelper helper;
  // Counts calls and resolves nothing, so the destination address stays invalid after it has run.
  helper.ResolveIP = [&] { ++resolved; };
  constant::Metadata m;
  m.Host = "example.org";
  auto noResolve = parse("GEOIP,CN,Proxy,no-resolve");
  EXPECT_FALSE(noResolve->Match(m, helper).matched);
  EXPECT_EQ(resolved, 0);
  auto resolving = parse("GEOIP,CN,Proxy");
  auto r = resolving->Match(m, helper);
  EXPECT_EQ(resolved, 1);
  EXPECT_FALSE(r.matched);
  // Without an address the result carries no target, not even the rule's own "Proxy".
  EXPECT_EQ(r.target, "");  // no address
  auto src = parse("GEOIP,CN,Proxy,src");
  EXPECT_EQ(src->RuleType(), constant::RuleType::SrcGeoIP);
  EXPECT_EQ(parse("SRC-GEOIP,cn,X")->RuleType(), constant::RuleType::SrcGeoIP);
  EXPECT_EQ(parse("SRC-IP-ASN,1,X")->RuleType(), constant::RuleType::SrcIPASN);
  EXPECT_EQ(parse("IP-ASN,1,X")->RuleType(), constant::RuleType::IPASN);
  EXPECT_EQ(resolving->Payload(), "cn");
}

// One Metadata is used for three addresses, and each Match overwrites DstIPASN. The second match
// succeeds although 15169 was stored before it, so the stored text is not what decides.
TEST_F(GeoRules, AsnStoredEvenWithoutAMatch) {
  auto rule = parse("IP-ASN,13335,X,no-resolve");
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse("8.8.8.8");
  EXPECT_FALSE(rule->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "15169 GOOGLE");
  m.DstIP = netip::Addr::MustParse("1.1.1.1");
  EXPECT_TRUE(rule->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "13335 CLOUDFLARENET");
  m.DstIP = netip::Addr::MustParse("9.9.9.9");
  EXPECT_FALSE(rule->Match(m, {}).matched);
  // No record gives number 0 and an empty organization, joined by the same space.
  EXPECT_EQ(m.DstIPASN, "0 ");
}

TEST_F(GeoRules, FallbackFilterAnswersForeign) {
  for (const bool mode : {false, true}) {
    SCOPED_TRACE(mode);
    geodata::SetGeodataMode(mode);
    reset();
    auto rule = *NewGEOIP("cn", "X", false, true);
    auto filter = rule->DnsFallbackFilter();
    EXPECT_TRUE(filter->MatchIp(netip::Addr::MustParse("8.8.8.8")));
    EXPECT_FALSE(filter->MatchIp(netip::Addr::MustParse("10.1.2.3")));
    EXPECT_FALSE(filter->MatchIp(netip::Addr::MustParse("127.0.0.1")));
    EXPECT_FALSE(filter->MatchIp(netip::Addr::MustParse("1.0.1.1")));
    EXPECT_FALSE(filter->MatchIp(netip::Addr()));
  }
}

TEST_F(GeoRules, GeoSiteRecordsAndHostlessConnections) {
  auto rule = parse("GEOSITE,ads,X");
  auto site = std::dynamic_pointer_cast<GEOSITE>(rule);
  ASSERT_TRUE(site);
  // One for the Domain entry and one for the Plain entry of "ads".
  EXPECT_EQ(site->GetRecodeSize(), 2);
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse("1.2.3.4");
  EXPECT_FALSE(rule->Match(m, {}).matched);
  m.SniffHost = "x.ads.example";
  // With Host empty, the sniffed host is what gets matched.
  EXPECT_TRUE(rule->Match(m, {}).matched);
  EXPECT_TRUE(site->MatchDomain("ads.example"));
  EXPECT_FALSE(site->MatchDomain(""));
}

// After a file is replaced and the caches cleared, the rules load the new
// data in the background and answer from it.
TEST_F(GeoRules, RulesPickUpReplacedData) {
  geodata::SetGeodataMode(true);
  reset();
  auto site = std::dynamic_pointer_cast<GEOSITE>(parse("GEOSITE,cn,X"));
  auto ip = std::dynamic_pointer_cast<GEOIP>(parse("GEOIP,cn,X"));
  ASSERT_TRUE(site && ip);
  EXPECT_TRUE(site->MatchDomain("www.example.cn"));
  EXPECT_TRUE(ip->MatchIp(netip::Addr::MustParse("1.0.1.1")));
  fx::WriteFile(home_.File("GeoSite.dat"), fx::EncodeGeoSiteList({{"cn", {{"Domain", "other.cn"}}}}));
  fx::WriteFile(home_.File("GeoIP.dat"), fx::EncodeGeoIPList({{"cn", {"5.5.5.0/24"}}}));
  // Cleared after both files are written; the other way round, a reload could still read the old
  // data.
  geodata::ClearGeoSiteCache();
  geodata::ClearGeoIPCache();
  // Polled because the first calls may still be answered by the old matcher while the new one
  // loads.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return site->MatchDomain("a.other.cn"); }));
  // The matcher is replaced as a whole, so the old entries go once the new ones answer.
  EXPECT_FALSE(site->MatchDomain("www.example.cn"));
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return ip->MatchIp(netip::Addr::MustParse("5.5.5.5")); }));
  EXPECT_FALSE(ip->MatchIp(netip::Addr::MustParse("1.0.1.1")));
}

// The rules view's size is the record count of the matcher the rule holds:
// asking for it reads no file, even after the caches were cleared and the
// data went away (a new matcher is loaded in the background, never by the
// caller, which is an io thread serving the REST controller).
TEST_F(GeoRules, RecordCountComesFromTheHeldMatcher) {
  geodata::SetGeodataMode(true);
  reset();
  auto site = std::dynamic_pointer_cast<GEOSITE>(parse("GEOSITE,ads,X"));
  auto ip = std::dynamic_pointer_cast<GEOIP>(parse("GEOIP,cn,X"));
  ASSERT_TRUE(site && ip);
  const int sites = site->GetRecodeSize(), ips = ip->GetRecodeSize();
  EXPECT_EQ(sites, 2);
  EXPECT_GT(ips, 0);
  ::unlink(home_.File("GeoSite.dat").c_str());
  ::unlink(home_.File("GeoIP.dat").c_str());
  // The held matchers are now out of date and their files are gone, so a reload has nothing to
  // read; the old ones must stay in use.
  geodata::ClearGeoSiteCache();
  geodata::ClearGeoIPCache();
  EXPECT_EQ(site->GetRecodeSize(), sites);
  EXPECT_EQ(ip->GetRecodeSize(), ips);
  EXPECT_TRUE(site->MatchDomain("x.ads.example"));
  // Outside geodata mode a GEOIP rule holds no matcher.
  geodata::SetGeodataMode(false);
  // The same rule object now answers 0, so the count follows the current mode and not the one it
  // was built in.
  EXPECT_EQ(ip->GetRecodeSize(), 0);
}

TEST_F(GeoRules, ConstructionErrors) {
  auto nolist = ParseRule("GEOSITE", "nosuch", "X", {}, nullptr);
  ASSERT_FALSE(nolist);
  // Just the prefix is compared; the rest of the text comes from further down.
  EXPECT_TRUE(nolist.error().text().starts_with("load GeoSite data error, ")) << nolist.error().text();

  geodata::SetGeodataMode(true);
  reset();
  auto nocountry = ParseRule("GEOIP", "xx", "X", {}, nullptr);
  ASSERT_FALSE(nocountry);
  EXPECT_TRUE(nocountry.error().text().starts_with("[GeoIP] ")) << nocountry.error().text();

  ::unlink(home_.File("GeoSite.dat").c_str());
  ::unlink(home_.File("ASN.mmdb").c_str());
  reset();
  // Must exist before the rule below is parsed to catch the line logged there.
  LogCapture logs;
  auto site = ParseRule("GEOSITE", "cn", "X", {}, nullptr);
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().text(), "can't download GeoSite.dat: empty download URL");
  // The failure is both returned to the caller and logged, once.
  EXPECT_EQ(logs.Count("can't initial GeoSite: can't download GeoSite.dat", log::LogLevel::Error), 1);
  auto asn = ParseRule("IP-ASN", "1", "X", {}, nullptr);
  ASSERT_FALSE(asn);
  EXPECT_EQ(asn.error().text(), "can't download ASN.mmdb: empty download URL");
  // Inside a logical rule the error comes through.
  auto inside = ParseRule("AND", "((DOMAIN,a),(GEOSITE,cn))", "X", {}, nullptr);
  ASSERT_FALSE(inside);
  // Searched for rather than compared, which leaves room for text the logical rule puts around it.
  EXPECT_NE(inside.error().text().find("can't download GeoSite.dat"), std::string::npos) << inside.error().text();
}

}  // namespace
}  // namespace drovane::rules::common
