#include "platform/quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <tuple>

namespace platform::quic {
namespace {

enum SpaceId : int { kInitialSpace = 0, kHandshakeSpace = 1, kAppSpace = 2 };
constexpr int kSpaces = 3;

constexpr std::size_t kCidLen = 8;
constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
constexpr int kPacketThreshold = 3;
constexpr Duration kGranularity = kMillisecond;
constexpr std::uint64_t kLocalAckDelayExponent = 3;
constexpr Duration kLocalMaxAckDelay = 25 * kMillisecond;
// The shortest acknowledgement delay a peer may ask of us, and what we
// take of its other asks: an acknowledgement at least every 256
// ack-eliciting packets, and one at once for reordering beyond 256.
constexpr std::uint64_t kLocalMinAckDelayUs = 1000;
constexpr std::uint64_t kMaxAckThreshold = 256;
constexpr std::uint64_t kMaxReorderThreshold = 256;
// The most we ask a peer to leave unacknowledged.
constexpr std::uint64_t kMaxAskedThreshold = 32;
constexpr int kMaxPtoCount = 6;  // a peer silent through this many probes is given up
constexpr std::size_t kMaxReason = 512;
constexpr std::uint64_t kLocalMaxDatagramFrame = 65535;
constexpr std::size_t kMtuPlateau = 1280;  // a size path MTU probing tries early
// The bytes a stream sends in one round-robin turn: some twelve packets.
constexpr std::size_t kStreamTurn = 16 * 1024;
// Stream entries kept for reuse once their streams are gone (more while
// many are open: requests end and begin in runs), and the most each keeps
// of a buffer.
constexpr std::size_t kSpareStreams = 4, kSpareStreamsBusy = 32;
constexpr std::size_t kKeptStreamBuffer = 4096;
// Streams open at once for a connection to keep buffers of streams gone.
constexpr std::size_t kBusyStreams = 8;

ConnectionId RandomCid() {
  std::uint8_t b[kCidLen];
  RAND_bytes(b, sizeof b);
  return ConnectionId(ByteView(b, sizeof b));
}

Level LevelOf(int space) {
  return space == kInitialSpace ? Level::kInitial : space == kHandshakeSpace ? Level::kHandshake : Level::kApplication;
}

bool IsBidi(std::uint64_t id) { return (id & 0x2) == 0; }
bool IsClientStream(std::uint64_t id) { return (id & 0x1) == 0; }

struct SentFrame {
  enum Kind : std::uint8_t {
    kStream,
    kCrypto,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kResetStream,
    kStopSending,
    kHandshakeDone,
    kRetireCid,
    kAck,
    kAckFrequency,  // id: the sequence number
    kImmediateAck,
    kDatagram,  // id: the datagram's
    kNewCid,    // id: the sequence number
    kNewToken,
    kPathChallenge,
  };
  Kind kind;
  bool fin = false;
  std::uint64_t id = 0, off = 0, len = 0;
};

// A packet's frames, the first three kept inline: most packets carry an
// ACK and a STREAM frame or two (the end of one response and the start of
// the next), and an allocation a packet sent showed up on both ends.
class SentFrames {
 public:
  void push_back(const SentFrame& f) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = f;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(f);
  }
  const SentFrame* begin() const { return heap_.empty() ? inline_ : heap_.data(); }
  const SentFrame* end() const { return begin() + size(); }
  std::size_t size() const { return heap_.empty() ? n_ : heap_.size(); }
  bool empty() const { return size() == 0; }

 private:
  static constexpr std::uint8_t kInline = 3;
  SentFrame inline_[kInline];
  std::uint8_t n_ = 0;
  std::vector<SentFrame> heap_;
};

struct SentPacket {
  MonoTime time = 0;
  std::uint32_t size = 0;
  bool mtu_probe = false;
  bool ack_eliciting = false;
  bool in_flight = false;
  SentFrames frames;
};

struct CryptoStream {
  ByteQueue send;  // base: the lowest unacknowledged offset
  std::uint64_t sent_end = 0;
  IntervalSet acked, lost;
  ByteQueue recv;
  IntervalSet received;
  std::uint64_t read_off = 0;
};

struct PnSpace {
  std::optional<DirectionKeys> rx, tx;
  std::uint64_t next_pn = 0;
  std::int64_t largest_acked = -1;
  PacketQueue<SentPacket> sent;
  RangeSet received;
  std::int64_t largest_received = -1;
  MonoTime largest_received_time = 0;
  std::uint64_t ack_floor = 0;
  bool ack_pending = false;
  bool ack_now = false;
  int ack_eliciting_unacked = 0;
  MonoTime ack_deadline = 0;
  std::int64_t largest_ack_sent = -1;  // the largest number our last ACK reported
  MonoTime loss_time = 0;
  MonoTime last_ack_eliciting_sent = 0;
  CryptoStream crypto;
  bool discarded = false;
  int probes = 0;
  std::size_t eliciting = 0;  // ack-eliciting packets in `sent`
  int ack_only_run = 0;       // packets in a row with nothing to elicit an acknowledgement
  // The numbers of the packets declared lost last, rising, to tell a loss
  // the peer acknowledges after all.
  std::vector<std::uint64_t> declared_lost;
};

inline constexpr std::size_t kDeclaredLostKept = 256;

struct Stream {
  std::uint64_t id = 0;
  bool has_send = false, has_recv = false;
  // Sending.
  SendBuffer sbuf;  // base: the lowest unacknowledged offset
  std::uint64_t s_sent_end = 0;
  IntervalSet s_acked, s_lost;
  std::uint64_t s_max = 0;
  MonoTime s_blocked_since = 0;  // waiting for the peer's stream credit since
  bool s_fin = false, s_fin_sent = false, s_fin_acked = false, s_fin_frame_acked = false;
  bool s_reset = false, s_reset_pending = false, s_reset_acked = false;
  std::uint64_t s_reset_code = 0, s_final = 0;
  bool s_stopped = false;
  std::uint64_t s_stop_code = 0;
  bool queued = false;
  bool retired = false;  // counted as closed; erased once out of the send queue
  bool credited = false;        // a peer's stream whose place was given back
  bool credited_early = false;  // before our end was acknowledged (see MaybeRetire)
  // Receiving.
  ByteQueue rbuf;  // base: the read offset
  IntervalSet r_received;
  std::uint64_t r_read = 0, r_highest = 0;
  std::optional<std::uint64_t> r_final;
  std::uint64_t r_max = 0, r_window = 0;
  MonoTime r_window_time = 0;
  bool r_max_pending = false;
  bool r_reset = false;
  std::uint64_t r_reset_code = 0;
  bool r_fin_read = false, r_reset_read = false;
  bool r_stopped = false, r_stop_pending = false;
  std::uint64_t r_stop_code = 0;

  bool SendDone() const { return !has_send || s_fin_acked || s_reset_acked; }
  bool RecvDone() const { return !has_recv || r_fin_read || r_reset_read || (r_stopped && (r_final || r_reset)); }
  std::uint64_t Contiguous() const { return r_received.ContiguousFrom(r_read); }
};

}  // namespace

struct Connection::Impl {
  Connection& c;
  ConnectionConfig cfg;
  PnSpace spaces[kSpaces];
  MonoTime now = 0;
  // When the datagram being handled reached the host (0: not known), and
  // the last time the controller was given: acknowledgements are timed by
  // their arrival, never later than now nor earlier than the last event.
  MonoTime rx_time = 0, last_event_time = 0;
  std::optional<TransportParams> peer;
  bool handshake_complete = false, handshake_confirmed = false;
  bool address_validated = false;  // server: the client proved its address
  bool received_any = false;       // client: the server answered
  // Client: the server's Retry, its token on every Initial after it.
  std::optional<ConnectionId> retry_scid;  // server: the ID its Retry gave
  Bytes retry_token;
  ConnectionId initial_key_cid;  // what the Initial keys come from
  std::optional<Bytes> new_token;  // server: to send (again, if lost)
  bool new_token_pending = false;
  std::uint64_t amp_received = 0, amp_sent = 0;
  ByteCount bytes_in_flight = 0;
  int pto_count = 0;
  MonoTime idle_deadline = 0, close_deadline = 0, handshake_deadline = 0;
  MonoTime last_ack_eliciting_sent = 0, last_received = 0;
  bool idle_restart_on_send = true;
  bool close_pending = false;
  bool ping_pending = false;
  Bytes close_reason;
  std::uint64_t close_frame_type = 0;
  Events events;
  // Flow control.
  std::uint64_t peer_max_data = 0, conn_sent = 0;
  MonoTime conn_blocked_since = 0;  // waiting for the peer's connection credit since
  // Stream bytes held by our controller: since when, and by what (0: not
  // held, 1: the window, 2: pacing).
  MonoTime cc_held_since = 0;
  int cc_held_by = 0;
  std::uint64_t local_max_data = 0, conn_recv = 0, conn_consumed = 0, conn_window = 0;
  MonoTime conn_window_time = 0;
  bool max_data_pending = false;
  // Streams.
  std::unordered_map<std::uint64_t, Stream> streams;
  // Nodes of streams gone, kept for the next ones: the node was one of the
  // blocks every request took on both ends.
  std::vector<std::unordered_map<std::uint64_t, Stream>::node_type> spare_streams;
  Fifo<std::uint64_t> send_queue;
  std::size_t turn_bytes = 0;  // what the stream at the front wrote in its turn
  Fifo<std::uint64_t> accept_bidi, accept_uni;
  std::uint64_t next_local[2] = {0, 0};        // [bidi, uni] counts opened
  std::uint64_t peer_max_streams[2] = {0, 0};  // what the peer lets us open
  std::uint64_t incoming_opened[2] = {0, 0};   // peer streams seen (highest index + 1)
  std::uint64_t incoming_closed[2] = {0, 0};
  std::uint64_t incoming_limit[2] = {0, 0};  // advertised
  std::uint64_t credited_unacked[2] = {0, 0};  // places given back before our end was acknowledged
  bool max_streams_pending[2] = {false, false};
  bool handshake_done_pending = false;
  // Connection IDs: ours issued to the peer (sequence 0 is the first), and
  // the peer's spares beyond the one in use, each with its reset token.
  struct LocalCid {
    ConnectionId id;
    std::uint8_t token[kStatelessResetTokenLen];
  };
  std::map<std::uint64_t, LocalCid> local_cids;
  std::uint64_t next_local_seq = 1;
  Fifo<std::uint64_t> new_cid_pending;
  Bytes reset_key;
  struct PeerCid {
    ConnectionId id;
    std::uint8_t token[kStatelessResetTokenLen] = {};
    bool has_token = false;
  };
  std::map<std::uint64_t, PeerCid> peer_cids;
  PeerCid current_peer_cid;  // its id is c.dcid_
  std::uint64_t dcid_seq = 0;
  // Validation of a peer's new address (RFC 9000 section 8.2).
  PathChange rx_change = PathChange::kNone;
  bool rx_non_probing = false;
  bool packet_opened = false;
  bool peer_moved = false;
  bool path_validating = false, path_challenge_pending = false;
  std::uint8_t path_challenge[8] = {};
  MonoTime path_challenge_sent = 0;
  std::uint64_t path_amp_received = 0, path_amp_sent = 0;
  std::size_t rx_datagram_len = 0;  // the datagram being read
  bool pad_packet = false;  // a path probe goes in a full-size datagram
  // Path MTU search: lo is carried, hi is not (or beyond the ceiling); a
  // size is given up after three lost probes.
  std::size_t max_datagram = kMaxDatagram;
  std::size_t mtu_lo = kMaxDatagram, mtu_hi = 0;
  std::size_t probe_size = 0;
  bool probe_in_flight = false, building_probe = false;
  int probe_failures = 0;
  std::size_t grown_to = 0;
  Fifo<std::uint64_t> retire_pending;
  bool path_response_pending = false;
  std::uint8_t path_response[8] = {};
  // 1-RTT key phases.
  bool tx_phase = false, rx_phase = false;
  std::uint64_t tx_phase_first_pn = 0;
  std::uint64_t rx_phase_first_pn = 0;
  std::uint64_t tx_phase_packets = 0;
  MonoTime tx_phase_acked_at = 0;  // when the peer first acknowledged a packet of our current phase
  bool update_unconfirmed = false;  // we updated; the peer has not answered in the new phase
  std::optional<DirectionKeys> rx_prev, rx_next;
  CongestionControlEx* cc_ex = nullptr;
  // How often we acknowledge 1-RTT packets: RFC 9000's every second one
  // unless the peer asked otherwise (ACK_FREQUENCY, bounded), and whether
  // the packet being read asked for an acknowledgement at once.
  struct AckRate {
    std::uint64_t threshold = 1;
    Duration max_delay = kLocalMaxAckDelay;
    std::uint64_t reordering = 1;
  };
  AckRate ack_rate;
  std::optional<std::uint64_t> ack_frequency_rx_seq;
  bool rx_immediate_ack = false;
  // What we ask of the peer, when it offered min_ack_delay: the values
  // last sent and when, whether they must go (again), an IMMEDIATE_ACK in
  // flight, one wanted (a loss) and the average size of our packets.
  std::uint64_t ack_frequency_seq = 0;
  std::optional<AckFrequencyFrame> asked;
  MonoTime asked_at = 0;
  bool ack_frequency_pending = false;
  bool immediate_ack_in_flight = false, immediate_ack_wanted = false;
  std::size_t avg_packet_size = kMaxDatagram;
  std::vector<Bytes> raw_frames_for_test;
  // Datagrams.
  struct QueuedDatagram {
    std::uint64_t id;
    Bytes data;
  };
  Fifo<QueuedDatagram> dgram_out;
  Fifo<Bytes> dgram_in;
  std::uint64_t next_dgram_id = 0;
  // 0-RTT: the client's keys for sending it and the server's for reading
  // it; whether any went out; the ticket resumed and its remembered
  // parameters; a close code for the wire other than the local error's.
  std::optional<DirectionKeys> early_tx, early_rx;
  bool early_offered = false, early_sent = false, rx_zero_rtt = false;
  bool early_accepted = false;  // server: it took the client's early data
  std::optional<TicketCache::Ticket> resume_ticket;
  std::optional<std::uint64_t> close_wire_code;

  Impl(Connection& conn, const ConnectionConfig& config) : c(conn), cfg(config) {}

  void Init(MonoTime t) {
    now = t;
    handshake_deadline = cfg.handshake_timeout ? t + cfg.handshake_timeout : 0;
    local_max_data = cfg.initial_connection_window;
    conn_window = cfg.initial_connection_window;
    conn_window_time = t;
    incoming_limit[0] = cfg.max_incoming_streams;
    incoming_limit[1] = cfg.max_incoming_uni_streams;
    reset_key = cfg.stateless_reset_key;
    if (reset_key.empty()) {
      reset_key.resize(32);
      RAND_bytes(reset_key.data(), 32);
    }
    RestartIdle();
  }

  void AddLocalCid(std::uint64_t seq, const ConnectionId& id) {
    LocalCid& l = local_cids[seq];
    l.id = id;
    StatelessResetToken(reset_key, id, l.token);
  }

  bool IsLocalCid(const ConnectionId& id) const {
    for (const auto& [seq, l] : local_cids)
      if (l.id == id) return true;
    return false;
  }

