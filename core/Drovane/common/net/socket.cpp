#include "common/net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include "common/net/addr.h"
#include "common/net/drained_wait.h"
#include "platform/quic/udp_segment.h"

namespace drovane::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// Starts an operation whose cancellation slot is the given signal, and
// forwards the awaiting coroutine's own cancellation to that signal, so that
// both a deadline and an enclosing race (with_timeout, guard) can cancel it.
template <typename Signature, typename Initiate>
auto with_signal(asio::cancellation_signal& sig, Initiate init) {
  return asio::async_initiate<decltype(kAwaitTuple), Signature>(
      [&sig](auto handler, Initiate init) mutable {
        auto outer = asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) outer.assign([&sig](asio::cancellation_type t) { sig.emit(t); });
        auto hex = asio::get_associated_executor(handler);
        std::move(init)(asio::bind_cancellation_slot(
            sig.slot(), asio::bind_executor(hex, [outer, h = std::move(handler)](auto... args) mutable {
              if (outer.is_connected()) outer.clear();
              std::move(h)(std::move(args)...);
            })));
      },
      kAwaitTuple, std::move(init));
}

}  // namespace

namespace detail {

void DirectionDeadline::rearm(std::weak_ptr<void> owner) {
  if (timer_) timer_->cancel();
  auto t = load();
  if (t == kNoDeadline) return;
  if (t <= Clock::now()) {
    fire();
    return;
  }
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex_);
  timer_->expires_at(t);
  timer_->async_wait([this, owner = std::move(owner)](const error_code& ec) {
    auto alive = owner.lock();
    // A completion queued before a later rearm must not fire the new deadline.
    if (alive && !ec && expired()) fire();
  });
}

void DirectionDeadline::fire() {
  if (!pending_) return;
  fired_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

namespace {

// The error of a socket operation that ended with ec. An aborted operation
// was closed, timed out or cancelled by its caller, in that order.
Error socket_error(const error_code& ec, bool closed, const detail::DirectionDeadline& d) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    if (closed) return kClosed;
    if (d.fired() || d.expired()) return kTimeout;
    return kCanceled;
  }
  if (ec == asio::error::eof) return kEOF;
  return Error::FromCode(ec);
}

// Stores a deadline and lets the socket's executor follow it.
template <typename Self>
Status set_socket_deadline(Self& self, bool closed, detail::DirectionDeadline& d, Deadline t) {
  if (closed) return Fail(kClosed);
  d.store(t);
  asio::dispatch(self.executor(), [owner = self.shared_from_this(), &d] { d.rearm(owner); });
  return {};
}

// Closes the socket on its executor (at once when we are on it); idempotent.
template <typename Self, typename Socket>
Status close_socket(Self& self, std::atomic<bool>& closed, Socket& socket) {
  if (closed.exchange(true)) return {};
  asio::dispatch(self.executor(), [owner = self.shared_from_this(), &socket] {
    error_code ec;
    socket.close(ec);
  });
  return {};
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : ex_(socket.get_executor()),
      io_ex_(ex_.target<asio::io_context::executor_type>()),
      socket_(std::move(socket)),
      read_dl_(ex_),
      write_dl_(ex_) {}

TcpConn::TcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : ex_(socket.get_executor()),
      io_ex_(ex_.target<asio::io_context::executor_type>()),
      socket_(std::move(socket)),
      remote_(TcpAddrFromEndpoint(remote)),
      remote_read_(true),
      read_dl_(ex_),
      write_dl_(ex_) {}

TcpConn::TcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, AddrPtr local)
    : TcpConn(std::move(socket), remote) {
  local_ = std::move(local);
  local_read_ = local_ != nullptr;
}

AddrPtr TcpConn::LocalAddr() const {
  std::lock_guard lock(addr_mu_);
  if (!local_read_ && socket_.is_open()) {
    local_read_ = true;
    error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = TcpAddrFromEndpoint(l);
  }
  return local_;
}

AddrPtr TcpConn::RemoteAddr() const {
  std::lock_guard lock(addr_mu_);
  if (!remote_read_ && socket_.is_open()) {
    remote_read_ = true;
    error_code ec;
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = TcpAddrFromEndpoint(r);
  }
  return remote_;
}

TcpConn::~TcpConn() {
  // Dropped unclosed, the socket closes here: that is the close observers wait for.
  hooks_.RunClose();
  error_code ec;
  socket_.close(ec);
}

