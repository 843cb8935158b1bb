#include "transport/shadowsocks/shadowaead/aead.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/net/relay/in_place.h"
#include "platform/crypto/chacha8.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

namespace drovane::transport::shadowaead {

namespace {

const Error kAuthFailed = Error::New("cipher: message authentication failed");
const Error kZeroChunk = Error::New("zero chunk");
const Error kShortPacket = Error::New("short packet");
const Error kAesKeySize = Error::New("crypto/aes: invalid key size");

Status random_fill(std::span<std::uint8_t> p) {
  if (p.empty() || RAND_bytes(p.data(), static_cast<int>(p.size())) == 1) return {};
  return Fail(Error::New("crypto/rand: no random bytes"));
}

enum class Kind { kGCM, kCCM, kChacha };

// The library's implementations, fetched once: a cipher named by its
// legacy constant is looked up again at every set-up with a key.
const EVP_CIPHER* fetched_cipher(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : legacy;
}

// AES-GCM, AES-CCM and ChaCha20-Poly1305 through one EVP context, set up
// with the key for sealing or opening on first use and re-initialised with
// only the nonce (and for CCM the tag and length) per message.
class EvpAEAD final : public AEAD {
 public:
  EvpAEAD(Kind kind, std::vector<std::uint8_t> key) : kind_(kind), key_(std::move(key)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpAEAD() override { EVP_CIPHER_CTX_free(ctx_); }

  std::size_t NonceSize() const noexcept override { return 12; }
  std::size_t Overhead() const noexcept override { return kTagSize; }

  Status Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    if (!start(1, nonce, nullptr, in.size())) return Fail(Error::New("cipher: seal set-up failed"));
    int n = 0, m = 0;
    // CCM computes its tag in the update, so it needs one even for no data.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* src = in.empty() ? &kNothing : in.data();
    if ((!in.empty() || kind_ == Kind::kCCM) && EVP_EncryptUpdate(ctx_, out, &n, src, static_cast<int>(in.size())) != 1)
      return Fail(Error::New("cipher: seal failed"));
    if (EVP_EncryptFinal_ex(ctx_, out + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1)
      return Fail(Error::New("cipher: seal failed"));
    return {};
  }

  Status Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    if (in.size() < kTagSize) return Fail(kAuthFailed);
    const std::size_t n = in.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), in.data() + n, kTagSize);
    if (!start(0, nonce, tag.data(), n)) return Fail(kAuthFailed);
    int got = 0;
    if (kind_ == Kind::kCCM) {
      // CCM checks the tag in its one update. With no output it would take
      // the bytes as associated data and check nothing, as for an empty
      // message into an empty buffer.
      std::uint8_t none = 0;
      if (EVP_DecryptUpdate(ctx_, out ? out : &none, &got, in.data(), static_cast<int>(n)) != 1)
        return Fail(kAuthFailed);
      return {};
    }
    if (n > 0 && EVP_DecryptUpdate(ctx_, out, &got, in.data(), static_cast<int>(n)) != 1) return Fail(kAuthFailed);
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return Fail(kAuthFailed);
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx_, out + got, &fin) != 1) return Fail(kAuthFailed);
    return {};
  }

 private:
  const EVP_CIPHER* cipher() const {
    static const EVP_CIPHER* const gcm[] = {fetched_cipher("AES-128-GCM", EVP_aes_128_gcm()),
                                            fetched_cipher("AES-192-GCM", EVP_aes_192_gcm()),
                                            fetched_cipher("AES-256-GCM", EVP_aes_256_gcm())};
    static const EVP_CIPHER* const ccm[] = {fetched_cipher("AES-128-CCM", EVP_aes_128_ccm()),
                                            fetched_cipher("AES-192-CCM", EVP_aes_192_ccm()),
                                            fetched_cipher("AES-256-CCM", EVP_aes_256_ccm())};
    static const EVP_CIPHER* const chacha = fetched_cipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
    const std::size_t size = key_.size() == 16 ? 0 : key_.size() == 24 ? 1 : 2;
    switch (kind_) {
      case Kind::kGCM:
        return gcm[size];
      case Kind::kCCM:
        return ccm[size];
      case Kind::kChacha:
        return chacha;
    }
    return nullptr;
  }

  // Readies the context for one message of len bytes under nonce. The key
  // is expanded once, on first use.
  bool start(int enc, std::span<const std::uint8_t> nonce, std::uint8_t* tag, std::size_t len) {
    if (kind_ == Kind::kCCM) {
      if (mode_ != enc) {
        if (EVP_CipherInit_ex(ctx_, cipher(), nullptr, nullptr, nullptr, enc) != 1) return false;
        if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
        if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1) return false;
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nullptr, enc) != 1) return false;
        mode_ = enc;
      }
      // CCM takes the expected tag and the message length per message, the
      // tag before the nonce.
      if (!enc && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
      if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc) != 1) return false;
      int n = 0;
      return EVP_CipherUpdate(ctx_, nullptr, &n, nullptr, static_cast<int>(len)) == 1;
    }
    if (mode_ != enc) {
      if (EVP_CipherInit_ex(ctx_, cipher(), nullptr, key_.data(), nonce.data(), enc) != 1) return false;
      mode_ = enc;
      return true;
    }
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc) == 1;
  }

  Kind kind_;
  std::vector<std::uint8_t> key_;
  EVP_CIPHER_CTX* ctx_;
  int mode_ = -1;
};

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

