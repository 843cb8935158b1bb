#include "dns/doh_h3.h"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "platform/http3/http3.h"
#include "transport/tuic/common/quic.h"

namespace drovane::dns::doh {

namespace {

namespace asio = boost::asio;
namespace h3 = platform::http3;
using transport::tuic::common::FromQuic;

constexpr std::size_t kMaxH3Body = 65535 + 1024;

// Closes an HTTP/3 connection on its own executor.
void closeOn(const std::shared_ptr<h3::Connection>& c) {
  asio::post(c->Quic()->executor(), [c] { c->Close(); });
}

// A connection that is going away takes no new request: it is closed once
// the last one it carries has ended.
void closeWhenDrained(const std::shared_ptr<h3::Connection>& c) {
  asio::post(c->Quic()->executor(), [c] {
    if (c->ActiveRequests() == 0) c->Close();
  });
}

// The method of a GET that may go as 0-RTT early data on a resumed
// connection: a DNS query, safe to replay.
constexpr std::string_view kGet0RTT = "GET_0RTT";

// One request on c, on c's executor. The context's end resets the stream.
// Early data can be replayed by anyone on the path, so any other request
// waits for the handshake to end before it is sent.
// *rejected: the request was never served, so it may go again: c was
// going away before it was sent, or the server's GOAWAY left it out.
Task<Result<Response>> h3Request(std::shared_ptr<h3::Connection> c, Context::Ptr ctx, std::string method,
                                 std::string target, RequestHead head, bool* rejected) {
  std::optional<std::uint64_t> id;
  auto fail = [&](const platform::quic::QuicError& e) {
    const auto away = c->PeerGoAway();
    *rejected = id ? away && *id >= *away : e.application && e.code == h3::H3_REQUEST_REJECTED;
    return Fail(ctx->Err() ? ctx->Err() : FromQuic(e));
  };
  h3::Request req;
  const bool early = method == kGet0RTT;
  req.method = early ? "GET" : method;
  if (!early && !c->Quic()->HandshakeDone()) {
    if (auto hs = co_await c->Quic()->HandshakeComplete(); !hs) co_return Fail(FromQuic(hs.error()));
  }
  req.authority = head.authority;
  req.path = target;
  req.headers.push_back({"accept", "application/dns-message"});
  if (!head.authorization.empty()) req.headers.push_back({"authorization", head.authorization});
  if (auto e = ctx->Err()) co_return Fail(e);
  auto s = co_await c->OpenRequest(req, true);
  if (!s) co_return fail(s.error());
  id = (*s)->id();
  // A context that ends resets the stream, which ends the reads below.
  const auto ex = c->Quic()->executor();
  std::weak_ptr<h3::Stream> weak = *s;
  const auto reg = ctx->OnDone([ex, weak] {
    asio::post(ex, [weak] {
      if (auto st = weak.lock()) st->Reset(h3::H3_REQUEST_CANCELLED);
    });
  });
  struct Unregister {
    Context::Ptr ctx;
    Context::Registration reg;
    ~Unregister() {
      if (reg) ctx->Unregister(reg);
    }
  } unregister{ctx, reg};
  auto r = co_await (*s)->ReadResponse();
  if (!r) co_return fail(r.error());
  Response out;
  out.status = r->status;
  out.proto = "h3";
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.body.size() > kMaxH3Body) co_return Fail(Error::New("response body too large"));
  }
  co_return out;
}

class h3Transport final : public Transport, public std::enable_shared_from_this<h3Transport> {
 public:
  h3Transport(QuicDial dial, RequestHead head) : dial_(std::move(dial)), head_(std::move(head)) {}
  ~h3Transport() override { (void)Close(); }

  Task<Result<Response>> RoundTrip(Context::Ptr ctx, std::string target) override {
    auto self = shared_from_this();
    // A request the server refused unprocessed goes again, on a new
    // connection once the old one is going away.
    for (int attempt = 0;; ++attempt) {
      auto c = co_await connection(ctx);
      if (!c) co_return Fail(c.error());
      bool rejected = false;
      auto r = co_await asio::co_spawn((*c)->Quic()->executor(),
                                       h3Request(*c, ctx, std::string(kGet0RTT), target, head_, &rejected),
                                       asio::use_awaitable_t<Executor>{});
      if ((*c)->GoingAway()) closeWhenDrained(*c);
      if (r || !rejected || attempt == 2) co_return r;
    }
  }

