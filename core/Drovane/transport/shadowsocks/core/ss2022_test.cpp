// The 2022 methods: a request and a datagram built apart from this code
// (testdata/make_2022_vectors.py: b3sum, openssl enc, python3-cryptography)
// read by our server, its answers opened by hand, the refusals, and our
// client against our server for every method.

#include "transport/shadowsocks/core/ss2022.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/async/io_pool.h"
#include "common/net/testutil.h"
#include "platform/crypto/blake3.h"
#include "testing/task.h"
#include "transport/shadowsocks/core/ss2022_internal.h"
#include "transport/shadowsocks/testutil.h"

namespace drovane::transport::ss2022 {
namespace {

#include "transport/shadowsocks/testdata/vectors2022.inc"

using Bytes = std::vector<std::uint8_t>;
using shadowsocks::testing::hex;
using shadowsocks::testing::unhex;
using std::chrono::seconds;
using std::chrono::system_clock;

// The clock stands still at the given second, so a timestamp check in these tests depends only on
// the offset passed in, not on how long the test runs.
Clock at(std::int64_t unix) {
  return [unix] { return system_clock::time_point(seconds(unix)); };
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads everything the stream gives until it ends or fails.
struct Drained {
  Bytes data;
  Error err;
};
// Bytes are appended before the error is looked at, so data that arrives together with an error is
// kept. An error is the only way out of the loop, and a clean end shows up as kEOF in err.
Task<Drained> drain(net::Conn& c) {
  Drained d;
  Bytes buf(1024);
  for (;;) {
    auto r = co_await c.Read(buf);
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      d.err = r.err;
      co_return d;
    }
  }
}

// The destination of the pinned request, then all its payload.
Bytes pinnedPlain() {
  Bytes want = unhex("030b6578616d706c652e636f6d0050");
  const Bytes payload = text("GET / HTTP/1.0\r\n\r\n");
  want.insert(want.end(), payload.begin(), payload.end());
  return want;
}

// Bytes 0x10 to 0x1f. This has to be the user key inside k2022Password, because the tests derive
// session keys from it to open what the server sealed.
Bytes userKey() {
  Bytes k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(0x10 + i);
  return k;
}

TEST(Shadowsocks2022, ServerReadsAnIndependentRequestAndAnswersInTheLayout) {
  auto m = Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time));
  ASSERT_TRUE(m) << m.error().text();
  const Executor ex = io_pool().next();
  auto wire = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{unhex(k2022TCPRequest)}, 7);
  auto c = (*m)->ServerConn(wire);
  // The request has to be read before the answer is written: the answer's header quotes the
  // request's salt, which the server learns only by reading.
  auto got = kalvento::testing::RunOn(ex, [&]() -> Task<Drained> { co_return co_await drain(*c); });
  EXPECT_EQ(hex(got.data), hex(pinnedPlain()));
  EXPECT_TRUE(got.err.is(kEOF)) << got.err.text();

  const Bytes answer = text("HTTP/1.0 200");
  kalvento::testing::RunOn(ex, [&]() -> Task<void> { EXPECT_FALSE((co_await c->Write(answer)).err); });
  // Opened by hand: salt, the header under nonce 0, the payload under nonce 1.
  Bytes out = wire->Written();
  // With the 12-byte answer this is 16 for the salt, 43 for the sealed header, 12 for the payload
  // and 16 for its tag, 87 in all. It is an ASSERT because the spans below index into the buffer
  // by these sizes.
  ASSERT_EQ(out.size(), 16 + (1 + 8 + 16 + 2 + 16) + answer.size() + 16);
  // The session key comes from the user's key and the salt the server put in front of its answer,
  // not from the request's salt.
  auto aead = shadowaead::NewAEAD(shadowaead::Primitive::kAESGCM,
                                  DeriveKey(kSessionContext, userKey(), std::span(out).first(16)));
  std::array<std::uint8_t, 12> nonce{};
  auto header = std::span(out).subspan(16, 43);
  // Opened in place: the 43 sealed bytes become 27 plain ones, and the last 16 were the tag.
  ASSERT_TRUE(aead->Open(nonce, header, header.data()));
  // Type, time in eight big-endian bytes, the request's salt, then the payload length, 000c for 12
  // bytes. The time can be compared exactly because the clock is fixed.
  EXPECT_EQ(hex(header.first(27)), "01" + fmt::format("{:016x}", k2022Time) + "202122232425262728292a2b2c2d2e2f" +
                                       fmt::format("{:04x}", answer.size()));
  // The nonce is a little-endian counter, so its second value is a one in the first byte.
  nonce[0] = 1;
  // The payload starts at 16 + 43 = 59 and still has its tag at the end, which is why only
  // answer.size() bytes are compared.
  auto body = std::span(out).subspan(59);
  ASSERT_TRUE(aead->Open(nonce, body, body.data()));
  EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(answer.size())), answer);
}

