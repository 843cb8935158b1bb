#pragma once

#include <chrono>
#include <string>

namespace drovane::ntp {

// A duration in the kernel's text form: "0s", "250ms", "1.5µs", "1.5s",
// "2m3.1s", "1h0m0s", with a leading "-" when negative; no trailing zeros
// in the fraction.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace drovane::ntp
