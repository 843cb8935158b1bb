#include "common/fswatch/fswatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "log/log.h"

namespace drovane::fswatch {

struct Watcher::Sink {
  explicit Sink(std::uint32_t mask) : mask(mask) {}

  const std::uint32_t mask;
  // One entry per watch added, as the hub counts them.
  std::vector<int> wds;

  std::mutex mu;
  std::vector<File> files;  // those still watched
  std::vector<std::string> changed;
  std::vector<int> gone;
  std::optional<std::string> failed;
  bool released = false;
  // The watcher task's, while it runs: it lives on the task's executor,
  // which may go before the watcher does.
  XChan<bool>* wake = nullptr;

  // Under mu.
  void note(const std::string& path) {
    if (std::find(changed.begin(), changed.end(), path) == changed.end()) changed.push_back(path);
  }
  void signal() {
    if (wake && !released) wake->try_send(boost::system::error_code{}, true);
  }
};

// One inotify instance for the process, never closed: closing one waits for
// the kernel's reaper of its marks, a grace period that takes milliseconds
// and, on a loaded machine, seconds; removing a watch does not wait. A
// folder has one watch descriptor in the instance however many watchers
// look at it, so the watch is counted and its events go to all of them.
class WatchHub {
 public:
  using SinkPtr = std::shared_ptr<Watcher::Sink>;

  static WatchHub& get() {
    static WatchHub* hub = new WatchHub;  // outlives every watcher
    return *hub;
  }

  // The instance, created and read from the first call on.
  Result<int> instance() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) return fd_;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("inotify_init1: {}", std::strerror(errno))));
    fd_ = fd;
    const Executor ex = io_pool().next();
    spawn(ex, read(ex, fd), "file watch reader");
    return fd;
  }

  // Watches dir for the sink with its mask added to the folder's; the
  // watch descriptor, or -1 with errno set.
  int add(int fd, const SinkPtr& sink, const std::string& dir, Watcher::File file) {
    std::lock_guard lk(mu_);
    if (fd != fd_) {
      errno = EBADF;
      return -1;
    }
    const int wd = ::inotify_add_watch(fd, dir.c_str(), sink->mask | IN_MASK_ADD);
    if (wd < 0) return -1;
    folders_[wd].push_back(sink);
    sink->wds.push_back(wd);
    file.wd = wd;
    std::lock_guard slk(sink->mu);
    sink->files.push_back(std::move(file));
    return wd;
  }

  // Drops the sink's watches; a folder's watch goes with its last watcher.
  void remove(const SinkPtr& sink) {
    std::lock_guard lk(mu_);
    {
      std::lock_guard slk(sink->mu);
      if (sink->released) return;
      sink->released = true;
    }
    for (const int wd : sink->wds) {
      auto it = folders_.find(wd);
      if (it == folders_.end()) continue;  // the folder is gone already
      auto& subs = it->second;
      if (auto s = std::find(subs.begin(), subs.end(), sink); s != subs.end()) subs.erase(s);
      if (subs.empty()) {
        ::inotify_rm_watch(fd_, wd);
        folders_.erase(it);
      }
    }
  }

 private:
  Task<void> read(Executor ex, int fd) {
    boost::asio::posix::stream_descriptor sd(ex, fd);
    // Left open should the frame be dropped at the end of the process.
    struct Keep {
      boost::asio::posix::stream_descriptor& sd;
      ~Keep() {
        if (sd.is_open()) sd.release();
      }
    } keep{sd};
    alignas(inotify_event) std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await sd.async_read_some(boost::asio::buffer(buf), kAwaitTuple);
      if (ec) {
        if (ec == boost::asio::error::operation_aborted) co_return;
        fail(ec.message());
        co_return;
      }
      dispatch(buf.data(), n);
    }
  }

  void dispatch(const char* data, std::size_t n) {
    std::vector<SinkPtr> touched;
    auto touch = [&touched](const SinkPtr& s) {
      if (std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
    };
    std::lock_guard lk(mu_);
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (const auto& [wd, subs] : folders_)
          for (const auto& s : subs) {
            std::lock_guard slk(s->mu);
            for (const auto& f : s->files) s->note(f.path);
            touch(s);
          }
      }
      auto it = folders_.find(ev->wd);
      if (it == folders_.end()) continue;
      for (const auto& s : it->second) {
        std::lock_guard slk(s->mu);
        if (ev->mask & IN_IGNORED) {
          if (std::find(s->gone.begin(), s->gone.end(), ev->wd) == s->gone.end()) s->gone.push_back(ev->wd);
          touch(s);
        } else if (ev->len != 0 && (ev->mask & s->mask)) {
          // The folder's mask is that of all its watchers: each takes its own.
          for (const auto& f : s->files)
            if (f.wd == ev->wd && f.name == ev->name) {
              s->note(f.path);
              touch(s);
            }
        }
      }
      // The kernel dropped the watch; its number may come back for another folder.
      if (ev->mask & IN_IGNORED) folders_.erase(it);
    }
    for (const auto& s : touched) {
      std::lock_guard slk(s->mu);
      s->signal();
    }
  }

  // The instance cannot be read: every watcher stops, and the next one
  // starts a new instance.
  void fail(const std::string& why) {
    std::lock_guard lk(mu_);
    for (const auto& [wd, subs] : folders_)
      for (const auto& s : subs) {
        std::lock_guard slk(s->mu);
        s->failed = why;
        s->signal();
      }
    folders_.clear();
    if (fd_ >= 0) boost::asio::post(blocking_pool(), [fd = fd_] { ::close(fd); });
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_ = -1;
  // The watchers of each folder, one entry per watch they added.
  std::map<int, std::vector<SinkPtr>> folders_;
};

