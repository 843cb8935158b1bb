#include "common/redaction.h"

#include <QRegularExpression>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kalvento {

namespace {

struct RedactionRule {
  QRegularExpression re;
  QString replacement;  // \1 stands for the first group
  // Every match holds one of each list, compared without case (kept here
  // case-folded): a text lacking every sign of one list cannot match, and
  // its scan is skipped. None: always scan.
  std::vector<std::vector<std::string>> signs;
};

constexpr auto kRedactNoCase = QRegularExpression::CaseInsensitiveOption;
constexpr auto kRedactCase = QRegularExpression::NoPatternOption;

// Key names whose values are secrets. The longer spellings come first so an
// alternation never settles on a prefix.
#define KALVENTO_SECRET_KEYS                                                                                     \
  "current[-_]?password|new[-_]?password|obfs[-_]password|password|passwd|pwd|confirmation|refresh[-_]?token|" \
  "access[-_]?token|id[-_]?token|token|api[-_]?key|apikey|secret|signature|verification[-_]?code|"             \
  "private[-_]?key|private-key|client[-_]?secret|client-secret|pre[-_]shared[-_]key|psk|auth[-_]str|auth|uuid"

// A quoted value with escapes, or an unquoted run.
#define KALVENTO_QUOTED R"("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*')"

RedactionRule Redaction(const char* pattern, QRegularExpression::PatternOptions options, const char* replacement,
                        std::initializer_list<std::initializer_list<const char*>> signs = {}) {
  RedactionRule r{QRegularExpression(QString::fromLatin1(pattern), options), QString::fromLatin1(replacement), {}};
  for (const auto& anyOf : signs) {
    std::vector<std::string>& list = r.signs.emplace_back();
    for (const char* needle : anyOf) list.push_back(QByteArray(needle).toLower().toStdString());
  }
  r.re.optimize();
  return r;
}

const std::vector<RedactionRule>& LogRedactions() {
  static const std::vector<RedactionRule> rules = {
      // Credentials in links of any scheme (https, ss, socks5, trojan, vless,
      // hysteria2, tuic, ...): first, so that the e-mail rule cannot take the
      // host and leave part of the password behind. Share links do not
      // percent-encode their user information: standard Base64 brings "/"
      // and a password may hold "@", so it runs to the last "@" before the
      // query or fragment.
      Redaction(R"(\b([a-z][a-z0-9+.-]{1,24}://)[^\s?#]*@)", kRedactNoCase, "\\1<REDACTED>@", {{"://"}}),
      // Links that are one Base64 payload with no host part in the clear
      // (ss://BASE64#tag, ssr://..., vmess://...) carry the password or id in it.
      Redaction(R"(\b(vmess://|ssr://|ss://)[A-Za-z0-9+/=_-]+)", kRedactNoCase, "\\1<REDACTED>", {{"://"}}),
      Redaction("\\b(" KALVENTO_SECRET_KEYS "|authorization|cookie|set-cookie)\\\\+[\"']\\s*[:=][^\\r\\n]*", kRedactNoCase,
           "\\1=<REDACTED>", {{"\\"}}),
      Redaction(R"(-----BEGIN [^-]+-----.*?-----END [^-]+-----)", kRedactNoCase | QRegularExpression::DotMatchesEverythingOption,
           "<REDACTED_PEM>", {{"-----"}}),
      Redaction(R"(\bBearer\s+[^\s,;]+)", kRedactNoCase, "Bearer <REDACTED>", {{"bearer"}}),
      Redaction("\\b(Authorization|Cookie|Set-Cookie)[\"']?\\s*[:=]\\s*(" KALVENTO_QUOTED "|[^\\r\\n]+)", kRedactNoCase,
           "\\1=<REDACTED>", {{"authorization", "cookie"}}),
      // Every key above holds one of these words.
      Redaction("\\b(" KALVENTO_SECRET_KEYS ")\\b[\"']?\\s*[:=]\\s*(" KALVENTO_QUOTED "|[^\\s,;}]+)", kRedactNoCase,
           "\\1=<REDACTED>",
           {{":", "="}, {"password", "passwd", "pwd", "confirmation", "token", "key", "secret", "signature",
                         "verification", "psk", "auth", "uuid"}}),
      Redaction(R"(([?&])[^#\s]+)", kRedactCase, "\\1<REDACTED>", {{"?", "&"}}),
      Redaction(R"((/(?:link|subscribe|subscription|kal/0121)/)[A-Za-z0-9_-]{8,})", kRedactNoCase, "\\1<TOKEN>", {{"/link/", "/subscri", "/kal/0121/"}}),
      Redaction(R"(\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", kRedactNoCase, "<EMAIL>", {{"@"}}),
      Redaction(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", kRedactCase, "<IP>", {{"."}}),
      Redaction(R"(\b(?:[0-9A-F]{0,4}:){2,7}[0-9A-F]{0,4}\b)", kRedactNoCase, "<IP>", {{":"}}),
      Redaction(R"(\bWi-?Fi SSID\s*:\s*[^,\r\n]+)", kRedactNoCase, "Wi-Fi SSID: <REDACTED>", {{"ssid"}}),
      Redaction(R"([A-Za-z]:\\Users\\[^\\\s]+)", kRedactNoCase, "<HOME>", {{"\\"}}),
      Redaction(R"(/(?:Users|home)/[^/\s]+)", kRedactNoCase, "<HOME>", {{"/users/", "/home/"}}),
  };
  return rules;
}

const std::vector<RedactionRule>& DiagnosticRedactions() {
  static const std::vector<RedactionRule> rules = {
      Redaction(R"(\b[a-z][a-z0-9+.-]{1,24}://[^\s<>"']+)", kRedactNoCase, "<URL>"),
      Redaction(R"(\b(?:private[-_]?key|client[-_]?secret|access[-_]?token|refresh[-_]?token|password)\s*:\s*[|>][-+]?[^\r\n]*(?:\r?\n[ \t]+[^\r\n]*)+)",
           kRedactNoCase, "<REDACTED_BLOCK>"),
      Redaction("\\b(password|passwd|pwd|psk|pre[-_]shared[-_]key|obfs[-_]password|auth[-_]str|private[-_]?key|"
           "client[-_]?secret|access[-_]?token|refresh[-_]?token|id[-_]?token|api[-_]?key|token|secret|"
           "session[-_]?id)[\"']?\\s*[:=]\\s*(" KALVENTO_QUOTED "|[^\\r\\n]+)",
           kRedactNoCase, "\\1=<REDACTED>"),
      Redaction(R"((?:[A-Za-z]:[\\/]|/(?:Users|home|private|tmp|var|Library|Applications)/)[^\r\n"'<>]*)", kRedactCase,
           "<LOCAL_PATH>"),
  };
  return rules;
}

#undef KALVENTO_SECRET_KEYS
#undef KALVENTO_QUOTED

// The text case-folded, as far as the quick tests need it: their signs are
// ASCII, so a character that folds to none stands as 0x80. A search without
// case in Qt folds every position it tries, which cost more than the rest of
// a request's log line. Beside it, which characters and which pairs of
// neighbours it holds (pairs hashed to a few bits: a collision costs only a
// search): a sign is searched for only when all of its pairs are there, and
// most signs of most lines fall out there.
struct FoldedText {
  static unsigned pair(unsigned a, unsigned b) { return (a * 37 + b) & 1023; }

  std::string text;
  uint64_t chars[2] = {};
  uint64_t pairs[16] = {};

  static bool has(const uint64_t* bits, unsigned i) { return bits[i >> 6] >> (i & 63) & 1; }
  static void set(uint64_t* bits, unsigned i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }

  explicit FoldedText(const QString& from) : text(static_cast<size_t>(from.size()), '\x80') {
    const QChar* in = from.constData();
    char* out = text.data();
    unsigned previous = 0x80;
    for (qsizetype i = 0, n = from.size(); i < n; ++i) {
      char16_t u = in[i].unicode();
      if (u >= 0x80) u = static_cast<char16_t>(QChar::toCaseFolded(char32_t(u)));
      unsigned c = 0x80;
      if (u < 0x80) {
        c = u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
        out[i] = static_cast<char>(c);
        set(chars, c);
        if (previous < 0x80) set(pairs, pair(previous, c));
      }
      previous = c;
    }
  }

  bool holds(const std::string& sign) const {
    if (sign.size() == 1) return has(chars, static_cast<unsigned char>(sign[0]));
    for (size_t i = 0; i + 1 < sign.size(); ++i)
      if (!has(pairs, pair(static_cast<unsigned char>(sign[i]), static_cast<unsigned char>(sign[i + 1])))) return false;
    return text.find(sign) != std::string::npos;
  }
};

bool MayMatch(const RedactionRule& r, const FoldedText& folded) {
  return std::all_of(r.signs.cbegin(), r.signs.cend(), [&](const std::vector<std::string>& anyOf) {
    return std::any_of(anyOf.cbegin(), anyOf.cend(), [&](const std::string& sign) { return folded.holds(sign); });
  });
}

QString RedactWith(const std::vector<RedactionRule>& rules, QString text) {
  std::optional<FoldedText> folded(std::in_place, text);
  for (const RedactionRule& r : rules) {
    if (!MayMatch(r, *folded)) continue;
    const QString before = text;
    text.replace(r.re, r.replacement);
    if (text != before) folded.emplace(text);
  }
  return text;
}

}  // namespace

QString redactLogText(const QString& text) { return RedactWith(LogRedactions(), text); }

QString redactDiagnosticText(const QString& text) { return redactLogText(RedactWith(DiagnosticRedactions(), text)); }

}  // namespace kalvento
