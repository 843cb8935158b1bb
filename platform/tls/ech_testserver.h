/*
 * Plays the server half of a TLS 1.3 handshake in memory and notes what the client did. MakeEchKey
 * and OfferFor give both sides a matching configuration; a test fills in the server's public
 * fields, then hands the client's bytes to Respond until its Finished or an alert has come in.
 * Respond gathers a hello, on_hello settles on the inner or the outer one, and then either a retry
 * request or the whole flight goes back. The transcript, the HPKE context and the client's
 * handshake secret carry over between calls, so records must come in the order sent.
 * LoopbackEchServer drives the same object from a socket.
 */
#pragma once

// A scripted TLS 1.3 server with ECH, for tests: it opens the outer hello
// with a key it holds, rebuilds the inner one (outer extensions and the
// session ID filled in from the outer), answers it and confirms acceptance;
// without a matching key it answers the outer hello and sends retry
// configurations. It can ask for another key share first (HelloRetryRequest).
// One connection per object; bytes in and out, no I/O.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tls/ech.h"
#include "platform/tls/hpke.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"
#include "platform/tls/record.h"
#include "platform/tls/wire.h"

namespace platform::tls::testing {

// A throw-away P-256 certificate for the names given.
struct EchServerIdentity {
  // Owned here and used later to sign CertificateVerify, so the identity must outlive the servers
  // that point to it.
  EVP_PKEY* key = nullptr;
  Bytes der;
  explicit EchServerIdentity(const std::string& cn = "ech.test") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for one hour from construction.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself, so the certificate is
    // self-signed.
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
    // copy.
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
  }
  ~EchServerIdentity() { EVP_PKEY_free(key); }
  // A copy would free the same key twice.
  EchServerIdentity(const EchServerIdentity&) = delete;
  EchServerIdentity& operator=(const EchServerIdentity&) = delete;
};

// One ECH key: the encoded ECHConfig and its HPKE private key.
struct EchServerKey {
  // Starts with version (2 bytes), length (2), config ID (1), KEM (2) and key length (2), so the
  // ID is at offset 4 and the public key at 9. OfferFor and open_inner rely on these offsets.
  Bytes config;
  Bytes private_key;
};

// An ECHConfig for a fresh key pair (X25519, HKDF-SHA256, the given AEADs).
inline EchServerKey MakeEchKey(std::uint8_t config_id, const std::string& public_name,
                               std::vector<std::uint16_t> aeads = {hpke::kAeadAes128Gcm, hpke::kAeadChaCha20Poly1305},
                               std::uint8_t max_name_length = 32) {
  auto kp = hpke::GenerateKeyPair();
  EchServerKey k;
  Bytes body;
  Writer w(body);
  w.U8(config_id);
  w.U16(hpke::kKemX25519HkdfSha256);
  auto pk = w.Open(2);
  w.Raw(kp->public_key);
  w.Close(pk);
  auto suites = w.Open(2);
  // One KDF and AEAD pair per AEAD given, in the caller's order.
  for (auto a : aeads) {
    w.U16(hpke::kKdfHkdfSha256);
    w.U16(a);
  }
  w.Close(suites);
  w.U8(max_name_length);
  auto name = w.Open(1);
  w.Raw(AsBytes(public_name));
  w.Close(name);
  // An empty list of configuration extensions.
  w.U16(0);
  Writer c(k.config);
  // The version of an ECHConfig is the same number as the extension's type. The length after it
  // covers the body alone, not these first 4 bytes.
  c.U16(ext::kEncryptedClientHello);
  auto len = c.Open(2);
  c.Raw(body);
  c.Close(len);
  k.private_key = kp->private_key;
  return k;
}

// What a client offers for one of those configurations.
inline EchOffer OfferFor(const EchServerKey& k, const std::string& public_name, std::uint16_t aead = hpke::kAeadAes128Gcm) {
  EchOffer o;
  o.config = k.config;
  o.config_id = k.config[4];
  o.aead = aead;
  // An X25519 public key is 32 bytes long, here at offsets 9 to 40 of the config.
  o.public_key.assign(k.config.begin() + 9, k.config.begin() + 9 + 32);
  o.public_name = public_name;
  // The value MakeEchKey writes by default; it is not read back from the config.
  o.max_name_length = 32;
  return o;
}

