/*
 * Opens proxied connections as streams over reusable sessions. CreateProxy parses the target, gets
 * a stream from the pool and writes the target as the stream's first bytes. The pool prefers an
 * idle session and otherwise dials one, whose connection starts with an authentication record
 * holding the password's hash and padding. When a stream ends, its die hook returns the session to
 * the idle map or closes it. One table holds the pool's sessions, idle or busy, so that Close can
 * reach them, and a timer loop closes those idle too long.
 */
#include "transport/anytls/client.h"

#include <openssl/sha.h>

#include <boost/asio/post.hpp>

#include <utility>

#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::anytls {

namespace {

using net::deadline::kClosedPipe;

// The record is built in one buffer of this size.
constexpr std::size_t kAuthBufferSize = 16384;

// Holds the pool weakly, and locks it just for the cleanup call, so a waiting loop does not keep
// the pool alive. It ends when the wait is cancelled or the pool is gone.
Task<void> cleanupLoop(std::weak_ptr<Pool> w, std::shared_ptr<boost::asio::steady_timer> t,
                       std::chrono::seconds interval) {
  for (;;) {
    t->expires_after(interval);
    auto [ec] = co_await t->async_wait(kAwaitTuple);
    if (ec) co_return;
    auto p = w.lock();
    if (!p) co_return;
    p->IdleCleanup();
  }
}

}  // namespace

// The key is the SHA-256 digest of the password, so Key must have room for 32 bytes.
Key PasswordKey(std::string_view password) {
  Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), k.data());
  return k;
}

// Lays out the key, the padding length as two bytes with the high one first, then that many zero
// bytes. A length of 300 is written as 1, 44.
std::vector<std::uint8_t> AuthRecord(const Key& key, const PaddingFactory& f) {
  const auto sizes = f.GenerateRecordPayloadSizes(0);
  // Schemes whose first entry does not fit were refused when installed.
  std::size_t p = sizes.empty() || sizes.front() < 0 ? 0 : static_cast<std::size_t>(sizes.front());
  // Keeps the whole record within the buffer size. With a 32-byte key the cap is 16350, which also
  // fits the two length bytes.
  p = std::min(p, kAuthBufferSize - key.size() - 2);
  std::vector<std::uint8_t> out;
  out.reserve(key.size() + 2 + p);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  out.resize(out.size() + p, 0);
  return out;
}

// Five seconds or less, zero and negative values included, becomes 30 seconds, while six stays
// six.
std::chrono::seconds IdleDuration(std::chrono::seconds configured) {
  return configured <= std::chrono::seconds(5) ? std::chrono::seconds(30) : configured;
}

// ---- Pool ----

Pool::Pool(Executor ex, DialOut dial, std::shared_ptr<PaddingSlot> padding, PoolOptions options)
    : dial_(std::move(dial)), padding_(std::move(padding)), options_(std::move(options)), ex_(std::move(ex)) {}

// An interval of zero or less means no timer and no cleanup loop. The loop is started here, not in
// the constructor, because it needs a weak pointer to a pool already owned by a shared_ptr.
std::shared_ptr<Pool> Pool::New(Executor ex, DialOut dial, std::shared_ptr<PaddingSlot> padding, PoolOptions options) {
  std::shared_ptr<Pool> p(new Pool(ex, std::move(dial), std::move(padding), std::move(options)));
  if (p->options_.check_interval.count() > 0) {
    p->cleanup_timer_ = std::make_shared<boost::asio::steady_timer>(ex);
    spawn(ex, cleanupLoop(p, p->cleanup_timer_, p->options_.check_interval), "anytls idle cleanup");
  }
  return p;
}

Pool::~Pool() { (void)Close(); }

std::size_t Pool::NumSessions() const {
  std::lock_guard lk(sessions_mu_);
  return sessions_.size();
}

std::size_t Pool::NumIdle() const {
  std::lock_guard lk(idle_mu_);
  return idle_.size();
}

SessionPtr Pool::take_idle() {
  std::lock_guard lk(idle_mu_);
  if (idle_.empty()) return nullptr;
  // The first entry is the session with the highest seq, so the newest idle one is reused first.
  // Removing it keeps other callers from taking it while its stream is open.
  auto s = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return s;
}

void Pool::put_idle(const SessionPtr& s) {
  std::lock_guard lk(idle_mu_);
  s->idle_since = options_.now();
  // Complementing seq reverses the order: ~2 is smaller than ~1, so session 2 sorts before session
  // 1.
  idle_[~s->seq] = s;
}

Task<Result<SessionPtr>> Pool::create_session(Context::Ptr ctx) {
  auto c = co_await dial_(std::move(ctx));
  if (!c) co_return Fail(c.error());
  auto s = std::make_shared<Session>(std::move(*c), padding_, options_.session);
  const std::uint64_t seq = counter_.fetch_add(1) + 1;
  s->seq = seq;
  // The session stores this hook and the pool stores the session, so a strong pointer here would
  // form a cycle.
  std::weak_ptr<Pool> w = weak_from_this();
  s->SetDieHook([w, seq] {
    auto p = w.lock();
    if (!p) return;
    {
      // The two locks are taken one after the other, never nested, so the hook imposes no lock
      // order.
      std::lock_guard lk(p->idle_mu_);
      p->idle_.erase(~seq);
    }
    std::lock_guard lk(p->sessions_mu_);
    p->sessions_.erase(seq);
  });
  {
    // The session enters the table before closed_ is read, while Close sets closed_ before it
    // takes the table. Whichever comes first, one side sees the session and closes it.
    std::lock_guard lk(sessions_mu_);
    sessions_[seq] = s;
  }
  // A Close meanwhile has already taken the table.
  if (closed_.load()) {
    (void)s->Close();
    co_return Fail(kClosedPipe);
  }
  co_await s->Run();
  co_return s;
}

