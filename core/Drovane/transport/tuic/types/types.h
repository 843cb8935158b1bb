#pragma once

// What both TUIC versions share: the relay mode, the dial function and the
// client contract the pool drives, the handler contract of the server
// front, and quicStreamConn, one bidirectional QUIC stream as a stream
// connection.
//
// Every QUIC object is driven from its connection's executor; the helpers
// here move an operation there and the caller back to its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/relay/in_place.h"
#include "constant/metadata.h"
#include "context/context.h"
#include "platform/quic/endpoint.h"

namespace drovane::transport::tuic {

namespace quic = platform::quic;

enum class UdpRelayMode : std::uint8_t { Quic = 0, Native = 1 };

// "tuic: too many open streams", "tuic: client closed".
extern const Error ErrTooManyOpenStreams;
extern const Error ErrClientClosed;

using DialFunc = std::function<Task<Result<quic::ConnPtr>>(Context::Ptr ctx)>;
// Runs dial for a client: a stream client's connection on another io
// thread than the caller's, so that a relay between its streams and the
// caller's sockets hands the bytes over and the socket calls leave the
// connection's thread; a UDP client's on the caller's, where its datagrams
// come in.
Task<Result<quic::ConnPtr>> DialApart(const DialFunc& dial, Context::Ptr ctx, bool udp);

using Clock = std::chrono::steady_clock;

class Client {
 public:
  virtual ~Client();
  virtual void Close() = 0;
  virtual Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) = 0;
  virtual Clock::time_point LastVisited() const = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx,
                                                        std::shared_ptr<constant::Metadata> metadata) = 0;
  virtual std::int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(Clock::time_point t) = 0;
  // The QUIC connection in use (for its statistics); null when none is.
  virtual quic::ConnPtr QuicConn() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// A version handler bound to one QUIC connection; every call comes on the
// connection's executor.
class ServerHandler {
 public:
  virtual ~ServerHandler();
  virtual bool AuthOk() const = 0;
  virtual void HandleMessage(quic::Bytes datagram) = 0;
  // The stream's first byte (the version) is still unread.
  virtual Task<void> HandleStream(std::shared_ptr<class quicStreamConn> conn) = 0;
  virtual void HandleTimeout() = 0;
  // The whole command of one unidirectional stream.
  virtual Task<void> HandleUniStream(quic::Bytes command) = 0;
};

// True on the thread of ex's io_context.
bool OnExecutor(const Executor& ex);

// Runs op on ex and resumes the caller on its own executor.
template <typename T>
Task<T> RunOn(Executor ex, Task<T> op) {
  if (OnExecutor(ex)) co_return co_await std::move(op);
  co_return co_await boost::asio::co_spawn(ex, std::move(op), boost::asio::use_awaitable_t<Executor>{});
}

// Runs f on ex: now when the caller is there, else queued.
void Dispatch(const Executor& ex, std::function<void()> f);

// The QUIC error as a kernel error: the stream's end kEOF, a deadline
// kTimeout, a closed stream or connection kClosed wrapped with its text.
Error FromQuicError(const quic::QuicError& e);
// An error of the network kind (socket, connection, time-out): after it a
// client drops its QUIC connection.
bool IsNetworkError(const Error& e);

// The QUIC connection's addresses.
net::AddrPtr LocalAddrOf(const quic::Conn& c);
net::AddrPtr RemoteAddrOf(const quic::Conn& c);

// Reads exactly p.size() bytes of a stream; a short stream is kUnexpectedEOF.
Task<Status> ReadFull(quic::Stream& s, std::span<std::uint8_t> p);
// Reads a whole stream up to max bytes; more is an error.
Task<Result<quic::Bytes>> ReadAll(quic::Stream& s, std::size_t max);

