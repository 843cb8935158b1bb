#pragma once

// The settings of a REALITY client, from a proxy's reality-opts.

#include <array>
#include <cstdint>

namespace drovane::tls {

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};  // the server's X25519 key
  std::array<std::uint8_t, 8> ShortID{};     // shorter IDs padded with zeros
  bool SupportX25519MLKEM768 = false;
};

// ECH settings (configuration list resolver); defined with ECH support.
struct ECHConfig;

}  // namespace drovane::tls
