// The thread-safe and reference-holding wrappers.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/net/packet/packet.h"
#include "common/net/packet/testutil.h"
#include "common/netip/net_addr.h"

namespace drovane::net::packet {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunOn;
using testing::Text;
namespace asio = boost::asio;

// An inner connection that notices overlapping writes. A write yields once
// in the middle, so that an unserialised second writer would get in. A read
// blocks until the connection is closed. Writes whose payload is "hold"
// wait for Release().
class Inner : public virtual PacketConn {
 public:
  explicit Inner(Executor ex) : ex_(ex), read_gate_(ex), hold_gate_(ex) {
    read_gate_.expires_at(asio::steady_timer::time_point::max());
    hold_gate_.expires_at(asio::steady_timer::time_point::max());
  }

  Executor executor() const override { return ex_; }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t>) override {
    reading = true;
    (void)co_await read_gate_.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    co_return PacketResult{0, nullptr, kClosed};
  }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr) override {
    co_return co_await Write(Text(p));
  }
  Status Close() override {
    asio::post(ex_, [this] { read_gate_.cancel(); });
    return {};
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  void Release() {
    asio::post(ex_, [this] { hold_gate_.cancel(); });
  }

  Task<IoResult> Write(std::string what) {
    if (in_write.exchange(true)) overlaps++;
    if (what == "hold") {
      (void)co_await hold_gate_.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    } else {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
    }
    {
      std::lock_guard lk(mu);
      written.push_back(what);
    }
    in_write.store(false);
    co_return IoResult{what.size(), {}};
  }

  std::atomic<bool> in_write{false};
  std::atomic<int> overlaps{0};
  std::atomic<bool> reading{false};
  std::mutex mu;
  std::vector<std::string> written;

 private:
  Executor ex_;
  asio::steady_timer read_gate_;
  asio::steady_timer hold_gate_;
};

class InnerBuffer final : public Inner, public BufferPacketConn {
 public:
  using Inner::Inner;
  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override {
    reads_packet++;
    (void)b.WriteString("pkt");
    co_return Socksaddr{{}, "p.test", 7};
  }
  Task<Status> WritePacket(buf::Buffer b, Socksaddr) override {
    auto r = co_await Write("packet:" + std::string(b.String()));
    (void)r;
    co_return Status{};
  }
  std::atomic<int> reads_packet{0};
};

class WrapperTest : public ::testing::Test {
 protected:
  IoPool pool{2};
};

TEST_F(WrapperTest, ThreadSafeWritesNeverInterleave) {
  // The inner connection lives on one thread, the writers on two.
  auto inner = std::make_shared<Inner>(pool.at(0));
  auto ts = NewThreadSafePacketConn(inner);
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_FALSE(ts->WriterReplaceable());
  ASSERT_NE(ts->Upstream(), nullptr);
  EXPECT_EQ(ts->Upstream()->Upstream(), inner);

  // A reader blocked in the inner connection delays no writer.
  std::promise<PacketResult> read_done;
  spawn(
      pool.at(0),
      [&]() -> Task<void> {
        std::uint8_t b[16];
        read_done.set_value(co_await ts->ReadFrom(b));
      },
      "reader");

  constexpr int kEach = 1000;
  auto writer = [&](std::string tag, Executor ex) {
    return std::async(std::launch::async, [&, tag, ex] {
      return RunOn(ex, [&, tag]() -> Task<int> {
        int ok = 0;
        for (int i = 0; i < kEach; i++) {
          auto r = co_await ts->WriteTo(Bytes(tag), nullptr);
          if (!r.err && r.n == tag.size()) ok++;
        }
        co_return ok;
      });
    });
  };
  auto a = writer("a", pool.at(0));
  auto b = writer("b", pool.at(1));
  EXPECT_EQ(a.get(), kEach);
  EXPECT_EQ(b.get(), kEach);
  EXPECT_EQ(inner->overlaps.load(), 0);
  EXPECT_EQ(inner->written.size(), 2u * kEach);
  EXPECT_TRUE(inner->reading.load());

  (void)ts->Close();
  auto fut = read_done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err.is(kClosed));
}

TEST_F(WrapperTest, ThreadSafeCancelledWaiterDoesNotKeepTheLock) {
  Executor ex = pool.at(0);
  auto inner = std::make_shared<Inner>(ex);
  auto ts = NewThreadSafePacketConn(inner);

  std::promise<IoResult> held_done;
  spawn(
      ex, [&]() -> Task<void> { held_done.set_value(co_await ts->WriteTo(Bytes("hold"), nullptr)); }, "holder");

  // While "hold" owns the lock, a second writer gives up waiting.
  auto waited = RunOn(ex, [&]() -> Task<Result<IoResult>> {
    auto op = [&]() -> Task<Result<IoResult>> { co_return co_await ts->WriteTo(Bytes("late"), nullptr); };
    co_return co_await with_timeout(op(), 30ms);
  });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(kTimeout));

  inner->Release();
  auto fut = held_done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get().err);

  // The lock is free again: the cancelled waiter took nothing with it.
  auto next = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await ts->WriteTo(Bytes("next"), nullptr); });
  EXPECT_FALSE(next.err);
  EXPECT_EQ(inner->written, (std::vector<std::string>{"hold", "next"}));
}

