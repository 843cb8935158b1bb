/*
 * Exercises the built-in outbounds end to end: their identity, the streams and packet connections
 * of the rejecting ones, and real loopback sockets for the direct one. Asynchronous cases run as a
 * coroutine on an io_pool executor through RunOn, which has to finish the task before it returns,
 * because tasks borrow locals of the test and results are read afterwards. Inside a coroutine a
 * failed precondition is an EXPECT followed by co_return, since the plain return in gtest's ASSERT
 * macros does not compile there. The resolver test changes process-wide resolvers and clears them
 * at its end.
 */
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "adapter/outbound/testutil.h"
#include "context/context.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

using kalvento::testing::RunOn;

using namespace std::chrono_literals;

using testing::To;

// Goes through the factories in one table and checks that the proxy built around an adapter
// reports the same name and type.
TEST(Builtins, KindsNamesAndIds) {
  struct Case {
    std::shared_ptr<Base> adapter;
    const char* name;
    constant::AdapterType type;
    // True for the two pass kinds only, whose id is the nil UUID; the others must have a real one.
    bool nilId;
  } cases[] = {
      {NewDirect(), "DIRECT", constant::AdapterType::Direct, false},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::Compatible, false},
      {NewReject(), "REJECT", constant::AdapterType::Reject, false},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::RejectDrop, false},
      {NewPass(), "PASS", constant::AdapterType::Pass, true},
      {NewPassRule(), "PASS-RULE", constant::AdapterType::PassRule, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.adapter->Name(), c.name);
    EXPECT_EQ(c.adapter->Type(), c.type);
    EXPECT_TRUE(c.adapter->SupportUDP());
    EXPECT_EQ(c.adapter->Addr(), "");
    EXPECT_EQ(c.adapter->UUID().IsNil(), c.nilId) << c.name;
    auto j = nlohmann::json::parse(*c.adapter->MarshalJSON());
    EXPECT_EQ(j["type"], constant::String(c.type));
    // Compares two booleans, so it fails both when a nil id is missing from the JSON and when one
    // appears where a real id is due.
    EXPECT_EQ(j["id"] == "00000000-0000-0000-0000-000000000000", c.nilId) << c.name;
    auto proxy = adapter::NewProxy(c.adapter);
    EXPECT_EQ(proxy->Name(), c.name);
    EXPECT_EQ(proxy->Type(), c.type);
    // Pointer equality: the proxy must hand back the very adapter it was given, not a copy.
    EXPECT_EQ(proxy->Adapter(), c.adapter);
  }
  EXPECT_TRUE(NewDirect()->IsL3Protocol(constant::Metadata{}));
  EXPECT_FALSE(NewReject()->IsL3Protocol(constant::Metadata{}));
}

// REJECT-DROP belongs in this list because its hold applies to buffer reads only; plain reads and
// writes end at once as they do for REJECT.
TEST(RejectTest, EndsAtOnce) {
  const Executor ex = io_pool().next();
  for (auto adapter : {NewReject(), NewPass(), NewRejectDrop()}) {
    // The adapter is captured by value, so the closure shares ownership of it while the coroutine
    // reads it through that closure.
    RunOn(ex, [adapter]() -> Task<void> {
      auto c = co_await adapter->DialContext(Context::Background(), To("example.com:80"));
      EXPECT_TRUE(c);
      if (!c) co_return;
      EXPECT_EQ((*c)->Chains(), constant::Chain{adapter->Name()});
      std::vector<std::uint8_t> b(16);
      auto r = co_await (*c)->Read(b);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.is(kEOF));
      const std::uint8_t x[] = {1, 2, 3};
      auto w = co_await (*c)->Write(x);
      // A refused stream write takes no bytes and reports end of stream, unlike the packet side,
      // which claims the whole datagram.
      EXPECT_EQ(w.n, 0u);
      EXPECT_TRUE(w.err.is(kEOF));
      (void)(*c)->Close();
    });
  }
}

