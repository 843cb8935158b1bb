#pragma once

// An AnyTLS session: many streams over one (TLS) connection, client or
// server end. The client pads its first writes as the padding scheme says
// and keeps its first frames until the first stream's data goes with them.
//
// The receive loop and the control frames run on the connection's
// executor; streams may be used from any executor, and a stream's data goes
// to the connection from its writer's thread, one writer at a time. A
// stream's reads resume on the reader's own executor.

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/relay/in_place.h"
#include "transport/anytls/padding.h"

namespace drovane::tls {
class Conn;
}

namespace drovane::transport::anytls {

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// What the client announces as its program.
inline constexpr std::string_view kClientName = "nabiro/1.10.0";
inline constexpr std::string_view kProtocolVersion = "2";

struct SessionOptions {
  bool is_client = true;
  // How long a reused client session waits for the server's SYNACK.
  std::chrono::milliseconds synack_timeout{3000};
  // Server: streams open at once; past it a new one is refused.
  std::size_t max_streams = 1024;
  // How long a control frame may take to go out.
  std::chrono::milliseconds control_write_timeout{5000};
  // Server: where a peer-opened stream's task runs when others are open,
  // the session's own executor when unset (and for a stream alone). Spread
  // over threads, the streams' relays do not queue behind the session's TLS
  // work and each other.
  std::function<Executor()> stream_executor{};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A stream the peer opened, served on a task of its own (server).
  using StreamHandler = std::function<Task<void>(StreamPtr)>;

  Session(net::ConnPtr conn, std::shared_ptr<PaddingSlot> padding, SessionOptions options,
          StreamHandler on_new_stream = nullptr);
  ~Session();

  // Client: queues the settings and starts the receive loop, returns at
  // once. Server: runs the receive loop until the session ends.
  Task<void> Run();
  // Client: a new stream; the closed-pipe error once the session is closed.
  Task<Result<StreamPtr>> OpenStream();
  // The closed-pipe error when already closed.
  Status Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Run once by the first Close.
  void SetDieHook(std::function<void()> f);
  std::uint8_t PeerVersion() const { return peer_version_.load(std::memory_order_acquire); }
  // Streams open now.
  std::size_t NumStreams() const;
  // Whether a reuse check waits for the server's SYNACK.
  bool SynAckPending() const;
  const net::ConnPtr& Conn() const { return conn_; }
  Executor executor() const { return conn_->executor(); }

  // Kept by the pool.
  std::uint64_t seq = 0;
  std::chrono::steady_clock::time_point idle_since{};

 private:
  friend class Stream;

  Task<Error> recv_loop();
  // Fills p from the connection: first from what it has already received,
  // without waiting.
  Task<Status> read_full(std::span<std::uint8_t> p);
  // The next frame's header into header_. When the last data frame's
  // stream has a reader waiting, a record that begins with the header has
  // the rest of its plaintext opened straight into that reader's buffer
  // (in a bulk transfer the next frame is most often that stream's data):
  // taken counts what of it was this frame's data. With no reader there,
  // a record whose first bytes (looked at, not yet authenticated) say it
  // is that stream's data waits for its reader as the data would: opened
  // first, it would be opened apart and copied.
  Task<Status> read_header(std::size_t& taken);
  // The n bytes of data of a PSH frame for stream sid, the first taken
  // of them already delivered.
  Task<Error> recv_data(std::uint32_t sid, std::size_t n, std::size_t taken);
  // Takes tls_later_ as tls_ once the layers above it read through to it.
  void settle_reader();
  // Counts n bytes taken from tls_ without a read, as its reads count.
  void count_received(std::size_t n);
  Task<Error> handle_settings(std::span<const std::uint8_t> body);
  // Everything written goes through here, on the executor, one at a time.
  Task<net::IoResult> write_conn(std::vector<std::uint8_t> b, bool control);
  Task<net::IoResult> write_locked(std::vector<std::uint8_t> b);
  Task<net::IoResult> write_control(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> body = {});
  // room: kHeaderSize bytes of the caller's right in front of p, for the
  // header of a frame of p alone.
  Task<net::IoResult> write_data(std::uint32_t sid, std::span<const std::uint8_t> p, std::uint8_t* room = nullptr);
  Task<Result<StreamPtr>> open_stream();
  StreamPtr find(std::uint32_t id) const;
  // After a stream's own close: FIN to the peer, unless the session is gone.
  void stream_closed(std::uint32_t id);
  void arm_synack_check();
  void cancel_synack_check();
  // A reader that took a frame and has room for more is woken before the
  // receive loop next waits (for the connection, a reader or a write), so
  // the frames on hand reach it in one read; a frame that fills its buffer
  // first leaves nothing to wake. Receive loop only.
  void flush_later(StreamPtr s);
  // Before a wait that is sure to come (no whole record on hand, a wait
  // for a reader): at once.
  void flush_before_wait();
  // Before a read that may find bytes at hand, or a write: once the loop
  // gives the executor back.
  void flush_once_idle();

