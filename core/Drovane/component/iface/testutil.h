#pragma once

// Helpers shared by this package's tests.

#include <string_view>

#include "common/netip/netip.h"

namespace drovane::iface::testing {

inline netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }
inline netip::Addr A(std::string_view s) { return netip::Addr::MustParse(s); }

}  // namespace drovane::iface::testing
