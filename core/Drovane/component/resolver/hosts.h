#pragma once

// The hosts table: names mapped to addresses or to another name (an alias).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "component/trie/domain_trie.h"

namespace drovane::resolver {

// An address value (IsDomain false, at least one address) or an alias value
// (IsDomain true, Domain names another host).
struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;
  std::string Domain;

  // One of IPs at random; "value type is error" for an alias value.
  Result<netip::Addr> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// One text that is an address gives an address value (stored unmapped), one
// that is not gives NewHostValueByDomain of it; two or more must all be
// addresses. An empty list fails with "value is empty".
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
// "ip list is empty" for an empty list; addresses stored unmapped.
Result<HostValue> NewHostValueByIPs(std::vector<netip::Addr> ips);
// Trims "." from both ends; the rest needs two labels or more, else
// "invalid domain".
Result<HostValue> NewHostValueByDomain(std::string_view domain);

// Where the entries of a hosts table live; the lookup decides how names
// match (exact names, wildcards).
class HostTable {
 public:
  virtual ~HostTable();
  // The value stored for the name, or null.
  virtual const HostValue* Lookup(std::string_view domain) const = 0;
};

// Exact names, without regard to letter case or a trailing dot.
class ExactHostTable final : public HostTable {
 public:
  // Replaces an entry of the same name.
  void Insert(std::string_view domain, HostValue value);
  const HostValue* Lookup(std::string_view domain) const override;

 private:
  std::map<std::string, HostValue, std::less<>> entries_;
};

// The configured table: the domain trie's patterns (exact names, "*" labels,
// ".suffix" and "+.suffix"), filled once and then read-only.
class TrieHostTable final : public HostTable {
 public:
  // Fails with "invalid domain" for a pattern the trie refuses.
  Status Insert(std::string_view domain, HostValue value) { return trie_.Insert(domain, std::move(value)); }
  void Optimize() { trie_.Optimize(); }
  const HostValue* Lookup(std::string_view domain) const override {
    const auto* n = trie_.Search(domain);
    return n ? &n->Data() : nullptr;
  }

 private:
  trie::DomainTrie<HostValue> trie_;
};

// At most this many aliases are followed in one search; a longer chain
// (a loop that a wildcard entry forms) ends as not found.
inline constexpr int kMaxAliasHops = 16;

class Hosts {
 public:
  // An empty table.
  Hosts() = default;
  explicit Hosts(std::shared_ptr<const HostTable> table) : table_(std::move(table)) {}

  // The value for the domain, aliases followed through the table. wantAlias
  // asks for an alias (for example for a CNAME question), else for addresses.
  // The value is returned also when it is not of the kind asked for (found
  // false): a not-found alias still tells the new host name. A chain longer
  // than kMaxAliasHops ends as not found. A name the table does not hold is
  // looked up in the system hosts file when that is switched on.
  std::pair<HostValue, bool> Search(std::string_view domain, bool wantAlias) const;

 private:
  std::shared_ptr<const HostTable> table_;
};

// The process-wide hosts table, replaced whole; initially empty. Setting null
// installs an empty one.
std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts);

// The use-system-hosts switch (initially off). DISABLE_SYSTEM_HOSTS in the
// environment, read once, vetoes it.
bool UseSystemHosts();
void SetUseSystemHosts(bool use);

}  // namespace drovane::resolver
