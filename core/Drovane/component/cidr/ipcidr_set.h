#pragma once

// A set of IPv4 and IPv6 prefixes kept as address ranges. Filled with
// AddIpCidr / AddIpCidrForString, then Merge; after that read-only and
// shared freely. IsContain relies on the merged order.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "component/cidr/ip_range.h"
#include "constant/rules.h"

namespace drovane::cidr {

extern const Error kErrVersionInvalid;  // "version is invalid"
extern const Error kErrLengthInvalid;   // "length is invalid"

class IpCidrSet final : public constant::IpMatcher {
 public:
  IpCidrSet() = default;

  // Parses "address/length" and adds it; the parser's error otherwise (a
  // bare address, a zone or a length beyond the family's bits).
  Status AddIpCidrForString(std::string_view text);
  // Appends the prefix's range; "not valid ipcidr range: <prefix>" for an
  // invalid prefix, adding nothing.
  Status AddIpCidr(const netip::Prefix& prefix);
  // Sorts and coalesces the ranges.
  Status Merge();

  // Drops the zone; an invalid address is never contained.
  bool IsContain(const netip::Addr& ip) const noexcept;
  // False when the text is not an address.
  bool IsContainForString(std::string_view text) const;
  // False when the set has no ranges.
  bool MatchIp(const netip::Addr& ip) const override;
  bool IsEmpty() const noexcept { return rr_.empty(); }

  // The covering prefixes of each range in order, until fn gives false.
  void Foreach(const std::function<bool(const netip::Prefix&)>& fn) const;
  // The ranges as an immutable set value (merged whatever the state).
  IPSet ToIPSet() const;
  const std::vector<IPRange>& Ranges() const noexcept { return rr_; }

  // The binary form: version 1, a big-endian signed 64-bit range count, then
  // 32 bytes per range (from and to as 16-byte IPv6, IPv4 in mapped form).
  Status WriteBin(std::ostream& w) const;

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& r);
  std::vector<IPRange> rr_;
};

// Reads the binary form. A short input gives kEOF (nothing read) or
// kUnexpectedEOF; a version other than 1 kErrVersionInvalid; a count of 0 or
// less, or a range that is not one (ends of two families, from above to),
// kErrLengthInvalid. A value in ::ffff:0:0/96 comes back as IPv4 when both
// ends of its range are mapped. Unsorted or overlapping ranges are merged, so
// lookups stay reliable. Memory grows only with the bytes actually read.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& r);

// An absent set is empty and matches nothing.
inline bool IsEmpty(const IpCidrSet* set) noexcept { return set == nullptr || set->IsEmpty(); }
inline bool MatchIp(const IpCidrSet* set, const netip::Addr& ip) { return set != nullptr && set->MatchIp(ip); }

}  // namespace drovane::cidr
