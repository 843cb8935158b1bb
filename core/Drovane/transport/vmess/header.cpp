/*
 * Derives VMess keys, seals and opens the AEAD request and response headers, and supplies the
 * hash, SHAKE128 and AES-CFB primitives. For a request, the command key encrypts an auth ID, and
 * that ID and an 8-byte nonce then enter the KDF path behind the keys and IVs for the length and
 * the header. Opening repeats those derivations in stages: the ID's checksum, the sealed length,
 * then the header, so a reader learns how many bytes to expect before it has them. Header sealing
 * aborts if the crypto library fails, while opening returns an error. CfbStream and Shake128 keep
 * a position between calls, so both ends must consume them in step.
 */
#include "transport/vmess/header.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <cstdlib>

namespace drovane::transport::vmess {

namespace {

// Hashed as its 36 text characters, dashes included, not as a 16-byte binary ID.
constexpr std::string_view kCmdKeySuffix = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kKDFBase = "VMess AEAD KDF";
// The size HMAC pads its key to. Each nested level uses the same 64, because the level below
// stands in for SHA-256.
constexpr std::size_t kHmacBlock = 64;

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> sha256Of(std::span<const std::uint8_t> p) {
  std::array<std::uint8_t, 32> out{};
  SHA256(p.data(), p.size(), out.data());
  return out;
}

// The hash of level n: SHA-256 at level 0, then HMAC under keys[n-1] with
// the hash of level n-1.
std::array<std::uint8_t, 32> kdfLevel(std::span<const std::string_view> keys, std::size_t n,
                                      std::span<const std::uint8_t> msg) {
  // Ends the recursion. Each higher level runs the one below twice, so while no key exceeds the
  // block, n levels cost 2^n SHA-256 runs: a path of three elements plus the base key gives n = 4
  // and 16 runs.
  if (n == 0) return sha256Of(msg);
  std::array<std::uint8_t, kHmacBlock> k{};
  const auto key = asBytes(keys[n - 1]);
  // A key longer than the block is shortened by this level's own hash, the level below, and not by
  // plain SHA-256. The 32-byte result is then zero-padded like a short key.
  if (key.size() > kHmacBlock) {
    const auto h = kdfLevel(keys, n - 1, key);
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::vector<std::uint8_t> inner(kHmacBlock + msg.size());
  // Standard HMAC: hash (k ^ 0x36) followed by the message, then hash (k ^ 0x5c) followed by that
  // 32-byte result.
  for (std::size_t i = 0; i < kHmacBlock; ++i) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + kHmacBlock, msg.data(), msg.size());
  const auto ih = kdfLevel(keys, n - 1, inner);
  std::array<std::uint8_t, kHmacBlock + 32> outer{};
  for (std::size_t i = 0; i < kHmacBlock; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + kHmacBlock, ih.data(), ih.size());
  return kdfLevel(keys, n - 1, outer);
}

// Returns only with p filled, so callers need no check.
void randomFill(std::span<std::uint8_t> p) {
  // No random bytes means a broken library, not an input fault.
  if (!p.empty() && RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

// AES-128-GCM in one call, both ways. Sealing writes in.size() + 16 bytes to out, the tag last;
// opening expects that tag at the end of in and writes in.size() - 16. A 2-byte length thus seals
// to 18 bytes. Only the key's pointer reaches the library, so the key must hold 16 bytes.
Status gcmRun(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  // One error stands for each failure in a direction, so a short input and a wrong tag read the
  // same to the caller.
  const Error fail = Error::New(seal ? "vmess: seal failed" : "cipher: message authentication failed");
  if (!seal && in.size() < 16) return Fail(fail);
  const std::size_t n = seal ? in.size() : in.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher goes in first without a key, because the nonce length has to be set before the
  // nonce is read. Once ok turns false, the later steps are skipped, which also covers a null
  // context.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), seal) == 1;
  int len = 0;
  // A null output marks these bytes as additional data: authenticated but not written out. They
  // must go in before the payload.
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) == 1;
  if (ok && !seal) {
    // Copied because the control call takes a non-const pointer. The expected tag must be set
    // before the final step, which does the comparison.
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), in.data() + n, 16);
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
  }
  int fin = 0;
  // When opening, the plaintext is already in out by now, but it counts only if this step
  // succeeds; on an error the caller must discard it.
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &fin) == 1;
  // The tag exists only after the final step, and goes right behind the n bytes of ciphertext.
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(fail);
  return {};
}

