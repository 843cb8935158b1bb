#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace kalvento {

// Writes the core's configuration as YAML: maps in their order, texts always
// quoted (double quotes with every non-printable escaped) or, when they span
// lines and read back exactly, as literal blocks; keys bare only when plain
// YAML reads them back as the same text. Ends with a line feed.
class Yaml {
 public:
  static QString encode(const nlohmann::ordered_json& value);
};

// The key needs quotes to read back as this text.
bool yamlKeyNeedsQuotes(const QString& key);
// A double-quoted YAML scalar.
QString yamlDoubleQuoted(const QString& text);

}  // namespace kalvento
