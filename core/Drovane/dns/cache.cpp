/*
 * Stores DNS answers under a key made of class, type and name, and provides the operations on
 * messages that go with it: lowering TTLs, extracting addresses and writing log text. newCache
 * picks the algorithm and splits larger caches into shards. putMsgToCache derives the lifetime
 * from the records and getMsgFromCache hands back the entry with its expiry. TTLs are not changed
 * on lookup, so a caller that serves an entry lowers them itself with updateMsgTTL.
 */
#include "dns/cache.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "component/ech/ech.h"
#include "dns/resolver.h"
#include "log/log.h"

namespace drovane::dns {

dnsCache::~dnsCache() = default;

namespace {

class lruCache final : public dnsCache {
 public:
  // Stale entries are kept, so a lookup can return an answer whose expiry has passed, and the
  // caller has to compare the time.
  explicit lruCache(std::int64_t size) : c_(lru::WithSize(size), lru::WithStale(true)) {}
  void Clear() override { c_.Clear(); }
  std::tuple<Msg, CacheTime, bool> GetWithExpire(const std::string& key) override { return c_.GetWithExpire(key); }
  void SetWithExpire(const std::string& key, Msg m, CacheTime expire) override {
    c_.SetWithExpire(key, std::move(m), expire);
  }

 private:
  lru::LruCache<std::string, Msg> c_;
};

class arcCache final : public dnsCache {
 public:
  explicit arcCache(std::int64_t size) : c_(arc::WithSize(size)) {}
  void Clear() override { c_.Clear(); }
  std::tuple<Msg, CacheTime, bool> GetWithExpire(const std::string& key) override { return c_.GetWithExpire(key); }
  void SetWithExpire(const std::string& key, Msg m, CacheTime expire) override {
    c_.SetWithExpire(key, std::move(m), expire);
  }

 private:
  arc::ARC<std::string, Msg> c_;
};

// Keys spread over caches of their own, each behind its own lock: every io
// thread asks the cache for every query the DNS server takes, and one lock
// over all of them was where the threads queued.
class shardedCache final : public dnsCache {
 public:
  explicit shardedCache(std::vector<std::unique_ptr<dnsCache>> shards) : shards_(std::move(shards)) {}
  // Shards are emptied one after another, not as one step: an answer stored meanwhile in a shard
  // that was already cleared stays.
  void Clear() override {
    for (auto& s : shards_) s->Clear();
  }
  std::tuple<Msg, CacheTime, bool> GetWithExpire(const std::string& key) override { return of(key).GetWithExpire(key); }
  void SetWithExpire(const std::string& key, Msg m, CacheTime expire) override {
    of(key).SetWithExpire(key, std::move(m), expire);
  }

 private:
  // The same key always hashes to the same shard, so a lookup finds what was stored. There must be
  // at least one shard, or the modulo divides by zero; newCache passes two or more. The vector
  // does not change after construction, so choosing a shard needs no lock.
  dnsCache& of(const std::string& key) { return *shards_[std::hash<std::string>{}(key) % shards_.size()]; }
  std::vector<std::unique_ptr<dnsCache>> shards_;
};

// Shards hold at least this many answers each, so eviction stays close to
// what one cache of the whole size would do.
constexpr std::int64_t kMinShardSize = 256;
// Also bounds the split for big sizes: 100000 answers would give 390 shards by size alone and get
// 16.
constexpr std::int64_t kMaxShards = 16;

}  // namespace

std::unique_ptr<dnsCache> newCache(const Config& cfg) {
  const std::int64_t size = cfg.CacheMaxSize == 0 ? 4096 : cfg.CacheMaxSize;
  auto one = [&](std::int64_t n) -> std::unique_ptr<dnsCache> {
    if (cfg.CacheAlgorithm == "arc") return std::make_unique<arcCache>(n);
    return std::make_unique<lruCache>(n);
  };
  // The default 4096 gives 16 shards of 256. 1000 gives 3 shards of 333, so one answer of the
  // limit is lost to rounding. Anything under 512 stays a single cache, and so does a negative
  // size, which is passed on as it is.
  const std::int64_t shards = size <= 0 ? 1 : std::clamp<std::int64_t>(size / kMinShardSize, 1, kMaxShards);
  if (shards == 1) return one(size);
  std::vector<std::unique_ptr<dnsCache>> parts;
  for (std::int64_t i = 0; i < shards; ++i) parts.push_back(one(size / shards));
  return std::make_unique<shardedCache>(std::move(parts));
}

std::string cacheKey(const std::string& name, std::uint16_t qtype, std::uint16_t qclass) {
  // "class:type:name", built by hand: every query makes three.
  char nums[16];
  // Five characters hold the largest 16-bit number, 65535, so the conversion cannot fail, and both
  // numbers with their colons need at most 12 of the 16 bytes. An AAAA question (type 28) in class
  // 1 for example.com becomes "1:28:example.com".
  char* at = std::to_chars(nums, nums + 5, qclass).ptr;
  *at++ = ':';
  at = std::to_chars(at, at + 5, qtype).ptr;
  *at++ = ':';
  std::string key;
  key.reserve(static_cast<std::size_t>(at - nums) + name.size());
  key.append(nums, at);
  key.append(name);
  return key;
}

std::tuple<Msg, CacheTime, bool> getMsgFromCache(dnsCache& c, const Question& q) {
  return c.GetWithExpire(cacheKey(q.Name, q.Qtype, q.Qclass));
}

void putMsgToCache(dnsCache& c, const Question& q, const Msg& answer) {
  // An ACME challenge record changes between validations, so a cached one could hide the new
  // value.
  if (q.Qtype == TypeTXT && q.Name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.Name);
    return;
  }
  Msg m = answer;
  // Must come before the TTL scan: an OPT record keeps extended flags in its TTL field, often
  // zero, and would pass for the smallest lifetime.
  std::erase_if(m.Extra, [](const RR& rr) { return rr.Type == TypeOPT; });
  std::uint32_t ttl;
  if (m.Rcode == RcodeServerFailure) {
    ttl = 5;
  } else {
    // The least TTL over the three sections, read in place.
    bool any = false;
    ttl = 0;
    for (const auto* section : {&m.Answer, &m.Ns, &m.Extra}) {
      for (const auto& rr : *section) {
        // The first record sets the value and later ones can only lower it. Starting from zero
        // without the flag would always end at zero.
        ttl = any ? std::min(ttl, rr.Ttl) : rr.Ttl;
        any = true;
      }
    }
  }
  // Reached by an answer with no records left as well as by one with a zero TTL in any section, so
  // an empty answer that is not SERVFAIL is not cached.
  if (ttl == 0) return;
  c.SetWithExpire(cacheKey(q.Name, q.Qtype, q.Qclass), std::move(m),
                  std::chrono::system_clock::now() + std::chrono::seconds(ttl));
}

