/*
 * Exercises the content parser, the subscription-userinfo reader, the compatible and inline
 * providers, the parsing of configuration entries and the health checker, with no outside program.
 * Parser cases go through ParseWith, which builds a parser named "prov" and runs it at once, so a
 * test sees either the resulting names or the error text. Warnings are checked by counting
 * captured log lines. The concurrency test counts dials on test upstreams, whose totals only grow,
 * so it compares sums between runs. The test of configuration entries changes the process-wide
 * home directory and sets it back at its end.
 */
#include "adapter/provider/provider.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "adapter/provider/testutil.h"
#include "common/utils/base64.h"
#include "component/resource/testutil.h"
#include "constant/path/path.h"

namespace drovane::provider {
namespace {

using namespace std::chrono_literals;
using resource::testing::Eventually;
using resource::testing::LogCapture;
using resource::testing::RunOn;
using resource::testing::TempDir;
using structure::Value;

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Errors of both stages come out of the one result: a bad option stops in NewProxiesParser, a bad
// document in the parser it returns.
Result<ProxyList> ParseWith(ProxiesParserOptions options, std::string_view doc) {
  auto parser = NewProxiesParser("prov", {}, std::move(options));
  if (!parser) return Fail(parser.error());
  return (*parser)(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
}

// Sets one string option through a member pointer and leaves the rest at their defaults, so that a
// table row names just the option it is about.
ProxiesParserOptions With(std::string ProxiesParserOptions::*field, std::string value) {
  ProxiesParserOptions o;
  o.*field = std::move(value);
  return o;
}
constexpr auto kFilter = &ProxiesParserOptions::filter;
constexpr auto kExclude = &ProxiesParserOptions::excludeFilter;
constexpr auto kExcludeType = &ProxiesParserOptions::excludeType;

// The letters alternate, so document order (B1, A1, B2, A2) differs both from sorted order and
// from the order that a grouping filter gives.
const char* kFour =
    "proxies:\n"
    "  - {name: B1, type: direct}\n"
    "  - {name: A1, type: direct}\n"
    "  - {name: B2, type: direct}\n"
    "  - {name: A2, type: direct}\n";

TEST(ProxiesParserTest, FiltersGroupMatchesByExpressionInDocumentOrder) {
  // An empty error means the parse must succeed and give names in exactly that order; otherwise
  // the whole error text must match and names is not looked at.
  struct Case {
    const char* what;
    ProxiesParserOptions options;
    std::string doc;
    std::vector<std::string> names;
    std::string error;
  };
  // A backtick separates expressions, and each takes its matches in document order: "^A`^B" gives
  // A1, A2 and then B1, B2. In "A`" the part after the backtick is an empty expression, which
  // matches every name. Excluding everything and filtering to nothing report different errors.
  // Types are compared without case, so "Reject" drops REJECT.
  const Case cases[] = {
      {"no filter keeps document order", {}, kFour, {"B1", "A1", "B2", "A2"}, ""},
      {"two expressions", With(kFilter, "^A`^B"), kFour, {"A1", "A2", "B1", "B2"}, ""},
      {"exclude", With(kExclude, "2$"), kFour, {"B1", "A1"}, ""},
      {"trailing backtick excludes all", With(kExclude, "A`"), kFour, {}, "file doesn't have any proxy"},
      {"filter matching nothing", With(kFilter, "^Z"), kFour, {}, "doesn't match any proxy, please check your filter"},
      {"exclude-type drops maps without type",
       With(kExcludeType, "Reject"),
       "proxies:\n  - {name: X}\n  - {name: Y, type: direct}\n  - {name: Z, type: REJECT}\n",
       {"Y"},
       ""},
      {"without exclude-type a map without type reaches the builder",
       {},
       "proxies:\n  - {name: X}\n",
       {},
       "proxy 0 error: missing type"},
      {"second of a name dropped",
       {},
       "proxies:\n  - {name: A, type: direct}\n  - {name: A, type: reject}\n",
       {"A"},
       ""},
      {"no proxies key", {}, "payload: []\n", {}, "file must have a `proxies` field"},
      {"filter case as written", With(kFilter, "^a"), kFour, {}, "doesn't match any proxy, please check your filter"},
  };
  for (const auto& c : cases) {
    auto got = ParseWith(c.options, c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(Names(*got), c.names) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
}

TEST(ProxiesParserTest, BadExpressionsAndDocuments) {
  // Options are checked when the parser is made, so a bad expression is reported before there is
  // any content.
  auto bad = NewProxiesParser("p", {}, With(kFilter, "("));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid filter regex: ")) << bad.error().text();
  // The first part is valid and the second is not: each part between backticks has to compile.
  auto badEx = NewProxiesParser("p", {}, With(kExclude, "a`("));
  ASSERT_FALSE(badEx);
  EXPECT_TRUE(badEx.error().text().starts_with("invalid excludeFilter regex: ")) << badEx.error().text();
  auto badAge = NewProxiesParser("p", {}, With(&ProxiesParserOptions::ageSecretKey, "not a key"));
  ASSERT_FALSE(badAge);
  EXPECT_TRUE(badAge.error().text().starts_with("invalid age-secret-key: ")) << badAge.error().text();

  // One line of plain text: the YAML complaint and the share-link one.
  auto plain = ParseWith({}, "just some words");
  // The text is valid YAML, a single string, so it is the missing map that fails and not the
  // syntax.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(),
            "yaml: cannot unmarshal string into the provider document, convert v2ray subscribe error: format invalid");
}

TEST(ProxiesParserTest, ShareLinkBodiesBecomeProxies) {
  // Base64 of two ss:// links and one of a kind this build cannot dial is
  // filtered away by exclude-type; the filters apply to converted maps too.
  const std::string links =
      "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#one\n"
      "ss://aes-256-gcm:secret@192.0.2.2:443#two\n"
      "mierus://u:pw@192.0.2.3?port=443&protocol=TCP#three\n";
  const std::string body = utils::Base64Encode(links);
  // The type is matched on the converted map, before a proxy is built; otherwise the third link
  // would fail the whole parse, as it does further down.
  auto got = ParseWith(With(kExcludeType, "mieru"), body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ((*got)[0]->Type(), constant::AdapterType::Shadowsocks);
  EXPECT_EQ((*got)[0]->Addr(), "192.0.2.1:8388");
  EXPECT_EQ((*got)[0]->ProxyInfo().ProviderName, "prov");

  // The links are passed as plain text here, so a body need not be base64. The filter keeps "two"
  // and "three", and one proxy that cannot be built fails the whole list.
  auto filtered = ParseWith(With(kFilter, "^t"), links);
  ASSERT_FALSE(filtered);  // "three" is a mieru link, a kind refused for now
  // The index counts the maps before filtering: one is 0, two is 1 and three is 2.
  EXPECT_TRUE(filtered.error().text().starts_with("proxy 2 error: ")) << filtered.error().text();
}

TEST(ProxiesParserTest, OverridesRewriteEveryMap) {
  ProxiesParserOptions o;
  o.dialerProxy = "outer";
  o.override.DialerProxy = "inner";  // beats the provider-level one
  o.override.AdditionalPrefix = "[p] ";
  o.override.AdditionalSuffix = " !";
  // B1 becomes 1-B by the first rule and 1-b by the second, and with prefix and suffix "[p] 1-b
  // !". A1 is touched by the first rule alone and ends as "[p] 1-A !".
  o.override.ProxyName = {{"(\\w)(\\d)", "$2-$1"}, {"B", "b"}};
  auto got = ParseWith(o, kFour);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"[p] 1-b !", "[p] 1-A !", "[p] 2-b !", "[p] 2-A !"}));
  EXPECT_EQ((*got)[0]->ProxyInfo().ProviderName, "prov");

  ProxiesParserOptions broken;
  // The replacement refers to a group that the pattern does not define. The error carries the
  // map's index because it arises while a name is rewritten.
  broken.override.ProxyName = {{"(x)", "${nope}"}};
  auto failed = ParseWith(broken, "proxies:\n  - {name: x, type: direct}\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("proxy 0 override error: proxy name replace error: "))
      << failed.error().text();
}

TEST(SubscriptionInfoTest, Table) {
  LogCapture logs;
  // Fractions are cut off, so 2.7 reads as 2. An empty value is warned about and leaves its field
  // 0.
  EXPECT_EQ(NewSubscriptionInfo("upload=1; download=2.7; total=10; expire="), (SubscriptionInfo{1, 2, 10, 0}));
  EXPECT_EQ(logs.Count("[Provider] get subscription-userinfo: failed to parse value ''"), 1);
  // Of a repeated key the last one wins, so total is 8 and not 7; an unknown key and a part
  // without "=" are passed over.
  EXPECT_EQ(NewSubscriptionInfo("UPLOAD = 5;Total=7;total=8;other=1;novalue"), (SubscriptionInfo{5, 0, 8, 0}));
  // The cut is toward zero: -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(NewSubscriptionInfo("download=-3.9;expire=1700000000"), (SubscriptionInfo{0, -3, 0, 1700000000}));
  EXPECT_EQ(NewSubscriptionInfo("upload=abc"), (SubscriptionInfo{}));
  EXPECT_EQ(logs.Count("[Provider] get subscription-userinfo: failed to parse value 'abc'"), 1);
  // Numbers past the 64-bit range are no values; the edges of the range are.
  EXPECT_EQ(NewSubscriptionInfo("upload=1e30;download=99999999999999999999;total=-9.3e18;expire=9223372036854775807"),
            (SubscriptionInfo{0, 0, 0, INT64_MAX}));
  // As a double, 9.2233720368547758e18 is exactly 2^63, one past INT64_MAX, and is refused, while
  // its negative is exactly INT64_MIN and fits. For the same reason the expire value above must be
  // read as an integer: as a double INT64_MAX would round up to 2^63.
  EXPECT_EQ(NewSubscriptionInfo("upload=9.2233720368547758e18;download=-9223372036854775808;total=-9.2233720368547758e18"),
            (SubscriptionInfo{0, INT64_MIN, INT64_MIN, 0}));
  for (const char* v : {"1e30", "99999999999999999999", "-9.3e18", "9.2233720368547758e18"})
    EXPECT_EQ(logs.Count(fmt::format("[Provider] get subscription-userinfo: failed to parse value '{}'", v)), 1) << v;
}

TEST(ProviderTest, CompatibleAndInlineProviders) {
  auto none = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "provider need one proxy at least");

  auto a = adapter::NewProxy(std::make_shared<testing::Upstream>("a", 0));
  auto hc = NewHealthCheck({a}, "http://127.0.0.1:1/", 0, 0, true, {});
  auto c = NewCompatibleProvider("g", {a}, hc);
  ASSERT_TRUE(c);
  // The list given at construction raises no version; only a later change of content does.
  EXPECT_EQ((*c)->Version(), 0u);
  EXPECT_EQ((*c)->Count(), 1);
  auto j = nlohmann::json::parse(*(*c)->MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "Compatible");
  // A fixed list has no time of update, so the view shows the zero time of year 1.
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  // Without expected status ranges the view shows "*".
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
  EXPECT_EQ(j["proxies"].size(), 1u);

  auto parser = NewProxiesParser("inl", {}, {});
  ASSERT_TRUE(parser);
  // Built by hand, this is the map that {name: n1, type: direct} would give in YAML.
  structure::Map m;
  m.keys = structure::KeyKind::Text;
  m.entries.push_back({Value::String("name"), Value::String("n1")});
  m.entries.push_back({Value::String("type"), Value::String("direct")});
  auto inl = NewInlineProvider("inl", {Value::FromMap(m)}, *parser, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_TRUE(inl) << inl.error().text();
  EXPECT_EQ(Names((*inl)->Proxies()), std::vector<std::string>{"n1"});
  EXPECT_EQ((*inl)->VehicleType(), VehicleType::Inline);
  // The payload goes through the content parser, so an empty one fails with the parser's message
  // and not with the compatible provider's.
  auto empty = NewInlineProvider("inl", {}, *parser, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "file doesn't have any proxy");
}

TEST(ParseProxyProviderTest, PathsKindsAndHealthCheck) {
  TempDir home;
  // Kept to be set back at the end, since the home directory is shared by the whole process.
  const std::string oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.path());
  // The result is dereferenced unchecked, so the texts passed in must be valid YAML.
  auto yaml = [](std::string_view text) { return *structure::ParseYAML(text); };

  auto http = ParseProxyProvider("h", yaml("{type: http, url: 'http://127.0.0.1:1/sub'}"), {}, nullptr, nullptr);
  ASSERT_TRUE(http) << http.error().text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Fetcher()->Vehicle()->Path(), constant::Path().GetPathByHash("proxies", "http://127.0.0.1:1/sub"));
  EXPECT_EQ(set->Checker()->Interval(), 0s);  // health-check not enabled