// One constant per round, XORed into lane 0 so that the rounds differ from each other.
constexpr std::array<std::uint64_t, 24> kKeccakRC = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Walked in step with kKeccakPi: step i rotates the carried lane by entry i here and stores it at
// entry i there. Lane 1 goes to lane 10 rotated by 1, then the old lane 10 goes to lane 7 rotated
// by 3.
constexpr std::array<int, 24> kKeccakRot = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kKeccakPi = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                                           15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
// The 200-byte state less SHAKE128's 32-byte capacity; just these leading bytes take input or give
// output.
constexpr std::size_t kShakeRate = 168;

// s must be 1 to 63, since a shift by 64 is undefined. The rotation table holds 1 to 62.
inline std::uint64_t rotl64(std::uint64_t x, int s) { return (x << s) | (x >> (64 - s)); }

}  // namespace

Key16 MD5(std::span<const std::uint8_t> p) {
  Key16 out{};
  unsigned int n = 0;
  EVP_Digest(p.data(), p.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// The direction is fixed for the object's life, and a failed setup aborts, so a constructed stream
// has a usable context.
CfbStream::CfbStream(const Key16& key, const Key16& iv, bool enc) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1)
    std::abort();
}

CfbStream::~CfbStream() { EVP_CIPHER_CTX_free(ctx_); }

// The cipher keeps its place within a block, so the split into calls doesn't matter: 10 bytes and
// then 6 give the same result as 16 at once.
void CfbStream::Apply(std::span<std::uint8_t> p) {
  int n = 0;
  if (!p.empty() && EVP_CipherUpdate(ctx_, p.data(), &n, p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

Key16 CmdKey(const Key16& user_id) {
  std::array<std::uint8_t, 16 + kCmdKeySuffix.size()> in{};
  std::memcpy(in.data(), user_id.data(), 16);
  std::memcpy(in.data() + 16, kCmdKeySuffix.data(), kCmdKeySuffix.size());
  return MD5(in);
}

// The base key drives the innermost HMAC and the last path element the outermost, so order
// matters: for {A, B} the list is base, A, B, and level 3 is keyed by B.
std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key, std::span<const std::string_view> path) {
  std::vector<std::string_view> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(kKDFBase);
  keys.insert(keys.end(), path.begin(), path.end());
  return kdfLevel(keys, keys.size(), key);
}

std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  return KDF(key, std::span<const std::string_view>(path.begin(), path.size()));
}

Key16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  const auto full = KDF(key, path);
  Key16 out{};
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

namespace {

// The auth ID's one AES-128 block under the user's derived key.
Key16 authIDBlock(const Key16& key, std::span<const std::uint8_t, 16> in, bool encrypt) {
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Padding is off so that one 16-byte block gives exactly one block from the update call. With it
  // on, decryption would hold the block back for a final step that is not run here.
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 16) != 1)
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Key16 authIDCipher(const Key16& cmd_key, std::span<const std::uint8_t, 16> in, bool encrypt) {
  return authIDBlock(AuthIDKey(cmd_key), in, encrypt);
}

}  // namespace

Key16 AuthIDKey(const Key16& cmd_key) { return KDF16(cmd_key, {"AES Auth ID Encryption"}); }

Key16 CreateAuthID(const Key16& cmd_key, std::int64_t unix_seconds, std::span<const std::uint8_t, 4> random) {
  Key16 block{};
  // Most significant byte first. The cast to unsigned makes the shift of a negative time well
  // defined.
  for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unix_seconds) >> (56 - 8 * i));
  std::memcpy(block.data() + 8, random.data(), 4);
  // Covers the time and the random bytes, and fills bytes 12 to 15. It lets the opener recognise a
  // block decrypted under the right key.
  const auto crc = static_cast<std::uint32_t>(crc32(0, block.data(), 12));
  for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return authIDCipher(cmd_key, block, true);
}

