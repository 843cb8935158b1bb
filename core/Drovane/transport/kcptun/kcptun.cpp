/*
 * Carries streams over multiplexed KCP sessions: the client takes them from a ring of pool slots,
 * the server from an accept loop. The first OpenStream sizes the pool and may start the scavenger;
 * pick then reuses or dials the next slot's session, one caller at a time. With AutoExpire set, a
 * new session is also queued to the scavenger, which closes it ScavengeTTL seconds after its
 * expiry. Close cancels the shared context, whereupon the scavenger hands its sessions back
 * through the same queue and drain closes each once it has no streams.
 */
#include "transport/kcptun/kcptun.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "common/async/io_pool.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/net/deadline/signal.h"
#include "common/once/wait_group.h"
#include "log/log.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/session.h"

namespace drovane::transport::kcptun {

namespace {

struct Preset {
  const char* mode;
  int nodelay, interval, resend, nc;
};
// A mode outside this table, such as "manual", keeps the caller's four values, except that a zero
// Interval becomes 50.
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

// Zero or empty means unset, so an explicit 0 cannot be told from a missing value. A negative
// number passes through: DataShard 0 becomes 10, while -1 stays -1.
template <typename T>
void def(T& field, T value) {
  if (field == T{}) field = value;
}

std::uint32_t random_conv() {
  std::uint64_t v = 0;
  // Only the upper 32 bits are returned. The fallback yields a 32-bit number, so the 64-bit
  // multiplication is needed to carry it up there: 1 gives 0x9E3779B9, where the bare value would
  // give 0.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}() * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(v >> 32);
}

std::string local_text(const net::ConnPtr& c) {
  auto a = c ? c->LocalAddr() : nullptr;
  return a ? a->String() : std::string("<nil>");
}

// Client and server set a session up alike.
void configure(UDPSession& s, const Config& c) {
  s.SetWriteDelay(false);
  s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  s.SetWindowSize(c.SndWnd, c.RcvWnd);
  if (!s.SetMtu(c.MTU)) log::Warnln("[KCP] MTU {} is out of range, kept at its default", c.MTU);
  s.SetACKNoDelay(c.AckNodelay);
  // A negative limit becomes 0 first; cast directly, -1 would turn into 4294967295.
  s.SetRateLimit(static_cast<std::uint32_t>(std::max(c.RateLimit, 0)));
}

}  // namespace

void Config::FillDefaults() {
  if (Key.empty()) {
    Key = kDefaultKey;
    log::Warnln("[KCP] no key is set: the built-in default key is used, which protects nothing");
  }
  def(Crypt, std::string("aes"));
  def(Mode, std::string("fast"));
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(FrameSize, 8192);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);
  // Runs after the defaults, so an empty Mode has already become "fast" and its interval of 30
  // replaces the 50 set above. A preset also overwrites explicit values: "normal" turns an
  // Interval of 99 into 40.
  for (const auto& p : kPresets) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Compares against the filled-in ttl: AutoExpire 10 with no ScavengeTTL warns, as 10 < 600.
  // Neither value is changed.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
  // The pool size is a 16-bit count that must not be zero.
  Conn = std::clamp(Conn, 1, 65535);
}

BlockPtr Config::NewBlock() {
  const auto pass = Pbkdf2Sha1(Key, kKeySalt, kKeyIterations, 32);
  // "null" gives no block object at all, whereas "none" gives one; callers must accept a null
  // result.
  if (Crypt == "null") return nullptr;
  if (Crypt == "none") return NewNoneBlock();
  if (Crypt == "salsa20") return NewSalsa20Block(pass);
  // The 32 derived bytes are the password of a second derivation, 32 rounds long, which stretches
  // them to a 1500-byte table.
  if (Crypt == "xor") return NewXorBlock(Pbkdf2Sha1(pass, kXorSalt, 32, 1500));
  if (Crypt == "aes-128-gcm") return NewAesGcmBlock(std::span(pass).first(16));
  // An unknown name yields null here. The fallback is written back to Crypt, so config() reports
  // the cipher really in use; that is why this method is not const.
  auto c = NewBlockCipher(Crypt, pass);
  if (!c) {
    Crypt = "aes";
    c = NewBlockCipher(Crypt, pass);
  }
  return NewCfbBlock(std::move(c));
}

