/*
 * Drives the DNS server and the relay from outside, over real loopback sockets, and checks what
 * comes back. A scripted service stands in for the resolver: it builds replies, counts calls and
 * can hold answers so that a test fills the in-flight bounds. Blocking client helpers pack a
 * query, send it over UDP or framed TCP, and unpack the reply. The server and the default resolver
 * service are process-wide state, so each fixture clears its own in TearDown. Starting is
 * asynchronous, so a test waits for Listening() before it asks a newly started server anything.
 */
#include "dns/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <random>
#include <set>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "dns/relay.h"
#include "dns/testutil.h"
#include "testing/fuzz.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using netip::Addr;

// Answers A questions with 192.0.2.<id & 0xff>, fails every other type; while
// hold is set every answer waits.
class ScriptService final : public resolver::Service {
 public:
  // Atomic because the server's threads count while the test thread reads. The gap between started
  // and served is the number of answers now held.
  std::atomic<int> started{0};
  std::atomic<int> served{0};
  // A plain int, so set it while no query is in flight.
  int answers = 1;

  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  // Wakes every held answer on its own thread.
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    // A timer must not be used from two threads at once, so the cancel is posted to the executor
    // its coroutine runs on. Cancelled directly from here, a timer whose wait had not begun yet
    // would lose the wake-up and sleep out its 60 seconds.
    for (auto& w : waiting_) boost::asio::post(w->get_executor(), [w] { w->cancel(); });
    waiting_.clear();
  }

  // Counts the call, waits if held, then answers by the question: none or a type other than A is
  // an error, "nx.test." is a name error, and other names get the configured number of records.
  Task<Result<Msg>> ServeMsg(Context::Ptr, Msg m) override {
    ++started;
    // Made before the lock is taken, so the coroutine does not suspend while holding the mutex.
    // The 60 seconds cap a hold that nobody releases.
    auto t = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, 60s);
    bool wait = false;
    {
      std::lock_guard lk(mu_);
      if (held_) {
        waiting_.push_back(t);
        wait = true;
      }
    }
    // Waits outside the lock, since Release needs it. Cancelled and expired waits both go on to
    // answer, so the result is ignored.
    if (wait) co_await t->async_wait(kAwaitTuple);
    // Counted before the error returns, so failed queries count as served too.
    ++served;
    if (m.Question.empty()) co_return Fail(kErrNoQuestion);
    if (m.Question[0].Qtype != TypeA) co_return Fail(Error::New("no upstream"));
    Msg r;
    r.Id = m.Id;
    r.Response = true;
    r.Question = m.Question;
    if (m.Question[0].Name == "nx.test.") r.Rcode = RcodeNameError;
    for (int i = 0; i < answers && r.Rcode == RcodeSuccess; ++i) {
      RR rr;
      rr.Name = m.Question[0].Name;
      rr.Type = TypeA;
      rr.Ttl = 60;
      rr.Addr = Addr::From4({192, 0, 2, static_cast<std::uint8_t>(i & 0xff)});
      r.Answer.push_back(rr);
    }
    co_return r;
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

std::string wire(std::string_view name, std::uint16_t type, std::uint16_t id = 0x2a2a) {
  Msg q;
  q.SetQuestion(name, type);
  q.Id = id;
  return q.Pack().value();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One UDP exchange; none when nothing comes back within the wait.
std::optional<Msg> udpAskOnce(std::uint16_t port, const std::string& q, int waitMs) {
  // A new socket for each try gets its own source port, so a late answer to an earlier try can't
  // be taken for this one's.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(port);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  std::optional<Msg> out;
  // A timeout gives 0 and a failure -1; both end as no answer. The 65535-byte buffer below is
  // larger than a UDP payload can be, so recv cuts nothing.
  if (::poll(&p, 1, waitMs) == 1) {
    std::string buf(65535, '\0');
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      if (auto m = Msg::Unpack(std::string_view(buf.data(), static_cast<std::size_t>(n)))) out = *m;
    }
  }
  ::close(fd);
  return out;
}

