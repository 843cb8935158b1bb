#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "common/app_error.h"

namespace kalvento {

// An order key or bound that the key generator refuses; the message is one of
// the fixed texts of the generator.
class OrderKeyError : public AppError {
 public:
  explicit OrderKeyError(const std::string& message)
      : AppError(QStringLiteral("INVALID_ORDER_KEY"), QString::fromStdString(message)) {}
};

// Fractional order keys: texts that sort by character code, so an item can be
// placed between two neighbours without touching any other row. Keys already
// stored are compared with new ones, so the format never changes.
class Indexing {
 public:
  // A key strictly between the two bounds; an absent bound is open.
  QString generateKeyBetween(const std::optional<QString>& a, const std::optional<QString>& b) const;
  // n ascending keys starting at "a0".
  QStringList generateNKeysBetween(int n) const;

  // The steps, over plain ASCII texts.
  static int _getIntegerLength(char head);
  static std::string _getIntegerPart(const std::string& key);
  static void _validateOrderKey(const std::string& key);
  static void _validateInteger(const std::string& integer);
  static std::optional<std::string> _incrementInteger(const std::string& integer);
  static std::optional<std::string> _decrementInteger(const std::string& integer);
  static std::string _midpoint(const std::string& a, const std::optional<std::string>& b);
  static std::string keyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b);
};

const Indexing& indexing();

}  // namespace kalvento
