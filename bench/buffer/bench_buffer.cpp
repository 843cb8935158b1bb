// Pooled buffer get/release against plain new/delete[] of the same size,
// per thread. Compare the two within one run; absolute times vary by machine.
#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "common/buf/buf.h"

namespace {

using drovane::buf::Buffer;

// Thread counts double from 1 to 8, so four sizes by four counts give 16 runs of each benchmark.
// Wall time is used because several threads run at once.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {64, 1500, 16384, 65536}) b->Arg(size);
  b->ThreadRange(1, 8)->UseRealTime();
}

void BM_BufferGetRelease(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Declared inside the loop, so its destruction is timed too.
    Buffer b = Buffer::New(size);
    b.FreeBytes()[0] = 1;
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferGetRelease)->Apply(Sizes);

void BM_NewDelete(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new std::uint8_t[size];
    p[0] = 1;
    // Letting the pointer escape keeps the compiler from removing the unused new and delete pair.
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDelete)->Apply(Sizes);

// Sixteen held at once, as a relay with several connections in flight does.
constexpr int kBurst = 16;

// All 16 buffers are taken before the first is released, so one buffer cannot serve the whole
// burst.
void BM_BufferBurst(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<Buffer, kBurst> held;
  for (auto _ : state) {
    for (auto& b : held) {
      b = Buffer::New(size);
      b.FreeBytes()[0] = 1;
    }
    benchmark::DoNotOptimize(held.data());
    for (auto& b : held) b.Release();
  }
  // Counted per buffer, not per burst, so rates compare with the single benchmarks: 10 iterations
  // count as 160 items.
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BufferBurst)->Apply(Sizes);

void BM_NewDeleteBurst(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t*, kBurst> held{};
  for (auto _ : state) {
    for (auto& p : held) {
      p = new std::uint8_t[size];
      p[0] = 1;
    }
    benchmark::DoNotOptimize(held.data());
    // The freed pointers stay in the array but are overwritten before the next use.
    for (auto* p : held) delete[] p;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_NewDeleteBurst)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
