/*
 * Keeps a provider's content current. Initial takes the first copy that loads and starts
 * refreshing; after that the pull loop or the file watcher calls Update, and SideUpdate brings in
 * buffers from outside. All bytes go through loadBuf, where a single permit admits one load at a
 * time to compare the hash, parse, store, record and announce. mu_ guards the update time, the
 * hash, the flags and the watcher, and is never held across a co_await.
 */
#include "component/resource/fetcher.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/fswatch/fswatch.h"
#include "constant/path/caller.h"
#include "log/log.h"

namespace drovane::resource {

namespace asio = boost::asio;
using constant::provider::VehicleType;

namespace {

// False when the context ended first.
Task<bool> Sleep(const Context::Ptr& ctx, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx->Done()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(kAwaitTuple) || ctx->Wait());
  // Index 0 means the timer finished first; the context is asked again because it can end just as
  // the timer fires.
  co_return r.index() == 0 && !ctx->Done();
}

TimePoint FromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

struct LocalFile {
  std::vector<std::uint8_t> bytes;
  TimePoint modTime;
};

// The local copy, or none when it does not exist or cannot be read.
std::optional<LocalFile> ReadLocal(const std::string& path) {
  struct stat st {};
  // An empty path, a missing file or something that is not a regular file, such as a directory,
  // gives none silently; only a failed read of an existing file is logged.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = ReadFileBytes(path);
  if (!bytes) {
    log::Warnln("[Provider] read {} error: {}", path, bytes.error());
    return std::nullopt;
  }
  return LocalFile{std::move(*bytes), FromTimespec(st.st_mtim)};
}

struct BundleContent {
  std::vector<std::uint8_t> bytes;
  TimePoint modTime;
};

Result<BundleContent> ReadBundle(const Opener& open) {
  auto f = open();
  if (!f) return Fail(f.error());
  // The results are held until Close has run, so no error leaves the entry open. They are then
  // reported in the order Stat, read, Close.
  auto info = (*f)->Stat();
  auto bytes = ReadAllFile(**f);
  auto closed = (*f)->Close();
  if (!info) return Fail(info.error());
  if (!bytes) return Fail(bytes.error());
  if (!closed) return Fail(closed.error());
  return BundleContent{std::move(*bytes), info->modTime};
}

}  // namespace

// Collects chunks until Read reports kEOF, the only error that counts as success. Each read adds
// just the bytes it returned: with full reads, 150000 bytes arrive as 65536, 65536 and 18928.
Result<std::vector<std::uint8_t>> ReadAllFile(File& f) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    auto n = f.Read(chunk);
    if (!n) {
      if (n.error().is(kEOF)) return out;
      return Fail(n.error());
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The semaphore's one permit serves as a lock that a coroutine can hold while suspended. The
// back-off bounds follow the interval: 300 s gives 10 s to 300 s, while 5 s makes both bounds 5 s.
Fetcher::Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, Opener bundle, Parser parser,
                 OnUpdate onUpdate)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      parser_(std::move(parser)),
      onUpdate_(std::move(onUpdate)),
      ctx_(Context::WithCancel(Context::Background())),
      loadMu_(std::make_unique<AsyncSemaphore>(io_pool().next(), 1)),
      backoff_(2, false, std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(10)), interval) {}

Fetcher::~Fetcher() { (void)Close(); }

std::optional<TimePoint> Fetcher::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updatedAt_;
}

void Fetcher::setUpdatedAt(TimePoint t) {
  std::lock_guard lock(mu_);
  updatedAt_ = t;
}

