#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace drovane::slowdown {

// Exponential back-off with optional jitter. The count of attempts is atomic;
// the settings are plain and set before use.
class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, std::chrono::nanoseconds min, std::chrono::nanoseconds max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  // A copy keeps the settings and the current count.
  Backoff(const Backoff& o);
  Backoff& operator=(const Backoff& o);

  // The delay for attempt n; the count is not changed.
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  // ForAttempt with the jitter's uniform draw in [0, 1) given, so that tests
  // reach the draws at its edges.
  std::chrono::nanoseconds ForAttemptWithDraw(double attempt, double draw) const;
  // Counts an attempt and returns the delay for the count before it.
  std::chrono::nanoseconds Duration();
  double Attempt() const;
  void AddAttempt();
  void Reset();
  // The same settings with a count of 0.
  Backoff Copy() const;

 private:
  std::atomic<std::uint64_t> attempt_{0};

 public:
  double Factor = 0;                 // growth per attempt; <= 0 means 2
  bool Jitter = false;               // draw between Min and the full delay
  std::chrono::nanoseconds Min{0};   // <= 0 means 100ms
  std::chrono::nanoseconds Max{0};   // <= 0 means 10s
};

}  // namespace drovane::slowdown
