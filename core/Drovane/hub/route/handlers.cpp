// Configuration, proxy, group, provider and rule routes.

#include <ctime>
#include <limits>

#include "adapter/outboundgroup/group.h"
#include "adapter/provider/provider.h"
#include "common/async/offload.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path/path.h"
#include "context/context.h"
#include "hub/route/internal.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace drovane::route {

namespace {

using ProxyPtr = std::shared_ptr<constant::Proxy>;

// A JSON value from a marshalled text; null when it does not parse.
OJson ParseOr(const Result<std::string>& text) {
  if (!text) return nullptr;
  auto j = OJson::parse(*text, nullptr, false);
  return j.is_discarded() ? OJson(nullptr) : j;
}


// The proxy table, then every provider member (a later entry replaces an
// earlier one of the same name).
tunnel::ProxyMap proxiesWithProviders() {
  // A single snapshot supplies both tables, so proxies and providers belong to the same state even
  // if a reload happens meanwhile.
  auto tables = tunnel::Snapshot();
  tunnel::ProxyMap all = tables->proxies;
  for (const auto& [_, p] : tables->providers)
    if (p)
      for (auto& member : p->Proxies())
        if (member) all[member->Name()] = member;
  return all;
}

// Looks the decoded name up in the merged table, so provider members are found as well and win
// over a table entry of the same name. The returned pointer keeps the proxy alive if the tables
// are replaced during the request.
ProxyPtr FindProxy(const Request& r) {
  auto all = proxiesWithProviders();
  auto it = all.find(GetEscapeParam(r, "name"));
  return it == all.end() ? nullptr : it->second;
}

constant::provider::ProxyProviderPtr FindProvider(const Request& r) {
  auto providers = tunnel::Providers();
  auto it = providers.find(GetEscapeParam(r, "providerName"));
  return it == providers.end() ? nullptr : it->second;
}

// Searches the named provider alone: a proxy that exists elsewhere under that name is not found.
ProxyPtr FindProviderProxy(const Request& r) {
  auto p = FindProvider(r);
  if (!p) return nullptr;
  const std::string name = GetEscapeParam(r, "name");
  for (auto& member : p->Proxies())
    if (member && member->Name() == name) return member;
  return nullptr;
}

std::shared_ptr<outboundgroup::GroupBase> AsGroup(const ProxyPtr& p) {
  return p ? std::dynamic_pointer_cast<outboundgroup::GroupBase>(p->Adapter()) : nullptr;
}
// Returns a raw pointer into the adapter, so the caller must hold on to p while using it. It is
// null for a null proxy and for an adapter that takes no choice.
outboundgroup::SelectAble* AsSelectAble(const ProxyPtr& p) {
  return p ? dynamic_cast<outboundgroup::SelectAble*>(p->Adapter().get()) : nullptr;
}

// Accepts an optional sign and decimal digits, nothing else, within lo and hi. "-5" gives -5; "",
// "+", "5s" and, for a 16-bit range, "40000" give nothing. An absent query value is therefore an
// error for the callers and not a zero.
std::optional<std::int64_t> ParseInt(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Stops before v * 10 + 9 could overflow. The bound works out at 922337203685477579, so the
    // largest value that can be built is 9223372036854775799.
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  // Floors instead of truncating, so the fraction stays positive for times before 1970 too.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    // Padded to nine digits before the trailing zeros are cut: 50000000 ns becomes "050000000" and
    // then ".05". A non-zero count always leaves at least one digit.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The offset of local time in seconds: 19800 prints as +05:30 and -12600 as -03:30. The sign is
  // split off first so that the divisions work on a positive number.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// Both callers run this through offload, to keep the cache's work off the coroutine's thread. An
// empty name replaces a stored choice that has been cleared.
void RecordChoice(const std::string& group, const std::string& name) {
  cachefile::Cache()->SetSelected(group, name);
}

}  // namespace

// ---- configuration ----

Task<void> getConfigs(Request&, Response& w) {
  auto hooks = CurrentHooks();
  if (!hooks->GetGeneral) co_return co_await NotAvailable(w, "reading the general settings");
  // The job gets its own copy of the hook, so what runs on the other thread does not depend on
  // this frame's variables.
  auto fn = hooks->GetGeneral;
  auto job = [fn] { return fn(); };
  auto text = co_await offload(std::move(job));
  if (!text) {
    ErrorReply(w, 500, text.error().text());
    co_return;
  }
  // The hook's text is parsed before it is sent, so malformed output becomes a 500 and not a
  // broken 200.
  auto j = OJson::parse(*text, nullptr, false);
  if (j.is_discarded()) {
    ErrorReply(w, 500, "general settings are not JSON");
    co_return;
  }
  JSON(w, 200, j);
}

// Reloads from the payload when one is given, otherwise from a path. An empty body object reloads
// the default configuration file. Failures of the reload itself are reported as 400 with the
// error's text.
Task<void> updateConfigs(Request& r, Response& w) {
  auto body = ParseBody(r.Body);
  if (body.is_discarded() || !body.is_object()) {
    ErrorReply(w, 400, kErrBadRequest);
    co_return;
  }
  std::string path, payload;
  // Returns false only for a value of the wrong type. An absent or null field leaves out empty,
  // which the code below treats as not given.
  auto text_field = [&](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_field("path", path) || !text_field("payload", payload)) {
    ErrorReply(w, 400, kErrBadRequest);
    co_return;
  }
  auto hooks = CurrentHooks();
  Error err;
  if (!payload.empty()) {
    if (!hooks->ReloadPayload) co_return co_await NotAvailable(w, "reloading the configuration");
    auto fn = hooks->ReloadPayload;
    // Awaited directly because the reload hooks are coroutines; the settings and patch hooks block
    // and go through offload.
    err = co_await fn(payload);
  } else {
    if (path.empty()) path = constant::Path().Resolve(constant::Path().Config());
    if (!path.starts_with('/')) {
      ErrorReply(w, 400, "path is not a absolute path");
      co_return;
    }
    // Applies to the default path as well as to one sent by the client. The refusal lists the
    // allowed directories so that the caller can correct the request.
    if (!constant::Path().IsSafePath(path)) {
      std::string allowed;
      for (const auto& p : constant::Path().SafePaths()) allowed += (allowed.empty() ? "" : " ") + p;
      ErrorReply(w, 400,
                 fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", path,
                             allowed));
      co_return;
    }
    if (!hooks->ReloadPath) co_return co_await NotAvailable(w, "reloading the configuration");
    auto fn = hooks->ReloadPath;
    err = co_await fn(path);
  }
  if (err) {
    ErrorReply(w, 400, err.text());
    co_return;
  }
  NoContent(w);
}

