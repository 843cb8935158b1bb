#pragma once

// Decrypting configuration text that arrives encrypted in the age format
// (armored, X25519 recipients).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::age {

// The armor header line that marks encrypted text.
inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

// An X25519 secret key ("AGE-SECRET-KEY-1...").
class Identity {
 public:
  static Result<Identity> Parse(std::string_view text);
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  // Wipes the secret.
  ~Identity();
  const std::array<std::uint8_t, 32>& Secret() const noexcept { return secret_; }
  // The matching recipient ("age1...").
  std::string Recipient() const;

 private:
  std::array<std::uint8_t, 32> secret_{};
  std::array<std::uint8_t, 32> public_{};
  friend struct IdentityAccess;
};

// The identity text format: one identity per line; empty lines and lines
// starting with "#" are skipped; at least one identity is required.
Result<std::vector<Identity>> ParseIdentities(std::string_view text);

// Data that does not begin with the armor header comes back unchanged.
// Otherwise every text is parsed with ParseIdentities and the armored file
// is decrypted with all of them together.
Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities);

// Decrypts an age file (binary or armored) with the given identities.
Result<std::string> Decrypt(std::string_view file, const std::vector<Identity>& identities);

}  // namespace drovane::age
