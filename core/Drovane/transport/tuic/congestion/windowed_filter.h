#pragma once

// A running maximum over a window of round trips that keeps the best three
// samples (Kathleen Nichols' windowed filter), for BBR v1.

#include <array>
#include <cstdint>

namespace drovane::transport::tuic::congestion {

inline bool MaxFilter(std::int64_t a, std::int64_t b) { return a >= b; }

class WindowedFilter {
 public:
  struct Sample {
    std::int64_t sample = 0;
    std::int64_t time = 0;
    bool operator==(const Sample&) const = default;
  };

  WindowedFilter(std::int64_t window_length, bool (*comparator)(std::int64_t, std::int64_t))
      : windowLength(window_length), comparator(comparator) {}

  std::int64_t GetBest() const { return estimates[0].sample; }
  std::int64_t GetSecondBest() const { return estimates[1].sample; }
  std::int64_t GetThirdBest() const { return estimates[2].sample; }
  void SetWindowLength(std::int64_t length) { windowLength = length; }
  void Reset(std::int64_t s, std::int64_t t) { estimates[0] = estimates[1] = estimates[2] = Sample{s, t}; }

  // Inlined: the BBR v1 sender updates its bandwidth filter for every acknowledged packet.
  [[gnu::always_inline]] void Update(std::int64_t s, std::int64_t t) {
    if (estimates[0].time == 0 || better(s, estimates[0].sample) || t - estimates[2].time > windowLength) {
      Reset(s, t);
      return;
    }
    if (better(s, estimates[1].sample)) {
      estimates[1] = estimates[2] = Sample{s, t};
    } else if (better(s, estimates[2].sample)) {
      estimates[2] = Sample{s, t};
    }
    if (t - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = Sample{s, t};
      if (t - estimates[0].time > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    if (estimates[1].sample == estimates[0].sample && t - estimates[1].time > windowLength / 4) {
      estimates[1] = estimates[2] = Sample{s, t};
      return;
    }
    if (estimates[2].sample == estimates[1].sample && t - estimates[2].time > windowLength / 2) {
      estimates[2] = Sample{s, t};
    }
  }

  std::int64_t windowLength;
  std::array<Sample, 3> estimates{};
  bool (*comparator)(std::int64_t, std::int64_t);

 private:
  // The senders' comparator is told apart so that it inlines: Update runs per acknowledged packet.
  bool better(std::int64_t a, std::int64_t b) const { return comparator == &MaxFilter ? a >= b : comparator(a, b); }
};

}  // namespace drovane::transport::tuic::congestion
