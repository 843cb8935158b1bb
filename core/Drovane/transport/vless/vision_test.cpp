/*
 * Checks the padding, traffic filter and connection wrapper of the Vision layer without a network.
 * ScriptConn objects play back scripted reads and record writes, so a test can build the server's
 * bytes with FrameBytes, drive the connection made by NewConn, and take the output apart again
 * with Frames. ServerHello, ClientHello and AppData supply the inner TLS records that steer the
 * filter. State builds up per connection: the ServerHello that was read decides how a later write
 * ends the framing, so the order of reads and writes inside a test matters.
 */
#include "transport/vless/vision.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "testing/task.h"
#include "transport/vless/testutil.h"

namespace drovane::transport::vless::vision {
namespace {

using kalvento::testing::RunOn;
using namespace transport::vless::testing;

// The first four bytes also appear in the error text that ReadErrors expects (01020304), so
// changing them means changing that string too.
const std::array<std::uint8_t, 16> kUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes UUID() { return Bytes(kUUID.begin(), kUUID.end()); }

// A TLS 1.3 ServerHello record choosing suite, with a 32-byte session ID;
// supported_versions only when tls13.
Bytes ServerHello(std::uint16_t suite, bool tls13 = true) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);  // session ID
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);  // compression
  // A key_share extension stands first, so the filter has to get past another extension before it
  // meets supported_versions.
  Bytes ext = {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  // The high byte of the extensions length can stay 0, because the list is 6 or 12 bytes long.
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // Both lengths are derived from the finished parts, so the body must be complete here. With
  // supported_versions the body is 84 bytes, the handshake message 88 and the record 93; without
  // it the record is 87.
  Bytes hs = {0x02, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(hs.size() >> 8), static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Only the record header and the handshake type are real; the rest is zeros up to the declared
// 0x00c8 = 200 bytes, giving a 205-byte record.
Bytes ClientHello() {
  Bytes rec = {0x16, 0x03, 0x01, 0x00, 0xc8, 0x01};
  rec.resize(5 + 200, 0);
  return rec;
}

// The length field has two bytes, so n must not exceed 65535.
Bytes AppData(std::size_t n) {
  Bytes rec = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  rec.resize(5 + n, 0xaa);
  return rec;
}

struct Frame {
  std::uint8_t command;
  Bytes content;
  std::size_t padding;
};

// Splits framed bytes; the first frame carries the UUID when uuid is set.
std::vector<Frame> Frames(const Bytes& in, bool uuid, std::size_t* rest = nullptr) {
  std::vector<Frame> out;
  std::size_t at = 0;
  if (uuid) {
    EXPECT_TRUE(std::equal(kUUID.begin(), kUUID.end(), in.begin()));
    at = 16;
  }
  while (at + 5 <= in.size()) {
    Frame f{in[at], {}, static_cast<std::size_t>(in[at + 3] << 8 | in[at + 4])};
    const std::size_t len = in[at + 1] << 8 | in[at + 2];
    f.content.assign(in.begin() + at + 5, in.begin() + at + 5 + len);
    at += 5 + len + f.padding;
    out.push_back(std::move(f));
    if (out.back().command != kCommandPaddingContinue) break;
  }
  if (rest) *rest = at;
  return out;
}

// The inverse of Frames, used to script the server's side. Padding is 0x5a rather than zero, so
// padding that leaked into the content would show up in a comparison. Content and pad must each
// fit in 16 bits.
Bytes FrameBytes(std::uint8_t cmd, const Bytes& content, std::size_t pad, bool uuid) {
  Bytes out = uuid ? UUID() : Bytes{};
  out.insert(out.end(), {cmd, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size()),
                         static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)});
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), pad, 0x5a);
  return out;
}

// The secure stream under VLESS: plaintext and raw bytes still buffered,
// the raw connection beneath.
class FakeTLS final : public ScriptConn, public SecureStream {
 public:
  // The ScriptConn base gets an empty script: what this stream has to offer comes from the two
  // Take methods and from the raw connection. The version defaults to TLS 1.3; NeedsASecureStream
  // passes 0x0303 to be refused.
  FakeTLS(Executor ex, net::ConnPtr raw, Bytes input, Bytes raw_input, std::uint16_t version = 0x0304)
      : ScriptConn(std::move(ex), {}), raw_(std::move(raw)), input_(std::move(input)), raw_input_(std::move(raw_input)),
        version_(version) {}
  net::ConnPtr NetConn() const override { return raw_; }
  std::optional<std::size_t> TakeInput(std::span<std::uint8_t> p) override { return take(input_, p); }
  std::optional<std::size_t> TakeRawInput(std::span<std::uint8_t> p) override { return take(raw_input_, p); }
  bool HandshakeComplete() const override { return true; }
  std::uint16_t Version() const override { return version_; }

