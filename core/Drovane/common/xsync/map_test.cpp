/*
 * Checks the concurrent map one operation at a time: returned pairs, contents afterwards, sizes,
 * visit counts and table statistics. No map is shared between tests, so they can run in any order.
 * The single-key operations are driven from one constant table of cases, and a small helper counts
 * how often the function handed to the map runs. Larger key sets then push the table through
 * growth, shrinking, walks and bulk deletion. One test starts a second thread that stays inside a
 * compute function while the first thread reads the same key.
 */
#include "common/xsync/map.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "testing/task.h"

namespace drovane::xsync {
namespace {

using namespace std::chrono_literals;

// Value type with no data, for using a map as a plain set of keys.
struct Empty {};

// The fields take 16 + 4 + 2 + 2 = 24 bytes, and the explicit pad fills the tail that alignment
// would otherwise leave unnamed. Equal values therefore have equal bytes, which has to stay true
// if a key is ever hashed by its raw storage.
struct AddrPort {
  std::array<std::uint8_t, 16> addr{};
  std::uint32_t zone = 0;
  std::uint16_t port = 0;
  std::uint16_t pad = 0;
  bool operator==(const AddrPort&) const = default;
};

// The value 200 does not fit a signed 8-bit integer, so this also covers enum keys with the top
// bit set.
enum class Kind : std::uint8_t { kA = 1, kB = 200 };

TEST(Map, EmptyValueIsUsable) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  auto [v, ok] = m.Load("missing");
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ok);
  int visits = 0;
  // The comma operator counts the visit and then returns true, which asks the walk to go on. The
  // same form is used in later visitors.
  m.Range([&](const std::string&, int) { return ++visits, true; });
  m.RangeRelaxed([&](const std::string&, int) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  // The first member of the returned pair asks for deletion, the second asks the walk to stop.
  // With no entries the result is 0 even though the function would delete everything.
  EXPECT_EQ(m.DeleteMatching([](const std::string&, int) { return std::pair{true, false}; }), 0);
}

// A map only read never gets a table: a proxy's per-URL states are read for
// every report of tens of thousands of proxies before any test wrote one.
TEST(Map, ReadsOfAMapNeverWrittenAllocateNoTable) {
  // Many maps make a small cost per map visible: a single kilobyte each would add about 2 MB, far
  // above incidental allocations.
  constexpr std::size_t kMaps = 2000;
  // uordblks counts bytes in use inside the heap arenas and hblkhd those in blocks mapped on their
  // own. Both are needed, since a large allocation such as the 1 MiB probe below normally lands in
  // the second.
  const auto inUse = [] {
    const auto m = ::mallinfo2();
    return static_cast<std::size_t>(m.uordblks + m.hblkhd);
  };
  {
    const std::size_t before = inUse();
    auto* probe = static_cast<char*>(std::malloc(1 << 20));
    probe[0] = 1;
    const bool counted = inUse() >= before + (1 << 20);
    std::free(probe);
    // bare skip: an allocator of its own (a sanitizer's), not a missing program
    if (!counted) GTEST_SKIP() << "this allocator's use is not visible to mallinfo2";
  }
  int visits = 0;
  const auto readAll = [&](std::vector<Map<std::string, int>>& maps) {
    for (auto& m : maps) {
      EXPECT_FALSE(m.Load("http://example.test/").second);
      m.Range([&](const std::string&, int) { return ++visits, true; });
      m.RangeRelaxed([&](const std::string&, int) { return ++visits, true; });
      EXPECT_EQ(m.Size(), 0);
    }
  };
  {
    // The thread's epoch record and the like, once.
    std::vector<Map<std::string, int>> warm(1);
    readAll(warm);
  }
  std::vector<Map<std::string, int>> maps(kMaps);
  // Taken after the vector is built, so the map objects themselves are not counted, just what
  // reading them allocates.
  std::size_t before = inUse();
  readAll(maps);
  // The allowance is 2000 * 16 = 32000 bytes in total, too little for even a small table per map.
  EXPECT_LT(inUse(), before + kMaps * 16);
  EXPECT_EQ(visits, 0);
  // The same maps once written hold a table each, of more than a kilobyte.
  before = inUse();
  for (auto& m : maps) m.Store("http://example.test/", 1);
  EXPECT_GT(inUse(), before + kMaps * 1024);
  for (auto& m : maps) EXPECT_EQ(m.Load("http://example.test/"), std::make_pair(1, true));
}

// Each row: the operation, whether the key is present beforehand (with 10),
// the pair it must return, and the value held afterwards (absent when
// after_present is false).
struct OpCase {
  const char* name;
  bool present;
  // A plain function pointer, so the lambdas in the table cannot capture anything. The counter
  // comes in as a parameter for that reason.
  std::pair<int, bool> (*op)(Map<std::string, int>&, int& calls);
  std::pair<int, bool> want;
  bool after_present;
  // Not read when after_present is false; the test then expects the 0 that Load gives for a
  // missing key.
  int after;
  int want_calls;
};

// Runs Map::Compute on "k" with a function that ignores the old value and returns the given value
// and op. The check inside relies on the table's convention that a present key holds 10: loaded
// must be true exactly when old is 10, so a missing key must not arrive with 10.
std::pair<int, bool> Compute(Map<std::string, int>& m, int& calls, int value, ComputeOp op) {
  return m.Compute("k", [&, value, op](int old, bool loaded) {
    calls++;
    EXPECT_EQ(loaded, old == 10);
    return std::pair{value, op};
  });
}

// Store and Delete rows supply their own {0, false}, so those operations are judged by the final
// state alone. Two results are easy to misread. LoadAndStore returns the new value when the key
// was absent, {7, false}, but the old one when it was present, {10, true}, while the map then
// holds 7. For Compute the flag tells whether the key is present afterwards, so deleting a present
// key gives the old value with false: {10, false}.
const OpCase kOpCases[] = {
    {"Store absent", false, [](auto& m, int&) { return m.Store("k", 7), std::pair{0, false}; }, {0, false}, true, 7, 0},
    {"Store present", true, [](auto& m, int&) { return m.Store("k", 7), std::pair{0, false}; }, {0, false}, true, 7, 0},
    {"LoadOrStore absent", false, [](auto& m, int&) { return m.LoadOrStore("k", 7); }, {7, false}, true, 7, 0},
    {"LoadOrStore present", true, [](auto& m, int&) { return m.LoadOrStore("k", 7); }, {10, true}, true, 10, 0},
    {"LoadOrStoreFn absent", false,
     [](auto& m, int& calls) { return m.LoadOrStoreFn("k", [&] { return calls++, 7; }); }, {7, false}, true, 7, 1},
    {"LoadOrStoreFn present", true,
     [](auto& m, int& calls) { return m.LoadOrStoreFn("k", [&] { return calls++, 7; }); }, {10, true}, true, 10, 0},
    {"LoadAndStore absent", false, [](auto& m, int&) { return m.LoadAndStore("k", 7); }, {7, false}, true, 7, 0},
    {"LoadAndStore present", true, [](auto& m, int&) { return m.LoadAndStore("k", 7); }, {10, true}, true, 7, 0},
    {"LoadOrCompute absent", false,
     [](auto& m, int& calls) { return m.LoadOrCompute("k", [&] { return calls++, std::pair{7, false}; }); },
     {7, false}, true, 7, 1},
    {"LoadOrCompute absent cancelled", false,
     [](auto& m, int& calls) { return m.LoadOrCompute("k", [&] { return calls++, std::pair{7, true}; }); },
     {0, false}, false, 0, 1},
    {"LoadOrCompute present", true,
     [](auto& m, int& calls) { return m.LoadOrCompute("k", [&] { return calls++, std::pair{7, false}; }); },
     {10, true}, true, 10, 0},
    {"Compute update absent", false, [](auto& m, int& c) { return Compute(m, c, 7, ComputeUpdate); }, {7, true}, true,
     7, 1},
    {"Compute update present", true, [](auto& m, int& c) { return Compute(m, c, 7, ComputeUpdate); }, {7, true}, true,
     7, 1},
    {"Compute cancel absent", false, [](auto& m, int& c) { return Compute(m, c, 7, ComputeCancel); }, {0, false},
     false, 0, 1},
    {"Compute cancel present", true, [](auto& m, int& c) { return Compute(m, c, 7, ComputeCancel); }, {10, true},
     true, 10, 1},
    {"Compute delete absent", false, [](auto& m, int& c) { return Compute(m, c, 7, ComputeDelete); }, {0, false},
     false, 0, 1},
    {"Compute delete present", true, [](auto& m, int& c) { return Compute(m, c, 7, ComputeDelete); }, {10, false},
     false, 0, 1},
    {"LoadAndDelete absent", false, [](auto& m, int&) { return m.LoadAndDelete("k"); }, {0, false}, false, 0, 0},
    {"LoadAndDelete present", true, [](auto& m, int&) { return m.LoadAndDelete("k"); }, {10, true}, false, 0, 0},
    {"Delete absent", false, [](auto& m, int&) { return m.Delete("k"), std::pair{0, false}; }, {0, false}, false, 0,
     0},
    {"Delete present", true, [](auto& m, int&) { return m.Delete("k"), std::pair{0, false}; }, {0, false}, false, 0,
     0},
};

TEST(Map, OperationTable) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.name);
    Map<std::string, int> m;
    // A second key shows that an operation on "k" leaves its neighbours alone. It is also why the
    // expected size is 2 or 1 instead of 1 or 0.
    m.Store("other", 99);
    if (c.present) m.Store("k", 10);
    int calls = 0;
    EXPECT_EQ(c.op(m, calls), c.want);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(m.Load("k"), (std::pair{c.after_present ? c.after : 0, c.after_present}));
    EXPECT_EQ(m.Size(), c.after_present ? 2 : 1);
    EXPECT_EQ(m.Load("other"), (std::pair{99, true}));
  }
}

