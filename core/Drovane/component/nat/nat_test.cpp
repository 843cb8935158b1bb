/*
 * Checks the NAT table and the write-back proxy, both for plain results and under concurrent use.
 * The table tests compare pointers of dummy senders, sockets and condition variables to see which
 * entry answered; the side maps of a session answer only after GetOrCreate has made that session.
 * The proxy tests start its coroutines on an io_context of their own and drive it by hand with
 * poll and run, so the test decides when a reply starts, waits and ends. Their results are read
 * from futures after run has returned.
 */
#include "component/nat/nat.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/socket.h"

namespace drovane::nat {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fills the interface with bodies that do nothing; the tests only need distinct sender objects
// whose pointers can be compared.
class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Task<Status> DoSniff(std::shared_ptr<constant::Metadata>) override { co_return Status{}; }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(TableTest, ConcurrentGetOrCreateOnOneKeyRunsMakerOnce) {
  constexpr int kCallers = 64;
  Table table;
  std::atomic<int> made{0};
  // Releases all 64 threads together, so that they compete for the missing key instead of arriving
  // one after another.
  std::latch start(kCallers);
  // Sized in advance: each thread writes only its own element, so no lock is needed and the vector
  // never reallocates.
  std::vector<std::pair<constant::PacketSenderPtr, bool>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = table.GetOrCreate("client:1", [&]() -> constant::PacketSenderPtr {
        made++;
        // Widen the window in which the others arrive.
        std::this_thread::sleep_for(5ms);
        return std::make_shared<FakeSender>();
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  int fresh = 0;
  for (const auto& [sender, loaded] : got) {
    EXPECT_EQ(sender, got[0].first);
    EXPECT_NE(sender, nullptr);
    // Only the caller whose maker ran sees loaded as false; the other 63 waited and get the same
    // sender with true.
    if (!loaded) fresh++;
  }
  EXPECT_EQ(fresh, 1);
}

TEST(TableTest, GetOrCreateOnExistingKeyAndNullSenders) {
  Table table;
  auto s = std::make_shared<FakeSender>();
  auto [first, loaded1] = table.GetOrCreate("k", [&] { return s; });
  EXPECT_EQ(first, s);
  EXPECT_FALSE(loaded1);
  auto [again, loaded2] = table.GetOrCreate("k", []() -> constant::PacketSenderPtr {
    // ADD_FAILURE records the failure and goes on; FAIL would return without a value, which a
    // lambda returning a sender cannot do.
    ADD_FAILURE() << "maker called for an existing key";
    return nullptr;
  });
  EXPECT_EQ(again, s);
  EXPECT_TRUE(loaded2);

  // A maker that gives no sender stores nothing; the next one is asked.
  auto [none, loaded3] = table.GetOrCreate("n", [] { return constant::PacketSenderPtr(); });
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(loaded3);
  auto [late, loaded4] = table.GetOrCreate("n", [&] { return s; });
  EXPECT_EQ(late, s);
  EXPECT_FALSE(loaded4);

  table.Delete("k");
  int calls = 0;
  auto [fresh, loaded5] = table.GetOrCreate("k", [&]() -> constant::PacketSenderPtr {
    calls++;
    return std::make_shared<FakeSender>();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(loaded5);
  // The test still holds s, so a new sender cannot reuse its address, and a different pointer
  // proves that Delete dropped the old entry.
  EXPECT_NE(fresh, s);
}

class LocalConnTest : public testing::Test {
 protected:
  // The socket is never opened; it serves as a distinct pointer to store and find again.
  constant::UdpConnPtr Sock() { return std::make_shared<net::UdpConn>(asio::ip::udp::socket(io)); }
  // Makes the entry that the side map calls need, since none of them creates a session by itself.
  void Session(const std::string& key) {
    table.GetOrCreate(key, [] { return std::make_shared<FakeSender>(); });
  }

  // Declared before table, so that the table and the sockets left in it are destroyed while their
  // io_context still exists.
  asio::io_context io;
  Table table;
};

TEST_F(LocalConnTest, MissingSessionDoesNothing) {
  auto s = Sock();
  EXPECT_FALSE(table.AddForLocalConn("absent", "r", s));
  EXPECT_EQ(table.GetForLocalConn("absent", "r"), nullptr);
  auto [cond, loaded] = table.GetOrCreateLockForLocalConn("absent", "l");
  EXPECT_EQ(cond, nullptr);
  EXPECT_FALSE(loaded);
  int visits = 0;
  table.RangeForLocalConn("absent", [&](const std::string&, const constant::UdpConnPtr&) { return ++visits > 0; });
  EXPECT_EQ(visits, 0);
  // The deletions return nothing; the test is that they pass without a session.
  table.DeleteForLocalConn("absent", "r");
  table.DeleteLockForLocalConn("absent", "l");
}

TEST_F(LocalConnTest, SocketsOfASession) {
  Session("c");
  auto s1 = Sock(), s2 = Sock();
  // A really bound socket, with port 0 leaving the choice of port to the system: the check at the
  // end that removal does not close needs one that is open, which those from Sock are not.
  auto s3 = net::ListenUdp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
  EXPECT_TRUE(table.AddForLocalConn("c", "r1", s1));
  EXPECT_TRUE(table.AddForLocalConn("c", "r2", s2));
  EXPECT_EQ(table.GetForLocalConn("c", "r1"), s1);
  EXPECT_EQ(table.GetForLocalConn("c", "r3"), nullptr);
  EXPECT_TRUE(table.AddForLocalConn("c", "r1", s3));  // replaces
  EXPECT_EQ(table.GetForLocalConn("c", "r1"), s3);

  std::vector<std::string> seen;
  table.RangeForLocalConn("c", [&](const std::string& k, const constant::UdpConnPtr&) {
    seen.push_back(k);
    return true;
  });
  // Three adds under two keys leave two entries, so the second add under r1 replaced the first.
  // The order of the visits is not checked.
  EXPECT_EQ(seen.size(), 2u);
  // Stops at the first false.
  int visits = 0;
  table.RangeForLocalConn("c", [&](const std::string&, const constant::UdpConnPtr&) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);

  table.DeleteForLocalConn("c", "r1");
  EXPECT_EQ(table.GetForLocalConn("c", "r1"), nullptr);
  EXPECT_EQ(table.GetForLocalConn("c", "r2"), s2);
  // Removed, not closed.
  EXPECT_TRUE(s3->socket().is_open());
}

TEST_F(LocalConnTest, LocksOfASession) {
  Session("c");
  auto [a, loaded_a] = table.GetOrCreateLockForLocalConn("c", "l");
  auto [b, loaded_b] = table.GetOrCreateLockForLocalConn("c", "l");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(loaded_a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(loaded_b);
  auto [other, loaded_o] = table.GetOrCreateLockForLocalConn("c", "m");
  EXPECT_NE(other, a);
  EXPECT_FALSE(loaded_o);

  // Waiting suspends the task, not its thread: while two tasks of one io
  // thread wait, a timer on that thread still fires, and one broadcast from
  // another thread releases both. A wait after the broadcast is immediate.
  {
    // Hides the fixture's io on purpose of scope: this one is run by its own thread and stopped at
    // the end of the block.
    asio::io_context io;
    // Keeps run from returning at moments when no task is queued, such as before the first spawn.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // The captured pointer lives in the lambda object, not in the coroutine's frame, so wait has
    // to outlive each task started from it; it does, as the runner is joined before the block
    // ends.
    auto wait = [a]() -> Task<bool> { co_return co_await a->Wait(); };
    auto w1 = asio::co_spawn(io, wait(), asio::use_future);
    auto w2 = asio::co_spawn(io, wait(), asio::use_future);
    auto timer = []() -> Task<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      (void)co_await t.async_wait(kAwaitTuple);
      co_return true;
    };
    auto tick = asio::co_spawn(io, timer(), asio::use_future);
    // The timer shares the runner thread with both waits, so its completion shows that they do not
    // block it. The 50 ms timeout that follows shows that a wait does not end without a broadcast.
    ASSERT_EQ(tick.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w1.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(a->Broadcasted());
    // Joined at once, so the broadcast is complete before the futures are checked.
    std::thread([a] { a->Broadcast(); }).join();
    ASSERT_EQ(w1.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(w2.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w1.get());
    EXPECT_TRUE(w2.get());
    auto late = asio::co_spawn(io, wait(), asio::use_future);
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(late.get());
    // The other key's wait is untouched.
    EXPECT_FALSE(other->Broadcasted());
    // The guard is released and the context stopped so that run returns; the join must come before
    // io and the thread object are destroyed.
    guard.reset();
    io.stop();
    runner.join();
  }

  table.DeleteLockForLocalConn("c", "l");
  auto [c, loaded_c] = table.GetOrCreateLockForLocalConn("c", "l");
  // The test still holds a, so its address cannot be reused, and a different pointer means a new
  // condition variable was made after the deletion.
  EXPECT_NE(c, a);
  EXPECT_FALSE(loaded_c);
}

TEST_F(LocalConnTest, AfterDeleteSessionIsMissing) {
  Session("c");
  ASSERT_TRUE(table.AddForLocalConn("c", "r", Sock()));
  ASSERT_NE(table.GetOrCreateLockForLocalConn("c", "l").first, nullptr);
  // The socket and lock maps belong to the session's entry and become unreachable with it. A later
  // add does not bring the session back but returns false.
  table.Delete("c");
  EXPECT_EQ(table.GetForLocalConn("c", "r"), nullptr);
  EXPECT_FALSE(table.AddForLocalConn("c", "r", Sock()));
  EXPECT_EQ(table.GetOrCreateLockForLocalConn("c", "l").first, nullptr);
  int visits = 0;
  table.RangeForLocalConn("c", [&](const std::string&, const constant::UdpConnPtr&) { return ++visits > 0; });
  EXPECT_EQ(visits, 0);
}

// A reply target that records what it sends; it can be made to wait.
class Target final : public constant::WriteBack {
 public:
  // With the latest possible expiry the gate does not open by itself: a wait on it ends only when
  // Open cancels it.
  explicit Target(asio::io_context& io) : gate_(io) { gate_.expires_at(asio::steady_timer::time_point::max()); }

  // The payload picks the behaviour: "slow" waits at the gate before it is recorded, "bad" is
  // refused without being recorded, and other text is recorded at once. So got lists what was
  // sent, in order of completion.
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr) override {
    std::string what(reinterpret_cast<const char*>(b.data()), b.size());
    // Cancellation is the normal way out of this wait, so its error code is dropped.
    if (what == "slow") (void)co_await gate_.async_wait(kAwaitTuple);
    if (what == "bad") co_return net::IoResult{0, Error::New("refused")};
    got.push_back(what);
    co_return net::IoResult{b.size(), {}};
  }
  // Releases only the waits pending now. The expiry stays as it was, so a "slow" reply that starts
  // later waits again.
  void Open() { gate_.cancel(); }

  std::vector<std::string> got;

 private:
  asio::steady_timer gate_;
};

// Leaves out the terminating zero, so "slow" is 4 bytes. The span does not own them; the callers
// pass string literals, which outlive the coroutines that read them later.
std::span<const std::uint8_t> Bytes(const char* s) {
  return {reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)};
}

TEST(WriteBackProxyTest, UpdateSwitchesTargetsAndLetsRepliesInProgressFinish) {
  asio::io_context io;
  auto old_t = std::make_shared<Target>(io);
  auto new_t = std::make_shared<Target>(io);
  auto proxy = NewWriteBackProxy(old_t);

  auto slow = asio::co_spawn(io, proxy->WriteBack(Bytes("slow"), nullptr), asio::use_future);
  io.poll();  // the slow reply is now waiting inside the old target
  proxy->UpdateWriteBack(new_t);
  auto fresh = asio::co_spawn(io, proxy->WriteBack(Bytes("fresh"), nullptr), asio::use_future);
  // Lets the fresh reply run on the new target while the slow one is still suspended in the old.
  io.poll();
  // Must come before run, which would otherwise never return, as the gate's pending wait counts as
  // work.
  old_t->Open();
  io.run();

  EXPECT_EQ(slow.get().n, 4u);
  EXPECT_EQ(fresh.get().n, 5u);
  EXPECT_EQ(old_t->got, std::vector<std::string>{"slow"});
  EXPECT_EQ(new_t->got, std::vector<std::string>{"fresh"});
}

TEST(WriteBackProxyTest, NoTargetFails) {
  asio::io_context io;
  // A null target is accepted here; the failure shows only when a reply is written.
  auto proxy = NewWriteBackProxy(nullptr);
  auto r = asio::co_spawn(io, proxy->WriteBack(Bytes("x"), nullptr), asio::use_future);
  io.run();
  auto res = r.get();
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err.text(), "no write back target");
}

// A run goes to the current target whole; a target without a batch form of
// its own writes it one by one, in order, and stops at the first refusal.
TEST(WriteBackProxyTest, ARunGoesOneByOneAndStopsAtARefusal) {
  asio::io_context io;
  auto t = std::make_shared<Target>(io);
  auto proxy = NewWriteBackProxy(t);
  // The batch call takes a span over this vector, so it must stay alive until io.run() has
  // finished both coroutines.
  const std::vector<std::span<const std::uint8_t>> run = {Bytes("a"), Bytes("b"), Bytes("bad"), Bytes("c")};
  auto r = asio::co_spawn(io, proxy->WriteBackBatch(run, nullptr), asio::use_future);
  // The proxy must outlive its coroutine, which runs only in io.run().
  auto empty = NewWriteBackProxy(nullptr);
  auto none = asio::co_spawn(io, empty->WriteBackBatch(run, nullptr), asio::use_future);
  io.run();
  auto res = r.get();
  // The 2 stands for "a" and "b", which went out before "bad" was refused; "c" is not tried.
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(res.err.text(), "refused");
  EXPECT_EQ(t->got, (std::vector<std::string>{"a", "b"}));
  auto nothing = none.get();
  EXPECT_EQ(nothing.n, 0u);
  EXPECT_EQ(nothing.err.text(), "no write back target");
}

// Replies on one thread while another keeps swapping the target.
TEST(WriteBackProxyTest, UpdatesRaceWithReplies) {
  // Counts the replies that reach it. The two counters are summed at the end, because how the
  // replies split between them depends on thread timing.
  class Counter final : public constant::WriteBack {
   public:
    Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr) override {
      n++;
      co_return net::IoResult{b.size(), {}};
    }
    std::atomic<int> n{0};
  };
  auto a = std::make_shared<Counter>(), b = std::make_shared<Counter>();
  auto proxy = NewWriteBackProxy(a);
  constexpr int kReplies = 2000;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Swaps to b first, as i starts at 0, then alternates. A null target is never published, so no
    // reply has a reason to fail.
    for (int i = 0; !stop.load(); i++) proxy->UpdateWriteBack(i % 2 ? a : b);
  });
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> Task<int> {
        int ok = 0;
        // Each reply is awaited before the next starts, and counts only if it reports the one byte
        // of "r".
        for (int i = 0; i < kReplies; i++) ok += (co_await proxy->WriteBack(Bytes("r"), nullptr)).n == 1;
        co_return ok;
      },
      asio::use_future);
  io.run();
  stop = true;
  swapper.join();
  EXPECT_EQ(done.get(), kReplies);
  // A sum of exactly 2000 means that no reply was lost or delivered to both targets during a swap.
  EXPECT_EQ(a->n.load() + b->n.load(), kReplies);
}

}  // namespace
}  // namespace drovane::nat
