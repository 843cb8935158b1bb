#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "transport/tuic/congestion_v2/pacer.h"
#include "transport/tuic/congestion_v2/rate_fraction.h"
#include "transport/tuic/congestion_v2/ringbuffer.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace drovane::transport::tuic::congestion_v2 {
namespace {

TEST(PacerV2, BurstBudgetAndWaitFollowTheRate) {
  struct Case {
    std::uint64_t rate;
    std::int64_t burst;
  };
  for (Case c : {Case{1'250'000, 12'800}, Case{1'000'000'000, 4'000'000}, Case{65'536, 12'800}}) {
    Pacer p([&] { return c.rate; });
    EXPECT_EQ(p.budgetAtLastSent, 12'800);
    EXPECT_EQ(p.Budget(123), c.burst) << c.rate;
  }
  std::uint64_t rate = 1'000'000'000;
  Pacer p([&] { return rate; });
  p.SentPacket(1'000'000, 5'000'000);  // above the 4 ms burst: 0, never negative
  EXPECT_EQ(p.budgetAtLastSent, 0);
  EXPECT_EQ(p.Budget(1'000'500), 500);
  EXPECT_EQ(p.TimeUntilSend(), 2'000'000);  // 1,280 ns needed, 1 ms at least
  rate = 100'000;                            // 1,280 bytes take 12.8 ms, rounded up to whole ns
  EXPECT_EQ(p.TimeUntilSend(), 1'000'000 + 12'800'000);
  rate = 3;
  EXPECT_EQ(p.TimeUntilSend(), 1'000'000 + (1280 * std::int64_t{1'000'000'000} + 2) / 3);
  rate = 0;  // no estimate: waits as at 1 byte/s instead of dividing by zero
  EXPECT_EQ(p.TimeUntilSend(), 1'000'000 + 1280 * std::int64_t{1'000'000'000});
  EXPECT_EQ(p.Budget(2'000'000), 0);
  rate = ~std::uint64_t{0} >> 1;  // an idle stretch whose refill overflows
  EXPECT_EQ(p.Budget(std::int64_t{1} << 50), std::max<std::int64_t>(static_cast<std::int64_t>(rate * 4'000'000) / 1'000'000'000, 12'800));
}

struct Extra {
  std::uint64_t extraAcked = 0;
  std::uint64_t roundTrip = 0;
};
int maxExtraAckedEventFunc(const Extra& a, const Extra& b) {
  return a.extraAcked > b.extraAcked ? 1 : a.extraAcked < b.extraAcked ? -1 : 0;
}

TEST(WindowedFilterV2, AgesOutByUnsignedRoundsAndTreatsZeroAsEmpty) {
  using F = WindowedFilter<std::uint64_t, std::uint64_t>;
  F f(10, MaxFilter<std::uint64_t>);
  f.Update(100, 1);
  f.Update(80, 4);
  f.Update(60, 10);
  EXPECT_EQ(f.GetBest(), 100u);
  EXPECT_EQ(f.GetSecondBest(), 80u);
  EXPECT_EQ(f.GetThirdBest(), 60u);
  f.Update(50, 15);
  EXPECT_EQ(f.GetBest(), 60u);
  EXPECT_EQ(f.GetSecondBest(), 50u);
  // A time below a slot's wraps to a huge difference: beyond the window.
  f.Update(10, 2);
  EXPECT_EQ(f.GetBest(), 10u);
  EXPECT_EQ(f.estimates[2].time, 2u);
  f.Clear();
  EXPECT_EQ(f.GetBest(), 0u);

  // An event whose extraAcked is 0 makes the filter empty, whatever else it holds.
  WindowedFilter<Extra, std::uint64_t> e(10, maxExtraAckedEventFunc);
  e.Reset(Extra{0, 99}, 5);
  e.Update(Extra{3, 1}, 6);
  EXPECT_EQ(e.GetBest().extraAcked, 3u);
  EXPECT_EQ(e.GetThirdBest().extraAcked, 3u);
  e.Update(Extra{2, 1}, 7);
  EXPECT_EQ(e.GetBest().extraAcked, 3u);
}

TEST(RingBuffer, GrowsInOrderAndWrapsItsOffsets) {
  RingBuffer<int> r;
  r.Init(256);
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.Len(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.ring.size(), 512u);
  EXPECT_FALSE(r.full);
  for (int i = 0; i < 257; ++i) ASSERT_EQ(r.Offset(static_cast<std::size_t>(i)), i);
  EXPECT_EQ(r.Back(), 256);

  RingBuffer<int> w;
  w.Init(256);
  for (int i = 0; i < 255; ++i) w.PushBack(0);
  for (int i = 0; i < 255; ++i) w.PopFront();
  w.PushBack(7);  // slot 255
  w.PushBack(8);  // slot 0
  EXPECT_EQ(w.headPos, 255u);
  EXPECT_EQ(w.Offset(0), 7);
  EXPECT_EQ(w.Offset(1), 8);
  EXPECT_EQ(w.Len(), 2u);
  EXPECT_EQ(w.PopFront(), 7);
  EXPECT_EQ(w.ring[255], 0);  // popped slots are zeroed
  w.Clear();
  EXPECT_TRUE(w.Empty());

  RingBuffer<int> z;  // capacity 0 grows to 1
  z.PushBack(1);
  EXPECT_EQ(z.ring.size(), 1u);
  EXPECT_TRUE(z.full);
}

TEST(RingBuffer, MisuseStopsWithTheOperationsText) {
  RingBuffer<int> r;
  r.Init(4);
  auto text = [&](auto op) {
    try {
      op();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(text([&] { r.Front(); }), "transport/tuic/congestion_v2: front from an empty queue");
  EXPECT_EQ(text([&] { r.PopFront(); }), "transport/tuic/congestion_v2: pop from an empty queue");
  EXPECT_EQ(text([&] { r.Back(); }), "transport/tuic/congestion_v2: back from an empty queue");
  r.PushBack(1);
  EXPECT_EQ(text([&] { r.Offset(1); }), "transport/tuic/congestion_v2: offset from invalid index");
}

// Rates compared by multiplication must pick the smaller divided value,
// and the running maximum must name the first rate to reach the largest
// value, however close the fractions: around whole quotients, at the 2^61
// edge where the value wraps, and with infinite rates.
TEST(RateFraction, ComparisonsAndMaximumFollowTheDividedValues) {
  std::mt19937_64 gen(71);
  const std::uint64_t edge = std::uint64_t{1} << 61;
  auto draw = [&]() -> rateFraction {
    switch (gen() % 6) {
      case 0:
        return {};  // infinite
      case 1: {     // just around a whole quotient q: num = q x den + {-1, 0, 1}
        const std::uint64_t den = 1 + gen() % 1000, q = 1 + gen() % 5;
        return {q * den + (gen() % 3) - 1, den, false};
      }
      case 2:
        return {edge - 3 + gen() % 6, 1 + gen() % 2, false};  // at the wrap
      case 3:
        return {gen(), 1 + gen() % 1'000'000'000, false};  // any numerator
      default:
        return {(1 + gen() % 3'000'000) * 1'000'000'000, 1 + gen() % 50'000'000, false};
    }
  };
  for (int i = 0; i < 200'000; ++i) {
    const rateFraction a = draw(), b = draw();
    ASSERT_EQ((rateFraction::notAbove(a, b) ? a : b).value(), std::min(a.value(), b.value()))
        << a.num << "/" << a.den << " " << a.infinite << " vs " << b.num << "/" << b.den << " " << b.infinite;
  }
  for (int run = 0; run < 20'000; ++run) {
    rateMaximum most;
    Bandwidth want = 0;
    int want_at = -1, got_at = -1;
    const int n = 1 + static_cast<int>(gen() % 8);
    for (int i = 0; i < n; ++i) {
      const rateFraction c = draw();
      if (c.value() > want) {
        want = c.value();
        want_at = i;
      }
      if (most.offer(c)) got_at = i;
    }
    ASSERT_EQ(most.value(), want) << run;
    ASSERT_EQ(got_at, want_at) << run;
  }
}

TEST(PacketNumberIndexedQueue, SlotsFollowPacketNumbers) {
  packetNumberIndexedQueue<int> q;
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.LastPacket(), -1);
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_FALSE(q.Emplace(3, nullptr));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_TRUE(q.Emplace(11, 110));
  EXPECT_TRUE(q.Emplace(14, 140));
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_EQ(q.LastPacket(), 14);
  EXPECT_EQ(q.GetEntry(12), nullptr);  // placeholder
  EXPECT_EQ(q.GetEntry(9), nullptr);
  EXPECT_EQ(q.GetEntry(15), nullptr);
  ASSERT_NE(q.GetEntry(14), nullptr);
  EXPECT_EQ(*q.GetEntry(14), 140);
  EXPECT_FALSE(q.Emplace(12, 120));  // behind the last
  EXPECT_FALSE(q.Emplace(14, 141));  // again

  int seen = 0;
  EXPECT_TRUE(q.Remove(10, [&](int& e) { seen = e; }));
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(q.FirstPacket(), 11);
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);
  EXPECT_FALSE(q.Remove(10));
  EXPECT_TRUE(q.Remove(11));  // the placeholders 12 and 13 go with it
  EXPECT_EQ(q.FirstPacket(), 14);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);

  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.EntrySlotsUsed(), 0u);
  EXPECT_TRUE(q.Emplace(5, 50));  // a new run at any number
  EXPECT_EQ(q.FirstPacket(), 5);

  packetNumberIndexedQueue<int> r;
  for (int i = 0; i < 10; ++i) r.Emplace(i, i);
  r.Remove(5);
  r.RemoveUpTo(4);
  EXPECT_EQ(r.FirstPacket(), 4);
  EXPECT_EQ(r.NumberOfPresentEntries(), 5);
  r.RemoveUpTo(5);  // 5 was removed: the front skips to 6
  EXPECT_EQ(r.FirstPacket(), 6);
  EXPECT_EQ(r.NumberOfPresentEntries(), 4);
}

TEST(PacketNumberIndexedQueue, TakenEntriesLeaveTheirSlotsForThePruning) {
  packetNumberIndexedQueue<int> q;
  for (int i = 0; i < 8; ++i) q.Emplace(i, i * 10);
  int seen = -1;
  EXPECT_TRUE(q.Take(0, [&](int& e) { seen = e; }));
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(q.Take(1, [](int&) {}));
  EXPECT_FALSE(q.Take(1, [](int&) {}));  // taken once
  EXPECT_EQ(q.GetEntry(0), nullptr);
  EXPECT_EQ(q.FirstPacket(), 0);  // the front stays
  EXPECT_EQ(q.EntrySlotsUsed(), 8u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 6);
  EXPECT_TRUE(q.Take(4, [](int&) {}));
  // Pruning below 3 counts what is left in the dropped slots and skips the taken front.
  q.RemoveUpTo(2);
  EXPECT_EQ(q.FirstPacket(), 2);
  EXPECT_EQ(q.NumberOfPresentEntries(), 5);
  q.RemoveUpTo(4);
  EXPECT_EQ(q.FirstPacket(), 5);  // 4 was taken: the front skips it
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_EQ(*q.GetEntry(7), 70);
  q.RemoveUpTo(8);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.EntrySlotsUsed(), 0u);

  // All taken and nothing pruned yet: a new run starts clean.
  for (int i = 0; i < 3; ++i) q.Emplace(i, i);
  for (int i = 0; i < 3; ++i) q.Take(i, [](int&) {});
  EXPECT_TRUE(q.Emplace(100, 7));
  EXPECT_EQ(q.FirstPacket(), 100);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  ASSERT_NE(q.GetEntry(100), nullptr);
  EXPECT_EQ(*q.GetEntry(100), 7);
}

// A reader answers every number as the queue's own lookup does, also where
// the ring has wrapped and around placeholders, and its Take counts.
TEST(PacketNumberIndexedQueue, AReaderFindsWhatTheQueueFinds) {
  packetNumberIndexedQueue<int> q(8);
  for (int i = 0; i < 6; ++i) q.Emplace(i, i);
  q.RemoveUpTo(5);                              // the front moves on: later slots wrap
  for (int i : {6, 8, 9, 10}) q.Emplace(i, i);  // 7 is a placeholder; 8 is the first wrapped slot
  ASSERT_GT(q.entries.headPos + q.EntrySlotsUsed(), q.entries.ring.size());
  packetNumberIndexedQueue<int>::Reader r(q);
  for (std::int64_t n = -1; n < 16; ++n) {
    auto* w = r.Find(n);
    EXPECT_EQ(w ? &w->entry : nullptr, q.GetEntry(n)) << n;
  }
  int seen = 0;
  EXPECT_TRUE(r.Take(9, [&](int& e) { seen = e; }));
  EXPECT_EQ(seen, 9);
  EXPECT_FALSE(r.Take(9, [](int&) {}));
  EXPECT_FALSE(r.Take(7, [](int&) {}));  // a placeholder
  EXPECT_EQ(q.GetEntry(9), nullptr);
  EXPECT_EQ(q.NumberOfPresentEntries(), 4);
  packetNumberIndexedQueue<int> empty;
  EXPECT_EQ(packetNumberIndexedQueue<int>::Reader(empty).Find(0), nullptr);
}

}  // namespace
}  // namespace drovane::transport::tuic::congestion_v2
