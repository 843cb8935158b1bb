// Our client against our server over UDP on loopback.

#include <malloc.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "platform/quic/endpoint.h"
#include "platform/quic/receive_time.h"
#include "testing/netns_link.h"
#include "testing/quic_config.h"
#include "testing/udp_impair.h"

namespace platform::quic {
namespace {
// Blocks this thread has taken through operator new.
thread_local std::size_t g_news = 0;
}  // namespace
}  // namespace platform::quic

// Counted for the tests of what a stream costs the heap; the rest as the
// library's own.
void* operator new(std::size_t n) {
  ++platform::quic::g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Paired with it, so that a sanitizer sees malloc's blocks go back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::quic {
namespace {

namespace asio = boost::asio;

ConnectionConfig ClientCfg() { return kalvento::testing::QuicClientConfig("echo"); }
ConnectionConfig ServerCfg() { return kalvento::testing::QuicServerConfig("echo"); }

// Runs a coroutine on a fresh io_context to its end, bounded in time.
template <class T>
T RunIo(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(limit);
  // A task still running at the limit fails the test; waiting on it would hang.
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    return T{};
  }
  return f.get();
}

// Echoes every stream of every connection.
Task<void> EchoStream(StreamPtr s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await s->Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
}

Task<void> EchoConn(ConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream(true);
    if (!s) break;
    asio::co_spawn(c->executor(), EchoStream(*s), asio::detached);
  }
}

Task<void> EchoServer(std::shared_ptr<Server> srv) {
  for (;;) {
    auto c = co_await srv->Accept();
    if (!c) break;
    asio::co_spawn((*c)->executor(), EchoConn(*c), asio::detached);
  }
}

Task<Result<Bytes>> RoundTrip(ConnPtr c, Bytes data) {
  auto s = co_await c->OpenStreamSync(true);
  if (!s) co_return std::unexpected(s.error());
  // Writing and reading at once: an echo holds back what is not read.
  StreamPtr st = *s;
  asio::co_spawn(c->executor(), [](StreamPtr st, Bytes data) -> Task<void> {
    auto w = co_await st->Write(data);
    if (w) (void)st->CloseWrite();
  }(st, std::move(data)), asio::detached);
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

struct Loopback {
  asio::io_context io;
  std::shared_ptr<Server> server;
  DatagramPathPtr server_path, client_path;  // the last client's
  PeerAddress addr;
  explicit Loopback(ConnectionConfig cfg = ServerCfg()) {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    EXPECT_TRUE(path);
    server_path = *path;
    server = Server::Listen(*path, std::move(cfg));
    addr = server->LocalAddress();
    asio::co_spawn(io, EchoServer(server), asio::detached);
  }
  Task<Result<ConnPtr>> Connect(ConnectionConfig cfg = ClientCfg()) {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return std::unexpected(path.error());
    client_path = *path;
    co_return co_await Dial(*path, addr, std::move(cfg));
  }
};

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  std::mt19937 g(static_cast<std::uint32_t>(n));
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

TEST(QuicEndpoint, StreamsEchoOverLoopbackAndExportersAgree) {
  Loopback lb;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    EXPECT_EQ((*c)->Alpn(), "echo");
    const Bytes dgram = {1, 2, 3};
    auto sent = (*c)->SendDatagram(dgram);
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().code, kErrNoDatagrams);
    }
    const Bytes big = Pattern(8 * 1024 * 1024 + 3);
    auto got = co_await RoundTrip(*c, big);
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    EXPECT_TRUE(got && *got == big) << (got ? got->size() : 0);
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// A socket handed to UdpPath (a dialer's, say) gets the room for bursts
// that BindUdp's have: its buffers are raised as far as the kernel allows,
// and one made larger already is not lowered.
TEST(QuicEndpoint, UdpPathRaisesTheSocketsBuffersAndNeverLowersThem) {
  auto max_of = [](const char* file) {
    std::ifstream f(file);
    long v = 0;
    f >> v;
    return v;
  };
  const long rmem_max = max_of("/proc/sys/net/core/rmem_max"), wmem_max = max_of("/proc/sys/net/core/wmem_max");
  auto get = [](int fd, int option) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, option, &v, &len);
    return static_cast<long>(v);
  };
  asio::io_context io;
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const long rcv = get(fd, SO_RCVBUF), snd = get(fd, SO_SNDBUF);
    auto path = UdpPath(io.get_executor(), fd);
    // The kernel reports twice what was set, capped at its maximum.
    EXPECT_EQ(get(fd, SO_RCVBUF), std::max(rcv, 2 * std::min<long>(4 << 20, rmem_max)));
    EXPECT_EQ(get(fd, SO_SNDBUF), std::max(snd, 2 * std::min<long>(4 << 20, wmem_max)));
    path->Close();
  }
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Past the kernel's maximum only with the privilege to force it.
    const int big = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) == 0) {
      const long before = get(fd, SO_RCVBUF);
      auto path = UdpPath(io.get_executor(), fd);
      EXPECT_EQ(get(fd, SO_RCVBUF), before);
      path->Close();
    } else {
      ::close(fd);
    }
  }
}

// A kernel stamp is taken over only within its bounds; the read's own time
// serves otherwise (0).
TEST(QuicReceiveTime, AStampIsTakenOverOnlyWithinItsBounds) {
  const ClockPair at{5'000 * kMillisecond, 1'700'000'000'000'000'000};
  struct Case {
    const char* name;
    std::int64_t stamp;
    MonoTime want;
  };
  const Case cases[] = {
      {"none", 0, 0},
      {"30 ms before the read", at.real - 30 * kMillisecond, at.mono - 30 * kMillisecond},
      {"at the read", at.real, at.mono},
      {"just ahead, within the clocks' reading error", at.real + kMillisecond / 2, at.mono},
      {"ahead: the wall clock stepped back", at.real + 2 * kMillisecond, 0},
      {"at the age limit", at.real - kMaxReceiveAge, at.mono - kMaxReceiveAge},
      {"older: the wall clock stepped ahead", at.real - kMaxReceiveAge - 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReceiveTimeOf(c.stamp, at), c.want) << c.name;
  // The control message read: only the kernel's stamp, whole and well formed.
  struct Message {
    const char* name;
    int level, type;
    std::size_t len;
    timespec ts;
    bool is_stamp;
    std::int64_t stamp;
  };
  const Message messages[] = {
      {"a stamp", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec)), {1700, 5}, true, 1'700'000'000'005},
      {"another level", SOL_UDP, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec)), {1700, 5}, false, -1},
      {"another type", SOL_SOCKET, SCM_TIMESTAMP, CMSG_LEN(sizeof(timespec)), {1700, 5}, false, -1},
      {"cut short", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec) - 1), {1700, 5}, false, -1},
      {"nanoseconds out of range", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec)), {1700, 1'000'000'000},
       true, 0},
      {"before the epoch", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec)), {-1, 5}, true, 0},
  };
  for (const Message& m : messages) {
    alignas(cmsghdr) std::uint8_t buf[CMSG_SPACE(sizeof(timespec))] = {};
    auto* c = reinterpret_cast<cmsghdr*>(buf);
    c->cmsg_level = m.level;
    c->cmsg_type = m.type;
    c->cmsg_len = m.len;
    std::memcpy(CMSG_DATA(c), &m.ts, sizeof m.ts);
    std::int64_t stamp = -1;
    EXPECT_EQ(ReadStamp(c, stamp), m.is_stamp) << m.name;
    EXPECT_EQ(stamp, m.stamp) << m.name;
  }
  // The pair read now: the two clocks as the kernel and we read them.
  const MonoTime before = Now();
  const ClockPair now = ReadClocks();
  EXPECT_GE(now.mono, before);
  EXPECT_LE(now.mono, Now());
  timespec real;
  ::clock_gettime(CLOCK_REALTIME, &real);
  EXPECT_LE(now.real, ToNs(real));
}

