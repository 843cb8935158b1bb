#pragma once

// One QUIC v1 connection without I/O (RFC 9000, 9001, 9002): datagrams go
// in and out through Receive and Send, time through NextTimeout and
// OnTimeout; the caller owns sockets and timers. Every call comes from the
// connection's one executor.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/quic/ack_ranges.h"
#include "platform/quic/buffers.h"
#include "platform/quic/congestion.h"
#include "platform/quic/crypto.h"
#include "platform/quic/frames.h"
#include "platform/quic/packet.h"
#include "platform/quic/tls_session.h"
#include "platform/quic/transport_params.h"

namespace platform::quic {

// Address-validation tokens servers handed out (NEW_TOKEN), per server
// name, for the next connection's first Initial; least recently used
// first out, each token used once. Shared by connections on any thread.
class TokenStore {
 public:
  TokenStore(std::size_t origins, std::size_t per_origin) : origins_(origins), per_origin_(per_origin) {}
  void Put(const std::string& origin, Bytes token);
  std::optional<Bytes> Pop(const std::string& origin);

 private:
  std::mutex mu_;
  std::size_t origins_, per_origin_;
  std::deque<std::pair<std::string, std::deque<Bytes>>> lru_;  // most recent first
};

// Session tickets of servers, kept per server name and offered ALPN list,
// with the transport parameters each server gave (what 0-RTT may use
// before it speaks again); least recently used server first out, each
// ticket used once. Shared by connections on any thread.
class TicketCache {
 public:
  static constexpr std::size_t kMaxServers = 256;
  static constexpr std::size_t kPerServer = 4;
  explicit TicketCache(std::size_t servers = kMaxServers, std::size_t per_server = kPerServer)
      : servers_(servers), per_server_(per_server) {}
  struct Ticket {
    Bytes session;           // GnuTLS's resumption data
    TransportParams params;  // the server's, as remembered for 0-RTT
  };
  static std::string Key(const std::string& server_name, const std::vector<std::string>& alpn);
  void Put(const std::string& key, Ticket t);
  std::optional<Ticket> Take(const std::string& key);
  // Forgets every ticket of one server (all, when key is empty).
  void Clear(const std::string& key = {});
  std::size_t Servers() const;

