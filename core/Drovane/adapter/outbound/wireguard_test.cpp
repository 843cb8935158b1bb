/*
 * Tests the WireGuard outbound from option parsing to traffic inside the tunnel. The early tests
 * need no engine: they build an adapter from Single() and compare errors or configuration texts.
 * Later ones install a FakeDevice before the first dial, so that setup, retries and endpoint
 * refreshes show up as recorded texts, with MovingResolver supplying the server's address. The
 * last test puts a TunnelPeer at the other end of the adapter's stack device to see which address
 * is dialled and which resolver is asked. Resolvers, the IPv6 switch and the name server parser
 * are process-wide, so tests that change them put them back at the end.
 */
#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapter/outbound/stackdevice/testutil.h"
#include "adapter/outbound/testutil.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/utils/base64.h"
#include "dns/msg.h"
#include "listener/tun/packet.h"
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
// Serves as the pre-shared key, and in the two-peer configuration also as the second peer's public
// key, where all that matters is that it differs from kPub.
const kw::Key kPsk = *kw::KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

// The smallest option set that constructs: one peer, one IPv4 address, no pre-shared key. Tests
// change single fields of it, so a different result can be put down to that field.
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
  // The text is recorded before the refusal, so texts.size() counts attempts and not successes.
  Status IpcSet(const std::string& text) override {
    texts.push_back(text);
    if (fail) return Fail(Error::New("refused"));
    return {};
  }
  Status Close() override { return {}; }
  std::vector<std::string> texts;
  bool fail = false;
};

// Runs the generator on a pool executor and blocks until it is done. An error is reported as a
// test failure and comes back as "", which is also the result of an update with nothing to change;
// the EXPECT tells the two apart.
std::string Gen(WireGuard& w, bool update) {
  auto r = kt::RunOn(io_pool().next(), [&] { return w.genIpcConf(Context::Background(), update); });
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

TEST(WireGuardOutbound, LocalPrefixes) {
  struct Case {
    std::string ip, ipv6, want, error;
  };
  // A bare address becomes a single-host prefix, /32 for IPv4 and /128 for IPv6, while an explicit
  // length is kept. When both are given, the IPv4 prefix comes first.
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
      // Only the start is compared, because the rest of the message is the address parser's own
      // wording.
      EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
      continue;
    }
    ASSERT_TRUE(p);
    std::string got;
    // Joins the prefixes with single spaces, so one string comparison checks their number, order
    // and lengths together.
    for (auto& x : *p) got += (got.empty() ? "" : " ") + x.String();
    EXPECT_EQ(got, c.want);
  }
}

TEST(WireGuardOutbound, ConstructionErrorsInOrder) {
  struct Case {
    std::function<void(WireGuardOption&)> edit;
    std::string error;
  };
  // A complete peer. The Peers cases copy it twice and damage one copy, so the index in the
  // message must be that of the damaged one, counted from 0.
  WireGuardPeerOption p0;
  p0.Server = "192.0.2.1";
  p0.Port = 1;
  p0.PublicKey = B64(kPub);
  p0.AllowedIPs = {"0.0.0.0/0"};
  // Each edit breaks one thing in a valid option set, and the whole message must match. The offset
  // in a base64 error is the first illegal character: in "not base64!" that is the space at index
  // 3.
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
    // With both families local, both catch-all routes appear, IPv4 first. The comparison is of the
    // whole text, so the order of the lines counts as well.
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
    // An IPv6 server address needs brackets, or its last group could not be told from the port.
    EXPECT_EQ((*w)->Addr(), "[2001:db8::1]:51820");
    EXPECT_EQ(Gen(**w, false), priv + pub + "endpoint=[2001:db8::1]:51820\nallowed_ip=::/0\n");
  }
  {
    // Peers takes the place of the single Peer that Single() filled in: the expected text has no
    // endpoint with port 51820.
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
    // Only the fields set here may appear in the text; those left alone, S1 for one, produce no
    // line.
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
    // The Amnezia lines belong to the device, so they stand between the private key and the first
    // public_key line, which opens a peer's section. The keepalive is a single option but is
    // written once for each peer.
    EXPECT_EQ(Gen(**w, false), priv +
                                   "jc=3\njmin=40\njmax=70\ns2=10\nh1=5-9\ni1=<b 0x01>\nitime=30\n" + pub +
                                   "endpoint=192.0.2.1:1000\npreshared_key=" + kw::KeyToHex(kPsk) +
                                   "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\npersistent_keepalive_interval=5\n"
                                   "public_key=" +
                                   kw::KeyToHex(kPsk) +
                                   "\nendpoint=192.0.2.2:2000\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n");
    EXPECT_FALSE((*w)->UdpBind()->Connected()) << "two peers: one unconnected socket";
    // Reserved bytes are looked up by the peer's endpoint, since one socket serves both peers
    // here.
    auto r = (*w)->UdpBind()->ReservedFor(netip::AddrPort::Parse("192.0.2.1:1000").value());
    EXPECT_EQ(r, (wireguard::Reserved{1, 2, 3}));
  }
}

