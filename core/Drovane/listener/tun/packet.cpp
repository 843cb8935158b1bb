/*
 * Parses, edits and builds IP packets in place, together with their checksums. ParsePacket comes
 * first: its result points into the caller's buffer and holds the checked lengths that ReadOffload
 * and CompletePartialChecksum build on. Sums travel between the functions uncomplemented, so
 * PseudoHeaderSum can seed Sum16 over a transport segment, and Fold then turns the total into the
 * value for the field.
 */
#include "listener/tun/packet.h"

#include "platform/netstack/word_sum.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace drovane::tun {

// Summed in host order and turned to network order at the end: swapping
// every word's bytes swaps the sum's.
std::uint32_t Sum16(std::span<const std::uint8_t> d, std::uint32_t sum) {
  const std::size_t even = d.size() & ~std::size_t{1};
  auto host = kalvento::netstack::HostWordSum(d.data(), even);
  // The bytes 12 34 are read as 0x3412 on a little-endian machine; the swap gives 0x1234.
  if constexpr (std::endian::native == std::endian::little) host = static_cast<std::uint16_t>(host << 8 | host >> 8);
  std::uint64_t total = std::uint64_t{sum} + host;
  // An odd last byte counts as if a zero followed it: 0x63 adds 0x6300.
  if (even < d.size()) total += static_cast<std::uint32_t>(d[even] << 8);
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<std::uint32_t>(total);
}

// For example 0x2479c folds to 0x479c + 2 = 0x479e, whose complement is 0xb861.
std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint16_t UpdateChecksum(std::uint16_t check, std::span<const std::uint8_t> o, std::span<const std::uint8_t> n) {
  // Works on the uncomplemented sum, taking the old words out by adding their complements. With
  // check 0xb861 and 0x4011 changed to 0x3f11: 0x479e + 0xbfee + 0x3f11 = 0x1469d, which folds to
  // 0x469e and gives 0xb961.
  std::uint32_t sum = static_cast<std::uint16_t>(~check);
  // n is read at o's indexes, so it must be at least as long; an odd last byte is left out.
  for (std::size_t i = 0; i + 1 < o.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~(o[i] << 8 | o[i + 1]));
    sum += static_cast<std::uint32_t>(n[i] << 8 | n[i + 1]);
  }
  return Fold(sum);
}

