#include "transport/shadowsocks/shadowaead/aead.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <random>

#include "common/async/io_pool.h"
#include "common/net/relay/in_place.h"
#include "common/net/socket.h"
#include "common/net/testutil.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/shadowsocks/testutil.h"

namespace drovane::transport::shadowaead {
namespace {

using kalvento::testing::Go;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;

using namespace ::drovane::transport::shadowsocks::testing;

Result<CipherPtr> make(std::string_view name, std::span<const std::uint8_t> key) {
  if (name.ends_with("GCM")) return AESGCM(key);
  if (name.ends_with("CCM")) return AESCCM(key);
  if (name.starts_with("XCHACHA20")) return XChacha20Poly1305(key);
  return Chacha20Poly1305(key);
}

TEST(ShadowAead, ConstructorsCheckKeySizes) {
  const std::vector<std::uint8_t> k16(16), k24(24), k32(32), k20(20);
  EXPECT_EQ((*AESGCM(k16))->SaltSize(), 16u);
  EXPECT_EQ((*AESGCM(k24))->SaltSize(), 24u);
  EXPECT_EQ((*AESCCM(k32))->SaltSize(), 32u);
  EXPECT_EQ((*XChacha8Poly1305(k32))->KeySize(), 32u);
  EXPECT_EQ(AESGCM(k20).error().text(), "crypto/aes: invalid key size");
  EXPECT_EQ(AESCCM(k20).error().text(), "crypto/aes: invalid key size");
  EXPECT_EQ(Chacha20Poly1305(k16).error().text(), "key size error: need 32 bytes");
  EXPECT_EQ(XChacha20Poly1305(k24).error().text(), "key size error: need 32 bytes");
  EXPECT_EQ(Chacha8Poly1305(k16).error().text(), "key size error: need 32 bytes");
  EXPECT_EQ((*Chacha8Poly1305(k32))->SaltSize(), 32u);
}

TEST(ShadowAead, NonceCountsLittleEndian) {
  std::array<std::uint8_t, 3> n{0xff, 0xff, 0x01};
  IncrementNonce(n);
  EXPECT_EQ(hex(n), "000002");
  IncrementNonce(n);
  EXPECT_EQ(hex(n), "010002");
}

// Subkeys and whole sealed streams made by an independent implementation.
TEST(ShadowAead, KnownAnswers) {
  for (const auto& v : kAeadVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), salt = unhex(v.salt), wire = unhex(v.wire), plain = unhex(v.plain);
    EXPECT_EQ(hex(Subkey(key, salt)), v.subkey);
    auto c = make(v.name, key);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->SaltSize(), salt.size());
    // Sealing the first length block reproduces the wire's bytes.
    auto e = (*c)->Encrypter(salt);
    ASSERT_TRUE(e);
    const std::array<std::uint8_t, 32> zero{};
    std::vector<std::uint8_t> sealed(2 + kTagSize);
    const std::uint8_t len[2] = {0, 37};
    ASSERT_TRUE((*e)->Seal(std::span(zero).first((*e)->NonceSize()), len, sealed.data()));
    EXPECT_EQ(hex(sealed), hex(std::span(wire).subspan(salt.size(), 2 + kTagSize)));
  }
}

// The library's own HKDF as the reference, for salts of every length a
// caller may pass (HMAC hashes keys longer than its block first).
std::vector<std::uint8_t> library_hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  // No salt is a salt of the hash's length in zeros (RFC 5869), which the
  // library wants spelled out.
  const std::vector<std::uint8_t> zeros(20);
  if (salt.empty()) salt = zeros;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(key.size());
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(ShadowAead, SubkeyIsHkdfSha1ForEverySaltLength) {
  for (std::size_t key_size : {16u, 24u, 32u, 40u, 64u})
    for (std::size_t salt_size : {0u, 1u, 16u, 20u, 32u, 63u, 64u, 65u, 100u}) {
      SCOPED_TRACE(testing::Message() << key_size << "-byte key, " << salt_size << "-byte salt");
      std::vector<std::uint8_t> key(key_size), salt(salt_size);
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 13 + 5);
      EXPECT_EQ(hex(Subkey(key, salt)), hex(library_hkdf(key, salt)));
    }
}