// Two kinds of failure are kept apart. A failed lookup may pass, so it must not mark the adapter
// as started; a configuration the engine refuses is remembered and returned again.
TEST(WireGuardOutbound, FailedSetupIsKeptAndResolveFailuresAreNot) {
  auto o = Single();
  // The .invalid domain is reserved for names that do not resolve.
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

  // The server is a literal address here, so the dial gets past resolution and fails at the
  // engine.
  auto o2 = Single();
  auto w2 = NewWireGuard(o2);
  ASSERT_TRUE(w2);
  auto fake = std::make_shared<FakeDevice>();
  fake->fail = true;
  (*w2)->SetDeviceForTest(fake);
  // Both dials must give the same error, though only the first reaches IpcSet: one recorded text
  // after two rounds shows that the second was answered from the kept result.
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
    // Only the IPv4 lookup can be slow. The flag is not under mu_, so set it before the first
    // dial.
    if (slow) {
      // Suspends, as a real lookup does, so that other connections arrive meanwhile.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kAwaitTuple);
    }
    co_return Answer();
  }
  bool slow = false;
  // An empty list and not an error: the name exists but has no IPv6 address, which leaves the IPv4
  // answer to decide the endpoint.
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string) override { co_return resolver::Addrs{}; }
  void ResetConnection() override {}
  void Set(std::string ip) {
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
  }

 private:
  // Ignores the name asked for. The lock is needed because lookups run on pool threads while the
  // test thread calls Set.
  Result<resolver::Addrs> Answer() {
    std::lock_guard lock(mu_);
    if (ip_.empty()) return Fail(Error::New("no such host"));
    return resolver::Addrs{netip::Addr::MustParse(ip_)};
  }
  std::mutex mu_;
  // Empty makes a lookup fail with "no such host", which is the state before the first Set.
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
  // The short timeout bounds each dial: the fake engine carries no packets, so a connection
  // through the tunnel gets no answer and would otherwise wait much longer.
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

  // An update names the peer by its public key and carries only the new endpoint. update_only
  // tells the engine to skip a peer it does not know instead of adding one.
  const std::string update = "public_key=" + kw::KeyToHex(kPub) + "\nupdate_only=true\nendpoint=192.0.2.2:51820\n";
  // Dials until one more text than the given count has been recorded, since a refresh is set off
  // by a connection. It gives up after 40 rounds of 100 ms sleep, about 4 seconds plus the dials,
  // which leaves room for the one-second interval.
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

// Two dials on a fresh adapter must lead to one configuration text. Without the slow lookup the
// first could finish its start before the second arrived, and the test would show nothing.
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
    // Held in a named variable because the coroutines use the closure's captures after they
    // suspend; it lives until both are done.
    auto one = [&]() -> Task<void> {
      (void)co_await (*w)->DialContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)), meta);
    };
    // The && operator runs both dials concurrently and resumes when both have finished. Their
    // results are dropped, as nothing answers inside the tunnel.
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


// The far end of a stack device, in memory: it refuses every TCP dial with
// a reset (recording where the SYN went) and answers DNS queries to port 53
// from a table, counting them by type.
class TunnelPeer {
 public:
  static constexpr std::uint16_t kA = 1, kAAAA = 28;

  explicit TunnelPeer(std::shared_ptr<stackdevice::Device> dev) : dev_(std::move(dev)) {
    // Started in the constructor's body and not in the initializer list: thread_ is declared
    // before mu_, syns_ and queries_, which Handle uses and which must exist by then.
    thread_ = std::thread([this] {
      (void)kt::RunOn(io_pool().next(), [this] {
        return stackdevice::testing::EachPacket(dev_, [this](std::span<std::uint8_t> p) { Handle(p.data(), p.size()); });
      });
    });
  }
  // The device is closed before the join, because the thread stays blocked in RunOn until the
  // packet loop returns.
  ~TunnelPeer() {
    (void)dev_->Close();
    thread_.join();
  }
  std::vector<std::string> Syns() {
    std::lock_guard lock(mu_);
    return syns_;
  }
  int Queries(std::uint16_t qtype) {
    std::lock_guard lock(mu_);
    // The subscript inserts a zero for a type that was not asked, so such a type reads as 0.
    return queries_[qtype];
  }

