#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace drovane::utils {

// A 16-byte RFC 4122 UUID, compared and hashed by its bytes.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical 36-character lower-case form.
  std::string String() const;
  bool IsNil() const noexcept { return bytes == std::array<std::uint8_t, 16>{}; }
  std::uint8_t Version() const noexcept { return bytes[6] >> 4; }

  // Reads the canonical form, 32 bare digits, either of them in braces or
  // behind "urn:uuid:"; digits of either case.
  static std::optional<UUID> Parse(std::string_view text) noexcept;

  friend auto operator<=>(const UUID&, const UUID&) noexcept = default;
};

// A random version-4 UUID from the system's cryptographic source.
UUID NewUUIDV4();
// The name-based version-5 UUID (SHA-1) of a namespace and a name.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The text itself when it reads as a UUID, else the version-5 UUID of the
// text in the nil namespace: any configured text serves as a user id.
UUID UUIDMap(std::string_view text);

}  // namespace drovane::utils

template <>
struct std::hash<drovane::utils::UUID> {
  std::size_t operator()(const drovane::utils::UUID& u) const noexcept;
};

template <>
struct fmt::formatter<drovane::utils::UUID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::utils::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
