/*
 * Builds XOR streams from a key and an IV, and layers them over a byte connection and over
 * datagrams. The factory functions return a shared immutable cipher object, whose Encrypter and
 * Decrypter make a new stateful stream for each IV. The connection sets up its two directions
 * lazily and separately: the first read takes the peer's IV off the wire, the first write sends
 * its own, and from then on each stream has to advance by exactly the bytes that pass. Datagrams
 * keep no state between packets, since each one starts its own stream.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "common/buf/buf.h"
#include "transport/internal/io.h"

namespace drovane::transport::shadowstream {

namespace {

const Error kStreamAesKeySize = Error::New("crypto/aes: invalid key size");
const Error kStreamShortPacket = Error::New("short packet");
const Error kNoRandom = Error::New("crypto/rand: no random bytes");
constexpr std::size_t kStreamMaxDatagram = 64 * 1024;

// An empty span succeeds without asking OpenSSL. Otherwise only a return of 1 counts, as
// RAND_bytes reports failure with 0 or -1.
Status fill_random(std::span<std::uint8_t> p) {
  if (p.empty() || RAND_bytes(p.data(), static_cast<int>(p.size())) == 1) return {};
  return Fail(kNoRandom);
}

// RC4 lives in OpenSSL's legacy provider, loaded into a library context of
// its own so that the rest of the process keeps only the default algorithms.
const EVP_CIPHER* rc4_cipher() {
  // The function-local static runs the fetch once, even with concurrent first callers, and keeps
  // the result, null included, for the life of the process. The context and provider are not
  // released, because the fetched cipher depends on them.
  static const EVP_CIPHER* const rc4 = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx || !OSSL_PROVIDER_load(ctx, "legacy")) return nullptr;
    return EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  }();
  return rc4;
}

// A key stream run by an EVP cipher in a streaming mode (CTR, CFB, RC4, ChaCha20).
class EvpStream final : public Stream {
 public:
  EvpStream() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  // Works in two steps: the first call binds the cipher and direction without a key, so that the
  // key length can still be changed, and the second sets key and IV. A null iv suits a cipher that
  // takes none, as RC4 does here. After false the stream must not be used.
  bool init(const EVP_CIPHER* c, std::span<const std::uint8_t> key, const std::uint8_t* iv, int enc) {
    if (!ctx_ || !c || EVP_CipherInit_ex(ctx_, c, nullptr, nullptr, nullptr, enc) != 1) return false;
    if (static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx_)) != key.size() &&
        EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key.size())) != 1)
      return false;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), iv, enc) == 1;
  }
  void XORKeyStream(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    while (n > 0) {
      // EVP takes the length as an int, so long input goes in pieces of at most 2^30 bytes. The
      // context carries the position over, so the split does not show in the output.
      const int k = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int out = 0;
      // Streaming modes never fail on a set-up context.
      (void)EVP_CipherUpdate(ctx_, dst, &out, src, k);
      dst += k;
      src += k;
      n -= static_cast<std::size_t>(k);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
  });
}

// ChaCha20 with a 64-bit block counter through libsodium, positioned by
// bytes so that calls may end inside a block.
class SodiumStream final : public Stream {
 public:
  using XorIc = int (*)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*, std::uint64_t,
                        const unsigned char*);
  // Copies 32 key bytes whatever the span's size, so the length check in ChaCha20 and Xchacha20 is
  // a precondition. iv_ has room for the 24-byte IV; an 8-byte one leaves the tail zero.
  SodiumStream(XorIc f, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) : f_(f) {
    std::memcpy(key_.data(), key.data(), 32);
    std::memcpy(iv_.data(), iv.data(), iv.size());
  }
  ~SodiumStream() override { sodium_memzero(key_.data(), key_.size()); }
  void XORKeyStream(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    if (n == 0) return;
    // libsodium starts only at a block boundary, so a call that begins inside a 64-byte block
    // first makes that whole block of key stream by XORing zeros, then uses its tail. With pos_ at
    // 100, off is 36 and block 1 is made; up to 28 bytes are used from block[36] on, which brings
    // pos_ to 128.
    if (const std::size_t off = pos_ % 64; off != 0) {
      std::array<std::uint8_t, 64> block{};
      f_(block.data(), block.data(), 64, iv_.data(), pos_ / 64, key_.data());
      const std::size_t k = std::min(64 - off, n);
      for (std::size_t i = 0; i < k; ++i) dst[i] = src[i] ^ block[off + i];
      pos_ += k;
      dst += k;
      src += k;
      n -= k;
      if (n == 0) return;
    }
    // pos_ is a multiple of 64 here, so pos_ / 64 is the next unused block. If n ends inside a
    // block, the next call picks up the remainder through the branch above.
    f_(dst, src, n, iv_.data(), pos_ / 64, key_.data());
    pos_ += n;
  }

 private:
  XorIc f_;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 24> iv_{};
  std::uint64_t pos_ = 0;
};

enum class Kind { kCTR, kCFB, kRC4MD5, kChacha20, kChacha20IETF, kXchacha20 };

// Holds the kind and a copy of the key and does not change after construction, so one object can
// serve many connections. Key lengths are checked by the factory functions, not here.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(Kind kind, std::span<const std::uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}

  std::size_t IVSize() const noexcept override {
    switch (kind_) {
      case Kind::kChacha20:
        return 8;
      case Kind::kChacha20IETF:
        return 12;
      case Kind::kXchacha20:
        return 24;
      default:
        return 16;
    }
  }
  Result<std::unique_ptr<Stream>> Encrypter(std::span<const std::uint8_t> iv) const override { return make(iv, 1); }
  Result<std::unique_ptr<Stream>> Decrypter(std::span<const std::uint8_t> iv) const override {
    // CFB feeds ciphertext back into the cipher, so decrypting needs its own mode. For the other
    // kinds, XOR with the same key stream undoes itself and enc = 1 serves both ways.
    return make(iv, kind_ == Kind::kCFB ? 0 : 1);
  }

 private:
  Result<std::unique_ptr<Stream>> make(std::span<const std::uint8_t> iv, int enc) const {
    // This check has to come first: the code below reads IVSize() bytes from iv without looking at
    // its length again.
    if (iv.size() != IVSize()) return Fail(Errorf("stream cipher: IV of {} bytes, need {}", iv.size(), IVSize()));
    switch (kind_) {
      case Kind::kChacha20:
        return std::unique_ptr<Stream>(std::make_unique<SodiumStream>(crypto_stream_chacha20_xor_ic, key_, iv));
      case Kind::kXchacha20:
        return std::unique_ptr<Stream>(std::make_unique<SodiumStream>(crypto_stream_xchacha20_xor_ic, key_, iv));
      default:
        break;
    }
    auto s = std::make_unique<EvpStream>();
    bool ok = false;
    switch (kind_) {
      case Kind::kCTR:
        // AESCTR let through only 16, 24 or 32 bytes, so the last branch means 32. The same holds
        // for CFB below.
        ok = s->init(key_.size() == 16   ? EVP_aes_128_ctr()
                     : key_.size() == 24 ? EVP_aes_192_ctr()
                                         : EVP_aes_256_ctr(),
                     key_, iv.data(), enc);
        break;
      case Kind::kCFB:
        ok = s->init(key_.size() == 16   ? EVP_aes_128_cfb128()
                     : key_.size() == 24 ? EVP_aes_192_cfb128()
                                         : EVP_aes_256_cfb128(),
                     key_, iv.data(), enc);
        break;
      case Kind::kRC4MD5: {
        // RC4 is keyed with the 16-byte digest, which is why RC4MD5 accepts a key of any length.
        // The IV enters only through the digest, so init gets a null one. A failed digest leaves
        // ok false and ends in the set-up error below.
        std::vector<std::uint8_t> material(key_);
        material.insert(material.end(), iv.begin(), iv.end());
        std::array<std::uint8_t, 16> rc4key{};
        unsigned int n = 0;
        if (EVP_Digest(material.data(), material.size(), rc4key.data(), &n, EVP_md5(), nullptr) != 1) break;
        if (!rc4_cipher()) return Fail(Error::New("RC4 is not available: OpenSSL's legacy provider did not load"));
        ok = s->init(rc4_cipher(), rc4key, nullptr, enc);
        break;
      }
      case Kind::kChacha20IETF: {
        // OpenSSL's IV: the 32-bit block counter (from 0), then the nonce.
        std::array<std::uint8_t, 16> civ{};
        std::memcpy(civ.data() + 4, iv.data(), 12);
        ok = s->init(EVP_chacha20(), key_, civ.data(), enc);
        break;
      }
      default:
        break;
    }
    if (!ok) return Fail(Error::New("stream cipher: set-up failed"));
    return std::unique_ptr<Stream>(std::move(s));
  }

  Kind kind_;
  std::vector<std::uint8_t> key_;
};

bool aes_size(std::size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

Result<CipherPtr> AESCTR(std::span<const std::uint8_t> key) {
  if (!aes_size(key.size())) return Fail(kStreamAesKeySize);
  return std::make_shared<StreamCipher>(Kind::kCTR, key);
}
Result<CipherPtr> AESCFB(std::span<const std::uint8_t> key) {
  if (!aes_size(key.size())) return Fail(kStreamAesKeySize);
  return std::make_shared<StreamCipher>(Kind::kCFB, key);
}
Result<CipherPtr> RC4MD5(std::span<const std::uint8_t> key) { return std::make_shared<StreamCipher>(Kind::kRC4MD5, key); }
Result<CipherPtr> ChaCha20(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  // libsodium has to be initialised before a SodiumStream runs. Chacha20IETF uses OpenSSL instead
  // and makes no such call.
  sodium_once();
  return std::make_shared<StreamCipher>(Kind::kChacha20, key);
}
Result<CipherPtr> Chacha20IETF(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<StreamCipher>(Kind::kChacha20IETF, key);
}
Result<CipherPtr> Xchacha20(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  sodium_once();
  return std::make_shared<StreamCipher>(Kind::kXchacha20, key);
}

// ---- stream connection ----

Conn::Conn(net::ConnPtr inner, CipherPtr cipher) : CodecLayer(std::move(inner)), cipher_(std::move(cipher)) {}
Conn::~Conn() = default;

Result<std::vector<std::uint8_t>> Conn::ObtainWriteIV() {
  // The size tells whether an IV was already drawn, so repeated calls return the same bytes. A
  // failed draw leaves write_iv_ as it was, and a later call tries again.
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<std::uint8_t> iv(cipher_->IVSize());
  if (auto s = fill_random(iv); !s) return Fail(s.error());
  write_iv_ = std::move(iv);
  return write_iv_;
}

Task<Result<std::vector<std::uint8_t>>> Conn::ObtainReadIV() {
  const std::size_t size = cipher_->IVSize();
  if (read_iv_.size() != size) read_iv_.assign(size, 0);
  // The bytes received so far and their count live in the object, so an interrupted read resumes
  // where it stopped: with a 16-byte IV and 10 bytes in, the next read asks for the last 6. Once
  // complete, the IV is returned without touching the connection.
  while (read_iv_got_ < size) {
    auto r = co_await inner_->Read(std::span(read_iv_).subspan(read_iv_got_));
    read_iv_got_ += r.n;
    // A complete IV is returned even if the read that finished it also reported an error.
    if (read_iv_got_ == size) break;
    // An end of stream before the first IV byte stays kEOF; after a part of the IV it becomes
    // kUnexpectedEOF.
    if (r.err) co_return Fail(r.err.is(kEOF) && read_iv_got_ > 0 ? kUnexpectedEOF : r.err);
  }
  co_return read_iv_;
}

Task<net::IoResult> Conn::ReadPayload(std::span<std::uint8_t> p) {
  // r_ is set only when the whole IV is in and the stream is built, so after an earlier failure
  // the next call goes through ObtainReadIV again.
  if (!r_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return net::IoResult{0, iv.error()};
    auto s = cipher_->Decrypter(*iv);
    if (!s) co_return net::IoResult{0, s.error()};
    r_ = std::move(*s);
  }
  auto r = co_await inner_->Read(p);
  // Bytes that arrive together with an error are decrypted too, which keeps the stream's position
  // in step with what the caller gets.
  r_->XORKeyStream(p.data(), p.data(), r.n);
  co_return r;
}

Task<net::IoResult> Conn::WritePayload(std::span<const std::uint8_t> p) {
  if (!w_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return net::IoResult{0, iv.error()};
    auto s = cipher_->Encrypter(*iv);
    if (!s) co_return net::IoResult{0, s.error()};
    // The stream was built before the IV goes out, so a set-up failure sends nothing. w_ is stored
    // only after this write succeeds.
    auto w = co_await inner_->Write(*iv);
    if (w.err) co_return net::IoResult{0, w.err};
    w_ = std::move(*s);
  }
  std::size_t total = 0;
  while (total < p.size()) {
    // p is read-only, so each piece is encrypted into wbuf_, whose size sets the length of a
    // piece.
    const std::size_t k = std::min(p.size() - total, wbuf_.size());
    w_->XORKeyStream(wbuf_.data(), p.data() + total, k);
    auto w = co_await inner_->Write(std::span<const std::uint8_t>(wbuf_.data(), k));
    total += w.n;
    if (w.err) co_return net::IoResult{total, w.err};
  }
  co_return net::IoResult{total, {}};
}

// ---- datagrams ----

Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                                     const Cipher& c) {
  const std::size_t iv = c.IVSize();
  // The packet is the IV followed by the ciphertext, so a 12-byte IV and 8 bytes of plaintext need
  // 20 bytes of dst. The result is a view into dst and lives only as long as that buffer.
  if (dst.size() < plaintext.size() + iv) return Fail(kShortBuffer);
  if (auto s = fill_random(dst.first(iv)); !s) return Fail(s.error());
  auto ks = c.Encrypter(dst.first(iv));
  if (!ks) return Fail(ks.error());
  (*ks)->XORKeyStream(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

// Overwrites the ciphertext and returns a view of the part behind the IV. A packet of exactly the
// IV's length gives an empty body, not an error.
Result<std::span<std::uint8_t>> UnpackInplace(std::span<std::uint8_t> packet, const Cipher& c) {
  const std::size_t iv = c.IVSize();
  if (packet.size() < iv) return Fail(kStreamShortPacket);
  auto ks = c.Decrypter(packet.first(iv));
  if (!ks) return Fail(ks.error());
  auto body = packet.subspan(iv);
  (*ks)->XORKeyStream(body.data(), body.data(), body.size());
  return body;
}

PacketConn::PacketConn(net::PacketConnPtr inner, CipherPtr cipher, net::AddrPtr server)
    : CodecLayer(std::move(inner)), cipher_(std::move(cipher)), server_(std::move(server)) {}
PacketConn::~PacketConn() = default;

Task<net::IoResult> PacketConn::WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  auto b = buf::Buffer::New(kStreamMaxDatagram);
  auto packed = Pack(std::span(b.data(), b.Cap()), p, *cipher_);
  if (!packed) co_return net::IoResult{0, packed.error()};
  auto w = co_await enhanced()->WriteTo(*packed, std::move(addr));
  // Reports the caller's payload length, since the IV is this layer's own overhead.
  co_return net::IoResult{p.size(), w.err};
}

// p receives the whole packet first, so it needs room for the IV on top of the payload. Packets
// from another source are skipped and the loop reads on, while one too short for an IV is returned
// as an error with its address.
Task<net::PacketResult> PacketConn::ReadPayloadFrom(std::span<std::uint8_t> p) {
  for (;;) {
    auto r = co_await enhanced()->ReadFrom(p);
    if (r.err) co_return r;
    if (!SameSource(server_, r.addr)) continue;
    auto plain = UnpackInplace(p.first(r.n), *cipher_);
    if (!plain) co_return net::PacketResult{r.n, r.addr, plain.error()};
    // The body starts IVSize() bytes into p, so source and destination can overlap and memcpy
    // would not do.
    std::memmove(p.data(), plain->data(), plain->size());
    co_return net::PacketResult{plain->size(), r.addr, {}};
  }
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadPayload() {
  for (;;) {
    auto r = co_await enhanced()->WaitReadFrom();
    if (r.err) co_return r;
    if (!SameSource(server_, r.addr)) continue;
    auto plain = UnpackInplace(r.data.Bytes(), *cipher_);
    if (!plain) co_return net::packet::WaitReadResult{{}, r.addr, plain.error()};
    // The body was decrypted where it lay; moving the buffer's start past the IV exposes it
    // without a copy.
    r.data.Advance(cipher_->IVSize());
    co_return r;
  }
}

}  // namespace drovane::transport::shadowstream