  // Tops our issued IDs up to what the peer takes (at most our bound).
  void IssueCids() {
    if (!peer || c.state_ >= State::kClosing) return;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(peer->active_connection_id_limit, kMaxActiveConnectionIds));
    while (local_cids.size() < want) {
      const std::uint64_t seq = next_local_seq++;
      AddLocalCid(seq, RandomCid());
      new_cid_pending.push_back(seq);
      events.cids_added.push_back(local_cids[seq].id);
    }
  }

  void StartPathValidation() {
    peer_moved = true;
    path_validating = true;
    path_challenge_pending = true;
    RAND_bytes(path_challenge, sizeof path_challenge);
    // The datagram that moved the peer came from the new path: it is the
    // first credit there. Without it a peer that sent one packet and then
    // waits (an acknowledgement, say) is never answered, not even with
    // the challenge.
    path_amp_received = rx_datagram_len;
    path_amp_sent = 0;
    if (rx_change == PathChange::kAddress) {
      // Another network: what was learnt of the old path says nothing of
      // this one (RFC 9000 section 9.4). A rebound port keeps it.
      c.rtt_ = RttStats{};
      if (peer) c.rtt_.SetMaxAckDelay(static_cast<Duration>(peer->max_ack_delay_ms) * kMillisecond);
      c.cc_->OnRetransmissionTimeout(true);
    }
  }

  // --- helpers -----------------------------------------------------------

  void Fail(TransportError code, std::string text, std::uint64_t frame_type = 0) {
    if (c.state_ >= State::kClosing) return;
    close_frame_type = frame_type;
    EnterClosing(QuicError{static_cast<std::uint64_t>(code), std::move(text), false, false});
  }
  void FailWith(const QuicError& e) {
    if (c.state_ >= State::kClosing) return;
    EnterClosing(e);
  }

  void EnterClosing(QuicError e) {
    c.error_ = e;
    std::string reason = e.text.substr(0, kMaxReason);
    close_reason.assign(reason.begin(), reason.end());
    bool any_keys = false;
    for (auto& s : spaces) any_keys |= s.tx.has_value() && !s.discarded;
    events.closed = true;
    if (!any_keys) {
      c.state_ = State::kClosed;
      return;
    }
    c.state_ = State::kClosing;
    close_pending = true;
    close_deadline = now + 3 * c.rtt_.PTO(true);
  }

  void EnterDraining(QuicError e) {
    if (c.state_ >= State::kDraining) return;
    c.error_ = std::move(e);
    c.state_ = State::kDraining;
    close_deadline = now + 3 * c.rtt_.PTO(true);
    events.closed = true;
  }

  void SetClosed() {
    c.state_ = State::kClosed;
    events.closed = true;
  }

  void RestartIdle() {
    Duration idle = cfg.max_idle_timeout;
    if (peer && peer->max_idle_timeout_ms) {
      const Duration theirs = static_cast<Duration>(peer->max_idle_timeout_ms) * kMillisecond;
      idle = idle ? std::min(idle, theirs) : theirs;
    }
    idle_deadline = idle ? now + std::max(idle, 3 * c.rtt_.PTO(true)) : 0;
  }

  void DiscardSpace(int id) {
    PnSpace& sp = spaces[id];
    if (sp.discarded) return;
    for (auto& [pn, p] : sp.sent)
      if (p.in_flight) bytes_in_flight -= p.size;
    sp.sent = {};
    sp.eliciting = 0;
    sp.rx.reset();
    sp.tx.reset();
    sp.crypto = CryptoStream{};  // nothing more is sent or read at this level
    sp.received = RangeSet{};
    sp.discarded = true;
    sp.loss_time = 0;
    sp.ack_pending = false;
    sp.probes = 0;
    pto_count = 0;
  }

  // The stream found last answers again without a lookup: a caller's
  // writes, reads and closes of one stream come in runs (a response is a
  // header, a body and its end), and the lookup's division and cache misses
  // showed on both ends. Entries stay where they are until erased.
  Stream* found = nullptr;
  Stream* Find(std::uint64_t id) {
    if (found && found->id == id) return found;
    auto it = streams.find(id);
    if (it == streams.end()) return nullptr;
    return found = &it->second;
  }

  bool Local(std::uint64_t id) const { return IsClientStream(id) != c.server_; }

  Stream& Create(std::uint64_t id) {
    Stream* made = nullptr;
    if (!spare_streams.empty()) {
      auto node = std::move(spare_streams.back());
      spare_streams.pop_back();
      node.key() = id;
      made = &streams.insert(std::move(node)).position->second;
    } else {
      made = &streams[id];
    }
    Stream& s = *made;
    s.id = id;
    const bool local = Local(id);
    s.has_send = IsBidi(id) || local;
    s.has_recv = IsBidi(id) || !local;
    if (s.has_recv) {
      s.r_window = cfg.initial_stream_window;
      s.r_max = IsBidi(id) ? cfg.initial_stream_window : cfg.initial_stream_window;
      s.r_window_time = now;
    }
    if (s.has_send && peer) {
      if (!IsBidi(id)) s.s_max = peer->initial_max_stream_data_uni;
      else s.s_max = local ? peer->initial_max_stream_data_bidi_remote : peer->initial_max_stream_data_bidi_local;
    }
    return s;
  }

  // The stream a write may add to, and the room its send buffer has left.
  std::expected<std::pair<Stream*, std::size_t>, StreamError> SendTarget(std::uint64_t id) {
    if (c.state_ >= State::kClosing) return std::unexpected(StreamError{kErrClosed, 0});
    Stream* s = Find(id);
    if (!s || !s->has_send) return std::unexpected(StreamError{kErrStreamState, 0});
    if (s->s_stopped) return std::unexpected(StreamError{kErrStopSending, s->s_stop_code});
    if (s->s_reset || s->s_fin) return std::unexpected(StreamError{kErrStreamState, 0});
    const std::size_t used = s->sbuf.held();
    return std::pair{s, used >= cfg.stream_send_buffer ? 0 : cfg.stream_send_buffer - used};
  }

  void Erase(std::uint64_t id) {
    if (found && found->id == id) found = nullptr;
    auto node = streams.extract(id);
    if (node.empty()) return;
    // While many streams are open, small buffers stay for the next stream:
    // a request's or response's few KiB took a block each time (one past
    // glibc's per-thread cache for the send ring's 2 KiB). With few left,
    // the kept ones go too: a quiet connection holds none.
    const bool busy = streams.size() >= kBusyStreams;
    if (!busy) {
      if (spare_streams.size() > kSpareStreams) spare_streams.resize(kSpareStreams);
      for (auto& n : spare_streams) {
        n.mapped().sbuf = SendBuffer{};
        n.mapped().rbuf = ByteQueue{};
      }
    }
    if (spare_streams.size() >= (busy ? kSpareStreamsBusy : kSpareStreams)) return;
    Stream& old = node.mapped();
    SendBuffer ring = std::move(old.sbuf);
    ByteQueue queue = std::move(old.rbuf);
    old = Stream{};
    if (!busy) {
      spare_streams.push_back(std::move(node));
      return;
    }
    if (ring.capacity() <= kKeptStreamBuffer) {
      ring.Rebase(0);
      old.sbuf = std::move(ring);
    }
    if (queue.capacity() <= kKeptStreamBuffer) {
      queue.Rebase(0);
      old.rbuf = std::move(queue);
    }
    spare_streams.push_back(std::move(node));
  }

  void Queue(Stream& s) {
    if (s.queued) return;
    s.queued = true;
    send_queue.push_back(s.id);
  }

  // A peer's stream gives its place back (MAX_STREAMS) once.
  void ReturnCredit(Stream& s) {
    if (s.credited || Local(s.id)) return;
    s.credited = true;
    const int k = IsBidi(s.id) ? 0 : 1;
    ++incoming_closed[k];
    const std::uint64_t limit = incoming_closed[k] + (k == 0 ? cfg.max_incoming_streams : cfg.max_incoming_uni_streams);
    if (limit > incoming_limit[k]) {
      incoming_limit[k] = limit;
      max_streams_pending[k] = true;
    }
  }

  void MaybeRetire(Stream& s) {
    if (s.retired) return;
    // A peer's request answered in full (our end sent, theirs read) gives
    // its place back before our end is acknowledged: the MAX_STREAMS goes
    // with the answer, where waiting for the acknowledgement held every
    // request-response peer a round trip per window of requests. At most
    // as many such streams as the limit wait for acknowledgements, so the
    // streams held stay within twice the limit.
    const int k = IsBidi(s.id) ? 0 : 1;
    const std::uint64_t cap = k == 0 ? cfg.max_incoming_streams : cfg.max_incoming_uni_streams;
    if (!s.credited && !Local(s.id) && s.has_send && s.s_fin_sent && !s.s_reset && s.RecvDone() &&
        !s.SendDone() && credited_unacked[k] < cap) {
      ReturnCredit(s);
      s.credited_early = true;
      ++credited_unacked[k];
    }
    if (!s.SendDone() || !s.RecvDone()) return;
    s.retired = true;
    const std::uint64_t id = s.id;
    if (!Local(id)) {
      if (s.credited_early) --credited_unacked[k];
      s.credited_early = false;
      ReturnCredit(s);
    }
    if (!s.queued) Erase(id);
    // A queued stream is dropped when the scheduler meets it.
  }

  // --- TLS hooks ---------------------------------------------------------

  void OnSecrets(Level level, Aead a, ByteView rd, ByteView wr) {
    if (level == Level::kEarly) {
      if (!c.server_ && !wr.empty() && resume_ticket) {
        // Until the server speaks again, what it allowed last time holds.
        early_tx = DirectionKeys::FromSecret(a, wr);
        early_offered = true;
        const TransportParams& r = resume_ticket->params;
        peer = r;
        peer_max_data = r.initial_max_data;
        peer_max_streams[0] = r.initial_max_streams_bidi;
        peer_max_streams[1] = r.initial_max_streams_uni;
        events.early_data = true;
        events.stream_credit = true;
      } else if (c.server_ && !rd.empty()) {
        early_rx = DirectionKeys::FromSecret(a, rd);
        early_accepted = true;
        events.early_data = true;
      }
      return;
    }
    int id = level == Level::kHandshake ? kHandshakeSpace : level == Level::kApplication ? kAppSpace : -1;
    if (id < 0) return;
    if (!rd.empty()) spaces[id].rx = DirectionKeys::FromSecret(a, rd);
    if (!wr.empty()) spaces[id].tx = DirectionKeys::FromSecret(a, wr);
  }

  void OnCryptoSend(Level level, ByteView data) {
    int id = level == Level::kInitial ? kInitialSpace : level == Level::kHandshake ? kHandshakeSpace : kAppSpace;
    spaces[id].crypto.send.Append(data);
  }

  Bytes LocalParams() const {
    TransportParams p;
    p.max_idle_timeout_ms = static_cast<std::uint64_t>(cfg.max_idle_timeout / kMillisecond);
    p.max_udp_payload_size = 1472;
    p.initial_max_data = cfg.initial_connection_window;
    p.initial_max_stream_data_bidi_local = cfg.initial_stream_window;
    p.initial_max_stream_data_bidi_remote = cfg.initial_stream_window;
    p.initial_max_stream_data_uni = cfg.initial_stream_window;
    p.initial_max_streams_bidi = cfg.max_incoming_streams;
    p.initial_max_streams_uni = cfg.max_incoming_uni_streams;
    p.ack_delay_exponent = kLocalAckDelayExponent;
    p.max_ack_delay_ms = static_cast<std::uint64_t>(kLocalMaxAckDelay / kMillisecond);
    p.disable_active_migration = true;
    p.active_connection_id_limit = kMaxActiveConnectionIds;
    p.initial_scid = c.scid_;
    if (c.server_) {
      p.original_dcid = c.original_dcid_;
      if (retry_scid) p.retry_scid = *retry_scid;
      p.has_stateless_reset_token = true;
      std::memcpy(p.stateless_reset_token, local_cids.at(0).token, kStatelessResetTokenLen);
    }
    if (cfg.enable_datagrams) p.max_datagram_frame_size = kLocalMaxDatagramFrame;
    if (cfg.ack_frequency) p.min_ack_delay_us = kLocalMinAckDelayUs;
    return EncodeTransportParams(p);
  }

  Status OnPeerParams(ByteView in) {
    auto p = DecodeTransportParams(in, !c.server_);
    if (!p) return std::unexpected(p.error());
    auto bad = [](const char* what) { return platform::quic::Fail(TransportError::kTransportParameterError, what); };
    if (!p->initial_scid || !(*p->initial_scid == c.dcid_)) return bad("initial_source_connection_id does not match");
    if (!c.server_) {
      if (!p->original_dcid || !(*p->original_dcid == c.original_dcid_))
        return bad("original_destination_connection_id does not match");
      if (retry_scid && (!p->retry_scid || !(*p->retry_scid == *retry_scid)))
        return bad("retry_source_connection_id does not match the Retry");
      if (!retry_scid && p->retry_scid) return bad("retry_source_connection_id without a Retry");
    }
    peer = *p;
    if (!c.server_ && p->has_stateless_reset_token) {
      current_peer_cid.has_token = true;
      std::memcpy(current_peer_cid.token, p->stateless_reset_token, kStatelessResetTokenLen);
    }
    peer_max_data = p->initial_max_data;
    peer_max_streams[0] = p->initial_max_streams_bidi;
    peer_max_streams[1] = p->initial_max_streams_uni;
    c.rtt_.SetMaxAckDelay(static_cast<Duration>(p->max_ack_delay_ms) * kMillisecond);
    events.stream_credit = true;
    return {};
  }

  // What a client remembers of the server's parameters for 0-RTT (RFC 9000 section 7.4.1).
  TransportParams Remembered() const {
    TransportParams r;
    if (!peer) return r;
    r.active_connection_id_limit = peer->active_connection_id_limit;
    r.initial_max_data = peer->initial_max_data;
    r.initial_max_stream_data_bidi_local = peer->initial_max_stream_data_bidi_local;
    r.initial_max_stream_data_bidi_remote = peer->initial_max_stream_data_bidi_remote;
    r.initial_max_stream_data_uni = peer->initial_max_stream_data_uni;
    r.initial_max_streams_bidi = peer->initial_max_streams_bidi;
    r.initial_max_streams_uni = peer->initial_max_streams_uni;
    r.max_datagram_frame_size = peer->max_datagram_frame_size;
    return r;
  }

  void OnTicket(Bytes session) {
    if (!cfg.ticket_cache || cfg.tls.server_name.empty() || !peer) return;
    cfg.ticket_cache->Put(TicketCache::Key(cfg.tls.server_name, cfg.tls.alpn),
                          TicketCache::Ticket{std::move(session), Remembered()});
  }

  // Streams and datagrams before the handshake's end: a client with 0-RTT
  // keys (until 1-RTT ones come), a server that took early data and can
  // answer in 1-RTT already.
  bool EarlyUsable() const {
    if (c.state_ >= State::kClosing) return false;
    if (c.server_) return early_rx.has_value() && spaces[kAppSpace].tx.has_value();
    return early_tx.has_value() && !spaces[kAppSpace].tx;
  }
  bool AppUsable() const { return handshake_complete || EarlyUsable(); }

  void AfterTls() {
    if (handshake_complete || !c.tls_->Complete()) return;
    handshake_complete = true;
    if (!c.server_ && early_offered) {
      early_tx.reset();
      if (!c.tls_->EarlyDataAccepted() && early_sent) {
        // What went early is lost and what the streams assumed may not
        // hold: the connection ends and the caller starts afresh.
        close_wire_code = static_cast<std::uint64_t>(TransportError::kNoError);
        EnterClosing(QuicError{kErr0RttRejected, "0-RTT rejected", false, false});
        return;
      }
    }
    if (c.state_ == State::kHandshaking) c.state_ = State::kEstablished;
    events.handshake_done = true;
    handshake_deadline = 0;
    IssueCids();
    if (c.server_) {
      handshake_confirmed = true;
      handshake_done_pending = true;
      DiscardSpace(kHandshakeSpace);
    }
  }

  // --- receiving ---------------------------------------------------------

  void Receive(std::uint8_t* data, std::size_t len) {
    if (c.state_ == State::kClosed || c.state_ == State::kDraining) return;
    c.stats_.bytes_received += len;
    amp_received += len;
    rx_datagram_len = len;
    if (path_validating) path_amp_received += len;
    packet_opened = false;
    std::size_t pos = 0;
    while (pos < len) {
      auto h = ParseHeader(ByteView(data + pos, len - pos), c.scid_.size());
      if (!h) break;
      if (h->type == PacketType::kVersionNegotiation) {
        OnVersionNegotiation(*h, ByteView(data + pos, len - pos));
        return;
      }
      if (h->type == PacketType::kRetry) {
        OnRetry(*h, ByteView(data + pos, len - pos));
        return;
      }
      // Coalesced packets carry the same destination ID; others are dropped.
      const bool ours = IsLocalCid(h->dcid) || (c.server_ && h->type != PacketType::kOneRtt &&
                                                 (h->dcid == c.original_dcid_ || (retry_scid && h->dcid == *retry_scid)));
      if (ours) ReceivePacket(*h, data + pos, h->packet_len);
      pos += h->packet_len;
      if (c.state_ == State::kClosed || c.state_ == State::kDraining) return;
    }
    if (!packet_opened && (data[0] & 0x80) == 0 && len >= kMinStatelessReset && IsStatelessReset(data + len - 16)) {
      c.error_ = QuicError{kErrStatelessReset, "received a stateless reset", false, true};
      SetClosed();
    }
  }

  // A datagram that opened as nothing of ours and ends in one of the
  // peer's tokens (compared in constant time).
  bool IsStatelessReset(const std::uint8_t* tail) const {
    auto match = [&](const PeerCid& p) {
      if (!p.has_token) return false;
      std::uint8_t diff = 0;
      for (std::size_t i = 0; i < kStatelessResetTokenLen; ++i) diff |= static_cast<std::uint8_t>(p.token[i] ^ tail[i]);
      return diff == 0;
    };
    if (match(current_peer_cid)) return true;
    for (const auto& [seq, p] : peer_cids)
      if (match(p)) return true;
    return false;
  }

  // A server that wants the client's address proven first: the Initial
  // goes again to the server's new ID, keyed from it, with the token.
  void OnRetry(const Header& h, ByteView packet) {
    if (c.server_ || received_any || retry_scid || !(h.dcid == c.scid_) || packet.size() < 16) return;
    // The token sits between the header's IDs and the tag.
    const std::size_t ids = 1 + 4 + 1 + h.dcid.size() + 1 + h.scid.size();
    if (packet.size() <= ids + 16) return;  // no token
    std::uint8_t tag[16];
    RetryIntegrityTag(c.original_dcid_, packet.first(packet.size() - 16), tag);
    if (CRYPTO_memcmp(tag, packet.data() + packet.size() - 16, 16) != 0) return;
    retry_scid = h.scid;
    retry_token.assign(packet.begin() + static_cast<std::ptrdiff_t>(ids), packet.end() - 16);
    c.dcid_ = h.scid;
    current_peer_cid.id = h.scid;
    InitialSecrets keys = DeriveInitialSecrets(h.scid.view());
    PnSpace& sp = spaces[kInitialSpace];
    sp.tx = DirectionKeys::FromSecret(Aead::kAes128Gcm, keys.client);
    sp.rx = DirectionKeys::FromSecret(Aead::kAes128Gcm, keys.server);
    // Everything sent in Initials goes again (packet numbers go on).
    for (auto& [pn, p] : sp.sent)
      if (p.in_flight) bytes_in_flight -= p.size;
    sp.sent.clear();
    sp.eliciting = 0;
    sp.loss_time = 0;
    sp.crypto.acked.Clear();
    sp.crypto.lost.Clear();
    sp.crypto.sent_end = sp.crypto.send.base();
    // 0-RTT sent before went to nobody: it goes again after the new Initial.
    PnSpace& app = spaces[kAppSpace];
    for (auto& [pn, p] : app.sent) {
      if (p.in_flight) bytes_in_flight -= p.size;
      OnFramesLost(p);
    }
    app.sent.clear();
    app.eliciting = 0;
    app.loss_time = 0;
    pto_count = 0;
  }

  // A client whose first flight a server refused by version: fine when it
  // lists version 1 (a stray or forged packet), fatal otherwise.
  void OnVersionNegotiation(const Header& h, ByteView packet) {
    if (c.server_ || received_any || !(h.dcid == c.scid_) || !(h.scid == c.original_dcid_)) return;
    auto versions = VersionNegotiationVersions(packet);
    if (!versions) return;
    std::string offered;
    for (std::uint32_t v : *versions) {
      if (v == kVersion1) return;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s0x%x", offered.empty() ? "" : ", ", v);
      offered += buf;
    }
    c.error_ = QuicError{kErrNoCompatibleVersion, "no compatible QUIC version found (the server offers " + offered + ")",
                         false, true};
    SetClosed();
  }

  void ReceivePacket(const Header& h, std::uint8_t* p, std::size_t len) {
    int id;
    const bool zero_rtt = h.type == PacketType::kZeroRtt;
    switch (h.type) {
      case PacketType::kInitial: id = kInitialSpace; break;
      case PacketType::kHandshake: id = kHandshakeSpace; break;
      case PacketType::kOneRtt: id = kAppSpace; break;
      case PacketType::kZeroRtt:
        if (!c.server_ || !early_rx) return;  // not offered, or not accepted
        id = kAppSpace;
        break;
      default: return;
    }
    PnSpace& sp = spaces[id];
    const DirectionKeys* rxk = zero_rtt ? &*early_rx : sp.rx ? &*sp.rx : nullptr;
    if (!rxk || sp.discarded) return;
    auto u = RemoveHeaderProtection(p, len, h, rxk->header);
    if (!u) return;
    const std::uint64_t pn = DecodePacketNumber(sp.largest_received, u->truncated_pn, u->pn_len);
    const DirectionKeys* keys = rxk;
    bool phase_change = false;
    if (id == kAppSpace && !zero_rtt && u->key_phase() != rx_phase) {
      if (rx_prev && pn < rx_phase_first_pn) {
        keys = &*rx_prev;
      } else {
        if (!rx_next) rx_next = sp.rx->Next();
        keys = &*rx_next;
        phase_change = true;
      }
    }
    auto n = OpenPayload(p, len, h, *u, pn, keys->packet);
    if (!n) return;
    packet_opened = true;
    // The client sends no 0-RTT once it has 1-RTT keys: the early ones go.
    if (id == kAppSpace && !zero_rtt && early_rx && handshake_complete) early_rx.reset();
    const std::int64_t prev_largest = sp.largest_received;
    const bool reserved_ok = h.type == PacketType::kOneRtt ? (u->first & 0x18) == 0 : (u->first & 0x0c) == 0;
    if (!reserved_ok) {
      Fail(TransportError::kProtocolViolation, "reserved header bits set");
      return;
    }
    if (pn < sp.ack_floor || sp.received.Contains(pn)) return;  // duplicate
    if (phase_change) {
      if (update_unconfirmed && tx_phase == u->key_phase()) {
        update_unconfirmed = false;  // the peer answered our update
      } else if (tx_phase != u->key_phase()) {
        // The peer started an update: follow it in our own sending.
        if (update_unconfirmed) {
          Fail(TransportError::kKeyUpdateError, "key update before the last one was answered");
          return;
        }
        RotateTx();
      }
      rx_prev = std::move(sp.rx);
      sp.rx = std::move(rx_next);
      rx_next.reset();
      rx_phase = u->key_phase();
      rx_phase_first_pn = pn;
      ++c.stats_.key_updates;
    }
    ++c.stats_.packets_received;
    last_received = now;
    idle_restart_on_send = true;
    RestartIdle();
    if (!c.server_ && id == kInitialSpace && !received_any) {
      // The server's first Initial names its connection ID.
      c.dcid_ = h.scid;
    }
    received_any = true;
    if (c.server_ && id == kHandshakeSpace) {
      address_validated = true;
      DiscardSpace(kInitialSpace);
    }
    const std::size_t at = h.pn_offset + u->pn_len;
    bool ack_eliciting = false;
    rx_non_probing = false;
    rx_zero_rtt = zero_rtt;
    rx_immediate_ack = false;
    const bool frames_ok = ProcessFrames(id, ByteView(p + at, *n), ack_eliciting);
    rx_zero_rtt = false;
    if (!frames_ok) return;
    if (c.state_ >= State::kDraining) return;
    // The peer's newest packet from another address, carrying more than
    // probes: it moved (or its NAT rebound it).
    if (c.server_ && id == kAppSpace && rx_change != PathChange::kNone && rx_non_probing &&
        static_cast<std::int64_t>(pn) > prev_largest && handshake_confirmed)
      StartPathValidation();
    PnSpace& s2 = spaces[id];
    if (s2.discarded) return;
    const bool out_of_order = s2.largest_received >= 0 && pn != static_cast<std::uint64_t>(s2.largest_received) + 1;
    s2.received.Add(pn);
    if (static_cast<std::int64_t>(pn) > s2.largest_received) {
      s2.largest_received = static_cast<std::int64_t>(pn);
      // The delay our acknowledgement reports counts from the arrival,
      // the time the datagram waited to be read included.
      s2.largest_received_time = rx_time && rx_time <= now ? rx_time : now;
    }
    if (c.state_ == State::kClosing) {
      close_pending = true;  // answer with the close again
      return;
    }
    if (ack_eliciting) {
      s2.ack_pending = true;
      ++s2.ack_eliciting_unacked;
      if (id != kAppSpace || rx_immediate_ack ||
          static_cast<std::uint64_t>(s2.ack_eliciting_unacked) > ack_rate.threshold ||
          ReorderedBeyond(s2, out_of_order)) {
        s2.ack_now = true;
      } else if (!s2.ack_deadline || s2.ack_deadline > now + ack_rate.max_delay) {
        s2.ack_deadline = now + ack_rate.max_delay;
      }
    }
  }

  // Whether the packet just added shows reordering that its threshold
  // wants acknowledged at once: for 1 (RFC 9000's rule) any packet not
  // next in line; for more, a missing packet not yet reported that many
  // below the largest; for 0, none.
  bool ReorderedBeyond(const PnSpace& sp, bool out_of_order) const {
    const std::uint64_t t = ack_rate.reordering;
    if (t <= 1) return t == 1 && out_of_order;
    const auto& r = sp.received.ranges();
    if (r.size() < 2) return false;
    const std::uint64_t largest = r.front().hi;
    // Below this the peer can already tell a loss from what we reported.
    const std::uint64_t reported =
        sp.largest_ack_sent >= 0 && static_cast<std::uint64_t>(sp.largest_ack_sent) + 1 >= t
            ? static_cast<std::uint64_t>(sp.largest_ack_sent) + 1 - t
            : 0;
    for (std::size_t i = r.size() - 1; i > 0; --i) {
      const std::uint64_t gap_hi = r[i - 1].lo - 1;
      if (gap_hi <= reported) continue;
      const std::uint64_t missing = std::max(r[i].hi + 1, reported + 1);
      return largest - missing >= t;
    }
    return false;
  }

  bool ProcessFrames(int id, ByteView payload, bool& ack_eliciting) {
    Reader r(payload);
    Frame f;
    if (payload.empty()) {
      Fail(TransportError::kProtocolViolation, "packet without frames");
      return false;
    }
    while (!r.Empty()) {
      Status s = ParseFrame(r, f);
      if (!s) {
        FailWith(s.error());
        return false;
      }
      if (AckEliciting(f.type)) ack_eliciting = true;
      if (f.type != FrameType::kPadding && f.type != FrameType::kPathChallenge && f.type != FrameType::kPathResponse &&
          f.type != FrameType::kNewConnectionId)
        rx_non_probing = true;
      if (id != kAppSpace) {
        switch (f.type) {
          case FrameType::kPadding:
          case FrameType::kPing:
          case FrameType::kAck:
          case FrameType::kAckEcn:
          case FrameType::kCrypto:
          case FrameType::kConnectionClose: break;
          default:
            Fail(TransportError::kProtocolViolation, "frame not allowed in this packet type",
                 static_cast<std::uint64_t>(f.type));
            return false;
        }
      }
      if (rx_zero_rtt) {
        switch (f.type) {
          case FrameType::kAck:
          case FrameType::kAckEcn:
          case FrameType::kCrypto:
          case FrameType::kHandshakeDone:
          case FrameType::kNewToken:
          case FrameType::kPathResponse:
          case FrameType::kRetireConnectionId:
            Fail(TransportError::kProtocolViolation, "frame not allowed in 0-RTT", static_cast<std::uint64_t>(f.type));
            return false;
          default: break;
        }
      }
      if (!OnFrame(id, f)) return false;
      if (c.state_ >= State::kDraining || spaces[id].discarded) return true;
    }
    return true;
  }

  bool OnFrame(int id, const Frame& f) {
    switch (f.type) {
      case FrameType::kPadding:
      case FrameType::kPing: return true;
      case FrameType::kAck:
      case FrameType::kAckEcn: return OnAck(id, f.ack);
      case FrameType::kCrypto: return OnCrypto(id, f);
      case FrameType::kStream: return OnStream(f);
      case FrameType::kResetStream: return OnResetStream(f);
      case FrameType::kStopSending: return OnStopSending(f);
      case FrameType::kMaxData:
        if (f.value > peer_max_data) {
          peer_max_data = f.value;
          if (conn_blocked_since) {
            c.stats_.connection_blocked_time += now - conn_blocked_since;
            conn_blocked_since = 0;
          }
          for (auto& [sid, s] : streams)
            if (s.has_send && s.sbuf.end() > s.s_sent_end) Queue(s);
        }
        return true;
      case FrameType::kMaxStreamData: {
        Stream* s = StreamFor(f.stream_id, true);
        if (!s && c.state_ >= State::kClosing) return false;
        if (s && s->has_send && f.value > s->s_max) {
          s->s_max = f.value;
          if (s->s_blocked_since) {
            c.stats_.stream_blocked_time += now - s->s_blocked_since;
            s->s_blocked_since = 0;
          }
          Queue(*s);
        }
        return true;
      }
      case FrameType::kMaxStreamsBidi:
      case FrameType::kMaxStreamsUni: {
        const int k = f.type == FrameType::kMaxStreamsBidi ? 0 : 1;
        if (f.value > peer_max_streams[k]) {
          peer_max_streams[k] = f.value;
          events.stream_credit = true;
        }
        return true;
      }
      // A peer blocked below what we allow never heard of the larger
      // limit: it goes out again.
      case FrameType::kDataBlocked:
        if (f.value < local_max_data) max_data_pending = true;
        return true;
      case FrameType::kStreamsBlockedBidi:
      case FrameType::kStreamsBlockedUni: return true;
      case FrameType::kStreamDataBlocked: {
        Stream* s = StreamFor(f.stream_id, false);
        if (s && s->has_recv && !s->r_final && !s->r_stopped && f.value < s->r_max) {
          s->r_max_pending = true;
          Queue(*s);
        }
        return c.state_ < State::kClosing;
      }
      case FrameType::kNewToken:
        if (c.server_) {
          Fail(TransportError::kProtocolViolation, "NEW_TOKEN from a client");
          return false;
        }
        if (cfg.token_store && !cfg.tls.server_name.empty())
          cfg.token_store->Put(cfg.tls.server_name, Bytes(f.data.begin(), f.data.end()));
        return true;
      case FrameType::kNewConnectionId: return OnNewConnectionId(f);
      case FrameType::kRetireConnectionId: {
        if (f.value >= next_local_seq) {
          Fail(TransportError::kProtocolViolation, "retired a connection ID never issued");
          return false;
        }
        auto it = local_cids.find(f.value);
        if (it != local_cids.end()) {
          events.cids_retired.push_back(it->second.id);
          local_cids.erase(it);
          IssueCids();
        }
        return true;
      }
      case FrameType::kAckFrequency: return OnAckFrequency(f.ack_frequency);
      case FrameType::kImmediateAck:
        if (!cfg.ack_frequency) {
          Fail(TransportError::kProtocolViolation, "IMMEDIATE_ACK without min_ack_delay",
               static_cast<std::uint64_t>(f.type));
          return false;
        }
        rx_immediate_ack = true;
        return true;
      case FrameType::kPathChallenge:
        std::memcpy(path_response, f.path_data, 8);
        path_response_pending = true;
        return true;
      case FrameType::kPathResponse:
        if (path_validating && std::memcmp(f.path_data, path_challenge, 8) == 0) {
          path_validating = false;
          path_challenge_pending = false;
          ++c.stats_.paths_validated;
        }
        return true;
      case FrameType::kDatagram:
        if (!cfg.enable_datagrams) {
          Fail(TransportError::kProtocolViolation, "DATAGRAM frame without the transport parameter", 0x30);
          return false;
        }
        if (dgram_in.size() >= kMaxQueuedDatagrams) {
          dgram_in.pop_front();
          ++c.stats_.datagrams_dropped;
        }
        dgram_in.emplace_back(f.data.begin(), f.data.end());
        ++c.stats_.datagrams_received;
        events.datagrams = true;
        return true;
      case FrameType::kConnectionClose:
      case FrameType::kApplicationClose: {
        QuicError e;
        e.code = f.value;
        e.text.assign(f.data.begin(), f.data.end());
        e.application = f.type == FrameType::kApplicationClose;
        e.remote = true;
        EnterDraining(std::move(e));
        return false;
      }
      case FrameType::kHandshakeDone:
        if (c.server_) {
          Fail(TransportError::kProtocolViolation, "HANDSHAKE_DONE from a client");
          return false;
        }
        if (!handshake_confirmed) {
          handshake_confirmed = true;
          DiscardSpace(kHandshakeSpace);
        }
        return true;
    }
    return true;
  }

  bool OnNewConnectionId(const Frame& f) {
    if (c.dcid_.size() == 0) {
      Fail(TransportError::kProtocolViolation, "NEW_CONNECTION_ID to a zero-length connection ID");
      return false;
    }
    if (f.value < dcid_seq) {
      retire_pending.push_back(f.value);
      return true;
    }
    if (f.value == dcid_seq || peer_cids.count(f.value)) return true;  // a repeat
    PeerCid& pc = peer_cids[f.value];
    pc.id = ConnectionId(f.data);
    std::memcpy(pc.token, f.token, kStatelessResetTokenLen);
    pc.has_token = true;
    if (f.retire_prior_to > dcid_seq) {
      // Move to the lowest ID still allowed and retire those below.
      for (auto it = peer_cids.begin(); it != peer_cids.end();) {
        if (it->first < f.retire_prior_to) {
          retire_pending.push_back(it->first);
          it = peer_cids.erase(it);
        } else {
          ++it;
        }
      }
      retire_pending.push_back(dcid_seq);
      if (peer_cids.empty()) {
        Fail(TransportError::kProtocolViolation, "every connection ID retired");
        return false;
      }
      UsePeerCid(peer_cids.begin());
    }
    if (peer_cids.size() + 1 > kMaxActiveConnectionIds) {
      Fail(TransportError::kConnectionIdLimitError, "too many connection IDs");
      return false;
    }
    return true;
  }

  void UsePeerCid(std::map<std::uint64_t, PeerCid>::iterator it) {
    dcid_seq = it->first;
    c.dcid_ = it->second.id;
    current_peer_cid = it->second;
    peer_cids.erase(it);
  }

  // The stream a frame names, made when the peer may open it; none (and
  // maybe a connection error) otherwise.
  Stream* StreamFor(std::uint64_t id, bool for_sending) {
    if (Stream* s = Find(id)) return s;
    const int k = IsBidi(id) ? 0 : 1;
    const std::uint64_t index = id >> 2;
    if (Local(id)) {
      if (index >= next_local[k]) {
        Fail(TransportError::kStreamStateError, "frame for a stream not yet opened");
      }
      return nullptr;  // closed already
    }
    if (!IsBidi(id) && for_sending) {
      Fail(TransportError::kStreamStateError, "flow control frame for a receive-only stream");
      return nullptr;
    }
    if (index < incoming_opened[k]) return nullptr;  // closed already
    if (index >= incoming_limit[k]) {
      Fail(TransportError::kStreamLimitError, "stream beyond the limit");
      return nullptr;
    }
    for (std::uint64_t i = incoming_opened[k]; i <= index; ++i) {
      const std::uint64_t sid = (i << 2) | (id & 0x3);
      Create(sid);
      (k == 0 ? accept_bidi : accept_uni).push_back(sid);
    }
    incoming_opened[k] = index + 1;
    events.new_streams = true;
    return Find(id);
  }

  bool OnStream(const Frame& f) {
    if (Local(f.stream_id) && !IsBidi(f.stream_id)) {
      Fail(TransportError::kStreamStateError, "STREAM frame for a send-only stream");
      return false;
    }
    Stream* s = StreamFor(f.stream_id, false);
    if (!s) return c.state_ < State::kClosing;
    const std::uint64_t end = f.offset + f.data.size();
    if (s->r_final && (end > *s->r_final || (f.fin && end != *s->r_final))) {
      Fail(TransportError::kFinalSizeError, "data beyond the final size");
      return false;
    }
    if (f.fin && end < s->r_highest) {
      Fail(TransportError::kFinalSizeError, "final size below data received");
      return false;
    }
    if (end > s->r_max) {
      Fail(TransportError::kFlowControlError, "stream data beyond its window");
      return false;
    }
    std::uint64_t grew = 0;
    if (end > s->r_highest) {
      grew = end - s->r_highest;
      conn_recv += grew;
      s->r_highest = end;
      if (conn_recv > local_max_data) {
        Fail(TransportError::kFlowControlError, "connection data beyond its window");
        return false;
      }
    }
    if (f.fin) s->r_final = end;
    if (s->r_reset || s->r_stopped) {
      Consume(grew);  // never read: its window is free at once
      return true;
    }
    if (end > s->r_read && !f.data.empty()) {
      const std::uint64_t from = std::max(f.offset, s->r_read);
      s->rbuf.Put(from, f.data.subspan(static_cast<std::size_t>(from - f.offset)));
      s->r_received.Add(from, end);
    }
    if (s->Contiguous() > s->r_read || (s->r_final && s->r_read == *s->r_final)) events.readable.push_back(s->id);
    return true;
  }

  bool OnResetStream(const Frame& f) {
    if (Local(f.stream_id) && !IsBidi(f.stream_id)) {
      Fail(TransportError::kStreamStateError, "RESET_STREAM for a send-only stream");
      return false;
    }
    Stream* s = StreamFor(f.stream_id, false);
    if (!s) return c.state_ < State::kClosing;
    if ((s->r_final && *s->r_final != f.final_size) || f.final_size < s->r_highest) {
      Fail(TransportError::kFinalSizeError, "reset with another final size");
      return false;
    }
    if (f.final_size > s->r_max) {
      Fail(TransportError::kFlowControlError, "reset beyond the stream's window");
      return false;
    }
    conn_recv += f.final_size - s->r_highest;
    s->r_highest = f.final_size;
    if (conn_recv > local_max_data) {
      Fail(TransportError::kFlowControlError, "connection data beyond its window");
      return false;
    }
    s->r_final = f.final_size;
    if (s->r_reset || s->r_fin_read) return true;
    s->r_reset = true;
    s->r_reset_code = f.value;
    // What will never be read frees the connection's window.
    Consume(f.final_size - s->r_read);
    s->r_read = f.final_size;
    s->rbuf.Rebase(f.final_size);
    s->r_received.Clear();
    events.readable.push_back(s->id);
    return true;
  }

  bool OnStopSending(const Frame& f) {
    if (!Local(f.stream_id) && !IsBidi(f.stream_id)) {
      Fail(TransportError::kStreamStateError, "STOP_SENDING for a receive-only stream");
      return false;
    }
    Stream* s = StreamFor(f.stream_id, true);
    if (!s) return c.state_ < State::kClosing;
    if (s->s_stopped) return true;
    s->s_stopped = true;
    s->s_stop_code = f.value;
    if (!s->s_reset && !s->s_fin_acked) StartReset(*s, f.value);
    events.writable.push_back(s->id);
    return true;
  }

  void StartReset(Stream& s, std::uint64_t code) {
    s.s_reset = true;
    s.s_reset_pending = true;
    s.s_reset_code = code;
    s.s_final = s.s_sent_end;
    s.sbuf.Rebase(s.s_sent_end);
    s.s_lost.Clear();
    s.s_acked.Clear();
    Queue(s);
  }

  void Consume(std::uint64_t n) {
    conn_consumed += n;
    if (local_max_data - conn_consumed < conn_window / 2) {
      if (now - conn_window_time < 2 * c.rtt_.SmoothedRTT() && conn_window < cfg.max_connection_window)
        conn_window = std::min(conn_window * 2, cfg.max_connection_window);
      local_max_data = conn_consumed + conn_window;
      conn_window_time = now;
      max_data_pending = true;
    }
  }

  bool OnCrypto(int id, const Frame& f) {
    CryptoStream& cs = spaces[id].crypto;
    const std::uint64_t end = f.offset + f.data.size();
    if (end <= cs.read_off) return true;
    if (end - cs.read_off > kMaxCryptoBuffer) {
      Fail(TransportError::kCryptoBufferExceeded, "CRYPTO data beyond 64 KiB");
      return false;
    }
    const std::uint64_t from = std::max(f.offset, cs.read_off);
    cs.recv.Put(from, f.data.subspan(static_cast<std::size_t>(from - f.offset)));
    cs.received.Add(from, end);
    const std::uint64_t ready = cs.received.ContiguousFrom(cs.read_off);
    if (ready == cs.read_off) return true;
    ByteView data(cs.recv.At(cs.read_off), static_cast<std::size_t>(ready - cs.read_off));
    Status s = c.tls_->Provide(LevelOf(id), data);
    cs.read_off = ready;
    cs.recv.DropTo(ready);
    cs.recv.Trim();
    cs.received.Remove(0, ready);
    if (!s) {
      FailWith(s.error());
      return false;
    }
    AfterTls();
    return true;
  }

  // The peer sets how often we acknowledge: only after we offered
  // min_ack_delay, with a delay we can keep to, the newest frame winning.
  // Thresholds past ours are held to ours (we then acknowledge more often
  // than asked, which is always allowed).
  bool OnAckFrequency(const AckFrequencyFrame& a) {
    const auto type = static_cast<std::uint64_t>(FrameType::kAckFrequency);
    if (!cfg.ack_frequency) {
      Fail(TransportError::kProtocolViolation, "ACK_FREQUENCY without min_ack_delay", type);
      return false;
    }
    if (a.max_delay_us < kLocalMinAckDelayUs) {
      Fail(TransportError::kProtocolViolation, "ACK_FREQUENCY delay below min_ack_delay", type);
      return false;
    }
    // The same bound as the max_ack_delay parameter's (2^14 ms).
    if (a.max_delay_us >= (std::uint64_t{1} << 14) * 1000) {
      Fail(TransportError::kProtocolViolation, "ACK_FREQUENCY delay of 2^14 ms or more", type);
      return false;
    }
    if (ack_frequency_rx_seq && a.sequence <= *ack_frequency_rx_seq) return true;  // an older one, late
    ack_frequency_rx_seq = a.sequence;
    ack_rate.threshold = std::min(a.threshold, kMaxAckThreshold);
    c.stats_.ack_threshold = ack_rate.threshold;
    ack_rate.max_delay = static_cast<Duration>(a.max_delay_us) * 1000;
    ack_rate.reordering = std::min(a.reordering, kMaxReorderThreshold);
    PnSpace& sp = spaces[kAppSpace];
    if (sp.ack_pending && sp.ack_deadline > now + ack_rate.max_delay) sp.ack_deadline = now + ack_rate.max_delay;
    return true;
  }

  // What we ask of a peer that offered min_ack_delay: an acknowledgement
  // about every quarter of the window, in packets of our average size (so
  // that acknowledgements come back while the window still has room), and
  // within a quarter of the RTT, but never sooner than the peer can or
  // later than its max_ack_delay (our PTO counts on that). Sent again when
  // the ask moves by a quarter, at most once a round trip.
  void MaybeAskAckFrequency() {
    if (!cfg.ack_frequency || !handshake_confirmed || !peer || !peer->min_ack_delay_us) return;
    const ByteCount window = c.cc_->GetCongestionWindow();
    const std::uint64_t packets =
        static_cast<std::uint64_t>(std::max<ByteCount>(window, 0)) / std::max<std::size_t>(avg_packet_size, 64);
    AckFrequencyFrame want;
    want.threshold = std::clamp<std::uint64_t>(packets / 4, 2, kMaxAskedThreshold + 1) - 1;
    const std::uint64_t ceiling_us = peer->max_ack_delay_ms * 1000;
    const std::uint64_t quarter_us = static_cast<std::uint64_t>(c.rtt_.SmoothedRTT() / 4 / 1000);
    want.max_delay_us = std::clamp(quarter_us, *peer->min_ack_delay_us, std::max(ceiling_us, *peer->min_ack_delay_us));
    want.reordering = kPacketThreshold;
    if (asked) {
      auto moved = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) * 4 > b; };
      if (!moved(want.threshold, asked->threshold) && !moved(want.max_delay_us, asked->max_delay_us)) return;
      if (now < asked_at + c.rtt_.SmoothedRTT()) return;
    } else if (want.threshold == 1 && want.max_delay_us == ceiling_us) {
      return;  // what the peer does unasked
    }
    want.sequence = ack_frequency_seq++;
    c.stats_.ack_threshold_asked = want.threshold;
    asked = want;
    asked_at = now;
    ack_frequency_pending = true;
  }

  // Whether the packet being built carries IMMEDIATE_ACK: a probe; the
  // first packet after a loss; the last the window lets out while the
  // peer may hold its acknowledgement (none other of ours in flight).
  bool WantsImmediateAck(const PnSpace& sp, bool cc_ok) const {
    if (!asked || c.state_ != State::kEstablished) return false;
    if (sp.probes > 0 || immediate_ack_wanted) return true;
    return asked->threshold > 1 && !immediate_ack_in_flight && cc_ok &&
           !c.cc_->CanSend(bytes_in_flight + static_cast<ByteCount>(max_datagram));
  }

  // --- acknowledgements and loss (RFC 9002) --------------------------------

  bool OnAck(int id, const AckFrame& ack) {
    PnSpace& sp = spaces[id];
    const std::uint64_t largest = ack.ranges.front().hi;
    if (largest >= sp.next_pn) {
      Fail(TransportError::kProtocolViolation, "acknowledged a packet never sent");
      return false;
    }
    // The lists' room is the thread's, kept across frames (two blocks an
    // acknowledgement were a good part of its cost) and not a connection's,
    // so idle ones hold none.
    struct Lists {
      using Acked = std::vector<std::pair<std::uint64_t, SentPacket>>;
      using Info = std::vector<AckedPacketInfo>;
      static Acked& SpareAcked() {
        thread_local Acked spare;
        return spare;
      }
      static Info& SpareInfo() {
        thread_local Info spare;
        return spare;
      }
      Acked acked = std::move(SpareAcked());
      Info info = std::move(SpareInfo());
      ~Lists() {
        // A bulk sender's long frames leave their room to the heap.
        if (acked.capacity() > 256) return;
        acked.clear();
        info.clear();
        SpareAcked() = std::move(acked);
        SpareInfo() = std::move(info);
      }
    } lists;
    auto& acked = lists.acked;
    for (auto rit = ack.ranges.rbegin(); rit != ack.ranges.rend(); ++rit) {
      for (auto it = sp.sent.lower_bound(rit->lo); it != sp.sent.end() && it->first <= rit->hi;) {
        if (it->second.ack_eliciting) --sp.eliciting;
        acked.emplace_back(it->first, std::move(it->second));
        it = sp.sent.erase(it);
      }
      CountSpurious(sp, rit->lo, rit->hi);
    }
    if (acked.empty()) return true;
    const bool newly_largest = static_cast<std::int64_t>(largest) > sp.largest_acked;
    sp.largest_acked = std::max(sp.largest_acked, static_cast<std::int64_t>(largest));
    const MonoTime at = AckTime(acked.back().second.time);
    bool rtt_sample = false;
    if (acked.back().first == largest && acked.back().second.ack_eliciting && newly_largest) {
      Duration delay = 0;
      if (id == kAppSpace && peer) {
        delay = AckDelayOf(ack.delay, peer->ack_delay_exponent);
        if (handshake_confirmed) delay = std::min(delay, c.rtt_.MaxAckDelay());
      }
      c.rtt_.UpdateRTT(at - acked.back().second.time, delay);
      rtt_sample = true;
    }
    if (rtt_sample) c.cc_->MaybeExitSlowStart();
    const ByteCount prior = bytes_in_flight;
    std::vector<LostPacketInfo> lost_info;
    DetectLost(id, prior, lost_info, at);
    auto& acked_info = lists.info;
    for (auto& [pn, p] : acked) {
      if (p.mtu_probe) OnProbeAcked(p.size);  // the controller hears of it as of any packet
      if (!p.in_flight) continue;
      bytes_in_flight -= p.size;
      c.cc_->OnPacketAcked(static_cast<PacketNumber>(pn), p.size, prior, at);
      acked_info.push_back({static_cast<PacketNumber>(pn), p.size, 0});
    }
    if (cc_ex && (!acked_info.empty() || !lost_info.empty())) cc_ex->OnCongestionEventEx(prior, at, acked_info, lost_info);
    if (grown_to) {
      c.cc_->SetMaxDatagramSize(static_cast<ByteCount>(grown_to));
      grown_to = 0;
    }
    for (auto& [pn, p] : acked) OnFramesAcked(id, p);
    pto_count = 0;
    if (id == kAppSpace && !tx_phase_acked_at && largest >= tx_phase_first_pn) tx_phase_acked_at = now;
    if (id == kAppSpace) MaybeAskAckFrequency();
    return true;
  }

  // Packets in [lo, hi] declared lost, now acknowledged: counted once.
  void CountSpurious(PnSpace& sp, std::uint64_t lo, std::uint64_t hi) {
    auto& d = sp.declared_lost;
    if (d.empty() || d.back() < lo || d.front() > hi) return;
    const auto a = std::lower_bound(d.begin(), d.end(), lo);
    const auto b = std::upper_bound(a, d.end(), hi);
    c.stats_.spurious_losses += static_cast<std::uint64_t>(b - a);
    d.erase(a, b);
  }

  void NoteDeclaredLost(PnSpace& sp, std::uint64_t pn) {
    auto& d = sp.declared_lost;
    if (d.empty() || d.back() < pn) d.push_back(pn);
    else d.insert(std::upper_bound(d.begin(), d.end(), pn), pn);
    if (d.size() > kDeclaredLostKept) d.erase(d.begin());
  }

  // The time an acknowledgement counts as received: its datagram's arrival
  // when known and plausible (not ahead of now, not before the newest
  // packet it acknowledges was sent), else now; never before an earlier
  // event's time, so the controller's clock does not run back.
  MonoTime AckTime(MonoTime newest_sent) {
    const bool plausible = rx_time && rx_time <= now && rx_time >= newest_sent;
    const MonoTime at = std::max(plausible ? rx_time : now, last_event_time);
    last_event_time = at;
    return at;
  }

  // Declares packets lost by the packet and time thresholds; tells the
  // controller of each and returns them for the event's summary. at: the
  // acknowledgement's time when one prompted this (0: a timer, now), so the
  // time threshold counts from the arrival as its RTT sample did: an
  // acknowledgement handled late would otherwise declare lost what the
  // ones read after it acknowledge.
  void DetectLost(int id, ByteCount prior, std::vector<LostPacketInfo>& lost_info, MonoTime at = 0) {
    PnSpace& sp = spaces[id];
    sp.loss_time = 0;
    if (sp.largest_acked < 0) return;
    const Duration rtt = std::max(c.rtt_.LatestRTT(), c.rtt_.SmoothedRTT());
    const Duration loss_delay = std::max(rtt ? rtt * 9 / 8 : 333 * kMillisecond * 9 / 8, kGranularity);
    const MonoTime lost_before = (at ? at : now) - loss_delay;
    std::vector<std::pair<std::uint64_t, SentPacket>> lost;
    // Persistent congestion: a run of lost ack-eliciting packets, none
    // acknowledged in between, spanning the congestion period.
    MonoTime run_start = 0, run_end = 0, longest = 0;
    std::uint64_t next_in_run = 0;
    for (auto it = sp.sent.begin(); it != sp.sent.end() && it->first <= static_cast<std::uint64_t>(sp.largest_acked);) {
      const bool by_number = it->first + kPacketThreshold <= static_cast<std::uint64_t>(sp.largest_acked);
      if (by_number || it->second.time <= lost_before) {
        // A gap in the numbers was acknowledged (or given up before): a new run.
        if (it->first != next_in_run) run_start = 0;
        next_in_run = it->first + 1;
        if (it->second.ack_eliciting && !it->second.mtu_probe) {
          if (!run_start) run_start = it->second.time;
          run_end = it->second.time;
          longest = std::max(longest, run_end - run_start);
        }
        if (it->second.ack_eliciting) --sp.eliciting;
        lost.emplace_back(it->first, std::move(it->second));
        it = sp.sent.erase(it);
      } else {
        const MonoTime t = it->second.time + loss_delay;
        sp.loss_time = sp.loss_time ? std::min(sp.loss_time, t) : t;
        run_start = 0;
        ++it;
      }
    }
    for (auto& [pn, p] : lost) {
      if (p.mtu_probe) {
        bytes_in_flight -= p.size;
        OnProbeLost(p.size);
        continue;
      }
      ++c.stats_.packets_lost;
      NoteDeclaredLost(sp, pn);
      if (p.in_flight) {
        bytes_in_flight -= p.size;
        c.cc_->OnCongestionEvent(static_cast<PacketNumber>(pn), p.size, prior);
        lost_info.push_back({static_cast<PacketNumber>(pn), p.size});
      }
      OnCryptoLost(id, p);
      OnFramesLost(p);
      if (id == kAppSpace && asked) immediate_ack_wanted = true;
    }
    if (!lost.empty() && c.rtt_.HasSample()) {
      const Duration period = 3 * (c.rtt_.SmoothedRTT() + std::max(4 * c.rtt_.MeanDeviation(), kGranularity) +
                                   (id == kAppSpace ? c.rtt_.MaxAckDelay() : 0));
      if (longest > period) c.cc_->OnRetransmissionTimeout(true);
    }
  }

  void OnFramesAcked(int id, const SentPacket& p) {
    PnSpace& sp = spaces[id];
    for (const SentFrame& f : p.frames) {
      switch (f.kind) {
        case SentFrame::kStream: {
          Stream* s = Find(f.id);
          if (!s || s->s_reset) break;
          s->s_acked.Add(f.off, f.off + f.len);
          const std::uint64_t base = s->s_acked.ContiguousFrom(s->sbuf.base());
          if (base > s->sbuf.base()) {
            s->sbuf.DropTo(base);
            s->s_acked.Remove(0, base);
            events.writable.push_back(s->id);
          }
          if (f.fin) s->s_fin_frame_acked = true;
          if (s->s_fin_frame_acked && !s->s_fin_acked && s->sbuf.size() == 0 && s->s_sent_end == s->sbuf.end()) {
            s->s_fin_acked = true;
            MaybeRetire(*s);
          }
          break;
        }
        case SentFrame::kCrypto: {
          CryptoStream& cs = sp.crypto;
          cs.acked.Add(f.off, f.off + f.len);
          const std::uint64_t base = cs.acked.ContiguousFrom(cs.send.base());
          if (base > cs.send.base()) {
            cs.send.DropTo(base);
            cs.send.Trim();
            cs.acked.Remove(0, base);
          }
          break;
        }
        case SentFrame::kResetStream: {
          Stream* s = Find(f.id);
          if (s) {
            s->s_reset_acked = true;
            MaybeRetire(*s);
          }
          break;
        }
        case SentFrame::kDatagram: events.datagram_outcomes.push_back({f.id, true}); break;
        case SentFrame::kImmediateAck: immediate_ack_in_flight = false; break;
        case SentFrame::kAck:
          // The peer has our acknowledgement up to f.off: no need to repeat it.
          if (f.off + 1 > sp.ack_floor) {
            sp.ack_floor = f.off + 1;
            sp.received.RemoveBelow(sp.ack_floor);
          }
          break;
        default: break;
      }
    }
  }

  // declared: the packet is given up (not only probed for): a datagram in
  // it is reported lost, never sent again.
  void OnFramesLost(const SentPacket& p, bool declared = true) {
    for (const SentFrame& f : p.frames) {
      switch (f.kind) {
        case SentFrame::kStream: {
          Stream* s = Find(f.id);
          if (!s || s->s_reset) break;
          const std::uint64_t lo = std::max(f.off, s->sbuf.base());
          if (lo < f.off + f.len) s->s_lost.Add(lo, f.off + f.len);
          if (f.fin && !s->s_fin_acked) s->s_fin_sent = false;
          Queue(*s);
          break;
        }
        case SentFrame::kCrypto: {
          // Crypto frames of a space are lost with it; the space is known by the packet.
          break;
        }
        case SentFrame::kMaxData: max_data_pending = true; break;
        case SentFrame::kMaxStreamData: {
          Stream* s = Find(f.id);
          // Queued too: a stream whose sending is done is otherwise never
          // visited again, and its peer waits for this credit for good.
          if (s && s->has_recv && !s->r_final) {
            s->r_max_pending = true;
            Queue(*s);
          }
          break;
        }
        case SentFrame::kMaxStreamsBidi: max_streams_pending[0] = true; break;
        case SentFrame::kMaxStreamsUni: max_streams_pending[1] = true; break;
        case SentFrame::kResetStream: {
          Stream* s = Find(f.id);
          if (s && !s->s_reset_acked) {
            s->s_reset_pending = true;
            Queue(*s);
          }
          break;
        }
        case SentFrame::kStopSending: {
          Stream* s = Find(f.id);
          if (s && s->r_stopped && !s->r_final) {
            s->r_stop_pending = true;
            Queue(*s);
          }
          break;
        }
        case SentFrame::kHandshakeDone: handshake_done_pending = true; break;
        case SentFrame::kRetireCid: retire_pending.push_back(f.id); break;
        case SentFrame::kNewCid:
          if (local_cids.count(f.id)) new_cid_pending.push_back(f.id);
          break;
        case SentFrame::kPathChallenge:
          if (path_validating) path_challenge_pending = true;
          break;
        case SentFrame::kNewToken: new_token_pending = true; break;
        case SentFrame::kDatagram:
          if (declared) {
            ++c.stats_.datagrams_lost;
            events.datagram_outcomes.push_back({f.id, false});
          }
          break;
        case SentFrame::kAck: break;
        case SentFrame::kImmediateAck: immediate_ack_in_flight = false; break;
        case SentFrame::kAckFrequency:
          // Only the newest ask goes again, under a new number.
          if (asked && f.id == asked->sequence) {
            asked->sequence = ack_frequency_seq++;
            ack_frequency_pending = true;
          }
          break;
      }
    }
  }

  void OnCryptoLost(int id, const SentPacket& p) {
    CryptoStream& cs = spaces[id].crypto;
    for (const SentFrame& f : p.frames) {
      if (f.kind != SentFrame::kCrypto) continue;
      const std::uint64_t lo = std::max(f.off, cs.send.base());
      if (lo < f.off + f.len) cs.lost.Add(lo, f.off + f.len);
    }
  }

  MonoTime PtoTime(int& which) const {
    which = -1;
    MonoTime best = 0;
    const Duration base = c.rtt_.PTO(false) * (Duration{1} << std::min(pto_count, 20));
    for (int id = 0; id < kSpaces; ++id) {
      const PnSpace& sp = spaces[id];
      if (sp.discarded) continue;
      // Counted, not searched for: a peer that only receives sends
      // acknowledgements that stay in `sent` until one of ours elicits theirs.
      if (sp.eliciting == 0) continue;
      if (id == kAppSpace && !handshake_confirmed) continue;
      Duration d = base;
      if (id == kAppSpace) d += c.rtt_.MaxAckDelay() * (Duration{1} << std::min(pto_count, 20));
      const MonoTime t = sp.last_ack_eliciting_sent + d;
      if (!best || t < best) {
        best = t;
        which = id;
      }
    }
    if (which < 0 && !c.server_ && !handshake_confirmed && c.state_ == State::kHandshaking) {
      // Anti-deadlock: the client probes until the server can send again.
      which = spaces[kHandshakeSpace].tx ? kHandshakeSpace : kInitialSpace;
      const MonoTime from = last_ack_eliciting_sent ? last_ack_eliciting_sent : now;
      best = from + base;
    }
    return best;
  }

  MonoTime LossTimer(int& which, bool& is_loss) const {
    is_loss = false;
    which = -1;
    MonoTime best = 0;
    for (int id = 0; id < kSpaces; ++id) {
      if (spaces[id].loss_time && (!best || spaces[id].loss_time < best)) {
        best = spaces[id].loss_time;
        which = id;
      }
    }
    if (best) {
      is_loss = true;
      return best;
    }
    if (c.server_ && !address_validated && amp_sent >= 3 * amp_received) return 0;  // nothing could be sent
    return PtoTime(which);
  }

  void OnLossTimer() {
    int which;
    bool is_loss;
    const MonoTime t = LossTimer(which, is_loss);
    if (!t || now < t) return;
    if (is_loss) {
      const ByteCount prior = bytes_in_flight;
      std::vector<LostPacketInfo> lost;
      DetectLost(which, prior, lost);
      if (cc_ex && !lost.empty()) cc_ex->OnCongestionEventEx(prior, now, {}, lost);
      last_event_time = std::max(last_event_time, now);
      return;
    }
    ++pto_count;
    ++c.stats_.ptos;
    if (pto_count > kMaxPtoCount) {
      c.error_ = QuicError{kErrPeerGone, "the peer did not answer", false, false};
      events.closed = true;
      SetClosed();
      return;
    }
    PnSpace& sp = spaces[which];
    sp.probes = 2;
    // Send the oldest data again in the probes.
    int n = 0;
    for (auto& [pn, p] : sp.sent) {
      if (!p.ack_eliciting) continue;
      OnCryptoLost(which, p);
      OnFramesLost(p, false);
      if (++n == 2) break;
    }
    if (which == kInitialSpace || which == kHandshakeSpace) {
      // A client with nothing in flight probes with a PING.
    }
  }

  // --- sending -----------------------------------------------------------

  bool AckDue(const PnSpace& sp) const {
    return sp.ack_pending && (sp.ack_now || (sp.ack_deadline && now >= sp.ack_deadline));
  }

  bool HasCrypto(const PnSpace& sp) const {
    return !sp.crypto.lost.Empty() || sp.crypto.sent_end < sp.crypto.send.end();
  }

  bool AppDataReady() const {
    if (!AppUsable()) return false;
    if (handshake_done_pending || max_data_pending || max_streams_pending[0] || max_streams_pending[1] ||
        !retire_pending.empty() || path_response_pending || ping_pending || !dgram_out.empty() ||
        !new_cid_pending.empty() || path_challenge_pending || new_token_pending || ack_frequency_pending ||
        !raw_frames_for_test.empty())
      return true;
    return !send_queue.empty();
  }

  bool SpaceWantsToSend(int id, bool cc_ok) const {
    const PnSpace& sp = spaces[id];
    if (id == kAppSpace && !sp.tx && !sp.discarded && EarlyUsable()) return AppDataReady() && cc_ok;  // 0-RTT
    if (!sp.tx || sp.discarded) return false;
    if (c.state_ == State::kClosing) return close_pending;
    if (AckDue(sp) || HasCrypto(sp) || sp.probes > 0) return true;
    if (id == kAppSpace) return AppDataReady() && (cc_ok || !send_queue.empty());
    return false;
  }

  // Counts the time stream bytes wait for the window or for pacing; a
  // wait ends at the first send that finds the controller letting them out.
  void NoteHeld(bool window_ok, bool cc_ok) {
    const int by = !AppUsable() || send_queue.empty() ? 0 : !window_ok ? 1 : !cc_ok ? 2 : 0;
    if (by == cc_held_by) return;
    if (cc_held_by == 1) c.stats_.window_held_time += now - cc_held_since;
    if (cc_held_by == 2) c.stats_.pacing_held_time += now - cc_held_since;
    cc_held_by = by;
    cc_held_since = now;
  }

  std::size_t Send(std::uint8_t* out) {
    if (c.state_ == State::kClosed || c.state_ == State::kDraining) return 0;
    if (c.state_ == State::kClosing && !close_pending) return 0;
    if (std::size_t n = MaybeSendMtuProbe(out)) return n;
    std::size_t limit = max_datagram;
    if (c.server_ && !address_validated) {
      const std::uint64_t credit = 3 * amp_received;
      if (amp_sent >= credit) return 0;
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, credit - amp_sent));
    }
    if (path_validating) {
      // Until the new path answers, three times what came from it.
      const std::uint64_t credit = 3 * path_amp_received;
      if (path_amp_sent >= credit) return 0;
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, credit - path_amp_sent));
    }
    const bool window_ok = c.cc_->CanSend(bytes_in_flight);
    const bool cc_ok = window_ok && c.cc_->HasPacingBudget(now);
    NoteHeld(window_ok, cc_ok);
    int wants[kSpaces];
    int count = 0;
    for (int id = 0; id < kSpaces; ++id)
      if (SpaceWantsToSend(id, cc_ok)) wants[count++] = id;
    if (count == 0) return 0;
    // Datagrams carrying an Initial are padded to the full size.
    const bool pad = wants[0] == kInitialSpace && limit >= kMaxDatagram;
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
      const bool last = i == count - 1;
      pos += BuildPacket(wants[i], out + pos, limit - pos, pad && last ? kMaxDatagram - pos : 0, cc_ok);
      if (c.state_ == State::kClosed) return 0;
    }
    if (pos == 0) return 0;
    if (c.state_ == State::kClosing) close_pending = false;
    if (!c.server_ && pos && spaces[kHandshakeSpace].tx && !spaces[kInitialSpace].discarded &&
        spaces[kHandshakeSpace].next_pn > 0)
      DiscardSpace(kInitialSpace);  // the client's first Handshake packet went out
    amp_sent += pos;
    if (path_validating) path_amp_sent += pos;
    c.stats_.bytes_sent += pos;
    return pos;
  }

  // The next size to try, or 0 when the search is done (within 16 bytes).
  std::size_t NextProbeSize() const {
    if (cfg.disable_mtu_discovery || !handshake_confirmed || path_validating || !peer) return 0;
    const std::size_t ceiling = std::min<std::size_t>(
        {cfg.max_datagram_size, kMaxPacketSize, static_cast<std::size_t>(peer->max_udp_payload_size)});
    const std::size_t hi = mtu_hi ? mtu_hi : ceiling + 1;
    if (hi <= mtu_lo + 16) return 0;
    // The ceiling first: most paths take it.
    if (!mtu_hi) return ceiling;
    // Then 1,280, the smallest link IPv6 allows and where many tunnels stop,
    // so that such a path is used to its last byte. Then halve the gap.
    if (mtu_lo < kMtuPlateau && kMtuPlateau < hi) return kMtuPlateau;
    return (mtu_lo + hi) / 2;
  }

  // A PING padded to the size being tried, alone in its datagram. It is in
  // flight but its loss is no congestion signal.
  std::size_t MaybeSendMtuProbe(std::uint8_t* out) {
    if (probe_in_flight || c.state_ != State::kEstablished || !spaces[kAppSpace].tx) return 0;
    const std::size_t size = NextProbeSize();
    if (!size || !c.cc_->CanSend(bytes_in_flight + size) || !c.cc_->HasPacingBudget(now)) return 0;
    probe_size = size;
    building_probe = true;
    const std::size_t n = BuildPacket(kAppSpace, out, size, size, true);
    building_probe = false;
    if (!n) return 0;
    probe_in_flight = true;
    ++c.stats_.mtu_probes_sent;
    amp_sent += n;
    c.stats_.bytes_sent += n;
    return n;
  }

  void OnProbeAcked(std::size_t size) {
    probe_in_flight = false;
    probe_failures = 0;
    if (size <= mtu_lo) return;
    mtu_lo = size;
    max_datagram = size;
    c.stats_.max_datagram_size = size;
    grown_to = size;  // the controller hears of it once the acknowledgement is through
  }

  void OnProbeLost(std::size_t size) {
    probe_in_flight = false;
    ++c.stats_.mtu_probes_lost;
    if (++probe_failures >= 3) {
      probe_failures = 0;
      if (!mtu_hi || size < mtu_hi) mtu_hi = size;
    }
  }

  // Builds one packet of a space into buf; returns its size (0: none).
  std::size_t BuildPacket(int id, std::uint8_t* buf, std::size_t room, std::size_t pad_to, bool cc_ok) {
    PnSpace& sp = spaces[id];
    const std::uint64_t pn = sp.next_pn;
    const std::size_t pn_len = PacketNumberLen(pn, sp.largest_acked);
    const ByteView token = id == kInitialSpace ? ByteView(retry_token) : ByteView();
    const bool zero_rtt = id == kAppSpace && !sp.tx;
    const DirectionKeys& txk = zero_rtt ? *early_tx : *sp.tx;
    const std::size_t hdr_len = zero_rtt ? 1 + 4 + 1 + c.dcid_.size() + 1 + c.scid_.size() + 2 + pn_len
                                : id == kAppSpace ? 1 + c.dcid_.size() + pn_len
                                                : 1 + 4 + 1 + c.dcid_.size() + 1 + c.scid_.size() +
                                                      (id == kInitialSpace ? VarintLen(token.size()) + token.size() : 0) +
                                                      2 + pn_len;
    if (room < hdr_len + kAeadTagLen + 8) return 0;
    const std::size_t cap = room - hdr_len - kAeadTagLen;
    FrameWriter w(buf + hdr_len, cap);
    SentPacket pkt;
    pkt.time = now;
    bool eliciting = false;

    if (c.state_ == State::kClosing) {
      const bool app = c.error_ && c.error_->application;
      if (app && id != kAppSpace) {
        // Before 1-RTT an application close travels as APPLICATION_ERROR.
        if (w.room() >= FrameWriter::CloseLen(false, 0))
          w.Close(false, static_cast<std::uint64_t>(TransportError::kApplicationError), 0, {});
      } else {
        ByteView reason(close_reason.data(), std::min(close_reason.size(), w.room() > 40 ? w.room() - 40 : 0));
        w.Close(app, close_wire_code ? *close_wire_code : c.error_ ? c.error_->code : 0, close_frame_type, reason);
      }
    } else if (building_probe) {
      w.Ping();
      eliciting = true;
      pkt.mtu_probe = true;
    } else {
      if (sp.ack_pending && !sp.received.Empty() && !zero_rtt) {
        const std::uint64_t delay =
            static_cast<std::uint64_t>(std::max<Duration>(now - sp.largest_received_time, 0) / 1000) >>
            kLocalAckDelayExponent;
        if (w.Ack(sp.received.ranges(), id == kAppSpace ? delay : 0, std::min<std::size_t>(w.room(), 200))) {
          pkt.frames.push_back({SentFrame::kAck, false, 0, sp.received.Largest(), 0});
          sp.ack_pending = false;
          sp.ack_now = false;
          sp.ack_deadline = 0;
          sp.ack_eliciting_unacked = 0;
          sp.largest_ack_sent = static_cast<std::int64_t>(sp.received.Largest());
        }
      }
      eliciting |= WriteCrypto(sp, w, pkt);
      if (id == kAppSpace && !zero_rtt && w.room() >= 1 && WantsImmediateAck(sp, cc_ok)) {
        w.ImmediateAck();
        pkt.frames.push_back({SentFrame::kImmediateAck});
        immediate_ack_in_flight = true;
        immediate_ack_wanted = false;
        ++c.stats_.immediate_acks_sent;
        eliciting = true;
      }
      if (id == kAppSpace && AppUsable()) eliciting |= WriteAppFrames(w, pkt, cc_ok || sp.probes > 0);
      if (sp.probes > 0 && !eliciting && w.room() >= 1) {
        w.Ping();
        eliciting = true;
      }
      // One that only acknowledges hears nothing back: now and then a
      // PING, so the peer's acknowledgement lets both sides forget them.
      if (id == kAppSpace && !zero_rtt && !eliciting && handshake_confirmed && !pkt.frames.empty() &&
          ++sp.ack_only_run >= 16 && w.room() >= 1) {
        w.Ping();
        eliciting = true;
      }
      if (eliciting) sp.ack_only_run = 0;
      if (sp.probes > 0 && eliciting) --sp.probes;
    }
    if (w.size() == 0) return 0;
    std::size_t payload = w.size();
    std::size_t min_payload = MinPayload(pn_len);
    if (pad_packet) {
      pad_packet = false;
      min_payload = std::max(min_payload, room - hdr_len - kAeadTagLen);
    }
    if (pad_to > hdr_len + kAeadTagLen) min_payload = std::max(min_payload, std::min(pad_to, room) - hdr_len - kAeadTagLen);
    if (payload < min_payload) {
      w.Padding(min_payload - payload);
      payload = min_payload;
    }
    const std::size_t written =
        zero_rtt ? WriteLongHeader(buf, PacketType::kZeroRtt, c.dcid_, c.scid_, {}, pn, pn_len, payload)
        : id == kAppSpace
            ? WriteShortHeader(buf, c.dcid_, tx_phase, pn, pn_len)
            : WriteLongHeader(buf, id == kInitialSpace ? PacketType::kInitial : PacketType::kHandshake, c.dcid_,
                              c.scid_, token, pn, pn_len, payload);
    (void)written;
    Protect(buf, hdr_len, pn_len, payload, pn, txk.packet, txk.header, w.deferred());
    if (zero_rtt && eliciting) early_sent = true;
    const std::size_t size = hdr_len + payload + kAeadTagLen;
    ++sp.next_pn;
    ++c.stats_.packets_sent;
    pkt.size = static_cast<std::uint32_t>(size);
    pkt.ack_eliciting = eliciting;
    pkt.in_flight = eliciting || pad_to > 0;
    if (pkt.in_flight) bytes_in_flight += static_cast<ByteCount>(size);
    if (c.state_ != State::kClosing) {
      c.cc_->OnPacketSent(now, bytes_in_flight, static_cast<PacketNumber>(pn), static_cast<ByteCount>(size), eliciting);
      if (eliciting) {
        sp.last_ack_eliciting_sent = now;
        last_ack_eliciting_sent = now;
        if (id == kAppSpace) avg_packet_size = (avg_packet_size * 7 + size) / 8;
        if (idle_restart_on_send) {
          RestartIdle();
          idle_restart_on_send = false;
        }
      }
      if (pkt.in_flight || !pkt.frames.empty()) {
        if (eliciting) ++sp.eliciting;
        sp.sent.emplace(pn, std::move(pkt));
      }
    }
    if (id == kAppSpace && !zero_rtt) {
      ++tx_phase_packets;
      if (cfg.key_update_interval && tx_phase_packets >= cfg.key_update_interval) c.InitiateKeyUpdate();
    }
    return size;
  }

  bool WriteCrypto(PnSpace& sp, FrameWriter& w, SentPacket& pkt) {
    bool any = false;
    CryptoStream& cs = sp.crypto;
    cs.lost.Remove(0, cs.send.base());
    while (w.room() > 16) {
      std::uint64_t off, end;
      bool retransmit = !cs.lost.Empty();
      if (retransmit) {
        std::tie(off, end) = cs.lost.First();
      } else if (cs.sent_end < cs.send.end()) {
        off = cs.sent_end;
        end = cs.send.end();
      } else {
        break;
      }
      const std::size_t hdr = FrameWriter::CryptoHeaderLen(off, w.room());
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - off, w.room() - hdr));
      if (n == 0) break;
      w.CryptoHeader(off, n);
      w.Raw(ByteView(cs.send.At(off), n));
      if (retransmit) {
        cs.lost.Remove(off, off + n);
        c.stats_.bytes_retransmitted += n;
      } else {
        cs.sent_end = off + n;
      }
      pkt.frames.push_back({SentFrame::kCrypto, false, 0, off, n});
      any = true;
    }
    return any;
  }

  bool WriteAppFrames(FrameWriter& w, SentPacket& pkt, bool may_send_data) {
    bool any = false;
    for (auto it = raw_frames_for_test.begin(); it != raw_frames_for_test.end();) {
      if (it->size() > w.room()) break;
      w.Raw(*it);
      it = raw_frames_for_test.erase(it);
      any = true;
    }
    if (ack_frequency_pending && asked && w.room() >= FrameWriter::AckFrequencyLen(*asked)) {
      w.AckFrequency(*asked);
      pkt.frames.push_back({SentFrame::kAckFrequency, false, asked->sequence});
      ack_frequency_pending = false;
      any = true;
    }
    if (handshake_done_pending && w.room() >= 1) {
      w.HandshakeDone();
      pkt.frames.push_back({SentFrame::kHandshakeDone});
      handshake_done_pending = false;
      any = true;
    }
    if (ping_pending && w.room() >= 1) {
      w.Ping();
      ping_pending = false;
      any = true;
    }
    if (path_response_pending && w.room() >= 9) {
      w.PathFrame(FrameType::kPathResponse, path_response);
      path_response_pending = false;
      pad_packet = true;
      any = true;
    }
    if (path_challenge_pending && w.room() >= 9) {
      w.PathFrame(FrameType::kPathChallenge, path_challenge);
      pkt.frames.push_back({SentFrame::kPathChallenge});
      path_challenge_pending = false;
      path_challenge_sent = now;
      pad_packet = true;
      any = true;
    }
    if (new_token_pending && new_token && w.room() >= 1 + 2 + new_token->size()) {
      w.Varint(static_cast<std::uint64_t>(FrameType::kNewToken));
      w.Varint(new_token->size());
      w.Raw(*new_token);
      pkt.frames.push_back({SentFrame::kNewToken});
      new_token_pending = false;
      any = true;
    }
    while (!new_cid_pending.empty() && w.room() >= 1 + 8 + 8 + 1 + kMaxCidLen + kStatelessResetTokenLen) {
      const std::uint64_t seq = new_cid_pending.front();
      new_cid_pending.pop_front();
      auto it = local_cids.find(seq);
      if (it == local_cids.end()) continue;
      w.NewConnectionId(seq, 0, it->second.id.view(), it->second.token);
      pkt.frames.push_back({SentFrame::kNewCid, false, seq});
      any = true;
    }
    if (max_data_pending && w.room() >= 9) {
      w.TypeValue(FrameType::kMaxData, local_max_data);
      pkt.frames.push_back({SentFrame::kMaxData});
      max_data_pending = false;
      any = true;
    }
    for (int k = 0; k < 2; ++k) {
      if (max_streams_pending[k] && w.room() >= 9) {
        w.TypeValue(k == 0 ? FrameType::kMaxStreamsBidi : FrameType::kMaxStreamsUni, incoming_limit[k]);
        pkt.frames.push_back({k == 0 ? SentFrame::kMaxStreamsBidi : SentFrame::kMaxStreamsUni});
        max_streams_pending[k] = false;
        any = true;
      }
    }
    while (!retire_pending.empty() && w.room() >= 9) {
      w.TypeValue(FrameType::kRetireConnectionId, retire_pending.front());
      pkt.frames.push_back({SentFrame::kRetireCid, false, retire_pending.front()});
      retire_pending.pop_front();
      any = true;
    }
    if (may_send_data) any |= WriteDatagrams(w, pkt);
    // Streams, round robin: each queued stream gets a turn of up to
    // kStreamTurn bytes, packets in a row (one stream a packet made both
    // ends touch every stream's buffers in turn); one that still has data
    // then goes to the back.
    std::size_t turns = send_queue.size();
    while (turns-- > 0 && w.room() > 24) {
      const std::uint64_t id = send_queue.front();
      Stream* s = Find(id);
      if (!s) {
        send_queue.pop_front();
        turn_bytes = 0;
        continue;
      }
      const std::size_t before = w.size();
      any |= WriteStreamControl(*s, w, pkt);
      bool more = false;
      if (may_send_data) any |= WriteStreamData(*s, w, pkt, more);
      else more = StreamHasData(*s);
      turn_bytes += w.size() - before;
      if (more && w.room() <= 24 && turn_bytes < kStreamTurn) break;  // its turn goes on in the next packet
      send_queue.pop_front();
      turn_bytes = 0;
      s->queued = false;
      if (more || s->s_reset_pending || s->r_max_pending || s->r_stop_pending) {
        s->queued = true;
        send_queue.push_back(id);
      } else if (s->retired) {
        Erase(id);
      } else {
        MaybeRetire(*s);
      }
    }
    return any;
  }

  // Datagrams go ahead of stream data: they are for what cannot wait. One
  // that no packet could hold (the path shrank) is given up as lost; one
  // that only this packet cannot (a new path's small credit, the rest of a
  // coalesced datagram) waits for the next.
  bool WriteDatagrams(FrameWriter& w, SentPacket& pkt) {
    bool any = false;
    while (!dgram_out.empty()) {
      QueuedDatagram& d = dgram_out.front();
      const std::size_t len = FrameWriter::DatagramLen(d.data.size(), true);
      if (len > w.room()) {
        if (len > MaxDatagramFrameRoom()) {
          ++c.stats_.datagrams_lost;
          events.datagram_outcomes.push_back({d.id, false});
          dgram_out.pop_front();
          continue;
        }
        break;
      }
      w.Datagram(d.data, true);
      pkt.frames.push_back({SentFrame::kDatagram, false, d.id});
      ++c.stats_.datagrams_sent;
      dgram_out.pop_front();
      any = true;
    }
    return any;
  }

  // What a DATAGRAM frame may take in an otherwise empty 1-RTT packet: the
  // datagram less the short header (with the longest packet number) and tag.
  std::size_t MaxDatagramFrameRoom() const { return max_datagram - (1 + c.dcid_.size() + 4) - kAeadTagLen; }

  std::size_t MaxDatagramPayload() const {
    if (!cfg.enable_datagrams || !peer || !peer->max_datagram_frame_size) return 0;
    const std::size_t frame = static_cast<std::size_t>(
        std::min<std::uint64_t>(*peer->max_datagram_frame_size, MaxDatagramFrameRoom()));
    // The largest n with 1 + VarintLen(n) + n <= frame.
    std::size_t n = frame > 1 ? frame - 1 : 0;
    while (n > 0 && FrameWriter::DatagramLen(n, true) > frame) --n;
    return n;
  }

  bool WriteStreamControl(Stream& s, FrameWriter& w, SentPacket& pkt) {
    bool any = false;
    if (s.s_reset_pending && w.room() >= 25) {
      w.ResetStream(s.id, s.s_reset_code, s.s_final);
      pkt.frames.push_back({SentFrame::kResetStream, false, s.id});
      s.s_reset_pending = false;
      any = true;
    }
    if (s.r_max_pending && w.room() >= 17) {
      w.TypeIdValue(FrameType::kMaxStreamData, s.id, s.r_max);
      pkt.frames.push_back({SentFrame::kMaxStreamData, false, s.id});
      s.r_max_pending = false;
      any = true;
    }
    if (s.r_stop_pending && w.room() >= 17) {
      w.StopSending(s.id, s.r_stop_code);
      pkt.frames.push_back({SentFrame::kStopSending, false, s.id});
      s.r_stop_pending = false;
      any = true;
    }
    return any;
  }

  bool StreamHasData(const Stream& s) const {
    if (!s.has_send || s.s_reset) return false;
    if (!s.s_lost.Empty()) return true;
    const bool fin_due = s.s_fin && !s.s_fin_sent && s.s_sent_end == s.sbuf.end();
    const std::uint64_t credit = std::min(s.s_max, s.s_sent_end + (peer_max_data - conn_sent));
    return fin_due || (s.s_sent_end < s.sbuf.end() && s.s_sent_end < credit);
  }

  // Data of s waits for credit: from now, unless it already did.
  void NoteBlocked(Stream& s) {
    if (s.s_max <= s.s_sent_end) {
      if (!s.s_blocked_since) s.s_blocked_since = now;
    } else if (conn_sent >= peer_max_data && !conn_blocked_since) {
      conn_blocked_since = now;
    }
  }

  bool WriteStreamData(Stream& s, FrameWriter& w, SentPacket& pkt, bool& more) {
    more = false;
    if (!s.has_send || s.s_reset) return false;
    bool any = false;
    s.s_lost.Remove(0, s.sbuf.base());
    while (w.room() > 24) {
      std::uint64_t off, end;
      bool retransmit = !s.s_lost.Empty();
      bool new_data = false;
      if (retransmit) {
        std::tie(off, end) = s.s_lost.First();
      } else {
        off = s.s_sent_end;
        const std::uint64_t credit = std::min(s.s_max, s.s_sent_end + (peer_max_data - conn_sent));
        end = std::min(s.sbuf.end(), credit);
        const bool fin_due = s.s_fin && !s.s_fin_sent && end == s.sbuf.end();
        if (end <= off && !fin_due) {
          if (end < s.sbuf.end()) NoteBlocked(s);
          break;
        }
        new_data = true;
      }
      const std::size_t hdr = FrameWriter::StreamHeaderLen(s.id, off, w.room());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - off, w.room() - hdr));
      const bool fin = s.s_fin && off + n == s.sbuf.end() && (new_data || !s.s_fin_sent);
      if (n == 0 && !fin) break;
      w.StreamHeader(s.id, off, n, fin);
      // Sealed straight from the send buffer, which nothing changes before;
      // a run that wraps or crosses into a chunk is several pieces.
      for (std::size_t done = 0; done < n;) {
        const ByteView run = s.sbuf.Run(off + done, n - done);
        w.Deferred(run);
        done += run.size();
      }
      if (retransmit) {
        s.s_lost.Remove(off, off + n);
        c.stats_.bytes_retransmitted += n;
      } else {
        conn_sent += n;
        s.s_sent_end = off + n;
      }
      if (fin) s.s_fin_sent = true;
      pkt.frames.push_back({SentFrame::kStream, fin, s.id, off, n});
      any = true;
      if (fin && n == 0) break;
    }
    more = StreamHasData(s);
    if (more) PrefetchNextRun(s);
    return any;
  }

  // What the next packet carries was often written by another core (a
  // relay's chunk, read from its socket there); sealing it would wait for
  // its lines one after another. Asked for now, they come while this
  // packet is sealed and sent.
  static void PrefetchNextRun(const Stream& s) {
    constexpr std::size_t kAhead = 1536;
    const ByteView next = s.sbuf.Run(s.s_sent_end, kAhead);
    for (std::size_t i = 0; i < next.size(); i += 64) __builtin_prefetch(next.data() + i, 0, 3);
  }

  void RotateTx() {
    PnSpace& app = spaces[kAppSpace];
    app.tx = app.tx->Next();
    tx_phase = !tx_phase;
    tx_phase_first_pn = app.next_pn;
    tx_phase_packets = 0;
    tx_phase_acked_at = 0;
  }
};

