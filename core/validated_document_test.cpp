#include "validated_document.h"

#include <gtest/gtest.h>

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
using Clock = ValidatedDocument::Clock;

ValidatedDocument::RawPtr Parse(int port) {
  auto raw = std::make_shared<drovane::config::RawConfig>(drovane::config::DefaultRawConfig());
  raw->MixedPort = port;
  return raw;
}

TEST(ValidatedDocument, OnlyTheSameBytesTakeTheHeldParseAndOnlyOnce) {
  ValidatedDocument held;
  const Clock::time_point t0{};
  const std::string a = ValidatedDocument::Key("mixed-port: 1\n");
  const std::string b = ValidatedDocument::Key("mixed-port: 2\n");
  ASSERT_EQ(a.size(), 33u);
  ASSERT_NE(a, b);
  EXPECT_EQ(ValidatedDocument::Key(""), ValidatedDocument::Key(std::string()));
  // The same bytes read under another geodata-mode default are other bytes.
  const bool mode = drovane::config::GeodataMode();
  drovane::config::SetGeodataMode(!mode);
  EXPECT_NE(ValidatedDocument::Key("mixed-port: 1\n"), a);
  drovane::config::SetGeodataMode(mode);
  EXPECT_EQ(ValidatedDocument::Key("mixed-port: 1\n"), a);

  auto parse = Parse(1);
  std::weak_ptr<const drovane::config::RawConfig> watch = parse;
  EXPECT_EQ(held.Keep(a, std::move(parse), t0), nullptr);
  EXPECT_TRUE(held.Holds(a, t0));
  EXPECT_FALSE(held.Holds(b, t0));
  // Other bytes: nothing, and the held parse stays for its own bytes.
  EXPECT_EQ(held.Take(b, t0 + 1s), nullptr);
  auto got = held.Take(a, t0 + 1s);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->MixedPort, 1);
  // One use: the cache keeps no reference once it gave the parse away.
  EXPECT_FALSE(held.Holds(a, t0 + 1s));
  EXPECT_EQ(held.Take(a, t0 + 1s), nullptr);
  got.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ValidatedDocument, TheHoldEndsOnTimeAndOnReplacementAndReleasesTheParse) {
  ValidatedDocument held;
  const Clock::time_point t0{};
  const std::string a = ValidatedDocument::Key("a"), b = ValidatedDocument::Key("b");

  auto first = Parse(1);
  std::weak_ptr<const drovane::config::RawConfig> watchFirst = first;
  held.Keep(a, std::move(first), t0);
  ValidatedDocument::RawPtr expired;
  // Before its time: held, due at the end of the hold.
  EXPECT_EQ(held.Expire(t0 + 10s, &expired), t0 + ValidatedDocument::kHold);
  EXPECT_EQ(expired, nullptr);
  // Other bytes accepted later replace it; the replaced parse is handed back.
  auto replaced = held.Keep(b, Parse(2), t0 + 10s);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->MixedPort, 1);
  replaced.reset();
  EXPECT_TRUE(watchFirst.expired());
  EXPECT_FALSE(held.Holds(a, t0 + 10s));

  // Past the hold: neither taken nor held, and Expire gives it up.
  const auto late = t0 + 10s + ValidatedDocument::kHold;
  EXPECT_FALSE(held.Holds(b, late));
  EXPECT_EQ(held.Take(b, late), nullptr);
  EXPECT_EQ(held.Expire(late, &expired), std::nullopt);
  ASSERT_NE(expired, nullptr);
  std::weak_ptr<const drovane::config::RawConfig> watchSecond = expired;
  expired.reset();
  EXPECT_TRUE(watchSecond.expired());
  EXPECT_EQ(held.Expire(late + 1s, &expired), std::nullopt);
  EXPECT_EQ(expired, nullptr);

  held.Keep(a, Parse(3), late);
  EXPECT_NE(held.Clear(), nullptr);
  EXPECT_FALSE(held.Holds(a, late));
}

}  // namespace
}  // namespace kalvento::core
