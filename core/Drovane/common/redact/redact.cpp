#include "common/redact/redact.h"

#include <array>
#include <cctype>

namespace drovane::redact {

namespace {

constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kToken = "<TOKEN>";
// Path segments after which subscription services put the user's token.
constexpr std::array<std::string_view, 4> kTokenPaths = {"/link/", "/subscribe/", "/subscription/", "/kal/0121/"};
constexpr std::size_t kMinToken = 8;

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
}

bool IsTokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Ends a URL inside a text.
bool EndsURL(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool StartsWithFold(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

void AppendPath(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    bool replaced = false;
    for (auto marker : kTokenPaths) {
      if (!StartsWithFold(path, i, marker)) continue;
      std::size_t end = i + marker.size();
      while (end < path.size() && IsTokenChar(path[end])) ++end;
      if (end - (i + marker.size()) < kMinToken) continue;
      out.append(path.substr(i, marker.size()));
      out.append(kToken);
      i = end;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(path[i++]);
  }
}

void AppendQuery(std::string& out, std::string_view query) {
  for (std::size_t i = 0;;) {
    std::size_t amp = query.find('&', i);
    std::string_view piece = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      out.append(piece.substr(0, eq + 1));
      if (eq + 1 < piece.size()) out.append(kRedacted);
    } else if (!piece.empty()) {
      out.append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    i = amp + 1;
  }
}

}  // namespace

std::string URL(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 16);
  std::size_t rest = 0;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::size_t begin = sep + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    out.append(url.substr(0, begin));
    const std::string_view authority = url.substr(begin, end - begin);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = end;
  }
  std::string_view tail = url.substr(rest);
  std::string_view fragment;
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = tail.substr(hash);
    tail = tail.substr(0, hash);
  }
  auto q = tail.find('?');
  AppendPath(out, tail.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back('?');
    AppendQuery(out, tail.substr(q + 1));
  }
  out.append(fragment);
  return out;
}

std::string URLsIn(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  while (sep != std::string_view::npos) {
    // The scheme: a letter, then letters, digits, "+", "." or "-".
    std::size_t start = sep;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    std::size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    if (start == sep) {
      // "://" without a scheme: not a URL.
      sep = text.find("://", sep + 3);
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out.append(URL(text.substr(start, end - start)));
    copied = end;
    sep = text.find("://", end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace drovane::redact
