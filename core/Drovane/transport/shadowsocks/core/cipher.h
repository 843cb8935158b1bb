#pragma once

// The Shadowsocks cipher choice: a method name and a password (or a ready
// key) become a cipher that wraps stream and packet connections, with the
// AEAD framing or a stream cipher; and the password-to-key derivation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/core/ss2022.h"
#include "transport/shadowsocks/shadowaead/aead.h"
#include "transport/shadowsocks/shadowstream/stream.h"

namespace drovane::transport::shadowsocks {

// Holds no per-connection state; shared by any number of connections.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
  // With a server address, datagrams from any other source are dropped.
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc, net::AddrPtr server = nullptr) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr cipher, std::vector<std::uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc, net::AddrPtr server = nullptr) const override;
  const shadowaead::CipherPtr& Aead() const noexcept { return cipher_; }
  const std::vector<std::uint8_t>& Key() const noexcept { return key_; }

 private:
  shadowaead::CipherPtr cipher_;
  std::vector<std::uint8_t> key_;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr cipher, std::vector<std::uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc, net::AddrPtr server = nullptr) const override;
  const shadowstream::CipherPtr& Stream() const noexcept { return cipher_; }
  const std::vector<std::uint8_t>& Key() const noexcept { return key_; }
  std::size_t IVSize() const noexcept { return cipher_->IVSize(); }

 private:
  shadowstream::CipherPtr cipher_;
  std::vector<std::uint8_t> key_;
};

// Passes connections through unchanged.
class DummyCipher final : public Cipher {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc, net::AddrPtr = nullptr) const override { return pc; }
};

// A 2022 method on the client side.
class Cipher2022 final : public Cipher {
 public:
  explicit Cipher2022(ss2022::MethodPtr m) : m_(std::move(m)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return m_->ClientConn(std::move(c)); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc, net::AddrPtr server = nullptr) const override {
    return m_->ClientPacketConn(std::move(pc), std::move(server));
  }
  const ss2022::MethodPtr& Method() const noexcept { return m_; }

 private:
  ss2022::MethodPtr m_;
};

// A 2022 method by its exact name, its key text and the clock of its
// timestamps; errors as ss2022::Method::New.
Result<CipherPtr> New2022Cipher(std::string_view name, std::string_view password, ss2022::Clock now);

// "cipher not supported": a name in neither table.
extern const Error kCipherNotSupported;

// Upper-cases the name; "DUMMY" passes through; the AEAD aliases
// (AES-128-GCM, CHACHA20-IETF-POLY1305, ...) map to their AEAD_ names. An
// empty key is derived from the password with Kdf; a given key must have
// the method's size ("key size error: need <n> bytes") and is used as it
// is. A stream cipher is allowed, with a warning in the log: it has no
// integrity protection.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password);

// The method names, as clients and servers spell them, whose ciphers this
// build does not have (rabbit128, gcm-siv, aegis, aez, deoxys, lea,
// ascon): "cipher %s is not available in this build" for one
// of them, null for any other name. Both sides refuse them with it.
Error Unavailable(std::string_view name);

// The MD5 chain: block 1 = MD5(password), block n = MD5(block n-1 ||
// password), concatenated and cut to n bytes.
std::vector<std::uint8_t> Kdf(std::string_view password, std::size_t n);

// The method names of both tables, for messages and tests.
std::vector<std::string> AeadCipherNames();
std::vector<std::string> StreamCipherNames();

}  // namespace drovane::transport::shadowsocks