 private:
  // Runs on a pool thread while the test thread reads the results, hence the lock around both
  // records. Packets that do not parse, or are neither an opening SYN nor a DNS query, are dropped
  // without an answer.
  void Handle(std::uint8_t* b, std::size_t n) {
    auto p = tun::ParsePacket(b, n);
    if (!p) return;
    const auto src = tun::AddrAt(p->src, p->v4), dst = tun::AddrAt(p->dst, p->v4);
    // Byte 13 holds the TCP flags. The mask keeps SYN (0x02) and ACK (0x10), so the test passes
    // for a SYN without ACK, the first packet of a connection.
    if (p->proto == tun::kTCP && p->l4len >= 20 && (p->l4[13] & 0x12) == 0x02) {
      {
        std::lock_guard lock(mu_);
        syns_.push_back(netip::AddrPort(dst, tun::Get16(p->l4 + 2)).String());
      }
      const std::uint32_t seq = (std::uint32_t{p->l4[4]} << 24) | (std::uint32_t{p->l4[5]} << 16) |
                                (std::uint32_t{p->l4[6]} << 8) | p->l4[7];
      std::uint8_t rst[20] = {};
      // The ports are swapped, as the reply travels the other way.
      tun::Put16(rst, tun::Get16(p->l4 + 2));
      tun::Put16(rst + 2, tun::Get16(p->l4));
      // A SYN takes up one sequence number, so a SYN with sequence 1000 is acknowledged with 1001.
      // With any other number the dialling stack would ignore the reset and the dial would run
      // into its timeout.
      const std::uint32_t ack = seq + 1;
      rst[8] = ack >> 24, rst[9] = ack >> 16, rst[10] = ack >> 8, rst[11] = ack;
      // The upper four bits give the header length in 32-bit words: 5 words are the 20 bytes of
      // rst, without options.
      rst[12] = 5 << 4;
      rst[13] = 0x14;  // RST, ACK
      Send(dst, src, tun::kTCP, {rst, sizeof rst}, 16);
      return;
    }
    if (p->proto != tun::kUDP || p->l4len < 8 || tun::Get16(p->l4 + 2) != 53) return;
    auto q = dns::Msg::Unpack(std::span<const std::uint8_t>(p->l4 + 8, p->l4len - 8));
    if (!q || q->Question.size() != 1) return;
    const auto qtype = q->Question[0].Qtype;
    {
      // Counted before the name is looked at, so queries that get an empty answer count too.
      std::lock_guard lock(mu_);
      ++queries_[qtype];
    }
    // Copying the query keeps its ID and question, which the resolver needs to match the reply.
    dns::Msg r = *q;
    r.Response = true;
    r.RecursionAvailable = true;
    // Names travel fully qualified, hence the final dot. Other names and types get a reply with no
    // records, so the asker need not wait for a timeout.
    if (q->Question[0].Name == "a.test." && (qtype == kA || qtype == kAAAA)) {
      dns::RR a;
      a.Name = q->Question[0].Name;
      a.Type = qtype;
      a.Class = 1;
      a.Ttl = 60;
      a.Addr = netip::Addr::MustParse(qtype == kA ? "10.9.0.3" : "fd09::3");
      r.Answer.push_back(std::move(a));
    }
    auto wire = r.Pack();
    if (!wire) return;
    std::vector<std::uint8_t> udp(8 + wire->size());
    tun::Put16(udp.data(), 53);
    tun::Put16(udp.data() + 2, tun::Get16(p->l4));
    tun::Put16(udp.data() + 4, static_cast<std::uint16_t>(udp.size()));
    std::memcpy(udp.data() + 8, wire->data(), wire->size());
    Send(dst, src, tun::kUDP, udp, 6);
  }

