// The process-wide routing state: status, mode, tables and sniffer slot.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>

#include "component/nat/nat.h"
#include "component/sniffer/dispatcher.h"
#include "common/atomic/snapshot.h"
#include "tunnel/tunnel.h"
#include "tunnel/update_tables.h"

namespace drovane::tunnel {

namespace {

// The process starts suspended, so isHandle gives false for each kind until OnInnerLoading or
// OnRunning is called. The enums are held as 32-bit integers and cast back by their readers.
std::atomic<std::int32_t> g_status{static_cast<std::int32_t>(TunnelStatus::Suspend)};
std::atomic<std::int32_t> g_mode{static_cast<std::int32_t>(TunnelMode::Rule)};
std::atomic<std::int32_t> g_find_process_mode{static_cast<std::int32_t>(process::FindProcessMode::Strict)};

// Replaced whole; readers load once per operation, and a read writes no
// line that other readers share.
atomic::Snapshot<const Tables> g_tables{std::make_shared<const Tables>()};
// Serialises the writers, so that two updates of different parts of the
// tables never lose one another's change.
std::mutex g_write_mu;

// The dispatcher and its on/off flag are separate: SetSniffing can switch the flag off while the
// dispatcher stays in place for a later switch on.
atomic::Snapshot<sniffer::Dispatcher> g_sniffer;
std::atomic<bool> g_sniffing{false};

}  // namespace

std::string_view String(TunnelMode mode) noexcept {
  switch (mode) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

// Letter case is ignored, so "GLOBAL" is lowered to "global" and matches. On a text that matches
// none of the three names, mode keeps its old value and an error comes back.
Error UnmarshalText(TunnelMode& mode, std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may have.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (TunnelMode m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == String(m)) {
      mode = m;
      return {};
    }
  }
  return Error::New("invalid mode");
}

void OnSuspend() { g_status.store(static_cast<std::int32_t>(TunnelStatus::Suspend)); }
void OnInnerLoading() { g_status.store(static_cast<std::int32_t>(TunnelStatus::Inner)); }
void OnRunning() { g_status.store(static_cast<std::int32_t>(TunnelStatus::Running)); }
TunnelStatus CurrentStatus() noexcept { return static_cast<TunnelStatus>(g_status.load()); }

// The status is loaded once, so both comparisons judge the same state. While it is Inner, only
// connections of the Inner type pass; while it is Suspend, none do.
bool isHandle(constant::Type kind) noexcept {
  const TunnelStatus status = CurrentStatus();
  return status == TunnelStatus::Running || (status == TunnelStatus::Inner && kind == constant::Type::Inner);
}

void SetMode(TunnelMode mode) noexcept { g_mode.store(static_cast<std::int32_t>(mode)); }
TunnelMode Mode() noexcept { return static_cast<TunnelMode>(g_mode.load()); }

void SetFindProcessMode(process::FindProcessMode mode) noexcept {
  g_find_process_mode.store(static_cast<std::int32_t>(mode));
}
process::FindProcessMode FindProcessMode() noexcept {
  return static_cast<process::FindProcessMode>(g_find_process_mode.load());
}

TablesPtr Snapshot() { return g_tables.load(); }

// Copies the current tables, replaces two parts and publishes the result, so the rules carry over.
// The lock spans the read and the store: a rule update between them would be undone by the stale
// copy.
void UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  std::lock_guard lock(g_write_mu);
  auto next = std::make_shared<Tables>(*g_tables.read());
  next->proxies = std::move(proxies);
  next->providers = std::move(providers);
  g_tables.store(std::move(next));
}

void UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders) {
  std::lock_guard lock(g_write_mu);
  auto next = std::make_shared<Tables>(*g_tables.read());
  next->rules = std::move(rules);
  next->subRules = std::move(subRules);
  next->ruleProviders = std::move(ruleProviders);
  g_tables.store(std::move(next));
}

// Every part is replaced, so nothing is copied from the old tables. The lock is still needed, or
// an UpdateProxies already under way could store its copy of the older tables over these.
void UpdateTables(Tables tables) {
  std::lock_guard lock(g_write_mu);
  g_tables.store(std::make_shared<Tables>(std::move(tables)));
}

void UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> dispatcher) {
  std::lock_guard lock(g_write_mu);
  // Must be worked out before the move below, which leaves dispatcher null.
  const bool enable = dispatcher && dispatcher->Enable();
  g_sniffer.store(std::move(dispatcher));
  g_sniffing.store(enable);
}

// Ignored when there is no dispatcher or it is not enabled. The lock keeps UpdateSniffer from
// swapping the dispatcher between this check and the store of the flag.
void SetSniffing(bool enable) {
  std::lock_guard lock(g_write_mu);
  auto dispatcher = g_sniffer.load();
  if (dispatcher && dispatcher->Enable()) g_sniffing.store(enable);
}

bool IsSniffing() noexcept { return g_sniffing.load(); }
std::shared_ptr<sniffer::Dispatcher> Sniffer() { return g_sniffer.load(); }

// Each of these getters copies one part of whatever tables are current. Two calls may straddle an
// update; take one Snapshot() when proxies and rules must belong together.
ProxyMap Proxies() { return g_tables.read()->proxies; }
ProviderMap Providers() { return g_tables.read()->providers; }
RuleList Rules() { return g_tables.read()->rules; }
SubRuleMap SubRules() { return g_tables.read()->subRules; }
RuleProviderMap RuleProviders() { return g_tables.read()->ruleProviders; }

ProxyMap AllProxies() {
  const auto tables = g_tables.read();
  ProxyMap all = tables->proxies;
  for (const auto& [name, provider] : tables->providers) {
    if (!provider) continue;
    for (auto& proxy : provider->Proxies()) {
      // A provider's proxy overwrites an entry of the same name: if both the configured map and a
      // provider have "a", the provider's is returned, and among providers the one visited last
      // wins.
      if (proxy) all[proxy->Name()] = proxy;
    }
  }
  return all;
}

// The engine object.

namespace {

// A function-local static is built on first use, once even with several threads calling, and every
// Engine shares it.
nat::Table& nat_table() {
  static nat::Table table;
  return table;
}

utils::Callback<constant::provider::RuleProviderPtr>& rule_update_callback() {
  static utils::Callback<constant::provider::RuleProviderPtr> callback;
  return callback;
}

}  // namespace

constant::NatTable& Engine::NatTable() { return nat_table(); }

std::map<std::string, constant::provider::ProxyProviderPtr> Engine::Providers() const {
  return Snapshot()->providers;
}

std::map<std::string, constant::provider::RuleProviderPtr> Engine::RuleProviders() const {
  return Snapshot()->ruleProviders;
}

// Gives null for an unknown name. The returned pointer shares ownership, so the provider stays
// valid after the tables are replaced.
constant::provider::RuleProviderPtr Engine::RuleProvider(const std::string& name) const {
  const auto tables = Snapshot();
  auto it = tables->ruleProviders.find(name);
  return it == tables->ruleProviders.end() ? nullptr : it->second;
}

utils::Callback<constant::provider::RuleProviderPtr>& Engine::RuleUpdateCallback() { return rule_update_callback(); }

ProxyMap Engine::Proxies() const { return Snapshot()->proxies; }

const std::shared_ptr<Engine>& Tunnel() {
  static const std::shared_ptr<Engine> instance = std::make_shared<Engine>();
  return instance;
}

}  // namespace drovane::tunnel
