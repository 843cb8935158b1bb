/*
 * Turns a provider entry of the configuration into a set of proxies and keeps that set in step
 * with its health checker. ParseProxyProvider decodes the entry, builds the checker and the
 * content parser, and picks a file, HTTP or inline source. Content goes through ParseContent,
 * which decrypts, decodes, filters, overrides and builds the proxies; setProxies then publishes
 * the list, raises the version and may start a check. The checker and the provider hold separate
 * snapshots of the same list, so both are replaced together. A fetched provider is created before
 * its fetcher, whose callbacks refer back to it weakly.
 */
#include "adapter/provider/provider.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/convert/converter.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"
#include "component/age/age.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/vehicle.h"
#include "constant/path/path.h"
#include "log/log.h"
#include "rules/common/regex.h"
#include "tunnel/statistic/manager.h"

namespace drovane::provider {

STRUCTURE_DECLARE(OverrideProxyName);
STRUCTURE_DECLARE(OverrideSchema);

STRUCTURE_FIELDS(OverrideProxyName,
  STRUCTURE_FIELD(Pattern, R"(provider:"pattern")"),
  STRUCTURE_FIELD(Target, R"(provider:"target")"))

STRUCTURE_FIELDS(OverrideSchema,
  STRUCTURE_FIELD(TFO, R"(provider:"tfo,omitempty")"),
  STRUCTURE_FIELD(MPTcp, R"(provider:"mptcp,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(provider:"udp,omitempty")"),
  STRUCTURE_FIELD(UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")"),
  STRUCTURE_FIELD(Up, R"(provider:"up,omitempty")"),
  STRUCTURE_FIELD(Down, R"(provider:"down,omitempty")"),
  STRUCTURE_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
  STRUCTURE_FIELD(SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")"),
  STRUCTURE_FIELD(Interface, R"(provider:"interface-name,omitempty")"),
  STRUCTURE_FIELD(RoutingMark, R"(provider:"routing-mark,omitempty")"),
  STRUCTURE_FIELD(IPVersion, R"(provider:"ip-version,omitempty")"),
  STRUCTURE_FIELD(AdditionalPrefix, R"(provider:"additional-prefix,omitempty")"),
  STRUCTURE_FIELD(AdditionalSuffix, R"(provider:"additional-suffix,omitempty")"),
  STRUCTURE_FIELD(ProxyName, R"(provider:"proxy-name,omitempty")"))

using structure::Value;

// The option records of one provider entry.
struct healthCheckSchema {
  // When false, ParseProxyProvider passes an interval of 0, and the ticker stays off unless a
  // registered task brings an interval of its own.
  bool Enable = false;
  std::string URL;
  // Seconds; 0 becomes 300 when Enable is set.
  int Interval = 0;
  // Milliseconds; 0 becomes 5000 in the HealthCheck constructor.
  int TestTimeout = 0;
  // Starts out true: ticks are then skipped while nothing touches the provider.
  bool Lazy = true;
  std::string ExpectedStatus;
};

// Type decides which fields count. URL, Proxy, Header and SizeLimit matter for http alone; Path is
// used by file, and by http when set. Payload is the whole content of an inline provider, but just
// the starting list of a file or http one.
struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  // Filter and ExcludeFilter may hold several expressions split at backticks; ExcludeType holds
  // type names split at '|'.
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  // Written into each kept proxy before Override is applied, so a dialer-proxy in Override wins.
  std::string DialerProxy;
  std::int64_t SizeLimit = 0;
  std::vector<Value> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
};

STRUCTURE_DECLARE(healthCheckSchema);
STRUCTURE_DECLARE(proxyProviderSchema);

STRUCTURE_FIELDS(healthCheckSchema,
  STRUCTURE_FIELD(Enable, R"(provider:"enable,omitempty")"),
  STRUCTURE_FIELD(URL, R"(provider:"url,omitempty")"),
  STRUCTURE_FIELD(Interval, R"(provider:"interval,omitempty")"),
  STRUCTURE_FIELD(TestTimeout, R"(provider:"timeout,omitempty")"),
  STRUCTURE_FIELD(Lazy, R"(provider:"lazy,omitempty")"),
  STRUCTURE_FIELD(ExpectedStatus, R"(provider:"expected-status,omitempty")"))

STRUCTURE_FIELDS(proxyProviderSchema,
  STRUCTURE_FIELD(Type, R"(provider:"type")"),
  STRUCTURE_FIELD(Path, R"(provider:"path,omitempty")"),
  STRUCTURE_FIELD(URL, R"(provider:"url,omitempty")"),
  STRUCTURE_FIELD(Proxy, R"(provider:"proxy,omitempty")"),
  STRUCTURE_FIELD(Interval, R"(provider:"interval,omitempty")"),
  STRUCTURE_FIELD(Filter, R"(provider:"filter,omitempty")"),
  STRUCTURE_FIELD(ExcludeFilter, R"(provider:"exclude-filter,omitempty")"),
  STRUCTURE_FIELD(ExcludeType, R"(provider:"exclude-type,omitempty")"),
  STRUCTURE_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
  STRUCTURE_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
  STRUCTURE_FIELD(Payload, R"(provider:"payload,omitempty")"),
  STRUCTURE_FIELD(AgeSecretKey, R"(provider:"age-secret-key,omitempty")"),
  STRUCTURE_FIELD(HealthCheck, R"(provider:"health-check,omitempty")"),
  STRUCTURE_FIELD(Override, R"(provider:"override,omitempty")"),
  STRUCTURE_FIELD(Header, R"(provider:"header,omitempty")"))

namespace {

using RegexPtr = std::shared_ptr<const rules::common::Regex>;

const structure::Decoder& providerDecoder() {
  // Built once, on first use, and shared from then on. TagKey has to match the provider prefix in
  // the field tables above.
  static const structure::Decoder d({.TagKey = "provider", .WeakTyping = true, .KeyRewriter = {}, .ExactKeys = false});
  return d;
}

// Empty pieces are kept and the result has at least one element: "a||b" gives "a", "", "b", and an
// empty text gives one empty piece. NewProxiesParser relies on the latter for an unset filter.
std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, hence the casts for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string TextOf(const Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

// A copy of the map with key set to value (replaced in place when present).
Value WithKey(const Value& map, std::string_view key, Value value) {
  structure::Map m = map.AsMap();
  for (auto& e : m.entries) {
    if (e.key.IsString() && e.key.AsString() == key) {
      e.value = std::move(value);
      return Value::FromMap(std::move(m));
    }
  }
  m.entries.push_back({Value::String(std::string(key)), std::move(value)});
  return Value::FromMap(std::move(m));
}

// Every match of re in subject replaced by target, whose $1 and ${name}
// refer to the match's groups.
Result<std::string> ReplaceAll(const std::string& pattern, const std::string& subject, const std::string& target) {
  auto re = rules::common::Regex::CompileCaseSensitive(pattern, "proxy-name");
  if (!re) return Fail(re.error());
  return (*re)->ReplaceAll(subject, target);
}

// An option without a value leaves the proxy's own setting alone. The name is worked out last: the
// rules run in order, each on the result of the one before, and then prefix and suffix are added.
// With the rule "HK" to "Hong", prefix "A-" and suffix "!", the name "HK 01" becomes "A-Hong 01!".
// The first failing rule fails the whole call.
Result<Value> ApplyOverride(const OverrideSchema& o, Value map) {
  if (o.TFO) map = WithKey(map, "tfo", Value::Bool(*o.TFO));
  if (o.MPTcp) map = WithKey(map, "mptcp", Value::Bool(*o.MPTcp));
  if (o.UDP) map = WithKey(map, "udp", Value::Bool(*o.UDP));
  if (o.UDPOverTCP) map = WithKey(map, "udp-over-tcp", Value::Bool(*o.UDPOverTCP));
  if (o.Up) map = WithKey(map, "up", Value::String(*o.Up));
  if (o.Down) map = WithKey(map, "down", Value::String(*o.Down));
  if (o.DialerProxy) map = WithKey(map, "dialer-proxy", Value::String(*o.DialerProxy));
  if (o.SkipCertVerify) map = WithKey(map, "skip-cert-verify", Value::Bool(*o.SkipCertVerify));
  if (o.Interface) map = WithKey(map, "interface-name", Value::String(*o.Interface));
  if (o.RoutingMark) map = WithKey(map, "routing-mark", Value::Int(*o.RoutingMark));
  if (o.IPVersion) map = WithKey(map, "ip-version", Value::String(*o.IPVersion));
  std::string name = TextOf(map.Find("name"));
  const std::string before = name;
  for (const auto& rule : o.ProxyName) {
    auto replaced = ReplaceAll(rule.Pattern, name, rule.Target);
    if (!replaced) return Fail(Errorf("proxy name replace error: {}", replaced.error()));
    name = std::move(*replaced);
  }
  if (o.AdditionalPrefix) name = *o.AdditionalPrefix + name;
  if (o.AdditionalSuffix) name += *o.AdditionalSuffix;
  if (name != before) map = WithKey(map, "name", Value::String(std::move(name)));
  return map;
}

// Filled once by NewProxiesParser and then just read. The parser closure holds it by shared
// pointer, so copies of a parser share one state.
struct ParserState {
  std::string name;
  TunnelLookup tunnel;
  std::vector<RegexPtr> filters;  // one empty expression when no filter is set
  std::vector<RegexPtr> excludes;
  std::vector<std::string> excludeTypes;
  // False for an empty filter text. ParseContent then skips the name match but still makes its
  // single pass over the one empty expression.
  bool filtered = false;
  ProxiesParserOptions options;
};

// Builds the proxies of one document, or fails as a whole. Entries that are no maps, lack a text
// name or are filtered out are skipped silently; an entry that passes the filters but cannot be
// built is an error.
Result<ProxyList> ParseContent(const ParserState& st, std::span<const std::uint8_t> buf) {
  std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
  // Declared outside the block below because text becomes a view of it and is read long after that
  // block ends.
  std::string plain;
  if (text.starts_with(age::kArmorHeader)) {
    std::vector<std::string> ids;
    if (!st.options.ageSecretKey.empty()) ids.push_back(st.options.ageSecretKey);
    auto dec = age::DecryptBytes(text, ids);
    if (!dec) return Fail(Errorf("decrypt config error: {}", dec.error()));
    plain = std::move(*dec);
    text = plain;
  }
  auto doc = structure::ParseYAML(text);
  std::vector<Value> converted;
  // Points into converted or into doc; both are locals that last until the return, so the entries
  // are not copied.
  const std::vector<Value>* mapsPtr = nullptr;
  // A successful parse is not enough, since plain text can be a valid YAML scalar. Anything but a
  // map is tried as share links, and if that fails too, both errors are reported.
  if (!doc || !doc->IsMap()) {
    // Not a provider document: a body of share links, perhaps base64.
    Error yamlErr = doc ? Errorf("yaml: cannot unmarshal {} into the provider document", doc->KindName()) : doc.error();
    auto links = convert::ConvertsV2Ray(text);
    if (!links) return Fail(Errorf("{}, {}", yamlErr, links.error()));
    converted = std::move(*links);
    mapsPtr = &converted;
  } else {
    const Value* list = doc->Find("proxies");
    // A map is taken as a provider document for good: without a proxies list it fails here and
    // does not fall back to share links.
    if (list == nullptr || !list->IsList()) return Fail(Error::New("file must have a `proxies` field"));
    mapsPtr = &list->AsList();
  }

  ProxyList out;
  std::set<std::string> taken;
  const auto& maps = *mapsPtr;
  // Filters form the outer loop, so the result is ordered by filter first and by document position
  // second. The filter text "US`HK" over HK1, US1, HK2 gives US1, HK1, HK2.
  for (const auto& filter : st.filters) {
    for (std::size_t i = 0; i < maps.size(); ++i) {
      const Value& m = maps[i];
      if (!m.IsMap()) continue;
      if (!st.excludeTypes.empty()) {
        const Value* type = m.Find("type");
        // Once types are excluded, an entry without a text type is dropped; with no excluded types
        // it goes on to ParseProxy.
        if (type == nullptr || !type->IsString()) continue;
        bool excluded = false;
        for (const auto& t : st.excludeTypes) excluded = excluded || EqualFold(t, type->AsString());
        if (excluded) continue;
      }
      const Value* nameV = m.Find("name");
      if (nameV == nullptr || !nameV->IsString()) continue;
      const std::string& name = nameV->AsString();
      bool excluded = false;
      for (const auto& ex : st.excludes) excluded = excluded || ex->MatchString(name);
      if (excluded) continue;
      if (st.filtered && !filter->MatchString(name)) continue;
      // A name that matches several filters, or occurs twice in the document, is taken at its
      // first hit. The comparison uses the name from the document, before overrides change it.
      if (taken.contains(name)) continue;
      // The entry is copied because later filters go over the same document again and must see the
      // original names.
      Value mapping = m;
      if (!st.options.dialerProxy.empty())
        mapping = WithKey(mapping, "dialer-proxy", Value::String(st.options.dialerProxy));
      auto overridden = ApplyOverride(st.options.override, std::move(mapping));
      // i is the entry's position in the document, counted from 0 and including skipped entries.
      if (!overridden) return Fail(Errorf("proxy {} override error: {}", i, overridden.error()));
      std::vector<adapter::ProxyOption> popts{adapter::WithProviderName(st.name)};
      if (st.tunnel) popts.push_back(adapter::WithTunnelForAPI(st.tunnel));
      auto proxy = adapter::ParseProxy(*overridden, popts);
      if (!proxy) return Fail(Errorf("proxy {} error: {}", i, proxy.error()));
      taken.insert(name);
      out.push_back(std::move(*proxy));
    }
  }
  // An empty result is an error, so a success holds at least one proxy. The two messages tell a
  // filter that matched nothing from content without usable entries.
  if (out.empty()) {
    if (st.filtered) return Fail(Error::New("doesn't match any proxy, please check your filter"));
    return Fail(Error::New("file doesn't have any proxy"));
  }
  return out;
}

// Wraps the payload as a YAML document with a proxies list. Inline entries thus take the same path
// through the parser as downloaded ones, with the same filters and overrides.
std::string PayloadDocument(const std::vector<Value>& payload) {
  structure::Map m;
  m.keys = structure::KeyKind::Text;
  m.entries.push_back({Value::String("proxies"), Value::FromList(payload)});
  YAML::Emitter out;
  out << structure::ToYAML(Value::FromMap(std::move(m)));
  // The return value copies the text, which the emitter owns and frees at the end of this
  // function.
  return out.c_str();
}

Result<ProxyList> ParsePayload(const ProxiesParser& parser, const std::vector<Value>& payload) {
  const std::string doc = PayloadDocument(payload);
  return parser(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  // The zero time point stands for "no update yet" and is written as the first instant of year 1,
  // not as 1970.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  // floor rounds down for times before 1970 too, so the remainder below is not negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos > 0) {
    // Padding to nine digits keeps the place values: 1500000 ns becomes "001500000" and then
    // ".0015" once the trailing zeros are gone.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Takes the pointer by value, so the coroutine frame owns the checker and the provider may go away
// in the meantime.
Task<void> RunCheck(HealthCheckPtr hc) { co_await hc->Check(); }

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reads key=value pairs split at semicolons, ignoring spaces and letter case. "upload=1;
// Download=2.5e3; total=x" sets Upload to 1 and Download to 2500, and logs a warning for total,
// whose field stays as it was. Values are parsed before the key is looked at, so a bad value under
// an unknown key is logged as well.
SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (c == ' ') continue;
    t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  for (const auto& piece : SplitOn(t, ';')) {
    const auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = piece.substr(0, eq);
    const std::string value = piece.substr(eq + 1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character it cannot use: 2.5e3 yields 2 with text left over.
    // Testing the end pointer sends such a value to the parse as a real.
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
      double f = 0;
      auto [fp, fec] = std::from_chars(value.data(), value.data() + value.size(), f);
      // Only a real that fits the 64-bit range converts; a larger one is no value.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // The upper bound is excluded and the lower one is not, because -2^63 fits into 64 bits and
      // 2^63 does not. A cast from outside that range would be undefined.
      if (fec != std::errc() || fp != value.data() + value.size() || value.empty() || !std::isfinite(f) ||
          f >= kLimit || f < -kLimit) {
        log::Warnln("[Provider] get subscription-userinfo: {}", Errorf("failed to parse value '{}'", value));
        continue;
      }
      n = static_cast<std::int64_t>(std::trunc(f));
    }
    if (key == "upload") info.Upload = n;
    else if (key == "download") info.Download = n;
    else if (key == "total") info.Total = n;
    else if (key == "expire") info.Expire = n;
  }
  return info;
}

// Expressions, the key and the rename patterns are checked here, so a bad setting fails when the
// provider is set up and not at the first content.
Result<ProxiesParser> NewProxiesParser(std::string name, TunnelLookup tunnel, ProxiesParserOptions options) {
  auto st = std::make_shared<ParserState>();
  st->name = std::move(name);
  st->tunnel = std::move(tunnel);
  if (!options.excludeType.empty()) st->excludeTypes = SplitOn(options.excludeType, '|');
  // Without this test an empty text would split into one empty expression, which matches every
  // name and would exclude all proxies.
  if (!options.excludeFilter.empty()) {
    for (const auto& piece : SplitOn(options.excludeFilter, '`')) {
      auto re = rules::common::Regex::CompileCaseSensitive(piece, "exclude-filter");
      if (!re) return Fail(Errorf("invalid excludeFilter regex: {}", re.error()));
      st->excludes.push_back(*re);
    }
  }
  // Not guarded like the exclusions: an empty filter has to give one expression, or the outer loop
  // of ParseContent would not run at all.
  for (const auto& piece : SplitOn(options.filter, '`')) {
    auto re = rules::common::Regex::CompileCaseSensitive(piece, "filter");
    if (!re) return Fail(Errorf("invalid filter regex: {}", re.error()));
    st->filters.push_back(*re);
  }
  st->filtered = !options.filter.empty();
  if (!options.ageSecretKey.empty()) {
    if (auto ids = age::ParseIdentities(options.ageSecretKey); !ids)
      return Fail(Errorf("invalid age-secret-key: {}", ids.error()));
  }
  // The compiled patterns are thrown away; ReplaceAll compiles them again for each name.
  for (const auto& rule : options.override.ProxyName) {
    if (auto re = rules::common::Regex::CompileCaseSensitive(rule.Pattern, "proxy-name"); !re) return Fail(re.error());
  }
  // Moved last, because the checks above still read from options.
  st->options = std::move(options);
  return ProxiesParser([st](std::span<const std::uint8_t> buf) { return ParseContent(*st, buf); });
}

// hc must not be null, since the destructor and most methods use it unchecked. The list starts out
// empty instead of null because marshal dereferences the snapshot.
ProviderBase::ProviderBase(std::string name, HealthCheckPtr hc)
    : name_(std::move(name)), hc_(std::move(hc)), proxies_(std::make_shared<const ProxyList>()) {}

ProviderBase::~ProviderBase() { hc_->Close(); }

Task<void> ProviderBase::HealthCheck() { co_await hc_->Check(); }

void ProviderBase::RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t> expected,
                                           std::string filter, std::uint32_t interval_seconds) {
  hc_->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval_seconds);
}

Status ProviderBase::Close() {
  hc_->Close();
  return {};
}

// For the starting list: unlike setProxies it neither raises the version nor starts a check.
void ProviderBase::initProxies(ProxyList proxies) {
  hc_->SetProxies(proxies);
  proxies_.store(std::make_shared<const ProxyList>(std::move(proxies)));
}

void ProviderBase::setProxies(ProxyList proxies) {
  // The checker gets the list before the check below is spawned, so a run started by it tests the
  // new members.
  hc_->SetProxies(proxies);
  proxies_.store(std::make_shared<const ProxyList>(std::move(proxies)));
  version_.fetch_add(1, std::memory_order_acq_rel);
  if (hc_->Auto()) spawn(io_pool().next(), RunCheck(hc_), "provider health check");
}

std::string ProviderBase::marshal(std::chrono::system_clock::time_point updatedAt,
                                  const std::optional<SubscriptionInfo>& info) const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  j["type"] = "Proxy";
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  auto proxies = nlohmann::ordered_json::array();
  for (const auto& p : *Snapshot()) {
    auto text = p->MarshalJSON();
    // A member that cannot be serialised is written as null, which keeps the array as long as the
    // list.
    proxies.push_back(text ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json());
  }
  j["proxies"] = std::move(proxies);
  j["testUrl"] = hc_->URL();
  j["expectedStatus"] = hc_->ExpectedStatus().String();
  j["updatedAt"] = RFC3339(updatedAt);
  if (info) {
    j["subscriptionInfo"] = {
        {"Upload", info->Upload}, {"Download", info->Download}, {"Total", info->Total}, {"Expire", info->Expire}};
  }
  return j.dump();
}

CompatibleProvider::CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
    : ProviderBase(std::move(name), std::move(hc)) {
  initProxies(std::move(proxies));
}

Task<Status> CompatibleProvider::Initial() {
  if (Checker()->Auto()) Checker()->Process();
  co_return Status{};
}

// There is no update time here, so the zero time point goes out as 0001-01-01T00:00:00Z.
Result<std::string> CompatibleProvider::MarshalJSON() const { return marshal({}, std::nullopt); }

InlineProvider::InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
    : ProviderBase(std::move(name), std::move(hc)), updatedAt_(NowNanos()) {
  initProxies(std::move(proxies));
}

Task<Status> InlineProvider::Initial() {
  if (Checker()->Auto()) Checker()->Process();
  co_return Status{};
}

// The payload is fixed at construction, so an update just moves the time that MarshalJSON reports.
Task<Status> InlineProvider::Update() {
  updatedAt_.store(NowNanos());
  co_return Status{};
}

Result<std::string> InlineProvider::MarshalJSON() const {
  return marshal(std::chrono::system_clock::time_point(std::chrono::nanoseconds(updatedAt_.load())), std::nullopt);
}

ProxySetProvider::ProxySetProvider(std::string name, HealthCheckPtr hc)
    : ProviderBase(std::move(name), std::move(hc)) {}

// Runs before the members are destroyed, so the fetcher is closed while the rest of the provider
// still exists.
ProxySetProvider::~ProxySetProvider() { (void)Close(); }

// Needs fetcher_, which NewProxySetProvider sets as its last step; the same holds for Initial, the
// updates and MarshalJSON.
constant::provider::VehicleType ProxySetProvider::VehicleType() const { return fetcher_->VehicleType(); }

Task<Status> ProxySetProvider::Initial() {
  // The ticker starts before the first fetch, so its first check sees the payload list, or returns
  // at once when there is none.
  if (Checker()->Auto()) Checker()->Process();
  // The local copy holds the fetcher for the length of the wait.
  auto fetcher = fetcher_;
  auto first = co_await fetcher->Initial();
  auto stored = [name = Name()] { return cachefile::Cache()->GetSubscriptionInfo(name); };
  // Read after the fetch, so a header that the fetch has just stored is what comes back. Otherwise
  // whatever is stored under this name is used.
  const std::string info = co_await offload(std::move(stored));
  if (!info.empty()) info_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(info)));
  // Connections of an earlier configuration through this provider's name go.
  std::vector<statistic::TrackerPtr> through;
  if (manager_) {
    // Trackers are collected first and closed after Range has returned, so that Close does not run
    // in the middle of the walk.
    manager_->Range([&](const statistic::TrackerPtr& t) {
      const auto chain = t->Chains();
      if (std::find(chain.begin(), chain.end(), Name()) != chain.end()) through.push_back(t);
      return true;
    });
  }
  for (const auto& t : through) (void)t->Close();
  // Reported last: a failed first fetch still gets the stored subscription info and the closing of
  // connections.
  if (!first) co_return Fail(first.error());
  co_return Status{};
}

