#pragma once

// Connection trackers: every routed connection and UDP session is wrapped in
// one, which counts its bytes and keeps it in the statistics manager's table
// until it is closed.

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
  // Leaves the manager, then closes the wrapped connection and gives its result.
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

using net::CountFunc;

// A counting stream connection. Reads count download, writes upload: into
// the tracker's totals and, with pushToManager, into the manager's counters
// under the last hop of the chain.
class tcpTracker final : public constant::Conn, public Tracker {
 public:
  tcpTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager, bool pushToManager);
  ~tcpTracker() override;

  Executor executor() const override { return conn_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;

  Status Close() override;
  Status CloseWrite() override { return conn_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  // The wrapped connection. Reads and writes never bypass the tracker on
  // their own (that would lose counts); a copy that wants the raw ends asks
  // UnwrapReader / UnwrapWriter and calls the count functions itself.
  std::shared_ptr<net::Conn> Upstream() const override { return conn_; }
  // The wrapped connection as reader (writer) and one function that counts
  // download (upload) as the tracker's own reads (writes) do.
  std::optional<net::CountedEnd> UnwrapReader() override;
  std::optional<net::CountedEnd> UnwrapWriter() override;

  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  std::string ID() const override { return id_; }
  std::shared_ptr<TrackerInfo> Info() const override { return info_; }

  // The counting rule, for n bytes moved in one call.
  void CountUpload(std::int64_t n);
  void CountDownload(std::int64_t n);

 private:
  friend std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr, std::shared_ptr<Manager>,
                                                   std::shared_ptr<constant::Metadata>,
                                                   std::shared_ptr<constant::Rule>, std::int64_t, std::int64_t,
                                                   bool);
  // Counts upload (true) or download as this tracker's own calls do.
  CountFunc Counter(bool upload) const;

  constant::ConnPtr conn_;
  std::shared_ptr<TrackerInfo> info_;
  std::shared_ptr<Manager> manager_;
  bool pushToManager_;
  std::string id_;
  // The chain's first entry when the tracker was made. Entries are only
  // appended behind it, so it stays what a fresh read of the chain would
  // give, and the per-call read costs no copy; an empty chain is read anew.
  std::string last_hop_;
};

// A counting packet connection: ReadFrom and WaitReadFrom count download,
// WriteTo upload, as tcpTracker does.
class udpTracker final : public constant::PacketConn, public Tracker {
 public:
  udpTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager, bool pushToManager);
  ~udpTracker() override;

  Executor executor() const override { return conn_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;

  Status Close() override;
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  std::shared_ptr<net::PacketConn> Upstream() const override { return conn_; }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }

  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;

  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  std::string ID() const override { return id_; }
  std::shared_ptr<TrackerInfo> Info() const override { return info_; }

  void CountUpload(std::int64_t n);
  void CountDownload(std::int64_t n);

 private:
  friend std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr, std::shared_ptr<Manager>,
                                                   std::shared_ptr<constant::Metadata>,
                                                   std::shared_ptr<constant::Rule>, std::int64_t, std::int64_t,
                                                   bool);
  constant::PacketConnPtr conn_;
  std::shared_ptr<TrackerInfo> info_;
  std::shared_ptr<Manager> manager_;
  bool pushToManager_;
  std::string id_;
  std::string last_hop_;  // as in tcpTracker
};

// Wraps an outbound connection after a successful dial: sets the record's
// RemoteDst, fills the info (rule may be null), pushes positive initial
// counts when pushToManager is set, and joins the manager (the join hook sees
// the tracker with its initial counts, before any relayed byte).
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);

}  // namespace drovane::statistic
