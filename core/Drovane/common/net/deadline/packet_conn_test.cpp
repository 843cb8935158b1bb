/*
 * Exercises the deadline wrappers over in-memory connections and loopback UDP sockets: timeouts,
 * late results, mixed kinds of read, forwarded deadlines and closing. The fakes queue datagrams in
 * one channel, and their different read forms all take from it through Next, whose counter shows
 * how many reads reached the wrapped connection. Coroutines run on the fixture's pool while the
 * test thread changes deadlines, pushes data and checks results. Order matters in these tests: a
 * deadline set before a read is emulated by the wrapper, while one set during a direct read goes
 * to the wrapped connection.
 */
#include "common/net/deadline/packet_conn.h"

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/buf/buf.h"
#include "common/net/deadline/testutil.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"

namespace drovane::net::deadline {
namespace {

using namespace testing;
namespace asio = boost::asio;

// The function-local static hands out the same pointer on each call, so tests can compare
// addresses with pointer equality instead of by text.
AddrPtr Source() {
  static const AddrPtr a = std::make_shared<netip::UDPAddr>(*netip::Addr::Parse("10.0.0.1"), 53);
  return a;
}

// An in-memory packet connection fed by the test. It does not enforce
// deadlines of its own; it counts what reaches it.
class FakeBase : public virtual net::PacketConn {
 public:
  explicit FakeBase(const Executor& ex) : ex_(ex), ch_(ex, 64) {}
  // The result of try_send is ignored, so a datagram the channel refuses would vanish without
  // failing the test here. The tests queue at most two at a time, far below the 64 slots.
  void Push(std::string d) { ch_.try_send(boost::system::error_code{}, std::move(d)); }

  Executor executor() const override { return ex_; }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto d = co_await Next();
    if (!d) co_return PacketResult{0, nullptr, kClosed};
    // Cuts the datagram to the caller's span as a UDP read does. Next has already taken it from
    // the channel, so the tail cannot turn up in a later read.
    const auto n = std::min(p.size(), d->size());
    std::copy_n(d->begin(), n, p.begin());
    co_return PacketResult{n, Source(), {}};
  }
  // Coroutine parameters are named: g++ 12 mishandles unnamed ones.
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr to) override {
    (void)to;
    co_return IoResult{p.size(), {}};
  }
  // Closing the channel ends a waiting receive with an error, which Next turns into nullopt and
  // the read forms into kClosed.
  Status Close() override {
    ch_.close();
    return {};
  }
  AddrPtr LocalAddr() const override { return Source(); }
  // Only counts the call. Because no timeout ever comes from here, a kTimeout seen by a test must
  // come from the wrapper.
  Status SetReadDeadline(Deadline) override {
    read_deadlines.fetch_add(1);
    return {};
  }
  Status SetWriteDeadline(Deadline) override { return {}; }

  // Counts before it waits, so a non-zero counter tells the test that a read is under way even
  // though no datagram has arrived.
  Task<std::optional<std::string>> Next() {
    reads.fetch_add(1);
    auto [ec, d] = co_await ch_.async_receive(kAwaitTuple);
    if (ec) co_return std::nullopt;
    co_return std::move(d);
  }
  // Lives in the base so that FakeEnhance and FakeBoth share one implementation. The fixed
  // capacity of 2048 lets a test recognise this buffer after it has passed through the wrapper.
  Task<packet::WaitReadResult> DoWaitReadFrom() {
    auto d = co_await Next();
    if (!d) co_return packet::WaitReadResult{{}, nullptr, kClosed};
    auto b = buf::Buffer::New(2048);
    EXPECT_TRUE(b.WriteString(*d));
    co_return packet::WaitReadResult{std::move(b), Source(), {}};
  }
  Task<Result<Socksaddr>> DoReadPacket(buf::Buffer& b) {
    auto d = co_await Next();
    if (!d) co_return Fail(kClosed);
    // Cuts to the free room first, because WriteString is expected to succeed. With 40 bytes free
    // and a 64-byte datagram, 40 are written and 24 are lost.
    auto n = std::min(b.FreeLen(), d->size());
    EXPECT_TRUE(b.WriteString(std::string_view(*d).substr(0, n)));
    co_return Socksaddr::FromAddr(Source());
  }

