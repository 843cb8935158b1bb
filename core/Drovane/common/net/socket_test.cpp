#include "common/net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/drained_wait.h"
#include "common/netip/net_addr.h"
#include "testing/task.h"

namespace drovane::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair of TCP connections on loopback, both on one io thread.
struct Pair {
  std::shared_ptr<TcpConn> client, server;
};

using kalvento::testing::RunOn;

Pair make_pair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<Pair> {
    auto l = ListenTcp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l) << l.error().text();
    auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto c = co_await DialTcp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(c);
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    co_return Pair{*c, std::static_pointer_cast<TcpConn>(*s)};
  });
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SocketTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(SocketTest, ReadTimesOutThenLateBytesAreAllDelivered) {
  auto pr = make_pair(ex);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    std::uint8_t buf[64];
    EXPECT_TRUE(pr.server->SetReadDeadline(Clock::now() + 50ms));
    auto start = Clock::now();
    auto r = co_await pr.server->Read(buf);
    EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
    EXPECT_EQ(r.err.text(), "i/o timeout");
    EXPECT_EQ(r.n, 0u);
    EXPECT_GE(Clock::now() - start, 40ms);
    auto w = co_await pr.client->Write(bytes("hello"));
    EXPECT_FALSE(w.err);
    // Still expired: fails at once, consuming nothing.
    r = co_await pr.server->Read(buf);
    EXPECT_TRUE(r.err.is(kTimeout));
    EXPECT_TRUE(pr.server->SetReadDeadline(kNoDeadline));
    std::string all;
    while (all.size() < 5) {
      r = co_await pr.server->Read(buf);
      if (r.err) break;
      all.append(reinterpret_cast<char*>(buf), r.n);
    }
    co_return all;
  });
  EXPECT_EQ(got, "hello");
}

TEST_F(SocketTest, DeadlineInThePastFailsAtOnce) {
  auto pr = make_pair(ex);
  auto err = RunOn(ex, [&]() -> Task<Error> {
    EXPECT_TRUE(pr.server->SetReadDeadline(Clock::now() - 1s));
    co_await pr.client->Write(bytes("x"));
    std::uint8_t buf[4];
    auto r = co_await pr.server->Read(buf);
    co_return r.err;
  });
  EXPECT_TRUE(err.is(kTimeout));
}

TEST_F(SocketTest, DeadlineSetFromAnotherThreadInterruptsPendingRead) {
  auto pr = make_pair(ex);
  auto p = std::make_shared<std::promise<IoResult>>();
  auto fut = p->get_future();
  spawn(ex, [&, p]() -> Task<void> {
    std::uint8_t buf[16];
    p->set_value(co_await pr.server->Read(buf));
  }, "reader");
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(pr.server->SetReadDeadline(Clock::now() + 10ms));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err.is(kTimeout));
  // The connection is still usable once the deadline is cleared.
  ASSERT_TRUE(pr.server->SetReadDeadline(kNoDeadline));
  auto got = RunOn(ex, [&]() -> Task<std::size_t> {
    co_await pr.client->Write(bytes("abc"));
    std::uint8_t buf[16];
    co_return (co_await pr.server->Read(buf)).n;
  });
  EXPECT_EQ(got, 3u);
}

TEST_F(SocketTest, ExtendedDeadlineKeepsPendingReadWaiting) {
  auto pr = make_pair(ex);
  auto p = std::make_shared<std::promise<IoResult>>();
  auto fut = p->get_future();
  // The first deadline is far enough off that a loaded machine still
  // extends it before it passes; the read is then checked past it.
  const auto first = Clock::now() + 1s;
  ASSERT_TRUE(pr.server->SetReadDeadline(first));
  spawn(ex, [&, p]() -> Task<void> {
    std::uint8_t buf[16];
    p->set_value(co_await pr.server->Read(buf));
  }, "reader");
  ASSERT_TRUE(pr.server->SetReadDeadline(Clock::now() + 10s));
  EXPECT_LT(Clock::now(), first) << "the deadline passed before it was extended";
  std::this_thread::sleep_until(first + 200ms);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  RunOn(ex, [&]() -> Task<int> {
    co_await pr.client->Write(bytes("z"));
    co_return 0;
  });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
}

TEST_F(SocketTest, CloseFromAnotherThreadEndsPendingReadWithClosed) {
  auto pr = make_pair(ex);
  auto p = std::make_shared<std::promise<IoResult>>();
  auto fut = p->get_future();
  spawn(ex, [&, p]() -> Task<void> {
    std::uint8_t buf[16];
    p->set_value(co_await pr.server->Read(buf));
  }, "reader");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pr.server->Close());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err.is(kClosed));
}

