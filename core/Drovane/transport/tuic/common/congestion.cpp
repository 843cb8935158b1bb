/*
 * Turns a configured controller name and window into a sender and hands it to a connection.
 * NewCongestionController settles the packet size and window first, then builds the sender for the
 * name. SetCongestionController passes on only a non-null result, so an unknown name leaves the
 * connection untouched.
 */
#include "transport/tuic/common/congestion.h"

#include <algorithm>

#include "platform/quic/endpoint.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace drovane::transport::tuic::common {

namespace {
constexpr std::int64_t kDefaultWindowPackets = 32;
constexpr std::int64_t kMaxWindowPackets = 20000;
constexpr std::int64_t kV1Unit = 1280;
constexpr std::int64_t kV1MaxWindow = 10000 * kV1Unit;
}  // namespace

std::unique_ptr<platform::quic::CongestionControlEx> NewCongestionController(std::string_view name,
                                                                             std::int64_t cwnd,
                                                                             std::string_view profile,
                                                                             std::int64_t packet_size) {
  const std::int64_t p = packet_size > 0 ? packet_size : kDefaultInitialPacketSize;
  // A negative window is no window at all: the default, like 0.
  const std::int64_t w = cwnd > 0 ? cwnd : kDefaultWindowPackets;
  // W x P within the maximum window, whatever the configured count (and without overflow).
  auto initial = [&](std::int64_t unit, std::int64_t max_window) {
    // Compares by division so that the product is formed only when it fits: for w = 2^60 and a
    // unit of 1280, w exceeds 25,600,000 / 1280 = 20,000 and the maximum is returned.
    return w >= max_window / unit ? max_window : w * unit;
  };
  if (name == "cubic" || name == "new_reno") {
    // w is not used here; the window starts at 32 packets, 43,200 bytes for p = 1350.
    return congestion::newCubicSender(name == "new_reno", p, kDefaultWindowPackets * p, kMaxWindowPackets * p);
  }
  if (name == "bbr_quorn_v1") return congestion::NewBBRSender(p, initial(kV1Unit, kV1MaxWindow), kV1MaxWindow);
  if (name == "bbr" || name == "bbr_quorn_v2") {
    auto s = congestion_v2::newBbrSender(p, initial(p, kMaxWindowPackets * p), kMaxWindowPackets * p, profile);
    // Two names share this sender type, so the configured one is recorded for reporting.
    s->name = std::string(name);
    return s;
  }
  return nullptr;
}

void SetCongestionController(platform::quic::Conn& conn, std::string_view name, std::int64_t cwnd,
                             std::string_view profile, std::int64_t packet_size) {
  if (auto cc = NewCongestionController(name, cwnd, profile, packet_size)) conn.SetCongestionController(std::move(cc));
}

}  // namespace drovane::transport::tuic::common
