#include "transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

namespace drovane::transport::tuic::congestion {
namespace {
constexpr std::int64_t kMaxBudget = (std::int64_t{1} << 62) - 1;
// Products wrap modulo 2^64 and are read as signed values.
std::int64_t WrapMul(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a * b); }
std::int64_t BurstFor(std::uint64_t adjusted, std::int64_t datagram) {
  return std::max(WrapMul(adjusted, 2'000'000) / 1'000'000'000, 10 * datagram);
}
}  // namespace

pacer::pacer(std::function<std::uint64_t()> bandwidth_bits) : bandwidth_(std::move(bandwidth_bits)) {
  budgetAtLastSent = maxBurstSize();
}

std::uint64_t pacer::getAdjustedBandwidth() const { return ((bandwidth_() >> 3) * 5) >> 2; }

std::int64_t pacer::maxBurstSize() const { return BurstFor(getAdjustedBandwidth(), maxDatagramSize); }

// The estimate asked once: the connection asks for the budget before every packet and again as it sends it.
std::int64_t pacer::Budget(std::int64_t now) const {
  const std::uint64_t bw = getAdjustedBandwidth();
  const std::int64_t burst = BurstFor(bw, maxDatagramSize);
  if (lastSentTime == 0) return burst;
  std::int64_t b = budgetAtLastSent + WrapMul(bw, static_cast<std::uint64_t>(now - lastSentTime)) / 1'000'000'000;
  if (b < 0) b = kMaxBudget;
  return std::min(b, burst);
}

void pacer::SentPacket(std::int64_t sent_time, std::int64_t bytes) {
  const std::int64_t b = Budget(sent_time);
  budgetAtLastSent = b < bytes ? 0 : b - bytes;
  lastSentTime = sent_time;
}

std::int64_t pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return 0;
  // A rate of 0 (an estimate under 8 bits per second) waits as at 1 byte/s.
  const std::uint64_t r = std::max<std::uint64_t>(getAdjustedBandwidth(), 1);
  const double d = std::ceil(static_cast<double>(maxDatagramSize - budgetAtLastSent) * 1e9 / static_cast<double>(r));
  return lastSentTime + std::max(static_cast<std::int64_t>(d), std::int64_t{1'000'000});
}

}  // namespace drovane::transport::tuic::congestion
