#pragma once

// The packets the system stack reads from and writes to the device: IPv4
// and IPv6 headers with their TCP, UDP and ICMP payloads, the ones'
// complement checksums over them, and the virtio-net header of offloaded
// (GSO) TCP segments with the coalescer that builds them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/netip/netip.h"

namespace drovane::tun {

// The virtio-net header before each packet on a device opened with it: its
// size, flags and GSO types.
inline constexpr std::size_t kVnetHdr = 10;
inline constexpr std::uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
inline constexpr std::uint8_t kVnetGsoTcp4 = 1, kVnetGsoTcp6 = 4, kVnetGsoEcn = 0x80;
inline constexpr std::uint8_t kTCP = 6, kUDP = 17, kICMP = 1, kICMP6 = 58;

// Ones' complement arithmetic of the checksums the stack rewrites. Sum16
// folds data into a running 32-bit sum; Fold finishes it.
std::uint32_t Sum16(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
std::uint16_t Fold(std::uint32_t sum);
// The partial (pseudo-header) sum of an offloaded checksum after the same
// change: a plain ones' complement sum, not complemented.
std::uint16_t UpdatePartialChecksum(std::uint16_t partial, std::span<const std::uint8_t> old_bytes,
                                    std::span<const std::uint8_t> new_bytes);
// The MSS option of a TCP header (options included, as long as its data
// offset says): raised to `mss` when smaller, and the value it had; 0 when
// there is none or the options are malformed. The checksum is not touched.
std::uint16_t RaiseMss(std::span<std::uint8_t> tcp_header, std::uint16_t mss);
// RFC 1624: the checksum after 16-bit words old changed to new.
std::uint16_t UpdateChecksum(std::uint16_t check, std::span<const std::uint8_t> old_bytes,
                             std::span<const std::uint8_t> new_bytes);

// Big- and little-endian 16-bit fields, and addresses in packets.
std::uint16_t Get16(const std::uint8_t* p);
void Put16(std::uint8_t* p, std::uint16_t v);
void PutLe16(std::uint8_t* p, std::size_t v);
netip::Addr AddrAt(const std::uint8_t* p, bool v4);
void PutAddr(std::uint8_t* p, const netip::Addr& a);

// One parsed packet: where its transport header starts and its addresses.
struct Parsed {
  bool v4 = true;
  std::uint8_t proto = 0;
  std::size_t l3 = 0;   // header length
  std::size_t len = 0;  // whole packet
  std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  std::uint8_t* l4 = nullptr;
  std::size_t l4len = 0;
};

// The packet of n bytes at b; none for one too short for its headers or
// lengths, a fragment, or not IPv4 or IPv6.
std::optional<Parsed> ParsePacket(std::uint8_t* b, std::size_t n);
// What a packet's virtio-net header asks of whoever takes the packet.
struct Offload {
  // The data bytes of each segment an offloaded TCP segment stands for
  // (0: not offloaded).
  std::uint16_t gso_size = 0;
  std::size_t header_len = 0;  // an offloaded segment's IP and TCP headers
  bool partial = false;      // the checksum at csum_at holds the pseudo-header's sum only
  bool data_valid = false;   // the kernel checked the checksums
  std::size_t csum_start = 0, csum_at = 0;
};
// The header at raw before the packet p, or none where they do not fit
// together as the kernel's TUN has them: a GSO type other than TCP over
// the packet's own family (with or without ECN: the segments keep CWR on
// the first one only), a segment size of 0, a header length or a
// checksum's place beyond the packet.
std::optional<Offload> ReadOffload(const std::uint8_t* raw, const Parsed& p);
// Makes whole a TCP or UDP checksum whose field holds only the
// pseudo-header's sum (a TUN's NEEDS_CSUM packet, the field in its own
// transport header).
void CompletePartialChecksum(const Parsed& p);

// Builds IPv4 or IPv6 packets of our own: a UDP datagram or an ICMP echo
// reply.
std::size_t BuildIpHeader(std::uint8_t* b, const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto,
                          std::size_t l4len);
std::uint32_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst, bool v4, std::uint8_t proto,
                              std::size_t l4len);

// Consecutive TCP segments of one flow, read in one wake-up, written back
// as one offloaded segment (the kernel splits it again only where it must):
// one write and one pass through the kernel's receive path for up to
// 64 KiB. Segments merge when only their sequence numbers, lengths and
// checksums differ, the sequence numbers follow on, and each but the last
// is as long as the first; the checksums of what merges were computed
// partial or checked by the kernel.
class Coalescer {
 public:
  // As large as the largest packet a read returns (IPv6 can fill it).
  Coalescer() : buf_(kVnetHdr + 65536) {}

  // The packet (after its virtio-net header at raw), or false when it must
  // be written alone.
  static bool Mergeable(const std::uint8_t* raw, const Parsed& p) {
    if (raw[1] != 0 || !(raw[0] & (kVnetNeedsCsum | kVnetDataValid))) return false;
    if (p.v4 && p.l3 != 20) return false;
    if (p.l4len < 20) return false;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    if (thl < 20 || thl >= p.l4len) return false;
    return (p.l4[13] & ~0x08) == 0x10;  // ACK, PSH allowed; no payload-less ones
  }

