#include "dns/upstream.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "component/dialer/dialer.h"

namespace drovane::dns {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxDatagram = 65535;
// Datagrams taken per wake-up before the thread turns to other work, and
// per call.
constexpr int kReadsPerWake = 64;
constexpr std::size_t kReadBatch = 16;
// The receive queue asked for on each socket (the system's ceiling,
// net.core.rmem_max, bounds what it gets): room for kUpstreamWindowMax
// answers of a few hundred bytes.
constexpr int kUpstreamReceiveBuffer = 1 << 20;

std::uint16_t be16(std::span<const std::uint8_t> w, std::size_t at) {
  return static_cast<std::uint16_t>((w[at] << 8) | w[at + 1]);
}

// IDs from the kernel's random generator, fetched in batches.
std::uint16_t randomId() {
  thread_local std::array<std::uint16_t, 256> ids;
  thread_local std::size_t left = 0;
  if (left == 0) {
    auto* p = reinterpret_cast<unsigned char*>(ids.data());
    std::size_t got = 0;
    while (got < sizeof ids) {
      const ssize_t n = ::getrandom(p + got, sizeof ids - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        std::random_device rd;
        for (auto& id : ids) id = static_cast<std::uint16_t>(rd());
        break;
      }
    }
    left = ids.size();
  }
  return ids[--left];
}

bool isErrorRcode(int rcode) {
  return rcode == RcodeFormatError || rcode == RcodeServerFailure || rcode == RcodeNotImplemented ||
         rcode == RcodeRefused;
}

char lowerAscii(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

}  // namespace

std::size_t questionEnd(std::span<const std::uint8_t> w, unsigned count) {
  std::size_t at = 12;
  for (unsigned i = 0; i < count; ++i) {
    for (;;) {
      if (at >= w.size()) return 0;
      const std::uint8_t len = w[at];
      if (len == 0) {
        ++at;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        at += 2;
        break;
      }
      if (len & 0xC0) return 0;
      at += 1u + len;
    }
    at += 4;  // type and class
    if (at > w.size()) return 0;
  }
  return at;
}

bool sameQuestion(std::span<const std::uint8_t> q, std::span<const std::uint8_t> a) {
  if (q.size() < 12 || a.size() < 12) return false;
  const unsigned count = be16(q, 4);
  if (be16(a, 4) != count) return false;
  const std::size_t end = questionEnd(q, count);
  if (end == 0 || a.size() < end) return false;
  std::size_t at = 12;
  for (unsigned i = 0; i < count; ++i) {
    for (;;) {
      const std::uint8_t len = q[at];
      if (a[at] != len) return false;
      if (len == 0) {
        ++at;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (a[at + 1] != q[at + 1]) return false;
        at += 2;
        break;
      }
      for (std::size_t k = at + 1; k <= at + len; ++k)
        if (lowerAscii(q[k]) != lowerAscii(a[k])) return false;
      at += 1u + len;
    }
    for (std::size_t k = at; k < at + 4; ++k)
      if (q[k] != a[k]) return false;
    at += 4;
  }
  return true;
}

namespace {

// A query waiting for its answer. Touched only on its socket's executor,
// but for `queued` and `granted`, which are the window's (under its lock).
struct Waiter {
  Waiter(const Executor& ex, const void* home) : timer(ex), home(home) {}
  asio::steady_timer timer;  // the deadline; cancelled to wake the query
  const void* home;          // the shard it asks from
  std::string query;         // as sent
  // The answer, read where it arrived: no copy of its bytes to keep.
  Result<Msg> answer = Fail(kClosed);
  bool answered = false;
  bool ended = false;    // the caller's context ended
  bool parked = false;   // suspended waiting for a place
  bool queued = false;   // waits for a place in the window
  bool granted = false;  // was handed a place while it waited
  Error err;             // the socket failed under it
};

// One connected socket and the queries in flight on it. Its pending wait
// and life timer own it; everything happens on its executor.
struct Sock : std::enable_shared_from_this<Sock> {
  explicit Sock(const Executor& ex) : socket(ex), life(ex) {}
  asio::ip::udp::socket socket;
  asio::steady_timer life;
  std::unordered_map<std::uint16_t, Waiter*> waiting;
  int uses = 0;
  bool retired = false;  // takes no new queries
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // the shard's count