TEST_F(SocketTest, HalfCloseDeliversEofWhileOtherDirectionFlows) {
  auto pr = make_pair(ex);
  auto ok = RunOn(ex, [&]() -> Task<bool> {
    EXPECT_TRUE(pr.client->CloseWrite());
    std::uint8_t buf[8];
    auto r = co_await pr.server->Read(buf);
    EXPECT_TRUE(r.err.is(kEOF));
    auto w = co_await pr.server->Write(bytes("back"));
    EXPECT_FALSE(w.err);
    r = co_await pr.client->Read(buf);
    co_return !r.err && r.n == 4;
  });
  EXPECT_TRUE(ok);
}

TEST_F(SocketTest, WithTimeoutCancelsReadWithoutLosingData) {
  auto pr = make_pair(ex);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    std::uint8_t buf[16];
    auto read = [&]() -> Task<Result<std::size_t>> {
      auto r = co_await pr.server->Read(buf);
      if (r.err) co_return Fail(r.err);
      co_return r.n;
    };
    auto r = co_await with_timeout(read(), 20ms);
    EXPECT_TRUE(!r && r.error().is(kTimeout));
    co_await pr.client->Write(bytes("late"));
    auto r2 = co_await with_timeout(read(), 5s);
    EXPECT_TRUE(r2);
    co_return std::string(reinterpret_cast<char*>(buf), r2 ? *r2 : 0);
  });
  EXPECT_EQ(got, "late");
}

// A wait for queued bytes ends at its count, not before, or at its limit,
// at the end of the stream or at a deadline; it says whether bytes wait to
// be read (the read after it tells the end or the deadline); later reads
// wake on one byte again.
TEST_F(SocketTest, AwaitQueuedEndsAtItsCountOrItsLimitAndLaterReadsWakeOnOneByte) {
  auto pr = make_pair(ex);
  struct Got {
    Clock::duration short_wait{}, counted_wait{}, end_wait{}, deadline_wait{};
    bool short_ready = false, empty_ready = true, counted_ready = false, end_ready = true, deadline_ready = true;
    std::size_t counted = 0;
    std::string late;
    Error after_end, after_deadline;
  };
  auto got = RunOn(ex, [&]() -> Task<Got> {
    Got g;
    std::vector<std::uint8_t> buf(256 * 1024);
    auto later = [&](Clock::duration d, std::function<void()> f) {
      spawn(ex, [d, f = std::move(f), this]() -> Task<void> {
        asio::steady_timer t(ex, d);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        f();
      }, "later");
    };
    // Fewer than the count: the wait lasts its whole limit.
    (void)co_await pr.client->Write(bytes(std::string(100, 'a')));
    auto r = co_await pr.server->Read(buf);
    EXPECT_EQ(r.n, 100u);
    (void)co_await pr.client->Write(bytes(std::string(100, 'b')));
    auto start = Clock::now();
    g.short_ready = co_await pr.server->AwaitQueued(64 * 1024, 300ms);
    g.short_wait = Clock::now() - start;
    r = co_await pr.server->Read(buf);
    EXPECT_EQ(r.n, 100u);
    // Nothing at all: the limit passes with nothing to read.
    g.empty_ready = co_await pr.server->AwaitQueued(64 * 1024, 20ms);
    // The count arrives during the wait: it ends then, long before its limit.
    const std::string many(70000, 'c');
    later(50ms, [&] {
      spawn(ex, [&]() -> Task<void> { (void)co_await pr.client->Write(bytes(many)); }, "write");
    });
    start = Clock::now();
    g.counted_ready = co_await pr.server->AwaitQueued(64 * 1024, 30s);
    g.counted_wait = Clock::now() - start;
    while (g.counted < many.size()) {
      r = co_await pr.server->Read(buf);
      if (r.err) break;
      g.counted += r.n;
    }
    // A read after the waits wakes on one byte.
    later(50ms, [&] {
      spawn(ex, [&]() -> Task<void> { (void)co_await pr.client->Write(bytes("x")); }, "write");
    });
    auto one = co_await with_timeout(
        [&]() -> Task<Result<std::size_t>> {
          auto r = co_await pr.server->Read(buf);
          if (r.err) co_return Fail(r.err);
          co_return r.n;
        }(),
        10s);
    if (one) g.late.assign(reinterpret_cast<const char*>(buf.data()), *one);
    // A deadline ends the wait; the read after it times out.
    EXPECT_TRUE(pr.server->SetReadDeadline(Clock::now() + 100ms));
    start = Clock::now();
    g.deadline_ready = co_await pr.server->AwaitQueued(64 * 1024, 30s);
    g.deadline_wait = Clock::now() - start;
    g.after_deadline = (co_await pr.server->Read(buf)).err;
    EXPECT_TRUE(pr.server->SetReadDeadline(kNoDeadline));
    // So does the end of the stream.
    later(50ms, [&] { (void)pr.client->CloseWrite(); });
    start = Clock::now();
    g.end_ready = co_await pr.server->AwaitQueued(64 * 1024, 30s);
    g.end_wait = Clock::now() - start;
    g.after_end = (co_await pr.server->Read(buf)).err;
    co_return g;
  });
  EXPECT_GE(got.short_wait, 250ms);
  EXPECT_TRUE(got.short_ready);
  EXPECT_FALSE(got.empty_ready);
  EXPECT_LT(got.counted_wait, 20s);
  EXPECT_TRUE(got.counted_ready);
  EXPECT_EQ(got.counted, 70000u);
  EXPECT_EQ(got.late, "x");
  EXPECT_LT(got.deadline_wait, 20s);
  EXPECT_FALSE(got.deadline_ready);
  EXPECT_TRUE(got.after_deadline.is(kTimeout)) << got.after_deadline.text();
  EXPECT_LT(got.end_wait, 20s);
  EXPECT_FALSE(got.end_ready);
  EXPECT_TRUE(got.after_end.is(kEOF)) << got.after_end.text();
}