// A datagram that waited in the socket before it was read carries the time
// it arrived, not the read's, with and without coalesced reads; a socket
// whose stamps are turned off gives none, and the read's time serves.
TEST(QuicEndpoint, ADatagramCarriesTheTimeItArrivedNotTheTimeItWasRead) {
  struct Case {
    const char* gro_off;
    bool stamps;
  };
  for (const Case& k : {Case{"", true}, Case{"true", true}, Case{"", false}, Case{"true", false}}) {
    ::setenv("DROVANE_QUIC_DISABLE_GRO", k.gro_off, 1);
    const std::string name = std::string("GRO ") + (*k.gro_off ? "off" : "on") + (k.stamps ? ", stamped" : ", unstamped");
    asio::io_context io;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto path = UdpPath(io.get_executor(), fd);
    if (!k.stamps) {
      const int off = 0;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof off), 0);
    }
    auto sender = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    ASSERT_TRUE(sender);
    struct Read {
      MonoTime sent = 0, queued = 0, received = 0;
      std::size_t len = 0;
    };
    // Three datagrams sent at once, found in the socket, read after `wait`.
    auto round = [&](std::chrono::milliseconds wait) -> Task<std::vector<Read>> {
      std::array<std::uint8_t, 1200> payload{};
      OutDatagram out[3];
      for (auto& o : out) o = {payload.data(), payload.size(), path->LocalAddress()};
      const MonoTime sent = Now();
      co_await (*sender)->Send(std::span<const OutDatagram>(out, 3));
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10'000), 1) << name;
      const MonoTime queued = Now();
      std::this_thread::sleep_for(wait);
      std::vector<Read> reads;
      while (reads.size() < 3) {
        InDatagram in[4];
        const std::size_t n = co_await path->Receive(std::span<InDatagram>(in, 4));
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) reads.push_back({sent, queued, in[i].received, in[i].len});
      }
      co_return reads;
    };
    bool ok = RunIo(io, [&]() -> Task<bool> {
      // The kernel starts stamping a little after the first socket asks
      // (its switch is flipped by deferred work), and stamps what came
      // before with the read's time: a few rounds until stamps are old.
      for (int i = 0; k.stamps && i < 200; ++i) {
        auto r = co_await round(std::chrono::milliseconds(2));
        if (!r.empty() && r.back().received && r.back().received <= r.back().queued + kMillisecond) break;
      }
      const auto reads = co_await round(std::chrono::milliseconds(30));
      EXPECT_EQ(reads.size(), 3u) << name;
      for (const Read& r : reads) {
        EXPECT_EQ(r.len, 1200u) << name;
        if (k.stamps) {
          // 1 ms: the clocks' reading error.
          EXPECT_GE(r.received, r.sent - kMillisecond) << name;
          EXPECT_LE(r.received, r.queued + kMillisecond) << name;
        } else {
          EXPECT_EQ(r.received, 0) << name;
        }
      }
      co_return true;
    }());
    EXPECT_TRUE(ok) << name;
    path->Close();
    (*sender)->Close();
  }
  ::unsetenv("DROVANE_QUIC_DISABLE_GRO");
}

// ReadReady takes what has arrived and never waits: nothing yet is 0, the
// bytes there come at once, and after the end it is 0 while Read says the
// end at once.
TEST(QuicEndpoint, ReadReadyTakesWhatHasArrivedWithoutWaiting) {
  Loopback lb;
  const std::string out = RunIo(lb.io, [&]() -> Task<std::string> {
    auto c = co_await lb.Connect();
    if (!c) co_return "dial: " + c.error().text;
    auto s = co_await (*c)->OpenStreamSync(true);
    if (!s) co_return "open: " + s.error().text;
    std::uint8_t buf[64];
    auto none = (*s)->ReadReady(buf);
    if (!none || *none != 0) co_return "before anything was sent: " + std::to_string(none.value_or(99));
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    if (!co_await (*s)->Write(hello)) co_return "write";
    // The echo comes in one packet: the first byte by Read, the rest there.
    auto first = co_await (*s)->Read(std::span(buf, 1));
    if (!first || *first != 1) co_return "first read";
    auto rest = (*s)->ReadReady(std::span(buf + 1, sizeof buf - 1));
    if (!rest || *rest != 4 || std::string(buf, buf + 5) != "hello") co_return "the rest";
    auto again = (*s)->ReadReady(buf);
    if (!again || *again != 0) co_return "taken twice";
    (void)(*s)->CloseWrite();
    auto end = co_await (*s)->Read(buf);
    if (!end || *end != 0) co_return "no end";
    auto after = (*s)->ReadReady(buf);
    if (!after || *after != 0) co_return "after the end";
    auto once = co_await (*s)->Read(buf);
    if (!once || *once != 0) co_return "the end read again";
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return "ok";
  }());
  EXPECT_EQ(out, "ok");
}

// Both ways at once through a lossy, slow, reordering relay.
TEST(QuicEndpoint, DataArrivesByteExactThroughLossDelayAndReordering) {
  Loopback lb;
  kalvento::testing::Impairment imp;
  imp.delay = std::chrono::milliseconds(25);  // 50 ms round trip
  imp.loss = 0.05;
  imp.reorder = 0.01;
  imp.duplicate = 0.01;
  imp.rate = 50'000'000;
  kalvento::testing::UdpImpairRelay relay(lb.addr.port(), imp, imp, 42);
  lb.addr = *PeerAddress::Parse("127.0.0.1", relay.port());
  const std::size_t kEach = 1024 * 1024;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    const Bytes data = Pattern(kEach);
    auto got = co_await RoundTrip(*c, data);  // the echo sends it back: both directions loaded
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    EXPECT_TRUE(got && *got == data);
    EXPECT_GT((*c)->Stats().packets_lost, 10u);
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }(), std::chrono::seconds(200));
  EXPECT_TRUE(ok);
  EXPECT_GT(relay.dropped(), 50u);
}

// The relay most tests here stand behind holds each datagram its delay and
// no less, and sleeps until the next is due: a thread spinning through the
// last millisecond of every wait took a core from the ends it relays for,
// and on a bench pinned to two cores bunched their acknowledgements.
TEST(UdpImpairRelay, DatagramsKeepTheirDelayAndTheRelaySleepsBetweenThem) {
  auto udp = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };
  const int target = udp(), sender = udp();
  kalvento::testing::Impairment imp;
  imp.delay = std::chrono::milliseconds(10);
  kalvento::testing::UdpImpairRelay relay(port_of(target), imp, imp, 7);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.port());
  // A steady flow, one datagram every 0.5 ms: always one due within the next millisecond.
  constexpr int kCount = 400;
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sent(kCount);
  const auto cpu_before = relay.cpu_time();
  const auto start = Clock::now();
  std::thread sending([&] {
    for (int i = 0; i < kCount; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(500));
      sent[static_cast<std::size_t>(i)] = Clock::now();
      ::sendto(sender, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  std::vector<Clock::time_point> arrived(kCount);
  int got = 0;
  for (int i; got < kCount && ::recv(target, &i, sizeof i, 0) == sizeof i; ++got) {
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kCount);
    arrived[static_cast<std::size_t>(i)] = Clock::now();
  }
  sending.join();
  const auto wall = Clock::now() - start;
  const auto cpu = relay.cpu_time() - cpu_before;
  ::close(target);
  ::close(sender);
  EXPECT_EQ(got, kCount);
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    if (arrived[i] != Clock::time_point{}) {
      EXPECT_GE(arrived[i] - sent[i], std::chrono::milliseconds(10)) << i;
    }
  }
  EXPECT_LT(cpu, wall / 2) << "the relay used " << cpu.count() / 1000 << " us of CPU in " << wall.count() / 1000
                           << " us";
}

