#pragma once

#include <string_view>

namespace drovane::constant {

// The kernel's version text, fixed at build time.
inline constexpr std::string_view Version = "1.10.0";

}  // namespace drovane::constant