namespace {
// The patch's keys that the route checks for type before handing the body
// to the applier: bool, int, text, text lists and objects.
bool PatchBodyValid(const OJson& body) {
  static const std::set<std::string> kBool = {"allow-lan", "sniffing", "tcp-concurrent", "ipv6"};
  static const std::set<std::string> kInt = {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"};
  static const std::set<std::string> kText = {"bind-address", "interface-name", "ss-config", "vmess-config",
                                              "mode", "find-process-mode", "log-level"};
  static const std::set<std::string> kList = {"skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"};
  static const std::set<std::string> kObject = {"tun", "tuic-server"};
  if (!body.is_object()) return false;
  for (const auto& [key, v] : body.items()) {
    // Null passes for each key, whatever its type. Keys in none of the sets pass too and are left
    // to the applier.
    if (v.is_null()) continue;
    if (kBool.contains(key) && !v.is_boolean()) return false;
    // Both 7890.0 and "7890" are refused, as neither is a JSON integer; the range of a port is not
    // looked at here.
    if (kInt.contains(key) && !v.is_number_integer()) return false;
    if (kText.contains(key) && !v.is_string()) return false;
    if (kObject.contains(key) && !v.is_object()) return false;
    if (kList.contains(key)) {
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
    }
  }
  // Compared in lower case, so "GLOBAL" is as good as "global". Checking the value here turns a
  // bad mode into a plain bad-request reply before the hook runs.
  if (auto it = body.find("mode"); it != body.end() && it->is_string()) {
    std::string m = it->get<std::string>();
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m != "global" && m != "rule" && m != "direct") return false;
  }
  if (auto it = body.find("log-level"); it != body.end() && it->is_string()) {
    log::LogLevel l{};
    if (log::UnmarshalText(l, it->get<std::string>())) return false;
  }
  return true;
}
}  // namespace