  // The path lies outside the home directory and is refused while the entry is parsed, before any
  // load.
  auto unsafe = ParseProxyProvider("f", yaml("{type: file, path: /etc/passwd}"), {}, nullptr, nullptr);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), constant::Path().ErrNotSafePath("/etc/passwd").text());
  // Accepted although p.yaml was never written: parsing checks the path, and reading waits for
  // Initial.
  auto inside = ParseProxyProvider("f", yaml("{type: file, path: " + home / "p.yaml" + "}"), {}, nullptr, nullptr);
  EXPECT_TRUE(inside) << inside.error().text();

  auto unknown = ParseProxyProvider("x", yaml("{type: ftp}"), {}, nullptr, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unsupport vehicle type: ftp");

  auto checked = ParseProxyProvider(
      "c", yaml("{type: inline, payload: [{name: a, type: direct}], health-check: {enable: true, url: 'http://x/'}}"),
      {}, nullptr, nullptr);
  ASSERT_TRUE(checked) << checked.error().text();
  // The entry enables checks without naming an interval or laziness, so these are the defaults.
  EXPECT_EQ((*checked)->Checker()->Interval(), 300s);
  EXPECT_TRUE((*checked)->Checker()->Lazy());
  EXPECT_EQ((*checked)->HealthCheckURL(), "http://x/");

  auto badStatus =
      ParseProxyProvider("s", yaml("{type: inline, health-check: {expected-status: 'x'}}"), {}, nullptr, nullptr);
  EXPECT_FALSE(badStatus);
  constant::Path().SetHomeDir(oldHome);
}