TEST_F(SocketTest, AddressesAreReported) {
  auto pr = make_pair(ex);
  ASSERT_TRUE(pr.client->LocalAddr());
  EXPECT_EQ(pr.client->RemoteAddr()->String(), pr.server->LocalAddr()->String());
  EXPECT_EQ(pr.client->RemoteAddr()->Network(), "tcp");
  EXPECT_GE(pr.client->NativeHandle(), 0);
}

// An accepted connection has TCP_NODELAY (taken from its listener, or set
// on it when it was queued before the listener took it), and its local
// address: the listener's own when bound to one address, the kernel's when
// bound to the any-address (never the any-address itself).
TEST_F(SocketTest, AcceptedConnectionsHaveNoDelayAndTheirLocalAddress) {
  struct Case {
    const char* bound;
    bool queued_before;  // connected before the listener object existed
  } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", false}, {"127.0.0.1", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.bound, tc.queued_before));
    auto got = RunOn(ex, [&]() -> Task<std::pair<int, std::string>> {
      tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address(tc.bound), 0));
      const auto port = acc.local_endpoint().port();
      const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      Result<std::shared_ptr<TcpConn>> c = Fail(kClosed);
      if (tc.queued_before) c = co_await DialTcp(ex, to);
      auto l = std::make_shared<TcpListener>(std::move(acc));
      if (!tc.queued_before) c = co_await DialTcp(ex, to);
      auto s = co_await l->Accept();
      EXPECT_TRUE(c && s);
      if (!c || !s) co_return std::pair{-1, std::string()};
      int on = 0;
      socklen_t len = sizeof on;
      ::getsockopt((*s)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
      EXPECT_EQ((*s)->LocalAddr()->String(), (*c)->RemoteAddr()->String());
      co_return std::pair{on, (*s)->LocalAddr()->String()};
    });
    EXPECT_EQ(got.first, 1);
    EXPECT_TRUE(got.second.starts_with("127.0.0.1:")) << got.second;
  }
}

// A bound, not yet listening socket on 127.0.0.1 (port 0: any) and its
// port, as listeners bind (SO_REUSEADDR).
std::pair<int, std::uint16_t> BoundSocket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return {fd, ntohs(at.sin_port)};
}

// A blocking client socket's connect to 127.0.0.1:port; the descriptor, or
// -1 when refused.
int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  ::close(fd);
  return -1;
}

