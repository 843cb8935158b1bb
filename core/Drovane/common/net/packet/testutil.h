/*
 * Converts between text and bytes for the packet tests: Bytes only views the caller's text, which
 * must outlive the span, while Text makes a copy.
 */
#pragma once

// Helpers for the packet tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "testing/task.h"

namespace drovane::net::packet::testing {

using kalvento::testing::RunOn;

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace drovane::net::packet::testing