// Checks the whole body before the hook is called, so a wrongly typed key has no effect on the
// running settings. The hook receives the body serialised again, not the client's original bytes.
Task<void> patchConfigs(Request& r, Response& w) {
  auto body = ParseBody(r.Body);
  if (body.is_discarded() || !PatchBodyValid(body)) {
    ErrorReply(w, 400, kErrBadRequest);
    co_return;
  }
  auto hooks = CurrentHooks();
  if (!hooks->PatchConfigs) co_return co_await NotAvailable(w, "patching the configuration");
  auto fn = hooks->PatchConfigs;
  std::string text = body.dump();
  auto job = [fn, text] { return fn(text); };
  Error err = co_await offload(std::move(job));
  if (err) {
    ErrorReply(w, 400, err.text());
    co_return;
  }
  NoContent(w);
}

// ---- proxies and groups ----

Task<void> getProxies(Request&, Response& w) {
  OJson proxies = OJson::object();
  // A proxy whose view cannot be produced stays in the reply as null, so one failure does not hide
  // the rest.
  for (const auto& [name, p] : proxiesWithProviders()) proxies[name] = p ? ParseOr(p->MarshalJSON()) : OJson(nullptr);
  OJson j = OJson::object();
  j["proxies"] = std::move(proxies);
  JSON(w, 200, j);
  co_return;
}

Task<void> getProxy(Request& r, Response& w) {
  auto p = FindProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  JSON(w, 200, ParseOr(p->MarshalJSON()));
}

namespace {
// Shared by the proxy and the provider-member routes. The timeout is in milliseconds and must fit
// a signed 16-bit number, so 32767 is the most it takes; a negative value is accepted and becomes
// 0.
Task<void> ProxyDelay(ProxyPtr p, Request& r, Response& w) {
  std::string url = r.Query("url");
  auto timeout = ParseInt(r.Query("timeout"), std::numeric_limits<std::int16_t>::min(),
                          std::numeric_limits<std::int16_t>::max());
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(r.Query("expected"));
  if (!timeout || !expected) co_return ErrorReply(w, 400, kErrBadRequest);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(std::max<std::int64_t>(*timeout, 0)),
                                  co_await boost::asio::this_coro::executor);
  auto delay = co_await p->URLTest(ctx, url, *expected);
  // The deadline is looked at before the result, because a test cut off by it has no usable delay
  // either and would otherwise be reported as a 503.
  if (ctx->Done() && ctx->Err() && ctx->Err().text() == "context deadline exceeded")
    co_return ErrorReply(w, 504, kErrTimeout);
  // A delay of 0 counts as a failed test, not as a very fast one.
  if (!delay || *delay == 0) co_return ErrorReply(w, 503, "An error occurred in the delay test");
  OJson j = OJson::object();
  j["delay"] = *delay;
  JSON(w, 200, j);
}
}  // namespace

Task<void> getProxyDelay(Request& r, Response& w) {
  auto p = FindProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  co_await ProxyDelay(p, r, w);
}

// Chooses a group's member by name. The checks run from the proxy to the body to the group's kind,
// and a missing "name" is passed on as an empty string for Set to judge.
Task<void> updateProxy(Request& r, Response& w) {
  auto p = FindProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  auto body = ParseBody(r.Body);
  if (body.is_discarded() || !body.is_object() || (body.contains("name") && !body["name"].is_string()))
    co_return ErrorReply(w, 400, kErrBadRequest);
  std::string name = body.value("name", std::string());
  auto* sel = AsSelectAble(p);
  if (!sel) co_return ErrorReply(w, 400, "Must be a Selector");
  // Set comes before the recording, so a name the group refuses never reaches the cache.
  if (auto st = sel->Set(name); !st)
    co_return ErrorReply(w, 400, fmt::format("Selector update error: {}", st.error().text()));
  std::string group = p->Name();
  auto job = [group, name] { RecordChoice(group, name); };
  co_await offload(std::move(job));
  NoContent(w);
}

namespace {
// Clears a test-picked group's fixed member; false for a select group or
// a proxy that is no such group.
Task<bool> Unfix(ProxyPtr p) {
  auto* sel = AsSelectAble(p);
  // Select groups can be chosen too, so the type has to be tested as well; without it this would
  // wipe a choice the user made.
  if (!sel || p->Type() == constant::AdapterType::Selector) co_return false;
  sel->ForceSet("");
  // The stored choice is emptied along with the live one, so the two agree.
  std::string group = p->Name();
  auto job = [group] { RecordChoice(group, ""); };
  co_await offload(std::move(job));
  co_return true;
}
}  // namespace

Task<void> unfixedProxy(Request& r, Response& w) {
  auto p = FindProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  if (!co_await Unfix(p)) co_return ErrorReply(w, 400, kErrBadRequest);
  NoContent(w);
}