 private:
  mutable std::mutex mu_;
  std::size_t servers_, per_server_;
  std::deque<std::pair<std::string, std::deque<Ticket>>> lru_;  // most recent first
};

struct ConnectionConfig {
  TlsConfig tls;
  // Receive windows start at the initial size and double, up to the largest,
  // while the peer uses them up within two round trips.
  std::uint64_t initial_stream_window = 512 * 1024;
  std::uint64_t max_stream_window = 6 * 1024 * 1024;
  std::uint64_t initial_connection_window = 768 * 1024;
  std::uint64_t max_connection_window = 15 * 1024 * 1024;
  // Streams the peer may open of each kind.
  std::uint64_t max_incoming_streams = 100;
  std::uint64_t max_incoming_uni_streams = 100;
  // What a stream buffers for sending before Write takes no more (a chunk
  // handed over counts its whole block).
  std::size_t stream_send_buffer = 1024 * 1024;
  Duration max_idle_timeout = 30'000 * kMillisecond;
  Duration keep_alive_period = 0;  // 0: none
  Duration handshake_timeout = 10'000 * kMillisecond;
  // The static key our stateless reset tokens are made with; a server's
  // must outlive its restarts for the resets to be believed. Empty: a
  // random one for this connection.
  Bytes stateless_reset_key;
  // Path MTU probing (RFC 8899 over PING and PADDING) from the minimum up
  // to max_datagram_size (and the peer's max_udp_payload_size); off, every
  // datagram stays at the minimum of 1,200 bytes.
  bool disable_mtu_discovery = false;
  std::size_t max_datagram_size = kMaxPacketSize;
  // Client: where tokens of the server (by tls.server_name) are kept and
  // taken from; none: tokens are not kept.
  std::shared_ptr<TokenStore> token_store;
  // RFC 9221 datagrams: offered to the peer and, when it offers them too, usable.
  bool enable_datagrams = false;
  // Starts a key update after this many 1-RTT packets sent in one phase (0: never on our own).
  std::uint64_t key_update_interval = 0;
  // Client: session tickets of servers are kept here and a connection
  // resumes with one when there is one; with enable_0rtt it sends early
  // data on it too (DialEarly sets it, Dial clears it). Server: see
  // tls.tickets and tls.accept_early_data.
  std::shared_ptr<TicketCache> ticket_cache;
  bool enable_0rtt = false;
  // Offers min_ack_delay: a peer that offers it too sets how often each end
  // acknowledges the other (ACK_FREQUENCY, IMMEDIATE_ACK); one that does
  // not sees neither frame.
  bool ack_frequency = true;
};

// Errors a caller can tell apart.
inline constexpr std::uint64_t kErrStreamLimit = 0x1'0000'0001;  // temporary: no stream credit now
inline constexpr std::uint64_t kErrClosed = 0x1'0000'0002;
inline constexpr std::uint64_t kErrStreamState = 0x1'0000'0003;
inline constexpr std::uint64_t kErrIdleTimeout = 0x1'0000'0004;
inline constexpr std::uint64_t kErrHandshakeTimeout = 0x1'0000'0005;
inline constexpr std::uint64_t kErrNoDatagrams = 0x1'0000'0006;
inline constexpr std::uint64_t kErrStreamReset = 0x1'0000'0007;  // value: the peer's code
inline constexpr std::uint64_t kErrStopSending = 0x1'0000'0008;
inline constexpr std::uint64_t kErrPeerGone = 0x1'0000'0009;     // PTOs without an answer
inline constexpr std::uint64_t kErrDatagramTooLarge = 0x1'0000'000a;  // max_datagram: what fits now
inline constexpr std::uint64_t kErrStatelessReset = 0x1'0000'000b;
inline constexpr std::uint64_t kErrNoCompatibleVersion = 0x1'0000'000c;
// The server refused the early data sent: the connection ends with it
// (text "0-RTT rejected"); what was sent early must go again on a new one.
inline constexpr std::uint64_t kErr0RttRejected = 0x1'0000'000d;

// Connection IDs active at once, each side.
inline constexpr std::size_t kMaxActiveConnectionIds = 8;

// How the address a datagram came from differs from the peer's.
enum class PathChange : std::uint8_t { kNone, kPort, kAddress };

// Datagrams queued for sending, and received but not yet taken, per
// connection; past it the oldest are dropped (and reported lost).
inline constexpr std::size_t kMaxQueuedDatagrams = 256;

struct StreamError {
  std::uint64_t kind = 0;  // kErrStreamReset, kErrStopSending, kErrClosed ...
  std::uint64_t code = 0;  // the peer's application code
};

struct ConnectionStats {
  std::uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
  std::uint64_t bytes_sent = 0, bytes_received = 0;
  std::uint64_t key_updates = 0;
  std::uint64_t paths_validated = 0;
  std::uint64_t max_datagram_size = kMaxDatagram;  // what the path was found to carry
  std::uint64_t mtu_probes_sent = 0, mtu_probes_lost = 0;
  std::uint64_t datagrams_sent = 0, datagrams_received = 0, datagrams_lost = 0, datagrams_dropped = 0;
  // Stream and handshake bytes sent again, after a loss or in a probe.
  std::uint64_t bytes_retransmitted = 0;
  // Packets declared lost that the peer acknowledged after all (among the
  // last few hundred declared).
  std::uint64_t spurious_losses = 0;
  std::uint64_t ptos = 0;  // probe timeouts
  // Acknowledgement frequency: the peer's ack-eliciting packets we let go
  // unacknowledged now (1 unless it asked otherwise); what we last asked of
  // it (0: nothing) and the IMMEDIATE_ACKs we sent.
  std::uint64_t ack_threshold = 1, ack_threshold_asked = 0, immediate_acks_sent = 0;
  // How long data waited for the peer's credit: a stream's limit (summed
  // over the streams held), the connection's. A wait still going on counts
  // once the credit comes.
  Duration stream_blocked_time = 0, connection_blocked_time = 0;
  // How long stream bytes ready to go waited for the congestion window and
  // for pacing, counted at our sends (a wait ends at the first send after).
  Duration window_held_time = 0, pacing_held_time = 0;
};

class Connection {
 public:
  enum class State : std::uint8_t { kHandshaking, kEstablished, kClosing, kDraining, kClosed };

