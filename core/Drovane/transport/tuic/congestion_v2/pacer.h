#pragma once

// The pacer of the BBR v2 sender: a byte budget that refills at the
// sender's pacing rate (bytes per second), with a burst of 4 ms worth of
// sending (at least 10 datagrams).

#include <cstdint>
#include <functional>

namespace drovane::transport::tuic::congestion_v2 {

class Pacer {
 public:
  // rate: the owner's pacing bandwidth in bytes per second, asked anew at every use.
  explicit Pacer(std::function<std::uint64_t()> bandwidth_bytes) : getBandwidth(std::move(bandwidth_bytes)) {}

  std::int64_t Budget(std::int64_t now) const;
  void SentPacket(std::int64_t sent_time, std::int64_t bytes);
  std::int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(std::int64_t bytes) { maxDatagramSize = bytes; }

  std::int64_t budgetAtLastSent = 12800;
  std::int64_t maxDatagramSize = 1280;
  std::int64_t lastSentTime = 0;
  std::function<std::uint64_t()> getBandwidth;
};

}  // namespace drovane::transport::tuic::congestion_v2