 private:
  // Moves out as many bytes as fit and erases them, so repeated calls drain the buffer. With
  // "INPUT" and a large span the first call gives 5 and the next gives 0; an empty buffer yields
  // 0, not nullopt.
  static std::size_t take(Bytes& b, std::span<std::uint8_t> p) {
    const std::size_t n = std::min(b.size(), p.size());
    std::copy_n(b.begin(), n, p.begin());
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  net::ConnPtr raw_;
  Bytes input_, raw_input_;
  std::uint16_t version_;
};

class VisionTest : public ::testing::Test {
 protected:
  // Must stay declared before ex, whose initializer takes an executor from it.
  IoPool pool{1};
  Executor ex = pool.at(0);
};

TEST(VisionPadding, LengthsByContentAndMode) {
  // Lengths vary from call to call, so the bounds are tried repeatedly. In the long mode content
  // and padding together make 900 to 1399 bytes: 100 bytes of content get 800 to 1299, none gets
  // 900 to 1399.
  for (int i = 0; i < 200; ++i) {
    const auto tls100 = PaddingLength(100, true);
    EXPECT_GE(tls100, 800u);
    EXPECT_LT(tls100, 1300u);
    EXPECT_EQ(PaddingLength(1000, true), 0u);
    EXPECT_EQ(PaddingLength(900, false), 0u);
    EXPECT_LT(PaddingLength(100, false), 256u);
    const auto empty = PaddingLength(0, true);
    EXPECT_GE(empty, 900u);
    EXPECT_LT(empty, 1400u);
  }
  // The UUID is sent once: the first ApplyPadding writes it and clears the optional, so the second
  // frame starts directly with its command. That shifts the header fields by 16, which is why the
  // padding length is read at 19 and 20 in a but at 3 and 4 in b.
  std::optional<std::array<std::uint8_t, 16>> once = kUUID;
  auto first = ApplyPadding(Bytes{'h', 'i'}, kCommandPaddingEnd, once, false);
  EXPECT_FALSE(once);
  auto second = ApplyPadding(Bytes{'h', 'i'}, kCommandPaddingContinue, once, false);
  const Bytes a(first.Bytes().begin(), first.Bytes().end()), b(second.Bytes().begin(), second.Bytes().end());
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 16), UUID());
  EXPECT_EQ(a[16], kCommandPaddingEnd);
  EXPECT_EQ(Bytes(a.begin() + 17, a.begin() + 19), (Bytes{0, 2}));
  EXPECT_EQ(a.size(), 16 + 5 + 2 + static_cast<std::size_t>(a[19] << 8 | a[20]));
  EXPECT_EQ(b[0], kCommandPaddingContinue);
  EXPECT_EQ(b.size(), 5 + 2 + static_cast<std::size_t>(b[3] << 8 | b[4]));
}

TEST(VisionReshape, CutsAtTheLastRecordStart) {
  Bytes big(10000, 0);
  big[5000] = 0x17, big[5001] = 0x03, big[5002] = 0x03;
  EXPECT_EQ(ReshapeLengths(big), (std::vector<std::size_t>{5000, 5000}));
  EXPECT_EQ(ReshapeLengths(Bytes(8170, 0)), (std::vector<std::size_t>{8170}));
  // No record start in range: cut at 4096 while 8171 bytes or more are left.
  EXPECT_EQ(ReshapeLengths(Bytes(20000, 0)), (std::vector<std::size_t>{4096, 4096, 4096, 7712}));
  Bytes early(9000, 0);
  early[10] = 0x17, early[11] = 0x03, early[12] = 0x03;  // below 21: not a cut
  EXPECT_EQ(ReshapeLengths(early), (std::vector<std::size_t>{4096, 4904}));
}

