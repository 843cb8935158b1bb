#pragma once

#include <utility>

namespace drovane::utils {

namespace detail {
// Logs the fatal message "operation failed" and ends the process.
[[noreturn]] void OperationFailed() noexcept;
}  // namespace detail

// Start-up self-checks only: the value when ok, else the process stops.
template <typename T>
T MustOK(T value, bool ok) {
  if (!ok) detail::OperationFailed();
  return value;
}

}  // namespace drovane::utils
