// The handlers of proxies and what they draw on: getProxies, changeProxy,
// asyncTestDelay, the external providers, geodata and country codes.

#include "action.h"
#include "action_data.h"

#include <string_view>
#include <unordered_set>

#include "common/async/offload.h"
#include "common/async/parallel.h"
#include "common/async/spawn.h"
#include "context/context.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {

namespace {

bool IsGroup(drovane::constant::AdapterType t) {
  using drovane::constant::AdapterType;
  return t == AdapterType::Relay || t == AdapterType::Selector || t == AdapterType::Fallback ||
         t == AdapterType::URLTest || t == AdapterType::LoadBalance;
}

}  // namespace

Task<void> Core::handleGetProxies(Action& a, ActionResult& r) {
  // The text "groups" asks for what the group lists show: each group
  // whole, every other proxy as its name and kind (a line's 72k records
  // are ~20 MB, their names and kinds ~3 MB); any other data, as before,
  // for every proxy's whole record.
  const bool groups_only = a.data.is_string() && a.data.get_ref<const std::string&>() == "groups";
  auto permit = co_await lock_.Acquire();
  // Written as text: each proxy's own JSON is already a text (a dump of its
  // fields), so it goes in as it is; building one object of every proxy
  // looked each name up in the object's list, which took seconds for a
  // line of tens of thousands of nodes. The table's names are unique.
  // A line's report is megabytes: written on the blocking pool, in pieces
  // on several of its threads, and not on the control thread; the tables
  // are read where they stand unless providers add proxies of their own (a
  // copy of a line's table, and freeing it, took tens of milliseconds).
  auto job = [id = r.id, method = r.method, groups_only] {
    const drovane::tunnel::TablesPtr tables = drovane::tunnel::Snapshot();
    // A provider adds proxies of its own where a member is not the table's
    // proxy of that name; "default" holds the table's own, a line's whole.
    bool provided = false;
    for (const auto& [name, provider] : tables->providers) {
      if (!provider || provided) continue;
      for (const auto& proxy : provider->Proxies()) {
        if (!proxy) continue;
        const auto it = tables->proxies.find(proxy->Name());
        if (it == tables->proxies.end() || it->second != proxy) {
          provided = true;
          break;
        }
      }
    }
    std::optional<drovane::tunnel::ProxyMap> merged;
    if (provided) merged = drovane::tunnel::AllProxies();
    const drovane::tunnel::ProxyMap& all = merged ? *merged : tables->proxies;
    // Each proxy's kind is asked once, here: for a line's 72k each asking
    // reaches through the proxy and its adapter.
    struct Entry {
      const std::pair<const std::string, drovane::tunnel::ProxyPtr>* at;
      drovane::constant::AdapterType type;
    };
    std::vector<Entry> entries;
    entries.reserve(all.size());
    // The groups, found once among the table, not looked up for each name.
    std::unordered_set<std::string_view> group_names;
    for (const auto& entry : all) {
      if (!entry.second) continue;
      entries.push_back({&entry, entry.second->Type()});
      if (IsGroup(entries.back().type)) group_names.insert(entry.first);
    }
    Json groups = Json::array();
    bool global_named = false;
    for (const auto& name : config::GetProxyNameList()) {
      if (name == "GLOBAL") global_named = true;
      if (group_names.contains(name)) groups.push_back(name);
    }
    if (!global_named) {
      auto it = all.find("GLOBAL");
      if (it != all.end() && it->second) groups.insert(groups.begin(), "GLOBAL");
    }
    constexpr std::size_t kPiece = 2048;
    std::vector<std::string> pieces((entries.size() + kPiece - 1) / kPiece);
    drovane::ParallelFor(pieces.size(), 3, [&](std::size_t k) {
      std::string& out = pieces[k];
      for (std::size_t i = k * kPiece; i < std::min(entries.size(), (k + 1) * kPiece); ++i) {
        if (i != 0) out += ',';
        const auto& [name, proxy] = *entries[i].at;
        AppendJsonString(out, name);
        out += ':';
        if (groups_only && !IsGroup(entries[i].type)) {
          // The tables are filled by name: the key is the proxy's name.
          out += "{\"name\":";
          AppendJsonString(out, name);
          out += ",\"type\":";
          AppendJsonString(out, drovane::constant::String(entries[i].type));
          out += '}';
          continue;
        }
        auto text = proxy->MarshalJSON();
        out += text && !text->empty() ? *text : std::string("null");
      }
    });
    std::size_t size = 64;
    for (const auto& p : pieces) size += p.size();
    std::string data;
    data.reserve(size);
    data = "{\"proxies\":{";
    for (auto& p : pieces) {
      data += p;
      p = std::string();
    }
    data += "},\"all\":";
    data += DumpText(groups);
    data += '}';
    return Channel::Prepare(id, method, EncodeWithDataText(id, method, data, 0));
  };
  Channel::Prepared reply = co_await drovane::offload(std::move(job));
  channel_.SendPrepared(std::move(reply));
}

