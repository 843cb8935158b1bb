/*
 * Exercises the GeoSite and GeoIP matchers at two levels: through the loaders, which read data
 * files from the home directory, and through builders given entries directly. The loader tests run
 * on a fixture that writes small data files into a temporary home and empties the process-wide
 * caches around each test, so log counts show how often a rule was really built. The builder tests
 * run the same site entries through the succinct and mph kinds and pin down where the two differ.
 * The last tests cover rejected entries and the global setting that picks the kind.
 */
#include "component/geodata/matcher.h"

#include <gtest/gtest.h>

#include "component/geodata/loader.h"
#include "constant/path/path.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace drovane::geodata {
namespace {

namespace fx = kalvento::testing::geodata;
using kalvento::testing::LogCapture;

// Builds a domain entry in memory; each attribute name becomes a boolean attribute set to true,
// the form an attribute filter looks for.
router::Domain dom(std::int32_t type, std::string value, std::vector<std::string> attrs = {}) {
  router::Domain d;
  d.type = type;
  d.value = std::move(value);
  for (auto& a : attrs) d.attribute.push_back({std::move(a), true});
  return d;
}

// Gives each test its own home directory and data files. The home path, the caches and the site
// matcher setting are global, so they have to be reset for tests to stay independent.
class GeoMatchers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    // Saved before the switch, because TearDown needs the old path to restore it.
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    // A matcher cached by an earlier test would otherwise be returned without reading the files
    // written below.
    ClearGeoSiteCache();
    ClearGeoIPCache();
    // The counts in the tests rest on this data: "cn" has three entries, "media" four. Only
    // ads.media and both.media carry both attributes, and the mixed spellings check that attribute
    // names are compared without regard to case.
    fx::WriteFile(home_.File("GeoSite.dat"),
                  fx::EncodeGeoSiteList({
                      {"cn", {{"Domain", "example.cn"}, {"Full", "exact.cn"}, {"Plain", "baidu"}}},
                      {"media",
                       {{"Domain", "ads.media", {"ads", "cn"}},
                        {"Domain", "video.media", {"cn"}},
                        {"Full", "ad.media", {"ADS"}},
                        {"Domain", "both.media", {"Ads", "CN"}}}},
                  }));
    fx::WriteFile(home_.File("GeoIP.dat"), fx::EncodeGeoIPList({{"cn", {"1.0.1.0/24", "2400:da00::/32"}}}));
  }
  void TearDown() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetSiteMatcher("");
    // GoogleTest runs TearDown even when SetUp leaves early. The saved path is then still empty
    // and must not be installed as the home.
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }

  fx::TempDir home_;
  std::string oldHome_;
};

TEST_F(GeoMatchers, CodesShareOneCachedMatcherAndNegate) {
  LogCapture logs;
  auto a = LoadGeoSiteMatcher("CN");
  auto b = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  // Pointer equality shows that both spellings lead to one shared object, not to two equal ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1);
  auto n = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(n);
  EXPECT_TRUE((*a)->ApplyDomain("www.example.cn"));
  EXPECT_FALSE((*n)->ApplyDomain("www.example.cn"));
  EXPECT_TRUE((*n)->ApplyDomain("example.org"));
  // Negation turns the answer round but leaves the entry count as it was.
  EXPECT_EQ((*n)->Count(), 3);

  auto ip = LoadGeoIPMatcher("CN");
  auto nip = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(ip && nip);
  EXPECT_TRUE((*ip)->Match(netip::Addr::MustParse("1.0.1.7")));
  EXPECT_TRUE((*ip)->Match(netip::Addr::MustParse("2400:da00::1")));
  EXPECT_FALSE((*ip)->Match(netip::Addr::MustParse("8.8.8.8")));
  EXPECT_TRUE((*nip)->Match(netip::Addr::MustParse("8.8.8.8")));
  EXPECT_EQ((*ip)->Count(), 2);
  // Still one after "CN" and "!cn": the negated code reuses the loaded rule.
  EXPECT_EQ(logs.Count("Load GeoIP rule: cn"), 1);
}