mux::SessionConfig SmuxSettings(const Config& c) {
  // Clamped before narrowing, as 256 would otherwise wrap to 0. The sizes below are raised to 0
  // for a like reason: a negative int would become a huge size_t.
  mux::SessionConfig m = mux::SmuxConfig(static_cast<std::uint8_t>(std::clamp(c.SmuxVer, 0, 255)));
  m.max_receive_buffer = static_cast<std::size_t>(std::max(c.SmuxBuf, 0));
  m.max_stream_buffer = static_cast<std::size_t>(std::max(c.StreamBuf, 0));
  m.max_frame_size = static_cast<std::size_t>(std::max(c.FrameSize, 0));
  m.keep_alive_interval = std::chrono::seconds(c.KeepAlive);
  // The timeout has a floor of 30 seconds and triples the interval from 30 on: 10 gives 30, 30
  // gives 90, 40 gives 120.
  m.keep_alive_timeout = c.KeepAlive >= 30 ? std::chrono::seconds(3 * c.KeepAlive) : std::chrono::seconds(30);
  return m;
}

// The pool, the scavenger's queue and its remembered sessions.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // A null session marks an empty slot. The KCP connection is kept beside it because the
  // multiplexer may sit on a compression wrapper instead.
  struct TimedSession {
    mux::SessionPtr session;
    net::ConnPtr kcp;
    std::chrono::steady_clock::time_point expiry;
  };

  Impl(const Executor& ex, PoolClock clock) : ex(ex), clock(std::move(clock)), conn_mu(ex, 1) {}

  Executor ex;
  PoolClock clock;
  Context::Ptr ctx = Context::WithCancel(Context::Background());
  // A semaphore and not a mutex, since its holder suspends while dialling. The two std::mutex
  // members are held only in blocks without a co_await.
  AsyncSemaphore conn_mu;  // over the pool, across the whole open
  std::once_flag once;
  // rr is reduced modulo numconn at each pick, so numconn must not be 0. After 65535 it wraps to 0
  // and the rotation restarts at the first slot.
  std::uint16_t numconn = 1, rr = 0;
  mutable std::mutex mu;  // the slots, for readers outside conn_mu
  std::vector<TimedSession> muxes;
  // chScavenger, and the scavenger's timer that an arrival cuts short.
  std::mutex q_mu;
  std::deque<TimedSession> queue;
  // True from before the scavenger is spawned until it has put its sessions back in the queue;
  // drain may not finish earlier.
  bool scavenging = false;  // under q_mu
  net::deadline::WaiterList queue_room;
  std::shared_ptr<boost::asio::steady_timer> timer;
  static constexpr std::size_t kQueueCapacity = 128;

  // A timer must not be used from two threads at once, so the cancel is posted to the executor the
  // scavenger runs on. The copied pointer keeps the timer alive until then; it is null before the
  // scavenger's first run.
  void wake_scavenger() {
    std::shared_ptr<boost::asio::steady_timer> t;
    {
      std::lock_guard lk(q_mu);
      t = timer;
    }
    if (t) boost::asio::post(ex, [t] { t->cancel(); });
  }

  // Waits while the queue is full, as a bounded channel does.
  Task<void> queue_session(TimedSession t) {
    for (;;) {
      net::deadline::WaitSet ws;
      {
        std::lock_guard lk(q_mu);
        // After Close nothing more is queued; the session is still in its pool slot, where pick
        // stored it first.
        if (ctx->Done()) co_return;
        if (queue.size() < kQueueCapacity) {
          queue.push_back(std::move(t));
          break;
        }
        // Joined while q_mu is still held: the scavenger cannot empty the queue between the full
        // check and the join, so its wake-up is not missed.
        ws.Join(queue_room);
      }
      if (!co_await ws.Wait()) co_return;
    }
    wake_scavenger();
  }

  // The self parameter keeps the Impl alive for as long as the task runs, and the loop ends only
  // once the context is cancelled.
  static Task<void> scavenger(std::shared_ptr<Impl> self, int ttl_seconds) {
    struct Remembered {
      TimedSession t;
      std::chrono::steady_clock::time_point close_at;
    };
    std::vector<Remembered> remembered;
    auto timer = std::make_shared<boost::asio::steady_timer>(self->ex);
    {
      std::lock_guard lk(self->q_mu);
      self->timer = timer;
    }
    // The context belongs to the Impl, so a strong pointer in its callback would make a cycle.
    std::weak_ptr<Impl> weak = self;
    [[maybe_unused]] auto reg = self->ctx->OnDone([weak] {
      if (auto s = weak.lock()) s->wake_scavenger();
    });
    // Ticks follow real time, while expiry is judged by the replaceable clock; moving that clock
    // alone does not bring a sweep forward.
    auto next_tick = std::chrono::steady_clock::now() + self->clock.tick;
    for (;;) {
      {
        std::lock_guard lk(self->q_mu);
        while (!self->queue.empty()) {
          auto t = std::move(self->queue.front());
          self->queue.pop_front();
          // With AutoExpire 30 and ScavengeTTL 20, a session made at second 0 expires at 30 and is
          // closed by the first sweep after 50.
          const auto at = t.expiry + std::chrono::seconds(ttl_seconds);
          remembered.push_back({std::move(t), at});
        }
      }
      self->queue_room.WakeAll();
      if (self->ctx->Done()) {
        // Closed: the drain takes the remembered sessions over.
        std::lock_guard lk(self->q_mu);
        // The sessions go back and the flag falls under one lock, so drain cannot see the flag
        // down without them. The capacity is not applied here, as nothing may be left behind.
        for (auto& r : remembered) self->queue.push_back(std::move(r.t));
        self->scavenging = false;
        co_return;
      }
      // Arrivals wake the loop early; this check keeps them from causing a sweep each time.
      if (std::chrono::steady_clock::now() >= next_tick) {
        next_tick = std::chrono::steady_clock::now() + self->clock.tick;
        const auto now = self->clock.now();
        std::erase_if(remembered, [&](Remembered& r) {
          if (r.t.session->IsClosed()) {
            log::Debugln("scavenger: session normally closed: {}", local_text(r.t.kcp));
            return true;
          }
          // Past its ttl a session is closed whatever its stream count, unlike in drain.
          if (now > r.close_at) {
            r.t.session->Close();
            log::Debugln("scavenger: session closed due to ttl: {}", local_text(r.t.kcp));
            return true;
          }
          return false;
        });
      }
      // One executor runs this task and the posted cancel: an arrival
      // after the queue was emptied above cancels this wait.
      {
        std::lock_guard lk(self->q_mu);
        if (!self->queue.empty()) continue;
      }
      // An absolute time, so that early wake-ups do not push the next sweep back.
      timer->expires_at(next_tick);
      (void)co_await timer->async_wait(kAwaitTuple);
    }
  }

  // After Close: every session of the pool and of the scavenger is closed
  // once its last stream has ended. Their keep-alives would hold them open
  // for good, across every reload of the configuration.
  static Task<void> drain(std::shared_ptr<Impl> self) {
    std::vector<TimedSession> left;
    boost::asio::steady_timer timer(self->ex);
    // Collects anew each round: an open already under way at Close may still fill a slot, and the
    // scavenger may hand over later.
    for (;;) {
      bool scavenging = false;
      {
        std::lock_guard lk(self->mu);
        for (auto& m : self->muxes)
          if (m.session) left.push_back(std::exchange(m, {}));
      }
      {
        std::lock_guard lk(self->q_mu);
        for (auto& t : self->queue) left.push_back(std::move(t));
        self->queue.clear();
        scavenging = self->scavenging;
      }
      self->queue_room.WakeAll();
      // A session can be listed twice, from its slot and from the scavenger; the second entry goes
      // once the session is closed.
      std::erase_if(left, [](TimedSession& t) {
        if (t.session->IsClosed()) return true;
        if (t.session->NumStreams() > 0) return false;
        t.session->Close();
        return true;
      });
      // An empty list is not enough, since the scavenger may still hold sessions it has not
      // returned.
      if (left.empty() && !scavenging) co_return;
      timer.expires_after(self->clock.tick);
      (void)co_await timer.async_wait(kAwaitTuple);
    }
  }

  // The pick-and-create under conn_mu: the session of the next slot.
  Task<Result<mux::SessionPtr>> pick(Context::Ptr ctx_, const Config& cfg, const BlockPtr& block, DialFunc dial);
};

