#pragma once

// The TUIC v4 handler of one accepted QUIC connection: a token from the
// configured list, each Connect answered with a Response before any relayed
// byte, UDP packets handed to the listener with a way back.

#include <array>
#include <memory>
#include <vector>

#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"
#include "transport/tuic/v5/server.h"

namespace drovane::transport::tuic::v4 {

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  std::vector<std::array<std::uint8_t, 32>> Tokens;
  std::int64_t MaxUdpRelayPacketSize = 1373;
};

std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnPtr conn,
                                                utils::UUID uuid);

}  // namespace drovane::transport::tuic::v4
