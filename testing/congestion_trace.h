#pragma once

// Congestion controllers under test, driven through their contract the way
// the QUIC connection calls it (platform/quic/connection.cpp): for an ACK
// frame the RTT sample, MaybeExitSlowStart, OnCongestionEvent per packet
// declared lost, OnPacketAcked per packet acknowledged, then one
// OnCongestionEventEx; for a loss-timer expiry the losses and one
// OnCongestionEventEx without acknowledgements.
//
// CongestionTrace plays a script step by step (sends, ACK frames, losses,
// clock steps) so a test can check the controller's state after each step.
// SimLink runs a sender against a simulated bottleneck: a rate, a round
// trip, a queue limit and seeded random loss, acknowledging every packet
// or, as a busy receiver does, what each of its reads took.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "platform/quic/congestion.h"

namespace kalvento::testing {

namespace cc = platform::quic;

class CongestionTrace {
 public:
  explicit CongestionTrace(cc::CongestionControlEx& c, cc::MonoTime start = 1'000'000'000) : now(start), cc_(c) {
    cc_.SetRTTStatsProvider(&rtt);
  }

  cc::RttStats rtt;
  cc::MonoTime now;
  cc::ByteCount in_flight = 0;
  cc::PacketNumber next_pn = 0;
  cc::PacketNumber largest_acked = -1;
  struct Sent {
    cc::MonoTime time;
    cc::ByteCount size;
  };
  std::map<cc::PacketNumber, Sent> outstanding;

  void Advance(cc::Duration d) { now += d; }
  // One ack-eliciting packet; its number.
  cc::PacketNumber Send(cc::ByteCount size = 1200) {
    const cc::PacketNumber pn = next_pn++;
    in_flight += size;
    outstanding[pn] = {now, size};
    cc_.OnPacketSent(now, in_flight, pn, size, true);
    return pn;
  }
  void SendN(int n, cc::ByteCount size = 1200) {
    for (int i = 0; i < n; ++i) Send(size);
  }
  // One ACK frame acknowledging `acked` (outstanding numbers) and, in the
  // same run of loss detection, declaring `lost` lost. arrived: when the
  // frame reached the host, if before now (0: now), the time its samples
  // are taken at, as the connection does.
  void Ack(std::vector<cc::PacketNumber> acked, std::vector<cc::PacketNumber> lost = {}, cc::MonoTime arrived = 0) {
    std::sort(acked.begin(), acked.end());
    std::sort(lost.begin(), lost.end());
    const cc::ByteCount prior = in_flight;
    const cc::MonoTime at = arrived ? arrived : now;
    if (!acked.empty() && acked.back() > largest_acked) {
      largest_acked = acked.back();
      rtt.UpdateRTT(at - outstanding.at(acked.back()).time, 0);
      cc_.MaybeExitSlowStart();
    }
    std::vector<cc::LostPacketInfo> lost_info = Declare(lost, prior);
    std::vector<cc::AckedPacketInfo> acked_info;
    for (cc::PacketNumber pn : acked) {
      auto it = outstanding.find(pn);
      if (it == outstanding.end()) continue;
      in_flight -= it->second.size;
      cc_.OnPacketAcked(pn, it->second.size, prior, at);
      acked_info.push_back({pn, it->second.size, 0});
      outstanding.erase(it);
    }
    if (!acked_info.empty() || !lost_info.empty()) cc_.OnCongestionEventEx(prior, at, acked_info, lost_info);
  }
  // Every outstanding packet up to `hi` acknowledged in one frame.
  void AckUpTo(cc::PacketNumber hi, std::vector<cc::PacketNumber> lost = {}) {
    std::vector<cc::PacketNumber> acked;
    for (const auto& [pn, s] : outstanding)
      if (pn <= hi && std::find(lost.begin(), lost.end(), pn) == lost.end()) acked.push_back(pn);
    Ack(acked, lost);
  }
  // A loss-timer expiry that declared `lost` lost.
  void LossTimer(std::vector<cc::PacketNumber> lost) {
    std::sort(lost.begin(), lost.end());
    const cc::ByteCount prior = in_flight;
    auto info = Declare(lost, prior);
    if (!info.empty()) cc_.OnCongestionEventEx(prior, now, {}, info);
  }

 private:
  std::vector<cc::LostPacketInfo> Declare(const std::vector<cc::PacketNumber>& lost, cc::ByteCount prior) {
    std::vector<cc::LostPacketInfo> out;
    for (cc::PacketNumber pn : lost) {
      auto it = outstanding.find(pn);
      if (it == outstanding.end()) continue;
      in_flight -= it->second.size;
      cc_.OnCongestionEvent(pn, it->second.size, prior);
      out.push_back({pn, it->second.size});
      outstanding.erase(it);
    }
    return out;
  }