std::shared_ptr<Client> Client::NewClient(const Config& config, PoolClock clock) {
  auto c = std::shared_ptr<Client>(new Client());
  c->config_ = config;
  // Must come before NewBlock, which reads the filled-in Key and Crypt.
  c->config_.FillDefaults();
  c->block_ = c->config_.NewBlock();
  c->impl_ = std::make_shared<Impl>(io_pool().next(), std::move(clock));
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  // A repeated call, such as the destructor's after an explicit Close, starts no second drain.
  // impl_ is null if construction stopped before it was set.
  if (!impl_ || impl_->ctx->Done()) return;
  impl_->ctx->Cancel();
  spawn(impl_->ex, Impl::drain(impl_), "kcptun drain");
}

// Takes mu, not conn_mu, so it need not wait for a dial in progress. The list is empty before the
// first OpenStream.
std::vector<mux::SessionPtr> Client::Sessions() const {
  std::lock_guard lk(impl_->mu);
  std::vector<mux::SessionPtr> out;
  for (const auto& m : impl_->muxes) out.push_back(m.session);
  return out;
}

std::vector<net::ConnPtr> Client::KcpSessions() const {
  std::lock_guard lk(impl_->mu);
  std::vector<net::ConnPtr> out;
  for (const auto& m : impl_->muxes) out.push_back(m.kcp);
  return out;
}