  void close() {
    boost::system::error_code ec;
    socket.close(ec);
    life.cancel();
  }
  void closeIfDone() {
    if (retired && waiting.empty() && socket.is_open()) close();
  }
  void failAll(const Error& why) {
    for (auto& [id, w] : waiting) {
      w->err = why;
      w->timer.cancel();
    }
    waiting.clear();
    retired = true;
  }
  void deliver(std::span<const std::uint8_t> a) {
    if (a.size() < 12 || !(a[2] & 0x80)) return drop();
    auto it = waiting.find(be16(a, 0));
    if (it == waiting.end()) return drop();
    Waiter* w = it->second;
    const auto q = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(w->query.data()), w->query.size());
    const bool noQuestion = be16(a, 4) == 0 && isErrorRcode(a[3] & 0x0F);
    if (!noQuestion && !sameQuestion(q, a)) return drop();
    w->answer = Msg::Unpack(a);
    w->answered = true;
    waiting.erase(it);
    w->timer.cancel();
  }
  void drop() {
    if (dropped) dropped->fetch_add(1, std::memory_order_relaxed);
  }
  // Takes what has arrived, a batch of datagrams a call; false once the
  // socket is done. A loaded thread finds several answers waiting: one
  // recv each was a system call per query.
  bool drain() {
    struct Slots {
      std::unique_ptr<std::uint8_t[]> buf{new std::uint8_t[kReadBatch * kMaxDatagram]};
      iovec iov[kReadBatch];
      mmsghdr msgs[kReadBatch];
    };
    // Untouched pages of the slots cost no memory: answers are small.
    thread_local Slots slots;
    for (int taken = 0; taken < kReadsPerWake;) {
      for (std::size_t i = 0; i < kReadBatch; ++i) {
        slots.iov[i] = {slots.buf.get() + i * kMaxDatagram, kMaxDatagram};
        slots.msgs[i] = {};
        slots.msgs[i].msg_hdr.msg_iov = &slots.iov[i];
        slots.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(socket.native_handle(), slots.msgs, kReadBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n && socket.is_open(); ++i)
          deliver({slots.buf.get() + static_cast<std::size_t>(i) * kMaxDatagram, slots.msgs[i].msg_len});
        taken += n;
        if (static_cast<std::size_t>(n) < kReadBatch) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
      // An ICMP error (the server's port closed, say) reaches the socket,
      // not one query: every query on it fails as each would have alone.
      failAll(Error::FromErrno(errno));
      closeIfDone();
      return false;
    }
    return socket.is_open();
  }
  static void read(std::shared_ptr<Sock> s) {
    auto& sock = s->socket;
    sock.async_wait(asio::ip::udp::socket::wait_read, [s = std::move(s)](const boost::system::error_code& ec) mutable {
      if (!ec && s->socket.is_open() && s->drain()) return read(std::move(s));
      s->failAll(kClosed);
      s->closeIfDone();
    });
  }
};

}  // namespace

namespace {

// The window of queries in flight to one server, shared by every io
// thread's shard: the server has one receive queue, and a window on each
// thread (32 places each at the least) overflowed a queue of a couple of
// hundred datagrams as soon as half the threads asked at once, every lost
// query then holding its place for a whole hold.
//
// kUpstreamWindow places at first, one more for every answer while none
// was lost (doubling each round trip), one more a window of answers after
// a loss; a loss halves it, at most once a hold time and never below
// kUpstreamWindow. It grows only while it is what holds queries back: one
// grown while few asked let a later burst out whole. A fixed window left a
// server that keeps up idle whenever this side was slow to read its
// answers (a busy thread), since the answers then count as late as a slow
// server's would.
struct Gate {
  std::mutex mu;
  int inFlight = 0;
  // Queries waiting for a place, oldest first, from every thread.
  std::deque<std::shared_ptr<Waiter>> queued;
  int window = kUpstreamWindow;
  int threshold = kUpstreamWindowMax;
  int acked = 0;
  Clock::time_point lastCut{};
  // The smoothed round trip, each answer timed from the first copy of its
  // query (for a query sent again the longer of the two possible times,
  // which errs on the side of waiting); zero until the first answer.
  Clock::duration srtt{};

