#pragma once

// Pinning a server certificate by the SHA-256 of its DER instead of trusting
// roots.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "component/ca/cert.h"

namespace drovane::ca {

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// Given the peer's certificates in the order the server sent them and the
// server name: null when the pinned certificate is among them (a pinned
// intermediate must also verify the leaf for the server name).
using FingerprintVerifier = std::function<Error(const std::vector<Der>& peer_certificates, std::string_view server_name)>;

// The pin is hex (either case, ":" separators allowed) of 32 bytes. clock may
// be empty (the current time).
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource clock = {});

// SHA-256 of a DER certificate as 64 lower-case hex digits.
std::string CalculateFingerprint(std::span<const std::uint8_t> der);

// "certificate fingerprints do not match"
extern const Error kFingerprintMismatch;

}  // namespace drovane::ca
