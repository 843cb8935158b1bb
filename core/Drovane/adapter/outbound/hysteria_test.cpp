/*
 * Checks how a hysteria proxy's options turn into client settings, without dialling a server.
 * Speeds are tested on the option alone, the remaining settings through NewHysteria, and two
 * entries go through the config parser to cover the option names and a refusal. Opt() supplies the
 * smallest option the tests start from, and each case changes only the fields it is about.
 */
#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"

namespace drovane::outbound {
namespace {

using structure::Value;

HysteriaOption Opt() {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Up = "10";
  o.Down = "20";
  return o;
}

TEST(HysteriaOption, Speeds) {
  struct Case {
    std::string up, down;
    int up_speed, down_speed;
    std::uint64_t send, recv;
    std::string err;
  };
  // A bare number counts as megabits per second and the result is bytes per second: "10" gives
  // 10,000,000 / 8 = 1,250,000. A non-zero integer speed wins over the text, so 20 beside "10"
  // gives 2,500,000, but it does not stand in for an empty text, which is still an error.
  const Case cases[] = {
      {"10", "20", 0, 0, 1'250'000, 2'500'000, ""},
      {"10", "20", 20, 0, 2'500'000, 2'500'000, ""},
      {"1 Gbps", "100 Mbps", 0, 0, 125'000'000, 12'500'000, ""},
      {"", "20", 20, 0, 0, 0, "invaild upload speed: "},
      {"10", "", 0, 5, 0, 0, "invaild download speed: "},
      {"fast", "20", 0, 0, 0, 0, "invaild upload speed: fast"},
  };
  for (const auto& c : cases) {
    HysteriaOption o = Opt();
    o.Up = c.up;
    o.Down = c.down;
    o.UpSpeed = c.up_speed;
    o.DownSpeed = c.down_speed;
    auto s = o.Speed();
    if (!c.err.empty()) {
      // A success where an error was expected shows as "ok" in the failure message.
      EXPECT_EQ(s ? std::string("ok") : s.error().text(), c.err) << c.up;
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->first, c.send) << c.up;
    EXPECT_EQ(s->second, c.recv) << c.down;
  }
}

TEST(HysteriaOption, ClientSettings) {
  auto h = NewHysteria(Opt());
  ASSERT_TRUE(h) << h.error().text();
  const auto& s = (*h)->Settings();
  EXPECT_EQ(s.serverAddr, "127.0.0.1:443");
  EXPECT_EQ(s.protocol, "udp");
  EXPECT_EQ(s.hopInterval, std::chrono::seconds(10));
  // The defaults start each window at a tenth of its maximum, rounded down: 67,108,864 / 10 gives
  // 6,710,886.
  EXPECT_EQ(s.quicConfig.initial_stream_window, 1'572'864u);
  EXPECT_EQ(s.quicConfig.max_stream_window, 15'728'640u);
  EXPECT_EQ(s.quicConfig.initial_connection_window, 6'710'886u);
  EXPECT_EQ(s.quicConfig.max_connection_window, 67'108'864u);
  EXPECT_EQ(s.quicConfig.keep_alive_period, 10'000 * platform::quic::kMillisecond);
  EXPECT_TRUE(s.quicConfig.enable_datagrams);
  EXPECT_FALSE(s.quicConfig.disable_mtu_discovery);
  EXPECT_EQ(s.quicConfig.tls.alpn, std::vector<std::string>{"hysteria"});
  // With no SNI set, the server's host is used as the TLS name, without the port.
  EXPECT_EQ(s.quicConfig.tls.server_name, "127.0.0.1");
  EXPECT_FALSE(s.obfuscator);
  EXPECT_TRUE(s.congestionFactory);
  EXPECT_TRUE((*h)->SupportUDP());
  EXPECT_EQ((*h)->Type(), constant::AdapterType::Hysteria);

  HysteriaOption o = Opt();
  o.Protocol = "wechat-video";
  // ObfsProtocol outranks Protocol, so the expected result is "udp" and not "wechat-video".
  o.ObfsProtocol = "udp";
  // This one value sets both the initial and the maximum stream window, while the initial
  // connection window keeps its default.
  o.ReceiveWindowConn = 1000;
  o.DisableMTUDiscovery = true;
  o.Obfs = "key";
  o.AuthString = "text";
  o.HopInterval = 3;
  o.ALPN = {"h3"};
  o.SNI = "example.test";
  // An IPv6 host has to gain brackets when joined with the port, or its colons would run into the
  // port's.
  o.Server = "::1";
  // Assigning to h can release the first client, so the reference s must not be used from here on.
  h = NewHysteria(o);
  ASSERT_TRUE(h) << h.error().text();
  const auto& t = (*h)->Settings();
  EXPECT_EQ(t.serverAddr, "[::1]:443");
  EXPECT_EQ(t.protocol, "udp");
  EXPECT_EQ(t.quicConfig.initial_stream_window, 1000u);
  EXPECT_EQ(t.quicConfig.max_stream_window, 1000u);
  EXPECT_EQ(t.quicConfig.initial_connection_window, 6'710'886u);
  EXPECT_TRUE(t.quicConfig.disable_mtu_discovery);
  EXPECT_TRUE(t.obfuscator);
  EXPECT_EQ(t.auth, (std::vector<std::uint8_t>{'t', 'e', 'x', 't'}));
  EXPECT_EQ(t.hopInterval, std::chrono::seconds(3));
  EXPECT_EQ(t.quicConfig.tls.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(t.quicConfig.tls.server_name, "example.test");

  // Only an unset interval becomes 10 s; a negative one reaches the client,
  // whose hopping refuses it with "invalid hop interval" at the dial.
  o = Opt();
  o.HopInterval = -2;
  EXPECT_EQ((*NewHysteria(o))->Settings().hopInterval, std::chrono::seconds(-2));

  o = Opt();
  o.Auth = "cGFzcw==";
  // Auth, which is base64, takes precedence over the plain text given here.
  o.AuthString = "ignored";
  EXPECT_EQ((*NewHysteria(o))->Settings().auth, (std::vector<std::uint8_t>{'p', 'a', 's', 's'}));
  // Bad base64 fails the construction; there is no falling back to AuthString, which is still set.
  o.Auth = "not base64!";
  EXPECT_FALSE(NewHysteria(o));
}

TEST(HysteriaOption, ParsedFromAProxyEntry) {
  auto entry = Value::TextMap({{"name", Value::String("hy")},
                               {"type", Value::String("hysteria")},
                               {"server", Value::String("127.0.0.1")},
                               {"port", Value::Int(4000)},
                               {"up", Value::String("30 Mbps")},
                               {"down", Value::String("100 Mbps")},
                               {"ports", Value::String("20000-20010")},
                               {"auth-str", Value::String("pw")},
                               {"fast-open", Value::Bool(true)}});
  auto p = adapter::ParseProxy(entry);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Hysteria);

  // ECH options are turned down while parsing, so the user hears of it when the config is loaded
  // and not at the first dial.
  auto ech = Value::TextMap({{"name", Value::String("hy")},
                             {"type", Value::String("hysteria")},
                             {"server", Value::String("127.0.0.1")},
                             {"port", Value::Int(4000)},
                             {"up", Value::String("30")},
                             {"down", Value::String("100")},
                             {"ech-opts", Value::TextMap({{"enable", Value::Bool(true)}})}});
  auto refused = adapter::ParseProxy(ech);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ECH over QUIC is not available in this build");
}

}  // namespace
}  // namespace drovane::outbound
