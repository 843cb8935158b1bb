#include "common/net/relay/relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/run_on.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/drained_wait.h"
#include "common/net/relay/handoff.h"
#include "common/net/relay/in_place.h"
#include "common/net/socket.h"

namespace drovane::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// The splice path's pipes are kept per io thread. A direction holds one
// only while bytes move and gives it back empty, so an idle connection holds
// no pipe. A new pipe is enlarged to kSplicePipeSize, so that one splice
// moves up to that much, while the process's enlarged pipes stay within a
// budget; past it (and where enlarging fails) a pipe keeps the kernel's
// default 16 pages and moves kSpliceChunk at a time. The budget matters:
// once a user's pipes pass pipe-user-pages-soft, the kernel makes every new
// pipe of that user 2 pages.
constexpr std::size_t kSpliceChunk = 64 * 1024;
// At most this many pipes exist per io thread; when all are in use, a
// direction moves its next chunk in buffers. Idle ones beyond kIdlePipes are
// closed.
constexpr int kPipesPerThread = kSplicePipesPerThread;
constexpr std::size_t kIdlePipes = 8;
// A direction that keeps finding data yields its io thread after this many
// bytes without a wait, so that one fast transfer cannot starve the other
// connections of that thread.
constexpr std::size_t kSpliceTurnBudget = 16 * kSpliceChunk;
// A direction that has begun to splice and read less than this waits
// before it reads again: in a bulk transfer the sender is mid-write, and a
// read at once would take a sliver; the wait (re-arming the socket with the
// poller, since a short read proves nothing: the end of stream may already
// be queued behind the data, with no edge to come for it) reports what came
// in meanwhile. Otherwise a direction reads until a read would block, and
// that wait needs no re-arming (AsyncWaitDrained): a short exchange's end
// often comes with its last bytes.
constexpr std::size_t kDrainedBelow = 4096;

// The user's soft limit on pipe memory in bytes (the kernel's default when
// it cannot be read; 0 means none).
std::size_t pipe_soft_limit() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t pages = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-user-pages-soft", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) pages = static_cast<std::size_t>(v);
    std::fclose(f);
  }
  return pages * page_size;
}

// Bytes of capacity held by this process's enlarged pipes, counted from
// enlarging to closing (idle pipes in a cache included), and the budget.
struct EnlargedPipes {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> budget;
  EnlargedPipes() {
    const std::size_t soft = pipe_soft_limit();
    // A quarter of the user's limit leaves the rest to the default pipes
    // and to the user's other processes; no limit still gets a cap.
    budget = soft == 0 ? kSplicePipeDefaultBudget : soft / 4;
  }
};

EnlargedPipes& enlarged_pipes() {
  static EnlargedPipes e;
  return e;
}

// Reserves n bytes of the budget; false when they do not fit.
bool reserve_enlarged(std::size_t n) {
  auto& e = enlarged_pipes();
  std::size_t cur = e.bytes.load(std::memory_order_relaxed);
  do {
    if (cur + n > e.budget.load(std::memory_order_relaxed)) return false;
  } while (!e.bytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  std::size_t peak = e.peak.load(std::memory_order_relaxed);
  while (cur + n > peak && !e.peak.compare_exchange_weak(peak, cur + n, std::memory_order_relaxed)) {
  }
  return true;
}

void unreserve_enlarged(std::size_t n) {
  if (n) enlarged_pipes().bytes.fetch_sub(n, std::memory_order_relaxed);
}

struct PipeEnds {
  int r = -1, w = -1;
  // The pipe's capacity counted in the budget, 0 for a default pipe.
  std::size_t enlarged = 0;
  // What one splice into it moves at most.
  std::size_t chunk() const noexcept { return enlarged ? enlarged : kSpliceChunk; }
};

void close_pipe(PipeEnds p) {
  ::close(p.r);
  ::close(p.w);
  unreserve_enlarged(p.enlarged);
}

// A new pipe, enlarged when the budget has room.
std::optional<PipeEnds> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  PipeEnds p{fds[0], fds[1]};
  if (reserve_enlarged(kSplicePipeSize)) {
    const int got = ::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
    if (got == static_cast<int>(kSplicePipeSize)) {
      p.enlarged = kSplicePipeSize;
    } else {
      // Refused (a user over the limit) or another size: keep the default.
      unreserve_enlarged(kSplicePipeSize);
      if (got > 0 && static_cast<std::size_t>(got) != kSpliceChunk)
        (void)::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    }
  }
  return p;
}

// Set once the thread's cache is torn down (thread exit); frames destroyed
// later on that thread close their pipes themselves.
constinit thread_local bool t_pipes_gone = false;

class PipeCache {
 public:
  ~PipeCache() {
    t_pipes_gone = true;
    for (auto p : idle_) close_pipe(p);
  }
  // An empty pipe; none when the thread's pipes are all in use or none can be made.
  std::optional<PipeEnds> take() {
    if (!idle_.empty()) {
      auto p = idle_.back();
      idle_.pop_back();
      return p;
    }
    if (live_ >= kPipesPerThread) return std::nullopt;
    auto p = open_pipe();
    if (p) ++live_;
    return p;
  }
  // p must be empty.
  void give_back(PipeEnds p) {
    if (idle_.size() < kIdlePipes) {
      idle_.push_back(p);
      return;
    }
    drop(p);
  }
  // A pipe that may still hold bytes.
  void drop(PipeEnds p) {
    close_pipe(p);
    --live_;
  }

 private:
  std::vector<PipeEnds> idle_;
  int live_ = 0;
};