int TcpConn::NativeHandle() const { return const_cast<asio::ip::tcp::socket&>(socket_).native_handle(); }

// About the cost of one pass through the scheduler per budget spread over
// the operations it spares; a thread is held for at most a few hundred
// microseconds before its other connections get their turn.
const int TcpConn::kImmediateOps = 16;
const std::size_t TcpConn::kImmediateBytes = std::size_t{1} << 20;

bool TcpConn::ImmediateRun::due() const noexcept { return ops >= kImmediateOps || bytes >= kImmediateBytes; }

bool TcpConn::direct() const noexcept { return io_ex_ && io_ex_->running_in_this_thread() && socket_.is_open(); }

Task<Error> TcpConn::yield_turn(detail::DirectionDeadline& d) {
  co_await asio::post(ex_, asio::use_awaitable_t<Executor>{});
  if (closed_.load()) co_return kClosed;
  if (d.expired()) co_return kTimeout;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return kCanceled;
  co_return Error{};
}

namespace {

// Sends p from done on as far as the socket takes it at once: 0 once all
// of it went out, EAGAIN when the socket has no room, else the failure.
int send_now(int fd, std::span<const std::uint8_t> p, std::size_t& done) {
  while (done < p.size()) {
    const ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    return e == EWOULDBLOCK ? EAGAIN : e;
  }
  return 0;
}

}  // namespace

// On the connection's own thread the system call comes first and the reactor
// is asked only when it would block: a read or write that can complete at
// once then costs no post, no suspension and no poll of the reactor.
Task<IoResult> TcpConn::Read(std::span<std::uint8_t> p) {
  if (closed_.load()) co_return IoResult{0, kClosed};
  if (p.empty()) co_return IoResult{};
  if (read_dl_.expired()) co_return IoResult{0, kTimeout};
  if (!direct()) co_return co_await read_waiting(p);
  if (read_run_.due()) {
    read_run_ = {};
    // (A co_await in an if's condition miscompiles under g++ 12.)
    Error err = co_await yield_turn(read_dl_);
    if (err) co_return IoResult{0, std::move(err)};
    if (!direct()) co_return co_await read_waiting(p);
  }
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), p.data(), p.size(), MSG_DONTWAIT);
    if (n > 0) {
      read_run_.add(static_cast<std::size_t>(n));
      hooks_.CountRead(static_cast<std::size_t>(n));
      co_return IoResult{static_cast<std::size_t>(n), {}};
    }
    if (n == 0) co_return IoResult{0, kEOF};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK)
      co_return IoResult{0, socket_error(error_code(e, asio::error::get_system_category()), closed_.load(), read_dl_)};
    read_run_ = {};
    read_dl_.begin();
    // The recv found nothing, on the thread that runs the poller: the wait
    // needs no re-arming.
    auto [ec] = co_await with_signal<void(error_code)>(read_dl_.signal(), [this](auto&& h) {
      AsyncWaitDrained(socket_, asio::ip::tcp::socket::wait_read, std::move(h));
    });
    read_dl_.end();
    if (ec) co_return IoResult{0, socket_error(ec, closed_.load(), read_dl_)};
    // Readable, but a deadline, a close or the caller's cancellation that came
    // meanwhile ends the read before it takes any bytes.
    if (!socket_.is_open()) co_return IoResult{0, socket_error(asio::error::bad_descriptor, closed_.load(), read_dl_)};
    if (read_dl_.expired()) co_return IoResult{0, kTimeout};
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return IoResult{0, kCanceled};
    // The caller's executor resumed us; only the connection's own thread calls at once.
    if (!direct()) co_return co_await read_waiting(p);
  }
}

