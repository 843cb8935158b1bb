/*
 * Checks how NewHysteria2 judges and translates its options, without dialing a server. One test
 * breaks a valid option set in one way per case and compares the error text; the other compares
 * the settings handed to the client. Both start from Opt(), so a case states only what it changes.
 */
#include "adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"

namespace drovane::outbound {
namespace {

// Valid as it stands, so an error in a case comes from that case's own change.
Hysteria2Option Opt() {
  Hysteria2Option o;
  o.Name = "hy2";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Password = "pw";
  return o;
}

TEST(Hysteria2Option, ConstructionErrorsInOrder) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the valid options; cases do not affect each other.
    std::function<void(Hysteria2Option&)> set;
    std::string err;
  };
  // Some cases set two things to pin the order of checks: gecko without a password must report the
  // password, and realm with ports must report the conflict. The bad hop interval needs ports, as
  // it is not parsed otherwise.
  const Case cases[] = {
      {"capital S", [](auto& o) { o.Obfs = "Salamander", o.ObfsPassword = "secret"; }, "unknown obfs type: Salamander"},
      {"password before type", [](auto& o) { o.Obfs = "gecko"; }, "missing obfs password"},
      {"gecko 600/500", [](auto& o) { o.Obfs = "gecko", o.ObfsPassword = "p", o.ObfsMinPacketSize = 600, o.ObfsMaxPacketSize = 500; },
       "gecko: invalid packet size range"},
      {"gecko 4000", [](auto& o) { o.Obfs = "gecko", o.ObfsPassword = "p", o.ObfsMaxPacketSize = 4000; },
       "gecko: invalid packet size range"},
      {"no port", [](auto& o) { o.Port = 0; }, "invalid port"},
      {"bad hop", [](auto& o) { o.Ports = "20000-20010", o.HopInterval = "x"; }, "invalid range: x"},
      {"realm and hopping", [](auto& o) { o.Ports = "20000", o.RealmOpts.Enable = true; },
       "realm and port hopping are mutually exclusive"},
      {"realm", [](auto& o) { o.RealmOpts.Enable = true; }, "hysteria2 realm is not available in this build"},
      {"ech", [](auto& o) { o.ECHOpts.Enable = true, o.ECHOpts.Config = ""; }, "ECH over QUIC is not available in this build"},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    c.set(o);
    auto h = NewHysteria2(o);
    // Asserted before error() is read, which is meaningful only on failure.
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error().text(), c.err) << c.what;
  }
}

TEST(Hysteria2Option, SettingsGivenToTheClient) {
  struct Case {
    std::string up, ports, hop;
    std::uint64_t tx;
    std::string portList;
    int hopMin, hopMax;
  };
  // Row one: 100 Mbit/s is 100 * 125,000 = 12,500,000 bytes per second. Row three: lower-case
  // "mbps" reads as 0 without failing, the doubled port stays doubled, and 3 seconds is raised to
  // 5. Row four: "MBps" counts bytes, and the reversed range 60-10 is put in order.
  const Case cases[] = {
      {"100", "", "", 12'500'000, "", 30, 30},
      {"100 Mbps", "20000-20010", "", 12'500'000, "20000,20001,20002,20003,20004,20005,20006,20007,20008,20009,20010", 30, 30},
      {"100 mbps", "443,443", "3", 0, "443,443", 5, 5},
      {"50 MBps", "443", "60-10", 50'000'000, "443", 10, 60},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    o.Up = c.up;
    o.Ports = c.ports;
    o.HopInterval = c.hop;
    // Shows that hopping ports alone are enough and no single port is needed.
    if (!c.ports.empty()) o.Port = 0;
    auto h = NewHysteria2(o);
    ASSERT_TRUE(h) << h.error().text();
    const auto& s = (*h)->Settings();
    EXPECT_EQ(s.BandwidthTx, c.tx) << c.up;
    EXPECT_EQ(s.ServerPorts, c.portList);
    EXPECT_EQ(s.HopIntervalMin.count(), c.hopMin) << c.hop;
    EXPECT_EQ(s.HopIntervalMax.count(), c.hopMax) << c.hop;
    // Neither the MTU nor ALPN is set in any case, so these two are the defaults.
    EXPECT_EQ(s.UDPMTU, 1197u);
    EXPECT_EQ(s.QUIC.tls.alpn, std::vector<std::string>{"h3"});
    (void)(*h)->Close();
  }
  // An IPv6 server must gain brackets, or its last group could not be told from the port.
  auto o = Opt();
  o.Server = "::1";
  auto h = NewHysteria2(o);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Settings().ServerAddr, "[::1]:443");
}

}  // namespace
}  // namespace drovane::outbound
