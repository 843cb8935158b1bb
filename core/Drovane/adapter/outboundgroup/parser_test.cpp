/*
 * Parses YAML group entries with ParseProxyGroup and checks the group that comes back, the
 * provider registered for its own list, and the exact error texts. A Fixture holds the proxy and
 * provider maps; a successful parse with its own list adds a provider there, so later entries on
 * the same Fixture can see it and names must not repeat. The last test goes around the YAML and
 * builds the default provider and the GLOBAL group directly.
 */
#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/testutil.h"
#include "testing/log_capture.h"

namespace drovane::outboundgroup {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The name lists are written in ascending order by hand, as the parser expects. COMPATIBLE and
// DIRECT are in the map but not in allProxies, so an include-all group does not pick them up.
struct Fixture {
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;

  Fixture() {
    for (const char* n : {"COMPATIBLE", "DIRECT", "hk1", "hk2", "us1"}) proxies[n] = M(n);
    allProxies = {"hk1", "hk2", "us1"};
    auto sub = std::make_shared<FakeProvider>("sub", ProxyList{M("s1")});
    // Only this provider is given a URL, so a group that inherits one must have looked past
    // "plain".
    sub->url_ = "http://sub-check/";
    providers["sub"] = sub;
    providers["plain"] = std::make_shared<FakeProvider>("plain", ProxyList{M("p1")});
    allProviders = {"plain", "sub"};
  }

