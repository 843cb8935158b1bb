#include "network_service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/macos/code_identity.h"
#include "platform/macos/digest_notes.h"
#include "platform/macos/peer_process.h"
#include "platform/macos/support_paths.h"
#include "service_identity.h"

namespace kalvento::service {

namespace {

namespace support = macos::support;
using Clock = std::chrono::steady_clock;

[[noreturn]] void FailStart() {
  std::fputs("SERVICE_SIGNING_OR_ROOT_REQUIRED\n", stderr);
  std::fflush(stderr);
  std::_Exit(kStartFailed);
}

void Reply(int fd, const nlohmann::json& reply) {
  const std::string line = reply.dump() + "\n";
  // A client that does not read is not waited for long.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  [[maybe_unused]] const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// A thread of the daemon's, named for what it does.
std::thread Named(const char* name, std::function<void()> body) {
  std::thread t(std::move(body));
  ::pthread_setname_np(t.native_handle(), name);
  return t;
}

// Work handed to the daemon's other threads, taken in arrival order.
template <typename T>
class Waiting {
 public:
  // False when as many as limit wait already.
  bool push(T item, size_t limit = SIZE_MAX) {
    const std::lock_guard lock(mutex_);
    if (waiting_.size() >= limit) return false;
    waiting_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // The first waiting, once there is one.
  T pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !waiting_.empty(); });
    T item = std::move(waiting_.front());
    waiting_.pop_front();
    return item;
  }
  // Every one waiting, once there is one.
  std::deque<T> popAll() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !waiting_.empty(); });
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> waiting_;
};

// Probes one at a time, off the accepting thread. Those asked while one
// runs are answered together by the next, made after each of them asked: a
// TUN device's making and removal wait for the kernel's network lock, a
// second or more while other namespaces come and go, and probes answered one
// after another would each wait for all before them.
class ProbeQueue {
 public:
  ProbeQueue() : worker_(Named("probe", [this] { work(); })) {}
  bool push(int fd) { return waiting_.push(fd, kMaxWaitingProbes); }

 private:
  [[noreturn]] void work() {
    for (;;) {
      const std::deque<int> asked = waiting_.popAll();
      const auto [opened, result] = KalventoTunProbe::run();
      for (const int fd : asked) {
        Reply(fd, {{"opened", opened}, {"result", result}});
        ::close(fd);
      }
    }
  }
  Waiting<int> waiting_;
  std::thread worker_;
};

// A connection from its accept: proven first, then read, all by its deadline.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string line;
};

// Peers proven off the accepting thread, by a few threads of their own: a
// peer whose files are slow to hash (any user may run a huge or sparse
// executable) holds up only its own connection, and for no longer than that
// connection's time. A connection whose check is under way holds its slot.
class PeerChecks {
 public:
  explicit PeerChecks(KalventoServiceIdentity::Manifest manifest)
      : manifest_(std::move(manifest)), done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (done_fd_ < 0) FailStart();
    for (int i = 0; i < kPeerCheckers; ++i) workers_.push_back(Named("peer-check", [this] { work(); }));
  }
  // Readable once a check is done.
  int doneFd() const { return done_fd_; }
  // At most as many as the connection limit leaves room for.
  void push(Connection c) { waiting_.push(std::move(c)); }
  // The connections checked since the last call, and whether each is served.
  std::vector<std::pair<Connection, bool>> take() {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(done_fd_, &count, sizeof count);
    const std::lock_guard lock(done_mutex_);
    return std::exchange(done_, {});
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      Connection c = waiting_.pop();
      // One that waited past its time is not looked at.
      const bool served = Clock::now() < c.deadline && serves(c.fd, c.deadline);
      {
        const std::lock_guard lock(done_mutex_);
        done_.emplace_back(std::move(c), served);
      }
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(done_fd_, &one, sizeof one);
    }
  }

  bool serves(int fd, Clock::time_point deadline) {
    const std::optional<macos::PeerProcess> peer = macos::PeerProcess::Of(fd);
    if (!peer || peer->uid() == 0) return false;
    // Each connection proves its host again, but a host root installed is
    // hashed once while it stays unchanged: a sanitizer-built host's hash
    // takes a good part of the time a client waits for its answer. Each
    // check works on a copy of the notes, and only a served one adds to them.
    macos::DigestNotes notes = [this] {
      const std::lock_guard lock(notes_mutex_);
      return notes_;
    }();
    const auto check = [&](int f, const std::string& recorded) { return notes.matches(f, recorded, deadline); };
    bool listed = false;
    for (const macos::ClientDigests& c : manifest_.clients) listed = listed || peer->runs(c, check);
    const bool served = listed && peer->undumpable() && !peer->tampered() && peer->unchanged();
    if (served) {
      const std::lock_guard lock(notes_mutex_);
      notes_.merge(notes);
      notes_.write();
    }
    return served;
  }

  const KalventoServiceIdentity::Manifest manifest_;
  std::mutex notes_mutex_;
  macos::DigestNotes notes_{support::serviceRoot(), support::serviceDigestNotes()};
  const int done_fd_;
  Waiting<Connection> waiting_;
  std::mutex done_mutex_;
  std::vector<std::pair<Connection, bool>> done_;
  std::vector<std::thread> workers_;
};

