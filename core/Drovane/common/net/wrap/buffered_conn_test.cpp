#include "common/net/wrap/buffered_conn.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "testing/loopback.h"

namespace drovane::net {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::Text;
using kalvento::testing::WriteAll;

class WrapTest : public ::testing::Test {
 protected:
  void SetUp() override { pr = kalvento::testing::MakeTcpPair(ex); }

  // Two executors, so a test can call a connection from a second one. Members are destroyed in
  // reverse order, so the sockets in pr go before the pool they run on.
  IoPool pool{2};
  Executor ex = pool.at(0);
  kalvento::testing::TcpPair pr;
};

// ---- BufferedConn ----

TEST_F(WrapTest, NewBufferedConnReturnsAnExistingOneItself) {
  auto bc = NewBufferedConn(pr.server);
  EXPECT_NE(bc.get(), static_cast<Conn*>(pr.server.get()));
  EXPECT_FALSE(bc->Peeked());
  EXPECT_EQ(bc->Upstream(), pr.server);
  EXPECT_EQ(NewBufferedConn(bc), bc);
}

TEST_F(WrapTest, WarpConnWithBioReader) {
  // Nothing has been peeked through this reader, so it holds no bytes and a wrapper would have
  // nothing to put in front.
  auto empty = std::make_shared<BufferedReader>(pr.server);
  EXPECT_EQ(WarpConnWithBioReader(pr.server, nullptr), pr.server);
  EXPECT_EQ(WarpConnWithBioReader(pr.server, empty), pr.server);

  // A reader built over the socket that has looked ahead by 5 bytes.
  auto br = std::make_shared<BufferedReader>(pr.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await WriteAll(pr.client, "hello");
    (void)co_await br->Peek(5);
    // The peek has moved "hello" from the socket into br, so reading pr.server directly would miss
    // it. The wrapper has to deliver those 5 bytes first.
    auto wrapped = WarpConnWithBioReader(pr.server, br);
    auto bc = std::dynamic_pointer_cast<BufferedConn>(wrapped);
    EXPECT_TRUE(bc);
    if (!bc) co_return std::string();
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(bc->Reader(), br);
    // The same reader again: nothing new is made.
    EXPECT_EQ(WarpConnWithBioReader(wrapped, br), wrapped);
    auto first = co_await ReadN(wrapped, 5);
    // Then the reader goes on reading its own source.
    co_await WriteAll(pr.client, " world");
    co_return first + co_await ReadN(wrapped, 6);
  });
  EXPECT_EQ(got, "hello world");
}

TEST_F(WrapTest, PeekSetsPeekedEvenWhenItFails) {
  auto bc = NewBufferedConn(pr.server);
  auto p = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
    co_await WriteAll(pr.client, "ab");
    // Ends the stream after two bytes; otherwise Peek(5) would go on waiting for three more.
    EXPECT_TRUE(pr.client->CloseWrite());
    auto p = co_await bc->Peek(5);
    co_return std::pair{Text(p.data), p.err};
  });
  EXPECT_EQ(p.first, "ab");
  EXPECT_TRUE(p.second.is(kEOF));
  EXPECT_TRUE(bc->Peeked());
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());
}

TEST_F(WrapTest, PeekBeyondTheBufferFails) {
  auto bc = NewBufferedConn(pr.server);
  auto p = RunOn(ex, [&]() -> Task<std::pair<std::size_t, Error>> {
    // One byte more than the reader can ever hold. The peek has to return the full buffer with
    // kBufferFull instead of waiting for room that cannot come.
    co_await WriteAll(pr.client, std::string(kBufferedReaderSize + 1, 'p'));
    auto p = co_await bc->Peek(kBufferedReaderSize + 1);
    co_return std::pair{p.data.size(), p.err};
  });
  EXPECT_EQ(p.first, kBufferedReaderSize);
  EXPECT_TRUE(p.second.is(kBufferFull));
  EXPECT_TRUE(bc->Peeked());
}

