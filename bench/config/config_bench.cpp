// Parsing a large document: 10,000 rules, 1,000 Shadowsocks proxies and a
// few groups. Reading the YAML text into dynamic values is measured alone
// beside the whole parse, so the ratio shows what the section parsers add.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/documents.h"
#include "common/structure/value.h"
#include "config/config.h"
#include "log/log.h"

namespace {

using namespace drovane;

const std::string& Document() {
  static const std::string doc = kalvento::bench::LargeDocument(1000, 10000);
  return doc;
}

void BM_ParseConfig(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Warning);  // the parse's progress lines are not the subject
  config::ParseContext ctx;
  ctx.builders.InterfaceAddrs = []() -> Result<std::vector<netip::Prefix>> { return std::vector<netip::Prefix>{}; };
  for (auto _ : state) {
    auto cfg = config::Parse(Document(), ctx);
    if (!cfg) state.SkipWithError(cfg.error().text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["bytes"] = static_cast<double>(Document().size());
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadYamlOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto v = structure::ParseYAML(Document());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadYamlOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
