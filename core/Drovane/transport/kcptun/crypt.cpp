/*
 * Seals and opens packets in place, in a buffer the caller lays out with room for the header and
 * any tag. CrcBlock writes a nonce and a CRC-32 before the body, then hands the whole packet to
 * its subclass; Open reverses that and compares the CRC last. CfbBlock drives a BlockCipher that
 * NewBlockCipher picks by name, while AesGcmBlock stands apart and relies on its tag instead of a
 * CRC. Key schedules are set in the constructors and only read afterwards, so what changes per
 * packet lives in locals.
 */
#include "transport/kcptun/crypt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <nettle/aes.h>
#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/des.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/salsa20.h>
#include <nettle/twofish.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "transport/kcptun/le.h"

namespace drovane::transport::kcptun {

Block::~Block() = default;
BlockCipher::~BlockCipher() = default;

namespace {

// The casts come before the shifts because a plain byte promotes to int, where a shift by 24 could
// reach the sign bit. Bytes 01 02 03 04 give 0x01020304.
inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Keys live in these objects only; they are wiped when the cipher goes.
template <typename Ctx>
struct Wiped {
  Ctx ctx{};
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
  ~Wiped() { OPENSSL_cleanse(&ctx, sizeof ctx); }
};

// Adapts a Nettle cipher to BlockCipher: N is the block size in bytes and Enc the library's
// encrypt function, both fixed at compile time.
template <typename Ctx, std::size_t N, void (*Enc)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)>
class NettleCipher final : public BlockCipher {
 public:
  // The key setter is passed as a callable because Nettle's setters differ, some taking a key
  // length and some not. It runs only inside this constructor, so a lambda that captures the key
  // by reference is enough.
  template <typename SetKey>
  explicit NettleCipher(SetKey set) {
    set(&k_.ctx);
  }
  std::size_t BlockSize() const override { return N; }
  // Nettle takes the length in bytes and then the destination before the source, hence the swapped
  // arguments.
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const override { Enc(&k_.ctx, N, out, in); }

 private:
  Wiped<Ctx> k_;
};

// TEA with 16 rounds (8 cycles) and XTEA with 64 (32 cycles), words big-endian.
class Tea final : public BlockCipher {
 public:
  // Reads 16 bytes without checking the size; NewBlockCipher guarantees them by passing
  // key.first(16).
  explicit Tea(std::span<const std::uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = be32(key.data() + 4 * i);
  }
  ~Tea() override { OPENSSL_cleanse(k_.data(), sizeof k_); }
  std::size_t BlockSize() const override { return 8; }
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const override {
    std::uint32_t v0 = be32(in), v1 = be32(in + 4), sum = 0;
    constexpr std::uint32_t kDelta = 0x9E3779B9;
    // Each pass is two rounds. sum grows before it is used, so the first pass works with
    // 0x9E3779B9 and the second with 0x3C6EF372, modulo 2^32.
    for (int i = 0; i < 8; ++i) {
      sum += kDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      // This half must use the v0 just updated above; swapping the two statements would give a
      // different cipher.
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    put_be32(out, v0);
    put_be32(out + 4, v1);
  }

 private:
  std::array<std::uint32_t, 4> k_{};
};

// XTEA with its sums and key words combined ahead of time into 64 round keys, so that encrypting a
// block needs only table reads.
class Xtea final : public BlockCipher {
 public:
  explicit Xtea(std::span<const std::uint8_t> key) {
    std::array<std::uint32_t, 4> k{};
    for (int i = 0; i < 4; ++i) k[i] = be32(key.data() + 4 * i);
    std::uint32_t sum = 0;
    constexpr std::uint32_t kDelta = 0x9E3779B9;
    for (std::size_t i = 0; i < table_.size();) {
      // The first key of a pair is chosen by the low two bits of the old sum, the second by bits
      // 11 and 12 of the new one. The first three entries therefore use k[0] (sum 0), k[3] and
      // k[1] (both sum 0x9E3779B9).
      table_[i++] = sum + k[sum & 3];
      sum += kDelta;
      table_[i++] = sum + k[(sum >> 11) & 3];
    }
    // The raw key words are not needed once the table is built, so this copy is wiped here and the
    // table in the destructor.
    OPENSSL_cleanse(k.data(), sizeof k);
  }
  ~Xtea() override { OPENSSL_cleanse(table_.data(), sizeof table_); }
  std::size_t BlockSize() const override { return 8; }
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const override {
    std::uint32_t v0 = be32(in), v1 = be32(in + 4);
    for (std::size_t i = 0; i < table_.size();) {
      // Two entries are taken per pass, so the 64 entries make 32 passes; the read order must
      // match the order in which the constructor filled them.
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table_[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table_[i++];
    }
    put_be32(out, v0);
    put_be32(out + 4, v1);
  }

 private:
  std::array<std::uint32_t, 64> table_{};
};

void random_fill(std::span<std::uint8_t> p) {
  // Only a nonce: a failing generator still gives a distinct start.
  if (RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = counter.fetch_add(1);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
  }
}


// Nonce and CRC in front; how the packet is then encrypted is the subclass's.
class CrcBlock : public Block {
 public:
  // The body must already be in place and the packet must hold at least the 20 header bytes.
  void Seal(std::span<std::uint8_t> packet) const final {
    random_fill(packet.first(kNonceSize));
    // The CRC covers the body alone and has to be taken while the body is still plaintext, as Open
    // checks it after decrypting. With a 300-byte body it sits at bytes 16 to 19 and covers bytes
    // 20 to 319.
    le::Put32(packet.data() + kNonceSize, Crc32(packet.subspan(kNonceSize + kCrcSize)));
    encrypt(packet);
  }
  // The buffer is rewritten even when the check fails, so a refused packet cannot be tried again
  // from the same bytes. The returned span points into packet and lives no longer than it does.
  std::optional<std::span<std::uint8_t>> Open(std::span<std::uint8_t> packet) const final {
    // Exactly 20 bytes is accepted here and stands for an empty body.
    if (packet.size() < kNonceSize + kCrcSize) return std::nullopt;
    decrypt(packet);
    auto body = packet.subspan(kNonceSize + kCrcSize);
    if (le::Get32(packet.data() + kNonceSize) != Crc32(body)) return std::nullopt;
    return body;
  }

