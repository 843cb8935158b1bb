#pragma once

// The packet protection of the KCP tunnel: a random nonce and a CRC-32 in
// front of the body, the whole packet encrypted with a block cipher in CFB
// from a fixed IV (or Salsa20, or a XOR table); or AES-GCM with a 12-byte
// nonce and a tag. "null" is no protection and no header at all (a null
// BlockPtr).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace drovane::transport::kcptun {

// The IV every CFB packet starts from; the random nonce in front of each
// packet makes the keystreams differ.
inline constexpr std::uint8_t kCfbIV[16] = {0xA7, 0x73, 0x4F, 0x9C, 0x12, 0xAC, 0x1B, 0x01,
                                            0xA4, 0x15, 0xF2, 0xC1, 0xFC, 0x78, 0xE6, 0x6B};
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kCrcSize = 4;

class Block {
 public:
  virtual ~Block();
  // The bytes in front of the body.
  virtual std::size_t HeaderSize() const { return kNonceSize + kCrcSize; }
  // The bytes behind the body (an AEAD tag).
  virtual std::size_t TagSize() const { return 0; }
  // packet: HeaderSize bytes to fill, the body, TagSize bytes to fill.
  // Protected in place.
  virtual void Seal(std::span<std::uint8_t> packet) const = 0;
  // The body, opened in place; nullopt for a packet that fails its check.
  virtual std::optional<std::span<std::uint8_t>> Open(std::span<std::uint8_t> packet) const = 0;
};

using BlockPtr = std::shared_ptr<const Block>;

// A block cipher's encryption of one block (8 or 16 bytes), as CFB needs it.
class BlockCipher {
 public:
  virtual ~BlockCipher();
  virtual std::size_t BlockSize() const = 0;
  virtual void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const = 0;
};

// Full-block CFB from the fixed IV (its first block-size bytes); a final
// partial block takes part of the next keystream block.
void CfbEncrypt(const BlockCipher& c, std::span<std::uint8_t> data);
void CfbDecrypt(const BlockCipher& c, std::span<std::uint8_t> data);

// The ciphers by name: "aes" (32-byte key), "aes-128", "aes-192", "tea",
// "xtea", "3des", "cast5", "blowfish", "twofish"; null for another name.
std::unique_ptr<BlockCipher> NewBlockCipher(const std::string& name, std::span<const std::uint8_t> key);

// The packet forms.
BlockPtr NewCfbBlock(std::unique_ptr<BlockCipher> c);
BlockPtr NewNoneBlock();
BlockPtr NewSalsa20Block(std::span<const std::uint8_t> key);
BlockPtr NewXorBlock(std::vector<std::uint8_t> table);
BlockPtr NewAesGcmBlock(std::span<const std::uint8_t> key);

// PBKDF2-HMAC-SHA1.
std::vector<std::uint8_t> Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations,
                                     std::size_t length);
std::vector<std::uint8_t> Pbkdf2Sha1(std::span<const std::uint8_t> password, std::string_view salt,
                                     int iterations, std::size_t length);

std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace drovane::transport::kcptun
