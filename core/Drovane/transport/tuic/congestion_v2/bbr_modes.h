#pragma once

// What both BBR senders share: their modes, and the recovery state machine
// with its window, which caps the congestion window after losses.

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace drovane::transport::tuic::congestion_v2 {

enum class bbrMode : std::uint8_t { Startup = 0, Drain = 1, ProbeBW = 2, ProbeRTT = 3 };
enum class bbrRecoveryState : std::uint8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

inline std::string_view ModeName(bbrMode m) {
  switch (m) {
    case bbrMode::Startup: return "startup";
    case bbrMode::Drain: return "drain";
    case bbrMode::ProbeBW: return "probe_bw";
    case bbrMode::ProbeRTT: return "probe_rtt";
  }
  return "startup";
}

struct bbrRecovery {
  bbrRecoveryState state = bbrRecoveryState::NotInRecovery;
  std::int64_t endRecoveryAt;
  std::int64_t window;

  // One event's step. progress: the number that must pass endRecoveryAt
  // for recovery to end (the largest acknowledged, or the last sent);
  // round_end moves to the last sent packet when recovery starts, so
  // conservation lasts a whole round trip.
  void Update(bool has_losses, bool is_round_start, std::int64_t last_sent, std::int64_t progress,
              std::int64_t& round_end) {
    if (has_losses) endRecoveryAt = last_sent;
    switch (state) {
      case bbrRecoveryState::NotInRecovery:
        if (has_losses) {
          state = bbrRecoveryState::Conservation;
          window = 0;  // the next calculation starts it from the bytes in flight
          round_end = last_sent;
        }
        return;
      case bbrRecoveryState::Conservation:
        if (is_round_start) state = bbrRecoveryState::Growth;
        [[fallthrough]];
      case bbrRecoveryState::Growth:
        if (!has_losses && progress > endRecoveryAt) state = bbrRecoveryState::NotInRecovery;
        return;
    }
  }

  void CalculateWindow(std::int64_t in_flight, std::int64_t acked, std::int64_t lost, std::int64_t datagram,
                       std::int64_t floor) {
    if (state == bbrRecoveryState::NotInRecovery) return;
    if (window == 0) {
      window = in_flight + acked;
    } else {
      window = lost > window ? datagram : window - lost;
      if (state == bbrRecoveryState::Growth) window += acked;
      window = std::max(window, in_flight + acked);
    }
    window = std::max(window, floor);
  }
};

}  // namespace drovane::transport::tuic::congestion_v2