// One context per direction serves a whole stream of messages: each opens
// under its own nonce only, and a bad tag or a wrong nonce still fails after
// many good messages.
TEST(ShadowAead, OneContextSealsAndOpensManyMessages) {
  const std::vector<std::uint8_t> k16(16, 3), k24(24, 3), k32(32, 3);
  int round = 0;
  for (auto c : {*AESGCM(k16), *AESGCM(k32), *AESCCM(k16), *AESCCM(k24), *Chacha20Poly1305(k32),
                 *XChacha20Poly1305(k32)}) {
    SCOPED_TRACE(testing::Message() << "primitive " << round++);
    const std::vector<std::uint8_t> salt(c->SaltSize(), 0x42);
    auto e = c->Encrypter(salt);
    auto d = c->Decrypter(salt);
    ASSERT_TRUE(e && d);
    std::array<std::uint8_t, 32> wn{}, rn{};
    const std::size_t ns = (*e)->NonceSize();
    for (std::size_t size : {2u, 0u, 1u, 100u, 16383u, 2u, 7u}) {
      SCOPED_TRACE(size);
      std::vector<std::uint8_t> plain(size), sealed(size + kTagSize), opened(size);
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i + size);
      ASSERT_TRUE((*e)->Seal(std::span(wn).first(ns), plain, sealed.data()));
      IncrementNonce(std::span(wn).first(ns));
      // Under the next nonce the message does not open.
      auto ahead = rn;
      IncrementNonce(std::span(ahead).first(ns));
      std::vector<std::uint8_t> scratch(size);
      EXPECT_FALSE((*d)->Open(std::span(ahead).first(ns), sealed, scratch.data()));
      // A flipped tag bit fails, the intact message then opens.
      auto bad = sealed;
      bad.back() ^= 0x80;
      EXPECT_FALSE((*d)->Open(std::span(rn).first(ns), bad, scratch.data()));
      ASSERT_TRUE((*d)->Open(std::span(rn).first(ns), sealed, opened.data()));
      IncrementNonce(std::span(rn).first(ns));
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(ShadowAead, PacketKnownAnswers) {
  for (const auto& v : kPacketVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), packet = unhex(v.wire), plain = unhex(v.plain);
    auto c = make(v.name, key);
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> out(packet.size());
    auto got = Unpack(out, packet, **c);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(hex(*got), v.plain);
    // In place, after the salt.
    auto inplace = packet;
    auto again = Unpack(std::span(inplace).subspan((*c)->SaltSize()), inplace, **c);
    ASSERT_TRUE(again);
    EXPECT_EQ(hex(*again), v.plain);
    auto bad = packet;
    bad.back() ^= 1;
    EXPECT_EQ(Unpack(out, bad, **c).error().text(), "cipher: message authentication failed");
    // Our own packing opens to the same payload under a fresh salt.
    std::vector<std::uint8_t> mine(packet.size());
    auto packed = Pack(mine, plain, **c);
    ASSERT_TRUE(packed);
    EXPECT_NE(hex(std::span(*packed).first((*c)->SaltSize())), hex(std::span(packet).first((*c)->SaltSize())));
    EXPECT_EQ(hex(*Unpack(out, *packed, **c)), v.plain);
  }
}

TEST(ShadowAead, EmptyMessagesEveryPrimitive) {
  const std::vector<std::uint8_t> k16(16, 1), k32(32, 1);
  for (auto c : {*AESGCM(k16), *AESCCM(k16), *Chacha20Poly1305(k32), *XChacha20Poly1305(k32)}) {
    std::vector<std::uint8_t> buf(64), out(8);
    auto p = Pack(buf, {}, *c);
    ASSERT_TRUE(p);
    auto u = Unpack(out, *p, *c);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_TRUE(u->empty());
    (*p)[c->SaltSize()] ^= 1;
    EXPECT_FALSE(Unpack(out, *p, *c));
  }
}

TEST(ShadowAead, PacketBounds) {
  auto c = *AESGCM(std::vector<std::uint8_t>(16, 1));
  std::vector<std::uint8_t> buf(64);
  auto empty = Pack(buf, {}, *c);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 16u + 16u);
  std::vector<std::uint8_t> packet(empty->begin(), empty->end());
  std::vector<std::uint8_t> out(8);
  auto e = Unpack(out, packet, *c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  packet.pop_back();
  EXPECT_EQ(Unpack(out, packet, *c).error().text(), "short packet");
  EXPECT_EQ(Unpack(out, std::span(packet).first(10), *c).error().text(), "short packet");
  std::vector<std::uint8_t> small(16 + 16 + 3);
  EXPECT_TRUE(Pack(small, std::vector<std::uint8_t>(4), *c).error().is(kShortBuffer));
  std::vector<std::uint8_t> big(64);
  auto p = *Pack(big, std::vector<std::uint8_t>(10, 7), *c);
  std::vector<std::uint8_t> tiny(9);
  EXPECT_TRUE(Unpack(tiny, p, *c).error().is(kShortBuffer));
}

class ShadowAeadStream : public ::testing::Test {
 protected:
  // Sends raw bytes on one end in pieces of random size; reads on the
  // other through the AEAD layer with reads of read_size.
  struct Read {
    std::string data;
    std::vector<std::string> errors;  // in order, with the data count before each
  };
  Read read_raw(const CipherPtr& c, const std::vector<std::uint8_t>& wire, std::size_t read_size, unsigned seed) {
    auto pair = MakeTcpPair(ex);
    auto writer = Go(ex, [&]() -> Task<void> {
      std::mt19937 rng(seed);
      std::size_t at = 0;
      while (at < wire.size()) {
        const std::size_t k = std::min<std::size_t>(wire.size() - at, 1 + rng() % 3000);
        co_await pair.server->Write(std::span(wire).subspan(at, k));
        at += k;
      }
      pair.server->CloseWrite();
    });
    auto conn = std::make_shared<Conn>(pair.client, c);
    Read out = RunOn(ex, [&]() -> Task<Read> {
      Read r;
      std::vector<std::uint8_t> b(read_size);
      for (int guard = 0; guard < 100000; ++guard) {
        auto got = co_await conn->Read(b);
        r.data.append(reinterpret_cast<char*>(b.data()), got.n);
        if (got.err) {
          r.errors.push_back(fmt::format("{}@{}", got.err.text(), r.data.size()));
          if (got.err.text() != "zero chunk") break;
        }
      }
      co_return r;
    });
    kalvento::testing::Await(writer);
    pair.client->Close();
    pair.server->Close();
    return out;
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(ShadowAeadStream, ReadsKnownStreams) {
  for (const auto& v : kAeadVectors) {
    for (std::size_t rs : {1u, 7u, 100u, 20000u}) {
      SCOPED_TRACE(fmt::format("{} reads of {}", v.name, rs));
      auto c = *make(v.name, unhex(v.key));
      auto r = read_raw(c, unhex(v.wire), rs, static_cast<unsigned>(rs));
      EXPECT_EQ(hex(std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size())), v.plain);
      EXPECT_EQ(r.errors, std::vector<std::string>{fmt::format("EOF@{}", r.data.size())});
    }
  }
}

TEST_F(ShadowAeadStream, LongChunksTopBitsAndZeroChunk) {
  auto c = *AESGCM(unhex(kLongKey));
  const auto wire = unhex(kLongWire);
  std::string want;
  for (int i = 0; i < 17000; ++i) want.push_back(static_cast<char>((i * 3 + 3) & 0xff));
  for (std::size_t rs : {5u, 4096u, 16383u + 16u, 65536u}) {
    SCOPED_TRACE(rs);
    auto r = read_raw(c, wire, rs, 1);
    EXPECT_EQ(r.data, want + "abcde" + "end");
    EXPECT_EQ(r.errors, (std::vector<std::string>{"zero chunk@17005", "EOF@17008"}));
  }
  // The stream cut inside a chunk ends with an unexpected end.
  auto cut = std::vector<std::uint8_t>(wire.begin(), wire.begin() + 16 + 18 + 100);
  auto r = read_raw(c, cut, 4096, 2);
  EXPECT_EQ(r.errors, std::vector<std::string>{"unexpected EOF@0"});
  // A flipped bit fails authentication, and the stream stays failed.
  auto bad = wire;
  bad[16 + 18 + 5000] ^= 0x40;
  r = read_raw(c, bad, 4096, 3);
  EXPECT_EQ(r.errors, std::vector<std::string>{"cipher: message authentication failed@0"});
}

// What our writer sends: the salt alone, then one write per chunk.
TEST_F(ShadowAeadStream, WriterChunksAndRoundTrip) {
  for (std::string_view name : {"AES-128-GCM", "AES-192-CCM", "CHACHA20-IETF-POLY1305", "XCHACHA20-IETF-POLY1305"}) {
    SCOPED_TRACE(name);
    auto c = *make(name, std::vector<std::uint8_t>(name.starts_with("AES-128") ? 16 : name.starts_with("AES-192") ? 24 : 32, 9));
    auto pair = MakeTcpPair(ex);
    auto w = std::make_shared<Conn>(pair.client, c);
    auto r = std::make_shared<Conn>(pair.server, c);
    std::vector<std::uint8_t> payload(40000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    auto sent = RunOn(ex, [&]() -> Task<std::vector<net::IoResult>> {
      std::vector<net::IoResult> out;
      out.push_back(co_await w->Write(payload));
      out.push_back(co_await w->Write({}));
      // In place, into the buffer's headroom.
      auto b = buf::Buffer::New(1024);
      b.Resize(kFrontHeadroom, 0);
      (void)b.WriteString("in place");
      auto s = co_await w->WriteBuffer(std::move(b));
      out.push_back(net::IoResult{0, s ? Error() : s.error()});
      // The tag's room taken from the rear headroom.
      auto rear = buf::Buffer::New(256);
      rear.Resize(kFrontHeadroom, 0);
      rear.ReserveRear(rear.FreeLen() - 4);
      (void)rear.WriteString(", ");
      s = co_await w->WriteBuffer(std::move(rear));
      if (!s) out.back().err = s.error();
      // No headroom: sealed in the connection's own buffer.
      auto plain = buf::Buffer::New(64);
      (void)plain.WriteString("no room");
      s = co_await w->WriteBuffer(std::move(plain));
      out.push_back(net::IoResult{0, s ? Error() : s.error()});
      pair.client->CloseWrite();
      co_return out;
    });
    EXPECT_EQ(sent[0].n, 40000u);
    EXPECT_FALSE(sent[0].err);
    EXPECT_EQ(sent[1].n, 0u);
    EXPECT_FALSE(sent[2].err);
    EXPECT_FALSE(sent[3].err);
    auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
      std::vector<std::string> parts;
      std::string cur;
      std::vector<std::uint8_t> b(70000);
      for (;;) {
        auto x = co_await r->Read(b);
        cur.append(reinterpret_cast<char*>(b.data()), x.n);
        if (x.err) {
          parts.push_back(cur);
          cur.clear();
          parts.push_back(x.err.text());
          if (x.err.text() != "zero chunk") break;
        }
      }
      co_return parts;
    });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::string(payload.begin(), payload.end()));
    EXPECT_EQ(got[1], "zero chunk");
    EXPECT_EQ(got[2], "in place, no room");
    EXPECT_EQ(got[3], "EOF");
    pair.client->Close();
    pair.server->Close();
  }
}

