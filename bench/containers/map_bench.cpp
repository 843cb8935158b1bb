// The concurrent map against a mutex-guarded std::unordered_map, a sharded
// map with reader-writer locks (the other design considered) and a plain
// std::unordered_map on one thread. Workloads: read-heavy (90% lookups, 10%
// writes) and write-heavy (10% lookups, 90% writes), writes being half
// stores, half deletes, on a key space kept about half full. Compare the
// variants within one run: the machine is shared and noisy.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

// Runs one random mix of lookups, stores and deletes over four map wrappers that share the same
// Load, Store and Delete, so BM_Map can take the wrapper and the key type as template parameters.
// Keys come from a table built once per key type. The threads of a run share one map through
// g_map: thread 0 fills it before the timed loop and frees it after. The key space must stay a
// power of two, since BM_Map picks a key by masking with kKeySpace - 1.
constexpr std::uint64_t kKeySpace = 1 << 16;
constexpr int kOpsPerIteration = 64;

// A xorshift generator: a state of zero would yield zero forever, so the seed must be nonzero.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Keys as the kernel's maps see them: integers, or connection-id texts.
template <typename K>
struct Keys {
  static K Make(std::uint64_t i);
};
template <>
struct Keys<std::uint64_t> {
  static std::uint64_t Make(std::uint64_t i) { return i; }
};
template <>
struct Keys<std::string> {
  // The offset keeps the number at twelve digits for every index, so each text is 36 characters
  // long and differs only in its tail.
  static std::string Make(std::uint64_t i) { return "6f1c2d3e-4a5b-4c6d-8e9f-" + std::to_string(100000000000 + i); }
};

template <typename K>
const std::vector<K>& KeyTable() {
  // Initialising a function's static is thread-safe: when several threads arrive first together,
  // one builds the table and the others wait.
  static const std::vector<K> keys = [] {
    std::vector<K> v;
    v.reserve(kKeySpace);
    for (std::uint64_t i = 0; i < kKeySpace; i++) v.push_back(Keys<K>::Make(i));
    return v;
  }();
  return keys;
}

template <typename K>
struct XsyncMap {
  drovane::xsync::Map<K, std::uint64_t> m;
  bool Load(const K& k) { return m.Load(k).second; }
  void Store(const K& k, std::uint64_t v) { m.Store(k, v); }
  void Delete(const K& k) { m.Delete(k); }
};

template <typename K>
struct MutexMap {
  std::mutex mu;
  std::unordered_map<K, std::uint64_t> m;
  bool Load(const K& k) {
    std::lock_guard l(mu);
    return m.find(k) != m.end();
  }
  void Store(const K& k, std::uint64_t v) {
    std::lock_guard l(mu);
    m[k] = v;
  }
  void Delete(const K& k) {
    std::lock_guard l(mu);
    m.erase(k);
  }
};

template <typename K>
struct ShardedRWMap {
  // The alignment keeps two shards' locks off one 64-byte cache line.
  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_map<K, std::uint64_t> m;
  };
  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards;
  // The shift leaves the top 6 bits, 0 to 63, so it must change along with kShards. A hash of 1
  // gives shard 39.
  Shard& For(const K& k) { return shards[(std::hash<K>{}(k) * 0x9e3779b97f4a7c15ULL) >> 58]; }
  bool Load(const K& k) {
    Shard& s = For(k);
    std::shared_lock l(s.mu);
    return s.m.find(k) != s.m.end();
  }
  void Store(const K& k, std::uint64_t v) {
    Shard& s = For(k);
    std::unique_lock l(s.mu);
    s.m[k] = v;
  }
  void Delete(const K& k) {
    Shard& s = For(k);
    std::unique_lock l(s.mu);
    s.m.erase(k);
  }
};

template <typename K>
struct PlainMap {
  std::unordered_map<K, std::uint64_t> m;
  bool Load(const K& k) { return m.find(k) != m.end(); }
  void Store(const K& k, std::uint64_t v) { m[k] = v; }
  void Delete(const K& k) { m.erase(k); }
};

template <typename M>
M* g_map = nullptr;

template <template <typename> class M, typename K>
void BM_Map(benchmark::State& state) {
  using Map = M<K>;
  const int reads_percent = static_cast<int>(state.range(0));
  const auto& keys = KeyTable<K>();
  // The other threads may get here before the map exists; they touch g_map only inside the loop,
  // whose start waits for all threads.
  if (state.thread_index() == 0) {
    g_map<Map> = new Map;
    for (std::uint64_t i = 0; i < kKeySpace; i += 2) g_map<Map>->Store(keys[i], i);
  }
  Rng rng{0x9e3779b97f4a7c15ULL * (state.thread_index() + 1)};
  std::uint64_t found = 0;
  for (auto _ : state) {
    Map& m = *g_map<Map>;
    for (int i = 0; i < kOpsPerIteration; i++) {
      // One draw serves three choices: the low 16 bits pick the key, the bits from 20 up give the
      // dice, and bit 40 picks store or delete.
      const std::uint64_t r = rng.Next();
      const K& k = keys[r & (kKeySpace - 1)];
      const int dice = static_cast<int>((r >> 20) % 100);
      if (dice < reads_percent) {
        found += m.Load(k);
      } else if ((r >> 40) & 1) {
        m.Store(k, r);
      } else {
        m.Delete(k);
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
  // The loop's end also waits for all threads, so none still uses the map here.
  if (state.thread_index() == 0) {
    delete g_map<Map>;
    g_map<Map> = nullptr;
  }
}

void Workloads(benchmark::internal::Benchmark* b) {
  b->ArgName("reads%")->Arg(90)->Arg(10)->UseRealTime()->ThreadRange(1, 8);
}

BENCHMARK(BM_Map<XsyncMap, std::uint64_t>)->Apply(Workloads);
BENCHMARK(BM_Map<ShardedRWMap, std::uint64_t>)->Apply(Workloads);
BENCHMARK(BM_Map<MutexMap, std::uint64_t>)->Apply(Workloads);
// One thread only, as PlainMap has no lock.
BENCHMARK(BM_Map<PlainMap, std::uint64_t>)->ArgName("reads%")->Arg(90)->Arg(10)->UseRealTime()->Threads(1);

BENCHMARK(BM_Map<XsyncMap, std::string>)->Apply(Workloads);
BENCHMARK(BM_Map<ShardedRWMap, std::string>)->Apply(Workloads);
BENCHMARK(BM_Map<MutexMap, std::string>)->Apply(Workloads);
BENCHMARK(BM_Map<PlainMap, std::string>)->ArgName("reads%")->Arg(90)->Arg(10)->UseRealTime()->Threads(1);

}  // namespace

BENCHMARK_MAIN();