  // Atomic because the test thread polls them while coroutines on the pool update them.
  std::atomic<int> reads{0}, read_deadlines{0};

 private:
  Executor ex_;
  XChan<std::string> ch_;
};

class FakeWaiter final : public PacketReadWaiter {
 public:
  // Holds a plain pointer, so the connection must outlive this waiter. Tests keep their own
  // reference to the fake for that reason.
  explicit FakeWaiter(FakeBase* conn) : conn_(conn) {}
  bool InitializeReadWaiter(const ReadWaitOptions& o) override {
    options = o;
    return true;
  }
  Task<PacketBufferResult> WaitReadPacket() override {
    auto d = co_await conn_->Next();
    if (!d) co_return PacketBufferResult{{}, {}, kClosed};
    // Allocates through the stored options, so the headroom asked for in InitializeReadWaiter
    // shows up in the position of the returned data.
    auto b = options.NewBuffer(2048);
    EXPECT_TRUE(b.WriteString(*d));
    co_return PacketBufferResult{std::move(b), Socksaddr::FromAddr(Source()), {}};
  }
  ReadWaitOptions options;

 private:
  FakeBase* conn_;
};

class FakeEnhance final : public FakeBase, public packet::EnhancePacketConn {
 public:
  using FakeBase::FakeBase;
  Task<packet::WaitReadResult> WaitReadFrom() override { return DoWaitReadFrom(); }
};

class FakeSing : public FakeBase, public packet::BufferPacketConn {
 public:
  FakeSing(const Executor& ex, bool with_waiter) : FakeBase(ex), with_waiter_(with_waiter) {}
  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override { return DoReadPacket(b); }
  Task<Status> WritePacket(buf::Buffer b, Socksaddr to) override {
    (void)b;
    (void)to;
    written.fetch_add(1);
    co_return Status{};
  }
  // Remembers the waiter it created so that a test can compare it with the one under the wrapper.
  // Another call replaces the remembered one.
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override {
    if (!with_waiter_) return nullptr;
    waiter = std::make_shared<FakeWaiter>(this);
    return waiter;
  }
  std::shared_ptr<FakeWaiter> waiter;
  std::atomic<int> written{0};

 private:
  bool with_waiter_;
};

// Offers both optional interfaces. The fakes' PacketConn base is virtual, so FakeSing and its
// FakeBase part still supply the connection methods once.
class FakeBoth final : public FakeSing, public packet::EnhancePacketConn {
 public:
  explicit FakeBoth(const Executor& ex) : FakeSing(ex, true) {}
  Task<packet::WaitReadResult> WaitReadFrom() override { return DoWaitReadFrom(); }
};

class DeadlinePacketTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// The connection is taken by reference, so the caller must keep it alive until the task ends. A
// small len forces a datagram to be cut.
Task<std::pair<std::string, Error>> ReadFromText(const net::PacketConnPtr& c, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  auto r = co_await c->ReadFrom(buf);
  co_return std::pair{std::string(reinterpret_cast<char*>(buf.data()), r.n), r.err};
}

// Folds the Result into a text and error pair: a success gives an empty Error, and the text is
// whatever the buffer holds, even after a failure.
Task<std::pair<std::string, Error>> ReadPacketText(packet::BufferPacketConn& c, std::size_t room) {
  auto b = buf::Buffer::New(room);
  auto r = co_await c.ReadPacket(b);
  co_return std::pair{std::string(b.String()), r ? Error{} : r.error()};
}