thread_local PipeCache t_pipes;

std::optional<PipeEnds> take_pipe() {
  if (t_pipes_gone) return std::nullopt;
  return t_pipes.take();
}

// One direction's hold on a pipe of the thread's cache. `dirty` while the
// pipe holds bytes not yet written out: such a pipe is closed, never given
// back, so no connection's bytes reach another.
struct HeldPipe {
  std::optional<PipeEnds> p;
  bool dirty = false;
  HeldPipe() = default;
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;
  ~HeldPipe() { release(); }
  void release() {
    if (!p) return;
    if (t_pipes_gone) close_pipe(*p);
    else if (dirty) t_pipes.drop(*p);
    else t_pipes.give_back(*p);
    p.reset();
    dirty = false;
  }
};

// splice() into a socket whose peer is gone fails with EPIPE and, unlike
// send(), has no flag against SIGPIPE. Unless the process ignores the
// signal, it is blocked on this thread for the call and one that the call
// raised is taken back, so the process is not ended and nobody else's
// pending SIGPIPE is eaten. A process that ran PrepareProcess ignores it
// for good and skips the check.
bool sigpipe_ignored() {
  if (SigpipeIgnoredForGood()) return true;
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
  // A splice that moved some pipe buffers before the peer went away
  // returns their count, yet raised the signal: look at what is pending,
  // not at the result.
  sigset_t now;
  sigpending(&now);
  if (!was_pending && sigismember(&now, SIGPIPE) == 1) {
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

// True on the thread that runs ex's poller (an io_context runs on one
// thread), where a socket just found empty or full may be waited for
// without re-arming it (AsyncWaitDrained).
bool on_poller_thread(const Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// Waits for the socket to become ready in a coroutine: without re-arming
// when drained says the last call on it would have blocked, just now, or
// when nothing readable was reported on it yet.
auto wait_socket(asio::ip::tcp::socket& s, asio::socket_base::wait_type w, bool drained, const Executor& ex) {
  return asio::async_initiate<decltype(kAwaitTuple), void(error_code)>(
      [&s, w, drained, ex](auto h) {
        const bool unarmed = drained || (w == asio::socket_base::wait_read && NoReadReported(s));
        if (unarmed && on_poller_thread(ex)) AsyncWaitDrained(s, w, std::move(h));
        else s.async_wait(w, std::move(h));
      },
      kAwaitTuple);
}

// When a direction that reads a socket waits for it: first of all with
// wait_first, after a read that would have blocked (drained: the wait needs
// no re-arming) or came short once bulk; and what it moved since it last
// waited or yielded, against the turn budget.
struct ReadPace {
  bool wait = false;
  bool drained = false;
  std::size_t turn = 0;
  // Waits for in to become readable; the error that ends the direction.
  Task<Error> Wait(asio::ip::tcp::socket& in, const Executor& ex) {
    wait = false;
    turn = 0;
    auto [wec] = co_await wait_socket(in, asio::socket_base::wait_read, drained, ex);
    drained = false;
    co_return wec ? wait_error(in, wec) : Error{};
  }
};

// How a splice run ended: src done (its count and error), or no pipe free
// on this thread (its count so far; the caller moves a chunk in buffers and
// comes back).
struct SpliceEnd {
  IoResult r;
  bool no_pipe = false;
};

// Moves src's bytes to dst through a pipe with splice() until src ends,
// running both sockets' hooks as their own reads and writes would. Runs on
// the executor that owns both sockets: their descriptors are read there right before each call, so a
// Close (which runs there too) can never leave us with a stale or reused
// descriptor. The pipe is held only from a read that found data until it is
// written out. With wait_first the first step is a wait for src to become
// readable (a freshly dialled socket seldom has bytes yet).
Task<SpliceEnd> splice_copy(TcpConn& dst, TcpConn& src, bool wait_first) {
  const auto ex = co_await asio::this_coro::executor;
  auto& in = src.socket();
  auto& out = dst.socket();
  // Each setting is a system call; sockets accepted or connected here, an
  // earlier asynchronous operation or the other direction have usually made
  // it already.
  if (auto ec = EnsureNonBlocking(in)) co_return SpliceEnd{{0, wait_error(in, ec)}};
  if (auto ec = EnsureNonBlocking(out)) co_return SpliceEnd{{0, wait_error(out, ec)}};

  const bool guard_sigpipe = !sigpipe_ignored();
  HeldPipe pipe;
  ConnHooks& read_hooks = src.Hooks();
  ConnHooks& write_hooks = dst.Hooks();
  std::size_t total = 0;
  ReadPace pace{wait_first};
  for (;;) {
    if (!in.is_open()) co_return SpliceEnd{{total, kClosed}};
    if (pace.wait) {
      // Nothing is held between chunks: wait without the pipe.
      pipe.release();
      if (auto err = co_await pace.Wait(in, ex)) co_return SpliceEnd{{total, err}};
      continue;
    }
    if (!pipe.p) {
      pipe.p = take_pipe();
      if (!pipe.p) co_return SpliceEnd{{total, {}}, true};
    }
    const ssize_t got = ::splice(in.native_handle(), nullptr, pipe.p->w, nullptr, pipe.p->chunk(),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) co_return SpliceEnd{{total, {}}};
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return SpliceEnd{{total, Error::FromErrno(e)}};
      // The pipe is empty here, so this is the socket having nothing to
      // read.
      pace.wait = pace.drained = true;
      continue;
    }
    pipe.dirty = true;
    read_hooks.CountRead(static_cast<std::size_t>(got));
    std::size_t pending = static_cast<std::size_t>(got);
    std::size_t moved = 0;
    Error err;
    while (pending > 0) {
      if (!out.is_open()) {
        err = kClosed;
        break;
      }
      const ssize_t put = splice_to_socket(pipe.p->r, out.native_handle(), pending, guard_sigpipe);
      if (put < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN) {
          err = Error::FromErrno(e);
          break;
        }
        // The pipe holds data, so this is the socket's send buffer being full.
        pace.turn = 0;
        auto [wec] = co_await wait_socket(out, asio::socket_base::wait_write, true, ex);
        if (wec) {
          err = wait_error(out, wec);
          break;
        }
        continue;
      }
      pending -= static_cast<std::size_t>(put);
      moved += static_cast<std::size_t>(put);
    }
    if (pending == 0) pipe.dirty = false;
    write_hooks.CountWritten(moved, err);
    total += moved;
    pace.turn += moved;
    if (err) co_return SpliceEnd{{total, err}};
    if (static_cast<std::size_t>(got) < kDrainedBelow) {
      pace.wait = true;
      continue;
    }
    if (pace.turn >= kSpliceTurnBudget) {
      // Let the thread's other work run; the empty pipe goes back meanwhile.
      pipe.release();
      pace.turn = 0;
      co_await asio::post(ex, kAwaitTuple);
    }
  }
}

// What one read into an in-place writer's buffer takes at most.
constexpr std::size_t kInPlaceChunk = 256 * 1024;

// Moves src's bytes straight into dst's own send buffer until src ends,
// waiting and yielding as splice_copy does and running src's and writer's
// hooks for every read. Runs on the executor that owns src (and dst, unless
// it takes reservations from any thread).
Task<IoResult> fill_copy(InPlaceWriter& dst, Conn& writer, TcpConn& src, bool wait_first) {
  const auto ex = co_await asio::this_coro::executor;
  auto& in = src.socket();
  if (auto ec = EnsureNonBlocking(in)) co_return IoResult{0, wait_error(in, ec)};
  ConnHooks& write_hooks = writer.Hooks();
  std::size_t total = 0;
  ReadPace pace{wait_first};
  for (;;) {
    if (!in.is_open()) co_return IoResult{total, kClosed};
    if (pace.wait) {
      if (auto err = co_await pace.Wait(in, ex)) co_return IoResult{total, err};
      continue;
    }
    auto room = co_await dst.ReserveWrite(kInPlaceChunk);
    if (!room) {
      write_hooks.CountWritten(0, room.error());
      co_return IoResult{total, room.error()};
    }
    // The wait for room may have outlived the socket.
    if (!in.is_open()) {
      dst.CommitWrite(0);
      co_return IoResult{total, kClosed};
    }
    iovec iov[2] = {{room->first.data(), room->first.size()}, {room->second.data(), room->second.size()}};
    const ssize_t got = ::readv(in.native_handle(), iov, room->second.empty() ? 1 : 2);
    // Nothing filled: the room goes back rather than being held through
    // the wait or past the end.
    if (got <= 0) dst.CommitWrite(0);
    if (got == 0) co_return IoResult{total, {}};
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return IoResult{total, Error::FromErrno(e)};
      pace.wait = pace.drained = true;
      continue;
    }
    const auto n = static_cast<std::size_t>(got);
    src.Hooks().CountRead(n);
    dst.CommitWrite(n);
    write_hooks.CountWritten(n);
    total += n;
    pace.turn += n;
    if (n < kDrainedBelow) {
      pace.wait = true;
    } else if (pace.turn >= kSpliceTurnBudget) {
      pace.turn = 0;
      co_await asio::post(ex, kAwaitTuple);
    }
  }
}

