#pragma once

// Test support: a SOCKS5 UDP association on IPv4 loopback, scripted from
// the test's own thread, and the DNS query the end-to-end tests send
// through it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kalvento::testing {

// A DNS query for name's TXT record with room for a 4,096-byte answer.
inline std::vector<std::uint8_t> TxtQuery(const std::string& name, std::uint16_t id, std::uint8_t type = 16) {
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0,
                              0, 0, 0, 1};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, type, 0, 1});
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  return q;
}

// A SOCKS5 UDP ASSOCIATE: its TCP control connection and a UDP socket,
// with the relay's address; both descriptors close with it.
struct Socks5Association {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in relay{};
  Socks5Association() = default;
  Socks5Association(const Socks5Association&) = delete;
  Socks5Association& operator=(const Socks5Association&) = delete;
  ~Socks5Association() {
    ::close(tcp);
    ::close(udp);
  }

  // Empty once associated; else the step that failed.
  std::string Open(std::uint16_t socks) {
    timeval tv{4, 0};
    ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(socks);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect";
    const std::uint8_t hello[] = {5, 1, 0};
    std::uint8_t reply[10];
    if (::write(tcp, hello, 3) != 3 || ::read(tcp, reply, 2) != 2 || reply[1] != 0) return "greeting";
    const std::uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(tcp, assoc, 10) != 10) return "associate";
    std::size_t got = 0;
    while (got < 10) {
      auto n = ::read(tcp, reply + got, 10 - got);
      if (n <= 0) return "associate";
      got += static_cast<std::size_t>(n);
    }
    if (reply[1] != 0 || reply[3] != 1) return "associate";
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return "";
  }

  // payload to 127.0.0.1:port, with the SOCKS5 UDP header before it.
  static std::vector<std::uint8_t> To(std::uint16_t port, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                static_cast<std::uint8_t>(port)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
};

// One UDP exchange through a SOCKS5 server's UDP ASSOCIATE: the answer's
// DNS payload, or empty.
inline std::vector<std::uint8_t> Socks5Udp(std::uint16_t socks, std::uint16_t dns, const std::vector<std::uint8_t>& query,
                                    std::string& why) {
  std::vector<std::uint8_t> out;
  Socks5Association a;
  why = a.Open(socks);
  if (!why.empty()) return out;
  const auto dgram = Socks5Association::To(dns, query);
  std::vector<std::uint8_t> buf(65536);
  why = "no answer";
  // As dig does: three tries, a few seconds each.
  ssize_t n = -1;
  for (int attempt = 0; attempt < 3 && n <= 0; ++attempt) {
    if (::sendto(a.udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&a.relay), sizeof a.relay) < 0)
      return out;
    n = ::recv(a.udp, buf.data(), buf.size(), 0);
  }
  if (n > 4) {
    // RSV, FRAG, then the source address in its SOCKS form.
    const std::size_t head = buf[3] == 1 ? 10 : buf[3] == 4 ? 22 : 7 + buf[4];
    why = fmt::format("answer of {} bytes, address type {}", n, buf[3]);
    if (static_cast<std::size_t>(n) > head) {
      why.clear();
      out.assign(buf.begin() + static_cast<std::ptrdiff_t>(head), buf.begin() + n);
    }
  }
  return out;
}

}  // namespace kalvento::testing