class XChachaAEAD final : public AEAD {
 public:
  explicit XChachaAEAD(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  ~XChachaAEAD() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const noexcept override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  std::size_t Overhead() const noexcept override { return kTagSize; }
  Status Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(), nullptr,
                                                        0, nullptr, nonce.data(), key_.data());
    return {};
  }
  Status Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    if (in.size() < kTagSize) return Fail(kAuthFailed);
    const std::size_t n = in.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), in.data() + n, kTagSize);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), n, tag.data(), nullptr, 0,
                                                            nonce.data(), key_.data()) != 0)
      return Fail(kAuthFailed);
    return {};
  }

 private:
  std::vector<std::uint8_t> key_;
};

// ChaCha8-Poly1305 and XChaCha8-Poly1305 of platform/crypto.
template <std::size_t kNonce, auto kSeal, auto kOpen>
class PlatformAEAD final : public AEAD {
 public:
  explicit PlatformAEAD(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  ~PlatformAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  std::size_t NonceSize() const noexcept override { return kNonce; }
  std::size_t Overhead() const noexcept override { return kTagSize; }
  Status Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    kSeal(key_, nonce, {}, in, out);
    return {};
  }
  Status Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) override {
    if (!kOpen(key_, nonce, {}, in, out)) return Fail(kAuthFailed);
    return {};
  }

 private:
  std::vector<std::uint8_t> key_;
};

using Chacha8AEAD = PlatformAEAD<platform::crypto::kChacha8NonceSize, platform::crypto::Chacha8Poly1305Seal,
                                 platform::crypto::Chacha8Poly1305Open>;
using XChacha8AEAD = PlatformAEAD<platform::crypto::kXChacha8NonceSize, platform::crypto::XChacha8Poly1305Seal,
                                  platform::crypto::XChacha8Poly1305Open>;

class MetaCipher final : public Cipher {
 public:
  using Make = std::unique_ptr<AEAD> (*)(std::vector<std::uint8_t> subkey);
  MetaCipher(std::span<const std::uint8_t> psk, Make make) : psk_(psk.begin(), psk.end()), make_(make) {}

  std::size_t KeySize() const noexcept override { return psk_.size(); }
  std::size_t SaltSize() const noexcept override { return psk_.size() <= 16 ? 16 : psk_.size(); }
  Result<std::unique_ptr<AEAD>> Encrypter(std::span<const std::uint8_t> salt) const override {
    return make_(Subkey(psk_, salt));
  }
  Result<std::unique_ptr<AEAD>> Decrypter(std::span<const std::uint8_t> salt) const override {
    return make_(Subkey(psk_, salt));
  }

 private:
  std::vector<std::uint8_t> psk_;
  Make make_;
};

