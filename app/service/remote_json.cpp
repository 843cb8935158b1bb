/*
 * Turns JSON from outside into a payload that callers may use, or into nothing. The official entry
 * points first compare the built-in key with its pin; then the RSA signature is checked, either
 * over a text embedded in the document or over the canonical form of the document itself, and only
 * after that is the sealed payload opened. The order matters, because nothing is decrypted or
 * handed on before its signature holds. A refusal on this path reports a short reason to the given
 * log, or else to the app log, and returns nullopt. The seal's keystream is derived from the same
 * pin, so a new pin also changes which payloads can be opened.
 */
#include "service/remote_json.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "common/app_logger.h"
#include "common/lazy_library.h"

namespace kalvento {

namespace {

// Hashed together with the pin into the seal key. Whoever seals the payloads must use the same
// words, so an edit here makes existing documents unreadable.
const QString kSealWords = QStringLiteral("Kalvento Windows remote json seal v1");
// Goes into the hash of each keystream block, so it is bound to the sealing side in the same way.
const QByteArray kSealLabel = QByteArrayLiteral("SLBJUHGJ-ULWSQZ-RKV738-VHPCEG-D7|isjxzjyw-tauonqz-888077");
// This and the key id are compared exactly, case included, with what the envelope names.
const QString kSealAlg = QStringLiteral("KALVENTO-SEALED-SHA256-STREAM-V1");
const QString kSealKeyId = QStringLiteral("asfrkxza-fmfpuiu-921483");

// Removed from a document before its detached signature is checked, in both spellings. A signature
// member absent from this list would stay in the text and make the check fail. The
// encrypted_payload members are not listed, so the signature covers them.
const char* const kSignatureMembers[] = {"signature",         "sig",
                                         "signed_payload",    "signedPayload",
                                         "signature_alg",     "signatureAlg",
                                         "signatureAlgorithm", "signed_payload_encoding",
                                         "signedPayloadEncoding", "signature_version",
                                         "signatureVersion"};

// A given log receives the bare reason; only the app log gets the full sentence from logLine.
void report(const RemoteJsonLog& log, const char* reason) {
  const QString r = QString::fromLatin1(reason);
  if (log) log(r);
  else commonPrint().log(KalventoRemoteJsonVerifier::logLine(r), LogLevel::warning);
}

// The first of the names whose value is present and not null.
const Json* lookup(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return nullptr;
  for (const char* name : names) {
    auto it = object.find(name);
    // A null counts as absent, so {"signature":null,"sig":"x"} yields "x". An empty string counts
    // as present and ends the search.
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// Absent, null and blank all come back as an empty string, so callers need only isEmpty(). Numbers
// and booleans come back as their JSON text.
QString member(const Json& object, std::initializer_list<const char*> names) {
  const Json* v = lookup(object, names);
  return v ? KalventoRemoteJsonVerifier::textOf(*v).trimmed() : QString();
}

// Strict base64: the text padded with "=" to a multiple of four.
std::optional<QByteArray> strictBase64(QString text) {
  // toLatin1 below cannot carry every character, so text outside ASCII is refused while it is
  // still intact.
  for (QChar c : text)
    if (c.unicode() > 127) return std::nullopt;
  while (text.size() % 4 != 0) text.append(QLatin1Char('='));
  // By default Qt skips characters outside the alphabet; the flag turns them into a failure. As an
  // example, "QUI" has been padded to "QUI=" and decodes to the two bytes "AB".
  const auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

// Text already in the standard alphabet passes through unchanged, so callers can hand in either
// kind.
QString urlToStandard(QString text) {
  text.replace(QLatin1Char('-'), QLatin1Char('+'));
  text.replace(QLatin1Char('_'), QLatin1Char('/'));
  return text;
}

std::optional<QByteArray> decodeBase64Url(const QString& text) { return strictBase64(urlToStandard(text.trimmed())); }

QString withoutWhiteSpace(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text)
    if (!c.isSpace()) out.append(c);
  return out;
}

// Lines starting with "-----" are dropped whatever their label says; whether the rest is a public
// key shows only when it is parsed. A "\r" left by the split at "\n" goes with the other white
// space.
std::optional<QByteArray> spkiDer(const QString& pem) {
  QString body;
  for (const QString& line : pem.split(QLatin1Char('\n'))) {
    if (line.trimmed().startsWith(QLatin1String("-----"))) continue;
    body += line;
  }
  body = withoutWhiteSpace(body);
  if (body.isEmpty()) return std::nullopt;
  return strictBase64(body);
}

// libcrypto is opened by the first check of a signature: the first screen
// needs none, and mapped at the start it and its relocations were a tenth
// of the time before main.
struct RsaApi {
  // decltype takes each type from the OpenSSL headers without using the function, so the table
  // creates no link-time need for libcrypto.
  decltype(&d2i_PUBKEY) readKey = nullptr;
  decltype(&EVP_PKEY_get_base_id) keyType = nullptr;
  decltype(&EVP_PKEY_get_size) keySize = nullptr;
  decltype(&EVP_PKEY_free) freeKey = nullptr;
  decltype(&EVP_MD_CTX_new) newContext = nullptr;
  decltype(&EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
  decltype(&EVP_PKEY_CTX_set_rsa_padding) setPadding = nullptr;
  decltype(&EVP_DigestVerify) verify = nullptr;
  // True only when each pointer above was found. Nothing here may be called before this has been
  // checked.
  bool usable = false;
};

const RsaApi& Rsa() {
  // The initialization runs once, even with several threads, and its result stays for the life of
  // the process: after a failed load there is no second try.
  static const RsaApi api = [] {
    // Static as well, so that the library object lives on after the lambda returns the pointers
    // taken from it.
    static LazyLibrary library("libcrypto.so.3");
    RsaApi a;
    a.readKey = library.function<decltype(a.readKey)>("d2i_PUBKEY");
    a.keyType = library.function<decltype(a.keyType)>("EVP_PKEY_get_base_id");
    a.keySize = library.function<decltype(a.keySize)>("EVP_PKEY_get_size");
    a.freeKey = library.function<decltype(a.freeKey)>("EVP_PKEY_free");
    a.newContext = library.function<decltype(a.newContext)>("EVP_MD_CTX_new");
    a.freeContext = library.function<decltype(a.freeContext)>("EVP_MD_CTX_free");
    a.sha256 = library.function<decltype(a.sha256)>("EVP_sha256");
    a.verifyInit = library.function<decltype(a.verifyInit)>("EVP_DigestVerifyInit");
    a.setPadding = library.function<decltype(a.setPadding)>("EVP_PKEY_CTX_set_rsa_padding");
    a.verify = library.function<decltype(a.verify)>("EVP_DigestVerify");
    a.usable = a.readKey && a.keyType && a.keySize && a.freeKey && a.newContext && a.freeContext && a.sha256 &&
               a.verifyInit && a.setPadding && a.verify;
    if (!a.usable)
      commonPrint().log(QStringLiteral("remote json: signatures cannot be checked: ") + library.error(),
                        LogLevel::warning);
    return a;
  }();
  return api;
}

// unique_ptr does not call its deleter for null, and a non-null key exists only when the library
// was usable, so freeKey is set whenever this runs.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { Rsa().freeKey(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA key from exactly the DER bytes of a SubjectPublicKeyInfo; none,
// too, when libcrypto cannot be opened: nothing passes unchecked.
Pkey parseRsaPublicKey(const RemoteJsonKeys& keys) {
  const RsaApi& rsa = Rsa();
  if (!rsa.usable) return nullptr;
  const std::optional<QByteArray> der = spkiDer(keys.publicKeyPem);
  if (!der || der->isEmpty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->constData());
  Pkey key(rsa.readKey(nullptr, &p, der->size()));
  // d2i_PUBKEY moves p past the bytes it consumed, so bytes trailing the key leave p short of the
  // end.
  if (!key || p != reinterpret_cast<const unsigned char*>(der->constData()) + der->size()) return nullptr;
  // A SubjectPublicKeyInfo can hold other kinds of key, such as an elliptic curve one, which the
  // RSA padding below does not fit.
  if (rsa.keyType(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

// The key must come from parseRsaPublicKey: the function pointers are used here without another
// look at usable.
bool verifySha256WithRsa(const std::string& message, const QByteArray& signature, EVP_PKEY* key) {
  const RsaApi& rsa = Rsa();
  // A short signature is refused before any arithmetic: OpenSSL would
  // read it as a smaller number.
  if (signature.size() != rsa.keySize(key)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(rsa.freeContext)> ctx(rsa.newContext(), rsa.freeContext);
  // Belongs to ctx and is released with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || rsa.verifyInit(ctx.get(), &pctx, rsa.sha256(), nullptr, key) != 1) return false;
  if (rsa.setPadding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means a match. OpenSSL returns 0 for a mismatch and may return a negative value for an
  // error, so a test for nonzero would let errors pass.
  return rsa.verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                    static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char*>(message.data()),
                    message.size()) == 1;
}

// ---- canonical JSON ----------------------------------------------------------

std::u16string utf16(const std::string& s) {
  // Member names are ordered by UTF-16 units, which differs from the order of their UTF-8 bytes:
  // U+1F600 starts with the unit D83D and sorts before U+FF5E, while its first byte F0 would sort
  // after EF.
  const QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  return std::u16string(reinterpret_cast<const char16_t*>(q.utf16()), static_cast<size_t>(q.size()));
}

// Escapes the quote, the backslash and control characters, and nothing else. A slash and UTF-8
// sequences are copied as they are, since the signature is over these exact bytes.
void writeString(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, because as a signed char a UTF-8 byte from 0x80 up would be negative and fall into
  // the escape for values below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A real as the service writes it: the shortest digits that read back to
// the same value, plain between 1e-7 and 1e21, else with an exponent, and
// always with a point or an exponent.
std::string formatReal(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  // Negative zero needs its own case, since v < 0 is false for it and the sign would be lost
  // below.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string out = v < 0 ? "-" : "";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly. 1234.5 gives
  // "1.2345e+03", hence digits "12345" and n = 4.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = std::stoi(sci.substr(e + 1)) + 1;  // value = 0.digits * 10^n
  const int k = static_cast<int>(digits.size());
  std::string body;
  if (k <= n && n <= 21) {
    // All digits stand before the point: 1500 has digits "15" and n = 4, so two zeros are added.
    body = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls among the digits: "12345" with n = 4 becomes "1234.5".
    body = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00025 has digits "25" and n = -3, giving "0." with three zeros and then "25".
    body = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // The exponent has a sign but no padding zeros, as in "1.5e+22" or "1e-7". It is never 0 here,
    // because n is at least 22 or at most -6.
    const int exp = n - 1;
    body = digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + (exp > 0 ? "+" : "-") +
           std::to_string(std::abs(exp));
  }
  // Keeps a real apart from an integer: 1500.0 is written "1500.0", while the integer 1500 is
  // written "1500".
  if (body.find_first_of(".e") == std::string::npos) body += ".0";
  return out + body;
}

// Writes the text that detached signatures are checked against: no white space, members sorted,
// arrays in their own order. A change to a single byte of this form invalidates the signatures
// already made.
void writeCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Later duplicates have replaced earlier ones in the parse already.
      std::vector<std::pair<std::u16string, Json::const_iterator>> members;
      // Only iterators are kept, not copies, so the object must stay unchanged until its members
      // are written.
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(utf16(it.key()), it);
      // Json keeps members in the order they arrived; sorting makes the text independent of how
      // the sender arranged them.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [_, it] : members) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key());
        out.push_back(':');
        writeCanonical(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        writeCanonical(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Has its own case because values above the signed 64-bit maximum would not survive the branch
    // before it.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += formatReal(v.get<double>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    default: out += "null"; return;
  }
}

// Thrown from the parser callback to stop at once. Returning false there would only discard the
// value and let the parse go on.
struct TooDeep {};

// openMap returns an unsealed object as it is, so the check here is what makes the seal compulsory
// after a good signature.
std::optional<Json> openPayloadMap(const Json& object, const RemoteJsonKeys& keys, const RemoteJsonLog& log) {
  if (!KalventoRemoteJsonCipher::isEncryptedEnvelope(object)) {
    report(log, "missing encrypted payload");
    return std::nullopt;
  }
  std::optional<Json> plain = KalventoRemoteJsonCipher::openMap(object, keys);
  if (!plain) report(log, "bad encrypted payload");
  return plain;
}

}  // namespace

std::optional<Json> parseBoundedJson(const QByteArray& text, qsizetype maxBytes, int maxDepth) {
  // Checked before parsing, so an oversized text costs no more than this comparison.
  if (text.size() > maxBytes) return std::nullopt;
  try {
    Json::parser_callback_t guard = [maxDepth](int depth, Json::parse_event_t, Json&) {
      if (depth > maxDepth) throw TooDeep{};
      return true;
    };
    // With exceptions off, a syntax error, bytes after the value included, yields a discarded
    // value. The catch below is still needed for TooDeep.
    Json v = Json::parse(text.constData(), text.constData() + text.size(), guard, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

QString KalventoRemoteJsonVerifier::logLine(const QString& reason) {
  return QStringLiteral("Kalvento remote json verify failed [client config] %1 built-in source").arg(reason);
}

// A string comes back without its quotes, and a real has the same digits as in the canonical form.
// Arrays and objects come back as compact JSON text.
QString KalventoRemoteJsonVerifier::textOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::string: return QString::fromStdString(v.get_ref<const std::string&>());
    case Json::value_t::number_float: return QString::fromStdString(formatReal(v.get<double>()));
    default: return QString::fromStdString(v.dump());
  }
}

std::string KalventoRemoteJsonVerifier::canonicalJson(const Json& value) {
  std::string out;
  writeCanonical(out, value);
  return out;
}

bool KalventoRemoteJsonVerifier::isOfficialPublicKeyPinned(const RemoteJsonKeys& keys) {
  // The pin is taken over the DER bytes and not the PEM text, so other line breaks in the PEM
  // leave it unchanged. The key must also parse as RSA, so a matching digest alone is not enough.
  const std::optional<QByteArray> der = spkiDer(keys.publicKeyPem);
  if (!der || der->isEmpty() || !parseRsaPublicKey(keys)) return false;
  const QByteArray digest = QCryptographicHash::hash(*der, QCryptographicHash::Sha256).toHex();
  // An empty or upper-case pin matches no key.
  return !keys.pinnedSha256.isEmpty() && digest == keys.pinnedSha256.toLatin1();
}

std::optional<QByteArray> KalventoRemoteJsonVerifier::decodeSignature(const QString& text) {
  // A signature may be wrapped over several lines; the breaks go before decoding, which would
  // refuse them.
  const QString s = withoutWhiteSpace(text);
  if (s.isEmpty()) return std::nullopt;
  if (auto b = strictBase64(s)) return b;
  if (auto b = strictBase64(urlToStandard(s))) return b;
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
  if (s.size() % 2 == 0 && hex.match(s).hasMatch()) return QByteArray::fromHex(s.toLatin1());
  return std::nullopt;
}

bool KalventoRemoteJsonVerifier::verifyPayload(const std::string& text, const QString& signature,
                                               const QString& algorithm, const RemoteJsonKeys& keys) {
  // Case and white space do not matter, so "SHA256withRSA" passes. Any other name is refused, so a
  // document cannot select another scheme.
  if (withoutWhiteSpace(algorithm).toUpper() != QLatin1String("SHA256WITHRSA")) return false;
  Pkey key = parseRsaPublicKey(keys);
  const std::optional<QByteArray> sig = decodeSignature(signature);
  if (!key || !sig) return false;
  return verifySha256WithRsa(text, *sig, key.get());
}

// Returns the exact bytes the signature must cover. Only "plain", in any case, is taken literally;
// every other encoding, including none, is read as base64 in either alphabet.
std::optional<std::string> KalventoRemoteJsonVerifier::decodeSignedPayload(const QString& payload,
                                                                           const QString& encoding) {
  if (encoding.toLower() == QLatin1String("plain")) return payload.toStdString();
  const std::optional<QByteArray> bytes = strictBase64(urlToStandard(payload.trimmed()));
  if (!bytes) return std::nullopt;
  if (!QUtf8StringView(*bytes).isValidUtf8()) return std::nullopt;
  return bytes->toStdString();
}

// Accepts two shapes. With a signed payload, the result comes from that text alone and the members
// around it are ignored. Without one, the signature is detached and covers the document minus its
// signature members.
std::optional<Json> KalventoRemoteJsonVerifier::verifyMap(const Json& document, const RemoteJsonKeys& keys,
                                                          const RemoteJsonLog& log) {
  if (!document.is_object()) {
    report(log, "invalid json");
    return std::nullopt;
  }
  const QString signature = member(document, {"signature", "sig"});
  const QString payload = member(document, {"signed_payload", "signedPayload"});
  QString algorithm = member(document, {"signature_alg", "signatureAlg", "signatureAlgorithm"});
  // The algorithm may be left out, and then the one accepted scheme is assumed.
  if (algorithm.isEmpty()) algorithm = QStringLiteral("SHA256withRSA");
  const QString encoding = member(document, {"signed_payload_encoding", "signedPayloadEncoding"});

  if (signature.isEmpty()) {
    report(log, "missing signature");
    return std::nullopt;
  }
  if (!payload.isEmpty()) {
    const std::optional<std::string> text = decodeSignedPayload(payload, encoding);
    if (!text) {
      report(log, "bad signed payload");
      return std::nullopt;
    }
    // Checked over the decoded text before it is parsed, so the JSON parser sees only signed
    // content on this path.
    if (!verifyPayload(*text, signature, algorithm, keys)) {
      report(log, "bad signature");
      return std::nullopt;
    }
    std::optional<Json> signedObject = parseBoundedJson(QByteArray::fromStdString(*text));
    if (!signedObject || !signedObject->is_object()) {
      report(log, "invalid signed json");
      return std::nullopt;
    }
    return openPayloadMap(*signedObject, keys, log);
  }
  // {"b":1,"signature":"s","a":2} is checked as {"a":2,"b":1}. The payload is then opened from
  // this copy, so it holds nothing that the signature did not cover.
  Json copy = document;
  for (const char* name : kSignatureMembers) copy.erase(name);
  if (!verifyPayload(canonicalJson(copy), signature, algorithm, keys)) {
    report(log, "bad detached signature");
    return std::nullopt;
  }
  return openPayloadMap(copy, keys, log);
}

// Does not look at the pin itself; the official overloads do that before they come here.
std::optional<Json> KalventoRemoteJsonVerifier::verifiedMapFromResponseData(const QByteArray& data,
                                                                            const RemoteJsonKeys& keys,
                                                                            const RemoteJsonLog& log) {
  std::optional<Json> document = parseBoundedJson(data);
  if (!document || !document->is_object()) {
    report(log, "invalid json");
    return std::nullopt;
  }
  return verifyMap(*document, keys, log);
}

namespace {
// Runs before the document is examined, so a key that does not match its pin is reported as such
// and not as a bad signature.
bool pinHolds(const RemoteJsonKeys& keys, const RemoteJsonLog& log) {
  if (KalventoRemoteJsonVerifier::isOfficialPublicKeyPinned(keys)) return true;
  report(log, "official public key pin mismatch");
  return false;
}
}  // namespace

std::optional<Json> KalventoRemoteJsonVerifier::verifiedOfficialMapFromResponseData(const QByteArray& data,
                                                                                    const RemoteJsonKeys& keys,
                                                                                    const RemoteJsonLog& log) {
  if (!pinHolds(keys, log)) return std::nullopt;
  return verifiedMapFromResponseData(data, keys, log);
}

// Takes a document that is already parsed, so limits on its outer size and depth are up to the
// caller. A signed or sealed payload inside is still parsed within bounds.
std::optional<Json> KalventoRemoteJsonVerifier::verifiedOfficialMapFromResponseData(const Json& document,
                                                                                    const RemoteJsonKeys& keys,
                                                                                    const RemoteJsonLog& log) {
  if (!pinHolds(keys, log)) return std::nullopt;
  if (!document.is_object()) {
    report(log, "invalid json");
    return std::nullopt;
  }
  return verifyMap(document, keys, log);
}

// ---- the seal ----------------------------------------------------------------

bool KalventoRemoteJsonCipher::isEncryptedEnvelope(const Json& object) {
  // A non-empty payload member alone decides this; algorithm, key id and nonce are left for
  // openMap to check.
  return !member(object, {"encrypted_payload", "encryptedPayload"}).isEmpty();
}

// XORs the data with blocks of SHA-256(seal key, nonce, label, counter). XOR undoes itself, so the
// same call both seals and opens. Byte 70 uses byte 6 of block 2.
QByteArray KalventoRemoteJsonCipher::xorWithStream(const QByteArray& data, const QByteArray& nonce,
                                                   const RemoteJsonKeys& keys) {
  const QByteArray sealKey =
      QCryptographicHash::hash((kSealWords + QLatin1Char('|') + keys.pinnedSha256).toUtf8(), QCryptographicHash::Sha256);
  QByteArray out(data.size(), Qt::Uninitialized);
  QByteArray block;
  for (qsizetype i = 0; i < data.size(); ++i) {
    if (i % 32 == 0) {
      const quint32 c = static_cast<quint32>(i / 32);
      // The counter is hashed with its high byte first on every platform: block 258 goes in as 00
      // 00 01 02.
      const char counter[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                               static_cast<char>(c)};
      QCryptographicHash h(QCryptographicHash::Sha256);
      h.addData(sealKey);
      h.addData(nonce);
      h.addData(kSealLabel);
      h.addData(QByteArrayView(counter, 4));
      block = h.result();
    }
    out[i] = static_cast<char>(data[i] ^ block[i % 32]);
  }
  return out;
}

// An object without a sealed payload is returned unchanged. Otherwise each mismatch gives nullopt
// without saying which; openPayloadMap reports one reason for all of them.
std::optional<Json> KalventoRemoteJsonCipher::openMap(const Json& object, const RemoteJsonKeys& keys) {
  if (!isEncryptedEnvelope(object)) return object;
  try {
    // A missing member reads as empty and fails the comparison too, so both the algorithm and the
    // key id are mandatory.
    if (member(object, {"encrypted_payload_alg", "encryptedPayloadAlg"}) != kSealAlg) return std::nullopt;
    if (member(object, {"encrypted_payload_key_id", "encryptedPayloadKeyId"}) != kSealKeyId) return std::nullopt;
    const std::optional<QByteArray> nonce = decodeBase64Url(member(object, {"encrypted_payload_nonce", "encryptedPayloadNonce"}));
    const std::optional<QByteArray> cipher = decodeBase64Url(member(object, {"encrypted_payload", "encryptedPayload"}));
    if (!nonce || !cipher || nonce->isEmpty() || cipher->isEmpty()) return std::nullopt;
    // The keystream keeps the length, so an oversized payload can be refused before any block is
    // computed.
    if (cipher->size() > kMaxRemoteJsonBytes) return std::nullopt;
    const QByteArray plain = xorWithStream(*cipher, *nonce, keys);
    const QString digest = member(object, {"encrypted_payload_sha256", "encryptedPayloadSha256"}).toLower();
    // The digest is optional and covers the opened text, not the sealed bytes. Its hex may be in
    // either case, as it is lowered first to match toHex().
    if (!digest.isEmpty() && QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex() != digest.toLatin1())
      return std::nullopt;
    if (!QUtf8StringView(plain).isValidUtf8()) return std::nullopt;
    // The opened text goes through the same size and depth limits as a document from outside, and
    // it must be an object.
    std::optional<Json> payload = parseBoundedJson(plain);
    if (!payload || !payload->is_object()) return std::nullopt;
    return payload;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kalvento