TEST_F(ShadowAeadStream, WireLayoutOfWrites) {
  auto c = *AESGCM(std::vector<std::uint8_t>(16, 3));
  auto pair = MakeTcpPair(ex);
  auto w = std::make_shared<Conn>(pair.client, c);
  auto raw = RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> payload(40000, 0x55);
    co_await w->Write(payload);
    co_await w->Write({});
    pair.client->CloseWrite();
    std::vector<std::uint8_t> all, b(65536);
    for (;;) {
      auto x = co_await pair.server->Read(b);
      all.insert(all.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(x.n));
      if (x.err) break;
    }
    co_return all;
  });
  // Salt, three chunks of 16383, 16383 and 7234 bytes, a bare length block.
  const std::size_t want = 16 + 3 * (2 + 16 + 16) + 40000 + (2 + 16);
  ASSERT_EQ(raw.size(), want);
  auto d = *c->Decrypter(std::span(raw).first(16));
  std::array<std::uint8_t, 12> nonce{};
  std::size_t at = 16;
  std::vector<std::size_t> lens;
  std::vector<std::uint8_t> out(20000);
  while (at < raw.size()) {
    ASSERT_TRUE(d->Open(nonce, std::span(raw).subspan(at, 18), out.data()));
    IncrementNonce(nonce);
    at += 18;
    const std::size_t n = (out[0] << 8 | out[1]) & 0x3FFF;
    lens.push_back(n);
    if (n == 0) continue;
    ASSERT_TRUE(d->Open(nonce, std::span(raw).subspan(at, n + 16), out.data()));
    IncrementNonce(nonce);
    at += n + 16;
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{16383, 16383, 7234, 0}));
}