Task<bool> TcpConn::AwaitQueued(std::size_t least, Clock::duration within) {
  // Elsewhere the poller's wait would need re-arming, which costs what the
  // wait would save.
  if (least <= 1 || !direct() || read_dl_.expired()) co_return false;
  const int fd = socket_.native_handle();
  const int mark = static_cast<int>(std::min<std::size_t>(least, 1 << 30));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) co_return false;
  if (!queued_timer_) queued_timer_ = std::make_unique<asio::steady_timer>(ex_);
  const std::uint64_t wait = ++queued_waits_;
  queued_timer_->expires_after(within);
  queued_timer_->async_wait([this, owner = weak_from_this(), wait](const error_code& ec) {
    auto alive = owner.lock();
    if (alive && !ec && wait == queued_waits_) read_dl_.interrupt();
  });
  read_dl_.begin();
  // The caller's last read emptied the socket on this thread.
  (void)co_await with_signal<void(error_code)>(read_dl_.signal(), [this](auto&& h) {
    AsyncWaitDrained(socket_, asio::ip::tcp::socket::wait_read, std::move(h));
  });
  read_dl_.end();
  ++queued_waits_;
  queued_timer_->cancel();
  if (!socket_.is_open()) co_return false;
  // Every other wait of this socket wakes on one byte.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  // Asked, not inferred from the wake: the poller may report an edge of
  // bytes the caller's read already took.
  int queued = 0;
  co_return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// From another thread (or a socket that is not an io_context's) the read goes
// through Asio as a whole.
Task<IoResult> TcpConn::read_waiting(std::span<std::uint8_t> p) {
  read_dl_.begin();
  auto [ec, n] = co_await with_signal<void(error_code, std::size_t)>(read_dl_.signal(), [this, p](auto&& h) {
    socket_.async_read_some(asio::buffer(p.data(), p.size()), std::move(h));
  });
  read_dl_.end();
  if (n > 0) {
    hooks_.CountRead(n);
    co_return IoResult{n, {}};
  }
  co_return IoResult{0, socket_error(ec, closed_.load(), read_dl_)};
}

Task<IoResult> TcpConn::Write(std::span<const std::uint8_t> p) {
  auto r = co_await write_all(p);
  hooks_.CountWritten(r.n, r.err);
  co_return r;
}

Task<IoResult> TcpConn::write_all(std::span<const std::uint8_t> p) {
  if (closed_.load()) co_return IoResult{0, kClosed};
  if (write_dl_.expired()) co_return IoResult{0, kTimeout};
  if (!direct()) co_return co_await write_foreign(p);
  if (write_run_.due()) {
    write_run_ = {};
    // (A co_await in an if's condition miscompiles under g++ 12.)
    Error err = co_await yield_turn(write_dl_);
    if (err) co_return IoResult{0, std::move(err)};
    if (!direct()) co_return co_await write_foreign(p);
  }
  std::size_t done = 0;
  bool waited = false;
  while (done < p.size()) {
    const int e = send_now(socket_.native_handle(), p, done);
    if (e == 0) break;
    if (e != EAGAIN)
      co_return IoResult{done, socket_error(error_code(e, asio::error::get_system_category()), closed_.load(), write_dl_)};
    waited = true;
    write_dl_.begin();
    auto [ec] = co_await with_signal<void(error_code)>(write_dl_.signal(), [this](auto&& h) {
      AsyncWaitDrained(socket_, asio::ip::tcp::socket::wait_write, std::move(h));
    });
    write_dl_.end();
    if (ec) co_return IoResult{done, socket_error(ec, closed_.load(), write_dl_)};
    if (!socket_.is_open())
      co_return IoResult{done, socket_error(asio::error::bad_descriptor, closed_.load(), write_dl_)};
    if (write_dl_.expired()) co_return IoResult{done, kTimeout};
    if (!direct()) {
      auto rest = co_await write_waiting(p.subspan(done));
      co_return IoResult{done + rest.n, std::move(rest.err)};
    }
  }
  if (waited) {
    write_run_ = {};
  } else {
    write_run_.add(done);
  }
  co_return IoResult{done, {}};
}

// Another thread's bytes (a multiplexed session writes from its streams'
// threads) go out at once as far as the socket takes them, under the lock
// its close takes so that the descriptor is still this connection's. Asio
// would post even a write that completes at once to the connection's thread
// and from there back to the caller's: two thread wake-ups per write. It
// waits only for room.
Task<IoResult> TcpConn::write_foreign(std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  int failed = 0;
  {
    std::lock_guard lock(addr_mu_);
    failed = socket_.is_open() ? send_now(socket_.native_handle(), p, done) : EBADF;
    if (failed == EAGAIN) failed = 0;
  }
  if (failed)
    co_return IoResult{done, socket_error(error_code(failed, asio::error::get_system_category()), closed_.load(), write_dl_)};
  if (done == p.size()) co_return IoResult{done, {}};
  auto rest = co_await write_waiting(p.subspan(done));
  co_return IoResult{done + rest.n, std::move(rest.err)};
}

