/*
 * Tests the cache mainly through traces: lists of timed operations run against a hand-set clock,
 * each answer checked on the way and the recency order compared at the end. Separate tests cover
 * what a step cannot express, such as option order, the wall clock, callbacks, cloning and
 * threads. LruTestPeer reads the private list under the cache's own lock, so looking at the order
 * neither moves entries nor sweeps expired ones.
 */
#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/task.h"

namespace drovane::lru {

// Reads the recency order (least recent first) without touching it.
struct LruTestPeer {
  template <typename C>
  static std::vector<std::string> order(C& c) {
    // Takes the cache's own mutex, which is not recursive, so this must not be called from a
    // Compute or GetOrStore callback.
    std::lock_guard lock(c.mu_);
    std::vector<std::string> out;
    for (const auto& e : c.lru_) out.push_back(e.key);
    return out;
  }
  template <typename C>
  static std::size_t size(C& c) {
    std::lock_guard lock(c.mu_);
    // The cache keeps one map entry for each list entry; a difference here means some path changed
    // one container without the other.
    EXPECT_EQ(c.lru_.size(), c.cache_.size());
    return c.lru_.size();
  }
};

namespace {

using Cache = LruCache<std::string, int>;
using Strings = std::vector<std::string>;

// A hand-driven clock in whole Unix seconds.
struct FakeClock {
  std::int64_t now = 0;
  // The closure holds this object's address, so the FakeClock must stay in place while a cache
  // uses the option. A change to now counts from the cache's next operation.
  Option option() {
    return WithClock([this] { return TimePoint(std::chrono::seconds(now)); });
  }
};

TimePoint at(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

enum class Op { Set, SetWithExpire, Get, GetWithExpire, Exist, Delete };

struct Step {
  std::int64_t now;  // the clock while the step runs
  Op op;
  std::string key;
  int value;                            // stored by a store; expected by a read
  bool found;                           // expected by reads and Exist
  std::optional<std::int64_t> expires;  // given to SetWithExpire; expected by GetWithExpire
};

Step set(std::int64_t now, std::string k, int v) { return {now, Op::Set, std::move(k), v, true, std::nullopt}; }
Step set_exp(std::int64_t now, std::string k, int v, std::int64_t exp) {
  return {now, Op::SetWithExpire, std::move(k), v, true, exp};
}
Step hit(std::int64_t now, std::string k, int v) { return {now, Op::Get, std::move(k), v, true, std::nullopt}; }
// The value is 0 because a miss must return the zero value, which the runner checks too.
Step miss(std::int64_t now, std::string k) { return {now, Op::Get, std::move(k), 0, false, std::nullopt}; }
Step hit_exp(std::int64_t now, std::string k, int v, std::int64_t exp) {
  return {now, Op::GetWithExpire, std::move(k), v, true, exp};
}
Step exist(std::int64_t now, std::string k, bool want) {
  return {now, Op::Exist, std::move(k), 0, want, std::nullopt};
}
// Delete returns nothing, so the runner ignores the value and found fields here, as it does for
// the stores.
Step del(std::int64_t now, std::string k) { return {now, Op::Delete, std::move(k), 0, false, std::nullopt}; }

struct Trace {
  const char* name;
  std::vector<Option> options;
  std::vector<Step> steps;
  Strings order;  // recency order at the end, least recent first
};

// GoogleTest finds this by argument-dependent lookup and prints the trace's name instead of its
// raw bytes.
void PrintTo(const Trace& t, std::ostream* os) { *os << t.name; }

// An entry is expired once its expiry is at or before now: in AgeBoundary, a stored at 100 with
// age 10 is live at 109 and gone at 110. Sweeps stop at the first live entry, so in
// ExpiredEntryBehindLiveFrontSurvivesStores the store at 120 leaves b, expired at 110, behind a,
// which lives until 1000; only reading b removes it. In UpdateAgeOnGet the reads at 105, 114, 123
// and 132 move the expiry to 115, 124, 133 and 142, so the read at 142 misses.
std::vector<Trace> traces() {
  return {
      {"SizeBoundDropsLeastRecent",
       {WithSize(2)},
       {set(0, "a", 1), set(0, "b", 2), set(0, "c", 3), miss(0, "a"), hit(0, "b", 2)},
       {"c", "b"}},
      // A new key in a full cache takes the evicted entry's place: its own
      // key (short or long), value and expiry, found under that key only.
      {"NewKeysInAFullCacheReplaceTheLeastRecent",
       {WithSize(2), WithAge(10)},
       {set(100, "a", 1), set(101, "b", 2), set(102, "a-key-longer-than-a-short-string", 3), set(103, "c", 4),
        miss(104, "a"), miss(104, "b"), hit_exp(104, "a-key-longer-than-a-short-string", 3, 112),
        hit_exp(105, "c", 4, 113)},
       {"a-key-longer-than-a-short-string", "c"}},
      {"ReadHitProtectsFromEviction",
       {WithSize(2)},
       {set(0, "a", 1), set(0, "b", 2), hit(0, "a", 1), set(0, "c", 3), exist(0, "b", false), exist(0, "a", true)},
       {"a", "c"}},
      {"OverwriteInFullCacheRestartsAge",
       {WithSize(2), WithAge(10)},
       {set(100, "a", 1), set(100, "b", 2),
        set(105, "a", 3),  // nothing removed, a is most recent, expires 115
        hit_exp(112, "a", 3, 115),
        exist(112, "b", true),  // expired at 110, but nothing has swept it yet
        set(112, "c", 4)},
       {"a", "c"}},
      {"AgeBoundary",
       {WithAge(10)},
       {set(100, "a", 1), hit_exp(109, "a", 1, 110), miss(110, "a"), exist(110, "a", false)},
       {}},
      {"UpdateAgeOnGet",
       {WithAge(10), WithUpdateAgeOnGet()},
       {set(100, "a", 1), hit_exp(105, "a", 1, 115), hit(114, "a", 1), hit(123, "a", 1), hit(132, "a", 1),
        miss(142, "a")},
       {}},
      {"StaleEntriesAreServedAndKept",
       {WithAge(10), WithStale(true)},
       {set(100, "a", 1), set(100, "b", 2), hit_exp(500, "a", 1, 110), set(500, "c", 3), hit(900, "b", 2)},
       {"a", "c", "b"}},
      {"ExpiredEntryBehindLiveFrontSurvivesStores",
       {WithAge(10)},
       {set_exp(100, "a", 1, 1000), set(100, "b", 2), set(120, "c", 3), exist(120, "b", true), miss(120, "b")},
       {"a", "c"}},
      {"PastExpiryBehindLiveEntryWaitsForItsRead",
       {WithAge(10)},
       {set(100, "a", 1), set_exp(105, "b", 2, 50), exist(105, "b", true), miss(105, "b")},
       {"a"}},
      {"PastExpiryAloneIsSweptAtOnce", {WithAge(10)}, {set_exp(100, "b", 2, 50), exist(100, "b", false)}, {}},
      {"NoAgeStoresButNeverEnforcesExpiry",
       {WithStale(true)},
       {set(100, "a", 1), hit_exp(100, "a", 1, 0), set_exp(100, "b", 2, 50), hit_exp(100000, "b", 2, 50)},
       {"a", "b"}},
      {"DeleteOfAbsentKeyChangesNothing",
       {WithSize(3)},
       {set(0, "a", 1), del(0, "x"), set(0, "b", 2), del(0, "a"), miss(0, "a")},
       {"b"}},
  };
}

class LruTrace : public ::testing::TestWithParam<Trace> {};

TEST_P(LruTrace, Runs) {
  const Trace& t = GetParam();
  FakeClock clock;
  std::vector<Option> options{clock.option()};
  options.insert(options.end(), t.options.begin(), t.options.end());
  // The vector goes to the span constructor: it does not convert to a single Option, which rules
  // out the variadic one.
  Cache c(options);
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    const Step& s = t.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " key " << s.key << " at " << s.now);
    // Set before the operation, because the cache asks for the time while the operation runs.
    clock.now = s.now;
    switch (s.op) {
      case Op::Set:
        c.Set(s.key, s.value);
        break;
      case Op::SetWithExpire:
        c.SetWithExpire(s.key, s.value, at(*s.expires));
        break;
      case Op::Get: {
        auto [v, ok] = c.Get(s.key);
        EXPECT_EQ(ok, s.found);
        EXPECT_EQ(v, s.found ? s.value : 0);
        break;
      }
      case Op::GetWithExpire: {
        auto [v, exp, ok] = c.GetWithExpire(s.key);
        EXPECT_EQ(ok, s.found);
        EXPECT_EQ(v, s.found ? s.value : 0);
        // The expected expiry is read only for a hit, where hit_exp has filled it in; a miss must
        // give the epoch.
        EXPECT_EQ(exp, s.found ? at(s.expires.value()) : TimePoint{});
        break;
      }
      case Op::Exist:
        EXPECT_EQ(c.Exist(s.key), s.found);
        break;
      case Op::Delete:
        c.Delete(s.key);
        break;
    }
  }
  EXPECT_EQ(LruTestPeer::order(c), t.order);
}

// The trace names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Traces, LruTrace, ::testing::ValuesIn(traces()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LruCache, OptionsApplyInOrder) {
  FakeClock clock;
  // The later option wins for each field: the bound is 3, not 1, so the fourth key evicts only a,
  // and the age ends as 0.
  Cache c(clock.option(), WithSize(1), WithSize(3), WithAge(5), WithAge(0));
  for (const char* k : {"a", "b", "c", "d"}) c.Set(k, 1);
  EXPECT_EQ(LruTestPeer::order(c), (Strings{"b", "c", "d"}));
  clock.now = 1000000;
  EXPECT_TRUE(c.Get("b").second);  // the last WithAge(0) disabled ageing
  auto [v, exp, ok] = c.GetWithExpire("c");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, TimePoint{});  // stored without an age: the Unix epoch
}