Task<Status> ProxySetProvider::Update() {
  auto fetcher = fetcher_;
  // The new list does not come back here; it reaches setProxies through the update callback given
  // to the fetcher.
  auto r = co_await fetcher->Update();
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Status> ProxySetProvider::SideUpdate(std::vector<std::uint8_t> content) {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->SideUpdate(std::move(content));
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  auto p = info_.load();
  if (!p) return std::nullopt;
  return *p;
}

void ProxySetProvider::setSubscriptionInfo(const std::string& text) {
  info_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(text)));
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  return marshal(fetcher_->UpdatedAt().value_or(std::chrono::system_clock::time_point{}), GetSubscriptionInfo());
}

Status ProxySetProvider::Close() {
  (void)ProviderBase::Close();
  // Null when NewProxySetProvider gives up on a bad payload: the half-built object is destroyed
  // before it has a fetcher.
  if (fetcher_) (void)fetcher_->Close();
  return {};
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(Error::New("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

// An empty payload fails, because the parser refuses a result without proxies.
Result<InlineProviderPtr> NewInlineProvider(std::string name, std::vector<structure::Value> payload,
                                            const ProxiesParser& parser, HealthCheckPtr hc) {
  auto proxies = ParsePayload(parser, payload);
  if (!proxies) return Fail(proxies.error());
  return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies), std::move(hc));
}

Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::seconds interval,
                                                std::vector<structure::Value> payload, ProxiesParser parser,
                                                resource::VehiclePtr vehicle, HealthCheckPtr hc,
                                                statistic::ManagerPtr manager) {
  auto p = std::make_shared<ProxySetProvider>(name, std::move(hc));
  p->manager_ = std::move(manager);
  // The payload serves as the list until the first content arrives. If it is set but does not
  // parse, the provider is not created.
  if (!payload.empty()) {
    auto first = ParsePayload(parser, payload);
    if (!first) return Fail(first.error());
    p->initProxies(std::move(*first));
  }
  // The provider owns the fetcher and the fetcher owns the callbacks, so a strong pointer in them
  // would form a cycle and neither would be freed.
  std::weak_ptr<ProxySetProvider> weak = p;
  resource::Parser contentParser = [parser](std::span<const std::uint8_t> buf) -> Result<resource::Content> {
    auto list = parser(buf);
    if (!list) return Fail(list.error());
    return resource::Content(std::make_shared<ProxyList>(std::move(*list)));
  };
  resource::OnUpdate onUpdate = [weak](const resource::Content& c) {
    // static_pointer_cast checks nothing, so the type here must stay the one that contentParser
    // stores.
    if (auto self = weak.lock()) self->setProxies(*std::static_pointer_cast<ProxyList>(c));
  };
  // Must come before the vehicle is moved into the fetcher below. Other kinds of vehicle give null
  // here and get no hook.
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    http->SetInRead([weak, name](const http::Response& resp) {
      const std::string info = resp.Header.Get("subscription-userinfo");
      // A response without the header keeps the earlier info instead of clearing it.
      if (info.empty()) return;
      cachefile::Cache()->SetSubscriptionInfo(name, info);
      if (auto self = weak.lock()) self->setSubscriptionInfo(info);
    });
  }
  p->fetcher_ = resource::NewFetcher(name, interval, std::move(vehicle), {}, std::move(contentParser),
                                     std::move(onUpdate));
  return p;
}

