/*
 * Makes ids and UUIDs, numbers the labels of copies, reads file names and locales out of text,
 * picks a local IP address and trims typed input. The random parts come from Qt's global
 * generator. A download's file name passes through fixed steps: DispositionParams splits the
 * header value, PercentDecoded undoes the encoding of the extended form, and SafeFileName strips
 * the result. Stripping comes last so that an encoded separator such as %2F is removed as well.
 */
#include "common/utils.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>

#include "common/app_error.h"

namespace kalvento {

QString Utils::id() {
  // Qt's wall clock stops at milliseconds; the system clock gives microseconds.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  QString out = QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  auto* rng = QRandomGenerator::global();
  for (int i = 0; i < 8; ++i) out.append(QChar('a' + rng->bounded(26)));
  return out;
}

QString Utils::uuidV4() {
  std::array<quint8, 16> b{};
  auto* rng = QRandomGenerator::global();
  for (auto& x : b) x = static_cast<quint8>(rng->bounded(256));
  // A version-4 UUID fixes six of its 128 bits: the high half of byte 6 is 4, and the top two bits
  // of byte 8 are 10. A random 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  QString out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    out.append(QChar(kHex[b[i] >> 4]));
    out.append(QChar(kHex[b[i] & 0x0F]));
    if (i == 3 || i == 5 || i == 7 || i == 9) out.append(QChar('-'));
  }
  return out;
}

}  // namespace kalvento

