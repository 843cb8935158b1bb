/*
 * Converts between bytes and hexadecimal text; HexDecode sizes a vector and leaves all checking to
 * HexDecodeInto.
 */
#include "common/utils/hex.h"

namespace drovane::utils {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Returns an int so that -1 can mark a character that is no digit.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalid_byte(char c) {
  // Without the cast, a byte above 0x7f would print as a negative number where char is signed.
  return Error::New(fmt::format("invalid hexadecimal byte: {:#04x}", static_cast<unsigned char>(c)));
}
}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Status HexDecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t n = text.size() / 2;
  // Checked before any write; a longer out is accepted and its tail left untouched.
  if (out.size() < n) return Fail(Error::New("hexadecimal output too short"));
  // Pairs first, so a bad digit is reported before an odd length, as a
  // streaming decoder would.
  for (std::size_t i = 0; i < n; ++i) {
    int hi = digit_value(text[2 * i]);
    if (hi < 0) return Fail(invalid_byte(text[2 * i]));
    int lo = digit_value(text[2 * i + 1]);
    if (lo < 0) return Fail(invalid_byte(text[2 * i + 1]));
    // Written as each pair is read, so a later failure leaves earlier bytes in out: "12zz" stores
    // 0x12 and then fails.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    // "12g" is reported as a bad digit, "123" as an odd length.
    if (digit_value(text.back()) < 0) return Fail(invalid_byte(text.back()));
    return Fail(Error::New("odd length hexadecimal string"));
  }
  return {};
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto st = HexDecodeInto(text, out); !st) return Fail(st.error());
  return out;
}

}  // namespace drovane::utils
