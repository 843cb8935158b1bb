#pragma once

// What the OpenSSL connection and our own engine's connection share (inside
// this package only): the wrapped connection, the sending pump with its
// single flush in flight, the raw reader that remembers the wrapped
// connection's end, batched writes, close_notify and the client start.
// An engine plugs in by sealing plaintext into its output queue and handing
// that queue over.
//
// The writer may be on another thread than the reader (a multiplexed
// session writes from its streams' threads while its reader stays on the
// connection's): the sending turn, the write error and the engine's queue
// are shared under locks, never by executor.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_state.hpp>

#include "common/net/deadline/signal.h"
#include "component/tls/client.h"
#include "platform/tls/common.h"

struct ssl_ctx_st;

namespace drovane::tls::detail {

// Lets the connections a server context accepts open the client's records
// with their own reader once a TLS 1.3 handshake is done, as clients do.
void OpenRecordsOurselves(ssl_ctx_st* server);

// A time-out or a cancellation ends one operation, not the connection.
bool Transient(const Error& e);
// Once the awaiting task is cancelled, awaiting anything further throws; the
// loops look before they await and end with kCanceled instead.
bool IsCancelled(const boost::asio::cancellation_state& cs);
// Our engine's failure as the connection's error.
Error EngineError(const platform::tls::TlsError& e);

class RecordConn : public Conn, public std::enable_shared_from_this<RecordConn> {
 public:
  RecordConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
  ~RecordConn() override;

  // The whole handshake; the start below runs it under the caller's context.
  virtual Task<Status> Handshake() = 0;

  Executor executor() const override { return ex_; }
  // Plaintext in batches of four records (a shorter rest joins the last):
  // sealed into the engine's queue,
  // then flushed. Sealed bytes are delivered before anything written later,
  // also when the flush is cancelled. An empty write flushes what is queued.
  // A write that finds a send in flight is not sealed on its own: its
  // plaintext waits behind the send with any other that came meanwhile and
  // is sealed with it in full records when the send is done, so that many
  // small writes leave as few large records. A write with nothing in flight
  // is sealed and sent at once.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  // As WritePayload of the parts' concatenation: a record within one part
  // is sealed from it, one across parts from a copy of its bytes.
  Task<net::IoResult> WriteParts(std::span<const std::span<const std::uint8_t>> parts) override;
  Status Close() override;
  // Sends close_notify; reads go on until the server ends its side.
  Status CloseWrite() override;

 protected:
  // Seals one record's worth of plaintext (at most 16384 bytes) behind what
  // the engine has queued; an error ends writing for good. Thread-safe
  // against the reader.
  virtual Error Seal(std::span<const std::uint8_t> p) = 0;
  // Moves the engine's queued bytes into out (left empty when none);
  // thread-safe against the reader.
  virtual void TakeOutput(std::vector<std::uint8_t>& out) = 0;
  virtual bool HandshakeDone() const = 0;
  // Queues close_notify in the engine.
  virtual void QueueCloseNotify() = 0;

  // Sends what the engine has queued. One sender at a time has the turn;
  // the bytes in flight live in the object, so a cancelled flush leaves
  // them to the next.
  Task<Error> Flush();
  // Flushes on a task of its own unless a sender has the turn (which then
  // sends the bytes too: it gives the turn up only when it finds the queue
  // empty). Posted: a spawn may start the task inline.
  void PostFlush();
  // Waits for the sending turn; false when cancelled first. The holder
  // gives it back with EndTurn.
  Task<bool> TakeTurn();
  void EndTurn();
  // With the turn: nothing is left in flight and no plaintext waits.
  bool NothingInFlight() const {
    if (sent_ != sending_.size()) return false;
    std::lock_guard lk(send_mu_);
    return staged_.empty();
  }
  // With the turn: writes rec, sealed by the caller outside the engine's
  // queue; what does not go out stays in flight for the next flush, ahead
  // of anything later. Gives the turn back.
  Task<Error> SendSealed(std::span<const std::uint8_t> rec);
  Error WriteErr() const {
    std::lock_guard lk(send_mu_);
    return write_err_;
  }
  void SetWriteErr(Error e) {
    std::lock_guard lk(send_mu_);
    if (!write_err_) write_err_ = std::move(e);
  }
  // Reads once from the wrapped connection. An end that is not a time-out or
  // a cancellation is kept: every later read gives it again.
  Task<net::IoResult> ReadRaw(std::span<std::uint8_t> into);
  // After a raw read that emptied the wrapped connection: lets it gather
  // least bytes, for at most within; true when bytes wait to be read
  // (net::Conn::AwaitQueued).
  Task<bool> AwaitRaw(std::size_t least, net::Clock::duration within);

  Executor ex_;
  std::shared_ptr<const Config> cfg_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
  // The reader's.
  Error read_end_;

 private:
  struct Turn;
  // Keeps p for sealing with the send in flight (true), or leaves it to
  // the caller when there is none and nothing waits (false).
  bool Stage(std::span<const std::span<const std::uint8_t>> parts, std::size_t at, std::size_t n);
  Task<net::IoResult> write_parts(std::span<const std::span<const std::uint8_t>> parts);
  // Under send_mu_: seals the waiting plaintext in full records behind
  // what the engine has queued.
  Error SealStagedLocked();

  mutable std::mutex send_mu_;  // busy_, write_err_, staged_
  bool busy_ = false;           // a sender has the turn
  Error write_err_;
  // Plaintext written while a send was in flight, in order, not yet sealed.
  std::vector<std::uint8_t> staged_;
  net::deadline::WaiterList turn_;  // senders waiting for the turn
  // The turn holder's.
  std::vector<std::uint8_t> sending_;
  std::size_t sent_ = 0;
};

// The client start both connections share: the settings' checks, make()
// (the connection or an error), its handshake under ctx (null: no limit
// besides raw's deadlines). On any failure raw is closed.
Task<Result<ConnPtr>> StartClient(net::ConnPtr raw, std::shared_ptr<const Config> cfg, Context::Ptr ctx,
                                  std::function<Result<std::shared_ptr<RecordConn>>()> make);

}  // namespace drovane::tls::detail