// Every lane of one listening socket accepts on its own thread and keeps
// what it accepted there: a burst of connections from several threads is
// taken whole, each once, each with TCP_NODELAY (set before the socket
// listened); a lane's accept from another thread is refused rather than
// left to miss a wake-up; once each lane has run its close, the port is
// refused and the next listener may take it.
TEST(SharedListenerTest, EveryLaneAcceptsOnItsOwnThreadAndClosingFreesThePort) {
  IoPool lanes_pool(3);
  const auto lanes = lanes_pool.executors();
  auto [fd, port] = BoundSocket();
  auto l = ListenTcpOn(fd, tcp::v4(), lanes);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ((*l)->Lanes(), 3u);
  auto off = RunOn(lanes[0], [&]() -> Task<Result<ConnPtr>> { co_return co_await (*l)->AcceptLane(1); });
  EXPECT_FALSE(off);

  constexpr int kClients = 300;
  struct Seen {
    std::mutex mu;
    std::vector<int> per_lane = std::vector<int>(3);
    int wrong_thread = 0, no_delay_missing = 0;
    std::vector<ConnPtr> held;
  } seen;
  std::vector<kalvento::testing::TaskFuture<void>> loops;
  for (std::size_t i = 0; i < lanes.size(); ++i)
    loops.push_back(kalvento::testing::Go(lanes[i], [&, i]() -> Task<void> {
      for (;;) {
        auto c = co_await (*l)->AcceptLane(i);
        if (!c) co_return;
        int on = 0;
        socklen_t len = sizeof on;
        ::getsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
        const auto ex = (*c)->executor();  // kept: target() points into it
        const auto* io = ex.target<asio::io_context::executor_type>();
        std::lock_guard lk(seen.mu);
        ++seen.per_lane[i];
        if (!io || !io->running_in_this_thread() || (*c)->executor() != lanes[i]) ++seen.wrong_thread;
        if (on != 1) ++seen.no_delay_missing;
        seen.held.push_back(std::move(*c));
      }
    }, "lane accept loop"));
  std::vector<std::thread> clients;
  std::vector<int> fds(kClients, -1);
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int k = t; k < kClients; k += 4) fds[static_cast<std::size_t>(k)] = ConnectTo(port);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
  const bool all = kalvento::testing::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return static_cast<int>(seen.held.size()) >= kClients;
  });
  EXPECT_TRUE(all);
  {
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.per_lane[0] + seen.per_lane[1] + seen.per_lane[2], kClients);
    EXPECT_EQ(seen.wrong_thread, 0);
    EXPECT_EQ(seen.no_delay_missing, 0);
  }

  EXPECT_TRUE((*l)->Close());
  for (auto& f : loops) kalvento::testing::Await(f);
  for (const auto& ex : lanes) RunOn(ex, []() -> Task<void> { co_return; });
  const int late = ConnectTo(port);
  EXPECT_EQ(late, -1) << "the port still answers";
  if (late >= 0) ::close(late);
  // The next listener on the port (its connections still open).
  auto [rebound, same] = BoundSocket(port);
  EXPECT_EQ(same, port);
  EXPECT_EQ(::listen(rebound, 16), 0) << "the port is still held";
  ::close(rebound);
  for (int f : fds)
    if (f >= 0) ::close(f);
  for (std::size_t i = 0; i < lanes.size(); ++i)
    RunOn(lanes[i], [&]() -> Task<void> {
      std::vector<ConnPtr> mine;
      {
        std::lock_guard lk(seen.mu);
        auto at = std::stable_partition(seen.held.begin(), seen.held.end(),
                                        [&](const ConnPtr& c) { return c->executor() != lanes[i]; });
        std::move(at, seen.held.end(), std::back_inserter(mine));
        seen.held.erase(at, seen.held.end());
      }
      for (auto& c : mine) (void)c->Close();
      co_return;
    });
}

// A dialled socket is registered for both directions at once and starts
// known to hold nothing unread: a wait for reading queued then without
// re-arming completes on the answer's edge. Once the poller has reported
// bytes nobody waited for, the socket no longer claims so (a wait must
// re-arm), and the bytes are all read. An accepted socket never claims it.
// A refused connect still fails as refused.
TEST_F(SocketTest, DialledSocketClaimsNothingUnreadOnlyUntilThePollerReportsBytes) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting" : "not waiting");
    auto pr = make_pair(ex);
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      EXPECT_TRUE(NoReadReported(pr.client->socket()));
      EXPECT_FALSE(NoReadReported(pr.server->socket()));
      auto w = co_await pr.server->Write(bytes("answer"));
      EXPECT_FALSE(w.err) << w.err.text();
      if (waiting) {
        auto [ec] = co_await asio::async_initiate<decltype(kAwaitTuple), void(boost::system::error_code)>(
            [&](auto h) { AsyncWaitDrained(pr.client->socket(), asio::socket_base::wait_read, std::move(h)); },
            kAwaitTuple);
        EXPECT_FALSE(ec) << ec.message();
      } else {
        // The reactor runs and reports the bytes while nothing waits.
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(kAwaitTuple);
      }
      EXPECT_FALSE(NoReadReported(pr.client->socket()));
      std::uint8_t b[16];
      auto r = co_await pr.client->Read(b);
      EXPECT_FALSE(r.err) << r.err.text();
      co_return std::string(reinterpret_cast<const char*>(b), r.n);
    });
    EXPECT_EQ(got, "answer");
  }
  auto refused = RunOn(ex, [&]() -> Task<std::string> {
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port());
    acc.close();
    auto c = co_await DialTcp(ex, to);
    co_return c ? std::string("connected") : c.error().text();
  });
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
}

