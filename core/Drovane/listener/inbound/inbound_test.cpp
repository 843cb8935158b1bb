// Named listeners through the configuration parser's listener seam.

#include "listener/inbound/inbound.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace drovane::named {
namespace {

config::ParseContext WithListeners() {
  config::ParseContext ctx;
  ctx.builders.Listener = [](const structure::Value& m, const config::ParseContext&) { return ParseListener(m); };
  return ctx;
}

TEST(NamedListenerConfig, ListenersSectionBuildsEveryEntry) {
  auto cfg = config::Parse(R"(
listeners:
- {name: office, type: socks, port: 7890-7891, rule: sub}
- {name: lab, type: tunnel, listen: 127.0.0.1, port: 5353, network: [tcp, udp], target: 10.0.0.53:53}
- {name: front, type: mixed, listen: "::1", port: 7892, users: [{username: u, password: p}]}
)",
                           WithListeners());
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& ls = (*cfg)->Listeners;
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls.at("office")->RawAddress(), "0.0.0.0:7890,0.0.0.0:7891");
  EXPECT_EQ(ls.at("lab")->RawAddress(), "127.0.0.1:5353");
  EXPECT_EQ(ls.at("front")->RawAddress(), "[::1]:7892");
  // Built, not listening: nothing is bound yet.
  EXPECT_EQ(ls.at("office")->Address(), "");
}

TEST(NamedListenerConfig, EntryErrorsCarryTheirPosition) {
  struct Case {
    std::string doc, error;
  };
  for (const auto& c : std::vector<Case>{
           {"listeners:\n- {name: a, type: http}\n- {name: a, type: socks}\n", "listener a is the duplicate name"},
           {"listeners:\n- {name: a, type: http}\n- {name: b, type: HTTP}\n", "proxy 1: unsupport proxy type: HTTP"},
           {"listeners:\n- {name: a}\n", "proxy 0: missing type"},
           {"listeners:\n- {name: a, type: tunnel, network: [tcp], target: 1.1.1.1:53, listen: example.com}\n",
            "proxy 0: "},
       }) {
    auto cfg = config::Parse(c.doc, WithListeners());
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().text().rfind(c.error, 0), 0u) << cfg.error().text();
  }
}

}  // namespace
}  // namespace drovane::named