  // The providers map is passed by reference, so what one call registers stays for the next call
  // of the same test.
  Result<std::shared_ptr<constant::ProxyAdapter>> Parse(std::string_view yaml) {
    auto v = structure::ParseYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return ParseProxyGroup(*v, proxies, providers, allProxies, allProviders);
  }
  // at throws when nothing was registered under the name, and the cast gives null when the name
  // belongs to a FakeProvider.
  std::shared_ptr<provider::CompatibleProvider> Own(const std::string& name) {
    return std::dynamic_pointer_cast<provider::CompatibleProvider>(providers.at(name));
  }
};

TEST(GroupParserTest, Errors) {
  struct Case {
    const char* yaml;
    // Null when only the "g: " prefix is checked, as in the expected-status row.
    const char* error;
  };
  // Format, type and strategy errors stand alone; the other texts begin with the group's name.
  const Case cases[] = {
      {"{type: select, proxies: [hk1]}", "format error"},
      {"{name: g, proxies: [hk1]}", "format error"},
      {"{name: g, type: select, proxies: {a: 1}}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [hk1], empty-fallback: none}", "g: empty fallback proxy 'none' not found"},
      {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, proxies: [hk1], expected-status: 'abc'}", nullptr},
      {"{name: sub, type: select, proxies: [hk1]}", "sub: duplicate provider name"},
      {"{name: g, type: relay, proxies: [hk1]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: chain, proxies: [hk1]}", "unsupported type: chain"},
      {"{name: g, type: load-balance, proxies: [hk1], strategy: random}", "unsupported strategy: random"},
  };
  for (const auto& c : cases) {
    // A fresh Fixture for each row: most rows reuse the name g, and a provider left by an earlier
    // row could turn the expected error into a duplicate-name one.
    Fixture f;
    auto g = f.Parse(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    if (c.error) EXPECT_EQ(g.error().text(), c.error) << c.yaml;
    else EXPECT_TRUE(g.error().text().starts_with("g: ")) << g.error().text();
  }
  // Another group's own list in use.
  Fixture f;
  // This parse registers a provider called first, so the next entry finds the name and is refused
  // for what it refers to, not because it is missing.
  ASSERT_TRUE(f.Parse("{name: first, type: select, proxies: [hk1]}"));
  auto g = f.Parse("{name: g, type: select, use: [first]}");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "g: proxy group first can't contains in `use`");
}

TEST(GroupParserTest, IntervalsUrlsAndProviders) {
  Fixture f;
  // Neither interval nor url is given: url-test falls back to 300 s and the default URL, while the
  // select group below gets an interval of 0.
  auto ut = f.Parse("{name: u, type: url-test, proxies: [hk1, hk2]}");
  ASSERT_TRUE(ut) << ut.error().text();
  EXPECT_EQ(f.Own("u")->Checker()->Interval(), 300s);
  EXPECT_EQ(f.Own("u")->Checker()->URL(), DefaultTestURL());
  auto sel = f.Parse("{name: s, type: select, proxies: [hk1]}");
  ASSERT_TRUE(sel);
  EXPECT_EQ(f.Own("s")->Checker()->Interval(), 0s);

  // Only providers, no url: the first provider URL found.
  auto inherit = f.Parse("{name: i, type: fallback, use: [plain, sub]}");
  // "plain" is listed first but was given no URL, so the search has to go on to "sub".
  ASSERT_TRUE(inherit) << inherit.error().text();
  EXPECT_EQ(nlohmann::json::parse(*(*inherit)->MarshalJSON())["testUrl"], "http://sub-check/");
  // With a url, each provider gets a task for it.
  auto withUrl = f.Parse("{name: w, type: url-test, use: [plain, sub], url: 'http://w/', filter: 'p', interval: 60}");
  ASSERT_TRUE(withUrl);
  auto plain = std::static_pointer_cast<FakeProvider>(f.providers.at("plain"));
  // The fake joins URL, filter and interval with bars. A single record also shows that the
  // fallback group above, which named no url, registered no task on "plain".
  EXPECT_EQ(plain->Registered(), std::vector<std::string>{"http://w/|p|60"});
  // The group's own list comes first, then the providers.
  auto both = f.Parse("{name: b, type: select, proxies: [us1], use: [plain]}");
  ASSERT_TRUE(both);
  auto group = std::dynamic_pointer_cast<Selector>(*both);
  EXPECT_EQ(Names(*group->GetProxies(false)), (std::vector<std::string>{"us1", "p1"}));
}

TEST(GroupParserTest, IncludeAllToleranceAndStrategy) {
  Fixture f;
  // The backtick separates two expressions, hk and 1. Going through the names in order, hk1
  // matches both, hk2 only the first and us1 only the second, which gives four entries in name
  // order and not grouped by expression.
  auto hk = f.Parse("{name: hk, type: select, include-all-proxies: true, filter: 'hk`1'}");
  ASSERT_TRUE(hk) << hk.error().text();
  // hk1 matches both expressions and is listed twice.
  EXPECT_EQ(Names(f.Own("hk")->Proxies()), (std::vector<std::string>{"hk1", "hk1", "hk2", "us1"}));
  auto none = f.Parse("{name: n, type: select, include-all-proxies: true, filter: 'zz'}");
  // A filter that matches nothing does not fail the group; its list then holds COMPATIBLE from the
  // proxies map.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(Names(f.Own("n")->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  // include-all-providers replaces use.
  auto all = f.Parse("{name: a, type: select, include-all-providers: true, use: [sub]}");
  ASSERT_TRUE(all);
  // Honouring use would give s1 alone. p1 in front shows that both providers were taken, in name
  // order.
  EXPECT_EQ(Names(*std::dynamic_pointer_cast<Selector>(*all)->GetProxies(false)),
            (std::vector<std::string>{"p1", "s1"}));

  auto plainInt = f.Parse("{name: t1, type: url-test, proxies: [hk1], tolerance: 50}");
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(*plainInt)->Tolerance(), 50);
  // The quoted number is accepted without an error but not converted, so the tolerance stays 0.
  auto quoted = f.Parse("{name: t2, type: url-test, proxies: [hk1], tolerance: '50'}");
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(*quoted)->Tolerance(), 0);
  // The number is not taken as the text "5", which would be refused as an unsupported strategy.
  auto numStrategy = f.Parse("{name: lb, type: load-balance, proxies: [hk1], strategy: 5}");
  EXPECT_TRUE(numStrategy) << numStrategy.error().text();

  // Both keys are dropped with one warning each and the group is still built. The capture has to
  // exist before the parse whose lines it counts.
  kalvento::testing::LogCapture logs;
  auto removed = f.Parse("{name: r, type: select, proxies: [hk1], routing-mark: 5, dialer-proxy: x}");
  EXPECT_TRUE(removed);
  EXPECT_EQ(logs.Count("The group [r] with routing-mark configuration was removed, please set it directly on the "
                       "proxy instead"),
            1);
  EXPECT_EQ(logs.Count("The group [r] with dialer-proxy configuration is not allowed, please set it directly on the "
                       "proxy instead"),
            1);
}

TEST(GroupParserTest, DefaultProviderAndGlobal) {
  auto direct = M("DIRECT");
  auto pass = std::make_shared<Member>("PASS", constant::AdapterType::Pass);
  auto user = M("user");
  auto defaults = NewDefaultProvider({direct, pass, user});
  ASSERT_TRUE(defaults);
  // PASS is left out by its adapter type, and the others keep their order.
  EXPECT_EQ(Names((*defaults)->Proxies()), (std::vector<std::string>{"DIRECT", "user"}));
  EXPECT_EQ((*defaults)->Name(), "default");
  EXPECT_EQ((*defaults)->Checker()->Timeout(), 5000ms);
  auto global = NewGlobal(*defaults, M("COMPATIBLE"));
  ASSERT_TRUE(global);
  EXPECT_EQ((*global)->Name(), "GLOBAL");
  // Nothing has been chosen yet, so the first member of "default" is reported; after Set the
  // choice replaces it.
  EXPECT_EQ((*global)->Now(), "DIRECT");
  ASSERT_TRUE((*global)->Set("user"));
  EXPECT_EQ((*global)->Now(), "user");
}

}  // namespace
}  // namespace drovane::outboundgroup
