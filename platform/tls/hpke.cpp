/*
 * Derives keys, runs the X25519 agreement and drives the AEADs for HPKE base mode. The sender
 * agrees with an ephemeral key and sends its public half as enc; the recipient repeats the
 * agreement from enc and its own private key. Both pass the result through kem_shared into
 * Context::schedule, which gives the two sides the same key, base nonce and exporter secret. Seal
 * and Open then build each nonce from the base nonce and seq_, which moves on only after success,
 * so messages must be opened in the order they were sealed.
 */
#include "platform/tls/hpke.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/key_schedule.h"

namespace platform::tls::hpke {

namespace {

// Goes into every labeled input below, so a changed byte changes all derived keys and ends
// agreement with the peer.
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Big-endian, as HPKE encodes its ids and lengths: 0x0020 becomes 00 20.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Builds a fresh buffer, so a part may view the very variable the result is assigned to.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only the input key material gets the label prefix; the salt goes in as it is. For "eae_prk"
// under the KEM id the prefix is 7 + 5 + 7 = 19 bytes.
Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled = concat({AsBytes(kVersionLabel), suite_id, AsBytes(label), ikm});
  // HPKE's empty salt is the empty string; HMAC pads it to zeros anyway.
  return HkdfExtract(Hash::kSha256, salt, labeled);
}

// Each block is an HMAC over the previous block, info and a counter that starts at 1. A len of 12
// takes one 32-byte block and drops 20 bytes.
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t len) {
  Bytes out, t;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = concat({t, info});
    in.push_back(i);
    t = Hmac(Hash::kSha256, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// The wanted length leads the info, so a shorter request gives unrelated bytes and not a prefix of
// a longer one.
Bytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t len) {
  Bytes labeled;
  put16(labeled, static_cast<std::uint16_t>(len));
  labeled = concat({labeled, AsBytes(kVersionLabel), suite_id, AsBytes(label), info});
  return hkdf_expand(prk, labeled, len);
}

// Marks derivations of the KEM stage; schedule uses a longer id starting with "HPKE", which keeps
// the two stages apart.
Bytes kem_suite_id() {
  Bytes s = {'K', 'E', 'M'};
  put16(s, kKemX25519HkdfSha256);
  return s;
}

// Frees the key on every return path, null included. Keep it a local and do not copy it, since two
// owners would free one key twice.
struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

Result<Bytes> x25519_public(ByteView sk) {
  PKey k{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size())};
  if (!k.p) return Fail(Alert::kInternalError, "hpke: bad X25519 private key");
  Bytes pk(32);
  std::size_t n = pk.size();
  if (EVP_PKEY_get_raw_public_key(k.p, pk.data(), &n) != 1 || n != 32)
    return Fail(Alert::kInternalError, "hpke: X25519 public key");
  return pk;
}

// sk is the caller's own private key and pk the peer's public key; both lengths are checked before
// libcrypto reads them.
Result<Bytes> x25519(ByteView sk, ByteView pk) {
  if (sk.size() != 32 || pk.size() != 32) return Fail(Alert::kDecryptError, "hpke: X25519 key of the wrong size");
  PKey priv{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size())};
  PKey peer{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size())};
  if (!priv.p || !peer.p) return Fail(Alert::kDecryptError, "hpke: bad X25519 key");
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv.p, nullptr);
  Bytes out(32);
  std::size_t n = out.size();
  // The chain stops at the first failure, a null context included, so one free below serves every
  // outcome.
  const bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer.p) == 1 &&
                  EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(c);
  // An all-zero result means a small-order public key.
  if (!ok || std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
    return Fail(Alert::kDecryptError, "hpke: X25519 agreement failed");
  return out;
}

// DHKEM's ExtractAndExpand.
Bytes kem_shared(ByteView dh, ByteView enc, ByteView pk_r) {
  const Bytes sid = kem_suite_id();
  Bytes prk = labeled_extract(sid, {}, "eae_prk", dh);
  // Both public keys enter the info, which ties the secret to this exchange. The order, enc before
  // pk_r, has to match on both sides.
  return labeled_expand(sid, prk, "shared_secret", concat({enc, pk_r}), 32);
}