Connection::Connection(const ConnectionConfig& cfg, bool server) : server_(server), cc_(NewReno()) {
  impl_ = std::make_unique<Impl>(*this, cfg);
  impl_->cc_ex = static_cast<CongestionControlEx*>(cc_.get());
  cc_->SetRTTStatsProvider(&rtt_);
}
Connection::~Connection() = default;

// Initial keys from the client's first destination ID, then the TLS session.
Status Connection::Begin(const ConnectionConfig& cfg, MonoTime now) {
  Impl& m = *impl_;
  m.Init(now);
  m.AddLocalCid(0, scid_);
  m.current_peer_cid.id = dcid_;
  if (m.initial_key_cid.size() == 0) m.initial_key_cid = original_dcid_;
  InitialSecrets s = DeriveInitialSecrets(m.initial_key_cid.view());
  m.spaces[kInitialSpace].tx = DirectionKeys::FromSecret(Aead::kAes128Gcm, server_ ? s.server : s.client);
  m.spaces[kInitialSpace].rx = DirectionKeys::FromSecret(Aead::kAes128Gcm, server_ ? s.client : s.server);
  TlsConfig tls = cfg.tls;
  tls.server = server_;
  Connection* self = this;
  TlsSession::Callbacks cb{
      [self](Level l, Aead a, ByteView r, ByteView w) { self->impl_->OnSecrets(l, a, r, w); },
      [self](Level l, ByteView d) { self->impl_->OnCryptoSend(l, d); },
      [self] { return self->impl_->LocalParams(); },
      [self](ByteView p) { return self->impl_->OnPeerParams(p); },
      nullptr};
  // A client keeps the tickets it gets where it has somewhere to keep them.
  if (!server_ && cfg.ticket_cache && !cfg.tls.server_name.empty())
    cb.ticket = [self](Bytes session) { self->impl_->OnTicket(std::move(session)); };
  tls_ = std::make_unique<TlsSession>(tls, std::move(cb));
  // The session holds the certificate from here: no copy of it (and of
  // its key) per connection.
  std::string().swap(m.cfg.tls.cert_pem);
  std::string().swap(m.cfg.tls.key_pem);
  if (m.resume_ticket) tls_->Resume(m.resume_ticket->session, cfg.enable_0rtt);
  return tls_->Start();
}

