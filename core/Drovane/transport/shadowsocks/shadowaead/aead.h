#pragma once

// Shadowsocks AEAD framing: per-connection subkeys from the shared key and
// a random salt (HKDF-SHA1), length-prefixed sealed chunks on streams, one
// sealed payload per datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/layer.h"
#include "common/net/received.h"
#include "common/net/packet/layer.h"
#include "transport/internal/io.h"

namespace drovane::net {
class InPlaceWriter;
}

namespace drovane::transport::shadowaead {

// An AEAD primitive under one subkey. Seal writes in.size() + Overhead()
// bytes to out; Open reads a sealed message and writes in.size() -
// Overhead() bytes. out may be exactly in (in place), never a shifted view.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual std::size_t NonceSize() const noexcept = 0;
  virtual std::size_t Overhead() const noexcept = 0;
  virtual Status Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) = 0;
  virtual Status Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in, std::uint8_t* out) = 0;
};

// A cipher: the key and the primitive that subkeys are built into.
// Read-only once made; shared by every connection that uses it.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual std::size_t KeySize() const noexcept = 0;
  // 16 for keys of 16 bytes or fewer, else the key size.
  virtual std::size_t SaltSize() const noexcept = 0;
  // Both directions derive the same subkey for the same salt.
  virtual Result<std::unique_ptr<AEAD>> Encrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual Result<std::unique_ptr<AEAD>> Decrypter(std::span<const std::uint8_t> salt) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Constructors. AES keys of 16, 24 or 32 bytes; the ChaCha forms take 32
// ("key size error: need 32 bytes"). XChacha8Poly1305 is XChaCha20-Poly1305,
// as its peers build it; ChaCha8-Poly1305 is the 8-round one of platform/crypto.
Result<CipherPtr> AESGCM(std::span<const std::uint8_t> key);
Result<CipherPtr> AESCCM(std::span<const std::uint8_t> key);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> key);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::uint8_t> key);
Result<CipherPtr> Chacha8Poly1305(std::span<const std::uint8_t> key);
Result<CipherPtr> XChacha8Poly1305(std::span<const std::uint8_t> key);

// "key size error: need <n> bytes".
using transport::KeySizeError;

// The primitives under a key of their own, for framings that derive their
// keys otherwise (the 2022 methods). AES takes 16, 24 or 32 bytes, the
// ChaCha forms 32; XChacha8 is the 8-round one here.
enum class Primitive { kAESGCM, kAESCCM, kChacha20, kChacha8, kXChacha20, kXChacha8 };
std::unique_ptr<AEAD> NewAEAD(Primitive p, std::vector<std::uint8_t> key);

// HKDF-SHA1 of key with salt and info "ss-subkey", key.size() bytes.
std::vector<std::uint8_t> Subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

// The longest chunk payload, and the room a buffer needs around at most
// that many bytes to be sealed in place by Conn::WriteBuffer.
inline constexpr std::size_t kMaxPayload = 0x3FFF;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kFrontHeadroom = 2 + kTagSize;
inline constexpr std::size_t kRearHeadroom = kTagSize;

// Little-endian counter increment of the nonce.
void IncrementNonce(std::span<std::uint8_t> nonce) noexcept;

// A stream connection framed as AEAD chunks. The first write sends a
// random salt (in a write of its own); the first read takes the peer's.
// Reads are cancel-safe: received bytes stay in the connection until a
// whole chunk has come, and are opened straight into the caller's buffer
// when it can hold the chunk; one read fills the caller's buffer from every
// chunk on hand, also those the layers below hold already (a
// net::ReceivedReader). Wire bytes are read into 64 KiB, or 256 KiB for the rest
// of the connection once a read filled the smaller buffer (a bulk
// transfer). Each chunk goes out in one write.
// The salt goes out in the first chunk's write.
class Conn final : public net::CodecLayer {
 public:
  Conn(net::ConnPtr inner, CipherPtr cipher);
  ~Conn() override;