// Any id but AES-128-GCM selects ChaCha20-Poly1305, which relies on schedule having refused
// unknown ids first.
const EVP_CIPHER* hpke_cipher(std::uint16_t aead) {
  return aead == kAeadAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

// Must match hpke_cipher: EVP takes the key length from the cipher and not from the buffer.
std::size_t hpke_key_len(std::uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

}  // namespace

bool SupportedKem(std::uint16_t kem) { return kem == kKemX25519HkdfSha256; }
bool SupportedSuite(std::uint16_t kdf, std::uint16_t aead) {
  return kdf == kKdfHkdfSha256 && (aead == kAeadAes128Gcm || aead == kAeadChaCha20Poly1305);
}

// Deterministic: the private key is expanded from ikm, and the public key is computed from it.
Result<KeyPair> DeriveKeyPair(ByteView ikm) {
  const Bytes sid = kem_suite_id();
  Bytes prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.private_key = labeled_expand(sid, prk, "sk", {}, 32);
  auto pk = x25519_public(kp.private_key);
  if (!pk) return std::unexpected(pk.error());
  kp.public_key = std::move(*pk);
  return kp;
}

Result<KeyPair> GenerateKeyPair() {
  Bytes ikm(32);
  if (RAND_bytes(ikm.data(), 32) != 1) return Fail(Alert::kInternalError, "hpke: no randomness");
  return DeriveKeyPair(ikm);
}

Result<Context> Context::schedule(std::uint16_t kdf, std::uint16_t aead, Bytes shared, ByteView info) {
  if (!SupportedSuite(kdf, aead)) return Fail(Alert::kIllegalParameter, "hpke: unsupported cipher suite");
  Context c;
  c.aead_ = aead;
  // The id is ten bytes, for AES-128-GCM "HPKE" 00 20 00 01 00 01, and must be complete before the
  // first derivation uses it.
  c.suite_id_ = {'H', 'P', 'K', 'E'};
  put16(c.suite_id_, kKemX25519HkdfSha256);
  put16(c.suite_id_, kdf);
  put16(c.suite_id_, aead);
  // Base mode: no PSK, so psk and psk_id are empty.
  Bytes psk_id_hash = labeled_extract(c.suite_id_, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(c.suite_id_, {}, "info_hash", info);
  // The leading 0 is the mode byte of base mode; with two 32-byte hashes the context is 65 bytes.
  Bytes ctx = {0};
  ctx = concat({ctx, psk_id_hash, info_hash});
  // The shared secret is the salt here, and the empty input stands for the absent PSK.
  Bytes secret = labeled_extract(c.suite_id_, shared, "secret", {});
  c.key_ = labeled_expand(c.suite_id_, secret, "key", ctx, hpke_key_len(aead));
  c.base_nonce_ = labeled_expand(c.suite_id_, secret, "base_nonce", ctx, 12);
  c.exporter_ = labeled_expand(c.suite_id_, secret, "exp", ctx, 32);
  c.shared_ = std::move(shared);
  return c;
}

Result<std::pair<Bytes, Context>> Context::SetupBaseS(std::uint16_t kdf, std::uint16_t aead, ByteView pk_r,
                                                       ByteView info, ByteView ikm_e) {
  // An empty ikm_e means a fresh random ephemeral key.
  auto eph = ikm_e.empty() ? GenerateKeyPair() : DeriveKeyPair(ikm_e);
  if (!eph) return std::unexpected(eph.error());
  auto dh = x25519(eph->private_key, pk_r);
  if (!dh) return std::unexpected(dh.error());
  Bytes enc = eph->public_key;
  auto c = schedule(kdf, aead, kem_shared(*dh, enc, pk_r), info);
  if (!c) return std::unexpected(c.error());
  return std::pair<Bytes, Context>{std::move(enc), std::move(*c)};
}

Result<Context> Context::SetupBaseR(std::uint16_t kdf, std::uint16_t aead, ByteView enc, ByteView sk_r,
                                    ByteView info) {
  auto dh = x25519(sk_r, enc);
  if (!dh) return std::unexpected(dh.error());
  // kem_shared needs the recipient's public key, so it is recomputed from sk_r. A wrong sk_r still
  // yields a context; the mismatch shows at the first Open.
  auto pk_r = x25519_public(sk_r);
  if (!pk_r) return std::unexpected(pk_r.error());
  return schedule(kdf, aead, kem_shared(*dh, enc, *pk_r), info);
}

// XORs the big-endian counter into the last eight bytes. With a base ending in 4b 7d, sequence 1
// gives 4b 7c and sequence 256 gives 4a 7d.
Bytes Context::nonce() const {
  Bytes n = base_nonce_;
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  // Stops before the counter could wrap and repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) return Fail(Alert::kInternalError, "hpke: message limit reached");
  const Bytes n = nonce();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + kAeadTagLen);
  int len = 0, fin = 0;
  // The cipher is set first so the nonce length can be fixed before key and nonce are loaded. The
  // tag lands right behind the ciphertext.
  bool ok = c && EVP_EncryptInit_ex(c, hpke_cipher(aead_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(n.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), n.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Alert::kInternalError, "hpke: seal failed");
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  // Exactly 16 bytes is allowed and opens to an empty plaintext.
  if (ciphertext.size() < kAeadTagLen) return Fail(Alert::kDecryptError, "hpke: ciphertext too short");
  const std::size_t n_pt = ciphertext.size() - kAeadTagLen;
  const Bytes n = nonce();
  Bytes tag(ciphertext.end() - kAeadTagLen, ciphertext.end());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(n_pt);
  int len = 0, fin = 0;
  // The tag must be set before the final call, which checks it; out is returned only after that
  // succeeds.
  bool ok = c && EVP_DecryptInit_ex(c, hpke_cipher(aead_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(n.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), n.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n_pt)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Alert::kDecryptError, "hpke: open failed");
  ++seq_;
  return out;
}

// Leaves seq_ alone, so exports may come at any point between messages and match on both sides.
Bytes Context::Export(ByteView exporter_context, std::size_t len) const {
  return labeled_expand(suite_id_, exporter_, "sec", exporter_context, len);
}

}  // namespace platform::tls::hpke
