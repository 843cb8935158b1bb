/*
 * Turns bytes into base64 text and back, for either alphabet, with or without padding. Encoding
 * works through groups of three bytes, then a tail of one or two. The decoding functions share one
 * template, which appends to the caller's container in a single pass and afterwards checks padding
 * and leftover bits. On a fault it cuts the output back to whole groups, which a caller sees only
 * through the variant that writes into its own string.
 */
#include "common/utils/base64.h"

#include <fmt/format.h>

namespace drovane::utils {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Letters and digits mean the same in both alphabets, so only 62 and 63 depend on the reading; -1
// covers everything else, '=' included.
int base64Value(char c, const Base64Reading& how) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool std_ok = how.both_alphabets || !how.form.url;
  const bool url_ok = how.both_alphabets || how.form.url;
  if ((c == '+' && std_ok) || (c == '-' && url_ok)) return 62;
  if ((c == '/' && std_ok) || (c == '_' && url_ok)) return 63;
  return -1;
}

bool skipped(char c, const Base64Reading& how) {
  if (how.skip_newlines && (c == '\r' || c == '\n')) return true;
  return how.skip_space && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

Error illegalAt(std::size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

template <typename Out>
Error decodeInto(std::string_view text, const Base64Reading& how, Out& out) {
  const std::size_t n = text.size();
  if (how.max_bytes != std::numeric_limits<std::size_t>::max()) {
    std::size_t data = 0;
    for (char c : text)
      if (c != '=' && !skipped(c, how)) ++data;
    // Two leftover characters give one byte and three give two, so 10 characters count as 6 + 1 =
    // 7 bytes. Illegal characters are counted too, so a text over the bound fails for its length
    // before any bad character is looked at.
    if (data / 4 * 3 + (data % 4) * 3 / 4 > how.max_bytes)
      return Error::New(fmt::format("base64 data longer than {} bytes", how.max_bytes));
  }
  out.reserve(std::min(n / 4 * 3 + 3, how.max_bytes));
  std::uint32_t acc = 0;  // the bits not yet given out
  int bits = 0;
  std::size_t quantum = 0;  // characters of the current group of four
  std::size_t group_start = 0, last_data = 0;
  std::size_t whole = 0;  // bytes of the groups before the current one
  // On failure only the bytes of the whole groups before the fault stay.
  auto fault = [&](std::size_t at) {
    out.resize(whole);
    return illegalAt(at);
  };
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (skipped(c, how)) continue;
    if (c == '=') break;
    const int v = base64Value(c, how);
    if (v < 0) return fault(i);
    if (quantum == 0) group_start = i;
    quantum = (quantum + 1) % 4;
    last_data = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
    }
    // The bits left over run 6, 4, 2, 0 through a group. Masking off those already given out
    // leaves only the unused bits in acc at the end, which the canonical check relies on.
    acc &= (1u << bits) - 1;
    if (quantum == 0) whole = out.size();
  }
  // One character carries six bits and cannot make a byte, padded or not: "A" fails at 0, its
  // group's start, and "A===" at 1, the first '='.
  if (quantum == 1) return fault(i == n ? group_start : i);
  if (!how.form.padded) {
    if (i < n) return fault(i);
  } else {
    // Padding completes the last group exactly and ends the text; a group
    // without any is reported at its start.
    const std::size_t need = quantum == 0 ? 0 : 4 - quantum;
    std::size_t pad = 0, j = i;
    for (; j < n && pad < need; ++j) {
      if (skipped(text[j], how)) continue;
      if (text[j] != '=') break;
      ++pad;
    }
    // "AAECAw" fails at 4, where its open group starts; "AAECAw=" fails at 7, where the second '='
    // was due.
    if (pad < need) return fault(pad == 0 ? group_start : j);
    while (j < n && skipped(text[j], how)) ++j;
    if (j < n) return fault(j);
  }
  if (how.canonical && acc != 0) return fault(last_data);
  return {};
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> in, Base64Form form) {
  const char* alphabet = form.url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    // Absent bytes count as zero: "f" is 0x66, which gives the values 25 and 32, hence "Zg".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (form.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

Result<std::string> Base64Decode(std::string_view text, const Base64Reading& how) {
  std::string out;
  if (Error e = decodeInto(text, how, out)) return Fail(e);
  return out;
}

Error Base64DecodeInto(std::string_view text, const Base64Reading& how, std::string& out) {
  // decodeInto appends and takes the size of out as its count of whole groups, so old content
  // would otherwise end up in the result.
  out.clear();
  return decodeInto(text, how, out);
}

Result<std::vector<std::uint8_t>> Base64DecodeBytes(std::string_view text, const Base64Reading& how) {
  std::vector<std::uint8_t> out;
  if (Error e = decodeInto(text, how, out)) return Fail(e);
  return out;
}

}  // namespace drovane::utils
