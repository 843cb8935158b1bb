/*
 * Checks computed colours against a golden JSON file and against fixed properties of single
 * colours. The golden test matches the file's role list to kRoleNames, since results are read by
 * index and expectations by name, then compares each case role by role through ChannelStep. The
 * remaining tests need no file and cover conversion to hue, chroma and tone and back, out-of-gamut
 * requests, seed alpha and the core palette's primary.
 */
#include "common/dynamic_color.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "testing/build_path.h"

namespace kalvento::color {
namespace {

// Gives the largest difference among the four 8-bit channels, alpha included. Channels become int
// before the subtraction because a quint32 difference would wrap. 0xFF102030 against 0xFF112E30
// differs by 0, 14, 1 and 0 from the lowest byte up, so the result is 14.
int ChannelStep(quint32 a, quint32 b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
  return worst;
}

// Expected values written by the reference library (testing/color_golden).
TEST(DynamicColor, EverySeedVariantAndBrightnessMatchesTheReference) {
  std::ifstream in(kalvento::testing::BuildPath(KALVENTO_APP_TEST_DATA "/color_schemes.json"));
  ASSERT_TRUE(in) << "missing golden file";
  const nlohmann::json golden = nlohmann::json::parse(in);
  ASSERT_EQ(golden["roles"].size(), kRoleCount);
  for (std::size_t i = 0; i < kRoleCount; ++i) ASSERT_EQ(golden["roles"][i].get<std::string>(), kRoleNames[i]);
  int compared = 0;
  for (const auto& c : golden["cases"]) {
    const quint32 seed = c["seed"];
    std::optional<SchemeVariant> variant;
    for (SchemeVariant v : enumValues<SchemeVariant>())
      if (enumName(v) == c["variant"].get<std::string>()) variant = v;
    // An unknown variant name leaves the optional empty, so this must stop the test before the
    // dereference below.
    ASSERT_TRUE(variant);
    const Brightness brightness = c["dark"].get<bool>() ? Brightness::dark : Brightness::light;
    const Scheme s = schemeFromSeed(seed, *variant, brightness);
    for (std::size_t i = 0; i < kRoleCount; ++i) {
      const quint32 want = c["roles"][std::string(kRoleNames[i])];
      EXPECT_LE(ChannelStep(s.colors[i], want), 1)
          << std::hex << seed << ' ' << c["variant"] << (c["dark"].get<bool>() ? " dark " : " light ")
          << kRoleNames[i] << " got " << s.colors[i] << " want " << want;
      ++compared;
    }
  }
  // Without this count, a golden file with an empty case list would pass with nothing compared.
  EXPECT_EQ(compared, 16 * 9 * 2 * static_cast<int>(kRoleCount));
}

TEST(DynamicColor, HctRoundTripsAndClampsToTheGamut) {
  for (quint32 argb : {0xFF000000u, 0xFFFFFFFFu, 0xFF6750A4u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}) {
    const Hct h = Hct::fromInt(argb);
    EXPECT_EQ(Hct::from(h.hue(), h.chroma(), h.tone()).toInt(), argb) << std::hex << argb;
  }
  // No sRGB blue reaches chroma 200: the closest one is given, at the tone asked.
  const Hct blue = Hct::from(282, 200, 50);
  EXPECT_LT(blue.chroma(), 100);
  EXPECT_NEAR(blue.tone(), 50, 0.5);
  EXPECT_EQ(argbFromLstar(50), 0xFF777777u);
  // (1.0 + 0.05) / (0.0 + 0.05) = 21, the highest WCAG ratio.
  EXPECT_NEAR(ratioOfTones(0, 100), 21.0, 1e-9);
}

TEST(DynamicColor, TheSeedsAlphaIsIgnoredAndARoleIsOpaque) {
  const Scheme translucent = schemeFromSeed(0x406750A4u, SchemeVariant::tonalSpot, Brightness::dark);
  const Scheme opaque = schemeFromSeed(0xFF6750A4u, SchemeVariant::tonalSpot, Brightness::dark);
  EXPECT_EQ(translucent.colors, opaque.colors);
  for (quint32 c : opaque.colors) EXPECT_EQ(c >> 24, 0xFFu);
  const CorePalette palette = CorePalette::of(0xFF6750A4u);
  EXPECT_NEAR(Hct::fromInt(palette.primaryFor(Brightness::light)).tone(), 40, 0.5);
  EXPECT_NEAR(Hct::fromInt(palette.primaryFor(Brightness::dark)).tone(), 80, 0.5);
}

}  // namespace
}  // namespace kalvento::color