Result<std::unique_ptr<Connection>> Connection::Client(const ConnectionConfig& cfg, MonoTime now) {
  std::unique_ptr<Connection> conn(new Connection(cfg, false));
  conn->scid_ = RandomCid();
  conn->original_dcid_ = RandomCid();
  conn->dcid_ = conn->original_dcid_;
  if (cfg.token_store && !cfg.tls.server_name.empty())
    if (auto t = cfg.token_store->Pop(cfg.tls.server_name)) conn->impl_->retry_token = std::move(*t);
  if (cfg.ticket_cache && !cfg.tls.server_name.empty())
    conn->impl_->resume_ticket = cfg.ticket_cache->Take(TicketCache::Key(cfg.tls.server_name, cfg.tls.alpn));
  if (Status st = conn->Begin(cfg, now); !st) return std::unexpected(st.error());
  return conn;
}

void Connection::SendNewToken(Bytes token) {
  if (!server_ || token.empty()) return;
  impl_->new_token = std::move(token);
  impl_->new_token_pending = true;
}

std::string TicketCache::Key(const std::string& server_name, const std::vector<std::string>& alpn) {
  std::string k = server_name;
  for (const auto& a : alpn) {
    k += '\0';
    k += a;
  }
  return k;
}

void TicketCache::Put(const std::string& key, Ticket t) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const auto& e) { return e.first == key; });
  std::deque<Ticket> tickets;
  if (it != lru_.end()) {
    tickets = std::move(it->second);
    lru_.erase(it);
  }
  tickets.push_front(std::move(t));
  while (tickets.size() > per_server_) tickets.pop_back();
  lru_.emplace_front(key, std::move(tickets));
  while (lru_.size() > servers_) lru_.pop_back();
}

