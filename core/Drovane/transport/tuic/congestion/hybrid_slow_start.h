/*
 * Watches RTT samples during slow start and reports when queueing delay suggests leaving it. Sent
 * packet numbers mark where a round ends, and acknowledgements past that mark close it.
 * ShouldExitSlowStart opens the next round itself, so OnPacketSent must have recorded the latest
 * number before then.
 */
#pragma once

// Hybrid slow start: leaves slow start when the round-trip time of a round
// rises above the minimum by an eighth of it (4 to 16 ms).

#include <algorithm>
#include <cstdint>

namespace drovane::transport::tuic::congestion {

class HybridSlowStart {
 public:
  static constexpr std::uint32_t kHybridStartMinSamples = 8;
  static constexpr std::int64_t kHybridStartLowWindow = 16;  // datagrams
  static constexpr std::int64_t kHybridStartDelayMinThresholdUs = 4000;
  static constexpr std::int64_t kHybridStartDelayMaxThresholdUs = 16000;

  void StartReceiveRound(std::int64_t last_sent) {
    endPacketNumber = last_sent;
    currentMinRTT = 0;
    rttSampleCount = 0;
    started = true;
  }
  // Strict: acknowledging the marked packet itself keeps the round open, and a higher number ends
  // it.
  bool IsEndOfRound(std::int64_t ack) const { return endPacketNumber < ack; }
  void OnPacketSent(std::int64_t n) { lastSentPacketNumber = n; }
  void OnPacketAcked(std::int64_t n) {
    if (IsEndOfRound(n)) started = false;
  }
  bool Started() const { return started; }
  void Restart() {
    started = false;
    hystartFound = false;
  }

  // latest and min: durations in ns; window in datagrams.
  bool ShouldExitSlowStart(std::int64_t latest_rtt, std::int64_t min_rtt, std::int64_t window) {
    if (!started) StartReceiveRound(lastSentPacketNumber);
    if (hystartFound) return true;
    ++rttSampleCount;
    // Keeps the minimum of the first eight samples, with 0 meaning none yet. One delayed packet
    // therefore cannot trigger an exit.
    if (rttSampleCount <= kHybridStartMinSamples && (currentMinRTT == 0 || currentMinRTT > latest_rtt)) {
      currentMinRTT = latest_rtt;
    }
    if (rttSampleCount == kHybridStartMinSamples) {
      // A minimum of 64 ms gives 8,000 us, so the round must stay above 72 ms; 20 ms gives 2,500,
      // raised to 4,000, so above 24 ms.
      const std::int64_t threshold_us =
          std::clamp((min_rtt / 1000) >> 3, kHybridStartDelayMinThresholdUs, kHybridStartDelayMaxThresholdUs);
      if (currentMinRTT > min_rtt + threshold_us * 1000) hystartFound = true;
    }
    return window >= kHybridStartLowWindow && hystartFound;
  }

  std::int64_t endPacketNumber = -1;
  std::int64_t lastSentPacketNumber = -1;
  bool started = false;
  std::int64_t currentMinRTT = 0;
  std::uint32_t rttSampleCount = 0;
  bool hystartFound = false;
};

}  // namespace drovane::transport::tuic::congestion