std::uint16_t UpdatePartialChecksum(std::uint16_t partial, std::span<const std::uint8_t> o,
                                    std::span<const std::uint8_t> n) {
  // The field already holds an uncomplemented sum, so neither the start nor the result is
  // inverted.
  std::uint32_t sum = partial;
  for (std::size_t i = 0; i + 1 < o.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~(o[i] << 8 | o[i + 1]));
    sum += static_cast<std::uint32_t>(n[i] << 8 | n[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t RaiseMss(std::span<std::uint8_t> t, std::uint16_t mss) {
  if (t.size() < 20) return 0;
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(t[12] >> 4) * 4, t.size());
  for (std::size_t i = 20; i < end;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) return 0;  // end of options
    if (kind == 1) {          // no-operation
      ++i;
      continue;
    }
    // An option's length covers its kind and length bytes, so less than 2 is malformed, and a 0
    // would keep the loop in place.
    if (i + 1 >= end || t[i + 1] < 2 || i + t[i + 1] > end) return 0;
    if (kind == 2) {
      if (t[i + 1] != 4) return 0;
      const auto had = static_cast<std::uint16_t>(t[i + 2] << 8 | t[i + 3]);
      // With mss 1460, the option 02 04 02 18 (536) becomes 02 04 05 b4 and 536 is returned; a
      // larger value stays as it is.
      if (had < mss) {
        t[i + 2] = static_cast<std::uint8_t>(mss >> 8);
        t[i + 3] = static_cast<std::uint8_t>(mss);
      }
      return had;
    }
    i += t[i + 1];
  }
  return 0;
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void PutLe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

netip::Addr AddrAt(const std::uint8_t* p, bool v4) {
  if (v4) return netip::Addr::From4({p[0], p[1], p[2], p[3]});
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return netip::Addr::From16(b);
}

void PutAddr(std::uint8_t* p, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(p, b.data(), 16);
  }
}

std::optional<Parsed> ParsePacket(std::uint8_t* b, std::size_t n) {
  if (n < 20) return std::nullopt;
  Parsed p;
  if ((b[0] >> 4) == 4) {
    // The low four bits count 32-bit words: 5 means 20 bytes.
    p.l3 = static_cast<std::size_t>(b[0] & 0xf) * 4;
    p.len = Get16(b + 2);
    if (p.l3 < 20 || p.len > n || p.len < p.l3) return std::nullopt;
    // Fragments are not reassembled here; a TUN with a 9000-byte MTU
    // rarely sees them.
    if ((Get16(b + 6) & 0x3fff) != 0) return std::nullopt;
    p.proto = b[9];
    p.src = b + 12;
    p.dst = b + 16;
  } else if ((b[0] >> 4) == 6) {
    if (n < 40) return std::nullopt;
    p.v4 = false;
    p.l3 = 40;
    // The IPv6 length field leaves out the fixed header: 18 there means a packet of 58 bytes.
    p.len = 40u + Get16(b + 4);
    if (p.len > n) return std::nullopt;
    p.proto = b[6];  // extension headers are not followed
    p.src = b + 8;
    p.dst = b + 24;
  } else {
    return std::nullopt;
  }
  p.l4 = b + p.l3;
  p.l4len = p.len - p.l3;
  return p;
}

void CompletePartialChecksum(const Parsed& p) {
  // The field's pseudo-header sum is taken in with the rest.
  std::uint16_t c = Fold(Sum16({p.l4, p.l4len}));
  // A zero UDP checksum field means that none was computed, so a computed zero is sent as its
  // ones' complement equal, 0xffff.
  if (c == 0 && p.proto == kUDP) c = 0xffff;
  Put16(p.l4 + (p.proto == kUDP ? 6 : 16), c);
}

std::optional<Offload> ReadOffload(const std::uint8_t* raw, const Parsed& p) {
  const auto le16 = [&](int at) { return static_cast<std::size_t>(raw[at] | raw[at + 1] << 8); };
  Offload o;
  o.partial = raw[0] & kVnetNeedsCsum;
  o.data_valid = raw[0] & kVnetDataValid;
  if (le16(2) > p.len) return std::nullopt;
  if (o.partial) {
    o.csum_start = le16(6);
    o.csum_at = o.csum_start + le16(8);
    if (o.csum_at + 2 > p.len) return std::nullopt;
  }
  const std::uint8_t type = raw[1] & ~kVnetGsoEcn;
  // The ECN bit without a segmentation type is refused.
  if (type == 0) return raw[1] == 0 ? std::optional(o) : std::nullopt;
  if (type != (p.v4 ? kVnetGsoTcp4 : kVnetGsoTcp6) || p.proto != kTCP || p.l4len < 20) return std::nullopt;
  const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
  if (thl < 20 || thl > p.l4len || le16(4) == 0) return std::nullopt;
  o.gso_size = static_cast<std::uint16_t>(le16(4));
  // Taken from the packet's own headers, not from the length the virtio-net header gives.
  o.header_len = p.l3 + thl;
  return o;
}

// Builds IPv4 or IPv6 packets of our own: a UDP datagram or an ICMP echo
// reply.
std::size_t BuildIpHeader(std::uint8_t* b, const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto,
                          std::size_t l4len) {
  if (src.Is4()) {
    std::memset(b, 0, 20);
    b[0] = 0x45;
    Put16(b + 2, static_cast<std::uint16_t>(20 + l4len));
    b[6] = 0x40;  // DF
    b[8] = 64;
    b[9] = proto;
    PutAddr(b + 12, src);
    PutAddr(b + 16, dst);
    // Summed last, with the checksum field still zero from the memset.
    Put16(b + 10, Fold(Sum16({b, 20})));
    return 20;
  }
  std::memset(b, 0, 40);
  b[0] = 0x60;
  Put16(b + 4, static_cast<std::uint16_t>(l4len));
  b[6] = proto;
  b[7] = 64;
  PutAddr(b + 8, src);
  PutAddr(b + 24, dst);
  return 40;
}

std::uint32_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst, bool v4, std::uint8_t proto,
                              std::size_t l4len) {
  const std::size_t al = v4 ? 4 : 16;
  std::uint32_t s = Sum16({src, al});
  s = Sum16({dst, al}, s);
  s += proto;
  // The length is added as two 16-bit halves. The result is not folded and may exceed 16 bits, so
  // it goes on to Sum16 or Fold.
  s += static_cast<std::uint32_t>(l4len & 0xffff) + static_cast<std::uint32_t>(l4len >> 16);
  return s;
}

}  // namespace drovane::tun
