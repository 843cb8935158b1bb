#include "tunnel/statistic/tracker.h"

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/addr.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/net/wrap/buffered_conn.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/testutil.h"

namespace drovane::statistic {
namespace {

using namespace testing;
using Pair = std::pair<std::int64_t, std::int64_t>;
namespace ip = boost::asio::ip;

ip::tcp::endpoint loopback(std::uint16_t port = 0) { return {ip::make_address("127.0.0.1"), port}; }

struct TcpPair {
  std::shared_ptr<net::TcpConn> a, b;
};

TcpPair tcp_pair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<TcpPair> {
    auto l = net::ListenTcp(ex, loopback());
    EXPECT_TRUE(l);
    auto ep = net::TcpEndpointFromAddr((*l)->Addr());
    auto c = co_await net::DialTcp(ex, *ep);
    EXPECT_TRUE(c);
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    (void)(*l)->Close();
    co_return TcpPair{*c, std::static_pointer_cast<net::TcpConn>(*s)};
  });
}

// Writes n pattern bytes in uneven chunks, then shuts the write side.
Task<Error> send_all(net::ConnPtr c, std::size_t n, bool shut = true) {
  std::vector<std::uint8_t> chunk(7001);
  for (std::size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<std::uint8_t>(i * 31);
  std::size_t sent = 0;
  while (sent < n) {
    const std::size_t k = std::min(chunk.size(), n - sent);
    auto r = co_await c->Write(std::span<const std::uint8_t>(chunk.data(), k));
    if (r.err) co_return r.err;
    sent += k;
  }
  if (shut) (void)c->CloseWrite();
  co_return Error{};
}

// Reads to the end; the count.
Task<std::size_t> drain(net::ConnPtr c) {
  std::vector<std::uint8_t> b(16384);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    got += r.n;
    if (r.err) co_return got;
  }
}

// The road of one TCP connection: app <-> inbound | relay | outbound socket
// (tracked through its hooks) <-> remote server.
struct Road {
  TcpPair app_in, out_remote;
  std::shared_ptr<FakeConn> outbound;
  std::shared_ptr<tcpTracker> tracker;
};

Road make_road(IoThread& io, const ManagerPtr& m, constant::Chain chain, std::int64_t initial_up, bool push) {
  Road r;
  r.app_in = tcp_pair(io.ex());
  r.out_remote = tcp_pair(io.ex());
  r.outbound = std::make_shared<FakeConn>(r.out_remote.a, std::move(chain));
  r.tracker = NewTCPTracker(r.outbound, m, std::make_shared<constant::Metadata>(), nullptr, initial_up, 0, push);
  return r;
}

// Runs both directions through the relay: up bytes from the app, down bytes
// from the remote server; gives what each far end received.
Pair exchange(IoThread& io, Road& r, std::size_t up, std::size_t down) {
  auto relay = Go(io.ex(), [&]() -> Task<void> { co_await net::Relay(r.app_in.b, r.outbound); });
  auto app_send = Go(io.ex(), [&]() -> Task<Error> { co_return co_await send_all(r.app_in.a, up); });
  auto app_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(r.app_in.a); });
  auto srv_send = Go(io.ex(), [&]() -> Task<Error> { co_return co_await send_all(r.out_remote.b, down); });
  auto srv_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(r.out_remote.b); });
  EXPECT_FALSE(Await(app_send));
  EXPECT_FALSE(Await(srv_send));
  const auto got_up = Await(srv_recv);
  const auto got_down = Await(app_recv);
  Await(relay);
  return {static_cast<std::int64_t>(got_up), static_cast<std::int64_t>(got_down)};
}

