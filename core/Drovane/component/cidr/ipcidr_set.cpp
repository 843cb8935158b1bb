/*
 * Keeps prefixes as a list of address ranges and moves that list to and from a binary stream.
 * Adding only appends, so Merge has to follow before lookups, which search the list by binary
 * search. WriteBin and ReadIpCidrSet mirror each other through put16 and key16; the reader checks
 * each range and restores the merged order itself, so its result can be queried at once.
 */
#include "component/cidr/ipcidr_set.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/utils/binio.h"

namespace drovane::cidr {

namespace binio = utils::binio;

const Error kErrVersionInvalid = Error::Sentinel("version is invalid");
const Error kErrLengthInvalid = Error::Sentinel("length is invalid");

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kRangeBytes = 32;
// Far beyond any real list; keeps the size arithmetic safe.
constexpr std::int64_t kMaxRanges = std::int64_t{1} << 40;
// Ranges are read in pieces, so a count larger than the input costs only
// what the input holds.
constexpr std::size_t kChunkRanges = 2048;

using u128 = unsigned __int128;

void put16(std::uint8_t* out, const AddrKey& k) {
  std::array<std::uint8_t, 16> b{};
  if (k.family == 4) {
    b[10] = b[11] = 0xff;
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(k.value >> (24 - 8 * i));
  } else {
    u128 v = k.value;
    for (int i = 15; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  std::copy(b.begin(), b.end(), out);
}

bool is_mapped(const std::uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// The caller picks the family for both ends together, so that one range never gets ends of two
// families.
AddrKey key16(const std::uint8_t* b, bool as4) {
  AddrKey k;
  if (as4) {
    k.family = 4;
    k.value = u128{b[12]} << 24 | u128{b[13]} << 16 | u128{b[14]} << 8 | u128{b[15]};
  } else {
    k.family = 6;
    for (int i = 0; i < 16; ++i) k.value = k.value << 8 | b[i];
  }
  return k;
}

// Sorted by start, none overlapping or touching the next.
bool merged(const std::vector<IPRange>& rr) {
  for (std::size_t i = 1; i < rr.size(); ++i) {
    const AddrKey& prev = rr[i - 1].ToKey();
    const AddrKey& next = rr[i].FromKey();
    if (next.family < prev.family) return false;
    if (next.family == prev.family && (next.value <= prev.value || next.value == prev.value + 1)) return false;
  }
  return true;
}

}  // namespace

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) return Fail(p.error());
  return AddIpCidr(*p);
}

Status IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  const IPRange r = IPRange::FromPrefix(prefix);
  if (!prefix.IsValid() || !r.IsValid()) return Fail(Errorf("not valid ipcidr range: {}", prefix.String()));
  // Appended at the end whatever its place in the order, so a set already merged needs Merge
  // again.
  rr_.push_back(r);
  return {};
}

Status IpCidrSet::Merge() { return MergeRanges(rr_); }

bool IpCidrSet::IsContain(const netip::Addr& ip) const noexcept { return RangesContain(rr_, AddrKey::From(ip)); }

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto a = netip::Addr::Parse(text);
  return a && IsContain(*a);
}

bool IpCidrSet::MatchIp(const netip::Addr& ip) const { return !rr_.empty() && IsContain(ip); }

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& fn) const {
  for (const auto& r : rr_) {
    // A false from fn ends the whole walk, not just the current range.
    if (!r.ForEachPrefix(fn)) return;
  }
}

// The builder sorts and merges a copy, so this also works on a set that has not been merged and
// leaves it unchanged.
IPSet IpCidrSet::ToIPSet() const {
  IPSetBuilder b;
  for (const auto& r : rr_) b.AddRange(r);
  auto set = b.Build();
  // Every stored range is valid (added from a prefix or checked on reading).
  return set ? std::move(*set) : IPSet();
}

// Ranges go out in their current order, without merging. An empty set writes a count of 0, which
// ReadIpCidrSet refuses.
Status IpCidrSet::WriteBin(std::ostream& w) const {
  if (auto st = binio::WriteU8(w, kVersion); !st) return st;
  if (auto st = binio::WriteI64(w, static_cast<std::int64_t>(rr_.size())); !st) return st;
  std::vector<std::uint8_t> buf;
  // Each pass encodes up to 2048 ranges, 65536 bytes, and checks the stream before going on.
  for (std::size_t i = 0; i < rr_.size(); i += kChunkRanges) {
    const std::size_t n = std::min(kChunkRanges, rr_.size() - i);
    buf.resize(n * kRangeBytes);
    for (std::size_t j = 0; j < n; ++j) {
      put16(buf.data() + j * kRangeBytes, rr_[i + j].FromKey());
      put16(buf.data() + j * kRangeBytes + 16, rr_[i + j].ToKey());
    }
    w.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (auto st = binio::Check(w); !st) return st;
  }
  return {};
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& r) {
  auto version = binio::ReadU8(r);
  if (!version) return Fail(version.error());
  if (*version != kVersion) return Fail(kErrVersionInvalid);
  auto count = binio::ReadI64(r);
  if (!count) return Fail(count.error());
  if (*count <= 0 || *count > kMaxRanges) return Fail(kErrLengthInvalid);

  auto set = std::make_shared<IpCidrSet>();
  const auto total = static_cast<std::size_t>(*count);
  std::vector<std::uint8_t> buf;
  // Each pass reads at most one piece: a count of 5000 is read as 2048, 2048 and 904 ranges.
  while (set->rr_.size() < total) {
    const std::size_t n = std::min(kChunkRanges, total - set->rr_.size());
    buf.resize(n * kRangeBytes);
    if (auto st = binio::ReadFull(r, buf.data(), buf.size()); !st) {
      // An input that ends exactly between two pieces reports a plain end of file, yet ranges are
      // still owed, so it is turned into kUnexpectedEOF. Before the first range kEOF stays.
      return Fail(st.error() == kEOF && !set->rr_.empty() ? kUnexpectedEOF : st.error());
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t* from = buf.data() + j * kRangeBytes;
      const std::uint8_t* to = from + 16;
      // An IPv4 range is written with both ends mapped; an IPv6 range that
      // merely ends (or starts) in ::ffff:0:0/96 stays IPv6.
      const bool as4 = is_mapped(from) && is_mapped(to);
      IPRange range(key16(from, as4), key16(to, as4));
      // Both ends share a family by now, so what fails here is a range whose start lies above its
      // end.
      if (!range.IsValid()) return Fail(kErrLengthInvalid);
      set->rr_.push_back(range);
    }
  }
  // Input already in order skips the copy and sort that Merge makes.
  if (!merged(set->rr_)) {
    if (auto st = set->Merge(); !st) return Fail(st.error());
  }
  return set;
}

}  // namespace drovane::cidr