// As a client does: asks again when the answer is late (datagrams get lost
// on a loaded machine).
std::optional<Msg> udpAsk(std::uint16_t port, const std::string& q, int waitMs = 1000, int tries = 5) {
  // The defaults wait up to 5 x 1000 ms. Tests that expect silence pass one short try, as they sit
  // through the whole wait.
  for (int i = 0; i < tries; ++i) {
    if (auto r = udpAskOnce(port, q, waitMs)) return r;
  }
  return std::nullopt;
}

int tcpConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later read on this socket to 5 seconds, so a server that stays silent fails a test
  // instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Writes the two-byte big-endian length that DNS over TCP puts before a message. The length is
// passed apart from the bytes so that a test can announce a false one; 300 goes out as 0x01 0x2c.
bool sendFramed(int fd, const std::string& m, std::size_t len) {
  std::string out;
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out += m;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the test process. A short write counts as failure.
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

// TCP may deliver a message in pieces, so this reads on until n bytes are in. End of stream, an
// error or the receive timeout gives false.
bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<Msg> readFramed(int fd) {
  unsigned char len[2];
  if (!readAll(fd, reinterpret_cast<char*>(len), 2)) return std::nullopt;
  // The bytes are unsigned, so a length byte of 0x80 or more is not sign-extended: 0x01 0x2c gives
  // 256 + 44 = 300.
  std::string body((len[0] << 8) | len[1], '\0');
  if (!readAll(fd, body.data(), body.size())) return std::nullopt;
  auto m = Msg::Unpack(body);
  return m ? std::optional<Msg>(*m) : std::nullopt;
}

std::optional<Msg> tcpAsk(std::uint16_t port, const std::string& q) {
  int fd = tcpConnect(port);
  if (fd < 0) return std::nullopt;
  std::optional<Msg> r;
  if (sendFramed(fd, q, q.size())) r = readFramed(fd);
  ::close(fd);
  return r;
}

// True when the peer closed the connection (a read gives 0) within 5 seconds.
bool closedByPeer(int fd) {
  char c;
  // A timeout gives -1 and a stray byte gives 1, so both count as not closed. The time limit comes
  // from tcpConnect; a socket without it could block here.
  return ::recv(fd, &c, 1, 0) == 0;
}

class DnsServer : public ::testing::Test {
 protected:
  void TearDown() override { ReCreateServer("", nullptr); }

  std::uint16_t start(resolver::ServicePtr s) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Another process can take a free port before the server binds it, so a failed start tries
      // again with a fresh one.
      const auto port = testing::DualFreePort();
      ReCreateServer("127.0.0.1:" + std::to_string(port), s);
      if (kt::Eventually([] { return CurrentServer()->Listening(); }, 5s)) return port;
    }
    ADD_FAILURE() << "the DNS server did not listen";
    return 0;
  }

  // GoogleTest builds a new fixture for each test, so the counters start at zero.
  std::shared_ptr<ScriptService> svc = std::make_shared<ScriptService>();
};

TEST_F(DnsServer, AnswersOverUdpAndTcp) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  EXPECT_EQ(CurrentServer()->UdpAddr(), "127.0.0.1:" + std::to_string(port));
  for (bool tcp : {false, true}) {
    auto r = tcp ? tcpAsk(port, wire("a.test.", TypeA, 0x0101)) : udpAsk(port, wire("a.test.", TypeA, 0x0101));
    ASSERT_TRUE(r) << tcp;
    EXPECT_EQ(r->Id, 0x0101);
    ASSERT_EQ(r->Answer.size(), 1u);
    EXPECT_EQ(r->Answer[0].Addr, Addr::MustParse("192.0.2.0"));
  }
  // Several queries on one connection, answered in order.
  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  // All three queries are sent before any answer is read, so the server has to cope with several
  // messages waiting on one stream.
  for (std::uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(sendFramed(fd, wire("b.test.", TypeA, id), wire("b.test.", TypeA, id).size()));
  for (std::uint16_t id = 1; id <= 3; ++id) {
    auto r = readFramed(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id, id);
  }
  ::close(fd);
}