TEST(Map, KeyKinds) {
  Map<std::uint16_t, Empty> ports;
  ports.Store(53, {});
  // The largest 16-bit key, next to an ordinary one.
  ports.Store(65535, {});
  EXPECT_TRUE(ports.Load(53).second);
  EXPECT_TRUE(ports.Load(65535).second);
  EXPECT_FALSE(ports.Load(54).second);

  Map<std::int64_t, int> signed_keys;
  signed_keys.Store(-1, 1);
  signed_keys.Store(1, 2);
  EXPECT_EQ(signed_keys.Load(-1), (std::pair{1, true}));
  EXPECT_EQ(signed_keys.Load(1), (std::pair{2, true}));

  Map<Kind, int> kinds;
  kinds.Store(Kind::kB, 3);
  EXPECT_EQ(kinds.Load(Kind::kB), (std::pair{3, true}));
  EXPECT_FALSE(kinds.Load(Kind::kA).second);

  Map<AddrPort, std::shared_ptr<int>> endpoints;
  AddrPort a{{127, 0, 0, 1}, 0, 40000};
  AddrPort b = a;
  // The two keys differ in the port alone, so a lookup that ignored that field would wrongly find
  // b.
  b.port = 40001;
  auto shared = std::make_shared<int>(5);
  endpoints.Store(a, shared);
  EXPECT_EQ(endpoints.Load(a).first, shared);
  EXPECT_FALSE(endpoints.Load(b).second);
  EXPECT_EQ(endpoints.LoadAndDelete(a).first, shared);
  EXPECT_EQ(endpoints.Size(), 0);
}

