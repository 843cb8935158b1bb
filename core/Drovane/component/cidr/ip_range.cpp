/*
 * Turns addresses into comparable integer keys and does range arithmetic on them: prefix to range,
 * range to shortest prefix list, merging and lookup. IPSetBuilder gathers ranges unchecked, Build
 * runs them through MergeRanges, and the resulting IPSet answers lookups with RangesContain. That
 * lookup is a binary search and is right only on the sorted, disjoint list that MergeRanges
 * leaves.
 */
#include "component/cidr/ip_range.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace drovane::cidr {

namespace {

using u128 = unsigned __int128;

constexpr u128 kMax128 = ~u128{0};

int width(std::uint8_t family) noexcept { return family == 4 ? 32 : 128; }

// Low h bits set.
u128 mask(int h) noexcept { return h >= 128 ? kMax128 : (u128{1} << h) - 1; }

int ctz128(u128 v) noexcept {
  const auto lo = static_cast<std::uint64_t>(v);
  if (lo != 0) return std::countr_zero(lo);
  // A zero input gives 64 + 64 = 128.
  return 64 + std::countr_zero(static_cast<std::uint64_t>(v >> 64));
}

}  // namespace

AddrKey AddrKey::From(const netip::Addr& a) noexcept {
  AddrKey k;
  // An invalid address gives the unset key (family 0), which makes any range built from it
  // invalid.
  if (!a.IsValid()) return k;
  const auto b = a.As16();
  if (a.Is4()) {
    k.family = 4;
    k.value = u128{b[12]} << 24 | u128{b[13]} << 16 | u128{b[14]} << 8 | u128{b[15]};
  } else {
    k.family = 6;
    for (auto byte : b) k.value = k.value << 8 | byte;
  }
  return k;
}

netip::Addr AddrKey::ToAddr() const {
  if (family == 4) {
    return netip::Addr::From4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  }
  if (family == 6) {
    std::array<std::uint8_t, 16> b{};
    u128 v = value;
    for (int i = 15; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    return netip::Addr::From16(b);
  }
  return {};
}

u128 AddrKey::Max() const noexcept { return family == 4 ? u128{0xffffffffu} : kMax128; }

IPRange IPRange::FromPrefix(const netip::Prefix& p) {
  if (!p.IsValid()) return {};
  AddrKey k = AddrKey::From(p.Addr());
  const u128 host = mask(width(k.family) - p.Bits());
  AddrKey from = k, to = k;
  from.value = k.value & ~host;
  to.value = from.value | host;
  return {from, to};
}

bool IPRange::Contains(const netip::Addr& a) const noexcept {
  if (!IsValid()) return false;
  const AddrKey k = AddrKey::From(a);
  return k.family == from_.family && from_.value <= k.value && k.value <= to_.value;
}

bool IPRange::ForEachPrefix(const std::function<bool(const netip::Prefix&)>& fn) const {
  if (!IsValid()) return true;
  const int w = width(from_.family);
  u128 s = from_.value;
  const u128 e = to_.value;
  for (;;) {
    // The largest block that starts at s and ends by e.
    int h = s == 0 ? w : std::min(ctz128(s), w);
    while (h > 0 && (s | mask(h)) > e) --h;
    AddrKey start{from_.family, s};
    if (!fn(netip::Prefix(start.ToAddr(), w - h))) return false;
    const u128 last = s | mask(h);
    // Tested before stepping on, since last + 1 would wrap to 0 after the highest IPv6 address and
    // the loop would start over.
    if (last >= e) return true;
    s = last + 1;
  }
}

std::vector<netip::Prefix> IPRange::Prefixes() const {
  std::vector<netip::Prefix> out;
  ForEachPrefix([&](const netip::Prefix& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

std::string IPRange::String() const {
  // Only an unset end gives this text. A reversed or mixed-family range still prints both ends,
  // which MergeRanges uses in its error.
  if (!from_.IsValid() || !to_.IsValid()) return "invalid IPRange";
  return fmt::format("{}-{}", From().String(), To().String());
}

Status MergeRanges(std::vector<IPRange>& ranges) {
  for (const auto& r : ranges) {
    if (!r.IsValid()) return Fail(Error::New(fmt::format("invalid IP range: {}", r.String())));
  }
  if (ranges.empty()) return {};
  std::vector<IPRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const IPRange& a, const IPRange& b) {
    if (a.FromKey() != b.FromKey()) return a.FromKey() < b.FromKey();
    return a.ToKey() > b.ToKey();
  });
  std::vector<IPRange> out;
  out.reserve(sorted.size());
  AddrKey from = sorted[0].FromKey();
  AddrKey to = sorted[0].ToKey();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const AddrKey& f = sorted[i].FromKey();
    const AddrKey& t = sorted[i].ToKey();
    const bool joins = f.family == to.family && (f.value <= to.value || (to.value != to.Max() && f.value == to.value + 1));
    if (joins) {
      // A range lying inside the open one must not shorten it.
      if (t.value > to.value) to = t;
      continue;
    }
    out.emplace_back(from, to);
    from = f;
    to = t;
  }
  out.emplace_back(from, to);
  ranges = std::move(out);
  return {};
}

bool RangesContain(const std::vector<IPRange>& ranges, const AddrKey& a) noexcept {
  if (!a.IsValid()) return false;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), a,
                             [](const AddrKey& k, const IPRange& r) { return k < r.FromKey(); });
  if (it == ranges.begin()) return false;
  --it;
  // Keys compare by family first, so an IPv6 address that lands behind the last IPv4 range is not
  // contained.
  return !(it->ToKey() < a);
}

std::vector<netip::Prefix> IPSet::Prefixes() const {
  std::vector<netip::Prefix> out;
  for (const auto& r : ranges_) {
    r.ForEachPrefix([&](const netip::Prefix& p) {
      out.push_back(p);
      return true;
    });
  }
  return out;
}

bool IPSet::Contains(const netip::Addr& a) const noexcept { return RangesContain(ranges_, AddrKey::From(a)); }

void IPSetBuilder::Add(const netip::Addr& a) {
  const AddrKey k = AddrKey::From(a);
  // Nothing is checked here; an invalid address makes an invalid range that Build refuses.
  ranges_.emplace_back(k, k);
}

void IPSetBuilder::AddPrefix(const netip::Prefix& p) { ranges_.push_back(IPRange::FromPrefix(p)); }

void IPSetBuilder::AddRange(const IPRange& r) { ranges_.push_back(r); }

Result<IPSet> IPSetBuilder::Build() const {
  cidr::IPSet set;
  // Works on a copy, so the builder keeps its ranges and can be added to and built again.
  set.ranges_ = ranges_;
  if (auto st = MergeRanges(set.ranges_); !st) return Fail(st.error());
  return set;
}

}  // namespace drovane::cidr
