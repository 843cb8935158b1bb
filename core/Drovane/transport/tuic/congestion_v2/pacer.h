#pragma once

// The pacer of the BBR v2 sender: a byte budget that refills at the
// sender's pacing rate (bytes per second), with a burst of 4 ms worth of
// sending (at least 10 datagrams).

#include <cstdint>
#include <functional>

namespace drovane::transport::tuic::congestion_v2 {

class Pacer {
 public:
  // rate: the owner's pacing bandwidth in bytes per second, asked anew at
  // every use unless the owner has set it (SetRate).
  explicit Pacer(std::function<std::uint64_t()> bandwidth_bytes) : getBandwidth(std::move(bandwidth_bytes)) {}

  std::int64_t Budget(std::int64_t now) const;
  void SentPacket(std::int64_t sent_time, std::int64_t bytes);
  std::int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(std::int64_t bytes) {
    maxDatagramSize = bytes;
    burstRate_ = 0;
  }
  // The rate as the owner last worked it out, so that the budgets asked
  // around every packet need not ask again; 0: ask at every use.
  void SetRate(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }

  std::int64_t budgetAtLastSent = 12800;
  std::int64_t maxDatagramSize = 1280;
  std::int64_t lastSentTime = 0;
  std::function<std::uint64_t()> getBandwidth;

 private:
  std::uint64_t rate() const { return rate_ != 0 ? rate_ : getBandwidth(); }
  std::int64_t burst(std::uint64_t rate) const;

  std::uint64_t rate_ = 0;
  // The burst for burstRate_ (0: none worked out yet).
  mutable std::uint64_t burstRate_ = 0;
  mutable std::int64_t burst_ = 0;
};

}  // namespace drovane::transport::tuic::congestion_v2
