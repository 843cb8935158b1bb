#pragma once

// Connection trackers: the statistics manager's record of every routed
// connection and UDP session, in its table until the connection is closed.
// A tracker is no layer: it watches the connection through its hooks
// (counters, close), the same for streams and packets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace drovane::constant {
class Rule;
}

namespace drovane::statistic {

class Manager;

// The serialised part of a tracker. The two totals are separate atomics: the
// two directions of a relay count at the same time. The other fields are set
// once, when the tracker is made.
struct TrackerInfo {
  utils::UUID UUID;
  std::shared_ptr<constant::Metadata> Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;
};

// {"id", "metadata", "upload", "download", "start", "chains",
//  "providerChains", "rule", "rulePayload"} in this order.
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);

// What the manager, the core entry and the providers see of a tracker. It
// stays in the manager's table until closed, at the latest until destroyed.
class Tracker {
 public:
  virtual ~Tracker();

  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the manager, then closes the tracked connection and gives its result.
  virtual Status Close() = 0;
  // The UUID's 36-character text.
  virtual std::string ID() const = 0;
  virtual std::shared_ptr<TrackerInfo> Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

using TrackerPtr = std::shared_ptr<Tracker>;

// A tracker's JSON: the keys of its TrackerInfo. This is also the data of
// the "request" event.
void to_json(nlohmann::ordered_json& j, const Tracker& t);

class Counting;

// The record of a connection (a stream, or a packet connection for a UDP
// session): its metadata, chain, rule and byte counts, and its close. The
// connection's hooks count into it (reads as download, writes as upload:
// into the totals and, with pushToManager, into the manager's counters under
// the last hop of the chain) and take it out of the table when the
// connection closes. The connection keeps the tracker alive; the tracker
// refers to the connection without owning it.
template <typename C>
class connTracker final : public Tracker {
 public:
  ~connTracker() override;

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override;
  constant::Chain ProviderChains() const override;
  std::string RemoteDestination() const override;
  // Leaves the manager, then closes the connection (if it still lives) and
  // gives its result.
  Status Close() override;

  std::string ID() const override { return id_; }
  std::shared_ptr<TrackerInfo> Info() const override;

  // The tracked connection; null once it is gone.
  std::shared_ptr<C> Conn() const { return conn_.lock(); }

  // The counting rule, for n bytes moved in one call.
  void CountUpload(std::int64_t n);
  void CountDownload(std::int64_t n);

  // What NewTCPTracker and NewUDPTracker do.
  static std::shared_ptr<connTracker> Track(std::shared_ptr<C> conn, std::shared_ptr<Manager> manager,
                                            std::shared_ptr<constant::Metadata> metadata,
                                            std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                            std::int64_t downloadTotal, bool pushToManager);

 private:
  connTracker() = default;
  // Takes the entry out of the manager's table, once: the close, the
  // connection's close hook and the destructor all end up here.
  void leave();

  std::weak_ptr<C> conn_;
  std::shared_ptr<Counting> counting_;
  std::shared_ptr<Manager> manager_;
  std::string id_;
  std::atomic<bool> left_{false};
};

using tcpTracker = connTracker<constant::Conn>;
using udpTracker = connTracker<constant::PacketConn>;

extern template class connTracker<constant::Conn>;
extern template class connTracker<constant::PacketConn>;

// Tracks an outbound connection after a successful dial: sets the record's
// RemoteDst, fills the info (rule may be null), pushes positive initial
// counts when pushToManager is set, hooks the counting and the leave on
// close into the connection (which then keeps the tracker alive), and joins
// the manager (the join hook sees the tracker with its initial counts,
// before any relayed byte).
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);

}  // namespace drovane::statistic
