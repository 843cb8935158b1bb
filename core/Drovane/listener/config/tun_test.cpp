/*
 * Checks the sort order, the comparison and the JSON form of the TUN settings record. The
 * comparison cases sort both records before comparing them, since that is how two differently
 * written lists become equal.
 */
#include "listener/config/tun.h"

#include <functional>

#include "common/structure/fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovane::listener_config {
namespace {

// Calling value() on the parse result makes a mistyped prefix fail the test at once.
netip::Prefix P(const char* s) { return netip::Prefix::Parse(s).value(); }
netip::Addr A(const char* s) { return netip::Addr::MustParse(s); }

TEST(TunSettings, SortOrdersPrefixesByFamilyThenLengthThenAddress) {
  Tun t;
  // The input breaks every rule of the order: IPv6 stands first, /16 precedes /8, and the lowest
  // address has the longest IPv4 prefix, so sorting by address alone would fail.
  t.RouteAddress = {P("fd00::/8"), P("10.0.0.0/16"), P("10.0.0.0/8"), P("1.2.3.0/24")};
  t.Sort();
  EXPECT_EQ(t.RouteAddress, (std::vector{P("10.0.0.0/8"), P("10.0.0.0/16"), P("1.2.3.0/24"), P("fd00::/8")}));
}

TEST(TunSettings, SortedRecordsCompare) {
  struct Case {
    const char* what;
    // Each callback edits its own default record; an empty one leaves the defaults to compare
    // against.
    std::function<void(Tun&)> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"hijack order", [](Tun& t) { t.DNSHijack = {"0.0.0.0:53", "10.0.0.1:53"}; },
       [](Tun& t) { t.DNSHijack = {"10.0.0.1:53", "0.0.0.0:53"}; }, true},
      {"route order", [](Tun& t) { t.RouteAddress = {P("10.0.0.0/8"), P("fd00::/8")}; },
       [](Tun& t) { t.RouteAddress = {P("fd00::/8"), P("10.0.0.0/8")}; }, true},
      {"uid order", [](Tun& t) { t.IncludeUID = {1000, 7}; }, [](Tun& t) { t.IncludeUID = {7, 1000}; }, true},
      {"loopback order", [](Tun& t) { t.LoopbackAddress = {A("10.7.0.1"), A("10.7.0.2")}; },
       [](Tun& t) { t.LoopbackAddress = {A("10.7.0.2"), A("10.7.0.1")}; }, false},
      {"mtu 0 against 9000", [](Tun&) {}, [](Tun& t) { t.MTU = 9000; }, false},
      {"stack", [](Tun&) {}, [](Tun& t) { t.Stack = constant::TUNStack::System; }, false},
      {"last field", [](Tun&) {}, [](Tun& t) { t.Sendmsgx = true; }, false},
      // A change confined to the port exclusions must reach the device too.
      {"exclude-src-port", [](Tun&) {}, [](Tun& t) { t.ExcludeSrcPort = {22}; }, false},
      {"exclude-dst-port-range", [](Tun&) {}, [](Tun& t) { t.ExcludeDstPortRange = {"1000:2000"}; }, false},
      {"exclude-src-port-range", [](Tun&) {}, [](Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; }, false},
      {"exclude-dst-port order", [](Tun& t) { t.ExcludeDstPort = {80, 443}; },
       [](Tun& t) { t.ExcludeDstPort = {443, 80}; }, false},
      {"same port exclusions", [](Tun& t) { t.ExcludeDstPort = {80, 443}; },
       [](Tun& t) { t.ExcludeDstPort = {80, 443}; }, true},
  };
  for (const auto& c : cases) {
    Tun a, b;
    c.a(a);
    c.b(b);
    a.Sort();
    b.Sort();
    EXPECT_EQ(a.Equal(b), c.equal) << c.what;
    // The reverse call checks that the comparison is symmetric.
    EXPECT_EQ(b.Equal(a), c.equal) << c.what;
  }
}

TEST(TunSettings, JsonFormWritesTheFixedKeysAlways) {
  Tun t;
  const auto j = structure::Encode(t, "json");
  // Comparing the whole text pins down the key order as well as the absence of keys with zero
  // values.
  EXPECT_EQ(j.dump(),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
  // Once set to non-zero values, the omitempty keys must appear.
  t.MTU = 1500;
  t.Inet4Address = {P("198.18.0.1/30")};
  const auto k = structure::Encode(t, "json");
  EXPECT_EQ(k.at("mtu"), 1500);
  EXPECT_EQ(k.at("inet4-address").dump(), R"(["198.18.0.1/30"])");
}

}  // namespace
}  // namespace drovane::listener_config