Watcher::Watcher(Private, int fd, std::vector<File> files, OnChange onChange, Options options)
    : fd_(fd),
      files_(std::move(files)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      ctx_(Context::WithCancel(Context::Background())) {}

Watcher::~Watcher() { release(); }

void Watcher::release() {
  if (sink_) WatchHub::get().remove(sink_);
}

Result<std::shared_ptr<Watcher>> Watcher::Start(const Executor& ex, std::vector<std::string> paths,
                                                OnChange onChange, Options options) {
  auto& hub = WatchHub::get();
  auto fd = hub.instance();
  if (!fd) return Fail(fd.error());
  const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | (options.creation ? IN_CREATE : 0);
  auto sink = std::make_shared<Sink>(mask);
  auto fail = [&](Error e) {
    hub.remove(sink);
    return Fail(std::move(e));
  };
  for (auto& path : paths) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(Errorf("watch {}: {}", path, Error::FromCode(ec)));
    std::string name = p.filename().string();
    if (name.empty()) return fail(Errorf("watch {}: not a file path", path));
    // The folder, not the file: a replacement by rename gets a new inode
    // that a watch on the old file would never see.
    const std::string dir = p.parent_path().string();
    if (hub.add(*fd, sink, dir, File{-1, std::move(name), path}) < 0) {
      const int err = errno;
      return fail(Error::FromErrno(err, fmt::format("watch {}: {}", dir, std::strerror(err))));
    }
  }
  std::vector<File> files;
  {
    std::lock_guard lk(sink->mu);
    files = sink->files;
  }
  auto w = std::make_shared<Watcher>(Private{}, *fd, std::move(files), std::move(onChange), std::move(options));
  w->sink_ = std::move(sink);
  spawn(ex, run(w, ex), "file watcher");
  return w;
}

void Watcher::Close() {
  ctx_->Cancel();
  release();
}

std::string Watcher::names_of(int wd) const {
  std::lock_guard lk(sink_->mu);
  std::string out;
  for (const auto& f : sink_->files) {
    if (wd >= 0 && f.wd != wd) continue;
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

Task<void> Watcher::run(std::shared_ptr<Watcher> self, Executor ex) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& sink = *self->sink_;
  XChan<bool> wake(ex, 1);
  {
    std::lock_guard lk(sink.mu);
    sink.wake = &wake;
  }
  // The watches go with the task, however it ends, and the hub stops
  // waking it before its channel goes.
  struct Release {
    Watcher& w;
    ~Release() {
      w.release();
      std::lock_guard lk(w.sink_->mu);
      w.sink_->wake = nullptr;
    }
  } release{*self};
  const auto& ctx = self->ctx_;
  const auto& tag = self->options_.log_tag;
  for (;;) {
    if (ctx->Done()) break;
    // Changes that came while the last ones were handled: one call per
    // file, in the order seen.
    std::vector<std::string> changed;
    std::vector<int> gone;
    std::optional<std::string> failed;
    bool files_left = true;
    {
      std::lock_guard lk(sink.mu);
      changed.swap(sink.changed);
      gone.swap(sink.gone);
      failed.swap(sink.failed);
      files_left = !sink.files.empty();
    }
    if (!files_left) break;
    if (changed.empty() && gone.empty() && !failed) {
      auto r = co_await (wake.async_receive(kAwaitTuple) || ctx->Wait());
      if (r.index() != 0) break;
      if (std::get<0>(std::get<0>(r))) break;
      continue;
    }
    for (const auto& path : changed) {
      if (ctx->Done()) break;
      co_await self->onChange_(path);
    }
    if (failed) {
      log::Warnln("{} file watcher of {} stopped: {}", tag, self->names_of(-1), *failed);
      break;
    }
    for (const int wd : gone) {
      const std::string names = self->names_of(wd);
      if (names.empty()) continue;
      log::Warnln("{} file watcher of {} stopped: folder removed", tag, names);
      std::lock_guard lk(sink.mu);
      std::erase_if(sink.files, [wd](const File& f) { return f.wd == wd; });
    }
  }
  co_return;
}

}  // namespace drovane::fswatch