// Layout: auth ID at 0, sealed length at 16, nonce at 34, sealed header at 42. A 10-byte header
// gives 16 + 18 + 8 + 10 + 16 = 68 bytes.
std::vector<std::uint8_t> SealAEADHeaderWith(const Key16& cmd_key, std::span<const std::uint8_t> header,
                                             std::int64_t unix_seconds, std::span<const std::uint8_t, 4> auth_random,
                                             std::span<const std::uint8_t, 8> nonce) {
  const auto auth_id = CreateAuthID(cmd_key, unix_seconds, auth_random);
  // Raw bytes viewed as text for the KDF path. The explicit sizes matter because either may
  // contain zero bytes.
  const std::string_view aid(reinterpret_cast<const char*>(auth_id.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  std::vector<std::uint8_t> out(16 + 18 + 8 + header.size() + 16);
  std::memcpy(out.data(), auth_id.data(), 16);
  // Two bytes, high first, so the header must be at most 65535 bytes: 300 becomes 1, 44.
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(header.size() >> 8),
                                        static_cast<std::uint8_t>(header.size())};
  // Separate labels give the length and the header different keys, and the auth ID and nonce tie
  // both to this message. The opener must use the same labels in the same order.
  const auto len_key = KDF16(cmd_key, {"VMess Header AEAD Key_Length", aid, cn});
  const auto len_iv = KDF(cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn});
  // The auth ID is the additional data here and for the header below, so neither part opens beside
  // a different ID.
  if (!AESGCMSeal(len_key, std::span(len_iv).first(12), len, auth_id, out.data() + 16)) std::abort();
  // Sent in the clear, because the opener needs it to derive the keys.
  std::memcpy(out.data() + 34, nonce.data(), 8);
  const auto key = KDF16(cmd_key, {"VMess Header AEAD Key", aid, cn});
  const auto iv = KDF(cmd_key, {"VMess Header AEAD Nonce", aid, cn});
  if (!AESGCMSeal(key, std::span(iv).first(12), header, auth_id, out.data() + 42)) std::abort();
  return out;
}

namespace {

const Error kVmessInvalidAuthID = Error::New("vmess: invalid auth id");
const Error kVmessHeaderAuth = Error::New("vmess: header authentication failed");
const Error kVmessResponseHeader = Error::New("vmess: unexpected response header");

std::string_view asText(std::span<const std::uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

}  // namespace

Result<AuthID> OpenAuthID(const Key16& cmd_key, std::span<const std::uint8_t, 16> auth_id) {
  return OpenAuthIDWithKey(AuthIDKey(cmd_key), auth_id);
}

// A wrong key decrypts to noise, whose last four bytes match the CRC of the first twelve only by a
// chance of about 1 in 2^32. The time is returned without being judged.
Result<AuthID> OpenAuthIDWithKey(const Key16& auth_key, std::span<const std::uint8_t, 16> auth_id) {
  const Key16 block = authIDBlock(auth_key, auth_id, false);
  const auto crc = static_cast<std::uint32_t>(crc32(0, block.data(), 12));
  std::uint32_t got = 0;
  for (int i = 0; i < 4; ++i) got = got << 8 | block[12 + i];
  if (got != crc) return Fail(kVmessInvalidAuthID);
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | block[i];
  return AuthID{static_cast<std::int64_t>(t)};
}

// Needs the first 42 bytes and ignores what follows, so it can run on a partly received header.
// The auth ID is checked first, so a different user's key fails before the length keys are
// derived.
Result<std::size_t> OpenAEADHeaderLength(const Key16& cmd_key, std::span<const std::uint8_t> head) {
  if (head.size() < kAEADHeaderHead) return Fail(kVmessHeaderAuth);
  const auto auth_id = head.first<16>();
  if (auto id = OpenAuthID(cmd_key, auth_id); !id) return Fail(id.error());
  const auto aid = asText(auth_id);
  const auto cn = asText(head.subspan(34, 8));
  const auto len_key = KDF16(cmd_key, {"VMess Header AEAD Key_Length", aid, cn});
  const auto len_iv = KDF(cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn});
  std::array<std::uint8_t, 2> len{};
  if (!AESGCMOpen(len_key, std::span(len_iv).first(12), head.subspan(16, 18), auth_id, len.data()))
    return Fail(kVmessHeaderAuth);
  // The shift binds tighter than the OR: bytes 1 and 44 give 256 + 44 = 300.
  return std::size_t{len[0]} << 8 | len[1];
}

