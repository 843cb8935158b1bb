#pragma once

// The one base64 coder of the kernel (RFC 4648): the standard and the
// URL-safe alphabet, each padded or not.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::utils {

struct Base64Form {
  bool url = false;    // "-_" in place of "+/"
  bool padded = true;  // the last group is filled up with '='
};

inline constexpr Base64Form kBase64Std{false, true};
inline constexpr Base64Form kBase64RawStd{false, false};
inline constexpr Base64Form kBase64Url{true, true};
inline constexpr Base64Form kBase64RawUrl{true, false};

// How a decode reads its text. By default it is strict: every character is
// of the form's alphabet, padding exactly where the form has it.
struct Base64Reading {
  Base64Form form = kBase64Std;
  // CR and LF anywhere are passed over (line-wrapped text).
  bool skip_newlines = false;
  // Spaces, tabs and line breaks are passed over (PEM bodies).
  bool skip_space = false;
  // Both alphabets are read, also mixed.
  bool both_alphabets = false;
  // The unused low bits of the last group must be zero, so that only the
  // canonical text of the bytes reads.
  bool canonical = false;
  // More decoded bytes than this fail before anything is decoded.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Form form = kBase64Std);
std::string Base64Encode(std::string_view bytes, Base64Form form = kBase64Std);

// Errors read "illegal base64 data at input byte N" (N counts from 0 in the
// text as given), or "base64 data longer than N bytes" past max_bytes.
Result<std::string> Base64Decode(std::string_view text, const Base64Reading& how);
inline Result<std::string> Base64Decode(std::string_view text, Base64Form form = kBase64Std) {
  return Base64Decode(text, Base64Reading{.form = form});
}
// The same into out; on failure out keeps the bytes of the whole groups of
// four before the fault.
Error Base64DecodeInto(std::string_view text, const Base64Reading& how, std::string& out);
Result<std::vector<std::uint8_t>> Base64DecodeBytes(std::string_view text, const Base64Reading& how);

}  // namespace drovane::utils