// A short read empties a socket, provably, unless the poller's last report
// named the peer's end of stream (queued behind the bytes, with no edge to
// come for it), and then it provably left that end alone: both ends,
// accepted and dialled, told apart, and the end is what the next read
// finds.
TEST_F(SocketTest, ShortReadEmptiesTheSocketUnlessItsEndWasReported) {
  for (const bool end_too : {false, true}) {
    for (const bool dialled_side : {false, true}) {
      SCOPED_TRACE(fmt::format("end {} dialled {}", end_too, dialled_side));
      auto pr = make_pair(ex);
      auto& reader = dialled_side ? pr.client : pr.server;
      auto& writer = dialled_side ? pr.server : pr.client;
      auto got = RunOn(ex, [&]() -> Task<std::string> {
        auto w = co_await writer->Write(bytes("abc"));
        EXPECT_FALSE(w.err) << w.err.text();
        if (end_too) {
          EXPECT_TRUE(writer->CloseWrite());
        }
        // Both have arrived before the wait's poll reports them.
        pollfd pf{reader->NativeHandle(), static_cast<short>(POLLIN | (end_too ? POLLRDHUP : 0)), 0};
        while (::poll(&pf, 1, 5000) == 1 && (pf.revents & pf.events) != pf.events) std::this_thread::sleep_for(1ms);
        auto [ec] = co_await asio::async_initiate<decltype(kAwaitTuple), void(boost::system::error_code)>(
            [&](auto h) { reader->socket().async_wait(asio::socket_base::wait_read, std::move(h)); }, kAwaitTuple);
        EXPECT_FALSE(ec) << ec.message();
        std::uint8_t b[16];
        const ssize_t n = ::recv(reader->NativeHandle(), b, sizeof b, MSG_DONTWAIT);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(ShortReadEmptied(reader->socket()), !end_too);
        EXPECT_EQ(ShortReadReachedEnd(reader->socket()), end_too);
        const ssize_t next = ::recv(reader->NativeHandle(), b, sizeof b, MSG_DONTWAIT);
        if (next == 0) co_return std::string("end");
        co_return next < 0 && errno == EAGAIN ? std::string("empty") : std::string("?");
      });
      EXPECT_EQ(got, end_too ? "end" : "empty");
    }
  }
}

TEST_F(SocketTest, UdpReadDeadlineAndEcho) {
  auto r = RunOn(ex, [&]() -> Task<std::string> {
    auto a = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto b = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(a && b);
    std::uint8_t buf[32];
    EXPECT_TRUE((*a)->SetReadDeadline(Clock::now() + 20ms));
    auto t = co_await (*a)->ReadFrom(buf);
    EXPECT_TRUE(t.err.is(kTimeout));
    EXPECT_TRUE((*a)->SetReadDeadline(kNoDeadline));
    auto w = co_await (*b)->WriteTo(bytes("ping"), (*a)->LocalAddr());
    EXPECT_FALSE(w.err);
    auto got = co_await (*a)->ReadFrom(buf);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.addr->String(), (*b)->LocalAddr()->String());
    co_return std::string(reinterpret_cast<char*>(buf), got.n);
  });
  EXPECT_EQ(r, "ping");
}

// Datagrams go out at once while the socket has room, in the order written;
// a datagram the system refuses, a passed write deadline and a closed socket
// each give their error and count nothing.
TEST_F(SocketTest, UdpWritesKeepOrderAndReportRefusals) {
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    auto a = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto b = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(a && b);
    std::vector<std::string> out;
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; i++) {
      auto w = co_await (*b)->WriteTo(bytes(std::to_string(i)), (*a)->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
      EXPECT_EQ(w.n, std::to_string(i).size());
    }
    std::uint8_t buf[64];
    EXPECT_TRUE((*a)->SetReadDeadline(Clock::now() + 5s));
    for (int i = 0; i < kCount; i++) {
      auto r = co_await (*a)->ReadFrom(buf);
      if (r.err) break;
      out.emplace_back(reinterpret_cast<char*>(buf), r.n);
    }
    const std::string tooBig(70000, 'x');
    auto big = co_await (*b)->WriteTo(bytes(tooBig), (*a)->LocalAddr());
    EXPECT_TRUE(big.err);
    EXPECT_EQ(big.n, 0u);
    EXPECT_TRUE((*b)->SetWriteDeadline(Clock::now() - 1s));
    auto late = co_await (*b)->WriteTo(bytes("late"), (*a)->LocalAddr());
    EXPECT_TRUE(late.err.is(kTimeout)) << late.err.text();
    EXPECT_TRUE((*b)->SetWriteDeadline(kNoDeadline));
    EXPECT_TRUE((*b)->Close());
    auto closed = co_await (*b)->WriteTo(bytes("closed"), (*a)->LocalAddr());
    EXPECT_TRUE(closed.err.is(kClosed)) << closed.err.text();
    co_return out;
  });
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

// A NAT writes to a listener's socket from the remote side's thread: a
// close on the socket's own thread meanwhile ends those sends with "closed",
// single and batched, including one waiting for room, and never lets one
// reach the closed descriptor's number.
TEST_F(SocketTest, UdpCloseWhileAnotherThreadSendsEndsTheSendsWithClosed) {
  auto open = [&] {
    return RunOn(ex, [&]() -> Task<std::shared_ptr<UdpConn>> {
      auto u = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(u);
      co_return u ? *u : nullptr;
    });
  };
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  const AddrPtr to = a->LocalAddr();
  std::atomic<int> sent{0};
  auto writer = kalvento::testing::Go(pool.at(1), [&]() -> Task<std::string> {
    const std::string d(1200, 'x');
    const std::vector<std::span<const std::uint8_t>> batch(8, bytes(d));
    // Nobody reads a: its buffer fills and later sends wait for room.
    for (int i = 0; i < 1'000'000; ++i) {
      IoResult w;
      if (i % 2) {
        w = co_await b->WriteTo(bytes(d), to);
      } else {
        w = co_await b->WriteBatchTo(batch, to);
      }
      if (w.err) co_return w.err.is(kClosed) ? "closed" : w.err.text();
      sent.fetch_add(1);
    }
    co_return "never closed";
  });
  ASSERT_TRUE(kalvento::testing::Eventually([&] { return sent.load() > 200; }));
  RunOn(ex, [&]() -> Task<void> {
    EXPECT_TRUE(b->Close());
    co_return;
  });
  EXPECT_EQ(kalvento::testing::Await(writer, 20s), "closed");
}

