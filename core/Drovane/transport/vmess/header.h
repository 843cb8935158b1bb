#pragma once

// The VMess request header and the primitives it is built from: the user's
// command key, the nested-HMAC key derivation, the time-based auth ID, the
// sealed (AEAD) header and its response, the legacy alter-ID header, and
// the SHAKE128 stream that masks chunk lengths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error/error.h"

struct evp_cipher_ctx_st;

namespace drovane::transport::vmess {

using Key16 = std::array<std::uint8_t, 16>;

// MD5 of the user ID and the protocol's fixed suffix.
Key16 CmdKey(const Key16& user_id);

// HMAC-SHA256 nested once per path element over the base key "VMess AEAD
// KDF": each level's HMAC is the hash of the next; key is the message.
std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key, std::span<const std::string_view> path);
std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);
Key16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);

// Time (seconds, big-endian), 4 random bytes and the CRC32 of those 12,
// encrypted as one AES-128 block under KDF16(cmd_key, "AES Auth ID Encryption").
Key16 CreateAuthID(const Key16& cmd_key, std::int64_t unix_seconds, std::span<const std::uint8_t, 4> random);

// auth ID, sealed length (18), connection nonce (8), sealed header.
std::vector<std::uint8_t> SealAEADHeader(const Key16& cmd_key, std::span<const std::uint8_t> header,
                                         std::int64_t unix_seconds);
// The same with the random parts given (for vectors).
std::vector<std::uint8_t> SealAEADHeaderWith(const Key16& cmd_key, std::span<const std::uint8_t> header,
                                             std::int64_t unix_seconds, std::span<const std::uint8_t, 4> auth_random,
                                             std::span<const std::uint8_t, 8> nonce);

// The server's half of the sealed header. Each step takes the bytes from
// the start of the sealed form and fails with "vmess: invalid auth id" for
// an auth ID this key did not make (its checksum) or with "vmess: header
// authentication failed".
struct AuthID {
  std::int64_t UnixSeconds = 0;  // the client's clock; the caller judges its drift
};
Result<AuthID> OpenAuthID(const Key16& cmd_key, std::span<const std::uint8_t, 16> auth_id);
// The same under the auth ID's own key (AuthIDKey), derived once per user.
Key16 AuthIDKey(const Key16& cmd_key);
Result<AuthID> OpenAuthIDWithKey(const Key16& auth_key, std::span<const std::uint8_t, 16> auth_id);
// The header's length from the first kAEADHeaderHead bytes.
inline constexpr std::size_t kAEADHeaderHead = 16 + 18 + 8;
Result<std::size_t> OpenAEADHeaderLength(const Key16& cmd_key, std::span<const std::uint8_t> head);
// The header from all of the sealed form (kAEADHeaderHead + length + 16
// bytes) after a successful OpenAEADHeaderLength.
Result<std::vector<std::uint8_t>> OpenAEADHeader(const Key16& cmd_key, std::span<const std::uint8_t> sealed);

// The response header (AEAD form) under the response key and IV: its
// sealed length (2 + 16 bytes), then the sealed header. The server seals,
// the client opens; a failure to open reads "vmess: unexpected response
// header".
inline constexpr std::size_t kAEADResponseHead = 2 + 16;
std::vector<std::uint8_t> SealAEADResponseHeader(const Key16& resp_key, const Key16& resp_iv,
                                                 std::span<const std::uint8_t> header);
Result<std::size_t> OpenAEADResponseLength(const Key16& resp_key, const Key16& resp_iv,
                                           std::span<const std::uint8_t> head);
// The sealed header of that length (length + 16 bytes) opened.
Result<std::vector<std::uint8_t>> OpenAEADResponseHeader(const Key16& resp_key, const Key16& resp_iv,
                                                         std::span<const std::uint8_t> sealed);

// FNV-1a, 32 bits.
std::uint32_t Fnv1a32(std::span<const std::uint8_t> p) noexcept;

// SHAKE128 squeezed as a stream: the mask and padding source of one
// direction, seeded with that direction's body IV.
class Shake128 {
 public:
  explicit Shake128(std::span<const std::uint8_t> seed);
  void Squeeze(std::span<std::uint8_t> out);
  // The next two bytes, big-endian.
  std::uint16_t Next();

 private:
  void permute();
  std::array<std::uint64_t, 25> st_{};
  std::size_t pos_ = 0;  // bytes of the current block already squeezed
};

// One-shot AEAD (AES-128-GCM), as the header sealing uses it.
Status AESGCMSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);
Status AESGCMOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);

Key16 MD5(std::span<const std::uint8_t> p);

// AES-128-CFB as a stream, in place: the legacy header and the CFB body.
class CfbStream {
 public:
  CfbStream(const Key16& key, const Key16& iv, bool enc);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;
  void Apply(std::span<std::uint8_t> p);

 private:
  ::evp_cipher_ctx_st* ctx_;
};

}  // namespace drovane::transport::vmess
