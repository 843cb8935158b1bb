#pragma once

// The pacer of the Cubic, NewReno and BBR v1 senders: a byte budget that
// refills at 1.25 times the sender's bandwidth estimate, with a burst of
// 2 ms worth of sending (at least 10 datagrams).

#include <cstdint>
#include <functional>

namespace drovane::transport::tuic::congestion {

class pacer {
 public:
  // rate: the owner's bandwidth estimate in bits per second, asked anew at every use.
  explicit pacer(std::function<std::uint64_t()> bandwidth_bits);

  std::int64_t maxBurstSize() const;
  std::int64_t Budget(std::int64_t now) const;
  void SentPacket(std::int64_t sent_time, std::int64_t bytes);
  std::int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(std::int64_t bytes) { maxDatagramSize = bytes; }

  std::int64_t budgetAtLastSent = 0;
  std::int64_t maxDatagramSize = 1252;
  std::int64_t lastSentTime = 0;

 private:
  std::uint64_t getAdjustedBandwidth() const;
  std::function<std::uint64_t()> bandwidth_;
};

inline pacer newPacer(std::function<std::uint64_t()> bandwidth_bits) { return pacer(std::move(bandwidth_bits)); }

}  // namespace drovane::transport::tuic::congestion