// Many keys: the table grows and shrinks under the caller, and every answer
// stays right.
TEST(Map, ManyKeysThroughGrowthAndShrink) {
  Map<std::uint32_t, std::uint32_t> m;
  constexpr std::uint32_t kN = 20000;
  for (std::uint32_t i = 0; i < kN; i++) m.Store(i, i * 3);
  EXPECT_EQ(m.Size(), static_cast<std::ptrdiff_t>(kN));
  const MapStats grown = m.Stats();
  EXPECT_GT(grown.RootBuckets, 32);
  for (std::uint32_t i = 0; i < kN; i++) ASSERT_EQ(m.Load(i), (std::pair{i * 3, true})) << i;
  // kN is the first key past the stored range 0 to 19999.
  EXPECT_FALSE(m.Load(kN).second);

  // Removes the even half, leaving 10000 odd keys. Each survivor and each removed key is then
  // checked, so an entry lost or revived by a resize shows up with its number.
  for (std::uint32_t i = 0; i < kN; i += 2) ASSERT_TRUE(m.LoadAndDelete(i).second);
  EXPECT_EQ(m.Size(), static_cast<std::ptrdiff_t>(kN / 2));
  for (std::uint32_t i = 0; i < kN; i++) ASSERT_EQ(m.Load(i).second, i % 2 == 1) << i;

  for (std::uint32_t i = 1; i < kN; i += 2) m.Delete(i);
  EXPECT_EQ(m.Size(), 0);
  const MapStats shrunk = m.Stats();
  EXPECT_LT(shrunk.RootBuckets, grown.RootBuckets);
  EXPECT_EQ(shrunk.Size, 0);
  // The shrunken table must still accept new keys.
  for (std::uint32_t i = 0; i < 100; i++) m.Store(i, i);
  EXPECT_EQ(m.Size(), 100);
}

