// GEOSITE and GEOIP costs per call. The GeoSite list has 100,000 domain
// patterns (plus some exact ones and a few keywords, as real lists do);
// half the queries are subdomains of listed domains, half are not listed.
// The data files are written here by a tiny protobuf writer; the MMDB comes
// from the tests' MaxMind DB writer script when perl has the module.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "component/geodata/loader.h"
#include "component/geodata/matcher.h"
#include "component/mmdb/mmdb.h"
#include "constant/path/path.h"
#include "rules/common/geoip.h"

namespace {

using namespace drovane;

// Protobuf wire writing: enough for GeoSiteList and GeoIPList.
void varint(std::string& out, std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set on each byte but the last. The
  // cast keeps only the low eight bits, so higher bits of v do no harm: 300 gives 0xAC, then 300
  // >> 7 = 2 gives 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Wire type 2: tag, length, then the bytes. The length comes before the content, so a nested
// message has to be finished in a string of its own before it is added to its parent. Field 2 has
// the tag byte (2 << 3) | 2 = 0x12.
void bytesField(std::string& out, int field, std::string_view b) {
  varint(out, (std::uint64_t(field) << 3) | 2);
  varint(out, b.size());
  out.append(b);
}
// Wire type 0, so the tag is just the shifted field number: field 2 with value 24 becomes 0x10
// 0x18.
void varintField(std::string& out, int field, std::uint64_t v) {
  varint(out, std::uint64_t(field) << 3);
  varint(out, v);
}

std::vector<std::string> Domains(std::size_t n) {
  static const char* kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk", "app"};
  // The fixed seed gives the same list on every run, which keeps figures comparable between runs.
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string label;
    // Labels have 5 to 14 letters, followed by the number i % 97. Nothing checks for duplicates.
    const int len = 5 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) label.push_back(static_cast<char>('a' + rng() % 26));
    out.push_back(label + std::to_string(i % 97) + "." + kTlds[rng() % 8]);
  }
  return out;
}

std::vector<geodata::router::Domain> Entries(const std::vector<std::string>& domains) {
  std::vector<geodata::router::Domain> out;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    geodata::router::Domain d;
    // Indexes 0, 10, 20 and so on become exact entries, the other domains suffix entries.
    // Queries() relies on this spacing, so change the two together.
    d.type = i % 10 == 0 ? geodata::router::Full : geodata::router::Domain_;
    d.value = domains[i];
    out.push_back(std::move(d));
  }
  for (const char* k : {"doubleclick", "adservice", "tracking-pixel", "analytics"}) {
    geodata::router::Domain d;
    d.type = geodata::router::Plain;
    d.value = k;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> Queries(const std::vector<std::string>& domains) {
  std::vector<std::string> q;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1024; ++i) {
    if (i % 2 == 0) {
      q.push_back("www." + domains[(rng() % (domains.size() / 10)) * 10 + 1]);
    } else {
      // Generated labels end in digits and hold no hyphen, and none of the four keywords occurs in
      // this name, so these queries match nothing in the list.
      q.push_back("host" + std::to_string(rng() % 100000) + ".example-unlisted.com");
    }
  }
  return q;
}

const std::vector<std::string>& TheDomains() {
  // Built once and shared, so the data file, the in-memory matchers and the queries all speak of
  // the same domains.
  static const auto d = Domains(100000);
  return d;
}

// Owns a temporary home directory holding both geodata files, and points the global path settings
// at it. Benchmarks that read files must call TheHome() first.
class Home {
 public:
  Home() {
    std::string t = (std::filesystem::temp_directory_path() / "geo-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside t itself, so dir_ can only be taken from t afterwards.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    dir_ = t;
    constant::Path().SetHomeDir(dir_);
    std::string sites, site;
    bytesField(site, 1, "bench");
    for (const auto& e : Entries(TheDomains())) {
      std::string d;
      varintField(d, 1, std::uint64_t(e.type));
      bytesField(d, 2, e.value);
      bytesField(site, 2, d);
    }
    bytesField(sites, 1, site);
    // Validation at start-up loads the "cn" list.
    std::string cn, d;
    bytesField(cn, 1, "cn");
    varintField(d, 1, geodata::router::Domain_);
    bytesField(d, 2, "example.cn");
    bytesField(cn, 2, d);
    // Field 1 is repeated in the outer message, so appending it a second time adds a second list
    // beside "bench".
    bytesField(sites, 1, cn);
    write("GeoSite.dat", sites);
    write("GeoIP.dat", GeoIPList());
  }
  ~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

  // 8,000 IPv4 /24 ranges spread over the space for "cn", 2,000 for "us".
  static std::string GeoIPList() {
    std::string list;
    // One generator serves both codes in turn: the first 8,000 draws are the "cn" ranges.
    // IPQueries() replays this seed, so changing the seed, the order or the draws per range breaks
    // its hits.
    std::mt19937 rng(3);
    for (const auto& [code, n] : {std::pair<const char*, int>{"cn", 8000}, {"us", 2000}}) {
      std::string entry;
      bytesField(entry, 1, code);
      for (int i = 0; i < n; ++i) {
        const std::uint32_t a = (rng() & 0xffffff00u);
        // The list initialiser keeps all four bytes, zeros included; a C string would end at the
        // first zero.
        std::string ip = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8), 0};
        std::string c;
        bytesField(c, 1, ip);
        varintField(c, 2, 24);
        bytesField(entry, 2, c);
      }
      bytesField(list, 1, entry);
    }
    return list;
  }

 private:
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // written out before a loader opens it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};

Home& TheHome() {
  static Home h;  // removed at exit
  return h;
}

