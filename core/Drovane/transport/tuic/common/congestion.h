#pragma once

// SetCongestionController: the controller a configuration names, installed
// on one established QUIC connection in place of the transport's default.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/quic/congestion.h"

namespace platform::quic {
class Conn;
}

namespace drovane::transport::tuic::common {

// The initial packet size when the QUIC configuration leaves it unset.
inline constexpr std::int64_t kDefaultInitialPacketSize = 1280;

// The controller for name, or none when the name is not one of "cubic",
// "new_reno", "bbr_quorn_v1", "bbr", "bbr_quorn_v2" (matched whole and
// case-sensitively). cwnd: the initial window in packets, 0 or less meaning
// 32; packet_size: the connection's initial packet size.
std::unique_ptr<platform::quic::CongestionControlEx> NewCongestionController(std::string_view name,
                                                                             std::int64_t cwnd,
                                                                             std::string_view profile,
                                                                             std::int64_t packet_size);

// Installs the named controller; any other name leaves the connection's own.
void SetCongestionController(platform::quic::Conn& conn, std::string_view name, std::int64_t cwnd,
                             std::string_view profile, std::int64_t packet_size = kDefaultInitialPacketSize);

}  // namespace drovane::transport::tuic::common
