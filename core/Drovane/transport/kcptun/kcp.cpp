/*
 * Turns a byte stream into numbered, retransmitted segments, and arriving datagrams back into an
 * ordered stream. Outgoing bytes wait in snd_queue_, get a sequence number in flush once the
 * window admits them, and stay in snd_buf_ until acknowledged. Incoming data is sorted in rcv_buf_
 * and moves to rcv_queue_ when contiguous, where Recv drains it. Input only notes the
 * acknowledgements and window answers it owes; flush sends them. Flush does nothing before the
 * first Update, which starts the clock current_.
 */
#include "transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

#include "transport/kcptun/le.h"

namespace drovane::transport::kcptun {

namespace {

constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kRtoMinNoDelay = 30;
constexpr std::uint32_t kRtoMin = 100;
// Bits of probe_, so a question and an answer can both be pending for one flush.
constexpr std::uint32_t kAskSend = 1;
constexpr std::uint32_t kAskTell = 2;
constexpr std::uint32_t kProbeInit = 500;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr std::uint32_t kDeadLink = 20;
constexpr std::uint32_t kFastLimit = 5;

// Sequence numbers and times wrap: compared by signed difference.
inline std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }


}  // namespace

Kcp::Kcp(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  buffer_.reserve(mtu_);
}

// A negative argument keeps the current setting. A resend of 0 turns fast retransmit off, and only
// an nc of exactly 1 disables the congestion window.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    // Takes effect at the next RTT sample; rx_rto_ itself is not touched here.
    rx_minrto_ = nodelay ? kRtoMinNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWindows(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<std::uint32_t>(std::min(snd, 65535));
  // The window travels in 16 bits.
  if (rcv > 0) rcv_wnd_ = static_cast<std::uint32_t>(std::min(rcv, 65535));
}

bool Kcp::SetMtu(int mtu) {
  if (mtu < 50 || mtu > 1500) return false;
  mtu_ = static_cast<std::size_t>(mtu);
  mss_ = mtu_ - kSegmentHeader;
  buffer_.reserve(mtu_);
  return true;
}