std::optional<TicketCache::Ticket> TicketCache::Take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const auto& e) { return e.first == key; });
  if (it == lru_.end() || it->second.empty()) return std::nullopt;
  Ticket t = std::move(it->second.front());  // the newest
  it->second.pop_front();
  auto entry = std::move(*it);
  lru_.erase(it);
  if (!entry.second.empty()) lru_.push_front(std::move(entry));
  return t;
}

void TicketCache::Clear(const std::string& key) {
  std::lock_guard lk(mu_);
  if (key.empty()) {
    lru_.clear();
    return;
  }
  std::erase_if(lru_, [&](const auto& e) { return e.first == key; });
}

std::size_t TicketCache::Servers() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

void TokenStore::Put(const std::string& origin, Bytes token) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const auto& e) { return e.first == origin; });
  std::deque<Bytes> tokens;
  if (it != lru_.end()) {
    tokens = std::move(it->second);
    lru_.erase(it);
  }
  tokens.push_front(std::move(token));
  while (tokens.size() > per_origin_) tokens.pop_back();
  lru_.emplace_front(origin, std::move(tokens));
  while (lru_.size() > origins_) lru_.pop_back();
}

std::optional<Bytes> TokenStore::Pop(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const auto& e) { return e.first == origin; });
  if (it == lru_.end() || it->second.empty()) return std::nullopt;
  Bytes t = std::move(it->second.front());
  it->second.pop_front();
  auto entry = std::move(*it);
  lru_.erase(it);
  if (!entry.second.empty()) lru_.push_front(std::move(entry));
  return t;
}

