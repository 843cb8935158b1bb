#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::utils {

// An MD5 digest of some content, held by value; all zeros means "no hash known".
class HashType {
 public:
  static constexpr std::size_t kSize = 16;

  HashType() noexcept = default;
  explicit HashType(const std::array<std::uint8_t, kSize>& md5) noexcept : md5_(md5) {}

  bool Equal(const HashType& other) const noexcept { return md5_ == other.md5_; }
  // A fresh copy of the 16 bytes.
  std::vector<std::uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits, first byte first.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Status UnmarshalText(std::string_view text);
  std::vector<std::uint8_t> MarshalBinary() const { return Bytes(); }
  Status UnmarshalBinary(std::span<const std::uint8_t> bytes);
  static constexpr std::size_t Len() noexcept { return kSize; }
  bool IsValid() const noexcept { return md5_ != std::array<std::uint8_t, kSize>{}; }

  const std::array<std::uint8_t, kSize>& md5() const noexcept { return md5_; }

  friend bool operator==(const HashType&, const HashType&) noexcept = default;

 private:
  std::array<std::uint8_t, kSize> md5_{};
};

// The MD5 digest of the bytes.
HashType MakeHash(std::span<const std::uint8_t> data);
HashType MakeHash(std::string_view data);

}  // namespace drovane::utils
