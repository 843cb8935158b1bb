#pragma once

// Fake-IP pools: one address of a reserved prefix per host name, handed out
// in ascending order and reused from the start when the prefix is used up;
// both directions of each assignment live in a store (memory, or the cache
// file so that they survive a restart). The skipper decides which names get
// real answers instead.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "constant/enums.h"
#include "constant/rules.h"

namespace drovane::cachefile {
class CacheFile;
}

namespace drovane::fakeip {

// Where a pool keeps its assignments. Every operation locks for itself.
class store {
 public:
  virtual ~store();
  virtual void CloneTo(store& other) = 0;
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual std::optional<netip::Addr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
  // The allocation state; only a persistent store keeps it (apart from the
  // host names).
  virtual std::optional<netip::Addr> GetState(std::string_view) { return std::nullopt; }
  virtual void PutState(std::string_view, const netip::Addr&) {}
  virtual void DelState(std::string_view) {}
  virtual bool Persistent() const { return false; }
};

// Names of the saved allocation state.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

extern const Error kErrInvalidIPNet;  // "ipnet don't have valid ip"

class Pool {
 public:
  // size bounds each direction of a memory store. With persist the process's
  // cache file (opened on first use) keeps the assignments.
  static Result<std::shared_ptr<Pool>> New(const netip::Prefix& ipnet, int size, bool persist);
  // Over the given cache file's bucket for the prefix's family.
  static Result<std::shared_ptr<Pool>> NewWithCacheFile(const netip::Prefix& ipnet,
                                                        std::shared_ptr<cachefile::CacheFile> file);

  // The host's address, assigning the next one when it has none. Host names
  // are compared without regard to letter case.
  netip::Addr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);

  const netip::Addr& Gateway() const noexcept { return gateway_; }
  const netip::Addr& Broadcast() const noexcept { return last_; }
  const netip::Prefix& IPNet() const noexcept { return ipnet_; }

  // Copies the other pool's assignments into this pool's store (memory
  // stores only; a new pool over the same file already sees them).
  void CloneFrom(Pool& other);
  // Takes over the running pool's position when both cover the same
  // prefix: from then on the two hand out addresses from one sequence, so
  // that a reload neither rewinds nor hands a live address to another
  // host. Pools over one cache-file bucket share it from their making.
  void TakeOver(Pool& running);
  // Drops every assignment and starts again at the first address; on a
  // store error nothing else changes.
  Error FlushFakeIP();
  // Saves the position (persistent stores only).
  void StoreState();

  // A pool over a cache-file bucket saves its position when it goes,
  // unless a newer pool over that bucket has taken the bucket from it.
  ~Pool();

  // Where the next address comes from, with the lock over it; shared by the
  // pools that hand out from one sequence.
  struct Position {
    std::mutex mux;
    netip::Addr offset;
    bool cycle = false;
  };

 private:
  Pool(const netip::Prefix& ipnet, netip::Addr gateway, netip::Addr first, netip::Addr last,
       std::unique_ptr<fakeip::store> s);
  static Result<std::shared_ptr<Pool>> build(const netip::Prefix& ipnet, std::unique_ptr<fakeip::store> s,
                                             std::string bucket);
  netip::Addr get(const std::string& host);
  void restoreState();
  Error flushLocked();
  void storeStateLocked();

  netip::Addr gateway_, first_, last_;
  std::shared_ptr<Position> pos_;
  netip::Prefix ipnet_;
  std::unique_ptr<fakeip::store> store_;
  // The cache-file bucket's identity (empty for a memory store).
  std::string bucket_;
};

// Names that get real answers in fake-ip mode.
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<std::shared_ptr<constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // With rules: the first matching rule decides (skipped when its target is
  // "real-ip"); otherwise the matchers, read as a white or black list.
  bool ShouldSkipped(const std::string& host) const;
};

}  // namespace drovane::fakeip
