// The effective profile of a subscription of 5,000 proxies, 100 groups and
// 50,000 rules: the app's whole build (settings laid over, rules, YAML text
// and its digest, BM_Build) beside yaml-cpp's emitter writing the same input
// map (BM_YamlCppEmit), in the same run. The build is meant to stay within
// 1.5 times the emitter.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>

#include "actions/profile_tasks.h"
#include "common/yaml_writer.h"

namespace {

using kalvento::Json;

// Times turning one large profile into YAML, as the app's whole build, as its parts and through
// yaml-cpp. Profile() makes the input on its first call and hands out the same constant document
// afterwards, so the benchmarks share equal data. Emit() walks that document for yaml-cpp, while
// the others give it to the app's own functions.
const Json& Profile() {
  static const Json doc = [] {
    Json d = Json::object();
    d["mixed-port"] = 7890;
    Json proxies = Json::array();
    for (int i = 0; i < 5000; ++i) {
      Json p = Json::object();
      p["name"] = "node-" + std::to_string(i) + " 香港 | x" + std::to_string(i % 7);
      p["type"] = "ss";
      p["server"] = "s" + std::to_string(i) + ".example.net";
      p["port"] = 10000 + i;
      p["cipher"] = "aes-128-gcm";
      p["password"] = "pw-" + std::to_string(i * 7919);
      p["udp"] = true;
      proxies.push_back(std::move(p));
    }
    d["proxies"] = std::move(proxies);
    Json groups = Json::array();
    for (int g = 0; g < 100; ++g) {
      Json group = Json::object();
      group["name"] = "group-" + std::to_string(g);
      group["type"] = g % 2 ? "select" : "url-test";
      Json members = Json::array();
      // Group g takes the 50 proxies from g * 50 on, so the 100 groups cover all 5,000 once: group
      // 2 lists 100 to 149. The name has to be put together exactly as in the proxy loop, because
      // a member refers to its proxy by name; 100 % 7 is 2, so that one ends in x2.
      for (int i = g * 50; i < g * 50 + 50; ++i) members.push_back("node-" + std::to_string(i) + " 香港 | x" + std::to_string(i % 7));
      group["proxies"] = std::move(members);
      groups.push_back(std::move(group));
    }
    d["proxy-groups"] = std::move(groups);
    Json rules = Json::array();
    for (int i = 0; i < 50000; ++i) {
      // One rule in three is a DOMAIN: i = 3 gives DOMAIN,host3.example.com,group-3, and i = 4
      // gives DOMAIN-SUFFIX,site4.example.com,group-4.
      rules.push_back((i % 3 ? "DOMAIN-SUFFIX,site" : "DOMAIN,host") + std::to_string(i) + ".example.com,group-" +
                      std::to_string(i % 100));
    }
    // MATCH takes whatever got this far, so it must stay last.
    rules.push_back("MATCH,group-0");
    d["rules"] = std::move(rules);
    return d;
  }();
  return doc;
}

// Writes j and, by recursion, what it holds; the depth of the calls is the depth of the document.
void Emit(YAML::Emitter& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, v] : j.items()) {
        out << YAML::Key << k << YAML::Value;
        Emit(out, v);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const Json& v : j) Emit(out, v);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string:
      // Quoted, so that a string which looks like a number or a boolean still reads back as a
      // string.
      out << YAML::DoubleQuoted << j.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out << j.get<bool>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out << j.get<long long>();
      break;
    case Json::value_t::number_float:
      out << j.get<double>();
      break;
    default:
      out << YAML::Null;
  }
}

void BM_Build(benchmark::State& state) {
  kalvento::MakeRealProfileState s;
  s.profilesPath = QStringLiteral("/home/u/profiles");
  s.profileId = 1;
  s.rawConfig = Profile();
  s.defaultUA = QStringLiteral("Tellurio/bench");
  s.addedRules = {kalvento::Rule::parse(QStringLiteral("DOMAIN,added.example,MATCH"), 1)};
  // Only the loop is timed; the input and the state are made before it.
  for (auto _ : state) {
    kalvento::RealProfile p = kalvento::buildRealProfile(s);
    benchmark::DoNotOptimize(p.digest);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_YamlCppEmit(benchmark::State& state) {
  const Json& doc = Profile();
  for (auto _ : state) {
    // A new emitter for each pass, since one keeps adding to the text it already holds.
    YAML::Emitter out;
    Emit(out, doc);
    benchmark::DoNotOptimize(out.c_str());
  }
}
BENCHMARK(BM_YamlCppEmit)->Unit(benchmark::kMillisecond);

// The build's parts: the map alone, and the app's writer on the input map.
void BM_MapOnly(benchmark::State& state) {
  kalvento::MakeRealProfileState s;
  s.profilesPath = QStringLiteral("/home/u/profiles");
  s.profileId = 1;
  s.rawConfig = Profile();
  for (auto _ : state) benchmark::DoNotOptimize(kalvento::buildRealProfileMap(s, {}));
}
BENCHMARK(BM_MapOnly)->Unit(benchmark::kMillisecond);

void BM_WriterOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kalvento::Yaml::encode(Profile()));
}
BENCHMARK(BM_WriterOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
