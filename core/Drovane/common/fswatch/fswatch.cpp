#include "common/fswatch/fswatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "log/log.h"

namespace drovane::fswatch {

Watcher::Watcher(Private, int fd, std::vector<File> files, OnChange onChange, Options options)
    : fd_(fd),
      files_(std::move(files)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      ctx_(Context::WithCancel(Context::Background())) {}

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Watcher>> Watcher::Start(const Executor& ex, std::vector<std::string> paths,
                                                OnChange onChange, Options options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("inotify_init1: {}", std::strerror(errno))));
  auto fail = [fd](Error e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | (options.creation ? IN_CREATE : 0);
  std::vector<File> files;
  for (auto& path : paths) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(Errorf("watch {}: {}", path, Error::FromCode(ec)));
    std::string name = p.filename().string();
    if (name.empty()) return fail(Errorf("watch {}: not a file path", path));
    // The folder, not the file: a replacement by rename gets a new inode
    // that a watch on the old file would never see.
    const std::string dir = p.parent_path().string();
    const int wd = ::inotify_add_watch(fd, dir.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      return fail(Error::FromErrno(err, fmt::format("watch {}: {}", dir, std::strerror(err))));
    }
    files.push_back(File{wd, std::move(name), path});
  }
  auto w = std::make_shared<Watcher>(Private{}, fd, std::move(files), std::move(onChange), std::move(options));
  spawn(ex, run(w, ex), "file watcher");
  return w;
}

void Watcher::Close() { ctx_->Cancel(); }

std::string Watcher::names_of(int wd) const {
  std::string out;
  for (const auto& f : files_) {
    if (wd >= 0 && f.wd != wd) continue;
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

Task<void> Watcher::run(std::shared_ptr<Watcher> self, Executor ex) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::posix::stream_descriptor sd(ex, self->fd_);
  self->fd_ = -1;  // the descriptor owns it now
  const auto& ctx = self->ctx_;
  const auto& tag = self->options_.log_tag;
  auto& files = self->files_;
  alignas(inotify_event) std::array<char, 8192> buf;
  while (!ctx->Done() && !files.empty()) {
    auto r = co_await (sd.async_read_some(boost::asio::buffer(buf), kAwaitTuple) ||
                       ctx->Wait());
    if (r.index() != 0) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) break;
      log::Warnln("{} file watcher of {} stopped: {}", tag, self->names_of(-1), ec.message());
      break;
    }
    // One call per changed file per batch of events, in the order seen.
    std::vector<std::string> changed;
    auto note = [&changed](const std::string& path) {
      if (std::find(changed.begin(), changed.end(), path) == changed.end()) changed.push_back(path);
    };
    std::vector<int> gone;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (const auto& f : files) note(f.path);
      }
      if (ev->mask & IN_IGNORED) gone.push_back(ev->wd);
      if (ev->len == 0) continue;
      for (const auto& f : files)
        if (f.wd == ev->wd && f.name == ev->name) note(f.path);
    }
    for (const auto& path : changed) {
      if (ctx->Done()) break;
      co_await self->onChange_(path);
    }
    for (const int wd : gone) {
      const std::string names = self->names_of(wd);
      if (names.empty()) continue;
      log::Warnln("{} file watcher of {} stopped: folder removed", tag, names);
      std::erase_if(files, [wd](const File& f) { return f.wd == wd; });
    }
  }
  // Closing an inotify descriptor waits for the kernel's reaper of its
  // marks, a grace period: milliseconds, and seconds on a loaded machine.
  // An io thread must not wait for it.
  const int fd = sd.release();
  if (fd >= 0) boost::asio::post(blocking_pool(), [fd] { ::close(fd); });
}

}  // namespace drovane::fswatch
