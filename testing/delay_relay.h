#pragma once

// A TCP relay on a free loopback port that holds every accepted connection
// for a fixed time before it connects onwards, so a path through it is
// slower by that much per connection. Stop closes the listener and every
// relayed connection; later connection attempts are refused. Each
// connection runs on a thread of its own; the relay is for tests with a
// handful of connections. A stopped relay keeps its port bound without
// listening, so the port stays refused instead of passing to a listener of
// another test running beside this one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kalvento::testing {

class DelayRelay {
 public:
  // Relays to 127.0.0.1:target; each connection waits delay first.
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayRelay() {
    Stop();
    if (hold_ >= 0) ::close(hold_);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // 0 when the listener could not be set up.
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(listener_);
    holdPort();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

 private:
  // Bound sockets are skipped by the kernel's choice of free ports, and a
  // connection to a bound port nobody listens on is refused. SO_REUSEADDR
  // lets the bind pass the port's TIME_WAIT entries.
  void holdPort() {
    if (port_ == 0) return;
    hold_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(hold_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::bind(hold_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(hold_);
      hold_ = -1;
    }
  }

  void acceptLoop() {
    while (!stopped_) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopped_) return;
        continue;
      }
      accepted_.fetch_add(1);
      track(c);
      workers_.emplace_back([this, c] { relay(c); });
    }
  }

  void track(int fd) {
    std::lock_guard lock(mu_);
    open_.insert(fd);
    if (stopped_) ::shutdown(fd, SHUT_RDWR);
  }
  void untrack(int fd) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }

  void relay(int client) {
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (!stopped_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int up = -1;
    if (!stopped_) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        up = -1;
      } else {
        track(up);
      }
    }
    if (up >= 0) pump(client, up);
    if (up >= 0) {
      untrack(up);
      ::close(up);
    }
    untrack(client);
    ::close(client);
  }

  // Both directions until either side ends.
  void pump(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopped_) {
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  const std::uint16_t target_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accept thread, then by Stop after joining it
  std::mutex mu_;
  std::set<int> open_;
};

}  // namespace kalvento::testing