// The deadline of 50 ms falls long before the default hold of 60 s, so the kind of error shows
// which one ended the read: kTimeout for the deadline, kEOF for the hold.
TEST(RejectTest, DropHoldsABufferReadUntilTheDeadline) {
  const Executor ex = io_pool().next();
  auto adapter = NewRejectDrop();
  RunOn(ex, [adapter]() -> Task<void> {
    auto c = co_await adapter->DialContext(Context::Background(), To("example.com:80"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)(*c)->SetReadDeadline(net::Clock::now() + 50ms);
    auto b = buf::Buffer::New(64);
    auto s = co_await (*c)->ReadBuffer(b);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().is(kTimeout)) << s.error().text();
    }
    (void)(*c)->Close();
  });
}

TEST(RejectTest, DropHoldsABufferReadForTheHoldOnly) {
  using Clock = std::chrono::steady_clock;
  const Executor ex = io_pool().next();
  // Built directly rather than by NewRejectDrop, because only the constructor accepts a shorter
  // hold, here 300 ms instead of 60 s.
  auto adapter = std::make_shared<Reject>(NamedParams("REJECT-DROP", constant::AdapterType::RejectDrop),
                                          utils::NewUUIDV4(), true, 300ms);
  RunOn(ex, [adapter]() -> Task<void> {
    auto c = co_await adapter->DialContext(Context::Background(), To("example.com:80"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    // A plain read ends at once, a buffer read after the hold.
    std::uint8_t one[1];
    const auto t0 = Clock::now();
    auto r = co_await (*c)->Read(one);
    EXPECT_TRUE(r.err.is(kEOF));
    // The bound lies below the 300 ms hold, so a plain read that wrongly waited for the hold would
    // fail here.
    EXPECT_LT(Clock::now() - t0, 250ms);
    auto b = buf::Buffer::New(64);
    const auto t1 = Clock::now();
    auto s = co_await (*c)->ReadBuffer(b);
    const auto held = Clock::now() - t1;
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().is(kEOF)) << s.error().text();
    }
    // The clock starts before the read does, so the measured time cannot be shorter than the hold.
    // The upper bound leaves room for a slow machine yet stays well under the default 60 s, which
    // would show that the constructor argument was ignored.
    EXPECT_GE(held, 300ms);
    EXPECT_LT(held, 10s);
    (void)(*c)->Close();
  });
}

TEST(RejectTest, PacketsAreDiscarded) {
  const Executor ex = io_pool().next();
  auto adapter = NewReject();
  RunOn(ex, [adapter]() -> Task<void> {
    auto m = To("example.com:53");
    auto pc = co_await adapter->ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    // The call fills in the caller's own metadata: a host name without an address gets 0.0.0.0.
    EXPECT_EQ(m->DstIP, netip::Addr::IPv4Unspecified());
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"REJECT"});
    EXPECT_NE((*pc)->LocalAddr()->String(), "");
    EXPECT_EQ((*pc)->LocalAddr()->Network(), "REJECT");
    EXPECT_EQ(constant::RemoteDestination(**pc), "");
    const std::uint8_t x[] = {1, 2, 3};
    // A null destination is acceptable here because the datagram is discarded without being sent
    // anywhere.
    auto w = co_await (*pc)->WriteTo(x, nullptr);
    EXPECT_EQ(w.n, 3u);
    EXPECT_FALSE(w.err);
    auto r = co_await (*pc)->WaitReadFrom();
    EXPECT_TRUE(r.err.is(kEOF));
    // The discarding connection is the innermost one: it runs the hooks.
    EXPECT_EQ((*pc)->Hooks().BytesWritten(), 3);
    // Close succeeds both times, but the close hook must run only once, or cleanup attached to it
    // would be repeated.
    int closes = 0;
    (*pc)->Hooks().OnClose([&] { ++closes; });
    EXPECT_TRUE((*pc)->Close());
    EXPECT_TRUE((*pc)->Close());
    EXPECT_EQ(closes, 1);
  });
}

