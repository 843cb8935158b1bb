#pragma once

// Sets of packet numbers as ranges, largest first: what an endpoint has
// received (and acknowledges) and what an ACK frame reports.

#include <cstdint>
#include <vector>

namespace platform::quic {

struct PacketRange {
  std::uint64_t lo = 0, hi = 0;  // inclusive
  bool operator==(const PacketRange&) const = default;
};

inline constexpr std::size_t kMaxAckRanges = 256;

class RangeSet {
 public:
  explicit RangeSet(std::size_t max_ranges = kMaxAckRanges) : max_(max_ranges) {}
  // Adds n; false when it was already in the set. Past the limit the
  // smallest ranges are forgotten (a peer then retransmits needlessly at worst).
  bool Add(std::uint64_t n);
  // Adds [lo, hi].
  void AddRange(std::uint64_t lo, std::uint64_t hi);
  bool Contains(std::uint64_t n) const;
  // Forgets every number below n.
  void RemoveBelow(std::uint64_t n);
  bool Empty() const { return ranges_.empty(); }
  std::uint64_t Largest() const { return ranges_.front().hi; }
  std::uint64_t Smallest() const { return ranges_.back().lo; }
  const std::vector<PacketRange>& ranges() const { return ranges_; }
  void Clear() { ranges_.clear(); }

 private:
  std::vector<PacketRange> ranges_;  // descending, disjoint, not adjacent
  std::size_t max_;
};

}  // namespace platform::quic
