#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/utils/base64.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

namespace kt = kalvento::testing;
namespace kw = kalvento::wireguard;

std::string B64(const kw::Key& k) { return kw::KeyToBase64(k); }

const kw::Key kPriv = *kw::KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const kw::Key kPub = *kw::KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const kw::Key kPsk = *kw::KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

WireGuardOption Single() {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "192.0.2.1";
  o.Peer.Port = 51820;
  o.PrivateKey = B64(kPriv);
  o.Peer.PublicKey = B64(kPub);
  o.Ip = "10.0.0.2";
  return o;
}

// Counts what the adapter hands the engine.
class FakeDevice final : public wireguard::Device {
 public:
  Status IpcSet(const std::string& text) override {
    texts.push_back(text);
    if (fail) return Fail(Error::New("refused"));
    return {};
  }
  Status Close() override { return {}; }
  std::vector<std::string> texts;
  bool fail = false;
};

std::string Gen(WireGuard& w, bool update) {
  auto r = kt::RunOn(io_pool().next(), [&] { return w.genIpcConf(Context::Background(), update); });
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

TEST(WireGuardOutbound, LocalPrefixes) {
  struct Case {
    std::string ip, ipv6, want, error;
  };
  const Case cases[] = {
      {"10.0.0.2", "", "10.0.0.2/32", ""},
      {"", "fd00::2", "fd00::2/128", ""},
      {"10.0.0.2/24", "fd00::2/64", "10.0.0.2/24 fd00::2/64", ""},
      {"", "", "", "missing local address"},
      {"10.0.0.300", "", "", "ip address parse error: "},
      {"", "fd00::zz", "", "ipv6 address parse error: "},
  };
  for (const auto& c : cases) {
    WireGuardOption o;
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    auto p = o.Prefixes();
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.ip << c.ipv6;
      EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
      continue;
    }
    ASSERT_TRUE(p);
    std::string got;
    for (auto& x : *p) got += (got.empty() ? "" : " ") + x.String();
    EXPECT_EQ(got, c.want);
  }
}