  cc::CongestionControlEx& cc_;
};

class SimLink {
 public:
  struct Config {
    std::uint64_t rate = 1'250'000;  // bottleneck, bytes per second
    cc::Duration rtt = 40'000'000;   // base round trip
    double loss = 0;                 // random loss before the bottleneck
    cc::ByteCount queue = 0;         // bottleneck queue in bytes; 0: one base BDP
    cc::ByteCount packet = 1200;
    std::uint32_t seed = 1;
    // Bytes the application offers per second; 0: always more.
    std::uint64_t app_rate = 0;
    // A sender starved of CPU: it runs only at multiples of this period
    // (0: at once), and then takes the ACK frames that waited, one frame per
    // two packets, before it sends again.
    cc::Duration wake = 0;
    // The starved sender is told when each frame arrived (its socket's
    // receive time) and takes its samples then; else when it handles it.
    bool arrival_times = false;
    // A receiver that reads in batches (0: it acknowledges each packet as
    // it comes): woken read_wake after a packet finds it idle, it takes what
    // has come, up to read_batch packets, spends read_cost on each and then
    // acknowledges them in one frame.
    std::size_t read_batch = 0;
    cc::Duration read_wake = 0, read_cost = 0;
  };
  Config& config() { return cfg_; }  // may change between runs

