#pragma once

// One nghttp2 session over one connection, carrying any number of streams,
// either role: the one HTTP/2 session of the kernel (the gRPC tunnel, the
// HTTP/2 stream layer, the REALITY fallback's request, DNS over HTTPS).
//
// Two tasks pump it: one writes what the session has to send, one feeds the
// session what arrives (the only reader). A stream's write frames and
// writes its bytes itself, on its own thread, when no write is at work;
// one write at a time, the others left to the writer task. Received DATA is acknowledged only as reads take it, so a slow
// reader holds the peer back at its window instead of the session buffering
// without bound. A write hands at most kWriteChunk bytes at a time to the
// session and returns once they are taken into frames; a write ended early
// (close, deadline, cancellation) withdraws the untaken rest and counts
// exactly what will be sent. Optionally a ping goes out after a quiet spell.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/relay/in_place.h"

struct nghttp2_session;

namespace drovane::net::h2 {

// The most a write hands to the session at once.
inline constexpr std::size_t kWriteChunk = 64 * 1024;
// The most of an answer's fields a client keeps.
inline constexpr std::size_t kMaxAnswerHeader = 64 * 1024;

// A header field; the views need only outlive the call they are passed to.
using Header = std::pair<std::string_view, std::string_view>;

// One stream's two bodies. Its fields are guarded by its session's mutex;
// the deadlines are set from outside through read_dl and write_dl, made
// when first set.
struct Stream {
  std::int32_t id = 0;  // 0 until its request is submitted
  net::deadline::LazyPipeDeadline read_dl, write_dl;
  std::vector<std::uint8_t> in;  // received, not yet read; bounded by our window
  std::size_t in_off = 0;
  // The buffer a lent read left for in to take next (ReadLent).
  std::vector<std::uint8_t> in_spare;
  // What its window grew beyond the session's Window.
  std::int64_t grown = 0;
  std::span<const std::uint8_t> out;  // the chunk the current write hands over, the writer's
  std::size_t out_off = 0;
  int status = 0;
  bool answered = false;       // client: final response headers arrived
  bool remote_ended = false;   // the peer's body ended
  bool stream_closed = false;  // gone both ways
  bool write_closed = false;   // our END_STREAM asked for
  bool closed = false;         // Close was called
  Error err;
  net::deadline::WaiterList readers, writers;
  // Server: the request head.
  std::string method, path, content_type;
  // Server: the request's header bytes (names and values); client: the
  // answer's.
  std::size_t header_bytes = 0;
  // Client: the final answer's fields but :status, lower-case (nghttp2
  // refuses upper case), at most kMaxAnswerHeader bytes of them; fixed
  // once answered.
  std::vector<std::pair<std::string, std::string>> response_headers;
  // Runs once, when the stream is closed.
  std::function<void()> on_close;
};

struct SessionOptions {
  bool Server = false;
  // The receive window granted to each stream and to the connection.
  std::int32_t Window = 1 << 20;
  // The connection's own window when not 0: more than one stream's, so that
  // a stream nobody reads holds back only itself.
  std::int32_t ConnectionWindow = 0;
  // When above Window: a stream whose reader keeps up with what arrives
  // has its window doubled, up to MaxWindow, out of a budget of MaxWindow
  // for all the session's streams (so that a stream whose reader stops then
  // holds at most that much of the connection's window).
  std::int32_t MaxWindow = 0;
  // Announced in our SETTINGS when not 0.
  std::uint32_t MaxConcurrentStreams = 0;
  // Seconds without a received frame before a ping; 0: none.
  int PingInterval = 0;
  // The start of the error a stream reset with an error code gives.
  std::string ResetText = "h2: stream reset";
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Server: called (outside the session's lock) with each request once its
  // headers have arrived.
  using RequestFn = std::function<void(std::shared_ptr<Stream>)>;

  // The preface (client) and SETTINGS are queued at once; Start sends them.
  Session(net::ConnPtr conn, SessionOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start(RequestFn on_request = nullptr);

  const net::ConnPtr& conn() const { return conn_; }
  bool Dead() const;
  // Why the session ended; null while it runs.
  Error Err() const;
  // Completes when the session is over.
  Task<void> Done();

  // A stream of this session, not yet on the wire.
  std::shared_ptr<Stream> NewStream() const { return std::make_shared<Stream>(); }
  // Client: sends s's request; its body is fed by s's writes. On a dead
  // session nothing is sent and the session's error is returned. Without
  // wake the request waits for s's first write, which sends both.
  Error Submit(const std::shared_ptr<Stream>& s, std::span<const Header> headers, bool wake = true);
  // Server: answers s. With a body, the body is fed by s's writes;
  // without, the answer ends the stream.
  void Respond(const std::shared_ptr<Stream>& s, std::span<const Header> headers, bool body);

  // Client: waits for the answer's headers. With deadline (s's read_dl or
  // write_dl, for the read or write that waits) the wait ends with kTimeout
  // once it passes; a close of s ends it with kClosed.
  Task<Error> Answered(const std::shared_ptr<Stream>& s,
                       const net::deadline::LazyPipeDeadline* deadline = nullptr);
  // A client's first read waits for the answer, within the read deadline.
  // A read whose cancellation was asked for takes nothing: whoever asked
  // drops its result.
  Task<net::IoResult> Read(std::shared_ptr<Stream> s, std::span<std::uint8_t> p);
  // As Read, handing over what s holds received in its buffer, whole
  // (net::LendingReader); GiveBack returns the buffer to s.
  Task<net::IoResult> ReadLent(std::shared_ptr<Stream> s, net::LendingReader::Lent& lent);
  void GiveBack(const std::shared_ptr<Stream>& s, net::LendingReader::Lent& lent);
  // Copies the front of what s holds received into p, taking none of it.
  std::size_t Peek(const std::shared_ptr<Stream>& s, std::span<std::uint8_t> p);
  Task<net::IoResult> Write(std::shared_ptr<Stream> s, std::span<const std::uint8_t> p);
  // Ends our body; the peer's goes on.
  Status CloseWrite(const std::shared_ptr<Stream>& s);
  // Our body ends (END_STREAM); what the peer still sends is taken and
  // dropped so that the connection's window stays open.
  Status Close(const std::shared_ptr<Stream>& s);
  // Closes s and then the session once what is queued has gone out; the
  // connection gets a 5 s write deadline for it. A stream never submitted
  // or a dead session closes the connection at once.
  void CloseLast(const std::shared_ptr<Stream>& s);
  // Everything ends: every stream and the connection.
  void Shutdown() { fail(kClosed); }

 private:
  Task<void> pumpOut();
  // Writes what the session has to send from the caller's coroutine unless
  // a write is at work.
  Task<void> sendFromCaller();
  void gatherLocked(std::string& out);
  Task<void> pumpIn();
  Task<void> pinger(std::chrono::seconds interval);
  void fail(const Error& err);
  std::function<void()> closeLocked(Stream& s);
  Error writeError(const Stream& s) const;
  Task<net::IoResult> read(std::shared_ptr<Stream> s, std::span<std::uint8_t> p, net::LendingReader::Lent* lent);
  std::size_t take(Stream& s, std::span<std::uint8_t> p);
  std::size_t lend(Stream& s, net::LendingReader::Lent& lent);
  void consumed(Stream& s, std::size_t n);
  void growWindow(Stream& s, std::int32_t unacked);
  std::shared_ptr<Stream> find(std::int32_t id);

  // The nghttp2 callbacks, defined with the session.
  struct Callbacks;
  friend struct Callbacks;

  net::ConnPtr conn_;
  const SessionOptions opts_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  bool closing_ = false;  // CloseLast: end once nothing is left to send
  // The connection's write is taken: by the writer task or by a caller.
  bool writing_ = false;
  std::int64_t grown_ = 0;  // what stream windows grew beyond Window
  Error err_;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> started_;
  RequestFn on_request_;
  net::Clock::time_point last_recv_{};
  net::deadline::WaiterList pump_, done_;
  // The batch gatherLocked fills, for the DATA frames sendData writes.
  std::string* gathering_ = nullptr;
};

// A stream's raw bodies as a connection; dropping it closes the stream.
class StreamConn : public net::Conn, public net::ReceivedPeeker {
 public:
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> s)
      : session_(std::move(session)), s_(std::move(s)) {}
  ~StreamConn() override { (void)session_->Close(s_); }

  Executor executor() const override { return session_->conn()->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return session_->Read(s_, p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return session_->Write(s_, p); }
  Status Close() override { return session_->Close(s_); }
  Status CloseWrite() override { return session_->CloseWrite(s_); }
  std::size_t PeekReceived(std::span<std::uint8_t> p) const override { return session_->Peek(s_, p); }
  net::AddrPtr LocalAddr() const override { return session_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return session_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    if (s_->read_dl.Set(executor(), t)) s_->readers.WakeAll();
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    if (s_->write_dl.Set(executor(), t)) s_->writers.WakeAll();
    return {};
  }

 protected:
  const std::shared_ptr<Session>& session() const { return session_; }
  const std::shared_ptr<Stream>& stream() const { return s_; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> s_;
};

}  // namespace drovane::net::h2