// A ClientHello read back: its fields and extensions in order.
struct ParsedHello {
  // Contents without their length prefixes; EncodeHelloMsg puts those back.
  Bytes random, session_id, suites, compression;
  std::vector<std::pair<std::uint16_t, Bytes>> exts;
  // Gives the first entry of that type, or null. The pointer goes into exts and is void once exts
  // changes.
  const Bytes* Find(std::uint16_t t) const {
    for (const auto& [type, data] : exts)
      if (type == t) return &data;
    return nullptr;
  }
  std::string Sni() const {
    const Bytes* d = Find(ext::kServerName);
    // Five bytes come before the name: list length (2), name type (1) and name length (2). The
    // rest is taken as one name.
    if (!d || d->size() < 5) return {};
    return std::string(d->begin() + 5, d->end());
  }
};

// Parses a ClientHello body; trailing lets padding follow (the inner
// encoding), which must be zeros.
inline std::optional<ParsedHello> ParseHelloBody(ByteView body, bool trailing = false) {
  Reader r(body);
  std::uint16_t v;
  ByteView random, sid, suites, comp, exts;
  // The numbers given to Vec are the sizes of the length prefixes in bytes. The version is read
  // into v to step over it and is not kept.
  if (!r.U16(v) || !r.Raw(32, random) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) || !r.Vec(2, exts))
    return std::nullopt;
  if (!trailing && !r.Empty()) return std::nullopt;
  ByteView rest;
  if (trailing && r.Raw(r.Left(), rest))
    for (auto b : rest)
      if (b != 0) return std::nullopt;
  ParsedHello h;
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.begin(), sid.end());
  h.suites.assign(suites.begin(), suites.end());
  h.compression.assign(comp.begin(), comp.end());
  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  while (e.U16(t) && e.Vec(2, d)) h.exts.emplace_back(t, Bytes(d.begin(), d.end()));
  if (!e.Empty()) return std::nullopt;
  return h;
}

// Turns the fields back into a whole handshake message, header included. For a rebuilt inner hello
// the result goes into the transcript, so it must equal byte for byte what the client hashed, or
// the confirmation and the keys will differ.
inline Bytes EncodeHelloMsg(const ParsedHello& h) {
  Bytes body;
  Writer w(body);
  w.U16(0x0303);
  w.Raw(h.random);
  auto sid = w.Open(1);
  w.Raw(h.session_id);
  w.Close(sid);
  auto s = w.Open(2);
  w.Raw(h.suites);
  w.Close(s);
  auto c = w.Open(1);
  w.Raw(h.compression);
  w.Close(c);
  auto exts = w.Open(2);
  for (const auto& [t, d] : h.exts) {
    w.U16(t);
    auto one = w.Open(2);
    w.Raw(d);
    w.Close(one);
  }
  w.Close(exts);
  return HandshakeMessage(1, body);
}

// Set the public inputs before the first Respond. The state then moves from waiting for a hello,
// perhaps through one retry, to the flight sent, after which protected records from the client are
// opened.
class EchTestServer {
 public:
  // Tried in order against the config ID in the hello; with an empty list ECH is refused.
  std::vector<EchServerKey> keys;
  Bytes retry_configs;         // sent in EncryptedExtensions when ECH is refused
  bool hello_retry = false;    // ask for a P-256 share first
  // Not owned; must be set before a hello is answered, since the flight sends its certificate and
  // signs with its key.
  const EchServerIdentity* identity = nullptr;

  // Seen: the names of both hellos and whether the inner one was taken.
  std::string outer_sni, inner_sni;
  // Set anew for each hello, and read by flight to choose between confirming and sending retry
  // configurations.
  bool accepted = false;
  // Also tells on_hello that the next hello is the second one.
  bool hrr_sent = false;
  std::string error;  // the first thing the server found wrong
  // After the flight: the client's Finished checked, or its alert.
  bool client_finished = false;
  // The alert's description byte, without its level.
  std::optional<std::uint8_t> client_alert;