TEST_F(DnsServer, ServiceErrorsAndEmptyQueriesGetServfail) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  // The scripted service fails for MX. The client must still get a reply it can match, with its
  // own ID and question.
  auto r = udpAsk(port, wire("a.test.", TypeMX, 0x0707));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, RcodeServerFailure);
  EXPECT_EQ(r->Id, 0x0707);
  ASSERT_EQ(r->Question.size(), 1u);
  EXPECT_EQ(r->Question[0].Name, "a.test.");
  EXPECT_TRUE(r->Answer.empty());

  // A bare header with no question, which the scripted service refuses with kErrNoQuestion.
  Msg empty;
  empty.Id = 0x0808;
  auto e = udpAsk(port, empty.Pack().value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Rcode, RcodeServerFailure);
  EXPECT_EQ(e->Id, 0x0808);

  // Through the real service, a query without a question never reaches the chain.
  int chainCalls = 0;
  auto real = NewService([&](Context::Ptr, Msg) -> Task<Result<Msg>> {
    ++chainCalls;
    co_return Msg{};
  });
  // The address is unchanged, so the open sockets take the new service and there is no need to
  // wait for Listening() again.
  ReCreateServer("127.0.0.1:" + std::to_string(port), real);
  auto viaReal = udpAsk(port, empty.Pack().value());
  ASSERT_TRUE(viaReal);
  EXPECT_EQ(viaReal->Rcode, RcodeServerFailure);
  EXPECT_EQ(chainCalls, 0);
}

TEST_F(DnsServer, SameAddressKeepsSocketsOtherAddressMoves) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  auto before = CurrentServer();
  auto other = std::make_shared<ScriptService>();
  // Two records instead of one show which service answered.
  other->answers = 2;
  ReCreateServer("127.0.0.1:" + std::to_string(port), other);
  EXPECT_EQ(CurrentServer(), before);
  auto r = udpAsk(port, wire("a.test.", TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Answer.size(), 2u);

  const auto port2 = start(svc);
  ASSERT_NE(port2, 0);
  ASSERT_NE(port2, port);
  EXPECT_TRUE(udpAsk(port2, wire("a.test.", TypeA)));
  EXPECT_FALSE(udpAsk(port, wire("a.test.", TypeA), 300, 1));
  EXPECT_LT(tcpConnect(port), 0);
}

// A server replaced before its listeners opened closes them when they do.
TEST_F(DnsServer, SupersededListenersDoNotStayOpen) {
  for (int round = 0; round < 10; ++round) {
    const auto first = testing::DualFreePort();
    // Not waited for on purpose: start() below replaces this server while its listeners may still
    // be opening. The rounds repeat because the timing differs from run to run.
    ReCreateServer("127.0.0.1:" + std::to_string(first), svc);
    auto superseded = CurrentServer();
    const auto port = start(svc);
    ASSERT_NE(port, 0);
    ASSERT_NE(CurrentServer(), superseded);
    EXPECT_FALSE(superseded->Listening());
    // The second server may get the same port, which is then rightly open, so the checks below
    // would not apply.
    if (port == first) continue;
    // A late listener can be open for a moment before it is closed, so the port is polled until a
    // connect is refused.
    EXPECT_TRUE(kt::Eventually(
        [&] {
          const int fd = tcpConnect(first);
          if (fd >= 0) ::close(fd);
          return fd < 0;
        },
        5s))
        << first;
    EXPECT_FALSE(udpAsk(first, wire("a.test.", TypeA), 200, 1));
  }
}

// One exchange over IPv6 loopback, UDP or TCP; none when nothing answers.
std::optional<Msg> askOverIPv6(std::uint16_t port, const std::string& q, bool tcp) {
  const int fd = ::socket(AF_INET6, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  std::optional<Msg> out;
  // On a datagram socket connect just sets the peer, so send and recv below work without addresses
  // for both kinds.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (tcp) {
      if (sendFramed(fd, q, q.size())) out = readFramed(fd);
    } else {
      for (int i = 0; i < 5 && !out; ++i) {
        (void)::send(fd, q.data(), q.size(), 0);
        std::string buf(65535, '\0');
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        if (auto m = Msg::Unpack(std::string_view(buf.data(), static_cast<std::size_t>(n)))) out = *m;
      }
    }
  }
  ::close(fd);
  return out;
}