Result<std::unique_ptr<Connection>> Connection::Server(const ConnectionConfig& cfg, const Header& h, MonoTime now,
                                                      std::optional<ConnectionId> retry_odcid, bool address_validated) {
  if (h.dcid.size() < 8) return Fail(TransportError::kProtocolViolation, "client Initial with a short connection ID");
  std::unique_ptr<Connection> conn(new Connection(cfg, true));
  conn->scid_ = RandomCid();
  conn->original_dcid_ = retry_odcid ? *retry_odcid : h.dcid;
  conn->impl_->initial_key_cid = h.dcid;
  if (retry_odcid) conn->impl_->retry_scid = h.dcid;
  // A Retry's or an earlier connection's token proved the address.
  if (retry_odcid || address_validated) conn->impl_->address_validated = true;
  conn->dcid_ = h.scid;
  if (Status st = conn->Begin(cfg, now); !st) return std::unexpected(st.error());
  return conn;
}

void Connection::Receive(std::uint8_t* data, std::size_t len, MonoTime now, PathChange change, MonoTime received) {
  impl_->now = now;
  impl_->rx_time = received;
  impl_->rx_change = change;
  impl_->Receive(data, len);
  impl_->rx_change = PathChange::kNone;
  impl_->rx_time = 0;
}

bool Connection::TakePeerMoved() {
  const bool moved = impl_->peer_moved;
  impl_->peer_moved = false;
  return moved;
}

