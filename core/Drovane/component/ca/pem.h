#pragma once

// PEM (RFC 7468) blocks: decoding every block of a text and encoding one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/base64.h"

namespace drovane::ca::pem {

struct Block {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::vector<std::uint8_t> Bytes;
};

// Every well-formed block in order; malformed blocks and text around blocks
// are skipped. *saw_begin tells whether any BEGIN line was seen at all.
std::vector<Block> DecodeAll(std::string_view text, bool* saw_begin = nullptr);

// "-----BEGIN type-----", base64 in lines of 64 characters, "-----END type-----".
std::string Encode(std::string_view type, std::span<const std::uint8_t> bytes);

// How a block's body is read: standard base64 with padding, white space
// passed over.
inline constexpr utils::Base64Reading kBodyReading{.form = utils::kBase64Std, .skip_space = true};

}  // namespace drovane::ca::pem