void Kcp::Send(std::span<const std::uint8_t> p) {
  // The last unsent segment takes what fits first.
  if (!snd_queue_.empty() && snd_queue_.back().data.size() < mss_) {
    // Queued segments have no number and were never sent, so they may still grow; those in
    // snd_buf_ may not. With an mss_ of 1326, 442 writes of 3 bytes share one segment.
    auto& last = snd_queue_.back().data;
    const std::size_t k = std::min(p.size(), mss_ - last.size());
    last.insert(last.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
    p = p.subspan(k);
  }
  while (!p.empty()) {
    const std::size_t k = std::min(p.size(), mss_);
    Segment s;
    s.data.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
    snd_queue_.push_back(std::move(s));
    p = p.subspan(k);
  }
}

std::size_t Kcp::Recv(std::span<std::uint8_t> p) {
  // Taken before draining, because only the change from full to not full calls for a window
  // announcement.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  std::size_t n = 0;
  while (n < p.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front().data;
    const std::size_t k = std::min(front.size() - rcv_off_, p.size() - n);
    std::memcpy(p.data() + n, front.data() + rcv_off_, k);
    n += k;
    rcv_off_ += k;
    if (rcv_off_ == front.size()) {
      rcv_queue_.pop_front();
      rcv_off_ = 0;
    }
  }
  readable_ -= n;
  // Freed slots may let held segments through. Their bytes count in readable_ but wait for the
  // next call.
  move_ready();
  // The peer stopped at our full window: tell it there is room again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

std::uint16_t Kcp::wnd_unused() const {
  // Segments in rcv_buf_ are not subtracted: their numbers lie above rcv_nxt_, inside the range
  // this window already covers.
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<std::uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

void Kcp::update_ack(std::int32_t rtt) {
  // Zero means no sample yet, which is why the average is kept at 1 or more below. With interval_
  // 30, a first sample of 100 gives a variance of 50 and a time-out of 100 + 200 = 300; a second
  // of 60 gives 47 and 95, so 95 + 188 = 283.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const std::int64_t rto = static_cast<std::int64_t>(rx_srtt_) +
                           std::max<std::int64_t>(interval_, 4 * static_cast<std::int64_t>(rx_rttval_));
  rx_rto_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

void Kcp::shrink_buf() {
  while (!snd_buf_.empty() && snd_buf_.front().acked) snd_buf_.pop_front();
  // With nothing in flight, the oldest unacknowledged number is the next one to be assigned.
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
}

void Kcp::parse_una(std::uint32_t una) {
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Kcp::parse_ack(std::uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0 || snd_buf_.empty()) return;
  // The send buffer holds consecutive numbers from its front.
  const std::uint32_t at = sn - snd_buf_.front().sn;
  // Marked, not erased: a hole in the middle would break the lookup by distance from the front.
  // With 10 in front, number 13 is at index 3. shrink_buf removes it once it reaches the front.
  if (at < snd_buf_.size() && snd_buf_[at].sn == sn) snd_buf_[at].acked = true;
}

void Kcp::parse_fastack(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (diff(sn, s.sn) <= 0) break;
    // Only segments sent before the acknowledged one count as skipped.
    if (!s.acked && diff(ts, s.ts) >= 0) ++s.fastack;
  }
}

void Kcp::parse_data(Segment seg) {
  const std::uint32_t sn = seg.sn;
  // Keeps every buffered number at or above rcv_nxt_, which the distance ordering below depends
  // on.
  if (diff(sn, rcv_nxt_ + wnd_unused()) >= 0 || diff(sn, rcv_nxt_) < 0) return;
  auto it = std::lower_bound(rcv_buf_.begin(), rcv_buf_.end(), sn,
                             [this](const Segment& s, std::uint32_t v) { return s.sn - rcv_nxt_ < v - rcv_nxt_; });
  if (it != rcv_buf_.end() && it->sn == sn) return;  // a duplicate
  rcv_buf_.insert(it, std::move(seg));
  move_ready();
}

void Kcp::move_ready() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    // Counted before the move, which empties the segment's data.
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

InputError Kcp::Input(std::span<const std::uint8_t> data) {
  if (data.size() < kSegmentHeader) return InputError::kShort;
  const std::uint32_t prev_una = snd_una_;
  bool have_ack = false;
  std::uint32_t maxack = 0, latest_ts = 0;
  InputError result = InputError::kNone;
  while (data.size() >= kSegmentHeader) {
    const std::uint8_t* h = data.data();
    if (le::Get32(h) != conv_) {
      // Leaves the loop without returning, so that segments already applied still get the
      // fast-acknowledge and window steps below.
      result = InputError::kConv;
      break;
    }
    const std::uint8_t cmd = h[4];
    const std::uint8_t frg = h[5];
    const std::uint16_t wnd = static_cast<std::uint16_t>(h[6] | h[7] << 8);
    const std::uint32_t ts = le::Get32(h + 8), sn = le::Get32(h + 12), una = le::Get32(h + 16), len = le::Get32(h + 20);
    data = data.subspan(kSegmentHeader);
    if (len > data.size()) {
      result = InputError::kLength;
      break;
    }
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) {
      result = InputError::kCmd;
      break;
    }
    // Window and una are taken from every valid segment, whatever its command.
    rmt_wnd_ = wnd;
    parse_una(una);
    shrink_buf();
    if (cmd == kCmdAck) {
      // An acknowledgement echoes the timestamp of the transmission it answers, so the difference
      // is a round trip. A timestamp ahead of our clock gives no sample.
      if (diff(current_, ts) >= 0) update_ack(diff(current_, ts));
      parse_ack(sn);
      shrink_buf();
      if (!have_ack) {
        have_ack = true;
        maxack = sn;
        latest_ts = ts;
      } else if (diff(sn, maxack) > 0 && diff(ts, latest_ts) > 0) {
        maxack = sn;
        latest_ts = ts;
      }
    } else if (cmd == kCmdPush) {
      // Within what the window has free, so that out-of-order and ready
      // segments together stay within it.
      if (diff(sn, rcv_nxt_ + wnd_unused()) < 0) {
        // Numbers below rcv_nxt_ are acknowledged again too: the earlier acknowledgement may have
        // been lost, and the peer would keep resending.
        acks_.emplace_back(sn, ts);
        if (diff(sn, rcv_nxt_) >= 0) {
          Segment s;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(data.begin(), data.begin() + len);
          parse_data(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data = data.subspan(len);
  }
  // Once per datagram, so a batch of acknowledgements adds at most one skip to each segment.
  if (have_ack) parse_fastack(maxack, latest_ts);
  // New data acknowledged: the congestion window grows.
  if (diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const std::uint32_t mss = static_cast<std::uint32_t>(mss_);
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Past ssthresh_ growth is counted in bytes and slows as incr_ rises: with mss 1000 and
      // incr_ 10000 this adds 100 + 62.
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return result;
}

void Kcp::emit_buffer() {
  if (buffer_.empty()) return;
  // The span points into buffer_, which is reused, so output_ must copy whatever it keeps.
  output_(buffer_);
  buffer_.clear();
}

void Kcp::emit(const Segment& s, std::span<const std::uint8_t> data) {
  // Segments share a datagram until the next would pass the MTU: at 1350, 56 bare headers of 24
  // bytes fit.
  if (buffer_.size() + kSegmentHeader + data.size() > mtu_) emit_buffer();
  const std::size_t at = buffer_.size();
  buffer_.resize(at + kSegmentHeader);
  std::uint8_t* h = buffer_.data() + at;
  le::Put32(h, conv_);
  h[4] = s.cmd;
  h[5] = s.frg;
  h[6] = static_cast<std::uint8_t>(s.wnd);
  h[7] = static_cast<std::uint8_t>(s.wnd >> 8);
  le::Put32(h + 8, s.ts);
  le::Put32(h + 12, s.sn);
  le::Put32(h + 16, s.una);
  le::Put32(h + 20, static_cast<std::uint32_t>(data.size()));
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void Kcp::flush(bool acks_only) {
  if (!updated_) return;
  const std::uint32_t current = current_;
  Segment hdr;
  hdr.cmd = kCmdAck;
  hdr.wnd = wnd_unused();
  hdr.una = rcv_nxt_;
  for (const auto& [sn, ts] : acks_) {
    hdr.sn = sn;
    hdr.ts = ts;
    emit(hdr, {});
  }
  acks_.clear();
  if (acks_only) {
    emit_buffer();
    return;
  }

  // A peer with a closed window is asked again, less and less often.
  if (rmt_wnd_ == 0) {
    // The first flush at a closed window only starts the timer. The waits then run 500, 750, 1125
    // ms and so on up to kProbeLimit.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current + probe_wait_;
    } else if (diff(current, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min(probe_wait_, kProbeLimit);
      ts_probe_ = current + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  hdr.sn = 0;
  hdr.ts = 0;
  if (probe_ & kAskSend) {
    hdr.cmd = kCmdWask;
    emit(hdr, {});
  }
  if (probe_ & kAskTell) {
    hdr.cmd = kCmdWins;
    emit(hdr, {});
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  if (rate_limit_ > 0) {
    // The bucket starts full and holds at most one second's worth. At 100000 bytes per second, 30
    // ms add 3000.
    if (!tokens_started_) {
      tokens_started_ = true;
      tokens_ = rate_limit_;
      tokens_ts_ = current;
    } else if (diff(current, tokens_ts_) > 0) {
      tokens_ = std::min<double>(rate_limit_, tokens_ + static_cast<double>(diff(current, tokens_ts_)) * rate_limit_ / 1000.0);
      tokens_ts_ = current;
    }
  }
  while (diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    const std::size_t cost = snd_queue_.front().data.size() + kSegmentHeader;
    if (rate_limit_ > 0) {
      // The segment stays queued until enough tokens gather. Only new segments pay; resends below
      // take none.
      if (tokens_ < static_cast<double>(cost)) break;
      tokens_ -= static_cast<double>(cost);
    }
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.cmd = kCmdPush;
    s.frg = 0;
    s.sn = snd_nxt_++;
    s.resendts = current;
    s.rto = rx_rto_;
    s.fastack = 0;
    // Zero marks a segment as never sent, so the loop below sends it in this same flush.
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }

  const std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xFFFFFFFFu;
  // Without nodelay the first deadline gets an extra eighth: 300 ms becomes 337.
  const std::uint32_t rtomin = nodelay_ == 0 ? rx_rto_ >> 3 : 0;
  bool change = false, lost = false;
  const std::uint16_t wnd = wnd_unused();
  for (auto& s : snd_buf_) {
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit = 1;
      s.rto = rx_rto_;
      s.resendts = current + s.rto + rtomin;
    } else if (diff(current, s.resendts) >= 0) {
      send = true;
      ++s.xmit;
      ++retransmits_;
      if (nodelay_ == 0) {
        // Doubles the wait, 300 to 600 to 1200. With nodelay 1 it grows by half of itself, 300,
        // 450, 675; from 2 on, by half of rx_rto_.
        s.rto += std::max(s.rto, rx_rto_);
      } else {
        const std::uint32_t step = nodelay_ < 2 ? s.rto : rx_rto_;
        s.rto += step / 2;
      }
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent && s.xmit <= kFastLimit) {
      send = true;
      ++s.xmit;
      ++retransmits_;
      ++fast_retransmits_;
      // Another fast resend needs a fresh run of skips; the time-out is not lengthened here.
      s.fastack = 0;
      s.resendts = current + s.rto;
      change = true;
    }
    if (send) {
      // A new stamp lets the echo time this transmission and keeps acknowledgements of older sends
      // from counting as skips.
      s.ts = current;
      s.wnd = wnd;
      s.una = rcv_nxt_;
      emit(s, s.data);
      if (s.xmit >= kDeadLink) dead_ = true;
    }
  }
  emit_buffer();

  const std::uint32_t mss = static_cast<std::uint32_t>(mss_);
  if (change) {
    const std::uint32_t inflight = snd_nxt_ - snd_una_;
    // With 20 in flight and a resend of 2, the threshold becomes 10 and the window 12.
    ssthresh_ = std::max<std::uint32_t>(inflight / 2, 2);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss;
  }
  if (lost) {
    // Comes after the fast-resend case, so a time-out in the same flush wins and restarts from one
    // segment.
    ssthresh_ = std::max<std::uint32_t>(cwnd / 2, 2);
    cwnd_ = 1;
    incr_ = mss;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss;
  }
}

void Kcp::Update(std::uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  std::int32_t slap = diff(current_, ts_flush_);
  // A clock jump of ten seconds or more either way restarts the schedule.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // Keeps the cadence unless a whole interval was missed. With interval 30 and a flush due at
    // 100, an update at 105 sets 130, one at 140 sets 170.
    if (diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    flush(false);
  }
}

std::uint32_t Kcp::Check(std::uint32_t now) const {
  if (!updated_) return now;
  std::uint32_t ts_flush = ts_flush_;
  if (diff(now, ts_flush) >= 10000 || diff(now, ts_flush) < -10000) ts_flush = now;
  if (diff(now, ts_flush) >= 0) return now;
  std::int32_t tm_flush = diff(ts_flush, now);
  std::int32_t tm_packet = 0x7FFFFFFF;
  for (const auto& s : snd_buf_) {
    if (s.acked) continue;
    const std::int32_t d = diff(s.resendts, now);
    if (d <= 0) return now;
    tm_packet = std::min(tm_packet, d);
  }
  // The nearest of flush and resend, at most one interval ahead: a flush in 20 ms and a resend in
  // 8 give now + 8.
  const std::int32_t m = std::min({tm_packet, tm_flush, static_cast<std::int32_t>(interval_)});
  return now + static_cast<std::uint32_t>(m);
}

}  // namespace drovane::transport::kcptun