TEST(DirectTest, DialsAndRefusesLoopsBackIntoItself) {
  const Executor ex = io_pool().next();
  // Port 0 lets the system pick a free port, which is then read back from the listener.
  auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
  // The same adapter serves both dials below, since each Direct has its own loop detector and
  // another instance would not know the first connection.
  auto direct = NewDirect();
  RunOn(ex, [&]() -> Task<void> {
    auto c = co_await direct->DialContext(Context::Background(), To("127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) co_return;
    // Accepting after the dial works because the kernel completes the handshake from the listen
    // backlog.
    auto accepted = co_await (*l)->Accept();
    EXPECT_TRUE(accepted);
    EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
    EXPECT_EQ(constant::RemoteDestination(**c), "127.0.0.1");
    // The socket connection itself: chain and loop watch are its hooks.
    EXPECT_NE(std::dynamic_pointer_cast<net::TcpConn>(*c), nullptr);
    const std::uint8_t x[] = {7};
    EXPECT_FALSE((co_await (*c)->Write(x)).err);
    std::uint8_t got[1] = {};
    EXPECT_EQ((co_await (*accepted)->Read(got)).n, 1u);
    EXPECT_EQ(got[0], 7);

    // A connection coming in from our own outgoing end, reached where it went.
    const auto& local = static_cast<const netip::IPNetAddr&>(*(*c)->LocalAddr());
    // Metadata posing as an inbound connection whose source is the local end of c and which
    // arrived at the listener. If c's local port were 50000, SrcPort would be 50000 too, which the
    // detector recognises as this adapter's own. c stays open until after the check.
    auto loop = To("127.0.0.1:" + std::to_string(port));
    loop->SrcIP = local.IP();
    loop->SrcPort = local.Port();
    loop->InIP = netip::Addr::MustParse("127.0.0.1");
    loop->InPort = port;
    auto refused = co_await direct->DialContext(Context::Background(), loop);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().is(loopback::kErrReject));
      EXPECT_EQ(refused.error().text(), "reject loopback connection to: 127.0.0.1:" + std::to_string(port));
    }
    (void)(*c)->Close();
    (void)(*accepted)->Close();

  });
  (void)(*l)->Close();
}

TEST(DirectTest, PacketsGoToTheDestinationAndLoopsAreRefused) {
  const Executor ex = io_pool().next();
  const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
  // A plain socket played by hand: the task reads the datagram from it and sends it back itself.
  auto echo = net::ListenUdp(ex, at);
  ASSERT_TRUE(echo);
  const auto port = static_cast<const netip::IPNetAddr&>(*(*echo)->LocalAddr()).Port();
  auto direct = NewDirect();
  RunOn(ex, [&]() -> Task<void> {
    auto m = To("127.0.0.1:" + std::to_string(port));
    auto pc = co_await direct->ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().text());
    if (!pc) co_return;
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    auto dst = std::make_shared<netip::UDPAddr>(m->DstIP, m->DstPort);
    EXPECT_FALSE((co_await (*pc)->WriteTo(ping, dst)).err);
    std::uint8_t got[16];
    auto r = co_await (*echo)->ReadFrom(got);
    EXPECT_EQ(r.n, 4u);
    // The reply goes to the sender address just read, which leads back to the direct connection's
    // own socket.
    EXPECT_FALSE((co_await (*echo)->WriteTo(std::span<const std::uint8_t>(got, r.n), r.addr)).err);
    auto back = co_await (*pc)->WaitReadFrom();
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.data.String(), "ping");
    EXPECT_EQ((*pc)->Hooks().BytesWritten(), 4);

    // Each association has a local address of its own.
    auto other = co_await direct->ListenPacketContext(Context::Background(), To("127.0.0.1:9"));
    // No datagram is sent to port 9; this association exists only to compare local addresses while
    // the first is still open.
    EXPECT_TRUE(other);
    if (other) {
      EXPECT_NE((*other)->LocalAddr()->String(), (*pc)->LocalAddr()->String());
      (void)(*other)->Close();
    }

    // A datagram coming in from one of our own sockets.
    const auto* raw = (*pc)->LocalAddr()->RawAddr().get();
    // Only the port of this address is used below. The cast is on a reference, so another address
    // type would throw instead of yielding null.
    const auto& local = dynamic_cast<const netip::IPNetAddr&>(*raw);
    auto loop = To("127.0.0.1:" + std::to_string(port));
    // Any local address will do as the source: the check asks whether the IP belongs to this
    // machine and the port to one of the adapter's open sockets.
    loop->SrcIP = netip::Addr::MustParse("127.0.0.1");
    loop->SrcPort = local.Port();
    auto refused = co_await direct->ListenPacketContext(Context::Background(), loop);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().is(loopback::kErrReject));
    }
    (void)(*pc)->Close();
  });
  (void)(*echo)->Close();
}

