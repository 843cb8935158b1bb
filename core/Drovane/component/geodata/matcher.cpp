/*
 * Turns the geosite or geoip code of a rule into a shared matcher. A load parses the code, asks
 * the single-flight cache, and on a miss has the configured loader read the data file and builds a
 * matcher from the result. Site rules use two caches, one for decoded lists and one for matchers,
 * so rules that differ only in attributes share one decoded list. Negation is added outside the
 * cache. Clearing a cache also advances a generation counter that tells holders to load again.
 */
#include "component/geodata/matcher.h"

#include <atomic>
#include <mutex>

#include "common/singleflight/singleflight.h"
#include "component/cidr/ipcidr_set.h"
#include "component/geodata/loader.h"
#include "component/geodata/strmatcher/strmatcher.h"
#include "component/trie/domain_trie.h"
#include "log/log.h"

namespace drovane::geodata {

namespace {

// Changes only A to Z ('A' is 65, plus 32 gives 97, 'a') and leaves other bytes alone, so the
// result does not depend on the locale.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The result points into s, so the caller's string must outlive it.
std::string_view trimSpace(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

// mu guards only mph. The generation counters are atomic and are read without it.
struct Caches {
  singleflight::Group<DomainList> domainList{true};
  singleflight::Group<DomainMatcherPtr> domainMatcher{true};
  singleflight::Group<IPMatcherPtr> ipMatcher{true};
  std::atomic<std::uint64_t> siteGeneration{0};
  std::atomic<std::uint64_t> ipGeneration{0};
  std::mutex mu;
  bool mph = false;
};

// Created on first use and never freed, so it stays usable for code that still runs while the
// process exits.
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

// Domain and Full entries live in the set, which is asked first. Plain and Regex entries are tried
// one by one after it, so a miss costs a pass over all of them.
class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<trie::DomainSet> set, std::vector<std::shared_ptr<const strmatcher::Matcher>> others,
                        int count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    if (trie::Has(set_.get(), domain)) return true;
    for (const auto& m : others_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<trie::DomainSet> set_;
  std::vector<std::shared_ptr<const strmatcher::Matcher>> others_;
  int count_;
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  MphDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> g, int count) : g_(std::move(g)), count_(count) {}
  // The name is lower-cased before the lookup, and a non-empty result counts as a hit.
  bool ApplyDomain(std::string_view domain) const override { return !g_->Match(toLowerAscii(domain)).empty(); }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> g_;
  int count_;
};

// Wraps a matcher that may also be in the cache and in use by other rules, so it inverts the
// answer without changing the wrapped object. Count stays that of the wrapped matcher.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

// Expects a set on which Merge has already succeeded, as NewGeoIPMatcher ensures.
class GeoIPCidrMatcher final : public IPMatcher {
 public:
  GeoIPCidrMatcher(cidr::IpCidrSet set, int count) : set_(std::move(set)), count_(count) {}
  bool Match(const netip::Addr& ip) const override { return set_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet set_;
  int count_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

// The type is a raw number from the data file and may be none of the known ones, in which case the
// result is empty.
std::optional<strmatcher::Type> mapType(std::int32_t t) {
  switch (t) {
    case router::Plain:
      return strmatcher::Type::Keyword;
    case router::Regex:
      return strmatcher::Type::Regex;
    case router::Domain_:
      return strmatcher::Type::Domain;
    case router::Full:
      return strmatcher::Type::Full;
    default:
      return std::nullopt;
  }
}

// An address of neither length prints as "?" and its bytes in hex.
std::string hexBytes(std::string_view b) {
  std::string out = "?";
  for (const char c : b) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// Keeps the order in which the names were written, so "ads,cn" and "cn,ads" are different cache
// keys.
std::string AttributeList::String() const {
  std::string out;
  for (std::size_t i = 0; i < matcher_.size(); ++i) {
    if (i != 0) out += ',';
    out += matcher_[i];
  }
  return out;
}

// An entry needs all the names, and with no names every entry passes. Only the entry's key is
// lower-cased here because parseAttrs has already done so for matcher_.
bool AttributeList::Match(const router::Domain& domain) const {
  for (const auto& name : matcher_) {
    bool found = false;
    for (const auto& a : domain.attribute) {
      if (toLowerAscii(a.key) == name) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

AttributeList parseAttrs(const std::vector<std::string>& attrs) {
  AttributeList list;
  for (const auto& a : attrs) {
    std::string t = toLowerAscii(trimSpace(a));
    // Blank pieces are dropped, so "cn@" ends up with an empty attribute list.
    if (!t.empty()) list.matcher_.push_back(std::move(t));
  }
  return list;
}

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<router::Domain>& domains) {
  trie::DomainTrie<trie::Empty> tr;
  std::vector<std::shared_ptr<const strmatcher::Matcher>> others;
  for (const auto& d : domains) {
    switch (d.type) {
      case router::Plain:
      case router::Regex: {
        // Only Plain and Regex reach this line, and mapType knows both, so the optional has a
        // value.
        auto m = strmatcher::New(*mapType(d.type), d.value);
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case router::Domain_:
        // The "+." prefix is what tells a Domain entry from a Full one in the trie: example.cn
        // goes in as "+.example.cn", a Full entry as it stands.
        if (auto st = tr.Insert("+." + d.value, {}); !st) return Fail(st.error());
        break;
      case router::Full:
        if (auto st = tr.Insert(d.value, {}); !st) return Fail(st.error());
        break;
      // Entries of an unknown type are skipped but still included in the count, whereas
      // NewMphMatcherGroup refuses the whole list.
      default:
        break;
    }
  }
  return std::make_shared<SuccinctDomainMatcher>(tr.NewDomainSet(), std::move(others), static_cast<int>(domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<router::Domain>& domains) {
  auto g = std::make_unique<strmatcher::MphMatcherGroup>(1);
  for (const auto& d : domains) {
    auto t = mapType(d.type);
    if (!t) return Fail(Errorf("unsupported domain type {}", router::DomainTypeName(d.type)));
    if (auto r = g->AddPattern(d.value, *t); !r) return Fail(r.error());
  }
  // Has to come after the last AddPattern and before the first Match.
  g->Build();
  return std::make_shared<MphDomainMatcher>(std::move(g), static_cast<int>(domains.size()));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<router::CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    netip::Addr ip;
    int maxBits = 0;
    // The length is checked before the copy, so memcpy never reads past the stored address.
    if (c.ip.size() == 4) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), c.ip.data(), 4);
      ip = netip::Addr::From4(b);
      maxBits = 32;
    } else if (c.ip.size() == 16) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), c.ip.data(), 16);
      ip = netip::Addr::From16(b);
      maxBits = 128;
    } else {
      return Fail(Errorf("error when loading GeoIP: invalid IP: {}", hexBytes(c.ip)));
    }
    // Compared as unsigned before narrowing, so a prefix of 33 on a 4-byte address, or a huge
    // value, becomes -1 and does not turn into some other length.
    const int bits = c.prefix <= std::uint32_t(maxBits) ? static_cast<int>(c.prefix) : -1;
    if (auto st = set.AddIpCidr(netip::Prefix(ip, bits)); !st) {
      return Fail(Errorf("error when loading GeoIP: {}", st.error()));
    }
  }
  if (auto st = set.Merge(); !st) return Fail(st.error());
  return std::make_shared<GeoIPCidrMatcher>(std::move(set), static_cast<int>(cidrs.size()));
}

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view codeIn) {
  if (codeIn.empty()) return Fail(Error::New("country code could not be empty"));
  bool negated = false;
  // The mark is removed before the cache key is formed, so "cn" and "!cn" share one matcher. A
  // lone "!" leaves nothing and is refused.
  if (codeIn.front() == '!') {
    negated = true;
    codeIn.remove_prefix(1);
    if (codeIn.empty()) return Fail(Error::New("country code could not be empty"));
  }
  const std::string code = toLowerAscii(codeIn);
  std::vector<std::string> pieces;
  // Splits at each '@' and always yields at least one piece, which front() and begin() + 1 below
  // rely on. "media@ads@cn" gives "media", "ads" and "cn".
  for (std::size_t start = 0;;) {
    const std::size_t at = code.find('@', start);
    pieces.emplace_back(code.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string listName(trimSpace(pieces.front()));
  const AttributeList attrs = parseAttrs(std::vector<std::string>(pieces.begin() + 1, pieces.end()));
  if (listName.empty()) return Fail(Errorf("empty listname in rule: {}", code));
  std::string key = listName;
  // "media@ads@cn" gets the key "media@ads,cn". Blank attributes add nothing, so "cn@" shares the
  // key of "cn".
  if (!attrs.IsEmpty()) key += "@" + attrs.String();

  auto& c = caches();
  auto [matcher, err, shared] = c.domainMatcher.DoBlocking(key, [&]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    // Keyed by the list name alone, so "media@ads" and "media@cn" build two matchers from one
    // decoded "media" list.
    auto [list, listErr, listShared] = c.domainList.DoBlocking(listName, [&]() -> Result<DomainList> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto domains = loader->LoadGeoSite(listName);
      if (!domains) return Fail(domains.error());
      return std::make_shared<const std::vector<router::Domain>>(std::move(*domains));
    });
    if (listErr) {
      // Drops a failed load that this call did not share, so that a later call can try again.
      if (!listShared) c.domainList.Forget(listName);
      return Fail(listErr);
    }
    // Points at the cached list to avoid copying it. kept is declared outside the branch because
    // domains may point to it until the matcher is built.
    const std::vector<router::Domain>* domains = list.get();
    std::vector<router::Domain> kept;
    if (!attrs.IsEmpty()) {
      for (const auto& d : *list) {
        if (attrs.Match(d)) kept.push_back(d);
      }
      // Only a warning: the build goes on with no entries and gives a matcher whose count is 0.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", code);
      domains = &kept;
    } else if (code.find('@') != std::string::npos) {
      log::Warnln("empty attribute list: {}", code);
    }
    bool mph;
    {
      // Held just long enough to copy the flag, not during the build. Matchers already cached keep
      // their kind until the cache is cleared.
      std::lock_guard lock(c.mu);
      mph = c.mph;
    }
    return mph ? NewMphMatcherGroup(*domains) : NewSuccinctMatcherGroup(*domains);
  });
  if (err) {
    if (!shared) c.domainMatcher.Forget(key);
    return Fail(err);
  }
  // Wrapped after the lookup, so the cache holds only the plain matcher.
  if (negated) return std::make_shared<NotDomainMatcher>(std::move(matcher));
  return matcher;
}

// Works like the site version with a single cache. There are no attributes here, so an '@' would
// simply be part of the code.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view codeIn) {
  if (codeIn.empty()) return Fail(Error::New("country code could not be empty"));
  bool negated = false;
  if (codeIn.front() == '!') {
    negated = true;
    codeIn.remove_prefix(1);
  }
  const std::string code = toLowerAscii(codeIn);
  auto& c = caches();
  auto [matcher, err, shared] = c.ipMatcher.DoBlocking(code, [&]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", code);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = loader->LoadGeoIP(code);
    if (!cidrs) return Fail(cidrs.error());
    // The decoded ranges are needed only for building and are released afterwards. What stays
    // cached is the merged set.
    return NewGeoIPMatcher(*cidrs);
  });
  if (err) {
    if (!shared) {
      c.ipMatcher.Forget(code);
      log::Warnln("Load GeoIP rule: {}", code);
    }
    return Fail(err);
  }
  if (negated) return std::make_shared<NotIPMatcher>(std::move(matcher));
  return matcher;
}

// The caches are emptied before the counter moves, so a holder that sees the new number and loads
// again starts after the reset. The acquire load in GeoSiteGeneration pairs with this increment.
void ClearGeoSiteCache() {
  auto& c = caches();
  c.domainList.Reset();
  c.domainMatcher.Reset();
  c.siteGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ClearGeoIPCache() {
  auto& c = caches();
  c.ipMatcher.Reset();
  c.ipGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t GeoSiteGeneration() noexcept { return caches().siteGeneration.load(std::memory_order_acquire); }
std::uint64_t GeoIPGeneration() noexcept { return caches().ipGeneration.load(std::memory_order_acquire); }

// Unknown names are accepted and select "succinct". "hybrid" reads back as "mph" from
// SiteMatcherName, since only the flag is stored.
void SetSiteMatcher(std::string_view name) {
  auto& c = caches();
  std::lock_guard lock(c.mu);
  c.mph = name == "mph" || name == "hybrid";
}

std::string SiteMatcherName() {
  auto& c = caches();
  std::lock_guard lock(c.mu);
  return c.mph ? "mph" : "succinct";
}

}  // namespace drovane::geodata