Task<IoResult> TcpConn::write_waiting(std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  do {
    if (closed_.load()) co_return IoResult{done, kClosed};
    if (write_dl_.expired()) co_return IoResult{done, kTimeout};
    write_dl_.begin();
    auto rest = p.subspan(done);
    auto [ec, n] = co_await with_signal<void(error_code, std::size_t)>(write_dl_.signal(), [this, rest](auto&& h) {
      socket_.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(h));
    });
    write_dl_.end();
    done += n;
    if (ec) co_return IoResult{done, socket_error(ec, closed_.load(), write_dl_)};
  } while (done < p.size());
  co_return IoResult{done, {}};
}

Status TcpConn::Close() {
  hooks_.RunClose();
  if (closed_.exchange(true)) return {};
  asio::dispatch(ex_, [owner = shared_from_this()] {
    std::lock_guard lock(owner->addr_mu_);
    error_code ec;
    owner->socket_.close(ec);
  });
  return {};
}

Status TcpConn::CloseWrite() {
  if (closed_.load()) return Fail(kClosed);
  asio::dispatch(ex_, [self = shared_from_this()] {
    error_code ec;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  });
  return {};
}

Status TcpConn::SetReadDeadline(Deadline t) { return set_socket_deadline(*this, closed_.load(), read_dl_, t); }

Status TcpConn::SetWriteDeadline(Deadline t) { return set_socket_deadline(*this, closed_.load(), write_dl_, t); }

// ---- UdpConn ----

asio::ip::udp::endpoint UdpConn::MapEndpoint(const asio::ip::udp::endpoint& to) const noexcept {
  if (!v6_ || !to.address().is_v4()) return to;
  return {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
}

asio::ip::udp::endpoint UnmapEndpoint(const asio::ip::udp::endpoint& from) noexcept {
  if (!from.address().is_v6() || !from.address().to_v6().is_v4_mapped()) return from;
  return {asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port()};
}

UdpConn::UdpConn(asio::ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)), read_dl_(ex_), write_dl_(ex_) {
  error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) {
    local_ = UdpAddrFromEndpoint(l);
    v6_ = l.address().is_v6();
  }
}

UdpConn::~UdpConn() {
  // As TcpConn: dropped unclosed, the close observers run here.
  hooks_.RunClose();
  error_code ec;
  socket_.close(ec);
}

int UdpConn::NativeHandle() const { return const_cast<asio::ip::udp::socket&>(socket_).native_handle(); }

Task<PacketResult> UdpConn::ReadFrom(std::span<std::uint8_t> p) {
  if (closed_.load()) co_return PacketResult{0, nullptr, kClosed};
  if (read_dl_.expired()) co_return PacketResult{0, nullptr, kTimeout};
  read_dl_.begin();
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await with_signal<void(error_code, std::size_t)>(read_dl_.signal(), [this, p, &from](auto&& h) {
    std::lock_guard lock(fd_mu_);
    socket_.async_receive_from(asio::buffer(p.data(), p.size()), from, std::move(h));
  });
  read_dl_.end();
  // A datagram longer than p arrives cut; the kernel reports that as an error
  // we do not pass on, as plain sockets do not.
  if (ec && ec != asio::error::message_size) co_return PacketResult{0, nullptr, socket_error(ec, closed_.load(), read_dl_)};
  hooks_.CountRead(n);
  co_return PacketResult{n, UdpAddrFromEndpoint(UnmapEndpoint(from)), {}};
}

Task<Status> UdpConn::WaitReadable() {
  if (closed_.load()) co_return Fail(kClosed);
  if (WithDescriptor([](int) { return 0; }) < 0) co_return Fail(Error::FromErrno(EINVAL));
  if (read_dl_.expired()) co_return Fail(kTimeout);
  read_dl_.begin();
  auto [ec] = co_await with_signal<void(error_code)>(read_dl_.signal(), [this](auto&& h) {
    std::lock_guard lock(fd_mu_);
    socket_.async_wait(asio::ip::udp::socket::wait_read, std::move(h));
  });
  read_dl_.end();
  if (ec) co_return Fail(socket_error(ec, closed_.load(), read_dl_));
  co_return Status{};
}