TEST(WireGuardOutbound, ConstructionErrorsInOrder) {
  struct Case {
    std::function<void(WireGuardOption&)> edit;
    std::string error;
  };
  WireGuardPeerOption p0;
  p0.Server = "192.0.2.1";
  p0.Port = 1;
  p0.PublicKey = B64(kPub);
  p0.AllowedIPs = {"0.0.0.0/0"};
  const Case cases[] = {
      {[](auto& o) { o.Peer.Reserved = {1, 2}; }, "invalid reserved value, required 3 bytes, got 2"},
      {[](auto& o) { o.Ip = ""; }, "missing local address"},
      {[](auto& o) { o.PrivateKey = "not base64!"; }, "decode private key: illegal base64 data at input byte 3"},
      {[](auto& o) { o.Peer.PublicKey = "@@@@"; }, "decode peer public key: illegal base64 data at input byte 0"},
      {[](auto& o) { o.Peer.PreSharedKey = "@@@@"; }, "decode pre shared key: illegal base64 data at input byte 0"},
      {[&](auto& o) { o.Peers = {p0, p0}; o.Peers[1].PublicKey = "@"; },
       "decode public key for peer 1: illegal base64 data at input byte 0"},
      {[&](auto& o) { o.Peers = {p0, p0}; o.Peers[1].AllowedIPs.clear(); }, "missing allowed_ips for peer 1"},
      {[&](auto& o) { o.Peers = {p0, p0}; o.Peers[0].Reserved = {1}; },
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
      {[&](auto& o) { o.Peers = {p0}; o.Peers[0].PreSharedKey = "@"; },
       "decode pre shared key for peer 0: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto o = Single();
    c.edit(o);
    auto w = NewWireGuard(o);
    ASSERT_FALSE(w) << c.error;
    EXPECT_EQ(w.error().text(), c.error);
  }
}

TEST(WireGuardOutbound, ConfigurationTexts) {
  const std::string priv = "private_key=" + kw::KeyToHex(kPriv) + "\n";
  const std::string pub = "public_key=" + kw::KeyToHex(kPub) + "\n";
  {
    auto o = Single();
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(Gen(**w, false), priv + pub + "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    EXPECT_EQ(Gen(**w, true), "") << "unchanged: nothing to push";
    EXPECT_EQ((*w)->TunDevice()->Mtu(), kWireGuardDefaultMTU);
  }
  {
    auto o = Single();
    o.Ipv6 = "fd00::2";
    o.Peer.PreSharedKey = B64(kPsk);
    o.PersistentKeepalive = 25;
    o.MTU = 1280;
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w);
    EXPECT_EQ(Gen(**w, false), priv + pub + "endpoint=192.0.2.1:51820\npreshared_key=" + kw::KeyToHex(kPsk) +
                                   "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
    EXPECT_EQ((*w)->TunDevice()->Mtu(), 1280);
  }
  {
    auto o = Single();
    o.Ip = "";
    o.Ipv6 = "fd00::2";
    o.Peer.Server = "2001:db8::1";
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->Addr(), "[2001:db8::1]:51820");
    EXPECT_EQ(Gen(**w, false), priv + pub + "endpoint=[2001:db8::1]:51820\nallowed_ip=::/0\n");
  }
  {
    auto o = Single();
    WireGuardPeerOption a, b;
    a.Server = "192.0.2.1";
    a.Port = 1000;
    a.PublicKey = B64(kPub);
    a.PreSharedKey = B64(kPsk);
    a.AllowedIPs = {"10.0.0.0/24", "fd00::/64"};
    a.Reserved = {1, 2, 3};
    b.Server = "192.0.2.2";
    b.Port = 2000;
    b.PublicKey = B64(kPsk);
    b.AllowedIPs = {"0.0.0.0/0"};
    o.Peers = {a, b};
    o.PersistentKeepalive = 5;
    AmneziaWGOption am;
    am.JC = 3;
    am.JMin = 40;
    am.JMax = 70;
    am.S2 = 10;
    am.H1 = "5-9";
    am.I1 = "<b 0x01>";
    am.ITime = 30;
    o.AmneziaWGOption_ = am;
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w);
    EXPECT_EQ(Gen(**w, false), priv +
                                   "jc=3\njmin=40\njmax=70\ns2=10\nh1=5-9\ni1=<b 0x01>\nitime=30\n" + pub +
                                   "endpoint=192.0.2.1:1000\npreshared_key=" + kw::KeyToHex(kPsk) +
                                   "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\npersistent_keepalive_interval=5\n"
                                   "public_key=" +
                                   kw::KeyToHex(kPsk) +
                                   "\nendpoint=192.0.2.2:2000\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n");
    EXPECT_FALSE((*w)->UdpBind()->Connected()) << "two peers: one unconnected socket";
    auto r = (*w)->UdpBind()->ReservedFor(netip::AddrPort::Parse("192.0.2.1:1000").value());
    EXPECT_EQ(r, (wireguard::Reserved{1, 2, 3}));
  }
}

TEST(WireGuardOutbound, FailedSetupIsKeptAndResolveFailuresAreNot) {
  auto o = Single();
  o.Peer.Server = "no-such-host.invalid";
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = netip::Addr::MustParse("10.0.0.1");
  meta->DstPort = 80;
  auto dial = [&] { return kt::RunOn(io_pool().next(), [&] { return (*w)->DialContext(Context::Background(), meta); }); };
  auto r1 = dial();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().text().starts_with("resolve endpoint domain: ")) << r1.error().text();
  EXPECT_FALSE((*w)->Started());

  auto o2 = Single();
  auto w2 = NewWireGuard(o2);
  ASSERT_TRUE(w2);
  auto fake = std::make_shared<FakeDevice>();
  fake->fail = true;
  (*w2)->SetDeviceForTest(fake);
  for (int i = 0; i < 2; ++i) {
    auto r = kt::RunOn(io_pool().next(), [&] { return (*w2)->DialContext(Context::Background(), meta); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "setup wireguard: refused");
  }
  EXPECT_EQ(fake->texts.size(), 1u) << "a failed setup is kept";
  EXPECT_FALSE((*w2)->ServerAddr("192.0.2.1:51820")) << "nothing recorded for a text the engine refused";
  EXPECT_TRUE((*w2)->Close());
}

// A server name whose answer a test moves, or makes fail.
class MovingResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr, std::string) override { co_return Answer(); }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr, std::string) override {
    if (slow) {
      // Suspends, as a real lookup does, so that other connections arrive meanwhile.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kAwaitTuple);
    }
    co_return Answer();
  }
  bool slow = false;
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string) override { co_return resolver::Addrs{}; }
  void ResetConnection() override {}
  void Set(std::string ip) {
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
  }

 private:
  Result<resolver::Addrs> Answer() {
    std::lock_guard lock(mu_);
    if (ip_.empty()) return Fail(Error::New("no such host"));
    return resolver::Addrs{netip::Addr::MustParse(ip_)};
  }
  std::mutex mu_;
  std::string ip_;
};

