#include "platform/macos/peer_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kalvento::macos {

namespace {

// Reads a /proc file of the peer through its directory, at most limit bytes.
std::optional<std::string> ReadAt(int dir, const char* name, size_t limit) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks. The command
// name in parentheses may hold anything, so fields count from the last ')'.
std::optional<std::string> StartTime(int dir) {
  const std::optional<std::string> stat = ReadAt(dir, "stat", 4096);
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 2;  // field 3 begins here
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  const size_t end = stat->find(' ', at);
  return stat->substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

// Each file checked against its recorded digest, by whichever of the caller
// and a helper thread claims it first: the caller never waits for a thread
// that has not started, only for a check one has begun. Beside each other,
// the largest file is the caller's, claimed before the helper is started: a
// helper slow to start (a loaded machine holds a new thread back for
// milliseconds) finds only the smaller ones left.
bool CheckAll(const std::vector<std::pair<int, const std::string*>>& files, const PeerProcess::DigestCheck& check,
              bool beside) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    size_t claimed = 0, done = 0;
    bool failed = false, closed = false;
  };
  const auto shared = std::make_shared<Shared>();
  const size_t count = files.size();
  if (count == 0) return false;
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  if (beside) {
    std::vector<off_t> sizes(count, 0);
    for (size_t i = 0; i < count; ++i)
      if (struct stat st {}; ::fstat(files[i].first, &st) == 0) sizes[i] = st.st_size;
    std::swap(order[0], order[static_cast<size_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin())]);
  }
  const auto run = [shared, &files, &order, &check](size_t claim) {
    const auto& [fd, recorded] = files[order[claim]];
    const bool matched = check(fd, *recorded);
    const std::lock_guard lock(shared->mutex);
    shared->failed = shared->failed || !matched;
    ++shared->done;
    shared->ended.notify_all();
  };
  // Claims stop at the first mismatch and once the caller has closed them:
  // a thread that starts late touches nothing of the caller's.
  const auto work = [shared, count, run] {
    for (;;) {
      size_t claim = 0;
      {
        const std::lock_guard lock(shared->mutex);
        if (shared->closed || shared->failed || shared->claimed == count) return;
        claim = shared->claimed++;
      }
      run(claim);
    }
  };
  shared->claimed = 1;
  if (beside && count > 1) {
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the caller checks them all.
    }
  }
  run(0);
  work();
  std::unique_lock lock(shared->mutex);
  shared->closed = true;
  shared->ended.wait(lock, [&] { return shared->done == shared->claimed; });
  return !shared->failed && shared->done == count;
}

// The peer's executable and the app library it mapped, against the record.
bool Runs(int dir, const macos::ClientDigests& recorded, const PeerProcess::DigestCheck& check, bool beside) {
  std::vector<int> opened;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (const int fd : fds) ::close(fd);
    }
  } closer{opened};
  std::vector<std::pair<int, const std::string*>> files;
  const int exe = ::openat(dir, "exe", O_RDONLY | O_CLOEXEC);
  if (exe < 0) return false;
  opened.push_back(exe);
  // In line, the executable is proven before its maps are read.
  if (!beside && !check(exe, recorded.executable)) return false;
  if (beside) files.emplace_back(exe, &recorded.executable);
  const std::optional<std::string> maps = ReadAt(dir, "maps", 16 << 20);
  if (!maps) return false;
  std::set<std::pair<dev_t, ino_t>> seen;
  size_t from = 0;
  while (from < maps->size()) {
    size_t end = maps->find('\n', from);
    if (end == std::string::npos) end = maps->size();
    const std::string_view line(maps->data() + from, end - from);
    from = end + 1;
    const size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view path = line.substr(slash);
    const size_t base = path.rfind('/');
    if (path.substr(base + 1) != macos::kAppLibraryName) continue;
    // The mapped file itself, whatever its path names now.
    const std::string range(line.substr(0, line.find(' ')));
    const int lib = ::openat(dir, ("map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
    if (lib < 0) return false;
    opened.push_back(lib);
    struct stat st {};
    if (::fstat(lib, &st) != 0) return false;
    if (seen.insert({st.st_dev, st.st_ino}).second) files.emplace_back(lib, &recorded.library);
  }
  if (seen.empty()) return false;
  return CheckAll(files, check, beside);
}

bool Traced(int dir) {
  const std::optional<std::string> status = ReadAt(dir, "status", 64 << 10);
  if (!status) return true;
  const size_t at = status->find("\nTracerPid:");
  if (at == std::string::npos) return true;
  size_t v = at + std::strlen("\nTracerPid:");
  while (v < status->size() && ((*status)[v] == '\t' || (*status)[v] == ' ')) ++v;
  return status->compare(v, 2, "0\n") != 0;
}

// Variables that make the dynamic loader run code the build does not hold.
bool LoaderEnvironment(int dir) {
  const std::optional<std::string> env = ReadAt(dir, "environ", 4 << 20);
  if (!env) return true;
  size_t from = 0;
  while (from < env->size()) {
    size_t end = env->find('\0', from);
    if (end == std::string::npos) end = env->size();
    const std::string_view entry(env->data() + from, end - from);
    for (const char* name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
      if (entry.starts_with(name)) return true;
    from = end + 1;
  }
  return false;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::Of(int socket) {
  ucred cred{};
  socklen_t cred_size = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0 || cred_size != sizeof cred ||
      cred.pid <= 0)
    return std::nullopt;
  PeerProcess p;
  p.pid_ = cred.pid;
  p.uid_ = cred.uid;
  p.gid_ = cred.gid;
  // The kernel's own reference to the peer where it has one; the pid's otherwise.
  socklen_t pidfd_size = sizeof p.pidfd_;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &p.pidfd_, &pidfd_size) != 0) {
    if (errno != ENOPROTOOPT) return std::nullopt;
    p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
  }
  if (p.pidfd_ < 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(cred.pid);
  p.dir_ = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Alive after the open: the directory is the pinned process's.
  if (p.dir_ < 0 || !Alive(p.pidfd_)) return std::nullopt;
  std::optional<std::string> started = StartTime(p.dir_);
  if (!started) return std::nullopt;
  p.started_ = std::move(*started);
  return p;
}

PeerProcess::PeerProcess(PeerProcess&& o) noexcept
    : pid_(o.pid_), uid_(o.uid_), gid_(o.gid_), pidfd_(std::exchange(o.pidfd_, -1)), dir_(std::exchange(o.dir_, -1)),
      started_(std::move(o.started_)) {}

PeerProcess::~PeerProcess() {
  if (dir_ >= 0) ::close(dir_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::runs(const ClientDigests& digests) const {
  return Runs(
      dir_, digests,
      [](int fd, const std::string& recorded) {
        const std::optional<std::string> d = DigestDescriptor(fd);
        return d && *d == recorded;
      },
      false);
}

bool PeerProcess::runs(const ClientDigests& digests, const DigestCheck& check, Checks checks) const {
  return Runs(dir_, digests, check, checks == Checks::beside);
}

bool PeerProcess::undumpable() const {
  // A process that is not dumpable has the entries in its /proc directory
  // owned by root (the directory itself keeps its owner).
  struct stat st {};
  return ::fstatat(dir_, "status", &st, 0) == 0 && st.st_uid == 0;
}

bool PeerProcess::tampered() const { return Traced(dir_) || LoaderEnvironment(dir_); }

bool PeerProcess::unchanged() const { return Alive(pidfd_) && StartTime(dir_) == started_; }

}  // namespace kalvento::macos
