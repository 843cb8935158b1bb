#include "listener/reality/reality.h"

#include <gtest/gtest.h>

namespace drovane::reality_server {
namespace {

// 32 bytes 0x01..0x20, unpadded URL-safe Base64 (43 characters).
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

TEST(RealityBuild, DecodesKeyShortIdsAndClock) {
  Config cfg;
  cfg.Dest = "a.test:443";
  cfg.PrivateKey = kKey;
  cfg.ShortID = {"ab", "", "ab", "0123456789abcdef"};
  cfg.ServerNames = {"a.test", "b.test", "a.test"};
  cfg.MaxTimeDifference = 1500;
  auto b = Build(cfg);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->PrivateKey[0], 1);
  EXPECT_EQ(b->PrivateKey[31], 0x20);
  const std::set<ShortID> want{{0xab, 0, 0, 0, 0, 0, 0, 0}, {}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(b->ShortIDs, want);
  EXPECT_EQ(b->ServerNames.size(), 2u);
  EXPECT_EQ(b->MaxTimeDifference, std::chrono::microseconds(1500));
}

TEST(RealityBuild, Errors) {
  struct Row {
    std::string key;
    std::vector<std::string> ids;
    std::string prefix;  // of the error text
  };
  const std::vector<Row> rows = {
      {std::string(kKey) + "=", {""}, "decode private key: "},
      {"AQID", {""}, "invalid private key"},
      {kKey, {"", std::string(18, 'a')}, "invalid short_id[1]: aaaaaaaaaaaaaaaaaa"},
      {kKey, {std::string(17, 'a')}, "decode short_id[0] 'aaaaaaaaaaaaaaaaa': "},
      {kKey, {"zz"}, "decode short_id[0] 'zz': "},
      {kKey, {"abc"}, "decode short_id[0] 'abc': "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prefix);
    Config cfg;
    cfg.Dest = "a.test:443";
    cfg.PrivateKey = r.key;
    cfg.ShortID = r.ids;
    cfg.ServerNames = {"a.test"};
    auto b = Build(cfg);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text().starts_with(r.prefix)) << b.error().text();
    if (r.prefix.ends_with(": ")) {
      EXPECT_GT(b.error().text().size(), r.prefix.size()) << "with its cause";
    }
  }
}

}  // namespace
}  // namespace drovane::reality_server