TEST_F(DeadlinePacketTest, VariantFollowsWhatTheConnectionOffers) {
  auto udp = ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(udp);
  struct Case {
    net::PacketConnPtr inner;
    const std::type_info& want;
  } cases[] = {
      {*udp, typeid(NetPacketConn)},
      {std::make_shared<FakeBase>(ex), typeid(NetPacketConn)},
      {std::make_shared<FakeEnhance>(ex), typeid(EnhancePacketConn)},
      {std::make_shared<FakeSing>(ex, false), typeid(SingPacketConn)},
      {std::make_shared<FakeBoth>(ex), typeid(EnhanceSingPacketConn)},
  };
  for (auto& c : cases) {
    auto w = NewNetPacketConn(c.inner);
    ASSERT_TRUE(w);
    // typeid compares the exact dynamic type. A dynamic_cast to EnhancePacketConn would also
    // accept EnhanceSingPacketConn, which derives from it, and so could not tell the two apart.
    EXPECT_EQ(typeid(*w), c.want) << c.want.name();
    EXPECT_EQ(w->Upstream(), c.inner);
    EXPECT_TRUE(w->WriterReplaceable());
    EXPECT_FALSE(w->NeedAdditionalReadDeadline());
    // No read deadline has been set on this fresh wrapper, so nothing stands in the way of reading
    // past it.
    EXPECT_TRUE(w->ReaderReplaceable());
    EXPECT_EQ(w->LocalAddr(), c.inner->LocalAddr());
  }
  // The qualified name turns off argument-dependent lookup, which would otherwise also consider
  // packet::NewEnhancePacketConn through the base class of the fake.
  auto enhanced = deadline::NewEnhancePacketConn(std::make_shared<FakeEnhance>(ex));
  EXPECT_TRUE(dynamic_cast<EnhancePacketConn*>(enhanced.get()));
  // A connection that also reads into buffers must keep that ability when it enters through this
  // factory, hence the check for the combined variant.
  auto both = deadline::NewEnhancePacketConn(std::make_shared<FakeBoth>(ex));
  EXPECT_TRUE(dynamic_cast<EnhanceSingPacketConn*>(both.get()));
}

// The timed-out read leaves a read running on the socket, and that one receives the 100-byte
// datagram. The next ReadFrom has room for 60 bytes, so the other 40 are dropped and the read
// after it must return "next".
TEST_F(DeadlinePacketTest, LateDatagramIsCutToTheNextReadAndRestDropped) {
  auto io = pool.at(1);
  auto a = ListenUdp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto b = ListenUdp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(a && b);
  auto c = NewNetPacketConn(*a);
  std::string big(100, 0);
  // The repeating alphabet makes a misplaced cut visible: byte 60 is 'I', since 60 % 26 is 8, so a
  // leftover tail would start with 'I' and not with "next".
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  auto got = RunOn(io, [&]() -> Task<std::vector<std::string>> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 30ms));
    auto r = co_await ReadFromText(c, 2048);
    EXPECT_TRUE(r.second.is(kTimeout));
    co_await (*b)->WriteTo(Bytes(big), (*a)->LocalAddr());
    co_await (*b)->WriteTo(Bytes("next"), (*a)->LocalAddr());
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
    std::vector<uint8_t> buf(60);
    auto first = co_await c->ReadFrom(buf);
    EXPECT_FALSE(first.err);
    EXPECT_TRUE(first.addr && first.addr->String() == (*b)->LocalAddr()->String());
    auto second = co_await ReadFromText(c, 2048);
    co_return std::vector<std::string>{Text({buf.data(), first.n}), second.first};
  });
  EXPECT_EQ(got, (std::vector<std::string>{big.substr(0, 60), "next"}));
}