TEST_F(GeoMatchers, CodeErrors) {
  struct Case {
    const char* code;
    const char* text;
  };
  // A lone "!" leaves nothing once the negation is taken off, so it fails like an empty code. In "
  // @ads" the blank list name counts as empty, while the message keeps the rule as typed, hence
  // its two spaces.
  for (const auto& c : {Case{"", "country code could not be empty"}, Case{"!", "country code could not be empty"},
                        Case{"@ads", "empty listname in rule: @ads"}, Case{" @ads", "empty listname in rule:  @ads"}}) {
    auto r = LoadGeoSiteMatcher(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(LoadGeoIPMatcher("").error().text(), "country code could not be empty");
  // "!" reaches the loader with the empty code.
  auto e = LoadGeoIPMatcher("!");
  ASSERT_FALSE(e);
  // The two spaces in the expected text surround the empty code.
  EXPECT_NE(e.error().text().find("country code  not found in GeoIP.dat"), std::string::npos) << e.error().text();
}

// Several attributes must all be present on an entry. The filter is part of the cache key in lower
// case, so "media@Ads@CN" is kept as "media@ads,cn".
TEST_F(GeoMatchers, AttributeFilters) {
  LogCapture logs;
  auto m = LoadGeoSiteMatcher("media@Ads@CN");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(logs.Count("Load GeoSite rule: media@ads,cn"), 1);
  // Of the four entries, video.media lacks "ads" and ad.media lacks "cn", which leaves two.
  EXPECT_EQ((*m)->Count(), 2);
  EXPECT_TRUE((*m)->ApplyDomain("x.ads.media"));
  EXPECT_TRUE((*m)->ApplyDomain("both.media"));
  EXPECT_FALSE((*m)->ApplyDomain("video.media"));
  EXPECT_FALSE((*m)->ApplyDomain("ad.media"));
  // The same key from another spelling.
  auto same = LoadGeoSiteMatcher("MEDIA@ads@cn");
  EXPECT_EQ(same->get(), m->get());
  // The prefix without a key counts the build of any site rule, so the second spelling caused
  // none.
  EXPECT_EQ(logs.Count("Load GeoSite rule:"), 1);

  // An empty attribute list filters nothing: the load succeeds with all four entries and only
  // warns.
  auto all = LoadGeoSiteMatcher("media@");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)->Count(), 4);
  EXPECT_EQ(logs.Count("empty attribute list: media@", log::LogLevel::Warning), 1);
  ClearGeoSiteCache();  // "media@ @" has the key "media" too
  ASSERT_TRUE(LoadGeoSiteMatcher("media@ @"));
  EXPECT_EQ(logs.Count("empty attribute list: media@ @", log::LogLevel::Warning), 1);

  // A filter that no entry satisfies is not an error. It gives a matcher that holds nothing, plus
  // a warning.
  auto none = LoadGeoSiteMatcher("media@nosuch");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_FALSE((*none)->ApplyDomain("ads.media"));
  EXPECT_EQ(logs.Count("attribute match no rule: geosite: media@nosuch", log::LogLevel::Warning), 1);
}

TEST_F(GeoMatchers, UnsharedFailureIsRetriedAfterTheFileAppears) {
  ::unlink(home_.File("GeoIP.dat").c_str());
  // This failure must not stay in the cache, since the load below has to succeed without a clear
  // in between.
  ASSERT_FALSE(LoadGeoIPMatcher("cn"));
  fx::WriteFile(home_.File("GeoIP.dat"), fx::EncodeGeoIPList({{"cn", {"1.0.1.0/24"}}}));
  EXPECT_TRUE(LoadGeoIPMatcher("cn"));
}

TEST_F(GeoMatchers, ClearReloadsTheFile) {
  LogCapture logs;
  auto first = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(first);
  // Taken before the clear, so that the comparison below shows the generation changing with it.
  const auto gen = GeoIPGeneration();
  fx::WriteFile(home_.File("GeoIP.dat"), fx::EncodeGeoIPList({{"cn", {"9.9.9.0/24"}}}));
  EXPECT_TRUE(LoadGeoIPMatcher("cn").value()->Match(netip::Addr::MustParse("1.0.1.1")));  // still cached
  ClearGeoIPCache();
  EXPECT_NE(GeoIPGeneration(), gen);
  auto second = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->Match(netip::Addr::MustParse("9.9.9.9")));
  EXPECT_FALSE((*second)->Match(netip::Addr::MustParse("1.0.1.1")));
  // Three loads but two builds: the middle one was answered from the cache although the file had
  // already changed.
  EXPECT_EQ(logs.Count("Load GeoIP rule: cn"), 2);
  // A matcher handed out before the clear stays valid.
  EXPECT_TRUE((*first)->Match(netip::Addr::MustParse("1.0.1.1")));
}

// Both matcher kinds over the same entries.
class SiteMatcherKinds : public ::testing::TestWithParam<const char*> {};