// An empty host listens on both families; a host name goes through the
// inbound listen check: localhost is 127.0.0.1, another name is refused.
TEST_F(DnsServer, EmptyHostServesBothFamiliesAndNamesAreCheckedAsInbound) {
  const auto port = testing::DualFreePort();
  ReCreateServer(":" + std::to_string(port), svc);
  ASSERT_TRUE(kt::Eventually([] { return CurrentServer()->Listening(); }, 5s));
  EXPECT_EQ(CurrentServer()->UdpAddr(), "[::]:" + std::to_string(port));
  EXPECT_EQ(CurrentServer()->TcpAddr(), "[::]:" + std::to_string(port));
  for (bool tcp : {false, true}) {
    const auto v4 = tcp ? tcpAsk(port, wire("a.test.", TypeA, 4)) : udpAsk(port, wire("a.test.", TypeA, 4));
    ASSERT_TRUE(v4) << "IPv4, tcp " << tcp;
    EXPECT_EQ(v4->Id, 4);
    const auto v6 = askOverIPv6(port, wire("a.test.", TypeA, 6), tcp);
    ASSERT_TRUE(v6) << "IPv6, tcp " << tcp;
    EXPECT_EQ(v6->Id, 6);
  }

  const auto local = testing::DualFreePort();
  ReCreateServer("localhost:" + std::to_string(local), svc);
  ASSERT_TRUE(kt::Eventually([] { return CurrentServer()->Listening(); }, 5s));
  EXPECT_EQ(CurrentServer()->UdpAddr(), "127.0.0.1:" + std::to_string(local));
  EXPECT_TRUE(udpAsk(local, wire("a.test.", TypeA)));

  // Capturing starts before the server does, so an early failure line is not missed. UDP and TCP
  // each log their own.
  kt::LogCapture logs;
  const auto named = "example.com:" + std::to_string(testing::DualFreePort());
  ReCreateServer(named, svc);
  EXPECT_TRUE(kt::Eventually(
      [&] { return logs.Count("Start DNS server(UDP) error: invalid network address: " + named) == 1 &&
                   logs.Count("Start DNS server(TCP) error: invalid network address: " + named) == 1; },
      5s));
  EXPECT_FALSE(CurrentServer()->Listening());
}

TEST_F(DnsServer, PortZeroOrBadAddressLeavesItOff) {
  kt::LogCapture logs;
  ReCreateServer("127.0.0.1:0", svc);
  EXPECT_FALSE(CurrentServer()->service());
  ReCreateServer("127.0.0.1", svc);
  EXPECT_FALSE(CurrentServer()->service());
  auto lines = logs.Lines();
  // One line for two calls: port 0 switches the server off silently, and the address without a
  // port is logged as an error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Start DNS server error: ")) << lines[0];
}

TEST_F(DnsServer, TcpDropsOversizeAndIdleClients) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  // A frame that announces more than it sends, then nothing: the idle limit
  // is long, so close the write side to end it.
  ASSERT_TRUE(sendFramed(fd, "", 40));
  ::shutdown(fd, SHUT_WR);
  // The read limit of 5 seconds is below kTcpIdleTimeout, so a pass means the end of the stream
  // closed the connection and not the idle limit.
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(tcpAsk(port, wire("still.test.", TypeA)));
}

