// The datagram road against socat echo servers on loopback, through the
// real DIRECT outbound: sessions by client address, one routing decision per
// session, sources restored to what the client addressed, idle expiry, and
// every datagram released exactly once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/buf/buf.h"
#include "common/net/socket.h"
#include "component/nat/nat.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "component/sniffer/testdata/quic_vectors.h"
#include "testing/peer.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testutil.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
namespace kt = kalvento::testing;
namespace asio = boost::asio;

// What an inbound does with its datagrams, shared by all its packets: replies
// go to the client from the inbound's own socket, and each reply's presented
// source is recorded with its payload.
struct Inbound {
  std::shared_ptr<net::UdpConn> sock;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;  // payload, source
  std::atomic<int> made{0}, dropped{0}, twice{0};
  // When set, the first reply waits until burstSent: the rest of a burst is
  // then queued in the outbound socket and comes back in runs.
  std::atomic<bool> holdFirstReply{false}, burstSent{false};
  std::atomic<int> batches{0};
  std::atomic<std::size_t> longestRun{0};
  // When set, the next refuseReplies replies fail with refuseWith unsent.
  Error refuseWith;
  std::atomic<int> refuseReplies{0}, refused{0};

  std::vector<std::pair<std::string, std::string>> Replies() {
    std::lock_guard lk(mu);
    return replies;
  }
};

class TestPacket final : public constant::UDPPacket {
 public:
  // pinned: the payload sits in a whole 16 KiB receive buffer, as an inbound
  // that reads into one and hands it on leaves it. idle: the inbound's own
  // session timeout (zero: the road's).
  TestPacket(std::shared_ptr<Inbound> in, net::AddrPtr client, const std::string& payload, bool pinned = false,
             std::chrono::milliseconds idle = {})
      : in_(std::move(in)), client_(std::move(client)),
        buf_(pinned ? buf::Buffer::NewPacket() : buf::Buffer::New(payload.size() + 1)), pinned_(pinned), idle_(idle) {
    (void)buf_.WriteString(payload);
    in_->made++;
  }
  std::span<const std::uint8_t> Data() const override { return buf_.Bytes(); }
  std::size_t Footprint() const override { return pinned_ ? buf_.Cap() : buf_.Len(); }
  std::chrono::milliseconds IdleTimeout() const override { return idle_; }
  void Drop() override {
    if (dropped_.exchange(true)) in_->twice++;
    in_->dropped++;
    buf_.Release();
  }
  net::AddrPtr LocalAddr() const override { return client_; }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    auto in = in_;
    if (in->refuseReplies.fetch_sub(1) > 0) {
      in->refused++;
      co_return net::IoResult{0, in->refuseWith};
    }
    if (in->holdFirstReply.exchange(false)) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 10000 && !in->burstSent.load(); i++) {
        t.expires_after(1ms);
        (void)co_await t.async_wait(kAwaitTuple);
      }
    }
    record(b, addr);
    co_return co_await in->sock->WriteTo(b, client_);
  }
  Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                     net::AddrPtr addr) override {
    auto in = in_;
    in->batches++;
    std::size_t longest = in->longestRun.load();
    while (payloads.size() > longest && !in->longestRun.compare_exchange_weak(longest, payloads.size())) {
    }
    for (const auto& b : payloads) record(b, addr);
    co_return co_await in->sock->WriteBatchTo(payloads, client_);
  }

 private:
  void record(std::span<const std::uint8_t> b, const net::AddrPtr& addr) {
    std::lock_guard lk(in_->mu);
    in_->replies.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
                              addr ? addr->String() : "<nil>");
  }

  std::shared_ptr<Inbound> in_;
  net::AddrPtr client_;
  buf::Buffer buf_;
  const bool pinned_;
  const std::chrono::milliseconds idle_;
  std::atomic<bool> dropped_{false};
};

// The process's resident memory.
std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  f >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A DIRECT whose packet dials wait until released, or fail when told.
class GatedDirect final : public kalvento::testing::FakeProxyBase {
 public:
  GatedDirect() : direct_(adapter::NewProxy(outbound::NewDirect())) {}
  std::atomic<bool> hold{false};
  Error fail;
  std::atomic<int> dials{0};

  std::string Name() const override { return "DIRECT"; }
  bool SupportUDP() const override { return true; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  std::vector<constant::Metadata> Dialed() {
    std::lock_guard lk(mu_);
    return dialed_;
  }
  // The thread each dial began on (the session's), by the client port.
  std::map<std::uint16_t, std::thread::id> DialThreads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  // The packet source each dial's context named, by the client port.
  std::map<std::uint16_t, std::optional<Executor>> DialSources() {
    std::lock_guard lk(mu_);
    return sources_;
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      dialed_.push_back(*m);
      threads_[m->SrcPort] = std::this_thread::get_id();
      auto source = ctx->Value(constant::kPacketSourceKey);
      sources_[m->SrcPort] = source ? std::optional<Executor>(*source) : std::nullopt;
    }
    dials++;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (hold.load()) {
      t.expires_after(2ms);
      (void)co_await t.async_wait(kAwaitTuple);
    }
    if (fail) co_return Fail(fail);
    co_return co_await direct_->ListenPacketContext(std::move(ctx), std::move(m));
  }

