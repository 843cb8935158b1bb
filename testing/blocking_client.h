#pragma once

// Test support: a blocking TCP client on IPv4 loopback, for tests that
// script a proxy client byte by byte from the test's own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kalvento::testing {

class BlockingClient {
 public:
  // Connects to 127.0.0.1:port, from the address from when given; a read
  // waits at most timeout_s seconds.
  explicit BlockingClient(std::uint16_t port, const char* from = nullptr, int timeout_s = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~BlockingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlockingClient(BlockingClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  BlockingClient& operator=(BlockingClient&&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // True when all of s went out.
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Up to the end of one response head.
  std::string ReadHead() {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) head.push_back(ch);
    return head;
  }
  // n bytes, fewer when the connection ends or a read times out.
  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the server closes without sending anything (a reset too: it
  // closes with our request unread).
  bool ClosedSilently() {
    char ch;
    const ssize_t r = ::recv(fd_, &ch, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // True when the server ends the connection (an end or a reset) after
  // whatever it still has to say.
  bool Ended() {
    char b[512];
    for (;;) {
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r > 0) continue;
      return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace kalvento::testing
