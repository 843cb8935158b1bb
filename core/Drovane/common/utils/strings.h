#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drovane::utils {

// The code points of a UTF-8 text in reverse order; every byte that is not
// part of a valid sequence counts as one U+FFFD.
std::string Reverse(std::string_view text);

// Views of the same memory, no copy; neither side may change while in use.
inline std::span<const std::uint8_t> ImmutableBytesFromString(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace drovane::utils
