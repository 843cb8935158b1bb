#pragma once

// The benches' client side on blocking sockets: short SOCKS5 (or plain)
// exchanges with an HTTP origin from client threads, curl downloads through
// a SOCKS5 proxy, and medians.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "peer.h"

namespace kalvento::bench {

namespace kt = kalvento::testing;

inline int connectTo(std::uint16_t port, const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool readN(int fd, char* b, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT through the proxy to the origin on 127.0.0.1, left open
// with nothing sent; -1 on failure.
inline int openHeld(std::uint16_t proxy, std::uint16_t origin) {
  const int fd = connectTo(proxy);
  if (fd < 0) return -1;
  const unsigned char greet[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                         static_cast<unsigned char>(origin & 0xff)};
  char method[2], reply[10];
  if (::send(fd, greet, sizeof greet, MSG_NOSIGNAL) != 3 || !readN(fd, method, 2) || method[1] != 0 ||
      ::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req || !readN(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange: through the SOCKS5 proxy at proxy (0: straight to nginx).
inline bool exchange(std::uint16_t proxy, std::uint16_t origin, const char* host = "127.0.0.1") {
  const int fd = proxy ? connectTo(proxy) : connectTo(origin, host);
  if (fd < 0) return false;
  bool ok = true;
  if (proxy) {
    // Greeting, its answer, then the request (microsocks reads them one by one).
    const unsigned char greet[] = {5, 1, 0};
    unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                           static_cast<unsigned char>(origin & 0xff)};
    ::inet_pton(AF_INET, host, req + 4);
    char method[2];
    ok = ::send(fd, greet, sizeof greet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof greet) &&
         readN(fd, method, sizeof method) && method[1] == 0;
    ok = ok && ::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
    char reply[10];
    ok = ok && readN(fd, reply, sizeof reply) && reply[1] == 0;
  }
  static const std::string get = "GET /small.txt HTTP/1.0\r\n\r\n";
  ok = ok && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  std::size_t got = 0;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return ok && got > 0;
}

// Connections per second of `count` exchanges from `threads` client threads.
inline double rate(std::uint16_t proxy, std::uint16_t origin, int count, int threads, const char* host = "127.0.0.1") {
  std::atomic<int> next{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < count)
        if (!exchange(proxy, origin, host)) failed.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() > 0) std::fprintf(stderr, "  %d of %d exchanges failed\n", failed.load(), count);
  return (count - failed.load()) / secs;
}

// Bytes per second of one curl download (negative on failure).
inline double download(std::uint16_t proxy, std::uint16_t origin, const char* host = "127.0.0.1") {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "--max-time", "120",
                                   "-w", "%{speed_download}"};
  if (proxy) {
    argv.push_back("--socks5");
    argv.push_back(fmt::format("127.0.0.1:{}", proxy));
  }
  argv.push_back(fmt::format("http://{}:{}/big.bin", host, origin));
  auto r = kt::Run(argv);
  if (!r.ok()) {
    std::fprintf(stderr, "curl failed: %s\n", r.output.c_str());
    return -1;
  }
  return std::stod(r.output);
}

}  // namespace kalvento::bench
