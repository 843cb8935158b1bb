/*
 * Keeps small named values in one cache file: selections, ETag records, subscription info, aged
 * storage entries, and mappings between host names and addresses. Reads pass a lambda to
 * impl_->Read and return what it yields; changes go to impl_->Write as a lambda with a byte count.
 * The storage entries also have an index by age and by key, which the lambdas that change their
 * bucket must keep in step with it. FakeIpStore objects share the CacheFile that made them and
 * differ in the bucket they use. Cache() opens the file on first use and registers CloseCache to
 * run at exit.
 */
#include "component/profile/cachefile/cachefile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "component/profile/cachefile/record.h"
#include "component/profile/cachefile/store.h"
#include "component/profile/profile.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::cachefile {

namespace {

// Bucket names are part of the stored data: after a rename, entries kept under the old name would
// no longer be found.
constexpr std::string_view kBucketSelected = "selected";
constexpr std::string_view kBucketFakeip = "fakeip";
constexpr std::string_view kBucketFakeip6 = "fakeip6";
constexpr std::string_view kBucketETag = "etag";
constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
constexpr std::string_view kBucketStorage = "storage";

std::string AddrKey(const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (ip.Is6()) {
    const auto b = ip.As16();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return {};
}

}  // namespace

// Does nothing while StoreSelected is off. The lambda owns copies of both strings, so it does not
// depend on the caller's buffers.
void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!profile::StoreSelected.load()) return;
  impl_->Write({[g = std::string(group), s = std::string(selected)](Tx& tx) { return tx.Put(kBucketSelected, g, s); },
                group.size() + selected.size()});
}

// Gives nullopt when StoreSelected is off, but an empty map when it is on and nothing has been
// stored.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load()) return std::nullopt;
  return impl_->Read([](Tx& tx) -> std::optional<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    tx.Scan(kBucketSelected, [&](std::string_view k, std::string_view v) { out.emplace(k, v); });
    return out;
  });
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  std::string value = EncodeEtagWithHash(record);
  // Measured before value is moved into the lambda, after which its size could no longer be relied
  // on.
  const std::size_t bytes = url.size() + value.size();
  impl_->Write({[u = std::string(url), v = std::move(value)](Tx& tx) { return tx.Put(kBucketETag, u, v); }, bytes});
}

// A missing entry and a failed read both end as a default record.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto raw = impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(kBucketETag, url);
    return v ? std::move(*v) : std::nullopt;
  });
  EtagWithHash record;
  if (raw) DecodeEtagWithHash(*raw, record);  // as much as decodes
  return record;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userinfo) {
  impl_->Write({[n = std::string(name), u = std::string(userinfo)](Tx& tx) { return tx.Put(kBucketSubscriptionInfo, n, u); },
                name.size() + userinfo.size()});
}

// An empty result can mean a missing entry, a failed read or a stored empty string.
std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return impl_->Read([&](Tx& tx) -> std::string {
    auto v = tx.Get(kBucketSubscriptionInfo, name);
    return v && *v ? std::move(**v) : std::string();
  });
}


