#include "dns/client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/once/wait_group.h"
#include "component/resolver/resolver.h"
#include "dns/doq.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/testutil.h"
#include "dns/upstream.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::RunOn;
using testing::Packed;
using testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  Result<Msg> Ask(const ClientPtr& c, Msg q, Context::Ptr ctx = nullptr) {
    if (!ctx) ctx = Context::WithTimeout(Context::Background(), 10s);
    return RunOn(ex, [c, q, ctx]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(ctx, q); });
  }
  static Msg Query(const std::string& name, std::uint16_t type = TypeA) {
    Msg m;
    m.SetQuestion(name, type);
    return m;
  }
  // Off the io threads, so a UDP query takes its hop onto one, but on a
  // thread of the process rather than a pool of the test's own: the hop
  // lets go of the asking thread's context only after it handed the answer
  // over, which can come after the test ended and took its pool along.
  Executor ex = control_executor();
};

TEST_F(ClientTest, UdpIgnoresForeignIdsAndTcpIsUsedFromTheStart) {
  TestServer server([](const Msg& q, bool) {
    Msg forged = TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "203.0.113.66")});
    forged.Id = static_cast<std::uint16_t>(q.Id + 1);
    return std::vector<std::string>{Packed(forged), Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.1")}))};
  });
  for (const std::string net : {"udp", "tcp"}) {
    auto c = newClient(server.addr(), nullptr, net, nullptr, "");
    EXPECT_EQ(c->Address(), net + "://" + server.addr());
    auto r = Ask(c, Query("a.example."));
    if (net == "udp") {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->Answer.size(), 1u);
      EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.1");
    } else {
      // Over a stream the first framed reply counts: its ID is foreign.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kErrIdMismatch)) << r.error().text();
    }
  }
  auto qs = server.Exchanged();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].second);
  EXPECT_TRUE(qs[1].second);
}

TEST_F(ClientTest, ATruncatedUdpReplyIsAskedAgainOverTcp) {
  TestServer server([](const Msg& q, bool tcp) {
    Msg r = TestServer::Reply(q, {});
    if (tcp) {
      for (int i = 0; i < 40; ++i) r.Answer.push_back(TestServer::A(q.Question[0].Name, fmt::format("192.0.2.{}", i)));
    } else {
      r.Truncated = true;
    }
    return std::vector<std::string>{Packed(r)};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  Msg q = Query("big.example.");
  auto r = Ask(c, q);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Answer.size(), 40u);
  auto qs = server.Exchanged();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].second);
  EXPECT_TRUE(qs[1].second);
  // The same query both times; over UDP under the shared socket's own ID.
  Msg overUdp = qs[0].first;
  overUdp.Id = q.Id;
  EXPECT_EQ(overUdp, q);
  EXPECT_EQ(qs[1].first, q);
}

TEST_F(ClientTest, AnEndedContextReturnsAtOnceWhileTheServerIsSilent) {
  TestServer server([](const Msg&, bool) { return std::vector<std::string>{}; });
  for (const std::string net : {"udp", "tcp"}) {
    auto c = newClient(server.addr(), nullptr, net, nullptr, "");
    auto r = Ask(c, Query("quiet.example."), Context::WithTimeout(Context::Background(), 200ms));
    ASSERT_FALSE(r);
    // The context's own error, not the exchange's 5-second "i/o timeout".
    EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << net << ": " << r.error().text();
  }
}