Task<void> getGroups(Request&, Response& w) {
  // Starts as null and becomes an array at the first group, so without groups the reply is
  // "proxies": null and not an empty list.
  OJson list = nullptr;
  // Reads the tunnel's own table, without the provider members that getProxies adds.
  for (const auto& [_, p] : tunnel::Proxies()) {
    if (!AsGroup(p)) continue;
    if (list.is_null()) list = OJson::array();
    list.push_back(ParseOr(p->MarshalJSON()));
  }
  OJson j = OJson::object();
  j["proxies"] = std::move(list);
  JSON(w, 200, j);
  co_return;
}

Task<void> getGroup(Request& r, Response& w) {
  auto p = FindProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  if (!AsGroup(p)) co_return ErrorReply(w, 404, kErrNotFound);
  JSON(w, 200, ParseOr(p->MarshalJSON()));
}

Task<void> getGroupDelay(Request& r, Response& w) {
  auto p = FindProxy(r);
  auto group = AsGroup(p);
  if (!group) co_return ErrorReply(w, 404, kErrNotFound);
  // The result is ignored on purpose: a select group has nothing to clear and is measured all the
  // same.
  co_await Unfix(p);
  std::string url = r.Query("url");
  // A 32-bit range, unlike the 16-bit one in ProxyDelay, so a group test may be given more than
  // 32767 ms.
  auto timeout = ParseInt(r.Query("timeout"), std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(r.Query("expected"));
  if (!timeout || !expected) co_return ErrorReply(w, 400, kErrBadRequest);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(std::max<std::int64_t>(*timeout, 0)),
                                  co_await boost::asio::this_coro::executor);
  auto delays = co_await group->URLTest(ctx, url, *expected);
  // Only a failure of the test as a whole ends here. A member that did not answer is simply
  // missing from the map.
  if (!delays) co_return ErrorReply(w, 504, delays.error().text());
  SJson j = SJson::object();
  for (const auto& [name, d] : *delays) j[name] = d;
  JSON(w, 200, j);
}

// ---- providers ----

Task<void> getProviders(Request&, Response& w) {
  SJson providers = SJson::object();
  for (const auto& [name, p] : tunnel::Providers()) {
    // The JSON view belongs to ProviderBase and not to the provider interface, so an
    // implementation without that base is listed as null.
    auto* base = dynamic_cast<provider::ProviderBase*>(p.get());
    auto text = base ? base->MarshalJSON() : Result<std::string>(std::unexpected(Error::New("no view")));
    providers[name] = text ? SJson::parse(*text, nullptr, false) : SJson(nullptr);
  }
  OJson j = OJson::object();
  // Converted through text, because the entries are gathered in an SJson object and the reply is
  // an OJson.
  j["providers"] = OJson::parse(providers.dump());
  JSON(w, 200, j);
  co_return;
}