 private:
  std::shared_ptr<constant::Proxy> direct_;
  std::mutex mu_;
  std::vector<constant::Metadata> dialed_;
  std::map<std::uint16_t, std::thread::id> threads_;
  std::map<std::uint16_t, std::optional<Executor>> sources_;
};

// A clock the test moves by hand; a waiter looks at it every millisecond.
class ManualClock final : public UDPClock {
 public:
  net::Deadline Now() const override { return net::Deadline(net::Clock::duration(now_.load())); }
  Task<void> WaitUntil(net::Deadline at, const bool& stop) override {
    waitingFor_.store(at.time_since_epoch().count());
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!stop && Now() < at) {
      t.expires_after(1ms);
      (void)co_await t.async_wait(kAwaitTuple);
    }
  }
  void Advance(net::Clock::duration d) { now_.fetch_add(d.count()); }
  // The time the last wait began waiting for (the epoch before any).
  net::Deadline WaitingFor() const { return net::Deadline(net::Clock::duration(waitingFor_.load())); }

 private:
  std::atomic<net::Clock::rep> now_{net::Clock::now().time_since_epoch().count()};
  std::atomic<net::Clock::rep> waitingFor_{0};
};

class UdpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy = std::make_shared<GatedDirect>();
    rule = Always("DIRECT");
    Reset({{"DIRECT", proxy}, {"GLOBAL", proxy}}, {rule});
    auto enhancer = std::make_shared<FakeEnhancer>();
    enhancer->fakes = {fake1, fake2, netip::Addr::MustParse("198.18.0.3")};
    enhancer->hosts = {{fake1, "one.test"}, {fake2, "two.test"}};
    resolver::SetDefaultEnhancer(enhancer);
    auto r = std::make_shared<FakeResolver>();
    r->answers = {{"one.test", netip::Addr::MustParse("127.0.0.1")},
                  {"two.test", netip::Addr::MustParse("::1")},
                  {"example.com", netip::Addr::MustParse("127.0.0.1")}};
    resolver::SetDefaultResolver(r);
    resolver::SetDirectHostResolver(r);

    SetUDPTimeout(300ms);
    in = std::make_shared<Inbound>();
    in->sock = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    key = client->LocalAddr()->String();
  }
  void TearDown() override {
    // Every session ends (the short idle time) and every datagram was
    // released exactly once.
    EXPECT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
    EXPECT_TRUE(Eventually([&] { return in->dropped.load() == in->made.load(); }, 10s))
        << in->dropped.load() << " of " << in->made.load();
    EXPECT_EQ(in->twice.load(), 0);
    SetUDPClock(nullptr);
    (void)in->sock->Close();
    (void)client->Close();
    SetUDPTimeout(60s);
    SetUDPQueueBytes(kUDPWorkerQueueBytes, kUDPSessionQueueBytes, kUDPTotalQueueBytes);
    Reset();
  }

  // A socat echo server; one child per datagram keeps the datagrams apart.
  std::unique_ptr<kt::Peer> StartEcho(const std::string& host, std::uint16_t& port) {
    port = kt::FreePort(kt::Proto::UDP, host);
    std::string why;
    const std::string family = host.find(':') == std::string::npos ? "UDP4" : "UDP6";
    const std::string bind = host.find(':') == std::string::npos ? host : "[" + host + "]";
    auto peer = kt::Peer::Start(
        {"socat", "-T2", family + "-RECVFROM:" + std::to_string(port) + ",bind=" + bind + ",reuseaddr,fork", "PIPE"},
        &why);
    EXPECT_TRUE(peer) << why;
    if (peer) {
      EXPECT_TRUE(kt::WaitPort(peer->pid(), kt::Proto::UDP, port)) << peer->Output();
    }
    return peer;
  }

  void Send(const netip::Addr& dst, std::uint16_t port, const std::vector<std::uint8_t>& payload) {
    Send(dst, port, std::string(payload.begin(), payload.end()));
  }
  void Send(const netip::Addr& dst, std::uint16_t port, const std::string& payload) {
    SendFrom(client->LocalAddr(), dst, port, std::make_shared<TestPacket>(in, client->LocalAddr(), payload));
  }
  void SendFrom(const net::AddrPtr& from, const netip::Addr& dst, std::uint16_t port,
                std::shared_ptr<TestPacket> packet) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::Socks5;
    m->SrcIP = netip::Addr::MustParse("127.0.0.1");
    m->SrcPort = from->AddrPort()->Port();
    m->DstIP = dst;
    m->DstPort = port;
    Tunnel()->HandleUDPPacket(std::move(packet), std::move(m));
  }

  // The payloads that reached the client, in order of arrival.
  std::vector<std::string> Receive(std::size_t n) {
    return RunOn(ex, [&]() -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      std::uint8_t b[2048];
      (void)client->SetReadDeadline(net::Clock::now() + 10s);
      while (out.size() < n) {
        auto r = co_await client->ReadFrom(b);
        if (r.err) break;
        out.emplace_back(reinterpret_cast<char*>(b), r.n);
      }
      co_return out;
    });
  }

  // One datagram "x" from `from` handed in on io thread t, as its reader
  // hands one in; the id of that thread.
  std::thread::id SendOnIoThread(std::size_t t, const std::shared_ptr<netip::UDPAddr>& from, const netip::Addr& dst,
                                 std::uint16_t port) {
    return RunOn(io_pool().at(t), [&]() -> Task<std::thread::id> {
      SendFrom(from, dst, port, std::make_shared<TestPacket>(in, from, "x"));
      co_return std::this_thread::get_id();
    });
  }

  bool SessionExists() {
    return Tunnel()->NatTable().GetOrCreate(key, [] { return constant::PacketSenderPtr(); }).first != nullptr;
  }
  std::size_t Tracked() { return statistic::DefaultManager()->Snapshot().Connections.size(); }

  const netip::Addr fake1 = netip::Addr::MustParse("198.18.0.1");
  const netip::Addr fake2 = netip::Addr::MustParse("198.18.0.2");
  Executor ex = io_pool().next();
  std::shared_ptr<GatedDirect> proxy;
  std::shared_ptr<FakeRule> rule;
  std::shared_ptr<Inbound> in;
  std::shared_ptr<net::UdpConn> client;
  std::string key;
};

