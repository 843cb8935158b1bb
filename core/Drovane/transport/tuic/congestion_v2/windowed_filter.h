/*
 * Update keeps three estimates, best first, each taken no earlier than the one before as long as
 * times do not run backwards. The later two are runners-up, so a successor is at hand when the
 * best expires, without a history of samples. The getters expire nothing: an old best stays until
 * the next Update.
 */
#pragma once

// A running maximum over a window of round trips that keeps the best three
// samples (Kathleen Nichols' windowed filter), generic over the sample and
// an unsigned time, with a three-way comparator; for BBR v2.

#include <array>
#include <cstdint>

namespace drovane::transport::tuic::congestion_v2 {

template <class V>
int MaxFilter(const V& a, const V& b) {
  return a > b ? 1 : a < b ? -1 : 0;
}

template <class V, class T>
class WindowedFilter {
 public:
  struct entry {
    V sample{};
    T time{};
  };
  using Comparator = int (*)(const V&, const V&);

  WindowedFilter(T window_length, Comparator comparator) : windowLength(window_length), comparator(comparator) {}

  const V& GetBest() const { return estimates[0].sample; }
  const V& GetSecondBest() const { return estimates[1].sample; }
  const V& GetThirdBest() const { return estimates[2].sample; }
  void SetWindowLength(T length) { windowLength = length; }
  void Reset(const V& s, T t) { estimates[0] = estimates[1] = estimates[2] = entry{s, t}; }
  void Clear() { estimates = {}; }

  void Update(const V& s, T t) {
    // A best equal to V{} counts as empty; and once even the newest estimate is past the window,
    // nothing kept is usable.
    if (comparator(estimates[0].sample, V{}) == 0 || comparator(s, estimates[0].sample) >= 0 ||
        T(t - estimates[2].time) > windowLength) {
      Reset(s, t);
      return;
    }
    if (comparator(s, estimates[1].sample) >= 0) {
      estimates[1] = estimates[2] = entry{s, t};
    } else if (comparator(s, estimates[2].sample) >= 0) {
      estimates[2] = entry{s, t};
    }
    // The promoted estimate may have expired too; a second shift is enough, as the third passed
    // the window check above.
    if (T(t - estimates[0].time) > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = entry{s, t};
      if (T(t - estimates[0].time) > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    // Spreads the runners-up over the window: with length 10 and 100 seen at time 0, an 80 at time
    // 3 becomes second and third, since 3 > 10 >> 2 = 2.
    if (comparator(estimates[1].sample, estimates[0].sample) == 0 && T(t - estimates[1].time) > (windowLength >> 2)) {
      estimates[1] = estimates[2] = entry{s, t};
      return;
    }
    if (comparator(estimates[2].sample, estimates[1].sample) == 0 && T(t - estimates[2].time) > (windowLength >> 1)) {
      estimates[2] = entry{s, t};
    }
  }

  T windowLength;
  std::array<entry, 3> estimates{};
  Comparator comparator;
};

}  // namespace drovane::transport::tuic::congestion_v2