TEST(LruCache, WallClockByDefault) {
  Cache c(WithAge(100));
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  c.Set("a", 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  ASSERT_TRUE(ok);
  EXPECT_GE(exp, before + std::chrono::seconds(100));
  // The upper bound allows the clock to move on by up to two seconds between taking before and
  // storing.
  EXPECT_LE(exp, before + std::chrono::seconds(102));
  EXPECT_EQ(exp, std::chrono::floor<std::chrono::seconds>(exp));  // whole seconds
}

TEST(LruCache, SetWithExpireDropsFractions) {
  Cache c;
  c.SetWithExpire("a", 1, at(50) + std::chrono::milliseconds(999));
  EXPECT_EQ(std::get<1>(c.GetWithExpire("a")), at(50));
  // This is half a second before the epoch: rounding down gives -1, where cutting towards zero
  // would give 0.
  c.SetWithExpire("b", 1, at(-1) + std::chrono::milliseconds(500));  // before the epoch: towards the past
  EXPECT_EQ(std::get<1>(c.GetWithExpire("b")), at(-1));
}

TEST(LruCache, Compute) {
  Cache c(WithSize(10));
  struct Call {
    int old;
    bool loaded;
  };
  std::vector<Call> calls;
  auto remove = [&](const int& old, bool loaded) {
    calls.push_back({old, loaded});
    // The 42 must not show up anywhere: when the callback asks for deletion, Compute drops its
    // value and returns zero and false.
    return std::pair{42, true};
  };
  auto add_one = [&](const int& old, bool loaded) {
    calls.push_back({old, loaded});
    return std::pair{old + 1, false};
  };

  // On an absent key the callback still runs, with loaded false, and nothing is stored.
  EXPECT_EQ(c.Compute("x", remove), (std::pair{0, false}));
  EXPECT_FALSE(c.Exist("x"));
  EXPECT_EQ(c.Compute("x", add_one), (std::pair{1, true}));
  EXPECT_EQ(c.Compute("x", add_one), (std::pair{2, true}));
  EXPECT_EQ(c.Get("x"), (std::pair{2, true}));
  EXPECT_EQ(c.Compute("x", remove), (std::pair{0, false}));
  EXPECT_FALSE(c.Exist("x"));

  // One callback run for each Compute call, including the one that found nothing to delete.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].loaded);
  EXPECT_EQ(calls[1].old, 0);
  EXPECT_FALSE(calls[1].loaded);
  EXPECT_EQ(calls[2].old, 1);
  EXPECT_TRUE(calls[2].loaded);
  EXPECT_EQ(calls[3].old, 2);
  EXPECT_TRUE(calls[3].loaded);
}

// The entry expires at 100 + 10 = 110, exactly the time of the call, so the callback gets 0 rather
// than 7 and the result is 1, not 8. The store then counts a new age from 110, which gives 120.
TEST(LruCache, ComputeSeesAnExpiredEntryAsAbsent) {
  FakeClock clock{100};
  Cache c(clock.option(), WithAge(10));
  c.Set("x", 7);
  clock.now = 110;
  bool saw_loaded = true;
  auto [v, ok] = c.Compute("x", [&](const int& old, bool loaded) {
    saw_loaded = loaded;
    return std::pair{old + 1, false};
  });
  EXPECT_FALSE(saw_loaded);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::get<1>(c.GetWithExpire("x")), at(120));
}