TEST(TcpTracker, RelayCountsBothWaysDirectAndProxied) {
  struct Case {
    const char* name;
    constant::Chain chain;
    bool proxied;
  };
  const Case cases[] = {
      {"direct through a group", {"DIRECT", "group"}, false},
      {"node through a group", {"node", "group"}, true},
      {"plain direct", {"DIRECT"}, false},
  };
  constexpr std::size_t kUp = 1'300'001, kDown = 2'100'017;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThread io;
    auto m = NewManager();
    auto road = make_road(io, m, c.chain, 0, true);
    EXPECT_EQ(exchange(io, road, kUp, kDown), Pair(kUp, kDown));
    EXPECT_EQ(road.tracker->Info()->UploadTotal.load(), static_cast<std::int64_t>(kUp));
    EXPECT_EQ(road.tracker->Info()->DownloadTotal.load(), static_cast<std::int64_t>(kDown));
    EXPECT_EQ(m->Total(), Pair(kUp, kDown));
    EXPECT_EQ(m->TotalTraffic(true), c.proxied ? Pair(kUp, kDown) : Pair(0, 0));
    m->Tick();
    EXPECT_EQ(m->Now(), Pair(kUp, kDown));
    // The relay closed the outbound, whose close hook left the table.
    EXPECT_EQ(m->Get(road.tracker->ID()), nullptr);
    EXPECT_GE(road.outbound->closes(), 1);
  }
}

// A copy straight between the raw sockets (the zero-copy path) is counted
// by the sockets' hooks: nothing has to be gone around.
TEST(TcpTracker, SpliceCopyBetweenRawSocketsCounts) {
  IoThread io;
  auto m = NewManager();
  auto road = make_road(io, m, {"node"}, 0, true);
  // Below the outbound are the raw sockets, so the copy splices.
  EXPECT_EQ(net::InnermostReader(road.outbound), road.out_remote.a);
  EXPECT_EQ(net::InnermostWriter(road.outbound), road.out_remote.a);
  EXPECT_EQ(road.tracker->Conn(), road.outbound);

  constexpr std::size_t kUp = 900'000, kDown = 1'500'000;
  auto srv_send = Go(io.ex(), [&]() -> Task<Error> { co_return co_await send_all(road.out_remote.b, kDown); });
  auto srv_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(road.out_remote.b); });
  auto app_send = Go(io.ex(), [&]() -> Task<Error> { co_return co_await send_all(road.app_in.a, kUp); });
  auto app_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(road.app_in.a); });
  auto down = Go(io.ex(), [&]() -> Task<std::size_t> {
    auto r = co_await net::Copy(road.app_in.b, road.out_remote.a);
    (void)road.app_in.b->CloseWrite();
    co_return r.n;
  });
  auto up = Go(io.ex(), [&]() -> Task<std::size_t> {
    auto r = co_await net::Copy(road.out_remote.a, road.app_in.b);
    (void)road.out_remote.a->CloseWrite();
    co_return r.n;
  });
  EXPECT_EQ(Await(down), kDown);
  EXPECT_EQ(Await(up), kUp);
  EXPECT_FALSE(Await(srv_send));
  EXPECT_FALSE(Await(app_send));
  EXPECT_EQ(Await(srv_recv), kUp);
  EXPECT_EQ(Await(app_recv), kDown);

  EXPECT_EQ(road.tracker->Info()->UploadTotal.load(), static_cast<std::int64_t>(kUp));
  EXPECT_EQ(road.tracker->Info()->DownloadTotal.load(), static_cast<std::int64_t>(kDown));
  EXPECT_EQ(road.out_remote.a->Hooks().BytesWritten(), static_cast<std::int64_t>(kUp));
  EXPECT_EQ(road.out_remote.a->Hooks().BytesRead(), static_cast<std::int64_t>(kDown));
  EXPECT_EQ(m->Total(), Pair(kUp, kDown));
  EXPECT_EQ(m->TotalTraffic(true), Pair(kUp, kDown));
  (void)road.tracker->Close();
  (void)road.app_in.b->Close();
}

// Reads exactly n bytes; false when the stream ends first.
Task<bool> read_exact(net::ConnPtr c, std::size_t n) {
  std::vector<std::uint8_t> b(16384);
  while (n > 0) {
    auto r = co_await c->Read(std::span<std::uint8_t>(b.data(), std::min(n, b.size())));
    n -= r.n;
    if (r.err && n > 0) co_return false;
  }
  co_return true;
}

