// The socket form of the enhanced packet connection, on loopback.

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/net/packet/testutil.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"

namespace drovane::net::packet {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunOn;
namespace asio = boost::asio;

class UdpFormTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<UdpConn> Listen() {
    auto c = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address(GetParam()), 0));
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }

  IoPool pool{1};
  Executor ex = pool.at(0);
};

TEST_P(UdpFormTest, ReceivesDatagramsAndZeroLengthOnes) {
  auto server = Listen();
  auto client = Listen();
  auto e = NewEnhancePacketConn(server);
  const std::string big(buf::kPacketSize, 'z');

  struct Got {
    std::string data;
    std::size_t cap = 0;
    std::string from;
    Error err;
  };
  auto got = RunOn(ex, [&]() -> Task<std::vector<Got>> {
    std::vector<Got> out;
    for (const std::string& msg : {std::string("hello"), std::string(), big, std::string("after")}) {
      auto w = co_await client->WriteTo(Bytes(msg), server->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
      auto r = co_await e->WaitReadFrom();
      out.push_back({std::string(r.data.String()), r.data.Cap(), r.addr ? r.addr->String() : "", r.err});
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 4u);
  const auto from = client->LocalAddr()->String();
  // A small datagram leaves in a buffer of its own size; one as large as a
  // receive buffer takes the receive buffer.
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[0].cap, 5u);
  // A zero-length datagram: no data, no buffer, the sender and no error.
  EXPECT_EQ(got[1].cap, 0u);
  EXPECT_FALSE(got[1].err);
  EXPECT_EQ(got[2].data, big);
  EXPECT_EQ(got[2].cap, buf::kPacketSize);
  EXPECT_EQ(got[3].data, "after");
  for (const auto& g : got) {
    EXPECT_EQ(g.from, from);
    EXPECT_FALSE(g.err) << g.err.text();
  }
  // The receive past the socket's read path counts into the socket's hooks,
  // once per datagram, as the sender's write did.
  const auto total = static_cast<std::int64_t>(5 + big.size() + 5);
  EXPECT_EQ(&e->Hooks(), &server->Hooks());
  EXPECT_EQ(server->Hooks().BytesRead(), total);
  EXPECT_EQ(client->Hooks().BytesWritten(), total);
  (void)server->Close();
  (void)client->Close();
}

TEST_P(UdpFormTest, ReadDeadlineLosesNothing) {
  auto server = Listen();
  auto client = Listen();
  auto e = NewEnhancePacketConn(server);
  auto text = RunOn(ex, [&]() -> Task<std::string> {
    EXPECT_TRUE(e->SetReadDeadline(Clock::now() + 50ms));
    auto r = co_await e->WaitReadFrom();
    EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
    EXPECT_EQ(r.data.Cap(), 0u);
    (void)co_await client->WriteTo(Bytes("late"), server->LocalAddr());
    EXPECT_TRUE(e->SetReadDeadline(kNoDeadline));
    r = co_await e->WaitReadFrom();
    EXPECT_FALSE(r.err);
    co_return std::string(r.data.String());
  });
  EXPECT_EQ(text, "late");
}

TEST_P(UdpFormTest, CloseEndsAPendingWait) {
  auto server = Listen();
  auto e = NewEnhancePacketConn(server);
  std::promise<WaitReadResult> done;
  auto fut = done.get_future();
  spawn(
      ex, [&]() -> Task<void> { done.set_value(co_await e->WaitReadFrom()); }, "wait");
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(e->Close());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_TRUE(r.err.is(kClosed)) << r.err.text();
  EXPECT_EQ(r.data.Cap(), 0u);
  // And every later call.
  r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_TRUE(r.err.is(kClosed));
}

// A run of datagrams from one sender shares one source address object; a
// datagram from another sender gets its own, and the first sender's next
// datagram the first sender's address again.
TEST_P(UdpFormTest, OneSenderOneSourceObject) {
  auto server = Listen();
  auto a = Listen();
  auto b = Listen();
  auto e = NewEnhancePacketConn(server);
  auto from = RunOn(ex, [&]() -> Task<std::vector<AddrPtr>> {
    std::vector<AddrPtr> out;
    for (auto* c : {&a, &a, &b, &a}) {
      auto w = co_await (*c)->WriteTo(Bytes("x"), server->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
      auto r = co_await e->WaitReadFrom();
      EXPECT_FALSE(r.err) << r.err.text();
      r.data.Release();
      out.push_back(r.addr);
    }
    co_return out;
  });
  ASSERT_EQ(from.size(), 4u);
  EXPECT_EQ(from[0].get(), from[1].get());
  EXPECT_EQ(from[0]->String(), a->LocalAddr()->String());
  EXPECT_EQ(from[2]->String(), b->LocalAddr()->String());
  EXPECT_EQ(from[3]->String(), a->LocalAddr()->String());
}

// A reader that finds datagrams waiting every time still lets other work
// on its single thread run long before it has read them all.
TEST_P(UdpFormTest, AFloodedReaderLetsItsThreadRunOtherWork) {
  auto server = Listen();
  auto client = Listen();
  auto e = NewEnhancePacketConn(server);
  constexpr int kFlood = 100;
  auto seen = RunOn(ex, [&]() -> Task<int> {
    for (int i = 0; i < kFlood; i++) {
      auto w = co_await client->WriteTo(Bytes("x"), server->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
    }
    int read = 0;
    int readWhenOtherRan = -1;
    asio::post(ex, [&] { readWhenOtherRan = read; });
    while (read < kFlood) {
      auto r = co_await e->WaitReadFrom();
      if (r.err) break;
      r.data.Release();
      read++;
    }
    EXPECT_EQ(read, kFlood);
    co_return readWhenOtherRan;
  });
  EXPECT_GE(seen, 0);
  EXPECT_LT(seen, kFlood / 2);
}

// A burst is read in batches: every datagram arrives once, in order, with
// its own sender and in a buffer of its own size. Datagrams a batch took
// from the socket but not yet handed out stay behind a read deadline as if
// still in the socket, and come out once it is lifted; a close stops them.
TEST_P(UdpFormTest, ABurstReadInBatchesKeepsOrderSourcesAndDeadlines) {
  auto server = Listen();
  auto a = Listen();
  auto b = Listen();
  auto e = NewEnhancePacketConn(server);
  constexpr int kBurst = 60;
  struct Got {
    std::string data;
    std::size_t cap = 0;
    std::string from;
  };
  auto read = [&](int n) {
    return RunOn(ex, [&, n]() -> Task<std::vector<Got>> {
      std::vector<Got> out;
      for (int i = 0; i < n; i++) {
        auto r = co_await e->WaitReadFrom();
        EXPECT_FALSE(r.err) << r.err.text();
        if (r.err) break;
        out.push_back({std::string(r.data.String()), r.data.Cap(), r.addr ? r.addr->String() : ""});
      }
      co_return out;
    });
  };
  auto payload = [](int i) { return std::to_string(i) + std::string(static_cast<std::size_t>(i) * 20, 'p'); };
  RunOn(ex, [&]() -> Task<int> {
    for (int i = 0; i < kBurst; i++) {
      auto w = co_await (i % 3 == 0 ? b : a)->WriteTo(Bytes(payload(i)), server->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
    }
    co_return 0;
  });
  // Batches of 1, 2 and 4 so far: the third one still holds datagrams.
  auto got = read(4);
  ASSERT_EQ(got.size(), 4u);
  auto late = RunOn(ex, [&]() -> Task<Error> {
    EXPECT_TRUE(e->SetReadDeadline(Clock::now() - 1ms));
    co_return (co_await e->WaitReadFrom()).err;
  });
  EXPECT_TRUE(late.is(kTimeout)) << late.text();
  EXPECT_TRUE(e->SetReadDeadline(kNoDeadline));
  auto rest = read(kBurst - 4);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; i++) {
    EXPECT_EQ(got[i].data, payload(i)) << i;
    EXPECT_EQ(got[i].cap, payload(i).size()) << i;
    EXPECT_EQ(got[i].from, (i % 3 == 0 ? b : a)->LocalAddr()->String()) << i;
  }
  // A close drops what a batch still holds.
  RunOn(ex, [&]() -> Task<int> {
    for (int i = 0; i < 8; i++) (void)co_await a->WriteTo(Bytes("x"), server->LocalAddr());
    co_return 0;
  });
  ASSERT_EQ(read(1).size(), 1u);
  EXPECT_TRUE(e->Close());
  auto closed = RunOn(ex, [&]() -> Task<Error> { co_return (co_await e->WaitReadFrom()).err; });
  EXPECT_TRUE(closed.is(kClosed)) << closed.text();
}

// TryReadFrom hands out only what a batch holds already, in order, and
// nothing past a read deadline or a close; the socket's own queue waits for
// WaitReadFrom.
TEST_P(UdpFormTest, TryReadFromTakesOnlyWhatABatchHolds) {
  auto server = Listen();
  auto a = Listen();
  auto e = NewEnhancePacketConn(server);
  RunOn(ex, [&]() -> Task<int> {
    for (int i = 0; i < 12; i++) (void)co_await a->WriteTo(Bytes("d" + std::to_string(i)), server->LocalAddr());
    co_return 0;
  });
  auto wait = [&] {
    return RunOn(ex, [&]() -> Task<std::string> {
      auto r = co_await e->WaitReadFrom();
      co_return r.err ? "error " + r.err.text() : std::string(r.data.String());
    });
  };
  auto take = [&]() -> std::string {
    auto r = e->TryReadFrom();
    if (!r) return "none";
    EXPECT_FALSE(r->err);
    EXPECT_EQ(r->addr ? r->addr->String() : "", a->LocalAddr()->String());
    return std::string(r->data.String());
  };
  // Nothing read yet: the datagrams are in the socket, not in a batch.
  EXPECT_EQ(take(), "none");
  EXPECT_EQ(wait(), "d0");  // a batch of one
  EXPECT_EQ(take(), "none");
  EXPECT_EQ(wait(), "d1");  // a batch of two
  EXPECT_EQ(take(), "d2");
  EXPECT_EQ(take(), "none");
  EXPECT_EQ(wait(), "d3");  // a batch of four
  EXPECT_EQ(take(), "d4");
  EXPECT_TRUE(e->SetReadDeadline(Clock::now() - 1ms));
  EXPECT_EQ(take(), "none");
  EXPECT_TRUE(e->SetReadDeadline(kNoDeadline));
  EXPECT_EQ(take(), "d5");
  EXPECT_TRUE(e->Close());
  EXPECT_EQ(take(), "none");
}

// A run written through the serialised writer of a listening socket (what
// an inbound replies through) arrives whole and in order; a closed socket
// sends none of it and says why.
TEST_P(UdpFormTest, ARunThroughTheSerialisedWriterArrivesInOrder) {
  auto server = Listen();
  auto client = Listen();
  auto writer = NewThreadSafePacketConn(server);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; i++) sent.push_back("run-" + std::to_string(i));
  std::vector<std::span<const std::uint8_t>> run;
  for (const auto& p : sent) run.push_back(Bytes(p));
  auto w = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await writer->WriteBatchTo(run, client->LocalAddr()); });
  EXPECT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(w.n, sent.size());
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    std::uint8_t b[64];
    (void)client->SetReadDeadline(Clock::now() + 10s);
    while (out.size() < sent.size()) {
      auto r = co_await client->ReadFrom(b);
      if (r.err) break;
      out.emplace_back(reinterpret_cast<char*>(b), r.n);
    }
    co_return out;
  });
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(server->Close());
  auto closed = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await writer->WriteBatchTo(run, client->LocalAddr()); });
  EXPECT_EQ(closed.n, 0u);
  EXPECT_TRUE(closed.err);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpFormTest, ::testing::Values("127.0.0.1", "::1"));

TEST(UdpFormNoSocketTest, SocketWithoutDescriptorIsInvalidArgument) {
  IoPool pool{1};
  Executor ex = pool.at(0);
  auto conn = std::make_shared<UdpConn>(asio::ip::udp::socket(ex));
  auto e = NewEnhancePacketConn(conn);
  auto r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_TRUE(r.err.is_errno(EINVAL)) << r.err.text();
  EXPECT_EQ(r.data.Cap(), 0u);
}

}  // namespace
}  // namespace drovane::net::packet