// Opens the length again itself, so it does not depend on state from an earlier call. Bytes beyond
// the sealed header are ignored.
Result<std::vector<std::uint8_t>> OpenAEADHeader(const Key16& cmd_key, std::span<const std::uint8_t> sealed) {
  auto n = OpenAEADHeaderLength(cmd_key, sealed);
  if (!n) return Fail(n.error());
  // A 10-byte header needs 42 + 10 + 16 = 68 bytes. This check must come before the subspans
  // below, which do not check their bounds.
  if (sealed.size() < kAEADHeaderHead + *n + 16) return Fail(kVmessHeaderAuth);
  const auto auth_id = sealed.first(16);
  const auto aid = asText(auth_id);
  const auto cn = asText(sealed.subspan(34, 8));
  const auto key = KDF16(cmd_key, {"VMess Header AEAD Key", aid, cn});
  const auto iv = KDF(cmd_key, {"VMess Header AEAD Nonce", aid, cn});
  std::vector<std::uint8_t> out(*n);
  if (!AESGCMOpen(key, std::span(iv).first(12), sealed.subspan(kAEADHeaderHead, *n + 16), auth_id, out.data()))
    return Fail(kVmessHeaderAuth);
  return out;
}

// No per-message value enters these paths, so the same key and IV give the same GCM key and nonce
// each time; a pair must therefore seal just one response. A 10-byte header gives 18 + 10 + 16 =
// 44 bytes.
std::vector<std::uint8_t> SealAEADResponseHeader(const Key16& resp_key, const Key16& resp_iv,
                                                 std::span<const std::uint8_t> header) {
  std::vector<std::uint8_t> out(kAEADResponseHead + header.size() + 16);
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(header.size() >> 8),
                                        static_cast<std::uint8_t>(header.size())};
  const auto len_iv = KDF(resp_iv, {"AEAD Resp Header Len IV"});
  if (!AESGCMSeal(KDF16(resp_key, {"AEAD Resp Header Len Key"}), std::span(len_iv).first(12), len, {}, out.data()))
    std::abort();
  const auto iv = KDF(resp_iv, {"AEAD Resp Header IV"});
  if (!AESGCMSeal(KDF16(resp_key, {"AEAD Resp Header Key"}), std::span(iv).first(12), header, {},
                  out.data() + kAEADResponseHead))
    std::abort();
  return out;
}

Result<std::size_t> OpenAEADResponseLength(const Key16& resp_key, const Key16& resp_iv,
                                           std::span<const std::uint8_t> head) {
  if (head.size() < kAEADResponseHead) return Fail(kVmessResponseHeader);
  const auto iv = KDF(resp_iv, {"AEAD Resp Header Len IV"});
  std::array<std::uint8_t, 2> len{};
  if (!AESGCMOpen(KDF16(resp_key, {"AEAD Resp Header Len Key"}), std::span(iv).first(12),
                  head.first(kAEADResponseHead), {}, len.data()))
    return Fail(kVmessResponseHeader);
  return std::size_t{len[0]} << 8 | len[1];
}

// sealed starts after the 18-byte length part and must end exactly at the tag, because its last 16
// bytes are taken as the tag; an extra byte makes the opening fail.
Result<std::vector<std::uint8_t>> OpenAEADResponseHeader(const Key16& resp_key, const Key16& resp_iv,
                                                         std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 16) return Fail(kVmessResponseHeader);
  const auto iv = KDF(resp_iv, {"AEAD Resp Header IV"});
  std::vector<std::uint8_t> out(sealed.size() - 16);
  if (!AESGCMOpen(KDF16(resp_key, {"AEAD Resp Header Key"}), std::span(iv).first(12), sealed, {}, out.data()))
    return Fail(kVmessResponseHeader);
  return out;
}