TEST_F(WrapTest, LookAheadThroughBufferedConn) {
  auto bc = NewBufferedConn(pr.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // Seven bytes in all: a hex escape runs on through every hex digit, and the r of "rest" is not
    // one, so the third byte is 0x01.
    co_await WriteAll(pr.client, "\x16\x03\x01rest");
    auto c = co_await bc->ReadByte();
    EXPECT_EQ(c.value_or(0), 0x16);
    EXPECT_TRUE(bc->UnreadByte());
    // Sees 0x16 again because UnreadByte put it back. Discarding these 3 of the 7 bytes leaves the
    // 4 checked below.
    auto p = co_await bc->Peek(3);
    EXPECT_EQ(Text(p.data), "\x16\x03\x01");
    auto d = co_await bc->Discard(3);
    EXPECT_EQ(d.n, 3u);
    EXPECT_EQ(bc->Buffered(), 4u);
    co_return co_await ReadN(bc, 4);
  });
  EXPECT_EQ(got, "rest");
}

TEST_F(WrapTest, ReadCachedHandsOverHeldBytesOnceThenDropsTheReader) {
  auto bc = NewBufferedConn(pr.server);
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(pr.client, "0123456789");
    (void)co_await bc->Peek(10);
    EXPECT_FALSE(bc->ReaderReplaceable());
    // While bytes are held the search must stop at the wrapper; going past it to the socket would
    // lose them.
    EXPECT_EQ(InnermostReader(bc), bc);
    auto cached = bc->ReadCached();
    EXPECT_TRUE(cached);
    if (cached) {
      EXPECT_EQ(cached->String(), "0123456789");
    }
    // The call that hands over the bytes keeps the reader. It takes the next call, which finds
    // nothing held, to drop it.
    EXPECT_TRUE(bc->Reader());
    auto again = bc->ReadCached();
    EXPECT_FALSE(again);
    EXPECT_FALSE(bc->Reader());
    EXPECT_TRUE(bc->ReaderReplaceable());
    // With the reader gone the wrapper adds nothing to reading, so the search now passes through
    // to the socket.
    EXPECT_EQ(InnermostReader(bc), pr.server);
    // Reads now pass straight to the socket.
    co_await WriteAll(pr.client, "after");
    EXPECT_EQ(co_await ReadN(bc, 5), "after");
    co_return 0;
  });
}

TEST_F(WrapTest, ReadBufferUsesOnlyHeldBytesThenTheConnection) {
  auto bc = NewBufferedConn(pr.server);
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(pr.client, "abc");
    (void)co_await bc->Peek(3);
    co_await WriteAll(pr.client, "defgh");
    auto b = buf::Buffer::New(64);
    // More bytes have been sent by now, yet only the three held ones may come back, as this read
    // does not touch the socket.
    auto s = co_await bc->ReadBuffer(b);
    EXPECT_TRUE(s);
    EXPECT_EQ(b.String(), "abc");
    // A full buffer cannot take a held byte.
    (void)co_await bc->Peek(1);
    // Its single byte is taken by the x, leaving no room while the reader still holds at least one
    // byte.
    auto full = buf::Buffer::New(1);
    EXPECT_TRUE(full.WriteByte('x'));
    auto e = co_await bc->ReadBuffer(full);
    EXPECT_TRUE(!e && e.error().is(kShortBuffer));
    // Drop the reader: the rest comes from the socket itself.
    auto held = bc->ReadCached();
    // Peek(1) may have pulled in anything from one to all five bytes of "defgh", so the loop below
    // fetches however many are still missing.
    std::string rest = held ? std::string(held->String()) : std::string();
    // This second call drops the reader, which sends the ReadBuffer calls in the loop to the
    // connection itself.
    EXPECT_FALSE(bc->ReadCached());
    while (rest.size() < 5) {
      auto nb = buf::Buffer::New(64);
      auto r = co_await bc->ReadBuffer(nb);
      EXPECT_TRUE(r);
      // Without this a failing read would repeat for ever, since rest would stop growing.
      if (!r) break;
      rest += nb.String();
    }
    EXPECT_EQ(rest, "defgh");
    co_return 0;
  });
}