// A batch goes out in order over several system calls; a datagram the
// system refuses gives its error and the ones after it still go, each
// counted as a single write would be. A dual-stack socket reaches an IPv4
// destination with a batch too.
TEST_F(SocketTest, UdpBatchWritesKeepOrderAndGoOnPastARefusal) {
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    auto a = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto b = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("::"), 0));
    EXPECT_TRUE(a && b);
    constexpr int kCount = 70;
    constexpr int kRefused = 40;
    const std::string tooBig(70000, 'x');
    std::vector<std::string> texts;
    std::vector<std::span<const std::uint8_t>> batch;
    std::int64_t bytesSent = 0;
    for (int i = 0; i < kCount; i++) texts.push_back(i == kRefused ? tooBig : std::to_string(i));
    for (const auto& t : texts) {
      batch.push_back(bytes(t));
      if (t.size() != tooBig.size()) bytesSent += static_cast<std::int64_t>(t.size());
    }
    auto w = co_await (*b)->WriteBatchTo(batch, (*a)->LocalAddr());
    EXPECT_EQ(w.n, static_cast<std::size_t>(kCount - 1));
    EXPECT_TRUE(w.err);
    EXPECT_EQ((*b)->Hooks().BytesWritten(), bytesSent);
    std::vector<std::string> out;
    std::uint8_t buf[64];
    EXPECT_TRUE((*a)->SetReadDeadline(Clock::now() + 5s));
    for (int i = 0; i < kCount - 1; i++) {
      auto r = co_await (*a)->ReadFrom(buf);
      if (r.err) break;
      out.emplace_back(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_TRUE((*b)->Close());
    auto closed = co_await (*b)->WriteBatchTo(batch, (*a)->LocalAddr());
    EXPECT_EQ(closed.n, 0u);
    EXPECT_TRUE(closed.err.is(kClosed)) << closed.err.text();
    co_return out;
  });
  ASSERT_EQ(got.size(), 69u);
  for (int i = 0, k = 0; i < 70; i++) {
    if (i != 40) {
      EXPECT_EQ(got[static_cast<std::size_t>(k++)], std::to_string(i));
    }
  }
}

// Runs of one size leave as segmented sends: whatever the sizes' order, a
// plain receiver gets the very datagrams of the batch, in order, none cut
// or joined, each counted as a single write would be; runs longer than one
// send carries, shorter ones that end a run, longer ones that start the
// next, and empty datagrams between them.
TEST_F(SocketTest, UdpBatchRunsOfOneSizeArriveAsTheirOwnDatagrams) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<Case> cases = {
      {"150 of one size", std::vector<std::size_t>(150, 100)},
      {"a shorter one ends a run", {100, 100, 60, 100, 100, 100}},
      {"a longer one starts the next", {60, 60, 100, 100, 1, 2, 3}},
      {"empty ones between", {10, 0, 10, 10, 0, 0, 10}},
      {"more bytes than one datagram carries", std::vector<std::size_t>(60, 1400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      auto a = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto b = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      if (!a || !b) co_return "no sockets";
      const int big = 4 << 20;
      ::setsockopt((*a)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      std::vector<std::string> texts;
      std::int64_t total = 0;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        std::string t(c.sizes[i], static_cast<char>('a' + i % 26));
        if (t.size() >= 2) t.replace(0, 2, fmt::format("{:02}", i % 100));
        total += static_cast<std::int64_t>(t.size());
        texts.push_back(std::move(t));
      }
      std::vector<std::span<const std::uint8_t>> batch;
      for (const auto& t : texts) batch.push_back(bytes(t));
      const std::size_t n = (*b)->TryWriteBatchTo(batch, (*a)->LocalAddr());
      if (n != batch.size()) co_return fmt::format("{} of {} sent", n, batch.size());
      if ((*b)->Hooks().BytesWritten() != total) co_return fmt::format("{} bytes counted", (*b)->Hooks().BytesWritten());
      std::vector<std::uint8_t> buf(65536);
      (void)(*a)->SetReadDeadline(Clock::now() + 5s);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        auto r = co_await (*a)->ReadFrom(buf);
        if (r.err) co_return fmt::format("datagram {}: {}", i, r.err.text());
        const std::string back(reinterpret_cast<char*>(buf.data()), r.n);
        if (back != texts[i]) co_return fmt::format("datagram {} of {} bytes came as {} bytes", i, texts[i].size(), r.n);
      }
      (void)(*a)->Close();
      (void)(*b)->Close();
      co_return "ok";
    });
    EXPECT_EQ(got, "ok");
  }
}

