/*
 * Answers the app's provider requests from a snapshot of the kernel's providers. The listing fills
 * g_view, and the other requests resolve names through Find against that snapshot, not against the
 * kernel. Replies are JSON strings: the two getters put serialised JSON text inside the string,
 * while update and side load give an empty string on success and an error text otherwise.
 */
#include "providers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "adapter/provider/provider.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {

namespace {

using drovane::Task;
using ProviderPtr = std::shared_ptr<drovane::constant::provider::Provider>;
namespace cp = drovane::constant::provider;

// The view as the latest getExternalProviders built it.
std::mutex g_viewMu;
// Guarded by g_viewMu. It is empty until the first listing, so earlier lookups find nothing, and a
// provider the kernel gains later stays unknown here until the next listing.
std::map<std::string, ProviderPtr> g_view;

// Hands out a shared_ptr copy, so a provider stays alive through a suspended update even if
// another request replaces the view meanwhile.
ProviderPtr Find(const std::string& name) {
  std::lock_guard lk(g_viewMu);
  auto it = g_view.find(name);
  return it == g_view.end() ? nullptr : it->second;
}

// Picks the fields by the provider's concrete class. A provider of neither class gives nullopt,
// which the listing skips and the single lookup answers with an empty string.
std::optional<Json> ToExternalProvider(const ProviderPtr& p) {
  nlohmann::ordered_json j;
  if (auto set = std::dynamic_pointer_cast<drovane::provider::ProxySetProvider>(p)) {
    const auto& f = set->Fetcher();
    j["name"] = f->Name();
    j["type"] = "Proxy";
    j["vehicle-type"] = std::string(cp::String(f->VehicleType()));
    j["count"] = set->Count();
    j["path"] = f->Vehicle()->Path();
    j["update-at"] = drovane::rules::provider::ProviderTimeText(f->UpdatedAt());
    if (auto info = set->GetSubscriptionInfo()) {
      nlohmann::ordered_json s;
      s["Upload"] = info->Upload;
      s["Download"] = info->Download;
      s["Total"] = info->Total;
      s["Expire"] = info->Expire;
      j["subscription-info"] = std::move(s);
    } else {
      // The key is written as null rather than left out, so each record has the same set of keys.
      j["subscription-info"] = nullptr;
    }
  } else if (auto rs = std::dynamic_pointer_cast<drovane::rules::provider::RuleSetProvider>(p)) {
    j["name"] = rs->Name();
    j["type"] = "Rule";
    j["vehicle-type"] = std::string(cp::String(rs->VehicleType()));
    j["count"] = rs->Count();
    j["path"] = rs->Vehicle()->Path();
    j["update-at"] = drovane::rules::provider::ProviderTimeText(rs->UpdatedAt());
    j["subscription-info"] = nullptr;
  } else {
    return std::nullopt;  // not external provider
  }
  return Json::parse(j.dump());
}

std::string Dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Task<Json> HandleProviderView(std::string method, Json data) {
  if (method == "getExternalProviders") {
    std::map<std::string, ProviderPtr> view;
    for (const auto& [name, p] : drovane::tunnel::Providers())
      if (p && p->VehicleType() != cp::VehicleType::Compatible) view[name] = p;
    // Rule providers go in second and overwrite: if a proxy and a rule provider are both named
    // "a", the view keeps the rule provider.
    for (const auto& [name, p] : drovane::tunnel::RuleProviders())
      if (p && p->VehicleType() != cp::VehicleType::Compatible) view[name] = p;
    {
      // The lock covers only the copy. The records below are built from the local map, so no
      // provider is queried while other requests wait for the lock.
      std::lock_guard lk(g_viewMu);
      g_view = view;
    }
    // Sorted by name: the map's order.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, p] : view) {
      auto one = ToExternalProvider(p);
      if (!one) continue;
      list.push_back(nlohmann::ordered_json::parse(one->dump()));
    }
    co_return Json(Dump(list));
  }
  // Data that is not a string counts as empty text, which a side load then reports as invalid
  // JSON.
  const std::string text = data.is_string() ? data.get<std::string>() : std::string();
  if (method == "getExternalProvider") {
    auto p = Find(text);
    auto one = p ? ToExternalProvider(p) : std::nullopt;
    co_return Json(one ? one->dump() : std::string());
  }
  if (method == "updateExternalProvider") {
    auto p = Find(text);
    if (!p) co_return Json("external provider is not exist");
    auto st = co_await p->Update();
    co_return Json(st ? std::string() : st.error().text());
  }
  // sideLoadExternalProvider
  std::map<std::string, std::string> req;
  try {
    auto j = Json::parse(text);
    if (!j.is_object()) co_return Json("side-load request is not an object");
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) co_return Json(k + " is not a text");
      req[k] = v.get<std::string>();
    }
  } catch (const Json::parse_error& e) {
    co_return Json(fmt::format("invalid JSON at byte {}", e.byte));
  }
  // A missing key reads as an empty string through operator[]: without providerName the empty name
  // is looked up, and without data the provider is given zero bytes.
  auto p = Find(req["providerName"]);
  if (!p) co_return Json("external provider is not exist");
  const std::string& body = req["data"];
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  if (auto set = std::dynamic_pointer_cast<drovane::provider::ProxySetProvider>(p)) {
    auto st = co_await set->SideUpdate(std::move(bytes));
    co_return Json(st ? std::string() : st.error().text());
  }
  if (auto rs = std::dynamic_pointer_cast<drovane::rules::provider::RuleSetProvider>(p)) {
    auto st = co_await rs->SideUpdate(std::move(bytes));
    co_return Json(st ? std::string() : st.error().text());
  }
  co_return Json("not external provider");
}

}  // namespace kalvento::core
