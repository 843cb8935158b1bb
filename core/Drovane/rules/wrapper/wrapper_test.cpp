/*
 * Tests the rule wrapper's forwarding, counting and switch, and the text and atomic operations of
 * its times. A stub rule that compares the host stands in for real rules, and Walk imitates a rule
 * list in which the first match wins. The fixture pins the time zone, because times are formatted
 * in the local zone.
 */
#include "rules/wrapper/wrapper.h"

#include <time.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace drovane::rules::wrapper {
namespace {

using namespace std::chrono;

// Matches records whose Host is the payload.
class HostRule final : public constant::Rule {
 public:
  HostRule(std::string host, std::string target) : host_(std::move(host)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
    // The target is filled in on a mismatch too, so an empty target from a wrapper shows that the
    // stub's answer was not passed on.
    return {m.Host == host_, target_};
  }
  std::string Payload() const override { return host_; }
  std::vector<std::string> ProviderNames() const override { return {"set"}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string host_;
  std::string target_;
};

constant::Metadata Record(std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return m;
}

// The first rule of the list that matches decides.
std::string Walk(const std::vector<constant::RulePtr>& rules, constant::Metadata m) {
  // The record is this function's own copy, since Match takes it by non-const reference. A rule
  // behind the deciding one is not asked, so its counters stay put.
  for (const auto& r : rules) {
    if (auto got = r->Match(m, {}); got.matched) return got.target;
  }
  return "";
}

class WrapperTest : public ::testing::Test {
 protected:
  // Runs before each test. The expected texts end in "Z", which needs a local zone of UTC, and
  // tzset makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// A new wrapper is enabled, has zero counts and reports the epoch for both times. Unwrap must give
// back the very same object, not a copy.
TEST_F(WrapperTest, FreshWrapperForwardsAndReportsEpoch) {
  auto inner = std::make_shared<HostRule>("a.com", "PROXY");
  auto w = NewRuleWrapper(inner);
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt(), TimePoint{});
  EXPECT_EQ(w->MissAt(), TimePoint{});
  EXPECT_FALSE(w->IsDisabled());
  EXPECT_EQ(w->Adapter(), "PROXY");
  EXPECT_EQ(w->Payload(), "a.com");
  EXPECT_EQ(w->ProviderNames(), std::vector<std::string>{"set"});
  EXPECT_EQ(w->RuleType(), constant::RuleType::Domain);
  EXPECT_EQ(w->Unwrap(), inner);
  atomicTime never;
  EXPECT_EQ(never.MarshalText(), "1970-01-01T00:00:00Z");
}

// The order miss, hit, miss matters: the last call is a miss, so MissAt must not lie before HitAt.
// The clock readings around the first two calls bracket the hit's stamp.
TEST_F(WrapperTest, CountsOneHitAndTwoMisses) {
  auto w = NewRuleWrapper(std::make_shared<HostRule>("a.com", "PROXY"));
  const auto before = system_clock::now();
  auto m1 = Record("b.com");
  EXPECT_FALSE(w->Match(m1, {}).matched);
  auto m2 = Record("a.com");
  const auto got = w->Match(m2, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "PROXY");
  const auto afterHit = system_clock::now();
  auto m3 = Record("c.com");
  EXPECT_FALSE(w->Match(m3, {}).matched);

  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GE(w->HitAt(), before);
  EXPECT_LE(w->HitAt(), afterHit);
  EXPECT_GE(w->MissAt(), w->HitAt());
}

// Follows two rules for the same host while the first is switched off and on again. Skipping must
// let the second rule decide and leave the first one's counters as they were.
TEST_F(WrapperTest, DisabledRuleIsSkippedAndFrozen) {
  auto first = NewRuleWrapper(std::make_shared<HostRule>("a.com", "FIRST"));
  auto second = NewRuleWrapper(std::make_shared<HostRule>("a.com", "SECOND"));
  std::vector<constant::RulePtr> rules{first, second};

  // The first rule takes its one hit here, and the second is not reached.
  EXPECT_EQ(Walk(rules, Record("a.com")), "FIRST");
  first->SetDisabled(true);
  EXPECT_TRUE(first->IsDisabled());
  EXPECT_EQ(Walk(rules, Record("a.com")), "SECOND");
  EXPECT_EQ(Walk(rules, Record("x.com")), "");
  EXPECT_EQ(first->HitCount(), 1u);
  EXPECT_EQ(first->MissCount(), 0u);
  // Asked directly, a disabled wrapper gives no match and an empty target, again without counting.
  auto m = Record("a.com");
  const auto r = first->Match(m, {});
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.target, "");