// ---- reads and writes made at once on the connection's own thread ----

int pending_bytes(const std::shared_ptr<TcpConn>& c) {
  int n = 0;
  return ::ioctl(c->NativeHandle(), FIONREAD, &n) == 0 ? n : -1;
}

void set_buffer(const std::shared_ptr<TcpConn>& c, int opt, int size) {
  ASSERT_EQ(::setsockopt(c->NativeHandle(), SOL_SOCKET, opt, &size, sizeof size), 0);
}

// Two connections on one io thread whose reads (or writes) could all
// complete at once: each in turn lets the other run, so neither gets more
// than about one budget ahead while both go on.
TEST_F(SocketTest, TwoBulkTransfersOnOneThreadTakeTurns) {
  constexpr std::size_t kEach = 64 * 1024, kPiece = 256;
  const std::size_t bound = 2 * static_cast<std::size_t>(TcpConn::kImmediateOps) * kPiece;
  ASSERT_GT(kEach, 4 * bound);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads" : "writes");
    Pair pairs[2] = {make_pair(ex), make_pair(ex)};
    for (auto& pr : pairs) {
      set_buffer(pr.server, SO_RCVBUF, 1 << 20);
      set_buffer(pr.client, SO_SNDBUF, 1 << 20);
    }
    if (reads) {
      // Everything either reader will take is already in its socket.
      for (auto& pr : pairs) {
        RunOn(ex, [&]() -> Task<int> {
          const std::string all(kEach, 'r');
          auto w = co_await pr.client->Write(bytes(all));
          EXPECT_FALSE(w.err) << w.err.text();
          co_return 0;
        });
        ASSERT_TRUE(kalvento::testing::Eventually([&] { return pending_bytes(pr.server) >= int(kEach); }))
            << pending_bytes(pr.server);
      }
    }
    std::size_t done[2] = {0, 0};
    std::size_t lead = 0;
    auto run = [&](int i) {
      return [&, i]() -> Task<Error> {
        std::vector<std::uint8_t> piece(kPiece, 'w');
        while (done[i] < kEach) {
          IoResult r;
          if (reads) {
            r = co_await pairs[i].server->Read(piece);
          } else {
            r = co_await pairs[i].client->Write(piece);
          }
          if (r.err) co_return r.err;
          done[i] += r.n;
          if (done[0] < kEach && done[1] < kEach) lead = std::max(lead, done[i] - std::min(done[i], done[1 - i]));
        }
        co_return Error{};
      };
    };
    // Both start from the io thread, so neither runs alone before the other exists.
    kalvento::testing::TaskFuture<Error> a, b;
    RunOn(ex, [&]() -> Task<int> {
      a = kalvento::testing::Go(ex, run(0), "first");
      b = kalvento::testing::Go(ex, run(1), "second");
      co_return 0;
    });
    EXPECT_FALSE(kalvento::testing::Await(a, 10s));
    EXPECT_FALSE(kalvento::testing::Await(b, 10s));
    EXPECT_LE(lead, bound);
    EXPECT_EQ(done[0], kEach);
    EXPECT_EQ(done[1], kEach);
  }
}

// A write that waits for room in the socket ends on its deadline, on a
// close from another thread and on the caller's cancellation, reporting
// what it sent; the hooks count that much.
TEST_F(SocketTest, WriteWaitingForRoomEndsOnDeadlineCloseAndCancellation) {
  enum class End { deadline, close, cancel };
  for (const End end : {End::deadline, End::close, End::cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto pr = make_pair(ex);
    set_buffer(pr.client, SO_SNDBUF, 64 * 1024);
    const std::vector<std::uint8_t> big(64 << 20, 'b');
    auto w = kalvento::testing::Go(ex, [&]() -> Task<IoResult> {
      if (end != End::cancel) co_return co_await pr.client->Write(big);
      auto write = [&]() -> Task<Result<std::size_t>> {
        auto r = co_await pr.client->Write(big);
        if (r.err) co_return Fail(r.err);
        co_return r.n;
      };
      auto r = co_await with_timeout(write(), 100ms);
      co_return IoResult{0, r ? Error{} : r.error()};
    });
    // The write is waiting once the peer holds a lot and nothing more comes.
    ASSERT_TRUE(kalvento::testing::Eventually([&] {
      const int a = pending_bytes(pr.server);
      std::this_thread::sleep_for(20ms);
      return a > 0 && a == pending_bytes(pr.server);
    }));
    // The cancelled write's own 100 ms may have passed by now on a loaded machine.
    if (end != End::cancel) {
      ASSERT_EQ(w.wait_for(0s), std::future_status::timeout);
    }
    if (end == End::deadline) {
      ASSERT_TRUE(pr.client->SetWriteDeadline(Clock::now() + 10ms));
    } else if (end == End::close) {
      ASSERT_TRUE(pr.client->Close());
    }
    auto r = kalvento::testing::Await(w, 10s);
    switch (end) {
      case End::deadline:
        EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
        break;
      case End::close:
        EXPECT_TRUE(r.err.is(kClosed)) << r.err.text();
        break;
      case End::cancel:
        EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
        break;
    }
    if (end != End::cancel) {
      EXPECT_GT(r.n, 0u);
      EXPECT_LT(r.n, big.size());
      EXPECT_EQ(pr.client->Hooks().BytesWritten(), static_cast<std::int64_t>(r.n));
    }
    if (end == End::deadline) {
      // Still expired: the next write fails at once and sends nothing.
      auto again = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await pr.client->Write(bytes("x")); });
      EXPECT_TRUE(again.err.is(kTimeout));
      EXPECT_EQ(again.n, 0u);
    }
  }
}

