#pragma once

#include <QString>
#include <stdexcept>

namespace kalvento {

// The app's failures: an upper-case code that screens map to a message, and a
// text for logs. Everything the app throws on purpose is one of these.
class AppError : public std::runtime_error {
 public:
  AppError(QString code, const QString& message);
  const QString& code() const { return code_; }
  QString message() const { return QString::fromUtf8(what()); }

 private:
  QString code_;
};

// An argument the operation refuses (a clock that moved backwards, an id that
// is not decimal).
class ArgumentError : public AppError {
 public:
  explicit ArgumentError(const QString& message) : AppError(QStringLiteral("INVALID_ARGUMENT"), message) {}
};

// A file operation that failed; the message carries the system's reason.
class FileError : public AppError {
 public:
  FileError(QString code, const QString& message) : AppError(std::move(code), message) {}
};

}  // namespace kalvento