// A datagram is ready from the start, yet an expired deadline must win over it. Two rounds of four
// kinds of read show that a timeout does not use up the deadline.
TEST_F(DeadlinePacketTest, DeadlineInThePastFailsEveryKindUntilChanged) {
  auto inner = std::make_shared<FakeBoth>(ex);
  auto c = NewNetPacketConn(inner);
  // These casts go across to sibling interfaces of the combined variant. In reference form a
  // mismatch throws std::bad_cast instead of yielding null.
  auto& enhance = dynamic_cast<packet::EnhancePacketConn&>(*c);
  auto& sing = dynamic_cast<packet::BufferPacketConn&>(*c);
  auto waiter = sing.CreateReadWaiter();
  ASSERT_TRUE(waiter);
  inner->Push("waiting");
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - 1s));
  auto ok = RunOn(ex, [&]() -> Task<bool> {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE((co_await ReadFromText(c, 64)).second.is(kTimeout));
      EXPECT_TRUE((co_await enhance.WaitReadFrom()).err.is(kTimeout));
      EXPECT_TRUE((co_await ReadPacketText(sing, 64)).second.is(kTimeout));
      EXPECT_TRUE((co_await waiter->WaitReadPacket()).err.is(kTimeout));
    }
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    auto r = co_await ReadFromText(c, 64);
    co_return r.first == "waiting" && !r.second;
  });
  EXPECT_TRUE(ok);
  // Eight reads failed before the one that succeeded. A count of 1 shows that the failed ones
  // never started a read on the wrapped connection.
  EXPECT_EQ(inner->reads.load(), 1);
}

TEST_F(DeadlinePacketTest, DeadlineDuringDirectReadGoesToWrappedConnForGood) {
  auto inner = std::make_shared<FakeBase>(ex);
  auto c = NewNetPacketConn(inner);
  auto pending = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadFromText(c, 64); });
  // The read must have reached the wrapped connection before a deadline is set. Otherwise the
  // wrapper would see the deadline first and emulate it, which is a different path. The 10 s limit
  // keeps a broken run from hanging.
  for (auto until = Clock::now() + 10s; inner->reads.load() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10ms));
  EXPECT_EQ(inner->read_deadlines.load(), 1);
  EXPECT_TRUE(c->ReaderReplaceable());
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - 1s));
  EXPECT_EQ(inner->read_deadlines.load(), 2);
  EXPECT_TRUE(c->ReaderReplaceable());
  // Only the wrapped connection's deadlines count now; this one has none.
  EXPECT_TRUE(StillPending(pending, 50ms));
  inner->Push("direct");
  ASSERT_TRUE(Ready(pending));
  EXPECT_EQ(pending.get().first, "direct");
  // The last deadline set is already past and would fail an emulated read at once. Getting "again"
  // shows that later reads still go directly to the wrapped connection.
  inner->Push("again");
  EXPECT_EQ(RunOn(ex, [&]() -> Task<std::string> { co_return (co_await ReadFromText(c, 64)).first; }), "again");
}

