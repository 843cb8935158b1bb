#pragma once

// The kernel's clock, corrected by the offset measured against an NTP server.
// Protocols that put the current time into their handshakes read Now instead
// of the system clock, so that a skewed system clock does not break them.

#include <chrono>

namespace drovane::ntp {

// Positive when the NTP server's clock is ahead of the system clock.
void SetOffset(std::chrono::nanoseconds offset) noexcept;
std::chrono::nanoseconds GetOffset() noexcept;

// The system time plus the offset (the system time itself while it is 0).
std::chrono::system_clock::time_point Now() noexcept;

}  // namespace drovane::ntp