// Moves src's bytes to the socket dst as src holds them, its buffers lent
// and given back once written, until src ends; runs src's and dst's hooks
// as their own reads and writes would. Runs on the executor that owns dst.
Task<IoResult> lend_copy(TcpConn& dst, LendingReader& src) {
  const auto ex = co_await asio::this_coro::executor;
  auto& out = dst.socket();
  if (auto ec = EnsureNonBlocking(out)) co_return IoResult{0, wait_error(out, ec)};
  ConnHooks& write_hooks = dst.Hooks();
  std::size_t total = 0, turn = 0;
  LendingReader::Lent lent;
  // What a read lends at most: as much as a bulk read of a layer takes.
  constexpr std::size_t kLent = kRelayLargeBlock;
  constexpr std::size_t kIov = 64;
  std::array<iovec, kIov> iov{};
  for (;;) {
    auto r = co_await src.ReadLent(lent, kLent);
    Error err;
    std::size_t moved = 0;
    if (r.n > 0) {
      std::size_t buf = 0, at = lent.skip;  // where the next byte to send is
      while (moved < r.n && !err) {
        if (!out.is_open()) {
          err = kClosed;
          break;
        }
        std::size_t k = 0;
        for (std::size_t b = buf, off = at; b < lent.bufs.size() && k < kIov; ++b, off = 0) {
          auto& v = lent.bufs[b];
          if (off < v.size()) iov[k++] = {v.data() + off, v.size() - off};
        }
        msghdr m{};
        m.msg_iov = iov.data();
        m.msg_iovlen = k;
        const ssize_t put = ::sendmsg(out.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0) {
          const int e = errno;
          if (e == EINTR) continue;
          if (e != EAGAIN && e != EWOULDBLOCK) {
            err = Error::FromErrno(e);
            break;
          }
          turn = 0;
          auto [wec] = co_await wait_socket(out, asio::socket_base::wait_write, true, ex);
          if (wec) err = wait_error(out, wec);
          continue;
        }
        moved += static_cast<std::size_t>(put);
        for (auto left = static_cast<std::size_t>(put); left > 0;) {
          const std::size_t in_buf = lent.bufs[buf].size() - at;
          if (left < in_buf) {
            at += left;
            break;
          }
          left -= in_buf;
          ++buf;
          at = 0;
        }
      }
      src.GiveBack(lent);
      write_hooks.CountWritten(moved, err);
      total += moved;
      turn += moved;
    }
    if (err) co_return IoResult{total, err};
    if (r.err) co_return IoResult{total, r.err.is(kEOF) ? Error{} : r.err};
    if (turn >= kSpliceTurnBudget) {
      turn = 0;
      co_await asio::post(ex, kAwaitTuple);
    }
  }
}

