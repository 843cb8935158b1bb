#include "common/net/relay/websocket.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::net {
namespace {

TEST(WebSocketTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, AcceptKeyUsesTheFirst24BytesOfTheKey) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==trailing"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto shorter = GetWebSocketSecAccept("short");
  EXPECT_EQ(shorter.size(), 28u);
  EXPECT_NE(shorter, GetWebSocketSecAccept("shorter"));
}

// 0x04030201: key bytes 01 02 03 04 in little-endian order.
constexpr std::uint32_t kMask = 0x04030201;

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
  const std::uint32_t mask = 0x9e3779b9;
  const std::uint8_t key[4] = {0xb9, 0x79, 0x37, 0x9e};
  std::vector<std::uint8_t> storage(600 + 8);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; len <= 600; ++len) {
      auto p = std::span(storage).subspan(off, len);
      for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + off);
      MaskWebSocket(mask, p);
      bool ok = true;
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
  MaskWebSocket(kMask, s.subspan(0, 12));
  MaskWebSocket(kMask, s.subspan(12, 136));
  MaskWebSocket(kMask, s.subspan(148));
  EXPECT_EQ(whole, pieces);
}

}  // namespace
}  // namespace drovane::net