TEST(LruCache, GetOrStoreBuildsOnlyOnMiss) {
  FakeClock clock{100};
  Cache c(clock.option(), WithAge(10), WithUpdateAgeOnGet());
  int built = 0;
  // The result tells which build it came from: 10 for the first, 20 for the second.
  auto make = [&] { return ++built * 10; };
  EXPECT_EQ(c.GetOrStore("p", make), (std::pair{10, false}));
  clock.now = 105;
  EXPECT_EQ(c.GetOrStore("p", make), (std::pair{10, true}));  // refreshed to 115
  // This hit falls before the refreshed 115 and moves the expiry on to 124, the time of the next
  // call.
  clock.now = 114;
  EXPECT_EQ(c.GetOrStore("p", make), (std::pair{10, true}));
  clock.now = 124;  // expired just now: built again
  EXPECT_EQ(c.GetOrStore("p", make), (std::pair{20, false}));
  EXPECT_EQ(built, 2);
}

TEST(LruCache, ClearKeepsSettings) {
  Cache c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Clear();
  EXPECT_FALSE(c.Exist("a"));
  // Three keys against the bound of 2 set before Clear: c is evicted only if that bound is still
  // in force.
  for (const char* k : {"c", "d", "e"}) c.Set(k, 1);
  EXPECT_EQ(LruTestPeer::order(c), (Strings{"d", "e"}));
}