// One client port talks to a server on 127.0.0.1 and one on ::1 through fake
// addresses: one session, routed once, one outbound socket for both
// families, and every reply presented as coming from the fake address the
// client used.
TEST_F(UdpRoad, TwoServersShareTheSessionAndRepliesKeepTheirSource) {
  REQUIRE_PROGRAMS("socat");
  SetUDPTimeout(1s);
  std::uint16_t p1 = 0, p2 = 0;
  auto s1 = StartEcho("127.0.0.1", p1);
  auto s2 = StartEcho("::1", p2);
  ASSERT_TRUE(s1 && s2);
  for (int i = 0; i < 3; i++) {
    Send(fake1, p1, "one-" + std::to_string(i));
    Send(fake2, p2, "two-" + std::to_string(i));
  }
  auto got = Receive(6);
  ASSERT_EQ(got.size(), 6u);
  std::map<std::string, std::string> sourceOf;
  for (const auto& [payload, source] : in->Replies()) sourceOf[payload] = source;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sourceOf["one-" + std::to_string(i)], "198.18.0.1:" + std::to_string(p1));
    EXPECT_EQ(sourceOf["two-" + std::to_string(i)], "198.18.0.2:" + std::to_string(p2));
  }
  EXPECT_EQ(rule->Calls(), 1);
  EXPECT_EQ(proxy->dials.load(), 1);
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(Tracked(), 1u);
}

// A burst of replies that waits in the outbound socket comes back in runs,
// each written back with one call: in order, every one of them, and each
// presented as coming from the fake address the client used.
TEST_F(UdpRoad, ABurstOfRepliesComesBackInRunsInOrderFromTheRestoredSource) {
  constexpr int kBurst = 64;
  auto server = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server->LocalAddr()->AddrPort()->Port();
  in->holdFirstReply = true;
  Send(fake1, port, "go");
  const bool burst = RunOn(ex, [&]() -> Task<bool> {
    std::uint8_t b[64];
    (void)server->SetReadDeadline(net::Clock::now() + 10s);
    auto r = co_await server->ReadFrom(b);
    if (r.err || std::string(reinterpret_cast<char*>(b), r.n) != "go") co_return false;
    for (int i = 0; i < kBurst; i++) {
      const auto payload = "r-" + std::to_string(i);
      auto w = co_await server->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size()),
                                        r.addr);
      if (w.err) co_return false;
    }
    co_return true;
  });
  in->burstSent = true;
  ASSERT_TRUE(burst);
  auto got = Receive(kBurst);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
  const auto replies = in->Replies();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; i++) {
    EXPECT_EQ(got[i], "r-" + std::to_string(i));
    EXPECT_EQ(replies[i].first, "r-" + std::to_string(i));
    EXPECT_EQ(replies[i].second, "198.18.0.1:" + std::to_string(port));
  }
  EXPECT_GT(in->batches.load(), 0);
  EXPECT_GT(in->longestRun.load(), 1u);
  (void)server->Close();
}

// The road keeps a session in the NAT table it was handed, never in the
// process-wide engine's: a second engine's datagrams live in its own table.
TEST_F(UdpRoad, SessionsLiveInTheTableTheRoadWasGiven) {
  REQUIRE_PROGRAMS("socat");
  std::uint16_t p1 = 0;
  auto s1 = StartEcho("127.0.0.1", p1);
  ASSERT_TRUE(s1);
  // Outlives the session: the test waits for it to leave.
  static nat::Table own;
  auto ownHas = [&] { return own.GetOrCreate(key, [] { return constant::PacketSenderPtr(); }).first != nullptr; };
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::Socks5;
  m->SrcIP = netip::Addr::MustParse("127.0.0.1");
  m->SrcPort = client->LocalAddr()->AddrPort()->Port();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = p1;
  HandleUDPPacketIn(own, std::make_shared<TestPacket>(in, client->LocalAddr(), "own table"), m);
  ASSERT_EQ(Receive(1), std::vector<std::string>{"own table"});
  EXPECT_TRUE(ownHas());
  EXPECT_FALSE(SessionExists());
  // The idle timeout ends it there.
  EXPECT_TRUE(Eventually([&] { return !ownHas(); }, 10s));
}

