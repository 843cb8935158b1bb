#pragma once

// The VLESS encryption record layer: records 17 03 03 L body (the header is
// the additional data, at most 8,192 bytes of plaintext each) sealed with a
// per-direction AEAD whose key is derived with BLAKE3, and in random mode
// XorConn, which masks every record header with an AES-256-CTR keystream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/layer.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision.h"

namespace drovane::transport::vless::encryption {

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::size_t kMaxPlain = 8192;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMinBody = 17;
inline constexpr std::size_t kMaxBody = 17000;

// AES-256-GCM or ChaCha20-Poly1305 with a big-endian counter nonce.
class AEAD {
 public:
  AEAD(std::span<const std::uint8_t, 32> key, bool use_aes);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Seals in into out (in.size() + 16 bytes; out may be in). Without a
  // nonce the counter is increased first and used.
  void Seal(std::uint8_t* out, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t> ad);
  // Opens in (ciphertext and tag) into out (in.size() - 16 bytes; out may
  // be in); false when it does not authenticate.
  bool Open(std::uint8_t* out, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t> ad);
  std::size_t NonceSize() const noexcept { return 12; }
  std::size_t Overhead() const noexcept { return kTagLen; }
  bool NonceAllOnes() const noexcept;

  std::array<std::uint8_t, 12> Nonce{};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Seals and opens through the library's generic cipher layer rather than the
// implementation's own functions (tests compare the two).
extern bool aeadThroughGenericLayer;
}  // namespace detail

// Adds one to the nonce as a big-endian number, wrapping after all ones.
void IncreaseNonce(std::span<std::uint8_t> nonce) noexcept;

// The AEAD keyed with BLAKE3 derive-key (context = ctx as text, material = key).
std::unique_ptr<AEAD> NewAEAD(std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> key, bool use_aes);

// AES-256-CTR whose key is BLAKE3 derive-key ("VLESS", key).
class CTR {
 public:
  CTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  // XORs p with the next p.size() bytes of the keystream.
  void XORKeyStream(std::span<std::uint8_t> p);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::unique_ptr<CTR> NewCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

void EncodeHeader(std::uint8_t* h, std::size_t body_len) noexcept;
// The body length of a record header; "invalid header: [a b c d e]" unless
// it reads 17 03 03 with a length in [17, 17000].
Result<std::size_t> DecodeHeader(std::span<const std::uint8_t, 5> h);

// Random mode: every record header, in both directions, is masked.
// OutSkip and InSkip are the bytes to pass unmasked before the next header.
class XorConn final : public net::Layer {
 public:
  XorConn(net::ConnPtr inner, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peer_ctr, std::size_t out_skip,
          std::size_t in_skip);
  ~XorConn() override;

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  void SetPeerCTR(std::unique_ptr<CTR> c) { peer_ctr_ = std::move(c); }
  bool HasPeerCTR() const noexcept { return peer_ctr_ != nullptr; }

 private:
  struct Side {
    std::size_t skip = 0;
    std::uint8_t header[5]{};
    std::size_t have = 0;
  };
  // Masks (or unmasks) the header bytes in p, skipping bodies.
  static void walk(Side& s, CTR& ctr, std::span<std::uint8_t> p, bool unmask);

  std::unique_ptr<CTR> ctr_, peer_ctr_;
  Side out_, in_;
};

// The record layer, for VLESS above and, as Vision's secure stream, for
// Vision (no TLS version check, the raw connection is the stream beneath).
// Reads are cancel-safe: the record being read lives in the object.
class CommonConn final : public net::CodecLayer, public vision::SecureStream {
 public:
  CommonConn(net::ConnPtr inner, bool use_aes);
  ~CommonConn() override;

  bool UseAES = true;
  ClientInstancePtr Client;  // a 0-RTT client's instance, until the first record opens
  std::array<std::uint8_t, 96> UnitedKey{};
  Bytes PreWrite;
  std::unique_ptr<AEAD> Aead, PeerAead;
  std::size_t PeerPadding = 0;

  // Replaces the stream beneath (by the XorConn of random mode).
  void SetInner(net::ConnPtr c) { inner_ = std::move(c); }

  // vision::SecureStream
  net::ConnPtr NetConn() const override { return inner_; }
  std::optional<std::size_t> TakeInput(std::span<std::uint8_t> p) override;
  std::optional<std::size_t> TakeRawInput(std::span<std::uint8_t> p) override;
  bool IsTLS() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  std::uint16_t Version() const override { return 0; }

 private:
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;

  // Reads until at least need bytes are buffered (at most `exact` more when
  // exact is set: the peer's 16 bytes come before its keystream is known).
  Task<Status> fill(std::size_t need, bool exact);
  // Opens the record of body length len at in_off_ into dst (false when it
  // does not authenticate), re-keying when the counter wraps.
  bool openRecord(std::uint8_t* dst, std::size_t len);
  // Drops n opened bytes from the front of in_.
  void consumed(std::size_t n) noexcept;

  // Received bytes not yet opened: in_[in_off_, in_end_).
  buf::Buffer in_;
  std::size_t in_off_ = 0, in_end_ = 0;
  // Plaintext of the last record not yet handed out: plain_[plain_off_, plain_end_).
  buf::Buffer plain_;
  std::size_t plain_off_ = 0, plain_end_ = 0;
  bool input_gone_ = false, raw_input_gone_ = false;
  // The last read of the stream filled its room: more is likely waiting.
  bool busy_ = false;
  Error fatal_;
};

// The record layer over conn with the keys of a finished handshake.
std::shared_ptr<CommonConn> NewCommonConn(net::ConnPtr conn, bool use_aes);

}  // namespace drovane::transport::vless::encryption
