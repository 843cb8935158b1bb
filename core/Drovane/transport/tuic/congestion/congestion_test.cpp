#include <gtest/gtest.h>

#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion/windowed_filter.h"

namespace drovane::transport::tuic::congestion {
namespace {

constexpr std::uint64_t kInfinite = ~std::uint64_t{0};
// Bits per second whose adjusted rate is the given bytes per second.
constexpr std::uint64_t BitsFor(std::uint64_t bytes_per_second) { return bytes_per_second * 8 * 4 / 5; }

TEST(Pacer, BurstAndStartingBudgetFollowTheRate) {
  struct Case {
    std::uint64_t bits;
    std::int64_t datagram;
    std::int64_t burst;
  };
  for (Case c : {Case{BitsFor(1'250'000), 1280, 12'800}, Case{BitsFor(1'000'000'000), 1280, 2'000'000},
                 // Infinite: the adjusted rate's product wraps to -4,000,000, so 10 datagrams.
                 Case{kInfinite, 1252, 12'520}}) {
    std::uint64_t rate = c.bits;
    pacer p = newPacer([&] { return rate; });
    p.SetMaxDatagramSize(c.datagram);
    EXPECT_EQ(p.maxBurstSize(), c.burst) << c.bits;
    // Before the first packet the budget is the burst at any time.
    EXPECT_EQ(p.Budget(1), c.burst);
    EXPECT_EQ(p.Budget(1'000'000'000'000), c.burst);
  }
  pacer inf = newPacer([] { return kInfinite; });
  EXPECT_EQ(inf.budgetAtLastSent, 12'520);
  EXPECT_EQ(inf.maxDatagramSize, 1252);
}

TEST(Pacer, SendingSpendsAndRefillsTheBudget) {
  std::uint64_t rate = BitsFor(1'000'000'000);  // 1 byte per ns
  pacer p = newPacer([&] { return rate; });
  p.SetMaxDatagramSize(1280);
  const std::int64_t t0 = 5'000'000'000;
  p.SentPacket(t0, 3'000'000);  // more than the 2,000,000 burst: nothing left, never negative
  EXPECT_EQ(p.budgetAtLastSent, 0);
  EXPECT_EQ(p.lastSentTime, t0);
  EXPECT_EQ(p.Budget(t0 + 1000), 1000);
  EXPECT_EQ(p.Budget(t0 + 10'000'000), 2'000'000);
  // 1,280 ns would do, but the wait is never under 1 ms.
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1'000'000);
  p.SentPacket(t0 + 10'000'000, 1000);
  EXPECT_EQ(p.budgetAtLastSent, 1'999'000);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  // A smaller datagram size is accepted and leaves the budget alone.
  p.SetMaxDatagramSize(1000);
  EXPECT_EQ(p.maxDatagramSize, 1000);
  EXPECT_EQ(p.budgetAtLastSent, 1'999'000);
}

TEST(Pacer, AnOverflowingRefillIsTheBurst) {
  std::uint64_t rate = BitsFor(1'000'000'000);
  pacer p = newPacer([&] { return rate; });
  p.SentPacket(1, 100);
  rate = kInfinite;  // r x elapsed leaves the signed range
  EXPECT_EQ(p.Budget(std::int64_t{1} << 40), p.maxBurstSize());
}

TEST(Pacer, ARateOfZeroWaitsAsAtOneBytePerSecond) {
  std::uint64_t rate = 7;  // under 8 bits per second: an adjusted rate of 0
  pacer p = newPacer([&] { return rate; });
  p.SentPacket(1'000, 100'000);
  ASSERT_EQ(p.budgetAtLastSent, 0);
  EXPECT_EQ(p.TimeUntilSend(), 1'000 + 1252 * std::int64_t{1'000'000'000});
}

TEST(WindowedFilter, KeepsTheBestThreeOverTheWindow) {
  struct Step {
    std::int64_t sample, time;
    WindowedFilter::Sample best, second, third;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first update fills all slots", {{100, 1, {100, 1}, {100, 1}, {100, 1}}}},
      {"a lower sample waits a quarter window",
       {{100, 1, {100, 1}, {100, 1}, {100, 1}}, {80, 2, {100, 1}, {100, 1}, {100, 1}}}},
      {"ageing out the best",
       {{100, 1, {100, 1}, {100, 1}, {100, 1}},
        {80, 4, {100, 1}, {80, 4}, {80, 4}},
        {60, 10, {100, 1}, {80, 4}, {60, 10}},
        {50, 12, {80, 4}, {60, 10}, {50, 12}}}},
      {"ageing out the best two",
       {{100, 1, {100, 1}, {100, 1}, {100, 1}},
        {80, 4, {100, 1}, {80, 4}, {80, 4}},
        {60, 10, {100, 1}, {80, 4}, {60, 10}},
        {50, 15, {60, 10}, {50, 15}, {50, 15}}}},
      {"round 0 counts as empty", {{100, 0, {100, 0}, {100, 0}, {100, 0}}, {50, 0, {50, 0}, {50, 0}, {50, 0}}}},
      {"a better sample resets", {{50, 1, {50, 1}, {50, 1}, {50, 1}}, {60, 2, {60, 2}, {60, 2}, {60, 2}}}},
  };
  for (const auto& c : cases) {
    WindowedFilter f(10, MaxFilter);
    for (const auto& s : c.steps) {
      f.Update(s.sample, s.time);
      EXPECT_EQ(f.estimates[0], s.best) << c.name << " at " << s.time;
      EXPECT_EQ(f.estimates[1], s.second) << c.name << " at " << s.time;
      EXPECT_EQ(f.estimates[2], s.third) << c.name << " at " << s.time;
    }
  }
  WindowedFilter f(10, MaxFilter);
  f.Reset(7, 3);
  EXPECT_EQ(f.GetBest(), 7);
  EXPECT_EQ(f.GetThirdBest(), 7);
}

}  // namespace
}  // namespace drovane::transport::tuic::congestion