bool Connection::PathValidated() const { return !impl_->path_validating; }

bool Connection::RotatePeerConnectionId() {
  Impl& m = *impl_;
  if (m.peer_cids.empty() || state_ != State::kEstablished) return false;
  m.retire_pending.push_back(m.dcid_seq);
  m.UsePeerCid(m.peer_cids.begin());
  return true;
}

std::size_t Connection::Send(std::uint8_t* out, MonoTime now) {
  impl_->now = now;
  return impl_->Send(out);
}

MonoTime Connection::NextTimeout() const {
  const Impl& m = *impl_;
  if (state_ == State::kClosed) return 0;
  MonoTime t = 0;
  auto take = [&](MonoTime x) {
    if (x && (!t || x < t)) t = x;
  };
  if (state_ == State::kClosing || state_ == State::kDraining) return m.close_deadline;
  take(m.handshake_deadline);
  take(m.idle_deadline);
  int which;
  bool is_loss;
  take(m.LossTimer(which, is_loss));
  for (const auto& sp : m.spaces)
    if (sp.ack_pending && !sp.ack_now) take(sp.ack_deadline);
  if (m.cfg.keep_alive_period && m.handshake_complete) take(m.last_ack_eliciting_sent + m.cfg.keep_alive_period);
  if (m.path_validating && !m.path_challenge_pending) take(m.path_challenge_sent + rtt_.PTO(true));
  // A probe to send on an otherwise quiet connection.
  if (!m.probe_in_flight && state_ == State::kEstablished) {
    if (const std::size_t size = m.NextProbeSize(); size && cc_->CanSend(m.bytes_in_flight + size)) {
      const MonoTime at = cc_->HasPacingBudget(m.now) ? m.now : cc_->TimeUntilSend(m.bytes_in_flight);
      take(at > 0 ? at : m.now);
    }
  }
  // Pacing: data waits for the controller's time.
  if ((!m.send_queue.empty() || !m.dgram_out.empty()) && m.handshake_complete && cc_->CanSend(m.bytes_in_flight) &&
      !cc_->HasPacingBudget(m.now)) {
    MonoTime at = cc_->TimeUntilSend(m.bytes_in_flight);
    take(at > m.now ? at : m.now + 1);
  }
  return t;
}