  // Takes everything the client wrote so far; gives what the server sends.
  Bytes Respond(const Bytes& client_out) {
    Bytes out;
    std::size_t off = 0;
    while (off + kRecordHeaderLen <= client_out.size()) {
      const std::size_t len = kRecordHeaderLen + ((std::size_t{client_out[off + 3]} << 8) | client_out[off + 4]);
      // An incomplete record at the end is not kept for the next call, so callers pass whole
      // records.
      if (off + len > client_out.size()) break;
      Bytes rec(client_out.begin() + static_cast<long>(off), client_out.begin() + static_cast<long>(off + len));
      off += len;
      if (rec[0] == 20) continue;  // CCS
      if (rec[0] == 22 && !flight_sent_) {
        // A hello may be split over several records, so the fragments gather here until the
        // message is complete.
        hs_.insert(hs_.end(), rec.begin() + kRecordHeaderLen, rec.end());
        if (hs_.size() >= 4) {
          // Header plus 24-bit length: bytes 01 00 01 2c give 4 + 300 = 304.
          const std::size_t n = 4 + ((std::size_t{hs_[1]} << 16) | (std::size_t{hs_[2]} << 8) | hs_[3]);
          if (hs_.size() >= n) {
            Bytes ch(hs_.begin(), hs_.begin() + static_cast<long>(n));
            hs_.clear();
            Bytes r = on_hello(ch);
            out.insert(out.end(), r.begin(), r.end());
          }
        }
      } else if (rec[0] == 23 && open_) {
        auto opened = open_->Open(rec);
        if (!opened) {
          error = "client record does not open";
          continue;
        }
        if (opened->type == ContentType::kAlert && opened->content.size() == 2) client_alert = opened->content[1];
        if (opened->type == ContentType::kHandshake && !opened->content.empty() && opened->content[0] == 20) {
          // The transcript now ends with the server's own Finished, which is just what the
          // client's Finished must cover.
          Bytes want = FinishedVerifyData(Hash::kSha256, c_hs_, t_.Current());
          client_finished = opened->content.size() == 4 + want.size() &&
                            std::equal(want.begin(), want.end(), opened->content.begin() + 4);
        }
      } else if (rec[0] == 21) {
        // In a plaintext alert the 5 header bytes come first, then the level at 5 and the
        // description at 6.
        client_alert = rec[6];
      }
    }
    return out;
  }

 private:
  // The inner hello from the outer one, or none when no key opens it.
  std::optional<Bytes> open_inner(const Bytes& ch, const ParsedHello& outer) {
    const Bytes* e = outer.Find(ext::kEncryptedClientHello);
    if (!e) return std::nullopt;
    Reader r(*e);
    std::uint8_t type, id;
    std::uint16_t kdf, aead;
    ByteView enc, payload;
    if (!r.U8(type) || type != 0 || !r.U16(kdf) || !r.U16(aead) || !r.U8(id) || !r.Vec(2, enc) || !r.Vec(2, payload) ||
        !r.Empty()) {
      error = "malformed outer ECH extension";
      return std::nullopt;
    }
    // A second hello goes on with the HPKE context of the first, so it must not bring a new
    // encapsulated key.
    if (ctx_ && !enc.empty()) {
      error = "second hello with an enc";
      return std::nullopt;
    }
    auto where = FindHelloExtension(ch, ext::kEncryptedClientHello);
    // The AAD is the outer hello without its 4-byte handshake header and with the payload zeroed.
    // The payload is the extension's last field, so it ends where the extension does. With data at
    // offset 100, 200 bytes long, and a payload of 150, AAD bytes 146 to 295 are cleared.
    Bytes aad(ch.begin() + 4, ch.end());
    std::fill(aad.begin() + static_cast<long>(where->first + where->second - payload.size() - 4),
              aad.begin() + static_cast<long>(where->first + where->second - 4), 0);
    std::optional<Bytes> plain;
    if (ctx_) {
      auto p = ctx_->Open(aad, payload);
      if (p) plain = std::move(*p);
    } else {
      for (const auto& k : keys) {
        // The ID is just a hint: several keys may share one, so a key that fails to open the
        // payload leads on to the next.
        if (k.config[4] != id) continue;
        auto c = hpke::Context::SetupBaseR(kdf, aead, enc, k.private_key, EchInfo(k.config));
        if (!c) continue;
        auto p = c->Open(aad, payload);
        if (!p) continue;
        plain = std::move(*p);
        // Kept for a second hello: the context counts its messages, and the next one opens under
        // the next nonce.
        ctx_.emplace(std::move(*c));
        break;
      }
    }
    // No error is noted here, since not having the key is an ordinary refusal and the outer hello
    // gets answered.
    if (!plain) return std::nullopt;
    auto inner = ParseHelloBody(*plain, true);
    if (!inner || !inner->session_id.empty()) {
      error = "bad EncodedClientHelloInner";
      return std::nullopt;
    }
    // The encoding leaves the session ID empty, but the client's transcript has the inner hello
    // with the outer's ID.
    inner->session_id = outer.session_id;
    // ech_outer_extensions: the outer's entries, in the order referenced.
    std::vector<std::pair<std::uint16_t, Bytes>> exts;
    for (auto& [t, d] : inner->exts) {
      if (t != ext::kEchOuterExtensions) {
        exts.emplace_back(t, d);
        continue;
      }
      Reader l(d);
      ByteView list;
      l.Vec(1, list);
      Reader types(list);
      std::uint16_t want;
      // Moves forward only, so references must follow the outer hello's order without repeats. If
      // the outer has A, B, C, the list A, C resolves; with C, A the search is already past A and
      // an error is noted.
      std::size_t from = 0;
      while (types.U16(want)) {
        bool found = false;
        for (; from < outer.exts.size() && !found; ++from)
          if (outer.exts[from].first == want) {
            exts.push_back(outer.exts[from]);
            found = true;
          }
        if (!found || want == ext::kEncryptedClientHello) error = "bad ech_outer_extensions";
      }
    }
    inner->exts = std::move(exts);
    // An inner hello marks itself with an ECH extension whose body is the single byte 1.
    const Bytes* marker = inner->Find(ext::kEncryptedClientHello);
    if (!marker || *marker != Bytes{1}) error = "inner hello without the inner ECH marker";
    return EncodeHelloMsg(*inner);
  }

