/*
 * Turns an event name and its fields into a single line of text and hands it to the app's logger.
 * Keys are checked against a fixed list and values against a form that depends on key and type, so
 * no text with blanks or line breaks enters the line. A field that fails is left out silently,
 * while a bad event name is replaced by a placeholder.
 */
#include "features/kalvento/logging/diagnostic_events.h"


#include "common/app_logger.h"

namespace kalvento {

namespace {

// Bool is not counted as an integer, which keeps true and false out of os_error.
bool IsInteger(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

bool IsNumberOrBool(const QVariant& v) {
  return IsInteger(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float ||
         v.typeId() == QMetaType::Bool;
}

}  // namespace

// A new field must be added here, or the formatter skips it without notice.
const QStringList& kalventoDiagnosticFieldKeys() {
  static const QStringList keys = {"method",   "path",      "request_id", "status",      "code",
                                   "trace_id", "stage",     "trigger",    "attempt",     "total",
                                   "source",   "freshness", "cache_state", "restored",   "will_retry",
                                   "duration_ms", "warning_code", "error_type", "os_error"};
  return keys;
}

// Refuses the whole text rather than cleaning it: "a b" gives nullopt, not "ab". Accepted lengths
// are 1 to 96.
std::optional<QString> _safeToken(const QString& text) {
  // [A-Za-z0-9_.:-]+, checked by hand: every event's every field passes here.
  if (text.isEmpty() || text.size() > 96) return std::nullopt;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '.' || u == ':' || u == '-';
    if (!ok) return std::nullopt;
  }
  return text;
}

namespace {

// ^/api/client/v1/[a-z0-9/_-]+$
bool IsApiPath(const QString& text) {
  static const QString prefix = QStringLiteral("/api/client/v1/");
  // The prefix alone is refused; something must follow it. "/api/client/v1/items/7" passes, but
  // "/api/client/v1/items?id=7" fails on the question mark.
  if (text.size() <= prefix.size() || !text.startsWith(prefix)) return false;
  for (qsizetype i = prefix.size(); i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '/' || u == '_' || u == '-')) return false;
  }
  return true;
}

// ^[A-Z]+$
bool IsMethod(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c.unicode() < 'A' || c.unicode() > 'Z') return false;
  return true;
}

}  // namespace

std::optional<QString> _safeFieldValue(const QString& key, const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  // Must come before the general number branch: os_error takes integers only, so a double or the
  // text "5" is dropped.
  if (key == QLatin1String("os_error")) {
    if (!IsInteger(value)) return std::nullopt;
    return QString::number(value.toLongLong());
  }
  if (IsNumberOrBool(value)) {
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (IsInteger(value)) return value.toString();
    // The default format keeps six significant digits: 1234567.0 prints as 1.23457e+06.
    return QString::number(value.toDouble());
  }
  const QString text = value.toString();
  // Path and method have their own checks, without the 96-character limit of _safeToken.
  if (key == QLatin1String("path")) return IsApiPath(text) ? std::optional(text) : std::nullopt;
  if (key == QLatin1String("method")) return IsMethod(text) ? std::optional(text) : std::nullopt;
  return _safeToken(text);
}

// Fields appear in the iteration order of the map. Event "api_ok" with status 200 and an unlisted
// key "user" gives "[KALVENTO] event=api_ok status=200".
QString formatKalventoDiagnosticEvent(const QString& event, const DiagnosticFields& fields) {
  // One text grown in place: every service request logs two of these.
  QString line;
  line.reserve(160);
  line += QLatin1String("[KALVENTO] event=");
  line += _safeToken(event).value_or(QStringLiteral("unknown_event"));
  for (const auto& [key, value] : fields) {
    if (!kalventoDiagnosticFieldKeys().contains(key)) continue;
    const std::optional<QString> safe = _safeFieldValue(key, value);
    if (!safe) continue;
    line += QLatin1Char(' ');
    line += key;
    line += QLatin1Char('=');
    line += *safe;
  }
  return line;
}

void logKalventoDiagnosticEvent(const QString& event, const DiagnosticFields& fields, LogLevel level) {
  commonPrint().log(formatKalventoDiagnosticEvent(event, fields), level);
}

// The prefix counts toward the token limit, so a name longer than 92 characters is logged as
// unknown_event. Only the exact name "error" raises the level to warning.
void logKalventoApiEvent(const QString& name, const DiagnosticFields& fields) {
  logKalventoDiagnosticEvent(QStringLiteral("api_") + name, fields,
                             name == QLatin1String("error") ? LogLevel::warning : LogLevel::info);
}

}  // namespace kalvento