  // A freed place goes to the oldest waiting query, or to one of the few
  // oldest that asks from the freeing thread: that one needs no hop to its
  // own thread (each a wake-up there). The oldest is passed over at most
  // kLocalPick times, so a thread whose queries hold no place is not
  // starved by one that keeps its own places busy.
  static constexpr std::size_t kLocalPick = 32;
  std::size_t headSkips = 0;

  // How long a query waits for its answer before it counts as lost and
  // is sent again: kUpstreamWindowHold, or twice the usual round trip of
  // a server farther away than that allows.
  Clock::duration hold() {
    std::lock_guard lk(mu);
    return holdLocked();
  }
  // A place now, or w queued for one.
  bool enter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu);
    if (inFlight < window) {
      ++inFlight;
      return true;
    }
    w->queued = true;
    queued.push_back(w);
    return false;
  }
  // Whether w was handed a place; takes it out of the queue when not.
  bool settle(Waiter* w) {
    std::lock_guard lk(mu);
    if (w->queued) {
      w->queued = false;
      if (auto it = std::find_if(queued.begin(), queued.end(), [w](const auto& q) { return q.get() == w; });
          it != queued.end())
        queued.erase(it);
    }
    return w->granted;
  }
  // A place comes free on the shard `home`'s thread.
  void release(const void* home) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu);
      if (queued.empty() || inFlight > window) {
        --inFlight;
        return;
      }
      next = pick(home);
    }
    wake(std::move(next), home);
  }
  // An answer came to a query that held its place since it was sent.
  void answered(Clock::duration rtt, bool held, const void* home) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu);
      srtt = srtt == Clock::duration{} ? rtt : (7 * srtt + rtt) / 8;
      if (!held || window >= kUpstreamWindowMax || (queued.empty() && inFlight < window)) return;
      if (window < threshold || ++acked >= window) {
        acked = 0;
        ++window;
        if (!queued.empty() && inFlight < window) {
          ++inFlight;
          next = pick(home);
        }
      }
    }
    if (next) wake(std::move(next), home);
  }
  void lost() {
    std::lock_guard lk(mu);
    const auto now = Clock::now();
    if (now - lastCut < holdLocked()) return;
    lastCut = now;
    window = threshold = std::max(kUpstreamWindow, window / 2);
    acked = 0;
  }

 private:
  Clock::duration holdLocked() const { return std::max<Clock::duration>(kUpstreamWindowHold, 2 * srtt); }
  // Under mu, with a place taken for it.
  std::shared_ptr<Waiter> pick(const void* home) {
    auto it = queued.begin();
    if (headSkips < kLocalPick && queued.front()->home != home) {
      for (std::size_t i = 1; i < kLocalPick && i < queued.size(); ++i)
        if (queued[i]->home == home) {
          it = queued.begin() + static_cast<std::ptrdiff_t>(i);
          break;
        }
    }
    headSkips = it == queued.begin() ? 0 : headSkips + 1;
    std::shared_ptr<Waiter> w = std::move(*it);
    queued.erase(it);
    w->queued = false;
    w->granted = true;
    return w;
  }
  // On its own thread the query is woken at once; elsewhere through a post
  // (its timer is its thread's), unless it woke by itself meanwhile.
  static void wake(std::shared_ptr<Waiter> w, const void* home) {
    if (w->home == home) {
      if (w->parked) w->timer.cancel();
      return;
    }
    const auto ex = w->timer.get_executor();
    asio::post(ex, [w = std::move(w)] {
      if (w->parked) w->timer.cancel();
    });
  }
};

}  // namespace

struct udpUpstream::Shard {
  Shard(Executor e, netip::AddrPort s, std::shared_ptr<Gate> g)
      : ex(std::move(e)), server(std::move(s)), gate(std::move(g)) {}
  Executor ex;
  netip::AddrPort server;
  // Takes new queries. Weak: a socket is owned by its pending wait and life
  // timer, so it goes with the io context's handlers, never after them.
  std::weak_ptr<Sock> current;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Gate> gate;  // the server's window, shared by the shards