  // A plaintext record. The message is not split, so it has to fit in one.
  Bytes record(ContentType type, const Bytes& msg) {
    Bytes wire = {static_cast<std::uint8_t>(type), 3, 3, static_cast<std::uint8_t>(msg.size() >> 8),
                  static_cast<std::uint8_t>(msg.size())};
    wire.insert(wire.end(), msg.begin(), msg.end());
    return wire;
  }

  Bytes on_hello(const Bytes& ch) {
    auto outer = ParseHelloBody(ByteView(ch).subspan(4));
    if (!outer) {
      error = "outer hello does not parse";
      return {};
    }
    outer_sni = outer->Sni();
    const bool second = hrr_sent;
    // A refusal at the first hello stands: the second is then not even tried for an inner one.
    auto inner_msg = (!second || accepted) ? open_inner(ch, *outer) : std::nullopt;
    if (second && accepted && !inner_msg) error = "second inner hello does not open";
    accepted = inner_msg.has_value();
    const Bytes chosen = accepted ? *inner_msg : ch;
    auto hello = ParseHelloBody(ByteView(chosen).subspan(4));
    if (accepted) inner_sni = hello->Sni();
    // From here on the transcript holds the hello that was chosen; the client must have hashed the
    // same one.
    t_.Add(chosen);

    if (hello_retry && !second) {
      hrr_sent = true;
      Bytes body;
      Writer w(body);
      w.U16(0x0303);
      static constexpr std::uint8_t kHrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
      w.Raw(ByteView(kHrr, 32));
      auto sid = w.Open(1);
      w.Raw(hello->session_id);
      w.Close(sid);
      w.U16(0x1301);
      w.U8(0);
      auto exts = w.Open(2);
      w.U16(ext::kSupportedVersions);
      w.U16(2);
      w.U16(0x0304);
      w.U16(ext::kKeyShare);
      w.U16(2);
      w.U16(0x0017);
      std::size_t confirm_at = 0;
      if (accepted) {
        w.U16(ext::kEncryptedClientHello);
        w.U16(8);
        // An offset in the finished message, whose header puts 4 bytes ahead of the body. With a
        // 32-byte session ID the body has 88 bytes here, so the confirmation goes at 92.
        confirm_at = body.size() + 4;
        body.insert(body.end(), 8, 0);
      }
      w.Close(exts);
      Bytes hrr = HandshakeMessage(2, body);
      // After a retry request TLS 1.3 replaces the first hello by a hash of it. This must come
      // before the confirmation is computed, which hashes over the replaced form.
      t_.ReplaceWithMessageHash();
      if (accepted) {
        // Computed while the 8 bytes are still zero. They are filled in next, and only then does
        // the message join the transcript, as it is sent.
        Bytes c = EchConfirmation(Hash::kSha256, hello->random, t_.HashWith(Hash::kSha256, hrr), true);
        std::copy(c.begin(), c.end(), hrr.begin() + static_cast<long>(confirm_at));
      }
      t_.Add(hrr);
      return record(ContentType::kHandshake, hrr);
    }
    // X25519 (0x001d) at first, P-256 (0x0017) once the retry has asked for it.
    return flight(*hello, second ? std::uint16_t{0x0017} : std::uint16_t{0x001d});
  }

