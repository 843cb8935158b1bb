/*
 * Computes the HKDF steps of TLS 1.3, the running transcript hash and the secrets drawn from both.
 * KeySchedule turns each secret into the salt of the next, so Early, Handshake and Master must run
 * in that order. Traffic keys, Finished data and exporter output are then expanded with
 * HkdfExpandLabel, which rests on Hmac like all the rest. Transcript keeps the raw messages beside
 * the digest until Settle, because the hash can still change before then. Failing digest calls
 * throw where their result is checked.
 */
#include "platform/tls/key_schedule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace platform::tls {

namespace {

const EVP_MD* md_of(Hash h) { return h == Hash::kSha384 ? EVP_sha384() : EVP_sha256(); }

}  // namespace

// The three ids 0x1301 to 0x1303 are contiguous, so a range check is enough.
bool KnownSuite(std::uint16_t s) { return s >= 0x1301 && s <= 0x1303; }

// The buffer starts at the largest digest size and is cut to what HMAC reports, 32 or 48 bytes
// here.
Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // An empty key still needs a valid pointer.
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(md_of(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len))
    throw std::runtime_error("HMAC failed");
  out.resize(len);
  return out;
}

Bytes HashOf(Hash h, ByteView data) {
  Bytes out(HashLen(h));
  unsigned len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(h), nullptr))
    throw std::runtime_error("digest failed");
  return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  // Declared outside the branch because salt may view it until Hmac returns.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(HashLen(h), 0);
    salt = zeros;
  }
  return Hmac(h, salt, ikm);
}

// The length is part of the hashed info, so outputs of different lengths are unrelated. For label
// "key", no context and len 16 the info is 00 10 09 "tls13 key" 00, 13 bytes.
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, std::size_t len) {
  // HkdfLabel: length, "tls13 " label, context.
  Bytes info;
  info.reserve(4 + 6 + label.size() + context.size());
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  // Written even for an empty context, as a single 00.
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  Bytes out;
  Bytes t;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(h, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// ctx_ is still null here, so the free at the start of Restart does nothing.
Transcript::Transcript(Hash h) : hash_(h) { Restart(); }

Transcript::~Transcript() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Transcript::Transcript(Transcript&& o) noexcept
    : hash_(o.hash_), ctx_(o.ctx_), kept_(std::move(o.kept_)), keep_(o.keep_) {
  // Leaves one owner; the moved-from destructor then frees null.
  o.ctx_ = nullptr;
}

Transcript& Transcript::operator=(Transcript&& o) noexcept {
  // Without this check a self-move would free the context and go on using it.
  if (this != &o) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    hash_ = o.hash_;
    ctx_ = o.ctx_;
    kept_ = std::move(o.kept_);
    keep_ = o.keep_;
    o.ctx_ = nullptr;
  }
  return *this;
}

// Resets only the digest; callers decide what becomes of kept_.
void Transcript::Restart() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  auto* ctx = EVP_MD_CTX_new();
  if (!ctx || !EVP_DigestInit_ex(ctx, md_of(hash_), nullptr)) throw std::runtime_error("digest init failed");
  ctx_ = ctx;
}

void Transcript::Add(ByteView message) {
  if (keep_) kept_.insert(kept_.end(), message.begin(), message.end());
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), message.data(), message.size());
}

Bytes Transcript::Current() const {
  // Finalizing ends a context, so a copy is finalized and the running one can take more messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(HashLen(hash_));
  unsigned len = 0;
  if (!copy || !EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) || !EVP_DigestFinal_ex(copy, out.data(), &len)) {
    EVP_MD_CTX_free(copy);
    throw std::runtime_error("digest failed");
  }
  EVP_MD_CTX_free(copy);
  return out;
}

void Transcript::Rehash(Hash h) {
  // The same hash is accepted even after Settle, as nothing has to be hashed again.
  if (h == hash_) return;
  if (!keep_) throw std::logic_error("transcript already settled");
  hash_ = h;
  Restart();
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), kept_.data(), kept_.size());
}

Bytes Transcript::HashWith(Hash h, ByteView extra) const {
  if (!keep_) throw std::logic_error("transcript already settled");
  Bytes all = kept_;
  all.insert(all.end(), extra.begin(), extra.end());
  return HashOf(h, all);
}

void Transcript::ReplaceWithMessageHash() {
  // Must come before kept_ and the digest are reset. A SHA-384 digest gives the header fe 00 00
  // 30.
  Bytes digest = Current();
  Bytes stand_in = {254, 0, 0, static_cast<std::uint8_t>(digest.size())};
  stand_in.insert(stand_in.end(), digest.begin(), digest.end());
  kept_.clear();
  Restart();
  Add(stand_in);
}

void KeySchedule::Next(ByteView ikm) {
  Bytes salt;
  // Derived from the old secret before it is overwritten. On the first step there is none, and the
  // salt stays empty.
  if (!secret_.empty()) salt = Derive("derived", HashOf(hash_, {}));
  Bytes zeros;
  if (ikm.empty()) {
    zeros.assign(HashLen(hash_), 0);
    ikm = zeros;
  }
  secret_ = HkdfExtract(hash_, salt, ikm);
}

void KeySchedule::Early(ByteView psk) {
  // Starts the chain afresh, so Next takes no salt from an earlier run.
  secret_.clear();
  Next(psk);
}

void KeySchedule::Handshake(ByteView shared) { Next(shared); }

void KeySchedule::Master() { Next({}); }

std::size_t SuiteKeyLen(CipherSuite s) { return s == CipherSuite::kAes128GcmSha256 ? 16 : 32; }

TrafficKeys DeriveTrafficKeys(CipherSuite s, ByteView traffic_secret) {
  Hash h = SuiteHash(s);
  return {HkdfExpandLabel(h, traffic_secret, "key", {}, SuiteKeyLen(s)),
          HkdfExpandLabel(h, traffic_secret, "iv", {}, 12)};
}

Bytes NextTrafficSecret(Hash h, ByteView traffic_secret) {
  return HkdfExpandLabel(h, traffic_secret, "traffic upd", {}, HashLen(h));
}

Bytes FinishedVerifyData(Hash h, ByteView base_secret, ByteView transcript_hash) {
  Bytes key = HkdfExpandLabel(h, base_secret, "finished", {}, HashLen(h));
  return Hmac(h, key, transcript_hash);
}

Bytes ExportKeyingMaterial(Hash h, ByteView exporter_master, std::string_view label, ByteView context,
                           std::size_t len) {
  // The label is bound in this step and the context in the next; an absent context counts as an
  // empty one.
  Bytes derived = DeriveSecret(h, exporter_master, label, HashOf(h, {}));
  return HkdfExpandLabel(h, derived, "exporter", HashOf(h, context), len);
}

}  // namespace platform::tls
