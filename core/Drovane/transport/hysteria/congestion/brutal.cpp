/*
 * Turns counts of acked and lost packets into ackRate, and divides both the window and the pacing
 * rate by it. OnCongestionEventEx writes that field, and the pacer asks getBandwidth anew at each
 * use, so a change takes effect without a further step.
 */
#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>

#include "platform/quic/cc_math.h"

namespace drovane::transport::hysteria::congestion {

namespace {
constexpr std::int64_t kSlots = 5;
constexpr std::uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kCongestionWindowMultiplier = 1.5;
}  // namespace

// The callback captures this, so the sender has to stay at one address for as long as its pacer is
// used.
BrutalSender::BrutalSender(std::uint64_t rate) : bps(rate), pacer_([this] { return getBandwidth(); }) {}

std::int64_t BrutalSender::getBandwidth() const {
  return quic::TruncToInt64(static_cast<double>(bps) / ackRate);
}

quic::ByteCount BrutalSender::GetCongestionWindow() {
  const quic::Duration rtt = rttStats ? std::max(rttStats->LatestRTT(), rttStats->SmoothedRTT()) : 0;
  if (rtt <= 0) return 10240;
  const double seconds = static_cast<double>(rtt / 1'000'000'000) + static_cast<double>(rtt % 1'000'000'000) / 1e9;
  return quic::TruncToInt64(static_cast<double>(bps) * seconds * kCongestionWindowMultiplier / ackRate);
}

void BrutalSender::SetMaxDatagramSize(quic::ByteCount size) {
  maxDatagramSize = size;
  pacer_.SetMaxDatagramSize(size);
}

void BrutalSender::OnCongestionEventEx(quic::ByteCount, quic::MonoTime event_time,
                                       std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  const std::int64_t t = event_time / 1'000'000'000;
  pktInfo& slot = pktInfoSlots[static_cast<std::size_t>(t % kSlots)];
  if (slot.Timestamp == t) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    // Seconds five apart share a slot: second 105 lands in slot 0 and replaces what second 100
    // left there, rather than adding to it.
    slot = {t, acked.size(), lost.size()};
  }
  std::uint64_t ack = 0, loss = 0;
  for (const pktInfo& s : pktInfoSlots) {
    if (s.Timestamp < t - kSlots) continue;
    ack += s.AckCount;
    loss += s.LossCount;
  }
  if (ack + loss < kMinSampleCount) {
    ackRate = 1;
    return;
  }
  // The floor limits how far losses can raise the rate: 25 acked and 25 lost give 0.5, which
  // becomes 0.8, so 1.25 times bps.
  ackRate = std::max(static_cast<double>(ack) / static_cast<double>(ack + loss), kMinAckRate);
}

quic::CongestionInfo BrutalSender::Info() {
  return {"brutal", "fixed_rate", GetCongestionWindow(), static_cast<std::uint64_t>(getBandwidth())};
}

std::unique_ptr<BrutalSender> NewBrutalSender(std::uint64_t bps) { return std::make_unique<BrutalSender>(bps); }

}  // namespace drovane::transport::hysteria::congestion