  net::ConnPtr conn_;
  // conn_ when it is a TLS connection, which can hand over the plaintext of
  // the records it has received without a wait: a frame's data goes from
  // there straight into the buffer of the stream's waiting reader.
  tls::Conn* tls_ = nullptr;
  // The TLS connection conn_ writes to, past layers that pass writes
  // through (a server's preamble may leave bytes read ahead in one): a
  // stream's frames go to it as headers and the writer's own bytes.
  tls::Conn* tls_writer_ = nullptr;
  // That TLS connection while a layer above it still holds bytes read
  // ahead (what a server's first read took past the preamble): tls_ once
  // the layer holds no more. Receive loop only, as tls_.
  tls::Conn* tls_later_ = nullptr;
  std::shared_ptr<PaddingSlot> padding_;
  SessionOptions options_;
  StreamHandler on_new_stream_;

  AsyncSemaphore gate_;  // one writer on the connection
  // Under gate_, but for buffering_'s end: an open clears it after its SYN.
  std::atomic<bool> buffering_{false};
  std::vector<std::uint8_t> buffer_;
  bool send_padding_;
  std::uint32_t pkt_counter_ = 0;
  // Under gate_: the stream of the last data frame written. The next frame
  // of the same stream goes with its header in the record of its data,
  // which a reader of ours opens apart (read_header); one of another
  // stream has its header sealed apart, as that reader would open the
  // record into the wrong stream's buffer and give it back.
  std::uint32_t last_data_out_ = 0;

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;
  std::function<void()> die_hook_;
  std::function<void()> synack_cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> stream_id_{0};
  std::atomic<std::uint8_t> peer_version_{0};
  bool settings_seen_ = false;  // receive loop only
  std::uint32_t last_data_in_ = 0;  // receive loop: the stream of the last data frame read

  // Frame state of the receive loop.
  std::array<std::uint8_t, 7> header_{};
  std::vector<std::uint8_t> body_;

  std::mutex flush_mu_;
  std::vector<StreamPtr> to_flush_;  // under flush_mu_
  bool flush_posted_ = false;        // under flush_mu_
};

// One stream of a session: a connection whose reads take what the peer
// sent, delivered synchronously: the receive loop goes on to the next frame
// only once the stream's readers have taken every byte of this one, or the
// stream closed. A frame goes straight into the buffer of a reader that
// waits, and a reader with room left takes the next frames too before it is
// woken; a frame that finds no reader waits on offer for the next read.
class Stream final : public net::Conn, public net::HeadroomWriter, public std::enable_shared_from_this<Stream> {
 public:
  Stream(SessionPtr sess, std::uint32_t id);
  ~Stream() override;

  std::uint32_t ID() const noexcept { return id_; }
  Session& Owner() const noexcept { return *sess_; }

  Executor executor() const override;
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  // Longer writes go out as several frames.
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  // A buffer with WriteHeadroom() bytes in front of at most one frame's
  // data goes as one frame, its header written there.
  Task<Status> WriteBuffer(buf::Buffer b) override;
  std::size_t WriteHeadroom() const noexcept override;
  Status Close() override;
  net::AddrPtr LocalAddr() const override;
  net::AddrPtr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  // The server's report of the stream's destination (SYNACK to a client of
  // version 2 or more); only the first of the two acts.
  Task<Status> HandshakeSuccess();
  Task<Status> HandshakeFailure(Error err);

  // Closes with err (FIN to the peer); later calls give the first error.
  Status CloseWithError(Error err);
  // Run once when the stream closes.
  void SetDieHook(std::function<void()> f);