  // Builds everything from ServerHello to Finished. Each secret, signature and MAC depends on the
  // transcript at its moment, so the order of the steps is fixed.
  Bytes flight(const ParsedHello& hello, std::uint16_t group) {
    // The client's share for the group.
    Bytes client_ke;
    if (const Bytes* ks = hello.Find(ext::kKeyShare)) {
      Reader r(*ks);
      ByteView list;
      r.Vec(2, list);
      Reader l(list);
      std::uint16_t g;
      ByteView ke;
      while (l.U16(g) && l.Vec(2, ke))
        if (g == group) client_ke.assign(ke.begin(), ke.end());
    }
    auto share = KeyShare::Make(group);
    auto shared = share->Shared(client_ke);
    if (!shared) {
      error = "no usable client key share";
      return {};
    }
    Bytes body;
    Writer w(body);
    w.U16(0x0303);
    Bytes random(32);
    RAND_bytes(random.data(), 32);
    // The last 8 bytes of the random hold the confirmation and count as zero in the hash it is
    // made from.
    if (accepted) std::fill(random.begin() + 24, random.end(), 0);
    w.Raw(random);
    auto sid = w.Open(1);
    w.Raw(hello.session_id);
    w.Close(sid);
    w.U16(0x1301);
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(ext::kKeyShare);
    auto ks = w.Open(2);
    w.U16(group);
    auto ke = w.Open(2);
    w.Raw(share->Public());
    w.Close(ke);
    w.Close(ks);
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(0x0304);
    w.Close(exts);
    Bytes sh = HandshakeMessage(2, body);
    if (accepted) {
      Bytes c = EchConfirmation(Hash::kSha256, hello.random, t_.HashWith(Hash::kSha256, sh), false);
      // Header (4), version (2) and the first 24 random bytes come before it: 4 + 2 + 24 = 30.
      std::copy(c.begin(), c.end(), sh.begin() + 30);
    }
    t_.Add(sh);
    Bytes wire = record(ContentType::kHandshake, sh);

    KeySchedule ks_(Hash::kSha256);
    // No pre-shared key, so the early secret starts from empty input.
    ks_.Early({});
    ks_.Handshake(*shared);
    // Both traffic secrets cover the transcript up to ServerHello, so they are derived before
    // add() takes in the next message.
    Bytes s_hs = ks_.Derive("s hs traffic", t_.Current());
    c_hs_ = ks_.Derive("c hs traffic", t_.Current());
    RecordCipher seal(CipherSuite::kAes128GcmSha256, s_hs);
    open_ = std::make_unique<RecordCipher>(CipherSuite::kAes128GcmSha256, c_hs_);
    Bytes msgs;
    // Puts a message in the transcript and the flight together, so that what is signed or MACed
    // next covers it.
    auto add = [&](const Bytes& m) {
      t_.Add(m);
      msgs.insert(msgs.end(), m.begin(), m.end());
    };
    Bytes ee;
    {
      Writer e(ee);
      auto list = e.Open(2);
      // Sent when the outer hello was answered; the client hands this list to its caller for a new
      // attempt.
      if (!accepted && !retry_configs.empty()) {
        e.U16(ext::kEncryptedClientHello);
        auto d = e.Open(2);
        e.Raw(retry_configs);
        e.Close(d);
      }
      e.Close(list);
    }
    add(HandshakeMessage(8, ee));
    Bytes cert;
    {
      Writer c(cert);
      // An empty request context, as the server's certificate answers no request.
      c.U8(0);
      auto list = c.Open(3);
      auto one = c.Open(3);
      c.Raw(identity->der);
      c.Close(one);
      c.U16(0);
      c.Close(list);
    }
    add(HandshakeMessage(11, cert));
    {
      const std::string_view label = "TLS 1.3, server CertificateVerify";
      Bytes th = t_.Current();
      // What TLS 1.3 signs: 64 spaces, the label, a zero byte and the transcript hash through
      // Certificate, here 64 + 33 + 1 + 32 = 130 bytes.
      Bytes content(64 + label.size() + 1 + th.size(), 0x20);
      std::memcpy(content.data() + 64, label.data(), label.size());
      content[64 + label.size()] = 0;
      std::memcpy(content.data() + 65 + label.size(), th.data(), th.size());
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, identity->key);
      std::size_t len = 0;
      // The first call gives the largest possible size. A DER-encoded ECDSA signature varies in
      // length, so the buffer is cut to the real one after the second.
      EVP_DigestSign(md, nullptr, &len, content.data(), content.size());
      Bytes sig(len);
      EVP_DigestSign(md, sig.data(), &len, content.data(), content.size());
      sig.resize(len);
      EVP_MD_CTX_free(md);
      Bytes cv;
      Writer v(cv);
      v.U16(0x0403);
      auto s = v.Open(2);
      v.Raw(sig);
      v.Close(s);
      add(HandshakeMessage(15, cv));
    }
    // The MAC is worked out before add() runs, so it covers everything through CertificateVerify
    // but not itself.
    add(HandshakeMessage(20, FinishedVerifyData(Hash::kSha256, s_hs, t_.Current())));
    // All four messages share one record, sealed in place: the plaintext lies after the header,
    // and the rest of the overhead leaves room behind it.
    Bytes rec(RecordCipher::Overhead() + msgs.size());
    std::copy(msgs.begin(), msgs.end(), rec.begin() + kRecordHeaderLen);
    seal.Seal(ContentType::kHandshake, rec, msgs.size());
    wire.insert(wire.end(), rec.begin(), rec.end());
    // From now on plaintext handshake records are ignored; the client's Finished must come
    // protected.
    flight_sent_ = true;
    return wire;
  }

  Bytes hs_;
  Transcript t_{Hash::kSha256};
  std::optional<hpke::Context> ctx_;
  // The client's handshake traffic secret, kept to check its Finished.
  Bytes c_hs_;
  // Null until the flight is built; protected records before that are skipped.
  std::unique_ptr<RecordCipher> open_;
  bool flight_sent_ = false;
};