TEST_P(SiteMatcherKinds, DomainSemantics) {
  const bool mph = std::string(GetParam()) == "mph";
  // One list with each entry type, so a domain may match through another entry than the one it
  // resembles.
  const std::vector<router::Domain> entries = {dom(router::Full, "example.com"), dom(router::Domain_, "example.org"),
                                               dom(router::Plain, "ample"), dom(router::Regex, "^ad[0-9]+\\.net$"),
                                               dom(router::Full, "ads.example.net"), dom(router::Plain, "ads")};
  auto m = mph ? NewMphMatcherGroup(entries) : NewSuccinctMatcherGroup(entries);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), 6);
  struct Case {
    const char* domain;
    bool want;
  };
  // "badexample.org" matches through the keyword "ample", not through the domain entry, which
  // would need a dot before "example.org". "xexamplx.org" breaks that keyword, and "ad.net" lacks
  // the digit the expression asks for.
  for (const auto& c : {Case{"example.com", true}, Case{"a.example.com", true} /* keyword "ample" */,
                        Case{"example.org", true}, Case{"a.b.example.org", true}, Case{"badexample.org", true},
                        Case{"xexamplx.org", false}, Case{"ad12.net", true}, Case{"ad.net", false},
                        Case{"ads.example.net", true}, Case{"nothing.io", false}}) {
    EXPECT_EQ((*m)->ApplyDomain(c.domain), c.want) << GetParam() << " " << c.domain;
  }
  // Upper case: the succinct kind compares keywords as written, mph lower-cases first.
  EXPECT_EQ((*m)->ApplyDomain("ADS.test.io"), mph);
  // Both kinds agree here because the exact entry "ads.example.net" is found whatever the case of
  // the text.
  EXPECT_TRUE((*m)->ApplyDomain("ADS.EXAMPLE.NET"));
}

// Leaves out keywords, which could hide a wrong answer: "baddom.example" must fail for want of a
// dot before the suffix, and "a.full.example" because an exact entry does not cover subdomains.
TEST_P(SiteMatcherKinds, FullAndDomainEntries) {
  const bool mph = std::string(GetParam()) == "mph";
  const std::vector<router::Domain> entries = {dom(router::Full, "full.example"), dom(router::Domain_, "dom.example")};
  auto m = mph ? NewMphMatcherGroup(entries) : NewSuccinctMatcherGroup(entries);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->ApplyDomain("full.example"));
  EXPECT_FALSE((*m)->ApplyDomain("a.full.example"));
  EXPECT_TRUE((*m)->ApplyDomain("dom.example"));
  EXPECT_TRUE((*m)->ApplyDomain("a.dom.example"));
  EXPECT_FALSE((*m)->ApplyDomain("baddom.example"));
}

// Runs each TEST_P above once per name.
INSTANTIATE_TEST_SUITE_P(Kinds, SiteMatcherKinds, ::testing::Values("succinct", "mph"));

// An unknown type number is tolerated by the succinct builder, which still serves the other
// entries, but makes the mph builder fail. A broken expression fails both.
TEST(GeoMatcherBuild, UnknownTypesAndBadEntries) {
  const std::vector<router::Domain> seven = {dom(7, "x"), dom(router::Full, "a.com")};
  auto s = NewSuccinctMatcherGroup(seven);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->ApplyDomain("a.com"));
  auto m = NewMphMatcherGroup(seven);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "unsupported domain type 7");
  EXPECT_FALSE(NewSuccinctMatcherGroup({dom(router::Regex, "a(")}));
  EXPECT_FALSE(NewMphMatcherGroup({dom(router::Regex, "a(")}));

  // An address must have 4 or 16 bytes. Five are reported as "?" and their hex digits.
  router::CIDR five{std::string("\x01\x02\x03\x04\x05", 5), 8};
  auto e = NewGeoIPMatcher({five});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "error when loading GeoIP: invalid IP: ?0102030405");
  // 33 is one more than the 32 bits of an IPv4 address.
  router::CIDR wide{std::string("\x01\x02\x03\x04", 4), 33};
  auto w = NewGeoIPMatcher({wide});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text().starts_with("error when loading GeoIP: not valid ipcidr range: ")) << w.error().text();
  // An empty list is valid and matches nothing.
  auto empty = NewGeoIPMatcher({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Match(netip::Addr::MustParse("1.1.1.1")));
}

// Names are compared exactly, so "MPH" falls back to "succinct" like the empty name, while
// "hybrid" is an alias of "mph".
TEST(GeoMatcherBuild, SiteMatcherSetting) {
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"mph", "mph"}, {"hybrid", "mph"}, {"", "succinct"}, {"MPH", "succinct"}, {"succinct", "succinct"}}) {
    SetSiteMatcher(in);
    EXPECT_EQ(SiteMatcherName(), out) << in;
  }
  // No fixture resets the global setting here, so the test puts the default back itself.
  SetSiteMatcher("");
}

}  // namespace
}  // namespace drovane::geodata