// Idle expiry by the road's clock, moved by hand: a datagram either way
// keeps the session, a silence of the whole timeout ends it (it leaves the
// NAT table and the statistics), and the next datagram from the same port
// is routed afresh. Nothing waits for the timeout in real time.
TEST_F(UdpRoad, IdleSessionLeavesAndTheNextDatagramRoutesAgain) {
  REQUIRE_PROGRAMS("socat");
  auto clock = std::make_shared<ManualClock>();
  SetUDPClock(clock);
  SetUDPTimeout(60s);
  std::uint16_t p1 = 0;
  auto s1 = StartEcho("127.0.0.1", p1);
  ASSERT_TRUE(s1);
  Send(fake1, p1, "first");
  ASSERT_EQ(Receive(1), std::vector<std::string>{"first"});
  // The watch looks at the clock every millisecond: a fifth of a second is
  // ample for it to end a session it should end.
  const auto settle = [] { std::this_thread::sleep_for(200ms); };
  clock->Advance(59s);
  settle();
  EXPECT_TRUE(SessionExists());
  Send(fake1, p1, "again");
  ASSERT_EQ(Receive(1), std::vector<std::string>{"again"});
  // 118 s after the session began, 59 s after its last datagram.
  clock->Advance(59s);
  settle();
  EXPECT_TRUE(SessionExists());
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return !SessionExists() && Tracked() == 0; }, 10s));
  EXPECT_EQ(rule->Calls(), 1);
  Send(fake1, p1, "second");
  ASSERT_EQ(Receive(1), std::vector<std::string>{"second"});
  EXPECT_EQ(rule->Calls(), 2);
  EXPECT_EQ(proxy->dials.load(), 2);
  clock->Advance(61s);
}

// A reply the way back refuses for a full buffer (ENOBUFS) is dropped and
// the session goes on; any other failure of the way back ends the session,
// and the next datagram routes and dials again.
TEST_F(UdpRoad, AReplyDroppedForAFullBufferKeepsTheSessionAndAFailureEndsIt) {
  SetUDPTimeout(3s);
  auto server = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server->LocalAddr()->AddrPort()->Port();
  // The server answers each datagram with "re-" and it; the sender's address.
  auto answer = [&](const std::string& want) {
    return RunOn(ex, [&]() -> Task<std::string> {
      std::uint8_t b[64];
      (void)server->SetReadDeadline(net::Clock::now() + 10s);
      auto r = co_await server->ReadFrom(b);
      if (r.err) co_return "read: " + r.err.text();
      const std::string got(reinterpret_cast<char*>(b), r.n);
      if (got != want) co_return "got " + got;
      const std::string reply = "re-" + got;
      (void)co_await server->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                                     r.addr);
      co_return r.addr->String();
    });
  };
  struct Row {
    Error err;
    bool goesOn;
  };
  const Row rows[] = {{Error::FromErrno(ENOBUFS), true}, {Error::FromErrno(EPIPE), false}, {kClosed, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err.text());
    ASSERT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
    proxy->dials = 0;
    in->refused = 0;
    in->refuseWith = row.err;
    in->refuseReplies = 1;
    Send(fake1, port, "one");
    const std::string first = answer("one");
    ASSERT_TRUE(Eventually([&] { return in->refused.load() == 1; }, 10s)) << first;
    if (!row.goesOn) {
      ASSERT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
    }
    Send(fake1, port, "second");
    const std::string second = answer("second");
    EXPECT_EQ(Receive(1), std::vector<std::string>{"re-second"});
    // The same session writes from the same outbound socket.
    EXPECT_EQ(first == second, row.goesOn) << first << " then " << second;
    EXPECT_EQ(proxy->dials.load(), row.goesOn ? 1 : 2);
    SetUDPTimeout(300ms);
    ASSERT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
    SetUDPTimeout(3s);
  }
  in->refuseReplies = 0;
  (void)server->Close();
}

