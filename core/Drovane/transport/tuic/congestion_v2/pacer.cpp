#include "transport/tuic/congestion_v2/pacer.h"

#include <algorithm>

namespace drovane::transport::tuic::congestion_v2 {
namespace {
constexpr std::int64_t kMaxBudget = (std::int64_t{1} << 62) - 1;
std::int64_t WrapMul(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a * b); }
std::int64_t BurstFor(std::uint64_t rate, std::int64_t datagram) {
  return std::max(WrapMul(rate, 4'000'000) / 1'000'000'000, 10 * datagram);
}
}  // namespace

// The burst kept for the last rate: the rate moves once an acknowledgement
// at most, and the budget is asked for before every packet and again as it
// is sent.
std::int64_t Pacer::burst(std::uint64_t rate) const {
  if (rate != burstRate_ || burstRate_ == 0) {
    burst_ = BurstFor(rate, maxDatagramSize);
    burstRate_ = rate;
  }
  return burst_;
}

std::int64_t Pacer::Budget(std::int64_t now) const {
  const std::uint64_t r = rate();
  const std::int64_t most = burst(r);
  if (lastSentTime == 0) return most;
  // Packets of one turn share their send time: nothing refilled since the last.
  std::int64_t b = budgetAtLastSent;
  if (now != lastSentTime) b += WrapMul(r, static_cast<std::uint64_t>(now - lastSentTime)) / 1'000'000'000;
  if (b < 0) b = kMaxBudget;
  return std::min(b, most);
}

void Pacer::SentPacket(std::int64_t sent_time, std::int64_t bytes) {
  const std::int64_t b = Budget(sent_time);
  budgetAtLastSent = b < bytes ? 0 : b - bytes;
  lastSentTime = sent_time;
}

std::int64_t Pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return 0;
  // Floored at 1 byte/s, though the sender's rate never falls below 65,536.
  const std::uint64_t r = std::max<std::uint64_t>(rate(), 1);
  const std::uint64_t missing = static_cast<std::uint64_t>(maxDatagramSize - budgetAtLastSent) * 1'000'000'000;
  const std::int64_t d = static_cast<std::int64_t>((missing + r - 1) / r);
  return lastSentTime + std::max(d, std::int64_t{1'000'000});
}

}  // namespace drovane::transport::tuic::congestion_v2