TEST(VisionFilter, ServerHellos) {
  struct Case {
    const char* what;
    Bytes chunk;
    bool xtls;
    std::uint16_t cipher;
  };
  const Case cases[] = {
      {"TLS 1.3 with AES-128-GCM", ServerHello(0x1301), true, 0x1301},
      {"TLS 1.3 with ChaCha20", ServerHello(0x1303), true, 0x1303},
      {"TLS 1.3 with CCM_8: no direct mode", ServerHello(0x1305), false, 0x1305},
      {"TLS 1.2 suite, no supported_versions", ServerHello(0xc02f, false), false, 0xc02f},
  };
  // A complete ServerHello settles the question whatever the suite, so the budget drops to 0 even
  // where direct mode is refused.
  for (const auto& c : cases) {
    TrafficState s;
    FilterTLS(s, c.chunk);
    EXPECT_TRUE(s.IsTLS) << c.what;
    EXPECT_TRUE(s.IsTLS12orAbove) << c.what;
    EXPECT_EQ(s.EnableXTLS, c.xtls) << c.what;
    EXPECT_EQ(s.Cipher, c.cipher) << c.what;
    EXPECT_EQ(s.PacketsToFilter, 0) << c.what;
  }
  // A ServerHello split over two chunks: inconclusive, then found.
  const auto hello = ServerHello(0x1302);
  TrafficState s;
  // The record is 93 bytes. The first 80 include the cipher suite at offsets 76 and 77, but
  // supported_versions fills the last six bytes, so TLS 1.3 can't be confirmed until the second
  // chunk. Until then only one packet of the budget is spent.
  FilterTLS(s, Bytes(hello.begin(), hello.begin() + 80));
  EXPECT_FALSE(s.EnableXTLS);
  EXPECT_GT(s.RemainingServerHello, 0);
  EXPECT_EQ(s.PacketsToFilter, 7);
  FilterTLS(s, Bytes(hello.begin() + 80, hello.end()));
  EXPECT_TRUE(s.EnableXTLS);
  EXPECT_EQ(s.PacketsToFilter, 0);
  // A ClientHello marks TLS only.
  TrafficState c;
  FilterTLS(c, ClientHello());
  EXPECT_TRUE(c.IsTLS);
  EXPECT_FALSE(c.IsTLS12orAbove);
  EXPECT_EQ(c.PacketsToFilter, 7);
}

// A whole client exchange: padded ClientHello, ServerHello read, the first
// application-data record sent with the direct command, then the raw
// connection; on the way in the buffered bytes of the outer stream come
// before the raw reads.
TEST_F(VisionTest, DirectModeBothWays) {
  for (std::uint16_t suite : {std::uint16_t{0x1301}, std::uint16_t{0x1305}}) {
    const bool direct = suite != 0x1305;
    const std::uint8_t end_cmd = direct ? kCommandPaddingDirect : kCommandPaddingEnd;
    const Bytes hello = ServerHello(suite);
    // Everything arrives as one chunk, smaller than the 4096-byte read buffer, yet the reads below
    // expect one frame's content at a time. The wrapper therefore has to keep the unread remainder
    // between calls.
    const Bytes from_server =
        Cat({FrameBytes(kCommandPaddingContinue, hello, 300, true), FrameBytes(end_cmd, AppData(20), 10, false),
             direct ? Bytes{} : B("plain-after-end")});
    auto vconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{from_server});
    auto raw = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{B("DIRECT")});
    auto tls = std::make_shared<FakeTLS>(ex, raw, B("INPUT"), B("RAW"));
    auto made = NewConn(vconn, tls, kUUID);
    ASSERT_TRUE(made);
    auto c = *made;
    RunOn(ex, [&]() -> Task<void> {
      auto* early = dynamic_cast<net::EarlyConn*>(c.get());
      EXPECT_TRUE(early->NeedHandshake());
      auto w = co_await c->Write(ClientHello());
      // The count covers the caller's bytes only, not the UUID, header or padding.
      EXPECT_EQ(w.n, ClientHello().size());
      EXPECT_FALSE(early->NeedHandshake());
      std::uint8_t p[4096];
      // This read has to come before the next write: it feeds the ServerHello to the filter, which
      // picks the command that write will carry.
      auto r = co_await c->Read(p);
      EXPECT_EQ(Bytes(p, p + r.n), hello);
      w = co_await c->Write(AppData(100));
      EXPECT_FALSE(w.err);
      EXPECT_EQ(c->WriterReplaceable(), direct);
      w = co_await c->Write(B("next"));
      // Outgoing: the UUID frame with the ClientHello, then the record with
      // the end or direct command.
      auto frames = Frames(vconn->Written(), true);
      EXPECT_EQ(frames.size(), 2u);
      if (frames.size() == 2) {
        EXPECT_EQ(frames[0].command, kCommandPaddingContinue);
        EXPECT_EQ(frames[0].content, ClientHello());
        // The ClientHello already counts as TLS, so long padding applies: 205 bytes of content
        // need at least 695 of padding.
        EXPECT_GE(frames[0].content.size() + frames[0].padding, 900u);
        EXPECT_EQ(frames[1].command, end_cmd);
        EXPECT_EQ(frames[1].content, AppData(100));
      }
      EXPECT_EQ(raw->Written(), direct ? B("next") : Bytes{});
      if (!direct) {
        EXPECT_EQ(vconn->writes.back(), B("next"));
      }
      // Incoming: the record framed with the command, then what follows it.
      r = co_await c->Read(p);
      EXPECT_EQ(Bytes(p, p + r.n), AppData(20));
      std::string rest;
      // Several reads are allowed because the pieces may arrive separately. In direct mode they
      // must come in the order decrypted input, raw input, raw connection; any other order would
      // scramble the stream.
      for (int i = 0; i < 4; ++i) {
        r = co_await c->Read(p);
        if (r.err) break;
        rest.append(p, p + r.n);
      }
      EXPECT_EQ(rest, direct ? "INPUTRAWDIRECT" : "plain-after-end");
      EXPECT_EQ(c->ReaderReplaceable(), direct);
      // Once direct, the wrapper exposes the raw connection and bypasses both vconn and the TLS
      // stream; after a plain end it still sits on vconn.
      EXPECT_EQ(c->Upstream(), direct ? net::ConnPtr(raw) : net::ConnPtr(vconn));
    });
  }
}

