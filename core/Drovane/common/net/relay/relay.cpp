#include "common/net/relay/relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/socket.h"

namespace drovane::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// Pipe capacity asked for on the splice path; the kernel may give less.
constexpr int kSplicePipeSize = 1 << 20;

// Both ends of a pipe, closed on destruction.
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

// splice() into a socket whose peer is gone fails with EPIPE and, unlike
// send(), has no flag against SIGPIPE. Unless the process ignores the
// signal, it is blocked on this thread for the call and one that the call
// raised is taken back, so the process is not ended and nobody else's
// pending SIGPIPE is eaten.
bool sigpipe_ignored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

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

// Why a socket wait ended other than by readiness.
Error wait_error(const asio::ip::tcp::socket& s, const error_code& ec) {
  if (!s.is_open()) return kClosed;
  return Error::FromCode(ec);
}

using Counts = std::vector<CountFunc>;

void count(const Counts& counts, std::size_t n) {
  if (n == 0) return;
  for (const auto& f : counts) f(static_cast<std::int64_t>(n));
}

// Moves src's bytes to dst through a pipe with splice() until src ends,
// counting every chunk written. Runs
// on the executor that owns both sockets: their descriptors are read there
// right before each call, so a Close (which runs there too) can never leave
// us with a stale or reused descriptor. Null when the pipe cannot be made
// (the caller then copies in buffers).
Task<std::optional<IoResult>> splice_copy(TcpConn& dst, TcpConn& src, const Counts& counts) {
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
  // Each setting is a system call; the other direction's copy has usually
  // made it already.
  error_code ec;
  if (!in.native_non_blocking()) in.native_non_blocking(true, ec);
  if (ec) co_return IoResult{0, wait_error(in, ec)};
  if (!out.native_non_blocking()) out.native_non_blocking(true, ec);
  if (ec) co_return IoResult{0, wait_error(out, ec)};

  const bool guard_sigpipe = !sigpipe_ignored();
  std::size_t total = 0;
  for (;;) {
    if (!in.is_open()) co_return IoResult{total, kClosed};
    const ssize_t got = ::splice(in.native_handle(), nullptr, pipe.w, nullptr, static_cast<std::size_t>(cap),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) co_return IoResult{total, {}};
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return IoResult{total, Error::FromErrno(e)};
      // The pipe is empty here, so this is the socket having nothing to read.
      auto [wec] = co_await in.async_wait(asio::socket_base::wait_read, kAwaitTuple);
      if (wec) co_return IoResult{total, wait_error(in, wec)};
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(got);
    std::size_t moved = 0;
    Error err;
    while (pending > 0) {
      if (!out.is_open()) {
        err = kClosed;
        break;
      }
      const ssize_t put = splice_to_socket(pipe.r, out.native_handle(), pending, guard_sigpipe);
      if (put < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN) {
          err = Error::FromErrno(e);
          break;
        }
        // The pipe holds data, so this is the socket's send buffer being full.
        auto [wec] = co_await out.async_wait(asio::socket_base::wait_write, kAwaitTuple);
        if (wec) {
          err = wait_error(out, wec);
          break;
        }
        continue;
      }
      pending -= static_cast<std::size_t>(put);
      moved += static_cast<std::size_t>(put);
    }
    count(counts, moved);
    total += moved;
    if (err) co_return IoResult{total, err};
  }
}

// The plain TCP socket behind an innermost end, when the splice path may use it.
TcpConn* splice_end(const ConnPtr& c, const Executor& ex) {
  if (c->NativeHandle() < 0) return nullptr;
  auto* tcp = dynamic_cast<TcpConn*>(c.get());
  if (tcp == nullptr || tcp->executor() != ex) return nullptr;
  return tcp;
}

// Closes the write side through the first layer of the chain that can;
// the whole connection when none can.
void half_close(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    auto s = cur->CloseWrite();
    if (s || !s.error().is(kNotSupported)) return;
  }
  (void)c->Close();
}

void finish_direction(const ConnPtr& dst, const Error& err) {
  if (err)
    (void)dst->Close();
  else
    half_close(dst);
}

using Signal = asio::experimental::channel<Executor, void(error_code)>;

}  // namespace

Task<IoResult> Copy(ConnPtr dst, ConnPtr src) {
  const auto ex = co_await asio::this_coro::executor;
  // Go around outer counting layers once; they count what passes them.
  Counts counts;
  while (auto end = src->UnwrapReader()) {
    if (!end->conn) break;
    src = std::move(end->conn);
    for (auto& f : end->counts) counts.push_back(std::move(f));
  }
  while (auto end = dst->UnwrapWriter()) {
    if (!end->conn) break;
    dst = std::move(end->conn);
    for (auto& f : end->counts) counts.push_back(std::move(f));
  }
  std::size_t total = 0;
  bool may_splice = true;
  std::size_t chunk = kRelayBufferSize;
  for (;;) {
    // Walk down the layers that reads may bypass, sending what each holds.
    ConnPtr reader = src;
    for (;;) {
      while (auto cached = reader->ReadCached()) {
        if (cached->IsEmpty()) break;
        const std::size_t n = cached->Len();
        auto w = co_await InnermostWriter(dst)->WriteBuffer(std::move(*cached));
        if (!w) co_return IoResult{total, w.error()};
        count(counts, n);
        total += n;
      }
      if (!reader->ReaderReplaceable()) break;
      auto up = reader->Upstream();
      if (!up) break;
      reader = std::move(up);
    }
    ConnPtr writer = InnermostWriter(dst);

    if (may_splice) {
      auto* in = splice_end(reader, ex);
      auto* out = in ? splice_end(writer, ex) : nullptr;
      if (in && out) {
        // reader and writer keep both sockets alive for the whole splice.
        if (auto r = co_await splice_copy(*out, *in, counts)) {
          r->n += total;
          co_return *r;
        }
        may_splice = false;  // no pipe to be had: stay with buffers
      }
    }

    auto b = buf::Buffer::New(chunk);
    auto rs = co_await reader->ReadBuffer(b);
    chunk = b.IsFull() ? kRelayBulkBufferSize : kRelayBufferSize;
    if (!b.IsEmpty()) {
      const std::size_t n = b.Len();
      auto ws = co_await writer->WriteBuffer(std::move(b));
      if (!ws) co_return IoResult{total, ws.error()};
      count(counts, n);
      total += n;
    }
    if (!rs) {
      if (rs.error().is(kEOF)) co_return IoResult{total, {}};
      co_return IoResult{total, rs.error()};
    }
  }
}

Task<void> Relay(ConnPtr left, ConnPtr right) {
  const auto ex = co_await asio::this_coro::executor;
  struct CloseBoth {
    ConnPtr l, r;
    ~CloseBoth() {
      (void)l->Close();
      (void)r->Close();
    }
  } close_both{left, right};

  auto done = std::make_shared<Signal>(ex, 1);
  spawn(
      ex,
      [left, right, done]() -> Task<void> {
        // Raised however the task ends, so the caller never waits forever.
        struct Raise {
          std::shared_ptr<Signal> s;
          ~Raise() { s->try_send(error_code{}); }
        } raise{done};
        auto r = co_await Copy(left, right);
        finish_direction(left, r.err);
      },
      "relay");

  auto r = co_await Copy(right, left);
  finish_direction(right, r.err);
  co_await done->async_receive(kAwaitTuple);
}

}  // namespace drovane::net
