// The relay between a client and its tracked outbound. The tracker counts
// every byte, yet must not keep the copy in user space: each direction goes
// around it to the raw ends the tracker hands out, and applies the
// tracker's count function to every chunk it moves. Between two plain TCP
// sockets the chunks move with splice() and never enter user space.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "tunnel/relay.h"

namespace drovane::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr int kSplicePipeSize = 1 << 20;

using Counts = std::vector<statistic::CountFunc>;

void count(const Counts& counts, std::size_t n) {
  if (n == 0) return;
  for (const auto& f : counts) f(static_cast<std::int64_t>(n));
}

struct SplicePipe {
  int r = -1, w = -1;
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

bool sigpipe_ignored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// splice() into a socket whose peer is gone raises SIGPIPE (it has no flag
// against it): unless the process ignores the signal, it is blocked for the
// call and one the call raised is taken back.
ssize_t splice_to_socket(int from, int to, std::size_t n, bool guard) {
  if (!guard) return ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t r = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int e = errno;
  if (r < 0 && e == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

Error wait_error(const asio::ip::tcp::socket& s, const error_code& ec) {
  if (!s.is_open()) return kClosed;
  return Error::FromCode(ec);
}

// Moves src's bytes to dst with splice() until src ends, counting each
// chunk written. Runs on the executor owning both sockets, so a Close
// (which runs there too) never leaves a stale descriptor in use. Nothing
// when no pipe can be had (the caller copies in buffers).
Task<std::optional<Error>> splice_copy(net::TcpConn& dst, net::TcpConn& src, const Counts& counts) {
  SplicePipe pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return std::nullopt;
  pipe.r = fds[0];
  pipe.w = fds[1];
  (void)::fcntl(pipe.w, F_SETPIPE_SZ, kSplicePipeSize);
  int cap = ::fcntl(pipe.w, F_GETPIPE_SZ);
  if (cap <= 0) cap = 64 * 1024;

  auto& in = src.socket();
  auto& out = dst.socket();
  error_code ec;
  in.native_non_blocking(true, ec);
  if (ec) co_return wait_error(in, ec);
  out.native_non_blocking(true, ec);
  if (ec) co_return wait_error(out, ec);

  const bool guard_sigpipe = !sigpipe_ignored();
  for (;;) {
    if (!in.is_open()) co_return kClosed;
    const ssize_t got = ::splice(in.native_handle(), nullptr, pipe.w, nullptr, static_cast<std::size_t>(cap),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) co_return Error{};
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return Error::FromErrno(e);
      auto [wec] = co_await in.async_wait(asio::socket_base::wait_read, kAwaitTuple);
      if (wec) co_return wait_error(in, wec);
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(got);
    std::size_t moved = 0;
    while (pending > 0) {
      if (!out.is_open()) {
        count(counts, moved);
        co_return kClosed;
      }
      const ssize_t put = splice_to_socket(pipe.r, out.native_handle(), pending, guard_sigpipe);
      if (put < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN) {
          count(counts, moved);
          co_return Error::FromErrno(e);
        }
        auto [wec] = co_await out.async_wait(asio::socket_base::wait_write, kAwaitTuple);
        if (wec) {
          count(counts, moved);
          co_return wait_error(out, wec);
        }
        continue;
      }
      pending -= static_cast<std::size_t>(put);
      moved += static_cast<std::size_t>(put);
    }
    count(counts, moved);
  }
}

net::TcpConn* splice_end(const net::ConnPtr& c, const Executor& ex) {
  if (c->NativeHandle() < 0) return nullptr;
  auto* tcp = dynamic_cast<net::TcpConn*>(c.get());
  if (tcp == nullptr || tcp->executor() != ex) return nullptr;
  return tcp;
}

// One direction. src and dst are what the copy may read and write
// directly (a tracker's raw end or the connection itself); counts apply to
// every byte written.
Task<Error> copy(net::ConnPtr dst, net::ConnPtr src, Counts counts) {
  const auto ex = co_await asio::this_coro::executor;
  bool may_splice = true;
  std::size_t chunk = net::kRelayBufferSize;
  for (;;) {
    // Down the layers reads may bypass, sending what each holds first.
    net::ConnPtr reader = src;
    for (;;) {
      while (auto cached = reader->ReadCached()) {
        if (cached->IsEmpty()) break;
        const std::size_t n = cached->Len();
        auto w = co_await net::InnermostWriter(dst)->WriteBuffer(std::move(*cached));
        if (!w) co_return w.error();
        count(counts, n);
      }
      if (!reader->ReaderReplaceable()) break;
      auto up = reader->Upstream();
      if (!up) break;
      reader = std::move(up);
    }
    net::ConnPtr writer = net::InnermostWriter(dst);

    if (may_splice) {
      auto* in = splice_end(reader, ex);
      auto* out = in ? splice_end(writer, ex) : nullptr;
      if (in && out) {
        if (auto r = co_await splice_copy(*out, *in, counts)) co_return *r;
        may_splice = false;
      }
    }

    auto b = buf::Buffer::New(chunk);
    auto rs = co_await reader->ReadBuffer(b);
    chunk = b.IsFull() ? net::kRelayBulkBufferSize : net::kRelayBufferSize;
    if (!b.IsEmpty()) {
      const std::size_t n = b.Len();
      auto ws = co_await writer->WriteBuffer(std::move(b));
      if (!ws) co_return ws.error();
      count(counts, n);
    }
    if (!rs) co_return rs.error().is(kEOF) ? Error{} : rs.error();
  }
}

void half_close(const net::ConnPtr& c) {
  for (net::ConnPtr cur = c; cur; cur = cur->Upstream()) {
    auto s = cur->CloseWrite();
    if (s || !s.error().is(kNotSupported)) return;
  }
  (void)c->Close();
}

void finish_direction(const net::ConnPtr& dst, const Error& err) {
  if (err)
    (void)dst->Close();
  else
    half_close(dst);
}

using Signal = asio::experimental::channel<Executor, void(error_code)>;

}  // namespace

Task<void> handleSocket(net::ConnPtr client, std::shared_ptr<statistic::tcpTracker> tracker) {
  const auto ex = co_await asio::this_coro::executor;
  struct CloseBoth {
    net::ConnPtr l, r;
    ~CloseBoth() {
      (void)l->Close();
      (void)r->Close();
    }
  } close_both{client, tracker};

  auto [rawIn, downCounts] = tracker->UnwrapReader();
  auto [rawOut, upCounts] = tracker->UnwrapWriter();

  auto done = std::make_shared<Signal>(ex, 1);
  spawn(
      ex,
      [client, tracker, rawIn = rawIn, downCounts = std::move(downCounts), done]() -> Task<void> {
        struct Raise {
          std::shared_ptr<Signal> s;
          ~Raise() { s->try_send(error_code{}); }
        } raise{done};
        auto err = co_await copy(client, rawIn, downCounts);
        finish_direction(client, err);
      },
      "tunnel relay");

  auto err = co_await copy(rawOut, client, std::move(upCounts));
  finish_direction(tracker, err);
  co_await done->async_receive(kAwaitTuple);
}

}  // namespace drovane::tunnel