Task<void> getProvider(Request& r, Response& w) {
  auto p = FindProvider(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  auto* base = dynamic_cast<provider::ProviderBase*>(p.get());
  if (!base) co_return ErrorReply(w, 500, "provider has no view");
  JSON(w, 200, ParseOr(base->MarshalJSON()));
}

Task<void> updateProvider(Request& r, Response& w) {
  auto p = FindProvider(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  auto st = co_await p->Update();
  // 503, since the request itself was valid and the provider's update is what failed.
  if (!st) co_return ErrorReply(w, 503, st.error().text());
  NoContent(w);
}

Task<void> healthCheckProvider(Request& r, Response& w) {
  auto p = FindProvider(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  // Waits for the whole check to finish. The 204 says that it ran, not that the members are alive.
  co_await p->HealthCheck();
  NoContent(w);
}

Task<void> getProviderProxy(Request& r, Response& w) {
  if (!FindProvider(r)) co_return ErrorReply(w, 404, kErrNotFound);
  auto p = FindProviderProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  JSON(w, 200, ParseOr(p->MarshalJSON()));
}

Task<void> getProviderProxyDelay(Request& r, Response& w) {
  if (!FindProvider(r)) co_return ErrorReply(w, 404, kErrNotFound);
  auto p = FindProviderProxy(r);
  if (!p) co_return ErrorReply(w, 404, kErrNotFound);
  // The same limits and status codes as getProxyDelay, with the member taken from the named
  // provider alone.
  co_await ProxyDelay(p, r, w);
}

namespace {
// The two known kinds of provider share no common view, so each is tried in turn; the text "null"
// keeps the result valid JSON for another kind.
std::string RuleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (auto* set = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) return set->MarshalJSON();
  if (auto* in = dynamic_cast<rules::provider::InlineProvider*>(p.get())) return in->MarshalJSON();
  return "null";
}
}  // namespace

Task<void> getRuleProviders(Request&, Response& w) {
  SJson providers = SJson::object();
  for (const auto& [name, p] : tunnel::RuleProviders()) providers[name] = SJson::parse(RuleProviderJSON(p), nullptr, false);
  OJson j = OJson::object();
  j["providers"] = OJson::parse(providers.dump());
  JSON(w, 200, j);
  co_return;
}

Task<void> updateRuleProvider(Request& r, Response& w) {
  auto providers = tunnel::RuleProviders();
  auto it = providers.find(GetEscapeParam(r, "name"));
  // An entry without a provider behind it is treated like an unknown name.
  if (it == providers.end() || !it->second) co_return ErrorReply(w, 404, kErrNotFound);
  auto st = co_await it->second->Update();
  if (!st) co_return ErrorReply(w, 503, st.error().text());
  NoContent(w);
}

// ---- rules ----

Task<void> getRules(Request&, Response& w) {
  // Starts as an array, so with no rules the reply holds an empty list, not the null that
  // getGroups gives.
  OJson list = OJson::array();
  int index = 0;
  // Taken by value, because a wrapped rule is replaced by its inner one below and the tunnel's
  // list must stay as it is.
  for (auto rule : tunnel::Rules()) {
    if (!rule) continue;
    OJson j = OJson::object();
    j["index"] = index++;
    // Stays null for a rule without a wrapper, and the "extra" key is then left out.
    OJson extra;
    if (auto* wrapper = dynamic_cast<constant::RuleWrapper*>(rule.get())) {
      extra = OJson::object();
      extra["disabled"] = wrapper->IsDisabled();
      extra["hitCount"] = wrapper->HitCount();
      extra["hitAt"] = RFC3339(wrapper->HitAt());
      extra["missCount"] = wrapper->MissCount();
      extra["missAt"] = RFC3339(wrapper->MissAt());
      // From here on the type, payload and target come from the inner rule. The counters exist
      // only on the wrapper, which is why they are read first.
      rule = wrapper->Unwrap();
    }
    j["type"] = std::string(constant::String(rule->RuleType()));
    j["payload"] = rule->Payload();
    j["proxy"] = rule->Adapter();
    // -1 means that no size applies; only GeoIP and GeoSite rules can replace it.
    int size = -1;
    if (rule->RuleType() == constant::RuleType::GeoIP || rule->RuleType() == constant::RuleType::GeoSite)
      if (auto* g = dynamic_cast<constant::RuleGroup*>(rule.get())) size = g->GetRecodeSize();
    j["size"] = size;
    if (!extra.is_null()) j["extra"] = std::move(extra);
    list.push_back(std::move(j));
  }
  OJson j = OJson::object();
  j["rules"] = std::move(list);
  JSON(w, 200, j);
  co_return;
}

// Takes an object from rule index to disabled flag: {"0":true,"3":false} turns rule 0 off and rule
// 3 on. The switches are collected first and applied after, so one bad key or value refuses the
// request before a rule has changed.
Task<void> disableRules(Request& r, Response& w) {
  auto body = ParseBody(r.Body);
  if (body.is_discarded() || !body.is_object()) co_return ErrorReply(w, 400, kErrBadRequest);
  std::vector<std::pair<std::int64_t, bool>> switches;
  for (const auto& [key, v] : body.items()) {
    auto index = ParseInt(key, std::numeric_limits<std::int64_t>::min() / 2, std::numeric_limits<std::int64_t>::max() / 2);
    if (!index || !v.is_boolean()) co_return ErrorReply(w, 400, kErrBadRequest);
    switches.emplace_back(*index, v.get<bool>());
  }
  auto rules = tunnel::Rules();
  for (auto [index, disabled] : switches) {
    // An index outside the current list is skipped without an error, as is a rule without a
    // wrapper, and the reply is still 204.
    if (index < 0 || index >= static_cast<std::int64_t>(rules.size())) continue;
    if (auto* wrapper = dynamic_cast<constant::RuleWrapper*>(rules[index].get())) wrapper->SetDisabled(disabled);
  }
  NoContent(w);
}

}  // namespace drovane::route
