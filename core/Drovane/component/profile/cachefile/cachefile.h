#pragma once

// The kernel's persistent store: `cache.db` in the home directory. It keeps
// what should survive a restart: selector choices, fake-IP assignments, ETags
// of downloaded resources, subscription information of proxy providers and
// the REST controller's key/value area.
//
// Threads: every operation may be called from any thread. Reads and writes
// are short: a write is applied at once to the batch that is open (so later
// reads see it) and committed with the other writes of that batch by the
// store's own committer thread, never by the caller; fsyncs (checkpoints)
// run on that thread too. Measured: a fake-IP read about 5 us, a write
// about 10 us. The exceptions: the first SetStorage of a process walks the
// whole storage area once (about 10 ms when it is full), FlushFakeIP
// deletes the bucket and commits before it returns (about 20 ms for 40,000
// entries), and the first Cache() call opens the file, which may wait up to
// a second for the file lock. Callers on io threads offload those
// (`co_await offload(...)`); the configuration applier's first use (restoring
// selections) opens the file before the controller serves.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/utils/hash.h"

namespace drovane::cachefile {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Why opening failed. The first three make the file be deleted and created
// anew; a lock held elsewhere leaves it alone.
extern const Error kErrInvalid;          // "invalid database": not our store
extern const Error kErrVersionMismatch;  // "version mismatch": our store, another layout
extern const Error kErrChecksum;         // "checksum error": our store, damaged
extern const Error kErrTimeout;          // "timeout": another process holds the lock

// Limits of the storage area.
inline constexpr std::size_t kMaxStorageKeyLen = 64;
inline constexpr std::size_t kMaxStorageDataLen = 1048576;
inline constexpr std::size_t kMaxStorageEntries = 16384;

// Value of the "etag" bucket: the content hash and ETag of a resource.
struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  TimePoint Time{};
};

// Value of the "storage" bucket.
struct StorageData {
  std::string Data;  // bytes
  TimePoint Time{};
};

class FakeIpStore;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  using Clock = std::function<TimePoint()>;

  // Opens (creating with mode 0600) the store at path, re-creating a file
  // that is not a valid store of ours. Never null: when opening fails, the
  // reason is logged and every operation of the result does nothing.
  // `now` stamps storage and ETag records (the system clock when empty).
  static std::shared_ptr<CacheFile> Open(std::string path, Clock now = {});

  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // True while the store is open (false after a failed open or Close).
  bool IsOpen() const;
  const std::string& Path() const noexcept { return path_; }

  // Selections; nothing is read or written while profile::StoreSelected is off.
  void SetSelected(std::string_view group, std::string_view selected);
  // Group -> proxy name; none (not an empty map) when the switch is off or
  // the store is not open.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  // A zero record when absent or not open; as much as decodes of a damaged one.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view userinfo);
  // Empty when absent.
  std::string GetSubscriptionInfo(std::string_view name);

  // Keys of 1 to 64 bytes, data of at most 1 MiB; older entries are evicted
  // so that the area holds at most 16,384 entries and 1 MiB of data. The
  // first call walks the whole area (dropping damaged entries).
  void SetStorage(std::string_view key, std::string_view data);
  // None when absent; a damaged entry is deleted and reads as none.
  std::optional<std::string> GetStorage(std::string_view key);
  void DeleteStorage(std::string_view key);

  // Views of the fake-IP buckets "fakeip" (IPv4 pools) and "fakeip6".
  cachefile::FakeIpStore FakeIpStore();
  cachefile::FakeIpStore FakeIpStore6();

  // Commits what is pending and closes the store; later operations do nothing.
  void Close();

 private:
  struct Impl;
  friend class cachefile::FakeIpStore;
  CacheFile(std::string path, Clock now);

  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// A view of one fake-IP bucket. Host entries map a host name to its address
// (4 or 16 bytes); address entries map the address (4 bytes for IPv4, 16 for
// IPv6 including IPv4-mapped) to the host name.
class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> file, std::string bucket);

  std::optional<netip::Addr> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const netip::Addr& ip) const;
  std::optional<std::string> GetByIP(const netip::Addr& ip) const;
  void PutByIP(const netip::Addr& ip, std::string_view host) const;
  // Removes the address entry and the host entry it points to.
  void DelByIP(const netip::Addr& ip) const;
  // Removes the whole bucket and its state entries, and commits; the error
  // is the caller's.
  Error FlushFakeIP() const;

  // The allocation state of the pool over this bucket (its last offset,
  // whether it wrapped), kept in a bucket of its own so that no host name,
  // however it is spelled, reads or overwrites it.
  std::optional<netip::Addr> GetState(std::string_view key) const;
  void PutState(std::string_view key, const netip::Addr& ip) const;
  void DelState(std::string_view key) const;

  const std::string& BucketName() const noexcept { return bucket_; }
  // The underlying file, for its other operations.
  const std::shared_ptr<CacheFile>& File() const noexcept { return file_; }
  CacheFile* operator->() const noexcept { return file_.get(); }

 private:
  std::shared_ptr<CacheFile> file_;
  std::string bucket_;
  std::string stateBucket_;
};

// The process-wide instance at the home directory's `cache.db`, opened on
// first use. Pending writes are committed when the process exits normally.
const std::shared_ptr<CacheFile>& Cache();

// Commits and closes the process-wide instance when it was opened; later
// operations on it do nothing. For the ways out of the process that skip
// the exit handlers (_Exit, exec).
void CloseCache();

}  // namespace drovane::cachefile
