/*
 * Checks the offset clock against the system clock: each reading of Now is bracketed by two system
 * readings, so no fixed time is needed. The offset is shared by the whole process, so the fixture
 * returns it to zero after each test.
 */
#include "ntp/time.h"

#include <gtest/gtest.h>

namespace drovane::ntp {
namespace {

using namespace std::chrono_literals;

class NtpClockTest : public testing::Test {
 protected:
  void TearDown() override { SetOffset(0ns); }
};

TEST_F(NtpClockTest, StartsAtZeroAndNowIsTheSystemTime) {
  EXPECT_EQ(GetOffset(), 0ns);
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(NtpClockTest, NowFollowsTheStoredOffsetInBothDirections) {
  for (auto offset : {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(-90min), std::chrono::nanoseconds(1500ns)}) {
    SetOffset(offset);
    EXPECT_EQ(GetOffset(), offset);
    const auto before = std::chrono::system_clock::now();
    const auto now = Now();
    const auto after = std::chrono::system_clock::now();
    // With -90min both bounds move back 5400 s, so an offset applied with the wrong sign falls
    // outside them.
    EXPECT_LE(before + offset, now);
    EXPECT_LE(now, after + offset);
  }
  SetOffset(0ns);
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace drovane::ntp
