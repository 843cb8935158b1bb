#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error/error.h"

namespace drovane::netip {

// An IP address value: unset (the zero value), IPv4, or IPv6 with an optional
// zone (interface) text. Cheap to copy; comparable, ordered and hashable.
// IPv4 and IPv4-mapped IPv6 are different values; Unmap turns the latter into
// the former.
class Addr {
 public:
  Addr() noexcept = default;

  static Addr From4(const std::array<std::uint8_t, 4>& b) noexcept;
  // Always an IPv6 value, also for an IPv4-mapped address.
  static Addr From16(const std::array<std::uint8_t, 16>& b) noexcept;
  static Addr IPv4Unspecified() noexcept;
  static Addr IPv6Unspecified() noexcept;
  static Addr IPv6Loopback() noexcept;

  // Accepts dotted IPv4 ("1.2.3.4", no leading zeros), IPv6 in any RFC 4291
  // form including an embedded IPv4 tail, and an IPv6 zone after '%'.
  static Result<Addr> Parse(std::string_view s);
  // For addresses written in code; a malformed text is a programming fault
  // and throws std::invalid_argument.
  static Addr MustParse(std::string_view s);

  bool IsValid() const noexcept { return family_ != 0; }
  // 0 when unset, 32 for IPv4, 128 for IPv6 (IPv4-mapped included).
  int BitLen() const noexcept;
  bool Is4() const noexcept { return family_ == 4; }
  bool Is6() const noexcept { return family_ == 6; }
  bool Is4In6() const noexcept;
  // An IPv4-mapped IPv6 address as plain IPv4 (its zone dropped); any other
  // address unchanged.
  Addr Unmap() const;

  std::string_view Zone() const noexcept { return zone_; }
  // The same IPv6 address with this zone (none when empty); IPv4 and unset
  // addresses are returned unchanged.
  Addr WithZone(std::string_view zone) const;

  // The 16-byte form; IPv4 as IPv4-mapped, unset as all zeros.
  std::array<std::uint8_t, 16> As16() const noexcept { return ip_; }
  // The 4-byte form of an IPv4 or IPv4-mapped address; anything else is a
  // programming fault (std::logic_error).
  std::array<std::uint8_t, 4> As4() const;

  // The classification helpers look through an IPv4-mapped address.
  bool IsLoopback() const noexcept;
  bool IsLinkLocalUnicast() const noexcept;
  bool IsMulticast() const noexcept;
  bool IsPrivate() const noexcept;
  // 0.0.0.0 or :: (without zone).
  bool IsUnspecified() const noexcept;

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4"; unset gives "invalid IP".
  std::string String() const;

  // Unset < IPv4 < IPv6; then by bytes; then by zone text.
  int Compare(const Addr& o) const noexcept;
  friend bool operator==(const Addr& a, const Addr& b) noexcept {
    return a.family_ == b.family_ && a.ip_ == b.ip_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) noexcept {
    return a.Compare(b) <=> 0;
  }
  std::size_t Hash() const noexcept;

 private:
  std::array<std::uint8_t, 16> ip_{};  // IPv4 kept in its mapped form
  std::uint8_t family_ = 0;             // 0 unset, 4 or 6
  std::string zone_;                    // IPv6 only
};

// An IP address and a port.
class AddrPort {
 public:
  AddrPort() noexcept = default;
  AddrPort(netip::Addr ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}

  // "1.2.3.4:80" or "[2001:db8::1%eth0]:80"; an IPv6 address needs brackets,
  // an IPv4 one must not have them.
  static Result<AddrPort> Parse(std::string_view s);

  const netip::Addr& Addr() const noexcept { return ip_; }
  std::uint16_t Port() const noexcept { return port_; }
  bool IsValid() const noexcept { return ip_.IsValid(); }
  // "1.2.3.4:80", "[::1]:53"; an unset address gives "invalid AddrPort".
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) noexcept = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) noexcept {
    if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
    return a.port_ <=> b.port_;
  }
  std::size_t Hash() const noexcept;

 private:
  netip::Addr ip_;
  std::uint16_t port_ = 0;
};

// An IP network: an address and a prefix length. Never carries a zone.
class Prefix {
 public:
  Prefix() noexcept = default;  // invalid
  // Invalid when the address is unset or bits is outside 0..BitLen.
  Prefix(netip::Addr ip, int bits);

  // "10.0.0.0/8", "2001:db8::/32"; the address is kept as written (see Masked).
  static Result<Prefix> Parse(std::string_view s);

  const netip::Addr& Addr() const noexcept { return ip_; }
  // -1 when invalid.
  int Bits() const noexcept { return bits_; }
  bool IsValid() const noexcept { return bits_ >= 0; }
  // Same family, no zone, and the first Bits() bits equal. A v4 prefix does
  // not contain IPv4-mapped IPv6 addresses (unmap them first).
  bool Contains(const netip::Addr& ip) const noexcept;
  // The prefix with the host bits cleared; invalid stays invalid.
  Prefix Masked() const;
  // "10.0.0.0/8"; an invalid prefix gives "invalid Prefix".
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) noexcept = default;
  std::size_t Hash() const noexcept;

 private:
  netip::Addr ip_;
  int bits_ = -1;
};

}  // namespace drovane::netip

template <>
struct std::hash<drovane::netip::Addr> {
  std::size_t operator()(const drovane::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<drovane::netip::AddrPort> {
  std::size_t operator()(const drovane::netip::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<drovane::netip::Prefix> {
  std::size_t operator()(const drovane::netip::Prefix& p) const noexcept { return p.Hash(); }
};

template <>
struct fmt::formatter<drovane::netip::Addr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::netip::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<drovane::netip::AddrPort> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::netip::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<drovane::netip::Prefix> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::netip::Prefix& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
