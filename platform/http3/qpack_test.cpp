// QPACK, Huffman and the wire pieces against the RFCs' own examples.

#include <gtest/gtest.h>

#include "platform/http3/frames.h"
#include "platform/http3/qpack.h"

namespace platform::http3 {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// RFC 7541 Appendix C.4 (requests with Huffman coding) and C.6 (responses).
TEST(Huffman, EncodesAndDecodesTheRfcExamples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
      {"302", "6402"},
      {"private", "aec3 771a 4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
  };
  for (const auto& [text, hex] : cases) {
    Bytes enc;
    HuffmanEncode(text, enc);
    EXPECT_EQ(enc, Hex(hex)) << text;
    EXPECT_EQ(HuffmanEncodedLen(text), enc.size()) << text;
    std::string dec;
    ASSERT_TRUE(HuffmanDecode(Hex(hex), dec)) << text;
    EXPECT_EQ(dec, text);
  }
}

TEST(Huffman, RoundTripsEveryByteAndRefusesBadPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Bytes enc;
  HuffmanEncode(all, enc);
  std::string dec;
  ASSERT_TRUE(HuffmanDecode(enc, dec));
  EXPECT_EQ(dec, all);
  const std::pair<Bytes, bool> pads[] = {
      {{0x1f}, true},         // "a" (00011) and three ones
      {{0x18}, false},        // "a" padded with zeros
      {{0xff}, false},        // eight bits of padding
      {{0x1f, 0xff}, false},  // padding longer than 7 bits
      {{0xff, 0xff, 0xff, 0xff}, false},  // EOS itself
  };
  for (const auto& [in, ok] : pads) {
    std::string s;
    EXPECT_EQ(HuffmanDecode(in, s), ok) << int(in[0]) << " " << in.size();
  }
}

// Random strings of every byte value round-trip; an encoding cut short
// decodes, if at all, to a prefix of its string (only a cut before at most
// seven bits of ones can pass as padding).
TEST(Huffman, RandomStringsAndTheirCutsDecodeToWhatWasEncoded) {
  std::uint64_t seed = 99;
  auto rnd = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string text(rnd(40), '\0');
    // Mostly the short codes of header text, now and then any byte.
    for (char& c : text) c = static_cast<char>(rnd(4) == 0 ? rnd(256) : "0123456789abcdefghijklmnopqrstuvwxyz-/:. "[rnd(41)]);
    Bytes enc;
    HuffmanEncode(text, enc);
    std::string dec;
    ASSERT_TRUE(HuffmanDecode(enc, dec)) << i;
    ASSERT_EQ(dec, text) << i;
    for (std::size_t cut = 0; cut < enc.size(); ++cut) {
      std::string part;
      if (HuffmanDecode(ByteView(enc.data(), cut), part)) {
        ASSERT_TRUE(text.starts_with(part)) << i << " " << cut;
      }
    }
  }
}

// RFC 9204 Appendix B.1: a literal with a static name reference.
TEST(Qpack, DecodesAppendixB1AndRoundTrips) {
  auto f = DecodeFieldSection(Hex("0000 510b 2f69 6e64 6578 2e68 746d 6c"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Fields{{":path", "/index.html"}}));

  const Fields fields = {{":method", "GET"},         {":scheme", "https"},
                         {":authority", "example.com"}, {":path", "/index.html"},
                         {"user-agent", "kv/1"},      {"x-custom", std::string(300, 'z')},
                         {"accept", "*/*"},           {"x-binary", std::string("\x00\xff\x7f", 3)}};
  Bytes enc = EncodeFieldSection(fields);
  // Exact static matches are one byte each; :path is a name reference.
  EXPECT_EQ(enc[0], 0x00);
  EXPECT_EQ(enc[1], 0x00);
  EXPECT_EQ(enc[2], 0xc0 | 17);  // :method GET
  EXPECT_EQ(enc[3], 0xc0 | 23);  // :scheme https
  auto back = DecodeFieldSection(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fields);
}

