#pragma once

#include <QDate>
#include <QKeySequence>
#include <QString>
#include <optional>

namespace kalvento {

// A locale named by a text such as "zh_Hans_CN".
struct LocaleParts {
  QString language;
  std::optional<QString> script;
  std::optional<QString> country;
  bool operator==(const LocaleParts&) const = default;
};

// Text identifiers for keys that are never row ids: core request ids,
// temporary file names, component keys, status messages; and the small text
// helpers the screens share.
class Utils {
 public:
  // Microseconds since the epoch in decimal, then eight random letters a to z.
  static QString id();
  // A random version-4 UUID, lower-case 8-4-4-4-12.
  static QString uuidV4();

  // The label for a copy: "Home" -> "Home(1)", "Home(9)" -> "Home(10)".
  static QString getOverwriteLabel(const QString& label);
  // The file name a Content-Disposition value names ("filename*" first, then
  // "filename"). The server chooses it, so path separators and control
  // characters are taken out, and a name that is empty, "." or ".." after
  // that gives none. A malformed percent-encoding throws ArgumentError.
  static std::optional<QString> getFileNameForDisposition(const std::optional<QString>& disposition);
  // "en", "zh_CN", "zh_Hans_CN"; none for any other count of parts.
  static std::optional<LocaleParts> getLocaleForString(const std::optional<QString>& text);
  // The preferred local address: Wi-Fi-looking interfaces first, then those
  // with IPv4, IPv4 addresses first; "" when there is none.
  static QString getLocalIpAddress();
  // The shortcut that closes the window: Command+W (Qt's Ctrl is Command on macOS).
  static QKeySequence controlSingleActivator() { return QKeySequence(Qt::CTRL | Qt::Key_W); }
  // "Tellurio_diagnostic_<yyyy-MM-dd>.zip" for the given local date.
  static QString diagnosticBundleFile(const QDate& today = QDate::currentDate());
};

// Input-length limits of the text fields, in characters.
namespace TextInputLimits {
inline constexpr int kUrl = 2048;
inline constexpr int kRuleContent = 1024;
inline constexpr int kSearch = 256;
inline constexpr int kExpectedStatus = 128;
inline constexpr int kName = 64;
inline constexpr int kIntervalDigits = 10;
inline constexpr int kPortDigits = 5;
// What a field with this limit keeps of the typed text.
QString limit(const QString& text, int n);
QString digitsOnly(const QString& text, int n);
}  // namespace TextInputLimits

}  // namespace kalvento
