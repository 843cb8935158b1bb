#pragma once

// One NTP version 4 client exchange over UDP (RFC 5905), through a kernel
// dialer. The request's transmit timestamp is random, so the server learns
// nothing of our clock; the reply must echo it as its origin.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/waiter.h"
#include "context/context.h"

namespace drovane::constant {
class Dialer;
}

namespace drovane::ntp {

inline constexpr std::size_t kPacketSize = 48;
// The limit on one exchange, from the request to the reply.
inline constexpr std::chrono::seconds kExchangeTimeout{5};

struct Response {
  // The server's transmit time.
  std::chrono::system_clock::time_point Time;
  // ((T2 - T1) + (T3 - T4)) / 2: positive when the server is ahead of us.
  std::chrono::nanoseconds ClockOffset{0};
};

// The 48-byte request: leap indicator 3, version 4, mode 3, and the given
// transmit timestamp; everything else zero.
std::array<std::uint8_t, kPacketSize> MakeRequest(std::uint64_t transmit) noexcept;

// Checks a reply to the request whose transmit timestamp was `transmit`,
// sent at t1 and received at t4, and computes the offset. A reply is used
// only when it has mode 4 (server), version 3 or 4, stratum 1 to 15 (0 is a
// kiss-o'-death), a leap indicator other than 3 (unsynchronised), our
// transmit timestamp as its origin, and non-zero receive and transmit times.
Result<Response> ParseReply(std::span<const std::uint8_t> reply, std::uint64_t transmit,
                            std::chrono::system_clock::time_point t1, std::chrono::system_clock::time_point t4);

// NTP timestamps (seconds since 1900 and a 32-bit fraction) and back; the
// era is chosen so that 1968 to 2104 are represented.
std::uint64_t ToNtpTime(std::chrono::system_clock::time_point t) noexcept;
std::chrono::system_clock::time_point FromNtpTime(std::uint64_t ntp) noexcept;

// One exchange with server through dialer: a packet socket from its
// ListenPacket, a request to the server's address (a name is looked up
// first), its reply within kExchangeTimeout. Datagrams from other sources
// are ignored. The context ends the exchange early.
Task<Result<Response>> Exchange(Context::Ptr ctx, constant::Dialer& dialer, net::Socksaddr server);

}  // namespace drovane::ntp
