#pragma once

#include <functional>
#include <map>
#include <unordered_map>

#include "common/netip/netip.h"

namespace drovane::iface {

// A route table from IP prefixes to values with longest-prefix lookup. Keys
// are stored masked, so prefixes that differ only in host bits are one entry.
// IPv4 and IPv6 are separate tables: an IPv4-mapped address is looked up
// among the IPv6 prefixes. Zones play no part.
template <typename V>
class PrefixTable {
 public:
  // Inserts p, replacing the value of an equal (masked) prefix. An invalid
  // prefix is ignored.
  void Insert(const netip::Prefix& p, V v) {
    if (!p.IsValid()) return;
    family(p.Addr())[p.Bits()].insert_or_assign(p.Masked().Addr(), std::move(v));
  }

  // The value of the longest prefix that contains ip; null when none does.
  const V* Lookup(const netip::Addr& ip) const {
    if (!ip.IsValid()) return nullptr;
    const auto& byLen = ip.Is4() ? v4_ : v6_;
    for (const auto& [bits, entries] : byLen) {
      auto it = entries.find(netip::Prefix(ip, bits).Masked().Addr());
      if (it != entries.end()) return &it->second;
    }
    return nullptr;
  }

  bool Empty() const { return v4_.empty() && v6_.empty(); }

 private:
  // Longest lengths first; only lengths in use have an entry.
  using ByLength = std::map<int, std::unordered_map<netip::Addr, V>, std::greater<int>>;

  ByLength& family(const netip::Addr& a) { return a.Is4() ? v4_ : v6_; }

  ByLength v4_, v6_;
};

}  // namespace drovane::iface
