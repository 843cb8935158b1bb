#pragma once

// The TUIC v5 handler of one accepted QUIC connection: checks the
// client's token, holds requests until that is decided, then hands Connect
// streams and whole UDP packets to the listener's callbacks.

#include <map>
#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "transport/tuic/types/types.h"

namespace drovane::transport::tuic {

// Takes over a proxied stream; target in SOCKS5 address form.
using HandleTcpFunc = std::function<Error(net::ConnPtr conn, std::vector<std::uint8_t> target, inbound::Additions)>;
// Takes one datagram; the additions are read during the call only (a
// datagram's worth of copies would be made per datagram otherwise).
using HandleUdpFunc = std::function<Error(std::vector<std::uint8_t> target, std::shared_ptr<constant::UDPPacket> packet,
                                        std::span<const inbound::Addition>)>;

// Requests that may wait for the authentication on one connection; later
// streams are reset and later datagrams dropped.
inline constexpr std::size_t kMaxWaitingStreams = 64;
inline constexpr std::size_t kMaxWaitingPackets = 256;
// UDP associations one connection may hold.
inline constexpr std::size_t kMaxAssociations = 1024;

}  // namespace drovane::transport::tuic

namespace drovane::transport::tuic::v5 {

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  std::map<utils::UUID, std::string> Users;
  std::int64_t MaxUdpRelayPacketSize = 1373;
};

std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnPtr conn,
                                                utils::UUID uuid);

}  // namespace drovane::transport::tuic::v5