// A writer below that lends its send buffer gets each chunk sealed into
// the room it gives, cut to fit; a room too small for a byte of payload
// goes back and that chunk is written as usual (as is a zero-length one).
// The stream opens as the one written.
TEST_F(ShadowAeadStream, ChunksAreSealedIntoTheRoomsALenderGives) {
  // Rooms of the scripted sizes (at most what is asked); the wire in order
  // of commits and writes, and what happened.
  class Lender final : public net::Conn, public net::InPlaceWriter {
   public:
    Lender(Executor ex, std::vector<std::size_t> rooms) : ex_(std::move(ex)), rooms_(std::move(rooms)) {}
    Executor executor() const override { return ex_; }
    Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
    Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
      events.push_back(fmt::format("write {}", p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
      co_return net::IoResult{p.size(), {}};
    }
    Task<Result<Room>> ReserveWrite(std::size_t max) override {
      const std::size_t n = std::min(max, next_ < rooms_.size() ? rooms_[next_++] : max);
      events.push_back(fmt::format("room {}", n));
      room_.assign(n, 0xEE);
      co_return Room{room_, {}};
    }
    void CommitWrite(std::size_t n) override {
      events.push_back(n == 0 ? "back" : fmt::format("+{}", n));
      wire.insert(wire.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    bool LendsToLayers() const override { return true; }
    Status Close() override { return {}; }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Status SetReadDeadline(net::Deadline) override { return {}; }
    Status SetWriteDeadline(net::Deadline) override { return {}; }
    std::vector<std::string> events;
    std::vector<std::uint8_t> wire;

   private:
    Executor ex_;
    std::vector<std::size_t> rooms_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> room_;
  };
  auto c = *AESGCM(std::vector<std::uint8_t>(16, 5));
  // Around a chunk: the salt (16, first chunk only), two tags and the
  // length block.
  auto lender = std::make_shared<Lender>(ex, std::vector<std::size_t>{5000, 34, 100000, 100000, 51});
  auto w = std::make_shared<Conn>(lender, c);
  std::vector<std::uint8_t> payload(40000 + 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 977);
  RunOn(ex, [&]() -> Task<void> {
    EXPECT_EQ((co_await w->Write(std::span(payload).first(40000))).n, 40000u);
    EXPECT_EQ((co_await w->Write(std::span(payload).subspan(40000))).n, 1u);
    EXPECT_FALSE((co_await w->Write({})).err);
  });
  EXPECT_EQ(lender->events, (std::vector<std::string>{"room 5000", "+5000", "room 34", "back", "write 16417",
                                                      "room 16417", "+16417", "room 2318", "+2318", "room 35", "+35",
                                                      "write 18"}));
  std::vector<std::uint8_t> plain;
  auto opened = *c->Decrypter(std::span(lender->wire).first(16));
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> out(20000);
  for (std::size_t at = 16; at < lender->wire.size();) {
    ASSERT_TRUE(opened->Open(nonce, std::span(lender->wire).subspan(at, 18), out.data()));
    IncrementNonce(nonce);
    at += 18;
    const std::size_t n = (out[0] << 8 | out[1]) & 0x3FFF;
    if (n == 0) continue;
    ASSERT_LE(at + n + 16, lender->wire.size());
    ASSERT_TRUE(opened->Open(nonce, std::span(lender->wire).subspan(at, n + 16), out.data()));
    IncrementNonce(nonce);
    plain.insert(plain.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    at += n + 16;
  }
  EXPECT_TRUE(plain == payload) << plain.size();
}

// The salt leaves in the first chunk's write: a small header written before
// the first data must not go out as a segment of its own that Nagle's
// algorithm holds the next write behind. The stream still opens as usual.
TEST_F(ShadowAeadStream, SaltGoesOutWithTheFirstChunk) {
  for (const std::size_t salt : {16, 32}) {
    SCOPED_TRACE(salt);
    auto c = *AESGCM(std::vector<std::uint8_t>(salt, 7));
    auto pair = MakeTcpPair(ex);
    auto rec = std::make_shared<net::testing::SizesConn>(pair.client);
    auto w = std::make_shared<Conn>(rec, c);
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      std::vector<std::uint8_t> header(7, 1), request(27, 2);
      co_await w->Write(header);
      co_await w->Write(request);
      co_await w->Write({});
      pair.client->CloseWrite();
      auto r = std::make_shared<Conn>(pair.server, c);
      std::string all;
      std::vector<std::uint8_t> b(256);
      for (;;) {
        auto x = co_await r->Read(b);
        all.append(reinterpret_cast<char*>(b.data()), x.n);
        if (x.err && x.err.text() != "zero chunk") break;
      }
      co_return all;
    });
    EXPECT_EQ(rec->writes, (std::vector<std::size_t>{salt + 2 + 16 + 7 + 16, 2 + 16 + 27 + 16, 2 + 16}));
    EXPECT_EQ(got, std::string(7, '\1') + std::string(27, '\2'));
    pair.server->Close();
  }
}

// A download: while the peer keeps the socket full, one socket read takes
// many chunks (into the larger buffer once a read filled the first one),
// and the caller's 64 KiB reads are filled from the chunks on hand.
// A peer that sends little at a time leaves the first buffer in use.
TEST_F(ShadowAeadStream, BulkReadsTakeManyChunksAtOnce) {
  auto c = *AESGCM(std::vector<std::uint8_t>(32, 5));
  std::vector<std::uint8_t> payload(2 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto sink = std::make_shared<net::testing::ScriptConn>(ex, std::deque<std::vector<std::uint8_t>>{});
  auto w = std::make_shared<Conn>(sink, c);
  ASSERT_FALSE(RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await w->Write(payload); }).err);
  struct Case {
    std::size_t piece;       // the most the peer has on hand per socket read
    std::size_t max_reads;   // socket reads for the whole stream
    std::size_t max_room;    // the largest room a socket read had
  };
  const auto sent = sink->Written();
  const std::size_t wire = sent.size();
  const Case cases[] = {
      {wire, 2 + wire / (192 << 10), 256 << 10},
      {3000, 2 + wire / 3000, 64 << 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.piece);
    auto src = std::make_shared<net::testing::ScriptConn>(ex, std::deque{sent}, k.piece);
    auto r = std::make_shared<Conn>(src, c);
    auto got = RunOn(ex, [&]() -> Task<std::pair<std::string, std::vector<std::size_t>>> {
      std::string all;
      std::vector<std::size_t> sizes;
      std::vector<std::uint8_t> b(64 << 10);
      for (;;) {
        auto x = co_await r->Read(b);
        all.append(reinterpret_cast<char*>(b.data()), x.n);
        if (x.n > 0) sizes.push_back(x.n);
        if (x.err) break;
      }
      co_return std::pair{all, sizes};
    });
    EXPECT_EQ(got.first, std::string(payload.begin(), payload.end()));
    EXPECT_LE(src->rooms.size(), k.max_reads);
    EXPECT_EQ(*std::max_element(src->rooms.begin(), src->rooms.end()), k.max_room);
    if (k.piece == wire) {
      // A read stops short of the caller's buffer only where the chunks on
      // hand ran out: at most once per socket read.
      const auto full = std::count(got.second.begin(), got.second.end(), std::size_t{64} << 10);
      EXPECT_LE(got.second.size() - static_cast<std::size_t>(full), src->rooms.size());
    }
  }
}

// A read cut off by its deadline in the middle of a chunk keeps what came.
TEST_F(ShadowAeadStream, ReadInterruptedMidChunkLosesNothing) {
  auto c = *AESGCM(unhex(kLongKey));
  const auto wire = unhex(kLongWire);
  auto pair = MakeTcpPair(ex);
  auto conn = std::make_shared<Conn>(pair.client, c);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    std::string out;
    std::vector<std::uint8_t> b(65536);
    // Salt, the first length block and half of its payload.
    co_await pair.server->Write(std::span(wire).first(16 + 18 + 8000));
    conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
    auto first = co_await conn->Read(b);
    EXPECT_EQ(first.n, 0u);
    EXPECT_TRUE(first.err.is(kTimeout)) << first.err.text();
    conn->SetReadDeadline(net::kNoDeadline);
    co_await pair.server->Write(std::span(wire).subspan(16 + 18 + 8000));
    pair.server->CloseWrite();
    for (;;) {
      auto x = co_await conn->Read(b);
      out.append(reinterpret_cast<char*>(b.data()), x.n);
      if (x.err && x.err.text() != "zero chunk") break;
    }
    co_return out;
  });
  EXPECT_EQ(got.size(), 17008u);
  pair.client->Close();
  pair.server->Close();
}