  // A client towards its server; its first datagram is ready for Send.
  static Result<std::unique_ptr<Connection>> Client(const ConnectionConfig& cfg, MonoTime now);
  // A server for the client Initial in `header` (already checked to be one).
  // After a Retry, retry_odcid is the client's first destination ID (from
  // its token): the client's address is proven, and header.dcid is the ID
  // the Retry gave.
  static Result<std::unique_ptr<Connection>> Server(const ConnectionConfig& cfg, const Header& header,
                                                    MonoTime now,
                                                    std::optional<ConnectionId> retry_odcid = std::nullopt,
                                                    bool address_validated = false);
  // Server: a NEW_TOKEN for the client's next connection.
  void SendNewToken(Bytes token);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One received datagram (modified in place). One from another address
  // (a server's peer that moved, or a NAT that rebound it) makes the
  // connection validate the new path when it carries the newest packet;
  // TakePeerMoved then tells the caller to send there. received: when the
  // datagram reached the host (0: not known, now counts), the time its
  // acknowledgements' round-trip and delivery-rate samples are taken at.
  void Receive(std::uint8_t* data, std::size_t len, MonoTime now, PathChange change = PathChange::kNone,
               MonoTime received = 0);
  bool TakePeerMoved();
  bool PathValidated() const;
  // Fills one datagram of at most kMaxPacketSize bytes (the path's size
  // found so far); 0 when nothing is due now.
  std::size_t Send(std::uint8_t* out, MonoTime now);
  // When OnTimeout is due next; 0 for never.
  MonoTime NextTimeout() const;
  void OnTimeout(MonoTime now);

  State state() const { return state_; }
  bool Established() const { return state_ == State::kEstablished; }
  // Streams and datagrams may be used before the handshake ends: a client
  // holding 0-RTT keys, a server that accepted early data.
  bool EarlyDataAvailable() const;
  // After the handshake: a resumed session; whether early data was accepted.
  bool Resumed() const;
  bool EarlyDataAccepted() const;
  // The handshake completed (the connection may have ended since), and
  // not with refused early data.
  bool HandshakeCompleted() const;
  bool Closed() const { return state_ == State::kClosed; }
  // Why the connection ended (or is ending).
  const std::optional<QuicError>& error() const { return error_; }
  const ConnectionId& local_cid() const { return scid_; }
  const ConnectionId& initial_dcid() const { return original_dcid_; }
  bool is_server() const { return server_; }
  std::string Alpn() const { return tls_->Alpn(); }
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t len) const;
  const ConnectionStats& stats() const { return stats_; }
  RttStats& rtt() { return rtt_; }

  // Closes with an application (or transport) code and reason; the close is
  // sent, then the connection lingers for three PTOs.
  void Close(std::uint64_t code, std::string_view reason, bool application = true);
  // Starts a key update now (when allowed: confirmed handshake, current phase acknowledged).
  bool InitiateKeyUpdate();
  // Moves to another of the peer's connection IDs and retires the one in
  // use; false when the peer gave no spare.
  bool RotatePeerConnectionId();
  const ConnectionId& peer_cid() const { return dcid_; }
  // Tests only: frame bytes (well formed or not) for the next 1-RTT packet,
  // sent once, as they are.
  void QueueRawFrameForTest(Bytes frame);
  // Replaces the controller; it is handed the RTT statistics first.
  void SetCongestionController(std::unique_ptr<CongestionControl> cc);
  CongestionControl& congestion() { return *cc_; }