// In-memory ends (no socket at all, and no half-close): the buffered path of
// the relay.
TEST(TcpTracker, RelayOverPipesCounts) {
  IoThread io;
  auto m = NewManager();
  auto [app, in] = net::deadline::Pipe(io.ex());
  auto [out, remote] = net::deadline::Pipe(io.ex());
  auto outbound = std::make_shared<FakeConn>(out, constant::Chain{"node"});
  auto t = NewTCPTracker(outbound, m, nullptr, nullptr, 0, 0, true);
  auto relay = Go(io.ex(), [in = in, outbound]() -> Task<void> { co_await net::Relay(in, outbound); });
  auto app_send = Go(io.ex(), [app = app]() -> Task<Error> { co_return co_await send_all(app, 100'003, false); });
  auto app_recv = Go(io.ex(), [app = app]() -> Task<std::size_t> { co_return co_await drain(app); });
  // The server answers once it has the whole request, then hangs up.
  auto server = Go(io.ex(), [remote = remote]() -> Task<bool> {
    if (!co_await read_exact(remote, 100'003)) co_return false;
    auto e = co_await send_all(remote, 5, false);
    (void)remote->Close();
    co_return !e;
  });
  EXPECT_FALSE(Await(app_send));
  EXPECT_TRUE(Await(server));
  EXPECT_EQ(Await(app_recv), 5u);
  Await(relay);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 100'003);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 5);
  EXPECT_EQ(m->Total(), Pair(100'003, 5));
}

TEST(TcpTracker, InitialUploadShowsAtOnceAndAddsToRelayed) {
  IoThread io;
  auto m = NewManager();
  std::int64_t hook_up = -1;
  Pair hook_total{-1, -1};
  JoinHook.Set([&](const TrackerPtr& t) {
    hook_up = t->Info()->UploadTotal.load();
    hook_total = m->Total();
  });
  auto road = make_road(io, m, {"node"}, 517, true);
  JoinHook.Set(nullptr);
  EXPECT_EQ(hook_up, 517);
  EXPECT_EQ(hook_total, Pair(517, 0));  // pushed before the join
  EXPECT_EQ(m->TotalTraffic(true), Pair(517, 0));
  EXPECT_EQ(exchange(io, road, 1000, 10), Pair(1000, 10));
  EXPECT_EQ(road.tracker->Info()->UploadTotal.load(), 1517);
  EXPECT_EQ(m->Total(), Pair(1517, 10));
}

// Trackers of the kernel's own exchanges (DNS through a proxy) count their
// own bytes but leave the manager's counters alone.
TEST(TcpTracker, WithoutPushLeavesManagerCountersUnchanged) {
  IoThread io;
  auto m = NewManager();
  auto road = make_road(io, m, {"node"}, 33, false);
  EXPECT_EQ(exchange(io, road, 4000, 6000), Pair(4000, 6000));
  EXPECT_EQ(road.tracker->Info()->UploadTotal.load(), 4033);
  EXPECT_EQ(road.tracker->Info()->DownloadTotal.load(), 6000);
  m->Tick();
  EXPECT_EQ(m->Total(), Pair(0, 0));
  EXPECT_EQ(m->TotalTraffic(true), Pair(0, 0));
  EXPECT_EQ(m->Now(), Pair(0, 0));
  EXPECT_EQ(m->NowTraffic(true), Pair(0, 0));
}

TEST(TcpTracker, RecordsDestinationRuleAndChains) {
  IoThread io;
  auto m = NewManager();
  auto [a, b] = net::deadline::Pipe(io.ex());
  auto md = std::make_shared<constant::Metadata>();
  md->RemoteDst = "stale";
  auto out = std::make_shared<FakeConn>(a, constant::Chain{"node", "group"}, constant::Chain{"prov", ""}, "192.0.2.7");
  auto rule = std::make_shared<FakeRule>(constant::RuleType::Match, "");
  auto t = NewTCPTracker(out, m, md, rule, 0, 0, true);
  EXPECT_EQ(md->RemoteDst, "192.0.2.7");
  auto info = t->Info();
  EXPECT_EQ(info->Metadata, md);  // shared, not copied
  EXPECT_EQ(info->Chain, (constant::Chain{"node", "group"}));
  EXPECT_EQ(info->ProviderChain, (constant::Chain{"prov", ""}));
  EXPECT_EQ(info->Rule, "Match");
  EXPECT_EQ(info->RulePayload, "");
  EXPECT_EQ(info->UUID.Version(), 4);
  EXPECT_EQ(t->ID(), info->UUID.String());
  EXPECT_EQ(t->ID().size(), 36u);
  EXPECT_EQ(t->RemoteDestination(), "192.0.2.7");
  EXPECT_EQ(t->Chains(), out->Chains());
  EXPECT_EQ(t->ProviderChains(), out->ProviderChains());
  // No layer: the tracker names the connection, which keeps the tracker.
  EXPECT_EQ(t->Conn(), out);
  EXPECT_GE(t.use_count(), 2);

  auto t2 = NewTCPTracker(std::make_shared<FakeConn>(b, constant::Chain{"DIRECT"}), m, nullptr, nullptr, 0, 0, true);
  EXPECT_NE(t->ID(), t2->ID());
  (void)t->Close();
  (void)t2->Close();
}

// A connection whose chain was empty when tracked reads the chain at every
// call: empty counts as proxied, a later "DIRECT" as direct.
TEST(TcpTracker, EmptyChainIsReadAfresh) {
  IoThread io;
  auto m = NewManager();
  auto [a, b] = net::deadline::Pipe(io.ex());
  auto out = std::make_shared<FakeConn>(a, constant::Chain{});
  auto t = NewTCPTracker(out, m, nullptr, nullptr, 0, 0, true);
  t->CountUpload(10);
  EXPECT_EQ(m->TotalTraffic(true), Pair(10, 0));
  out->SetChain({"DIRECT"});
  t->CountUpload(5);
  t->CountDownload(6);
  EXPECT_EQ(m->Total(), Pair(15, 6));
  EXPECT_EQ(m->TotalTraffic(true), Pair(10, 0));
  (void)t->Close();
  (void)b->Close();
}

TEST(TcpTracker, CountsEachCallKind) {
  IoThread io;
  auto m = NewManager();
  auto [a, b] = tcp_pair(io.ex());
  auto out = std::make_shared<FakeConn>(a, constant::Chain{"node"});
  auto t = NewTCPTracker(out, m, nullptr, nullptr, 0, 0, true);
  RunOn(io.ex(), [&, b = b]() -> Task<int> {
    const std::uint8_t msg[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    (void)co_await b->Write(msg);
    (void)b->CloseWrite();
    // ReadBuffer counts only what it added to a buffer that held bytes.
    auto buf = buf::Buffer::New(64);
    buf.Extend(3);
    for (;;) {
      auto s = co_await out->ReadBuffer(buf);
      if (!s) break;
    }
    EXPECT_EQ(buf.Len(), 12u);
    std::uint8_t big[4];
    auto r = co_await out->Read(big);
    EXPECT_TRUE(r.err);  // the end of the stream, nothing counted
    EXPECT_EQ(r.n, 0u);
    auto w = buf::Buffer::New(16);
    w.Extend(16);
    EXPECT_TRUE(co_await out->WriteBuffer(std::move(w)));
    auto wr = co_await out->Write(msg);
    EXPECT_FALSE(wr.err);
    co_return 0;
  });
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 9);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 25);
  EXPECT_EQ(m->Total(), Pair(25, 9));
  (void)t->Close();
  (void)b->Close();
}

TEST(TcpTracker, CloseFromManagerEndsRelay) {
  IoThread io;
  auto m = NewManager();
  auto road = make_road(io, m, {"node"}, 0, true);
  auto relay = Go(io.ex(), [&]() -> Task<void> { co_await net::Relay(road.app_in.b, road.outbound); });
  auto app_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(road.app_in.a); });
  auto srv_recv = Go(io.ex(), [&]() -> Task<std::size_t> { co_return co_await drain(road.out_remote.b); });

  // What the core entry does for "close this connection".
  auto found = m->Get(road.tracker->ID());
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->Close());
  Await(relay);
  EXPECT_EQ(Await(srv_recv), 0u);  // the outbound was closed
  EXPECT_EQ(Await(app_recv), 0u);  // and the relay ended the client side
  EXPECT_EQ(m->Get(road.tracker->ID()), nullptr);
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);

  // A second close removes nothing more and gives the outbound's own result.
  auto again = road.tracker->Close();
  auto direct = road.out_remote.a->Close();
  EXPECT_EQ(static_cast<bool>(again), static_cast<bool>(direct));
}

// The connection leaves the table once, whichever way comes first (and the
// ways after it find nothing to take), and only its own entry goes: a
// neighbour in the same manager stays until it is closed itself.
TEST(TcpTracker, LeavesOnceWhicheverWayComesFirst) {
  for (const char* how : {"tracker closed", "socket closed", "dropped"}) {
    SCOPED_TRACE(how);
    IoThread io;
    auto m = NewManager();
    auto road = make_road(io, m, {"node"}, 0, true);
    auto neighbour = make_road(io, m, {"node"}, 0, true);
    const auto id = road.tracker->ID();
    std::weak_ptr<tcpTracker> weak = road.tracker;
    ASSERT_EQ(m->Snapshot().Connections.size(), 2u);
    const std::string_view h = how;
    if (h == "tracker closed") {
      EXPECT_TRUE(road.tracker->Close());
    } else if (h == "socket closed") {
      EXPECT_TRUE(road.out_remote.a->Close());
    } else {
      road.tracker.reset();
      road.outbound.reset();
      road.out_remote.a.reset();
      EXPECT_TRUE(weak.expired());
    }
    EXPECT_EQ(m->Get(id), nullptr);
    ASSERT_NE(m->Get(neighbour.tracker->ID()), nullptr);
    // Closing again, by the tracker or the socket, leaves the neighbour be.
    if (auto t = weak.lock()) (void)t->Close();
    if (road.out_remote.a) (void)road.out_remote.a->Close();
    EXPECT_NE(m->Get(neighbour.tracker->ID()), nullptr);
    EXPECT_EQ(m->Snapshot().Connections.size(), 1u);
    EXPECT_TRUE(neighbour.tracker->Close());
    EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
  }
}

// ---- UDP -------------------------------------------------------------------

struct UdpSetup {
  std::shared_ptr<net::UdpConn> local, peer;
  std::shared_ptr<FakePacketConn> outbound;
  net::AddrPtr local_addr, peer_addr;
};

UdpSetup udp_setup(IoThread& io, constant::Chain chain) {
  UdpSetup s;
  auto l = net::ListenUdp(io.ex(), {ip::make_address("127.0.0.1"), 0});
  auto p = net::ListenUdp(io.ex(), {ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(l && p);
  s.local = *l;
  s.peer = *p;
  s.local_addr = s.local->LocalAddr();
  s.peer_addr = s.peer->LocalAddr();
  s.outbound = std::make_shared<FakePacketConn>(net::packet::NewEnhancePacketConn(s.local), std::move(chain),
                                                "127.0.0.1");
  return s;
}

TEST(UdpTracker, CountsEveryPacketOperation) {
  IoThread io;
  auto m = NewManager();
  auto s = udp_setup(io, {"node", "group"});
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  auto t = NewUDPTracker(s.outbound, m, md, nullptr, 0, 0, true);
  EXPECT_EQ(md->RemoteDst, "127.0.0.1");
  EXPECT_EQ(m->Get(t->ID()), t);
  // No layer: the tracker names the connection, which keeps the tracker.
  EXPECT_EQ(t->Conn(), s.outbound);
  EXPECT_EQ(t->Chains(), (constant::Chain{"node", "group"}));
  EXPECT_EQ(t->RemoteDestination(), "127.0.0.1");
  EXPECT_GE(t.use_count(), 2);

  RunOn(io.ex(), [&]() -> Task<int> {
    const std::string five = "hello", seven = "1234567", nine = "abcdefghi";
    auto as = [](const std::string& x) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()), x.size());
    };
    auto w = co_await s.outbound->WriteTo(as(five), s.peer_addr);
    EXPECT_EQ(w.n, 5u);
    std::uint8_t b[64];
    auto pr = co_await s.peer->ReadFrom(b);
    EXPECT_EQ(pr.n, 5u);

    (void)co_await s.peer->WriteTo(as(seven), s.local_addr);
    auto r = co_await s.outbound->ReadFrom(b);
    EXPECT_EQ(r.n, 7u);
    // The receive straight into a pooled buffer counts as well, once.
    (void)co_await s.peer->WriteTo(as(nine), s.local_addr);
    auto wr = co_await s.outbound->WaitReadFrom();
    EXPECT_EQ(wr.data.Len(), 9u);
    co_return 0;
  });
  EXPECT_EQ(t->Info()->UploadTotal.load(), 5);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 16);
  EXPECT_EQ(m->TotalTraffic(true), Pair(5, 16));

  // As the DNS dialer and the UDP path use it: a stream bound to one
  // address, whose hooks are the packet connection's.
  auto bound = net::NewBindPacketConn(s.outbound, s.peer_addr);
  EXPECT_EQ(&bound->Hooks(), &s.local->Hooks());
  EXPECT_EQ(bound->Chains(), (constant::Chain{"node", "group"}));
  RunOn(io.ex(), [&]() -> Task<int> {
    const std::uint8_t eleven[11] = {};
    auto w = co_await bound->Write(eleven);
    EXPECT_EQ(w.n, 11u);
    std::uint8_t b[64];
    auto pr = co_await s.peer->ReadFrom(b);
    EXPECT_EQ(pr.n, 11u);
    const std::uint8_t thirteen[13] = {};
    (void)co_await s.peer->WriteTo(thirteen, s.local_addr);
    auto r = co_await bound->Read(b);
    EXPECT_EQ(r.n, 13u);
    co_return 0;
  });
  EXPECT_EQ(t->Info()->UploadTotal.load(), 16);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 29);
  EXPECT_EQ(m->Total(), Pair(16, 29));

  EXPECT_TRUE(t->Close());
  EXPECT_EQ(m->Get(t->ID()), nullptr);
  EXPECT_EQ(s.outbound->closes(), 1);
  (void)s.peer->Close();
}