bool aes_key_size(std::size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1Block = 64;

// HMAC-SHA1 of the parts, one after the other, under key. Built on a digest
// fetched once: the library's HKDF looks its digest up by name at every
// derivation, which was most of a connection's key set-up.
void hmac_sha1(EVP_MD_CTX* ctx, std::span<const std::uint8_t> key,
               std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  std::array<std::uint8_t, kSha1Block> pad{};
  unsigned int n = 0;
  // A failure here is a broken library, not an input fault.
  auto ok = [](int r) {
    if (r != 1) std::abort();
  };
  if (key.size() > kSha1Block) {
    ok(EVP_Digest(key.data(), key.size(), pad.data(), &n, md, nullptr));
  } else {
    // An empty key may have a null data pointer, which memcpy must not get
    // even for zero bytes.
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  std::array<std::uint8_t, kSha1Size> inner{};
  ok(EVP_DigestInit_ex(ctx, md, nullptr));
  ok(EVP_DigestUpdate(ctx, pad.data(), pad.size()));
  for (const auto& p : parts) ok(EVP_DigestUpdate(ctx, p.data(), p.size()));
  ok(EVP_DigestFinal_ex(ctx, inner.data(), &n));
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok(EVP_DigestInit_ex(ctx, md, nullptr));
  ok(EVP_DigestUpdate(ctx, pad.data(), pad.size()));
  ok(EVP_DigestUpdate(ctx, inner.data(), inner.size()));
  ok(EVP_DigestFinal_ex(ctx, out, &n));
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
}

}  // namespace

std::vector<std::uint8_t> Subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  // HKDF (RFC 5869): extract a pseudorandom key with the salt, expand it
  // with the info string block by block.
  static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) std::abort();
  std::array<std::uint8_t, kSha1Size> prk{};
  hmac_sha1(ctx.get(), salt, {key}, prk.data());
  std::vector<std::uint8_t> out(key.size());
  std::array<std::uint8_t, kSha1Size> t{};
  std::size_t have = 0;
  for (std::uint8_t i = 1; have < out.size(); ++i) {
    const auto prev = i == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(t);
    hmac_sha1(ctx.get(), prk, {prev, kInfo, std::span<const std::uint8_t>(&i, 1)}, t.data());
    const std::size_t k = std::min(kSha1Size, out.size() - have);
    std::memcpy(out.data() + have, t.data(), k);
    have += k;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

Result<CipherPtr> AESGCM(std::span<const std::uint8_t> key) {
  if (!aes_key_size(key.size())) return Fail(kAesKeySize);
  return std::make_shared<MetaCipher>(key, [](std::vector<std::uint8_t> k) -> std::unique_ptr<AEAD> {
    return std::make_unique<EvpAEAD>(Kind::kGCM, std::move(k));
  });
}

Result<CipherPtr> AESCCM(std::span<const std::uint8_t> key) {
  if (!aes_key_size(key.size())) return Fail(kAesKeySize);
  return std::make_shared<MetaCipher>(key, [](std::vector<std::uint8_t> k) -> std::unique_ptr<AEAD> {
    return std::make_unique<EvpAEAD>(Kind::kCCM, std::move(k));
  });
}

Result<CipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<MetaCipher>(key, [](std::vector<std::uint8_t> k) -> std::unique_ptr<AEAD> {
    return std::make_unique<EvpAEAD>(Kind::kChacha, std::move(k));
  });
}

Result<CipherPtr> XChacha20Poly1305(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  sodium_ready();
  return std::make_shared<MetaCipher>(key, [](std::vector<std::uint8_t> k) -> std::unique_ptr<AEAD> {
    return std::make_unique<XChachaAEAD>(std::move(k));
  });
}

Result<CipherPtr> Chacha8Poly1305(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<MetaCipher>(key, [](std::vector<std::uint8_t> k) -> std::unique_ptr<AEAD> {
    return std::make_unique<Chacha8AEAD>(std::move(k));
  });
}

Result<CipherPtr> XChacha8Poly1305(std::span<const std::uint8_t> key) { return XChacha20Poly1305(key); }