// While the dial waits, the session queues datagrams up to its byte limit
// and drops the rest at once; once the outbound exists the queued ones leave
// in order (a socat sink writes them to a file in the order it receives
// them). The limit is in bytes, not datagrams: a small datagram still fits
// in what the large ones left over.
TEST_F(UdpRoad, SlowDialQueuesInOrderAndDropsTheOverflow) {
  REQUIRE_PROGRAMS("socat");
  constexpr std::size_t kPayload = 1000;
  constexpr int kFit = 40;
  constexpr std::size_t kLeft = 300;
  SetUDPQueueBytes(kUDPWorkerQueueBytes, kFit * (kPayload + kUDPDatagramCharge) + kLeft);
  const std::uint16_t port = kt::FreePort(kt::Proto::UDP);
  const std::string path = ::testing::TempDir() + "udp-sink-" + std::to_string(port);
  std::string why;
  auto sink = kt::Peer::Start({"socat", "-u", "UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1",
                               "CREATE:" + path}, &why);
  ASSERT_TRUE(sink) << why;
  ASSERT_TRUE(kt::WaitPort(sink->pid(), kt::Proto::UDP, port)) << sink->Output();
  proxy->hold = true;
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; i++) {
    std::string line = std::to_string(i);
    line.resize(kPayload - 1, 'x');
    Send(fake1, port, line + "\n");
  }
  // Everything beyond what the session queue holds is released while the dial waits.
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == kSent - kFit; }, 10s)) << in->dropped.load();
  // Smaller than what is left of the limit: queued behind the others.
  Send(fake1, port, std::to_string(kSent) + "\n");
  // The worker may still be handing over the last one: wait for a still count.
  int before = -1;
  ASSERT_TRUE(Eventually([&] {
    const int now = in->dropped.load();
    const bool still = now == before;
    before = now;
    std::this_thread::sleep_for(50ms);
    return still;
  }, 10s));
  const int waiting = kSent + 1 - in->dropped.load();
  EXPECT_EQ(waiting, kFit + 1);
  proxy->hold = false;
  std::vector<int> got;
  ASSERT_TRUE(Eventually([&] {
    got.clear();
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) got.push_back(std::stoi(line));
    return got.size() == static_cast<std::size_t>(waiting);
  }, 10s)) << got.size() << " of " << waiting;
  for (std::size_t i = 1; i < got.size(); i++) EXPECT_LT(got[i - 1], got[i]);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kSent);
  std::remove(path.c_str());
}

// A failed dial ends the session at once and releases what it had queued;
// the next datagram tries the whole routing again. The session's queue holds
// exactly five datagrams, so the sixth one's drop shows that all five are
// queued behind the held dial (one worker hands them over in order).
TEST_F(UdpRoad, FailedDialRemovesTheSession) {
  SetUDPQueueBytes(kUDPWorkerQueueBytes, 5 * (1 + kUDPDatagramCharge));
  proxy->fail = resolver::kIPNotFound;
  proxy->hold = true;
  for (int i = 0; i < 6; i++) Send(fake1, 9, "x");
  ASSERT_TRUE(Eventually([&] { return proxy->dials.load() == 1 && in->dropped.load() == 1; }, 10s));
  proxy->hold = false;
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == 6 && !SessionExists(); }, 10s));
  EXPECT_EQ(proxy->dials.load(), 1);
  Send(fake1, 9, "y");
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == 7 && !SessionExists(); }, 10s));
  EXPECT_EQ(proxy->dials.load(), 2);
  EXPECT_EQ(rule->Calls(), 2);
}

// The gate and the checks release datagrams without making a session.
TEST_F(UdpRoad, GateAndChecksDropWithoutASession) {
  OnSuspend();
  Send(fake1, 9, "suspended");
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == 1; }));
  OnRunning();
  // A fake address the enhancer has no name for fails the pre-handling check.
  Send(netip::Addr::MustParse("198.18.0.3"), 9, "unknown fake");
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == 2; }));
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  Tunnel()->HandleUDPPacket(std::make_shared<TestPacket>(in, client->LocalAddr(), "no destination"), m);
  ASSERT_TRUE(Eventually([&] { return in->dropped.load() == 3; }));
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(proxy->dials.load(), 0);
}

// With the QUIC sniffer on, a session to port 443 is routed by the server
// name of its client Initial; one to another port keeps its address.
TEST_F(UdpRoad, QuicSessionIsRoutedByItsServerName) {
  sniffer::Config config;
  config.Enable = true;
  config.ParsePureIp = true;
  config.Sniffers[constant::sniffer::Type::QUIC] = {true, {}};
  auto [dispatcher, err] = sniffer::NewDispatcher(config);
  ASSERT_FALSE(err);
  UpdateSniffer(dispatcher);
  resolver::SetDefaultEnhancer(nullptr);
  const auto server = netip::Addr::MustParse("127.0.0.9");
  Send(server, 443, sniffer::testdata::kRfc9001ClientInitial);
  ASSERT_TRUE(Eventually([&] { return proxy->dials.load() == 1; }));
  auto dialed = proxy->Dialed();
  EXPECT_EQ(dialed[0].Host, "example.com");
  EXPECT_EQ(dialed[0].SniffHost, "example.com");
  ASSERT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
  Send(server, 8443, sniffer::testdata::kRfc9001ClientInitial);
  ASSERT_TRUE(Eventually([&] { return proxy->dials.load() == 2; }));
  dialed = proxy->Dialed();
  EXPECT_EQ(dialed[1].Host, "");
  EXPECT_EQ(dialed[1].DstIP, server);
}