// Runs on src's executor until src ends or the writer is gone.
Task<void> handoff_read(std::shared_ptr<Handoff> h, ConnPtr src) {
  for (;;) {
    HandoffChunk c;
    c.data = h->Take();
    auto r = co_await src->Read(std::span<std::uint8_t>(c.data.get(), kHandoffChunk));
    c.n = r.n;
    if (r.err) {
      c.last = true;
      if (!r.err.is(kEOF)) c.err = r.err;
    }
    if (c.n == 0 && !c.last) continue;
    const bool last = c.last;
    const bool sent = co_await h->Send(std::move(c));
    if (!sent || last) co_return;
  }
}

// Runs on dst's executor; the count written and the error that stopped it.
Task<IoResult> handoff_write(std::shared_ptr<Handoff> h, ConnPtr dst) {
  struct StopReader {
    Handoff& h;
    ~StopReader() { h.Stop(); }
  } stop{*h};
  auto* keeper = dynamic_cast<ChunkWriter*>(dst.get());
  std::size_t total = 0;
  for (;;) {
    auto next = co_await h->Receive();
    if (!next) co_return IoResult{total, kClosed};
    HandoffChunk& c = *next;
    if (c.n > 0) {
      // A short chunk is copied: kept whole, it would hold a block for a few bytes.
      IoResult w;
      if (keeper && c.n >= kHandoffChunk / 2) {
        ChunkWriter::GiveBack back = [blocks = h->blocks](std::unique_ptr<std::uint8_t[]> p) {
          blocks->GiveBack(std::move(p));
        };
        w = co_await keeper->WriteChunk(std::move(c.data), c.n, kHandoffChunk, std::move(back));
      } else {
        w = co_await dst->Write(std::span<const std::uint8_t>(c.data.get(), c.n));
        h->GiveBack(std::move(c.data));
      }
      total += w.n;
      if (w.err) co_return IoResult{total, w.err};
    }
    if (c.last) co_return IoResult{total, c.err};
  }
}

Task<IoResult> handoff_copy(ConnPtr dst, ConnPtr src) {
  auto h = std::make_shared<Handoff>(src->executor(), dst->executor());
  spawn(src->executor(), handoff_read(h, src), "relay handoff");
  Task<IoResult> write = handoff_write(h, dst);
  const IoResult gone{0, kClosed};
  co_return co_await RunOnExecutor(dst->executor(), std::move(write), gone);
}

// Whether a bulk direction from reader to writer goes through a handoff:
// one end hands off across threads, the other is a plain TCP socket, and
// they live on two io threads.
bool hands_off(const ConnPtr& reader, const ConnPtr& writer) {
  const Executor r = reader->executor(), w = writer->executor();
  if (r == w || !r.target<asio::io_context::executor_type>() || !w.target<asio::io_context::executor_type>())
    return false;
  auto socket = [](const ConnPtr& c) { return c->NativeHandle() >= 0 && dynamic_cast<TcpConn*>(c.get()) != nullptr; };
  auto hands = [](const ConnPtr& c) { return dynamic_cast<const HandsOffAcrossThreads*>(c.get()) != nullptr; };
  return (hands(reader) && socket(writer)) || (socket(reader) && hands(writer));
}

// The in-place writer an innermost end offers, when the copy may fill it from a socket here.
InPlaceWriter* in_place_end(const ConnPtr& c, const Executor& ex) {
  auto* w = dynamic_cast<InPlaceWriter*>(c.get());
  if (w == nullptr || (c->executor() != ex && !w->ReservesFromAnyThread())) return nullptr;
  return w;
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

// The innermost layer of src that reads may go to, after the bytes that the
// layers passed over hold have been written to dst; with the count written,
// or the error of that write.
struct Walk {
  ConnPtr reader;
  std::size_t written = 0;
  Error err;
};

// Whether bytes that layer holds were read by no counting read: true at or
// below the layer that counts reads (above it they were read through it, or
// counted by the innermost connection).
bool held_uncounted(const ConnPtr& src, const ConnPtr& layer) {
  const void* counter = layer->Hooks().ReadCounter();
  if (!counter) return false;
  for (ConnPtr cur = src; cur; cur = cur->Upstream()) {
    if (cur.get() == counter) return true;
    if (cur == layer) break;
  }
  return false;
}

Task<Walk> flush_cached(const ConnPtr& dst, const ConnPtr& src) {
  Walk w;
  w.reader = src;
  for (;;) {
    while (auto cached = w.reader->ReadCached()) {
      if (cached->IsEmpty()) break;
      const std::size_t n = cached->Len();
      if (held_uncounted(src, w.reader)) w.reader->Hooks().CountHeldRead(n);
      auto s = co_await InnermostWriter(dst)->WriteBuffer(std::move(*cached));
      if (!s) {
        w.err = s.error();
        co_return w;
      }
      w.written += n;
    }
    if (!w.reader->ReaderReplaceable()) break;
    auto up = w.reader->Upstream();
    if (!up) break;
    w.reader = std::move(up);
  }
  co_return w;
}

// The first codec layer at or below c; null when there is none.
const Conn* codec_at_or_below(const ConnHooks& hooks, const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream())
    if (hooks.Claims(cur.get())) return cur.get();
  return nullptr;
}

