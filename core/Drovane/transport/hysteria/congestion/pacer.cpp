#include "transport/hysteria/congestion/pacer.h"

#include <algorithm>
#include <cmath>

#include "platform/quic/cc_math.h"

namespace drovane::transport::hysteria::congestion {

using platform::quic::WrapMulSigned;

std::int64_t pacer::maxBurstSize() const {
  return std::max(WrapMulSigned(getBandwidth(), std::int64_t{2'000'000}) / 1'000'000'000, 10 * maxDatagramSize);
}

std::int64_t pacer::Budget(std::int64_t now) const {
  const std::int64_t burst = maxBurstSize();
  if (lastSentTime == 0) return burst;
  const std::int64_t b = budgetAtLastSent + WrapMulSigned(getBandwidth(), now - lastSentTime) / 1'000'000'000;
  // A refill past the signed range after a long idle stretch: a full burst.
  if (b < 0) return burst;
  return std::min(burst, b);
}

void pacer::SentPacket(std::int64_t sent_time, std::int64_t bytes) {
  const std::int64_t b = Budget(sent_time);
  budgetAtLastSent = b < bytes ? 0 : b - bytes;
  lastSentTime = sent_time;
}

std::int64_t pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return 0;
  // A rate of 0 (a grant of nothing) waits as at 1 byte per second instead of dividing by zero.
  const double bw = static_cast<double>(std::max<std::int64_t>(getBandwidth(), 1));
  const double d = std::ceil(static_cast<double>(maxDatagramSize - budgetAtLastSent) * 1e9 / bw);
  return lastSentTime + std::max(platform::quic::TruncToInt64(d), std::int64_t{1'000'000});
}

}  // namespace drovane::transport::hysteria::congestion