Task<void> Core::handleChangeProxy(Action& a, ActionResult& r) {
  std::string params = TextData(a);
  // Taken here, released by the task: a second changeProxy waits on its
  // own request's task.
  auto permit = co_await lock_.Acquire();
  auto work = [this, permit = std::move(permit), params = std::move(params), reply = r]() mutable -> Task<void> {
    co_await ChangeProxyLocked(std::move(permit), std::move(params), std::move(reply));
  };
  drovane::spawn(ex_, std::move(work), "changeProxy");
}

Task<void> Core::ChangeProxyLocked([[maybe_unused]] AsyncSemaphore::Permit permit, std::string params, ActionResult reply) {
  auto j = ParseText(params);
  if (!j || !j->is_object()) {
    Reply(reply, j ? "change parameters are " + KindName(*j) + ", not an object" : DecodeError(params));
    co_return;
  }
  std::string group, proxy, field_err;
  auto text_field = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (!field_err.empty() || it == j->end() || it->is_null()) return;
    if (it->is_string()) out = it->get<std::string>();
    else field_err = fmt::format("{} is {}, not a text", key, KindName(*it));
  };
  text_field("group-name", group);
  text_field("proxy-name", proxy);
  if (!field_err.empty()) {
    Reply(reply, field_err);
    co_return;
  }
  auto all = drovane::tunnel::AllProxies();
  auto it = all.find(group);
  if (it == all.end() || !it->second) {
    Reply(reply, "Not found group");
    co_return;
  }
  std::optional<Status> result;
  if (seams_.SelectProxy) result = co_await seams_.SelectProxy(it->second, proxy, proxy.empty());
  if (!result) {
    Reply(reply, "Group is not selectable");
    co_return;
  }
  Reply(reply, *result ? std::string() : result->error().text());
  co_return;
}

Task<void> Core::handleAsyncTestDelay(Action& a, ActionResult& r) {
  std::string params = TextData(a);
  auto work = [this, params = std::move(params), reply = r]() mutable -> Task<void> {
    co_await TestDelay(std::move(params), std::move(reply));
  };
  drovane::spawn(ex_, std::move(work), "asyncTestDelay");
  co_return;
}

Task<void> Core::TestDelay(std::string params, ActionResult reply) {
  auto permit = co_await batch_.Acquire();
  auto j = ParseText(params);
  if (!j || !j->is_object()) {
    Reply(reply, "");
    co_return;
  }
  std::string name, url;
  std::int64_t timeout = 0;
  try {
    name = j->value("proxy-name", std::string());
    url = j->value("test-url", std::string());
    timeout = j->value("timeout", std::int64_t(0));
  } catch (const std::exception&) {
    Reply(reply, "");
    co_return;
  }
  auto all = drovane::tunnel::AllProxies();
  auto it = all.find(name);
  std::int32_t value = -1;
  std::string used_url;
  if (it != all.end() && it->second) {
    used_url = url.empty() ? test_url_ : url;
    auto ctx = drovane::Context::WithTimeout(drovane::Context::Background(), std::chrono::milliseconds(timeout), ex_);
    auto delay = co_await it->second->URLTest(ctx, used_url, drovane::utils::IntRanges<std::uint16_t>{});
    ctx->Cancel();
    if (delay && *delay != 0) value = *delay;
  }
  Reply(reply, DumpText(DelayJSON(used_url, name, value)));
}

Task<void> Core::handleProviders(Action& a, ActionResult& r) {
  if (!seams_.Providers) {
    Unavailable(r, "the provider view");
    co_return;
  }
  // A refresh runs unlocked: it may wait for a download.
  AsyncSemaphore::Permit permit;
  if (a.method != "updateExternalProvider") permit = co_await lock_.Acquire();
  Reply(r, co_await seams_.Providers(a.method, a.data));
}

Task<void> Core::handleUpdateGeoData(Action& a, ActionResult& r) {
  std::string kind = TextData(a);
  Reply(r, "");
  if (kind != "ASN" && kind != "MMDB" && kind != "GEOIP" && kind != "GEOSITE") co_return;
  if (!seams_.UpdateGeoData) {
    log::Warnln("[GEO] the geodata updater is not available in this build");
    co_return;
  }
  drovane::spawn(ex_, seams_.UpdateGeoData(std::move(kind)), "updateGeoData");
}

Task<void> Core::handleGetCountryCode(Action& a, ActionResult& r) {
  std::string ip = TextData(a);
  auto work = [this, ip = std::move(ip), reply = r]() mutable -> Task<void> {
    auto permit = co_await lock_.Acquire();
    Reply(reply, seams_.CountryCode ? seams_.CountryCode(ip) : std::string());
  };
  drovane::spawn(ex_, std::move(work), "getCountryCode");
  co_return;
}
}  // namespace kalvento::core
