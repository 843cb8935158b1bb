#pragma once

// Paths the build hands a test (the core binary, test data) are relative to
// the test's own executable: a compile that named the checkout's folder would
// differ in every clone, and no other clone could reuse its cached object.

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvento::testing {

inline std::string BuildPath(std::string_view relative) {
  static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (dir / relative).lexically_normal().string();
}

}  // namespace kalvento::testing