// Each refusal ends the stream before anything is delivered.
TEST(Shadowsocks2022, RefusesReplaysStaleTimeWrongKeysAndBadHeaders) {
  const Executor ex = io_pool().next();
  const Bytes request = unhex(k2022TCPRequest);
  // Gives a method the wire bytes on a new connection and drains it. Salts seen earlier are
  // therefore remembered by the method, not by the connection. Nothing may be written back,
  // whether the request is accepted or refused.
  auto read = [&](const MethodPtr& m, Bytes wire) {
    auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{std::move(wire)});
    auto c = m->ServerConn(conn);
    auto d = kalvento::testing::RunOn(ex, [&]() -> Task<Drained> { co_return co_await drain(*c); });
    EXPECT_TRUE(conn->writes.empty());
    return d;
  };
  // This method first accepts the request, which records its salt, and then serves the replay
  // case. The other cases build their own method, so their refusal cannot come from a salt already
  // seen.
  auto shared = *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time));
  ASSERT_EQ(hex(read(shared, request).data), hex(pinnedPlain()));
  struct Case {
    const char* what;
    MethodPtr method;
    Bytes wire;
    const char* error;
  };
  Bytes flipped = request;
  // The salt fills bytes 0 to 15 and the identity header 16 to 31, so byte 40 lies in the sealed
  // header. The user is still found and the failure comes from authentication.
  flipped[40] ^= 1;
  // A 16-byte key takes 24 base64 characters, so the first 25 are the server's key and the colon.
  // Only the user key changes.
  const std::string other_user = std::string(k2022Password).substr(0, 25) + "ICMyDsOtLgrpDAybRB3yUc==";
  const Case cases[] = {
      {"the same salt again", shared, request, "salt replayed"},
      {"60 s late", *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time + 60)), request,
       "request timestamp out of window"},
      {"60 s early", *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time - 60)), request,
       "request timestamp out of window"},
      {"an unknown user", *Method::New("2022-blake3-aes-128-gcm", other_user, at(k2022Time)), request, "unknown user"},
      {"a changed header", *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time)), flipped,
       "cipher: message authentication failed"},
      {"a short request", *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time)),
       Bytes(request.begin(), request.begin() + 40), "unexpected EOF"},
  };
  // Comparing the exact text proves that each request was refused for its own reason and not by an
  // earlier check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = read(c.method, c.wire);
    EXPECT_TRUE(d.data.empty());
    EXPECT_EQ(d.err.text(), c.error);
  }
  // A full salt store refuses new streams instead of forgetting salts.
  SaltStore small(2, seconds(60));
  // The times are passed in, so expiry is tested without waiting. The store has room for two
  // salts, each kept for 60 s.
  const auto t0 = std::chrono::steady_clock::now();
  const Bytes a(16, 1), b(16, 2), c(16, 3);
  EXPECT_EQ(small.Check(a, t0), SaltStore::Verdict::kNew);
  EXPECT_EQ(small.Check(b, t0), SaltStore::Verdict::kNew);
  EXPECT_EQ(small.Check(c, t0), SaltStore::Verdict::kFull);
  // A known salt is reported as a replay even while the store is full. At 59 s it is still held;
  // at exactly 60 s it has expired and makes room.
  EXPECT_EQ(small.Check(a, t0 + seconds(59)), SaltStore::Verdict::kReplay);
  EXPECT_EQ(small.Check(c, t0 + seconds(60)), SaltStore::Verdict::kNew) << "the old salts expired";
}