// An inbound's own session timeout takes the place of the road's: the
// session ends after the inbound's silence, by the hand-moved clock, counted
// from the datagram's arrival however late the session gets to send it.
TEST_F(UdpRoad, AnInboundsIdleTimeoutEndsItsSession) {
  auto clock = std::make_shared<ManualClock>();
  SetUDPClock(clock);
  SetUDPTimeout(60s);
  const auto start = clock->Now();
  auto server = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server->LocalAddr()->AddrPort()->Port();
  SendFrom(client->LocalAddr(), netip::Addr::MustParse("127.0.0.1"), port,
           std::make_shared<TestPacket>(in, client->LocalAddr(), "hello", false, 5s));
  const bool arrived = RunOn(ex, [&]() -> Task<bool> {
    std::uint8_t b[64];
    (void)server->SetReadDeadline(net::Clock::now() + 10s);
    co_return !(co_await server->ReadFrom(b)).err;
  });
  ASSERT_TRUE(arrived);
  // The watch waits for the end of the inbound's 5 s from the session's
  // first activity: until then no move of the clock short of it can end it.
  ASSERT_TRUE(Eventually([&] { return clock->WaitingFor() == start + 5s; }, 10s))
      << (clock->WaitingFor() - start).count();
  clock->Advance(4s);
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(clock->WaitingFor(), start + 5s);
  clock->Advance(2s);
  EXPECT_TRUE(Eventually([&] { return !SessionExists(); }, 10s));
  (void)server->Close();
}

// 100,000 one-byte datagrams from 1,000 client ports against a dial that
// does not end, each pinning a 16 KiB receive buffer: the road keeps no more
// of them than its budget (64 MiB) holds and drops the rest at once, so the
// process grows by less than 192 MiB (the budget, and the objects around
// each datagram that it does not count). Charged by payload alone, all
// 100,000 would wait, 1.6 GB of buffers. The worker queues are opened wide
// so that the budget across sessions is what binds.
TEST_F(UdpRoad, AFloodFromManyPortsAgainstAStalledDialStaysWithinTheBudget) {
  constexpr int kPorts = 1000, kEach = 100;
  SetUDPQueueBytes(std::size_t{1} << 30, kUDPSessionQueueBytes, kUDPTotalQueueBytes);
  proxy->hold = true;
  const std::size_t before = residentBytes();
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  std::vector<net::AddrPtr> clients;
  for (int p = 0; p < kPorts; p++)
    clients.push_back(std::make_shared<netip::UDPAddr>(
        netip::AddrPort(dst, static_cast<std::uint16_t>(20000 + p))));
  std::size_t most = 0;
  for (int i = 0; i < kEach; i++) {
    for (int p = 0; p < kPorts; p++)
      SendFrom(clients[p], dst, 9, std::make_shared<TestPacket>(in, clients[p], "x", true));
    most = std::max(most, UDPBudgetUsed());
  }
  // Everything the road took is still waiting for the dial, or dropped.
  int held = -1;
  ASSERT_TRUE(Eventually([&] {
    const int now = in->made.load() - in->dropped.load();
    const bool still = now == held;
    held = now;
    std::this_thread::sleep_for(50ms);
    return still;
  }, 20s));
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  most = std::max(most, UDPBudgetUsed());
  EXPECT_LE(most, kUDPTotalQueueBytes);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and quarantine grow the process by their own
  // measure (409 MB under the thread sanitizer): there the budget above binds
  // and the figure is only recorded.
  EXPECT_LT(grown, std::size_t{192} << 20) << grown;
#endif
  RecordProperty("resident_growth_bytes", std::to_string(grown));
  RecordProperty("datagrams_held", held);
  EXPECT_GT(held, 1000);  // the budget binds, not a per-session limit
  EXPECT_LT(static_cast<std::size_t>(held), kUDPTotalQueueBytes / buf::kPacketSize);
  EXPECT_GT(UDPDrops().worker + UDPDrops().session, 0u);
  proxy->hold = false;
  // The sessions dial, send what they held and end with the short timeout.
  EXPECT_TRUE(Eventually([&] { return in->dropped.load() == in->made.load(); }, 30s));
  EXPECT_TRUE(Eventually([&] { return UDPBudgetUsed() == 0; }, 30s)) << UDPBudgetUsed();
}

// A session never runs on the io thread that handed its first datagram in:
// an inbound's reader under a flood never runs dry, and a session beside it
// got only what time the reader's runs left (its queue overflowed with most
// of the flow). Eight new client ports from each io thread in turn.
TEST_F(UdpRoad, ASessionRunsOffTheThreadThatHandedItsFirstDatagramIn) {
  constexpr int kEach = 8;
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  const std::uint16_t nobody = kt::FreePort(kt::Proto::UDP);
  std::map<std::uint16_t, std::thread::id> readers;
  std::uint16_t port = 21000;
  for (std::size_t t = 0; t < io_pool().size(); t++) {
    for (int i = 0; i < kEach; i++, port++) {
      readers[port] = SendOnIoThread(t, std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, port)), dst, nobody);
    }
  }
  ASSERT_TRUE(Eventually([&] { return proxy->DialThreads().size() == readers.size(); }, 10s))
      << proxy->DialThreads().size() << " of " << readers.size();
  int beside = 0;
  for (const auto& [p, session] : proxy->DialThreads()) beside += session == readers.at(p);
  EXPECT_EQ(beside, 0) << "of " << readers.size() << " sessions on " << io_pool().size() << " io threads";
}

