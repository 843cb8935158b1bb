// Parsing a large document: 10,000 rules, 1,000 Shadowsocks proxies and a
// few groups. Reading the YAML text into dynamic values is measured alone
// beside the whole parse, so the ratio shows what the section parsers add.
#include <benchmark/benchmark.h>

#include <string>

#include "common/structure/value.h"
#include "config/config.h"
#include "log/log.h"

namespace {

using namespace drovane;

std::string LargeDocument(int proxies, int rules) {
  std::string s = "mixed-port: 7890\nallow-lan: true\nmode: rule\n";
  s += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [https://dns.quad9.net/dns-query, 149.112.112.112]\n";
  s += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    s += "  - {name: node" + std::to_string(i) + ", type: ss, server: 198.51." + std::to_string(i % 250) + "." +
         std::to_string(i % 200 + 1) + ", port: " + std::to_string(10000 + i) +
         ", cipher: aes-128-gcm, password: pw" + std::to_string(i) + ", udp: true}\n";
  }
  s += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [Auto, DIRECT]\n";
  s += "  - name: Auto\n    type: url-test\n    url: https://cp.example/generate_204\n    proxies:\n";
  for (int i = 0; i < proxies; ++i) s += "      - node" + std::to_string(i) + "\n";
  s += "rules:\n";
  static const char* kKinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD"};
  for (int i = 0; i < rules - 1; ++i) {
    if (i % 10 == 9) {
      s += "  - IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24,DIRECT,no-resolve\n";
    } else {
      s += std::string("  - ") + kKinds[i % 3] + ",site" + std::to_string(i) + ".example," +
           (i % 2 ? "Proxy" : "Auto") + "\n";
    }
  }
  s += "  - MATCH,Proxy\n";
  return s;
}

const std::string& Document() {
  static const std::string doc = LargeDocument(1000, 10000);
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