// Nothing is fetched here; that waits for Initial. The ranges, filters and key are checked before
// the type, so their errors come first when several settings are wrong.
Result<std::shared_ptr<ProviderBase>> ParseProxyProvider(const std::string& name, const structure::Value& mapping,
                                                         TunnelLookup tunnel, statistic::ManagerPtr manager,
                                                         constant::TunnelPtr downloads) {
  proxyProviderSchema schema;
  if (Error err = providerDecoder().Decode(mapping, &schema)) return Fail(err);
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  // Disabled gives 0 whatever the entry says; enabled with 0 gives 300, and enabled with 60 gives
  // 60.
  const int hcInterval = schema.HealthCheck.Enable ? (schema.HealthCheck.Interval == 0 ? 300
                                                                                        : schema.HealthCheck.Interval)
                                                   : 0;
  // Starts without members; the provider built below hands over its list through initProxies or
  // setProxies.
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, static_cast<std::uint32_t>(schema.HealthCheck.TestTimeout),
                           static_cast<std::uint32_t>(hcInterval), schema.HealthCheck.Lazy, *expected);
  ProxiesParserOptions popts{schema.Filter,       schema.ExcludeFilter, schema.ExcludeType,
                             schema.DialerProxy,  schema.AgeSecretKey,  schema.Override};
  auto parser = NewProxiesParser(name, std::move(tunnel), std::move(popts));
  if (!parser) return Fail(parser.error());
  const auto interval = std::chrono::seconds(schema.Interval);
  auto& paths = constant::Path();
  if (schema.Type == "file" || schema.Type == "http") {
    std::string path;
    // An http entry gets a path derived from its URL. A configured path replaces it and, like the
    // path of a file entry, must pass IsSafePath.
    if (schema.Type == "http") path = paths.GetPathByHash("proxies", schema.URL);
    if (schema.Type == "file" || !schema.Path.empty()) {
      path = paths.Resolve(schema.Path);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    }
    resource::VehiclePtr vehicle;
    if (schema.Type == "file") {
      vehicle = resource::NewFileVehicle(path, resource::kPrivateFileMode);
    } else {
      vehicle = resource::NewHTTPVehicle(std::move(downloads), schema.URL, path, schema.Proxy, schema.Header,
                                         std::chrono::seconds(20), schema.SizeLimit, resource::kPrivateFileMode);
    }
    auto p = NewProxySetProvider(name, interval, schema.Payload, std::move(*parser), std::move(vehicle), hc,
                                 std::move(manager));
    if (!p) return Fail(p.error());
    return std::shared_ptr<ProviderBase>(std::move(*p));
  }
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(name, schema.Payload, *parser, hc);
    if (!p) return Fail(p.error());
    return std::shared_ptr<ProviderBase>(std::move(*p));
  }
  return Fail(Errorf("{}: {}", Error::New("unsupport vehicle type"), schema.Type));
}

}  // namespace drovane::provider
