#include "common/snowflake.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/app_error.h"

namespace kalvento {
namespace {

// A clock the test moves; each read is counted.
struct FakeClock {
  qint64 now = Snowflake::kEpoch;
  int reads = 0;
  Snowflake::Clock fn() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

TEST(Snowflake, LayoutOfKnownTimes) {
  FakeClock clock;
  Snowflake gen(clock.fn());
  clock.now = Snowflake::kEpoch + 1;
  EXPECT_EQ(gen.id(), 4198400);
  EXPECT_EQ(gen.id(), 4198401);  // same millisecond: the sequence counts up
  clock.now = Snowflake::kEpoch + 1000;
  EXPECT_EQ(gen.id(), 4194308096);
}

TEST(Snowflake, FullMillisecondWaitsForTheNext) {
  FakeClock clock;
  clock.now = Snowflake::kEpoch + 5;
  Snowflake gen([&clock] {
    ++clock.reads;
    // After the 4097th id is asked for, the clock moves on after a few reads.
    if (clock.reads > 4096 + 3) return Snowflake::kEpoch + 6;
    return clock.now;
  });
  qint64 last = 0;
  for (int i = 0; i < 4096; ++i) last = gen.id();
  EXPECT_EQ(last & 4095, 4095);
  EXPECT_EQ(last >> 22, 5);
  const qint64 next = gen.id();
  EXPECT_EQ(next >> 22, 6);
  EXPECT_EQ(next & 4095, 0);
  EXPECT_EQ((next >> 12) & 1023, 1);
}

TEST(Snowflake, ClockMovedBackwards) {
  FakeClock clock;
  clock.now = Snowflake::kEpoch + 100;
  Snowflake gen(clock.fn());
  const qint64 first = gen.id();
  clock.now = Snowflake::kEpoch + 58;
  try {
    gen.id();
    FAIL() << "accepted a clock that went back";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "Clock moved backwards. Refusing to generate id for 42 milliseconds");
  }
  clock.now = Snowflake::kEpoch + 100;
  EXPECT_EQ(gen.id(), first + 1);  // the failure changed nothing
}

TEST(Snowflake, BuildIdAndRealClock) {
  EXPECT_EQ(Snowflake::buildId(42), 42);
  const qint64 a = Snowflake::buildId(std::nullopt);
  const qint64 b = snowflake().id();
  EXPECT_GT(b, a);
  EXPECT_GT(a, 0);
  // Every thread has its own generator.
  qint64 other = 0;
  std::thread([&] { other = snowflake().id(); }).join();
  EXPECT_GT(other, 0);
}

}  // namespace
}  // namespace kalvento
