// Parsing a large document: 10,000 rules, 1,000 Shadowsocks proxies and a
// few groups. Reading the YAML text into dynamic values is measured alone
// beside the whole parse, so the ratio shows what the section parsers add.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "adapter/outboundgroup/builders.h"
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

// One Shadowsocks entry of an account's line built into its proxy, on one
// thread: a line of 8 MiB holds some 72,000 of them.
void BM_BuildLineProxy(benchmark::State& state) {
  std::string doc = "proxies:\n";
  constexpr int kEntries = 4096;
  for (int i = 0; i < kEntries; ++i)
    doc += fmt::format("  - {{name: node-{0}, type: ss, server: 127.0.0.1, port: {1}, cipher: aes-128-gcm, "
                       "password: line-secret-{0}}}\n",
                       i, 20000 + i);
  auto raw = config::UnmarshalRawConfig(doc);
  if (!raw) {
    state.SkipWithError(raw.error().text().c_str());
    return;
  }
  config::ParseContext ctx;
  ctx.builders = outboundgroup::WithProxyBuilders(
      {}, [](const std::string&) { return nullptr; }, nullptr, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    auto proxy = ctx.builders.Proxy(raw->Proxy[i++ % kEntries], ctx);
    if (!proxy) state.SkipWithError(proxy.error().text().c_str());
    benchmark::DoNotOptimize(proxy);
  }
}
BENCHMARK(BM_BuildLineProxy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