// The copy reads at reader, past the layers of src above it, which let it
// by: the counting of reads goes down to reader or below (ConnHooks).
void hand_reads(const ConnPtr& src, const ConnPtr& reader) {
  if (src == reader) return;
  auto& hooks = reader->Hooks();
  hooks.CountReadsAt(codec_at_or_below(hooks, reader));
}

void hand_writes(const ConnPtr& dst, const ConnPtr& writer) {
  if (dst == writer) return;
  auto& hooks = writer->Hooks();
  hooks.CountWritesAt(codec_at_or_below(hooks, writer));
}

// The buffer size for the next read after one in a buffer of size bytes,
// room of them left in front for the writer, brought got.
constexpr std::size_t next_buffer_size(std::size_t size, std::size_t room, std::size_t got) noexcept {
  if (got >= size - room) return kRelayBulkBufferSize;
  return size >= kRelayBulkBufferSize && got >= kRelayBulkKeep ? kRelayBulkBufferSize : kRelayBufferSize;
}

// The room an innermost end wants in front of the data it is written.
std::size_t write_headroom(const ConnPtr& c) {
  const auto* w = dynamic_cast<const HeadroomWriter*>(c.get());
  return w ? w->WriteHeadroom() : 0;
}

// Copy, where wait_first says that src has most likely nothing to read yet.
Task<IoResult> copy(ConnPtr dst, ConnPtr src, bool wait_first) {
  const auto ex = co_await asio::this_coro::executor;
  // The layers the copy passes by hand their counting down, so whatever end
  // a chunk goes through (a layer, a socket call, a buffer or splice) counts
  // it once, as the payload of the outermost connection.
  std::size_t total = 0;
  std::size_t chunk = kRelayBufferSize;
  std::unique_ptr<std::uint8_t[]> large;  // kRelayLargeBlock, see there
  ConnPtr last_reader, last_writer;
  std::size_t room = 0;  // last_writer's headroom
  for (;;) {
    ConnPtr writer = InnermostWriter(dst);
    if (writer != last_writer) {
      hand_writes(dst, writer);
      room = write_headroom(writer);
    }
    last_writer = writer;
    // Walk down the layers that reads may bypass, sending what each holds.
    auto walk = co_await flush_cached(dst, src);
    total += walk.written;
    if (walk.err) co_return IoResult{total, walk.err};
    ConnPtr reader = std::move(walk.reader);
    if (reader != last_reader) hand_reads(src, reader);
    last_reader = reader;
    // A cached chunk's write may have let the writer bypass more layers.
    if (walk.written > 0) {
      writer = InnermostWriter(dst);
      if (writer != last_writer) {
        hand_writes(dst, writer);
        room = write_headroom(writer);
      }
      last_writer = writer;
    }

    // Buffers until the transfer proves bulk (as the pair's directions do).
    const bool bulk = chunk == kRelayBulkBufferSize || total >= kRelaySpliceAfter;
    if (auto* in = bulk ? splice_end(reader, ex) : nullptr) {
      if (auto* out = splice_end(writer, ex)) {
        // reader and writer keep both sockets alive for the whole splice.
        auto r = co_await splice_copy(*out, *in, wait_first);
        wait_first = false;
        total += r.r.n;
        if (!r.no_pipe) co_return IoResult{total, r.r.err};
        // Every pipe of this thread is in use: this chunk goes in buffers.
      } else if (auto* sink = in_place_end(writer, ex)) {
        auto r = co_await fill_copy(*sink, *writer, *in, wait_first);
        co_return IoResult{total + r.n, r.err};
      }
    }

    if (auto* lender = bulk ? dynamic_cast<LendingReader*>(reader.get()) : nullptr) {
      if (auto* out = splice_end(writer, ex)) {
        auto r = co_await lend_copy(*out, *lender);
        co_return IoResult{total + r.n, r.err};
      }
    }

    if (bulk && hands_off(reader, writer)) {
      auto r = co_await handoff_copy(writer, reader);
      co_return IoResult{total + r.n, r.err};
    }

    if (bulk && chunk == kRelayBulkBufferSize && total >= kRelayLargeAfter && reader->NativeHandle() < 0 &&
        writer->NativeHandle() >= 0) {
      // Not pooled (larger than the pool's largest) and not filled first:
      // a socket's write leaves it with the copy, so it is allocated once.
      if (!large) large.reset(new std::uint8_t[kRelayLargeBlock]);
      auto r = co_await reader->Read(std::span<std::uint8_t>(large.get(), kRelayLargeBlock));
      if (r.n > 0) {
        auto w = co_await writer->Write(std::span<const std::uint8_t>(large.get(), r.n));
        total += w.n;
        if (w.err) co_return IoResult{total, w.err};
      }
      if (r.err) {
        if (r.err.is(kEOF)) co_return IoResult{total, {}};
        co_return IoResult{total, r.err};
      }
      if (r.n < kRelayBulkKeep) {
        // Paused or ending: back to the small pooled buffer, the block freed.
        large.reset();
        chunk = kRelayBufferSize;
      }
      continue;
    }
    auto b = buf::Buffer::New(chunk);
    if (room > 0) b.Resize(room, 0);
    auto rs = co_await reader->ReadBuffer(b);
    chunk = next_buffer_size(chunk, room, b.Len());
    if (!b.IsEmpty()) {
      const std::size_t n = b.Len();
      auto ws = co_await writer->WriteBuffer(std::move(b));
      if (!ws) co_return IoResult{total, ws.error()};
      total += n;
    }
    if (!rs) {
      if (rs.error().is(kEOF)) co_return IoResult{total, {}};
      co_return IoResult{total, rs.error()};
    }
  }
}