  // One packet from src to dst carrying l4, its checksum (at csum) filled in.
  void Send(const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto, std::span<const std::uint8_t> l4,
            std::size_t csum) {
    // Room for the larger header, 40 bytes for IPv6. BuildIpHeader returns the length it used, and
    // the buffer is then cut to fit: a 20-byte reset over IPv4 goes from 60 bytes to 40.
    std::vector<std::uint8_t> out(40 + l4.size());
    const std::size_t hl = tun::BuildIpHeader(out.data(), src, dst, proto, l4.size());
    out.resize(hl + l4.size());
    std::memcpy(out.data() + hl, l4.data(), l4.size());
    auto p = tun::ParsePacket(out.data(), out.size());
    if (!p) return;
    // The sum covers the pseudo-header and the whole segment, so the checksum field must still be
    // zero here. Both callers start from zeroed buffers and leave it alone.
    tun::Put16(p->l4 + csum, tun::Fold(tun::Sum16({p->l4, p->l4len}, tun::PseudoHeaderSum(p->src, p->dst, p->v4, proto,
                                                                                        p->l4len))));
    std::span<const std::uint8_t> pkt(out);
    (void)dev_->Write({&pkt, 1}, 0);
  }

  std::shared_ptr<stackdevice::Device> dev_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> syns_;
  std::map<std::uint16_t, int> queries_;
};