void MatcherBench(benchmark::State& state, bool mph) {
  static const auto entries = Entries(TheDomains());
  auto m = mph ? geodata::NewMphMatcherGroup(entries) : geodata::NewSuccinctMatcherGroup(entries);
  if (!m) {
    state.SkipWithError(m.error().text().c_str());
    return;
  }
  const auto q = Queries(TheDomains());
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 1,024 queries and works only because that count is a power
    // of two.
    hits += (*m)->ApplyDomain(q[i++ & 1023]);
  }
  benchmark::DoNotOptimize(hits);
  // Hits and misses alternate, so about 0.5 is expected; another value means the matcher or the
  // data is off.
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}

void BM_GeoSiteMatcherSuccinct(benchmark::State& state) { MatcherBench(state, false); }
void BM_GeoSiteMatcherMph(benchmark::State& state) { MatcherBench(state, true); }
BENCHMARK(BM_GeoSiteMatcherSuccinct);
BENCHMARK(BM_GeoSiteMatcherMph);

// The GEOSITE rule as the engine calls it, data loaded from the file.
void BM_GeoSiteRule(benchmark::State& state) {
  (void)TheHome();
  (void)constant::Path().GeoSite();
  // The library may call this function several times while it settles on an iteration count, so
  // the cache is emptied on each call, before the untimed rule build.
  geodata::ClearGeoSiteCache();
  auto rule = rules::common::NewGEOSITE("bench", "X");
  if (!rule) {
    state.SkipWithError(rule.error().text().c_str());
    return;
  }
  const auto q = Queries(TheDomains());
  std::vector<constant::Metadata> ms(1024);
  // Hosts are filled in beforehand to keep string copies out of the timed loop.
  for (std::size_t k = 0; k < ms.size(); ++k) ms[k].Host = q[k];
  const constant::RuleMatchHelper helper;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += (*rule)->Match(ms[i++ & 1023], helper).matched;
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_GeoSiteRule);

// Loading one list out of the file, both loaders (the cost of a rule build).
void BM_GeoSiteLoad(benchmark::State& state, const char* loader) {
  (void)TheHome();
  for (auto _ : state) {
    // The loader is created inside the loop, so its construction counts towards the time.
    auto l = geodata::GetGeoDataLoader(loader);
    auto r = l->LoadGeoSite("bench");
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK_CAPTURE(BM_GeoSiteLoad, standard, "standard")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GeoSiteLoad, memconservative, "memconservative")->Unit(benchmark::kMillisecond);

// The first 512 of the ranges' generator again: half the queries fall in
// listed ranges, half are random addresses (nearly all unlisted).
std::vector<netip::Addr> IPQueries() {
  std::vector<netip::Addr> out;
  std::mt19937 listed(3), rng(11);
  for (int i = 0; i < 1024; ++i) {
    // Even queries take the next range from the replayed seed and set its last byte to 7, an
    // address inside that /24. The 512 draws all fall within the first 8,000, hence in "cn".
    const std::uint32_t a = i % 2 == 0 ? (listed() & 0xffffff00u) | 7 : rng();
    out.push_back(netip::Addr::From4({std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)}));
  }
  return out;
}

// GEOIP in geodata mode: the country's merged ranges.
void BM_GeoIPMatcher(benchmark::State& state) {
  (void)TheHome();
  (void)constant::Path().GeoIP();
  geodata::ClearGeoIPCache();
  auto m = geodata::LoadGeoIPMatcher("cn");
  if (!m) {
    state.SkipWithError(m.error().text().c_str());
    return;
  }
  const auto q = IPQueries();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += (*m)->Match(q[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_GeoIPMatcher);

// GEOIP outside geodata mode: one MMDB lookup of a fresh connection.
void BM_GeoIPMmdbLookup(benchmark::State& state) {
  const Home& home = TheHome();
  const std::string path = home.dir() + "/Country.mmdb";
  // The database is built once per home directory; later calls of this function find it and skip
  // the slow script.
  if (!std::filesystem::exists(path)) {
    std::string json = R"({"database_type":"GeoLite2-Country","records":[)";
    std::mt19937 rng(3);
    for (int i = 0; i < 8000; ++i) {
      const std::uint32_t a = rng() & 0xffffff00u;
      if (i) json += ",";
      // Doubled braces are fmt's escape for literal ones. Every fourth range is written as US, so
      // of the 512 listed queries 128 point at US ranges and 384 at CN ones, and the hit ratio
      // should be near 0.375, not 0.5.
      json += fmt::format(R"({{"network":"{}.{}.{}.0/24","data":{{"country":{{"iso_code":"{}"}}}}}})", a >> 24,
                          (a >> 16) & 255, (a >> 8) & 255, i % 4 == 0 ? "US" : "CN");
    }
    json += "]}";
    const std::string desc = home.dir() + "/mmdb.json";
    std::ofstream(desc) << json;
    const std::string cmd = "perl " KALVENTO_GEODATA_FIXTURE_DIR "/write_mmdb.pl " + desc + " " + path + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the MaxMind DB writer (libmaxmind-db-writer-perl) is not installed");
      return;
    }
  }
  mmdb::ReloadIP();
  auto rule = rules::common::NewGEOIP("cn", "X", false, true);
  const auto q = IPQueries();
  std::vector<constant::Metadata> ms(1024);
  const constant::RuleMatchHelper helper;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto& m = ms[i & 1023];
    m.DstIP = q[i & 1023];
    m.DstGeoIP.reset();  // a fresh connection each time: one lookup per call
    hits += (*rule)->Match(m, helper).matched;
    // Advanced last because the metadata and its address must use the same index.
    ++i;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_GeoIPMmdbLookup);

}  // namespace

BENCHMARK_MAIN();