// Traffic that is not TLS ends framing with command 1 on the write made
// when the filter's budget is down to 1; later writes pass unframed.
TEST_F(VisionTest, PlainTrafficEndsWithCommandOne) {
  auto vconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto tls = std::make_shared<FakeTLS>(ex, std::make_shared<ScriptConn>(ex, std::deque<Bytes>{}), Bytes{}, Bytes{});
  auto c = *NewConn(vconn, tls, kUUID);
  RunOn(ex, [&]() -> Task<void> {
    // Nine writes give six continue frames, a seventh with the end command, and two that pass
    // bare, hence "hellohello" after the last frame.
    for (int i = 0; i < 9; ++i) (void)co_await c->Write(B("hello"));
  });
  std::size_t at = 0;
  auto frames = Frames(vconn->Written(), true, &at);
  ASSERT_EQ(frames.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(frames[i].command, kCommandPaddingContinue);
    EXPECT_LT(frames[i].padding, 256u);
  }
  EXPECT_EQ(frames[6].command, kCommandPaddingEnd);
  const Bytes all = vconn->Written();
  EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.end()), B("hellohello"));
}

// Read on one thread and written from another, as a multiplexed session
// does: both directions feed the traffic filter. Under tsan this is the
// race check.
TEST(VisionThreads, ReadsAndWritesOnTwoThreads) {
  IoPool two{2};
  const Executor ex = two.at(0);
  constexpr int kFrames = 8;
  std::deque<Bytes> in;
  // The UUID precedes the first frame only. All frames say continue, so the reader stays in framed
  // mode throughout.
  for (int i = 0; i < kFrames; ++i) in.push_back(FrameBytes(kCommandPaddingContinue, B("pong"), 10, i == 0));
  auto vconn = std::make_shared<ScriptConn>(ex, std::move(in));
  auto tls = std::make_shared<FakeTLS>(ex, std::make_shared<ScriptConn>(ex, std::deque<Bytes>{}), Bytes{}, Bytes{});
  auto c = *NewConn(vconn, tls, kUUID);
  auto reader = kalvento::testing::Go(ex, [c]() -> Task<std::string> {
    std::string got;
    std::uint8_t p[64];
    // Stops by byte count, 8 times 4 = 32, as no end command arrives to mark the finish.
    while (got.size() < 4 * kFrames) {
      auto r = co_await c->Read(p);
      got.append(p, p + r.n);
      if (r.err) break;
    }
    co_return got;
  });
  auto writer = kalvento::testing::Go(two.at(1), [c]() -> Task<void> {
    for (int i = 0; i < 9; ++i) (void)co_await c->Write(B("hello"));
  });
  // Both tasks are awaited before vconn->Written() is examined, so the check doesn't race with
  // them.
  kalvento::testing::Await(writer);
  std::string want;
  for (int i = 0; i < kFrames; ++i) want += "pong";
  EXPECT_EQ(kalvento::testing::Await(reader), want);
  // Every write's bytes went out, framed until the filter gave up.
  std::size_t at = 0;
  const Bytes all = vconn->Written();
  Bytes sent;
  // Frames aren't counted here: reads spend the same filter budget as writes, so where framing
  // ends depends on how the threads interleave. Joining the framed contents with the unframed tail
  // gives the same bytes either way.
  for (const auto& f : Frames(all, true, &at)) sent.insert(sent.end(), f.content.begin(), f.content.end());
  sent.insert(sent.end(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  std::string hellos;
  for (int i = 0; i < 9; ++i) hellos += "hello";
  EXPECT_EQ(sent, B(hellos));
}

// With no content the padding is long, 900 to 1399 bytes, although no TLS has been seen; the short
// writes of PlainTrafficEndsWithCommandOne stay below 256. The frame also carries the UUID.
TEST_F(VisionTest, EmptyWriteIsAPaddingFrame) {
  auto vconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto tls = std::make_shared<FakeTLS>(ex, std::make_shared<ScriptConn>(ex, std::deque<Bytes>{}), Bytes{}, Bytes{});
  auto c = *NewConn(vconn, tls, kUUID);
  RunOn(ex, [&]() -> Task<void> { (void)co_await c->Write({}); });
  auto frames = Frames(vconn->Written(), true);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].content.empty());
  EXPECT_GE(frames[0].padding, 900u);
  EXPECT_LT(frames[0].padding, 1400u);
}

