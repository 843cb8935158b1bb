#pragma once

// The kernel's enumerations and their fixed text forms. The numbers are
// stored and compared elsewhere; keep every value where it is.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"

namespace drovane::constant {

// Kind of outbound; its text is the "type" of every proxy's JSON.
enum class AdapterType : int {
  Direct = 0,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
};

// Kind of inbound that produced a connection.
enum class Type : int {
  HTTP = 0,
  HTTPS,
  Socks4,
  Socks5,
  ShadowSocks,
  Snell,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tunnel,
  Tun,
  Tuic,
  Hysteria2,
  AnyTLS,
  Mieru,
  Sudoku,
  TrustTunnel,
  Inner,
};

// Kind of routing rule.
enum class RuleType : int {
  Domain = 0,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};

// Transport of a connection or flow.
enum class NetWork : int { TCP = 0, UDP = 1, All = 2 };

// Destination address kind, numbered as the SOCKS address types.
enum class AddrType : std::uint8_t { IPv4 = 1, DomainName = 3, IPv6 = 4 };

// DNS mode that produced a destination. Hosts is set only by the engine and
// is not accepted when parsing.
enum class DNSMode : int { Normal = 0, FakeIP, RedirHost, Hosts };

// Address-family preference of the resolver.
enum class DNSPrefer : int { DualStack = 0, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };

// How the fake-IP filter list is applied.
enum class FilterMode : int { BlackList = 0, WhiteList, Rule };

// Network stack of the TUN inbound.
enum class TUNStack : int { GVisor = 0, System, Mixed };

// An HTTP protocol version as named in protocol negotiation.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

// Name texts; numbers outside a table give its fallback text.
std::string_view String(AdapterType v) noexcept;  // "Unknown"
std::string_view String(Type v) noexcept;         // "Unknown"
std::string_view String(RuleType v) noexcept;     // "Unknown"
std::string_view String(NetWork v) noexcept;      // "invalid"
std::string_view String(AddrType v) noexcept;     // "Unknown"
std::string_view String(DNSMode v) noexcept;      // "unknown"
std::string_view String(DNSPrefer v) noexcept;    // "dual" for anything outside 1..4
std::string_view String(FilterMode v) noexcept;   // "unknown"
std::string_view String(TUNStack v) noexcept;     // "unknown"

// Text encoding for configuration documents: the name text.
inline std::string_view MarshalText(DNSMode v) noexcept { return String(v); }
inline std::string_view MarshalText(DNSPrefer v) noexcept { return String(v); }
inline std::string_view MarshalText(FilterMode v) noexcept { return String(v); }
inline std::string_view MarshalText(TUNStack v) noexcept { return String(v); }

// Parsing. On failure the target keeps its value.
// Lower-cases; "normal", "fake-ip", "redir-host"; else "invalid mode".
[[nodiscard]] Error UnmarshalText(DNSMode& v, std::string_view text);
// Lower-cases; an unknown text gives DualStack and no error.
[[nodiscard]] Error UnmarshalText(DNSPrefer& v, std::string_view text);
// Lower-cases; "blacklist", "whitelist", "rule"; else "invalid mode".
[[nodiscard]] Error UnmarshalText(FilterMode& v, std::string_view text);
// Case-insensitive "gvisor", "system", "mixed"; else "invalid tun stack".
[[nodiscard]] Error UnmarshalText(TUNStack& v, std::string_view text);

// The upper-case inbound names ("HTTP", "SOCKS5", "INNER", ...), exactly as
// given: callers upper-case user input first. Else "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// JSON writes the name text as a string.
void to_json(nlohmann::json& j, AdapterType v);
void to_json(nlohmann::ordered_json& j, AdapterType v);
void to_json(nlohmann::json& j, Type v);
void to_json(nlohmann::ordered_json& j, Type v);
void to_json(nlohmann::json& j, RuleType v);
void to_json(nlohmann::ordered_json& j, RuleType v);
void to_json(nlohmann::json& j, NetWork v);
void to_json(nlohmann::ordered_json& j, NetWork v);
void to_json(nlohmann::json& j, DNSMode v);
void to_json(nlohmann::ordered_json& j, DNSMode v);
void to_json(nlohmann::json& j, DNSPrefer v);
void to_json(nlohmann::ordered_json& j, DNSPrefer v);
void to_json(nlohmann::json& j, FilterMode v);
void to_json(nlohmann::ordered_json& j, FilterMode v);
void to_json(nlohmann::json& j, TUNStack v);
void to_json(nlohmann::ordered_json& j, TUNStack v);

// Formats an enumeration by its name text.
template <typename T>
struct NameFormatter : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(T v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(v), ctx);
  }
};

}  // namespace drovane::constant

template <>
struct fmt::formatter<drovane::constant::AdapterType>
    : drovane::constant::NameFormatter<drovane::constant::AdapterType> {};
template <>
struct fmt::formatter<drovane::constant::Type>
    : drovane::constant::NameFormatter<drovane::constant::Type> {};
template <>
struct fmt::formatter<drovane::constant::RuleType>
    : drovane::constant::NameFormatter<drovane::constant::RuleType> {};
template <>
struct fmt::formatter<drovane::constant::NetWork>
    : drovane::constant::NameFormatter<drovane::constant::NetWork> {};
template <>
struct fmt::formatter<drovane::constant::AddrType>
    : drovane::constant::NameFormatter<drovane::constant::AddrType> {};
template <>
struct fmt::formatter<drovane::constant::DNSMode>
    : drovane::constant::NameFormatter<drovane::constant::DNSMode> {};
template <>
struct fmt::formatter<drovane::constant::DNSPrefer>
    : drovane::constant::NameFormatter<drovane::constant::DNSPrefer> {};
template <>
struct fmt::formatter<drovane::constant::FilterMode>
    : drovane::constant::NameFormatter<drovane::constant::FilterMode> {};
template <>
struct fmt::formatter<drovane::constant::TUNStack>
    : drovane::constant::NameFormatter<drovane::constant::TUNStack> {};
