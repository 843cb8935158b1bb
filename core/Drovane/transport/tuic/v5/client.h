#pragma once

// The TUIC v5 client: one QUIC connection at a time, dialled on first use,
// authenticated without waiting, one bidirectional stream per TCP
// connection and a table of UDP associations fed by its receive loops.

#include <memory>
#include <string>

#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"

namespace drovane::transport::tuic::v5 {

struct ClientOption {
  utils::UUID Uuid;
  std::string Password;
  tuic::UdpRelayMode UdpRelayMode = tuic::UdpRelayMode::Native;
  std::int64_t MaxUdpRelayPacketSize = 1170;
  std::int64_t MaxOpenStreams = 90;
};

// ex: where the client's own timers run until it has a connection.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dial, Executor ex);

}  // namespace drovane::transport::tuic::v5