  SimLink(cc::CongestionControlEx& c, Config cfg) : trace(c), cc_(c), cfg_(cfg), rng_(cfg.seed) {
    if (cfg_.queue == 0)
      cfg_.queue = std::max<cc::ByteCount>(static_cast<cc::ByteCount>(cfg_.rate * cfg_.rtt / 1'000'000'000), 4 * cfg_.packet);
  }

  CongestionTrace trace;
  cc::ByteCount delivered = 0;        // bytes that crossed the link
  cc::ByteCount dropped = 0;          // packets dropped (random or queue)
  cc::Duration max_queue_delay = 0;   // the largest wait in the bottleneck queue
  std::uint64_t events = 0;           // congestion events given to the controller

  // Runs for d, calling each() after every ACK frame or loss-timer event.
  void RunFor(cc::Duration d, const std::function<void()>& each = {}) {
    const cc::MonoTime end = trace.now + d;
    while (trace.now < end) {
      SendWhatIsAllowed();
      cc::MonoTime next = end;
      if (!acks_.empty()) next = std::min(next, acks_.front().at);
      if (pacing_wait_) next = std::min(next, pacing_wait_);
      if (app_wait_) next = std::min(next, app_wait_);
      // A read's batch is known once every packet arriving by its start was sent.
      if (!arrivals_.empty()) next = std::min(next, ReadStart() - cfg_.rtt / 2);
      // Nothing comes back: the tail was lost (a PTO in the connection).
      const cc::MonoTime pto = last_progress_ + 3 * std::max(trace.rtt.SmoothedRTT(), cfg_.rtt);
      const bool quiet = acks_.empty() && arrivals_.empty();
      if (quiet && !trace.outstanding.empty()) next = std::min(next, pto);
      trace.now = std::max(trace.now, next);
      if (cfg_.wake) trace.now = start_ + (trace.now - start_ + cfg_.wake - 1) / cfg_.wake * cfg_.wake;
      while (!arrivals_.empty() && ReadStart() - cfg_.rtt / 2 <= trace.now) Read();
      if (!acks_.empty() && acks_.front().at <= trace.now) {
        DeliverAcks();
      } else if (acks_.empty() && arrivals_.empty() && !trace.outstanding.empty() && trace.now >= pto) {
        std::vector<cc::PacketNumber> all;
        for (const auto& [pn, s] : trace.outstanding) all.push_back(pn);
        trace.LossTimer(all);
        last_progress_ = trace.now;
        ++events;
      } else {
        continue;
      }
      if (each) each();
    }
  }

 private:
  struct Ack {
    cc::MonoTime at;
    cc::PacketNumber pn;
  };

  void SendWhatIsAllowed() {
    pacing_wait_ = 0;
    app_wait_ = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      if (!cc_.CanSend(trace.in_flight)) return;
      if (!cc_.HasPacingBudget(trace.now)) {
        const cc::MonoTime at = cc_.TimeUntilSend(trace.in_flight);
        pacing_wait_ = at > trace.now ? at : trace.now + 1;
        return;
      }
      if (cfg_.app_rate) {
        const cc::ByteCount allowed =
            static_cast<cc::ByteCount>(cfg_.app_rate * static_cast<std::uint64_t>(trace.now - start_) / 1'000'000'000);
        if (app_sent_ + cfg_.packet > allowed) {
          app_wait_ = trace.now + std::max<cc::Duration>(
                                      static_cast<cc::Duration>(cfg_.packet * 1'000'000'000 / cfg_.app_rate), 1);
          return;
        }
      }
      app_sent_ += cfg_.packet;
      if (trace.outstanding.empty()) last_progress_ = trace.now;
      const cc::PacketNumber pn = trace.Send(cfg_.packet);
      Enqueue(pn);
    }
  }

  void Enqueue(cc::PacketNumber pn) {
    if (cfg_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < cfg_.loss) {
      ++dropped;
      return;
    }
    const cc::Duration serialise = static_cast<cc::Duration>(cfg_.packet * 1'000'000'000 / cfg_.rate);
    const cc::MonoTime start = std::max(trace.now, link_free_);
    const cc::ByteCount queued = static_cast<cc::ByteCount>((start - trace.now) * static_cast<cc::Duration>(cfg_.rate) / 1'000'000'000);
    if (queued + cfg_.packet > cfg_.queue) {
      ++dropped;
      return;
    }
    max_queue_delay = std::max(max_queue_delay, start - trace.now);
    link_free_ = start + serialise;
    if (cfg_.read_batch == 0) {
      acks_.push_back({link_free_ + cfg_.rtt, pn});
      return;
    }
    // At the receiver half a round trip on; its acknowledgement as long back.
    arrivals_.push_back({link_free_ + cfg_.rtt / 2, pn});
  }

  // When the receiver's next read starts.
  cc::MonoTime ReadStart() const {
    const cc::MonoTime first = arrivals_.front().at;
    return reader_free_ <= first ? first + cfg_.read_wake : reader_free_;
  }
  void Read() {
    const cc::MonoTime start = ReadStart();
    std::vector<cc::PacketNumber> got;
    while (!arrivals_.empty() && arrivals_.front().at <= start && got.size() < cfg_.read_batch) {
      got.push_back(arrivals_.front().pn);
      arrivals_.pop_front();
    }
    reader_free_ = start + static_cast<cc::Duration>(got.size()) * cfg_.read_cost;
    for (cc::PacketNumber pn : got) acks_.push_back({reader_free_ + cfg_.rtt / 2, pn});
  }

  void DeliverAcks() {
    if (cfg_.wake) {
      while (!acks_.empty() && acks_.front().at <= trace.now) DeliverFrame(2);
    } else {
      DeliverFrame(SIZE_MAX);
    }
  }

  void DeliverFrame(std::size_t most) {
    std::vector<cc::PacketNumber> acked;
    cc::MonoTime arrived = 0;  // the frame leaves with its last packet's acknowledgement
    while (!acks_.empty() && acks_.front().at <= trace.now && acked.size() < most) {
      acked.push_back(acks_.front().pn);
      arrived = acks_.front().at;
      acks_.pop_front();
    }
    cc::PacketNumber largest = trace.largest_acked;
    for (cc::PacketNumber pn : acked) {
      if (trace.outstanding.count(pn)) delivered += trace.outstanding.at(pn).size;
      largest = std::max(largest, pn);
    }
    // Packet threshold of 3, as the connection's loss detection.
    std::vector<cc::PacketNumber> lost;
    for (const auto& [pn, s] : trace.outstanding) {
      if (pn + 3 > largest) break;
      if (std::find(acked.begin(), acked.end(), pn) == acked.end()) lost.push_back(pn);
    }
    trace.Ack(acked, lost, cfg_.arrival_times ? std::max(arrived, last_arrival_) : 0);
    last_arrival_ = std::max(arrived, last_arrival_);
    last_progress_ = trace.now;
    ++events;
  }

  cc::CongestionControlEx& cc_;
  Config cfg_;
  std::mt19937 rng_;
  std::deque<Ack> acks_;
  std::deque<Ack> arrivals_;  // at the receiver, not yet read (at: arrival)
  cc::MonoTime reader_free_ = 0;
  cc::MonoTime link_free_ = 0, pacing_wait_ = 0, app_wait_ = 0, last_progress_ = 0, last_arrival_ = 0;
  cc::MonoTime start_ = trace.now;
  cc::ByteCount app_sent_ = 0;
};

}  // namespace kalvento::testing