// A waiting task's completion handler, whatever its type. Posted when the
// wait is over; destroyed unposted (its io_context torn down with work
// pending) it destroys the waiting task's frames with it, and nothing is
// signalled through an object that the teardown may already have freed.
struct DoneBase {
  virtual ~DoneBase() = default;
  virtual void Post(const Executor& ex) && = 0;
  // Runs the handler at once when called on ex's thread (never from within
  // the operation's initiation), else posts it.
  virtual void Dispatch(const Executor& ex) && = 0;
};
template <typename Handler>
struct Done final : DoneBase {
  explicit Done(Handler h) : h(std::move(h)) {}
  // The handler's own executor is the waiting task's, which is ex.
  void Post(const Executor& ex) && override { asio::post(ex, std::move(h)); }
  void Dispatch(const Executor& ex) && override { asio::dispatch(ex, std::move(h)); }
  Handler h;
};

// The end of a relay's second direction, which runs as a task of its own,
// for the caller that waits for it. Only the task owns it while the caller
// waits, so a task destroyed unfinished takes the caller's handler along.
// The task may run on another thread than the caller.
class DirectionEnd {
 public:
  explicit DirectionEnd(const Executor& ex) : ex_(ex) {}
  void Finish() {
    std::unique_ptr<DoneBase> h;
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      h = std::move(done_);
    }
    if (h) std::move(*h).Post(ex_);
  }
  template <typename Handler>
  void Wait(Handler h) {
    {
      std::lock_guard lk(mu_);
      done_ = std::make_unique<Done<Handler>>(std::move(h));
      if (!finished_) return;
    }
    Finish();
  }

 private:
  Executor ex_;
  std::mutex mu_;
  bool finished_ = false;           // under mu_
  std::unique_ptr<DoneBase> done_;  // under mu_
};

// Where the copy from src to dst runs: on src's thread when src lives on
// another (a stream of a session whose connection and receive loop are
// there) and dst takes writes from any thread (a socket, reached past
// layers that pass writes through). Its reads then complete where src's
// data arrives, without a wake-up of ex's thread per read; each write to
// dst goes out at once from there.
Executor reading_ex(const ConnPtr& src, const ConnPtr& dst, const Executor& ex) {
  Executor src_ex = src->executor();
  if (src_ex == ex || !src_ex.target<asio::io_context::executor_type>()) return ex;
  if (!std::dynamic_pointer_cast<TcpConn>(InnermostWriter(dst))) return ex;
  return src_ex;
}

// Waits for end, whose last reference the caller hands over.
auto wait_direction(std::shared_ptr<DirectionEnd> end) {
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      [](auto handler, std::shared_ptr<DirectionEnd> end) { end->Wait(std::move(handler)); },
      asio::use_awaitable_t<Executor>{}, std::move(end));
}

// The sockets of a relay between two plain TCP sockets: direction 0 moves
// a_in's bytes to a_out and then finishes a_dst (as the copy's caller
// would); direction 1 likewise with b_*.
struct PairEnds {
  TcpConn* a_in;
  TcpConn* a_out;
  ConnPtr a_dst;
  TcpConn* b_in;
  TcpConn* b_out;
  ConnPtr b_dst;
};

// Both directions of such a relay, moved with splice() from completion
// handlers on the sockets' executor: an idle connection holds two socket
// waits and this object, no task per direction. Each direction runs as
// splice_copy does (a pipe held only while bytes move, a wait after a read
// short of a page once bulk, else once a read would block, a yield after the turn budget, the sockets' hooks for
// every chunk); with no pipe free on the thread a chunk goes through a
// pooled buffer with recv() and send(). The pending waits own the pair, and
// the pair owns the waiting task's handler until both directions are done:
// nothing holds a finished or abandoned pair.
class SplicePair : public std::enable_shared_from_this<SplicePair> {
 public:
  explicit SplicePair(const Executor& ex) : ex_(ex) {}
  SplicePair(const SplicePair&) = delete;
  SplicePair& operator=(const SplicePair&) = delete;

  // Starts both directions; `done` (a completion handler) runs once both
  // have ended.
  template <typename Handler>
  void Start(const PairEnds& ends, Handler done) {
    done_ = std::make_unique<Done<Handler>>(std::move(done));
    set(dirs_[0], *ends.a_in, *ends.a_out, ends.a_dst, false);
    // The b side was dialled last: its peer has seldom sent anything yet.
    set(dirs_[1], *ends.b_in, *ends.b_out, ends.b_dst, true);
    guard_sigpipe_ = !sigpipe_ignored();
    for (auto& d : dirs_) {
      if (auto ec = EnsureNonBlocking(d.in->socket())) finish(d, wait_error(d.in->socket(), ec));
      else if (auto ec2 = EnsureNonBlocking(d.out->socket())) finish(d, wait_error(d.out->socket(), ec2));
    }
    for (auto& d : dirs_)
      if (!d.done) run(d);
    starting_ = false;
  }