std::optional<IoResult> UdpConn::TryWriteTo(std::span<const std::uint8_t> p, const AddrPtr& addr) {
  // Every outcome reaches the hooks, the first one as the first write.
  IoResult r;
  if (closed_.load()) {
    r.err = kClosed;
  } else if (auto to = UdpEndpointFromAddr(addr); !to) {
    r.err = to.error();
  } else if (to = MapEndpoint(*to); write_dl_.expired()) {
    r.err = kTimeout;
  } else if (auto sent = trySendTo(p, *to); sent >= 0) {
    r.n = static_cast<std::size_t>(sent);
  } else if (sent != -EAGAIN) {
    r.err = socket_error(error_code(static_cast<int>(-sent), boost::system::system_category()), closed_.load(),
                         write_dl_);
  } else {
    return std::nullopt;
  }
  hooks_.CountWritten(r.n, r.err);
  return r;
}

Task<IoResult> UdpConn::WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) {
  if (auto now = TryWriteTo(p, addr)) co_return std::move(*now);
  IoResult r;
  auto to = UdpEndpointFromAddr(addr);
  if (!to) {
    r.err = to.error();
  } else {
    to = MapEndpoint(*to);
    write_dl_.begin();
    async_writes_.fetch_add(1);
    auto [ec, n] = co_await with_signal<void(error_code, std::size_t)>(write_dl_.signal(), [this, p, &to](auto&& h) {
      std::lock_guard lock(fd_mu_);
      socket_.async_send_to(asio::buffer(p.data(), p.size()), *to, std::move(h));
    });
    async_writes_.fetch_sub(1);
    write_dl_.end();
    if (ec) {
      r.err = socket_error(ec, closed_.load(), write_dl_);
    } else {
      r.n = n;
    }
  }
  hooks_.CountWritten(r.n, r.err);
  co_return r;
}

std::size_t UdpConn::TryWriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, const AddrPtr& addr) {
  constexpr std::size_t kMaxCall = 32;
  std::size_t i = 0;
  auto to = UdpEndpointFromAddr(addr);
  if (!to || closed_.load() || write_dl_.expired()) return 0;
  const auto ep = MapEndpoint(*to);
  std::array<mmsghdr, kMaxCall> msgs;
  std::array<iovec, kMaxSegmentedCall> iov;
  std::array<std::size_t, kMaxCall> count;
  alignas(cmsghdr) std::uint8_t ctrl[kMaxCall][platform::quic::kSegmentControlSize];
  // Behind a waiting asynchronous send every datagram waits its turn there.
  while (i < payloads.size() && async_writes_.load() == 0) {
    std::unique_lock lock(fd_mu_);
    if (!socket_.is_open()) break;
    const std::size_t segment_limit = segment_limit_.load(std::memory_order_relaxed);
    // Each message: one datagram, or a run of one size (a shorter last) the
    // kernel cuts into datagrams (UDP GSO): one pass through the stack and
    // one wake of the receiver for the run, where a datagram each costs
    // both.
    std::size_t m = 0, used = 0, at = i;
    while (at < payloads.size() && m < kMaxCall && used < iov.size()) {
      const std::size_t size = payloads[at].size();
      std::size_t n = 1;
      if (size > 0 && size < segment_limit) {
        std::size_t bytes = size;
        while (at + n < payloads.size() && n < kMaxSegments && used + n < iov.size()) {
          const std::size_t next = payloads[at + n].size();
          if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
          bytes += next;
          ++n;
          if (next < size) break;
        }
      }
      for (std::size_t k = 0; k < n; ++k) {
        const auto& p = payloads[at + k];
        iov[used + k] = {const_cast<std::uint8_t*>(p.data()), p.size()};
      }
      msgs[m] = {};
      msgs[m].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(ep.data()));
      msgs[m].msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
      msgs[m].msg_hdr.msg_iov = &iov[used];
      msgs[m].msg_hdr.msg_iovlen = n;
      if (n > 1) platform::quic::SetSegmentSize(msgs[m].msg_hdr, ctrl[m], static_cast<std::uint16_t>(size));
      count[m++] = n;
      used += n;
      at += n;
    }
    const int n =
        ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int err = errno;
    lock.unlock();
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && count[0] > 1 && (err == EINVAL || err == EIO || err == EOPNOTSUPP || err == EMSGSIZE)) {
      // The route cannot cut runs of this size (a segment over its MTU:
      // EINVAL, EMSGSIZE) or any run (no checksum offload: EIO, EOPNOTSUPP):
      // from here on those go a datagram each.
      const bool none = err == EIO || err == EOPNOTSUPP;
      const std::size_t size = none ? 0 : payloads[i].size();
      std::size_t limit = segment_limit_.load(std::memory_order_relaxed);
      while (size < limit && !segment_limit_.compare_exchange_weak(limit, size, std::memory_order_relaxed)) {
      }
      continue;
    }
    // A refusal (no room, or an error for the first one): the caller's.
    if (n <= 0) break;
    for (int j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < count[static_cast<std::size_t>(j)]; ++k) hooks_.CountWritten(payloads[i + k].size());
      i += count[static_cast<std::size_t>(j)];
    }
  }
  return i;
}