  void CloseIdleConnections() override {}

  // The cached connection while it takes requests, else a new one.
  Task<Result<std::shared_ptr<h3::Connection>>> connection(Context::Ptr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(kClosed);
      if (usable()) co_return conn_;
    }
    auto q = co_await dialFor(ctx);
    if (!q) co_return Fail(q.error());
    ++dialled_;
    auto fresh = h3::Connection::New(*q, h3::Config{}, false);
    auto started = co_await asio::co_spawn((*q)->executor(), fresh->Start(), asio::use_awaitable_t<Executor>{});
    if (!started) {
      closeOn(fresh);
      co_return Fail(FromQuic(started.error()));
    }
    // Its end is noted on its own executor, for requests on any thread.
    auto dead = std::make_shared<std::atomic<bool>>(false);
    spawn((*q)->executor(), [q = *q, dead]() -> Task<void> {
      (void)co_await q->Done();
      dead->store(true);
    }, "doh h3 watch");
    std::lock_guard lk(mu_);
    if (closed_) {
      closeOn(fresh);
      co_return Fail(kClosed);
    }
    if (usable()) {
      closeOn(fresh);  // another request dialled first: share its connection
      co_return conn_;
    }
    if (conn_) {
      // One going away still finishes what it carries.
      if (conn_->GoingAway()) closeWhenDrained(conn_);
      else closeOn(conn_);
    }
    conn_ = fresh;
    dead_ = dead;
    co_return fresh;
  }
  // Under mu_.
  bool usable() const { return conn_ && !*dead_ && !conn_->GoingAway(); }

  // A dial bounded by ctx: the dial runs on a task of its own and hands
  // its connection over; one that comes after ctx has ended is closed.
  Task<Result<platform::quic::ConnPtr>> dialFor(Context::Ptr ctx) {
    if (!ctx->CanEnd()) co_return co_await dial_(ctx);
    using namespace boost::asio::experimental::awaitable_operators;
    using Slot = Chan<Result<platform::quic::ConnPtr>>;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto slot = std::make_shared<Slot>(ex, 1);
    auto closeConn = [](const Result<platform::quic::ConnPtr>& q) {
      if (!q) return;
      auto c = *q;
      asio::post(c->executor(), [c] { c->CloseWithError(0, ""); });
    };
    spawn(ex, [slot, dial = dial_, ctx, closeConn]() -> Task<void> {
      auto q = co_await dial(ctx);
      if (!slot->try_send(boost::system::error_code{}, q)) closeConn(q);
    }, "doh h3 dial");
    auto got = co_await (slot->async_receive(kAwaitTuple) || ctx->Wait());
    if (got.index() == 1) {
      slot->try_receive([&](boost::system::error_code, Result<platform::quic::ConnPtr> q) { closeConn(q); });
      slot->close();
      co_return Fail(ctx->Err() ? ctx->Err() : kCanceled);
    }
    auto [ec, q] = std::get<0>(std::move(got));
    if (ec) co_return Fail(kCanceled);
    co_return q;
  }

  Error Close() override {
    std::shared_ptr<h3::Connection> c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) closeOn(c);
    return {};
  }

  int Dialled() const override { return dialled_; }
  int Open() const override {
    std::lock_guard lk(mu_);
    return usable() ? 1 : 0;
  }
  int PingsSent() const override { return 0; }

 private:
  QuicDial dial_;
  RequestHead head_;
  mutable std::mutex mu_;
  std::shared_ptr<h3::Connection> conn_;
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(true);
  bool closed_ = false;
  std::atomic<int> dialled_{0};
};

}  // namespace

std::shared_ptr<Transport> NewH3Transport(QuicDial dial, RequestHead head) {
  return std::make_shared<h3Transport>(std::move(dial), std::move(head));
}

}  // namespace drovane::dns::doh
