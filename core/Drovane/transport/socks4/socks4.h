#pragma once

// SOCKS4 with the SOCKS4a extension for destination names: the server's
// CONNECT handshake and the matching client handshake.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/auth/auth.h"

namespace drovane::transport::socks4 {

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;

// Reply status codes.
inline constexpr std::uint8_t kGranted = 90;
inline constexpr std::uint8_t kRejected = 91;
inline constexpr std::uint8_t kIdentdUnreachable = 92;
inline constexpr std::uint8_t kIdentdMismatch = 93;

struct ServerRequest {
  // host:port (an IPv6-looking name in brackets).
  std::string address;
  std::uint8_t command = 0;
  std::string user;
};

// Reads one CONNECT request and answers it: granted, or status 93 when the
// authenticator refuses the user id (with an empty password). A SOCKS4a
// name of 256 bytes or more has no SOCKS address form and is refused
// without a reply; a name with a byte no host name holds (up to 0x20, 0x7f)
// is answered 91 and refused.
Task<Result<ServerRequest>> ServerHandshake(net::Conn& c, auth::AuthenticatorPtr authenticator);

// Sends a CONNECT request for host:port (an IPv4 host as SOCKS4, a name as
// SOCKS4a when socks4a is set) and reads the reply; any status but granted
// fails with "SOCKS4 request rejected: <status>".
Task<Status> ClientHandshake(net::Conn& c, std::string_view host, std::uint16_t port, std::string_view user,
                             bool socks4a);

}  // namespace drovane::transport::socks4
