#include "network_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

// Probes one at a time, in arrival order, off the accepting thread.
class ProbeQueue {
 public:
  ProbeQueue() : worker_([this] { work(); }) {}
  bool push(int fd) {
    const std::lock_guard lock(mutex_);
    if (static_cast<int>(waiting_.size()) >= kMaxWaitingProbes) return false;
    waiting_.push_back(fd);
    ready_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !waiting_.empty(); });
        fd = waiting_.front();
        waiting_.pop_front();
      }
      const auto [opened, result] = KalventoTunProbe::run();
      Reply(fd, {{"opened", opened}, {"result", result}});
      ::close(fd);
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  std::thread worker_;
};

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string line;
};

class Server {
 public:
  Server(int listener, KalventoServiceIdentity::Manifest manifest)
      : listener_(listener), manifest_(std::move(manifest)) {}

  [[noreturn]] void run() {
    for (;;) {
      std::vector<pollfd> p{{listener_, POLLIN, 0}};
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
        if (p[i + 1].revents) read(i);
      }
      expire();
      if (p[0].revents & POLLIN) accept();
    }
  }

 private:
  bool serves(const macos::PeerProcess& peer) {
    if (peer.uid() == 0) return false;
    // Each connection proves its host again, but a host root installed is
    // hashed once while it stays unchanged: a sanitizer-built host's hash
    // takes a good part of the time a client waits for its answer.
    const auto check = [this](int fd, const std::string& recorded) { return notes_.matches(fd, recorded); };
    bool listed = false;
    for (const macos::ClientDigests& c : manifest_.clients) listed = listed || peer.runs(c, check);
    const bool served = listed && peer.undumpable() && !peer.tampered() && peer.unchanged();
    if (served)
      notes_.write();
    else
      notes_.discard();
    return served;
  }

  void accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      ::close(fd);
      return;
    }
    // The peer first: nothing it sent is read before it is proven.
    const std::optional<macos::PeerProcess> peer = macos::PeerProcess::Of(fd);
    if (!peer || !serves(*peer)) {
      ::close(fd);
      return;
    }
    connections_.push_back({fd, Clock::now() + std::chrono::milliseconds(kRequestMillis), {}});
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
  KalventoServiceIdentity::Manifest manifest_;
  macos::DigestNotes notes_{support::serviceRoot(), support::serviceDigestNotes()};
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
  // Ready once its probing thread runs too.
  Server server(listener, std::move(*manifest));
  std::fputs("network service ready (protocol 1; TUN forwarding disabled)\n", stderr);
  std::fflush(stderr);
  server.run();
}

}  // namespace kalvento::service