// The hash is compared only once the permit is held, so a load that waited behind another one sees
// the hash which that load recorded.
Task<Result<Loaded>> Fetcher::loadBuf(std::vector<std::uint8_t> buf, utils::HashType hash, bool store) {
  if (co_await loadMu_->Acquire()) co_return Fail(kCanceled);
  SemaphoreHold unlock(*loadMu_);

  bool same = false;
  {
    std::lock_guard lock(mu_);
    same = hash == hash_;
  }
  // Unchanged bytes count as a success: the back-off is cleared and the update time moves on, but
  // neither the parser nor the update function runs.
  if (same) {
    backoff_.Reset();
    setUpdatedAt(std::chrono::system_clock::now());
    if (store) {
      auto touch = [path = vehicle_->Path()] {
        constant::AsCaller as;
        // Null times set the file's times to now, so a later start measures the content's age from
        // this check and not from the last change.
        if (as.status()) ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      };
      co_await offload(std::move(touch));
    }
    co_return Loaded{nullptr, true};
  }

  // The parser reads buf in place on another thread. That holds because this coroutine stays
  // suspended meanwhile and buf is moved away only afterwards, by the write.
  const std::vector<std::uint8_t>* content = &buf;
  auto parse = [this, content] { return parser_(*content); };
  Result<Content> parsed = co_await offload(std::move(parse));
  if (!parsed) {
    backoff_.AddAttempt();
    co_return Fail(parsed.error());
  }
  backoff_.Reset();
  if (store) {
    auto written = co_await vehicle_->Write(std::move(buf));
    // Returning before the hash is recorded means that the same bytes are not taken for unchanged
    // at the next load.
    if (!written) co_return Fail(written.error());
  }
  {
    std::lock_guard lock(mu_);
    updatedAt_ = std::chrono::system_clock::now();
    hash_ = hash;
  }
  // The permit is still held here, so the update function must not wait for another load of this
  // fetcher.
  if (onUpdate_) onUpdate_(*parsed);
  co_return Loaded{std::move(*parsed), false};
}

Task<Result<Content>> Fetcher::Initial() {
  const std::string path = vehicle_->Path();
  auto readLocal = [path] { return ReadLocal(path); };
  std::optional<LocalFile> local = co_await offload(std::move(readLocal));
  if (local) {
    const TimePoint modTime = local->modTime;
    auto hash = utils::MakeHash(local->bytes);
    auto loaded = co_await loadBuf(std::move(local->bytes), hash, false);
    if (loaded) {
      // loadBuf has set the time to now; the file's own time replaces it before the pull loop
      // starts and reads it. With an interval of 3600 s, a file 5400 s old forces a refresh, while
      // one 1000 s old leaves a first wait of 2600 s.
      setUpdatedAt(modTime);
      if (auto st = startPullLoop(std::chrono::system_clock::now() - modTime > interval_); !st) {
        co_return Fail(st.error());
      }
      co_return std::move(loaded->content);
    }
    log::Warnln("[Provider] {} load local file error: {}", name_, loaded.error());
  }

  if (bundle_) {
    auto readBundle = [open = bundle_] { return ReadBundle(open); };
    Result<BundleContent> bundled = co_await offload(std::move(readBundle));
    Error err = bundled ? Error() : bundled.error();
    if (bundled) {
      const TimePoint modTime = bundled->modTime;
      auto hash = utils::MakeHash(bundled->bytes);
      // Stored this time, so the next start can find a local copy.
      auto loaded = co_await loadBuf(std::move(bundled->bytes), hash, true);
      if (loaded) {
        setUpdatedAt(modTime);
        log::Infoln("[Provider] {} extract successful from bundle file", name_);
        if (auto st = startPullLoop(std::chrono::system_clock::now() - modTime > interval_); !st) {
          co_return Fail(st.error());
        }
        co_return std::move(loaded->content);
      }
      err = loaded.error();
    }
    log::Warnln("[Provider] {} read bundle file error: {}", name_, err);
  }

  auto updated = co_await Update();
  // Refreshing starts even when this load failed, so a source that is down at the start is tried
  // again later.
  if (auto st = startPullLoop(false); !st) co_return Fail(st.error());
  if (!updated) co_return Fail(updated.error());
  co_return std::move(updated->content);
}

Task<Result<Loaded>> Fetcher::Update() {
  utils::HashType held;
  {
    std::lock_guard lock(mu_);
    held = hash_;
  }
  // loadBuf decides by the returned hash alone: when it equals the held one, the content is not
  // looked at.
  auto read = co_await vehicle_->Read(ctx_, held);
  if (!read) {
    backoff_.AddAttempt();
    co_return Fail(read.error());
  }
  co_return co_await loadBuf(std::move(read->content), read->hash, vehicle_->Type() != VehicleType::File);
}

// Unlike Update, this writes the file of a file source too. A watcher event caused by that write
// waits in loadBuf for the permit and then compares against the hash recorded here.
Task<Result<Loaded>> Fetcher::SideUpdate(std::vector<std::uint8_t> buf) {
  auto hash = utils::MakeHash(buf);
  co_return co_await loadBuf(std::move(buf), hash, true);
}