// A session's dial is told which io thread handed its first datagram in
// (an outbound may run its connection there); a datagram from a thread
// outside the pool names none. Four client ports from each io thread in
// turn, and four from the test's own thread.
TEST_F(UdpRoad, ASessionsDialIsToldTheIoThreadThatHandedItsFirstDatagramIn) {
  constexpr int kEach = 4;
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  const std::uint16_t nobody = kt::FreePort(kt::Proto::UDP);
  std::map<std::uint16_t, std::optional<Executor>> want;
  std::uint16_t port = 23000;
  for (std::size_t t = 0; t < io_pool().size(); t++) {
    for (int i = 0; i < kEach; i++, port++) {
      (void)SendOnIoThread(t, std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, port)), dst, nobody);
      want[port] = io_pool().at(t);
    }
  }
  for (int i = 0; i < kEach; i++, port++) {
    const auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, port));
    SendFrom(from, dst, nobody, std::make_shared<TestPacket>(in, from, "x"));
    want[port] = std::nullopt;
  }
  ASSERT_TRUE(Eventually([&] { return proxy->DialSources().size() == want.size(); }, 10s))
      << proxy->DialSources().size() << " of " << want.size();
  const auto got = proxy->DialSources();
  for (const auto& [p, source] : want) {
    SCOPED_TRACE(p);
    ASSERT_EQ(got.at(p).has_value(), source.has_value());
    if (source) {
      EXPECT_TRUE(*got.at(p) == *source);
    }
  }
}

// A datagram handed in on an io thread whose worker has nothing queued is
// routed before the handing handler ends: its session exists when the call
// returns, with no turn of a worker's, and its datagrams leave in order.
TEST_F(UdpRoad, ADatagramHandedInOnAnIoThreadIsRoutedBeforeItsHandlerEnds) {
  auto server = *net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server->LocalAddr()->AddrPort()->Port();
  const bool routed = RunOn(ex, [&]() -> Task<bool> {
    for (int i = 0; i < 20; ++i) Send(fake1, port, "d" + std::to_string(i));
    co_return SessionExists();
  });
  EXPECT_TRUE(routed);
  const auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    std::uint8_t b[64];
    (void)server->SetReadDeadline(net::Clock::now() + 10s);
    while (out.size() < 20) {
      auto r = co_await server->ReadFrom(b);
      if (r.err) break;
      out.emplace_back(reinterpret_cast<char*>(b), r.n);
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "d" + std::to_string(i));
  EXPECT_EQ(proxy->dials.load(), 1);
  (void)server->Close();
}

// A plain UDP socket on loopback that the test reads itself, with no io
// thread of the pool involved.
class Target {
 public:
  Target() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int big = 4 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const timeval wait{10, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Target() { ::close(fd_); }
  // The next n payloads, fewer when none came for 10 s.
  std::vector<std::string> Receive(std::size_t n) {
    std::vector<std::string> out;
    char b[2048];
    while (out.size() < n) {
      const ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k < 0) break;
      out.emplace_back(b, static_cast<std::size_t>(k));
    }
    return out;
  }
  // What has arrived by now, without waiting.
  std::vector<std::string> ReceiveNow() {
    std::vector<std::string> out;
    char b[2048];
    for (;;) {
      const ssize_t k = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (k < 0) break;
      out.emplace_back(b, static_cast<std::size_t>(k));
    }
    return out;
  }
  std::uint16_t port = 0;

 private:
  int fd_;
};

// Once a session is dialled, a datagram that finds nothing queued leaves
// from the thread that handed it in: with the session's own thread held,
// the next ones still reach their target. They used to wait for that
// thread, one wake-up of it a datagram.
TEST_F(UdpRoad, ADialledSessionsDatagramsLeaveWhileItsThreadIsHeld) {
  SetUDPTimeout(2s);
  Target target;
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  // A client port of its own in every run: the target's.
  const std::uint16_t port = target.port;
  auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, port));
  auto sendOn = [&](std::size_t t, const std::string& payload) {
    RunOn(io_pool().at(t), [&]() -> Task<void> {
      SendFrom(from, dst, target.port, std::make_shared<TestPacket>(in, from, payload));
      co_return;
    });
  };
  sendOn(0, "first");
  ASSERT_EQ(target.Receive(1), std::vector<std::string>{"first"});
  const auto threads = proxy->DialThreads();
  ASSERT_EQ(threads.count(port), 1u);
  std::size_t session = io_pool().size();
  for (std::size_t t = 0; t < io_pool().size(); t++) {
    const auto id = RunOn(io_pool().at(t), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); });
    if (id == threads.at(port)) session = t;
  }
  ASSERT_LT(session, io_pool().size());
  ASSERT_NE(session, 0u);  // sessions run off their reader's thread
  std::promise<void> held, release;
  auto released = release.get_future().share();
  asio::post(io_pool().at(session), [&held, released] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  std::vector<std::string> want;
  for (int i = 0; i < 5; i++) {
    want.push_back("held-" + std::to_string(i));
    sendOn(0, want.back());
  }
  const auto got = target.Receive(want.size());
  release.set_value();
  EXPECT_EQ(got, want);
}

