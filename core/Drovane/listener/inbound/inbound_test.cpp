// Named listeners through the configuration parser's listener seam.

#include "listener/inbound/inbound.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace drovane::named {
namespace {

// The builder drops the nested context it is given, so an entry is built from its own map alone.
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
  // An IPv6 listen is put in brackets to keep its colons apart from the port.
  EXPECT_EQ(ls.at("front")->RawAddress(), "[::1]:7892");
  // Built, not listening: nothing is bound yet.
  EXPECT_EQ(ls.at("office")->Address(), "");
}

TEST(NamedListenerConfig, EntryErrorsCarryTheirPosition) {
  struct Case {
    std::string doc, error;
  };
  // Positions count from zero, so a fault in the second entry reads "proxy 1". A repeated name is
  // reported by name instead, even when the types differ, and the type is matched by exact case:
  // "HTTP" is not "http".
  for (const auto& c : std::vector<Case>{
           {"listeners:\n- {name: a, type: http}\n- {name: a, type: socks}\n", "listener a is the duplicate name"},
           {"listeners:\n- {name: a, type: http}\n- {name: b, type: HTTP}\n", "proxy 1: unsupport proxy type: HTTP"},
           {"listeners:\n- {name: a}\n", "proxy 0: missing type"},
           {"listeners:\n- {name: a, type: tunnel, network: [tcp], target: 1.1.1.1:53, listen: example.com}\n",
            "proxy 0: "},
           // A TUIC server names its key pair, even when both are left empty.
           {"listeners:\n- {name: t, type: tuic, users: {b831381d-6324-4d53-ad4f-8cda48b30811: pw}}\n",
            "proxy 0: '' has unset fields: certificate, private-key"},
       }) {
    auto cfg = config::Parse(c.doc, WithListeners());
    ASSERT_FALSE(cfg) << c.doc;
    // rfind from position 0 matches only at the start, so an expected text may be just a prefix,
    // such as the bare "proxy 0: " of the host name case.
    EXPECT_EQ(cfg.error().text().rfind(c.error, 0), 0u) << cfg.error().text();
  }
}

TEST(NamedTun, ParsedEntriesKeepOrReCreate) {
  // Parses a document with one entry and returns its listener. The check is EXPECT because ASSERT
  // cannot be used in a function that returns a value; a failed parse yields null.
  auto parse = [](const std::string& entry) {
    auto cfg = config::Parse("listeners:\n- " + entry + "\n", WithListeners());
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
    return cfg ? (*cfg)->Listeners.begin()->second : nullptr;
  };
  auto bare = parse("{name: t, type: tun}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Name(), "t");
  auto same = parse("{name: t, type: tun}");
  EXPECT_TRUE(bare->Config()->Equal(*same->Config()));
  // The default hijack entry is in the record, so writing it changes nothing.
  auto written = parse(R"({name: t, type: tun, dns-hijack: ["0.0.0.0:53"]})");
  EXPECT_TRUE(bare->Config()->Equal(*written->Config()));
  auto a = parse("{name: t, type: tun, route-address: [10.0.0.0/8, 172.16.0.0/12]}");
  auto b = parse("{name: t, type: tun, route-address: [172.16.0.0/12, 10.0.0.0/8]}");
  auto a2 = parse("{name: t, type: tun, route_address: [10.0.0.0/8, 172.16.0.0/12]}");
  // Lists compare in order: the same two routes swapped make a different configuration.
  EXPECT_FALSE(a->Config()->Equal(*b->Config()));
  // The key spelled route_address fills the same field as route-address, so the spelling does not
  // affect equality.
  EXPECT_TRUE(a->Config()->Equal(*a2->Config()));
  EXPECT_FALSE(a->Config()->Equal(*bare->Config()));
  // Never listened: Close has nothing to close.
  EXPECT_TRUE(bare->Close());

  // A listen must be an IP literal for this kind too, so a host name fails while parsing, before
  // any Listen.
  auto host = config::Parse("listeners:\n- {name: t, type: tun, listen: example.com}\n", WithListeners());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text().rfind("proxy 0: ", 0), 0u) << host.error().text();
}

}  // namespace
}  // namespace drovane::named