void Connection::OnTimeout(MonoTime now) {
  Impl& m = *impl_;
  m.now = now;
  if (state_ == State::kClosed) return;
  if (state_ == State::kClosing || state_ == State::kDraining) {
    if (now >= m.close_deadline) m.SetClosed();
    return;
  }
  if (m.handshake_deadline && now >= m.handshake_deadline && !m.handshake_complete) {
    error_ = QuicError{kErrHandshakeTimeout, "QUIC handshake did not complete in time", false, false};
    m.SetClosed();
    return;
  }
  if (m.idle_deadline && now >= m.idle_deadline) {
    error_ = QuicError{kErrIdleTimeout, "QUIC connection idle timeout", false, false};
    m.SetClosed();
    return;
  }
  m.OnLossTimer();
  if (state_ == State::kClosed) return;
  if (m.path_validating && !m.path_challenge_pending && now >= m.path_challenge_sent + rtt_.PTO(true))
    m.path_challenge_pending = true;
  for (auto& sp : m.spaces)
    if (sp.ack_pending && sp.ack_deadline && now >= sp.ack_deadline) sp.ack_now = true;
  if (m.cfg.keep_alive_period && m.handshake_complete && now >= m.last_ack_eliciting_sent + m.cfg.keep_alive_period)
    m.ping_pending = true;
}

void Connection::Close(std::uint64_t code, std::string_view reason, bool application) {
  if (state_ >= State::kClosing) return;
  impl_->close_frame_type = 0;
  impl_->EnterClosing(QuicError{code, std::string(reason), application, false});
}

Result<Bytes> Connection::ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t len) const {
  return tls_->Export(label, context, len);
}

bool Connection::InitiateKeyUpdate() {
  Impl& m = *impl_;
  PnSpace& app = m.spaces[kAppSpace];
  if (!m.handshake_confirmed || !app.tx || m.update_unconfirmed) return false;
  // The peer must have acknowledged a packet of the current phase, three
  // PTOs ago: until then it may still hold the keys of the phase before and
  // have no next ones, so it would drop what we send in a new phase.
  if (!m.tx_phase_acked_at || m.now < m.tx_phase_acked_at + 3 * rtt_.PTO(true)) return false;
  m.RotateTx();
  m.update_unconfirmed = true;
  ++stats_.key_updates;
  return true;
}

void Connection::QueueRawFrameForTest(Bytes frame) { impl_->raw_frames_for_test.push_back(std::move(frame)); }

void Connection::SetCongestionController(std::unique_ptr<CongestionControl> cc) {
  if (!cc) return;
  cc->SetRTTStatsProvider(&rtt_);
  cc_ = std::move(cc);
  impl_->cc_ex = dynamic_cast<CongestionControlEx*>(cc_.get());
}

bool Connection::CanOpen(bool bidi) const {
  const int k = bidi ? 0 : 1;
  return (state_ == State::kEstablished || impl_->EarlyUsable()) && impl_->next_local[k] < impl_->peer_max_streams[k];
}

bool Connection::HandshakeCompleted() const {
  return impl_->handshake_complete && !(error_ && error_->code == kErr0RttRejected);
}
bool Connection::EarlyDataAvailable() const { return impl_->EarlyUsable(); }
bool Connection::Resumed() const { return impl_->handshake_complete && tls_->Resumed(); }
// GnuTLS tells a client whether its early data was taken; a server took it
// when it got the keys to read it.
bool Connection::EarlyDataAccepted() const {
  return impl_->handshake_complete && (server_ ? impl_->early_accepted : tls_->EarlyDataAccepted());
}

Result<std::uint64_t> Connection::OpenStream(bool bidi) {
  Impl& m = *impl_;
  if (state_ != State::kEstablished && !m.EarlyUsable())
    return std::unexpected(QuicError{kErrClosed, error_ ? error_->text : "QUIC connection is not established"});
  const int k = bidi ? 0 : 1;
  if (m.next_local[k] >= m.peer_max_streams[k])
    return std::unexpected(QuicError{kErrStreamLimit, "too many open streams", false, false});
  const std::uint64_t id = (m.next_local[k]++ << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  m.Create(id);
  return id;
}

Result<std::uint64_t> Connection::OpenUniStreamWith(ByteView data) {
  if (data.size() > impl_->cfg.stream_send_buffer)
    return std::unexpected(QuicError{kErrStreamState, "more than a stream's send buffer holds", false, false});
  auto id = OpenStream(false);
  if (!id) return id;
  (void)Write(*id, data, true);
  return id;
}

std::optional<std::uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = bidi ? impl_->accept_bidi : impl_->accept_uni;
  if (q.empty()) return std::nullopt;
  const std::uint64_t id = q.front();
  q.pop_front();
  return id;
}

std::expected<std::size_t, StreamError> Connection::Write(std::uint64_t id, ByteView data, bool fin) {
  Impl& m = *impl_;
  auto t = m.SendTarget(id);
  if (!t) return std::unexpected(t.error());
  auto [s, room] = *t;
  const std::size_t n = std::min(room, data.size());
  if (n) s->sbuf.Append(data.first(n));
  if (fin && n == data.size()) s->s_fin = true;
  if (n || s->s_fin) m.Queue(*s);
  return n;
}

std::expected<std::size_t, StreamError> Connection::WriteChunk(std::uint64_t id, HeldChunk& chunk) {
  Impl& m = *impl_;
  auto t = m.SendTarget(id);
  if (!t) return std::unexpected(t.error());
  auto [s, room] = *t;
  if (room == 0 || !chunk) return 0;
  const std::size_t n = chunk.n();
  s->sbuf.AppendChunk(std::move(chunk));
  m.Queue(*s);
  return n;
}

std::expected<Connection::SendRoom, StreamError> Connection::ReserveWrite(std::uint64_t id, std::size_t max) {
  auto t = impl_->SendTarget(id);
  if (!t) return std::unexpected(t.error());
  auto [s, room] = *t;
  auto [first, second] = s->sbuf.Reserve(std::min(room, max));
  return SendRoom{first, second};
}

void Connection::CommitWrite(std::uint64_t id, std::size_t n) {
  Impl& m = *impl_;
  Stream* s = n ? m.Find(id) : nullptr;
  if (!s) return;
  s->sbuf.Commit(n);
  m.Queue(*s);
}

std::expected<Connection::ReadResult, StreamError> Connection::Peek(std::uint64_t id, std::uint8_t* buf,
                                                                    std::size_t cap) {
  Impl& m = *impl_;
  Stream* s = m.Find(id);
  if (!s || !s->has_recv) return std::unexpected(StreamError{kErrStreamState, 0});
  if (s->r_reset) return std::unexpected(StreamError{kErrStreamReset, s->r_reset_code});
  const std::uint64_t ready = s->Contiguous();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, ready - s->r_read));
  if (n) std::memcpy(buf, s->rbuf.At(s->r_read), n);
  ReadResult r{n, s->r_final && s->r_read + n == *s->r_final};
  if (n == 0 && !r.fin && state_ >= State::kClosing) return std::unexpected(StreamError{kErrClosed, 0});
  return r;
}

std::expected<Connection::ReadResult, StreamError> Connection::Read(std::uint64_t id, std::uint8_t* buf,
                                                                    std::size_t cap) {
  Impl& m = *impl_;
  Stream* s = m.Find(id);
  if (!s || !s->has_recv) return std::unexpected(StreamError{kErrStreamState, 0});
  if (s->r_reset) {
    s->r_reset_read = true;
    const StreamError e{kErrStreamReset, s->r_reset_code};
    m.MaybeRetire(*s);
    return std::unexpected(e);
  }
  const std::uint64_t ready = s->Contiguous();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, ready - s->r_read));
  if (n) {
    std::memcpy(buf, s->rbuf.At(s->r_read), n);
    s->r_read += n;
    s->rbuf.DropTo(s->r_read);
    s->r_received.Remove(0, s->r_read);
    m.Consume(n);
    // Stream window: move it on once half is used, doubling it when the
    // peer used it up within two round trips.
    if (!s->r_final && s->r_max - s->r_read < s->r_window / 2) {
      if (m.now - s->r_window_time < 2 * rtt_.SmoothedRTT() && s->r_window < m.cfg.max_stream_window)
        s->r_window = std::min(s->r_window * 2, m.cfg.max_stream_window);
      s->r_max = s->r_read + s->r_window;
      s->r_window_time = m.now;
      s->r_max_pending = true;
      m.Queue(*s);
    }
  }
  ReadResult r{n, s->r_final && s->r_read == *s->r_final};
  if (r.fin && !s->r_fin_read) {
    s->r_fin_read = true;
    m.MaybeRetire(*s);
  } else if (n == 0 && !r.fin && state_ >= State::kClosing) {
    return std::unexpected(StreamError{kErrClosed, 0});
  }
  return r;
}

void Connection::ResetStream(std::uint64_t id, std::uint64_t code) {
  Impl& m = *impl_;
  Stream* s = m.Find(id);
  if (!s || !s->has_send || s->s_reset || s->s_fin_acked) return;
  m.StartReset(*s, code);
}

void Connection::StopSending(std::uint64_t id, std::uint64_t code) {
  Impl& m = *impl_;
  Stream* s = m.Find(id);
  if (!s || !s->has_recv || s->r_stopped || s->r_reset || s->r_fin_read) return;
  s->r_stopped = true;
  s->r_stop_code = code;
  s->r_stop_pending = !s->r_final;
  m.Consume(s->r_highest - s->r_read);
  s->r_read = s->r_highest;
  s->rbuf.Rebase(s->r_read);
  s->r_received.Clear();
  m.Queue(*s);
}

bool Connection::Readable(std::uint64_t id) const {
  const Stream* s = const_cast<Impl&>(*impl_).Find(id);
  if (!s) return true;
  if (state_ >= State::kClosing) return true;
  return s->r_reset || s->Contiguous() > s->r_read || (s->r_final && s->r_read == *s->r_final);
}

bool Connection::Writable(std::uint64_t id) const {
  const Stream* s = const_cast<Impl&>(*impl_).Find(id);
  if (!s || state_ >= State::kClosing) return true;
  return s->s_stopped || s->s_reset || s->sbuf.held() < impl_->cfg.stream_send_buffer;
}

Result<std::uint64_t> Connection::SendDatagram(ByteView data) {
  Impl& m = *impl_;
  if (state_ >= State::kClosing) return std::unexpected(QuicError{kErrClosed, error_ ? error_->text : "QUIC connection closed"});
  if (!m.cfg.enable_datagrams || !m.peer || !m.peer->max_datagram_frame_size)
    return std::unexpected(QuicError{kErrNoDatagrams, "datagram support disabled", false, false});
  const std::size_t max = m.MaxDatagramPayload();
  if (data.size() > max) {
    QuicError e{kErrDatagramTooLarge, "DATAGRAM frame too large (maximum: " + std::to_string(max) + " bytes)"};
    e.max_datagram = max;
    return std::unexpected(e);
  }
  if (m.dgram_out.size() >= kMaxQueuedDatagrams) {
    ++stats_.datagrams_dropped;
    m.events.datagram_outcomes.push_back({m.dgram_out.front().id, false});
    m.dgram_out.pop_front();
  }
  const std::uint64_t id = m.next_dgram_id++;
  m.dgram_out.push_back({id, Bytes(data.begin(), data.end())});
  return id;
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  Impl& m = *impl_;
  if (m.dgram_in.empty()) return std::nullopt;
  Bytes b = std::move(m.dgram_in.front());
  m.dgram_in.pop_front();
  return b;
}

std::size_t Connection::MaxDatagramPayload() const { return impl_->MaxDatagramPayload(); }

Connection::Events Connection::TakeEvents() {
  Events e = std::move(impl_->events);
  impl_->events = Events{};
  return e;
}

void Connection::TakeEvents(Events& out) {
  out.readable.clear();
  out.writable.clear();
  out.datagram_outcomes.clear();
  out.cids_added.clear();
  out.cids_retired.clear();
  out.handshake_done = out.early_data = out.closed = out.new_streams = out.stream_credit = out.datagrams = false;
  std::swap(out, impl_->events);
}

}  // namespace platform::quic
