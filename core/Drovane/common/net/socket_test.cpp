#include "common/net/socket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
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

TEST_F(SocketTest, AddressesAreReported) {
  auto pr = make_pair(ex);
  ASSERT_TRUE(pr.client->LocalAddr());
  EXPECT_EQ(pr.client->RemoteAddr()->String(), pr.server->LocalAddr()->String());
  EXPECT_EQ(pr.client->RemoteAddr()->Network(), "tcp");
  EXPECT_GE(pr.client->NativeHandle(), 0);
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

}  // namespace
}  // namespace drovane::net
