/*
 * Cuts share-link text into URL parts and query pairs, writes them back in escaped form, and
 * gathers options in ordered maps. ParseUrl peels the text from the outside in (fragment, scheme,
 * query, authority, path), so a later search does not meet the delimiters of a part already taken.
 * The query stays raw in Url until ParseQuery splits and decodes it. Names and Fields keep state
 * between calls: one counts repeated names, the other collects keys until Build turns them into a
 * Value.
 */
#include "common/convert/link.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace drovane::convert::detail {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Percent-decoding; plus_space reads "+" as a space (query components).
std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must be there: in "%41" i + 2 is 2 and the size is 3, which passes, while "%4"
      // fails the whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class Part { UserPassword, Path, Fragment, QueryComponent };

// Decides by position. A "?" in a path would start the query, so it becomes "%3F", while a
// fragment runs to the end of the text and keeps it. Bytes such as "%" and "#" are escaped in each
// part.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Path: return c == '?';
        case Part::Fragment: return false;
        case Part::QueryComponent: return true;
      }
      return true;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Part part) {
  std::string out;
  for (unsigned char c : s) {
    // Must come before the general test, which would give "%20". A literal plus becomes "%2B", so
    // Unescape with plus_space can tell the two apart.
    if (part == Part::QueryComponent && c == ' ') {
      out.push_back('+');
    } else if (ShouldEscape(c, part)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A raw path or fragment that may be written back as it is.
bool ValidEncoded(std::string_view s, Part part) {
  // These bytes pass even where Escape would encode them, and "%" passes without a look at its
  // digits; ReferenceString also decodes the text and compares, which catches a broken escape.
  static constexpr std::string_view kKept = "!$&'()*+,;=:@[]";
  for (unsigned char c : s) {
    if (kKept.find(static_cast<char>(c)) != std::string_view::npos || c == '%') continue;
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  // The at-sign is allowed since ParseUrl cuts at the last one, so earlier ones land in here.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s)
    if (std::isalnum(c) == 0 && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// Takes the colon along with the digits. Nothing at all and a bare ":" both pass, so "host" and
// "host:" read as having an empty port.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidHostByte(unsigned char c) {
  if (c >= 0x80 || IsUnreserved(c)) return true;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks port and bytes on the escaped text, then decodes. With brackets the port is looked for
// after the last "]", so the inner colons of "[::1]:443" are not taken for it. An empty host
// passes here and is left to the caller.
std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  for (unsigned char c : host)
    if (!ValidHostByte(c)) return std::nullopt;
  return Unescape(host, false);
}

// The scheme before the first ":", or nothing when the text has none that
// is valid (then it is read as a reference).
std::optional<std::size_t> SchemeEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (std::isalpha(c) != 0) continue;
    if ((std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':' && i > 0) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

// Either output may be null. "[::1]:443" gives "::1" and "443"; in "[::1]" the last colon is
// followed by "1]", which is no port, so the whole text is the host and loses its brackets.
void SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h = hp, p;
  const auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = h;
  if (port) *port = p;
}


}  // namespace

// Works pair by pair, so a bad pair clears *ok and is dropped while the others are kept. Empty
// pairs are skipped without clearing it: "a=1&&b" gives ("a", "1") and ("b", "").
Query ParseQuery(std::string_view raw, bool* ok) {
  Query q;
  if (ok) *ok = true;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const auto amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (ok) *ok = false;
      continue;
    }
    std::string_view k = pair, v;
    // The first "=" splits, so "k=a=b" has the value "a=b". Decoding waits until after the split,
    // which keeps "%26" and "%3D" as data.
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) {
      if (ok) *ok = false;
      continue;
    }
    q.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string QueryGet(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return {};
}

std::vector<std::string> QueryAll(const Query& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q)
    if (k == key) out.push_back(v);
  return out;
}

std::string EncodeQuery(const Query& q) {
  // Sorts a copy, so the caller keeps its order, and stably, so repeated keys stay in sequence:
  // b=1, a=2, b=0 becomes "a=2&b=1&b=0".
  Query sorted = q;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += Escape(k, Part::QueryComponent) + "=" + Escape(v, Part::QueryComponent);
  }
  return out;
}

std::string Url::Hostname() const {
  std::string h;
  SplitHostPort(host, &h, nullptr);
  return h;
}

std::string Url::Port() const {
  std::string p;
  SplitHostPort(host, nullptr, &p);
  return p;
}

std::string Url::EscapedUserInfo() const {
  if (!has_user) return {};
  std::string s = Escape(username, Part::UserPassword);
  // The flag tells "user:" from "user", so an empty password still writes its colon. A colon
  // inside the name or password is escaped and cannot be taken for this one.
  if (has_password) s += ":" + Escape(password, Part::UserPassword);
  return s;
}

std::string Url::ReferenceString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user) out += EscapedUserInfo() + "@";
    out += host;
  }
  // The raw path is kept while it still decodes to path, since escaping anew could change its
  // meaning: "/a%2Fb" decodes to "/a/b", which Escape would write with a plain slash. Once path
  // differs, or raw_path holds bytes that need escaping, it is escaped afresh.
  out += ValidEncoded(raw_path, Part::Path) && Unescape(raw_path, false) == path ? raw_path : Escape(path, Part::Path);
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    out += "#";
    out += ValidEncoded(raw_fragment, Part::Fragment) && Unescape(raw_fragment, false) == fragment
               ? raw_fragment
               : Escape(fragment, Part::Fragment);
  }
  return out;
}

