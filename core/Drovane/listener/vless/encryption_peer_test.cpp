// VLESS encryption through the real engine: curl asks our mixed port, the
// engine sends it to our vless outbound, which speaks to our vless listener
// over plain TCP; the listener goes DIRECT to nginx. DNS over UDP goes as
// XUDP to dnsmasq. Every mode, 1-RTT and 0-RTT, X25519 and ML-KEM-768 hops,
// Vision on top.

#include <gtest/gtest.h>
#include <sodium.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/dns_testutil.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "common/utils/base64.h"
#include "listener/http/http.h"
#include "adapter/inbound/inbound.h"
#include "listener/inbound/inbound.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "platform/crypto/mlkem.h"
#include "rules/rules.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::vless_listener {
namespace {

namespace kt = kalvento::testing;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;

// Both the listener's user and the outbound use this id, so the request head names a known user.
constexpr const char* kId = "0f5e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";

// The keys are joined with dots in the encryption strings. This alphabet has no dot and the raw
// form has no padding, so a key cannot be split by mistake.
std::string b64(std::span<const std::uint8_t> b) { return utils::Base64Encode(b, utils::kBase64RawUrl); }

// One key pair of the encryption layer: priv goes into the listener's decryption string, pub into
// the outbound's encryption string.
struct Hop {
  std::string priv, pub;
};
// A fixed fill makes the key pair the same on every run, and different fills keep two hops apart.
Hop X25519(std::uint8_t fill) {
  std::array<std::uint8_t, 32> sk{}, pk{};
  sk.fill(fill);
  crypto_scalarmult_base(pk.data(), sk.data());
  return {b64(sk), b64(pk)};
}
Hop Mlkem(std::uint8_t fill) {
  // The private half handed to the listener is this 64-byte seed, not an expanded key.
  std::array<std::uint8_t, 64> seed{};
  seed.fill(fill);
  auto k = platform::crypto::MlKem768KeyGen(seed);
  return {b64(seed), b64(k.public_key)};
}

// mode and rtt are pasted into the configuration as they stand. mode goes to both sides, rtt to
// the outbound alone.
struct Case {
  std::string name, mode, rtt;
  std::vector<Hop> hops;
  bool vision = false;
};

class VlessEncryptionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "dnsmasq");
    ASSERT_TRUE(nginx.Start(200000));
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/ss.test/10.1.2.3"};
        },
        kt::Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
    // sodium_init returns 1 when the library was already initialised, so zero and above both count
    // as success.
    ASSERT_GE(sodium_init(), 0);
  }
  void TearDown() override {
    // The allowed addresses, proxies and running state are global to the process, so they are
    // reset for whatever test follows.
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
  }

  // Parses and starts a listener on a new port and leaves that port in the member for the
  // outbound's configuration. It returns a value, which rules out the ASSERT macros; failures are
  // recorded with EXPECT or ADD_FAILURE and reported to the caller as null.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& extra) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(
          fmt::format("{{type: vless, name: vless-in, listen: 127.0.0.1, port: {}{}}}", port, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      EXPECT_TRUE(l) << (l ? "" : l.error().text());
      if (!l) return nullptr;
      // Another process can take the port between FreePortBoth and Listen, so an address in use
      // leads to another attempt, four in total. Other errors end the test at once.
      if (auto st = (*l)->Listen(tunnel::Tunnel()); st) return *l;
      else if (!st.error().text().contains("address already in use")) {
        ADD_FAILURE() << st.error().text();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // The listener's connections go DIRECT, everything else to proxy.
  void Route(const std::shared_ptr<constant::Proxy>& proxy) {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"enc", proxy}}, {});
    // Rule order matters: connections that came in through vless-in must match here first. Under
    // MATCH alone they would be sent to enc again, back into the same listener, and never reach
    // nginx.
    auto in = rules::ParseRule("IN-NAME", "vless-in", "DIRECT", {}, nullptr);
    auto rest = rules::ParseRule("MATCH", "", "enc", {}, nullptr);
    ASSERT_TRUE(in && rest);
    tunnel::UpdateRules({*in, *rest}, {}, {});
    tunnel::OnRunning();
    // The prefix covers every IPv4 source, including the loopback address curl connects from.
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
  }

  Nginx nginx;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::uint16_t port = 0, dns_port = 0;
};

