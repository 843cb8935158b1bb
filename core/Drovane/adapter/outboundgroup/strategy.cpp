// The load-balance strategies and the keys they hash.

#include <dlfcn.h>
#include <libpsl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "adapter/outboundgroup/group.h"
#include "common/lru/lru.h"
#include "common/utils/global_id.h"
#include "log/log.h"

namespace drovane::outboundgroup {

namespace {

// libpsl, opened the first time a key is hashed instead of linked: with
// libidn2 and libunistring it cost every core a quarter of a MiB resident,
// and only load-balance groups use it.
struct Psl {
  // decltype only names the header's signatures and does not evaluate its operand, so these
  // pointers get the right types without a link-time reference to the library.
  decltype(&::psl_builtin) builtin = nullptr;
  decltype(&::psl_latest) latest = nullptr;
  decltype(&::psl_registrable_domain) registrable_domain = nullptr;
  const psl_ctx_t* ctx = nullptr;  // the list, or null without the library
};

// The static is initialised once even when several threads hash their first key together. A failed
// load is kept as well, so it is warned about once and not tried again for later keys.
const Psl& OpenPsl() {
  static const Psl psl = [] {
    Psl p;
    // Stays open for the process's life.
    void* h = ::dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // dlerror clears its message when read and may return null, so it is called once and the
      // result tested.
      const char* e = ::dlerror();
      log::Warnln("load balance: cannot load libpsl.so.5 ({}); keys leave registrable domains out", e ? e : "unknown error");
      return p;
    }
    p.builtin = reinterpret_cast<decltype(&::psl_builtin)>(::dlsym(h, "psl_builtin"));
    p.latest = reinterpret_cast<decltype(&::psl_latest)>(::dlsym(h, "psl_latest"));
    p.registrable_domain = reinterpret_cast<decltype(&::psl_registrable_domain)>(::dlsym(h, "psl_registrable_domain"));
    // Returning here leaves ctx null, and RegistrableDomain then calls none of the pointers.
    if (!p.builtin || !p.latest || !p.registrable_domain) {
      log::Warnln("load balance: libpsl.so.5 lacks a function; keys leave registrable domains out");
      return p;
    }
    // The Public Suffix List built into libpsl (Debian's publicsuffix data).
    p.ctx = p.builtin() ? p.builtin() : p.latest(nullptr);
    // ctx can still be null here if neither source gives a list; RegistrableDomain treats that
    // like a missing library.
    return p;
  }();
  return psl;
}

// The registrable domain of host (its public suffix and one label more), or
// null when it has none or the list is missing.
const char* RegistrableDomain(const std::string& host) {
  const Psl& p = OpenPsl();
  return p.ctx ? p.registrable_domain(p.ctx, host.c_str()) : nullptr;
}

// Serves as a changing salt for jumpHash, not to measure time.
std::uint64_t UnixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Tries up to five buckets, adding 1 to the key after each dead one. Nothing random enters, so a
// key keeps its proxy while the list and the aliveness of its members stay the same. The list must
// not be empty.
ProxyPtr ConsistentHashing(const std::string& testUrl, const ProxyList& proxies, const constant::Metadata& metadata) {
  std::uint64_t key = utils::MapHash(getKey(metadata));
  const auto n = static_cast<std::int32_t>(proxies.size());
  for (int i = 0; i < 5; ++i) {
    const auto& p = proxies[static_cast<std::size_t>(jumpHash(key, n))];
    if (p->AliveForTestUrl(testUrl)) return p;
    ++key;
  }
  // The five tries may land on the same dead member more than once, so a scan in list order
  // follows. With nobody alive the first proxy is returned anyway.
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
      // The remainder also keeps an index left from a longer list in range.
      const auto& p = proxies[(index + i) % n];
      if (p->AliveForTestUrl(testUrl)) {
        // The next call starts after the proxy just used. With n = 3, index = 2, proxy 2 dead and
        // proxy 0 alive, i is 1 and index becomes (2 + 1 + 1) % 3 = 1. Without touch the position
        // stays, so a mere look does not use up a turn.
        if (touch) index = (index + i + 1) % n;
        return p;
      }
    }
    if (touch) index = (index + n) % n;
    return proxies.front();
  }
};

struct Sticky {
  // Holds positions in the list, not proxies, so a remembered position means whatever proxy stands
  // there now.
  lru::LruCache<std::uint64_t, int> cache{lru::WithAge(600), lru::WithSize(1000)};

  ProxyPtr choose(const std::string& testUrl, const ProxyList& proxies, const constant::Metadata& metadata) {
    const std::uint64_t key = utils::MapHash(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<std::int32_t>(proxies.size());
    auto [cachedIdx, found] = cache.Get(key);
    // A remembered position past the end of a shortened list is ignored and a new one drawn.
    int first = found && cachedIdx < n ? cachedIdx : jumpHash(UnixNanos() + key, n);
    int idx = first;
    for (int i = 0; i < 4; ++i) {
      const auto& p = proxies[static_cast<std::size_t>(idx)];
      if (p->AliveForTestUrl(testUrl)) {
        if (!found || idx != first) cache.Set(key, idx);
        return p;
      }
      // The clock is read again so that the new draw can differ from the dead one.
      idx = jumpHash(UnixNanos() + key, n);
    }
    // Four draws found nobody alive: position 0 is remembered, and the key's next call starts
    // there.
    cache.Set(key, 0);
    return proxies.front();
  }
};

}  // namespace

// Jump consistent hash: leaps forward through bucket numbers and returns the last one below
// buckets. When one bucket is added at the end, a key either stays or moves to the new one. Zero
// buckets give 0.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = 0;
  std::int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // key >> 33 is at most 2^31 - 1, so the quotient is at least 1 and j ends up above b; the loop
    // therefore always moves on and ends.
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string getKey(const constant::Metadata& metadata) {
  if (!metadata.Host.empty()) {
    if (netip::Addr::Parse(metadata.Host)) return metadata.Host;
    // The pointer leads into metadata.Host; the return copies the text into a new string.
    if (const char* domain = RegistrableDomain(metadata.Host)) return domain;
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
    // Held by shared pointer so that copies of the function advance one common position.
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