  const CipherPtr& cipher() const noexcept { return cipher_; }

  // Called with the peer's salt once its first chunk opened; an error ends
  // the stream with it (a server's replay check).
  using SaltFilter = std::function<Status(std::span<const std::uint8_t>)>;
  void SetSaltFilter(SaltFilter f) { salt_filter_ = std::move(f); }

 private:
  // Returns "zero chunk" for a zero-length chunk (the peer's mark), then
  // goes on with the next chunk.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  // Chunks of at most kMaxPayload bytes; an empty p sends one zero-length chunk.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  // Seals in the buffer itself when it has kFrontHeadroom bytes in front,
  // kRearHeadroom behind (free room or rear headroom) and at most
  // kMaxPayload bytes of data; otherwise as Write.
  Task<Status> WritePayloadBuffer(buf::Buffer b) override;

  Task<Status> init_writer();
  Task<net::IoResult> write_chunks(std::span<const std::uint8_t> p);
  // Seals p (at most kMaxPayload bytes) as one chunk at start, the salt in
  // front while it is unsent; the chunk's wire length.
  Result<std::size_t> seal_chunk(std::span<const std::uint8_t> p, std::uint8_t* start);
  // Readies in_ for a read of at least need bytes: the larger buffer after a
  // read that filled its room, the unread bytes moved to the front when the
  // room behind them is short.
  void make_room(std::size_t need);

  net::ReceivedReader* received_;  // inner_, when it can say what it holds
  net::InPlaceWriter* lender_ = nullptr;  // inner_, when it lends its send buffer to layers
  CipherPtr cipher_;

  // Read side: wire bytes received and not yet opened, the subkey's AEAD,
  // the length of the chunk whose length block was opened (none: -1), and
  // plaintext opened in place at the front of in_ not yet delivered.
  std::unique_ptr<AEAD> raead_;
  std::array<std::uint8_t, 32> rnonce_{};
  buf::Buffer in_;
  std::ptrdiff_t chunk_len_ = -1;
  std::size_t plain_left_ = 0;
  bool zero_pending_ = false;  // a zero-length chunk seen behind delivered bytes
  bool in_filled_ = false;     // the last inner read filled all the room it had
  Error read_err_;   // the inner read's error, returned once what came before it is used
  Error fatal_err_;  // an authentication failure: the stream is unusable
  SaltFilter salt_filter_;
  std::array<std::uint8_t, 32> rsalt_{};

  // Write side. The salt waits for the first chunk and goes out in the same
  // write, so a small first chunk does not sit behind Nagle's algorithm until
  // the peer acknowledges a segment holding the salt alone.
  std::unique_ptr<AEAD> waead_;
  std::array<std::uint8_t, 32> wnonce_{};
  std::array<std::uint8_t, 32> wsalt_{};
  std::size_t wsalt_left_ = 0;  // salt bytes not yet written
  buf::Buffer out_;
};

// Datagrams: salt, then the payload sealed with an all-zero nonce.
// Pack fails with "short buffer" when dst cannot hold salt, payload and tag.
Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                                     const Cipher& c);
// Opens packet into dst (which may start at packet + salt size, in place);
// "short packet" below salt + tag, "short buffer" when dst is too small.
Result<std::span<std::uint8_t>> Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> packet,
                                       const Cipher& c);

// A packet connection whose datagrams are sealed one by one. With a server
// address, datagrams from any other source are dropped: they cannot be
// replies of the server.
class PacketConn final : public net::packet::CodecLayer {
 public:
  PacketConn(net::PacketConnPtr inner, CipherPtr cipher, net::AddrPtr server = nullptr);
  ~PacketConn() override;

 private:
  Task<net::PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) override;
  // Returns the payload's length.
  Task<net::IoResult> WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  Task<net::packet::WaitReadResult> WaitReadPayload() override;
  bool from_server(const net::AddrPtr& from) const;

  CipherPtr cipher_;
  net::AddrPtr server_;
};

}  // namespace drovane::transport::shadowaead
