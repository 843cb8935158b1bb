// TCP Fast Open: the connection is made by its first Write, whose bytes ride
// in the SYN when the server has given us a cookie before.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/relay/early.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"
#include "component/dialer/internal.h"
#include "context/guard.h"

namespace drovane::dialer::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kTfoDialTimeout{5};

Error pendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Error::FromErrno(errno);
  return err ? Error::FromErrno(err) : Error();
}

// Connects with the payload's first bytes in the SYN and waits until the
// connection is established. *sent tells how much of the payload went out.
Task<Result<std::shared_ptr<net::TcpConn>>> dialWithPayload(const SocketDialer& d, std::string network,
                                                           netip::AddrPort to, std::span<const std::uint8_t> payload,
                                                           std::size_t* sent) {
  auto fail = [&](const Error& why) { return Fail(Errorf("dial {} {}: {}", network, to.String(), why)); };
  const auto ex = co_await asio::this_coro::executor;
  const bool v4 = to.Addr().Is4();
  auto fd = openSocket(v4 ? AF_INET : AF_INET6, false, d.MultipathTCP);
  if (!fd) co_return fail(fd.error());
  const auto ep = netip::ToTcpEndpoint(to);
  asio::ip::tcp::socket sock(ex);
  error_code ec;
  if (sock.assign(ep.protocol(), *fd, ec); ec) {
    ::close(*fd);
    co_return fail(Error::FromCode(ec));
  }
  if (d.Control) {
    if (auto s = d.Control(v4 ? "tcp4" : "tcp6", to.String(), *fd); !s) co_return fail(s.error());
  }
  // With nothing to send there is nothing to carry in the SYN.
  const bool fastOpen = !payload.empty();
  if (fastOpen) {
    const int one = 1;
    if (::setsockopt(*fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0) {
      co_return fail(Error::FromErrno(errno));
    }
  }
  if (sock.native_non_blocking(true, ec); ec) co_return fail(Error::FromCode(ec));
  // With Fast Open the connect only records the destination; the SYN leaves
  // with the first send.
  auto [cec] = co_await sock.async_connect(ep, kAwaitTuple);
  if (cec) co_return fail(Error::FromCode(cec));
  *sent = 0;
  if (fastOpen) {
    while (true) {
      const ssize_t n = ::send(*fd, payload.data(), payload.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        *sent = static_cast<std::size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      // No cookie yet: a plain SYN went out (asking for one) and nothing of
      // the payload; it is sent once the connection is up.
      if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK && errno != EALREADY) {
        co_return fail(Error::FromErrno(errno));
      }
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kAwaitTuple);
      if (wec) co_return fail(Error::FromCode(wec));
      if (auto e = pendingError(*fd)) co_return fail(e);
    }
  }
  // Established (or failed): writable once the handshake is over.
  auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kAwaitTuple);
  if (wec) co_return fail(Error::FromCode(wec));
  if (auto e = pendingError(*fd)) co_return fail(e);
  (void)keepalive::ApplyKeepAlive(*fd, d.KeepAlive, /*fresh=*/true);
  co_return std::make_shared<net::TcpConn>(std::move(sock), ep);
}

class tfoConn final : public net::Conn, public net::EarlyConn {
 public:
  tfoConn(const Executor& ex, SocketDialer dialer, std::string network, netip::AddrPort to)
      : ex_(ex),
        dialer_(std::move(dialer)),
        network_(std::move(network)),
        to_(std::move(to)),
        ctx_(Context::WithTimeout(Context::Background(), kTfoDialTimeout, ex)),
        dialed_ctx_(Context::WithCancel(ctx_)) {}

  ~tfoConn() override {
    ctx_->Cancel();
    if (auto c = conn()) (void)c->Close();
  }

  Executor executor() const override { return ex_; }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (closed_.load()) co_return net::IoResult{0, net::deadline::kClosedPipe};
    if (!dialed_.load()) {
      // Done at the dial, at Close, or when the dial's time is up.
      co_await dialed_ctx_->Wait();
      if (closed_.load()) co_return net::IoResult{0, net::deadline::kClosedPipe};
      if (!dialed_.load()) co_return net::IoResult{0, kUnexpectedEOF};
    }
    co_return co_await conn_->Read(p);
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (closed_.load()) co_return net::IoResult{0, net::deadline::kClosedPipe};
    if (dialed_.load()) co_return co_await conn_->Write(p);
    std::size_t sent = 0;
    auto dial = dialWithPayload(dialer_, network_, to_, p, &sent);
    auto c = co_await guard(ctx_, std::move(dial));
    if (!c) {
      hooks_.CountWritten(0, c.error());
      co_return net::IoResult{0, c.error()};
    }
    // Stored before the signal: readers use it once they see dialed_. The
    // socket connection runs the hooks from now on.
    conn_ = *c;
    conn_->Hooks().TakeFrom(hooks_);
    dialed_.store(true);
    dialed_ctx_->Cancel();
    if (closed_.load()) {
      (void)conn_->Close();
      co_return net::IoResult{0, net::deadline::kClosedPipe};
    }
    if (sent < p.size()) {
      // The socket's write reports the first write; the bytes that left
      // with the dial are counted after it.
      auto rest = co_await conn_->Write(p.subspan(sent));
      conn_->Hooks().CountWritten(sent);
      co_return net::IoResult{sent + rest.n, rest.err};
    }
    conn_->Hooks().CountWritten(sent);
    co_return net::IoResult{p.size(), {}};
  }

  Status Close() override {
    closed_.store(true);
    ctx_->Cancel();
    if (auto c = conn()) return c->Close();
    hooks_.RunClose();
    return {};
  }

  Status CloseWrite() override {
    if (auto c = conn()) return c->CloseWrite();
    return Conn::CloseWrite();
  }

  net::AddrPtr LocalAddr() const override {
    if (auto c = conn()) return c->LocalAddr();
    return std::make_shared<netip::TCPAddr>();
  }
  net::AddrPtr RemoteAddr() const override {
    if (auto c = conn()) return c->RemoteAddr();
    return std::make_shared<netip::TCPAddr>();
  }

  Status SetDeadline(net::Deadline t) override {
    auto c = conn();
    if (!c) return {};
    auto r = c->SetReadDeadline(t);
    auto w = c->SetWriteDeadline(t);
    return r ? w : r;
  }
  Status SetReadDeadline(net::Deadline t) override {
    if (auto c = conn()) return c->SetReadDeadline(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    if (auto c = conn()) return c->SetWriteDeadline(t);
    return {};
  }

  bool NeedHandshake() override { return !dialed_.load(); }
  // A read waiting for the dial sees no deadline set before it: emulated
  // deadlines stand over this connection.
  bool CancelSafe() const override { return false; }
  std::shared_ptr<net::Conn> Upstream() const override { return conn(); }
  bool ReaderReplaceable() const override { return dialed_.load(); }
  bool WriterReplaceable() const override { return dialed_.load(); }

 private:
  // The real connection once dialed, else null.
  std::shared_ptr<net::Conn> conn() const {
    if (!dialed_.load()) return nullptr;
    return conn_;
  }

  Executor ex_;
  SocketDialer dialer_;
  std::string network_;
  netip::AddrPort to_;
  Context::Ptr ctx_;
  Context::Ptr dialed_ctx_;
  std::shared_ptr<net::Conn> conn_;
  std::atomic<bool> dialed_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

net::ConnPtr newTfoConn(const Executor& ex, SocketDialer dialer, std::string network, netip::AddrPort to) {
  return std::make_shared<tfoConn>(ex, std::move(dialer), std::move(network), std::move(to));
}

}  // namespace drovane::dialer::detail