// A relay from a TCP socket of the stream's executor reads straight into
// the stream's send buffer (net::InPlaceWriter); one with a socket of
// another io thread leaves the socket's calls to that thread
// (net::HandsOffAcrossThreads), whose chunks the stream keeps as they are
// (net::ChunkWriter).
class quicStreamConn final : public net::Conn,
                             public net::InPlaceWriter,
                             public net::HandsOffAcrossThreads,
                             public net::ChunkWriter,
                             public std::enable_shared_from_this<quicStreamConn> {
 public:
  quicStreamConn(quic::ConnPtr conn, quic::StreamPtr stream, std::function<void()> close_defer);
  ~quicStreamConn() override;

  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  // From any thread, as Write; the block goes back on the connection's.
  Task<net::IoResult> WriteChunk(std::unique_ptr<std::uint8_t[]> data, std::size_t n, std::size_t size,
                                 GiveBack give_back) override;
  // Ends the write deadline so a stalled writer returns, stops the receive
  // side (code 0), closes the send side after what was written, then runs
  // the hook; once.
  Status Close() override;
  Status CloseWrite() override;
  net::AddrPtr LocalAddr() const override { return laddr_; }
  net::AddrPtr RemoteAddr() const override { return raddr_; }
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  // On the connection's executor; after the write gate, as Write.
  Task<Result<Room>> ReserveWrite(std::size_t max) override;
  void CommitWrite(std::size_t n) override;

  // Bytes there without taking them (on the connection's executor).
  Task<Result<std::size_t>> Peek(std::span<std::uint8_t> p);
  // Resets both directions with code (on the connection's executor).
  void Reset(std::uint64_t code);
  const quic::StreamPtr& stream() const { return stream_; }
  // Writes wait until gate is raised (a reply that must go first).
  void SetWriteGate(std::shared_ptr<class Signal> gate) { gate_ = std::move(gate); }
  const quic::ConnPtr& quicConn() const { return conn_; }

 private:
  void closeNow();
  // A write's outcome, counted.
  net::IoResult countedWrite(const quic::Result<std::size_t>& r);

  quic::ConnPtr conn_;
  quic::StreamPtr stream_;
  Executor ex_;
  net::AddrPtr laddr_, raddr_;
  std::function<void()> close_defer_;
  std::shared_ptr<class Signal> gate_;
  std::atomic<bool> closed_{false};
};
using quicStreamConnPtr = std::shared_ptr<quicStreamConn>;

// What a write that found its association's outbox full fails with: the
// datagram was dropped, as a full socket buffer drops one (ENOBUFS); the
// association goes on.
extern const Error ErrOutboxFull;
// Datagrams dropped so far for a full outbox, in this process.
std::uint64_t OutboxDrops();
void CountOutboxDrop();

// The packets an association's writers hand to its QUIC connection's
// executor: a writer elsewhere queues and returns, and one task there sends
// the queue in order, so a datagram costs no round trip between threads.
// Bounded like a socket's send buffer: past kCapacity the newest are
// dropped (and counted). A connection-level error is kept and given to
// later writers.
template <typename P>
class Outbox {
 public:
  static constexpr std::size_t kCapacity = 1024;
  enum class Pushed { Queued, Start, Dropped };
  // Start: the queue was idle, the caller starts the sending task.
  Pushed Push(P p) {
    std::lock_guard lk(mu_);
    if (q_.size() >= kCapacity) {
      CountOutboxDrop();
      return Pushed::Dropped;
    }
    q_.push_back(std::move(p));
    if (running_) return Pushed::Queued;
    running_ = true;
    return Pushed::Start;
  }
  // What is queued, in order; empty once nothing is left, and the sending
  // task then ends.
  std::deque<P> Take() {
    std::lock_guard lk(mu_);
    std::deque<P> out;
    out.swap(q_);
    if (out.empty()) running_ = false;
    return out;
  }
  void SetError(Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  Error error() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // The sending task: for each queued packet until none is left, now(p)
  // sends it at once where nothing has to wait (a Status), else (none, p
  // left whole) send(p) is awaited; failed hears each failure, and a
  // connection-level one stays. A packet sent at once takes no task frame.
  template <typename Now, typename Send, typename Failed>
  Task<void> Drain(Now now, Send send, Failed failed) {
    for (;;) {
      auto batch = Take();
      if (batch.empty()) co_return;
      for (auto& p : batch) {
        std::optional<Status> st = now(p);
        if (!st) st = co_await send(std::move(p));
        if (*st) continue;
        failed(st->error());
        if (IsNetworkError(st->error()) || st->error().is(kClosed)) SetError(st->error());
      }
    }
  }
  template <typename Send, typename Failed>
  Task<void> Drain(Send send, Failed failed) {
    return Drain([](P&) { return std::optional<Status>{}; }, std::move(send), std::move(failed));
  }

 private:
  mutable std::mutex mu_;
  std::deque<P> q_;
  bool running_ = false;
  Error err_;
};

// A one-shot signal for coroutines of one executor: Wait returns once Raise
// has run, at once after it.
class Signal {
 public:
  explicit Signal(const Executor& ex);
  ~Signal();
  Task<void> Wait();
  void Raise();
  bool Raised() const { return raised_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool raised_ = false;
};

}  // namespace drovane::transport::tuic
