#pragma once

// The Brutal sender's pacer: a byte budget that refills at the sender's
// rate, with a burst of 2 ms worth of sending (at least 10 datagrams).

#include <cstdint>
#include <functional>

namespace drovane::transport::hysteria::congestion {

class pacer {
 public:
  // rate: bytes per second, asked anew at every use.
  explicit pacer(std::function<std::int64_t()> bandwidth_bytes) : getBandwidth(std::move(bandwidth_bytes)) {}

  std::int64_t maxBurstSize() const;
  std::int64_t Budget(std::int64_t now) const;
  void SentPacket(std::int64_t sent_time, std::int64_t bytes);
  std::int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(std::int64_t bytes) { maxDatagramSize = bytes; }

  std::int64_t budgetAtLastSent = 12520;
  std::int64_t maxDatagramSize = 1252;
  std::int64_t lastSentTime = 0;
  std::function<std::int64_t()> getBandwidth;
};

}  // namespace drovane::transport::hysteria::congestion
