#pragma once

// The process-wide statistics manager: the table of live connections, the
// byte counters of all traffic and of proxied traffic only, their per-second
// rates made by a 1-second ticker, and the last measured memory use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task.h"
#include "common/xsync/map.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::statistic {

// The last hop whose traffic is not counted as proxied.
inline constexpr std::string_view kDirect = "DIRECT";

struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<std::shared_ptr<TrackerInfo>> Connections;
  std::uint64_t Memory = 0;
};

// {"downloadTotal", "uploadTotal", "connections" (null when empty), "memory"}.
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

// The process-wide function called with every tracker that joins a manager,
// before it is stored. Empty by default; the core entry fills it once.
class JoinHookSlot {
 public:
  using Func = std::function<void(const TrackerPtr&)>;

  constexpr JoinHookSlot() = default;
  void Set(Func f);
  // The current function; null when none is set. Read on every join, so no
  // lock is shared between the io threads.
  std::shared_ptr<const Func> Get() const;

 private:
  std::atomic<std::shared_ptr<const Func>> fn_;
};

extern JoinHookSlot JoinHook;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Takes the own process id; the ticker is started separately (Start).
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Calls the join hook (if set) with the tracker, then stores it under its
  // ID. The table does not own the tracker: its connection's handler does.
  void Join(const TrackerPtr& c);
  // Removes the entry under the tracker's ID.
  void Leave(const Tracker& c);
  void Leave(const std::string& id);
  // The live tracker with that id, or null.
  TrackerPtr Get(const std::string& id) const;
  // Visits the live trackers in no fixed order until f gives false; f runs
  // with no lock held and may close trackers.
  void Range(const std::function<bool(const TrackerPtr&)>& f) const;

  // Adds size to the direction's temp and total counters, and to the proxied
  // pair as well unless lastChain is "DIRECT".
  void PushUploaded(std::string_view lastChain, std::int64_t size);
  void PushDownloaded(std::string_view lastChain, std::int64_t size);

  // Bytes of the last full second (upload, download).
  std::pair<std::int64_t, std::int64_t> Now() const;
  // Bytes since start or the last reset (upload, download).
  std::pair<std::int64_t, std::int64_t> Total() const;
  // As Now and Total, of proxied traffic only when onlyProxy is set.
  std::pair<std::int64_t, std::int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<std::int64_t, std::int64_t> TotalTraffic(bool onlyProxy) const;

  // Measures the own resident memory and stores it; gives the stored value,
  // the previous one when the measurement fails. Reads /proc.
  std::uint64_t Memory();

  // The live trackers' infos, the totals and the stored memory (no new
  // measurement).
  statistic::Snapshot Snapshot() const;

  // Sets all twelve counters to 0; the table and the trackers' own totals stay.
  void ResetStatistic();

  // One step of the ticker: the temp counters become the rates.
  void Tick();
  // Starts the ticker task on ex, once; it calls Tick every interval and
  // ends when the manager is gone.
  void Start(const Executor& ex, std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

  std::int32_t pid() const noexcept { return pid_; }

 private:
  // Weak: the map frees removed entries only later (on whichever thread
  // reclaims them), and a closed tracker with its connection must not live
  // on in there. Trackers leave the table when closed or destroyed.
  xsync::Map<std::string, std::weak_ptr<Tracker>> connections_;
  std::atomic<std::int64_t> uploadTemp_{0};
  std::atomic<std::int64_t> downloadTemp_{0};
  std::atomic<std::int64_t> uploadBlip_{0};
  std::atomic<std::int64_t> downloadBlip_{0};
  std::atomic<std::int64_t> uploadTotal_{0};
  std::atomic<std::int64_t> downloadTotal_{0};
  std::atomic<std::int64_t> proxyUploadTemp_{0};
  std::atomic<std::int64_t> proxyDownloadTemp_{0};
  std::atomic<std::int64_t> proxyUploadBlip_{0};
  std::atomic<std::int64_t> proxyDownloadBlip_{0};
  std::atomic<std::int64_t> proxyUploadTotal_{0};
  std::atomic<std::int64_t> proxyDownloadTotal_{0};
  std::int32_t pid_;
  std::atomic<std::uint64_t> memory_{0};
  std::atomic<bool> started_{false};
};

using ManagerPtr = std::shared_ptr<Manager>;

// A manager of its own (tests, or a caller that wants separate counters).
ManagerPtr NewManager();

// The process-wide manager, made on first use with its ticker running on an
// io thread; it lives until the process ends.
const ManagerPtr& DefaultManager();

}  // namespace drovane::statistic