// A write larger than a pooled buffer, made while frames are still padded:
// it aborted the process before.
TEST_F(VisionTest, AWriteLargerThanAPooledBufferGoesWhole) {
  auto vconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto tls = std::make_shared<FakeTLS>(ex, std::make_shared<ScriptConn>(ex, std::deque<Bytes>{}), Bytes{}, Bytes{});
  auto c = *NewConn(vconn, tls, kUUID);
  // Larger than the 65535 a frame's length field can express, so the write has to be split into
  // several frames.
  Bytes big(200'000);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 holds 0 and index
  // 256 holds 1. Blocks that were dropped or swapped would otherwise go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const auto r = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await c->Write(big); });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, big.size());
  std::size_t at = 0;
  const Bytes all = vconn->Written();
  Bytes sent;
  for (const auto& f : Frames(all, true, &at)) sent.insert(sent.end(), f.content.begin(), f.content.end());
  sent.insert(sent.end(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  EXPECT_EQ(sent, big);
}

TEST_F(VisionTest, ReadErrors) {
  auto other = UUID();
  // Only the last byte differs, so a comparison of the printed prefix alone would accept it.
  other[15] ^= 0xff;
  struct Case {
    const char* what;
    Bytes in;
    const char* err;
  };
  // In the second case a valid empty frame comes first, so the bad command is met in a later
  // header, one without a UUID before it.
  const Case cases[] = {
      {"another UUID: only a prefix is shown", Cat({other, {0, 0, 1, 0, 0, 'x'}}),
       "XTLS Vision server responded unknown UUID: 01020304-…"},
      {"unknown command", Cat({UUID(), {0, 0, 0, 0, 0}, {7, 0, 1, 0, 0, 'x'}}), "XTLS Vision read unknown command: 7"},
  };
  for (const auto& c : cases) {
    auto vconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{c.in});
    auto tls = std::make_shared<FakeTLS>(ex, std::make_shared<ScriptConn>(ex, std::deque<Bytes>{}), Bytes{}, Bytes{});
    auto conn = *NewConn(vconn, tls, kUUID);
    RunOn(ex, [&]() -> Task<void> {
      std::uint8_t p[64];
      net::IoResult r;
      // The error need not come from the first read, so a few are allowed; the loop stops at the
      // first error so that a later result can't replace it.
      for (int i = 0; i < 3 && !r.err; ++i) r = co_await conn->Read(p);
      EXPECT_EQ(r.err.text(), c.err) << c.what;
    });
  }
}

// NewConn itself refuses both: a connection that isn't a SecureStream, and one that is but reports
// TLS 1.2 (0x0303). The two errors differ, so the kind of stream and its version are told apart.
TEST_F(VisionTest, NeedsASecureStream) {
  auto plain = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto none = NewConn(plain, plain, kUUID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  auto tls12 = std::make_shared<FakeTLS>(ex, plain, Bytes{}, Bytes{}, 0x0303);
  auto old = NewConn(plain, tls12, kUUID);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "XTLS Vision based on TLS 1.3 outer connection");
}

}  // namespace
}  // namespace drovane::transport::vless::vision
