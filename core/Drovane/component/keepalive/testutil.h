#pragma once

// Loopback sockets and two observers of their keep-alive state: getsockopt,
// and `ss` as an independent look from outside the process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/peer.h"

namespace drovane::keepalive::testing {

// A connected pair on 127.0.0.1; the descriptors are closed with it.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;

  // listener_keepalive sets SO_KEEPALIVE on the listening socket first.
  explicit LoopbackPair(bool listener_keepalive = false) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listener_keepalive) ::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "listen on loopback failed";
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "connect to loopback failed";
      return;
    }
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) ADD_FAILURE() << "accept failed";
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

inline int LocalPort(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return -1;
  return ntohs(at.sin_port);
}

inline int PeerPort(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return -1;
  return ntohs(at.sin_port);
}

inline int GetInt(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, option, &v, &len) != 0) return -1;
  return v;
}

// What the socket carries: SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT.
struct KeepAliveState {
  int on, idle, interval, count;
  friend bool operator==(const KeepAliveState&, const KeepAliveState&) = default;
};

inline KeepAliveState StateOf(int fd) {
  return {GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

inline void PrintTo(const KeepAliveState& s, std::ostream* os) {
  *os << fmt::format("{{on {}, idle {}, interval {}, count {}}}", s.on, s.idle, s.interval, s.count);
}

// True when ss is installed; without it the checks that read ss are left
// out, except under CI, where its absence fails the test.
inline bool HaveSs() {
  if (kalvento::testing::HaveProgram("ss")) return true;
  if (kalvento::testing::InCi()) ADD_FAILURE() << "ss is not installed (required under CI=true)";
  return false;
}

// The `ss -tnoi` line of this established loopback socket; empty when ss
// does not list it. Both ports are matched: another process's connection to
// another server may share the local port.
inline std::string SsLine(int fd) {
  auto cmd = fmt::format("ss -tnoiH state established '( sport = :{} and dport = :{} )' 2>/dev/null",
                         LocalPort(fd), PeerPort(fd));
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Whole seconds left on the keep-alive timer that ss shows
// ("timer:(keepalive,14sec,0)", "1min39sec", "66min", "500ms"); none when ss
// shows no keep-alive timer.
inline std::optional<int> SsKeepAliveSeconds(const std::string& line) {
  static const std::regex timer(R"(timer:\(keepalive,([0-9a-z]+),\d+\))");
  static const std::regex part(R"((\d+)(min|sec|ms))");
  std::smatch m;
  if (!std::regex_search(line, m, timer)) return std::nullopt;
  const std::string left = m[1].str();
  int secs = 0;
  for (auto it = std::sregex_iterator(left.begin(), left.end(), part); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[1].str());
    if ((*it)[2] == "min") secs += n * 60;
    if ((*it)[2] == "sec") secs += n;
  }
  return secs;
}

}  // namespace drovane::keepalive::testing