TEST(LruCache, CloneToIgnoresTargetBoundDuringCopy) {
  Cache src;
  for (const char* k : {"a", "b", "c", "d", "e"}) src.Set(k, 1);
  // Moves a to the back, so that recency order differs from insertion order and the clone must
  // follow the former.
  src.Get("a");  // order b c d e a
  Cache dst(WithSize(3));
  // Tells replacing from merging: this key must be gone after the clone.
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("old"));
  EXPECT_EQ(LruTestPeer::order(dst), (Strings{"b", "c", "d", "e", "a"}));
  // Each insertion removes one entry, so the target stays at 5.
  dst.Set("f", 1);
  dst.Set("g", 1);
  // With 5 entries against a bound of 3, f took the place of b and g that of c.
  EXPECT_EQ(LruTestPeer::order(dst), (Strings{"d", "e", "a", "f", "g"}));
  EXPECT_EQ(LruTestPeer::size(dst), 5u);
  // The source is untouched by the target's evictions.
  EXPECT_EQ(LruTestPeer::order(src), (Strings{"b", "c", "d", "e", "a"}));
}

TEST(LruCache, CloneToSharesNoEntries) {
  FakeClock clock{100};
  Cache src(clock.option(), WithAge(10));
  Cache dst(clock.option(), WithAge(10), WithUpdateAgeOnGet());
  src.Set("a", 1);
  src.Set("b", 2);
  src.CloneTo(dst);

  src.Set("a", 100);  // in place in the source only
  // The target refreshes on reads, but the clock is still at 100, so this one sets the same 110
  // that was copied.
  EXPECT_EQ(dst.Get("a"), (std::pair{1, true}));
  clock.now = 105;
  dst.Get("b");  // the target refreshes its own copy: 115
  // The source has no refresh on reads, so its b keeps the expiry from the store at 100.
  EXPECT_EQ(std::get<1>(src.GetWithExpire("b")), at(110));
  // This read refreshes as well, again to 105 + 10.
  EXPECT_EQ(std::get<1>(dst.GetWithExpire("b")), at(115));
  src.Delete("b");
  EXPECT_TRUE(dst.Exist("b"));
  clock.now = 112;
  EXPECT_FALSE(dst.Get("a").second);  // the copy kept the source's expiry of 110
  EXPECT_EQ(dst.Get("b"), (std::pair{2, true}));
}

TEST(LruCache, CloneToItselfChangesNothing) {
  Cache c;
  c.Set("a", 1);
  c.Set("b", 2);
  // A copy that locks the cache twice would hang here.
  kalvento::testing::CallWithin([&] { c.CloneTo(c); }, "CloneTo into itself", std::chrono::seconds(10));
  EXPECT_EQ(LruTestPeer::order(c), (Strings{"a", "b"}));
}

TEST(LruCache, SharedValuesByNumericKey) {
  struct Bag {
    std::vector<int> parts;
  };
  auto c = LruCache<std::uint16_t, std::shared_ptr<Bag>>::New(WithAge(10), WithUpdateAgeOnGet());
  auto [bag, loaded] = c->GetOrStore(7, [] { return std::make_shared<Bag>(); });
  EXPECT_FALSE(loaded);
  // The cache holds a copy of the pointer, not of the Bag, so this change is visible to later
  // readers of key 7.
  bag->parts.push_back(1);
  auto [again, loaded2] = c->GetOrStore(7, [] { return std::make_shared<Bag>(); });
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(again, bag);
  c->Delete(7);
  EXPECT_FALSE(c->Exist(7));
}

TEST(LruCache, ConcurrentUseKeepsTheBound) {
  LruCache<int, int> c(WithSize(64));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 200 share no factor, so each thread walks through all 200 keys. That is far more
        // than the 64 allowed, and the threads keep meeting on the same ones.
        const int k = (i * 7 + t) % 200;
        c.Set(k, i);
        c.Get((k + 1) % 200);
        // Another thread may have evicted or deleted k since the Set above, in which case the
        // callback starts from 0; either way the step runs under one lock.
        c.Compute(k, [](const int& old, bool) { return std::pair{old + 1, false}; });
        if (i % 50 == 0) c.Delete(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  // An upper bound rather than an exact count, since the deletes can leave fewer entries. The call
  // also checks that list and map still agree in size.
  EXPECT_LE(LruTestPeer::size(c), 64u);
}

}  // namespace
}  // namespace drovane::lru
