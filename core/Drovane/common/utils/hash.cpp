#include "common/utils/hash.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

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

HashType MakeHash(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, HashType::kSize> md5{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md5.data(), &len, EVP_md5(), nullptr) != 1 || len != md5.size()) {
    // Without MD5 no data-file name or change check can work.
    std::fputs("md5 digest unavailable\n", stderr);
    std::abort();
  }
  return HashType(md5);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace drovane::utils