// The setting is not passed in: ResolveUDP infers it from whether the direct-host and default
// resolvers differ, so the test switches it by replacing those two.
TEST(DirectTest, UDPResolutionFollowsTheDNSSetting) {
  auto r = std::make_shared<testing::StubResolver>();
  // The only name the stub knows; any other is answered with "no such host".
  r->answers["name.test"] = netip::Addr::MustParse("127.0.0.1");
  auto direct = NewDirect();
  RunOn(io_pool().next(), [&]() -> Task<void> {
    {
      // DNS on: the direct-host resolver is not the default one, so a host
      // is resolved again even with a destination IP.
      resolver::SetDefaultResolver(std::make_shared<testing::StubResolver>());
      resolver::SetDirectHostResolver(r);
      auto m = To("name.test:53");
      // An address different from the stub's answer, so the result shows whether the host was
      // looked up again or the known address was kept.
      m->DstIP = netip::Addr::MustParse("198.51.100.1");
      EXPECT_TRUE(co_await direct->ResolveUDP(Context::Background(), m));
      EXPECT_EQ(m->DstIP, netip::Addr::MustParse("127.0.0.1"));
      auto bad = To("other.test:53");
      auto st = co_await direct->ResolveUDP(Context::Background(), bad);
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().text(), "can't resolve ip: no such host");
      }
    }
    {
      // DNS off: both none, a known IP stays.
      resolver::SetDefaultResolver(nullptr);
      // With both null the two resolvers are equal, which counts as DNS off. It also leaves no
      // stub installed for tests that run later.
      resolver::SetDirectHostResolver(nullptr);
      auto m = To("name.test:53");
      m->DstIP = netip::Addr::MustParse("198.51.100.1");
      EXPECT_TRUE(co_await direct->ResolveUDP(Context::Background(), m));
      EXPECT_EQ(m->DstIP, netip::Addr::MustParse("198.51.100.1"));
    }
  });
  // One lookup for name.test and one for the failing other.test, both with DNS on; the DNS-off
  // block must add none, as its address is already known.
  EXPECT_EQ(r->lookups.load(), 2);
}

// Gives the same filled common block to the three configured kinds, to show how much of it each
// one takes over.
TEST(Builtins, ConfiguredKinds) {
  BasicOption basic;
  basic.ProviderName = "prov";
  basic.Interface = "eth9";
  basic.RoutingMark = 5;
  basic.DialerProxy = "elsewhere";

  auto d = NewDirectWithOption(DirectOption{basic, "my-direct"});
  EXPECT_EQ(d->Name(), "my-direct");
  EXPECT_EQ(d->Type(), constant::AdapterType::Direct);
  EXPECT_EQ(d->ProxyInfo().ProviderName, "prov");
  EXPECT_EQ(d->ProxyInfo().Interface, "eth9");
  EXPECT_TRUE(d->SupportUDP());

  auto r = NewRejectWithOption(RejectOption{basic, "block"});
  EXPECT_EQ(r->Name(), "block");
  EXPECT_EQ(r->Type(), constant::AdapterType::Reject);
  // Equality with a default ProxyInfo covers every field at once: a reject entry takes its name
  // and drops the provider and interface set above.
  EXPECT_EQ(r->ProxyInfo(), constant::ProxyInfo{});
  EXPECT_TRUE(r->SupportUDP());

  auto n = NewDnsWithOption(DnsOption{basic, "dns-out"});
  EXPECT_EQ(n->Type(), constant::AdapterType::Dns);
  // Unlike reject, a dns entry keeps the provider name.
  EXPECT_EQ(n->ProxyInfo().ProviderName, "prov");
  EXPECT_FALSE(n->IsL3Protocol(constant::Metadata{}));
  EXPECT_TRUE(n->SupportUDP());
}

}  // namespace
}  // namespace drovane::outbound
