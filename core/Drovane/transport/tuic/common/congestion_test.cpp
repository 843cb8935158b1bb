#include "transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "testing/congestion_link.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace drovane::transport::tuic::common {
namespace congestion_selection_test {

TEST(SetCongestionController, TheTableOfNamesWindowsAndProfiles) {
  struct Case {
    const char* name;
    std::int64_t cwnd, p;
    const char* kind;  // "cubic", "reno", "v1", "v2"
    std::int64_t initial, max;
  };
  for (Case c : {Case{"cubic", 100, 1280, "cubic", 40'960, 25'600'000},  // cwnd is not used
                 Case{"new_reno", 0, 1350, "reno", 43'200, 27'000'000},
                 Case{"bbr_quorn_v1", 0, 1280, "v1", 40'960, 12'800'000},
                 Case{"bbr_quorn_v1", 0, 1350, "v1", 40'960, 12'800'000},  // 1,280-byte units whatever P
                 Case{"bbr_quorn_v1", 10, 1350, "v1", 12'800, 12'800'000},
                 Case{"bbr", 0, 1350, "v2", 43'200, 27'000'000}, Case{"bbr_quorn_v2", 0, 1350, "v2", 43'200, 27'000'000},
                 Case{"bbr", 64, 1280, "v2", 81'920, 25'600'000},
                 // A negative window is the default; W x P never beyond the maximum.
                 Case{"bbr", -5, 1280, "v2", 40'960, 25'600'000},
                 Case{"bbr", std::int64_t{1} << 60, 1280, "v2", 25'600'000, 25'600'000},
                 Case{"bbr_quorn_v1", 1'000'000, 1280, "v1", 12'800'000, 12'800'000}}) {
    auto cc = NewCongestionController(c.name, c.cwnd, "standard", c.p);
    ASSERT_TRUE(cc) << c.name;
    const std::string_view kind = c.kind;
    EXPECT_EQ(cc->GetCongestionWindow(), c.initial) << c.name << " " << c.cwnd << " " << c.p;
    if (kind == "cubic" || kind == "reno") {
      auto* s = dynamic_cast<congestion::cubicSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->reno, kind == "reno");
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->initialMaxCongestionWindow, c.max);
    } else if (kind == "v1") {
      auto* s = dynamic_cast<congestion::bbrSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->recovery.window, c.max);
    } else {
      auto* s = dynamic_cast<congestion_v2::bbrSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->maxCongestionWindow, c.max) << c.name;
      EXPECT_EQ(s->Info().name, c.name);
    }
  }
}

TEST(SetCongestionController, OtherNamesInstallNothing) {
  for (const char* name : {"", "Cubic", "CUBIC", "cubic ", " bbr", "BBR", "bbr_quorn_v3", "bbr_quorn_v", "newreno",
                           "new-reno", "brutal", "reno"}) {
    EXPECT_EQ(NewCongestionController(name, 0, "", 1280), nullptr) << "'" << name << "'";
  }
}

TEST(SetCongestionController, TheProfileReachesOnlyBbrV2) {
  auto v2 = NewCongestionController("bbr", 0, "aggressive", 1280);
  EXPECT_DOUBLE_EQ(dynamic_cast<congestion_v2::bbrSender&>(*v2).highGain, 3.0);
  auto odd = NewCongestionController("bbr_quorn_v2", 0, "Conservative", 1280);
  EXPECT_DOUBLE_EQ(dynamic_cast<congestion_v2::bbrSender&>(*odd).highGain, 2.885);
  // Other controllers take a profile and ignore it.
  for (const char* name : {"cubic", "new_reno", "bbr_quorn_v1"}) {
    EXPECT_TRUE(NewCongestionController(name, 0, "aggressive", 1280)) << name;
  }
}

// End to end over loopback: a download through a rate-limited, delaying,
// lossy relay with each controller on the sending side; the bytes arrive
// exactly and the connection reports the controller and the modes it went
// through. 2 MiB is enough for every mode on an idle machine, not on a
// loaded one: a sender starved of CPU sends a pacer's burst per wake-up and
// leaves its window unused, so BBR counts its rounds as application-limited
// and rightly stays in Startup (BbrV2.AStarvedSenderStaysInStartupUntil-
// ItRunsAgain). The download lasts until the modes were seen, within the
// time limit.
TEST(SetCongestionController, EachControllerCarriesADownloadByteExact) {
  kalvento::testing::Impairment down;
  down.delay = std::chrono::milliseconds(10);
  down.rate = 2'500'000;  // 20 Mbit/s
  down.loss = 0.01;
  down.queue_limit = 100'000;
  kalvento::testing::Impairment up;
  up.delay = std::chrono::milliseconds(10);
  struct Case {
    const char* name;
    std::vector<std::string> modes;  // each seen at some point
  };
  for (const Case& c : {Case{"cubic", {"slow_start", "congestion_avoidance"}},
                        Case{"new_reno", {"slow_start", "congestion_avoidance"}},
                        Case{"bbr_quorn_v1", {"startup", "probe_bw"}}, Case{"bbr", {"startup", "probe_bw"}},
                        Case{"bbr_quorn_v2", {"startup", "probe_bw"}}, Case{"Cubic", {}}}) {
    const std::string name = c.name;
    kalvento::testing::DownloadOptions opt;
    opt.until_modes = {c.modes.begin(), c.modes.end()};
    const auto o = kalvento::testing::DownloadOverLink(nullptr, down, up, 2 * 1024 * 1024, [&] {
      return std::unique_ptr<platform::quic::CongestionControl>(NewCongestionController(name, 0, "standard", 1280));
    }, opt);
    EXPECT_TRUE(o.ok) << c.name << ": " << o.bytes << " bytes";
    // An unknown name keeps the transport's own controller.
    EXPECT_EQ(o.name, name == "Cubic" ? "default" : name);
    for (const auto& m : c.modes) EXPECT_TRUE(o.modes.count(m)) << c.name << " never in " << m;
  }
  // Brutal, as the Hysteria client installs it, at 2,000,000 bytes per second.
  const auto b = kalvento::testing::DownloadOverLink(nullptr, down, up, 2 * 1024 * 1024, [] {
    return std::unique_ptr<platform::quic::CongestionControl>(hysteria::congestion::NewBrutalSender(2'000'000));
  });
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.name, "brutal");
}

}  // namespace congestion_selection_test
}  // namespace drovane::transport::tuic::common
