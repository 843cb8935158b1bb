// Choosing the outbound of a connection.
//
// Rules match synchronously, but the facts some of them need (the address
// behind a host name, the process owning the socket) take waiting. The
// match helper therefore only notes that a rule asked; the scan then drops
// that rule's answer, waits for the fact outside any lock, and asks the same
// rule again on the same snapshot of the tables. Each fact is fetched at
// most once per selection, so a rule is asked at most three times.

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "tunnel/handle.h"

namespace drovane::tunnel {

namespace {

// Bounds the walk through group members, so that groups that refer to one
// another in a ring cannot hang a selection.
constexpr int kMaxUnwrap = 64;

// The per-selection flags and what the rules asked for in the last match.
struct MatchState {
  std::shared_ptr<constant::Metadata> metadata;
  TablesPtr tables;
  bool resolved = false;
  bool findProcessPending = true;
  bool wantResolve = false;
  bool wantProcess = false;
  // Either of the two: the rule's answer is not final (RuleMatchHelper::Deferred).
  bool deferred = false;
};

bool has_adapter_type(ProxyPtr proxy, const constant::Metadata& metadata, constant::AdapterType type) {
  for (int hops = 0; proxy && hops < kMaxUnwrap; ++hops) {
    if (proxy->Type() == type) return true;
    proxy = proxy->Unwrap(metadata, false);
  }
  return false;
}

Task<void> resolve_now(MatchState& st) {
  auto& m = *st.metadata;
  st.resolved = true;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto ctx = Context::WithTimeout(Context::Background(), kDNSTimeout, ex);
  auto ip = co_await resolver::ResolveIP(ctx, m.Host);
  ctx->Cancel();
  if (!ip) {
    log::Debugln("[DNS] resolve {} error: {}", m.Host, ip.error());
    co_return;
  }
  log::Debugln("[DNS] {} --> {}", m.Host, ip->String());
  m.DstIP = *ip;
}

Task<void> find_process_now(MatchState& st) {
  auto& m = *st.metadata;
  st.findProcessPending = false;
  auto info = co_await process::FindProcessNameAsync(std::string(constant::String(m.NetWork)), m.SrcIP, m.SrcPort);
  if (!info) {
    log::Debugln("[Process] find process error for {}: {}", m.String(), info.error());
    co_return;
  }
  process::FillMetadata(m, *info);
}

const RuleList& getRules(const Tables& tables, const constant::Metadata& metadata) {
  if (!metadata.SpecialRules.empty()) {
    if (auto it = tables.subRules.find(metadata.SpecialRules); it != tables.subRules.end()) {
      log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
      return it->second;
    }
  }
  log::Debugln("[Rule] use default rules");
  return tables.rules;
}

Result<Selection> named(const Tables& tables, const std::string& name) {
  if (auto it = tables.proxies.find(name); it != tables.proxies.end() && it->second) return Selection{it->second, {}};
  return Fail(Errorf("proxy {} not found", name));
}

Task<Result<Selection>> match(MatchState& st, const constant::RuleMatchHelper& helper) {
  auto& m = *st.metadata;
  const Tables& tables = *st.tables;
  const RuleList& rules = getRules(tables, m);
  for (std::size_t i = 0; i < rules.size();) {
    const auto& rule = rules[i];
    st.wantResolve = st.wantProcess = st.deferred = false;
    auto result = rule->Match(m, helper);
    if (st.wantResolve || st.wantProcess) {
      // The answer was given without the fact it asked for: fetch it and
      // ask this rule again.
      if (st.wantResolve) co_await resolve_now(st);
      if (st.wantProcess) co_await find_process_now(st);
      continue;
    }
    ++i;
    if (!result.matched) continue;
    auto it = tables.proxies.find(result.target);
    if (it == tables.proxies.end() || !it->second) continue;
    const ProxyPtr& proxy = it->second;
    if (has_adapter_type(proxy, m, constant::AdapterType::Pass)) {
      log::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    co_return Selection{proxy, rule};
  }
  co_return named(tables, "DIRECT");
}

}  // namespace

Task<Result<Selection>> resolveMetadata(std::shared_ptr<constant::Metadata> metadata, HostsAddress* hosts) {
  MatchState st;
  st.tables = Snapshot();
  const Tables& tables = *st.tables;
  auto& m = *metadata;

  if (!m.SpecialProxy.empty()) {
    if (auto it = tables.proxies.find(m.SpecialProxy); it != tables.proxies.end() && it->second) {
      co_return Selection{it->second, {}};
    }
    co_return Fail(Errorf("proxy {} not found", m.SpecialProxy));
  }

  st.metadata = metadata;
  st.findProcessPending = m.Type != constant::Type::Inner;

  if (!m.Host.empty()) {
    HostsAddress own;
    if (const auto& answer = (hosts ? *hosts : own).Search(m.Host); answer.ip) {
      m.DstIP = *answer.ip;
      st.resolved = true;
    }
  }

  constant::RuleMatchHelper helper;
  helper.RuleProviders = &tables.ruleProviders;
  MatchState* state = &st;
  helper.ResolveIP = [state] {
    const auto& md = *state->metadata;
    if (!state->resolved && !md.Host.empty() && !md.DstIP.IsValid()) state->wantResolve = state->deferred = true;
  };
  helper.Deferred = &st.deferred;
  helper.CheckPassRule = [state](const std::string& name) {
    const auto& proxies = state->tables->proxies;
    auto it = proxies.find(name);
    if (it == proxies.end()) return false;
    return has_adapter_type(it->second, *state->metadata, constant::AdapterType::PassRule);
  };

  switch (FindProcessMode()) {
    case process::FindProcessMode::Always:
      if (st.findProcessPending) co_await find_process_now(st);
      break;
    case process::FindProcessMode::Off:
      break;
    default:
      helper.FindProcess = [state] {
        if (state->findProcessPending) state->wantProcess = state->deferred = true;
      };
      break;
  }

  switch (Mode()) {
    case TunnelMode::Global:
      co_return named(tables, "GLOBAL");
    case TunnelMode::Direct:
      co_return named(tables, "DIRECT");
    default:
      co_return co_await match(st, helper);
  }
}

}  // namespace drovane::tunnel
