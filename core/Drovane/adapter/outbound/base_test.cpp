/*
 * Checks the behaviour outbound kinds share by driving it through two small kinds, one that adds
 * nothing to Base and one that counts its closes. Synchronous parts are called directly; anything
 * awaited runs as a task on an io_pool executor through RunOn, and the checks after RunOn rely on
 * that task having finished. Inside those tasks only EXPECT is used, with an if before an error is
 * read, because ASSERT expands to a plain return, which a coroutine does not allow. Names are
 * resolved against a stub, and streams are in-memory pipes.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/testutil.h"
#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "common/structure/structure.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

using kalvento::testing::RunOn;
using testing::To;

// What one dial option sets, as a word.
std::string Describe(const dialer::Option& o) {
  // The option is applied to one of two default records, and the first field that differs names
  // it, so a mark of 7 reads "mark=7". An option that sets a field to its default value shows as
  // "?".
  dialer::option zero;
  dialer::option got;
  o(&got);
  if (got.interfaceName != zero.interfaceName) return "interface=" + got.interfaceName;
  if (got.routingMark != zero.routingMark) return "mark=" + std::to_string(got.routingMark);
  if (got.network != zero.network) return "only" + std::to_string(got.network);
  if (got.prefer != zero.prefer) return "prefer" + std::to_string(got.prefer);
  if (got.tfo != zero.tfo) return "tfo";
  if (got.mpTcp != zero.mpTcp) return "mptcp";
  return "?";
}

// Order is kept, so comparing the result with an expected list catches a misplaced option as well
// as a missing or extra one.
std::vector<std::string> Describe(const std::vector<dialer::Option>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(Describe(o));
  return out;
}

// A kind with no dial of its own, to see the base's defaults.
class Plain final : public Base {
 public:
  using Base::Base;
};

// The first row leaves each setting at its default and must give an empty list. The last one sets
// them all, which pins the complete order; the rows between show that a skipped setting leaves no
// gap.
TEST(DialOptions, InTheirOrderAndOnlyWhenTheyApply) {
  struct Case {
    std::string iface;
    int mark;
    constant::DNSPrefer prefer;
    bool tfo, mptcp;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, constant::DNSPrefer::DualStack, false, false, {}},
      {"eth0", 0, constant::DNSPrefer::DualStack, true, false, {"interface=eth0", "tfo"}},
      {"", 7, constant::DNSPrefer::IPv4Only, false, true, {"mark=7", "only4", "mptcp"}},
      {"", 0, constant::DNSPrefer::IPv6Only, false, false, {"only6"}},
      {"", 0, constant::DNSPrefer::IPv4Prefer, false, false, {"prefer4"}},
      {"wg0", 1, constant::DNSPrefer::IPv6Prefer, true, true, {"interface=wg0", "mark=1", "prefer6", "tfo", "mptcp"}},
  };
  for (const auto& c : cases) {
    BasicOption basic;
    basic.Interface = c.iface;
    basic.RoutingMark = c.mark;
    basic.IPVersion = c.prefer;
    basic.TFO = c.tfo;
    basic.MPTCP = c.mptcp;
    Plain b(ParamsOf(basic, "p", "", constant::AdapterType::Direct, false));
    EXPECT_EQ(Describe(b.DialOptions()), c.want) << c.iface << " " << c.mark;
    // The same settings must also come back through ProxyInfo, including those that produced no
    // dial option.
    const auto info = b.ProxyInfo();
    EXPECT_EQ(info.Interface, c.iface);
    EXPECT_EQ(info.RoutingMark, c.mark);
    EXPECT_EQ(info.TFO, c.tfo);
    EXPECT_EQ(info.MPTCP, c.mptcp);
  }
}

// Follows the text from a decoded option block down to the dial options. Case does not matter, and
// an unknown word such as "bogus" decodes without an error and acts like "dual", adding no option.
TEST(DialOptions, IPVersionTextFromTheConfiguration) {
  const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {{"IPV4", {"only4"}}, {"ipv6", {"only6"}}, {"ipv4-prefer", {"prefer4"}},
               {"IPv6-Prefer", {"prefer6"}}, {"dual", {}}, {"bogus", {}}};
  for (const auto& c : cases) {
    DirectOption o;
    auto m = structure::Value::TextMap({{"name", structure::Value::String("d")},
                                        {"ip-version", structure::Value::String(c.text)}});
    // Decode yields something that tests true on failure, so false here means the block was read.
    ASSERT_FALSE(d.Decode(m, &o)) << c.text;
    Plain b(ParamsOf(o.Basic, o.Name, "", constant::AdapterType::Direct, false));
    EXPECT_EQ(Describe(b.DialOptions()), c.want) << c.text;
  }
}

TEST(BaseTest, DefaultsAndJSON) {
  BasicOption basic;
  basic.ProviderName = "prov";
  auto b = std::make_shared<Plain>(ParamsOf(basic, "node", "example.com:443", constant::AdapterType::Direct, true));
  EXPECT_EQ(b->Name(), "node");
  EXPECT_EQ(b->Addr(), "example.com:443");
  EXPECT_TRUE(b->SupportUDP());
  EXPECT_FALSE(b->SupportUOT());
  EXPECT_FALSE(b->IsL3Protocol(constant::Metadata{}));
  EXPECT_EQ(b->Unwrap(constant::Metadata{}, true), nullptr);
  EXPECT_EQ(b->ProxyInfo().ProviderName, "prov");
  EXPECT_EQ(b->ProxyInfo().DialerProxy, "");

  // Exactly "id" then "type".
  const std::string text = *b->MarshalJSON();
  // The ordered variant keeps keys as they stand in the text. The default nlohmann type sorts
  // them, which would put "id" before "type" whatever the adapter wrote.
  auto j = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["type"], "Direct");
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["id"], b->Id());
  // Each base draws its own id.
  Plain other(NamedParams("node", constant::AdapterType::Direct));
  // Both adapters share the name and the kind, so only the id can tell them apart.
  EXPECT_NE(other.Id(), b->Id());

  RunOn(io_pool().next(), [b]() -> Task<void> {
    auto c = co_await b->DialContext(Context::Background(), To("1.2.3.4:80"));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().text(), "no support");
    }
    auto pc = co_await b->ListenPacketContext(Context::Background(), To("1.2.3.4:80"));
    EXPECT_FALSE(pc);
    if (!pc) {
      // Matches the error by identity rather than by its wording, as callers can do.
      EXPECT_TRUE(pc.error().is(kNoSupport));
    }
  });
}

// The port is big-endian: 443 is 0x01bb, so the bytes are 0x01, 0xbb. With both a name and an
// address the name wins. An IPv4-mapped address stays in the 16-byte form instead of shrinking to
// 4 bytes, and with neither present the result is a name of length zero followed by the port.
TEST(SocksAddr, Forms) {
  struct Case {
    std::string host;
    std::string ip;
    std::uint16_t port;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"abc", "", 443, {3, 3, 'a', 'b', 'c', 0x01, 0xbb}},
      {"", "10.0.0.1", 53, {1, 10, 0, 0, 1, 0, 53}},
      {"abc", "10.0.0.1", 80, {3, 3, 'a', 'b', 'c', 0, 80}},
      {"", "::1", 1, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
      {"", "::ffff:10.0.0.1", 2, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 2}},
      {"", "", 7, {3, 0, 0, 7}},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = netip::Addr::MustParse(c.ip);
    m.DstPort = c.port;
    auto got = SerializesSocksAddr(m);
    ASSERT_TRUE(got) << c.host << c.ip;
    EXPECT_EQ(*got, c.want) << c.host << c.ip;
  }
}

// The length field is a single byte, so 255 is the longest name that fits: type, length, 255 bytes
// and 2 for the port make 259. One byte more must fail, since 256 would wrap to a length of 0.
TEST(SocksAddr, HostLengthFitsOneByteOrFails) {
  constant::Metadata m;
  m.DstPort = 80;
  m.Host = std::string(255, 'a');
  auto ok = SerializesSocksAddr(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1 + 1 + 255 + 2u);
  EXPECT_EQ((*ok)[1], 255);
  m.Host = std::string(256, 'a');
  auto bad = SerializesSocksAddr(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kHostTooLong));
  // The text gains the actual size, yet the error still matches kHostTooLong above.
  EXPECT_EQ(bad.error().text(), "host name too long: 256 bytes");
}

TEST(NewDialerTest, HandedInDialerWinsAndMissingDialerProxyFailsAtDial) {
  auto given = dialer::NewDialer();
  BasicOption both;
  both.DialerForAPI = given;
  both.DialerProxy = "relay";
  // Pointer equality shows that the given dialer is returned as it is, not wrapped, even though a
  // dialer-proxy name is set too.
  EXPECT_EQ(NewDialer(both, {}), given);

  std::atomic<int> lookups{0};
  BasicOption named;
  named.DialerProxy = "relay";
  // Finds nothing on purpose and counts the calls, so both the time and the number of lookups can
  // be checked.
  named.TunnelForAPI = [&lookups](const std::string&) -> std::shared_ptr<constant::Proxy> {
    lookups.fetch_add(1);
    return nullptr;
  };
  auto d = NewDialer(named, {});  // construction never looks the name up
  EXPECT_EQ(lookups.load(), 0);
  RunOn(io_pool().next(), [&]() -> Task<void> {
    // Two dials expect two lookups: a miss is not remembered, so a proxy that appears later can
    // still be found.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await d->DialContext(Context::Background(), "tcp", "127.0.0.1:1");
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().text(), "proxyName[relay] not found");
      }
    }
  });
  EXPECT_EQ(lookups.load(), 2);
}

TEST(ResolveUDPTest, OnlyAnUnsetDestinationIsLookedUp) {
  auto r = std::make_shared<testing::StubResolver>();
  r->answers["known.test"] = netip::Addr::MustParse("10.1.2.3");
  testing::WithResolver installed(r);
  auto b = std::make_shared<Plain>(NamedParams("p", constant::AdapterType::Direct));
  RunOn(io_pool().next(), [&]() -> Task<void> {
    auto set = To("known.test:53");
    set->DstIP = netip::Addr::MustParse("192.0.2.1");
    EXPECT_TRUE(co_await b->ResolveUDP(Context::Background(), set));
    EXPECT_EQ(set->DstIP, netip::Addr::MustParse("192.0.2.1"));
    EXPECT_EQ(r->lookups.load(), 0);

    auto unset = To("known.test:53");
    EXPECT_TRUE(co_await b->ResolveUDP(Context::Background(), unset));
    EXPECT_EQ(unset->DstIP, netip::Addr::MustParse("10.1.2.3"));

    // The stub has no answer for this name; its cause must follow the adapter's own prefix.
    auto unknown = To("unknown.test:53");
    auto st = co_await b->ResolveUDP(Context::Background(), unknown);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().text(), "can't resolve ip: no such host");
    }
  });
}

TEST(ResolveUDPTest, ServerAddressThroughTheProxyServerResolver) {
  auto r = std::make_shared<testing::StubResolver>();
  r->answers["server.test"] = netip::Addr::MustParse("10.9.8.7");
  testing::WithResolver installed(r);
  RunOn(io_pool().next(), [&]() -> Task<void> {
    auto ok = co_await ResolveUDPAddr(Context::Background(), "udp", "server.test:8443", constant::DNSPrefer::DualStack);
    EXPECT_TRUE(ok);
    if (ok) {
      EXPECT_EQ(*ok, netip::AddrPort(netip::Addr::MustParse("10.9.8.7"), 8443));
    }
    // 70000 is above 65535 and must be refused; cut to 16 bits it would pass as port 4464.
    auto bad_port = co_await ResolveUDPAddr(Context::Background(), "udp", "server.test:70000", {});
    EXPECT_FALSE(bad_port);
    auto no_port = co_await ResolveUDPAddr(Context::Background(), "udp", "server.test", {});
    EXPECT_FALSE(no_port);
    if (!no_port) {
      EXPECT_EQ(no_port.error().text(), "address server.test: missing port in address");
    }
  });
}

TEST(NewConnTest, ChainsAndTheDialledHost) {
  BasicOption basic;
  basic.ProviderName = "prov";
  // An IPv6 server is written in brackets, so this also checks that the dialled host comes out
  // without them.
  auto b = std::make_shared<Plain>(ParamsOf(basic, "node", "[2001:db8::1]:443", constant::AdapterType::Direct, true));
  RunOn(io_pool().next(), [&]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = net::deadline::Pipe(ex);
    auto c = NewConn(near, *b);
    EXPECT_EQ(c->Chains(), constant::Chain{"node"});
    EXPECT_EQ(c->ProviderChains(), constant::Chain{"prov"});
    // A pipe reports no peer: the adapter's server host, without the port.
    EXPECT_EQ(constant::RemoteDestination(*c), "2001:db8::1");
    (void)c->Close();
    (void)far->Close();
  });
}

// Counts closes; its connections are pipes whose far ends it keeps.
class Counting final : public Base {
 public:
  // The counter is shared with the test because it is read after the adapter has been destroyed.
  explicit Counting(std::shared_ptr<std::atomic<int>> closes)
      : Base(NamedParams("counted", constant::AdapterType::Direct)), closes_(std::move(closes)) {}
  // Fails on purpose, so a test can tell whether the wrapper hands this result on.
  Status Close() override {
    closes_->fetch_add(1);
    return Fail(Error::New("closed with a complaint"));
  }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) override {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = net::deadline::Pipe(ex);
    // Keeps a reference to the peer, so the far end is not destroyed when this coroutine returns.
    fars_.push_back(far);
    co_return NewConn(near, *this);
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
  std::vector<net::ConnPtr> fars_;
};

TEST(AutoClose, ClosesOnlyAfterTheLastConnectionEnds) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  // The wrapper is a temporary, which leaves the proxy record as its only holder until connections
  // are dialled.
  auto proxy = adapter::NewProxy(NewAutoCloseProxyAdapter(std::make_shared<Counting>(closes)));
  // Declared outside the task so that the connections outlive it and are released one by one
  // below.
  constant::ConnPtr a, b;
  RunOn(io_pool().next(), [&]() -> Task<void> {
    auto ca = co_await proxy->DialContext(Context::Background(), To("1.1.1.1:1"));
    auto cb = co_await proxy->DialContext(Context::Background(), To("1.1.1.1:2"));
    EXPECT_TRUE(ca && cb);
    if (ca) a = *ca;
    if (cb) b = *cb;
  });
  ASSERT_TRUE(a && b);
  // Nothing is appended to the chain by the wrapper.
  EXPECT_EQ(a->Chains(), constant::Chain{"counted"});
  proxy.reset();  // a reload dropped the proxy
  EXPECT_EQ(closes->load(), 0);
  (void)a->Close();
  // Closing the stream does not release the adapter; dropping the pointer gives up its hold. The
  // other connection still has one, so the count stays 0.
  a.reset();
  EXPECT_EQ(closes->load(), 0);
  (void)b->Close();
  b.reset();
  // The last holder is gone, and the close ran exactly once although it reported an error.
  EXPECT_EQ(closes->load(), 1);
}

TEST(AutoClose, ExplicitCloseOnceWithItsResult) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto wrapper = NewAutoCloseProxyAdapter(std::make_shared<Counting>(closes));
  auto first = wrapper->Close();
  auto second = wrapper->Close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // The second call returns the result kept from the first instead of an empty success.
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(second.error().text(), "closed with a complaint");
  wrapper.reset();
  // Destroying the wrapper after an explicit Close must not close the adapter again.
  EXPECT_EQ(closes->load(), 1);
}

}  // namespace
}  // namespace drovane::outbound
