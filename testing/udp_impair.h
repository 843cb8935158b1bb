#pragma once

// A UDP relay on a free loopback port that impairs what it forwards, for
// transport tests (this kernel has no netem): a one-way delay, loss,
// reordering, duplication and a rate limit per direction, all drawn from a
// seeded generator so that a run can be repeated. One thread; the first
// address that sends to the relay is the client, everything else goes to
// the target. Delays count from when the kernel took a datagram in, so
// datagrams the thread reads together keep their spacing, as on a link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "platform/quic/receive_time.h"

namespace kalvento::testing {

struct Impairment {
  std::chrono::microseconds delay{0};  // one way
  double loss = 0;                     // probability a datagram is dropped
  double reorder = 0;                  // probability it is held back by `reorder_by`
  std::chrono::microseconds reorder_by{5000};
  double duplicate = 0;                // probability it is sent twice
  std::uint64_t rate = 0;              // bytes per second; 0: unlimited
  std::size_t queue_limit = 1 << 20;   // bytes waiting for the rate before the tail drops
  std::size_t mtu = 0;                 // larger datagrams (UDP payload bytes) are dropped; 0: any
  // Besides the loss, drops each datagram this says to (called on the relay's thread).
  std::function<bool(std::span<const std::uint8_t>)> drop{};
};

class UdpImpairRelay {
 public:
  UdpImpairRelay(std::uint16_t target_port, Impairment up, Impairment down, std::uint32_t seed = 1)
      : UdpImpairRelay(INADDR_LOOPBACK, 0, INADDR_LOOPBACK, target_port, up, down, seed) {}
  // Listening on listen_ip:listen_port (host order; port 0: any), forwarding
  // to target_ip:target_port: a relay that straddles a link, such as a
  // veth between namespaces.
  UdpImpairRelay(std::uint32_t listen_ip, std::uint16_t listen_port, std::uint32_t target_ip,
                 std::uint16_t target_port, Impairment up, Impairment down, std::uint32_t seed = 1)
      : rng_(seed) {
    dir_[0].imp = up;
    dir_[1].imp = down;
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    for (int fd : {front_, back_}) Tune(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(listen_ip);
    a.sin_port = htons(listen_port);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(target_ip);
    target_.sin_port = htons(target_port);
    ::connect(back_, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpImpairRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t port() const { return port_; }
  // From now on the client's datagrams reach the target from another
  // source port, as behind a NAT that rebound its mapping.
  void RebindClientPort() { rebind_ = true; }
  // From now on nothing more passes either way, as from a peer gone silent.
  void Silence() { silent_ = true; }
  // Runs the relay's thread ahead of ordinary threads (needs the privilege):
  // on cores it shares with the ends it relays for, a wake-up that waits
  // for one of them to yield sends its due datagrams late and together,
  // jitter no link has. It sleeps between datagrams, so it takes little.
  bool Prioritise() {
    const sched_param p{1};
    return ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p) == 0;
  }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }
  // The CPU time the relay's thread has used so far.
  std::chrono::nanoseconds cpu_time() {
    clockid_t id;
    timespec ts{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Clock::time_point at;
    std::uint64_t seq;  // datagrams due at the same time leave in the order they came
    int dir;
    std::vector<std::uint8_t> data;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Direction {
    Impairment imp;
    Clock::time_point free_at{};  // when the rate limit lets the next byte go
    Clock::time_point last_arrival{};
  };

  bool Draw(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  static void Tune(int fd) {
    const int size = 8 << 20, on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }

  // One datagram and when it arrived (the read's time when the kernel gives
  // none); false: none waits. The clocks are read after the read, so the
  // stamp is never ahead of them.
  bool ReadOne(int fd, std::vector<std::uint8_t>& buf, sockaddr_in* from, std::size_t& n, Clock::time_point& at) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(sizeof(timespec))];
    msghdr h{};
    h.msg_name = from;
    h.msg_namelen = from ? sizeof *from : 0;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    const ssize_t got = ::recvmsg(fd, &h, MSG_DONTWAIT);
    if (got < 0) return false;
    n = static_cast<std::size_t>(got);
    std::int64_t stamp = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) platform::quic::ReadStamp(c, stamp);
    const platform::quic::MonoTime t = platform::quic::ReceiveTimeOf(stamp, platform::quic::ReadClocks());
    at = t ? Clock::time_point(std::chrono::nanoseconds(t)) : Clock::now();
    return true;
  }

  void Take(int dir, const std::uint8_t* p, std::size_t n, Clock::time_point arrived) {
    Direction& d = dir_[dir];
    // Arrivals of one direction in the order they were read.
    const auto now = d.last_arrival = std::max(d.last_arrival, arrived);
    if (silent_ || (d.imp.mtu && n > d.imp.mtu) || (d.imp.drop && d.imp.drop({p, n}))) {
      ++dropped_;
      return;
    }
    if (Draw(d.imp.loss)) {
      ++dropped_;
      return;
    }
    auto at = now;
    if (d.imp.rate) {
      if (d.free_at < now) d.free_at = now;
      // Tail drop once the queue holds more than its limit.
      const auto backlog = std::chrono::duration<double>(d.free_at - now).count() * static_cast<double>(d.imp.rate);
      if (backlog > static_cast<double>(d.imp.queue_limit)) {
        ++dropped_;
        return;
      }
      d.free_at += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(n) /
                                                                      static_cast<double>(d.imp.rate)));
      at = d.free_at;
    }
    at += d.imp.delay;
    if (Draw(d.imp.reorder)) at += d.imp.reorder_by;
    const int copies = Draw(d.imp.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) queue_.push(Item{at, next_seq_++, dir, std::vector<std::uint8_t>(p, p + n)});
  }

  void Emit(const Item& it) {
    ++forwarded_;
    if (it.dir == 0) {
      ::send(back_, it.data.data(), it.data.size(), MSG_DONTWAIT);
    } else if (have_client_) {
      ::sendto(front_, it.data.data(), it.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client_),
               sizeof client_);
    }
  }

  void Run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      if (rebind_.exchange(false)) {
        const int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        Tune(fresh);
        ::connect(fresh, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
        ::close(back_);
        back_ = fresh;
      }
      std::chrono::nanoseconds wait = std::chrono::milliseconds(20);
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.top().at <= now) {
        Emit(queue_.top());
        queue_.pop();
      }
      // To the nanosecond: a wait in whole milliseconds either spins (under
      // 1 ms: the thread takes a core from the ends it relays for) or sends late.
      if (!queue_.empty()) wait = std::clamp<std::chrono::nanoseconds>(queue_.top().at - now, {}, wait);
      const timespec ts{0, static_cast<long>(wait.count())};
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::ppoll(fds, 2, &ts, nullptr) <= 0) continue;
      std::size_t n = 0;
      Clock::time_point at;
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        if (!ReadOne(front_, buf, &from, n, at)) break;
        if (!have_client_) {
          client_ = from;
          have_client_ = true;
        }
        Take(0, buf.data(), n, at);
      }
      for (int i = 0; i < 256; ++i) {
        if (!ReadOne(back_, buf, nullptr, n, at)) break;
        Take(1, buf.data(), n, at);
      }
    }
  }

  std::mt19937 rng_;
  Direction dir_[2];
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{}, client_{};
  bool have_client_ = false;
  std::uint64_t next_seq_ = 0;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  std::atomic<bool> stop_{false}, rebind_{false}, silent_{false};
  std::atomic<std::uint64_t> dropped_{0}, forwarded_{0};
  std::thread thread_;
};

}  // namespace kalvento::testing
