#pragma once

// YAML texts that ask a reader for more than their size: an alias inside
// the node it names, aliases that multiply ten times per line, and deep
// nesting. Each is a mapping whose "proxies" key holds the hostile part, so
// that a configuration document and a provider body read it alike.

#include <string>
#include <vector>

namespace kalvento::testing {

struct HostileYaml {
  const char* what;
  std::string text;
  const char* reason;  // part of the reader's message
};

// "proxies" holds itself.
inline std::string YamlCycle() { return "proxies: &x [1, *x]"; }

// levels lines of ten aliases each: 10^levels values from a few hundred
// bytes.
inline std::string YamlBomb(int levels = 9) {
  std::string out = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    out += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + prev;
    out += "]\n";
  }
  return out + "proxies: *l" + std::to_string(levels - 1) + "\n";
}

// A flow list nested depth levels deep.
inline std::string YamlNesting(int depth = 10000) {
  return "proxies: " + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
         "\n";
}

inline std::vector<HostileYaml> HostileYamlCases() {
  return {
      {"cycle", YamlCycle(), "alias refers to a node that contains it"},
      {"alias bomb", YamlBomb(), "aliases expand the document beyond"},
      {"deep nesting", YamlNesting(), "document nested deeper than 256 levels"},
  };
}

}  // namespace kalvento::testing
