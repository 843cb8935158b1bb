#pragma once

// The signed and sealed remote configuration document: the signature check
// under the built-in key (two document shapes), the canonical JSON the
// detached shape is signed over, and the seal that wraps the payload. The
// seal only obscures: trust comes from the signature alone.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvento {

using Json = nlohmann::ordered_json;

// The signer's public half as built in: PEM of an RSA SubjectPublicKeyInfo
// and the SHA-256 (lower-case hex) its DER bytes must have.
struct RemoteJsonKeys {
  QString publicKeyPem;
  QString pinnedSha256;
};

// Receives the reason of a failed verification (one of nine fixed texts);
// none: a warning line in the app log.
using RemoteJsonLog = std::function<void(const QString& reason)>;

// Documents and payloads above this are refused unread.
inline constexpr qsizetype kMaxRemoteJsonBytes = 64 * 1024;

class KalventoRemoteJsonVerifier {
 public:
  // The entry point: the pin first, then the document (JSON text).
  static std::optional<Json> verifiedOfficialMapFromResponseData(const QByteArray& data, const RemoteJsonKeys& keys,
                                                                 const RemoteJsonLog& log = {});
  // The same for a document decoded already (the cached envelope).
  static std::optional<Json> verifiedOfficialMapFromResponseData(const Json& document, const RemoteJsonKeys& keys,
                                                                 const RemoteJsonLog& log = {});
  static std::optional<Json> verifiedMapFromResponseData(const QByteArray& data, const RemoteJsonKeys& keys,
                                                         const RemoteJsonLog& log = {});
  // The unsealed payload object of a signed document, or none.
  static std::optional<Json> verifyMap(const Json& document, const RemoteJsonKeys& keys, const RemoteJsonLog& log = {});
  // RSASSA-PKCS1-v1_5 with SHA-256 over the UTF-8 text under the built-in key.
  static bool verifyPayload(const std::string& text, const QString& signature, const QString& algorithm,
                            const RemoteJsonKeys& keys);
  static std::optional<std::string> decodeSignedPayload(const QString& payload, const QString& encoding);
  static bool isOfficialPublicKeyPinned(const RemoteJsonKeys& keys);
  // Keys in UTF-16 order, no white space, reals in their shortest text.
  static std::string canonicalJson(const Json& value);
  // The signature bytes of base64, base64url or hex text.
  static std::optional<QByteArray> decodeSignature(const QString& text);
  // The text form of a member: a string as it is, a number as the service
  // writes it; null or absent: empty.
  static QString textOf(const Json& value);

  // The log line of a reason.
  static QString logLine(const QString& reason);
};

class KalventoRemoteJsonCipher {
 public:
  static bool isEncryptedEnvelope(const Json& object);
  // Not sealed: the object unchanged. Sealed: its plaintext object, or none.
  static std::optional<Json> openMap(const Json& object, const RemoteJsonKeys& keys);
  // The keystream XOR (its own inverse).
  static QByteArray xorWithStream(const QByteArray& data, const QByteArray& nonce, const RemoteJsonKeys& keys);
};

// JSON text bounded in size and depth; none when it is not JSON.
std::optional<Json> parseBoundedJson(const QByteArray& text, qsizetype maxBytes = kMaxRemoteJsonBytes,
                                     int maxDepth = 64);

}  // namespace kalvento
