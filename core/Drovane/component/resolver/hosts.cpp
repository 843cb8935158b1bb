/*
 * Builds host values from text and answers look-ups by following aliases through a table, with the
 * system hosts file as a fallback for names the table lacks. The current table and the
 * system-hosts switch are process-wide atomics. A caller takes a shared reference to the table, so
 * a search in progress keeps its table alive when another is installed.
 */
#include "common/atomic/shared_ptr.h"
#include "component/resolver/hosts.h"

#include <atomic>
#include <random>
#include <cstdlib>

#include "component/resolver/system_hosts.h"
#include "common/utils/thread_random.h"

namespace drovane::resolver {

namespace {

// Names compare without letter case or a trailing dot.
std::string normalize(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string out(domain);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::shared_ptr<const Hosts> emptyHosts() {
  // Built once and shared, so asking for a table while none is installed allocates nothing after
  // the first time.
  static const auto h = std::make_shared<const Hosts>();
  return h;
}

atomic::SharedPtr<const Hosts> g_hosts;
std::atomic<bool> g_use_system_hosts{false};

bool systemHostsVetoed() {
  // Later changes to the variable have no effect. Only these spellings count: "yes" or "tRUE" does
  // not veto.
  static const bool veto = [] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (!v) return false;
    const std::string t(v);
    return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
  }();
  return veto;
}

}  // namespace

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(Error::New("value type is error"));
  // Both bounds are inclusive, hence the minus one; the empty list was refused above, so it cannot
  // wrap around.
  std::uniform_int_distribution<std::size_t> dist(0, IPs.size() - 1);
  return IPs[dist(utils::ThreadRng())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail(Error::New("value is empty"));
  if (values.size() == 1) {
    if (auto ip = netip::Addr::Parse(values[0])) return NewHostValueByIPs({*ip});
    return NewHostValueByDomain(values[0]);
  }
  std::vector<netip::Addr> ips;
  for (const auto& v : values) {
    auto ip = netip::Addr::Parse(v);
    if (!ip) return Fail(ip.error());
    ips.push_back(*ip);
  }
  return NewHostValueByIPs(std::move(ips));
}

Result<HostValue> NewHostValueByIPs(std::vector<netip::Addr> ips) {
  if (ips.empty()) return Fail(Error::New("ip list is empty"));
  for (auto& ip : ips) ip = ip.Unmap();
  return HostValue{false, std::move(ips), {}};
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // "..a.b." becomes "a.b" and is accepted, while "localhost" has no inner dot and fails.
  if (domain.find('.') == std::string_view::npos) return Fail(Error::New("invalid domain"));
  return HostValue{true, {}, std::string(domain)};
}

HostTable::~HostTable() = default;

void ExactHostTable::Insert(std::string_view domain, HostValue value) {
  entries_.insert_or_assign(normalize(domain), std::move(value));
}

const HostValue* ExactHostTable::Lookup(std::string_view domain) const {
  auto it = entries_.find(normalize(domain));
  return it == entries_.end() ? nullptr : &it->second;
}

std::pair<HostValue, bool> Hosts::Search(std::string_view domain, bool wantAlias) const {
  const HostValue* v = table_ ? table_->Lookup(domain) : nullptr;
  if (!v) {
    // The fallback serves address questions only. If the file has no entry, the empty list makes
    // NewHostValue fail and the search ends as not found.
    if (!wantAlias && !systemHostsVetoed() && UseSystemHosts()) {
      auto [addrs, canonical] = LookupStaticHost(domain);
      if (auto value = NewHostValue(addrs)) return {std::move(*value), true};
    }
    return {HostValue{}, false};
  }
  for (int hops = 0;; ++hops) {
    if (wantAlias && v->IsDomain) return {*v, true};
    // An address value has an empty Domain and ends the chain here. The table cannot be null,
    // since v came from it.
    const HostValue* next = v->Domain.empty() ? nullptr : table_->Lookup(v->Domain);
    if (!next) return {*v, v->IsDomain == wantAlias};
    // Sixteen aliases have been followed and another target exists, so the search gives up;
    // without this a loop would never end.
    if (hops == kMaxAliasHops) return {*v, false};
    v = next;
  }
}

std::shared_ptr<const Hosts> DefaultHosts() {
  auto h = g_hosts.load();
  return h ? h : emptyHosts();
}

void SetDefaultHosts(std::shared_ptr<const Hosts> hosts) { g_hosts.store(std::move(hosts)); }

bool UseSystemHosts() { return g_use_system_hosts.load(); }
void SetUseSystemHosts(bool use) { g_use_system_hosts.store(use); }

}  // namespace drovane::resolver