std::unique_ptr<AEAD> NewAEAD(Primitive p, std::vector<std::uint8_t> key) {
  switch (p) {
    case Primitive::kAESGCM:
      return std::make_unique<EvpAEAD>(Kind::kGCM, std::move(key));
    case Primitive::kAESCCM:
      return std::make_unique<EvpAEAD>(Kind::kCCM, std::move(key));
    case Primitive::kChacha20:
      return std::make_unique<EvpAEAD>(Kind::kChacha, std::move(key));
    case Primitive::kChacha8:
      return std::make_unique<Chacha8AEAD>(std::move(key));
    case Primitive::kXChacha20:
      sodium_ready();
      return std::make_unique<XChachaAEAD>(std::move(key));
    case Primitive::kXChacha8:
      return std::make_unique<XChacha8AEAD>(std::move(key));
  }
  return nullptr;
}

void IncrementNonce(std::span<std::uint8_t> nonce) noexcept {
  for (auto& b : nonce)
    if (++b != 0) return;
}

// ---- stream ----

namespace {
// The read side starts with kInSize bytes of wire buffer; a connection whose
// reads fill it (a bulk download) moves to kBulkInSize, so that one read from
// the socket takes many chunks and a 64 KiB read of the caller is filled
// from what is on hand.
constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kBulkInSize = 256 * 1024;
constexpr std::size_t kSaltRoom = 32;
constexpr std::size_t kOutSize = kSaltRoom + 2 + kTagSize + kMaxPayload + kTagSize;
}  // namespace

Conn::Conn(net::ConnPtr inner, CipherPtr cipher)
    : CodecLayer(std::move(inner)),
      received_(dynamic_cast<net::ReceivedReader*>(inner_.get())),
      cipher_(std::move(cipher)) {
  if (auto* w = dynamic_cast<net::InPlaceWriter*>(inner_.get()); w && w->LendsToLayers()) lender_ = w;
}
Conn::~Conn() = default;

void Conn::make_room(std::size_t need) {
  const std::size_t len = in_.Len();
  if (in_filled_ && in_.Cap() < kBulkInSize) {
    // The last read filled all the room it had: the peer sends faster than
    // we read.
    if (auto big = buf::Buffer::Make(kBulkInSize)) {
      if (len > 0) std::memcpy(big->data(), in_.data(), len);
      big->Extend(len);
      in_ = std::move(*big);
      return;
    }
  }
  // Moved to the front while under half the buffer is free: the unread bytes
  // are less than a chunk, and small reads into a sliver of room cost more
  // than the move.
  if (in_.Start() == 0 || (in_.FreeLen() >= need && in_.FreeLen() >= in_.Cap() / 2)) return;
  std::uint8_t* base = in_.data() - in_.Start();
  std::memmove(base, in_.data(), len);
  in_.Resize(0, len);
}

