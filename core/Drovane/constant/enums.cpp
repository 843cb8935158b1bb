/*
 * Turns the engine's enums into names and, for some of them, configuration text back into values.
 * Most conversions use the enumerator's number as an index into a name table, so the order of each
 * table has to follow the enum's declaration. The JSON writers go through String and therefore
 * share its fallback for numbers outside the table. The parsers differ in how strict they are:
 * some ignore ASCII case, one needs the exact spelling, and one accepts unknown text as its
 * default.
 */
#include "constant/enums.h"

#include <array>

#include <nlohmann/json.hpp>

namespace drovane::constant {

namespace {

template <typename E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v, std::string_view fallback) noexcept {
  // Widening to a signed type first lets one test catch negative numbers as well as those past the
  // end. With the three network names, 2 gives "all" and 3 gives the fallback. The views returned
  // point at string literals, so callers may keep them.
  const auto i = static_cast<long long>(v);
  if (i < 0 || i >= static_cast<long long>(N)) return fallback;
  return names[static_cast<std::size_t>(i)];
}

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Position is the enumerator's number. A new enumerator needs its name at the same position and a
// larger array size: with the size raised but no name added, the last entry would be an empty
// string rather than the fallback.
constexpr std::array<std::string_view, 33> kAdapterNames = {
    "Direct",      "Reject",    "RejectDrop", "Compatible", "Pass",      "PassRule",    "Dns",
    "Relay",       "Selector",  "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR",
    "Snell",       "Socks5",    "Http",       "Vmess",      "Vless",     "Trojan",      "Hysteria",
    "Hysteria2",   "WireGuard", "Tuic",       "Ssh",        "Mieru",     "AnyTLS",      "Sudoku",
    "Masque",      "TrustTunnel", "OpenVPN",  "Tailscale",  "GostRelay",
};

constexpr std::array<std::string_view, 20> kTypeNames = {
    "HTTP",  "HTTPS", "Socks4",    "Socks5", "ShadowSocks", "Snell",  "Vmess",  "Vless",       "Redir", "TProxy",
    "Trojan", "Tunnel", "Tun",     "Tuic",   "Hysteria2",   "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "Inner",
};

// The spellings ParseType accepts, in the same order as kTypeNames; the two tables have to change
// together.
constexpr std::array<std::string_view, 20> kTypeParseNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS", "VLESS",  "REDIR",       "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER",
};

constexpr std::array<std::string_view, 35> kRuleNames = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
    "SubRules",         "Match",            "AND",                 "OR",                  "NOT",
};

constexpr std::array<std::string_view, 3> kNetWorkNames = {"tcp", "udp", "all"};
// Parsing compares lowered input with these entries directly, so they have to stay in lower case.
// The same goes for the preference and filter tables below.
constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeNames = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStackNames = {"gVisor", "System", "Mixed"};

}  // namespace

std::string_view String(AdapterType v) noexcept { return lookup(kAdapterNames, v, "Unknown"); }
std::string_view String(Type v) noexcept { return lookup(kTypeNames, v, "Unknown"); }
std::string_view String(RuleType v) noexcept { return lookup(kRuleNames, v, "Unknown"); }
std::string_view String(NetWork v) noexcept { return lookup(kNetWorkNames, v, "invalid"); }

// A switch instead of a table, so this name does not depend on the enumerators being numbered from
// zero without gaps. The return after it serves numbers that match no case.
std::string_view String(AddrType v) noexcept {
  switch (v) {
    case AddrType::IPv4: return "IPv4";
    case AddrType::DomainName: return "DomainName";
    case AddrType::IPv6: return "IPv6";
  }
  return "Unknown";
}

std::string_view String(DNSMode v) noexcept { return lookup(kDNSModeNames, v, "unknown"); }
// An out-of-range preference reads as "dual", the same default the parser falls back to.
std::string_view String(DNSPrefer v) noexcept { return lookup(kDNSPreferNames, v, kDNSPreferNames[0]); }
std::string_view String(FilterMode v) noexcept { return lookup(kFilterModeNames, v, "unknown"); }
std::string_view String(TUNStack v) noexcept { return lookup(kTUNStackNames, v, "unknown"); }

// On failure v keeps its earlier value. Case is ignored, so "Fake-IP" gives index 1, while "hosts"
// ends in the error.
Error UnmarshalText(DNSMode& v, std::string_view text) {
  const std::string s = lower(text);
  // Hosts (3) is written but never read back.
  for (int i = 0; i < 3; ++i) {
    if (s == kDNSModeNames[i]) {
      v = static_cast<DNSMode>(i);
      return {};
    }
  }
  return Error::New("invalid mode");
}

// Never fails: v is set to the default first and changed only by a match, so a misspelt preference
// silently becomes DualStack. The loop can skip index 0 because "dual" is that default. "IPv6" is
// lowered and matches index 2.
Error UnmarshalText(DNSPrefer& v, std::string_view text) {
  const std::string s = lower(text);
  v = DNSPrefer::DualStack;
  for (std::size_t i = 1; i < kDNSPreferNames.size(); ++i) {
    if (s == kDNSPreferNames[i]) v = static_cast<DNSPrefer>(i);
  }
  return {};
}

Error UnmarshalText(FilterMode& v, std::string_view text) {
  const std::string s = lower(text);
  for (std::size_t i = 0; i < kFilterModeNames.size(); ++i) {
    if (s == kFilterModeNames[i]) {
      v = static_cast<FilterMode>(i);
      return {};
    }
  }
  return Error::New("invalid mode");
}

Error UnmarshalText(TUNStack& v, std::string_view text) {
  const std::string s = lower(text);
  for (std::size_t i = 0; i < kTUNStackNames.size(); ++i) {
    // This table holds display names in mixed case, so both sides are lowered: "GVISOR" and
    // "gvisor" both match "gVisor".
    if (s == lower(kTUNStackNames[i])) {
      v = static_cast<TUNStack>(i);
      return {};
    }
  }
  return Error::New("invalid tun stack");
}

// Compares exactly, without folding case: "SOCKS5" gives index 3, but "Socks5", the form String
// writes, is refused. Output of String is therefore not in general valid input here.
Result<Type> ParseType(std::string_view text) {
  for (std::size_t i = 0; i < kTypeParseNames.size(); ++i) {
    if (text == kTypeParseNames[i]) return static_cast<Type>(i);
  }
  return Fail(Errorf("unknown type: {}", text));
}

// json and ordered_json are distinct types, so each enum has an overload for both. An out-of-range
// value is written as its fallback text and raises no error.
void to_json(nlohmann::json& j, AdapterType v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, AdapterType v) { j = String(v); }
void to_json(nlohmann::json& j, Type v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, Type v) { j = String(v); }
void to_json(nlohmann::json& j, RuleType v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, RuleType v) { j = String(v); }
void to_json(nlohmann::json& j, NetWork v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, NetWork v) { j = String(v); }
void to_json(nlohmann::json& j, DNSMode v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, DNSMode v) { j = String(v); }
void to_json(nlohmann::json& j, DNSPrefer v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, DNSPrefer v) { j = String(v); }
void to_json(nlohmann::json& j, FilterMode v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, FilterMode v) { j = String(v); }
void to_json(nlohmann::json& j, TUNStack v) { j = String(v); }
void to_json(nlohmann::ordered_json& j, TUNStack v) { j = String(v); }

}  // namespace drovane::constant
