#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::utils {

// Lower-case hexadecimal, two digits per byte, first byte first.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal digits of either case into out, which must hold
// text.size() / 2 bytes. Fails on an odd length or a non-digit.
Status HexDecodeInto(std::string_view text, std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace drovane::utils