// The statistics walk and the striped counter agree when writers are quiet.
TEST(Map, StatsAgreeWithContents) {
  Map<std::string, int> m;
  for (int i = 0; i < 1000; i++) m.Store("key-" + std::to_string(i), i);
  // Removes 0, 3, ... 999, which is 334 keys, and leaves 666. The holes give the walk partly
  // filled buckets to count.
  for (int i = 0; i < 1000; i += 3) m.Delete("key-" + std::to_string(i));
  const MapStats s = m.Stats();
  EXPECT_EQ(s.Size, m.Size());
  EXPECT_EQ(s.Counter, m.Size());
  // Each bucket holds five entries. TotalBuckets includes the root buckets, hence the comparison
  // below it.
  EXPECT_EQ(s.Capacity, 5 * s.TotalBuckets);
  EXPECT_GE(s.TotalBuckets, s.RootBuckets);
  EXPECT_LE(s.MinEntries, s.MaxEntries);
  EXPECT_LE(s.EmptyBuckets, s.TotalBuckets);
  EXPECT_GE(s.TotalGrowths, 1);
}

TEST(MapStats, ToStringFormat) {
  // Positional initialisation: the values must follow the declaration order of MapStats, so
  // reordering its fields breaks this test. The numbers are consistent with the rule above, 5 * 33
  // = 165.
  MapStats s{32, 33, 20, 165, 14, 14, 8, 0, 7, 2, 1};
  EXPECT_EQ(s.ToString(),
            "MapStats{\n"
            "RootBuckets:  32\n"
            "TotalBuckets: 33\n"
            "EmptyBuckets: 20\n"
            "Capacity:     165\n"
            "Size:         14\n"
            "Counter:      14\n"
            "CounterLen:   8\n"
            "MinEntries:   0\n"
            "MaxEntries:   7\n"
            "TotalGrowths: 2\n"
            "TotalShrinks: 1\n"
            "}\n");
  // Statistics must also be printable for a map that was never written.
  Map<int, int> fresh;
  EXPECT_EQ(fresh.Stats().ToString().find("MapStats{\n"), 0u);
}

