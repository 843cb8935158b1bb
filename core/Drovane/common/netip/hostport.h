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
// The sentinel under every "missing port in address" error.
extern const Error kErrMissingPort;

// Which port numbers a caller takes: decimal digits only, from min to
// 65535; an empty port is 0 where empty_is_zero is set (any free port).
struct PortRule {
  std::uint16_t min = 0;
  bool empty_is_zero = false;
};
// Errors read "invalid port <port>".
Result<std::uint16_t> ParsePort(std::string_view port, PortRule rule = {});

struct HostPortNumber {
  std::string host;
  std::uint16_t port = 0;
};
// SplitHostPort, then ParsePort; a bad port reads "address <text>: invalid port".
Result<HostPortNumber> ParseHostPort(std::string_view hostport, PortRule rule = {});

// "host:port"; a host containing a colon (IPv6) is put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace drovane::netip
