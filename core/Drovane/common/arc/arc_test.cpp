#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace drovane::arc {

using Strings = std::vector<std::string>;

// The four lists (most recent first), p and len, read without touching them.
struct State {
  Strings t1, t2, b1, b2;
  std::int64_t p = 0;
  std::int64_t len = 0;
  friend bool operator==(const State&, const State&) = default;
};

void PrintTo(const State& s, std::ostream* os) {
  auto list = [os](const char* name, const Strings& l) {
    *os << name << "=[";
    for (std::size_t i = 0; i < l.size(); ++i) *os << (i ? "," : "") << l[i];
    *os << "] ";
  };
  list("t1", s.t1);
  list("t2", s.t2);
  list("b1", s.b1);
  list("b2", s.b2);
  *os << "p=" << s.p << " len=" << s.len;
}

struct ArcTestPeer {
  template <typename C>
  static State state(C& c) {
    std::lock_guard lock(c.mutex_);
    auto keys = [&c](const auto& l) {
      Strings out;
      for (const auto* e : l) {
        out.push_back(*e->key);
        EXPECT_EQ(e->ll, &l);
      }
      return out;
    };
    return {keys(c.t1_), keys(c.t2_), keys(c.b1_), keys(c.b2_), c.p_, c.len_};
  }

  // Checks the structure: every record sits in exactly the list it names,
  // t1 holds only live entries, b1 and b2 only ghosts, len counts the live
  // ones, and the bounds of the algorithm hold.
  template <typename C>
  static void check(C& c) {
    std::lock_guard lock(c.mutex_);
    const std::int64_t cap = c.settings_.c;
    std::size_t in_lists = c.t1_.size() + c.t2_.size() + c.b1_.size() + c.b2_.size();
    EXPECT_EQ(in_lists, c.cache_.size());
    std::int64_t live = 0;
    for (const auto& [k, e] : c.cache_) {
      ASSERT_NE(e.ll, nullptr);
      EXPECT_EQ(*e.el, &e);
      EXPECT_EQ(e.key, &k);
      if (!e.ghost) ++live;
      if (e.ll == &c.t1_) {
        EXPECT_FALSE(e.ghost);
      }
      if (e.ll == &c.b1_ || e.ll == &c.b2_) {
        EXPECT_TRUE(e.ghost);
      }
    }
    EXPECT_EQ(live, c.len_);
    EXPECT_LE(c.len_, cap);
    EXPECT_LE(static_cast<std::int64_t>(c.t1_.size() + c.b1_.size()), cap);
    EXPECT_LE(static_cast<std::int64_t>(in_lists), 2 * cap);
    EXPECT_GE(c.p_, 0);
    EXPECT_LE(c.p_, cap);
  }
};