TEST_F(WrapTest, WritesDeadlinesAndAddressesGoToTheWrappedConnection) {
  auto bc = NewBufferedConn(pr.server);
  EXPECT_EQ(bc->LocalAddr()->String(), pr.server->LocalAddr()->String());
  EXPECT_EQ(bc->RemoteAddr()->String(), pr.server->RemoteAddr()->String());
  EXPECT_TRUE(bc->WriterReplaceable());
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await WriteAll(bc, "pong");
    // A deadline already past ends the next read at once. The client has sent nothing, so only a
    // deadline that reached the socket can produce the timeout.
    EXPECT_TRUE(bc->SetReadDeadline(Clock::now() - 1s));
    std::uint8_t b[4];
    auto r = co_await bc->Read(b);
    EXPECT_TRUE(r.err.is(kTimeout));
    // The bytes written before the deadline was set still arrive at the other end.
    co_return co_await ReadN(pr.client, 4);
  });
  EXPECT_EQ(got, "pong");
  EXPECT_TRUE(bc->Close());
}

TEST_F(WrapTest, AppendDataIsReadBeforeNewBytes) {
  auto bc = NewBufferedConn(pr.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await WriteAll(pr.client, "held");
    (void)co_await bc->Peek(4);
    EXPECT_TRUE(bc->AppendData(Bytes("+extra")));
    // A block as large as the whole buffer cannot fit behind the 10 bytes already held. The
    // refusal must leave those bytes as they were, which the final text confirms.
    EXPECT_FALSE(bc->AppendData(std::vector<std::uint8_t>(kBufferedReaderSize)));
    co_await WriteAll(pr.client, "+wire");
    // 4 held, 6 appended and 5 from the wire make 15.
    co_return co_await ReadN(bc, 15);
  });
  EXPECT_EQ(got, "held+extra+wire");
}

TEST_F(WrapTest, WithoutReaderLookAheadIsEmptyAndReadsPassThrough) {
  auto bc = NewBufferedConn(pr.server);
  // A new reader holds nothing, so a single call is enough to drop it and reach the state under
  // test.
  EXPECT_FALSE(bc->ReadCached());
  ASSERT_FALSE(bc->Reader());
  EXPECT_FALSE(bc->AppendData(Bytes("x")));
  EXPECT_TRUE(bc->UnreadByte().error().is(kInvalidUnreadByte));
  EXPECT_EQ(bc->Buffered(), 0u);
  RunOn(ex, [&]() -> Task<int> {
    EXPECT_TRUE((co_await bc->Peek(1)).err.is(kBufferFull));
    co_await WriteAll(pr.client, "skipXY");
    // Asks the socket for just the 4 bytes to drop, although the scratch array is larger, so "XY"
    // is left for the reads that follow.
    auto d = co_await bc->Discard(4);
    EXPECT_EQ(d.n, 4u);
    EXPECT_EQ((co_await bc->ReadByte()).value_or(0), 'X');
    EXPECT_EQ(co_await ReadN(bc, 1), "Y");
    co_return 0;
  });
}

// ---- CachedConn ----

TEST_F(WrapTest, CachedConnDeliversCachedBytesFirst) {
  auto cc = NewCachedConn(pr.server, Bytes("abc"));
  EXPECT_FALSE(cc->ReaderReplaceable());
  EXPECT_TRUE(cc->WriterReplaceable());
  EXPECT_EQ(cc->Upstream(), pr.server);
  RunOn(ex, [&]() -> Task<int> {
    std::uint8_t two[2];
    auto a = co_await cc->Read(two);
    EXPECT_EQ(Text({two, a.n}), "ab");
    // One cached byte is left for two places. The read returns it alone and does not wait for the
    // socket to fill the second.
    auto b = co_await cc->Read(two);
    EXPECT_EQ(Text({two, b.n}), "c");
    EXPECT_TRUE(cc->ReaderReplaceable());
    EXPECT_FALSE(cc->ReadCached());
    co_await WriteAll(pr.client, "de");
    EXPECT_EQ(co_await ReadN(cc, 2), "de");
    co_return 0;
  });
}