TEST(HealthCheckTest, RegistrationRules) {
  LogCapture logs;
  auto hc = NewHealthCheck({}, "http://own/", 0, 0, true, {});
  // The timeout was given as 0, which selects the default of five seconds.
  EXPECT_EQ(hc->Timeout(), 5000ms);
  // A blank URL and the checker's own URL are both turned away, and neither may bring in its
  // interval of 60.
  hc->RegisterHealthCheckTask("  ", {}, "", 60);
  hc->RegisterHealthCheckTask("http://own/", {}, "", 60);
  EXPECT_TRUE(hc->Extra().empty());
  EXPECT_EQ(hc->Interval(), 0s);
  EXPECT_EQ(logs.Count("ignore invalid health check url: http://own/"), 1);

  // The URL is trimmed, and the filter is split at the backtick with each part trimmed, giving "a"
  // and "b".
  hc->RegisterHealthCheckTask(" http://g1/ ", {}, "a` b ", 600);
  // An empty filter adds no entry to the set; the next call adds "c" to the same URL.
  hc->RegisterHealthCheckTask("http://g1/", {}, "", 60);
  hc->RegisterHealthCheckTask("http://g1/", {}, "c", 60);
  EXPECT_EQ(hc->Interval(), 600s);  // the first registering group's
  const auto extra = hc->Extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.at("http://g1/").filters, (std::set<std::string>{"a", "b", "c"}));

  // No own URL: no interval and no statuses.
  auto bare = NewHealthCheck({}, "", 100, 300, false, *utils::NewUnsignedRanges<std::uint16_t>("204"));
  EXPECT_EQ(bare->Interval(), 0s);
  EXPECT_TRUE(bare->ExpectedStatus().empty());
}