TEST_F(WrapperTest, ThreadSafeBufferFormSharesTheLock) {
  auto inner = std::make_shared<InnerBuffer>(pool.at(0));
  auto ts = NewThreadSafePacketConn(inner);
  auto bts = std::dynamic_pointer_cast<BufferPacketConn>(ts);
  ASSERT_NE(bts, nullptr);

  constexpr int kEach = 300;
  auto a = std::async(std::launch::async, [&] {
    return RunOn(pool.at(0), [&]() -> Task<int> {
      for (int i = 0; i < kEach; i++) (void)co_await ts->WriteTo(Bytes("to"), nullptr);
      co_return 0;
    });
  });
  auto b = std::async(std::launch::async, [&] {
    return RunOn(pool.at(1), [&]() -> Task<int> {
      for (int i = 0; i < kEach; i++) {
        auto pb = buf::Buffer::New(16);
        (void)pb.WriteString("x");
        Socksaddr to{{}, "p.test", 7};
        (void)co_await bts->WritePacket(std::move(pb), to);
      }
      co_return 0;
    });
  });
  a.get();
  b.get();
  EXPECT_EQ(inner->overlaps.load(), 0);
  EXPECT_EQ(inner->written.size(), 2u * kEach);

  // ReadPacket takes no lock and goes to the constructor's connection.
  auto pb = buf::Buffer::New(16);
  auto dest = RunOn(pool.at(0), [&]() -> Task<Result<Socksaddr>> { co_return co_await bts->ReadPacket(pb); });
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->fqdn, "p.test");
  EXPECT_EQ(pb.String(), "pkt");
}

TEST_F(WrapperTest, RefKeepsOwnerForItsLifeAndItsOperations) {
  Executor ex = pool.at(0);
  auto inner = std::make_shared<Inner>(ex);
  auto owner = std::make_shared<std::string>("client");
  std::weak_ptr<std::string> watch = owner;
  auto ref = NewRefPacketConn(inner, std::move(owner));
  EXPECT_TRUE(ref->ReaderReplaceable());
  EXPECT_TRUE(ref->WriterReplaceable());
  EXPECT_FALSE(watch.expired());

  auto w = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await ref->WriteTo(Bytes("w"), nullptr); });
  EXPECT_EQ(w.n, 1u);

  // A read in progress holds the owner after the wrapper is dropped.
  std::promise<PacketResult> read_done;
  EnhancePacketConn* raw = ref.get();
  spawn(
      ex, [&, raw]() -> Task<void> { read_done.set_value(co_await raw->ReadFrom({})); }, "reader");
  for (int i = 0; i < 1000 && !inner->reading.load(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inner->reading.load());
  ref.reset();
  EXPECT_FALSE(watch.expired());
  (void)inner->Close();
  auto fut = read_done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err.is(kClosed));
  // Released when the read returned.
  EXPECT_TRUE(watch.expired());
}

TEST_F(WrapperTest, RefOverBufferConnection) {
  Executor ex = pool.at(0);
  auto inner = std::make_shared<InnerBuffer>(ex);
  auto ref = NewRefPacketConn(inner, std::make_shared<int>(1));
  auto bref = std::dynamic_pointer_cast<BufferPacketConn>(ref);
  ASSERT_NE(bref, nullptr);
  // The other operations act on the enhanced form of the connection.
  auto up = ref->Upstream();
  ASSERT_NE(up, nullptr);
  EXPECT_NE(up, inner);
  EXPECT_EQ(up->Upstream(), inner);

  auto pb = buf::Buffer::New(16);
  auto dest = RunOn(ex, [&]() -> Task<Result<Socksaddr>> { co_return co_await bref->ReadPacket(pb); });
  ASSERT_TRUE(dest);
  EXPECT_EQ(pb.String(), "pkt");
  EXPECT_EQ(inner->reads_packet.load(), 1);

  auto out = buf::Buffer::New(16);
  (void)out.WriteString("y");
  Socksaddr to;
  auto st = RunOn(ex, [&]() -> Task<Status> { co_return co_await bref->WritePacket(std::move(out), to); });
  EXPECT_TRUE(st);
  EXPECT_EQ(inner->written, std::vector<std::string>{"packet:y"});

  // WaitReadFrom goes through the enhanced form, which reads with ReadPacket.
  auto r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await ref->WaitReadFrom(); });
  EXPECT_EQ(r.data.String(), "pkt");
  EXPECT_EQ(r.addr->String(), "p.test:7");
  EXPECT_EQ(inner->reads_packet.load(), 2);
}

}  // namespace
}  // namespace drovane::net::packet