Task<net::IoResult> Conn::ReadPayload(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (fatal_err_) co_return net::IoResult{0, fatal_err_};
  if (zero_pending_) {
    zero_pending_ = false;
    co_return net::IoResult{0, kZeroChunk};
  }
  if (in_.Cap() == 0) in_ = buf::Buffer::New(kInSize);
  std::size_t n = 0;
  for (;;) {
    // Plaintext opened in place, then the tag behind it.
    if (plain_left_ > 0) {
      const std::size_t k = std::min(plain_left_, p.size() - n);
      std::memcpy(p.data() + n, in_.data(), k);
      in_.Advance(k);
      n += k;
      plain_left_ -= k;
      if (plain_left_ > 0) co_return net::IoResult{n, {}};
      in_.Advance(raead_->Overhead());
      if (n == p.size()) co_return net::IoResult{n, {}};
    }
    // What the next step needs of the wire.
    std::size_t need = 0;
    if (!raead_) {
      need = cipher_->SaltSize();
    } else if (chunk_len_ < 0) {
      need = 2 + raead_->Overhead();
    } else {
      need = static_cast<std::size_t>(chunk_len_) + raead_->Overhead();
    }
    if (in_.Len() >= need) {
      if (!raead_) {
        auto a = cipher_->Decrypter(in_.Bytes().first(need));
        if (!a) co_return net::IoResult{n, a.error()};
        raead_ = std::move(*a);
        if (salt_filter_) std::memcpy(rsalt_.data(), in_.data(), need);
        in_.Advance(need);
        continue;
      }
      const auto nonce = std::span<const std::uint8_t>(rnonce_).first(raead_->NonceSize());
      if (chunk_len_ < 0) {
        std::array<std::uint8_t, 2> len{};
        auto s = raead_->Open(nonce, in_.Bytes().first(need), len.data());
        IncrementNonce(std::span(rnonce_).first(raead_->NonceSize()));
        if (!s) {
          fatal_err_ = s.error();
          co_return net::IoResult{n, fatal_err_};
        }
        in_.Advance(need);
        // The salt counts once the first chunk proved it the client's.
        if (salt_filter_) {
          auto filter = std::move(salt_filter_);
          salt_filter_ = nullptr;
          if (Status st = filter(std::span(rsalt_).first(cipher_->SaltSize())); !st) {
            fatal_err_ = st.error();
            co_return net::IoResult{n, fatal_err_};
          }
        }
        chunk_len_ = (len[0] << 8 | len[1]) & 0x3FFF;
        if (chunk_len_ == 0) {
          chunk_len_ = -1;
          // What came before the mark is delivered first.
          if (n > 0) {
            zero_pending_ = true;
            co_return net::IoResult{n, {}};
          }
          co_return net::IoResult{0, kZeroChunk};
        }
        continue;
      }
      const std::size_t len = static_cast<std::size_t>(chunk_len_);
      const bool direct = p.size() - n >= len;
      std::uint8_t* out = direct ? p.data() + n : in_.data();
      auto s = raead_->Open(nonce, in_.Bytes().first(need), out);
      IncrementNonce(std::span(rnonce_).first(raead_->NonceSize()));
      chunk_len_ = -1;
      if (!s) {
        fatal_err_ = s.error();
        co_return net::IoResult{n, fatal_err_};
      }
      if (direct) {
        in_.Advance(need);
        n += len;
        if (n == p.size()) co_return net::IoResult{n, {}};
      } else {
        plain_left_ = len;
      }
      continue;
    }
    // Not enough on hand: take what the layers below already hold (over a
    // framed, TLS or multiplexed stream much has come with the last read),
    // deliver what is ready, or read more.
    if (received_ && !read_err_) {
      if (in_.IsEmpty()) in_.Reset();
      make_room(need - in_.Len());
      const auto room = in_.FreeBytes();
      if (const std::size_t more = received_->ReadReceived(room); more > 0) {
        in_.Extend(more);
        in_filled_ = more == room.size();
        continue;
      }
    }
    if (n > 0) co_return net::IoResult{n, {}};
    if (read_err_) {
      // Returned once: a deadline or a cancellation leaves the stream usable.
      auto e = std::exchange(read_err_, Error());
      if (e.is(kEOF) && (in_.Len() > 0 || chunk_len_ >= 0)) e = kUnexpectedEOF;
      co_return net::IoResult{0, e};
    }
    if (in_.IsEmpty()) in_.Reset();
    make_room(need - in_.Len());
    const auto room = in_.FreeBytes();
    auto r = co_await inner_->Read(room);
    in_.Extend(r.n);
    in_filled_ = r.n == room.size();
    if (r.err) read_err_ = r.err;
  }
}

Task<Status> Conn::init_writer() {
  const auto s = std::span(wsalt_).first(cipher_->SaltSize());
  if (auto st = random_fill(s); !st) co_return st;
  auto a = cipher_->Encrypter(s);
  if (!a) co_return Fail(a.error());
  waead_ = std::move(*a);
  wsalt_left_ = s.size();
  co_return Status{};
}

