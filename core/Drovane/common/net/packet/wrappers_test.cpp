// The thread-safe wrapper, and what every wrapper shares with the connection beneath.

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
    (void)co_await read_gate_.async_wait(kAwaitTuple);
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
      (void)co_await hold_gate_.async_wait(kAwaitTuple);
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

// The wrappers change how a connection is read or written, not what
// watches it: each shares the hooks of the connection beneath, so an owner
// kept there lives as long as that connection, whatever wraps it.
TEST_F(WrapperTest, WrappersShareTheInnermostHooks) {
  Executor ex = pool.at(0);
  for (const bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "buffer connection" : "plain connection");
    std::shared_ptr<Inner> inner = buffer ? std::make_shared<InnerBuffer>(ex) : std::make_shared<Inner>(ex);
    auto owner = std::make_shared<std::string>("client");
    std::weak_ptr<std::string> watch = owner;
    inner->Hooks().KeepAlive(std::move(owner));
    auto enhanced = NewEnhancePacketConn(inner);
    auto safe = NewThreadSafePacketConn(inner);
    EXPECT_EQ(&enhanced->Hooks(), &inner->Hooks());
    EXPECT_EQ(&safe->Hooks(), &inner->Hooks());
    safe->Hooks().AppendToChains("node", "");
    EXPECT_EQ(inner->Chains(), (Chain{"node"}));
    int closes = 0;
    enhanced->Hooks().OnClose([&] { ++closes; });
    inner->Hooks().RunClose();
    EXPECT_EQ(closes, 1);
    inner.reset();
    enhanced.reset();
    EXPECT_FALSE(watch.expired());  // the thread-safe form still holds the connection
    safe.reset();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace drovane::net::packet