// Above the bound of queries in flight the server drops datagrams and
// counts them, and it answers again once the held ones are done.
TEST_F(DnsServer, UdpQueriesAboveTheBoundWaitTheirTurnAndAreAnswered) {
  // Held before the server starts, so even the first query stays in flight.
  svc->Hold();
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  constexpr int kLimit = 64;
  CurrentServer()->SetUdpLimit(kLimit);
  // From one socket, so one listening socket takes them all; few enough to
  // fit its receive queue whole.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(port);
  // 256 queries against a bound of 64. Their IDs run from 0 to 255 and are distinct, so the set
  // below can count the answers.
  constexpr int kSent = 4 * kLimit;
  for (int i = 0; i < kSent; ++i) {
    const auto q = wire(fmt::format("held{}.test.", i), TypeA, static_cast<std::uint16_t>(i));
    ASSERT_EQ(::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(q.size()));
  }
  // The held ones take the socket's share of the bound, and no more come in.
  EXPECT_TRUE(kt::Eventually([&] { return svc->started.load() > 0; }, 20s));
  // That no more queries start can't be waited for, so the server gets time to overrun the bound.
  // The check is "at most" because one socket's share may be less than the whole bound.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(svc->started.load(), kLimit);
  svc->Release();
  // Then every query is answered, none dropped.
  std::set<std::uint16_t> ids;
  std::vector<char> buf(65535);
  pollfd p{fd, POLLIN, 0};
  // Ends when all IDs are in or nothing arrives for 20 seconds. A repeated answer does not grow
  // the set.
  while (static_cast<int>(ids.size()) < kSent && ::poll(&p, 1, 20000) == 1) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (auto m = Msg::Unpack(std::string_view(buf.data(), static_cast<std::size_t>(n)))) ids.insert(m->Id);
  }
  ::close(fd);
  EXPECT_EQ(static_cast<int>(ids.size()), kSent);
  EXPECT_EQ(svc->served.load(), kSent);
  EXPECT_EQ(CurrentServer()->Dropped(), 0u);
}

TEST_F(DnsServer, TruncatesUdpAnswersToTheClientSize) {
  svc->answers = 100;  // about 1,600 bytes
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  auto r = udpAsk(port, wire("big.test.", TypeA));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Truncated);
  EXPECT_LT(r->Answer.size(), 100u);
  // Without an OPT record a client takes 512 bytes, the classic DNS limit over UDP.
  EXPECT_LE(r->Pack().value().size(), 512u);
  Msg edns;
  edns.SetQuestion("big.test.", TypeA);
  RR opt;
  opt.Name = ".";
  opt.Type = TypeOPT;
  // An OPT record carries the client's UDP payload size in its class field. 4096 is above the
  // roughly 1,600 bytes of the answer, so it comes whole.
  opt.Class = 4096;
  edns.Extra.push_back(opt);
  auto full = udpAsk(port, edns.Pack().value());
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->Truncated);
  EXPECT_EQ(full->Answer.size(), 100u);
  auto tcp = tcpAsk(port, wire("big.test.", TypeA));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->Answer.size(), 100u);
}

// Damaged and oversize queries: an error answer or nothing, and the server
// answers good queries afterwards. The damaged datagrams go in rounds from
// one socket, each ended by a good query whose answer must come: the server
// read the round up to it (one source port: one socket of the group, in
// order), so each round reached it whole and none was lost to a full receive
// buffer however loaded the machine.
TEST_F(DnsServer, SurvivesMutatedQueries) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  std::mt19937_64 rng(kt::FuzzSeed(19));
  const std::vector<std::string> seeds = {wire("a.test.", TypeA), wire("b.example.", TypeAAAA),
                                          wire("c.test.", TypeHTTPS)};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Room for a round's answers while the test is busy sending.
  const int rcvbuf = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Waits for the answer to the good query with this id, asking again now
  // and then (the answer itself may be lost); other answers are skipped.
  auto roundEnd = [&](std::uint16_t id) {
    const auto q = wire("round.test.", TypeA, id);
    std::string buf(65535, '\0');
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      (void)::send(fd, q.data(), q.size(), 0);
      // Asks again each second within the 30-second limit; the inner loop reads and skips other
      // answers until then.
      const auto resend = std::chrono::steady_clock::now() + 1s;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resend - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        auto m = Msg::Unpack(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        // The name is compared as well as the ID, since a damaged query may happen to carry the
        // same ID.
        if (m && m->Id == id && !m->Question.empty() && m->Question[0].Name == "round.test.") return true;
      }
    }
    return false;
  };
  constexpr std::size_t kRound = 32;
  const auto n = kt::FuzzIterations(3000);
  for (std::size_t i = 0; i < n; ++i) {
    std::string m = seeds[i % seeds.size()];
    kt::Mutate(m, rng);
    // Every 97th query grows by 1,000 bytes: a 24-byte one gives 70000 - 24 = 69976, which is
    // above 65000.
    if (i % 97 == 0) m.append(70000 - m.size() % 70000 > 65000 ? 1000 : 0, 'x');
    (void)::send(fd, m.data(), m.size(), 0);
    if (i % 64 == 0) {
      // Over TCP too, with lengths that lie now and then.
      int t = tcpConnect(port);
      if (t >= 0) {
        // About one frame in four announces a random length. The write side is then closed, so the
        // server is not left waiting for bytes that won't come.
        const std::size_t len = rng() % 4 == 0 ? rng() % 65536 : m.size();
        sendFramed(t, m, len);
        ::shutdown(t, SHUT_WR);
        char buf[512];
        while (::recv(t, buf, sizeof buf, 0) > 0) {
        }
        ::close(t);
      }
    }
    // A round ends at i = 31, 63, 95 and so on, and at the last datagram. Each has its own ID: i =
    // 95 gives 0x4000 + 2, so an answer from an earlier round does not end this one.
    if (i % kRound == kRound - 1 || i + 1 == n) {
      const auto id = static_cast<std::uint16_t>(0x4000 + i / kRound);
      ASSERT_TRUE(roundEnd(id)) << "no answer after datagram " << i;
    }
  }
  ::close(fd);
  // From many source ports, so that every socket of the group is asked.
  for (int i = 0; i < 16; ++i) {
    auto ok = udpAsk(port, wire("after.test.", TypeA, 0x3131));
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(ok->Id, 0x3131);
  }
  EXPECT_TRUE(tcpAsk(port, wire("after.test.", TypeA)));
}