 private:
  friend class Session;
  // The peer's FIN or the session's end: nothing is sent.
  void close_locally();
  // Write and WriteBuffer: room as Session::write_data takes it.
  Task<net::IoResult> send(std::span<const std::uint8_t> p, std::uint8_t* room);
  // Receive loop: until readers took all of body or the stream closed;
  // body is a frame's data, or a part of it that ends the frame or not.
  Task<void> deliver(std::span<const std::uint8_t> body, bool frame_end = true);
  // Receive loop: up to n bytes of a frame's data that c has already
  // received, read straight into the buffers of the readers that wait;
  // the count taken.
  // waiting: a reader still waits, with room, after that.
  std::size_t take_received(tls::Conn& c, std::size_t n, bool& waiting);
  // Receive loop, at a frame's start: the next record c has whole, opened
  // with the first bytes of its plaintext into head and the rest straight
  // into the first waiting reader's buffer; what of that is not the data of
  // a frame of this stream goes back to c.
  enum class Apart : std::uint8_t {
    kTaken,     // head and data say what came
    kNoRecord,  // a reader waits, with room; no whole record has come
    kNoReader,  // none waits (the reads are open)
    kNo,        // c cannot, or the reads ended: read as usual
  };
  Apart take_apart(tls::Conn& c, std::span<std::uint8_t> head, std::size_t& head_n, std::size_t& data_n);
  // Under in_mu_, at the end of a frame delivered to the first waiting
  // reader: whether it is to be woken before the loop next waits (it has
  // data and room for more). One left with less room than a record's data
  // is done at once, in ready_: the next frame's first record would not
  // fit it, and be opened apart and copied.
  bool frame_end_locked();
  // Receive loop: until the frame left on offer is taken, or (for_reader)
  // until a reader waits; or the reads end.
  auto wait_loop(bool for_reader);
  // Receive loop: true once a reader waits, false when the reads ended.
  Task<bool> wait_reader();
  auto park_reader(std::span<std::uint8_t> p);
  // Ends reads: waiting readers get what they hold or the close error, a
  // frame on offer is dropped and the receive loop goes on.
  void close_reads();
  // Wakes the first waiting reader if it holds data.
  void flush();
  // Whether the first waiting reader holds data; when not, the flush it
  // was queued for is dropped.
  bool flush_needed();
  // Under in_mu_: what a read gets without waiting; false when it must wait.
  bool try_read_locked(std::span<std::uint8_t> p, net::IoResult& r);
  // Under in_mu_.
  void finish_reader_locked(std::size_t i, Error err);
  // Under in_mu_, receive loop: the first reader, full, is done; its wake
  // waits in ready_ for run_ready.
  void finish_first_reader_ready_locked();
  // Receive loop, with in_mu_ released: resumes the readers ready_ holds,
  // at once when they run on this thread (they read again and wait before
  // the loop goes on, so the loop fills the next read without a trip
  // through the executor each way), else on their own.
  void run_ready();
  void finish_loop_locked();
  void expire_readers();
  void cancel_reader(std::uint64_t seq);
  void cancel_loop();
  void start_deadline_watch();
  Error read_error() const;
  // Stores err on the first close; true then.
  bool die(Error err);
  void run_die_hook();
  Error die_err() const;

  SessionPtr sess_;
  std::uint32_t id_;
  net::deadline::PipeDeadline write_deadline_;

  // A waiting task's completion handler and its executor, kept busy.
  template <typename Sig>
  struct Parked {
    std::optional<boost::asio::any_completion_handler<Sig>> h;
    Executor work;
  };
  struct Reader {
    std::span<std::uint8_t> buf;
    std::size_t filled = 0;
    std::uint64_t seq = 0;
    Parked<void(net::IoResult)> done;
  };
  mutable std::mutex in_mu_;
  bool reads_closed_ = false;                // under in_mu_
  std::span<const std::uint8_t> offer_;      // under in_mu_: the frame's rest while the loop waits
  Parked<void()> loop_;                      // under in_mu_: the receive loop waiting on offer_
  bool wants_reader_ = false;                // under in_mu_: ... or for a reader
  std::vector<Reader> readers_;              // under in_mu_: in the order they came
  // Readers done and not yet resumed: receive loop only (taken under
  // in_mu_, run without it).
  struct Ready {
    boost::asio::any_completion_handler<void(net::IoResult)> h;
    Executor work;
    net::IoResult r;
  };
  std::vector<Ready> ready_;
  // Under in_mu_: what a cancelled read held, for the next reads; while it
  // holds bytes no reader waits.
  std::vector<std::uint8_t> kept_;
  std::uint64_t reader_seq_ = 0;             // under in_mu_
  std::size_t last_read_size_ = 0;           // under in_mu_: the last read's buffer
  bool flush_queued_ = false;                // under in_mu_
  // The read deadline, shared with the task that ends waiting reads when it
  // passes: started by the first deadline set, it ends with the reads.
  struct ReadDeadline {
    explicit ReadDeadline(const Executor& ex) : dl(ex) {}
    net::deadline::PipeDeadline dl;
    std::atomic<bool> watched{false};
    // Bumped, and moved woken, when the deadline moves or the reads end.
    std::atomic<std::uint64_t> gen{0};
    net::deadline::WaiterList moved;
  };
  std::shared_ptr<ReadDeadline> read_deadline_;

  mutable std::mutex mu_;
  bool dead_ = false;
  Error die_err_;
  std::function<void()> die_hook_;
  std::atomic<bool> reported_{false};
};

}  // namespace drovane::transport::anytls
