/*
 * Gives the tests of this namespace their task helpers by re-exporting them from
 * kalvento::testing, and adds conversions between strings and byte spans.
 */
#pragma once

// Helpers shared by this package's tests.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "testing/task.h"

namespace drovane::net::deadline::testing {

using namespace std::chrono_literals;

using kalvento::testing::Await;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::Ready;
using kalvento::testing::RunOn;
using kalvento::testing::StillPending;

// A view, not a copy: s must outlive it and must not reallocate meanwhile.
inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies by length, so zero bytes inside b survive.
inline std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace drovane::net::deadline::testing
