#include "common/atomic/snapshot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::atomic {
namespace {

// A snapshot whose two halves must always agree, counting live copies.
struct Pair {
  static inline std::atomic<int> live{0};
  explicit Pair(std::uint64_t n) : a(n), b(n) { live.fetch_add(1); }
  ~Pair() { live.fetch_sub(1); }
  std::uint64_t a, b;
};

using Cell = Snapshot<const Pair>;

// Runs f on a fresh thread and waits for it.
template <typename F>
auto OnThread(F f) {
  return std::async(std::launch::async, std::move(f)).get();
}

TEST(SnapshotTest, ReadsLoadsAndSwaps) {
  Snapshot<const std::string> cell;
  EXPECT_FALSE(cell.read());
  EXPECT_EQ(cell.load(), nullptr);

  auto one = std::make_shared<const std::string>("one");
  cell.store(one);
  EXPECT_EQ(*cell.read(), "one");
  EXPECT_EQ(cell.load(), one);

  auto old = cell.exchange(std::make_shared<const std::string>("two"));
  EXPECT_EQ(old, one);
  EXPECT_EQ(*cell.read(), "two");

  std::shared_ptr<const std::string> expected = one;
  EXPECT_FALSE(cell.compare_exchange_strong(expected, std::make_shared<const std::string>("three")));
  EXPECT_EQ(*expected, "two");
  EXPECT_TRUE(cell.compare_exchange_strong(expected, std::make_shared<const std::string>("three")));
  EXPECT_EQ(*cell.load(), "three");
  EXPECT_EQ(OnThread([&] { return *cell.read(); }), "three");
}

// The copy a reading thread keeps is dropped by the next write, so a
// replaced snapshot goes as soon as nothing else holds it, even while that
// thread lives on and never reads again.
TEST(SnapshotTest, WriteFreesOtherThreadsCopies) {
  Cell cell(std::make_shared<const Pair>(1));
  std::weak_ptr<const Pair> first = cell.load();

  std::promise<void> readDone, mayExit;
  std::thread reader([&] {
    EXPECT_EQ(cell.read()->a, 1u);
    EXPECT_EQ(cell.load()->b, 1u);
    readDone.set_value();
    mayExit.get_future().wait();
  });
  readDone.get_future().wait();
  cell.store(std::make_shared<const Pair>(2));
  EXPECT_TRUE(first.expired());
  mayExit.set_value();
  reader.join();
  EXPECT_EQ(Pair::live.load(), 1);
}

// A write does not wait for another thread's guard: the guard keeps its
// snapshot until it ends, and that thread's copy goes with it.
TEST(SnapshotTest, GuardOnAnotherThreadOutlivesWrite) {
  Cell cell(std::make_shared<const Pair>(1));
  std::weak_ptr<const Pair> first = cell.load();
  std::promise<void> holding, written, released;
  std::thread reader([&] {
    {
      auto g = cell.read();
      holding.set_value();
      written.get_future().wait();
      EXPECT_EQ(g->a, 1u);
      EXPECT_EQ(g->b, 1u);
    }
    released.set_value();
  });
  holding.get_future().wait();
  cell.store(std::make_shared<const Pair>(2));
  EXPECT_FALSE(first.expired());
  written.set_value();
  released.get_future().wait();
  EXPECT_TRUE(first.expired());
  reader.join();
}

// A thread that writes while it still holds a guard of the same cell: the
// guard stays valid, an inner read sees the new snapshot, and the old one
// goes when the guard ends.
TEST(SnapshotTest, OwnGuardAcrossOwnWrite) {
  Cell cell(std::make_shared<const Pair>(1));
  std::weak_ptr<const Pair> first = cell.load();
  {
    auto outer = cell.read();
    cell.store(std::make_shared<const Pair>(2));
    EXPECT_EQ(outer->a, 1u);
    {
      auto inner = cell.read();
      EXPECT_EQ(inner->a, 2u);
      EXPECT_EQ(outer->a, 1u);
    }
    EXPECT_FALSE(first.expired());
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(cell.read()->a, 2u);
  EXPECT_EQ(Pair::live.load(), 1);
}

// A cell's index is reused after it is gone; a thread that read the old
// cell must not see its copy through the new one.
TEST(SnapshotTest, ReusedIndexDoesNotLeakOldCopies) {
  std::promise<void> readDone, next;
  auto cellA = std::make_unique<Snapshot<const std::string>>(std::make_shared<const std::string>("a"));
  std::thread reader([&] {
    EXPECT_EQ(*cellA->read(), "a");
    readDone.set_value();
    next.get_future().wait();
  });
  readDone.get_future().wait();
  // Read on this thread too, then replace the cell by another.
  EXPECT_EQ(*cellA->read(), "a");
  cellA.reset();
  std::vector<std::unique_ptr<Snapshot<const std::string>>> cells;
  for (int i = 0; i < 4; ++i)
    cells.push_back(std::make_unique<Snapshot<const std::string>>(std::make_shared<const std::string>(std::to_string(i))));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*cells[i]->read(), std::to_string(i));
  next.set_value();
  reader.join();
}

// Readers on several threads against one writer: every read sees a whole
// snapshot, never an older one than a read before it on the same thread,
// and at the end only the current snapshot is alive.
TEST(SnapshotTest, ConcurrentReadersAndWriter) {
  constexpr std::uint64_t kWrites = 3000;
  constexpr int kReaders = 4;
  Cell cell(std::make_shared<const Pair>(0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> faults{0};
  std::atomic<bool> timedOut{false};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t last = 0;
      for (std::uint64_t i = 0;; ++i) {
        std::uint64_t seen;
        if ((i + r) % 3 == 0) {
          auto p = cell.load();
          seen = p->a;
          if (p->a != p->b) faults.fetch_add(1);
        } else {
          auto g = cell.read();
          seen = g->a;
          if (g->a != g->b) faults.fetch_add(1);
          if (i % 7 == 0) {
            auto nested = cell.read();  // a nested read on the same thread
            if (nested->a < seen || nested->a != nested->b) faults.fetch_add(1);
          }
        }
        if (seen < last) faults.fetch_add(1);
        last = seen;
        if (seen == kWrites) break;
        if ((i & 1023) == 0 && std::chrono::steady_clock::now() > deadline) {
          timedOut = true;
          break;
        }
      }
    });
  }
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= kWrites; ++n) {
      if (n % 2)
        cell.store(std::make_shared<const Pair>(n));
      else
        (void)cell.exchange(std::make_shared<const Pair>(n));
      if (n % 64 == 0) std::this_thread::yield();
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(timedOut.load()) << "readers did not see the last write in time";
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(cell.load()->a, kWrites);
  EXPECT_EQ(Pair::live.load(), 1);
}

}  // namespace
}  // namespace drovane::atomic
