/*
 * Computes retry delays that grow exponentially from Min to Max. Duration takes the current count,
 * raises it and passes the old value through ForAttempt, which adds a random draw, to
 * ForAttemptWithDraw, where the arithmetic and the clamping happen.
 */
#include "component/slowdown/backoff.h"
#include "common/utils/thread_random.h"

#include <cmath>
#include <random>

namespace drovane::slowdown {

namespace {

using std::chrono::nanoseconds;

std::uint64_t random64() { return utils::ThreadRng()(); }

}  // namespace

Backoff::Backoff(const Backoff& o)
    : attempt_(o.attempt_.load(std::memory_order_relaxed)), Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {}

Backoff& Backoff::operator=(const Backoff& o) {
  attempt_.store(o.attempt_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  Factor = o.Factor;
  Jitter = o.Jitter;
  Min = o.Min;
  Max = o.Max;
  return *this;
}

nanoseconds Backoff::ForAttempt(double attempt) const {
  // Keeps 53 random bits, as many as a double holds exactly, and scales them by 2^-53, so the draw
  // never reaches 1.
  const double draw = Jitter ? static_cast<double>(random64() & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53 : 0;
  return ForAttemptWithDraw(attempt, draw);
}

nanoseconds Backoff::ForAttemptWithDraw(double attempt, double draw) const {
  nanoseconds min = Min.count() <= 0 ? nanoseconds(std::chrono::milliseconds(100)) : Min;
  nanoseconds max = Max.count() <= 0 ? nanoseconds(std::chrono::seconds(10)) : Max;
  if (min >= max) return max;
  double factor = Factor <= 0 ? 2 : Factor;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, attempt);
  // With Min 10ms, factor 2 and attempt 3 the full delay is 80ms; a draw of 0.5 gives 0.5 * 70 +
  // 10 = 45ms.
  if (Jitter) d = draw * (d - minf) + minf;
  // Also catches NaN (a zero draw times an infinite delay), which has no
  // integer value.
  if (!(d <= 9.223372036854775e18)) return max;
  nanoseconds dur(static_cast<std::int64_t>(d));
  // Reached by a negative attempt: Min 1s at attempt -1 computes 0.5s and is raised to 1s.
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

nanoseconds Backoff::Duration() {
  auto before = attempt_.fetch_add(1, std::memory_order_relaxed);
  return ForAttempt(static_cast<double>(before));
}

double Backoff::Attempt() const { return static_cast<double>(attempt_.load(std::memory_order_relaxed)); }

void Backoff::AddAttempt() { attempt_.fetch_add(1, std::memory_order_relaxed); }

void Backoff::Reset() { attempt_.store(0, std::memory_order_relaxed); }

Backoff Backoff::Copy() const { return Backoff(Factor, Jitter, Min, Max); }

}  // namespace drovane::slowdown