TEST(Map, RangeVisitsEveryEntryOnce) {
  Map<int, int> m;
  for (int i = 0; i < 500; i++) m.Store(i, -i);
  std::map<int, int> seen;
  m.Range([&](int k, int v) {
    EXPECT_EQ(v, -k);
    // Counts visits per key. 500 distinct keys with a count of 1 each prove that nothing was
    // skipped or repeated.
    seen[k]++;
    return true;
  });
  ASSERT_EQ(seen.size(), 500u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;

  // Without this the second walk would add to the first one's counts and give 2 for each key.
  seen.clear();
  m.RangeRelaxed([&](int k, int v) {
    EXPECT_EQ(v, -k);
    seen[k]++;
    return true;
  });
  ASSERT_EQ(seen.size(), 500u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
}

TEST(Map, RangeStopsAtFirstFalse) {
  Map<int, int> m;
  for (int i = 0; i < 500; i++) m.Store(i, i);
  int visits = 0;
  m.Range([&](int, int) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
  visits = 0;
  m.RangeRelaxed([&](int, int) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
  visits = 0;
  // Returns true for visits 1 to 9 and false on the tenth, which still counts as a visit.
  m.Range([&](int, int) { return ++visits < 10; });
  EXPECT_EQ(visits, 10);
}

TEST(Map, AllRunsRangeWithTheConsumer) {
  Map<std::string, int> m;
  for (int i = 0; i < 50; i++) m.Store(std::to_string(i), i);
  int sum = 0, visits = 0;
  // All() returns a callable that takes the consumer, hence the two pairs of parentheses. The
  // consumer's result stops the walk just as it does for Range.
  m.All()([&](const std::string& k, int v) {
    EXPECT_EQ(k, std::to_string(v));
    sum += v;
    return ++visits, true;
  });
  EXPECT_EQ(visits, 50);
  EXPECT_EQ(sum, 49 * 50 / 2);
  visits = 0;
  m.AllRelaxed()([&](const std::string&, int) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
  visits = 0;
  m.All()([&](const std::string&, int) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
}

// Visit functions run without a lock: they may write to the map, also to the
// key being visited.
TEST(Map, RangeVisitorMayWriteToTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 300; i++) m.Store(i, i);
  m.Range([&](int k, int v) {
    // Keys from 100000 up were added by this walk. Handling them like originals would store 200000
    // + k and so on, changing the contents checked below.
    if (k >= 100000) return true;
    if (k % 2 == 0) {
      m.Store(k, v + 1000);
    } else {
      m.Delete(k);
    }
    m.Store(k + 100000, v);  // enough new keys to grow the table mid-walk
    return true;
  });
  for (int i = 0; i < 300; i++) {
    // For example, key 4 ends as 1004 and key 5 is gone, while 100004 and 100005 hold 4 and 5.
    EXPECT_EQ(m.Load(i), (i % 2 == 0 ? std::pair{i + 1000, true} : std::pair{0, false})) << i;
    EXPECT_EQ(m.Load(i + 100000), (std::pair{i, true}));
  }
  // The walk covers the table it started on, so keys stored during it may or
  // may not be visited, but the originals are seen once each.
  std::set<int> visited;
  // The visitor returns false on a repeated key, which ends the walk early. Originals not yet
  // reached would then survive and fail the check below. The 300 shifted keys are left in place,
  // which accounts for the final size.
  m.RangeRelaxed([&](int k, int) {
    if (k < 100000) m.Delete(k);
    return visited.insert(k).second;
  });
  for (int i = 0; i < 300; i++) EXPECT_FALSE(m.Load(i).second) << i;
  EXPECT_EQ(m.Size(), 300);
}

TEST(Map, DeleteMatching) {
  Map<int, int> m;
  for (int i = 0; i < 1000; i++) m.Store(i, i);
  int calls = 0;
  EXPECT_EQ(m.DeleteMatching([&](int k, int v) {
    calls++;
    EXPECT_EQ(k, v);
    return std::pair{k % 2 == 0, false};
  }),
            500);
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(m.Size(), 500);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(m.Load(i).second, i % 2 == 1);

  // With the stop flag set there is one call whatever the first flag says, and the entry that
  // asked to stop is still deleted if its first flag is true.
  for (bool del : {false, true}) {
    calls = 0;
    const std::ptrdiff_t before = m.Size();
    const std::ptrdiff_t removed = m.DeleteMatching([&](int, int) { return calls++, std::pair{del, true}; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(removed, del ? 1 : 0);
    EXPECT_EQ(m.Size(), before - removed);
  }

  // The 500 odd keys less the one removed by the loop above.
  EXPECT_EQ(m.DeleteMatching([](int, int) { return std::pair{true, false}; }), 499);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Stats().Size, 0);
}

TEST(Map, Clear) {
  Map<std::string, int> m;
  // Clearing a map that holds nothing yet must be harmless.
  m.Clear();
  for (int i = 0; i < 2000; i++) m.Store(std::to_string(i), i);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load("7").second);
  int visits = 0;
  m.Range([&](const std::string&, int) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  // Clear goes back to a table of 32 root buckets and does not keep the size reached with 2000
  // entries.
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  m.Store("7", 7);
  EXPECT_EQ(m.Load("7"), (std::pair{7, true}));
  EXPECT_EQ(m.Size(), 1);
}

// A throwing compute function leaves its bucket unlocked and the map as it was.
TEST(Map, ThrowingComputeFunctionReleasesTheBucket) {
  Map<std::string, int> m;
  m.Store("k", 1);
  // The explicit return type is needed: a body that just throws would deduce void, which is not
  // the pair that Compute expects.
  EXPECT_THROW(m.Compute("k", [](int, bool) -> std::pair<int, ComputeOp> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(m.LoadOrStoreFn("new", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(m.Load("new").second);
  // Needs the same bucket as the failed Compute, so it would hang here if the exception had left
  // the lock held.
  m.Store("k", 2);
  EXPECT_EQ(m.Load("k"), (std::pair{2, true}));
  EXPECT_EQ(m.Size(), 1);
}

// While a compute function holds the key's bucket, lookups and the
// load-or-store operations of a present key still answer: they take no lock.
TEST(Map, PresentKeyReadsDoNotWaitForTheBucketLock) {
  Map<std::string, int> m;
  m.Store("k", 1);
  std::atomic<bool> holding{false};
  std::atomic<bool> readers_done{false};
  // A plain bool is enough: the holder writes it before it ends, and it is read after the join.
  bool done_in_time = false;
  std::thread holder([&] {
    m.Compute("k", [&](int v, bool) {
      holding = true;
      // Bounded, so that a regression fails instead of hanging.
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!readers_done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      // Tells the two ways out of the loop apart. If a read had waited for the lock, readers_done
      // would still be false after 20 seconds, the holder would then let go, and the test would
      // fail on this value.
      done_in_time = readers_done;
      return std::pair{v + 1, ComputeUpdate};
    });
  });
  // The reads must not start before the function is running, or they would pass without any lock
  // being held. On failure the holder has to be released and joined before FAIL returns, because
  // destroying a joinable thread terminates the process.
  if (!kalvento::testing::Eventually([&] { return holding.load(); })) {
    readers_done = true;
    holder.join();
    FAIL() << "Compute never ran its function";
  }
  // All of these must see 1: the compute function has not returned yet, so its new value cannot be
  // in the map.
  const auto load = m.Load("k");
  const auto los = m.LoadOrStore("k", 5);
  const auto losf = m.LoadOrStoreFn("k", [] {
    ADD_FAILURE() << "value function called for a present key";
    return 9;
  });
  const auto loc = m.LoadOrCompute("k", [] {
    ADD_FAILURE() << "value function called for a present key";
    return std::pair{9, false};
  });
  int visits = 0;
  m.RangeRelaxed([&](const std::string&, int) { return ++visits, true; });
  const auto size = m.Size();
  // Set before the join; the other way round, the join would sit out the holder's full 20 seconds.
  readers_done = true;
  holder.join();
  EXPECT_TRUE(done_in_time);
  EXPECT_EQ(load, (std::pair{1, true}));
  EXPECT_EQ(los, (std::pair{1, true}));
  EXPECT_EQ(losf, (std::pair{1, true}));
  EXPECT_EQ(loc, (std::pair{1, true}));
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(size, 1);
  // The update is visible once the holder has finished: 1 + 1 = 2.
  EXPECT_EQ(m.Load("k"), (std::pair{2, true}));
}

TEST(Map, ResizeHelpersFollowParallelism) {
  // The expected count is parallelism - 1, held between 1 and 31: 3 gives 2, 33 gives 31. Zero
  // needs its own row because 0 - 1 wraps to a huge number in unsigned arithmetic and would come
  // out as 31 instead of 1.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}, {32, 31}, {33, 31}, {256, 31}};
  for (auto [parallelism, want] : cases) EXPECT_EQ(detail::ResizeHelpersFor(parallelism), want) << parallelism;
  EXPECT_GE(detail::MaxResizeHelpers(), 1);
  EXPECT_LE(detail::MaxResizeHelpers(), 31);
  EXPECT_GE(detail::Parallelism(), 1u);
}

}  // namespace
}  // namespace drovane::xsync
