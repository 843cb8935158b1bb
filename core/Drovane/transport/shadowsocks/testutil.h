#pragma once

// The known answers the Shadowsocks tests check against (computed apart from
// this code, see testdata/make_vectors.py) and the hex forms they are in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/hex.h"

namespace drovane::transport::shadowsocks::testing {

struct KdfVector {
  const char* password;
  int n;
  const char* key;
};
struct AeadVector {
  const char* name;
  const char* key;
  const char* salt;
  const char* subkey;
  const char* wire;
  const char* plain;
};
struct StreamVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};
#include "transport/shadowsocks/testdata/vectors.inc"

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  auto r = ::drovane::utils::HexDecode(h);
  EXPECT_TRUE(r) << "bad hex in a vector: " << h;
  return r ? std::move(*r) : std::vector<std::uint8_t>{};
}

inline std::string hex(std::span<const std::uint8_t> b) { return ::drovane::utils::HexEncode(b); }

}  // namespace drovane::transport::shadowsocks::testing
