#pragma once

// Summaries of a bench's repeated figures.

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kalvento::bench {

// The middle of a run's figures (the mean of the two middle ones for an even count), 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of a baseline and of ours taken in turn, the best of each side:
// warm-up and noise on a shared machine fall out. Each round gives its figure.
template <class Baseline, class Ours>
std::pair<double, double> bestInTurn(int rounds, Baseline baseline, Ours ours) {
  double b = 1e18, o = 1e18;
  for (int r = 0; r < rounds; ++r) {
    b = std::min(b, baseline());
    o = std::min(o, ours());
  }
  return {b, o};
}

// This process's resident memory (VmRSS) in KiB, -1 when it cannot be read.
inline long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace kalvento::bench
