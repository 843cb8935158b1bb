#pragma once

// Helpers shared by this package's tests: loopback TCP pairs and small
// connection layers that stand for the wrappers the copy routine must see
// through.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/net/relay/early.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "testing/task.h"

namespace drovane::net::relay::testing {

using namespace std::chrono_literals;

using kalvento::testing::RunOn;

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline boost::asio::ip::tcp::endpoint loopback(std::uint16_t port = 0) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

inline std::uint16_t port_of(const AddrPtr& a) { return static_cast<const netip::IPNetAddr&>(*a).Port(); }

// A connected pair of TCP connections on loopback, both on ex.
struct Pair {
  std::shared_ptr<TcpConn> client, server;
};

inline Pair tcp_pair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<Pair> {
    auto l = ListenTcp(ex, loopback());
    EXPECT_TRUE(l);
    auto c = co_await DialTcp(ex, loopback(port_of((*l)->Addr())));
    EXPECT_TRUE(c);
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    co_return Pair{*c, std::static_pointer_cast<TcpConn>(*s)};
  });
}

// Reads until the end of the stream (or an error); the bytes and the error.
inline Task<std::pair<std::string, Error>> read_all(ConnPtr c) {
  std::string out;
  std::uint8_t b[16384];
  for (;;) {
    auto r = co_await c->Read(b);
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) co_return std::pair{out, r.err.is(kEOF) ? Error{} : r.err};
  }
}

// A layer that forwards everything. Whether reads and writes may bypass it
// is chosen; it counts the reads and writes that did go through it.
class Passthrough : public Conn {
 public:
  Passthrough(ConnPtr inner, bool reader_replaceable, bool writer_replaceable)
      : inner_(std::move(inner)), rr_(reader_replaceable), wr_(writer_replaceable) {}

  Executor executor() const override { return inner_->executor(); }
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    reads++;
    co_return co_await inner_->Read(p);
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    writes++;
    co_return co_await inner_->Write(p);
  }
  Status Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return rr_; }
  bool WriterReplaceable() const override { return wr_; }

  std::atomic<int> reads{0}, writes{0};

 protected:
  ConnPtr inner_;
  bool rr_, wr_;
};

// A layer that hides what it wraps (no Upstream) and cannot half-close.
class Opaque final : public Passthrough {
 public:
  explicit Opaque(ConnPtr inner) : Passthrough(std::move(inner), false, false) {}
  ConnPtr Upstream() const override { return nullptr; }
};

// Bytes that arrived before the connection object: handed over once by
// ReadCached; the layer may be bypassed once they are gone.
class Cached final : public Passthrough {
 public:
  Cached(ConnPtr inner, std::string data) : Passthrough(std::move(inner), false, true), data_(std::move(data)) {}
  std::optional<buf::Buffer> ReadCached() override {
    if (data_.empty()) return std::nullopt;
    auto b = buf::Buffer::New(data_.size());
    (void)b.WriteString(data_);
    data_.clear();
    return b;
  }
  bool ReaderReplaceable() const override { return data_.empty(); }

 private:
  std::string data_;
};

// An early connection: its handshake header goes out with its first write;
// until then writes may not bypass it.
class Early final : public Passthrough, public EarlyConn {
 public:
  Early(ConnPtr inner, std::string header) : Passthrough(std::move(inner), true, false), header_(std::move(header)) {}
  bool NeedHandshake() override { return !sent_; }
  bool WriterReplaceable() const override { return sent_; }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    writes++;
    if (!sent_) {
      std::string first = header_ + std::string(reinterpret_cast<const char*>(p.data()), p.size());
      auto r = co_await inner_->Write(bytes(first));
      sent_ = !r.err;
      co_return IoResult{r.n >= header_.size() ? r.n - header_.size() : 0, r.err};
    }
    co_return co_await inner_->Write(p);
  }

 private:
  std::string header_;
  bool sent_ = false;
};

// A layer whose reads fail once the given number of bytes went through.
class FailAfter final : public Passthrough {
 public:
  FailAfter(ConnPtr inner, std::size_t limit, Error err)
      : Passthrough(std::move(inner), false, true), left_(limit), err_(std::move(err)) {}
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    if (left_ == 0) co_return IoResult{0, err_};
    auto r = co_await inner_->Read(p.subspan(0, std::min(p.size(), left_)));
    left_ -= r.n;
    co_return r;
  }

 private:
  std::size_t left_;
  Error err_;
};

// A blocking client socket of the test thread, closed on destruction.
struct Client {
  int fd = -1;
  Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Connect(std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  }
  void Send(std::string_view s) const { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void ShutdownWrite() const { ::shutdown(fd, SHUT_WR); }
  // What arrives until the peer's end (or the 5 s receive time-out, -1).
  std::pair<std::string, int> ReadToEnd() const {
    std::string out;
    char b[256];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n == 0) return {out, 0};
      if (n < 0) return {out, errno == ECONNRESET ? 0 : -1};
      out.append(b, static_cast<std::size_t>(n));
    }
  }
  std::uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

}  // namespace drovane::net::relay::testing
