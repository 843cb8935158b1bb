/*
 * Watches the parent folders of the given files with inotify and calls back with the path of each
 * watched file that changed. Start opens the descriptors, fills the map of watches and only then
 * launches the thread, so Run reads the map without a lock. Run sleeps in poll on two descriptors,
 * inotify for events and an eventfd for the stop signal, until the destructor writes to the
 * latter.
 */
#include "component/ca/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <map>
#include <thread>

namespace drovane::ca {

struct FileWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback on_change;
  // Watch descriptor of a folder -> (file name in it -> path as given).
  std::map<int, std::multimap<std::string, std::string>> watches;
  std::thread thread;

  // Wakes the thread and joins it before closing the descriptors it polls. It must not run inside
  // on_change, as the thread would then join itself. When Start fails early there is no thread,
  // and only the opened descriptors are closed.
  ~Impl() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void Run() {
    alignas(inotify_event) char buf[16 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before events, so changes still queued at shutdown are dropped.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      // One call per changed file per batch of events.
      std::vector<std::string> changed;
      // Records vary in size: each header is followed by len bytes of padded name.
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // An event without a name concerns the folder itself, not a file in it.
        if (ev->len == 0) continue;
        auto it = watches.find(ev->wd);
        if (it == watches.end()) continue;
        auto [lo, hi] = it->second.equal_range(ev->name);
        for (auto f = lo; f != hi; ++f)
          if (std::find(changed.begin(), changed.end(), f->second) == changed.end()) changed.push_back(f->second);
      }
      for (auto& path : changed) on_change(path);
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths, Callback on_change) {
  auto impl = std::make_unique<Impl>();
  impl->on_change = std::move(on_change);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return Fail(Error::FromErrno(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return Fail(Error::FromErrno(errno));
  for (auto& path : paths) {
    std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    auto dir = p.parent_path().string();
    auto name = p.filename().string();
    if (name.empty()) return Fail(Errorf("watch {}: not a file path", path));
    // The folder, not the file: a replacement by rename gets a new inode that
    // a watch on the old file would never see.
    int wd = ::inotify_add_watch(impl->inotify_fd, dir.c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    if (wd < 0) return Fail(Errorf("watch {}: {}", dir, Error::FromErrno(errno)));
    // Adding a folder again returns the same descriptor, so files of one folder share an entry; a
    // file given under two spellings is reported under both.
    impl->watches[wd].emplace(name, path);
  }
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

}  // namespace drovane::ca
