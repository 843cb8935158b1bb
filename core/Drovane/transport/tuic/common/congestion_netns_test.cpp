// Each controller over a veth between two namespaces, rate-limited by tbf,
// with delay and loss from the relay in front of the server.

#include <gtest/gtest.h>

#include "testing/congestion_link.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/congestion.h"

namespace drovane::transport::tuic::common {
namespace {

TEST(CongestionOverNetns, EachNameCarriesADownloadAtTwentyAndAHundredMbit) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("tc");
  for (int mbit : {20, 100}) {
    std::string error;
    auto link = kalvento::testing::NetnsLink::Create(mbit, &error);
    ASSERT_NE(link, nullptr) << error;
    kalvento::testing::Impairment down, up;
    down.delay = up.delay = std::chrono::milliseconds(10);
    // Loss-based controllers over 1 % loss carry a few Mbit/s whatever the link.
    down.loss = mbit == 20 ? 0.01 : 0.001;
    for (const char* name : {"cubic", "new_reno", "bbr_quorn_v1", "bbr", "bbr_quorn_v2"}) {
      const std::string n = name;
      // Time for the modes to change: about 1 s at 20 Mbit/s, 0.6 s at 100, on an idle machine. A sender
      // starved of CPU takes longer (congestion_test.cpp), so the download lasts until the second mode.
      const std::uint64_t size = mbit == 20 ? 2'500'000 : 8'000'000;
      kalvento::testing::DownloadOptions opt;
      opt.until_modes = n.starts_with("bbr") ? std::set<std::string>{"startup", "probe_bw"}
                                             : std::set<std::string>{"slow_start", "congestion_avoidance"};
      const auto o = kalvento::testing::DownloadOverLink(link.get(), down, up, size, [&] {
        return std::unique_ptr<platform::quic::CongestionControl>(NewCongestionController(n, 0, "standard", 1280));
      }, opt);
      EXPECT_TRUE(o.ok) << name << " at " << mbit << " Mbit: " << o.bytes << " bytes";
      EXPECT_EQ(o.name, n);
      std::string modes;
      for (const auto& m : o.modes) modes += m + " ";
      EXPECT_GE(o.modes.size(), 2u) << name << " at " << mbit << " Mbit stayed in one mode: " << modes << o.seconds
                                    << " s, " << o.lost << " lost";
      // No more than the link carries.
      EXPECT_LT(static_cast<double>(o.bytes) * 8 / o.seconds, mbit * 1.05e6) << name;
    }
    const auto b = kalvento::testing::DownloadOverLink(link.get(), down, up, 4 * 1024 * 1024, [&] {
      return std::unique_ptr<platform::quic::CongestionControl>(
          hysteria::congestion::NewBrutalSender(static_cast<std::uint64_t>(mbit) * 1'000'000 / 8 / 2));
    });
    EXPECT_TRUE(b.ok) << "brutal at " << mbit;
    EXPECT_EQ(b.name, "brutal");
  }
}

}  // namespace
}  // namespace drovane::transport::tuic::common