 protected:
  // Both hooks get the whole packet, nonce and CRC included, and must undo each other without
  // changing its size.
  virtual void encrypt(std::span<std::uint8_t> p) const = 0;
  virtual void decrypt(std::span<std::uint8_t> p) const = 0;
};

class CfbBlock final : public CrcBlock {
 public:
  // c must not be null, since both hooks dereference it unchecked; test the result of
  // NewBlockCipher first.
  explicit CfbBlock(std::unique_ptr<BlockCipher> c) : c_(std::move(c)) {}

 private:
  void encrypt(std::span<std::uint8_t> p) const override { CfbEncrypt(*c_, p); }
  void decrypt(std::span<std::uint8_t> p) const override { CfbDecrypt(*c_, p); }
  std::unique_ptr<BlockCipher> c_;
};

// Leaves the packet as it is, but the 20-byte header and the CRC check still apply, unlike a null
// BlockPtr.
class NoneBlock final : public CrcBlock {
  void encrypt(std::span<std::uint8_t>) const override {}
  void decrypt(std::span<std::uint8_t>) const override {}
};

// The first 8 bytes (of the random nonce) are Salsa20's nonce, in clear.
class Salsa20Block final : public CrcBlock {
 public:
  // Reads 32 bytes of key; the caller must supply them.
  explicit Salsa20Block(std::span<const std::uint8_t> key) { salsa20_256_set_key(&k_.ctx, key.data()); }

 private:
  // Both directions are the same call, because XOR with the same keystream undoes itself.
  void encrypt(std::span<std::uint8_t> p) const override { xor_stream(p); }
  void decrypt(std::span<std::uint8_t> p) const override { xor_stream(p); }
  void xor_stream(std::span<std::uint8_t> p) const {
    // Setting the nonce writes to the context, so each packet works on a copy and the shared one
    // stays constant. The copy holds the key too, which is why it is wiped below.
    salsa20_ctx c = k_.ctx;
    salsa20_set_nonce(&c, p.data());
    // The 8 nonce bytes stay readable so that Open can set the same nonce; in a 320-byte packet
    // the other 312 bytes are encrypted.
    salsa20_crypt(&c, p.size() - 8, p.data() + 8, p.data() + 8);
    OPENSSL_cleanse(&c, sizeof c);
  }
  Wiped<salsa20_ctx> k_;
};

class XorBlock final : public CrcBlock {
 public:
  explicit XorBlock(std::vector<std::uint8_t> table) : table_(std::move(table)) {}
  ~XorBlock() override { OPENSSL_cleanse(table_.data(), table_.size()); }

