#pragma once

#include <cstdint>
#include <string_view>

namespace drovane::utils {

// Reads a bandwidth text as bytes per second. A plain integer means megabits
// per second; otherwise digits, optional blanks, an optional K/M/G/T (decimal
// steps) and "Bps" (bytes) or "bps" (bits). Anything else, a negative number
// or a value beyond 64 bits gives 0.
std::uint64_t StringToBps(std::string_view text) noexcept;

}  // namespace drovane::utils
