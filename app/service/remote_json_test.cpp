#include "service/remote_json.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "service/standin_fixture.h"

namespace kalvento {
namespace {

using Verifier = KalventoRemoteJsonVerifier;

// The input passes through parseBoundedJson, so the cases also fix what parsing keeps: the
// repeated member a ends with its last value, 2, and 1.0 stays a real. Json keeps insertion order,
// so sorted output can come only from canonicalJson. The sorting reaches objects inside arrays,
// and a nested member called signature is kept.
TEST(CanonicalJsonTest, SortsKeysByUtf16AndWritesNumbersAsTheServiceDoes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Reals change form at two bounds: 0.000001 and 1e20 are written out in full, 1e-7 and 1e21 with
  // an exponent, which has a plus sign when positive and no padding zeros. A whole real keeps its
  // .0, an integer has none. 18446744073709551615 is the largest unsigned 64-bit value and would
  // be rounded if it went through a double.
  const Case cases[] = {
      // U+1D11E is a surrogate pair (D834): in UTF-16 it sorts before U+FF5A.
      {R"({"b":1,"a":2,"ｚ":3,"𝄞":4,"B":5})", R"({"B":5,"a":2,"b":1,"𝄞":4,"ｚ":3})"},
      {R"([1.0, 1e21, 1e-7, 100.0, 0.000001, 1.5e-7, 1e20, -0.0, 5e-324, 1E+300, 0.1, 123.456, -2.5e-10])",
       "[1.0,1e+21,1e-7,100.0,0.000001,1.5e-7,100000000000000000000.0,-0.0,5e-324,1e+300,0.1,123.456,-2.5e-10]"},
      {R"([100.0, 12, -7, 18446744073709551615, true, false, null])",
       "[100.0,12,-7,18446744073709551615,true,false,null]"},
      {"[\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/é\\u007f\"]", "[\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/é\x7f\"]"},
      {R"({"x":{"z":[{"b":1,"a":0}],"signature":"kept"}})", R"({"x":{"signature":"kept","z":[{"a":0,"b":1}]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> v = parseBoundedJson(QByteArray(c.in));
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Verifier::canonicalJson(*v), c.out) << c.in;
  }
  // 100.0 is written "100.0"; 1e20 in its plain form (below 1e21).
  EXPECT_EQ(Verifier::canonicalJson(Json(100.0)), "100.0");
}

TEST(CanonicalJsonTest, RefusesWhatIsTooLargeOrTooDeep) {
  EXPECT_FALSE(parseBoundedJson(QByteArray(kMaxRemoteJsonBytes + 1, ' ')));
  // 100 levels are over the default depth of 64; the 20 of the next check are under it.
  EXPECT_FALSE(parseBoundedJson(QByteArray(100, '[') + QByteArray(100, ']')));
  EXPECT_TRUE(parseBoundedJson(QByteArray(20, '[') + QByteArray(20, ']')));
  // Text that breaks off inside an object gives none, not an exception.
  EXPECT_FALSE(parseBoundedJson("{\"a\":"));
}

// White space in and around the text is dropped and absent padding is tolerated, so the first two
// texts give the same four bytes. In "-_8" the digits are 62, 63 and 60, whose bits 111110 111111
// 1111(00) make the bytes fb and ff.
TEST(SignatureTextTest, TriesBase64ThenBase64UrlThenHex) {
  EXPECT_EQ(Verifier::decodeSignature(" AQID\nBA== "), QByteArray("\x01\x02\x03\x04"));
  EXPECT_EQ(Verifier::decodeSignature("AQIDBA"), QByteArray("\x01\x02\x03\x04"));
  EXPECT_EQ(Verifier::decodeSignature("-_8"), QByteArray("\xfb\xff"));
  // Hex that is valid base64 too is read as base64.
  EXPECT_EQ(Verifier::decodeSignature("abcd"), QByteArray::fromBase64("abcd"));
  // Three characters are no whole number of hex bytes; with one pad character they are two bytes
  // of base64.
  EXPECT_EQ(Verifier::decodeSignature("0a1"), QByteArray::fromBase64("0a1="));
  EXPECT_EQ(Verifier::decodeSignature(""), std::nullopt);
  EXPECT_EQ(Verifier::decodeSignature("!!"), std::nullopt);
}

class RemoteJsonStandinTest : public testing::StandinTest {
 protected:
  // The document to verify, the exact text its signature covers and the raw signature bytes. With
  // the last two a test can check the signature without the verifier, or alter its bytes.
  struct Signed {
    Json document;
    std::string text;
    QByteArray signature;
  };
  // A document from the stand-in's signer, as its bytes came.
  Signed sign(const Json& request) {
    const QByteArray raw = standin_->controlRaw("POST", "/__ctl/remote-config/sign", QByteArray::fromStdString(request.dump()));
    // The limit is 1 MiB, not the default 64 KiB, because the answer carries the signed text and
    // the signature beside the document.
    const std::optional<Json> answer = parseBoundedJson(raw, 1 << 20);
    // ASSERT macros work only in functions that return void, so the failure is recorded here and
    // the next line leaves if there is nothing to read.
    EXPECT_TRUE(answer && answer->value("ok", false)) << raw.toStdString();
    if (!answer) return {};
    return {(*answer)["document"], (*answer)["text"].get<std::string>(),
            QByteArray::fromBase64(QByteArray::fromStdString((*answer)["signature"].get<std::string>()))};
  }
  RemoteJsonKeys keys() const { return standin_->signerKeys(); }