  Result<std::shared_ptr<Sock>> take() {
    std::shared_ptr<Sock> s = current.lock();
    if (s && (s->retired || !s->socket.is_open())) s.reset();
    if (!s) {
      auto fd = dialer::OpenConnectedUDP(server);
      if (!fd) return Fail(fd.error());
      s = std::make_shared<Sock>(ex);
      boost::system::error_code ec;
      s->socket.assign(server.Addr().Unmap().Is4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), *fd, ec);
      if (ec) {
        ::close(*fd);
        return Fail(Error::FromCode(ec));
      }
      // A full window's answers wait here while a busy thread runs other
      // work; the default queue of about 200 small datagrams dropped the
      // rest, and each dropped answer held its query for a hold and a resend.
      const int want = kUpstreamReceiveBuffer;
      (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
      s->dropped = dropped;
      s->life.expires_after(kUpstreamSocketLife);
      s->life.async_wait([s](const boost::system::error_code& ec) {
        if (ec) return;
        s->retired = true;
        s->closeIfDone();
      });
      Sock::read(s);
      current = s;
    }
    if (++s->uses >= kUpstreamSocketUses) {
      s->retired = true;
      current.reset();
    }
    return s;
  }

  static Task<Result<Msg>> exchange(std::shared_ptr<Shard> self, Context::Ptr ctx, std::string wire,
                                    std::uint16_t callerId, Clock::duration timeout);
};

Task<Result<Msg>> udpUpstream::Shard::exchange(std::shared_ptr<Shard> self, Context::Ptr ctx, std::string wire,
                                               std::uint16_t callerId, Clock::duration timeout) {
  if (auto e = ctx->Err()) co_return Fail(e);
  auto w = std::make_shared<Waiter>(self->ex, self.get());
  w->timer.expires_after(timeout);
  Context::Registration reg = 0;
  if (ctx->CanEnd()) {
    reg = ctx->OnDone([weak = std::weak_ptr<Waiter>(w), ex = self->ex] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) {
          w->ended = true;
          w->timer.cancel();
        }
      });
    });
  }
  struct Unregister {
    const Context::Ptr& ctx;
    Context::Registration reg;
    ~Unregister() { ctx->Unregister(reg); }
  } unregister{ctx, reg};

  // A place in the window, waited for within the query's own timeout.
  Gate& gate = *self->gate;
  const void* home = self.get();
  if (!gate.enter(w)) {
    // A frame destroyed while it waits leaves no entry behind, nor a place
    // handed to it meanwhile.
    struct Settle {
      Gate& gate;
      Waiter* w;
      const void* home;
      bool done = false;
      ~Settle() {
        if (!done && gate.settle(w)) gate.release(home);
      }
    } settle{gate, w.get(), home};
    w->parked = true;
    auto [ec] = co_await w->timer.async_wait(kAwaitTuple);
    w->parked = false;
    settle.done = true;
    if (!gate.settle(w.get())) {
      if (!ec) co_return Fail(kTimeout);
      if (auto e = ctx->Err()) co_return Fail(e);
      co_return Fail(kCanceled);
    }
  }
  struct Place {
    Gate& gate;
    const void* home;
    bool held = true;
    void give() {
      if (std::exchange(held, false)) gate.release(home);
    }
    ~Place() { give(); }
  } place{gate, home};
  // The context's own state and deadline as well: its end reaches `ended`
  // through a post, after its timer fired on whichever thread, and a place
  // freed by a query that ended with it (one deadline for a batch) came
  // first, so the query went out for a caller gone.
  const auto callerDeadline = ctx->Deadline();
  const bool pastDeadline = callerDeadline && *callerDeadline <= Clock::now();
  if (w->ended || ctx->Err() || pastDeadline) {
    if (auto e = ctx->Err()) co_return Fail(e);
    co_return Fail(pastDeadline ? kDeadlineExceeded : kCanceled);
  }

  auto taken = self->take();
  if (!taken) co_return Fail(taken.error());
  std::shared_ptr<Sock> s = std::move(*taken);
  std::uint16_t id = randomId();
  while (s->waiting.contains(id)) id = randomId();
  wire[0] = static_cast<char>(id >> 8);
  wire[1] = static_cast<char>(id);
  w->query = std::move(wire);
  s->waiting.emplace(id, w.get());
  struct Leave {
    Sock& s;
    std::uint16_t id;
    Waiter* w;
    ~Leave() {
      if (auto it = s.waiting.find(id); it != s.waiting.end() && it->second == w) s.waiting.erase(it);
      s.closeIfDone();
    }
  } leave{*s, id, w.get()};

  for (;;) {
    const ssize_t n = ::send(s->socket.native_handle(), w->query.data(), w->query.size(), MSG_DONTWAIT);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Fail(Error::FromErrno(errno));
    auto [ec] = co_await s->socket.async_wait(asio::ip::udp::socket::wait_write, kAwaitTuple);
    if (ec) co_return Fail(w->err ? w->err : kClosed);
    if (w->answered || w->err) break;  // failed meanwhile, or (never) answered
  }

  const auto sentAt = Clock::now();
  if (!w->answered && !w->err && !w->ended) {
    // A query unanswered after its hold is most likely lost (a
    // full receive queue at the server, say): it gives its place up, so a
    // lossy path does not stall every query behind it, and is sent again,
    // then again after twice the wait, and so on until its timeout, as a
    // stub resolver does. Left to wait out its timeout, every query lost
    // once held its caller (and a place of the listener) for seconds.
    const auto deadline = w->timer.expiry();
    auto wait = std::min<Clock::duration>(gate.hold(), kUpstreamHoldMax);
    bool woken = false;
    for (auto at = Clock::now() + wait; at < deadline && !woken; at = Clock::now() + wait) {
      w->timer.expires_at(at);
      auto [ec] = co_await w->timer.async_wait(kAwaitTuple);
      if (ec || w->answered || w->err || w->ended) {
        woken = true;
        break;
      }
      if (place.held) {
        gate.lost();
        place.give();
      }
      // A full send queue skips this turn; the next one sends.
      (void)::send(s->socket.native_handle(), w->query.data(), w->query.size(), MSG_DONTWAIT);
      wait *= 2;
    }
    if (!woken && !w->answered && !w->err && !w->ended) {
      w->timer.expires_at(deadline);
      auto [ec] = co_await w->timer.async_wait(kAwaitTuple);
      // A thread late past the deadline finds the answer that came meanwhile
      // and the timer run out in one turn, the answer taken first: it stands.
      if (!ec && !w->answered && !w->err && !w->ended) co_return Fail(kTimeout);
    }
  }
  if (w->answered) {
    gate.answered(Clock::now() - sentAt, place.held, home);
    auto r = std::move(w->answer);
    if (!r) co_return r;
    r->Id = callerId;
    co_return r;
  }
  if (w->err) co_return Fail(w->err);
  if (auto e = ctx->Err()) co_return Fail(e);
  co_return Fail(kCanceled);
}

