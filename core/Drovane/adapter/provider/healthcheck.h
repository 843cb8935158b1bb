#pragma once

// The health checker of one proxy provider: URL tests of its members on a
// ticker, on demand and after content changes, against the provider's own
// test URL and the extra URLs groups register. Results live in the members
// (their per-URL alive state and delays); groups read them there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/atomic/snapshot.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace drovane::provider {

using ProxyPtr = std::shared_ptr<constant::Proxy>;
using ProxyList = std::vector<ProxyPtr>;
using StatusRanges = utils::IntRanges<std::uint16_t>;

// At most this many URL tests of one run are in flight at once.
inline constexpr int kHealthCheckConcurrency = 10;

struct extraOption {
  StatusRanges expectedStatus;
  std::set<std::string> filters;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // Use NewHealthCheck.
  HealthCheck(ProxyList proxies, std::string url, std::uint32_t timeoutMs, std::uint32_t intervalSec, bool lazy,
              StatusRanges expected);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Starts the periodic task (one run at once, then one per interval) when
  // the interval is not 0. Idempotent.
  void Process();
  // One run; joins a run in flight, and returns at once when the last run
  // ended less than a second ago or there is nothing to test.
  Task<void> Check();
  void Touch();
  // Replaces the members whole; a run keeps the list it started with.
  void SetProxies(ProxyList proxies);
  ProxyList Proxies() const { return *proxies_.read(); }

  // A group's test URL with its statuses and name filters (texts split at
  // backticks). Registrations come before Process.
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                               std::uint32_t intervalSec);

  const std::string& URL() const noexcept { return url_; }
  const StatusRanges& ExpectedStatus() const noexcept { return expectedStatus_; }
  std::chrono::seconds Interval() const;
  bool Auto() const { return Interval().count() != 0; }
  bool Lazy() const noexcept { return lazy_; }
  std::chrono::milliseconds Timeout() const noexcept { return timeout_; }
  // When a group last used the provider; none before the first use.
  std::optional<std::chrono::steady_clock::time_point> LastTouch() const;
  std::map<std::string, extraOption> Extra() const;

  // Ends the periodic task and every test in flight.
  void Close();

 private:
  Task<void> process(std::shared_ptr<HealthCheck> self);
  Task<Result<bool>> run();

  Context::Ptr ctx_;
  const std::string url_;
  const bool lazy_;
  const StatusRanges expectedStatus_;
  const std::chrono::milliseconds timeout_;
  atomic::Snapshot<const ProxyList> proxies_;
  mutable std::mutex mu_;  // guards extra_, interval_ and started_
  std::map<std::string, extraOption> extra_;
  std::chrono::seconds interval_;
  bool started_ = false;
  // Steady nanoseconds since the epoch of the last touch; 0 for never.
  std::atomic<std::int64_t> lastTouch_{0};
  singledo::Single<bool> single_;
};

using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeoutMs 0 means 5000; an empty url forces the interval to 0 and drops
// the statuses.
HealthCheckPtr NewHealthCheck(ProxyList proxies, std::string url, std::uint32_t timeoutMs, std::uint32_t intervalSec,
                              bool lazy, StatusRanges expected);

}  // namespace drovane::provider
