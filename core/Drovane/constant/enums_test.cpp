/*
 * Pins the text, number, JSON form and parse result of the enumerations, so a moved or renamed
 * value shows up here before it reaches stored data. A shared template walks the tables that start
 * at zero and have no gaps, taking a name's place in the list as its number. AddrType and
 * DNSPrefer use loops of their own. The parse tests put a known value in the target first, then
 * check that success replaces it and that a reported error leaves it alone.
 */
#include "constant/enums.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace drovane::constant {
namespace {

// Checks every row of a name table, the fallback on both sides of it, and
// that fmt prints the same text.
template <typename E>
void ExpectNames(const std::vector<std::string_view>& names, std::string_view fallback) {
  // The index is cast to the enumeration, so the list must follow declaration order; a value
  // inserted in the middle makes every shifted row that changed its name fail.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto v = static_cast<E>(i);
    EXPECT_EQ(String(v), names[i]) << "value " << i;
    EXPECT_EQ(fmt::format("{}", v), names[i]);
  }
  // The first number past the list: with NetWork's three names this is 3 and must give "invalid".
  // A value added to the enumeration and its texts but not to the list fails here.
  EXPECT_EQ(String(static_cast<E>(names.size())), fallback);
  // Checks the lower side too, since the underlying type is int and a lookup testing only a signed
  // upper bound would accept -1.
  EXPECT_EQ(String(static_cast<E>(-1)), fallback);
  EXPECT_EQ(String(static_cast<E>(1000)), fallback);
  // Width and alignment must work because the formatter inherits its parsing from the string_view
  // one: "Unknown" is padded with two leading spaces to nine columns.
  EXPECT_EQ(fmt::format("{:>9}", static_cast<E>(names.size())), fmt::format("{:>9}", fallback));
}

TEST(AdapterType, Names) {
  ExpectNames<AdapterType>(
      {"Direct",     "Reject",    "RejectDrop", "Compatible",  "Pass",     "PassRule",  "Dns",
       "Relay",      "Selector",  "Fallback",   "URLTest",     "LoadBalance", "Shadowsocks", "ShadowsocksR",
       "Snell",      "Socks5",    "Http",       "Vmess",       "Vless",    "Trojan",    "Hysteria",
       "Hysteria2",  "WireGuard", "Tuic",       "Ssh",         "Mieru",    "AnyTLS",    "Sudoku",
       "Masque",     "TrustTunnel", "OpenVPN",  "Tailscale",   "GostRelay"},
      "Unknown");
  // Literal numbers catch what the list cannot: a kind inserted before Pass together with its name
  // would still satisfy the walk above, but would move Pass from 4 to 5.
  EXPECT_EQ(static_cast<int>(AdapterType::Pass), 4);
  EXPECT_EQ(static_cast<int>(AdapterType::PassRule), 5);
  EXPECT_EQ(static_cast<int>(AdapterType::GostRelay), 32);
  // The 33 names take 0 to 32, so 33 is the first free number. Adding a kind at the end means
  // updating this line as well as the list.
  EXPECT_EQ(String(static_cast<AdapterType>(33)), "Unknown");
  EXPECT_EQ(nlohmann::json(AdapterType::URLTest), "URLTest");
}

TEST(Type, NamesAndJson) {
  ExpectNames<Type>({"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess", "Vless", "Redir",
                     "TProxy", "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku",
                     "TrustTunnel", "Inner"},
                    "Unknown");
  EXPECT_EQ(String(static_cast<Type>(20)), "Unknown");
  // The dump includes the quotes, which proves a JSON string; without its own to_json the library
  // would write an enumeration as its number.
  EXPECT_EQ(nlohmann::json(Type::Socks5).dump(), R"("Socks5")");
  // The header declares separate overloads for the two JSON document types, so each needs its own
  // check.
  EXPECT_EQ(nlohmann::ordered_json(Type::Inner).dump(), R"("Inner")");
  EXPECT_EQ(nlohmann::json(static_cast<Type>(99)).dump(), R"("Unknown")");
}

