// Rule sets against plain rule lists. A RULE-SET rule over N domains costs
// one provider look-up in the engine's table and one succinct-set search; the
// same domains as N DOMAIN-SUFFIX rules are walked one by one until one
// matches. Also: the bytes of a 100,000-domain set (succinct form, the
// insertion trie it is built from, the process's resident size) and parse
// times of 100,000-line contents. Compare within one run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "component/trie/domain_trie.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "rules/rules.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace rp = drovane::rules::provider;

std::vector<std::string> Domains(std::size_t n) {
  static const char* kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk", "app"};
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string label;
    const int len = 5 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) label.push_back(static_cast<char>('a' + rng() % 26));
    out.push_back(label + std::to_string(i % 97) + "." + kTlds[rng() % 8]);
  }
  return out;
}

std::string TextContent(const std::vector<std::string>& domains) {
  std::string s;
  for (const auto& d : domains) s += "+." + d + "\n";
  return s;
}

std::string YamlContent(const std::vector<std::string>& domains) {
  std::string s = "payload:\n";
  for (const auto& d : domains) s += "  - '+." + d + "'\n";
  return s;
}

// Half the queries are subdomains of listed domains, half are not listed.
std::vector<std::string> Queries(const std::vector<std::string>& domains) {
  std::vector<std::string> q;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1024; ++i) {
    if (i % 2 == 0) {
      q.push_back("www." + domains[rng() % domains.size()]);
    } else {
      q.push_back("miss" + std::to_string(i) + ".unlisted.example");
    }
  }
  return q;
}

const rules::common::ParseRuleFunc kParse = &rules::ParseRule;

std::shared_ptr<rp::InlineProvider> Provider(const std::vector<std::string>& domains) {
  std::vector<std::string> payload;
  payload.reserve(domains.size());
  for (const auto& d : domains) payload.push_back("+." + d);
  return rp::NewInlineProvider("set", constant::provider::RuleBehavior::Domain, std::move(payload), kParse);
}

// The strategy alone: the provider's match.
void BM_RuleSetStrategy(benchmark::State& state) {
  const auto domains = Domains(static_cast<std::size_t>(state.range(0)));
  auto p = Provider(domains);
  const auto queries = Queries(domains);
  std::size_t i = 0, hits = 0;
  constant::Metadata m;
  for (auto _ : state) {
    m.Host = queries[i++ & 1023];
    hits += p->Match(m, {});
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleSetStrategy)->Arg(10000)->Arg(100000);

// The RULE-SET rule as the engine calls it: provider looked up by name in
// the selection's tables.
void BM_RuleSetRule(benchmark::State& state) {
  const auto domains = Domains(static_cast<std::size_t>(state.range(0)));
  tunnel::UpdateRules({}, {}, {{"set", Provider(domains)}});
  const auto tables = tunnel::Snapshot();
  constant::RuleMatchHelper helper;
  helper.RuleProviders = &tables->ruleProviders;
  auto rule = rp::NewRuleSet("set", "PROXY", false, false);
  const auto queries = Queries(domains);
  std::size_t i = 0, hits = 0;
  constant::Metadata m;
  for (auto _ : state) {
    m.Host = queries[i++ & 1023];
    hits += rule->Match(m, helper).matched;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  tunnel::UpdateRules({}, {}, {});
}
BENCHMARK(BM_RuleSetRule)->Arg(10000)->Arg(100000);

// The same domains as DOMAIN-SUFFIX rules, walked in order until a match.
void BM_DomainSuffixWalk(benchmark::State& state) {
  const auto domains = Domains(static_cast<std::size_t>(state.range(0)));
  std::vector<constant::RulePtr> list;
  list.reserve(domains.size());
  for (const auto& d : domains) list.push_back(*rules::ParseRule("DOMAIN-SUFFIX", d, "PROXY", {}, nullptr));
  const auto queries = Queries(domains);
  std::size_t i = 0, hits = 0;
  constant::Metadata m;
  for (auto _ : state) {
    m.Host = queries[i++ & 1023];
    for (const auto& r : list) {
      if (r->Match(m, {}).matched) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DomainSuffixWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ParseText100k(benchmark::State& state) {
  const std::string content = TextContent(Domains(100000));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (auto _ : state) {
    auto s = rp::rulesParse(bytes, rp::NewStrategy(constant::provider::RuleBehavior::Domain, kParse),
                            constant::provider::RuleFormat::TextRule);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseText100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseYaml100k(benchmark::State& state) {
  const std::string content = YamlContent(Domains(100000));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (auto _ : state) {
    auto s = rp::rulesParse(bytes, rp::NewStrategy(constant::provider::RuleBehavior::Domain, kParse),
                            constant::provider::RuleFormat::YamlRule);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseYaml100k)->Unit(benchmark::kMillisecond)->Iterations(2);

std::size_t HeapBytes() { return mallinfo2().uordblks; }

std::size_t RssBytes() {
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return static_cast<std::size_t>(rss) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory of a 100,000-domain set: heap bytes of the trie and of the
// succinct set, the set's own arrays, and the resident-size change.
void BM_Memory100k(benchmark::State& state) {
  const auto domains = Domains(100000);
  for (auto _ : state) {
    const std::size_t rss0 = RssBytes();
    const std::size_t heap0 = HeapBytes();
    auto trie = std::make_unique<trie::DomainTrie<trie::Empty>>();
    for (const auto& d : domains) (void)trie->Insert("+." + d, trie::Empty{});
    const std::size_t heapTrie = HeapBytes() - heap0;
    auto set = trie->NewDomainSet();
    trie.reset();
    const std::size_t heapSet = HeapBytes() - heap0;
    const std::size_t rss1 = RssBytes();
    const std::size_t arrays = set->Leaves().size_bytes() + set->Labels().size_bytes() +
                               set->LabelBitmap().Words().size_bytes();
    state.counters["trie_bytes"] = static_cast<double>(heapTrie);
    state.counters["set_heap_bytes"] = static_cast<double>(heapSet);
    state.counters["set_array_bytes"] = static_cast<double>(arrays);
    state.counters["rss_delta_bytes"] = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_Memory100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