Task<IoResult> UdpConn::WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr) {
  IoResult out;
  // From the first one refused, WriteTo takes each and reports it.
  std::size_t i = TryWriteBatchTo(payloads, addr);
  out.n = i;
  for (; i < payloads.size(); ++i) {
    auto w = co_await WriteTo(payloads[i], addr);
    if (w.err) {
      out.err = std::move(w.err);
    } else {
      ++out.n;
    }
  }
  co_return out;
}

std::ptrdiff_t UdpConn::trySendTo(std::span<const std::uint8_t> p, const asio::ip::udp::endpoint& to) {
  // Behind a waiting asynchronous send the datagram waits its turn there.
  if (async_writes_.load() > 0) return -EAGAIN;
  std::lock_guard lock(fd_mu_);
  if (!socket_.is_open()) return -EAGAIN;
  for (;;) {
    const ssize_t n = ::sendto(socket_.native_handle(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n >= 0) return n;
    const int err = errno;
    if (err == EINTR) continue;
    return err == EWOULDBLOCK ? -EAGAIN : -err;
  }
}

Status UdpConn::Close() {
  hooks_.RunClose();
  if (closed_.exchange(true)) return {};
  asio::dispatch(ex_, [owner = shared_from_this()] {
    std::lock_guard lock(owner->fd_mu_);
    error_code ec;
    owner->socket_.close(ec);
  });
  return {};
}

Status UdpConn::SetReadDeadline(Deadline t) { return set_socket_deadline(*this, closed_.load(), read_dl_, t); }

Status UdpConn::SetWriteDeadline(Deadline t) { return set_socket_deadline(*this, closed_.load(), write_dl_, t); }

// ---- TcpListener ----

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor) {
  lanes_.push_back(std::make_unique<Lane>(std::move(acceptor)));
  findLocal();
  // As dialled ones: a server answering in two writes (a TLS ticket and then
  // data, HTTP/2 headers and then a body) would otherwise wait for the
  // client's delayed acknowledgement, 40 ms each time. Set once here on the
  // listening socket, which accepted sockets inherit it from, rather than on
  // each of them.
  auto& acc = lanes_.front()->acceptor;
  const int one = 1;
  nodelay_inherited_ =
      acc.is_open() && ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

TcpListener::TcpListener(Shared, std::vector<std::unique_ptr<Lane>> lanes, bool nodelay_inherited)
    : lanes_(std::move(lanes)), nodelay_inherited_(nodelay_inherited) {
  findLocal();
}

void TcpListener::findLocal() {
  error_code ec;
  auto l = lanes_.front()->acceptor.local_endpoint(ec);
  if (!ec) {
    local_ = TcpAddrFromEndpoint(l);
    bound_one_ = !l.address().is_unspecified();
  }
}

TcpListener::~TcpListener() {
  error_code ec;
  for (auto& lane : lanes_) lane->acceptor.close(ec);
}

Executor TcpListener::LaneExecutor(std::size_t i) const { return lanes_.at(i)->ex; }

// accept4() hands over a non-blocking descriptor, which spares the ioctl
// that Asio's accept leaves to the socket's first operation.
Task<Result<ConnPtr>> TcpListener::Accept() { return acceptAt(*lanes_.front(), lanes_.front()->ex); }

Task<Result<ConnPtr>> TcpListener::AcceptOn(Executor target) { return acceptAt(*lanes_.front(), std::move(target)); }

Task<Result<ConnPtr>> TcpListener::AcceptLane(std::size_t i) {
  auto& lane = *lanes_.at(i);
  return acceptAt(lane, lane.ex);
}

Task<Result<ConnPtr>> TcpListener::acceptAt(Lane& lane, Executor target) {
  auto fail = [this](const error_code& ec) -> Result<ConnPtr> {
    if (closed_.load()) return Fail(kClosed);
    return Fail(Errorf("accept tcp {}: {}", local_ ? local_->String() : std::string("?"), Error::FromCode(ec)));
  };
  if (closed_.load()) co_return Fail(kClosed);
  auto& acceptor = lane.acceptor;
  if (!lane.prepared) {
    error_code ec;
    acceptor.native_non_blocking(true, ec);
    if (ec) co_return fail(ec);
    lane.prepared = true;
  }
  for (;;) {
    if (!acceptor.is_open()) co_return fail(asio::error::bad_descriptor);
    asio::ip::tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      asio::ip::tcp::socket sock(target);
      error_code ec = AssignAccepted(sock, peer.protocol(), fd);
      if (ec) {
        ::close(fd);
        co_return fail(ec);
      }
      AdoptOwnSocket(sock, true);
      if (!nodelay_inherited_ || !lane.backlog_drained) sock.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::make_shared<TcpConn>(std::move(sock), peer, bound_one_ ? local_ : nullptr);
    }
    const int e = errno;
    // As Asio's accept: a connection that went away in the backlog is skipped.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return fail(error_code(e, asio::error::get_system_category()));
    lane.backlog_drained = true;
    // The backlog is empty: on the acceptor's own thread the wait needs no
    // re-arming with the poller. A lane's descriptor shares the socket's
    // wake-ups with the others: one that another lane's accept took is
    // reported here too now and then, and the accept then finds nothing.
    const auto* io = lane.ex.target<asio::io_context::executor_type>();
    const bool here = io && io->running_in_this_thread();
    // Asio's wait from another thread re-arms the registration, which an
    // exclusive one refuses: an edge taken meanwhile would be missed.
    if (lane.exclusive && !here) co_return fail(asio::error::operation_not_supported);
    error_code ec;
    if (here) {
      std::tie(ec) = co_await asio::async_initiate<decltype(kAwaitTuple), void(error_code)>(
          [&acceptor](auto h) { AsyncWaitDrained(acceptor, asio::socket_base::wait_read, std::move(h)); }, kAwaitTuple);
    } else {
      std::tie(ec) = co_await acceptor.async_wait(asio::socket_base::wait_read, kAwaitTuple);
    }
    if (ec) co_return fail(ec);
  }
}