 private:
  struct Dir {
    TcpConn* in = nullptr;
    TcpConn* out = nullptr;
    ConnPtr finish_dst;
    HeldPipe pipe;
    // The chunk taken in buffers when no pipe was free.
    buf::Buffer chunk;
    // Of the chunk in the pipe or the buffer: read, still to write, written.
    std::size_t got = 0, pending = 0, moved = 0;
    std::size_t turn = 0;
    // Moved in buffers so far; bulk once a read filled its buffer or that
    // passed kRelaySpliceAfter: from then on chunks go through a pipe.
    std::size_t buffered = 0;
    bool bulk = false;
    bool wait_read = false;
    // The last read would have blocked, just now: its wait needs no
    // re-arming.
    bool drained = false;
    // The last read was short and emptied the socket (ShortReadEmptied),
    // with no reactor run since.
    bool emptied = false;
    // The last read was short and left only the peer's end
    // (ShortReadReachedEnd).
    bool ended = false;
    bool done = false;
  };

  static void set(Dir& d, TcpConn& in, TcpConn& out, ConnPtr finish_dst, bool wait_first) {
    d.in = &in;
    d.out = &out;
    d.finish_dst = std::move(finish_dst);
    d.wait_read = wait_first;
  }

  // Reads and writes until a wait is armed or the direction ends.
  void run(Dir& d) {
    auto& in = d.in->socket();
    for (;;) {
      if (!in.is_open()) return finish(d, kClosed);
      if (d.wait_read) {
        d.wait_read = false;
        d.pipe.release();
        d.turn = 0;
        auto then = [self = shared_from_this(), &d](const error_code& ec) {
          if (ec) return self->finish(d, wait_error(d.in->socket(), ec));
          self->run(d);
        };
        if (on_poller_thread(ex_) && (d.drained || NoReadReported(in)))
          AsyncWaitDrained(in, asio::socket_base::wait_read, std::move(then));
        else in.async_wait(asio::socket_base::wait_read, std::move(then));
        d.drained = false;
        return;
      }
      // A short exchange moves in buffers; a pipe pays only for bulk.
      if (!d.pipe.p && d.bulk) d.pipe.p = take_pipe();
      ssize_t got;
      if (d.pipe.p) {
        got = ::splice(in.native_handle(), nullptr, d.pipe.p->w, nullptr, d.pipe.p->chunk(),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else {
        d.chunk = buf::Buffer::New(kRelayBufferSize);
        got = ::recv(in.native_handle(), d.chunk.FreeBytes().data(), d.chunk.FreeLen(), 0);
        if (got > 0) {
          // A short read that provably emptied the socket ends with a wait
          // once the chunk is out, instead of a read that would block.
          const bool short_read = static_cast<std::size_t>(got) < d.chunk.FreeLen() && on_poller_thread(ex_);
          d.emptied = short_read && ShortReadEmptied(in);
          // One that took all before the peer's end ends the direction once
          // the chunk is out, instead of a read that would return 0.
          d.ended = short_read && !d.emptied && ShortReadReachedEnd(in);
          d.bulk = d.bulk || static_cast<std::size_t>(got) == d.chunk.FreeLen() ||
                   d.buffered + static_cast<std::size_t>(got) >= kRelaySpliceAfter;
          d.buffered += static_cast<std::size_t>(got);
          d.chunk.Extend(static_cast<std::size_t>(got));
        }
      }
      if (got == 0) return finish(d, {});
      if (got < 0) {
        const int e = errno;
        d.chunk.Release();
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return finish(d, Error::FromErrno(e));
        d.wait_read = true;
        d.drained = true;
        continue;
      }
      if (d.pipe.p) d.pipe.dirty = true;
      d.in->Hooks().CountRead(static_cast<std::size_t>(got));
      d.got = d.pending = static_cast<std::size_t>(got);
      d.moved = 0;
      if (!drain(d)) return;
    }
  }

  // Writes the chunk out; true when it is out and run may go on at once,
  // false when a wait or a yield was armed (it goes on from there) or the
  // direction ended.
  bool drain(Dir& d) {
    auto& out = d.out->socket();
    Error err;
    while (d.pending > 0) {
      if (!out.is_open()) {
        err = kClosed;
        break;
      }
      ssize_t put;
      if (!d.chunk.IsEmpty()) {
        // The last chunk before an end that the destination's own shutdown
        // follows at once waits for it in the socket: the FIN leaves with
        // the bytes, one segment (and one wake-up of the peer) fewer.
        const int more = d.ended && d.finish_dst.get() == d.out ? MSG_MORE : 0;
        put = ::send(out.native_handle(), d.chunk.data() + d.moved, d.pending, MSG_NOSIGNAL | more);
      } else {
        put = splice_to_socket(d.pipe.p->r, out.native_handle(), d.pending, guard_sigpipe_);
      }
      if (put < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
          err = Error::FromErrno(e);
          break;
        }
        // The send buffer is full.
        d.turn = 0;
        d.emptied = false;
        auto then = [self = shared_from_this(), &d](const error_code& ec) {
          if (ec) {
            (void)self->chunk_done(d, wait_error(d.out->socket(), ec));
            return;
          }
          if (self->drain(d)) self->run(d);
        };
        if (on_poller_thread(ex_)) AsyncWaitDrained(out, asio::socket_base::wait_write, std::move(then));
        else out.async_wait(asio::socket_base::wait_write, std::move(then));
        return false;
      }
      d.pending -= static_cast<std::size_t>(put);
      d.moved += static_cast<std::size_t>(put);
    }
    if (!chunk_done(d, err)) return false;
    if (std::exchange(d.ended, false)) {
      finish(d, {});
      return false;
    }
    if (std::exchange(d.emptied, false)) {
      d.wait_read = true;
      d.drained = true;
      return true;
    }
    if (d.bulk && d.got < kDrainedBelow) {
      d.wait_read = true;
      return true;
    }
    if (d.turn >= kSpliceTurnBudget) {
      // Let the thread's other work run; the empty pipe goes back meanwhile.
      d.pipe.release();
      d.turn = 0;
      asio::post(ex_, [self = shared_from_this(), &d] { self->run(d); });
      return false;
    }
    return true;
  }

  // Counts the chunk's written bytes; false when the direction ended.
  bool chunk_done(Dir& d, const Error& err) {
    if (d.pending == 0) d.pipe.dirty = false;
    d.chunk.Release();
    d.out->Hooks().CountWritten(d.moved, err);
    d.turn += d.moved;
    if (err) {
      finish(d, err);
      return false;
    }
    return true;
  }

  void finish(Dir& d, const Error& err) {
    if (d.done) return;
    d.done = true;
    d.pipe.release();
    d.chunk.Release();
    // The last direction to end cleanly leaves its destination to the
    // relay, which closes both ends next: that close sends the FIN a
    // half-close would (the other direction has read that socket to its
    // end, so nothing unread turns the close into a reset), one system call
    // fewer per connection.
    const bool last = dirs_[0].done && dirs_[1].done;
    if (err || !last) finish_direction(d.finish_dst, err);
    if (last && done_) {
      auto h = std::move(done_);
      // From a socket's completion the waiting task goes on at once, one
      // trip through the io thread's queue fewer per connection; never from
      // within Start, where the task is still suspending.
      if (starting_) std::move(*h).Post(ex_);
      else std::move(*h).Dispatch(ex_);
    }
  }

  Executor ex_;
  std::unique_ptr<DoneBase> done_;
  bool guard_sigpipe_ = false;
  bool starting_ = true;
  Dir dirs_[2];
};

// Runs a SplicePair over ends until both directions are done. The pair is
// made inside the initiation, so that the waiting task's frame never owns it.
auto run_pair(const Executor& ex, PairEnds ends) {
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      [ex](auto handler, PairEnds ends) {
        auto pair = std::make_shared<SplicePair>(ex);
        pair->Start(ends, std::move(handler));
      },
      asio::use_awaitable_t<Executor>{}, std::move(ends));
}

}  // namespace

