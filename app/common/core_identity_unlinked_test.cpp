// A program linked without the core's digest (this test binary) knows no core
// and accepts none.
#include <gtest/gtest.h>

#include "common/single_instance.h"

namespace kalvento {
namespace {

TEST(CoreIdentity, AProgramWithoutTheDigestAcceptsNoCore) {
  EXPECT_TRUE(expectedCoreDigest().isEmpty());
  EXPECT_FALSE(isCoreBuildCompatible(QString(64, QLatin1Char('a'))));
  EXPECT_FALSE(isCoreBuildCompatible(QString()));
}

}  // namespace
}  // namespace kalvento