  // Verifies and records the reasons logged.
  std::optional<Json> verify(const Json& document, QStringList& reasons, std::optional<RemoteJsonKeys> k = {}) {
    return Verifier::verifiedOfficialMapFromResponseData(QByteArray::fromStdString(document.dump()), k.value_or(keys()),
                                                         [&](const QString& r) { reasons.append(r); });
  }

  // Holds reals of different text forms and a character outside the BMP, so a change made to them
  // by sealing, signing or parsing shows when the opened payload is compared with this one.
  static const Json& payload() {
    static const Json p = Json::parse(R"({"api_hosts":["https://a.example"],"n":1.0,"big":1e21,"small":1e-7,"k":"ｚ𝄞"})");
    return p;
  }
};

// Every shape and variant must open to the payload here, and the signer's text and signature must
// also satisfy openssl under the same key. The second check is independent: a signer and a
// verifier that shared one mistake would still agree with each other.
TEST_F(RemoteJsonStandinTest, CrossVectorsVerifyHereAndUnderOpenssl) {
  // Members beyond the BMP and reals in the signed envelope itself: the
  // detached shape signs their canonical text.
  const Json extra = Json::parse(R"({"ｚ":1,"𝄞":[1.0,1e21,1e-7],"a\u0001":"\u00e9","z":{"b":0,"a":null}})");
  QTemporaryDir dir;
  QFile pem(dir.filePath("key.pem"));
  ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
  pem.write(keys().publicKeyPem.toUtf8());
  // Closed so that the buffered bytes are in the file before openssl reads it; the text and
  // signature files below need the same.
  pem.close();
  for (const char* shape : {"detached", "signed"}) {
    for (const char* variant : {"", "camel", "sig"}) {
      SCOPED_TRACE(std::string(shape) + "/" + variant);
      const Signed s = sign({{"payload", payload()}, {"shape", shape}, {"variant", variant}, {"extra", extra}});
      QStringList reasons;
      const std::optional<Json> opened = verify(s.document, reasons);
      ASSERT_TRUE(opened) << reasons.join(", ").toStdString();
      EXPECT_EQ(*opened, payload());
      EXPECT_TRUE(reasons.isEmpty());
      if (std::string(shape) == "detached") {
        // The detached signature cannot cover itself, so it and the algorithm are taken out under
        // both spellings before the canonical text is compared. Erasing an absent member does
        // nothing, so one list serves all variants.
        Json copy = s.document;
        for (const char* m : {"signature", "sig", "signature_alg", "signatureAlg"}) copy.erase(m);
        EXPECT_EQ(Verifier::canonicalJson(copy), s.text);
      }
      // WriteOnly empties an existing file, so each turn replaces the text and signature of the
      // one before.
      QFile text(dir.filePath("text")), sig(dir.filePath("sig"));
      ASSERT_TRUE(text.open(QIODevice::WriteOnly) && sig.open(QIODevice::WriteOnly));
      text.write(QByteArray::fromStdString(s.text));
      sig.write(s.signature);
      text.close();
      sig.close();
      QProcess openssl;
      openssl.start("openssl", {"dgst", "-sha256", "-verify", pem.fileName(), "-signature", sig.fileName(), text.fileName()});
      // False when openssl cannot start or needs more than 30 s; the exit code would then say
      // nothing.
      ASSERT_TRUE(openssl.waitForFinished(30000));
      EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
      EXPECT_TRUE(openssl.readAllStandardOutput().contains("Verified OK"));
    }
  }
}

// The list of reasons is compared whole, so a case fails on a second logged reason as well as on a
// wrong one. The expected texts thereby also fix which check speaks first when a document would
// fail several.
TEST_F(RemoteJsonStandinTest, EachFailureYieldsNothingWithItsOneReason) {
  const auto doc = [&](const char* shape, const char* variant) {
    return sign({{"payload", payload()}, {"shape", shape}, {"variant", variant}}).document;
  };
  Json badPayload = doc("signed", "");
  // The signature no longer fits this text either, yet the expected reason is the payload's:
  // decoding comes before the signature check.
  badPayload["signed_payload"] = "%%%";
  Json noSignature = doc("detached", "");
  noSignature.erase("signature");
  // Only the pin differs and the PEM stays, so this document would pass if the pin were not
  // compared.
  RemoteJsonKeys wrongPin = keys();
  wrongPin.pinnedSha256 = QString(64, '0');
  struct Case {
    Json document;
    const char* reason;
    std::optional<RemoteJsonKeys> keys;
  };
  // An array is valid JSON but no document, and gives the same reason as broken text. A signed but
  // unsealed payload is refused, although openMap alone hands such an object back. In the hex
  // cases a 256-byte signature is 512 digits, which base64 turns into 384 bytes.
  const std::vector<Case> cases = {
      {doc("detached", ""), "official public key pin mismatch", wrongPin},
      {Json::array({1}), "invalid json", {}},
      {badPayload, "bad signed payload", {}},
      {doc("signed", "bad_signature"), "bad signature", {}},
      {doc("signed", "not_object"), "invalid signed json", {}},
      {doc("detached", "bad_signature"), "bad detached signature", {}},
      // Hex digits of a signature read as base64 first: too long a signature.
      {doc("detached", "hex"), "bad detached signature", {}},
      {doc("signed", "hex"), "bad signature", {}},
      {noSignature, "missing signature", {}},
      {doc("detached", "unsealed"), "missing encrypted payload", {}},
      {doc("signed", "unsealed"), "missing encrypted payload", {}},
      {doc("detached", "wrong_key_id"), "bad encrypted payload", {}},
      {doc("signed", "digest_mismatch"), "bad encrypted payload", {}},
  };
  for (const Case& c : cases) {
    QStringList reasons;
    EXPECT_FALSE(verify(c.document, reasons, c.keys)) << c.reason;
    EXPECT_EQ(reasons, QStringList{c.reason});
  }
  EXPECT_EQ(Verifier::logLine("bad signature"),
            "Kalvento remote json verify failed [client config] bad signature built-in source");
  // Broken text goes to the byte overload directly, because verify() sends only what dump()
  // writes, which is JSON.
  QStringList reasons;
  EXPECT_FALSE(Verifier::verifiedOfficialMapFromResponseData(QByteArray("not json"), keys(),
                                                             [&](const QString& r) { reasons.append(r); }));
  EXPECT_EQ(reasons, QStringList{"invalid json"});
}

// The document is signed once and never again, so each check shows whether the altered part is
// covered: the signature members may change form, the other members may not change at all.
TEST_F(RemoteJsonStandinTest, SignatureMembersAndTheirForms) {
  const Signed s = sign({{"payload", payload()}, {"shape", "detached"}});
  const QString b64 = QString::fromStdString(s.document["signature"].get<std::string>());
  QStringList reasons;
  // Works on a fresh copy, so changes do not add up, and clears reasons, so they belong to the
  // latest call.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json d = s.document;
    change(d);
    reasons.clear();
    return verify(d, reasons).has_value();
  };
  // base64url without padding is the same signature.
  QString url = b64;
  url.replace('+', '-').replace('/', '_').remove('=');
  EXPECT_TRUE(with([&](Json& d) { d["signature"] = url.toStdString(); }));
  // "sig" stands in only for an absent or null "signature".
  EXPECT_TRUE(with([&](Json& d) { d["sig"] = d["signature"]; d["signature"] = nullptr; }));
  EXPECT_FALSE(with([&](Json& d) { d["sig"] = d["signature"]; d["signature"] = ""; }));
  EXPECT_EQ(reasons, QStringList{"missing signature"});
  EXPECT_TRUE(with([&](Json& d) { d["signature"] = "bad"; d["sig"] = b64.toStdString(); d.erase("signature"); }));
  // Letter case and white space of the algorithm do not matter; the name does.
  EXPECT_TRUE(with([&](Json& d) { d["signature_alg"] = " sha256 With rsa "; }));
  // The signature bytes still match; the refusal comes from the name alone.
  EXPECT_FALSE(with([&](Json& d) { d["signature_alg"] = "SHA1withRSA"; }));
  // An absent algorithm is accepted, and the signature is still checked under the one supported
  // scheme.
  EXPECT_TRUE(with([&](Json& d) { d.erase("signature_alg"); }));
  // One byte short of the modulus.
  EXPECT_FALSE(with([&](Json& d) { d["signature"] = s.signature.left(255).toBase64().toStdString(); }));
  // A leading zero byte leaves the number unchanged but makes 257 bytes: the length must be
  // exactly that of the modulus.
  EXPECT_FALSE(with([&](Json& d) { d["signature"] = (QByteArray(1, '\0') + s.signature).toBase64().toStdString(); }));
  // Member order and white space do not matter to the detached shape; a
  // changed member does.
  Json reordered = Json::object();
  // Names are gathered forwards and inserted backwards; since Json keeps insertion order, the copy
  // holds the same members in reverse.
  std::vector<std::string> names;
  for (auto it = s.document.begin(); it != s.document.end(); ++it) names.push_back(it.key());
  for (auto it = names.rbegin(); it != names.rend(); ++it) reordered[*it] = s.document[*it];
  reasons.clear();
  EXPECT_TRUE(Verifier::verifiedOfficialMapFromResponseData(QByteArray::fromStdString(reordered.dump(2)), keys(),
                                                            [&](const QString& r) { reasons.append(r); }));
  // The nonce serves the seal, but the detached signature covers it, so the reason is the
  // signature's and not the seal's.
  EXPECT_FALSE(with([&](Json& d) { d["encrypted_payload_nonce"] = "AAAA"; }));
  EXPECT_EQ(reasons, QStringList{"bad detached signature"});
  // Even a member the verifier has no use for is part of the signed text.
  EXPECT_FALSE(with([&](Json& d) { d["added"] = 1; }));
}

// Calls openMap directly: no signature is checked, so the envelope can be altered freely.
TEST_F(RemoteJsonStandinTest, TheSealOpensWithOrWithoutItsDigest) {
  // A 33-byte plaintext takes one byte of the second keystream block.
  const Json small = Json::parse(R"({"k": "vvvvvvvvvvvvvvvvvvvvvvvv"})");
  const Signed s = sign({{"payload", small}, {"shape", "detached"}, {"variant", "unsealed"}});
  Json env = sign({{"payload", small}, {"shape", "detached"}}).document;
  EXPECT_EQ(KalventoRemoteJsonCipher::openMap(env, keys()), small);
  const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(env["encrypted_payload"].get<std::string>()),
                                                   QByteArray::Base64UrlEncoding);
  // The XOR adds no bytes, so the cipher is as long as the plaintext, and index 32 is the closing
  // brace changed below.
  EXPECT_EQ(cipher.size(), 33);
  Json upper = env;
  upper["encrypted_payload_sha256"] = QString::fromStdString(env["encrypted_payload_sha256"].get<std::string>()).toUpper().toStdString();
  EXPECT_EQ(KalventoRemoteJsonCipher::openMap(upper, keys()), small);
  Json bare = env;
  bare.erase("encrypted_payload_sha256");
  EXPECT_EQ(KalventoRemoteJsonCipher::openMap(bare, keys()), small);
  // Starts from the copy without a digest, so that it is the parsing of the plaintext that has to
  // refuse the change.
  Json flipped = bare;
  QByteArray changed = cipher;
  // A bit flipped in the cipher flips the same bit of the plaintext: 0x7d ^ 0x20 = 0x5d.
  changed[32] = static_cast<char>(changed[32] ^ 0x20);  // '}' turns into ']': no longer JSON
  flipped["encrypted_payload"] = changed.toBase64(QByteArray::Base64UrlEncoding).toStdString();
  EXPECT_FALSE(KalventoRemoteJsonCipher::openMap(flipped, keys()));
  // Not sealed: handed back as it is.
  EXPECT_EQ(KalventoRemoteJsonCipher::openMap(s.document, keys()), s.document);
  EXPECT_FALSE(KalventoRemoteJsonCipher::isEncryptedEnvelope(Json{{"encrypted_payload", "  "}}));
  // A null under one spelling counts as absent, and the other spelling is used.
  EXPECT_TRUE(KalventoRemoteJsonCipher::isEncryptedEnvelope(Json{{"encrypted_payload", nullptr}, {"encryptedPayload", "x"}}));
}

}  // namespace
}  // namespace kalvento