// A burst that reaches the relay at one instant (a segmented send: every
// datagram of it has the kernel's one receive time) leaves it in the order
// it came, each its delay after it came in.
TEST(UdpImpairRelay, ABurstThatArrivesAtOnceLeavesInItsOrder) {
  asio::io_context io;
  auto target = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto sender = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(target && sender);
  kalvento::testing::Impairment imp;
  imp.delay = std::chrono::milliseconds(10);
  kalvento::testing::UdpImpairRelay relay((*target)->LocalAddress().port(), imp, imp, 7);
  const PeerAddress to = *PeerAddress::Parse("127.0.0.1", relay.port());
  constexpr int kRounds = 8, kBurst = 32;
  std::vector<int> order;
  bool ok = RunIo(io, [&]() -> Task<bool> {
    for (int r = 0; r < kRounds; ++r) {
      std::array<std::array<std::uint8_t, 1000>, kBurst> payload{};
      OutDatagram out[kBurst];
      for (int i = 0; i < kBurst; ++i) {
        const int n = r * kBurst + i;
        std::memcpy(payload[static_cast<std::size_t>(i)].data(), &n, sizeof n);
        out[i] = {payload[static_cast<std::size_t>(i)].data(), payload[static_cast<std::size_t>(i)].size(), to};
      }
      const MonoTime sent = Now();
      co_await (*sender)->Send(std::span<const OutDatagram>(out, kBurst));
      for (int got = 0; got < kBurst;) {
        InDatagram in[kBurst];
        const std::size_t k = co_await (*target)->Receive(std::span<InDatagram>(in, kBurst));
        if (k == 0) co_return false;
        for (std::size_t i = 0; i < k; ++i, ++got) {
          int n = -1;
          std::memcpy(&n, in[i].data, sizeof n);
          order.push_back(n);
          EXPECT_GE(Now() - sent, 10 * kMillisecond) << n;
        }
      }
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
  ASSERT_EQ(order.size(), std::size_t{kRounds * kBurst});
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
}

// A window that loss does not shrink. NewReno halves its window about
// once a round trip at 5 % loss and moves some 100 KiB/s at 50 ms: fifty
// mebibytes would take minutes. Held open, the same loss detection and
// retransmission carry the volume in seconds.
class FixedWindow final : public CongestionControl {
 public:
  bool CanSend(ByteCount in_flight) override { return in_flight < kWindow; }
  ByteCount GetCongestionWindow() override { return kWindow; }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(RTTStatsProvider*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return 0; }

 private:
  static constexpr ByteCount kWindow = 1 << 20;
};

// Fifty mebibytes each way (sent and echoed on one stream, both directions
// loaded at once) through 25 ms each way and 5 % loss.
TEST(QuicEndpoint, FiftyMebibytesEachWayArriveByteExactThroughFivePercentLoss) {
  asio::io_context io;
  auto sp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(sp);
  auto server = Server::Listen(*sp, ServerCfg());
  kalvento::testing::Impairment imp;
  imp.delay = std::chrono::milliseconds(25);
  imp.loss = 0.05;
  kalvento::testing::UdpImpairRelay relay(server->LocalAddress().port(), imp, imp, 50);
  ConnPtr at_server;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    at_server = *c;
    at_server->SetCongestionController(std::make_unique<FixedWindow>());
    co_await EchoConn(at_server);
  }, asio::detached);
  const Bytes data = Pattern(50 * 1024 * 1024);
  bool ok = RunIo(io, [&]() -> Task<bool> {
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!cp) co_return false;
    auto c = co_await Dial(*cp, *PeerAddress::Parse("127.0.0.1", relay.port()), ClientCfg());
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    (*c)->SetCongestionController(std::make_unique<FixedWindow>());
    auto got = co_await RoundTrip(*c, data);
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    EXPECT_EQ(got ? got->size() : 0, data.size());
    EXPECT_TRUE(got && *got == data);
    // Each end lost about one in twenty of what it sent, and made it good.
    const ConnectionStats client = (*c)->Stats();
    EXPECT_GT(client.packets_lost, client.packets_sent / 40);
    if (at_server) {
      const ConnectionStats srv = at_server->Stats();
      EXPECT_GT(srv.packets_lost, srv.packets_sent / 40);
    }
    (*c)->CloseWithError(0, "");
    server->Close();
    co_return true;
  }(), std::chrono::seconds(200));
  EXPECT_TRUE(ok);
  EXPECT_GT(relay.dropped(), 2000u);
}