// A key must decode to exactly the method's length: 24 characters with padding give 16 bytes,
// while 44 letters without padding give 33 and fail for a 32-byte method. A trailing colon counts
// as a second, empty key and is refused. Two well-formed keys still fail for ChaCha, which has no
// identity headers.
TEST(Shadowsocks2022, KeyTexts) {
  struct Case {
    const char* method;
    std::string password;
    const char* error;  // empty: accepted
  } cases[] = {
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODw==",
       "bad key: 2022-blake3-aes-256-gcm needs base64 of 32 bytes"},
      {"2022-blake3-aes-128-gcm", "a password", "bad key: 2022-blake3-aes-128-gcm needs base64 of 16 bytes"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==:", "bad key: 2022-blake3-aes-128-gcm needs base64 of 16 bytes"},
      {"2022-blake3-chacha20-poly1305", std::string(44, 'A') + ":" + std::string(44, 'A'),
       "bad key: 2022-blake3-chacha20-poly1305 needs base64 of 32 bytes"},
      {"2022-blake3-chacha20-poly1305", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "identity headers are not defined for 2022-blake3-chacha20-poly1305"},
      {"2022-blake3-aes-512-gcm", "AAECAwQFBgcICQoLDA0ODw==", "unknown method: 2022-blake3-aes-512-gcm"},
  };
  for (const auto& c : cases) {
    auto m = Method::New(c.method, c.password, nullptr);
    if (*c.error == 0) {
      EXPECT_TRUE(m) << c.method << ": " << m.error().text();
    } else {
      // This must stop the test on failure, since error() is read next and exists only when New
      // refused.
      ASSERT_FALSE(m) << c.method << " " << c.password;
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

// One datagram of the pinned session, and the server's answer opened by hand.
TEST(Shadowsocks2022, ServerDatagramsFromAnIndependentClient) {
  auto m = *Method::New("2022-blake3-aes-128-gcm", k2022Password, at(k2022Time));
  ServerPackets server(m);
  const auto from = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), 40000);
  Bytes packet = unhex(k2022UDPRequest);
  auto opened = server.Open(packet, from);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(hex(opened->payload), "01c000020914e9" + hex(text("ping")));
  EXPECT_EQ(server.ClientID(*opened->session), 0x0102030405060708u);
  // The same packet again is a replay.
  packet = unhex(k2022UDPRequest);
  // The bytes were decoded again from the hex text, so this is the identical datagram whatever
  // Open did to the buffer the first time.
  auto again = server.Open(packet, from);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "packet replayed");

  // The reply is sealed for the session that Open returned, which ties it to the client's session
  // identifier checked above.
  auto reply = server.Seal(*opened->session, unhex("01c000020914e9" + hex(text("pong"))));
  ASSERT_TRUE(reply);
  // The least a reply can hold: the separate header of 16, then type, time, client session and
  // padding length (1 + 8 + 8 + 2 = 19), and the tag of 16.
  ASSERT_GE(reply->size(), 16u + 19 + 16);
  // The separate header is one AES block under the user's key (the pinned
  // request checked the block cipher against openssl enc).
  std::uint8_t hdr[16];
  // Afterwards hdr holds the server's session identifier in its first 8 bytes and the packet
  // number in the last 8.
  AESBlock(userKey(), reply->data(), hdr, false);
  EXPECT_EQ(GetBE(hdr + 8, 8), 0u) << "the server's first packet";
  auto aead = shadowaead::NewAEAD(shadowaead::Primitive::kAESGCM,
                                  DeriveKey(kSessionContext, userKey(), std::span<const std::uint8_t>(hdr, 8)));
  auto body = std::span(*reply).subspan(16);
  // The nonce is the last 12 bytes of the plain header: the second half of the session identifier
  // and the whole packet number.
  ASSERT_TRUE(aead->Open(std::span<const std::uint8_t>(hdr + 4, 12), body, body.data()));
  EXPECT_EQ(hex(body.first(body.size() - 16)), "01" + fmt::format("{:016x}", k2022Time) + "0102030405060708" + "0000" +
                                                   "01c000020914e9" + hex(text("pong")));
}