namespace {

using Cache = ARC<std::string, int>;

TimePoint at(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

enum class Op { Set, Get };

struct Step {
  Op op;
  std::string key;
  bool found;   // expected by Get
  State after;  // the whole state after the step
};

struct Trace {
  const char* name;
  std::int64_t c;
  std::vector<Step> steps;
};

void PrintTo(const Trace& t, std::ostream* os) { *os << t.name; }

Step set(std::string k, State s) { return {Op::Set, std::move(k), true, std::move(s)}; }
Step get(std::string k, bool found, State s) { return {Op::Get, std::move(k), found, std::move(s)}; }

std::vector<Trace> traces() {
  return {
      {"LiveLeastRecentIsForgottenWhenT1Fills",
       2,
       {
           set("a", {{"a"}, {}, {}, {}, 0, 1}),
           set("b", {{"b", "a"}, {}, {}, {}, 0, 2}),
           set("c", {{"c", "b"}, {}, {}, {}, 0, 2}),  // a is gone, not remembered
           get("a", false, {{"c", "b"}, {}, {}, {}, 0, 2}),
       }},
      {"GhostsAdaptTheTarget",
       2,
       {
           set("a", {{"a"}, {}, {}, {}, 0, 1}),
           get("a", true, {{}, {"a"}, {}, {}, 0, 1}),
           set("b", {{"b"}, {"a"}, {}, {}, 0, 2}),
           set("c", {{"c"}, {"a"}, {"b"}, {}, 0, 2}),
           // A ghost read raises p and demotes a; b waits in t2 without value.
           get("b", false, {{"c"}, {"b"}, {}, {"a"}, 1, 1}),
           set("b", {{"c"}, {"b"}, {}, {"a"}, 1, 2}),
           // A b2 ghost lowers p and demotes c from t1.
           get("a", false, {{}, {"a", "b"}, {"c"}, {}, 0, 1}),
           // The ghost in t2 becomes live where it is.
           set("a", {{}, {"a", "b"}, {"c"}, {}, 0, 2}),
           get("b", true, {{}, {"b", "a"}, {"c"}, {}, 0, 2}),
       }},
      {"GhostInT2IsDemotedWithoutChangingLen",
       2,
       {
           set("a", {{"a"}, {}, {}, {}, 0, 1}),
           get("a", true, {{}, {"a"}, {}, {}, 0, 1}),
           set("b", {{"b"}, {"a"}, {}, {}, 0, 2}),
           set("c", {{"c"}, {"a"}, {"b"}, {}, 0, 2}),
           get("b", false, {{"c"}, {"b"}, {}, {"a"}, 1, 1}),
           // d is new: |t1|+|b1| = 1 < 2 with 3 keys, so Replace runs; |t1| = p,
           // so t2's least recent, the valueless b, goes to b2; len stays 1.
           set("d", {{"d", "c"}, {}, {}, {"b", "a"}, 1, 2}),
       }},
      {"FullDirectoryForgetsOldestFrequentGhost",
       2,
       {
           set("a", {{"a"}, {}, {}, {}, 0, 1}),
           get("a", true, {{}, {"a"}, {}, {}, 0, 1}),
           set("b", {{"b"}, {"a"}, {}, {}, 0, 2}),
           get("b", true, {{}, {"b", "a"}, {}, {}, 0, 2}),
           set("c", {{"c"}, {"b"}, {}, {"a"}, 0, 2}),
           get("c", true, {{}, {"c", "b"}, {}, {"a"}, 0, 2}),
           set("d", {{"d"}, {"c"}, {}, {"b", "a"}, 0, 2}),
           // Four keys for c = 2: a is forgotten before Replace demotes d.
           set("e", {{"e"}, {"c"}, {"d"}, {"b"}, 0, 2}),
           get("a", false, {{"e"}, {"c"}, {"d"}, {"b"}, 0, 2}),
       }},
      {"B2HitAtTargetDemotesFromT1",
       3,
       {
           set("b", {{"b"}, {}, {}, {}, 0, 1}),
           get("b", true, {{}, {"b"}, {}, {}, 0, 1}),
           set("d", {{"d"}, {"b"}, {}, {}, 0, 2}),
           set("a", {{"a", "d"}, {"b"}, {}, {}, 0, 3}),
           set("c", {{"c", "a"}, {"b"}, {"d"}, {}, 0, 3}),
           set("d", {{"c"}, {"d", "b"}, {"a"}, {}, 1, 3}),
           set("a", {{"c"}, {"a", "d"}, {}, {"b"}, 2, 3}),
           // p falls to 1 = |t1|: for a b2 ghost that still demotes from t1.
           set("b", {{}, {"b", "a", "d"}, {"c"}, {}, 1, 3}),
       }},
  };
}

class ArcTrace : public testing::TestWithParam<Trace> {};

TEST_P(ArcTrace, Runs) {
  const Trace& t = GetParam();
  Cache c(WithSize(t.c));
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    const Step& s = t.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << (s.op == Op::Set ? " set " : " get ") << s.key);
    if (s.op == Op::Set) {
      c.Set(s.key, static_cast<int>(i));
    } else {
      auto [v, ok] = c.Get(s.key);
      EXPECT_EQ(ok, s.found);
      if (!ok) {
        EXPECT_EQ(v, 0);
      }
    }
    EXPECT_EQ(ArcTestPeer::state(c), s.after);
    EXPECT_EQ(c.Len(), s.after.len);
    ArcTestPeer::check(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, ArcTrace, testing::ValuesIn(traces()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ARC, ExpiryIsKeptNotEnforced) {
  Cache c(WithSize(4));
  c.SetWithExpire("old", 1, at(10) + std::chrono::milliseconds(700));
  c.Set("zero", 2);
  auto [v, exp, ok] = c.GetWithExpire("old");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, at(10));  // long past, still found, fraction dropped
  EXPECT_EQ(std::get<1>(c.GetWithExpire("zero")), at(0));
  auto [mv, mexp, mok] = c.GetWithExpire("none");
  EXPECT_FALSE(mok);
  EXPECT_EQ(mv, 0);
  EXPECT_EQ(mexp, TimePoint{});
}

TEST(ARC, StoreReplacesValueAndExpiry) {
  Cache c(WithSize(2));
  c.SetWithExpire("a", 1, at(100));
  c.SetWithExpire("a", 2, at(200));
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_EQ(v, 2);
  EXPECT_EQ(exp, at(200));
  EXPECT_EQ(c.Len(), 1);
}

TEST(ARC, ClearKeepsCapacity) {
  Cache c(WithSize(2));
  for (const char* k : {"a", "b", "c", "a", "d"}) c.Set(k, 1);
  c.Get("b");
  c.Clear();
  EXPECT_EQ(ArcTestPeer::state(c), (State{}));
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(c.Get("a").second);
  for (const char* k : {"x", "y", "z"}) c.Set(k, 1);
  EXPECT_EQ(c.Len(), 2);  // still bounded by 2
}

TEST(ARC, OptionsApplyInOrder) {
  std::vector<Option> options{WithSize(1), WithSize(3)};
  Cache c(options);
  for (const char* k : {"a", "b", "c", "d"}) c.Set(k, 1);
  EXPECT_EQ(c.Len(), 3);
}

TEST(ARC, NoCapacityBoundsNothing) {
  for (std::int64_t cap : {0, -1}) {
    Cache c(WithSize(cap));
    for (int i = 0; i < 50; ++i) c.Set(std::to_string(i), i);
    c.Get("3");
    EXPECT_EQ(c.Len(), 50);
    EXPECT_EQ(c.Get("7"), (std::pair{7, true}));
  }
  Cache unset;
  unset.Set("a", 1);
  EXPECT_EQ(unset.Get("a"), (std::pair{1, true}));
}

// Random workloads keep the structure sound and Len equal to the live keys.
TEST(ARC, RandomWorkloadKeepsInvariants) {
  for (std::int64_t cap : {1, 2, 3, 8}) {
    SCOPED_TRACE(cap);
    Cache c(WithSize(cap));
    std::mt19937 rng(static_cast<unsigned>(cap));
    std::uniform_int_distribution<int> key(0, static_cast<int>(cap) * 3);
    std::bernoulli_distribution store(0.4);
    for (int i = 0; i < 3000; ++i) {
      const std::string k = std::to_string(key(rng));
      if (store(rng)) {
        c.Set(k, i);
        EXPECT_EQ(c.Get(k), (std::pair{i, true}));  // a fresh store is always live
      } else {
        c.Get(k);
      }
      ArcTestPeer::check(c);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace drovane::arc
