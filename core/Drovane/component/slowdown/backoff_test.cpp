/*
 * Checks the back-off delays in three ways: a table of exact results, random sampling of the
 * jitter range, and fixed draws that make the jittered results exact. A last test follows the
 * attempt count through Duration, AddAttempt, Copy and Reset.
 */
#include "component/slowdown/backoff.h"

#include <gtest/gtest.h>

namespace drovane::slowdown {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The jittered rows can expect exact values because their results do not depend on the draw: at
// attempt 0 the range between Min and the full delay is empty, and at 1e6 the delay is infinite.
// Attempt 1000 is still a finite double, but far beyond 64-bit nanoseconds. With zero fields,
// attempt 6 gives 100ms * 64 = 6.4s, while attempt 7 would give 12.8s and is capped at 10s.
TEST(Backoff, ForAttempt) {
  struct Case {
    const char* name;
    Backoff b;
    double attempt;
    nanoseconds want;
  } cases[] = {
      {"first attempt is min", Backoff(2, false, 10ms, 1s), 0, 10ms},
      {"first attempt is min with jitter", Backoff(2, true, 10ms, 1s), 0, 10ms},
      {"doubles", Backoff(2, false, 10ms, 1s), 1, 20ms},
      {"doubles again", Backoff(2, false, 10ms, 1s), 2, 40ms},
      {"attempt 3", Backoff(2, false, 10ms, 1s), 3, 80ms},
      {"attempt 4", Backoff(2, false, 10ms, 1s), 4, 160ms},
      {"attempt 5", Backoff(2, false, 10ms, 1s), 5, 320ms},
      {"attempt 6", Backoff(2, false, 10ms, 1s), 6, 640ms},
      {"capped at max", Backoff(2, false, 10ms, 1s), 7, 1s},
      {"overflow gives max", Backoff(2, false, 10ms, 1s), 1000, 1s},
      {"overflow with jitter gives max", Backoff(2, true, 10ms, 1s), 1e6, 1s},
      {"zero fields: 100ms", Backoff(), 0, 100ms},
      {"zero fields: attempt 6", Backoff(), 6, 6400ms},
      {"zero fields: 10s from attempt 7", Backoff(), 7, 10s},
      {"zero fields: 10s later on", Backoff(), 30, 10s},
      {"min 5s, max unset", Backoff(0, false, 5s, 0s), 0, 5s},
      {"min not below max gives max", Backoff(0, false, 20s, 0s), 0, 10s},
      {"factor 3", Backoff(3, false, 1s, 100s), 2, 9s},
      {"negative factor means 2", Backoff(-1, false, 1s, 100s), 3, 8s},
      {"below min is min", Backoff(2, false, 1s, 10s), -1, 1s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.b.ForAttempt(c.attempt), c.want);
  }
}

TEST(Backoff, JitterStaysBetweenMinAndTheFullDelay) {
  Backoff b(2, true, 10ms, 1s);
  bool varied = false;
  // Reference sample: the later draws must differ from it at least once, or the jitter has no
  // effect.
  nanoseconds first = b.ForAttempt(3);
  for (int i = 0; i < 2000; ++i) {
    auto d = b.ForAttempt(3);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 80ms);
    varied |= d != first;
  }
  EXPECT_TRUE(varied);
}

// The draw's edges: 0 gives Min, and with an overflowing delay 0 times
// infinity is NaN, which must give Max like any other overflow.
TEST(Backoff, JitterDrawEdges) {
  const Backoff b(2, true, 10ms, 1s);
  EXPECT_EQ(b.ForAttemptWithDraw(3, 0), 10ms);
  EXPECT_EQ(b.ForAttemptWithDraw(3, 0.5), 45ms);
  EXPECT_EQ(b.ForAttemptWithDraw(1e6, 0), 1s);
  EXPECT_EQ(b.ForAttemptWithDraw(1e6, 0.5), 1s);
  // At attempt 0 the full delay equals Min, so even a draw near 1 adds nothing.
  EXPECT_EQ(b.ForAttemptWithDraw(0, 0.999), 10ms);
}

TEST(Backoff, CountingAttempts) {
  Backoff b(2, false, 10ms, 1s);
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Duration(), 20ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  EXPECT_EQ(b.Attempt(), 3);
  // A count of 3 gives 10ms * 2^3 = 80ms.
  EXPECT_EQ(b.ForAttempt(b.Attempt()), 80ms);
  EXPECT_EQ(b.Attempt(), 3);  // ForAttempt does not count

  // Copied while the count of b is 3, so the 0 below shows that the count is left behind.
  Backoff c = b.Copy();
  EXPECT_EQ(c.Attempt(), 0);
  EXPECT_EQ(c.Factor, 2);
  EXPECT_FALSE(c.Jitter);
  EXPECT_EQ(c.Min, 10ms);
  EXPECT_EQ(c.Max, 1s);

  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), 10ms);
}

}  // namespace
}  // namespace drovane::slowdown