// Datagrams of the ChaCha method built by hand: a session identifier and
// packet number, then the header with the padding asked for. The server
// keeps at most kMaxUDPSessions sessions and drops the longest idle one for
// a new one; padding past kMaxPadding is refused.
TEST(Shadowsocks2022, ServerSessionsAreCappedAndPaddingBounded) {
  const std::string key(43, 'A');
  auto m = *Method::New("2022-blake3-chacha20-poly1305", key + "=", at(k2022Time));
  ServerPackets server(m);
  const auto from = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), 40000);
  // The sealed part is session, number, type, time and padding length, 27 bytes, then pad zero
  // bytes and the destination. The 24-byte nonce travels in front in the clear.
  auto packet = [&](std::uint64_t session, std::uint64_t number, std::size_t pad) {
    Bytes p(24, 0);
    PutBE(p.data(), session, 8);  // a nonce of its own per session and packet
    PutBE(p.data() + 8, number, 8);
    Bytes body(16 + 11 + pad);
    PutBE(body.data(), session, 8);
    PutBE(body.data() + 8, number, 8);
    body[16] = 0;
    PutBE(body.data() + 17, k2022Time, 8);
    PutBE(body.data() + 25, pad, 2);
    const Bytes dst = unhex("01c000020914e9");
    body.insert(body.end(), dst.begin(), dst.end());
    Bytes sealed(body.size() + kTag);
    EXPECT_TRUE(m->PacketAEAD(m->Keys()[0])->Seal(std::span<const std::uint8_t>(p.data(), 24), body, sealed.data()));
    p.insert(p.end(), sealed.begin(), sealed.end());
    return p;
  };
  // Returns an empty text when the server accepts the packet, otherwise the error.
  auto open = [&](std::uint64_t session, std::uint64_t number, std::size_t pad = 0) {
    Bytes p = packet(session, number, pad);
    auto r = server.Open(p, from);
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(open(1, 1, kMaxPadding), "");
  EXPECT_EQ(open(1, 2, kMaxPadding + 1), "bad packet padding");
  // Session 1 is already open, so identifiers 2 up to the limit fill the table exactly.
  for (std::uint64_t id = 2; id <= kMaxUDPSessions; ++id) ASSERT_EQ(open(id, 1), "") << id;
  EXPECT_EQ(server.Sessions(), kMaxUDPSessions);
  // Session 1 speaks again: session 2 is now the longest idle.
  EXPECT_EQ(open(1, 3), "");
  EXPECT_EQ(open(kMaxUDPSessions + 1, 1), "");
  EXPECT_EQ(server.Sessions(), kMaxUDPSessions);
  // A session that had been dropped would take number 3 as new, so the replay error proves that
  // session 1 and its window survived.
  EXPECT_EQ(open(1, 3), "packet replayed") << "session 1 was kept";
  EXPECT_EQ(open(kMaxUDPSessions, 1), "packet replayed");
  EXPECT_EQ(open(2, 1), "") << "session 2 was dropped: its packet is new to a new session";
  EXPECT_EQ(server.Sessions(), kMaxUDPSessions);
}

// Check only asks and Accept records, so an identifier stays open until it is accepted. Order does
// not matter within the window.
TEST(Shadowsocks2022, ReplayWindowTakesEachIdentifierOnce) {
  ReplayWindow w;
  for (std::uint64_t id : {5u, 3u, 9u, 4u}) {
    EXPECT_TRUE(w.Check(id)) << id;
    w.Accept(id);
  }
  for (std::uint64_t id : {5u, 3u, 9u, 4u}) EXPECT_FALSE(w.Check(id)) << id;
  EXPECT_TRUE(w.Check(6)) << "a gap below the newest is still open";
  w.Accept(20000);
  EXPECT_FALSE(w.Check(6)) << "far behind the newest";
  // 8128 behind the newest is refused and 6400 behind, on the next line, is still open, so the
  // window's edge lies between the two.
  EXPECT_FALSE(w.Check(20000 - 127 * 64));
  EXPECT_TRUE(w.Check(20000 - 100 * 64)) << "inside the window, never seen";
  EXPECT_TRUE(w.Check(20001));
}

}  // namespace
}  // namespace drovane::transport::ss2022