TEST_F(WrapTest, CachedConnReadCachedGivesTheBytesOnce) {
  auto cc = NewCachedConn(pr.server, std::vector<std::uint8_t>{'x', 'y', 'z'});
  // Needs no coroutine: ReadCached is a plain call that works on memory and never reads the
  // socket.
  auto first = cc->ReadCached();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "xyz");
  EXPECT_FALSE(cc->ReadCached());
  EXPECT_TRUE(cc->ReaderReplaceable());
  EXPECT_EQ(InnermostReader(cc), pr.server);
}

TEST_F(WrapTest, CachedConnReadBufferFillsFreeRoomFromTheCache) {
  auto cc = NewCachedConn(pr.server, Bytes("12345"));
  RunOn(ex, [&]() -> Task<int> {
    auto b = buf::Buffer::New(3);
    EXPECT_TRUE(co_await cc->ReadBuffer(b));
    EXPECT_EQ(b.String(), "123");
    // b is full with "123" while "45" is still cached. The call must fail without using up those
    // two bytes, which the next buffer then receives.
    auto e = co_await cc->ReadBuffer(b);
    EXPECT_TRUE(!e && e.error().is(kShortBuffer));
    auto c = buf::Buffer::New(64);
    EXPECT_TRUE(co_await cc->ReadBuffer(c));
    EXPECT_EQ(c.String(), "45");
    co_await WriteAll(pr.client, "w");
    auto d = buf::Buffer::New(64);
    EXPECT_TRUE(co_await cc->ReadBuffer(d));
    EXPECT_EQ(d.String(), "w");
    co_return 0;
  });
}

// ---- earlyConn ----

TEST_F(WrapTest, EarlyConnFailedResponseFailsEveryReadAndRanOnce) {
  const Error bad = Error::New("bad response");
  std::atomic<int> runs{0};
  auto ec = NewEarlyConn(pr.server, [&]() -> Task<Error> {
    ++runs;
    co_return bad;
  });
  // The factory returns a plain ConnPtr, so the cast is needed to reach Success and the other
  // members that Conn does not offer.
  auto* early = dynamic_cast<earlyConn*>(ec.get());
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->Success());
  EXPECT_FALSE(early->ReaderReplaceable());
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
  EXPECT_TRUE(early->WriterReplaceable());
  RunOn(ex, [&]() -> Task<int> {
    std::uint8_t b[8];
    // Only the first read starts the function. The later ones get the stored error, which the run
    // count of 1 confirms at the end.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ec->Read(b);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err, bad);
    }
    auto nb = buf::Buffer::New(8);
    auto s = co_await ec->ReadBuffer(nb);
    EXPECT_TRUE(!s && s.error() == bad);
    // Writes still go out.
    co_await WriteAll(ec, "req");
    EXPECT_EQ(co_await ReadN(pr.client, 3), "req");
    co_return 0;
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(early->Success());
  // Stays true after a failure too, as it is simply the opposite of Success.
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
}

TEST_F(WrapTest, EarlyConnReadsResponseLazilyBeforeFirstRead) {
  // The response: a 3-byte status the function reads and checks.
  ConnPtr inner = pr.server;
  // Reads from inner and not from ec: a read through ec would call Response again and wait for the
  // very run it is part of.
  auto ec = NewEarlyConn(inner, [inner]() -> Task<Error> {
    auto status = co_await ReadN(inner, 3);
    co_return status == "OK\n" ? Error{} : Error::New("unexpected status");
  });
  auto* early = dynamic_cast<earlyConn*>(ec.get());
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // The request leaves before anything is read.
    co_await WriteAll(ec, "hello");
    EXPECT_EQ(co_await ReadN(pr.client, 5), "hello");
    // Writing must not start the response function; only a read does.
    EXPECT_FALSE(early->Success());
    // Status and payload go out in one write. The function takes exactly 3 bytes, so the 7 of
    // "payload" are still in the socket for the read through ec.
    co_await WriteAll(pr.client, "OK\npayload");
    co_return co_await ReadN(ec, 7);
  });
  EXPECT_EQ(got, "payload");
  EXPECT_TRUE(early->Success());
  EXPECT_TRUE(early->ReaderReplaceable());
  EXPECT_FALSE(early->ReaderPossiblyReplaceable());
  EXPECT_EQ(InnermostReader(ec), pr.server);
}