// The datagrams one handler on an io thread hands to a dialled session
// leave together once that handler is done, whole and in order: a short
// run not before, a long one in part while the handler still runs (what is
// held stays bounded).
TEST_F(UdpRoad, ARunHandedInByOneHandlerLeavesTogetherOnceItIsDone) {
  SetUDPTimeout(2s);
  Target target;
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, target.port));
  std::vector<std::string> want;
  auto sendRun = [&](int n) {
    return RunOn(io_pool().at(0), [&]() -> Task<std::vector<std::string>> {
      for (int i = 0; i < n; i++) {
        want.push_back("d" + std::to_string(want.size()));
        SendFrom(from, dst, target.port, std::make_shared<TestPacket>(in, from, want.back()));
      }
      co_return target.ReceiveNow();
    });
  };
  (void)sendRun(1);
  std::vector<std::string> got = target.Receive(1);
  ASSERT_EQ(got, want);
  for (const int n : {20, 200}) {
    SCOPED_TRACE(n);
    const auto during = sendRun(n);
    if (n == 20) {
      EXPECT_TRUE(during.empty()) << during.size();
    }
    got.insert(got.end(), during.begin(), during.end());
    const auto after = target.Receive(want.size() - got.size());
    got.insert(got.end(), after.begin(), after.end());
    EXPECT_EQ(got, want);
  }
}

// Datagrams queued while their session dials, and those handed in while its
// loop still writes them out, reach the target in the order they came: none
// sent straight from the handing thread overtakes one queued before it.
TEST_F(UdpRoad, DatagramsKeepTheirOrderFromTheQueueToTheDirectWay) {
  SetUDPTimeout(2s);
  Target target;
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort(dst, target.port));
  constexpr int kHeld = 64, kRuns = 40, kEach = 8;
  std::vector<std::string> want;
  auto sendRun = [&](int n) {
    RunOn(io_pool().at(0), [&]() -> Task<void> {
      for (int i = 0; i < n; i++) {
        want.push_back("d" + std::to_string(want.size()));
        SendFrom(from, dst, target.port, std::make_shared<TestPacket>(in, from, want.back()));
      }
      co_return;
    });
  };
  proxy->hold = true;
  sendRun(kHeld);
  ASSERT_TRUE(Eventually([&] { return proxy->dials.load() == 1; }));
  auto got = std::async(std::launch::async, [&] { return target.Receive(kHeld + kRuns * kEach); });
  proxy->hold = false;
  for (int r = 0; r < kRuns; r++) sendRun(kEach);
  EXPECT_EQ(got.get(), want);
}

// Notes the threads that asked whether an address is a fake one, by address:
// the road's worker asks it of every datagram's destination.
class CheckThreads final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return false; }
  std::optional<std::string> FindHostByIP(const netip::Addr&) const override { return std::nullopt; }
  Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const netip::Addr&, const std::string&) override {}
  bool IsExistFakeIP(const netip::Addr&) const override { return false; }
  bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
  bool IsFakeIP(const netip::Addr& ip) const override {
    std::lock_guard lk(mu_);
    asked_[ip].insert(std::this_thread::get_id());
    return false;
  }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
  std::set<std::thread::id> AskedOn(const netip::Addr& ip) const {
    std::lock_guard lk(mu_);
    auto it = asked_.find(ip);
    return it == asked_.end() ? std::set<std::thread::id>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<netip::Addr, std::set<std::thread::id>> asked_;
};

// A datagram handed in on an io thread is routed on that thread (only its
// session runs elsewhere): a worker on another thread had to be woken for
// nearly every datagram. Eight client ports from each io thread in turn, each
// to a destination of its own, whose check tells where its worker ran.
TEST_F(UdpRoad, ADatagramIsRoutedOnTheThreadThatHandedItIn) {
  auto checks = std::make_shared<CheckThreads>();
  resolver::SetDefaultEnhancer(checks);
  constexpr int kEach = 8;
  const std::uint16_t nobody = kt::FreePort(kt::Proto::UDP);
  std::map<netip::Addr, std::thread::id> readers;
  std::uint16_t port = 22000;
  int n = 0;
  for (std::size_t t = 0; t < io_pool().size(); t++) {
    for (int i = 0; i < kEach; i++, port++, n++) {
      const auto dst = netip::Addr::MustParse(fmt::format("127.0.{}.{}", 1 + n / 250, 1 + n % 250));
      auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), port));
      readers[dst] = SendOnIoThread(t, from, dst, nobody);
    }
  }
  ASSERT_TRUE(Eventually([&] { return proxy->DialThreads().size() == readers.size(); }, 10s))
      << proxy->DialThreads().size() << " of " << readers.size();
  int elsewhere = 0;
  for (const auto& [dst, reader] : readers) elsewhere += !checks->AskedOn(dst).contains(reader);
  EXPECT_EQ(elsewhere, 0) << "of " << readers.size() << " datagrams on " << io_pool().size() << " io threads";
}

TEST(UdpWorkers, AtLeastFourQueues) {
  EXPECT_EQ(UDPWorkerCount(), std::max<std::size_t>(4, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace drovane::tunnel
