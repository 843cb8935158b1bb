#include "adapter/outboundgroup/builders.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/group.h"

namespace drovane::outboundgroup {
namespace {

config::ParseContext Context() {
  config::ParseContext ctx;
  ctx.builders = WithProxyBuilders(
      {}, [](const std::string&) { return nullptr; }, nullptr, nullptr);
  return ctx;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<constant::Proxy>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

TEST(ProxyBuildersTest, EmptyDocumentHasBuiltinsDefaultAndGlobal) {
  auto cfg = config::Parse("mode: rule\n", Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  std::vector<std::string> keys;
  for (const auto& [name, p] : (*cfg)->Proxies) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE", "REJECT",
                                            "REJECT-DROP"}));
  ASSERT_EQ((*cfg)->Providers.size(), 1u);
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ((*cfg)->ProxyNames, (std::vector<std::string>{"DIRECT", "REJECT"}));
  const auto& global = (*cfg)->Proxies.at("GLOBAL");
  EXPECT_EQ(global->Type(), constant::AdapterType::Selector);
  ASSERT_TRUE(SelectProxy(global, "REJECT", false));
  EXPECT_EQ(global->Unwrap({}, false)->Name(), "REJECT");
  EXPECT_FALSE(*SelectProxy(global, "nope", false));
  EXPECT_FALSE(SelectProxy((*cfg)->Proxies.at("DIRECT"), "x", false));
}

TEST(ProxyBuildersTest, GroupsInDependencyOrderWithTheirProviders) {
  const char* doc =
      "proxies:\n"
      "  - {name: a, type: direct}\n"
      "  - {name: b, type: direct}\n"
      "proxy-groups:\n"
      "  - {name: outer, type: select, proxies: [inner, a]}\n"
      "  - {name: inner, type: fallback, proxies: [b, a], url: 'http://127.0.0.1:1/'}\n"
      "  - {name: all, type: select, include-all-proxies: true}\n"
      "proxy-providers:\n"
      "  inl: {type: inline, payload: [{name: i1, type: direct}]}\n";
  auto cfg = config::Parse(doc, Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& p = (*cfg)->Proxies;
  EXPECT_EQ(p.at("outer")->Unwrap({}, false)->Name(), "inner");
  EXPECT_EQ(p.at("inner")->Unwrap({}, false)->Name(), "b");
  // include-all takes the user's proxies in name order.
  EXPECT_EQ(Names((*cfg)->Providers.at("all")->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*cfg)->Providers.contains("inl"));
  EXPECT_TRUE((*cfg)->Providers.contains("outer"));
  // "default" follows the name list: DIRECT, REJECT, proxies, groups in document order.
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "a", "b", "outer", "inner", "all"}));
  EXPECT_EQ(p.at("GLOBAL")->Unwrap({}, false)->Name(), "DIRECT");
}

TEST(ProxyBuildersTest, ConfigurationErrors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"proxy-groups:\n"
       "  - {name: A, type: select, proxies: [B]}\n"
       "  - {name: B, type: select, proxies: [A]}\n"
       "  - {name: C, type: select, proxies: [A]}\n"
       "  - {name: D, type: select, proxies: [DIRECT]}\n",
       // C only reaches the cycle and is taken off with the groups outside it.
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups:\n"
       "  - {name: X, type: select, proxies: [Y]}\n"
       "  - {name: Y, type: select, proxies: [Z]}\n"
       "  - {name: Z, type: select, proxies: [X, DIRECT]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [X Y Z]"},
      {"proxies:\n"
       "  - {name: p1, type: direct, dialer-proxy: p2}\n"
       "  - {name: p2, type: direct, dialer-proxy: p1}\n",
       nullptr},
      {"proxies:\n  - {name: p1, type: direct, dialer-proxy: p1}\n",
       "proxy [p1] has circular dialer-proxy dependency"},
      {"proxies:\n  - {name: p1, type: direct, dialer-proxy: gone}\n", "proxy [p1] dialer-proxy [gone] not found"},
      {"proxies:\n  - {name: DIRECT, type: direct}\n", "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\n  - {name: g, type: select, proxies: [DIRECT]}\n",
       "ProxyGroup g: duplicate group name"},
      {"proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: a, type: select, proxies: [DIRECT]}\n",
       "proxy group a: the duplicate name"},
      {"proxy-providers:\n  sub: {type: inline, payload: [{name: s, type: direct}]}\n"
       "proxy-groups:\n  - {name: sub, type: select, proxies: [DIRECT]}\n",
       "proxy group[0]: sub: duplicate provider name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [nobody]}\n", "proxy group[0]: g: 'nobody' not found"},
      {"proxy-providers:\n  default: {type: inline}\n", "can not defined a provider called `default`"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Parse(c.doc, Context());
    ASSERT_FALSE(cfg) << c.doc;
    if (c.error) {
      EXPECT_EQ(cfg.error().text(), c.error) << c.doc;
    } else {
      const std::string text = cfg.error().text();
      EXPECT_TRUE(text == "proxy [p1] has circular dialer-proxy dependency" ||
                  text == "proxy [p2] has circular dialer-proxy dependency")
          << text;
    }
  }
}

TEST(ProxyBuildersTest, UserGlobalIsKeptAndIsAMemberOfDefault) {
  const char* doc =
      "proxy-groups:\n"
      "  - {name: GLOBAL, type: select, proxies: [REJECT, DIRECT]}\n";
  auto cfg = config::Parse(doc, Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->Proxies.at("GLOBAL")->Unwrap({}, false)->Name(), "REJECT");
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
}

}  // namespace
}  // namespace drovane::outboundgroup
