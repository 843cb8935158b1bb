/*
 * Checks what NewTrojan makes of its options without opening a connection. Build decodes text
 * entries the way a config is read and hands the result to NewTrojan; the tests then look at the
 * settings through TLSOption, WebsocketOption and GunClient, or at the error. Plain TLS, WebSocket
 * and gRPC are told apart by which of these accessors holds something.
 */
#include "adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"

namespace drovane::outbound {
namespace {

using structure::Value;
using Entries = std::vector<std::pair<std::string, Value>>;

// Adds extra to the four base entries without replacing any, so tests pass keys that aren't among
// them. Decoding errors and NewTrojan's errors both come back as a failed Result, which lets one
// check cover either stage.
Result<std::shared_ptr<Trojan>> Build(Entries extra) {
  TrojanOption o;
  Entries entries = {{"name", Value::String("t")},
                     {"server", Value::String("example.com")},
                     {"port", Value::String("443")},
                     {"password", Value::String("secret")}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  if (Error err = adapter::ProxyDecoder().Decode(Value::TextMap(std::move(entries)), &o)) return Fail(err);
  return NewTrojan(o);
}

TEST(TrojanOutbound, TransportSettingsFromOptions) {
  struct Case {
    const char* what;
    Entries extra;
    std::string host;
    std::vector<std::string> alpn;
    bool ws;
  };
  // Without an alpn option plain TLS offers both protocols, while the WebSocket's TLS offers
  // http/1.1 alone, as its upgrade is an HTTP/1.1 request.
  const std::vector<std::string> tls_alpn{"h2", "http/1.1"}, ws_alpn{"http/1.1"};
  const std::vector<Case> cases = {
      {"defaults", {}, "example.com", tls_alpn, false},
      {"sni", {{"sni", Value::String("front.test")}}, "front.test", tls_alpn, false},
      {"alpn", {{"alpn", Value::FromList({Value::String("x")})}}, "example.com", {"x"}, false},
      {"h2 is plain TLS", {{"network", Value::String("h2")}}, "example.com", tls_alpn, false},
      {"tcp is plain TLS", {{"network", Value::String("tcp")}}, "example.com", tls_alpn, false},
      {"ws", {{"network", Value::String("ws")}}, "example.com", ws_alpn, true},
      {"ws with sni", {{"network", Value::String("ws")}, {"sni", Value::String("front.test")}}, "front.test", ws_alpn,
       true},
  };
  for (const auto& c : cases) {
    auto t = Build(c.extra);
    ASSERT_TRUE(t) << c.what << ": " << t.error().text();
    EXPECT_TRUE((*t)->SupportUOT());
    EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
    if (c.ws) {
      // An assertion rather than an expectation, because the next line dereferences the optional.
      ASSERT_TRUE((*t)->WebsocketOption()) << c.what;
      const auto& ws = *(*t)->WebsocketOption();
      EXPECT_EQ(ws.Host, c.host) << c.what;
      EXPECT_EQ(ws.Port, "443") << c.what;
      EXPECT_TRUE(ws.TLS) << c.what;
      ASSERT_TRUE(ws.TLSConfig) << c.what;
      EXPECT_EQ(ws.TLSConfig->Host, c.host) << c.what;
      EXPECT_EQ(ws.TLSConfig->NextProtos, c.alpn) << c.what;
      EXPECT_EQ(ws.TLSConfig->Reality, nullptr) << c.what;
    } else {
      // An empty optional shows that the network fell back to plain TLS, which is how "h2" and
      // "tcp" are treated; TLSOption then describes the whole transport.
      EXPECT_FALSE((*t)->WebsocketOption()) << c.what;
      EXPECT_EQ((*t)->TLSOption().Host, c.host) << c.what;
      EXPECT_EQ((*t)->TLSOption().NextProtos, c.alpn) << c.what;
    }
  }
}

TEST(TrojanOutbound, WebsocketOptionsAndRealityOnlyOnTls) {
  // The same valid options go to both builds below, so the network alone decides whether they take
  // effect.
  const auto reality = Value::TextMap({{"public-key", Value::String("SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss")}});
  auto ws = Build({{"network", Value::String("ws")},
                   {"reality-opts", reality},
                   {"ws-opts", Value::TextMap({{"path", Value::String("/p?ed=2048")},
                                               {"headers", Value::TextMap({{"x-custom-HEADER", Value::String("v")}})},
                                               {"v2ray-http-upgrade", Value::Bool(true)}})}});
  ASSERT_TRUE(ws) << ws.error().text();
  const auto& w = *(*ws)->WebsocketOption();
  // The path keeps its query: nothing of "?ed=2048" is stripped when the option is read.
  EXPECT_EQ(w.Path, "/p?ed=2048");
  EXPECT_TRUE(w.V2rayHttpUpgrade);
  // Header names are brought to canonical form, so x-custom-HEADER is stored as X-Custom-Header
  // and lookups must use that spelling.
  ASSERT_EQ(w.Headers.count("X-Custom-Header"), 1u);
  EXPECT_EQ(w.Headers.at("X-Custom-Header"), std::vector<std::string>{"v"});
  // The WebSocket build accepts reality-opts but doesn't carry them into its TLS settings; the
  // plain TLS build below does.
  EXPECT_EQ(w.TLSConfig->Reality, nullptr);

  auto tls = Build({{"reality-opts", reality}});
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_NE((*tls)->TLSOption().Reality, nullptr);
  // A key that is no key is refused as the option is read.
  auto bad = Build({{"reality-opts", Value::TextMap({{"public-key", Value::String("short")}})}});
  EXPECT_FALSE(bad);
}

// ech-opts reach the TLS settings of the plain TLS path and of the
// WebSocket's TLS; without them neither has any.
TEST(TrojanOutbound, EchReachesTheTlsSettings) {
  const auto ech = Value::TextMap({{"enable", Value::Bool(true)}});
  auto tls = Build({{"ech-opts", ech}});
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_NE((*tls)->TLSOption().ECH, nullptr);
  auto ws = Build({{"network", Value::String("ws")}, {"ech-opts", ech}});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_NE((*ws)->WebsocketOption()->TLSConfig->ECH, nullptr);
  // The option is present but disabled, which must give the same null as leaving it out.
  auto off = Build({{"ech-opts", Value::TextMap({{"enable", Value::Bool(false)}})}});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ((*off)->TLSOption().ECH, nullptr);
}

TEST(TrojanOutbound, GrpcBuildsOneTunnelPool) {
  // max-streams is text in the config, so "4" also exercises the conversion to a number; "many"
  // below fails it.
  auto g = Build({{"network", Value::String("grpc")},
                  {"alpn", Value::FromList({Value::String("http/1.1")})},
                  {"grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("svc")},
                                                {"max-streams", Value::String("4")}})}});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_NE((*g)->GunClient(), nullptr);
  EXPECT_FALSE((*g)->WebsocketOption());
  // No stream has been opened, so this also shows that closing an unused pool succeeds.
  EXPECT_TRUE((*g)->Close());
  auto tls = Build({});
  ASSERT_TRUE(tls);
  // Plain TLS leaves the pool null, and Trojan::Close then returns success without doing anything.
  EXPECT_EQ((*tls)->GunClient(), nullptr);
  // A malformed grpc-opts is reported.
  auto bad = Build({{"network", Value::String("grpc")},
                    {"grpc-opts", Value::TextMap({{"max-streams", Value::String("many")}})}});
  EXPECT_FALSE(bad);
}

TEST(TrojanOutbound, ShadowsocksOptions) {
  auto no_password = Build({{"ss-opts", Value::TextMap({{"enabled", Value::Bool(true)}})}});
  ASSERT_FALSE(no_password);
  // The exact text shows that NewTrojan passes the error on without a prefix. The password is
  // checked before the method is looked up.
  EXPECT_EQ(no_password.error().text(), "empty password");
  auto default_method = Build({{"ss-opts", Value::TextMap({{"enabled", Value::Bool(true)},
                                                            {"password", Value::String("p")}})}});
  // With the method left out, NewTrojan passes AES-128-GCM to PickCipher, so a password alone is
  // enough.
  EXPECT_TRUE(default_method) << default_method.error().text();
  auto bad_method = Build({{"ss-opts", Value::TextMap({{"enabled", Value::Bool(true)},
                                                        {"method", Value::String("no-such-cipher")},
                                                        {"password", Value::String("p")}})}});
  // A method that is given isn't replaced by the default: PickCipher refuses the name and its
  // error ends the build.
  EXPECT_FALSE(bad_method);
  // Off: nothing of it is checked.
  auto off = Build({{"ss-opts", Value::TextMap({{"method", Value::String("no-such-cipher")}})}});
  // enabled is absent, so the whole ss-opts block in NewTrojan is skipped and the unknown name
  // doesn't reach PickCipher.
  EXPECT_TRUE(off);
}

}  // namespace
}  // namespace drovane::outbound
