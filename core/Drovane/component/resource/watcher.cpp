/*
 * Turns inotify events on a folder into calls of a change handler for one file in it. Start sets
 * up the watch and spawns run, which takes over the descriptor and loops: it waits for a batch of
 * events or a cancelled context, looks for the file's name, then awaits the handler before reading
 * again. Close cancels that context, which ends the loop from outside; a read error or the loss of
 * the folder ends it from within.
 */
#include "component/resource/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/async/spawn.h"
#include "log/log.h"

namespace drovane::resource {

namespace {
// The file is replaced by a rename or written in place; creation alone is
// not a change (the content is still being written).
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO;
}  // namespace

Watcher::Watcher(Private, int fd, std::string name, OnChange onChange)
    : fd_(fd), name_(std::move(name)), onChange_(std::move(onChange)), ctx_(Context::WithCancel(Context::Background())) {}

Watcher::~Watcher() {
  // Still set only if run never took the descriptor over; otherwise it is -1 and the stream
  // descriptor closes it.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Watcher>> Watcher::Start(const Executor& ex, std::string path, OnChange onChange) {
  const std::filesystem::path p(path);
  // A bare name such as "rules.yaml" has no parent, so the current folder is watched.
  const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  const std::string dir = parent.string();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("inotify_init1: {}", std::strerror(errno))));
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, fmt::format("watch {}: {}", dir, std::strerror(err))));
  }
  auto w = std::make_shared<Watcher>(Private{}, fd, p.filename().string(), std::move(onChange));
  // The task holds the watcher: it may start only after the caller has
  // dropped it (busy io threads), and must not find it gone.
  spawn(ex, run(w, ex), "file watcher");
  return w;
}

void Watcher::Close() { ctx_->Cancel(); }

Task<void> Watcher::run(std::shared_ptr<Watcher> self, Executor ex) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::posix::stream_descriptor sd(ex, self->fd_);
  self->fd_ = -1;  // the descriptor owns it now
  const auto& ctx_ = self->ctx_;
  const auto& name_ = self->name_;
  auto& onChange_ = self->onChange_;
  // Aligned because the bytes are read in place as inotify_event.
  alignas(inotify_event) std::array<char, 8192> buf;
  while (!ctx_->Done()) {
    auto r = co_await (sd.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{})) ||
                       ctx_->Wait());
    if (r.index() != 0) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) break;
      log::Warnln("[Provider] file watcher of {} stopped: {}", name_, ec.message());
      break;
    }
    bool changed = false;
    bool gone = false;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      // Each event is a header followed by len bytes of padded name, so the step varies: a 16-byte
      // header with len 16 moves off by 32.
      off += sizeof(inotify_event) + ev->len;
      // The kernel dropped events, and one for this file may be among them, so a change is
      // assumed.
      if (ev->mask & IN_Q_OVERFLOW) changed = true;
      if (ev->mask & IN_IGNORED) gone = true;
      if (ev->len > 0 && (ev->mask & kMask) && name_ == ev->name) changed = true;
    }
    // Called once per batch, however many events matched.
    if (changed && !ctx_->Done()) co_await onChange_();
    if (gone) {
      log::Warnln("[Provider] file watcher of {} stopped: folder removed", name_);
      break;
    }
  }
  boost::system::error_code ignored;
  sd.close(ignored);
}

}  // namespace drovane::resource
