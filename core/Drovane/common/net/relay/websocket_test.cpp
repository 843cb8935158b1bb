/*
 * Tests the accept value, payload masking and the frame header codec against fixed examples and
 * against the byte-by-byte definition of masking. Headers are written, measured and parsed back,
 * so the writer, the two size functions and the parser must agree with one another. Masking is
 * checked both in one call and in pieces, since payloads may arrive split.
 */
#include "common/net/relay/websocket.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::net {
namespace {

TEST(WebSocketTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The first key's extra text lies past byte 24 and must change nothing. Short keys are padded, yet
// still have to give distinct values, and a 20-byte SHA-1 digest is 28 characters in Base64.
TEST(WebSocketTest, AcceptKeyUsesTheFirst24BytesOfTheKey) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==trailing"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto shorter = GetWebSocketSecAccept("short");
  EXPECT_EQ(shorter.size(), 28u);
  EXPECT_NE(shorter, GetWebSocketSecAccept("shorter"));
}

// 0x04030201: key bytes 01 02 03 04 in little-endian order.
constexpr std::uint32_t kMask = 0x04030201;

// The data is all zeros, so the result is the key stream itself: 5 bytes give 1 2 3 4 and then 1
// again.
TEST(WebSocketTest, MaskExamples) {
  struct Case {
    std::size_t len;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {5, {1, 2, 3, 4, 1}},
      {3, {1, 2, 3}},
      {0, {}},
      {9, {1, 2, 3, 4, 1, 2, 3, 4, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.len, 0);
    MaskWebSocket(kMask, data);
    EXPECT_EQ(data, c.want) << c.len;
  }
}

// Every length through all block sizes, at every alignment, against the
// byte-at-a-time definition; and masking twice restores the data.
TEST(WebSocketTest, MaskMatchesTheDefinitionAtEveryLengthAndAlignment) {
  // Its four bytes all differ, so a key applied from the wrong position shows up. The array below
  // lists them lowest byte first.
  const std::uint32_t mask = 0x9e3779b9;
  const std::uint8_t key[4] = {0xb9, 0x79, 0x37, 0x9e};
  // The 8 spare bytes leave room for the longest span at the highest offset, 7 + 600 = 607.
  std::vector<std::uint8_t> storage(600 + 8);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; len <= 600; ++len) {
      auto p = std::span(storage).subspan(off, len);
      for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + off);
      MaskWebSocket(mask, p);
      bool ok = true;
      // The pattern is cut to a byte before the XOR, as it was when stored; the loop stops at the
      // first mismatch.
      for (std::size_t i = 0; i < len && ok; ++i) ok = p[i] == (static_cast<std::uint8_t>(i * 7 + off) ^ key[i % 4]);
      ASSERT_TRUE(ok) << "len " << len << " offset " << off;
      MaskWebSocket(mask, p);
      for (std::size_t i = 0; i < len && ok; ++i) ok = p[i] == static_cast<std::uint8_t>(i * 7 + off);
      ASSERT_TRUE(ok) << "unmask len " << len << " offset " << off;
    }
  }
}

TEST(WebSocketTest, MaskingInPiecesOfMultiplesOfFourEqualsOneCall) {
  std::vector<std::uint8_t> whole(203), pieces;
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i);
  pieces = whole;
  MaskWebSocket(kMask, whole);
  auto s = std::span(pieces);
  // The pieces start at 0, 12 and 148, all multiples of 4, so each begins at key byte 0 as the
  // single call does there. Their lengths, 12, 136 and 55, also split into blocks differently from
  // the whole 203.
  MaskWebSocket(kMask, s.subspan(0, 12));
  MaskWebSocket(kMask, s.subspan(12, 136));
  MaskWebSocket(kMask, s.subspan(148));
  EXPECT_EQ(whole, pieces);
}