// A refused call only logs, so an earlier value under the same key stays.
void CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (key.size() > kMaxStorageKeyLen) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kMaxStorageKeyLen);
    return;
  }
  // A larger payload would not fit even with everything else evicted; one of exactly the limit is
  // accepted.
  if (data.size() > kMaxStorageDataLen) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, kMaxStorageDataLen);
    return;
  }
  // The same time goes into the encoded value and the index, so an index rebuilt from the bucket
  // orders entries by the times used here.
  const TimePoint t = impl_->now();
  std::string value = EncodeStorageData(data, t);
  const std::size_t bytes = key.size() + value.size();
  auto op = [k = std::string(key), v = std::move(value), n = data.size(), t](Tx& tx) -> Error {
    // Refused before anything is evicted for it.
    if (k.empty()) return Error::New("key required");
    // The index starts unset and is built from the entry heads by the first write that needs it.
    auto& index = tx.Storage();
    if (!index) {
      StorageIndex built;
      std::vector<std::string> corrupted;
      Error scan = tx.Scan(kBucketStorage, [&](std::string_view ek, std::string_view ev) {
        StorageHead head;
        if (Error e = DecodeStorageHead(ev, head)) {
          log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", ek, e);
          // Only noted here and deleted after the scan, so the bucket does not change while it is
          // being walked.
          corrupted.emplace_back(ek);
          return;
        }
        built.Insert(std::string(ek), {head.Time, head.DataLen});
      });
      if (scan) return scan;
      for (const auto& ck : corrupted) {
        if (Error e = tx.Delete(kBucketStorage, ck)) return e;
      }
      // Set only once the scan and the deletions have succeeded; after an error it stays unset and
      // the next write builds it again.
      index = std::move(built);
    }
    // The entry being replaced does not count.
    index->Erase(k);
    // Evicts oldest first until both limits leave room. With a byte limit of 100, a total of 90
    // and a new payload of 30, entries go until the total is 70 or less. The count test uses >=
    // because one more entry is about to be added.
    while (!index->by_age.empty() &&
           (n + index->total > kMaxStorageDataLen || index->by_key.size() >= kMaxStorageEntries)) {
      // A copy, because Erase removes the index entry that holds this string.
      const std::string oldest = index->by_age.begin()->second;
      if (Error e = tx.Delete(kBucketStorage, oldest)) return e;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", oldest, k);
      index->Erase(oldest);
    }
    if (Error e = tx.Put(kBucketStorage, k, v)) return e;
    index->Insert(k, {t, n});
    return {};
  };
  impl_->Write({std::move(op), bytes});
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  auto raw = impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(kBucketStorage, key);
    return v ? std::move(*v) : std::nullopt;
  });
  if (!raw) return std::nullopt;
  StorageData record;
  if (Error e = DecodeStorageData(*raw, record)) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, e);
    // Only the damaged value goes: a write that replaced it meanwhile stays.
    auto op = [k = std::string(key), bad = std::move(*raw)](Tx& tx) -> Error {
      auto cur = tx.Get(kBucketStorage, k);
      if (!cur) return cur.error();
      if (!*cur || **cur != bad) return {};
      if (Error e = tx.Delete(kBucketStorage, k)) return e;
      // An unset index needs no change, since a later build will not find the deleted key.
      if (tx.Storage()) tx.Storage()->Erase(k);
      return {};
    };
    impl_->Write({std::move(op), key.size(), LogKind::Delete});
    return std::nullopt;
  }
  return std::move(record.Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  auto op = [k = std::string(key)](Tx& tx) -> Error {
    if (Error e = tx.Delete(kBucketStorage, k)) return e;
    if (tx.Storage()) tx.Storage()->Erase(k);
    return {};
  };
  impl_->Write({std::move(op), key.size(), LogKind::Delete});
}

// shared_from_this needs the CacheFile to be owned by a shared_ptr; the store then keeps it alive.
cachefile::FakeIpStore CacheFile::FakeIpStore() { return cachefile::FakeIpStore(shared_from_this(), std::string(kBucketFakeip)); }

cachefile::FakeIpStore CacheFile::FakeIpStore6() {
  return cachefile::FakeIpStore(shared_from_this(), std::string(kBucketFakeip6));
}

// ---------------------------------------------------------------------------

FakeIpStore::FakeIpStore(std::shared_ptr<CacheFile> file, std::string bucket)
    : file_(std::move(file)), bucket_(std::move(bucket)), stateBucket_(bucket_ + "-state") {}

namespace {
// The length alone tells the family: 4 bytes are IPv4, 16 are IPv6, and anything else counts as no
// address.
std::optional<netip::Addr> AddrFromValue(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (raw->size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), raw->data(), b.size());
    return netip::Addr::From4(b);
  }
  if (raw->size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), raw->data(), b.size());
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}
}  // namespace

