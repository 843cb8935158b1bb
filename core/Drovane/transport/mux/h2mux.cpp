#include "transport/mux/h2mux.h"

#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/net/deadline/signal.h"
#include "common/net/h2/session.h"
#include "log/log.h"

namespace drovane::transport::mux::h2mux {

namespace {

namespace h2 = net::h2;
using net::deadline::WaiterList;
using net::deadline::WaitSet;

const Error kSessionClosed = Error::Sentinel("mux: session closed");

// The client's end. Its request goes out with its first write, so that
// the HEADERS and the first DATA leave in one write of the connection; a
// stream that neither writes nor reads first sends it on the next turn of
// the executor that opened it. The first read fails unless the server took
// the stream.
class ClientStream final : public h2::StreamConn, public net::LendingReader {
 public:
  using StreamConn::StreamConn;
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (auto err = co_await Taken(); err) co_return net::IoResult{0, err};
    co_return co_await StreamConn::Read(p);
  }
  Task<net::IoResult> ReadLent(Lent& lent, std::size_t) override {
    if (auto err = co_await Taken(); err) co_return net::IoResult{0, err};
    co_return co_await session()->ReadLent(stream(), lent);
  }
  void GiveBack(Lent& lent) override { session()->GiveBack(stream(), lent); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    // The write sends the request with its data.
    if (auto err = Submit(false); err) co_return net::IoResult{0, err};
    co_return co_await StreamConn::Write(p);
  }
  Status CloseWrite() override {
    if (auto err = Submit(); err) return Fail(err);
    return StreamConn::CloseWrite();
  }
  // A stream closed before its request went out never goes out.
  Status Close() override {
    std::call_once(submit_once_, [] {});
    return StreamConn::Close();
  }
  // Before the first read: the request is sent and the server took the
  // stream.
  Task<Error> Taken() {
    if (auto err = Submit(); err) co_return err;
    if (!checked_) {
      if (auto err = co_await session()->Answered(stream(), &stream()->read_dl); err) co_return err;
      // Written before the answer was marked, never again.
      if (stream()->status != 200) co_return Errorf("h2mux: stream refused ({})", stream()->status);
      checked_ = true;
    }
    co_return Error{};
  }
  // The request, once; its error for every call after a failed one.
  Error Submit(bool wake = true) {
    std::call_once(submit_once_, [this, wake] {
      const h2::Header head[] = {{":method", kMethod}, {":authority", kAuthority}};
      submit_err_ = session()->Submit(stream(), head, wake);
    });
    return submit_err_;
  }

 private:
  bool checked_ = false;
  std::once_flag submit_once_;
  Error submit_err_;
};

// The server's end of a stream it took. Its answer (200) goes out with its
// first write, or with the others due kAnswerDelay after it was taken:
// answered at once, the answer's write came before the stream's request
// was even read.
class ServerStream final : public h2::StreamConn, public net::LendingReader {
 public:
  using StreamConn::StreamConn;
  Task<net::IoResult> ReadLent(Lent& lent, std::size_t) override {
    co_return co_await session()->ReadLent(stream(), lent);
  }
  void GiveBack(Lent& lent) override { session()->GiveBack(stream(), lent); }
  // A stream closed or dropped unanswered is answered as it ends: its body
  // then ends at once, and the client's read with it.
  ~ServerStream() override { Answer(); }
  Status Close() override {
    Answer();
    return StreamConn::Close();
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    Answer();
    co_return co_await StreamConn::Write(p);
  }
  Status CloseWrite() override {
    Answer();
    return StreamConn::CloseWrite();
  }
  void Answer() {
    std::call_once(answer_once_, [this] {
      const h2::Header ok[] = {{":status", kStatusOK}};
      session()->Respond(stream(), ok, true);
    });
  }

 private:
  std::once_flag answer_once_;
};

inline constexpr std::chrono::milliseconds kAnswerDelay{10};

class H2Session final : public Session, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(net::ConnPtr conn, bool client, const SessionConfig& cfg) : client_(client), cfg_(cfg) {
    h2::SessionOptions o;
    o.Server = !client;
    o.Window = static_cast<std::int32_t>(std::min<std::size_t>(cfg.max_stream_buffer, 1u << 30));
    o.ConnectionWindow = static_cast<std::int32_t>(std::min<std::size_t>(cfg.max_receive_buffer, 1u << 30));
    // Half the connection's window: a stream whose reader stops after its
    // window grew leaves the other half to the others.
    o.MaxWindow = static_cast<std::int32_t>(std::min<std::size_t>(cfg.max_receive_buffer / 2, 1u << 30));
    o.MaxConcurrentStreams = static_cast<std::uint32_t>(cfg.max_streams);
    o.ResetText = "h2mux: stream reset";
    h2_ = std::make_shared<h2::Session>(std::move(conn), o);
  }

