/*
 * Checks the queue's order, its empty results and its locking. The single-threaded tests compare
 * Pop, Last and Copy against known sequences, including after a drain and across slot reclaiming.
 * The last test runs writers beside snapshot readers, then drains the queue once all threads have
 * joined.
 */
#include "common/queue/queue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::queue {
namespace {

TEST(Queue, EmptyQueueGivesEmptyItems) {
  // Queue can be neither copied nor moved; this works because the returned temporary is
  // constructed directly in q.
  auto q = New<std::string>(10);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  EXPECT_TRUE(q.Copy().empty());
  q.Put();  // nothing to add
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, FirstInFirstOut) {
  Queue<int> q(4);
  q.Put(1, 2);
  q.Put(3);
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.Last(), 3);
  EXPECT_EQ(q.Copy(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  // An empty queue yields int{}, so a caller cannot tell this 0 from a stored 0; Len can.
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_EQ(q.Last(), 0);
  q.Put(4);
  EXPECT_EQ(q.Copy(), (std::vector<int>{4}));
}

TEST(Queue, CopyIsIndependent) {
  Queue<int> q;
  q.Put(1, 2);
  auto c = q.Copy();
  c.push_back(9);
  q.Pop();
  EXPECT_EQ(c, (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(q.Copy(), (std::vector<int>{2}));
}

// The delay history keeps the newest 10 entries: pop after a put beyond 10.
// Long runs of pops also exercise reclaiming popped slots.
TEST(Queue, BoundedHistoryKeepsTheNewest) {
  Queue<int> q(10);
  for (int i = 1; i <= 1000; ++i) {
    q.Put(i);
    // After Put(42) this pop brings the head to 32 of 42 slots, so the 32 popped slots are erased
    // and 10 items remain.
    if (q.Len() > 10) q.Pop();
  }
  std::vector<int> want;
  for (int i = 991; i <= 1000; ++i) want.push_back(i);
  EXPECT_EQ(q.Copy(), want);
  EXPECT_EQ(q.Last(), 1000);
  for (int i = 991; i <= 1000; ++i) EXPECT_EQ(q.Pop(), i);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, ConcurrentWritersAndReadersKeepEachWritersOrder) {
  constexpr int kWriters = 4, kItems = 2000;
  Queue<int> q;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // The value encodes writer and sequence: 4001 is writer 2, item 1.
      for (int i = 0; i < kItems; ++i) q.Put(w * kItems + i);
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      // Every snapshot holds each writer's items in the order written.
      for (int i = 0; i < 200; ++i) {
        // Counting from 0 holds for each snapshot only because nothing pops while the readers run.
        std::vector<int> next(kWriters, 0);
        for (int v : q.Copy()) {
          ASSERT_EQ(v % kItems, next[v / kItems]);
          ++next[v / kItems];
        }
        (void)q.Last();
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(q.Len(), static_cast<std::size_t>(kWriters * kItems));
  std::vector<int> next(kWriters, 0);
  for (int i = 0; i < kWriters * kItems; ++i) {
    int v = q.Pop();
    int w = v / kItems;
    ASSERT_EQ(v % kItems, next[w]) << "writer " << w << " out of order";
    ++next[w];
  }
}

}  // namespace
}  // namespace drovane::queue
