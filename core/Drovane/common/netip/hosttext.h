#pragma once

#include <string_view>

namespace drovane::netip {

// True when host holds no control byte, space or DEL (no byte up to 0x20,
// none equal to 0x7f). A name with one names no host, and written into a
// request line or header it would end the line or the request there.
constexpr bool HostTextAllowed(std::string_view host) noexcept {
  for (const char ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace drovane::netip