  // Appends the packet when it follows the held ones; false otherwise.
  bool Append(const Parsed& p) {
    if (count_ == 0 || closed_ || p.v4 != v4_) return false;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    const std::size_t payload = p.l4len - thl;
    if (p.l3 + thl != hlen_ || payload > seg_ || len_ + payload > 65535) return false;
    const std::uint8_t* ip = buf_.data() + kVnetHdr;
    const std::uint8_t* b = p.l4 - p.l3;
    if (v4_) {
      if (std::memcmp(ip, b, 2) != 0 || std::memcmp(ip + 6, b + 6, 4) != 0 || std::memcmp(ip + 12, b + 12, 8) != 0)
        return false;
    } else if (std::memcmp(ip, b, 4) != 0 || std::memcmp(ip + 6, b + 6, 34) != 0) {
      return false;
    }
    const std::uint8_t* t = ip + p.l3;
    if (std::memcmp(t, p.l4, 4) != 0 || std::memcmp(t + 8, p.l4 + 8, 5) != 0 ||
        std::memcmp(t + 14, p.l4 + 14, 2) != 0 || std::memcmp(t + 20, p.l4 + 20, thl - 20) != 0 || seq(p.l4) != next_)
      return false;
    std::memcpy(buf_.data() + kVnetHdr + len_, p.l4 + thl, payload);
    len_ += payload;
    next_ += static_cast<std::uint32_t>(payload);
    ++count_;
    if (p.l4[13] & 0x08) buf_[kVnetHdr + p.l3 + 13] |= 0x08;
    closed_ = payload < seg_ || (p.l4[13] & 0x08);
    return true;
  }

  // Whether the held run is of the packet's connection (same addresses
  // and ports): only then must it go out before the packet.
  bool Holds(const Parsed& p) const {
    if (count_ == 0 || p.v4 != v4_) return false;
    const std::uint8_t* ip = buf_.data() + kVnetHdr;
    const std::size_t al = v4_ ? 4 : 16;
    const std::uint8_t* b = p.l4 - p.l3;
    return std::memcmp(ip + (v4_ ? 12 : 8), b + (v4_ ? 12 : 8), 2 * al) == 0 && std::memcmp(ip + l3_, p.l4, 4) == 0;
  }

  // Holds the packet (with its virtio-net header) as the first of a run.
  // wire: the segment size the receiver takes when smaller than the
  // packets' own (0: theirs).
  void Start(const std::uint8_t* raw, const Parsed& p, std::size_t wire) {
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    wire_ = wire;
    std::memcpy(buf_.data(), raw, kVnetHdr + p.len);
    v4_ = p.v4;
    len_ = p.len;
    l3_ = p.l3;
    hlen_ = p.l3 + thl;
    seg_ = p.l4len - thl;
    next_ = seq(p.l4) + static_cast<std::uint32_t>(seg_);
    count_ = 1;
    closed_ = p.l4[13] & 0x08;
  }

  // The held run as bytes to write (virtio-net header first), or empty;
  // the coalescer is empty afterwards. merged counts segments that went
  // into a larger one.
  std::span<const std::uint8_t> Take(std::uint64_t& merged) {
    if (count_ == 0) return {};
    std::uint8_t* h = buf_.data();
    std::uint8_t* ip = h + kVnetHdr;
    const std::size_t gso = wire_ != 0 && wire_ < seg_ ? wire_ : seg_;
    if (count_ > 1 || gso < seg_) {
      if (count_ > 1) merged += static_cast<std::uint64_t>(count_);
      if (v4_) {
        Put16(ip + 2, static_cast<std::uint16_t>(len_));
        Put16(ip + 10, 0);
        Put16(ip + 10, Fold(Sum16({ip, 20})));
      } else {
        Put16(ip + 4, static_cast<std::uint16_t>(len_ - 40));
      }
      const std::uint8_t* src = ip + (v4_ ? 12 : 8);
      const std::uint8_t* dst = ip + (v4_ ? 16 : 24);
      Put16(ip + l3_ + 16, static_cast<std::uint16_t>(~Fold(PseudoHeaderSum(src, dst, v4_, kTCP, len_ - l3_))));
      h[0] = kVnetNeedsCsum;
      h[1] = v4_ ? kVnetGsoTcp4 : kVnetGsoTcp6;
      PutLe16(h + 2, hlen_);
      PutLe16(h + 4, gso);
      PutLe16(h + 6, l3_);
      PutLe16(h + 8, 16);
    }
    count_ = 0;
    return {h, kVnetHdr + len_};
  }

 private:
  static std::uint32_t seq(const std::uint8_t* t) {
    return static_cast<std::uint32_t>(t[4]) << 24 | static_cast<std::uint32_t>(t[5]) << 16 |
           static_cast<std::uint32_t>(t[6]) << 8 | t[7];
  }

  std::vector<std::uint8_t> buf_;
  bool v4_ = true, closed_ = false;
  std::size_t len_ = 0, l3_ = 0, hlen_ = 0, seg_ = 0, wire_ = 0;
  std::uint32_t next_ = 0;
  int count_ = 0;
};

}  // namespace drovane::tun