Status Fetcher::startPullLoop(bool forceUpdate) {
  std::unique_lock lock(mu_);
  // A closed fetcher starts nothing and still reports success; a repeated call keeps the refresh
  // already running.
  if (started_ || closed_) return {};
  if (vehicle_->Type() == VehicleType::File) {
    // The fetcher owns the watcher and the watcher owns this callback, so a strong reference would
    // be a cycle that keeps the destructor from running.
    std::weak_ptr<Fetcher> weak = weak_from_this();
    auto onChange = [weak](const std::string&) -> Task<void> {
      if (auto self = weak.lock()) co_await self->updateWithLog();
    };
    fswatch::Options options;
    options.log_tag = "[Provider]";
    // mu_ stays held until watcher_ is set, so Close cannot slip in between and miss the new
    // watcher.
    auto w = fswatch::Watcher::Start(io_pool().next(), {vehicle_->Path()}, std::move(onChange), std::move(options));
    if (!w) return Fail(w.error());
    watcher_ = std::move(*w);
    started_ = true;
    return {};
  }
  if (interval_.count() > 0) {
    started_ = true;
    // The loop may start at once on this thread and takes mu_ itself.
    lock.unlock();
    spawn(io_pool().next(), pullLoop(forceUpdate), "provider pull loop");
  }
  return {};
}

namespace {

// What is left of the interval: 600 s with a load 150 s ago gives 450 s, and a load 600 s ago or
// more gives zero.
std::chrono::steady_clock::duration LeftOf(std::chrono::seconds interval, std::optional<TimePoint> updatedAt,
                                           TimePoint now) {
  // Content never loaded is older than any interval.
  if (!updatedAt) return std::chrono::steady_clock::duration::zero();
  auto since = now - *updatedAt;
  // A time in the future, as after the clock was set back, counts as age zero, so the wait never
  // exceeds the interval.
  if (since < std::chrono::system_clock::duration::zero()) since = {};
  if (since >= interval) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval - since);
}

}  // namespace

std::chrono::steady_clock::duration Fetcher::NextDelay(TimePoint now) const {
  const double attempts = backoff_.Attempt();
  if (attempts > 0) return std::min<std::chrono::steady_clock::duration>(interval_, backoff_.ForAttempt(attempts));
  return LeftOf(interval_, UpdatedAt(), now);
}

Task<void> Fetcher::pullLoop(bool forceUpdate) {
  // The running loop keeps the fetcher alive, so dropping the last outside reference does not end
  // it; Close does, by cancelling the context that Sleep watches.
  auto self = shared_from_this();
  auto ctx = ctx_;
  // The first wait is measured from the content's age before any forced
  // load, so old content is refreshed at once and then again.
  auto first = LeftOf(interval_, UpdatedAt(), std::chrono::system_clock::now());
  if (forceUpdate) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    co_await updateWithLog();
  }
  if (const double attempts = backoff_.Attempt(); attempts > 0) {
    first = std::min<std::chrono::steady_clock::duration>(first, backoff_.ForAttempt(attempts));
  }
  if (!co_await Sleep(ctx, first)) co_return;
  do {
    co_await updateWithLog();
  } while (co_await Sleep(ctx, NextDelay(std::chrono::system_clock::now())));
}

Task<void> Fetcher::updateWithLog() {
  auto updated = co_await Update();
  if (!updated) {
    // After Close a failed read is expected and not worth a warning.
    if (!ctx_->Done()) log::Warnln("[Provider] {} pull error: {}", name_, updated.error());
  } else if (updated->same) {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  } else {
    log::Infoln("[Provider] {}'s content update", name_);
  }
}

Status Fetcher::Close() {
  std::shared_ptr<fswatch::Watcher> watcher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Taken out under the lock but closed outside it, because a change callback still running may
    // need mu_ in Update.
    watcher = std::move(watcher_);
  }
  ctx_->Cancel();
  if (watcher) watcher->Close();
  return {};
}

FetcherPtr NewFetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, Opener bundle,
                      Parser parser, OnUpdate onUpdate) {
  return std::make_shared<Fetcher>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                   std::move(parser), std::move(onUpdate));
}

}  // namespace drovane::resource