// Datagrams from anyone but the server are dropped before they are opened.
TEST(ShadowAeadPacket, DropsDatagramsFromOthers) {
  IoPool pool{2};
  auto ex = pool.at(0);
  namespace asio = boost::asio;
  const asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
  auto c = *Chacha20Poly1305(std::vector<std::uint8_t>(32, 4));
  auto client_sock = *net::ListenUdp(ex, lo);
  auto server = *net::ListenUdp(ex, lo);
  auto stranger = *net::ListenUdp(ex, lo);
  auto pc = std::make_shared<PacketConn>(client_sock, c, server->LocalAddr());
  auto res = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::uint8_t> b(2048);
    auto forged = *Pack(b, std::vector<std::uint8_t>{'b', 'a', 'd'}, *c);
    co_await stranger->WriteTo(forged, client_sock->LocalAddr());
    std::vector<std::uint8_t> b2(2048);
    auto real = *Pack(b2, std::vector<std::uint8_t>{'o', 'k'}, *c);
    co_await server->WriteTo(real, client_sock->LocalAddr());
    std::vector<std::string> out;
    std::vector<std::uint8_t> in(2048);
    auto r = co_await pc->ReadFrom(in);
    out.push_back(std::string(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n)) + "|" + r.addr->String());
    co_await stranger->WriteTo(forged, client_sock->LocalAddr());
    co_await server->WriteTo(real, client_sock->LocalAddr());
    auto w = co_await pc->WaitReadFrom();
    out.push_back(std::string(w.data.String()) + "|" + w.addr->String());
    // WriteTo answers with the payload's length, not the datagram's.
    const std::vector<std::uint8_t> hundred(100, 1);
    auto sent = co_await pc->WriteTo(hundred, server->LocalAddr());
    out.push_back(std::to_string(sent.n));
    co_return out;
  });
  const auto from = server->LocalAddr()->String();
  EXPECT_EQ(res, (std::vector<std::string>{"ok|" + from, "ok|" + from, "100"}));
}

}  // namespace
}  // namespace drovane::transport::shadowaead