std::uint32_t minimalTTL(const std::vector<RR>& rrs) {
  // Zero stands for an empty list as well as for a real TTL of zero.
  if (rrs.empty()) return 0;
  std::uint32_t m = rrs.front().Ttl;
  for (const auto& rr : rrs) m = std::min(m, rr.Ttl);
  return m;
}

void updateTTL(std::vector<RR>& rrs, std::uint32_t left) {
  if (rrs.empty()) return;
  const std::uint32_t m = minimalTTL(rrs);
  for (auto& rr : rrs) {
    const std::uint32_t own = rr.Ttl;
    // Takes the same amount off every record, so that the smallest ends at left. With TTLs 300 and
    // 60 and left 20, 40 goes off each: 260 and 20. When left is above the minimum, the unsigned
    // subtraction wraps and adds instead, and the cap below restores the old value.
    std::uint32_t t = own - (m - left);
    // A record that runs out is served with 1 second. The next line still keeps a TTL that was
    // zero at zero.
    if (t == 0) t = 1;
    if (t > own) t = own;
    rr.Ttl = t;
  }
}

void updateMsgTTL(Msg& m, std::uint32_t left) {
  // Each section is measured against its own minimum, so the smallest TTL of every section comes
  // down to left.
  updateTTL(m.Answer, left);
  updateTTL(m.Ns, left);
  updateTTL(m.Extra, left);
}

void setMsgTTL(Msg& m, std::uint32_t ttl) {
  for (auto& rr : m.Answer) rr.Ttl = ttl;
  for (auto& rr : m.Ns) rr.Ttl = ttl;
  // OPT is skipped because its TTL field holds the extended RCODE and flags, not a lifetime.
  for (auto& rr : m.Extra)
    if (rr.Type != TypeOPT) rr.Ttl = ttl;
}

bool isIPRequest(const Question& q) {
  // CNAME counts too, though msgToIP takes addresses from A and AAAA records only.
  return q.Qclass == ClassINET && (q.Qtype == TypeA || q.Qtype == TypeAAAA || q.Qtype == TypeCNAME);
}

std::vector<netip::Addr> msgToIP(const Msg& m) {
  std::vector<netip::Addr> out;
  for (const auto& rr : m.Answer) {
    if ((rr.Type != TypeA && rr.Type != TypeAAAA) || !rr.Addr.IsValid()) continue;
    // An IPv4-mapped IPv6 address comes out as plain IPv4.
    out.push_back(rr.Addr.Unmap());
  }
  return out;
}

std::string msgToLogString(const Msg& m) {
  const std::string type = m.Question.empty() ? std::string() : TypeString(m.Question[0].Qtype);
  if (!m.Question.empty() && m.Question[0].Qtype == TypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(m), type);
  std::vector<std::string> ips;
  for (const auto& ip : msgToIP(m)) ips.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(ips, " "), type);
}

std::string echPublicName(std::string_view b) {
  auto list = ech::ParseECHConfigList(b);
  // A list that cannot be parsed and one without entries both give an empty name, which callers
  // take as no name.
  if (!list || list->empty()) return {};
  return list->front().PublicName;
}

std::string msgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::string pn;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.Answer) {
    if (rr.Type != TypeHTTPS) continue;
    for (const auto& p : rr.Params) {
      if (p.Value.empty()) continue;
      // The first usable value over all HTTPS records wins. A failed ECH parse leaves pn empty, so
      // a later record can still supply it. Of the address hints only their presence is noted,
      // giving for example "alpn:h3,h2;pn:example.com;ipv4hint".
      if (p.Key == SVCBKeyALPN && alpn.empty()) alpn = SVCBAlpn(p.Value);
      if (p.Key == SVCBKeyECH && pn.empty()) pn = echPublicName(p.Value);
      if (p.Key == SVCBKeyIPv4Hint) v4 = true;
      if (p.Key == SVCBKeyIPv6Hint) v6 = true;
    }
  }
  std::vector<std::string> items;
  if (!alpn.empty()) items.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!pn.empty()) items.push_back("pn:" + pn);
  if (v4) items.push_back("ipv4hint");
  if (v6) items.push_back("ipv6hint");
  return fmt::format("{}", fmt::join(items, ";"));
}

}  // namespace drovane::dns