TEST(HealthCheckTest, AtMostTenTestsAtOnceAndRunsCollapse) {
  std::vector<std::shared_ptr<testing::Upstream>> ups;
  ProxyList proxies;
  // One gauge is shared by every upstream, so its peak is the number of dials under way at once
  // over the whole list.
  auto gauge = std::make_shared<testing::Gauge>();
  for (int i = 0; i < 25; ++i) {
    auto u = std::make_shared<testing::Upstream>("m" + std::to_string(i), 0);
    // The pause makes dials overlap; without it they could finish one by one and the peak would
    // say nothing about the limit.
    u->SetPause(60ms);
    u->SetGauge(gauge);
    ups.push_back(u);
    proxies.push_back(adapter::NewProxy(u));
  }
  auto hc = NewHealthCheck(proxies, "http://127.0.0.1:1/", 2000, 0, false, {});
  // The filter of a registered URL narrows its tests to m1 and m10..m19.
  hc->RegisterHealthCheckTask("http://127.0.0.1:2/", {}, "^m1", 0);
  RunOn([&] { return hc->Check(); });
  int dials = 0;
  for (auto& u : ups) dials += u->Dials();
  // The checker's own URL is tried on all 25 proxies and the registered one on 11, so 36 dials in
  // all.
  EXPECT_EQ(dials, 25 + 11);
  EXPECT_LE(gauge->peak.load(), kHealthCheckConcurrency);
  // At least two at once shows that the tests run in parallel and are not merely below the limit.
  EXPECT_GE(gauge->peak.load(), 2);
  for (const auto& p : proxies) EXPECT_FALSE(p->AliveForTestUrl("http://127.0.0.1:1/"));

  // A second run right after the first does not test again.
  RunOn([&] { return hc->Check(); });
  // Dials() keeps counting across runs, so an unchanged sum means that the second run dialled
  // nothing.
  int again = 0;
  for (auto& u : ups) again += u->Dials();
  EXPECT_EQ(again, dials);
  // Long enough for a new run to count as separate from the first.
  std::this_thread::sleep_for(1100ms);
  RunOn([&] { return hc->Check(); });
  int third = 0;
  for (auto& u : ups) third += u->Dials();
  // The third run tests everything again: 36 more dials make 72.
  EXPECT_EQ(third, 2 * dials);
}

}  // namespace
}  // namespace drovane::provider
