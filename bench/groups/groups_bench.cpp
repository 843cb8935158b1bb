// The decision a dial through a group makes before it dials the member:
// Unwrap with touch, as DialContext does, over 1,000 members in one
// provider. Select and url-test answer from snapshots (the member list,
// the choice, the kept pick), so the steady cost does not grow with the
// member count; the url-test pick itself, which walks every member, runs
// at most once per 10 s and is measured apart. Threads show that readers
// do not serialise.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outboundgroup/group.h"

namespace {

using namespace drovane;
namespace og = drovane::outboundgroup;

constexpr int kMembers = 1000;

og::ProviderList Members() {
  static const og::ProviderList list = [] {
    og::ProxyList proxies;
    for (int i = 0; i < kMembers; ++i) {
      auto direct = std::make_shared<outbound::Direct>(
          outbound::NamedParams("node-" + std::to_string(i), constant::AdapterType::Direct));
      proxies.push_back(adapter::NewProxy(direct));
    }
    auto hc = provider::NewHealthCheck(proxies, "", 0, 0, true, {});
    return og::ProviderList{*provider::NewCompatibleProvider("members", proxies, hc)};
  }();
  return list;
}

og::GroupCommonOption Option(const char* type) {
  og::GroupCommonOption o;
  o.Name = type;
  o.Type = type;
  o.URL = "http://bench.invalid/";
  return o;
}

og::ProxyPtr Fallback() {
  static const auto p = adapter::NewProxy(outbound::NewCompatible());
  return p;
}

std::shared_ptr<og::Selector> Select() {
  static const auto g = [] {
    auto s = *og::NewSelector(Option("select"), Fallback(), Members());
    (void)s->Set("node-777");
    return s;
  }();
  return g;
}

std::shared_ptr<og::URLTest> UrlTest() {
  static const auto g = *og::NewURLTest(Option("url-test"), Fallback(), Members());
  return g;
}

std::shared_ptr<og::LoadBalance> Balance() {
  static const auto g = *og::NewLoadBalance(Option("load-balance"), Fallback(), Members(), "consistent-hashing");
  return g;
}

void BM_SelectDialDecision(benchmark::State& state) {
  auto g = Select();
  constant::Metadata m;
  m.Host = "www.example.com";
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectDialDecision)->Threads(1)->Threads(4);

void BM_URLTestDialDecision(benchmark::State& state) {
  auto g = UrlTest();
  constant::Metadata m;
  m.Host = "www.example.com";
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_URLTestDialDecision)->Threads(1)->Threads(4);

// The walk over all members that the kept pick saves (ForceSet discards it).
void BM_URLTestPickOver1000(benchmark::State& state) {
  auto g = *og::NewURLTest(Option("url-test"), Fallback(), Members());
  constant::Metadata m;
  for (auto _ : state) {
    g->ForceSet("");
    benchmark::DoNotOptimize(g->Unwrap(m, true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_URLTestPickOver1000);

void BM_LoadBalanceHashingDecision(benchmark::State& state) {
  auto g = Balance();
  constant::Metadata m;
  m.Host = "video.cdn.example.co.uk";
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadBalanceHashingDecision)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