TEST(Qpack, RefusesDynamicReferencesAndMalformedSections) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"0100", "a required insert count"},
      {"0000 80", "an indexed dynamic entry"},
      {"0000 10", "an indexed post-base entry"},
      {"0000 40 00", "a dynamic name reference"},
      {"0000 00 00", "a post-base name reference"},
      {"0000 ff24", "a static index past the table"},
      {"0000 510b 2f69", "a value cut short"},
      {"0000 5185 ffff ffff ff", "a Huffman value with EOS"},
      {"00", "a prefix cut short"},
  };
  for (const auto& [hex, what] : bad) {
    auto f = DecodeFieldSection(Hex(hex));
    ASSERT_FALSE(f) << what;
    EXPECT_EQ(f.error(), DecodeError::kDecompressionFailed) << what;
  }
}

TEST(Qpack, EnforcesTheSectionLimits) {
  Fields many(257, Field{"a", "b"});
  auto f = DecodeFieldSection(EncodeFieldSection(many));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), DecodeError::kTooLarge);
  many.resize(256);
  EXPECT_TRUE(DecodeFieldSection(EncodeFieldSection(many)));
  // Past 64 KiB by size: one field of 64 KiB of value (with its 32 bytes of overhead).
  Fields big = {{"x", std::string(64 * 1024, 'q')}};
  f = DecodeFieldSection(EncodeFieldSection(big));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), DecodeError::kTooLarge);
  big[0].value.resize(64 * 1024 - 33);
  EXPECT_TRUE(DecodeFieldSection(EncodeFieldSection(big)));
}

// RFC 9297 sections 2.1 and 3.5.
TEST(Wire, HttpDatagramAndCapsuleLayouts) {
  const std::uint8_t p[] = {0xaa, 0xbb};
  EXPECT_EQ(EncodeHttpDatagram(4, p), Hex("01 aabb"));
  EXPECT_EQ(EncodeHttpDatagram(400, p), Hex("4064 aabb"));
  const Bytes wire = Hex("4064 aabb");
  auto d = DecodeHttpDatagram(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stream_id, 400u);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), Hex("aabb"));
  EXPECT_FALSE(DecodeHttpDatagram(Hex("40")));
  EXPECT_FALSE(DecodeHttpDatagram(Hex("d000 0000 0000 0000")));  // a quarter ID past 2^60 - 1
  Bytes cap;
  AppendCapsule(cap, kCapsuleDatagram, p);
  EXPECT_EQ(cap, Hex("00 02 aabb"));
}

TEST(Wire, SettingsRoundTripAndRefuseWhatTheRfcForbids) {
  Settings s;
  s.max_field_section_size = 65536;
  s.h3_datagram = true;
  s.enable_connect_protocol = true;
  s.extra = {{0x4242, 7}};
  auto back = DecodeSettings(EncodeSettings(s, true));  // with a grease entry, which is passed over
  ASSERT_TRUE(back);
  EXPECT_EQ(back->max_field_section_size, 65536u);
  EXPECT_TRUE(back->h3_datagram);
  EXPECT_TRUE(back->enable_connect_protocol);
  EXPECT_EQ(back->extra, s.extra);
  const std::pair<std::string_view, std::uint64_t> bad[] = {
      {"02 00", H3_SETTINGS_ERROR},    // HTTP/2's ENABLE_PUSH
      {"0601 0602", H3_SETTINGS_ERROR},  // twice
      {"3302", H3_SETTINGS_ERROR},     // H3_DATAGRAM of 2
      {"0802", H3_SETTINGS_ERROR},
      {"06", H3_FRAME_ERROR},          // cut short
  };
  for (const auto& [hex, code] : bad) {
    auto r = DecodeSettings(Hex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error(), code) << hex;
  }
  EXPECT_TRUE(IsGrease(0x21));
  EXPECT_TRUE(IsGrease(0x21 + 0x1f * 5));
  EXPECT_FALSE(IsGrease(0x22));
  EXPECT_TRUE(IsGrease(RandomGrease()));
}

}  // namespace
}  // namespace platform::http3
