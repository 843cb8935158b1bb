#pragma once

// Lower-case hex of bytes, for the known-answer tests of this folder.

#include <cstdint>
#include <span>
#include <string>

namespace platform::crypto {

inline std::string TestHex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace platform::crypto
