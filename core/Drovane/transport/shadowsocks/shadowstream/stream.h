#pragma once

// Shadowsocks stream ciphers: key streams from a key and an IV, with no
// integrity. The stream connection sends a random IV before its first
// bytes and reads the peer's before the first bytes it returns; every
// datagram carries its own IV.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/layer.h"
#include "common/net/packet/layer.h"
#include "transport/internal/io.h"

namespace drovane::transport::shadowstream {

// Combines bytes with the key stream by XOR, keeping its position between
// calls. dst may be src.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void XORKeyStream(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) = 0;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual std::size_t IVSize() const noexcept = 0;
  virtual Result<std::unique_ptr<Stream>> Encrypter(std::span<const std::uint8_t> iv) const = 0;
  virtual Result<std::unique_ptr<Stream>> Decrypter(std::span<const std::uint8_t> iv) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// AES in CTR mode (16, 24 or 32-byte keys, 16-byte IV).
Result<CipherPtr> AESCTR(std::span<const std::uint8_t> key);
// AES in CFB mode with 128-bit segments; the two directions differ.
Result<CipherPtr> AESCFB(std::span<const std::uint8_t> key);
// RC4 keyed with MD5(key || IV), 16-byte IV.
Result<CipherPtr> RC4MD5(std::span<const std::uint8_t> key);
// ChaCha20 with a 64-bit counter and an 8-byte IV.
Result<CipherPtr> ChaCha20(std::span<const std::uint8_t> key);
// ChaCha20 of RFC 8439: 32-bit counter, 12-byte IV.
Result<CipherPtr> Chacha20IETF(std::span<const std::uint8_t> key);
// XChaCha20: 24-byte IV.
Result<CipherPtr> Xchacha20(std::span<const std::uint8_t> key);

// "key size error: need <n> bytes".
using transport::KeySizeError;

// The stream connection. Each direction has its own IV and key stream;
// reading the peer's IV is cancel-safe (a part of it stays here).
class Conn final : public net::CodecLayer {
 public:
  Conn(net::ConnPtr inner, CipherPtr cipher);
  ~Conn() override;

  // The IV this side sends, drawn on the first call; the first write sends it.
  Result<std::vector<std::uint8_t>> ObtainWriteIV();
  // The peer's IV, read from the stream on the first call.
  Task<Result<std::vector<std::uint8_t>>> ObtainReadIV();

 private:
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  // In pieces of at most 2048 bytes, one write each; the first write sends
  // the IV alone before them (an empty first write sends only the IV).
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;

  CipherPtr cipher_;
  std::vector<std::uint8_t> read_iv_;  // filled as it arrives
  std::size_t read_iv_got_ = 0;
  std::unique_ptr<Stream> r_;
  std::vector<std::uint8_t> write_iv_;
  std::unique_ptr<Stream> w_;
  std::array<std::uint8_t, 2048> wbuf_{};
};

// Datagrams: a fresh IV, then the datagram XORed with its key stream.
Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                                     const Cipher& c);
Result<std::span<std::uint8_t>> UnpackInplace(std::span<std::uint8_t> packet, const Cipher& c);

// As the AEAD packet connection: with a server address, datagrams from
// other sources are dropped.
class PacketConn final : public net::packet::CodecLayer {
 public:
  PacketConn(net::PacketConnPtr inner, CipherPtr cipher, net::AddrPtr server = nullptr);
  ~PacketConn() override;

 private:
  Task<net::PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) override;
  // Returns the payload's length.
  Task<net::IoResult> WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  Task<net::packet::WaitReadResult> WaitReadPayload() override;

  CipherPtr cipher_;
  net::AddrPtr server_;
};

}  // namespace drovane::transport::shadowstream
