#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace drovane::netip {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The brackets are
// removed; the host and port texts are not checked further. Errors read
// "address <text>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address" and
// "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port"; a host containing a colon (IPv6) is put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace drovane::netip