TEST_F(VlessEncryptionPeer, CurlAndDnsThroughTheCore) {
  const Hop x1 = X25519(0x11), x2 = X25519(0x22), m1 = Mlkem(0x33);
  const std::vector<Case> cases = {
      {"native 1rtt x25519", "native", "1rtt", {x1}},
      {"native 0rtt mlkem", "native", "0rtt", {m1}},
      {"xorpub 0rtt x25519", "xorpub", "0rtt", {x1}},
      {"xorpub 1rtt mlkem", "xorpub", "1rtt", {m1}},
      {"random 0rtt two hops", "random", "0rtt", {x1, m1}},
      {"random 1rtt two x25519 hops", "random", "1rtt", {x1, x2}},
      {"vision over random 0rtt", "random", "0rtt", {x1}, true},
      {"vision over native 1rtt mlkem", "native", "1rtt", {m1}, true},
  };
  http_listener::AuthServer mixed_cfg;
  mixed_cfg.Enable = true;
  // Port 0 lets the system choose, and Address below gives the port actually bound. This listener
  // stays open across all cases while the proxy and rules behind it are replaced.
  mixed_cfg.Listen = "127.0.0.1:0";
  mixed_cfg.AuthStore = listener_auth::Default();
  auto mixed = mixed_listener::NewWithConfig(mixed_cfg, tunnel::Tunnel(), {});
  ASSERT_TRUE(mixed) << mixed.error().text();
  const std::string addr = (*mixed)->Address();
  const auto ex = io_pool().next();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string priv, pub;
    // Each key brings its own leading dot. For hops x1 and m1, priv becomes
    // ".<x1.priv>.<m1.priv>", and pub lists its keys in the same order, so both sides agree on the
    // hops.
    for (const auto& h : c.hops) {
      priv += "." + h.priv;
      pub += "." + h.pub;
    }
    const std::string flow = c.vision ? ", flow: xtls-rprx-vision" : "";
    // With mode random the decryption value reads "mlkem768x25519plus.random.600s" followed by the
    // private keys. The outbound's string has 1rtt or 0rtt in the place of 600s.
    auto l = Serve(fmt::format(", users: [{{username: u, uuid: {}{}}}], decryption: mlkem768x25519plus.{}.600s{}", kId,
                               flow, c.mode, priv));
    ASSERT_TRUE(l);
    // port was set by Serve, so the listener has to be up before this text is formatted.
    auto doc = structure::ParseYAML(
        fmt::format("{{name: enc, type: vless, server: 127.0.0.1, port: {}, uuid: {}, udp: true{}, encryption: "
                    "mlkem768x25519plus.{}.{}{}}}",
                    port, kId, flow, c.mode, c.rtt, pub));
    ASSERT_TRUE(doc) << doc.error().text();
    auto proxy = adapter::ParseProxy(*doc);
    ASSERT_TRUE(proxy) << proxy.error().text();
    Route(*proxy);
    // Twice: the second connection resumes with the ticket of the first
    // when 0-RTT is on.
    for (int i = 0; i < 2; ++i) {
      // An empty --noproxy list overrides any no_proxy setting in the environment, which could
      // otherwise let curl reach nginx directly and pass without testing anything.
      auto r = kt::Run({"curl", "-sS", "--max-time", "20", "--noproxy", "", "-x", "socks5h://" + addr,
                        fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
      EXPECT_TRUE(r.ok()) << r.output.substr(0, 300);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pages; the size is enough
      // to spot a truncated body.
      EXPECT_TRUE(r.output == nginx.page) << r.output.size() << " bytes";
    }
    if (!c.vision) {
      auto answer = outbound::testing::DnsThrough(**proxy, dns_port, ex);
      // A DNS header is 12 bytes long, and this check must stop the test before the indexing
      // below. Bytes 6 and 7 hold the answer count, high byte first.
      ASSERT_GE(answer.size(), 12u);
      EXPECT_EQ(answer[0], 0x12);
      EXPECT_EQ(answer[7], 1) << "one answer";
    }
    // Closing here lets the next case start its own listener under the same name, vless-in.
    EXPECT_TRUE(l->Close());
  }
  (void)(*mixed)->Close();
}

}  // namespace
}  // namespace drovane::vless_listener
