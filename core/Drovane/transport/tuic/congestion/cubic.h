#pragma once

// CUBIC window growth (RFC 8312) in the fixed-point form of the senders:
// time in 1/1,024 s, the cube scaled by 410 / 2^40, single-precision
// back-off factors.

#include <cstdint>

namespace drovane::transport::tuic::congestion {

class Cubic {
 public:
  std::int64_t CongestionWindowAfterPacketLoss(std::int64_t current);
  // acked: bytes; min_rtt: ns; event_time: monotonic ns.
  std::int64_t CongestionWindowAfterAck(std::int64_t acked, std::int64_t current, std::int64_t min_rtt,
                                        std::int64_t event_time);
  void OnApplicationLimited() { epoch = 0; }
  void Reset();
  void SetNumConnections(int n) { numConnections = n; }

  int numConnections = 1;
  std::int64_t epoch = 0;
  std::int64_t lastMaxCongestionWindow = 0;
  std::int64_t ackedBytesCount = 0;
  std::int64_t estimatedTCPcongestionWindow = 0;
  std::int64_t originPointCongestionWindow = 0;
  std::uint32_t timeToOriginPoint = 0;
  std::int64_t lastTargetCongestionWindow = 0;

 private:
  float beta() const;
  float betaLastMax() const;
  float alpha() const;
};

}  // namespace drovane::transport::tuic::congestion