  // Streams.
  Result<std::uint64_t> OpenStream(bool bidi);
  // A new unidirectional stream holding all of data and its end; opened
  // only when its send buffer takes that much at once (kErrStreamState
  // otherwise), and failing as OpenStream does.
  Result<std::uint64_t> OpenUniStreamWith(ByteView data);
  std::optional<std::uint64_t> AcceptStream(bool bidi);
  // Bytes taken (at most the room in the send buffer); fin ends the stream
  // once all of data is taken.
  std::expected<std::size_t, StreamError> Write(std::uint64_t id, ByteView data, bool fin);
  // Takes chunk whole, not copied, while the send buffer has any room (it
  // may then hold up to one block more than its size): the bytes taken,
  // chunk left empty; 0 with chunk kept while the buffer is full. The
  // block goes back once all of it is acknowledged or the stream ends.
  std::expected<std::size_t, StreamError> WriteChunk(std::uint64_t id, HeldChunk& chunk);
  // Room in a stream's send buffer to fill in place, at most max bytes (the
  // same limit and errors as Write; none while the buffer is full): the
  // second piece, empty unless the room wraps, follows the first.
  // CommitWrite then takes the first n bytes filled, and nothing may touch
  // the stream in between.
  struct SendRoom {
    std::span<std::uint8_t> first, second;
    std::size_t size() const { return first.size() + second.size(); }
  };
  std::expected<SendRoom, StreamError> ReserveWrite(std::uint64_t id, std::size_t max);
  void CommitWrite(std::uint64_t id, std::size_t n);
  struct ReadResult {
    std::size_t n = 0;
    bool fin = false;  // the stream's end was reached
  };
  std::expected<ReadResult, StreamError> Read(std::uint64_t id, std::uint8_t* buf, std::size_t cap);
  // Bytes ready to read without consuming them.
  std::expected<ReadResult, StreamError> Peek(std::uint64_t id, std::uint8_t* buf, std::size_t cap);
  void ResetStream(std::uint64_t id, std::uint64_t code);
  void StopSending(std::uint64_t id, std::uint64_t code);
  bool Readable(std::uint64_t id) const;  // data, end, reset or a dead connection
  bool Writable(std::uint64_t id) const;  // room, or an error to report
  bool CanOpen(bool bidi) const;

  // Datagrams (RFC 9221): an id that names the datagram in the outcomes of
  // Events, kErrNoDatagrams when either end does not take them, and
  // kErrDatagramTooLarge (with the largest that fits) when it is too big.
  Result<std::uint64_t> SendDatagram(ByteView data);
  std::optional<Bytes> ReceiveDatagram();
  // The largest payload SendDatagram takes now: the smaller of the peer's
  // limit and the path's room after header, frame and tag; 0 without datagrams.
  std::size_t MaxDatagramPayload() const;

  // What happened since the last call, for the executor that drives the
  // connection: which streams may be read or written, new peer streams,
  // credit to open more, the handshake's end, the close.
  struct Events {
    bool handshake_done = false;
    bool early_data = false;  // usable before the handshake's end (see EarlyDataAvailable)
    bool closed = false;
    bool new_streams = false;
    bool stream_credit = false;
    std::vector<std::uint64_t> readable, writable;
    bool datagrams = false;  // some arrived
    struct DatagramOutcome {
      std::uint64_t id;
      bool acked;  // false: lost (or dropped from a full queue)
    };
    std::vector<DatagramOutcome> datagram_outcomes;
    // Our connection IDs issued to the peer and retired by it (for routing).
    std::vector<ConnectionId> cids_added, cids_retired;
  };
  Events TakeEvents();
  // The same into out, whose lists keep their room: a caller handing the
  // same one back each time allocates nothing for them.
  void TakeEvents(Events& out);

 private:
  struct Impl;
  explicit Connection(const ConnectionConfig& cfg, bool server);
  Status Begin(const ConnectionConfig& cfg, MonoTime now);
  friend struct Impl;

  State state_ = State::kHandshaking;
  bool server_;
  std::optional<QuicError> error_;
  ConnectionId scid_, dcid_, original_dcid_;
  ConnectionStats stats_;
  RttStats rtt_;
  std::unique_ptr<CongestionControl> cc_;
  std::unique_ptr<TlsSession> tls_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::quic
