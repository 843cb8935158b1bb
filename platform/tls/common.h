#pragma once

// Shared vocabulary of the TLS 1.3 client: byte views, suites, groups,
// alerts and the error every step returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class CipherSuite : std::uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChacha20Poly1305Sha256 = 0x1303,
};

enum class Hash : std::uint8_t { kSha256, kSha384 };

inline Hash SuiteHash(CipherSuite s) { return s == CipherSuite::kAes256GcmSha384 ? Hash::kSha384 : Hash::kSha256; }
inline std::size_t HashLen(Hash h) { return h == Hash::kSha384 ? 48 : 32; }
bool KnownSuite(std::uint16_t s);

enum class NamedGroup : std::uint16_t {
  kSecp256r1 = 0x0017,
  kSecp384r1 = 0x0018,
  kX25519 = 0x001d,
  kX25519MlKem768 = 0x11ec,
};

enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum class Alert : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};

// Handshake message types.
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint8_t kServerHelloType = 2;
constexpr std::uint8_t kNewSessionTicketType = 4;
constexpr std::uint8_t kEndOfEarlyDataType = 5;
constexpr std::uint8_t kEncryptedExtensionsType = 8;
constexpr std::uint8_t kCertificateType = 11;
constexpr std::uint8_t kCertificateRequestType = 13;
constexpr std::uint8_t kCertificateVerifyType = 15;
constexpr std::uint8_t kFinishedType = 20;
constexpr std::uint8_t kKeyUpdateType = 24;
constexpr std::uint8_t kCompressedCertificateType = 25;

// Why a step failed: the alert sent (or received, when remote) and a text.
struct TlsError {
  Alert alert = Alert::kInternalError;
  std::string text;
  bool remote = false;  // the peer sent the alert
};

template <class T>
using Result = std::expected<T, TlsError>;
using Status = std::expected<void, TlsError>;

inline std::unexpected<TlsError> Fail(Alert a, std::string text) {
  return std::unexpected(TlsError{a, std::move(text), false});
}

// Record framing sizes.
inline constexpr std::size_t kRecordHeaderLen = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kAeadTagLen = 16;
// The most a protected record may carry after its header (plaintext, type, tag
// and the 255 bytes of expansion the protocol allows).
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

}  // namespace platform::tls