TEST_F(WrapTest, EarlyConnSecondCallerWaitsForTheFirstRun) {
  ConnPtr inner = pr.server;
  std::atomic<int> runs{0};
  auto ec = NewEarlyConn(inner, [inner, &runs]() -> Task<Error> {
    ++runs;
    auto status = co_await ReadN(inner, 2);
    co_return status == "OK" ? Error{} : Error::New("unexpected status");
  });
  auto* early = dynamic_cast<earlyConn*>(ec.get());
  // The first caller starts the run on the socket's thread; the others, one
  // of them on another thread, arrive while it waits for the peer.
  auto first = std::make_shared<std::promise<Error>>();
  auto first_done = first->get_future();
  // The promise is captured by value as a shared pointer, so the spawned task keeps it alive by
  // itself.
  spawn(ex, [&, first]() -> Task<void> { first->set_value(co_await early->Response()); }, "first");
  // Gives the first task time to start the run and block in ReadN, as the peer has sent nothing
  // yet.
  std::this_thread::sleep_for(20ms);
  auto other = pool.at(1);
  auto second = std::make_shared<std::promise<Error>>();
  auto second_done = second->get_future();
  spawn(other, [&, second]() -> Task<void> { second->set_value(co_await early->Response()); }, "second");
  // A waiter that gives up first is told so and leaves the run alone.
  auto gave_up = RunOn(other, [&]() -> Task<Result<int>> {
    co_return co_await with_timeout(
        [&]() -> Task<Result<int>> {
          auto e = co_await early->Response();
          // with_timeout is given a task yielding a Result here, so the Error is turned into a
          // failure or a dummy 0.
          if (e) co_return Fail(e);
          co_return 0;
        }(),
        20ms);
  });
  // The timeout is what the outer caller sees, although Response itself answers a cancelled waiter
  // with kCanceled.
  EXPECT_TRUE(!gave_up && gave_up.error().is(kTimeout));
  // A zero wait only polls. The second caller is still pending, so the one that gave up has not
  // ended the run for the others.
  EXPECT_EQ(second_done.wait_for(0s), std::future_status::timeout);
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(pr.client, "OK");
    co_return 0;
  });
  // Bounded, so a lost wake-up fails the test instead of hanging it.
  ASSERT_EQ(first_done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second_done.wait_for(10s), std::future_status::ready);
  // An Error converts to true when it holds one, so false here means the response was good.
  EXPECT_FALSE(first_done.get());
  EXPECT_FALSE(second_done.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(early->Success());
}

// ---- bindPacketConn ----