Status TcpListener::Close() {
  if (closed_.exchange(true)) return {};
  for (auto& lane : lanes_)
    asio::dispatch(lane->ex, [owner = shared_from_this(), l = lane.get()] {
      error_code ec;
      l->acceptor.close(ec);
    });
  return {};
}

Result<std::shared_ptr<TcpListener>> ListenTcpOn(int fd, const asio::ip::tcp& protocol,
                                                 std::span<const Executor> lanes) {
  auto fail = [&fd](int e) {
    if (fd >= 0) ::close(fd);
    return Fail(Error::FromErrno(e));
  };
  if (lanes.empty()) return fail(EINVAL);
  // Before listen: no connection is queued without it.
  const int one = 1;
  const bool nodelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
  std::vector<std::unique_ptr<TcpListener::Lane>> held;
  held.reserve(lanes.size());
  const int listening = fd;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // Lane 0 takes fd itself, the others a descriptor of their own.
    const int own = i == 0 ? fd : ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(errno);
    asio::ip::tcp::acceptor acc(lanes[i]);
    // One lane alone shares no wake-ups: Asio's own registration, which a
    // wait from another thread may re-arm.
    error_code ec;
    if (lanes.size() == 1) {
      acc.assign(protocol, own, ec);
    } else {
      ec = AssignSharedListening(acc, protocol, own);
    }
    if (ec) {
      ::close(own);
      if (i == 0) fd = -1;
      return fail(ec.value());
    }
    if (i == 0) fd = -1;  // the first lane owns it now
    auto lane = std::make_unique<TcpListener::Lane>(std::move(acc));
    lane->prepared = true;
    lane->backlog_drained = true;
    lane->exclusive = lanes.size() > 1;
    held.push_back(std::move(lane));
  }
  return std::shared_ptr<TcpListener>(new TcpListener(TcpListener::Shared{}, std::move(held), nodelay));
}

// ---- helpers ----

