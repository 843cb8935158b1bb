#include "common/utils/hash.h"

#include <nettle/md5.h>

#include "common/utils/hex.h"

namespace drovane::utils {

namespace {
const Error kInvalidHashLength = Error::New("invalid hash length");
}

std::string HashType::String() const { return HexEncode(md5_); }

Status HashType::UnmarshalText(std::string_view text) {
  // Half the length, rounded down, must be 16: a 33rd character is left to
  // the decoder, which rejects the odd length.
  if (text.size() / 2 != kSize) return Fail(kInvalidHashLength);
  std::array<std::uint8_t, kSize> decoded{};
  if (auto st = HexDecodeInto(text, decoded); !st) return st;
  md5_ = decoded;
  return {};
}

Status HashType::UnmarshalBinary(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return Fail(kInvalidHashLength);
  std::copy(bytes.begin(), bytes.end(), md5_.begin());
  return {};
}

// Nettle's MD5, not libcrypto's: a small configuration's only digest at start
// (the Shadowsocks key) would otherwise set up libcrypto's whole provider
// machinery, about 2 MiB resident before any connection needs it.
HashType MakeHash(std::span<const std::uint8_t> data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, HashType::kSize> md5{};
  md5_digest(&ctx, md5.size(), md5.data());
  return HashType(md5);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace drovane::utils