// A UDP socket with the enhanced read that hands out pooled buffers.
class UdpEnhanced final : public packet::EnhancePacketConn {
 public:
  UdpEnhanced(std::shared_ptr<UdpConn> u, bool hide_local) : u_(std::move(u)), hide_local_(hide_local) {}
  Executor executor() const override { return u_->executor(); }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return u_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override { return u_->WriteTo(p, addr); }
  Task<packet::WaitReadResult> WaitReadFrom() override {
    auto b = buf::Buffer::NewPacket();
    auto r = co_await u_->ReadFrom(b.FreeBytes());
    // On failure the pooled buffer is not passed on; b releases it when the coroutine ends.
    if (r.err) co_return packet::WaitReadResult{{}, nullptr, r.err};
    // The datagram was written into the free tail, and b does not count it as content until it is
    // extended.
    b.Extend(r.n);
    co_return packet::WaitReadResult{std::move(b), r.addr, {}};
  }
  Status Close() override { return u_->Close(); }
  // Answering null on request lets a test reach the unspecified-address fallback in
  // bindPacketConn.
  AddrPtr LocalAddr() const override { return hide_local_ ? nullptr : u_->LocalAddr(); }
  Status SetReadDeadline(Deadline t) override { return u_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return u_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<UdpConn> u_;
  bool hide_local_;
};

std::shared_ptr<UdpConn> ListenLoopbackUdp(const Executor& ex) {
  // Port 0 lets the system pick a free port, so sockets in the same or parallel runs do not
  // collide.
  auto u = ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(u);
  return u ? *u : nullptr;
}

TEST_F(WrapTest, BindPacketConnIsAStreamToOneAddress) {
  auto a = ListenLoopbackUdp(ex);
  auto peer = ListenLoopbackUdp(ex);
  ASSERT_TRUE(a && peer);
  // A plain UDP socket: it is made enhanced underneath.
  auto c = NewBindPacketConn(a, peer->LocalAddr());
  auto* bind = dynamic_cast<bindPacketConn*>(c.get());
  ASSERT_TRUE(bind);
  EXPECT_EQ(c->RemoteAddr(), peer->LocalAddr());
  EXPECT_EQ(c->LocalAddr()->String(), a->LocalAddr()->String());
  ASSERT_TRUE(bind->PacketUpstream());
  // An already enhanced connection is taken as it is.
  auto enhanced = std::make_shared<UdpEnhanced>(a, false);
  auto c2 = NewBindPacketConn(enhanced, peer->LocalAddr());
  // Compares pointers, so a further layer put around the enhanced connection would be noticed.
  EXPECT_EQ(dynamic_cast<bindPacketConn*>(c2.get())->PacketUpstream(), enhanced);
  EXPECT_EQ(c->Upstream(), nullptr);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    auto w = co_await c->Write(Bytes("ping"));
    EXPECT_EQ(w.n, 4u);
    std::uint8_t b[32];
    auto in = co_await peer->ReadFrom(b);
    EXPECT_EQ(Text({b, in.n}), "ping");
    EXPECT_EQ(in.addr->String(), a->LocalAddr()->String());
    (void)co_await peer->WriteTo(Bytes("one"), a->LocalAddr());
    (void)co_await peer->WriteTo(Bytes("two"), a->LocalAddr());
    // The buffer has room for both three-byte datagrams, but one read must return just the first,
    // keeping the boundary between them.
    auto r = co_await c->Read(b);
    EXPECT_FALSE(r.err);
    std::string out = Text({b, r.n});
    // Takes the second datagram in a buffer of its own instead of copying it into b.
    auto wr = co_await bind->WaitRead();
    EXPECT_FALSE(wr.err);
    co_return out + "," + std::string(wr.data.String());
  });
  EXPECT_EQ(got, "one,two");
  EXPECT_TRUE(c->Close());
}

TEST_F(WrapTest, BindPacketConnWithoutLocalAddressReportsUnspecified) {
  auto a = ListenLoopbackUdp(ex);
  ASSERT_TRUE(a);
  auto c = NewBindPacketConn(std::make_shared<UdpEnhanced>(a, true), a->LocalAddr());
  // Fatal on failure, because the next lines dereference the address.
  ASSERT_TRUE(c->LocalAddr());
  EXPECT_EQ(c->LocalAddr()->Network(), "udp");
  EXPECT_EQ(c->LocalAddr()->String(), "0.0.0.0:0");
  // Deadlines reach the packet connection.
  EXPECT_TRUE(c->SetReadDeadline(Clock::now() - 1s));
  // No datagram is sent, so the read can end only through the deadline set above.
  auto err = RunOn(ex, [&]() -> Task<Error> {
    std::uint8_t b[4];
    co_return (co_await c->Read(b)).err;
  });
  EXPECT_TRUE(err.is(kTimeout));
}

// ---- CustomAddr ----

TEST(CustomAddrTest, AnswersWhatItWasGiven) {
  AddrPtr raw = std::make_shared<netip::TCPAddr>(netip::Addr::MustParse("10.0.0.1"), 443);
  auto a = NewCustomAddr("tls", "example.test:443", raw);
  EXPECT_EQ(a.Network(), "tls");
  EXPECT_EQ(a.String(), "example.test:443");
  EXPECT_EQ(a.RawAddr(), raw);
  // A copy has its own strings and shares the raw address through the pointer.
  auto copy = a;
  EXPECT_EQ(copy.String(), "example.test:443");
  // The raw address is optional, and a null one is handed back as null.
  EXPECT_EQ(NewCustomAddr("x", "y", nullptr).RawAddr(), nullptr);
}

}  // namespace
}  // namespace drovane::net