std::optional<netip::Addr> FakeIpStore::GetByHost(std::string_view host) const {
  return AddrFromValue(file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(bucket_, host);
    return v ? std::move(*v) : std::nullopt;
  }));
}

// Host-to-address entries share one bucket with the address-to-host entries of PutByIP. Each call
// writes one direction, so a full mapping takes both.
void FakeIpStore::PutByHost(std::string_view host, const netip::Addr& ip) const {
  std::string value = AddrKey(ip);
  const std::size_t bytes = host.size() + value.size();
  file_->impl_->Write(
      {[b = bucket_, h = std::string(host), v = std::move(value)](Tx& tx) { return tx.Put(b, h, v); }, bytes});
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) const {
  const std::string key = AddrKey(ip);
  if (key.empty()) return std::nullopt;
  return file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(bucket_, key);
    return v ? std::move(*v) : std::nullopt;
  });
}

void FakeIpStore::PutByIP(const netip::Addr& ip, std::string_view host) const {
  std::string key = AddrKey(ip);
  const std::size_t bytes = key.size() + host.size();
  file_->impl_->Write(
      {[b = bucket_, k = std::move(key), h = std::string(host)](Tx& tx) { return tx.Put(b, k, h); }, bytes});
}

void FakeIpStore::DelByIP(const netip::Addr& ip) const {
  std::string key = AddrKey(ip);
  const std::size_t bytes = key.size();
  auto op = [b = bucket_, k = std::move(key)](Tx& tx) -> Error {
    if (k.empty()) return {};
    // Read before the deletion below, because the address entry is what names the host whose entry
    // must go too.
    auto host = tx.Get(b, k);
    if (!host) return host.error();
    Error e = tx.Delete(b, k);
    if (*host) e = tx.Delete(b, **host);
    return e;
  };
  file_->impl_->Write({std::move(op), bytes});
}

// Drops the mappings and then the state bucket, for example fakeip and fakeip-state. Unlike the
// other writes here, its result is returned to the caller.
Error FakeIpStore::FlushFakeIP() const {
  auto op = [b = bucket_, s = stateBucket_](Tx& tx) -> Error {
    if (Error e = tx.DeleteBucket(b)) return e;
    return tx.DeleteBucket(s);
  };
  return file_->impl_->Write({std::move(op), 0, LogKind::None}, true);
}

std::optional<netip::Addr> FakeIpStore::GetState(std::string_view key) const {
  return AddrFromValue(file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(stateBucket_, key);
    return v ? std::move(*v) : std::nullopt;
  }));
}

void FakeIpStore::PutState(std::string_view key, const netip::Addr& ip) const {
  std::string value = AddrKey(ip);
  const std::size_t bytes = key.size() + value.size();
  file_->impl_->Write(
      {[b = stateBucket_, k = std::string(key), v = std::move(value)](Tx& tx) { return tx.Put(b, k, v); }, bytes});
}

void FakeIpStore::DelState(std::string_view key) const {
  file_->impl_->Write({[b = stateBucket_, k = std::string(key)](Tx& tx) { return tx.Delete(b, k); }, key.size()});
}

// ---------------------------------------------------------------------------

namespace {
// Lets CloseCache see whether a cache was opened without calling Cache(), which would open one.
std::atomic<const std::shared_ptr<CacheFile>*> g_cache{nullptr};
}  // namespace

const std::shared_ptr<CacheFile>& Cache() {
  // The static initializer runs once even when threads race here. The shared_ptr is never deleted,
  // so the returned reference stays valid while exit handlers run.
  static const std::shared_ptr<CacheFile>* instance = [] {
    auto* c = new std::shared_ptr<CacheFile>(CacheFile::Open(constant::Path().Cache()));
    g_cache.store(c, std::memory_order_release);
    // What the last batch holds reaches the file when the process exits.
    std::atexit(CloseCache);
    return c;
  }();
  return *instance;
}

// Does nothing if Cache() was never called.
void CloseCache() {
  if (const auto* c = g_cache.load(std::memory_order_acquire)) (*c)->Close();
}

}  // namespace drovane::cachefile