// A server that goes silent once a stream has echoed: the client's data
// goes unanswered, and its probes run out. The idle timeout is out of reach:
// only the probes may end the connection.
TEST(QuicEndpoint, ASilentPeerIsGivenUpAfterItsProbes) {
  ConnectionConfig sc = ServerCfg(), cc = ClientCfg();
  sc.max_idle_timeout = cc.max_idle_timeout = 3'600'000 * kMillisecond;
  Loopback lb(sc);
  kalvento::testing::UdpImpairRelay relay(lb.addr.port(), {}, {}, 9);
  lb.addr = *PeerAddress::Parse("127.0.0.1", relay.port());
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect(cc);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    const Bytes hello = Pattern(1000);
    auto echoed = co_await RoundTrip(*c, hello);
    EXPECT_TRUE(echoed && *echoed == hello);
    relay.Silence();
    auto s = (*c)->OpenStream(true);
    EXPECT_TRUE(s);
    if (!s) co_return false;
    const Bytes data = Pattern(10000);
    co_await (*s)->Write(data);
    // Seven probe timeouts, each twice the one before: 127 times the
    // estimate's when the peer went silent, which an RTT sample taken
    // across a stall of the machine stretches (a 300 ms one to about two
    // minutes). Bounded by twice that, within the run's limit.
    const Duration pto = (*c)->RTTStats().PTO(true);
    const auto bound = std::clamp(std::chrono::nanoseconds(2 * 127 * pto), std::chrono::nanoseconds(30'000 * kMillisecond),
                                  std::chrono::nanoseconds(540'000 * kMillisecond));
    asio::steady_timer watchdog(lb.io, bound);
    watchdog.async_wait([conn = *c](boost::system::error_code ec) {
      if (!ec) conn->CloseWithError(1, "still probing");
    });
    const QuicError e = co_await (*c)->Done();
    watchdog.cancel();
    EXPECT_EQ(e.code, kErrPeerGone) << e.text << " (probe timeout " << pto / kMillisecond << " ms)";
    EXPECT_FALSE(e.remote);
    EXPECT_TRUE(lb.client_path->IsClosed());
    lb.server->Close();
    co_return true;
  }(), std::chrono::seconds(600));
  EXPECT_TRUE(ok);
}

TEST(QuicEndpoint, TheHundredAndFirstStreamWaitsOrFailsAtOnce) {
  Loopback lb;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    if (!c) co_return false;
    std::vector<StreamPtr> open;
    for (int i = 0; i < 100; ++i) {
      auto s = (*c)->OpenStream(true);
      EXPECT_TRUE(s) << i;
      if (!s) co_return false;
      open.push_back(*s);
    }
    auto over = (*c)->OpenStream(true);
    EXPECT_FALSE(over);
    EXPECT_EQ(over.error().code, kErrStreamLimit);
    // The waiting open goes through once a stream has ended both ways.
    bool opened = false;
    asio::co_spawn(lb.io, [&, conn = *c]() -> Task<void> {
      auto s = co_await conn->OpenStreamSync(true);
      opened = s.has_value();
    }, asio::detached);
    const Bytes one = {1};
    co_await open[0]->Write(one);
    (void)open[0]->CloseWrite();
    std::uint8_t b[8];
    while (true) {
      auto n = co_await open[0]->Read(b);
      if (!n || *n == 0) break;
    }
    for (int i = 0; i < 200 && !opened; ++i) {
      asio::steady_timer t(lb.io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(opened);
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

Task<void> DialInto(DatagramPathPtr path, PeerAddress addr, std::optional<Result<ConnPtr>>* out) {
  *out = co_await Dial(path, addr, ClientCfg());
}
Task<void> AcceptInto(std::shared_ptr<Server> server, std::optional<Result<ConnPtr>>* out) {
  *out = co_await server->Accept();
}
Task<void> AcceptStreamInto(ConnPtr c, bool bidi, std::optional<Result<StreamPtr>>* out) {
  *out = co_await c->AcceptStream(bidi);
}
// Opens a stream and sends a byte on it, so that the peer learns of it.
Task<void> OpenAndSend(ConnPtr c, bool bidi, std::vector<StreamPtr>* keep) {
  auto s = co_await c->OpenStreamSync(bidi);
  if (!s) co_return;
  keep->push_back(*s);
  const std::uint8_t byte = 1;
  (void)co_await (*s)->Write(std::span<const std::uint8_t>(&byte, 1));
}

// Two coroutines waiting on one connection, its bidirectional and its
// unidirectional accept loops, sleep while nothing arrives (they once woke
// each other without end, a busy thread per idle connection), and each is
// woken by its own kind of stream.
TEST(QuicEndpoint, BothAcceptLoopsSleepOnAnIdleConnectionAndEachGetsItsStream) {
  asio::io_context io;
  auto run_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    return done();
  };
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = Server::Listen(*path, ServerCfg());
  auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(cp);
  std::optional<Result<ConnPtr>> dialed, accepted;
  asio::co_spawn(io, DialInto(*cp, server->LocalAddress(), &dialed), asio::detached);
  asio::co_spawn(io, AcceptInto(server, &accepted), asio::detached);
  ASSERT_TRUE(run_until([&] { return dialed && accepted; }));
  ASSERT_TRUE(*dialed);
  ASSERT_TRUE(*accepted);
  std::optional<Result<StreamPtr>> bidi, uni;
  asio::co_spawn(io, AcceptStreamInto(**accepted, true, &bidi), asio::detached);
  asio::co_spawn(io, AcceptStreamInto(**accepted, false, &uni), asio::detached);
  // What is ready runs out: nothing wakes a waiter while nothing arrives.
  int ran = 0;
  while (ran < 100000 && io.poll_one() != 0) ++ran;
  EXPECT_LT(ran, 1000) << "the waiters keep waking each other";
  EXPECT_FALSE(bidi);
  EXPECT_FALSE(uni);
  std::vector<StreamPtr> opened;
  asio::co_spawn(io, OpenAndSend(**dialed, false, &opened), asio::detached);
  asio::co_spawn(io, OpenAndSend(**dialed, true, &opened), asio::detached);
  ASSERT_TRUE(run_until([&] { return bidi && uni; }));
  ASSERT_TRUE(*bidi);
  ASSERT_TRUE(*uni);
  (**dialed)->CloseWithError(0, "done");
  server->Close();
  io.poll();
}

TEST(QuicEndpoint, CloseCodesAndReasonsArriveAndIdleConnectionsEnd) {
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = Server::Listen(*path, ServerCfg());
  const PeerAddress addr = server->LocalAddress();
  bool ok = RunIo(io, [&]() -> Task<bool> {
    for (bool client_closes : {true, false}) {
      auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      auto c = co_await Dial(*cp, addr, ClientCfg());
      if (!c) co_return false;
      auto s = co_await server->Accept();
      if (!s) co_return false;
      ConnPtr closer = client_closes ? *c : *s, other = client_closes ? *s : *c;
      closer->CloseWithError(0x42, client_closes ? "client done" : "server done");
      QuicError e = co_await other->Done();
      EXPECT_TRUE(e.remote);
      EXPECT_TRUE(e.application);
      EXPECT_EQ(e.code, 0x42u);
      EXPECT_EQ(e.text, client_closes ? "client done" : "server done");
    }
    // An idle connection ends at both ends.
    ConnectionConfig idle = ClientCfg();
    idle.max_idle_timeout = 1000 * kMillisecond;
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*cp, addr, idle);
    if (!c) co_return false;
    auto s = co_await server->Accept();
    if (!s) co_return false;
    QuicError ec = co_await (*c)->Done();
    QuicError es = co_await (*s)->Done();
    EXPECT_EQ(ec.code, kErrIdleTimeout);
    EXPECT_EQ(es.code, kErrIdleTimeout);
    EXPECT_TRUE((*cp)->IsClosed());  // the single-use transport's socket went with it
    server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// A closer that drops its socket right after closing (a server that stops)
// still tells the peer: the close has left by then, also while a send it
// asked for a moment before has not run yet. The idle timeout is short, so
// a lost close shows as that.
TEST(QuicEndpoint, TheCloseLeavesBeforeTheCloserDropsItsSocket) {
  enum class Closer { kClient, kServerConn, kServer };
  struct Case {
    const char* name;
    Closer closer;
    bool queued_write;  // a stream write just before the close
  };
  const Case cases[] = {
      {"client", Closer::kClient, false},
      {"client with a write queued", Closer::kClient, true},
      {"server's connection", Closer::kServerConn, false},
      {"server's connection with a write queued", Closer::kServerConn, true},
      {"whole server", Closer::kServer, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    asio::io_context io;
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    ASSERT_TRUE(path);
    auto server = Server::Listen(*path, ServerCfg());
    ConnectionConfig cfg = ClientCfg();
    cfg.max_idle_timeout = 5000 * kMillisecond;
    bool ok = RunIo(io, [&]() -> Task<bool> {
      auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      if (!cp) co_return false;
      auto c = co_await Dial(*cp, server->LocalAddress(), cfg);
      if (!c) co_return false;
      auto s = co_await server->Accept();
      if (!s) co_return false;
      const bool client = k.closer == Closer::kClient;
      ConnPtr closer = client ? *c : *s, other = client ? *s : *c;
      if (k.queued_write) {
        auto st = closer->OpenStream(true);
        if (!st) co_return false;
        const Bytes data(100, 7);
        if (!co_await (*st)->Write(data)) co_return false;
      }
      if (k.closer == Closer::kServer) {
        server->Close();
      } else {
        closer->CloseWithError(0x42, "bye");
        (client ? *cp : *path)->Close();
      }
      QuicError e = co_await other->Done();
      EXPECT_TRUE(e.remote) << e.text;
      if (k.closer == Closer::kServer) {
        EXPECT_EQ(e.code, 0u);
        EXPECT_EQ(e.text, "server closed");
      } else {
        EXPECT_EQ(e.code, 0x42u);
        EXPECT_EQ(e.text, "bye");
      }
      server->Close();
      co_return true;
    }());
    EXPECT_TRUE(ok);
  }
}

// A limit of its own, small: the same code as the default's, and a few
// dozen Initials exceed it as well as a thousand would.
TEST(QuicEndpoint, AServerHoldsAtMostItsHandshakeLimit) {
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  // No half-open handshake may time out while a loaded machine fills the
  // table: the count would fall and the later Initials see room again.
  ConnectionConfig cfg = ServerCfg();
  cfg.handshake_timeout = 600'000 * kMillisecond;
  constexpr std::size_t kLimit = 16, kExtra = 10;
  auto server = Server::Listen(*path, cfg, kLimit);
  // Clients that send their first Initial and never answer.
  auto raw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(raw);
  const std::size_t n = kLimit + kExtra;
  std::vector<std::array<std::uint8_t, kMaxPacketSize>> bufs(n);
  std::vector<OutDatagram> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = Connection::Client(ClientCfg(), Now());
    ASSERT_TRUE(c);
    const std::size_t len = (*c)->Send(bufs[i].data(), Now());
    ASSERT_EQ(len, kMaxDatagram);
    out.push_back({bufs[i].data(), len, server->LocalAddress()});
  }
  std::size_t count = 0, retried = 0;
  RunIo(io, [&]() -> Task<bool> {
    auto pause = [&]() -> Task<void> {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    };
    // Sent again until the server has taken them all (a lost datagram is
    // sent again; a repeated Initial is the same one).
    const auto first = std::span<const OutDatagram>(out).first(kLimit);
    for (int i = 0; i < 3000 && server->ConnectionCount() < kLimit; ++i) {
      if (i % 20 == 0) co_await (*raw)->Send(first);
      co_await pause();
    }
    // Each one past the limit, until the server has answered it with a
    // Retry: it was seen and turned away.
    for (std::size_t j = kLimit; j < n; ++j) {
      const std::uint64_t before = server->RetriesSent();
      for (int i = 0; i < 3000 && server->RetriesSent() == before; ++i) {
        if (i % 20 == 0) co_await (*raw)->Send(std::span<const OutDatagram>(out).subspan(j, 1));
        co_await pause();
      }
      if (server->RetriesSent() > before) ++retried;
    }
    count = server->ConnectionCount();
    server->Close();
    (*raw)->Close();
    co_return true;
  }(), std::chrono::seconds(240));
  EXPECT_EQ(retried, kExtra);
  EXPECT_EQ(count, kLimit);
}

// Reads a stream to its end, comparing with what was sent.
Task<void> ReadAndCompare(ConnPtr c, const Bytes* want, std::size_t* got, bool* same) {
  auto s = co_await c->AcceptStream(true);
  if (!s) co_return;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n || *n == 0) break;
    if (*got + *n > want->size() || std::memcmp(want->data() + *got, buf.data(), *n) != 0) *same = false;
    *got += *n;
  }
}

TEST(QuicEndpoint, ARebindingNatIsValidatedAndFiftyMebibytesArriveByteExact) {
  const Bytes data = Pattern(50 * 1024 * 1024);
  std::size_t got = 0;
  bool same = true;
  bool ok = false;
  // A server of its own that reads instead of echoing.
  asio::io_context io;
  ConnPtr at_server;  // after the io context: its timers go first
  auto sp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(sp);
  auto server = Server::Listen(*sp, ServerCfg());
  kalvento::testing::UdpImpairRelay relay2(server->LocalAddress().port(), {}, {}, 3);
  ok = RunIo(io, [&]() -> Task<bool> {
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*cp, *PeerAddress::Parse("127.0.0.1", relay2.port()), ClientCfg());
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    auto sc = co_await server->Accept();
    if (!sc) co_return false;
    at_server = *sc;
    const PeerAddress before = at_server->RemoteAddress();
    asio::co_spawn(io, ReadAndCompare(at_server, &data, &got, &same), asio::detached);
    auto st = co_await (*c)->OpenStreamSync(true);
    if (!st) co_return false;
    const std::size_t chunk = 1024 * 1024;
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      if (off == 5 * chunk) relay2.RebindClientPort();
      auto w = co_await (*st)->Write(std::span<const std::uint8_t>(data).subspan(off, chunk));
      EXPECT_TRUE(w) << (w ? "" : w.error().text);
      if (!w) co_return false;
    }
    (void)(*st)->CloseWrite();
    for (int i = 0; i < 6000 && got < data.size() && !at_server->IsClosed(); ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(at_server->RemoteAddress() == before);
    EXPECT_GE(at_server->Stats().paths_validated, 1u);
    (*c)->CloseWithError(0, "");
    server->Close();
    co_return true;
  }(), std::chrono::seconds(120));
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(same);
}

TEST(QuicEndpoint, ARestartedServersStatelessResetEndsTheClientAtOnce) {
  asio::io_context io;
  ConnectionConfig scfg = ServerCfg();
  scfg.stateless_reset_key = Bytes(32, 0x5a);  // kept across the restart
  auto p1 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(p1);
  auto first = Server::Listen(*p1, scfg);
  const PeerAddress addr = first->LocalAddress();
  QuicError ended;
  MonoTime took = 0;
  bool ok = RunIo(io, [&]() -> Task<bool> {
    ConnectionConfig ccfg = ClientCfg();
    ccfg.max_idle_timeout = 30'000 * kMillisecond;
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*cp, addr, ccfg);
    if (!c) co_return false;
    auto s = co_await first->Accept();
    if (!s) co_return false;
    // The server dies without a word; another comes up on its port with its key.
    (*p1)->Close();
    auto p2 = BindUdp(io.get_executor(), addr);
    EXPECT_TRUE(p2) << (p2 ? "" : p2.error().text);
    if (!p2) co_return false;
    auto second = Server::Listen(*p2, scfg);
    const MonoTime start = Now();
    auto st = (*c)->OpenStream(true);
    if (!st) co_return false;
    const Bytes one = {1};
    co_await (*st)->Write(one);
    ended = co_await (*c)->Done();
    took = Now() - start;
    second->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(ended.code, kErrStatelessReset) << ended.text;
  EXPECT_LT(took, 10'000 * kMillisecond);  // not the 30 s idle timeout
}

TEST(QuicEndpoint, ARotatedConnectionIdStillReachesItsConnection) {
  Loopback lb;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    if (!c) co_return false;
    const Bytes data = Pattern(200 * 1024);
    for (int round = 0; round < 4; ++round) {
      auto got = co_await RoundTrip(*c, data);
      EXPECT_TRUE(got && *got == data) << round;
      // The server issued spares: each round moves to the next.
      EXPECT_TRUE((*c)->RotateConnectionId()) << round;
    }
    auto got = co_await RoundTrip(*c, data);
    EXPECT_TRUE(got && *got == data);
    EXPECT_EQ(lb.server->ConnectionCount(), 1u);
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(QuicEndpoint, VersionNegotiationOffersVersionOneAndAClientOfferedNoneFails) {
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = Server::Listen(*path, ServerCfg());
  auto raw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(raw);
  // A fake server that answers every Initial with a list without version 1.
  auto fake = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(fake);
  std::vector<std::uint32_t> offered;
  QuicError dial_error;
  bool ok = RunIo(io, [&]() -> Task<bool> {
    std::array<std::uint8_t, kMaxDatagram> probe{};
    const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
    std::memcpy(probe.data(), head, sizeof head);
    const OutDatagram d{probe.data(), probe.size(), server->LocalAddress()};
    co_await (*raw)->Send(std::span<const OutDatagram>(&d, 1));
    std::array<std::uint8_t, 2048> buf{};
    InDatagram in{buf.data(), buf.size(), 0, {}};
    if (co_await (*raw)->Receive(std::span<InDatagram>(&in, 1)) != 1) co_return false;
    // What came (the path may have read it into memory of its own).
    const std::uint8_t* vn = in.data;
    auto v = VersionNegotiationVersions(ByteView(vn, in.len));
    if (v) offered = *v;
    // Its IDs are ours, swapped.
    EXPECT_EQ(vn[5], 4);
    EXPECT_EQ(vn[6], 9);
    EXPECT_EQ(vn[10], 8);

    asio::co_spawn(io, [&]() -> Task<void> {
      std::array<std::uint8_t, 2048> b{};
      InDatagram i{b.data(), b.size(), 0, {}};
      if (co_await (*fake)->Receive(std::span<InDatagram>(&i, 1)) != 1) co_return;
      auto h = ParseHeader(ByteView(i.data, i.len), 8);
      if (!h) co_return;
      std::array<std::uint8_t, 64> vn{};
      const std::size_t n = WriteVersionNegotiation(vn.data(), h->dcid, h->scid);
      vn[n - 1] = 0x2a;  // version 0x0000002a only
      vn[n - 4] = 0;
      const OutDatagram o{vn.data(), n, i.from};
      co_await (*fake)->Send(std::span<const OutDatagram>(&o, 1));
    }, asio::detached);
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*cp, (*fake)->LocalAddress(), ClientCfg());
    EXPECT_FALSE(c);
    if (!c) dial_error = c.error();
    server->Close();
    (*raw)->Close();
    (*fake)->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(offered, std::vector<std::uint32_t>{kVersion1});
  EXPECT_EQ(dial_error.code, kErrNoCompatibleVersion);
  EXPECT_EQ(dial_error.text, "no compatible QUIC version found (the server offers 0x2a)");
}

// Segmentation offload on and off at both ends (DROVANE_QUIC_DISABLE_GSO
// and DROVANE_QUIC_DISABLE_GRO, read when a socket is taken over) moves the
// same bytes both ways. On loopback a segmented send reaches a GRO socket
// as one coalesced read, so with both on each end must see some; with GRO
// off none, each datagram its own read. The sending side counts its sends:
// with GSO some carry several datagrams, without it each carries one.
TEST(QuicEndpoint, GsoAndGroOnAndOffMoveTheSameBytes) {
  const Bytes data = Pattern(4 * 1024 * 1024 + 11);
  struct Case {
    const char* gso_off;
    const char* gro_off;
  };
  for (const Case& k : {Case{"", ""}, Case{"", "true"}, Case{"true", ""}, Case{"true", "true"}}) {
    ::setenv("DROVANE_QUIC_DISABLE_GSO", k.gso_off, 1);
    ::setenv("DROVANE_QUIC_DISABLE_GRO", k.gro_off, 1);
    const std::string name = std::string("GSO ") + (*k.gso_off ? "off" : "on") + ", GRO " + (*k.gro_off ? "off" : "on");
    Loopback lb;
    bool ok = RunIo(lb.io, [&]() -> Task<bool> {
      auto c = co_await lb.Connect();
      if (!c) co_return false;
      auto got = co_await RoundTrip(*c, data);
      EXPECT_TRUE(got && *got == data) << name;
      (*c)->CloseWithError(0, "");
      lb.server->Close();
      co_return true;
    }());
    EXPECT_TRUE(ok) << name;
    for (const DatagramPathPtr& p : {lb.server_path, lb.client_path}) {
      auto o = p->Offload();
      ASSERT_TRUE(o) << name;
      EXPECT_EQ(o->gso, !*k.gso_off) << name;
      EXPECT_EQ(o->gro, !*k.gro_off) << name;
      // A 4 MiB echo is some 3,000 datagrams each way.
      EXPECT_GT(o->datagrams, 2000u) << name;
      EXPECT_GT(o->datagrams_sent, 2000u) << name;
      if (o->gso) EXPECT_GT(o->datagrams_sent, o->sends) << name;
      else EXPECT_EQ(o->datagrams_sent, o->sends) << name;
      if (!o->gro) {
        EXPECT_EQ(o->coalesced_reads, 0u) << name;
      } else if (o->gso) {
        EXPECT_GT(o->coalesced_reads, 0u) << name;
      }
    }
  }
  ::unsetenv("DROVANE_QUIC_DISABLE_GSO");
  ::unsetenv("DROVANE_QUIC_DISABLE_GRO");
}

// A send buffer that fills: across a rate-limited link the queue holds
// what a socket sent, so with a small buffer the writer keeps meeting a
// full socket, and what it could not send then still leaves, in order.
TEST(QuicEndpoint, ASocketFullOfQueuedDatagramsStillSendsEveryByte) {
  REQUIRE_NETNS();
  std::string why;
  auto link = kalvento::testing::NetnsLink::Create(200, &why);
  ASSERT_TRUE(link) << why;
  auto bound = [](const kalvento::testing::NetNs& ns, const char* ip) {
    int fd = -1;
    kalvento::testing::RunInNs(ns, [&] {
      const auto a = *PeerAddress::Parse(ip, 0);
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  };
  const int sfd = bound(link->b(), "10.77.0.2"), cfd = bound(link->a(), "10.77.0.1");
  ASSERT_GE(sfd, 0);
  ASSERT_GE(cfd, 0);
  const Bytes data = Pattern(3 * 1024 * 1024 + 5);
  for (const int sndbuf : {4096, 32768}) {
    asio::io_context io;
    auto spath = UdpPath(io.get_executor(), ::dup(sfd));
    auto cpath = UdpPath(io.get_executor(), ::dup(cfd));
    // Below what UdpPath raised them to, on both ends (the echo sends as much).
    for (const int fd : {sfd, cfd}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto server = Server::Listen(spath, ServerCfg());
    asio::co_spawn(io, EchoServer(server), asio::detached);
    bool ok = RunIo(io, [&]() -> Task<bool> {
      auto c = co_await Dial(cpath, server->LocalAddress(), ClientCfg());
      if (!c) co_return false;
      auto got = co_await RoundTrip(*c, data);
      EXPECT_TRUE(got && *got == data) << "send buffer " << sndbuf << ": " << (got ? got->size() : 0) << " bytes";
      // Waiting for room loses nothing: a writer dropping what the full
      // socket refused would show as packets the client lost for good. A
      // process kept off its cores by other load may find acknowledgements
      // late and declare packets lost that are then acknowledged after all;
      // those are no loss.
      const auto st = (*c)->Stats();
      EXPECT_EQ(st.packets_lost, st.spurious_losses)
          << "send buffer " << sndbuf << ", " << st.packets_sent << " sent, " << st.packets_lost << " lost";
      (*c)->CloseWithError(0, "");
      server->Close();
      co_return true;
    }());
    EXPECT_TRUE(ok) << sndbuf;
  }
  ::close(sfd);
  ::close(cfd);
}

// Path MTU probing: through a relay that drops larger datagrams the
// connection finds (within its search's step) what the relay carries,
// holds 1,280 exactly where the relay takes no more, and stays at the
// minimum when probing is off; the transfer is byte-exact each time.
TEST(QuicEndpoint, MtuProbingFindsWhatThePathCarries) {
  struct Case {
    std::size_t relay_mtu;
    bool disabled;
    std::size_t lo, hi;  // where the found size must land
  };
  const Case cases[] = {
      {0, false, kMaxPacketSize, kMaxPacketSize},  // the ceiling passes at once
      {1400, false, 1400 - 16, 1400},
      {1280, false, 1280, 1280},
      {0, true, kMaxDatagram, kMaxDatagram},
  };
  const Bytes data = Pattern(2 * 1024 * 1024);
  for (const Case& c : cases) {
    ConnectionConfig sc = ServerCfg(), cc = ClientCfg();
    sc.disable_mtu_discovery = cc.disable_mtu_discovery = c.disabled;
    Loopback lb(sc);
    kalvento::testing::Impairment imp;
    imp.mtu = c.relay_mtu;
    kalvento::testing::UdpImpairRelay relay(lb.addr.port(), imp, imp, 5);
    lb.addr = *PeerAddress::Parse("127.0.0.1", relay.port());
    ConnectionStats st;
    bool ok = RunIo(lb.io, [&]() -> Task<bool> {
      auto conn = co_await lb.Connect(cc);
      if (!conn) co_return false;
      auto got = co_await RoundTrip(*conn, data);
      EXPECT_TRUE(got && *got == data) << c.relay_mtu;
      // The search ends within a few probe rounds.
      for (int i = 0; i < 500; ++i) {
        st = (*conn)->Stats();
        if (st.max_datagram_size >= c.lo && (c.disabled || st.mtu_probes_sent > 0)) break;
        asio::steady_timer t(lb.io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      (*conn)->CloseWithError(0, "");
      lb.server->Close();
      co_return true;
    }());
    EXPECT_TRUE(ok);
    EXPECT_GE(st.max_datagram_size, c.lo) << c.relay_mtu;
    EXPECT_LE(st.max_datagram_size, c.hi) << c.relay_mtu;
    if (c.disabled) {
      EXPECT_EQ(st.mtu_probes_sent, 0u);
    }
    // Lost probes are no congestion: no packet counted lost for them.
    if (c.relay_mtu && !c.disabled) {
      EXPECT_GT(st.mtu_probes_lost, 0u);
    }
  }
}

// Past its handshake limit a server answers new clients with a Retry: a
// client of ours proves its address with the token and gets in, while the
// half-open handshakes that filled the table stay as they are.
TEST(QuicEndpoint, PastItsHandshakeLimitAServerSendsARetryThatAClientPasses) {
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  ConnectionConfig cfg = ServerCfg();
  cfg.handshake_timeout = 600'000 * kMillisecond;
  auto server = Server::Listen(*path, cfg, 2);
  asio::co_spawn(io, EchoServer(server), asio::detached);
  auto raw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(raw);
  std::vector<std::array<std::uint8_t, kMaxPacketSize>> bufs(2);
  std::vector<OutDatagram> out;
  for (auto& b : bufs) {
    auto c = Connection::Client(ClientCfg(), Now());
    ASSERT_TRUE(c);
    out.push_back({b.data(), (*c)->Send(b.data(), Now()), server->LocalAddress()});
  }
  bool ok = RunIo(io, [&]() -> Task<bool> {
    for (int i = 0; i < 100 && server->ConnectionCount() < 2; ++i) {
      co_await (*raw)->Send(out);
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(server->ConnectionCount(), 2u);
    ConnectionConfig ccfg = ClientCfg();
    ccfg.token_store = std::make_shared<TokenStore>(1, 10);
    auto cp = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*cp, server->LocalAddress(), ccfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    const Bytes data = Pattern(100 * 1024);
    auto got = co_await RoundTrip(*c, data);
    EXPECT_TRUE(got && *got == data);
    EXPECT_GE(server->RetriesSent(), 1u);
    EXPECT_EQ(server->ConnectionCount(), 3u);
    // The server's NEW_TOKEN lets the next connection in without a Retry
    // (the table is still full of the half-open ones).
    const std::uint64_t retries = server->RetriesSent();
    auto cp2 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c2 = co_await Dial(*cp2, server->LocalAddress(), ccfg);
    EXPECT_TRUE(c2) << (c2 ? "" : c2.error().text);
    if (!c2) co_return false;
    EXPECT_EQ(server->RetriesSent(), retries);
    (*c2)->CloseWithError(0, "");
    (*c)->CloseWithError(0, "");
    server->Close();
    (*raw)->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Waits (bounded) until the cache holds a ticket for one server.
Task<bool> TicketArrives(asio::io_context& io, TicketCache& cache) {
  for (int i = 0; i < 1000 && cache.Servers() == 0; ++i) {
    asio::steady_timer t(io, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return cache.Servers() > 0;
}

// Resumption with 0-RTT between our ends: the early dial returns before the
// handshake and its stream is echoed by an early server; once the server's ticket keys are reset the
// early data is refused with the 0-RTT error, and without a ticket the
// early dial waits for the handshake.
TEST(QuicEndpoint, ZeroRttIsAcceptedEarlyAndRejectedAfterTheTicketKeysReset) {
  asio::io_context io;
  ConnectionConfig scfg = ServerCfg();
  auto tickets = ServerTickets::Make();
  ASSERT_TRUE(tickets);
  scfg.tls.tickets = tickets;
  auto spath = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(spath);
  auto server = Server::ListenEarly(*spath, scfg);
  int accepts = 0, early_accepted = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      ++accepts;
      asio::co_spawn(io, EchoConn(*c), asio::detached);
      // Arguments, not captures: the closure is gone once the coroutine runs.
      asio::co_spawn(io, [](ConnPtr c, int* early) -> Task<void> {
        if (co_await c->HandshakeComplete() && c->EarlyDataAccepted()) ++*early;
      }(*c, &early_accepted), asio::detached);
    }
  }, asio::detached);
  auto cache = std::make_shared<TicketCache>();
  ConnectionConfig ccfg = ClientCfg();
  ccfg.ticket_cache = cache;
  const PeerAddress to = server->LocalAddress();
  const std::string result = RunIo(io, [&]() -> Task<std::string> {
    auto p1 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c1 = co_await Dial(*p1, to, ccfg);
    if (!c1) co_return "dial: " + c1.error().text;
    if ((*c1)->Resumed()) co_return "the first connection resumed";
    const Bytes hello = Pattern(100);
    if (auto e = co_await RoundTrip(*c1, hello); !e || *e != hello) co_return std::string("first echo");
    if (!co_await TicketArrives(io, *cache)) co_return "no ticket";
    (*c1)->CloseWithError(0, "");

    auto p2 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c2 = co_await DialEarly(*p2, to, ccfg);
    if (!c2) co_return "early dial: " + c2.error().text;
    if ((*c2)->HandshakeDone()) co_return "the early dial waited for the handshake";
    const Bytes early = Pattern(5);
    auto got = co_await RoundTrip(*c2, early);
    if (!got || *got != early) co_return "early echo: " + (got ? std::string("differs") : got.error().text);
    if (auto h = co_await (*c2)->HandshakeComplete(); !h) co_return "handshake: " + h.error().text;
    if (!(*c2)->Resumed() || !(*c2)->EarlyDataAccepted()) co_return "not resumed with 0-RTT";
    if (!co_await TicketArrives(io, *cache)) co_return "no ticket from the resumed connection";
    (*c2)->CloseWithError(0, "");

    tickets->Reset();
    auto p3 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c3 = co_await DialEarly(*p3, to, ccfg);
    if (!c3) co_return "early dial 3: " + c3.error().text;
    if ((*c3)->HandshakeDone()) co_return "the third dial waited";
    auto lost = co_await RoundTrip(*c3, Pattern(4));
    if (lost) co_return "refused early data came back";
    if (lost.error().code != kErr0RttRejected) co_return "refused with " + lost.error().text;
    auto h3 = co_await (*c3)->HandshakeComplete();
    if (h3 || h3.error().code != kErr0RttRejected || h3.error().text != "0-RTT rejected")
      co_return "the handshake's end: " + (h3 ? std::string("fine") : h3.error().text);

    // No ticket left: the early dial is a full one.
    cache->Clear();
    auto p4 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c4 = co_await DialEarly(*p4, to, ccfg);
    if (!c4) co_return "dial 4: " + c4.error().text;
    if (!(*c4)->HandshakeDone()) co_return "returned before a full handshake";
    auto again = co_await RoundTrip(*c4, Pattern(3000));
    if (!again || *again != Pattern(3000)) co_return "echo after the refusal";
    (*c4)->CloseWithError(0, "");
    server->Close();
    co_return std::string();
  }());
  EXPECT_EQ(result, "");
  EXPECT_EQ(early_accepted, 1);
  EXPECT_GE(accepts, 3);
}

}  // namespace
}  // namespace platform::quic

namespace platform::quic {
namespace {

// A path that counts its sends: how many calls, how many datagrams.
class CountingPath final : public DatagramPath {
 public:
  explicit CountingPath(DatagramPathPtr inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<std::size_t> Receive(std::span<InDatagram> batch) override { return inner_->Receive(batch); }
  bool ProvidesBuffers() const override { return inner_->ProvidesBuffers(); }
  Task<void> Send(std::span<const OutDatagram> batch) override {
    ++sends;
    datagrams += batch.size();
    largest = std::max(largest, batch.size());
    for (const OutDatagram& d : batch) largest_bytes = std::max(largest_bytes, d.len);
    return inner_->Send(batch);
  }
  void Close() override { inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  PeerAddress LocalAddress() const override { return inner_->LocalAddress(); }
  std::optional<UdpOffload> Offload() const override { return inner_->Offload(); }
  std::size_t sends = 0, datagrams = 0;
  std::size_t largest = 0, largest_bytes = 0;  // the most datagrams in one call; the longest datagram

 private:
  DatagramPathPtr inner_;
};

// A bulk stream leaves its sender in writer turns of more packets than
// one read batch, as many full packets as one segmented send may carry:
// each turn's run is one trip through the kernel, which must take it
// whole. A run past 64 KiB would be refused (and dropped, or turn
// segmentation off), so every datagram handed over must be sent, with
// segmentation still on, and the bytes must arrive as written.
TEST(QuicEndpoint, ABulkStreamLeavesInSegmentedSendsTheKernelTakesWhole) {
  asio::io_context io;
  auto sraw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto craw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(sraw && craw);
  auto spath = std::make_shared<CountingPath>(*sraw);
  auto server = Server::Listen(spath, ServerCfg());
  const Bytes data = Pattern(8 * 1024 * 1024 + 5);
  asio::co_spawn(io, [&]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    auto s = co_await (*c)->AcceptStream(true);
    if (!s) co_return;
    // All of it queued at once: the writer's turns are bounded by their own size.
    if (co_await (*s)->Write(data)) (void)(*s)->CloseWrite();
    (void)co_await (*c)->Done();
  }, asio::detached);
  const auto to = server->LocalAddress();
  const bool ok = RunIo(io, [&]() -> Task<bool> {
    auto c = co_await Dial(*craw, to, ClientCfg());
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    auto s = (*c)->OpenStream(true);
    if (!s) co_return false;
    const std::uint8_t hi[] = {1};
    (void)co_await (*s)->Write(hi);
    Bytes got;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
    (*c)->CloseWithError(0, "");
    server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
  const auto o = spath->Offload();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->gso);
  EXPECT_EQ(o->datagrams_sent, spath->datagrams);  // none refused
  EXPECT_GT(spath->largest, 32u);                   // more than one read batch
  EXPECT_LE(spath->largest * spath->largest_bytes, 65507u);
}

// What the two ends sent while the client queued `count` datagrams of
// `size` bytes in one turn of its executor, and then, once they arrived,
// one datagram alone.
struct DatagramRunCounts {
  std::size_t received = 0;
  std::size_t client_sends = 0, client_datagrams = 0, server_sends = 0;
  // The lone datagram: the client's datagrams sent in the executor turns
  // before it ran a timer (none: it waited for one), and whether it arrived.
  std::size_t lone_datagrams = 0;
  bool lone_arrived = false;
};

DatagramRunCounts DatagramRun(std::size_t size, std::size_t count) {
  asio::io_context io;
  ConnectionConfig scfg = ServerCfg(), ccfg = ClientCfg();
  scfg.enable_datagrams = ccfg.enable_datagrams = true;
  auto sraw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto craw = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  EXPECT_TRUE(sraw && craw);
  if (!sraw || !craw) return {};
  auto spath = std::make_shared<CountingPath>(*sraw);
  auto cpath = std::make_shared<CountingPath>(*craw);
  auto server = Server::Listen(spath, scfg);
  std::size_t received = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    while (co_await (*c)->ReceiveDatagram()) ++received;
  }, asio::detached);
  const auto to = server->LocalAddress();
  return RunIo(io, [&]() -> Task<DatagramRunCounts> {
    DatagramRunCounts out;
    auto c = co_await Dial(cpath, to, ccfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return out;
    asio::steady_timer t(io);
    auto settle = [&](std::size_t until) -> Task<void> {
      for (int i = 0; i < 100 && received < until; ++i) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable_t<Executor>{});
      }
      // Time for a delayed acknowledgement too.
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable_t<Executor>{});
    };
    // The handshake's last packets and their acknowledgements settle first.
    t.expires_after(std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable_t<Executor>{});
    const std::size_t c0 = cpath->sends, d0 = cpath->datagrams, s0 = spath->sends;
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE((*c)->SendDatagram(Pattern(size)));
    co_await settle(count);
    out.received = received;
    out.client_sends = cpath->sends - c0;
    out.client_datagrams = cpath->datagrams - d0;
    out.server_sends = spath->sends - s0;
    // Handlers only, no timer among them: a datagram held for company
    // would not leave in these turns.
    const std::size_t d1 = cpath->datagrams;
    EXPECT_TRUE((*c)->SendDatagram(Pattern(size)));
    for (int i = 0; i < 8 && cpath->datagrams == d1; ++i) co_await asio::post(io, asio::use_awaitable_t<Executor>{});
    out.lone_datagrams = cpath->datagrams - d1;
    co_await settle(count + 1);
    out.lone_arrived = received == count + 1;
    (*c)->CloseWithError(0, "");
    server->Close();
    co_return out;
  }());
}

// Datagrams queued in one turn of the executor (a packet each) leave in one
// send, and the server acknowledges a read batch of them together, not a
// send each.
TEST(QuicEndpoint, DatagramsQueuedTogetherLeaveInOneSendAndAreAcknowledgedTogether) {
  constexpr std::size_t kCount = 20;
  const DatagramRunCounts n = DatagramRun(1000, kCount);
  EXPECT_EQ(n.received, kCount);
  EXPECT_GE(n.client_datagrams, kCount);
  EXPECT_LE(n.client_sends, 2u);
  EXPECT_LE(n.server_sends, 2u);
}

// Small datagrams queued in one turn share packets, as many as a packet
// holds, while one queued alone leaves in the same turns, waiting for no
// timer and no company.
TEST(QuicEndpoint, SmallDatagramsQueuedTogetherShareAPacketAndALoneOneLeavesAtOnce) {
  struct Case {
    std::size_t size, count, most_packets;
  };
  // 20 of 64 bytes take 1,340 bytes of frames: two packets.
  for (const Case k : {Case{64, 20, 2}, Case{200, 10, 2}, Case{16, 64, 2}}) {
    SCOPED_TRACE(testing::Message() << k.count << " datagrams of " << k.size << " bytes");
    const DatagramRunCounts n = DatagramRun(k.size, k.count);
    EXPECT_EQ(n.received, k.count);
    EXPECT_GE(n.client_datagrams, 1u);
    EXPECT_LE(n.client_datagrams, k.most_packets);
    EXPECT_EQ(n.lone_datagrams, 1u);
    EXPECT_TRUE(n.lone_arrived);
  }
}

// Reads every unidirectional stream of the first connection to its end,
// counting those ended and, with got, recording each one's id and bytes.
Task<void> ReadUniStreams(std::shared_ptr<Server> srv, std::size_t* ended,
                          std::vector<std::pair<std::uint64_t, Bytes>>* got = nullptr) {
  auto c = co_await srv->Accept();
  if (!c) co_return;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto s = co_await (*c)->AcceptStream(false);
    if (!s) co_return;
    Bytes all;
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) co_return;
      if (*n == 0) break;
      if (got) all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ++*ended;
    if (got) got->emplace_back((*s)->id(), std::move(all));
  }
}

// A stream sent whole without a handle carries all of its data and its
// end; one that cannot go whole now (past the peer's limit, or more than
// a stream's send buffer holds) opens nothing, so the peer sees the next
// ones in sequence, and the limit's credit, once given back, lets more go.
TEST(QuicEndpoint, AUniStreamSentWithoutAHandleGoesWholeOrOpensNothing) {
  asio::io_context io;
  auto scfg = ServerCfg();
  scfg.max_incoming_uni_streams = 4;
  auto spath = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(spath);
  auto server = Server::Listen(*spath, scfg);
  std::vector<std::pair<std::uint64_t, Bytes>> got;
  std::size_t ended = 0;
  asio::co_spawn(io, ReadUniStreams(server, &ended, &got), asio::detached);
  const std::vector<Bytes> sent = {Pattern(1), Pattern(100), Pattern(4096), Pattern(1000), Pattern(7)};
  bool ok = RunIo(io, [&]() -> Task<bool> {
    auto cfg = ClientCfg();
    cfg.stream_send_buffer = 4096;
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return false;
    auto c = co_await Dial(*path, server->LocalAddress(), cfg);
    if (!c) co_return false;
    auto big = (*c)->SendUniStream(Pattern(4097));
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().code, kErrStreamState);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      auto id = (*c)->SendUniStream(sent[i]);
      EXPECT_TRUE(id) << i;
      if (!id) co_return false;
    }
    auto over = (*c)->SendUniStream(sent[4]);
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error().code, kErrStreamLimit);
    }
    // The peer's reads give the limit's credit back.
    bool fifth = false;
    for (int i = 0; i < 500 && !fifth; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      fifth = got.size() == 4 && (*c)->SendUniStream(sent[4]).has_value();
    }
    EXPECT_TRUE(fifth);
    for (int i = 0; i < 500 && got.size() < 5; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    (*c)->CloseWithError(0, "");
    server->Close();
    co_return true;
  }());
  ASSERT_TRUE(ok);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, 4 * i + 2) << i;  // the client's unidirectional streams, in sequence
    EXPECT_EQ(got[i].second, sent[i]) << i;
  }
}

// A server whose first connection's unidirectional streams, up to limit
// open at once, are read to their end and counted.
struct UniSink {
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::size_t ended = 0;
  explicit UniSink(std::uint64_t limit) {
    auto cfg = ServerCfg();
    cfg.max_incoming_uni_streams = limit;
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    EXPECT_TRUE(path);
    server = Server::Listen(*path, std::move(cfg));
    asio::co_spawn(io, ReadUniStreams(server, &ended), asio::detached);
  }
  Task<Result<ConnPtr>> Connect() {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return std::unexpected(path.error());
    co_return co_await Dial(*path, server->LocalAddress(), ClientCfg());
  }
  // False when n streams have not all been read within two seconds.
  Task<bool> Ended(std::size_t n) {
    for (int i = 0; i < 1000 && ended < n; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ended >= n;
  }
};

// Streams sent without a handle are forgotten once acknowledged: the
// heap stays where it was after twenty thousand more.
TEST(QuicEndpoint, UniStreamsSentWithoutAHandleLeaveNothingBehind) {
  UniSink sink(1000);
  const auto heap = [] { return mallinfo2().uordblks; };
  std::size_t before = 0, after = 0;
  bool ok = RunIo(sink.io, [&]() -> Task<bool> {
    auto c = co_await sink.Connect();
    if (!c) co_return false;
    const Bytes data = Pattern(64);
    std::size_t sent = 0;
    // Bursts of as many as the server allows, each read before the next.
    auto bursts = [&](int n) -> Task<bool> {
      for (int b = 0; b < n; ++b) {
        for (int i = 0; i < 1000; ++i) {
          if (!(*c)->SendUniStream(data)) co_return false;
          ++sent;
        }
        if (!co_await sink.Ended(sent)) co_return false;
        // The last acknowledgements and the server's credit.
        asio::steady_timer t(sink.io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return true;
    };
    // The connection's own buffers and tables reach their size first.
    if (!co_await bursts(2)) co_return false;
    before = heap();
    if (!co_await bursts(20)) co_return false;
    after = heap();
    (*c)->CloseWithError(0, "");
    sink.server->Close();
    co_return true;
  }(), std::chrono::seconds(200));
  ASSERT_TRUE(ok) << sink.ended << " streams read";
  EXPECT_LT(after, before + (1u << 20)) << before << " -> " << after;
}

// A stream sent without a handle takes from the heap at most its entry in
// the connection and its send buffer: a run of them, sent on a connection
// that has carried as many before, takes no more than two blocks each.
TEST(QuicEndpoint, AUniStreamSentWithoutAHandleTakesAtMostTwoHeapBlocks) {
  UniSink sink(1000);
  constexpr std::size_t kStreams = 200;
  std::size_t news = 0;
  bool ok = RunIo(sink.io, [&]() -> Task<bool> {
    auto c = co_await sink.Connect();
    if (!c) co_return false;
    const Bytes data = Pattern(64);
    for (std::size_t round = 1; round <= 2; ++round) {
      const std::size_t before = g_news;
      // One run with no wait in between, as an outbox drains.
      for (std::size_t i = 0; i < kStreams; ++i)
        if (!(*c)->SendUniStream(data)) co_return false;
      news = g_news - before;
      if (!co_await sink.Ended(round * kStreams)) co_return false;
    }
    (*c)->CloseWithError(0, "");
    sink.server->Close();
    co_return true;
  }());
  ASSERT_TRUE(ok) << sink.ended << " streams read";
  EXPECT_LE(news, 2 * kStreams + 16) << news << " blocks for " << kStreams << " streams";
}

// A long-lived connection that opens stream after stream (a TUIC client in
// quic relay mode opens one per datagram) keeps no memory for those gone:
// both ends' heaps stay where they were after twenty thousand more.
TEST(QuicEndpoint, StreamsThatEndedLeaveNothingBehindOnALongLivedConnection) {
  Loopback lb;
  const auto heap = [] { return mallinfo2().uordblks; };
  std::size_t before = 0, after = 0;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    if (!c) co_return false;
    const Bytes one = Pattern(1);
    auto round = [&](int n) -> Task<bool> {
      for (int i = 0; i < n; ++i) {
        auto got = co_await RoundTrip(*c, one);
        if (!got || *got != one) co_return false;
      }
      co_return true;
    };
    // The connection's own buffers and tables reach their size first.
    if (!co_await round(2000)) co_return false;
    before = heap();
    if (!co_await round(20000)) co_return false;
    after = heap();
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }(), std::chrono::seconds(200));
  ASSERT_TRUE(ok);
  // Kept, each stream's entry held some 300 bytes at each end: 12 MB.
  EXPECT_LT(after, before + (1u << 20)) << before << " -> " << after;
}

}  // namespace
}  // namespace platform::quic
