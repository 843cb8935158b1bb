#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace drovane::utils {

// A well-mixed 64-bit hash under a seed drawn once per process: stable within
// one run, different between runs. Never store or compare values across runs.
std::uint64_t MapHash(std::string_view text) noexcept;

// MapHash of the text, least significant byte first: an opaque 8-byte id
// (sent to XUDP peers for a source address).
std::array<std::uint8_t, 8> GlobalID(std::string_view text) noexcept;

}  // namespace drovane::utils