// Draws 12 bytes at once: the first 4 go into the auth ID, the other 8 are the connection nonce.
std::vector<std::uint8_t> SealAEADHeader(const Key16& cmd_key, std::span<const std::uint8_t> header,
                                         std::int64_t unix_seconds) {
  std::array<std::uint8_t, 12> r{};
  randomFill(r);
  return SealAEADHeaderWith(cmd_key, header, unix_seconds, std::span(r).first<4>(), std::span(r).subspan<4, 8>());
}

Status AESGCMSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  return gcmRun(true, key, nonce, in, ad, out);
}

Status AESGCMOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  return gcmRun(false, key, nonce, in, ad, out);
}

// XOR comes before the multiply, which is what makes this the 1a variant. The product wraps modulo
// 2^32 by design, and empty input returns the starting value.
std::uint32_t Fnv1a32(std::span<const std::uint8_t> p) noexcept {
  std::uint32_t h = 2166136261u;
  for (auto b : p) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Takes a seed of any length. A 16-byte seed fills no whole block: it lands in bytes 0 to 15, with
// 0x1F at byte 16 and 0x80 at byte 167. A 168-byte seed fills one block, and the padding then goes
// alone into the next. The byte view of the lanes matches Keccak's order on a little-endian host.
Shake128::Shake128(std::span<const std::uint8_t> seed) {
  // Absorb: whole blocks, then the last one with the SHAKE padding.
  auto* bytes = reinterpret_cast<std::uint8_t*>(st_.data());
  std::size_t i = 0;
  for (; seed.size() - i >= kShakeRate; i += kShakeRate) {
    for (std::size_t j = 0; j < kShakeRate; ++j) bytes[j] ^= seed[i + j];
    permute();
  }
  for (std::size_t j = 0; i + j < seed.size(); ++j) bytes[j] ^= seed[i + j];
  // With 167 bytes left over, both padding values fall on the same byte, so they are XORed in
  // rather than assigned.
  bytes[seed.size() - i] ^= 0x1F;
  bytes[kShakeRate - 1] ^= 0x80;
  // Leaves the first output block ready, so reading can start at position 0.
  permute();
  pos_ = 0;
}

void Shake128::Squeeze(std::span<std::uint8_t> out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(st_.data());
  for (auto& o : out) {
    // The next block is made only when a byte of it is needed, so pos_ may rest at 168 between
    // calls.
    if (pos_ == kShakeRate) {
      permute();
      pos_ = 0;
    }
    o = bytes[pos_++];
  }
}

std::uint16_t Shake128::Next() {
  // Once per chunk: the two bytes straight from the block when they are in it.
  if (pos_ + 2 <= kShakeRate) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(st_.data());
    const auto v = static_cast<std::uint16_t>(bytes[pos_] << 8 | bytes[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // Reached with one or no bytes left: at position 167 the value takes its high byte from this
  // block and its low byte from the next. Next therefore yields the same bytes as a 2-byte
  // Squeeze, and the two can be mixed.
  std::array<std::uint8_t, 2> b{};
  Squeeze(b);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// Keccak-f[1600]. The step loops are unrolled: rolled, their index
// arithmetic made a permutation cost several times its straight-line form,
// and a stream runs one per 84 chunk lengths.
void Shake128::permute() {
  auto& a = st_;
  for (int round = 0; round < 24; ++round) {
    // Column parities, all taken before any lane changes, so the loop below can update the state
    // in place.
    std::array<std::uint64_t, 5> c{};
    #pragma GCC unroll 24
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    #pragma GCC unroll 24
    for (int x = 0; x < 5; ++x) {
      // (x + 4) % 5 is the column to the left, without a negative index.
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
      #pragma GCC unroll 24
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Rotates and moves the lanes along one cycle of 24 that starts at lane 1; lane 0 stays put. t
    // carries the lane displaced by the last store, so no second state array is needed.
    std::uint64_t t = a[1];
    #pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int j = kKeccakPi[i];
      const std::uint64_t next = a[j];
      a[j] = rotl64(t, kKeccakRot[i]);
      t = next;
    }
    #pragma GCC unroll 24
    for (int y = 0; y < 25; y += 5) {
      // Each new lane reads two neighbours in its row, so the old row is copied before it is
      // overwritten.
      std::array<std::uint64_t, 5> row{a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
      #pragma GCC unroll 24
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kKeccakRC[round];
  }
}

}  // namespace drovane::transport::vmess
