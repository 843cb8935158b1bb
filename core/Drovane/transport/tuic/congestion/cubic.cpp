/*
 * Computes the CUBIC window in bytes after a loss or an acknowledgement. A loss stores the old
 * maximum and clears the epoch; the next acknowledgement opens a new epoch and works out when the
 * curve should be back at that maximum. Later acknowledgements follow the curve from there, with a
 * Reno-like estimate as the lower bound. The caller keeps the window itself and must pass in the
 * current value each time.
 */
#include "transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

#include "platform/quic/cc_math.h"

namespace drovane::transport::tuic::congestion {

namespace {
constexpr int kCubeScale = 40;
// 410 / 2^10 is about 0.4, CUBIC's constant, and the remaining 2^30 is the cube of the 1,024 time
// units in a second.
constexpr std::int64_t kCubeCongestionWindowScale = 410;
constexpr std::int64_t kDatagramSize = 1280;
// 2^40 / 410 / 1,280.
constexpr std::uint64_t kCubeFactor = (std::uint64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kDatagramSize;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
}  // namespace

// Makes one flow back off like n flows of which one saw the loss: 0.7 for one connection, 0.85 for
// two. numConnections divides here, so it must be at least 1.
float Cubic::beta() const {
  const float n = static_cast<float>(numConnections);
  return (n - 1 + kBeta) / n;
}
float Cubic::betaLastMax() const {
  const float n = static_cast<float>(numConnections);
  return (n - 1 + kBetaLastMax) / n;
}
// Growth that balances the back-off above: about 0.53 for one connection.
float Cubic::alpha() const {
  const float b = beta();
  const float n = static_cast<float>(numConnections);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch = 0;
  lastMaxCongestionWindow = 0;
  ackedBytesCount = 0;
  estimatedTCPcongestionWindow = 0;
  originPointCongestionWindow = 0;
  timeToOriginPoint = 0;
  lastTargetCongestionWindow = 0;
}

// With an old maximum of 150,000, a loss at 100,000 stores about 85,000 as the new maximum and
// returns about 70,000.
std::int64_t Cubic::CongestionWindowAfterPacketLoss(std::int64_t current) {
  // A window that never came back to its old maximum backs off further,
  // leaving room to other flows.
  if (current + kDatagramSize < lastMaxCongestionWindow) {
    lastMaxCongestionWindow = static_cast<std::int64_t>(betaLastMax() * static_cast<float>(current));
  } else {
    lastMaxCongestionWindow = current;
  }
  epoch = 0;
  return static_cast<std::int64_t>(static_cast<float>(current) * beta());
}

std::int64_t Cubic::CongestionWindowAfterAck(std::int64_t acked, std::int64_t current, std::int64_t min_rtt,
                                             std::int64_t event_time) {
  ackedBytesCount += acked;
  if (epoch == 0) {
    epoch = event_time;
    ackedBytesCount = acked;
    estimatedTCPcongestionWindow = current;
    // With no higher maximum to regain, the curve starts at its origin and only rises.
    if (lastMaxCongestionWindow <= current) {
      timeToOriginPoint = 0;
      originPointCongestionWindow = current;
    } else {
      const double cube = std::cbrt(static_cast<double>(kCubeFactor) *
                                    static_cast<double>(lastMaxCongestionWindow - current));
      // Being 128,000 bytes below the maximum gives 6,448 units, about 6.3 s.
      timeToOriginPoint = static_cast<std::uint32_t>(platform::quic::TruncToUint64(cube));
      originPointCongestionWindow = lastMaxCongestionWindow;
    }
  }
  // Time since the epoch plus one minimum RTT, in 1/1,024 s.
  const std::int64_t elapsed = (((event_time + min_rtt - epoch) / 1000) << 10) / 1'000'000;
  const std::int64_t ttop = static_cast<std::int64_t>(timeToOriginPoint);
  const std::int64_t offset = ttop > elapsed ? ttop - elapsed : elapsed - ttop;
  // The product leaves the 64-bit range from an offset of about 26,000 on and wraps.
  const std::uint64_t o = static_cast<std::uint64_t>(offset);
  // An offset of 1,024, one second, gives 512 bytes; twice that gives 4,100.
  const std::int64_t delta =
      static_cast<std::int64_t>(std::uint64_t{kCubeCongestionWindowScale} * o * o * o * std::uint64_t{kDatagramSize}) >>
      kCubeScale;
  std::int64_t target = elapsed > ttop ? originPointCongestionWindow + delta : originPointCongestionWindow - delta;
  // Limits growth to half the acknowledged bytes: 1,280 acknowledged add at most 640.
  target = std::min(target, current + ackedBytesCount / 2);

  // The Reno-friendly estimate grows by alpha datagrams per window.
  if (estimatedTCPcongestionWindow > 0) {
    // With an estimate of 128,000 and 12,800 bytes acknowledged, one connection adds 67 bytes.
    estimatedTCPcongestionWindow += platform::quic::TruncToInt64(
        static_cast<float>(ackedBytesCount) * alpha() * static_cast<float>(kDatagramSize) /
        static_cast<float>(estimatedTCPcongestionWindow));
  }
  ackedBytesCount = 0;
  lastTargetCongestionWindow = target;
  return std::max(target, estimatedTCPcongestionWindow);
}

}  // namespace drovane::transport::tuic::congestion