 private:
  void encrypt(std::span<std::uint8_t> p) const override { xor_table(p); }
  void decrypt(std::span<std::uint8_t> p) const override { xor_table(p); }
  // XOR is its own inverse, so sealing and opening share this. A packet shorter than the table
  // uses only the table's front.
  void xor_table(std::span<std::uint8_t> p) const {
    const std::size_t n = std::min(p.size(), table_.size());
    for (std::size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  std::vector<std::uint8_t> table_;
};

constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;

class AesGcmBlock final : public Block {
 public:
  // Uses the first 16 bytes of key and ignores the rest.
  explicit AesGcmBlock(std::span<const std::uint8_t> key) {
    aes128_set_encrypt_key(&aes_.ctx, key.data());
    // The AES key must be set before this, because the GCM hash key is derived by encrypting a
    // block with it.
    gcm_set_key(&key_.ctx, &aes_.ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt));
  }
  std::size_t HeaderSize() const override { return kGcmNonce; }
  std::size_t TagSize() const override { return kGcmTag; }
  void Seal(std::span<std::uint8_t> packet) const override {
    random_fill(packet.first(kGcmNonce));
    // The packet must hold at least 28 bytes or this length wraps. A 300-byte body makes 328
    // bytes: nonce at 0 to 11, body at 12 to 311, tag at 312 to 327.
    auto body = packet.subspan(kGcmNonce, packet.size() - kGcmNonce - kGcmTag);
    gcm_ctx c;
    gcm_set_iv(&c, &key_.ctx, kGcmNonce, packet.data());
    gcm_encrypt(&c, &key_.ctx, &aes_.ctx, f(), body.size(), body.data(), body.data());
    // Comes after the encryption because the tag is computed over the ciphertext.
    gcm_digest(&c, &key_.ctx, &aes_.ctx, f(), kGcmTag, body.data() + body.size());
  }
  std::optional<std::span<std::uint8_t>> Open(std::span<std::uint8_t> packet) const override {
    if (packet.size() < kGcmNonce + kGcmTag) return std::nullopt;
    auto body = packet.subspan(kGcmNonce, packet.size() - kGcmNonce - kGcmTag);
    gcm_ctx c;
    gcm_set_iv(&c, &key_.ctx, kGcmNonce, packet.data());
    // GCM runs AES as a counter keystream, so opening also uses the encrypt function. The body is
    // decrypted before the tag is compared, so its bytes must not be used when nullopt comes back.
    gcm_decrypt(&c, &key_.ctx, &aes_.ctx, f(), body.size(), body.data(), body.data());
    std::uint8_t tag[kGcmTag];
    gcm_digest(&c, &key_.ctx, &aes_.ctx, f(), kGcmTag, tag);
    // memeql_sec takes the same time wherever the tags differ, which memcmp does not promise.
    if (!memeql_sec(tag, body.data() + body.size(), kGcmTag)) return std::nullopt;
    return body;
  }

 private:
  static nettle_cipher_func* f() { return reinterpret_cast<nettle_cipher_func*>(aes128_encrypt); }
  Wiped<aes128_ctx> aes_;
  Wiped<gcm_key> key_;
};

}  // namespace

// The block size may be at most 16, the size of both local buffers. Forty bytes make two full
// blocks and an 8-byte tail with a 16-byte cipher, or five full blocks and no tail with an 8-byte
// one.
void CfbEncrypt(const BlockCipher& c, std::span<std::uint8_t> data) {
  const std::size_t bs = c.BlockSize();
  std::uint8_t fb[16], ks[16];
  std::memcpy(fb, kCfbIV, bs);
  std::size_t i = 0;
  for (; i + bs <= data.size(); i += bs) {
    c.EncryptBlock(fb, ks);
    // The assignment runs right to left: the byte is encrypted in place and the resulting
    // ciphertext becomes the feedback for the next block.
    for (std::size_t j = 0; j < bs; ++j) fb[j] = data[i + j] ^= ks[j];
  }
  // The feedback is not updated here, since nothing follows a partial block.
  if (i < data.size()) {
    c.EncryptBlock(fb, ks);
    for (std::size_t j = 0; i + j < data.size(); ++j) data[i + j] ^= ks[j];
  }
}

void CfbDecrypt(const BlockCipher& c, std::span<std::uint8_t> data) {
  const std::size_t bs = c.BlockSize();
  std::uint8_t fb[16], ks[16];
  std::memcpy(fb, kCfbIV, bs);
  std::size_t i = 0;
  for (; i + bs <= data.size(); i += bs) {
    // CFB decrypts with the cipher's forward direction as well, which is why BlockCipher has no
    // decrypt method.
    c.EncryptBlock(fb, ks);
    for (std::size_t j = 0; j < bs; ++j) {
      // The ciphertext byte must be saved before the XOR overwrites it, as it feeds the next
      // block.
      fb[j] = data[i + j];
      data[i + j] ^= ks[j];
    }
  }
  if (i < data.size()) {
    c.EncryptBlock(fb, ks);
    for (std::size_t j = 0; i + j < data.size(); ++j) data[i + j] ^= ks[j];
  }
}

// A key that is too short gives null just as an unknown name does, so a caller can't tell the two
// apart. A longer key is accepted and only its leading bytes are used.
std::unique_ptr<BlockCipher> NewBlockCipher(const std::string& name, std::span<const std::uint8_t> key) {
  auto need = [&](std::size_t n) { return key.size() >= n; };
  if (name == "aes" && need(32))
    return std::make_unique<NettleCipher<aes256_ctx, 16, aes256_encrypt>>(
        [&](aes256_ctx* c) { aes256_set_encrypt_key(c, key.data()); });
  if (name == "aes-128" && need(16))
    return std::make_unique<NettleCipher<aes128_ctx, 16, aes128_encrypt>>(
        [&](aes128_ctx* c) { aes128_set_encrypt_key(c, key.data()); });
  if (name == "aes-192" && need(24))
    return std::make_unique<NettleCipher<aes192_ctx, 16, aes192_encrypt>>(
        [&](aes192_ctx* c) { aes192_set_encrypt_key(c, key.data()); });
  if (name == "twofish" && need(32))
    return std::make_unique<NettleCipher<twofish_ctx, 16, twofish_encrypt>>(
        [&](twofish_ctx* c) { twofish_set_key(c, 32, key.data()); });
  if (name == "blowfish" && need(32))
    return std::make_unique<NettleCipher<blowfish_ctx, 8, blowfish_encrypt>>(
        [&](blowfish_ctx* c) { blowfish_set_key(c, 32, key.data()); });
  if (name == "cast5" && need(16))
    return std::make_unique<NettleCipher<cast128_ctx, 8, cast128_encrypt>>(
        [&](cast128_ctx* c) { cast5_set_key(c, 16, key.data()); });
  // A weak key is still set; the derived key makes one improbable.
  if (name == "3des" && need(24))
    return std::make_unique<NettleCipher<des3_ctx, 8, des3_encrypt>>(
        [&](des3_ctx* c) { (void)des3_set_key(c, key.data()); });
  if (name == "tea" && need(16)) return std::make_unique<Tea>(key.first(16));
  if (name == "xtea" && need(16)) return std::make_unique<Xtea>(key.first(16));
  return nullptr;
}

BlockPtr NewCfbBlock(std::unique_ptr<BlockCipher> c) { return std::make_shared<CfbBlock>(std::move(c)); }
BlockPtr NewNoneBlock() { return std::make_shared<NoneBlock>(); }
BlockPtr NewSalsa20Block(std::span<const std::uint8_t> key) { return std::make_shared<Salsa20Block>(key); }
BlockPtr NewXorBlock(std::vector<std::uint8_t> table) { return std::make_shared<XorBlock>(std::move(table)); }
BlockPtr NewAesGcmBlock(std::span<const std::uint8_t> key) { return std::make_shared<AesGcmBlock>(key); }

std::vector<std::uint8_t> Pbkdf2Sha1(std::span<const std::uint8_t> password, std::string_view salt, int iterations,
                                     std::size_t length) {
  std::vector<std::uint8_t> out(length);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         iterations, static_cast<int>(length), out.data());
  return out;
}

std::vector<std::uint8_t> Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations,
                                     std::size_t length) {
  return Pbkdf2Sha1(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt,
                    iterations, length);
}

// Starting from 0 gives the usual CRC-32, for example 0xCBF43926 for the ASCII digits 123456789.
std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace drovane::transport::kcptun
