#pragma once

// The TUIC v4 client: one QUIC connection at a time, dialled on first use
// and authenticated by token; each Connect waits for the server's Response
// (or, with fast open, its first read does).

#include <array>
#include <chrono>
#include <memory>

#include "transport/tuic/types/types.h"

namespace drovane::transport::tuic::v4 {

struct ClientOption {
  std::array<std::uint8_t, 32> Token{};
  tuic::UdpRelayMode UdpRelayMode = tuic::UdpRelayMode::Native;
  std::chrono::milliseconds RequestTimeout{8000};
  std::int64_t MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;
  std::int64_t MaxOpenStreams = 90;
};

ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dial, Executor ex);

}  // namespace drovane::transport::tuic::v4
