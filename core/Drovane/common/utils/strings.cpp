#include "common/utils/strings.h"

#include <utility>
#include <vector>

#include "common/utils/must.h"
#include "log/log.h"

namespace drovane::utils {

namespace {

bool is_cont(unsigned char c) noexcept { return (c & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (bad lead, short tail, overlong form, surrogate, past U+10FFFF).
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && is_cont(at(i + 1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3) return 0;
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    unsigned char c1 = at(i + 1);
    return c1 >= lo && c1 <= hi && is_cont(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4) return 0;
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    unsigned char c1 = at(i + 1);
    return c1 >= lo && c1 <= hi && is_cont(at(i + 2)) && is_cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string Reverse(std::string_view text) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  // (offset, length) of each code point; length 0 stands for one bad byte.
  std::vector<std::pair<std::size_t, std::size_t>> points;
  points.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    points.emplace_back(i, n);
    i += n == 0 ? 1 : n;
  }
  std::string out;
  out.reserve(text.size());
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (it->second == 0)
      out.append(kReplacement);
    else
      out.append(text.substr(it->first, it->second));
  }
  return out;
}

namespace detail {
void OperationFailed() noexcept { log::Fatalln("operation failed"); }
}  // namespace detail

}  // namespace drovane::utils