namespace {

// Asio's own record of a socket: its state bits (socket_ops) live in the
// implementation, which basic_socket keeps protected. The bits are Asio's
// internals: recheck them (reactive_socket_service_base) on a Boost upgrade.
static_assert(BOOST_VERSION == 108100, "socket state bits checked against Boost 1.81 only");
template <typename Socket>
struct SocketAccess : Socket {
  static boost::asio::detail::socket_ops::state_type& state(Socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation().state_;
  }
};

using TcpAccess = SocketAccess<asio::ip::tcp::socket>;

}  // namespace

void AdoptOwnSocket(asio::ip::tcp::socket& s, bool nonblocking) {
  namespace ops = asio::detail::socket_ops;
  auto& st = TcpAccess::state(s);
  st = static_cast<ops::state_type>(st & ~ops::possible_dup);
  if (nonblocking) st = static_cast<ops::state_type>(st | ops::internal_non_blocking);
}

error_code EnsureNonBlocking(asio::ip::tcp::socket& s) {
  namespace ops = asio::detail::socket_ops;
  auto& st = TcpAccess::state(s);
  if (st & ops::non_blocking) return {};
  if (!s.is_open()) return asio::error::bad_descriptor;
  int on = 1;
  if (::ioctl(s.native_handle(), FIONBIO, &on) != 0) return error_code(errno, asio::error::get_system_category());
  st = static_cast<ops::state_type>(st | ops::internal_non_blocking);
  return {};
}

Task<error_code> Connect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to) {
  const auto sys = [](int e) { return error_code(e, asio::error::get_system_category()); };
  if (!s.is_open()) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) co_return sys(errno);
    if (auto ec = AssignFresh(s, to.protocol(), fd)) {
      ::close(fd);
      co_return ec;
    }
    AdoptOwnSocket(s, true);
  } else if (auto ec = EnsureNonBlocking(s)) {
    co_return ec;
  }
  if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) co_return error_code{};
  // Interrupted, a non-blocking connect goes on in the background as well.
  if (errno != EINPROGRESS && errno != EINTR) co_return sys(errno);
  // The executor kept: target() points into it.
  const auto ex = s.get_executor();
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (io && io->running_in_this_thread()) {
    // The connect under way is a write that would block: its end raises an
    // edge. The events that end the wait tell a connected socket (writable,
    // no error, not hung up) without asking it.
    auto [wec, events] = co_await asio::async_initiate<decltype(kAwaitTuple), void(error_code, unsigned int)>(
        [&s](auto h) { AsyncWaitDrainedEvents(s, asio::socket_base::wait_write, std::move(h)); }, kAwaitTuple);
    if (wec) co_return wec;
    if (!s.is_open()) co_return asio::error::operation_aborted;
    if ((events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) co_return error_code{};
  } else {
    auto [wec] = co_await s.async_wait(asio::socket_base::wait_write, kAwaitTuple);
    if (wec) co_return wec;
    if (!s.is_open()) co_return asio::error::operation_aborted;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return sys(errno);
  co_return err == 0 ? error_code{} : sys(err);
}

Task<Result<std::shared_ptr<TcpConn>>> DialTcp(const Executor& ex, const asio::ip::tcp::endpoint& to) {
  asio::ip::tcp::socket sock(ex);
  auto ec = co_await Connect(sock, to);
  if (ec) co_return Fail(Errorf("dial tcp {}: {}", TcpAddrFromEndpoint(to)->String(), Error::FromCode(ec)));
  co_return std::make_shared<TcpConn>(std::move(sock), to);
}

Result<std::shared_ptr<TcpListener>> ListenTcp(const Executor& ex, const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::acceptor acc(ex);
  error_code ec;
  auto fail = [&] { return Fail(Errorf("listen tcp {}: {}", TcpAddrFromEndpoint(at)->String(), Error::FromCode(ec))); };
  if (acc.open(at.protocol(), ec); ec) return fail();
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail();
  if (acc.bind(at, ec); ec) return fail();
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail();
  return std::make_shared<TcpListener>(std::move(acc));
}

Result<std::shared_ptr<UdpConn>> ListenUdp(const Executor& ex, const asio::ip::udp::endpoint& at) {
  asio::ip::udp::socket sock(ex);
  error_code ec;
  auto fail = [&] { return Fail(Errorf("listen udp {}: {}", UdpAddrFromEndpoint(at)->String(), Error::FromCode(ec))); };
  if (sock.open(at.protocol(), ec); ec) return fail();
  if (sock.bind(at, ec); ec) return fail();
  return std::make_shared<UdpConn>(std::move(sock));
}

}  // namespace drovane::net
