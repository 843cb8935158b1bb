/*
 * Seals and opens single datagrams laid out as salt, ciphertext, tag, and wraps a packet
 * connection so that its users see only payloads. Sending runs through Pack into a scratch buffer;
 * both receive paths drop datagrams that are not from the configured server, then run Unpack in
 * place over the received bytes. Packets share no state beyond the cipher: each carries the salt
 * that its own opener is made from.
 */
#include <openssl/rand.h>

#include <cstring>

#include "transport/internal/io.h"
#include "transport/shadowsocks/shadowaead/aead.h"

namespace drovane::transport::shadowaead {

namespace {

const Error kPacketTooShort = Error::New("short packet");
constexpr std::size_t kMaxDatagram = 64 * 1024;
// One constant nonce serves every packet because Pack draws a fresh random salt each time, which
// gives each packet its own subkey.
const std::array<std::uint8_t, 32> kZeroNonce{};

}  // namespace

Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                                     const Cipher& c) {
  const std::size_t salt = c.SaltSize();
  if (dst.size() < salt) return Fail(kShortBuffer);
  if (RAND_bytes(dst.data(), static_cast<int>(salt)) != 1) return Fail(Error::New("crypto/rand: no random bytes"));
  auto aead = c.Encrypter(dst.first(salt));
  if (!aead) return Fail(aead.error());
  const std::size_t tag = (*aead)->Overhead();
  // The tag size is known only once the sealer exists, hence a second check. With a 16-byte salt
  // and tag, 4 bytes of payload need 36; by now the salt is already written to dst, even if this
  // fails.
  if (dst.size() < salt + plaintext.size() + tag) return Fail(kShortBuffer);
  if (auto s = (*aead)->Seal(std::span(kZeroNonce).first((*aead)->NonceSize()), plaintext, dst.data() + salt); !s)
    return Fail(s.error());
  return dst.first(salt + plaintext.size() + tag);
}

Result<std::span<std::uint8_t>> Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> packet,
                                       const Cipher& c) {
  const std::size_t salt = c.SaltSize();
  if (packet.size() < salt) return Fail(kPacketTooShort);
  auto aead = c.Decrypter(packet.first(salt));
  if (!aead) return Fail(aead.error());
  const std::size_t tag = (*aead)->Overhead();
  if (packet.size() < salt + tag) return Fail(kPacketTooShort);
  // A 42-byte packet with a 16-byte salt and tag holds 10 bytes: a dst of 9 gives 41 < 42 and
  // fails.
  if (dst.size() + salt + tag < packet.size()) return Fail(kShortBuffer);
  const std::size_t n = packet.size() - salt - tag;
  if (auto s = (*aead)->Open(std::span(kZeroNonce).first((*aead)->NonceSize()), packet.subspan(salt), dst.data()); !s)
    return Fail(s.error());
  return dst.first(n);
}

PacketConn::PacketConn(net::PacketConnPtr inner, CipherPtr cipher, net::AddrPtr server)
    : CodecLayer(std::move(inner)), cipher_(std::move(cipher)), server_(std::move(server)) {}
PacketConn::~PacketConn() = default;

bool PacketConn::from_server(const net::AddrPtr& from) const { return SameSource(server_, from); }

Task<net::IoResult> PacketConn::WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  auto b = buf::Buffer::New(kMaxDatagram);
  auto packed = Pack(std::span(b.data(), b.Cap()), p, *cipher_);
  if (!packed) co_return net::IoResult{0, packed.error()};
  // The packed span points into b, which must outlive this await.
  auto w = co_await enhanced()->WriteTo(*packed, std::move(addr));
  co_return net::IoResult{p.size(), w.err};
}

Task<net::PacketResult> PacketConn::ReadPayloadFrom(std::span<std::uint8_t> p) {
  const std::size_t salt = cipher_->SaltSize();
  for (;;) {
    auto r = co_await enhanced()->ReadFrom(p);
    if (r.err) co_return r;
    if (!from_server(r.addr)) continue;
    // Must come before the subspan below, which needs p to be at least salt bytes long.
    if (r.n < salt) co_return net::PacketResult{r.n, r.addr, kPacketTooShort};
    auto plain = Unpack(p.subspan(salt), p.first(r.n), *cipher_);
    if (!plain) co_return net::PacketResult{r.n, r.addr, plain.error()};
    // Source and target overlap once the payload is longer than the salt, so memcpy would not do.
    std::memmove(p.data(), plain->data(), plain->size());
    co_return net::PacketResult{plain->size(), r.addr, {}};
  }
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadPayload() {
  const std::size_t salt = cipher_->SaltSize();
  for (;;) {
    auto r = co_await enhanced()->WaitReadFrom();
    if (r.err) co_return r;
    if (!from_server(r.addr)) continue;
    auto bytes = r.data.Bytes();
    if (bytes.size() < salt) co_return net::packet::WaitReadResult{{}, r.addr, kPacketTooShort};
    auto plain = Unpack(bytes.subspan(salt), bytes, *cipher_);
    if (!plain) co_return net::packet::WaitReadResult{{}, r.addr, plain.error()};
    const std::size_t n = plain->size();
    // The plaintext now sits right behind the salt: skip the salt first, so that n counts from the
    // payload's start and the cut removes the tag.
    r.data.Advance(salt);
    r.data.Truncate(n);
    co_return r;
  }
}

}  // namespace drovane::transport::shadowaead