TEST(WebSocketFrames, HeadersRoundTripAtEveryLengthForm) {
  struct Case {
    std::uint8_t opcode;
    std::uint64_t length;
    bool masked;
    std::size_t size;
  };
  // Lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. The control
  // frames stay within 125 bytes because the parser would refuse longer ones.
  const Case cases[] = {
      {kWsBinary, 0, false, 2},        {kWsBinary, 125, false, 2},      {kWsText, 126, false, 4},
      {kWsBinary, 65535, false, 4},    {kWsBinary, 65536, false, 10},   {kWsBinary, 1ull << 40, false, 10},
      {kWsBinary, 0, true, 6},         {kWsBinary, 126, true, 8},       {kWsBinary, 65536, true, 14},
      {kWsPing, 125, true, 6},         {kWsClose, 2, false, 2},         {kWsPong, 0, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::array<std::uint8_t, kWebSocketMaxHeader> b{};
    const std::size_t h = PutWebSocketHeader(b.data(), c.opcode, c.length, c.masked, kMask);
    EXPECT_EQ(h, c.size);
    EXPECT_EQ(WebSocketHeaderLen(c.length, c.masked), c.size);
    EXPECT_EQ(WebSocketHeaderSize(b[0], b[1]), c.size);
    EXPECT_EQ(WebSocketHeaderText(c.opcode, c.length, c.masked, kMask),
              std::string(reinterpret_cast<const char*>(b.data()), h));
    // A header not all come yet reads as nothing, not as a fault.
    for (std::size_t k = 0; k < h; ++k) {
      auto part = ParseWebSocketHeader(std::span(b).first(k));
      // The outer result must hold a value while the optional inside it is empty: more bytes are
      // needed, but nothing failed.
      ASSERT_TRUE(part && !*part) << k;
    }
    auto got = ParseWebSocketHeader(std::span(b).first(h));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->opcode, c.opcode);
    EXPECT_TRUE((*got)->fin);
    EXPECT_EQ((*got)->masked, c.masked);
    EXPECT_EQ((*got)->length, c.length);
    EXPECT_EQ((*got)->size, c.size);
    if (c.masked) {
      // kMask is 0x04030201, so its lowest byte, 1, is the first key byte on the wire.
      EXPECT_EQ((*got)->key, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    }
  }
  // The explicit length 4 is needed because the third byte is zero and would end a plain C string.
  // 0x7e is the code 126, and 00 7e is the length itself.
  EXPECT_EQ(WebSocketHeaderText(kWsText, 126), std::string("\x81\x7e\x00\x7e", 4));
}

TEST(WebSocketFrames, RefusesBadAndOversizedFrames) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes header;
    std::uint64_t max_payload;
    const char* error;  // empty: read
  };
  const std::uint64_t any = UINT64_MAX >> 1;
  // The limits are tried from both sides: 0x0401 is 1025 and exceeds 1024, while 0x0400 is exactly
  // 1024 and passes. Likewise 2^63 is out of range and 2^63-1 is read.
  const Case cases[] = {
      {{0x89, 0x7e, 0x00, 0x7e}, any, "websocket error: control frame too long or fragmented"},
      {{0x09, 0x00}, any, "websocket error: control frame too long or fragmented"},  // a fragmented ping
      {{0x08, 0x02}, any, "websocket error: control frame too long or fragmented"},
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, any, "websocket error: frame length out of range"},
      {{0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, any, ""},
      {{0x82, 0x7e, 0x04, 0x01}, 1024, "websocket error: frame too large"},
      {{0x82, 0x7e, 0x04, 0x00}, 1024, ""},
      // The parts of a fragmented message: not final, then continuation.
      {{0x02, 0x05}, any, ""},
      {{0x80, 0x05}, any, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseWebSocketHeader(c.header, c.max_payload);
    // An empty text begins with its terminating zero, so this is false for the cases that must
    // parse.
    if (*c.error) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      // These headers are complete, so an empty optional would be wrong here too.
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->fin, (c.header[0] & 0x80) != 0);
    }
  }
}

TEST(WebSocketFrames, UnmaskingFromAnOffsetEqualsOneCall) {
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  std::vector<std::uint8_t> whole(101), pieces;
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 3);
  pieces = whole;
  UnmaskWebSocket(key, 0, whole);
  auto s = std::span(pieces);
  // Pieces of any length, as reads of a frame's payload come.
  std::size_t at = 0;
  // The lengths add up to 101 and the pieces start at 0, 1, 7, 10 and 60. Those offsets are 0, 1,
  // 3, 2 and 0 modulo 4, so every rotation of the key is used.
  for (std::size_t len : {1, 6, 3, 50, 41}) {
    UnmaskWebSocket(key, at, s.subspan(at, len));
    at += len;
  }
  EXPECT_EQ(whole, pieces);
  // Equality alone would also hold if both ways were wrong alike, so the bytes are compared with
  // the definition as well.
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], static_cast<std::uint8_t>(i * 3) ^ key[i % 4]);
}

}  // namespace
}  // namespace drovane::net