namespace kalvento {

namespace {

struct DispositionParam {
  QString name;
  QString value;
};

// Parameters of a header value "type; a=b; c="d;e"" (quoted values may hold ';').
QList<DispositionParam> DispositionParams(const QString& value) {
  QList<DispositionParam> out;
  QStringList pieces;
  QString cur;
  bool quoted = false;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    // A backslash inside quotes takes the next character with it, so an escaped quote doesn't end
    // the quoted part and a later ';' doesn't split there.
    if (quoted && c == QLatin1Char('\\') && i + 1 < value.size()) {
      cur += c;
      cur += value[++i];
      continue;
    }
    if (c == QLatin1Char('"')) quoted = !quoted;
    if (c == QLatin1Char(';') && !quoted) {
      pieces.append(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  pieces.append(cur);
  // Piece 0 is the type, such as attachment, and is skipped; pieces without '=' are dropped too.
  for (qsizetype i = 1; i < pieces.size(); ++i) {
    const qsizetype eq = pieces[i].indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    QString v = pieces[i].mid(eq + 1).trimmed();
    if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"'))) {
      v = v.mid(1, v.size() - 2);
      v.replace(QStringLiteral("\\\""), QStringLiteral("\"")).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    }
    out.append({pieces[i].left(eq).trimmed().toLower(), v});
  }
  return out;
}

QString PercentDecoded(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') continue;
    // Each '%' needs two hex digits after it, so "%2" at the end and "%zz" both throw.
    if (i + 2 >= bytes.size() || !isxdigit(static_cast<unsigned char>(bytes[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(bytes[i + 2]))) {
      throw ArgumentError(QStringLiteral("invalid percent-encoding in file name: ") + text);
    }
  }
  return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

std::optional<QString> SafeFileName(QString name) {
  QString out;
  for (const QChar c : name) {
    // Characters are removed, not replaced, so "../" turns into ".." here; that is why the dot
    // names are checked after the loop.
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) continue;
    out += c;
  }
  out = out.trimmed();
  if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) return std::nullopt;
  return out;
}

}  // namespace

QString Utils::getOverwriteLabel(const QString& label) {
  static const QRegularExpression counter(QStringLiteral("\\((\\d+)\\)$"));
  const QRegularExpressionMatch m = counter.match(label);
  if (!m.hasMatch()) return label + QStringLiteral("(1)");
  // Any number of digits: count in decimal text.
  QString digits = m.captured(1);
  // Adds one from the right as on paper: trailing nines turn to zero and the digit before them
  // goes up, so 0009 gives 0010. When all are nines, 99 becomes 00 and gets a 1 in front.
  qsizetype i = digits.size() - 1;
  while (i >= 0 && digits[i] == QLatin1Char('9')) digits[i--] = QLatin1Char('0');
  if (i < 0) {
    digits.prepend(QLatin1Char('1'));
  } else {
    digits[i] = QChar(digits[i].unicode() + 1);
  }
  return label.left(m.capturedStart(0)) + QLatin1Char('(') + digits + QLatin1Char(')');
}

std::optional<QString> Utils::getFileNameForDisposition(const std::optional<QString>& disposition) {
  if (!disposition) return std::nullopt;
  const QList<DispositionParam> params = DispositionParams(*disposition);
  for (const DispositionParam& p : params) {
    if (p.name != QLatin1String("filename*")) continue;
    // The extended form is charset''name; the name is decoded as UTF-8 whatever the charset says.
    // A value without '' is passed over, which leaves the plain filename below its turn.
    const QStringList parts = p.value.split(QStringLiteral("''"));
    if (parts.size() >= 2) return SafeFileName(PercentDecoded(parts[1]));
  }
  for (const DispositionParam& p : params) {
    if (p.name == QLatin1String("filename")) return SafeFileName(p.value);
  }
  return std::nullopt;
}

std::optional<LocaleParts> Utils::getLocaleForString(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QStringList parts = text->split(QLatin1Char('_'));
  switch (parts.size()) {
    case 1: return LocaleParts{parts[0], std::nullopt, std::nullopt};
    case 2: return LocaleParts{parts[0], std::nullopt, parts[1]};
    case 3: return LocaleParts{parts[0], parts[1], parts[2]};
    default: return std::nullopt;
  }
}

QString Utils::getLocalIpAddress() {
  struct Candidate {
    bool wifi;
    bool v4;
    QList<QHostAddress> addresses;
  };
  QList<Candidate> list;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    QList<QHostAddress> addresses;
    for (const QNetworkAddressEntry& e : iface.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.isLoopback() || a.isLinkLocal()) continue;
      addresses.append(a);
    }
    const QString n = iface.name().toLower();
    const bool wifi = n.contains(QLatin1String("wlan")) || n.contains(QLatin1String("wi-fi")) ||
                      n == QLatin1String("en0") || n == QLatin1String("eth0");
    bool v4 = false;
    for (const QHostAddress& a : addresses) v4 = v4 || a.protocol() == QAbstractSocket::IPv4Protocol;
    list.append({wifi, v4, addresses});
  }
  // Interfaces that look like Wi-Fi come first even without IPv4; among equals one with IPv4 wins,
  // and the stable sort leaves ties in the order the system listed them.
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.wifi != b.wifi) return a.wifi;
    return a.v4 && !b.v4;
  });
  for (Candidate& c : list) {
    // An interface that had only loopback or link-local addresses has none left, so even a wlan
    // entry gives way to the next candidate.
    if (c.addresses.isEmpty()) continue;
    std::stable_sort(c.addresses.begin(), c.addresses.end(), [](const QHostAddress& a, const QHostAddress& b) {
      return a.protocol() == QAbstractSocket::IPv4Protocol && b.protocol() != QAbstractSocket::IPv4Protocol;
    });
    return c.addresses.first().toString();
  }
  return QString();
}

QString Utils::diagnosticBundleFile(const QDate& today) {
  return QStringLiteral("Tellurio_diagnostic_") + today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".zip");
}

QString TextInputLimits::limit(const QString& text, int n) { return text.left(n); }

QString TextInputLimits::digitsOnly(const QString& text, int n) {
  QString out;
  for (const QChar c : text) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out += c;
  }
  // The digits are picked out before the cut, so other characters don't use up the limit.
  return out.left(n);
}

}  // namespace kalvento
