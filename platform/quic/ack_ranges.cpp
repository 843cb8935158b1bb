#include "platform/quic/ack_ranges.h"

#include <algorithm>

namespace platform::quic {

bool RangeSet::Add(std::uint64_t n) {
  if (Contains(n)) return false;
  AddRange(n, n);
  return true;
}

void RangeSet::AddRange(std::uint64_t lo, std::uint64_t hi) {
  // The common case: a number just above the largest.
  if (!ranges_.empty() && lo <= ranges_.front().hi + 1 && lo >= ranges_.front().lo) {
    ranges_.front().hi = std::max(ranges_.front().hi, hi);
    return;
  }
  // First range whose hi + 1 >= lo, walking down from the top: ranges are
  // descending, so find the first range with lo_r <= hi + 1 ... merge all
  // that touch [lo, hi].
  auto touches = [&](const PacketRange& r) { return r.lo <= hi + 1 && lo <= r.hi + 1; };
  auto it = std::find_if(ranges_.begin(), ranges_.end(), [&](const PacketRange& r) { return r.lo <= hi + 1; });
  if (it == ranges_.end() || !touches(*it)) {
    ranges_.insert(it, PacketRange{lo, hi});
  } else {
    PacketRange merged{std::min(lo, it->lo), std::max(hi, it->hi)};
    auto end = it;
    while (end != ranges_.end() && touches(*end)) {
      merged.lo = std::min(merged.lo, end->lo);
      merged.hi = std::max(merged.hi, end->hi);
      ++end;
    }
    *it = merged;
    ranges_.erase(it + 1, end);
  }
  if (ranges_.size() > max_) ranges_.resize(max_);
}

bool RangeSet::Contains(std::uint64_t n) const {
  for (const auto& r : ranges_) {
    if (n > r.hi) return false;
    if (n >= r.lo) return true;
  }
  return false;
}

void RangeSet::RemoveBelow(std::uint64_t n) {
  while (!ranges_.empty() && ranges_.back().hi < n) ranges_.pop_back();
  if (!ranges_.empty() && ranges_.back().lo < n) ranges_.back().lo = n;
}

}  // namespace platform::quic