  first->SetDisabled(false);
  // Enabled again, the first rule counts its first miss. The second has now missed "x.com" twice,
  // once while the first was off and once here, beside its single hit on "a.com".
  EXPECT_EQ(Walk(rules, Record("x.com")), "");
  EXPECT_EQ(first->HitCount(), 1u);
  EXPECT_EQ(first->MissCount(), 1u);
  EXPECT_EQ(second->HitCount(), 1u);
  EXPECT_EQ(second->MissCount(), 2u);
}

// Checks that no update is lost when threads share one wrapper.
TEST_F(WrapperTest, ConcurrentMatchesCountEachTestOnce) {
  auto w = NewRuleWrapper(std::make_shared<HostRule>("a.com", "PROXY"));
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The other
    // captures may be references, as the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The parity of i + t alternates, so each thread's 5000 calls split into 2500 hits and
        // 2500 misses: 10000 hits out of 20000 calls over four threads.
        auto m = Record((i + t) % 2 == 0 ? "a.com" : "b.com");
        (void)w->Match(m, {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->HitCount() + w->MissCount(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(w->HitCount(), static_cast<std::uint64_t>(kThreads * kEach / 2));
}

TEST_F(WrapperTest, AtomicTimeOperations) {
  atomicTime t;
  const TimePoint a = TimePoint(seconds(1000));
  const TimePoint b = TimePoint(seconds(2000));
  t.Store(a);
  EXPECT_EQ(t.Load(), a);
  EXPECT_EQ(t.Swap(b), a);
  EXPECT_EQ(t.Load(), b);
  // The held time is b, so a swap that expects a must fail and change nothing. The next one names
  // b and succeeds.
  EXPECT_FALSE(t.CompareAndSwap(a, a));
  EXPECT_EQ(t.Load(), b);
  EXPECT_TRUE(t.CompareAndSwap(b, a));
  EXPECT_EQ(t.Load(), a);
}

// Each time must give the expected text and come back from it unchanged. The cases cover no
// fraction, one shortened from .500 to .5, and one with all nine digits.
TEST_F(WrapperTest, MarshalTextForms) {
  struct Case {
    TimePoint t;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TimePoint(seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {TimePoint(duration_cast<TimePoint::duration>(seconds(1700000000) + milliseconds(500))),
       "2023-11-14T22:13:20.5Z"},
      {TimePoint(duration_cast<TimePoint::duration>(seconds(1700000000) + nanoseconds(123456789))),
       "2023-11-14T22:13:20.123456789Z"},
  };
  for (const auto& c : cases) {
    atomicTime t;
    t.Store(c.t);
    EXPECT_EQ(t.MarshalText(), c.text);
    atomicTime back;
    ASSERT_TRUE(back.UnmarshalText(c.text)) << c.text;
    EXPECT_EQ(back.Load(), c.t) << c.text;
  }
}

// Both accepted texts name the same second in other zones: 06:13:20 less eight hours and 17:13:20
// plus five hours are each 22:13:20 UTC on 14 November.
TEST_F(WrapperTest, UnmarshalTextAcceptsOffsetsAndRefusesLooseText) {
  atomicTime t;
  ASSERT_TRUE(t.UnmarshalText("2023-11-15T06:13:20+08:00"));
  EXPECT_EQ(t.Load(), TimePoint(seconds(1700000000)));
  ASSERT_TRUE(t.UnmarshalText("2023-11-14T17:13:20.25-05:00"));
  EXPECT_EQ(t.Load(), TimePoint(duration_cast<TimePoint::duration>(seconds(1700000000) + milliseconds(250))));

  // This time must survive every refusal below, which shows that a failed parse stores nothing.
  const TimePoint held = t.Load();
  // Among the faults are a missing time, zone or fraction digits, a space for the "T", an
  // impossible day or hour, an offset without its colon, trailing text, a two-digit year and
  // lower-case letters.
  for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800",
                          "2023-11-14T22:13:20Zjunk", "23-11-14T22:13:20Z", "2023-11-14t22:13:20z"}) {
    const auto st = t.UnmarshalText(bad);
    EXPECT_FALSE(st) << bad;
    if (!st) {
      EXPECT_NE(st.error().text().find("cannot parse"), std::string::npos);
    }
    EXPECT_EQ(t.Load(), held) << bad;
  }
}

}  // namespace
}  // namespace drovane::rules::wrapper
