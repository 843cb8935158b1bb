#pragma once

// Shared by the DNS tests: a small DNS server on loopback (UDP and TCP on one
// port) whose answers a test writes, on plain threads so that it does not
// share anything with the code under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/msg.h"
#include "testing/peer.h"

namespace drovane::dns::testing {

// What the server sends back for one query: zero or more raw messages
// (several datagrams over UDP; over TCP each is framed and sent in turn).
using Handler = std::function<std::vector<std::string>(const Msg& query, bool tcp)>;

class TestServer {
 public:
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      // Arrivals are the kernel's receive times: a loaded machine may keep
      // the server thread from a datagram for most of a second.
      const int on = 1;
      ::setsockopt(udp_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      a.sin_port = 0;
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 16) == 0) {
        port_ = ntohs(a.sin_port);
      } else {
        ::close(udp_);
        ::close(tcp_);
      }
    }
    EXPECT_NE(port_, 0) << "no loopback port for the test DNS server";
    udpThread_ = std::thread([this] { serveUdp(); });
    tcpThread_ = std::thread([this] { serveTcp(); });
  }
  ~TestServer() {
    stop_ = true;
    udpThread_.join();
    tcpThread_.join();
    for (auto& t : late_) t.join();
    ::close(udp_);
    ::close(tcp_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // UDP answers to questions of the type leave after the delay (sent from a
  // thread of their own, so other questions are answered meanwhile).
  void Delay(std::uint16_t qtype, std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delays_[qtype] = d;
  }

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Queries seen so far, with the transport they came over.
  std::vector<std::pair<Msg, bool>> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  int Count() {
    std::lock_guard lk(mu_);
    return static_cast<int>(queries_.size());
  }
  // Queries() without the copies of a query sent again (the same bytes
  // from the same UDP socket, as a client sends a query it takes for lost
  // again): the exchanges clients started. On a loaded machine an answer
  // may leave late enough for a copy to follow its query.
  std::vector<std::pair<Msg, bool>> Exchanged() {
    std::lock_guard lk(mu_);
    return exchanged_;
  }
  int Exchanges() {
    std::lock_guard lk(mu_);
    return static_cast<int>(exchanged_.size());
  }
  // When each of Queries() arrived (over UDP as the kernel stamped it).
  std::vector<std::chrono::steady_clock::time_point> Arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

  // The answer to q: the question echoed, the records given.
  static Msg Reply(const Msg& q, std::vector<RR> answer, int rcode = RcodeSuccess) {
    Msg r;
    r.Id = q.Id;
    r.Response = true;
    r.RecursionDesired = q.RecursionDesired;
    r.RecursionAvailable = true;
    r.Rcode = rcode;
    r.Question = q.Question;
    r.Answer = std::move(answer);
    return r;
  }
  static RR A(const std::string& name, const std::string& ip, std::uint32_t ttl = 60) {
    RR rr;
    rr.Name = name;
    rr.Type = netip::Addr::MustParse(ip).Is4() ? TypeA : TypeAAAA;
    rr.Ttl = ttl;
    rr.Addr = netip::Addr::MustParse(ip);
    return rr;
  }

 private:
  // from: the UDP sender's port; 0 over TCP, where nothing is sent again.
  std::vector<std::string> handle(const std::string& wire, bool tcp, std::uint16_t from = 0,
                                  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    auto q = Msg::Unpack(wire);
    if (!q) return {};
    {
      std::lock_guard lk(mu_);
      queries_.emplace_back(*q, tcp);
      arrivals_.push_back(at);
      if (tcp || sent_.insert(std::to_string(from) + ':' + wire).second) exchanged_.emplace_back(*q, tcp);
    }
    return handler_(*q, tcp);
  }

  void serveUdp() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      auto n = ::recvmsg(udp_, &mh, 0);
      if (n <= 0) continue;
      const socklen_t len = mh.msg_namelen;
      auto at = std::chrono::steady_clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const std::chrono::system_clock::time_point stamp(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        at -= std::max<std::chrono::system_clock::duration>(std::chrono::system_clock::now() - stamp, {});
      }
      const std::string wire(buf.data(), static_cast<std::size_t>(n));
      auto replies = handle(wire, false, ntohs(from.sin_port), at);
      std::chrono::milliseconds delay{0};
      if (auto q = Msg::Unpack(wire); q && !q->Question.empty()) {
        std::lock_guard lk(mu_);
        if (auto it = delays_.find(q->Question[0].Qtype); it != delays_.end()) delay = it->second;
      }
      auto send = [this, from, len, replies] {
        for (const auto& out : replies)
          ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
      };
      if (delay.count() > 0) {
        late_.emplace_back([send, delay] {
          std::this_thread::sleep_for(delay);
          send();
        });
      } else {
        send();
      }
    }
  }

  static bool readFull(int fd, char* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      auto r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void serveTcp() {
    while (!stop_) {
      pollfd p{tcp_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) continue;
      // One connection at a time is enough for these tests.
      unsigned char len[2];
      while (!stop_ && readFull(c, reinterpret_cast<char*>(len), 2)) {
        std::string wire((len[0] << 8) | len[1], '\0');
        if (!readFull(c, wire.data(), wire.size())) break;
        for (const auto& out : handle(wire, true)) {
          std::string framed;
          framed.push_back(static_cast<char>(out.size() >> 8));
          framed.push_back(static_cast<char>(out.size()));
          framed += out;
          (void)!::write(c, framed.data(), framed.size());
        }
      }
      ::close(c);
    }
  }

  Handler handler_;
  int udp_ = -1, tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Msg, bool>> queries_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::set<std::string> sent_;  // UDP queries by sender port and bytes
  std::vector<std::pair<Msg, bool>> exchanged_;
  std::map<std::uint16_t, std::chrono::milliseconds> delays_;
  std::vector<std::thread> late_;  // touched by the UDP thread only, joined after it
  std::thread udpThread_, tcpThread_;
};

// A loopback port below the ephemeral range (where the client sockets of
// other tests, and their TIME_WAIT remains, would hold it for TCP) that was
// free for UDP and TCP a moment ago, claimed as every test port is so that
// no other test's listener takes it meanwhile; 0 when none is found.
inline std::uint16_t DualFreePort() { return kalvento::testing::FreeTcpUdpPort(); }

inline std::string Packed(const Msg& m) {
  auto w = m.Pack();
  EXPECT_TRUE(w) << (w ? "" : w.error().text());
  return w ? *w : std::string();
}

}  // namespace drovane::dns::testing