TEST_F(DnsServer, MalformedQueryWithAHeaderGetsFormerr) {
  const auto port = start(svc);
  ASSERT_NE(port, 0);
  std::string bad = wire("a.test.", TypeA, 0x5151);
  // The 24 bytes are a 12-byte header, an 8-byte name, and type and class. Cut to 21, the header
  // is whole, so the error can still carry the ID.
  bad.resize(bad.size() - 3);  // the question is cut
  auto r = udpAsk(port, bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Id, 0x5151);
  EXPECT_EQ(r->Rcode, RcodeFormatError);
  // A reply is never answered, and neither is a stub of a header.
  Msg reply;
  reply.SetQuestion("a.test.", TypeA);
  reply.Response = true;
  EXPECT_FALSE(udpAsk(port, reply.Pack().value(), 300, 1));
  EXPECT_FALSE(udpAsk(port, std::string("\x01\x02\x03", 3), 300, 1));
}

// ----- the relay ------------------------------------------------------------

class DnsRelay : public ::testing::Test {
 protected:
  void TearDown() override { resolver::SetDefaultService(nullptr); }
  Result<Msg> packet(const std::string& q, std::size_t cap = kRelayPacketCap) {
    // Runs the relay coroutine on a pool thread and blocks for its result, so the captured
    // references outlive it.
    auto out = kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::string>> {
      co_return co_await relayDnsPacket(Context::Background(), std::span<const std::uint8_t>(
                                                                   reinterpret_cast<const std::uint8_t*>(q.data()), q.size()),
                                        cap);
    });
    if (!out) return Fail(out.error());
    return Msg::Unpack(*out);
  }
};

TEST_F(DnsRelay, PacketAnswers) {
  // No default service is set yet, and the relay answers with a server failure instead of
  // returning an error.
  auto none = packet(wire("a.test.", TypeA, 0x0909));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Rcode, RcodeServerFailure);
  EXPECT_EQ(none->Id, 0x0909);
  EXPECT_EQ(none->Question.at(0).Name, "a.test.");

  auto svc = std::make_shared<ScriptService>();
  resolver::SetDefaultService(svc);
  auto nx = packet(wire("nx.test.", TypeA, 0x0a0a));
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->Rcode, RcodeNameError);
  EXPECT_EQ(nx->Id, 0x0a0a);

  svc->answers = 200;  // about 3,200 bytes
  auto big = packet(wire("big.test.", TypeA));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->Truncated);
  EXPECT_LE(big->Pack().value().size(), kRelayPacketCap);
  EXPECT_GT(big->Answer.size(), 50u);
  // A cap of 0 means no truncation.
  auto uncapped = packet(wire("big.test.", TypeA), 0);
  ASSERT_TRUE(uncapped);
  EXPECT_EQ(uncapped->Answer.size(), 200u);

  EXPECT_FALSE(packet(std::string("\x00\x01", 2)));
}