Task<Result<StreamPtr>> Pool::CreateStream(Context::Ptr ctx) {
  auto self = shared_from_this();
  if (closed_.load()) co_return Fail(kClosedPipe);
  // ctx goes to the dial alone, so reusing an idle session leaves it unused.
  SessionPtr s = take_idle();
  if (!s) {
    auto made = co_await create_session(std::move(ctx));
    if (!made) co_return Fail(Errorf("failed to create session: {}", made.error()));
    s = std::move(*made);
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Fail(Errorf("failed to create stream: {}", st.error()));
  }
  std::weak_ptr<Pool> w = self;
  (*st)->SetDieHook([w, s] {
    // A session that has died is not put back, as it could not serve another stream.
    if (s->IsClosed()) return;
    auto p = w.lock();
    if (!p || p->closed_.load()) {
      // Not on the closing stream's call: a stream close never waits for
      // its session's.
      boost::asio::post(s->executor(), [s] { (void)s->Close(); });
      return;
    }
    p->put_idle(s);
  });
  co_return std::move(*st);
}

void Pool::IdleCleanup() {
  const auto now = options_.now();
  // A session idle since before this moment has expired. With a timeout of 30 seconds, one idle
  // for exactly 30 is still kept.
  const auto expiry = now - options_.idle_timeout;
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(idle_mu_);
    int kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& s = it->second;
      if (s->idle_since >= expiry) {
        ++kept;
        // Expired sessions survive only while fewer than min_idle_session have been kept so far,
        // and their idle time restarts. With a minimum of 1 and two expired sessions, the newer
        // one stays and the older one is closed.
        ++it;
      } else if (kept < options_.min_idle_session) {
        s->idle_since = now;
        ++kept;
        ++it;
      } else {
        expired.push_back(std::move(s));
        it = idle_.erase(it);
      }
    }
  }
  // Closed after the lock is released, because a session's die hook takes idle_mu_ itself.
  for (auto& s : expired) (void)s->Close();
}

Status Pool::Close() {
  // The exchange lets one caller do the work. Later calls, such as the destructor's after an
  // explicit Close, return success at once.
  if (closed_.exchange(true)) return {};
  // The handler owns the timer and not the pool, since it may run after the pool is destroyed.
  if (cleanup_timer_) boost::asio::post(ex_, [t = cleanup_timer_] { t->cancel(); });
  std::map<std::uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessions_mu_);
    // The table is emptied first because die hooks lock sessions_mu_ and erase from it, which must
    // not disturb the loop below.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return {};
}

// ---- Client ----

namespace {

// Takes its arguments by value, so the coroutine does not depend on the closure that started it.
// The padding is loaded on each dial, so a replaced scheme applies to later sessions.
Task<Result<net::ConnPtr>> dialSession(Key key, Pool::DialOut dial_tls, std::shared_ptr<PaddingSlot> padding,
                                       Context::Ptr ctx) {
  // Drawn before the handshake, as the record is built first.
  const auto record = AuthRecord(key, *padding->load());
  auto c = co_await dial_tls(std::move(ctx));
  if (!c) co_return Fail(c.error());
  auto r = co_await (*c)->Write(record);
  if (r.err) {
    (void)(*c)->Close();
    co_return Fail(r.err);
  }
  co_return std::move(*c);
}

}  // namespace


// Both durations pass through IdleDuration, so the interval is positive and this pool has a
// cleanup loop. One padding slot is shared by the dial and the pool's sessions.
Client::Client(Executor ex, ClientOptions options)
    : key_(PasswordKey(options.password)),
      dial_tls_(std::move(options.dial_tls)),
      padding_(std::make_shared<PaddingSlot>(DefaultPaddingFactory())) {
  options.pool.check_interval = IdleDuration(options.pool.check_interval);
  options.pool.idle_timeout = IdleDuration(options.pool.idle_timeout);
  // The pool may outlive the client by a dial in flight: the dial holds
  // what it needs.
  auto dial = [key = key_, tls = dial_tls_, padding = padding_](Context::Ptr ctx) {
    return dialSession(key, tls, padding, std::move(ctx));
  };
  pool_ = Pool::New(std::move(ex), std::move(dial), padding_, std::move(options.pool));
}

Client::~Client() { (void)Close(); }

Status Client::Close() { return pool_->Close(); }

Task<Result<net::ConnPtr>> Client::CreateProxy(Context::Ptr ctx, std::string_view hostport) {
  // Parsed before the pool is asked, so a bad address costs no dial.
  const auto target = socks5::ParseAddr(hostport);
  if (target.empty()) co_return Fail(Error::New("unsupported address"));
  auto s = co_await pool_->CreateStream(std::move(ctx));
  if (!s) co_return Fail(s.error());
  auto r = co_await (*s)->Write(target.Bytes());
  if (r.err) {
    (void)(*s)->Close();
    co_return Fail(r.err);
  }
  co_return net::ConnPtr(std::move(*s));
}

}  // namespace drovane::transport::anytls