TEST(WireGuardOutbound, RetriesResolutionAndRefreshesEndpointsOnlyOnceTheEngineTakesThem) {
  auto res = std::make_shared<MovingResolver>();
  resolver::SetProxyServerHostResolver(res);
  auto o = Single();
  o.Peer.Server = "wg.test";
  o.RefreshServerIPInterval = 1;
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  auto fake = std::make_shared<FakeDevice>();
  (*w)->SetDeviceForTest(fake);
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = netip::Addr::MustParse("10.0.0.1");
  meta->DstPort = 80;
  auto dial = [&] {
    return kt::RunOn(io_pool().next(), [&] {
      return (*w)->DialContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)), meta);
    });
  };
  auto first = dial();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "resolve endpoint domain: no such host");
  EXPECT_TRUE(fake->texts.empty());
  res->Set("192.0.2.1");
  auto second = dial();
  EXPECT_FALSE(second) << "nobody answers inside the tunnel";
  ASSERT_EQ(fake->texts.size(), 1u) << "the next connection tried again";
  EXPECT_NE(fake->texts[0].find("endpoint=192.0.2.1:51820\n"), std::string::npos);
  EXPECT_TRUE((*w)->Started());

  const std::string update = "public_key=" + kw::KeyToHex(kPub) + "\nupdate_only=true\nendpoint=192.0.2.2:51820\n";
  auto after_interval = [&](std::size_t texts) {
    // The interval is in whole seconds: wait it out, then connect.
    for (int i = 0; i < 40 && fake->texts.size() == texts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)dial();
    }
  };
  res->Set("192.0.2.2");
  fake->fail = true;
  after_interval(1);
  ASSERT_EQ(fake->texts.size(), 2u);
  EXPECT_EQ(fake->texts[1], update);
  EXPECT_EQ((*w)->ServerAddr("wg.test:51820")->String(), "192.0.2.1:51820") << "refused: nothing changed";
  EXPECT_EQ((*w)->UdpBind()->ConnectAddr().String(), "192.0.2.1:51820") << "the bind still sends where the engine does";
  fake->fail = false;
  after_interval(2);
  ASSERT_EQ(fake->texts.size(), 3u);
  EXPECT_EQ(fake->texts[2], update) << "the change is found again and pushed";
  EXPECT_EQ((*w)->ServerAddr("wg.test:51820")->String(), "192.0.2.2:51820");
  EXPECT_EQ((*w)->UdpBind()->ConnectAddr().String(), "192.0.2.2:51820");
  // Unchanged answers push nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)dial();
  EXPECT_EQ(fake->texts.size(), 3u);
  resolver::SetProxyServerHostResolver(nullptr);
}

TEST(WireGuardOutbound, ConnectionsArrivingTogetherShareOneStart) {
  auto res = std::make_shared<MovingResolver>();
  res->Set("192.0.2.1");
  res->slow = true;
  resolver::SetProxyServerHostResolver(res);
  auto o = Single();
  o.Peer.Server = "wg.test";
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  auto fake = std::make_shared<FakeDevice>();
  (*w)->SetDeviceForTest(fake);
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = netip::Addr::MustParse("10.0.0.1");
  meta->DstPort = 80;
  auto both = kt::RunOn(io_pool().next(), [&]() -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = [&]() -> Task<void> {
      (void)co_await (*w)->DialContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)), meta);
    };
    co_await (one() && one());
    co_return 0;
  });
  EXPECT_EQ(both, 0);
  EXPECT_EQ(fake->texts.size(), 1u);
  EXPECT_TRUE((*w)->Started());
  resolver::SetProxyServerHostResolver(nullptr);
}

TEST(WireGuardOutbound, Identity) {
  WireGuardOption o = Single();
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Type(), constant::AdapterType::WireGuard);
  EXPECT_TRUE((*w)->IsL3Protocol(constant::Metadata{}));
  EXPECT_FALSE((*w)->ProxyInfo().SMUX);
  EXPECT_EQ((*w)->Option().PrivateKey, kw::KeyToHex(kPriv)) << "kept in hexadecimal";
}

}  // namespace
}  // namespace drovane::outbound
