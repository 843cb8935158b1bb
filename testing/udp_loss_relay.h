/*
 * Two loopback sockets carry the traffic: clients send to the front one, and the target sees the
 * back one as its peer, so its answers return there. A worker thread started by the constructor
 * polls both, and each datagram it can forward gets one random draw that decides and counts its
 * fate. The destructor stops and joins that thread before closing the sockets.
 */
#pragma once

// A UDP relay on a free loopback port that drops a share of the datagrams
// each way, by a seeded generator: the client's datagrams go to
// 127.0.0.1:target, the answers back to the client last seen. One thread;
// for tests with one client and a few MB/s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

namespace kalvento::testing {

class UdpLossRelay {
 public:
  UdpLossRelay(std::uint16_t target, double loss, std::uint32_t seed = 1) : loss_(loss), rng_(seed) {
    front_ = open(0);
    back_ = open(0);
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target);
    // Port 0 let the kernel choose, so the bound port has to be read back.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since run() reads the sockets and target_ set above.
    worker_ = std::thread([this] { run(); });
  }
  ~UdpLossRelay() {
    stop_ = true;
    worker_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpLossRelay(const UdpLossRelay&) = delete;
  UdpLossRelay& operator=(const UdpLossRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::uint64_t Passed() const { return passed_.load(); }

 private:
  static int open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // The draw lies in [0, 1): loss 0 drops nothing, 1 drops everything, 0.25 about one in four.
  // Both directions share the generator, so which datagrams fall depends on their arrival order
  // too.
  bool drop() {
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
      ++dropped_;
      return true;
    }
    ++passed_;
    return false;
  }
  void run() {
    char buf[65536];
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    while (!stop_) {
      // The 50 ms timeout lets an idle worker notice stop_.
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is an empty datagram, forwarded like others.
        if (n >= 0) {
          // Remembered before the draw, so even a dropped datagram registers its sender.
          client_ = from;
          have_client_ = true;
          if (!drop()) ::sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        // Before a client is known, answers are discarded uncounted, without a draw.
        if (n >= 0 && have_client_ && !drop())
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
    }
  }

  double loss_;
  std::mt19937 rng_;
  int front_ = -1, back_ = -1;
  sockaddr_in target_{}, client_{};
  bool have_client_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0}, passed_{0};
  std::thread worker_;
};

}  // namespace kalvento::testing