  void Start() {
    std::weak_ptr<H2Session> weak = weak_from_this();
    h2::Session::RequestFn on_request;
    if (!client_) {
      on_request = [weak](std::shared_ptr<h2::Stream> s) {
        if (auto self = weak.lock()) self->incoming(std::move(s));
      };
    }
    h2_->Start(std::move(on_request));
    // Wakes Accept once the connection is over.
    spawn(h2_->conn()->executor(), [weak, h2 = h2_]() -> Task<void> {
      co_await h2->Done();
      if (auto self = weak.lock()) self->ended();
    }, "h2mux watch");
  }

  Task<Result<net::ConnPtr>> Open() override {
    if (!client_) co_return Fail(Error::New("h2mux: a server opens no streams"));
    {
      std::lock_guard lk(mu_);
      if (closed_ || h2_->Dead()) co_return Fail(kSessionClosed);
      if (count_ >= cfg_.max_streams) co_return Fail(Error::New("mux: too many streams"));
      ++count_;
    }
    auto s = h2_->NewStream();
    s->on_close = released();
    auto c = std::make_shared<ClientStream>(h2_, s);
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [weak = std::weak_ptr<ClientStream>(c)] {
      if (auto c = weak.lock()) (void)c->Submit();
    });
    co_return net::ConnPtr(std::move(c));
  }

  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (!accept_q_.empty()) {
          auto s = std::move(accept_q_.front());
          accept_q_.pop_front();
          co_return net::ConnPtr(std::move(s));
        }
        if (closed_) co_return Fail(err_ ? err_ : kSessionClosed);
        ws.Join(accept_waiters_);
      }
      if (!co_await ws.Wait()) co_return Fail(kCanceled);
    }
  }

  void Close() override {
    // Dropped outside the lock: a stream's close frees its place under it.
    std::deque<std::shared_ptr<ServerStream>> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(accept_q_);
      accept_waiters_.WakeAll();
    }
    h2_->Shutdown();
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return count_;
  }
  Error Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  // Frees a stream's place once it is closed.
  std::function<void()> released() {
    std::weak_ptr<H2Session> weak = weak_from_this();
    return [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        if (self->count_ > 0) --self->count_;
      }
    };
  }

  void incoming(std::shared_ptr<h2::Stream> s) {
    const bool head_ok = s->method == kMethod && s->path.empty();
    bool take = false;
    {
      std::lock_guard lk(mu_);
      take = head_ok && !closed_ && count_ < cfg_.max_streams && accept_q_.size() < cfg_.accept_backlog;
      if (take) ++count_;
    }
    if (!take) {
      if (!head_ok) log::Debugln("[Mux] h2mux stream with a foreign head ({} {}) refused", s->method, s->path);
      const h2::Header refused[] = {{":status", kStatusRefused}};
      h2_->Respond(s, refused, false);
      (void)h2_->Close(s);
      return;
    }
    s->on_close = released();
    auto c = std::make_shared<ServerStream>(h2_, std::move(s));
    bool arm = false;
    {
      std::lock_guard lk(mu_);
      // Closed meanwhile: the stream goes with the connection, and frees
      // its place as c goes, after the lock.
      if (closed_) return;
      accept_q_.push_back(c);
      accept_waiters_.WakeAll();
      unanswered_.push_back(c);
      arm = !answer_timer_;
      answer_timer_ = true;
    }
    if (arm) answerLater();
  }

  // Answers, after kAnswerDelay, every stream taken meanwhile that has not
  // written yet.
  void answerLater() {
    std::weak_ptr<H2Session> weak = weak_from_this();
    const auto ex = h2_->conn()->executor();
    spawn(ex, [weak, ex]() -> Task<void> {
      boost::asio::steady_timer t(ex, kAnswerDelay);
      (void)co_await t.async_wait(kAwaitTuple);
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::weak_ptr<ServerStream>> due;
      {
        std::lock_guard lk(self->mu_);
        due.swap(self->unanswered_);
        self->answer_timer_ = false;
      }
      for (auto& w : due)
        if (auto c = w.lock()) c->Answer();
    }, "h2mux answer");
  }

  void ended() {
    Error why = h2_->Err();
    // The connection ending between frames, or our own close.
    if (why.is(kClosed) || why.is(kEOF) || why.is(kUnexpectedEOF)) why = {};
    if (why) log::Debugln("[Mux] h2mux session ended: {}", why);
    std::deque<std::shared_ptr<ServerStream>> dropped;
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = std::move(why);
    dropped.swap(accept_q_);
    accept_waiters_.WakeAll();
  }

  const bool client_;
  const SessionConfig cfg_;
  std::shared_ptr<h2::Session> h2_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Error err_;
  std::size_t count_ = 0;  // streams open, accepted or queued
  std::deque<std::shared_ptr<ServerStream>> accept_q_;
  WaiterList accept_waiters_;
  std::vector<std::weak_ptr<ServerStream>> unanswered_;
  bool answer_timer_ = false;
};

}  // namespace

SessionPtr NewSession(net::ConnPtr conn, bool client, const SessionConfig& cfg) {
  auto s = std::make_shared<H2Session>(std::move(conn), client, cfg);
  s->Start();
  return s;
}

}  // namespace drovane::transport::mux::h2mux
