// Reading the core's two largest replies into the app's records, each beside
// nlohmann's bare parse of the same text in the same run: a getProxies reply
// of 10,000 proxies (and 100 groups) into ProxiesData, and a getConnections
// reply of 5,000 connections into TrackerInfo records. The record reading is
// meant to stay within twice the bare parse (BM_*Read / BM_*Parse). The
// records keep the core's key order, so the bare parse is nlohmann's ordered
// one; its parse into std::map objects (BM_*ParseUnordered) is shown beside
// it, since the ordered one spends quadratic time on a large object's keys.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "models/core.h"
#include "models/live.h"

namespace {

using kalvento::Json;

// One proxy as the core writes it in getProxies.
Json ProxyObject(const std::string& name, const std::string& type) {
  Json p = Json::object();
  p["alive"] = true;
  p["dialer-proxy"] = "";
  p["extra"] = Json::object();
  p["history"] = Json::array({{{"time", "2026-01-02T03:04:05.123456789+08:00"}, {"delay", 123}}});
  p["id"] = "752689ca-abcc-4d7a-a383-4410c760816c";
  p["interface"] = "";
  p["mptcp"] = false;
  p["name"] = name;
  p["provider-name"] = "";
  p["routing-mark"] = 0;
  p["smux"] = false;
  p["tfo"] = false;
  p["type"] = type;
  p["udp"] = true;
  p["uot"] = false;
  p["xudp"] = false;
  return p;
}

const std::string& ProxiesText() {
  static const std::string text = [] {
    Json proxies = Json::object();
    Json all = Json::array();
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "node-" + std::to_string(i) + " 香港 | x" + std::to_string(i % 7);
      proxies[name] = ProxyObject(name, i % 2 ? "Shadowsocks" : "Vmess");
    }
    for (int g = 0; g < 100; ++g) {
      const std::string name = "group-" + std::to_string(g);
      Json group = ProxyObject(name, g % 3 ? "Selector" : "URLTest");
      Json members = Json::array();
      for (int i = g * 100; i < g * 100 + 100; ++i) members.push_back("node-" + std::to_string(i) + " 香港 | x" + std::to_string(i % 7));
      group["all"] = members;
      group["now"] = members[0];
      group["testUrl"] = "";
      group["hidden"] = false;
      group["icon"] = "";
      proxies[name] = group;
      all.push_back(name);
    }
    return Json{{"proxies", proxies}, {"all", all}}.dump();
  }();
  return text;
}

const std::string& ConnectionsText() {
  static const std::string text = [] {
    Json list = Json::array();
    for (int i = 0; i < 5000; ++i) {
      Json m = Json::object();
      m["network"] = i % 3 ? "tcp" : "udp";
      m["type"] = "Mixed";
      m["sourceIP"] = "127.0.0.1";
      m["destinationIP"] = "93.184.216." + std::to_string(i % 250);
      m["sourceGeoIP"] = nullptr;
      m["destinationGeoIP"] = Json::array({"US"});
      m["sourceIPASN"] = "";
      m["destinationIPASN"] = "AS15133 Edgecast";
      m["sourcePort"] = std::to_string(40000 + i);
      m["destinationPort"] = "443";
      m["inboundIP"] = "127.0.0.1";
      m["inboundPort"] = "7890";
      m["inboundName"] = "DEFAULT-MIXED";
      m["inboundUser"] = "";
      m["host"] = "host-" + std::to_string(i) + ".example.com";
      m["dnsMode"] = "normal";
      m["uid"] = 1000;
      m["process"] = "firefox";
      m["processPath"] = "/usr/lib/firefox/firefox";
      m["specialProxy"] = "";
      m["specialRules"] = "";
      m["remoteDestination"] = "93.184.216.34";
      m["dscp"] = 0;
      m["sniffHost"] = "";
      Json c = Json::object();
      c["id"] = "5b2f1c3e-0d6a-4c5b-9e1f-" + std::to_string(100000000000 + i);
      c["metadata"] = m;
      c["upload"] = 1234 * i;
      c["download"] = 98765 * i;
      c["start"] = "2026-01-02T03:04:05.123456789+08:00";
      c["chains"] = Json::array({"node-1", "group-0"});
      c["providerChains"] = Json::array();
      c["rule"] = "DomainSuffix";
      c["rulePayload"] = "example.com";
      list.push_back(c);
    }
    return Json{{"downloadTotal", 1}, {"uploadTotal", 2}, {"connections", list}, {"memory", 3}}.dump();
  }();
  return text;
}

void BM_ProxiesParse(benchmark::State& state) {
  const std::string& text = ProxiesText();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// For reference: the parse into nlohmann's unordered objects (std::map),
// which the records cannot use, since they keep the core's key order.
void BM_ProxiesParseUnordered(benchmark::State& state) {
  const std::string& text = ProxiesText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Our linear-time parse alone, the first step of the read.
void BM_ProxiesParseLinear(benchmark::State& state) {
  const std::string& text = ProxiesText();
  for (auto _ : state) benchmark::DoNotOptimize(kalvento::parseJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ProxiesRead(benchmark::State& state) {
  const std::string& text = ProxiesText();
  for (auto _ : state) {
    kalvento::ProxiesData d = kalvento::ProxiesData::fromJson(kalvento::parseJson(text));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same from a parsed document that stays (a reply's data): members copied.
void BM_ProxiesReadKept(benchmark::State& state) {
  const std::string& text = ProxiesText();
  for (auto _ : state) {
    const Json j = kalvento::parseJson(text);
    kalvento::ProxiesData d = kalvento::ProxiesData::fromJson(j);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ConnectionsParse(benchmark::State& state) {
  const std::string& text = ConnectionsText();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ConnectionsParseUnordered(benchmark::State& state) {
  const std::string& text = ConnectionsText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ConnectionsRead(benchmark::State& state) {
  const std::string& text = ConnectionsText();
  for (auto _ : state) {
    QList<kalvento::TrackerInfo> list = kalvento::trackerInfosFromConnections(kalvento::parseJson(text));
    if (list.size() != 5000) state.SkipWithError("not every connection was read");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ProxiesParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxiesParseUnordered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxiesParseLinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxiesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxiesReadKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsParseUnordered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