TEST_F(ClientTest, RcodeClientsAnswerOnACopyOfTheQuery) {
  struct Case {
    std::string name;
    int rcode;
  } cases[] = {{"success", 0}, {"format_error", 1}, {"server_failure", 2},
               {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& c : cases) {
    auto client = newRCodeClient(c.name);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->Address(), "rcode://" + c.name);
    const Msg q = Query("x.example.");
    Msg sent = q;
    auto r = RunOn(ex, [cl = *client, &sent]() -> Task<Result<Msg>> { co_return co_await cl->ExchangeContext(nullptr, sent); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Response);
    EXPECT_EQ(r->Rcode, c.rcode);
    EXPECT_EQ(r->Id, q.Id);
    EXPECT_EQ(r->Question, q.Question);
    EXPECT_TRUE(r->Answer.empty());
    // The caller's query (which racing clients may share) is untouched.
    EXPECT_EQ(sent, q);
  }
  auto bad = newRCodeClient("Refused");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported RCode type: Refused");
}

// A UDP socket on a loopback port of its own, with room for bursts.
int boundUdp(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A burst of a few hundred queries overflows the default receive buffer
  // while a loaded machine keeps this thread off the CPU; the dropped ones
  // would only time out.
  const int want = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A UDP server on loopback that records where each query came from and
// answers it with what the test makes of it; a datagram marked "aside"
// leaves from a second socket, another port of the same host.
class RawUdpServer {
 public:
  struct Out {
    std::string wire;
    bool aside = false;
  };
  using Make = std::function<std::vector<Out>(const Msg& q)>;
  explicit RawUdpServer(Make make) : make_(std::move(make)) {
    fd_ = boundUdp(&port_);
    std::uint16_t ignored = 0;
    aside_ = boundUdp(&ignored);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawUdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(aside_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Source port and wire ID of every query so far.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      auto q = Msg::Unpack(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
      if (!q) continue;
      {
        std::lock_guard lk(mu_);
        seen_.emplace_back(ntohs(from.sin_port), q->Id);
      }
      for (const auto& out : make_(*q))
        ::sendto(out.aside ? aside_ : fd_, out.wire.data(), out.wire.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Make make_;
  int fd_ = -1, aside_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen_;
  std::thread thread_;
};

TEST_F(ClientTest, SharedUdpSocketsTakeOnlyTheAnswerToTheirQuery) {
  RawUdpServer server([](const Msg& q) {
    const auto& name = q.Question[0].Name;
    auto answer = [&](const std::string& ip) { return TestServer::Reply(q, {TestServer::A(name, ip)}); };
    Msg foreignId = answer("203.0.113.1");
    foreignId.Id = static_cast<std::uint16_t>(q.Id ^ 0x5a5a);
    Msg otherName = answer("203.0.113.2");
    otherName.Question[0].Name = "other.example.";
    Msg otherType = answer("203.0.113.3");
    otherType.Question[0].Qtype = TypeAAAA;
    Msg otherClass = answer("203.0.113.4");
    otherClass.Question[0].Qclass = 3;
    Msg noQuestion = answer("203.0.113.5");
    noQuestion.Question.clear();
    Msg notAnswer = answer("203.0.113.6");
    notAnswer.Response = false;
    // The server may answer in another case than asked.
    Msg right = answer("192.0.2.1");
    for (auto& c : right.Question[0].Name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::vector<RawUdpServer::Out>{{Packed(answer("203.0.113.7")), true}, {Packed(foreignId)},
                                          {Packed(otherName)}, {Packed(otherType)}, {Packed(otherClass)},
                                          {Packed(noQuestion)}, {Packed(notAnswer)}, {Packed(right)}};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  Msg q = Query("Mixed.Example.");
  q.Id = 0x1234;
  std::set<std::uint16_t> wireIds;
  for (int i = 0; i < 4; ++i) {
    auto r = Ask(c, q);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Answer.size(), 1u);
    EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.1");
    // The caller's own ID, whatever left on the wire.
    EXPECT_EQ(r->Id, 0x1234);
  }
  for (const auto& [port, id] : server.Seen()) wireIds.insert(id);
  // Each query went out under a fresh random ID (four equal ones: 1 in 2^48).
  EXPECT_GT(wireIds.size(), 1u);
}

TEST_F(ClientTest, AnErrorAnswerMayLeaveOutTheQuestionAndARefusedPortFailsAtOnce) {
  RawUdpServer server([](const Msg& q) {
    Msg r = TestServer::Reply(q, {}, RcodeNotImplemented);
    r.Question.clear();
    return std::vector<RawUdpServer::Out>{{Packed(r)}};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  auto r = Ask(c, Query("odd.example.", TypeANY));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Rcode, RcodeNotImplemented);

  // Nobody listens: the port-unreachable error ends the query long before
  // the exchange's 5 seconds.
  std::uint16_t port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  auto closed = newClient("127.0.0.1:" + std::to_string(port), nullptr, "udp", nullptr, "");
  const auto start = std::chrono::steady_clock::now();
  auto refused = Ask(closed, Query("a.example."));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_errno(ECONNREFUSED)) << refused.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Asks "<prefix><i>.example." for every i < n from the calling io thread,
// at most atOnce at a time (all at once when 0), each within limit; the
// answers in order.
Task<std::vector<Result<Msg>>> AskAll(ClientPtr c, std::string prefix, int n, std::chrono::seconds limit,
                                      int atOnce = 0) {
  std::vector<Result<Msg>> got(static_cast<std::size_t>(n), Fail(kTimeout));
  once::WaitGroup wg;
  std::atomic<int> next{0};
  const auto ex = co_await boost::asio::this_coro::executor;
  for (int k = 0; k < (atOnce > 0 ? std::min(atOnce, n) : n); ++k) {
    wg.Add(1);
    spawn(ex, [](ClientPtr c, std::string prefix, int n, std::chrono::seconds limit, std::vector<Result<Msg>>* got,
                 std::atomic<int>* next, once::WaitGroup* wg) -> Task<void> {
      for (int i = next->fetch_add(1); i < n; i = next->fetch_add(1)) {
        Msg q;
        q.SetQuestion(fmt::format("{}{}.example.", prefix, i), TypeA);
        (*got)[static_cast<std::size_t>(i)] =
            co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), limit), q);
      }
      wg->Done();
    }(c, prefix, n, limit, &got, &next, &wg), "test query");
  }
  co_await wg.Wait();
  co_return got;
}

TEST_F(ClientTest, ConcurrentQueriesShareFewSocketsAndEachGetsItsOwnAnswer) {
  RawUdpServer server([](const Msg& q) {
    // The address is the name's number: a mixed-up answer shows.
    const auto& name = q.Question[0].Name;
    const int n = std::stoi(name.substr(1, name.find('.') - 1));
    return std::vector<RawUdpServer::Out>{
        {Packed(TestServer::Reply(q, {TestServer::A(name, fmt::format("10.0.{}.{}", n / 256, n % 256))}))}};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  constexpr int kQueries = 300;
  // On one io thread of the process, whose sockets the client then uses.
  auto wrong = RunOn(io_pool().at(0), [c]() -> Task<int> {
    const std::vector<Result<Msg>> got = co_await AskAll(c, "q", kQueries, 10s);
    int bad = 0;
    for (int i = 0; i < kQueries; ++i) {
      if (!got[i] || got[i]->Answer.size() != 1 ||
          got[i]->Answer[0].Addr.String() != fmt::format("10.0.{}.{}", i / 256, i % 256))
        ++bad;
    }
    co_return bad;
  });
  EXPECT_EQ(wrong, 0);
  // A query sent again (its answer later than the hold on a loaded machine)
  // comes from its socket under its ID once more: one query.
  const auto seen = server.Seen();
  std::map<std::uint16_t, int> perPort;
  for (const auto& [port, id] : std::set<std::pair<std::uint16_t, std::uint16_t>>(seen.begin(), seen.end())) ++perPort[port];
  // A socket takes at most its share of queries, then the port changes.
  EXPECT_GE(perPort.size(), static_cast<std::size_t>((kQueries + kUpstreamSocketUses - 1) / kUpstreamSocketUses));
  EXPECT_LT(perPort.size(), static_cast<std::size_t>(kQueries / 4));
  for (const auto& [port, n] : perPort) EXPECT_LE(n, kUpstreamSocketUses) << port;
}

TEST_F(ClientTest, AQueryAboveTheWindowWaitsUntilAnUnansweredOneGivesItsPlaceUp) {
  // Silent but for the late query: every other query sent keeps its place
  // until the window's hold passes.
  RawUdpServer server([](const Msg& q) {
    if (!q.Question[0].Name.starts_with("late")) return std::vector<RawUdpServer::Out>{};
    return std::vector<RawUdpServer::Out>{{Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.5")}))}};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  auto holders = Context::WithCancel(Context::Background());
  const auto t0 = std::chrono::steady_clock::now();
  auto late = RunOn(io_pool().at(0), [c, holders]() -> Task<Result<Msg>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kUpstreamWindow; ++i) {
      spawn(ex, [](ClientPtr c, Context::Ptr ctx, int i) -> Task<void> {
        Msg q;
        q.SetQuestion(fmt::format("h{}.example.", i), TypeA);
        (void)co_await c->ExchangeContext(ctx, q);
      }(c, holders, i), "test holder");
    }
    Msg q;
    q.SetQuestion("late.example.", TypeA);
    // Well inside the holders' own 5 s: only the hold frees a place in time.
    auto ctx = Context::WithTimeout(Context::Background(), 3s);
    co_return co_await c->ExchangeContext(ctx, q);
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  holders->Cancel();
  ASSERT_TRUE(late) << late.error().text();
  ASSERT_EQ(late->Answer.size(), 1u);
  EXPECT_EQ(late->Answer[0].Addr.String(), "192.0.2.5");
  EXPECT_GE(took, kUpstreamWindowHold) << "the late query waited for a place";
  // Each unanswered holder is sent again after the hold, under its own ID.
  std::set<std::pair<std::uint16_t, std::uint16_t>> queries;
  for (const auto& seen : server.Seen()) queries.insert(seen);
  EXPECT_EQ(queries.size(), static_cast<std::size_t>(kUpstreamWindow) + 1);
}

TEST_F(ClientTest, AQueryLostOnTheWayIsSentAgainLongBeforeItsTimeout) {
  // Drops the first copy of every query, as a server's full receive queue
  // does, and answers the second.
  std::mutex mu;
  std::map<std::uint16_t, int> copies;
  RawUdpServer server([&](const Msg& q) {
    std::lock_guard lk(mu);
    if (++copies[q.Id] < 2) return std::vector<RawUdpServer::Out>{};
    return std::vector<RawUdpServer::Out>{{Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.9")}))}};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  constexpr int kQueries = 8;
  const auto t0 = std::chrono::steady_clock::now();
  auto answered = RunOn(io_pool().at(0), [c]() -> Task<int> {
    // Within 3 s, where the query's own limit is 5 s.
    const std::vector<Result<Msg>> got = co_await AskAll(c, "lost", kQueries, 3s);
    int ok = 0;
    for (const auto& r : got) ok += r && r->Answer.size() == 1 && r->Answer[0].Addr.String() == "192.0.2.9";
    co_return ok;
  });
  EXPECT_EQ(answered, kQueries);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kUpstreamWindowHold);
  std::lock_guard lk(mu);
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kQueries));
  // Once more each at the least; a third copy when the second's answer
  // came later than twice the hold.
  for (const auto& [id, n] : copies) EXPECT_GE(n, 2) << id;
}

// The io thread stopped past a query's deadline while its answer came: run
// again, it takes the answer and finds the deadline passed in one turn, the
// answer first. The answer it took is the result, not "i/o timeout".
TEST_F(ClientTest, AnAnswerTakenInTheTurnItsDeadlinePassesIsReturned) {
  std::uint16_t port = 0;
  const int fd = boundUdp(&port);
  ASSERT_GE(fd, 0);
  auto up = std::make_shared<udpUpstream>(netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), port));
  // Shorter than the first hold: the query is sent once and waits for its
  // deadline.
  static constexpr auto kLimit = kUpstreamWindowHold - 50ms;
  const auto io = io_pool().at(0);
  auto asked = kalvento::testing::Go(io, [up]() -> Task<Result<Msg>> {
    Msg q;
    q.SetQuestion("late.example.", TypeA);
    co_return co_await up->Exchange(Context::Background(), q, kLimit);
  });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::vector<char> buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Sent before it was read here, so its deadline is within kLimit of now.
  const auto deadlinePassed = std::chrono::steady_clock::now() + kLimit + 100ms;
  auto q = Msg::Unpack(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
  ASSERT_TRUE(q);
  // Queued behind the send, which waits for the deadline in the same turn.
  std::promise<void> stopped, resume;
  boost::asio::post(io, [&stopped, go = resume.get_future().share()] {
    stopped.set_value();
    go.wait();
  });
  stopped.get_future().wait();
  const auto answer = Packed(TestServer::Reply(*q, {TestServer::A("late.example.", "192.0.2.8")}));
  ASSERT_EQ(::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
            static_cast<ssize_t>(answer.size()));
  std::this_thread::sleep_until(deadlinePassed);
  resume.set_value();
  auto r = kalvento::testing::Await(asked);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.8");
}

TEST_F(ClientTest, AServerSlowerThanTheHoldIsSentEachQueryOnceOnceItsRoundTripIsKnown) {
  // The first query's first copy is never answered, so it is sent again
  // however late its hold comes on a loaded machine.
  std::atomic<bool> seenFirst{false};
  TestServer server([&seenFirst](const Msg& q, bool) {
    if (q.Question[0].Name == "first.example." && !seenFirst.exchange(true)) return std::vector<std::string>{};
    return std::vector<std::string>{Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.4")}))};
  });
  server.Delay(TypeA, 2 * kUpstreamWindowHold);
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  auto ask = [&](const std::string& name) {
    return RunOn(io_pool().at(0), [c, name]() -> Task<Result<Msg>> {
      Msg q;
      q.SetQuestion(name, TypeA);
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    });
  };
  // The first is sent again at the hold; its answer tells the round trip
  // (timed from its first copy).
  ASSERT_TRUE(ask("first.example."));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(fmt::format("then{}.example.", i)));
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> copies;
  const auto queries = server.Queries();
  const auto arrivals = server.Arrivals();
  for (std::size_t i = 0; i < queries.size(); ++i) copies[queries[i].first.Question[0].Name].push_back(arrivals[i]);
  EXPECT_GE(copies["first.example."].size(), 2u);
  // Each later query waits twice the round trip, not the first hold, before
  // it is sent again: a copy comes only when a stalled machine held the
  // answer past that.
  for (int i = 0; i < 3; ++i) {
    const auto& at = copies[fmt::format("then{}.example.", i)];
    ASSERT_FALSE(at.empty()) << i;
    if (at.size() > 1) {
      EXPECT_GE(at[1] - at[0], 4 * kUpstreamWindowHold * 9 / 10) << i;
    }
  }
}

// Answers every query 5 ms after it came, keeping count of the most it
// held unanswered at once: a server that keeps up, but with a round trip.
class DelayedUdpServer {
 public:
  DelayedUdpServer() {
    fd_ = boundUdp(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DelayedUdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Most() const { return most_.load(); }
  // Queries that came again (every query asks a name of its own).
  std::size_t Copies() const { return copies_.load(); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point at;
    sockaddr_in from;
    std::string reply;
  };
  void serve() {
    std::vector<char> buf(65536);
    std::deque<Held> held;
    std::set<std::string> sent;  // names asked (one query each)
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (auto q = Msg::Unpack(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0))) {
          // A copy takes no place of the client's window: the query gave its
          // place up when it was sent again.
          if (!q->Question.empty() && !sent.insert(q->Question[0].Name).second) ++copies_;
          held.push_back({std::chrono::steady_clock::now(), from,
                          Packed(TestServer::Reply(*q, {TestServer::A(q->Question[0].Name, "192.0.2.7")}))});
          most_ = std::max(most_.load(), held.size());
        }
      }
      const auto due = std::chrono::steady_clock::now() - 5ms;
      while (!held.empty() && held.front().at <= due) {
        ::sendto(fd_, held.front().reply.data(), held.front().reply.size(), 0,
                 reinterpret_cast<sockaddr*>(&held.front().from), sizeof(sockaddr_in));
        held.pop_front();
      }
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> copies_{0};
  std::thread thread_;
};

TEST_F(ClientTest, TheWindowGrowsPastItsFirstSizeWhileTheServerKeepsUp) {
  DelayedUdpServer server;
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  constexpr int kQueries = 3000;
  // More at a time than the window grows to, but not all at once: a query's
  // own 5 s covers its wait for a place, and behind 3,000 at once the last
  // ones waited for the whole burst, which a starved machine did not get
  // through in 5 s.
  constexpr int kAtOnce = kUpstreamWindowMax + kUpstreamWindowMax / 4;
  auto [answered, failures] = RunOn(io_pool().at(0), [c]() -> Task<std::pair<int, std::string>> {
    const std::vector<Result<Msg>> got = co_await AskAll(c, "w", kQueries, 20s, kAtOnce);
    int ok = 0;
    std::map<std::string, int> errors;
    for (const auto& r : got) {
      ok += r && r->Answer.size() == 1;
      if (!r) ++errors[r.error().text()];
    }
    std::string failures;
    for (const auto& [e, n] : errors) failures += fmt::format("{} ({}) ", e, n);
    co_return std::pair{ok, failures};
  });
  EXPECT_EQ(answered, kQueries) << failures;
  // A fixed window would have kept it at kUpstreamWindow.
  EXPECT_GT(server.Most(), static_cast<std::size_t>(kUpstreamWindow));
  // A query sent again (an answer later than the hold on a loaded machine)
  // gave its place up, and its copy comes on top.
  EXPECT_LE(server.Most(), static_cast<std::size_t>(kUpstreamWindowMax) + server.Copies());
}

TEST_F(ClientTest, QueriesStillWaitingForAPlaceWhenTheirDeadlinePassesAreNotSent) {
  constexpr int kRounds = 20;
  // Silent: the window's first queries keep their places to their end. Each
  // query is counted for its own round by its name (a server thread slow to
  // read must not carry one round's queries into the next), and once however
  // often it came.
  std::mutex mu;
  std::vector<std::set<std::string>> names(kRounds);
  RawUdpServer server([&](const Msg& q) {
    int round = -1;
    if (!q.Question.empty() && std::sscanf(q.Question[0].Name.c_str(), "end%d-", &round) == 1 && round >= 0 &&
        round < kRounds) {
      std::lock_guard lk(mu);
      names[static_cast<std::size_t>(round)].insert(q.Question[0].Name);
    }
    return std::vector<RawUdpServer::Out>{};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  for (int round = 0; round < kRounds; ++round) {
    (void)RunOn(io_pool().at(0), [c, round]() -> Task<int> {
      // One deadline, well before the hold, ending on every io thread at
      // once: each end reaches its query through a post, and a place freed
      // by one that ended went to the next before that one's post ran.
      const auto deadline = std::chrono::steady_clock::now() + 60ms;
      once::WaitGroup wg;
      const auto ex = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < 2 * kUpstreamWindow; ++i) {
        wg.Add(1);
        auto ctx = Context::WithDeadline(Context::Background(), deadline, io_pool().next());
        spawn(ex, [](ClientPtr c, Context::Ptr ctx, std::string name, once::WaitGroup* wg) -> Task<void> {
          Msg q;
          q.SetQuestion(name, TypeA);
          (void)co_await c->ExchangeContext(ctx, q);
          wg->Done();
        }(c, ctx, fmt::format("end{}-{}.example.", round, i), &wg), "test query");
      }
      co_await wg.Wait();
      co_return 0;
    });
  }
  // Whatever went out late has arrived by now (a later arrival only counts less).
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(mu);
  for (int round = 0; round < kRounds; ++round) {
    // The window's first queries only (fewer when a loaded machine let the
    // deadline pass before all were sent).
    EXPECT_LE(names[static_cast<std::size_t>(round)].size(), static_cast<std::size_t>(kUpstreamWindow))
        << "round " << round;
  }
}

TEST_F(ClientTest, QueriesFromEveryIoThreadShareTheServersOneWindow) {
  // Silent, so every place stays taken until the callers' one deadline,
  // which comes before any hold would give a place up.
  std::mutex mu;
  std::set<std::string> names;
  RawUdpServer server([&](const Msg& q) {
    std::lock_guard lk(mu);
    if (!q.Question.empty()) names.insert(q.Question[0].Name);
    return std::vector<RawUdpServer::Out>{};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  const std::size_t threads = io_pool().size();
  ASSERT_GE(threads, 2u);
  const auto deadline = std::chrono::steady_clock::now() + kUpstreamWindowHold * 3 / 4;
  once::WaitGroup wg;
  // A full window's worth from each thread at once.
  for (std::size_t t = 0; t < threads; ++t) {
    for (int i = 0; i < kUpstreamWindow; ++i) {
      wg.Add(1);
      spawn(io_pool().at(t), [](ClientPtr c, std::string name, std::chrono::steady_clock::time_point deadline,
                                once::WaitGroup* wg) -> Task<void> {
        Msg q;
        q.SetQuestion(name, TypeA);
        (void)co_await c->ExchangeContext(Context::WithDeadline(Context::Background(), deadline), q);
        wg->Done();
      }(c, fmt::format("t{}-{}.example.", t, i), deadline, &wg), "test query");
    }
  }
  (void)RunOn(ex, [&wg]() -> Task<int> {
    co_await wg.Wait();
    co_return 0;
  });
  // Whatever went out late has arrived by now.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(mu);
  EXPECT_GT(names.size(), 0u);
  // One window in all, not one a thread.
  EXPECT_LE(names.size(), static_cast<std::size_t>(kUpstreamWindow));
}

TEST_F(ClientTest, AThreadWhoseQueriesHoldNoPlaceIsServedWhileAnotherKeepsTheWindowBusy) {
  DelayedUdpServer server;
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  ASSERT_GE(io_pool().size(), 2u);
  // The busy thread keeps twice the largest window asking, so half of its
  // queries always wait, and each place it frees could go back to one of
  // its own.
  constexpr int kBusy = 20000;
  std::atomic<int> busyAnswered{0};
  std::atomic<bool> busyStarted{false};
  auto busy = kalvento::testing::Go(io_pool().at(0), [&]() -> Task<int> {
    once::WaitGroup wg;
    std::atomic<int> next{0};
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int k = 0; k < 2 * kUpstreamWindowMax; ++k) {
      wg.Add(1);
      spawn(ex, [](ClientPtr c, std::atomic<int>* next, std::atomic<int>* answered, once::WaitGroup* wg) -> Task<void> {
        for (int i = next->fetch_add(1); i < kBusy; i = next->fetch_add(1)) {
          Msg q;
          q.SetQuestion(fmt::format("busy{}.example.", i), TypeA);
          if (co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 60s), q)) ++*answered;
        }
        wg->Done();
      }(c, &next, &busyAnswered, &wg), "test busy query");
    }
    busyStarted = true;
    co_await wg.Wait();
    co_return busyAnswered.load();
  });
  // By then the window has grown as far as it goes.
  while (!busyStarted || busyAnswered < 4 * kUpstreamWindowMax) std::this_thread::sleep_for(1ms);
  // Counted in the busy thread's answers, not in time: a loaded machine
  // slows both alike.
  auto [ok, before, after] = RunOn(io_pool().at(1), [&]() -> Task<std::tuple<bool, int, int>> {
    Msg q;
    q.SetQuestion("other.example.", TypeA);
    const int before = busyAnswered.load();
    auto r = co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 60s), q);
    co_return std::tuple{r.has_value(), before, busyAnswered.load()};
  });
  EXPECT_TRUE(ok);
  // Its turn comes after the queries waiting ahead of it and a bounded
  // number passed over, its answer after a window's round trip: a few
  // windows' worth, not the rest of the stream.
  EXPECT_LT(after - before, 4 * kUpstreamWindowMax) << "answered after " << before;
  EXPECT_EQ(kalvento::testing::Await(busy), kBusy);
}

TEST(UpstreamTest, QuestionsMatchWithoutCaseButWithTypeAndClass) {
  auto wire = [](const std::string& name, std::uint16_t type, std::uint16_t cls = ClassINET) {
    Msg m;
    m.SetQuestion(name, type);
    m.Question[0].Qclass = cls;
    return Packed(m);
  };
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string q = wire("www.Example.org.", TypeA);
  struct Case {
    std::string answer;
    bool same;
  } cases[] = {
      {wire("www.Example.org.", TypeA), true},   {wire("WWW.EXAMPLE.ORG.", TypeA), true},
      {wire("www.example.org.", TypeA), true},   {wire("www.example.com.", TypeA), false},
      {wire("ww.example.org.", TypeA), false},   {wire("www.Example.org.", TypeAAAA), false},
      {wire("www.Example.org.", TypeA, 3), false}, {q.substr(0, 20), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameQuestion(bytes(q), bytes(c.answer)), c.same) << Msg::Unpack(c.answer).has_value();
  EXPECT_EQ(questionEnd(bytes(q), 1), q.size());
  EXPECT_EQ(questionEnd(bytes(q.substr(0, 20)), 1), 0u);
}

class SystemClientTest : public ClientTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resolv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/resolv.conf";
  }
  void TearDown() override {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
  void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  std::string dir, path;
};

TEST_F(SystemClientTest, ReadsTheNameserversOfTheGivenFile) {
  Write("# comment\nnameserver 10.0.0.1\n#nameserver 10.0.0.2\n; nameserver 10.0.0.3\nnameserver\n"
        "nameserver not-an-ip\nsearch example\nnameserver fe80::1%eth0 extra\n");
  auto servers = dnsReadConfig(path);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));
  Write("nameserver 10.0.0.1\n#nameserver 10.0.0.2\nnameserver\n");
  systemClient c({}, path);
  EXPECT_EQ(c.Address(), "system(udp://10.0.0.1:53)");
  auto missing = dnsReadConfig(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to read " + dir + "/none: ")) << missing.error().text();
}

TEST_F(SystemClientTest, BlacklistedServersLeaveOnlyTheBuiltInsWhereGiven) {
  // The file lists only a blacklisted server: nothing usable is left.
  Write("nameserver 127.0.0.1\n");
  resolver::AddSystemDnsBlacklist({"127.0.0.1"});
  TestServer fallback([](const Msg& q, bool) {
    return std::vector<std::string>{Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.99")}))};
  });
  auto builtin = newClient(fallback.addr(), nullptr, "udp", nullptr, "");
  systemClient withDefaults({builtin}, path);
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](udp://" + fallback.addr() + ")");
  std::shared_ptr<dnsClient> sys = std::make_shared<systemClient>(std::vector<ClientPtr>{builtin}, path);
  auto r = Ask(sys, Query("b.example."));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.99");
  // A configured "system" nameserver has no stand-ins.
  auto plain = std::make_shared<systemClient>(std::vector<ClientPtr>{}, path);
  auto failed = Ask(plain, Query("b.example."));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "all DNS requests failed");
  resolver::RemoveSystemDnsBlacklist({"127.0.0.1"});
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({}));
}

TEST_F(ClientTest, TailscaleRegistrationsAreReplacedAndRemovedByTheirOwner) {
  auto first = newRCodeClient("refused");
  auto second = newRCodeClient("name_error");
  auto c = std::make_shared<tailscaleDNSClient>("ts");
  EXPECT_EQ(c->Address(), "tailscale://ts");
  auto none = Ask(c, Query("a.example."));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "proxy \"ts\" does not provide Tailscale DNS");
  auto dropFirst = RegisterTailscaleDnsClient("ts", *first);
  auto dropSecond = RegisterTailscaleDnsClient("ts", *second);
  dropFirst();
  auto r = Ask(c, Query("a.example."));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, RcodeNameError);
  dropSecond();
  EXPECT_FALSE(Ask(c, Query("a.example.")));
}

// A DoQ query behind its 2-byte length: the largest a length can name is
// framed, one byte more refused before anything is sent. Our packer refuses
// such a message already, so only the framing itself can show the check.
TEST(DoQFrame, TheLargestLengthIsFramedAndOneByteMoreIsRefused) {
  std::string packed(dnsOverQUIC::kMaxMessage, 'x');
  packed[0] = 'a';
  auto framed = frameDoQ(packed);
  ASSERT_TRUE(framed) << framed.error().text();
  ASSERT_EQ(framed->size(), 2 + dnsOverQUIC::kMaxMessage);
  EXPECT_EQ((*framed)[0], 0xff);
  EXPECT_EQ((*framed)[1], 0xff);
  EXPECT_EQ((*framed)[2], 'a');
  auto small = frameDoQ("\x12\x34\x56");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0], 0);
  EXPECT_EQ((*small)[1], 3);
  EXPECT_EQ((*small)[4], 0x56);
  auto over = frameDoQ(packed + "y");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "DNS message is too large: 65536 > 65535");
}

}  // namespace
}  // namespace drovane::dns
