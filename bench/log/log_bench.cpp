// Cost of a log call to its caller: filtered out, and printed (standard output
// sent to /dev/null so the terminal does not set the pace).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

using namespace drovane;

void BM_FilteredDebug(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  int i = 0;
  for (auto _ : state) {
    log::Debugln("dial {} via {}: {}", "example.com:443", ++i, "connection refused");
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_FilteredDebug);

// Baseline: formatting the same message into a string, which a printed call
// cannot avoid.
void BM_FormatOnly(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::string s = fmt::format("dial {} via {}: {}", "example.com:443", ++i, "connection refused");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatOnly);

// Caller side only: the log thread prints meanwhile; the queue is flushed
// outside the timed region before it could fill, so nothing is dropped.
void BM_PrintedInfo(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  log::Flush();
  int i = 0;
  for (auto _ : state) {
    log::Infoln("dial {} via {}: {}", "example.com:443", ++i, "connection refused");
    if (i % 2048 == 0) {
      state.PauseTiming();
      log::Flush();
      state.ResumeTiming();
    }
  }
  log::Flush();
}
BENCHMARK(BM_PrintedInfo);

// End to end: calls plus the log thread formatting and writing every line.
void BM_PrintedInfoThroughput(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  log::Flush();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) log::Infoln("dial {} via {}: {}", "example.com:443", i, "connection refused");
    log::Flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PrintedInfoThroughput)->UseRealTime();

}  // namespace

// Log lines go to standard output, which is sent to /dev/null; the report
// goes to standard error instead.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fflush(stdout);
  if (int fd = open("/dev/null", O_WRONLY); fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