class Server {
 public:
  Server(int listener, KalventoServiceIdentity::Manifest manifest)
      : listener_(listener), checks_(std::move(manifest)) {}

  [[noreturn]] void run() {
    for (;;) {
      std::vector<pollfd> p{{listener_, POLLIN, 0}, {checks_.doneFd(), POLLIN, 0}};
      int wait = -1;
      const auto now = Clock::now();
      for (const Connection& c : connections_) {
        p.push_back({c.fd, POLLIN, 0});
        const int left = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count()));
        wait = wait < 0 ? left : std::min(wait, left);
      }
      if (::poll(p.data(), p.size(), wait) < 0 && errno != EINTR) continue;
      for (size_t i = connections_.size(); i-- > 0;) {
        if (p[i + 2].revents) read(i);
      }
      if (p[1].revents & POLLIN) checked();
      expire();
      if (p[0].revents & POLLIN) accept();
    }
  }

 private:
  void accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (static_cast<int>(connections_.size()) + checking_ >= kMaxConnections) {
      ::close(fd);
      return;
    }
    // The peer first: nothing it sent is read before it is proven.
    ++checking_;
    checks_.push({fd, Clock::now() + std::chrono::milliseconds(kRequestMillis), {}});
  }

  void checked() {
    for (auto& [c, served] : checks_.take()) {
      --checking_;
      if (served)
        connections_.push_back(std::move(c));
      else
        ::close(c.fd);
    }
  }

  void read(size_t i) {
    Connection& c = connections_[i];
    char buffer[1024];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return drop(i);
    c.line.append(buffer, static_cast<size_t>(n));
    const size_t end = c.line.find('\n');
    if (end == std::string::npos) {
      if (c.line.size() >= KalventoServiceIdentity::kLineLimit) drop(i);
      return;
    }
    if (end + 1 > KalventoServiceIdentity::kLineLimit) return drop(i);
    const nlohmann::json request = nlohmann::json::parse(c.line.substr(0, end), nullptr, false);
    const auto method = request.is_object() ? request.find("method") : request.end();
    const int fd = c.fd;
    if (method == request.end() || !method->is_string()) return drop(i);
    if (*method == "health") {
      connections_.erase(connections_.begin() + static_cast<long>(i));
      ::fcntl(fd, F_SETFL, 0);
      Reply(fd, {{"version", KalventoServiceIdentity::version},
                 {"euid", static_cast<long long>(::geteuid())},
                 {"forwarding", false}});
      ::close(fd);
    } else if (*method == "probeTun") {
      connections_.erase(connections_.begin() + static_cast<long>(i));
      ::fcntl(fd, F_SETFL, 0);
      if (!probes_.push(fd)) ::close(fd);
    } else {
      drop(i);
    }
  }

  void drop(size_t i) {
    ::close(connections_[i].fd);
    connections_.erase(connections_.begin() + static_cast<long>(i));
  }

  void expire() {
    const auto now = Clock::now();
    for (size_t i = connections_.size(); i-- > 0;)
      if (connections_[i].deadline <= now) drop(i);
  }

  int listener_;
  PeerChecks checks_;
  int checking_ = 0;  // connections whose check is under way
  std::vector<Connection> connections_;
  ProbeQueue probes_;
};

}  // namespace

int Main(int, char**) {
  // Root, and itself the build its root-installed manifest names.
  if (::geteuid() != 0 || ::getuid() != 0) FailStart();
  if (!macos::RootOwnedPath(support::serviceRoot(), true) || !macos::RootOwnedPath(support::serviceManifest(), false))
    FailStart();
  const std::optional<std::string> text = macos::ReadSmallFile(support::serviceManifest());
  std::optional<KalventoServiceIdentity::Manifest> manifest =
      text ? KalventoServiceIdentity::parseManifest(*text) : std::nullopt;
  const std::optional<std::string> own = macos::DigestFile("/proc/self/exe");
  if (!manifest || !own || *own != manifest->service) FailStart();

  ::signal(SIGPIPE, SIG_IGN);
  const std::string path = support::serviceSocket();
  sockaddr_un address{};
  if (path.size() + 1 > sizeof address.sun_path) FailStart();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Anyone may connect: the peer check decides who is served.
  const mode_t old = ::umask(0111);
  const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(listener, kMaxConnections) != 0) FailStart();
  // Ready once its checking and probing threads run too.
  Server server(listener, std::move(*manifest));
  std::fputs("network service ready (protocol 1; TUN forwarding disabled)\n", stderr);
  std::fflush(stderr);
  server.run();
}

}  // namespace kalvento::service
