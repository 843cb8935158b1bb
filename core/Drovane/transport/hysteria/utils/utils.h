#pragma once

// Small helpers of the Hysteria client.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.h"

namespace drovane::transport::hysteria::utils {

// "host:port" (an IPv6 host in brackets) into the host and a 16-bit port.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport);
// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Uniform in [lo, hi], from a per-thread generator seeded by the system.
std::uint64_t RandRange(std::uint64_t lo, std::uint64_t hi);

}  // namespace drovane::transport::hysteria::utils