Task<net::IoResult> Conn::write_chunks(std::span<const std::uint8_t> p) {
  const std::size_t tag = waead_->Overhead();
  std::size_t done = 0;
  do {
    std::size_t k = std::min(p.size() - done, kMaxPayload);
    if (lender_ && k > 0) {
      // Sealed straight into the room the writer below lends, the chunk cut
      // to fit it; a room too small for a byte of payload goes back.
      const std::size_t around = wsalt_left_ + 2 + tag + tag;
      auto room = co_await lender_->ReserveWrite(around + k);
      if (!room) co_return net::IoResult{done, room.error()};
      const auto into = room->first;
      if (into.size() > around) {
        k = std::min(k, into.size() - around);
        auto wire = seal_chunk(p.subspan(done, k), into.data());
        if (!wire) {
          lender_->CommitWrite(0);
          co_return net::IoResult{done, wire.error()};
        }
        lender_->CommitWrite(*wire);
        done += k;
        continue;
      }
      lender_->CommitWrite(0);
    }
    if (out_.Cap() == 0) out_ = buf::Buffer::New(kOutSize);
    std::uint8_t* const start = out_.data() - out_.Start();
    auto wire = seal_chunk(p.subspan(done, k), start);
    if (!wire) co_return net::IoResult{done, wire.error()};
    auto w = co_await inner_->Write(std::span<const std::uint8_t>(start, *wire));
    done += k;
    if (w.err) co_return net::IoResult{done, w.err};
  } while (done < p.size());
  co_return net::IoResult{done, {}};
}

Result<std::size_t> Conn::seal_chunk(std::span<const std::uint8_t> p, std::uint8_t* start) {
  const std::size_t tag = waead_->Overhead();
  const std::size_t ns = waead_->NonceSize();
  const std::size_t k = p.size();
  // A salt not yet written leads the chunk in the same write.
  const std::size_t salt = std::exchange(wsalt_left_, 0);
  std::memcpy(start, wsalt_.data(), salt);
  std::uint8_t* o = start + salt;
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
  if (auto s = waead_->Seal(std::span(wnonce_).first(ns), len, o); !s) return Fail(s.error());
  IncrementNonce(std::span(wnonce_).first(ns));
  if (k > 0) {
    if (auto s = waead_->Seal(std::span(wnonce_).first(ns), p, o + 2 + tag); !s) return Fail(s.error());
    IncrementNonce(std::span(wnonce_).first(ns));
  }
  return salt + 2 + tag + (k > 0 ? k + tag : 0);
}

Task<net::IoResult> Conn::WritePayload(std::span<const std::uint8_t> p) {
  if (!waead_) {
    if (auto s = co_await init_writer(); !s) co_return net::IoResult{0, s.error()};
  }
  co_return co_await write_chunks(p);
}

Task<Status> Conn::WritePayloadBuffer(buf::Buffer b) {
  if (!waead_) {
    if (auto s = co_await init_writer(); !s) co_return s;
  }
  const std::size_t tag = waead_->Overhead();
  const std::size_t ns = waead_->NonceSize();
  const std::size_t k = b.Len();
  if (b.FreeLen() < tag && b.RearHeadroom() >= tag - b.FreeLen()) b.ReleaseRear(tag - b.FreeLen());
  if (wsalt_left_ > 0 || k == 0 || k > kMaxPayload || b.FrontHeadroom() < 2 + tag || b.FreeLen() < tag) {
    auto r = co_await write_chunks(b.Bytes());
    if (r.err) co_return Fail(r.err);
    co_return Status{};
  }
  // The length block goes into the front headroom, the payload is sealed
  // where it lies and its tag takes the free room behind it.
  std::uint8_t* payload = b.data();
  std::uint8_t* head = b.ExtendHeader(2 + tag).data();
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
  if (auto s = waead_->Seal(std::span(wnonce_).first(ns), len, head); !s) co_return s;
  IncrementNonce(std::span(wnonce_).first(ns));
  if (auto s = waead_->Seal(std::span(wnonce_).first(ns), std::span<const std::uint8_t>(payload, k), payload); !s)
    co_return s;
  IncrementNonce(std::span(wnonce_).first(ns));
  b.Extend(tag);
  co_return co_await inner_->WriteBuffer(std::move(b));
}

}  // namespace drovane::transport::shadowaead
