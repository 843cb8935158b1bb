#pragma once

// BLAKE3: the plain hash and the key-derivation mode, any output length.
// Debian ships no C library of it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::crypto {

// The hash of in, out.size() bytes (the extendable output from its start).
void Blake3(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// derive_key mode: a key for context from material, out.size() bytes.
void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out);

}  // namespace platform::crypto