// The scripted ECH server behind a loopback TCP port, one connection per
// server object, in a thread with bounded reads.
class LoopbackEchServer {
 public:
  // The port is left at zero for the system to pick and read back with getsockname. The server
  // objects are not owned and must outlive this one; its thread changes them without a lock, so
  // read their results after the destructor has joined it.
  explicit LoopbackEchServer(std::vector<EchTestServer*> servers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, servers] {
      // One after another, one connection each, in the order given.
      for (auto* s : servers) serve(*s);
    });
  }
  ~LoopbackEchServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a blocked accept so that the thread can end; the descriptor is closed
    // after the join, when the thread no longer uses it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(EchTestServer& s) {
    int c = ::accept(fd_, nullptr, nullptr);
    // Also the way out at shutdown: accept fails for this server and for those still waiting their
    // turn.
    if (c < 0) return;
    // Ten seconds without data make recv fail, which ends the loop and keeps a stuck client from
    // blocking the join for good.
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes in;
    std::uint8_t buf[16384];
    while (!s.client_finished && !s.client_alert) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      // Whole records only; the rest waits for more bytes.
      std::size_t whole = 0;
      // With 120 bytes in hand and a first record of 5 + 100, 105 go to Respond and 15 stay in the
      // buffer.
      while (whole + 5 <= in.size()) {
        const std::size_t len = 5 + ((std::size_t{in[whole + 3]} << 8) | in[whole + 4]);
        if (whole + len > in.size()) break;
        whole += len;
      }
      Bytes records(in.begin(), in.begin() + static_cast<long>(whole));
      in.erase(in.begin(), in.begin() + static_cast<long>(whole));
      Bytes out = s.Respond(records);
      if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace platform::tls::testing