// The errors of the system calls made at once: a reset peer ends the read
// with the reset, and a write then fails without a SIGPIPE (the process
// keeps its default action here, which would end it).
TEST_F(SocketTest, ResetPeerFailsReadAndWriteWithoutSigpipe) {
  struct sigaction saved {};
  ::sigaction(SIGPIPE, nullptr, &saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  auto pr = make_pair(ex);
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(pr.client->NativeHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ASSERT_TRUE(pr.client->Close());
  auto errs = RunOn(ex, [&]() -> Task<std::pair<Error, Error>> {
    std::uint8_t buf[16];
    auto r = co_await pr.server->Read(buf);
    const std::string data(4096, 'x');
    IoResult w;
    for (int i = 0; i < 4 && !w.err; i++) w = co_await pr.server->Write(bytes(data));
    co_return std::pair{r.err, w.err};
  });
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_TRUE(errs.first.is_errno(ECONNRESET)) << errs.first.text();
  EXPECT_TRUE(errs.second.is_errno(EPIPE) || errs.second.is_errno(ECONNRESET)) << errs.second.text();
}

// A connection read and written from a coroutine of another io thread goes
// through Asio as a whole, with the same results and counts.
TEST_F(SocketTest, OperationsFromAnotherThreadGoThroughAsio) {
  auto pr = make_pair(ex);
  auto other = pool.at(1);
  auto got = RunOn(other, [&]() -> Task<std::string> {
    auto w = co_await pr.client->Write(bytes("across"));
    EXPECT_FALSE(w.err);
    EXPECT_TRUE(pr.client->CloseWrite());
    std::string all;
    std::uint8_t buf[4];
    for (;;) {
      auto r = co_await pr.server->Read(buf);
      if (r.err) {
        EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
        break;
      }
      all.append(reinterpret_cast<char*>(buf), r.n);
    }
    co_return all;
  });
  EXPECT_EQ(got, "across");
  EXPECT_EQ(pr.client->Hooks().BytesWritten(), 6);
  EXPECT_EQ(pr.server->Hooks().BytesRead(), 6);
}

// A write from another thread goes out without the connection's thread: it
// completes while that thread is held up. One larger than the socket takes
// waits for room through Asio and arrives whole, in order.
TEST_F(SocketTest, WriteFromAnotherThreadNeedsNotTheConnectionsThread) {
  auto pr = make_pair(ex);
  auto other = pool.at(1);
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> holding;
  asio::post(ex, [held, &holding] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  auto w = kalvento::testing::Go(other, [&]() -> Task<IoResult> { co_return co_await pr.client->Write(bytes("hi")); });
  const bool done_while_held = kalvento::testing::Ready(w, 10s);
  release.set_value();
  ASSERT_TRUE(done_while_held);
  EXPECT_FALSE(kalvento::testing::Await(w).err);

  std::vector<std::uint8_t> big(8 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  auto writer = kalvento::testing::Go(other, [&]() -> Task<IoResult> { co_return co_await pr.client->Write(big); });
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> all, buf(65536);
    while (all.size() < 2 + big.size()) {
      auto r = co_await pr.server->Read(buf);
      if (r.err) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    co_return all;
  });
  auto wr = kalvento::testing::Await(writer);
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(wr.n, big.size());
  ASSERT_EQ(got.size(), 2 + big.size());
  EXPECT_EQ(got[0], 'h');
  EXPECT_EQ(got[1], 'i');
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 2));
  EXPECT_EQ(pr.client->Hooks().BytesWritten(), static_cast<std::int64_t>(2 + big.size()));
}

}  // namespace
}  // namespace drovane::net