udpUpstream::udpUpstream(netip::AddrPort server) {
  auto& pool = io_pool();
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < pool.size(); ++i) shards_.push_back(std::make_shared<Shard>(pool.at(i), server, gate));
}

// The sockets close by themselves: each at the end of its life once its
// queries are answered.
udpUpstream::~udpUpstream() = default;

namespace {
Task<Result<Msg>> failed(Error e) { co_return Fail(std::move(e)); }
}  // namespace

// Not a coroutine: on an io thread the shard's exchange is the query's task,
// with no frame of this layer's.
Task<Result<Msg>> udpUpstream::Exchange(Context::Ptr ctx, const Msg& m, Clock::duration timeout) {
  if (!ctx) ctx = Context::Background();
  auto wire = m.Pack();
  if (!wire) return failed(wire.error());
  if (wire->size() > 0xFFFF) return failed(kErrTooLarge);
  for (const auto& shard : shards_) {
    const auto* io = shard->ex.target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread())
      return Shard::exchange(shard, std::move(ctx), std::move(*wire), m.Id, timeout);
  }
  // Not on an io thread: on one, since the sockets live there.
  static std::atomic<std::size_t> next{0};
  auto shard = shards_[next.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
  auto run = Shard::exchange(shard, std::move(ctx), std::move(*wire), m.Id, timeout);
  return asio::co_spawn(shard->ex, std::move(run), asio::use_awaitable_t<Executor>{});
}

void udpUpstream::Reset() {
  for (const auto& shard : shards_) {
    asio::post(shard->ex, [shard] {
      auto s = shard->current.lock();
      shard->current.reset();
      if (!s) return;
      s->retired = true;
      s->closeIfDone();
    });
  }
}

std::uint64_t udpUpstream::Dropped() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_) n += s->dropped->load(std::memory_order_relaxed);
  return n;
}

}  // namespace drovane::dns
