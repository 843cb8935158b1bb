#pragma once

// The KCP engine: segments, acknowledgements, retransmission and windows,
// without any I/O. The owner feeds it datagrams (Input), the clock
// (Update) and data (Send); it hands finished datagrams to its output
// function and ordered bytes to Recv. Stream mode only: data written is
// one byte stream, fragments are never counted. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace drovane::transport::kcptun {

inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;
inline constexpr std::uint8_t kCmdWins = 84;
inline constexpr std::size_t kSegmentHeader = 24;

// What Input refuses.
enum class InputError { kNone = 0, kShort, kConv, kLength, kCmd };

class Kcp {
 public:
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  Kcp(std::uint32_t conv, Output output);

  std::uint32_t Conv() const noexcept { return conv_; }

  // Appends p to the stream; never fails.
  void Send(std::span<const std::uint8_t> p);
  // Ordered bytes received, at most p.size(); 0 when none are ready.
  std::size_t Recv(std::span<std::uint8_t> p);
  // Bytes ready for Recv.
  std::size_t Readable() const noexcept { return readable_; }

  // One datagram's segments, each checked against what remains before it
  // is read. Segments before a bad one have been applied.
  InputError Input(std::span<const std::uint8_t> data);
  // Pending acknowledgements go out now.
  void FlushAcks() { flush(true); }
  // Everything due goes out now.
  void Flush() { flush(false); }
  // The clock, in ms; flushes every interval.
  void Update(std::uint32_t now);
  // The clock for Input and Flush between updates (RTT samples, send times).
  void SetNow(std::uint32_t now) noexcept {
    if (updated_) current_ = now;
  }
  // The next time Update has work to do.
  std::uint32_t Check(std::uint32_t now) const;

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindows(int snd, int rcv);
  // false for an MTU below 50 or above 1500.
  bool SetMtu(int mtu);
  // Bytes per second that new segments may take; 0 is no limit.
  void SetRateLimit(std::uint32_t bytes_per_second) { rate_limit_ = bytes_per_second; }

  std::size_t Mss() const noexcept { return mss_; }
  std::uint32_t SndWnd() const noexcept { return snd_wnd_; }
  std::uint32_t RcvWnd() const noexcept { return rcv_wnd_; }
  // Segments queued or in flight.
  std::size_t WaitSnd() const noexcept { return snd_buf_.size() + snd_queue_.size(); }
  std::size_t AckPending() const noexcept { return acks_.size(); }
  // A segment was sent dead_link times without an acknowledgement.
  bool Dead() const noexcept { return dead_; }
  // Segments sent again after a time-out or a fast retransmit.
  std::uint64_t Retransmits() const noexcept { return retransmits_; }
  // Of those, sent again on later segments' acknowledgements: a loss, where
  // a time-out may be a stall of either end.
  std::uint64_t FastRetransmits() const noexcept { return fast_retransmits_; }
  std::uint32_t Rto() const noexcept { return rx_rto_; }
  std::uint32_t Cwnd() const noexcept { return cwnd_; }
  // Segments held out of order and in order.
  std::size_t RcvBufSize() const noexcept { return rcv_buf_.size(); }
  std::size_t RcvQueueSize() const noexcept { return rcv_queue_.size(); }

 private:
  struct Segment {
    std::uint8_t cmd = 0;
    std::uint8_t frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0, sn = 0, una = 0;
    std::uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    bool acked = false;
    std::vector<std::uint8_t> data;
  };

  void flush(bool acks_only);
  void emit(const Segment& s, std::span<const std::uint8_t> data);
  void emit_buffer();
  std::uint16_t wnd_unused() const;
  void update_ack(std::int32_t rtt);
  void parse_una(std::uint32_t una);
  void parse_ack(std::uint32_t sn);
  void parse_fastack(std::uint32_t sn, std::uint32_t ts);
  void parse_data(Segment seg);
  void shrink_buf();
  void move_ready();

  std::uint32_t conv_;
  Output output_;
  std::size_t mtu_ = 1400, mss_ = 1400 - kSegmentHeader;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  // The peer's window until its first segment tells it: kcp-go's default
  // receive window, which a kcptun server's new session keeps until its
  // accept applies the configured one (later by seconds on a loaded
  // machine). A first flush beyond it is dropped unacknowledged.
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 32, cwnd_ = 1, probe_ = 0;
  std::uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  std::uint32_t nodelay_ = 0;
  bool updated_ = false;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t incr_ = 0;
  std::uint32_t fastresend_ = 0;
  bool nocwnd_ = false;
  bool dead_ = false;
  std::uint64_t retransmits_ = 0;
  std::uint64_t fast_retransmits_ = 0;
  std::uint32_t rate_limit_ = 0;
  double tokens_ = 0;
  std::uint32_t tokens_ts_ = 0;
  bool tokens_started_ = false;

  std::deque<Segment> snd_queue_, snd_buf_, rcv_queue_, rcv_buf_;
  std::size_t rcv_off_ = 0;  // read position in rcv_queue_.front()
  std::size_t readable_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // sn, ts
  std::vector<std::uint8_t> buffer_;
};

}  // namespace drovane::transport::kcptun