TEST(Type, Parse) {
  // Covers all twenty kinds. Parsing does not simply reverse String: Socks5 is written as "Socks5"
  // but read only as "SOCKS5".
  const std::pair<const char*, Type> good[] = {
      {"HTTP", Type::HTTP},           {"HTTPS", Type::HTTPS},        {"SOCKS4", Type::Socks4},
      {"SOCKS5", Type::Socks5},       {"SHADOWSOCKS", Type::ShadowSocks}, {"SNELL", Type::Snell},
      {"VMESS", Type::Vmess},         {"VLESS", Type::Vless},        {"REDIR", Type::Redir},
      {"TPROXY", Type::TProxy},       {"TROJAN", Type::Trojan},      {"TUNNEL", Type::Tunnel},
      {"TUN", Type::Tun},             {"TUIC", Type::Tuic},          {"HYSTERIA2", Type::Hysteria2},
      {"ANYTLS", Type::AnyTLS},       {"MIERU", Type::Mieru},        {"SUDOKU", Type::Sudoku},
      {"TRUSTTUNNEL", Type::TrustTunnel}, {"INNER", Type::Inner},
  };
  for (const auto& [in, want] : good) {
    auto r = ParseType(in);
    // Has to be an ASSERT, because the next line dereferences the result and a failed parse holds
    // no value.
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // Exact texts only: no case folding, no trimming, the name text of a mixed-case kind is not accepted.
  for (const char* in : {"socks5", "Socks5", " HTTP", "HTTP ", "", "UNKNOWN", "ShadowSocks"}) {
    auto r = ParseType(in);
    ASSERT_FALSE(r.has_value()) << in;
    // The message repeats the input untouched, so " HTTP" keeps its leading space and the empty
    // text leaves the message ending in a space.
    EXPECT_EQ(r.error().text(), fmt::format("unknown type: {}", in));
  }
}

TEST(RuleType, Names) {
  ExpectNames<RuleType>(
      {"Domain",      "DomainSuffix", "DomainKeyword",    "DomainRegex",      "DomainWildcard",
       "GeoSite",     "GeoIP",        "SrcGeoIP",         "IPASN",            "SrcIPASN",
       "IPCIDR",      "SrcIPCIDR",    "IPSuffix",         "SrcIPSuffix",      "SrcPort",
       "DstPort",     "InPort",       "DSCP",             "InUser",           "InName",
       "InType",      "ProcessName",  "ProcessPath",      "ProcessNameRegex", "ProcessPathRegex",
       "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet", "Network",    "Uid",
       "SubRules",    "Match",        "AND",              "OR",               "NOT"},
      "Unknown");
  // Fixes a number near the end of the table, so an insertion anywhere before SubRules is noticed
  // even when the name list was changed to match.
  EXPECT_EQ(static_cast<int>(RuleType::SubRules), 30);
  EXPECT_EQ(String(static_cast<RuleType>(35)), "Unknown");
}

TEST(NetWork, NamesAndJson) {
  ExpectNames<NetWork>({"tcp", "udp", "all"}, "invalid");
  EXPECT_EQ(nlohmann::json(NetWork::UDP).dump(), R"("udp")");
  EXPECT_EQ(nlohmann::ordered_json(static_cast<NetWork>(3)).dump(), R"("invalid")");
}

TEST(AddrType, Names) {
  // The numbers start at 1 and skip 2, so the positional helper does not fit. The rows cover the
  // gap, both neighbours of the range and the largest value one byte can hold.
  const std::pair<int, const char*> cases[] = {
      {0, "Unknown"}, {1, "IPv4"}, {2, "Unknown"}, {3, "DomainName"}, {4, "IPv6"}, {5, "Unknown"}, {255, "Unknown"},
  };
  for (const auto& [n, want] : cases) {
    const auto v = static_cast<AddrType>(n);
    EXPECT_EQ(String(v), want) << n;
    EXPECT_EQ(fmt::format("{}", v), want);
  }
  // Checked at compile time: a wider underlying type breaks the build rather than a test run.
  static_assert(sizeof(AddrType) == 1);
}

TEST(DNSMode, NamesParseAndJson) {
  ExpectNames<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  EXPECT_EQ(nlohmann::json(DNSMode::Hosts).dump(), R"("hosts")");
  EXPECT_EQ(MarshalText(DNSMode::FakeIP), "fake-ip");
  EXPECT_EQ(MarshalText(static_cast<DNSMode>(7)), "unknown");

  const std::pair<const char*, DNSMode> good[] = {
      {"normal", DNSMode::Normal}, {"fake-ip", DNSMode::FakeIP}, {"Fake-IP", DNSMode::FakeIP},
      {"REDIR-HOST", DNSMode::RedirHost}, {"NorMal", DNSMode::Normal},
  };
  for (const auto& [in, want] : good) {
    // No accepted text yields Hosts, so a parse that reports success without assigning the target
    // fails the comparison below.
    DNSMode v = DNSMode::Hosts;
    // An Error tests true when it carries a failure, so EXPECT_FALSE here means the parse
    // succeeded.
    EXPECT_FALSE(UnmarshalText(v, in)) << in;
    EXPECT_EQ(v, want) << in;
  }
  // Hosts is written but not read back; failure leaves the target alone.
  for (const char* in : {"hosts", "", "fakeip", " normal", "unknown"}) {
    // RedirHost is not the zero value, so a parser that reset the target to Normal on failure
    // would be caught as well.
    DNSMode v = DNSMode::RedirHost;
    Error e = UnmarshalText(v, in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e.text(), "invalid mode");
    EXPECT_EQ(v, DNSMode::RedirHost);
  }
}

TEST(DNSPrefer, NamesParseAndJson) {
  const std::vector<std::string_view> names = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(String(static_cast<DNSPrefer>(i)), names[i]);
  // No separate fallback text: every other number is "dual".
  for (int n : {-1, 5, 9, 1000}) {
    EXPECT_EQ(String(static_cast<DNSPrefer>(n)), "dual") << n;
    EXPECT_EQ(MarshalText(static_cast<DNSPrefer>(n)), "dual");
  }
  EXPECT_EQ(nlohmann::json(static_cast<DNSPrefer>(9)).dump(), R"("dual")");
  EXPECT_EQ(nlohmann::json(DNSPrefer::IPv6Prefer).dump(), R"("ipv6-prefer")");

  const std::pair<const char*, DNSPrefer> cases[] = {
      {"dual", DNSPrefer::DualStack},   {"ipv4", DNSPrefer::IPv4Only},        {"IPv4", DNSPrefer::IPv4Only},
      {"IPV6", DNSPrefer::IPv6Only},    {"ipv4-prefer", DNSPrefer::IPv4Prefer}, {"IPv6-Prefer", DNSPrefer::IPv6Prefer},
      {"banana", DNSPrefer::DualStack}, {"", DNSPrefer::DualStack},         {"ipv4 ", DNSPrefer::DualStack},
  };
  for (const auto& [in, want] : cases) {
    // Unknown text must overwrite the target, not keep it: "banana" turns IPv6Only into DualStack
    // without an error. "ipv4 " does the same, since spaces are not trimmed.
    DNSPrefer v = DNSPrefer::IPv6Only;
    EXPECT_FALSE(UnmarshalText(v, in)) << in;
    EXPECT_EQ(v, want) << in;
  }
}

TEST(FilterMode, NamesParseAndJson) {
  ExpectNames<FilterMode>({"blacklist", "whitelist", "rule"}, "unknown");
  EXPECT_EQ(nlohmann::json(FilterMode::WhiteList).dump(), R"("whitelist")");
  const std::pair<const char*, FilterMode> good[] = {
      {"blacklist", FilterMode::BlackList}, {"WhiteList", FilterMode::WhiteList}, {"RULE", FilterMode::Rule}};
  for (const auto& [in, want] : good) {
    FilterMode v = FilterMode::Rule;
    EXPECT_FALSE(UnmarshalText(v, in)) << in;
    EXPECT_EQ(v, want);
  }
  for (const char* in : {"", "black-list", "unknown"}) {
    // Starts from a value other than zero, so both a stray assignment and a reset to BlackList
    // would show.
    FilterMode v = FilterMode::WhiteList;
    Error e = UnmarshalText(v, in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e.text(), "invalid mode");
    EXPECT_EQ(v, FilterMode::WhiteList);
  }
}

TEST(TUNStack, NamesParseAndJson) {
  // These names are mixed case, unlike the lower-case texts of the DNS and filter enumerations,
  // and they are what JSON and MarshalText write.
  ExpectNames<TUNStack>({"gVisor", "System", "Mixed"}, "unknown");
  EXPECT_EQ(nlohmann::json(TUNStack::GVisor).dump(), R"("gVisor")");
  EXPECT_EQ(MarshalText(TUNStack::Mixed), "Mixed");
  const std::pair<const char*, TUNStack> good[] = {
      {"GVISOR", TUNStack::GVisor}, {"gvisor", TUNStack::GVisor}, {"gVisor", TUNStack::GVisor},
      {"system", TUNStack::System}, {"SyStEm", TUNStack::System}, {"MIXED", TUNStack::Mixed}};
  for (const auto& [in, want] : good) {
    TUNStack v = TUNStack::Mixed;
    EXPECT_FALSE(UnmarshalText(v, in)) << in;
    EXPECT_EQ(v, want);
  }
  // Read in any case, written back in the mixed-case name.
  TUNStack v = TUNStack::Mixed;
  ASSERT_FALSE(UnmarshalText(v, "GVISOR"));
  EXPECT_EQ(MarshalText(v), "gVisor");
  for (const char* in : {"", "lwip", "g visor", "unknown"}) {
    TUNStack w = TUNStack::System;
    Error e = UnmarshalText(w, in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e.text(), "invalid tun stack");
    EXPECT_EQ(w, TUNStack::System);
  }
}

TEST(HTTPVersion, Texts) {
  EXPECT_EQ(HTTPVersion11, "http/1.1");
  EXPECT_EQ(HTTPVersion2, "h2");
  EXPECT_EQ(HTTPVersion3, "h3");
  // Direct initialisation is required, because std::string converts from a string_view only
  // explicitly.
  const HTTPVersion v(HTTPVersion2);
  EXPECT_EQ(v, "h2");
}

}  // namespace
}  // namespace drovane::constant
