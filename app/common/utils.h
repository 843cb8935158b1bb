#pragma once

#include <QString>

namespace kalvento {

// Text identifiers for keys that are never row ids: core request ids,
// temporary file names, component keys, status messages.
class Utils {
 public:
  // Microseconds since the epoch in decimal, then eight random letters a to z.
  static QString id();
  // A random version-4 UUID, lower-case 8-4-4-4-12.
  static QString uuidV4();
};

}  // namespace kalvento
