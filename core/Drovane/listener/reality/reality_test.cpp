/*
 * Checks the settings-only Build and the fallback rate limiter, with no socket, tunnel or
 * handshake involved. Both run on plain values: Build gets a Config filled in by hand, and the
 * limiter is told the time as an argument, so seconds of waiting are tested without sleeping.
 */
#include "listener/reality/reality.h"

#include <gtest/gtest.h>

namespace drovane::reality_server {
namespace {

// 32 bytes 0x01..0x20, unpadded URL-safe Base64 (43 characters).
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// Four short IDs go in and three come out: the second "ab" collapses into the first, "" becomes
// the all-zero ID, and "ab" fills the first byte with zeros after it. The clock bound is read as
// microseconds, so 1500 is 1.5 ms.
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
  // Each row reaches a different check. The "=" fails because the text must be unpadded, while
  // "AQID" decodes well but to 3 bytes, not 32. Eighteen characters fail on length before any
  // decoding; seventeen pass that check and fail as an odd number of hex digits, as "abc" does.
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

// The fallback limits: after-bytes pass at once, then the bucket (full at
// first, max(burst, rate) deep) refills at the rate; a rate of 0 is no limit.
TEST(RealityFallbackLimit, TokenBucket) {
  using namespace std::chrono_literals;
  using Clock = FallbackLimiter::Clock;
  const Clock::time_point t0{};
  struct Step {
    std::size_t bytes;
    Clock::duration at;
    Clock::duration wait;
  };
  struct Row {
    const char* name;
    LimitFallback limit;
    std::vector<Step> steps;
  };
  // The steps of a row share one limiter, and their times count from t0. In the third row 300
  // bytes empty the bucket, the next 100 leave it 100 short (1 s at 100 per second), and by 3 s
  // the refill covers both that and 100 more.
  const std::vector<Row> rows = {
      {"no rate", {0, 0, 1}, {{1'000'000, 0s, 0s}}},
      {"after bytes first", {1000, 100, 0}, {{1000, 0s, 0s}, {100, 0s, 0s}, {100, 0s, 1s}}},
      {"burst deeper than rate", {0, 100, 300}, {{300, 0s, 0s}, {100, 0s, 1s}, {100, 3s, 0s}}},
      {"refill capped at the depth", {0, 100, 100}, {{100, 10s, 0s}, {100, 10s, 1s}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FallbackLimiter l(r.limit, t0);
    for (const auto& s : r.steps) {
      const auto wait = l.Take(s.bytes, t0 + s.at);
      EXPECT_NEAR(std::chrono::duration<double>(wait).count(), std::chrono::duration<double>(s.wait).count(), 1e-6);
    }
  }
  EXPECT_EQ(FallbackLimiter({0, 0, 0}, t0).Chunk(32768), 32768u);
  EXPECT_EQ(FallbackLimiter({0, 100, 300}, t0).Chunk(32768), 300u);
}

}  // namespace
}  // namespace drovane::reality_server