TEST_F(DnsRelay, StreamStopsOnOversizeLengthAndMalformedQueries) {
  resolver::SetDefaultService(std::make_shared<ScriptService>());
  const auto ex = io_pool().next();
  auto l = net::ListenTcp(ex, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)).value();
  // The listener was bound to port 0, so the port the kernel chose is read back from its address.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(netip::SplitHostPort(l->Addr()->String()).value().port));
  struct Case {
    std::string send;  // framed bytes
    bool wantError;
    bool wantAnswer;
  };
  auto framed = [](const std::string& m) {
    std::string out{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())};
    return out + m;
  };
  // A length over the relay's limit ends the connection without an error, while an empty message
  // ends it with one.
  const Case cases[] = {
      {framed(wire("a.test.", TypeA)), false, true},
      {std::string("\x4e\x20", 2), false, false},  // 20,000
      {std::string("\x00\x00", 2), true, false},   // empty: malformed
  };
  for (const auto& c : cases) {
    // The lambda holds its own reference to the listener, and each case serves exactly one
    // connection.
    auto served = kt::Go(ex, [l]() -> Task<Status> {
      auto conn = co_await l->Accept();
      if (!conn) co_return Fail(conn.error());
      co_return co_await RelayDnsConn(Context::Background(), *conn, 5000ms);
    });
    int fd = tcpConnect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.send.size()));
    // After its answer this client closes its write side; the relay takes that as a normal end and
    // returns without an error.
    if (c.wantAnswer) {
      auto r = readFramed(fd);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Answer.size(), 1u);
      ::shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(closedByPeer(fd));
    auto st = kt::Await(served);
    EXPECT_EQ(!st.has_value(), c.wantError) << (st ? "" : st.error().text());
    ::close(fd);
  }
  (void)l->Close();
}

TEST_F(DnsRelay, HijackedPacketsInFlightAreBounded) {
  auto svc = std::make_shared<ScriptService>();
  svc->Hold();
  resolver::SetDefaultService(svc);
  const auto ex = io_pool().next();
  std::atomic<int> replies{0};
  auto onReply = [&](std::string r) {
    if (Msg::Unpack(r)) ++replies;
  };
  // The drop counter is process-wide and may not start at zero, so the test compares the
  // difference.
  const auto before = RelayPacketsDropped();
  int started = 0, refused = 0;
  for (int i = 0; i < kMaxRelayPacketsInFlight + 25; ++i)
    (StartRelayDnsPacket(ex, Context::Background(), wire("held.test.", TypeA, static_cast<std::uint16_t>(i)), onReply)
         ? started
         : refused)++;
  EXPECT_EQ(started, kMaxRelayPacketsInFlight);
  EXPECT_EQ(refused, 25);
  EXPECT_EQ(RelayPacketsDropped() - before, 25u);
  svc->Release();
  // The callbacks refer to locals of this test, so it must not return before all of them have run.
  EXPECT_TRUE(kt::Eventually([&] { return replies.load() == kMaxRelayPacketsInFlight; }, 20s));
  // Slots come back, also from malformed queries (which get no reply).
  EXPECT_TRUE(kt::Eventually([&] {
    return StartRelayDnsPacket(ex, Context::Background(), std::string("\x01", 1), [](std::string) {});
  }));
  std::promise<std::string> got;
  // Tries until a slot is free. The promise can be set once, which holds because the polling stops
  // at the first accepted start.
  EXPECT_TRUE(kt::Eventually([&] {
    return StartRelayDnsPacket(ex, Context::Background(), wire("after.test.", TypeA, 77),
                               [&got](std::string r) { got.set_value(std::move(r)); });
  }));
  auto f = got.get_future();
  auto after = Msg::Unpack(kt::AwaitFuture(f, "relay reply"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Id, 77);
  // The held ones are done; nothing waits any more.
  EXPECT_TRUE(kt::Eventually([&] { return svc->served.load() == kMaxRelayPacketsInFlight + 1; }, 10s));
}

}  // namespace
}  // namespace drovane::dns