// The session leaves the table when its socket closes, through whichever
// layer, or when the connection is dropped unclosed; the tracker goes with
// the connection.
TEST(UdpTracker, LeavesWhenTheConnectionCloses) {
  for (const char* how : {"outbound closed", "socket closed", "bound stream closed", "dropped"}) {
    SCOPED_TRACE(how);
    IoThread io;
    auto m = NewManager();
    auto s = udp_setup(io, {"node"});
    std::weak_ptr<udpTracker> weak = NewUDPTracker(s.outbound, m, nullptr, nullptr, 0, 0, true);
    ASSERT_FALSE(weak.expired());
    const auto id = weak.lock()->ID();
    ASSERT_NE(m->Get(id), nullptr);
    const std::string_view h = how;
    if (h == "outbound closed") {
      EXPECT_TRUE(s.outbound->Close());
    } else if (h == "socket closed") {
      EXPECT_TRUE(s.local->Close());
    } else if (h == "bound stream closed") {
      EXPECT_TRUE(net::NewBindPacketConn(s.outbound, s.peer_addr)->Close());
    } else {
      s.outbound.reset();
      s.local.reset();
      EXPECT_TRUE(weak.expired());
    }
    EXPECT_EQ(m->Get(id), nullptr);
    EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
    (void)s.peer->Close();
  }
}

TEST(UdpTracker, WithoutPushAndDirect) {
  struct Case {
    constant::Chain chain;
    bool push;
    Pair total, proxied;
  };
  const Case cases[] = {
      {{"DIRECT", "g"}, true, {3, 4}, {0, 0}},
      {{"node"}, false, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    IoThread io;
    auto m = NewManager();
    auto s = udp_setup(io, c.chain);
    auto t = NewUDPTracker(s.outbound, m, nullptr, nullptr, 3, 4, c.push);
    EXPECT_EQ(t->Info()->UploadTotal.load(), 3);
    EXPECT_EQ(t->Info()->DownloadTotal.load(), 4);
    EXPECT_EQ(m->Total(), c.total);
    EXPECT_EQ(m->TotalTraffic(true), c.proxied);
    nlohmann::ordered_json j;
    to_json(j, *t);
    EXPECT_EQ(j["metadata"], nullptr);
    EXPECT_EQ(j["chains"], nlohmann::ordered_json(static_cast<const std::vector<std::string>&>(c.chain)));
    (void)t->Close();
    (void)s.peer->Close();
  }
}

}  // namespace
}  // namespace drovane::statistic
