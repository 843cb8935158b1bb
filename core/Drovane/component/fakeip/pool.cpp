/*
 * Assigns each host name an address and maps it back, by pairing a store, which remembers
 * assignments in both directions, with a Position, which remembers the last address handed out and
 * whether the range has wrapped. Lookup asks the store first; on a miss, get advances the
 * Position, evicts the address's previous holder and records the reverse entry, and Lookup then
 * records the forward one. For file-backed pools, build consults a process-wide bucket table to
 * decide between joining a live Position, flushing, and restoring saved state. Lookups, flushes
 * and state saving run under the Position's mutex. Skipper is independent of the pools.
 */
#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/lru/lru.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/metadata.h"

namespace drovane::fakeip {

const Error kErrInvalidIPNet = Error::Sentinel("ipnet don't have valid ip");

store::~store() = default;

namespace {

// The address delta steps away, within the address's family; unset when the
// step runs past either end.
netip::Addr stepAddr(const netip::Addr& ip, int delta) {
  // As16 puts an IPv4 address in the last four bytes, so carries and borrows must stop at byte 12
  // or they would run into the mapping prefix.
  const bool v4 = ip.Is4();
  auto b = ip.As16();
  const int from = v4 ? 12 : 0;
  if (delta > 0) {
    for (int n = 0; n < delta; ++n) {
      int i = 15;
      while (i >= from && ++b[i] == 0) --i;
      if (i < from) return {};
    }
  } else {
    for (int n = 0; n < -delta; ++n) {
      int i = 15;
      while (i >= from && b[i]-- == 0) --i;
      if (i < from) return {};
    }
  }
  if (v4) return netip::Addr::From4({b[12], b[13], b[14], b[15]});
  return netip::Addr::From16(b);
}

// The prefix's last address: every host bit set.
netip::Addr lastAddr(const netip::Prefix& p) {
  const auto base = p.Masked().Addr();
  auto b = base.As16();
  const int from = base.Is4() ? 96 : 0;
  for (int bit = from + p.Bits(); bit < 128; ++bit) b[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  if (base.Is4()) return netip::Addr::From4({b[12], b[13], b[14], b[15]});
  return netip::Addr::From16(b);
}

std::string lowerHost(std::string_view host) {
  std::string h(host);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

class memoryStore final : public store {
 public:
  explicit memoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

  void CloneTo(store& other) override {
    if (auto* m = dynamic_cast<memoryStore*>(&other)) {
      cacheIP_.CloneTo(m->cacheIP_);
      cacheHost_.CloneTo(m->cacheHost_);
    }
  }
  void DelByIP(const netip::Addr& ip) override {
    // The reverse entry is the only way from an address to its host, so it must be read before it
    // is deleted.
    if (auto [host, ok] = cacheHost_.Get(ip); ok) cacheIP_.Delete(host);
    cacheHost_.Delete(ip);
  }
  bool Exist(const netip::Addr& ip) override { return cacheHost_.Exist(ip); }
  Error FlushFakeIP() override {
    cacheIP_.Clear();
    cacheHost_.Clear();
    return {};
  }
  std::optional<netip::Addr> GetByHost(const std::string& host) override {
    auto [ip, ok] = cacheIP_.Get(host);
    if (!ok) return std::nullopt;
    (void)cacheHost_.Get(ip);  // both directions stay equally recent
    return ip;
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override {
    auto [host, ok] = cacheHost_.Get(ip);
    if (!ok) return std::nullopt;
    (void)cacheIP_.Get(host);
    return host;
  }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { cacheIP_.Set(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { cacheHost_.Set(ip, host); }

 private:
  lru::LruCache<std::string, netip::Addr> cacheIP_;
  lru::LruCache<netip::Addr, std::string> cacheHost_;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(cachefile::FakeIpStore cache) : cache_(std::move(cache)) {}

  void CloneTo(store&) override {}
  void DelByIP(const netip::Addr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return cache_.GetByIP(ip).has_value(); }
  Error FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::optional<netip::Addr> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return cache_.GetByIP(ip); }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { cache_.PutByHost(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { cache_.PutByIP(ip, host); }
  std::optional<netip::Addr> GetState(std::string_view key) override { return cache_.GetState(key); }
  void PutState(std::string_view key, const netip::Addr& ip) override { cache_.PutState(key, ip); }
  void DelState(std::string_view key) override { cache_.DelState(key); }
  bool Persistent() const override { return true; }

 private:
  cachefile::FakeIpStore cache_;
};

std::unique_ptr<cachefileStore> fileStoreFor(const netip::Prefix& ipnet, const std::shared_ptr<cachefile::CacheFile>& file) {
  return std::make_unique<cachefileStore>(ipnet.Addr().Is4() ? file->FakeIpStore() : file->FakeIpStore6());
}

// The position of the newest pool over each cache-file bucket, with its
// prefix. A pool made over a bucket that a live pool of the same prefix
// holds continues that pool's sequence instead of reading the position
// saved at the last shutdown (which a running core has long passed).
struct BucketHolder {
  // Weak, so that the table does not keep a Position alive: once its last pool is gone, lock()
  // yields null and the next build restores from the file.
  std::weak_ptr<Pool::Position> pos;
  netip::Prefix prefix;
};
// Guards g_buckets. build takes a Position's mutex while holding this one, so nothing may take
// them in the reverse order; ~Pool releases this one first.
std::mutex g_bucketsMu;
std::map<std::string, BucketHolder> g_buckets;

std::string bucketIdentity(const cachefile::CacheFile& file, const std::string& bucket) {
  return fmt::format("{}\n{}", static_cast<const void*>(&file), bucket);
}

bool samePrefix(const netip::Prefix& a, const netip::Prefix& b) { return a.Masked() == b.Masked(); }

}  // namespace

Pool::Pool(const netip::Prefix& ipnet, netip::Addr gateway, netip::Addr first, netip::Addr last,
           std::unique_ptr<fakeip::store> s)
    : gateway_(gateway),
      first_(first),
      last_(last),
      pos_(std::make_shared<Position>()),
      ipnet_(ipnet),
      store_(std::move(s)) {
  // get steps before it hands out, so starting one below first makes first the first address
  // assigned.
  pos_->offset = stepAddr(first, -1);
}

Pool::~Pool() {
  if (bucket_.empty()) return;
  {
    std::lock_guard lk(g_bucketsMu);
    auto it = g_buckets.find(bucket_);
    // A newer pool of another range has put its own Position in the table; saving here would
    // overwrite that pool's state. Pools sharing one Position each pass this check and save the
    // same sequence.
    if (it == g_buckets.end() || it->second.pos.lock() != pos_) return;
  }
  std::lock_guard lk(pos_->mux);
  storeStateLocked();
}

Result<std::shared_ptr<Pool>> Pool::build(const netip::Prefix& ipnet, std::unique_ptr<fakeip::store> s,
                                          std::string bucket) {
  if (!ipnet.IsValid()) return std::unexpected(kErrInvalidIPNet);
  const auto base = ipnet.Masked().Addr();
  const auto gateway = stepAddr(base, 1);
  const auto first = stepAddr(base, 4);
  const auto last = lastAddr(ipnet);
  if (!gateway.IsValid() || !first.IsValid() || !(first < last)) return std::unexpected(kErrInvalidIPNet);
  std::shared_ptr<Pool> p(new Pool(ipnet, gateway, first, last, std::move(s)));
  if (bucket.empty()) return p;
  p->bucket_ = std::move(bucket);
  std::lock_guard lk(g_bucketsMu);
  // A bucket not seen before gets an empty holder here, whose lock() is null, so it takes the
  // restore path below.
  BucketHolder& holder = g_buckets[p->bucket_];
  auto live = holder.pos.lock();
  if (live && samePrefix(holder.prefix, ipnet)) {
    p->pos_ = std::move(live);
    return p;
  }
  // Replacing the holder before the flush takes the bucket from the running pool, which keeps its
  // own Position but no longer saves it on destruction.
  holder = BucketHolder{p->pos_, ipnet};
  if (live) {
    // The running pool covers another range: its assignments go.
    std::lock_guard plk(p->pos_->mux);
    (void)p->flushLocked();
  } else {
    p->restoreState();
  }
  return p;
}

Result<std::shared_ptr<Pool>> Pool::New(const netip::Prefix& ipnet, int size, bool persist) {
  if (!ipnet.IsValid()) return std::unexpected(kErrInvalidIPNet);
  if (persist) return NewWithCacheFile(ipnet, cachefile::Cache());
  return build(ipnet, std::make_unique<memoryStore>(size), {});
}

Result<std::shared_ptr<Pool>> Pool::NewWithCacheFile(const netip::Prefix& ipnet,
                                                     std::shared_ptr<cachefile::CacheFile> file) {
  if (!ipnet.IsValid()) return std::unexpected(kErrInvalidIPNet);
  auto s = fileStoreFor(ipnet, file);
  std::string bucket = bucketIdentity(*file, ipnet.Addr().Is4() ? "fakeip" : "fakeip6");
  return build(ipnet, std::move(s), std::move(bucket));
}

netip::Addr Pool::Lookup(std::string_view host) {
  std::lock_guard lk(pos_->mux);
  const std::string h = lowerHost(host);
  if (auto ip = store_->GetByHost(h)) {
    // A file-backed pool never hands out an address of another range: one
    // is left only when the range changed while the old pool still ran.
    if (bucket_.empty() || ipnet_.Contains(*ip)) return *ip;
  }
  // get stores only the address-to-host half; the PutByHost after it completes the pair, and also
  // replaces an out-of-range address left for this host.
  auto ip = get(h);
  store_->PutByHost(h, ip);
  return ip;
}

netip::Addr Pool::get(const std::string& host) {
  Position& p = *pos_;
  p.offset = stepAddr(p.offset, 1);
  if (p.offset < first_) p.offset = first_;  // a saved offset below the handed-out range
  if (!(p.offset < last_)) {
    p.cycle = true;
    p.offset = first_;
  }
  // After a wrap, addresses are taken as used and cleared without asking. Before one, Exist still
  // matters: CloneFrom can bring in assignments ahead of the position, and the displaced host must
  // lose its forward entry too.
  if (p.cycle || store_->Exist(p.offset)) store_->DelByIP(p.offset);
  store_->PutByIP(p.offset, host);
  return p.offset;
}

std::optional<std::string> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lk(pos_->mux);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lk(pos_->mux);
  return store_->Exist(ip);
}

// Only assignments are copied, not the position; without TakeOver this pool still starts at its
// own first address and displaces carried-over hosts as it reaches them.
void Pool::CloneFrom(Pool& other) { other.store_->CloneTo(*store_); }

void Pool::TakeOver(Pool& running) {
  // File-backed pools share their bucket's position from the start; a
  // memory pool's position means nothing to a file and the other way round.
  if (!bucket_.empty() || !running.bucket_.empty() || pos_ == running.pos_) return;
  if (!samePrefix(ipnet_, running.ipnet_)) return;
  pos_ = running.pos_;
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(pos_->mux);
  return flushLocked();
}

// Expects pos_->mux to be held. The store goes first so that a failure leaves the position
// matching the assignments still there.
Error Pool::flushLocked() {
  if (Error e = store_->FlushFakeIP()) return e;
  pos_->cycle = false;
  pos_->offset = stepAddr(first_, -1);
  return {};
}

void Pool::StoreState() {
  if (!store_->Persistent()) return;
  std::lock_guard lk(pos_->mux);
  storeStateLocked();
}

void Pool::storeStateLocked() {
  if (!store_->Persistent()) return;
  store_->PutState(kOffsetKey, pos_->offset);
  if (pos_->cycle) {
    // Only the key's presence is read back, not its value, so it has to be deleted when the pool
    // has not wrapped or an earlier flag would survive.
    store_->PutState(kCycleKey, pos_->offset);
  } else {
    store_->DelState(kCycleKey);
  }
}

void Pool::restoreState() {
  if (!store_->Persistent()) return;
  std::lock_guard lk(pos_->mux);
  if (store_->GetState(kCycleKey)) pos_->cycle = true;
  if (auto saved = store_->GetState(kOffsetKey)) {
    if (ipnet_.Contains(*saved)) {
      pos_->offset = *saved;
      return;
    }
  } else if (!store_->Exist(first_)) {
    return;  // a fresh store
  }
  (void)flushLocked();
}

bool Skipper::ShouldSkipped(const std::string& host) const {
  if (!Rules.empty()) {
    constant::Metadata metadata;
    metadata.Host = host;
    const constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      if (auto m = rule->Match(metadata, helper); m.matched) return m.target == "real-ip";
    }
    return false;
  }
  const bool matched =
      std::any_of(Host.begin(), Host.end(), [&](const auto& matcher) { return matcher->MatchDomain(host); });
  // With no matchers, matched is false: a white list then skips every host and the other modes
  // skip none.
  return Mode == constant::FilterMode::WhiteList ? !matched : matched;
}

}  // namespace drovane::fakeip