TEST_F(DeadlinePacketTest, ReadOfAnotherKindWaitsForThePendingResult) {
  auto inner = std::make_shared<FakeBoth>(ex);
  auto c = NewNetPacketConn(inner);
  auto& sing = dynamic_cast<packet::BufferPacketConn&>(*c);
  // The deadline passes only once the read is under way, however late the
  // read starts.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto pending = Go(ex, [&]() -> Task<Error> { co_return (co_await ReadPacketText(sing, 64)).second; });
  ASSERT_TRUE(Eventually([&] { return inner->reads.load() == 1; }));
  // Moves the deadline to the present while the read is waiting, which must wake it with a
  // timeout. The read on the wrapped connection goes on and will take "first".
  ASSERT_TRUE(c->SetReadDeadline(Clock::now()));
  auto first = Await(pending);
  EXPECT_TRUE(first.is(kTimeout));
  inner->Push("first");
  // Gives the read left running time to pick up "first", so that the ReadFrom below meets a
  // finished ReadPacket result.
  std::this_thread::sleep_for(20ms);

  // A ReadFrom meets the ReadPacket result: it sleeps, not spins, until its
  // own deadline.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 300ms));
  // On POSIX systems std::clock counts processor time of the whole process. A reader that spins
  // through the 300 ms wait would use about 300 ms, well over the limit of 150; a sleeping one
  // uses almost none.
  const auto cpu0 = std::clock();
  auto blocked = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadFromText(c, 64); });
  const auto cpu_ms = (std::clock() - cpu0) * 1000.0 / CLOCKS_PER_SEC;
  EXPECT_TRUE(blocked.second.is(kTimeout));
  EXPECT_LT(cpu_ms, 150.0);

  // Waiting again, it goes on as soon as the ReadPacket result is taken.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto waiting = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadFromText(c, 64); });
  EXPECT_TRUE(StillPending(waiting, 50ms));
  // Takes the result from the pool's other executor, so the wake-up of the waiting ReadFrom has to
  // work across executors.
  auto taken = RunOn(pool.at(1), [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadPacketText(sing, 64); });
  EXPECT_EQ(taken.first, "first");
  EXPECT_FALSE(taken.second) << taken.second.text();
  inner->Push("second");
  ASSERT_TRUE(Ready(waiting));
  auto w = waiting.get();
  EXPECT_EQ(w.first, "second");
  EXPECT_FALSE(w.second);
  // One read fetched "first" and one fetched "second". The ReadFrom calls that were blocked by the
  // foreign result must not have started reads of their own.
  EXPECT_EQ(inner->reads.load(), 2);
}

TEST_F(DeadlinePacketTest, WaitReadFromHandsTheLateBufferThrough) {
  auto inner = std::make_shared<FakeEnhance>(ex);
  auto c = deadline::NewEnhancePacketConn(inner);
  auto r = RunOn(ex, [&]() -> Task<packet::WaitReadResult> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    auto t = co_await c->WaitReadFrom();
    EXPECT_TRUE(t.err.is(kTimeout));
    // A timed-out result carries no buffer; the one being filled stays with the read still running
    // below.
    EXPECT_EQ(t.data.Cap(), 0u);
    inner->Push("pooled");
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    co_return co_await c->WaitReadFrom();
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data.String(), "pooled");
  // The capacity is that of the buffer allocated in DoWaitReadFrom. A copy sized to the six bytes
  // of "pooled" would fail here.
  EXPECT_EQ(r.data.Cap(), 2048u);
  EXPECT_EQ(r.addr, Source());
}

TEST_F(DeadlinePacketTest, ReadPacketTakesWhatFitsAndDropsTheRest) {
  auto inner = std::make_shared<FakeSing>(ex, false);
  auto c = NewNetPacketConn(inner);
  auto& sing = dynamic_cast<packet::BufferPacketConn&>(*c);
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    EXPECT_TRUE((co_await ReadPacketText(sing, 64)).second.is(kTimeout));
    // The change from x to y sits exactly at the 40 bytes of room the second read will have, so
    // one y in the output means too much was copied.
    inner->Push(std::string(40, 'x') + std::string(24, 'y'));
    inner->Push("next");
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
    auto b = buf::Buffer::New(64);
    b.Resize(24, 0);  // 40 bytes of room after a front part
    auto dest = co_await sing.ReadPacket(b);
    EXPECT_TRUE(dest && dest->String() == "10.0.0.1:53");
    std::vector<std::string> out{std::string(b.String())};
    out.push_back((co_await ReadPacketText(sing, 64)).first);
    co_return out;
  });
  // With "next" in second place, the 24 y bytes were discarded and not kept for the following
  // ReadPacket.
  EXPECT_EQ(got, (std::vector<std::string>{std::string(40, 'x'), "next"}));
  auto w = RunOn(ex, [&]() -> Task<Status> {
    // Named arguments: g++ 12 mishandles braced temporaries in co_await.
    auto b = buf::Buffer::New(8);
    auto to = Socksaddr::FromAddr(Source());
    co_return co_await sing.WritePacket(std::move(b), std::move(to));
  });
  EXPECT_TRUE(w);
  EXPECT_EQ(inner->written.load(), 1);
}