Task<Result<mux::SessionPtr>> Client::Impl::pick(Context::Ptr dial_ctx, const Config& cfg, const BlockPtr& block,
                                                  DialFunc dial) {
  if (auto err = co_await conn_mu.Acquire(); err) co_return Fail(err);
  SemaphoreHold hold(conn_mu);
  const std::size_t idx = rr % numconn;
  TimedSession slot;
  {
    std::lock_guard lk(mu);
    slot = muxes[idx];
  }
  // Read before the dial, so the time spent dialling counts towards the session's life.
  const auto now = clock.now();
  // The comparison is strict: with AutoExpire 30 a session made at 0 still serves at 30 and is
  // replaced at 31. With AutoExpire 0 or less, age plays no part.
  const bool renew = !slot.session || slot.session->IsClosed() || (cfg.AutoExpire > 0 && now > slot.expiry);
  if (renew) {
    auto dialed = co_await dial(dial_ctx);
    mux::SessionPtr session;
    net::ConnPtr kcp;
    Error err;
    if (!dialed) {
      err = dialed.error();
    } else {
      auto s = NewConn(random_conv(), cfg.DataShard, cfg.ParityShard, block, dialed->conn, dialed->addr);
      configure(*s, cfg);
      if (auto st = s->SetDSCP(cfg.DSCP); !st && cfg.DSCP != 0) log::Warnln("[KCP] SetDSCP: {}", st.error());
      if (auto st = s->SetReadBuffer(cfg.SockBuf); !st) log::Warnln("[KCP] SetReadBuffer: {}", st.error());
      if (auto st = s->SetWriteBuffer(cfg.SockBuf); !st) log::Warnln("[KCP] SetWriteBuffer: {}", st.error());
      const auto m = SmuxSettings(cfg);
      if (auto st = mux::VerifyConfig(m); !st) {
        // The session is of no use without its multiplexer.
        (void)s->Close();
        err = st.error();
      } else {
        kcp = s;
        net::ConnPtr c = s;
        if (!cfg.NoComp) c = NewCompStream(std::move(c));
        session = mux::NewSession(std::move(c), true, m);
      }
    }
    // On failure both pointers are null, which empties the slot. An expired session leaves the
    // pool here, but the scavenger still holds it for its remaining streams.
    slot = TimedSession{session, kcp, now + std::chrono::seconds(cfg.AutoExpire)};
    {
      std::lock_guard lk(mu);
      muxes[idx] = slot;
    }
    // Returns before rr moves, so the next call tries the same slot again.
    if (err) co_return Fail(err);
    // Still under conn_mu: a full queue holds up other opens too.
    if (cfg.AutoExpire > 0) co_await queue_session(slot);
  }
  ++rr;
  co_return slot.session;
}

