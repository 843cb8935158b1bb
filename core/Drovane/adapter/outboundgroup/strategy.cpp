// The load-balance strategies and the keys they hash.

#include <libpsl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "adapter/outboundgroup/group.h"
#include "common/lru/lru.h"
#include "common/utils/global_id.h"

namespace drovane::outboundgroup {

namespace {

// The Public Suffix List built into libpsl (Debian's publicsuffix data).
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* ctx = psl_builtin() ? psl_builtin() : psl_latest(nullptr);
  return ctx;
}

std::uint64_t UnixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

ProxyPtr ConsistentHashing(const std::string& testUrl, const ProxyList& proxies, const constant::Metadata& metadata) {
  std::uint64_t key = utils::MapHash(getKey(metadata));
  const auto n = static_cast<std::int32_t>(proxies.size());
  for (int i = 0; i < 5; ++i) {
    const auto& p = proxies[static_cast<std::size_t>(jumpHash(key, n))];
    if (p->AliveForTestUrl(testUrl)) return p;
    ++key;
  }
  for (const auto& p : proxies)
    if (p->AliveForTestUrl(testUrl)) return p;
  return proxies.front();
}

struct RoundRobin {
  std::mutex mu;
  std::size_t index = 0;

  ProxyPtr choose(const std::string& testUrl, const ProxyList& proxies, bool touch) {
    std::lock_guard lock(mu);
    const std::size_t n = proxies.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = proxies[(index + i) % n];
      if (p->AliveForTestUrl(testUrl)) {
        if (touch) index = (index + i + 1) % n;
        return p;
      }
    }
    if (touch) index = (index + n) % n;
    return proxies.front();
  }
};

struct Sticky {
  lru::LruCache<std::uint64_t, int> cache{lru::WithAge(600), lru::WithSize(1000)};

  ProxyPtr choose(const std::string& testUrl, const ProxyList& proxies, const constant::Metadata& metadata) {
    const std::uint64_t key = utils::MapHash(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<std::int32_t>(proxies.size());
    auto [cachedIdx, found] = cache.Get(key);
    int first = found && cachedIdx < n ? cachedIdx : jumpHash(UnixNanos() + key, n);
    int idx = first;
    for (int i = 0; i < 4; ++i) {
      const auto& p = proxies[static_cast<std::size_t>(idx)];
      if (p->AliveForTestUrl(testUrl)) {
        if (!found || idx != first) cache.Set(key, idx);
        return p;
      }
      idx = jumpHash(UnixNanos() + key, n);
    }
    cache.Set(key, 0);
    return proxies.front();
  }
};

}  // namespace

std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = 0;
  std::int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string getKey(const constant::Metadata& metadata) {
  if (!metadata.Host.empty()) {
    if (netip::Addr::Parse(metadata.Host)) return metadata.Host;
    if (const char* domain = psl_registrable_domain(SuffixList(), metadata.Host.c_str())) return domain;
  }
  if (metadata.DstIP.IsValid()) return metadata.DstIP.String();
  return "";
}

std::string getKeyWithSrcAndDst(const constant::Metadata& metadata) {
  return (metadata.SrcIP.IsValid() ? metadata.SrcIP.String() : std::string()) + getKey(metadata);
}

Result<StrategyFn> NewStrategy(const std::string& strategy, const std::string& testUrl) {
  if (strategy == "consistent-hashing") {
    return StrategyFn([testUrl](const ProxyList& proxies, const constant::Metadata& metadata, bool) {
      return ConsistentHashing(testUrl, proxies, metadata);
    });
  }
  if (strategy == "round-robin") {
    auto state = std::make_shared<RoundRobin>();
    return StrategyFn([testUrl, state](const ProxyList& proxies, const constant::Metadata&, bool touch) {
      return state->choose(testUrl, proxies, touch);
    });
  }
  if (strategy == "sticky-sessions") {
    auto state = std::make_shared<Sticky>();
    return StrategyFn([testUrl, state](const ProxyList& proxies, const constant::Metadata& metadata, bool) {
      return state->choose(testUrl, proxies, metadata);
    });
  }
  return Fail(Errorf("{}: {}", Error::New("unsupported strategy"), strategy));
}

}  // namespace drovane::outboundgroup