TEST_F(DeadlinePacketTest, ReadWaiterSharesTheWrapperDeadline) {
  {
    auto none = NewNetPacketConn(std::make_shared<FakeSing>(ex, false));
    EXPECT_FALSE(dynamic_cast<packet::BufferPacketConn&>(*none).CreateReadWaiter());
  }
  auto inner = std::make_shared<FakeSing>(ex, true);
  auto c = NewNetPacketConn(inner);
  auto rw = dynamic_cast<packet::BufferPacketConn&>(*c).CreateReadWaiter();
  ASSERT_TRUE(rw);
  // Upstream is not part of the PacketReadWaiter interface, so the concrete type is needed to
  // reach the wrapped waiter.
  auto* sw = dynamic_cast<SingPacketReadWaiter*>(rw.get());
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Upstream(), inner->waiter);
  EXPECT_TRUE(rw->InitializeReadWaiter(ReadWaitOptions{8, 0, 0}));
  EXPECT_EQ(inner->waiter->options.front_headroom, 8);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
  auto r = RunOn(ex, [&]() -> Task<PacketBufferResult> {
    auto t = co_await rw->WaitReadPacket();
    EXPECT_TRUE(t.err.is(kTimeout));
    inner->Push("w");
    // Lifts the deadline so that the second call can collect the result of the read that outlived
    // the first one.
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    co_return co_await rw->WaitReadPacket();
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.buffer.String(), "w");
  // The 8 bytes of front headroom asked for above must survive in a late buffer too, so the data
  // starts at offset 8.
  EXPECT_EQ(r.buffer.Start(), 8u);
  EXPECT_EQ(r.destination.String(), "10.0.0.1:53");
  // The waiter keeps the shared state alive after the connection is gone.
  c.reset();
  // Only the wrapper was released. The test still holds inner, which FakeWaiter reaches through
  // its plain pointer, and the deadline was already lifted, so this read waits for data alone.
  inner->Push("later");
  auto later = RunOn(ex, [&]() -> Task<PacketBufferResult> { co_return co_await rw->WaitReadPacket(); });
  EXPECT_EQ(later.buffer.String(), "later");
}

TEST_F(DeadlinePacketTest, CloseEndsRunningBackgroundRead) {
  auto inner = std::make_shared<FakeBase>(ex);
  auto c = NewNetPacketConn(inner);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto pending = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadFromText(c, 64); });
  EXPECT_TRUE(StillPending(pending, 30ms));
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(Ready(pending));
  // The deadline is still seconds away, so the error must come from the closed channel by way of
  // the read on the wrapped connection, not from a timeout.
  EXPECT_TRUE(pending.get().second.is(kClosed));
}

TEST_F(DeadlinePacketTest, EnhancedUdpSocketUnderEmulatedDeadline) {
  auto io = pool.at(1);
  auto a = ListenUdp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto b = ListenUdp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(a && b);
  // Two layers: the inner call gives the socket WaitReadFrom, and the outer one puts emulated
  // deadlines over it.
  auto c = deadline::NewEnhancePacketConn(packet::NewEnhancePacketConn(*a));
  ASSERT_TRUE(c);
  auto r = RunOn(io, [&]() -> Task<packet::WaitReadResult> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 30ms));
    auto t = co_await c->WaitReadFrom();
    EXPECT_TRUE(t.err.is(kTimeout));
    // Sent only after the timeout, so the datagram is received by the read left running and must
    // be handed to the second WaitReadFrom.
    co_await (*b)->WriteTo(Bytes("late"), (*a)->LocalAddr());
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    co_return co_await c->WaitReadFrom();
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data.String(), "late");
  ASSERT_TRUE(r.addr);
  // Compared as text, because the sender address reported by the socket need not be the same
  // object as the one b returns.
  EXPECT_EQ(r.addr->String(), (*b)->LocalAddr()->String());
}

}  // namespace
}  // namespace drovane::net::deadline