SplicePipeMemory SplicePipeStats() {
  auto& e = enlarged_pipes();
  return {e.budget.load(), e.bytes.load(), e.peak.load()};
}

std::size_t SetSplicePipeBudget(std::size_t bytes) {
  auto& e = enlarged_pipes();
  e.peak.store(e.bytes.load());
  return e.budget.exchange(bytes);
}

Task<IoResult> Copy(ConnPtr dst, ConnPtr src) { return copy(std::move(dst), std::move(src), false); }

Task<void> Relay(ConnPtr left, ConnPtr right) {
  const auto ex = co_await asio::this_coro::executor;
  struct CloseBoth {
    ConnPtr l, r;
    ~CloseBoth() {
      (void)l->Close();
      (void)r->Close();
    }
  } close_both{left, right};

  // Between two plain sockets both directions run as handlers of one pair.
  hand_writes(right, InnermostWriter(right));
  hand_writes(left, InnermostWriter(left));
  auto a = co_await flush_cached(right, left);
  if (a.err) finish_direction(right, a.err);
  auto b = co_await flush_cached(left, right);
  if (b.err) finish_direction(left, b.err);
  if (!a.err && !b.err) {
    auto* a_in = splice_end(a.reader, ex);
    auto* a_out = splice_end(InnermostWriter(right), ex);
    auto* b_in = splice_end(b.reader, ex);
    auto* b_out = splice_end(InnermostWriter(left), ex);
    if (a_in && a_out && b_in && b_out) {
      // The pair counts as the sockets: no layer above them counts any more.
      hand_reads(left, a.reader);
      hand_reads(right, b.reader);
      hand_writes(right, InnermostWriter(right));
      hand_writes(left, InnermostWriter(left));
      // a and b (and left and right) keep the sockets alive while the pair runs.
      PairEnds ends{a_in, a_out, right, b_in, b_out, left};
      co_await run_pair(ex, std::move(ends));
      co_return;
    }
  }

  auto end = std::make_shared<DirectionEnd>(ex);
  spawn(
      reading_ex(right, left, ex),
      [left, right, end]() -> Task<void> {
        // Finished when the task returns or throws, so the caller never
        // waits forever; a task destroyed unfinished finishes nothing.
        struct Finisher {
          std::shared_ptr<DirectionEnd> end;
          bool returned = false;
          ~Finisher() {
            if (returned || std::uncaught_exceptions() > 0) end->Finish();
          }
        } finisher{end};
        // right was dialled last: its peer has seldom sent anything yet.
        auto r = co_await copy(left, right, true);
        finish_direction(left, r.err);
        finisher.returned = true;
      },
      "relay");

  auto r = co_await copy(right, left, false);
  finish_direction(right, r.err);
  co_await wait_direction(std::move(end));
}

}  // namespace drovane::net
