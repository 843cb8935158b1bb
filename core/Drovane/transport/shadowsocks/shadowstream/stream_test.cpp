/*
 * Checks the ciphers against fixed vectors, then the datagram layout, then what the stream
 * connection puts on the wire and how it ends. The cipher tests call the factories directly, while
 * the connection tests run coroutines on an executor from a small pool, over either a connection
 * that records writes or a TCP pair. A connection draws a random IV, so its tests compare sizes
 * and round trips rather than fixed ciphertext.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/shadowsocks/testutil.h"

namespace drovane::transport::shadowstream {
namespace {

using kalvento::testing::Go;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;

using namespace ::drovane::transport::shadowsocks::testing;

// The key's length selects the AES variant, so CTR and CFB are matched by suffix alone. A name
// that matches nothing above falls through to Xchacha20.
Result<CipherPtr> make(std::string_view name, std::span<const std::uint8_t> key) {
  if (name == "RC4-MD5") return RC4MD5(key);
  if (name.ends_with("CTR")) return AESCTR(key);
  if (name.ends_with("CFB")) return AESCFB(key);
  if (name == "CHACHA20") return ChaCha20(key);
  if (name == "CHACHA20-IETF") return Chacha20IETF(key);
  return Xchacha20(key);
}

// Every cipher against the key streams of an independent implementation,
// fed in pieces that start and end inside blocks.
TEST(ShadowStream, KnownAnswersInPieces) {
  for (const auto& v : kStreamVectors) {
    SCOPED_TRACE(v.name);
    auto c = make(v.name, unhex(v.key));
    ASSERT_TRUE(c) << c.error().text();
    const auto iv = unhex(v.iv), plain = unhex(v.plain), want = unhex(v.cipher);
    EXPECT_EQ((*c)->IVSize(), iv.size());
    // The sizes cover the ways a call can meet a 64-byte block: 64 stays aligned, 1 stops at each
    // offset, and 63 and 65 drift by one byte a call, so that with 65 the calls start at offsets
    // 0, 1, 2 and so on.
    for (std::size_t piece : {300u, 1u, 63u, 64u, 65u, 107u}) {
      SCOPED_TRACE(piece);
      // A stream keeps its position and cannot be rewound, so each piece size needs new ones.
      auto e = (*c)->Encrypter(iv);
      ASSERT_TRUE(e);
      std::vector<std::uint8_t> out(plain.size());
      for (std::size_t at = 0; at < plain.size(); at += piece)
        (*e)->XORKeyStream(out.data() + at, plain.data() + at, std::min(piece, plain.size() - at));
      EXPECT_EQ(hex(out), v.cipher);
      auto d = (*c)->Decrypter(iv);
      ASSERT_TRUE(d);
      // Decrypting in place also covers dst equal to src.
      for (std::size_t at = 0; at < out.size(); at += piece)
        (*d)->XORKeyStream(out.data() + at, out.data() + at, std::min(piece, out.size() - at));
      EXPECT_EQ(hex(out), v.plain);
    }
  }
}

TEST(ShadowStream, KeySizesAndDirections) {
  const std::vector<std::uint8_t> k16(16, 1), k20(20, 1), k32(32, 1);
  EXPECT_EQ(AESCTR(k20).error().text(), "crypto/aes: invalid key size");
  EXPECT_EQ(AESCFB(k20).error().text(), "crypto/aes: invalid key size");
  for (auto f : {&ChaCha20, &Chacha20IETF, &Xchacha20}) EXPECT_EQ(f(k16).error().text(), "key size error: need 32 bytes");
  // 20 bytes will do here because the key is only hashed.
  EXPECT_TRUE(RC4MD5(k20));
  // CFB's two directions differ; the other kinds use one key stream.
  const std::vector<std::uint8_t> iv(16, 2), data(40, 3);
  // Runs both directions over the same input and compares the outputs; this is not a round trip.
  // The 16-byte IV limits it to the AES and RC4 kinds.
  auto same = [&](const CipherPtr& c) {
    std::vector<std::uint8_t> a(data.size()), b(data.size());
    (*c->Encrypter(iv))->XORKeyStream(a.data(), data.data(), data.size());
    (*c->Decrypter(iv))->XORKeyStream(b.data(), data.data(), data.size());
    return a == b;
  };
  EXPECT_FALSE(same(*AESCFB(k16)));
  EXPECT_TRUE(same(*AESCTR(k16)));
  EXPECT_TRUE(same(*RC4MD5(k16)));
}

TEST(ShadowStream, Datagrams) {
  auto c = *Chacha20IETF(std::vector<std::uint8_t>(32, 5));
  std::vector<std::uint8_t> big(65536);
  // With a 12-byte IV the two calls sit on either side of the limit: 65524 + 12 fills the buffer
  // exactly, and one byte more does not fit.
  EXPECT_TRUE(Pack(big, std::vector<std::uint8_t>(65536 - 12), *c));
  EXPECT_TRUE(Pack(big, std::vector<std::uint8_t>(65536 - 11), *c).error().is(kShortBuffer));
  // An IV with nothing behind it is a valid empty datagram; with one byte less it is short.
  std::vector<std::uint8_t> packet(12, 0);
  auto e = UnpackInplace(packet, *c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  packet.pop_back();
  EXPECT_EQ(UnpackInplace(packet, *c).error().text(), "short packet");
  std::vector<std::uint8_t> buf(100);
  const std::string msg = "datagram";
  auto p = *Pack(buf, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), *c);
  std::vector<std::uint8_t> copy(p.begin(), p.end());
  auto u = *UnpackInplace(copy, *c);
  EXPECT_EQ(std::string(u.begin(), u.end()), msg);
  // The body must point into copy itself, 12 bytes in, which shows that it was decrypted where it
  // lay.
  EXPECT_EQ(u.data(), copy.data() + 12);
}

// Records each write of the layer below.
class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(Executor ex) : ex_(std::move(ex)) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    // The bytes have to be copied, as Conn encrypts each piece into the same buffer and the next
    // one overwrites it.
    writes.emplace_back(p.begin(), p.end());
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  std::vector<std::vector<std::uint8_t>> writes;

 private:
  Executor ex_;
};

class ShadowStreamConn : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so pool must stand before ex, which is
  // taken from it.
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(ShadowStreamConn, WritesTheIVAloneThenPiecesOf2048) {
  auto c = *AESCTR(std::vector<std::uint8_t>(16, 7));
  auto rec = std::make_shared<RecordingConn>(ex);
  auto conn = std::make_shared<Conn>(rec, c);
  // Asking for the IV must not send it, and asking twice must not draw a new one: the first
  // recorded write is compared with iv1 below.
  auto iv1 = *conn->ObtainWriteIV();
  auto iv2 = *conn->ObtainWriteIV();
  EXPECT_EQ(iv1, iv2);
  auto n = RunOn(ex, [&]() -> Task<std::size_t> {
    const std::vector<std::uint8_t> data(5000, 1);
    auto r = co_await conn->Write(data);
    co_return r.n;
  });
  EXPECT_EQ(n, 5000u);
  // One write for the IV and three for the data, 2048 + 2048 + 904 = 5000.
  ASSERT_EQ(rec->writes.size(), 4u);
  EXPECT_EQ(rec->writes[0], iv1);
  EXPECT_EQ(rec->writes[1].size(), 2048u);
  EXPECT_EQ(rec->writes[2].size(), 2048u);
  EXPECT_EQ(rec->writes[3].size(), 904u);

  auto empty_first = std::make_shared<RecordingConn>(ex);
  auto conn2 = std::make_shared<Conn>(empty_first, c);
  // The empty write still sends the 16-byte IV but reports 0, because the IV is not payload.
  auto r = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await conn2->Write({}); });
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(empty_first->writes.size(), 1u);
  EXPECT_EQ(empty_first->writes[0].size(), 16u);
}

TEST_F(ShadowStreamConn, RoundTripEveryCipher) {
  for (const auto& v : kStreamVectors) {
    SCOPED_TRACE(v.name);
    auto c = *make(v.name, unhex(v.key));
    auto pair = MakeTcpPair(ex);
    auto a = std::make_shared<Conn>(pair.client, c);
    auto b = std::make_shared<Conn>(pair.server, c);
    std::vector<std::uint8_t> payload(10000);
    // The pattern repeats only after 256 bytes, so a shift by fewer than that would show in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto got = RunOn(ex, [&]() -> Task<std::pair<std::string, std::string>> {
      co_await a->Write(payload);
      const std::vector<std::uint8_t> pong{'p', 'o', 'n', 'g'};
      co_await b->Write(pong);
      // Ends only a's sending side: b's loop below finishes with an end of stream after the
      // payload, while a can still receive the pong.
      pair.client->CloseWrite();
      std::string at_b, at_a;
      // An odd size makes reads stop inside the sender's 2048-byte pieces, so decryption has to
      // carry on from the middle of one.
      std::vector<std::uint8_t> buf(777);
      for (;;) {
        auto x = co_await b->Read(buf);
        at_b.append(reinterpret_cast<char*>(buf.data()), x.n);
        if (x.err) break;
      }
      // TCP may deliver the pong in parts, and this direction is not closed, so the loop counts
      // bytes instead of waiting for an end.
      while (at_a.size() < 4) {
        auto x = co_await a->Read(buf);
        at_a.append(reinterpret_cast<char*>(buf.data()), x.n);
        if (x.err) break;
      }
      std::pair<std::string, std::string> both{std::move(at_b), std::move(at_a)};
      co_return both;
    });
    EXPECT_EQ(got.first, std::string(payload.begin(), payload.end()));
    EXPECT_EQ(got.second, "pong");
    pair.client->Close();
    pair.server->Close();
  }
}

TEST_F(ShadowStreamConn, PeerIVCutShort) {
  auto c = *Xchacha20(std::vector<std::uint8_t>(32, 7));
  // Xchacha20 needs 24 IV bytes, so both counts fall short: with 0 the stream ended before it
  // began, with 10 it broke off inside the IV.
  for (std::size_t sent : {0u, 10u}) {
    SCOPED_TRACE(sent);
    auto pair = MakeTcpPair(ex);
    auto conn = std::make_shared<Conn>(pair.client, c);
    auto r = RunOn(ex, [&]() -> Task<net::IoResult> {
      const std::vector<std::uint8_t> iv_part(sent, 1);
      co_await pair.server->Write(iv_part);
      pair.server->CloseWrite();
      std::vector<std::uint8_t> b(100);
      co_return co_await conn->Read(b);
    });
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.text(), sent == 0 ? "EOF" : "unexpected EOF");
    pair.client->Close();
    pair.server->Close();
  }
}

}  // namespace
}  // namespace drovane::transport::shadowstream
