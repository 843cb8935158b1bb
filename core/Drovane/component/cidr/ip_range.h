#pragma once

// Inclusive address ranges and an immutable set of them: sorting, merging
// and splitting ranges into prefixes. Addresses are ordered by family first
// (every IPv4 address before every IPv6 address), then by value; an
// IPv4-mapped IPv6 address is IPv6 here. Ranges carry no zone.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::cidr {

// An address as a family and a 128-bit value (IPv4 in the low 32 bits):
// cheap to compare and step. The zero value is unset.
struct AddrKey {
  std::uint8_t family = 0;  // 0 unset, 4 or 6
  unsigned __int128 value = 0;

  // Drops the zone.
  static AddrKey From(const netip::Addr& a) noexcept;
  netip::Addr ToAddr() const;

  bool IsValid() const noexcept { return family == 4 || family == 6; }
  // The largest value of the family (255.255.255.255, ffff:...:ffff).
  unsigned __int128 Max() const noexcept;

  friend bool operator==(const AddrKey&, const AddrKey&) noexcept = default;
  friend std::strong_ordering operator<=>(const AddrKey& a, const AddrKey& b) noexcept {
    if (auto c = a.family <=> b.family; c != 0) return c;
    return a.value <=> b.value;
  }
};

// An inclusive range of addresses of one family.
class IPRange {
 public:
  IPRange() = default;
  IPRange(const netip::Addr& from, const netip::Addr& to) : from_(AddrKey::From(from)), to_(AddrKey::From(to)) {}
  IPRange(AddrKey from, AddrKey to) noexcept : from_(from), to_(to) {}
  // From the prefix's first address (host bits cleared) to its last; an
  // invalid prefix gives an invalid range.
  static IPRange FromPrefix(const netip::Prefix& p);

  netip::Addr From() const { return from_.ToAddr(); }
  netip::Addr To() const { return to_.ToAddr(); }
  const AddrKey& FromKey() const noexcept { return from_; }
  const AddrKey& ToKey() const noexcept { return to_; }

  // Both ends set, of one family, from not above to.
  bool IsValid() const noexcept { return from_.IsValid() && from_.family == to_.family && from_.value <= to_.value; }
  bool Contains(const netip::Addr& a) const noexcept;
  // The shortest list of prefixes whose union is exactly the range, in
  // ascending order; empty for an invalid range.
  std::vector<netip::Prefix> Prefixes() const;
  // Calls fn with each of them; false stops. Gives false when stopped.
  bool ForEachPrefix(const std::function<bool(const netip::Prefix&)>& fn) const;
  // "1.2.3.0-1.2.3.255"; an invalid range gives "invalid IPRange".
  std::string String() const;

  friend bool operator==(const IPRange&, const IPRange&) noexcept = default;

 private:
  AddrKey from_;
  AddrKey to_;
};

// Sorts ranges by start (the longer first at an equal start) and joins
// overlapping and adjacent ones of the same family. Fails without touching
// the list when a range is invalid.
Status MergeRanges(std::vector<IPRange>& ranges);

// An immutable set of addresses as sorted, merged ranges.
class IPSet {
 public:
  IPSet() = default;

  const std::vector<IPRange>& Ranges() const noexcept { return ranges_; }
  std::vector<netip::Prefix> Prefixes() const;
  bool Contains(const netip::Addr& a) const noexcept;
  bool Empty() const noexcept { return ranges_.empty(); }

  friend bool operator==(const IPSet&, const IPSet&) noexcept = default;

 private:
  friend class IPSetBuilder;
  std::vector<IPRange> ranges_;
};

// Collects ranges, prefixes and addresses and makes the merged set.
class IPSetBuilder {
 public:
  void Add(const netip::Addr& a);
  void AddPrefix(const netip::Prefix& p);
  void AddRange(const IPRange& r);
  // The merged set; fails with "invalid IP range: <range>" when an invalid
  // range, prefix or address was added.
  Result<cidr::IPSet> Build() const;

 private:
  std::vector<IPRange> ranges_;
};

// True when a sorted, merged list holds the address (binary search).
bool RangesContain(const std::vector<IPRange>& ranges, const AddrKey& a) noexcept;

}  // namespace drovane::cidr
