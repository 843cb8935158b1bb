#include "log/log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/redact/redact.h"
#include "log/line.h"

namespace drovane::log {

const Error kInvalidLogLevel = Error::Sentinel("invalid log-level");

std::string_view String(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

Error UnmarshalText(LogLevel& level, std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (int i = static_cast<int>(LogLevel::Debug); i <= static_cast<int>(LogLevel::Silent); ++i) {
    if (lower == String(static_cast<LogLevel>(i))) {
      level = static_cast<LogLevel>(i);
      return {};
    }
  }
  return kInvalidLogLevel;
}

namespace detail {
constinit std::atomic<std::uint32_t> g_state{static_cast<std::uint32_t>(LogLevel::Info)};
}  // namespace detail

void SetLevel(LogLevel level) noexcept {
  const auto l = static_cast<std::uint32_t>(std::clamp(static_cast<int>(level), 0, static_cast<int>(LogLevel::Silent)));
  std::uint32_t s = detail::g_state.load(std::memory_order_relaxed);
  while (!detail::g_state.compare_exchange_weak(s, (s & ~detail::kLevelMask) | l, std::memory_order_relaxed)) {
  }
}

namespace {

using detail::g_state;
constexpr std::uint32_t kOneSubscriber = 1u << detail::kSubscriberShift;

// Events waiting for the log thread. Sized for bursts; beyond it callers drop.
constexpr std::size_t kQueueSize = 8192;
// Records handled between two flushes of standard output.
constexpr std::size_t kBatch = 256;
// How long shutdown and Fatalln wait for queued lines.
constexpr auto kExitFlushWait = std::chrono::seconds(1);

struct Record {
  Event event;
  std::int64_t unix_nanos = 0;
  bool print = false;
  bool publish = false;
};

// Bounded multi-producer, single-consumer queue of records (after Vyukov's
// bounded queue): a producer claims a position with one CAS and never waits;
// when the cell a full lap ahead is still unread the queue is full.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : cells_(new Cell[capacity]), mask_(capacity - 1) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool TryPush(Record&& r) noexcept {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::int64_t>(seq - pos);
      if (dif == 0) {
        // seq_cst: pairs with the log thread's check before it sleeps.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->rec = std::move(r);
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. False when the next record is not there yet.
  bool TryPop(Record& r) noexcept {
    Cell& cell = cells_[head_ & mask_];
    if (cell.seq.load(std::memory_order_acquire) != head_ + 1) return false;
    r = std::move(cell.rec);
    cell.seq.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    return true;
  }

  // Positions claimed by producers so far (some may still be being written).
  std::uint64_t Claimed() const noexcept { return tail_.load(std::memory_order_seq_cst); }
  // Consumer only: positions taken so far.
  std::uint64_t Taken() const noexcept { return head_; }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq;
    Record rec;
  };
  std::unique_ptr<Cell[]> cells_;
  const std::uint64_t mask_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::uint64_t head_ = 0;
};

std::int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process-wide log: callers' queue, the log thread, the printer and the
// observable. Created on first use and never destroyed, so logging stays valid
// during static destruction; queued lines are flushed at exit.
class Logger {
 public:
  Logger()
      : queue_(kQueueSize),
        colour_(detail::ColourForced(std::getenv("FORCE_COLOR"), std::getenv("CLICOLOR_FORCE"),
                                     std::getenv("NO_COLOR"))) {
    thread_ = std::thread([this] { Run(); });
    std::atexit([] { Instance().FlushUntil(std::chrono::steady_clock::now() + kExitFlushWait); });
  }

  static Logger& Instance() {
    static Logger* logger = new Logger();
    return *logger;
  }

  void Push(Record&& r) noexcept {
    if (!queue_.TryPush(std::move(r))) dropped_.fetch_add(1, std::memory_order_relaxed);
    // Also after a drop, so the count is told soon. seq_cst: either the log
    // thread sees our record before it sleeps or we see it asleep.
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
      sleeping_.notify_one();
  }

  Subscription Subscribe() {
    // Counted before it is registered, so a call made after Subscribe returns
    // always sees a subscriber.
    g_state.fetch_add(kOneSubscriber, std::memory_order_relaxed);
    auto sub = observable_.Subscribe();
    if (!sub) {  // the kernel's observable is never closed
      g_state.fetch_sub(kOneSubscriber, std::memory_order_relaxed);
      return {};
    }
    return *std::move(sub);
  }

  void UnSubscribe(const Subscription& sub) {
    if (observable_.UnSubscribe(sub)) g_state.fetch_sub(kOneSubscriber, std::memory_order_relaxed);
  }

  void Flush() { FlushUntil(std::chrono::steady_clock::time_point::max()); }

  // False when the deadline passed first.
  bool FlushUntil(std::chrono::steady_clock::time_point deadline) {
    if (std::this_thread::get_id() == thread_.get_id()) return false;
    const std::uint64_t target = queue_.Claimed();
    std::unique_lock lk(flush_mu_);
    flush_waiters_.fetch_add(1, std::memory_order_seq_cst);
    auto done = [&] { return done_.load(std::memory_order_seq_cst) >= target; };
    bool ok = deadline == std::chrono::steady_clock::time_point::max() ? (flush_cv_.wait(lk, done), true)
                                                                        : flush_cv_.wait_until(lk, deadline, done);
    flush_waiters_.fetch_sub(1, std::memory_order_relaxed);
    return ok;
  }

  // Fatal lines are printed by the caller itself, at once.
  void PrintFatal(std::string_view message) {
    fmt::memory_buffer line;
    const std::int64_t now = NowNanos();
    detail::AppendLine(line, now, UtcOffset(now), "fatal", message, colour_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  void Run() {
    Record r;
    for (;;) {
      std::size_t n = 0;
      while (n < kBatch && queue_.TryPop(r)) {
        Handle(r);
        ++n;
      }
      if (n == 0 && queue_.Claimed() != queue_.Taken()) {
        // A producer has claimed the next cell and is still filling it.
        std::this_thread::yield();
        continue;
      }
      ReportDropped();
      if (wrote_) {
        std::fflush(stdout);
        wrote_ = false;
      }
      done_.store(queue_.Taken(), std::memory_order_seq_cst);
      if (flush_waiters_.load(std::memory_order_seq_cst) != 0) {
        { std::lock_guard lk(flush_mu_); }
        flush_cv_.notify_all();
      }
      if (n != 0) continue;
      sleeping_.store(1, std::memory_order_seq_cst);
      if (queue_.Claimed() != queue_.Taken()) {
        sleeping_.store(0, std::memory_order_relaxed);
        continue;
      }
      sleeping_.wait(1, std::memory_order_seq_cst);
    }
  }

  void Handle(Record& r) {
    if (r.print) {
      Print(r.unix_nanos, String(r.event.LogLevel), r.event.Payload);
      wrote_ = true;
    }
    if (r.publish) {
      if (std::size_t dropped = observable_.Publish(r.event))
        g_state.fetch_sub(static_cast<std::uint32_t>(dropped) * kOneSubscriber, std::memory_order_relaxed);
    }
  }

  static long UtcOffset(std::int64_t unix_nanos) {
    const auto secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm.tm_gmtoff;
  }

  void Print(std::int64_t unix_nanos, std::string_view level, std::string_view message) {
    // The offset changes at most at a whole second.
    const auto secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
    if (secs != offset_for_) {
      offset_ = UtcOffset(unix_nanos);
      offset_for_ = secs;
    }
    line_.clear();
    detail::AppendLine(line_, unix_nanos, offset_, level, message, colour_);
    std::fwrite(line_.data(), 1, line_.size(), stdout);
  }

  // Callers never wait for a full queue; what they dropped is told here.
  void ReportDropped() {
    const std::uint64_t n = dropped_.exchange(0, std::memory_order_relaxed);
    if (n == 0) return;
    Record r;
    r.event.LogLevel = LogLevel::Warning;
    r.event.Payload = fmt::format("log queue full: {} messages dropped", n);
    r.unix_nanos = NowNanos();
    const unsigned admit = detail::Admit(LogLevel::Warning);
    r.print = (admit & detail::kPrint) != 0;
    r.publish = (admit & detail::kPublish) != 0;
    Handle(r);
  }

  RecordQueue queue_;
  observable::Observable<Event> observable_;
  const bool colour_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> sleeping_{0};
  // Positions fully printed and delivered, for Flush.
  std::atomic<std::uint64_t> done_{0};
  std::atomic<int> flush_waiters_{0};
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  // Log thread only.
  fmt::memory_buffer line_;
  bool wrote_ = false;
  std::time_t offset_for_ = -1;
  long offset_ = 0;
  std::thread thread_;
};

}  // namespace

namespace detail {

void Write(unsigned admit, LogLevel level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    Record r;
    r.event.LogLevel = level;
    r.unix_nanos = NowNanos();
    r.print = (admit & kPrint) != 0;
    r.publish = (admit & kPublish) != 0;
    try {
      r.event.Payload = fmt::vformat(format, args);
    } catch (const std::exception& e) {
      // Logging never fails: the format is shown with what went wrong.
      r.event.Payload = fmt::format("{} (format error: {})", std::string_view(format.data(), format.size()), e.what());
    }
    // Secrets in URLs (subscription tokens, passwords) never reach a line.
    if (r.event.Payload.find("://") != std::string::npos) r.event.Payload = redact::URLsIn(r.event.Payload);
    Logger::Instance().Push(std::move(r));
  } catch (...) {
    // Out of memory: nothing sensible to print.
  }
}

[[noreturn]] void Fatal(std::string_view message) noexcept {
  try {
    Logger& logger = Logger::Instance();
    logger.FlushUntil(std::chrono::steady_clock::now() + kExitFlushWait);
    logger.PrintFatal(redact::URLsIn(message));
  } catch (...) {
  }
  std::_Exit(1);
}

}  // namespace detail

Subscription Subscribe() { return Logger::Instance().Subscribe(); }
void UnSubscribe(const Subscription& subscription) { Logger::Instance().UnSubscribe(subscription); }
void Flush() { Logger::Instance().Flush(); }

}  // namespace drovane::log