std::optional<Url> ParseUrl(std::string_view text, bool reference) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  Url u;
  std::string_view rest = text;
  // The fragment goes first because it may hold "?", "/" or "@", which the searches below would
  // take for delimiters.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.raw_fragment = rest.substr(hash + 1);
    auto frag = Unescape(u.raw_fragment, false);
    if (!frag) return std::nullopt;
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (auto end = SchemeEnd(rest)) {
    u.scheme = ToLower(rest.substr(0, *end));
    rest.remove_prefix(*end + 1);
  } else if (!reference) {
    return std::nullopt;
  }
  // Cut before the authority, so a slash or at-sign in a query value is not found by the searches
  // there.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      authority = rest.substr(0, slash);
      rest.remove_prefix(slash);
    } else {
      rest = {};
    }
    std::string_view hostport = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return std::nullopt;
      u.has_user = true;
      std::string_view name = info;
      if (const auto colon = info.find(':'); colon != std::string_view::npos) {
        name = info.substr(0, colon);
        auto pass = Unescape(info.substr(colon + 1), false);
        if (!pass) return std::nullopt;
        u.has_password = true;
        u.password = std::move(*pass);
      }
      auto user = Unescape(name, false);
      if (!user) return std::nullopt;
      u.username = std::move(*user);
      hostport = authority.substr(at + 1);
    }
    auto host = ParseHost(hostport);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  } else if (u.scheme.empty()) {
    // A reference whose first segment holds a colon would read as a scheme.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  u.raw_path = rest;
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

bool Base64Decode(std::string_view text, utils::Base64Form form, std::string& out) {
  return !utils::Base64DecodeInto(text, utils::Base64Reading{.form = form, .skip_newlines = true}, out);
}

std::optional<std::string> TryDecodeBase64Lower(std::string_view text) {
  std::string out;
  if (Base64Decode(text, utils::kBase64RawStd, out)) return out;
  if (Base64Decode(text, utils::kBase64Std, out)) return out;
  return std::nullopt;
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Gives one piece more than there are separators: "a,,b" has an empty middle piece, and empty text
// gives one empty piece rather than none.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Names::Unique(const std::string& base) {
  // The first use inserts 0 and returns the base unchanged; repeats count up from there, so three
  // uses of "a" give "a", "a-01" and "a-02".
  auto [it, fresh] = last_.try_emplace(base, 0);
  if (fresh) return base;
  return fmt::format("{}-{:02d}", base, ++it->second);
}

// A key set again keeps its place and takes the new value, so callers can write a default first
// and override it later.
Fields& Fields::Set(std::string key, Value v) {
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = std::move(v);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Fields& Fields::StrIf(std::string key, std::string v) {
  if (!v.empty()) Str(std::move(key), std::move(v));
  return *this;
}

Fields& Fields::StrList(std::string key, const std::vector<std::string>& v) {
  structure::List l;
  for (const auto& s : v) l.push_back(Value::String(s));
  return Set(std::move(key), Value::FromList(std::move(l)));
}

bool Fields::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

Value Fields::Build() const { return Value::TextMap(entries_); }

}  // namespace drovane::convert::detail
