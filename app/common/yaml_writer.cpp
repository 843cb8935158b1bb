#include "common/yaml_writer.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

namespace kalvento {

namespace {

bool Printable(char32_t c) {
  // YAML's printable set, less the line breaks and the byte-order mark.
  if (c == 0x09) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c == 0x85) return false;
  if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

bool AllPrintable(const QString& text, bool allowLineFeed) {
  for (char32_t c : text.toUcs4()) {
    if (c == '\n' && allowLineFeed) continue;
    if (!Printable(c)) return false;
  }
  return true;
}

// UTF-8 to text, keeping a byte-order mark at the start as a character.
QString TextOf(const std::string& bytes) {
  QStringDecoder decode(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
  return decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// Keys that plain YAML reads back as themselves for certain: a letter, then
// letters, digits and "_-./", and no reserved word. Anything else takes the
// full check.
bool PlainKeyFast(const std::string& key) {
  if (key.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(key[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char ch : key) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  // Every reserved word is four or five letters long.
  if (key.size() != 4 && key.size() != 5) return true;
  static const char* const reserved[] = {"true", "false", "null", "True", "False", "TRUE", "FALSE", "Null", "NULL"};
  for (const char* r : reserved) {
    if (key == r) return false;
  }
  return true;
}

// Printable ASCII with nothing to escape: written between quotes as it is.
bool QuotableAsIs(const std::string& text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void Key(QString& out, const std::string& key) {
  if (PlainKeyFast(key)) {
    out += QLatin1String(key.data(), static_cast<qsizetype>(key.size()));
    return;
  }
  const QString text = TextOf(key);
  out += yamlKeyNeedsQuotes(text) ? yamlDoubleQuoted(text) : text;
}

void NewLine(QString& out, int indent) {
  out += QLatin1Char('\n');
  // In place: a string of blanks for each of a large profile's lines was
  // an allocation each.
  out.resize(out.size() + indent, QLatin1Char(' '));
}

std::optional<QStringList> LiteralBlock(const QString& text) {
  if (!text.contains(QLatin1Char('\n'))) return std::nullopt;
  if (!AllPrintable(text, true)) return std::nullopt;
  if (text.startsWith(QLatin1Char(' ')) || text.startsWith(QLatin1Char('\t')) || text.startsWith(QLatin1Char('\n'))) {
    return std::nullopt;
  }
  if (text.endsWith(QStringLiteral("\n\n"))) return std::nullopt;
  const bool clip = text.endsWith(QLatin1Char('\n'));
  QStringList body = (clip ? text.chopped(1) : text).split(QLatin1Char('\n'));
  // Lines of blanks only would be read as empty lines.
  for (const QString& l : body) {
    if (!l.isEmpty() && l.trimmed().isEmpty()) return std::nullopt;
  }
  // The last content line must not be empty, or clipping would drop it.
  if (body.back().isEmpty()) return std::nullopt;
  QStringList out = {clip ? QStringLiteral("|") : QStringLiteral("|-")};
  out += body;
  return out;
}

// Writes the value's lines: the first where the output stands (after the
// caller's "key: " or "- "), every further one on a line of its own indented
// by indent; empty lines of a literal block stay empty.
void Write(QString& out, const nlohmann::ordered_json& v, int indent, bool top) {
  if (v.is_object()) {
    if (v.empty()) {
      out += QStringLiteral("{}");
      return;
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) NewLine(out, indent);
      first = false;
      Key(out, it.key());
      const nlohmann::ordered_json& value = it.value();
      if ((value.is_object() || value.is_array()) && !value.empty()) {
        out += QLatin1Char(':');
        NewLine(out, indent + 2);
      } else {
        out += QStringLiteral(": ");
      }
      Write(out, value, indent + 2, false);
    }
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += QStringLiteral("[]");
      return;
    }
    // A line's tens of thousands of proxies: written in pieces on several
    // threads (this one among them), joined as one writing would have put
    // them.
    constexpr std::size_t kPiece = 2048;
    if (v.size() >= 2 * kPiece) {
      std::vector<QString> pieces((v.size() + kPiece - 1) / kPiece);
      std::vector<std::size_t> order(pieces.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      QtConcurrent::blockingMap(order, [&](std::size_t k) {
        for (std::size_t i = k * kPiece; i < std::min(v.size(), (k + 1) * kPiece); ++i) {
          if (i != k * kPiece) NewLine(pieces[k], indent);
          pieces[k] += QStringLiteral("- ");
          Write(pieces[k], v[i], indent + 2, false);
        }
      });
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k != 0) NewLine(out, indent);
        out += pieces[k];
        pieces[k] = QString();
      }
      return;
    }
    bool first = true;
    for (const auto& item : v) {
      if (!first) NewLine(out, indent);
      first = false;
      out += QStringLiteral("- ");
      Write(out, item, indent + 2, false);
    }
    return;
  }
  if (v.is_string()) {
    const std::string& bytes = v.get_ref<const std::string&>();
    if (QuotableAsIs(bytes)) {
      out += QLatin1Char('"');
      out += QLatin1String(bytes.data(), static_cast<qsizetype>(bytes.size()));
      out += QLatin1Char('"');
      return;
    }
    const QString text = TextOf(bytes);
    if (!top) {
      if (auto block = LiteralBlock(text)) {
        out += block->first();
        for (qsizetype i = 1; i < block->size(); ++i) {
          if (block->at(i).isEmpty()) {
            out += QLatin1Char('\n');
          } else {
            NewLine(out, indent);
            out += block->at(i);
          }
        }
        return;
      }
    }
    out += yamlDoubleQuoted(text);
    return;
  }
  if (v.is_boolean()) {
    out += v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return;
  }
  if (v.is_null()) {
    out += QStringLiteral("null");
    return;
  }
  // Integers (a line's ports, tens of thousands) as the JSON writer puts
  // them, without a writer and a string made for each.
  if (v.is_number_integer()) {
    char digits[24];
    const auto end = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr
                                            : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr;
    out += QLatin1String(digits, static_cast<qsizetype>(end - digits));
    return;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) {
      out += QStringLiteral(".nan");
      return;
    }
    if (std::isinf(d)) {
      out += d > 0 ? QStringLiteral(".inf") : QStringLiteral("-.inf");
      return;
    }
  }
  out += QString::fromStdString(v.dump());
}

}  // namespace

QString yamlDoubleQuoted(const QString& text) {
  QString out = QStringLiteral("\"");
  for (char32_t c : text.toUcs4()) {
    switch (c) {
      case '\\': out += QStringLiteral("\\\\"); continue;
      case '"': out += QStringLiteral("\\\""); continue;
      case 0x00: out += QStringLiteral("\\0"); continue;
      case 0x07: out += QStringLiteral("\\a"); continue;
      case 0x08: out += QStringLiteral("\\b"); continue;
      case 0x09: out += QStringLiteral("\\t"); continue;
      case 0x0A: out += QStringLiteral("\\n"); continue;
      case 0x0B: out += QStringLiteral("\\v"); continue;
      case 0x0C: out += QStringLiteral("\\f"); continue;
      case 0x0D: out += QStringLiteral("\\r"); continue;
      case 0x1B: out += QStringLiteral("\\e"); continue;
      default: break;
    }
    if (c != 0x09 && !Printable(c)) {
      if (c <= 0xFF) {
        out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
      } else if (c <= 0xFFFF) {
        out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
      } else {
        out += QStringLiteral("\\U%1").arg(static_cast<uint>(c), 8, 16, QLatin1Char('0'));
      }
      continue;
    }
    out += QString::fromUcs4(&c, 1);
  }
  out += QLatin1Char('"');
  return out;
}

bool yamlKeyNeedsQuotes(const QString& key) {
  if (key.isEmpty()) return true;
  static const QStringList reserved = {"true", "false", "null", "~", "?", ":", "-", "True", "False", "TRUE", "FALSE",
                                       "Null", "NULL", "<<"};
  if (reserved.contains(key)) return true;
  if (!AllPrintable(key, false) || key.contains(QLatin1Char('\t'))) return true;
  if (key.front().isSpace() || key.back().isSpace()) return true;
  // Characters that start something else than a plain scalar.
  static const QString indicators = QStringLiteral("{}[]>,&*#|%@!'\"`?:-");
  if (indicators.contains(key.front())) return true;
  static const QRegularExpression number(QStringLiteral(R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)"));
  static const QRegularExpression special(QStringLiteral(R"(^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$|^0[xo][0-9a-fA-F]+$)"));
  if (number.match(key).hasMatch() || special.match(key).hasMatch()) return true;
  if (key.endsWith(QLatin1Char(':'))) return true;
  if (key.contains(QStringLiteral(": ")) || key.contains(QStringLiteral(" #"))) return true;
  return false;
}

QString Yaml::encode(const nlohmann::ordered_json& value) {
  QString out;
  Write(out, value, 0, true);
  out += QLatin1Char('\n');
  return out;
}

}  // namespace kalvento