// Dialing, listening and UDP resolution of a tunnel adapter: which resolver
// is asked, and which address reaches the device.
TEST(WireGuardOutbound, WhereDialsAndLookupsGo) {
  enum class Op { Dial, Listen, ResolveUDP };
  struct Row {
    const char* what;
    Op op;
    std::string dstIP, host;
    bool remote = false;         // a `dns` list: the adapter's own resolver, inside the tunnel
    std::string ipv6;            // a second local prefix
    bool defaultResolver = true;  // else none is installed: the system's
    constant::DNSPrefer prefer = constant::DNSPrefer::DualStack;
    // What reached the device (TCP), or the destination afterwards (UDP).
    std::string wantSyn, wantDstIP;
    // Lookups of the default resolver; A and AAAA queries at the tunnel's
    // name server. 0: none; n: at least n.
    int defaultLookups = 0, a = 0, aaaa = 0;
  };
  using enum Op;
  const Row rows[] = {
      {"an IP and a host, no remote resolver: the IP, unresolved", Dial, "10.9.0.1", "a.test", false, "", true,
       constant::DNSPrefer::DualStack, "10.9.0.1:80", "", 0, 0, 0},
      {"an IP and a host with a remote resolver: the host, resolved again in the tunnel", Dial, "10.9.0.1", "a.test",
       true, "", true, constant::DNSPrefer::DualStack, "10.9.0.3:80", "", 0, 1, 0},
      {"the same for UDP: the destination IP is replaced", Listen, "10.9.0.1", "a.test", true, "", true,
       constant::DNSPrefer::DualStack, "", "10.9.0.3", 0, 1, 0},
      {"no IP, no remote resolver: the default resolver's answer, through the tunnel", Dial, "", "a.test", false, "",
       true, constant::DNSPrefer::DualStack, "10.9.0.2:80", "", 1, 0, 0},
      {"no IP, no resolver installed: the system's answer, through the tunnel", Dial, "", "localhost", false, "",
       false, constant::DNSPrefer::IPv4Only, "127.0.0.1:80", "", 0, 0, 0},
      {"an IPv4-mapped destination is dialled as IPv4", Dial, "::ffff:10.9.0.1", "", false, "", true,
       constant::DNSPrefer::DualStack, "10.9.0.1:80", "", 0, 0, 0},
      {"an IPv4-mapped answer is dialled as IPv4", Dial, "", "m.test", false, "", true,
       constant::DNSPrefer::DualStack, "10.9.0.4:80", "", 1, 0, 0},
      {"ResolveUDP with an IP, a host and no remote resolver: untouched", ResolveUDP, "10.9.0.1", "a.test", false, "",
       true, constant::DNSPrefer::DualStack, "", "10.9.0.1", 0, 0, 0},
      {"an IPv4-only tunnel's resolver has no IPv6 answers", ResolveUDP, "", "a.test", true, "", true,
       constant::DNSPrefer::IPv6Prefer, "", "10.9.0.3", 0, 1, 0},
      {"one IPv6 prefix turns them on", ResolveUDP, "", "a.test", true, "fd00::2", true,
       constant::DNSPrefer::IPv6Prefer, "", "fd09::3", 0, 1, 1},
      {"an IPv4-mapped prefix counts as IPv4", ResolveUDP, "", "a.test", true, "::ffff:10.0.0.3", true,
       constant::DNSPrefer::IPv6Prefer, "", "10.9.0.3", 0, 1, 0},
  };
  // IPv6 answers on for the process, as `ipv6: true` has them: only the
  // tunnel's own prefixes decide.
  const bool wasDisabled = resolver::DisableIPv6();
  resolver::SetDisableIPv6(false);
  SetTunnelNameServerParser([](const std::vector<std::string>& l) -> Result<std::vector<dns::NameServer>> {
    std::vector<dns::NameServer> out;
    for (const auto& s : l) out.push_back({"udp", s + ":53", nullptr, "", {}, false});
    return out;
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto stub = std::make_shared<testing::StubResolver>();
    stub->answers = {{"a.test", netip::Addr::MustParse("10.9.0.2")},
                     {"m.test", netip::Addr::MustParse("::ffff:10.9.0.4")}};
    // Declared before the adapter and the peer, so it is destroyed after them. It stays empty for
    // the row that must fall back on the system's resolver.
    std::optional<testing::WithResolver> installed;
    if (row.defaultResolver) installed.emplace(stub);
    auto o = Single();
    o.Ipv6 = row.ipv6;
    o.Basic.IPVersion = row.prefer;
    o.UDP = true;
    if (row.remote) {
      o.RemoteDnsResolve = true;
      o.Dns = {"10.9.0.53"};
    }
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w) << w.error().text();
    (*w)->SetDeviceForTest(std::make_shared<FakeDevice>());
    // The fake engine only accepts the configuration. The packets are read straight from the
    // adapter's stack device, in the place where the engine would take them.
    TunnelPeer peer((*w)->TunDevice());
    auto meta = std::make_shared<constant::Metadata>();
    if (!row.dstIP.empty()) meta->DstIP = netip::Addr::MustParse(row.dstIP);
    meta->Host = row.host;
    meta->DstPort = 80;
    // A copy, because the adapter gets the shared metadata and may change it; the checks after the
    // call compare against this.
    const auto before = *meta;
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    Error err = kt::RunOn(io_pool().next(), [&]() -> Task<Error> {
      switch (row.op) {
        case Dial: {
          // The peer refuses: the refusal shows the dial reached the device.
          auto c = co_await (*w)->DialContext(ctx, meta);
          if (c) co_return Error::New("dialled: nobody should accept");
          // Only a refusal counts as success. A timeout or a failed lookup is passed on, so the
          // row fails with the real cause.
          co_return c.error().text().find("refused") == std::string::npos ? c.error() : Error();
        }
        case Listen: {
          auto pc = co_await (*w)->ListenPacketContext(ctx, meta);
          if (pc) (void)(*pc)->Close();
          co_return pc ? Error() : pc.error();
        }
        case ResolveUDP: {
          auto st = co_await (*w)->ResolveUDP(ctx, meta);
          co_return st ? Error() : st.error();
        }
      }
      co_return Error();
    });
    EXPECT_FALSE(err) << err.text();
    if (row.op == Dial) {
      // Compares the whole list: exactly one SYN, to the expected address and port.
      EXPECT_EQ(peer.Syns(), std::vector<std::string>{row.wantSyn});
      EXPECT_EQ(meta->DstIP.String(), before.DstIP.String()) << "a TCP dial leaves the destination as it was";
    } else {
      EXPECT_TRUE(peer.Syns().empty());
      EXPECT_EQ(meta->DstIP.String(), row.wantDstIP);
    }
    EXPECT_EQ(meta->Host, before.Host);
    EXPECT_EQ(meta->DstPort, before.DstPort);
    // A wanted 0 is strict, while a positive number is a lower bound, so a repeated query does not
    // fail a row: want 1 accepts 2, want 0 does not accept 1.
    auto atLeast = [](int got, int want) { return want == 0 ? got == 0 : got >= want; };
    EXPECT_PRED2(atLeast, stub->lookups.load(), row.defaultLookups) << "default resolver";
    EXPECT_PRED2(atLeast, peer.Queries(TunnelPeer::kA), row.a) << "A at the tunnel's name server";
    EXPECT_PRED2(atLeast, peer.Queries(TunnelPeer::kAAAA), row.aaaa) << "AAAA at the tunnel's name server";
    EXPECT_TRUE((*w)->Close());
  }
  SetTunnelNameServerParser(nullptr);
  resolver::SetDisableIPv6(wasDisabled);
}

}  // namespace
}  // namespace drovane::outbound
