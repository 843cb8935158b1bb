#pragma once

// The ClientHello as data: every field, and the extensions in the order
// they go on the wire. A few extensions depend on what the client makes at
// send time (its key shares, the PSK binders, padding to a length); those
// are entries marked to be filled, placed where the caller put them.

#include <array>
#include <optional>
#include <utility>

#include "platform/tls/common.h"

namespace platform::tls {

namespace ext {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kStatusRequest = 5;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSignedCertificateTimestamp = 18;
inline constexpr std::uint16_t kPadding = 21;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kCompressCertificate = 27;
inline constexpr std::uint16_t kRecordSizeLimit = 28;
inline constexpr std::uint16_t kSessionTicket = 35;
inline constexpr std::uint16_t kPreSharedKey = 41;
inline constexpr std::uint16_t kEarlyData = 42;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kCertificateAuthorities = 47;
inline constexpr std::uint16_t kPostHandshakeAuth = 49;
inline constexpr std::uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
// application_settings (ALPS), at its first code point and its current one.
inline constexpr std::uint16_t kApplicationSettingsOld = 17513;
inline constexpr std::uint16_t kApplicationSettings = 17613;
}  // namespace ext

// The 16 GREASE values 0x0a0a, 0x1a1a, ... 0xfafa.
inline constexpr bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
inline constexpr std::uint16_t Grease(unsigned i) { return static_cast<std::uint16_t>(((i & 15) << 12) | 0x0a0a | ((i & 15) << 4)); }

struct Extension {
  enum class Fill : std::uint8_t {
    kNone,      // data goes out as it is
    kKeyShare,  // the client's key shares (ClientHello::key_shares)
    kPadding,   // zeros bringing the message to ClientHello::pad_to bytes
    kPreSharedKey,  // identities and binders; must be the last extension
  };
  std::uint16_t type = 0;
  Bytes data;
  Fill fill = Fill::kNone;
};

// One key share to offer. A GREASE group goes out with the literal bytes
// given; a real group gets a fresh key pair unless a private key is given
// (for tests with fixed keys).
struct KeyShareSpec {
  std::uint16_t group = 0;
  Bytes private_key;  // empty: generated
  Bytes literal;      // for a group the client cannot use (GREASE)
};

struct ClientHello {
  std::uint16_t legacy_version = 0x0303;
  std::optional<std::array<std::uint8_t, 32>> random;  // empty: fresh
  Bytes session_id;
  std::vector<std::uint16_t> cipher_suites;
  Bytes compression_methods = {0};
  std::vector<Extension> extensions;
  std::vector<KeyShareSpec> key_shares;
  // The handshake message length (header included) a kPadding entry makes
  // up to; 0 leaves the entry empty.
  std::size_t pad_to = 0;
  // With an application_settings entry: the settings the client sends for
  // each protocol it lists there, when the server agrees to one (none
  // given: empty settings).
  std::vector<std::pair<std::string, Bytes>> application_settings;

  const Extension* Find(std::uint16_t type) const;
};

// Helpers that encode the usual extension bodies.
namespace exts {
Extension ServerName(std::string_view host);
Extension SupportedGroups(const std::vector<std::uint16_t>& groups);
Extension SignatureAlgorithms(const std::vector<std::uint16_t>& schemes);
Extension SupportedVersions(const std::vector<std::uint16_t>& versions);
Extension Alpn(const std::vector<std::string>& protocols);
Extension PskModes(const std::vector<std::uint8_t>& modes);
Extension KeyShare();
Extension Padding();
Extension Empty(std::uint16_t type);
Extension RecordSizeLimit(std::uint16_t limit);
Extension Raw(std::uint16_t type, Bytes data);
}  // namespace exts

// Encodes a handshake message: type, 24-bit length, body.
Bytes HandshakeMessage(std::uint8_t type, ByteView body);

// What filling needs from the client at send time.
struct ClientHelloFill {
  // Per entry of ClientHello::key_shares: the public key (or literal).
  std::vector<Bytes> key_exchange;
  // The pre_shared_key body without binders and the binder lengths, when
  // the hello carries one; the client patches binders in afterwards.
  Bytes psk_identities;
  std::vector<std::size_t> binder_lengths;
};

// Encodes the ClientHello handshake message.
Bytes EncodeClientHello(const ClientHello& hello, const std::array<std::uint8_t, 32>& random,
                        const ClientHelloFill& fill);

}  // namespace platform::tls