Task<Result<net::ConnPtr>> Client::OpenStream(Context::Ptr ctx, DialFunc dial) {
  auto impl = impl_;
  // pick takes the settings by reference and suspends, so they are copied into this coroutine's
  // frame.
  const Config cfg = config_;
  std::call_once(impl->once, [&] {
    // FillDefaults has held Conn to 1..65535, so the cast loses nothing and pick never divides by
    // zero.
    impl->numconn = static_cast<std::uint16_t>(cfg.Conn);
    impl->muxes.assign(impl->numconn, {});
    impl->rr = 0;
    if (cfg.AutoExpire > 0) {
      {
        std::lock_guard lk(impl->q_mu);
        // Set before the spawn, so a drain that starts ahead of the scavenger's first run still
        // waits for it.
        impl->scavenging = true;
      }
      spawn(impl->ex, Impl::scavenger(impl, cfg.ScavengeTTL), "kcptun scavenger");
    }
  });
  auto session = co_await impl->pick(std::move(ctx), cfg, block_, std::move(dial));
  if (!session) co_return Fail(session.error());
  // conn_mu was released when pick returned, so opening the stream does not block other callers.
  co_return co_await (*session)->Open();
}

std::shared_ptr<Server> Server::NewServer(const Config& config) {
  auto s = std::make_shared<Server>();
  s->config_ = config;
  s->config_.FillDefaults();
  s->block_ = s->config_.NewBlock();
  return s;
}

namespace {

// Holds one count of a server's work until its task ends.
struct Working {
  // Counts on construction, which happens before the task is spawned, so Wait cannot miss a task
  // that has yet to run.
  explicit Working(std::shared_ptr<once::WaitGroup> g) : wg(std::move(g)) { wg->Add(); }
  // A copy would call Done twice for one Add.
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  ~Working() { wg->Done(); }
  std::shared_ptr<once::WaitGroup> wg;
};

Task<void> serve_session(net::ConnPtr conn, mux::SessionConfig m, Handler handler,
                         std::shared_ptr<Working> working) {
  // Set only on the server's side; the client uses SmuxSettings as they are.
  m.first_frame_timeout = kFirstFrameTimeout;
  if (auto st = mux::VerifyConfig(m); !st) {
    log::Debugln("[KCP] multiplexer settings refused: {}", st.error());
    (void)conn->Close();
    co_return;
  }
  auto session = mux::NewSession(conn, false, m);
  // Each stream takes a count of its own, so Serve also waits for handlers that run on after their
  // session has ended.
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    // The task holds its own copy of the handler: a handler's coroutine
    // may use what the handler holds after this session has ended.
    spawn(conn->executor(),
          [handler, c = std::move(*s), w = std::make_shared<Working>(working->wg)]() mutable -> Task<void> {
            co_await handler(std::move(c));
          },
          "kcptun stream");
  }
  session->Close();
}

}  // namespace

Task<Error> Server::Serve(net::PacketConnPtr pc, Handler handler) {
  auto l = ServeConn(block_, config_.DataShard, config_.ParityShard, pc);
  if (auto st = l->SetDSCP(config_.DSCP); !st && config_.DSCP != 0) log::Warnln("[KCP] SetDSCP: {}", st.error());
  (void)l->SetReadBuffer(config_.SockBuf);
  (void)l->SetWriteBuffer(config_.SockBuf);
  const auto m = SmuxSettings(config_);
  // Every session and stream task counts here: Serve returns once the last
  // has ended, so nothing it started outlives it (or the io pool after it).
  auto working = std::make_shared<once::WaitGroup>();
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();  // ends every session, and with it their streams
      (void)co_await working->Wait();
      co_return s.error();
    }
    // Applied to the KCP session itself, before a compression wrapper may hide it.
    configure(**s, config_);
    net::ConnPtr c = *s;
    if (!config_.NoComp) c = NewCompStream(std::move(c));
    // Taken beforehand because argument order is unspecified: within the call below, c might
    // already have been moved from.
    const auto ex = c->executor();
    spawn(ex, serve_session(std::move(c), m, handler, std::make_shared<Working>(working)), "kcptun session");
  }
}

}  // namespace drovane::transport::kcptun
