#pragma once

// The padding scheme of AnyTLS: how large a client makes the records it
// sends first, so that their sizes say nothing of what they carry. Also the
// key/value text that the scheme and the session settings are written in.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic/shared_ptr.h"

namespace drovane::transport::anytls {

// Lines of key "=" value joined by line feeds; line order is unspecified.
using StringMap = std::map<std::string, std::string, std::less<>>;
std::string ToBytes(const StringMap& m);
// Splits at every line feed and each line at its first "="; a line without
// one is dropped, a later key wins, nothing is trimmed.
StringMap StringMapFromBytes(std::string_view text);

// A record size list entry that ends the list once no payload is left.
inline constexpr int kCheckMark = -1;

// The largest record size a scheme may ask for: a padding frame's body is a
// 16-bit length.
inline constexpr std::int64_t kMaxRecordSize = 65535;
// The largest padding of the authentication record: it is built in one
// 16,384-byte buffer after the 32-byte key and the 2-byte length.
inline constexpr std::int64_t kMaxAuthPadding = 16350;

// The scheme both ends start from (137 bytes).
extern const std::string_view kDefaultPaddingScheme;

// A parsed scheme; never changed once built.
class PaddingFactory {
 public:
  // Null for an invalid scheme: empty, without an integer "stop", or asking
  // for a size beyond what a frame or the authentication record can hold
  // (a check mark first in packet 0 included).
  static std::shared_ptr<const PaddingFactory> New(std::string raw);

  // The record sizes for write number pkt (0 is the authentication record),
  // fresh random draws each call; kCheckMark for a check mark.
  std::vector<int> GenerateRecordPayloadSizes(std::uint32_t pkt) const;

  const std::string& RawScheme() const noexcept { return raw_; }
  std::uint32_t Stop() const noexcept { return stop_; }
  // The lower-case hexadecimal MD5 of RawScheme.
  const std::string& Md5() const noexcept { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  std::string md5_;
  std::uint32_t stop_ = 0;
};

using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;
// The current factory of a client or a server listener, read by all their
// sessions and replaced whole.
using PaddingSlot = atomic::SharedPtr<const PaddingFactory>;

PaddingFactoryPtr DefaultPaddingFactory();
// Installs raw into slot; false (slot unchanged) for an invalid scheme.
bool UpdatePaddingScheme(std::string raw, PaddingSlot& slot);

// A decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> ParseDecimal(std::string_view s);

// The lower-case hexadecimal MD5 of bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace drovane::transport::anytls
