#include "component/ca/pem.h"

#include <array>

#include <fmt/format.h>

namespace drovane::ca::pem {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The line starting at pos (without its end) and the position after it.
std::pair<std::string_view, std::size_t> Line(std::string_view text, std::size_t pos) {
  auto nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, nl - pos), nl + 1};
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Decodes one block whose BEGIN line starts at pos; nullopt when malformed.
std::optional<Block> DecodeAt(std::string_view text, std::size_t pos, std::size_t* next) {
  auto [begin_line, after] = Line(text, pos);
  begin_line = TrimRight(begin_line);
  if (begin_line.size() < kBegin.size() + kDashes.size() || !begin_line.ends_with(kDashes)) return std::nullopt;
  Block b;
  b.Type = std::string(begin_line.substr(kBegin.size(), begin_line.size() - kBegin.size() - kDashes.size()));
  std::size_t p = after;
  // Optional "Key: Value" headers, ended by the first line without a colon;
  // one blank line after them belongs to them.
  bool had_headers = false;
  while (p < text.size()) {
    auto [line, nx] = Line(text, p);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || TrimRight(line).starts_with(kEnd)) break;
    b.Headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    had_headers = true;
    p = nx;
  }
  if (had_headers && p < text.size()) {
    auto [line, nx] = Line(text, p);
    if (Trim(line).empty()) p = nx;
  }
  std::string end_line = std::string(kEnd) + b.Type + std::string(kDashes);
  std::string body;
  while (p < text.size()) {
    auto [line, nx] = Line(text, p);
    auto t = Trim(line);
    if (t == end_line) {
      auto bytes = utils::Base64DecodeBytes(body, kBodyReading);
      if (!bytes) return std::nullopt;
      b.Bytes = std::move(*bytes);
      *next = nx;
      return b;
    }
    if (t.starts_with(kDashes)) return std::nullopt;
    body.append(t);
    p = nx;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Block> DecodeAll(std::string_view text, bool* saw_begin) {
  std::vector<Block> out;
  if (saw_begin) *saw_begin = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto at = text.find(kBegin, pos);
    if (at == std::string_view::npos) break;
    // A BEGIN line counts only at the start of a line.
    if (at != 0 && text[at - 1] != '\n') {
      pos = at + kBegin.size();
      continue;
    }
    if (saw_begin) *saw_begin = true;
    std::size_t next = 0;
    if (auto b = DecodeAt(text, at, &next)) {
      out.push_back(std::move(*b));
      pos = next;
    } else {
      pos = at + kBegin.size();
    }
  }
  return out;
}

std::string Encode(std::string_view type, std::span<const std::uint8_t> bytes) {
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  auto b64 = utils::Base64Encode(bytes);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out.append(fmt::format("-----END {}-----\n", type));
  return out;
}

}  // namespace drovane::ca::pem
