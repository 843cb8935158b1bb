#pragma once

// Summaries of a bench's repeated figures.

#include <algorithm>
#include <vector>

namespace kalvento::bench {

// The middle of a run's figures (the mean of the two middle ones for an even count), 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace kalvento::bench
