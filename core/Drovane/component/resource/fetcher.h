#pragma once

// The content fetcher of a provider: the first load (local copy, bundle,
// source), periodic refresh with back-off, file watching for file sources,
// and loads handed in by the control plane. Content is parsed off the io
// threads and announced through the update function only when it changed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/utils/hash.h"
#include "component/resource/file.h"
#include "component/resource/vehicle.h"
#include "component/slowdown/backoff.h"
#include "context/context.h"

namespace drovane::fswatch {
class Watcher;
}  // namespace drovane::fswatch

namespace drovane::resource {

// The parsed content; its type is known to the parser and the update function.
using Content = std::shared_ptr<void>;
// Runs on the blocking pool, one call at a time per fetcher.
using Parser = std::function<Result<Content>(std::span<const std::uint8_t> buf)>;
// Runs on the loading task after each successful parse of changed content.
using OnUpdate = std::function<void(const Content& content)>;

using TimePoint = std::chrono::system_clock::time_point;

struct Loaded {
  // Null when the content was the same as the held one.
  Content content;
  bool same = false;
};

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  // Use NewFetcher.
  Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, Opener bundle, Parser parser,
          OnUpdate onUpdate);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The local file when it loads; else the bundle entry (stored to the
  // file); else the source. Then refreshing starts: a timer for non-file
  // sources with an interval (at once when the local copy is older than one
  // interval), a watcher of the file for file sources. An error of starting
  // is given before an error of the last load.
  Task<Result<Content>> Initial();
  // Reads the source now (conditional on the held hash) and loads what
  // changed, storing it unless the source is a file.
  Task<Result<Loaded>> Update();
  // Loads a buffer handed in and stores it.
  Task<Result<Loaded>> SideUpdate(std::vector<std::uint8_t> buf);
  // Stops the timer and the watcher; a load in flight completes. Idempotent.
  Status Close();

  const std::string& Name() const noexcept { return name_; }
  const VehiclePtr& Vehicle() const noexcept { return vehicle_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  // Time of the last successful or unchanged load (the stored file's
  // modification time after a start from it); none before any.
  std::optional<TimePoint> UpdatedAt() const;
  std::chrono::seconds Interval() const noexcept { return interval_; }

  // The back-off's pending attempts (failed loads since the last success).
  double Attempts() const { return backoff_.Attempt(); }
  // The wait before the next timed refresh at now: what is left of the
  // interval since the last load; after n failed loads in a row at most
  // the back-off's delay for n (the smaller of the interval and 10 s,
  // doubled per failure, never above the interval).
  std::chrono::steady_clock::duration NextDelay(TimePoint now) const;

 private:
  Task<Result<Loaded>> loadBuf(std::vector<std::uint8_t> buf, utils::HashType hash, bool store);
  Status startPullLoop(bool forceUpdate);
  Task<void> pullLoop(bool forceUpdate);
  Task<void> updateWithLog();
  void setUpdatedAt(TimePoint t);

  const std::string name_;
  const std::chrono::seconds interval_;
  const VehiclePtr vehicle_;
  const Opener bundle_;
  const Parser parser_;
  const OnUpdate onUpdate_;

  Context::Ptr ctx_;
  std::unique_ptr<AsyncSemaphore> loadMu_;
  slowdown::Backoff backoff_;

  mutable std::mutex mu_;  // guards what follows
  std::optional<TimePoint> updatedAt_;
  utils::HashType hash_;
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<fswatch::Watcher> watcher_;
};

using FetcherPtr = std::shared_ptr<Fetcher>;

// Back-off: minimum the smaller of interval and 10 s, maximum the interval,
// factor 2, no jitter.
FetcherPtr NewFetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, Opener bundle,
                      Parser parser, OnUpdate onUpdate);

}  // namespace drovane::resource
