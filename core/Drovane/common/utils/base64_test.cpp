/*
 * Checks the base64 coder with tables of texts and expected results, run through the public
 * functions. Encoding is compared with fixed texts and decoded again, then round trips cover
 * longer binary input. The failure tables fix the exact position each error reports, and a
 * separate test fixes which bytes remain in the output after a fault. Changing how a fault is
 * located or how much output is kept therefore breaks these tests even if valid texts still
 * decode.
 */
#include <gtest/gtest.h>

#include "common/utils/base64.h"

namespace drovane::utils {
namespace {

TEST(Base64, EncodesEachForm) {
  struct Case {
    std::string_view plain, std, raw_std, url, raw_url;
  };
  // Lengths 0 to 6 cover each tail size, with and without full groups before it. The last two rows
  // exist for the alphabets: 0xfb 0xff 0xbf splits into 62, 63, 62, 63, the only values written
  // differently in the URL-safe form.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64Form, std::string_view> forms[] = {
        {kBase64Std, c.std}, {kBase64RawStd, c.raw_std}, {kBase64Url, c.url}, {kBase64RawUrl, c.raw_url}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(Base64Encode(c.plain, form), text);
      auto back = Base64Decode(text, form);
      ASSERT_TRUE(back) << text << ": " << back.error().text();
      EXPECT_EQ(*back, c.plain) << text;
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (Base64Form form : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
    // The lengths run 0, 37, 74 and so on to 222. As 37 leaves 1 when divided by 3, successive
    // lengths cycle through tails of none, one and two bytes. Reading back with canonical set also
    // proves that the encoder leaves the unused bits zero.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
      const auto text = Base64Encode(std::span(all).first(n), form);
      auto back = Base64DecodeBytes(text, Base64Reading{.form = form, .canonical = true});
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, std::vector(all.begin(), all.begin() + n));
    }
  }
}

TEST(Base64, DecodesStrictlyWithThePlaceOfTheFault) {
  const Base64Reading std_pad{.form = kBase64Std};
  const Base64Reading raw_url{.form = kBase64RawUrl};
  struct Case {
    std::string_view text;
    Base64Reading how;
    std::string_view want;  // the bytes, or the error's text
    bool ok;
  };
  // The position depends on the kind of fault: a bad character reports itself, padding missing
  // altogether reports the start of its group, and short padding reports where the next '=' was
  // due. In "Zm9" the '9' is 61, binary 111101, whose two low bits are unused but not zero, so the
  // canonical reading faults at 2. For the bounded row, ten data characters make 7 bytes, one over
  // the limit of 6.
  const Case cases[] = {
      {"AQID", std_pad, "\x01\x02\x03", true},
      {"AQ*D", std_pad, "illegal base64 data at input byte 2", false},
      // Padding missing, short, past its group or followed by more.
      {"AAECAw", std_pad, "illegal base64 data at input byte 4", false},
      {"AAECAw=", std_pad, "illegal base64 data at input byte 7", false},
      {"AAECAw===", std_pad, "illegal base64 data at input byte 8", false},
      {"AAECAw==AA", std_pad, "illegal base64 data at input byte 8", false},
      {"AAEC=", std_pad, "illegal base64 data at input byte 4", false},
      {"A===", std_pad, "illegal base64 data at input byte 1", false},
      {"A", std_pad, "illegal base64 data at input byte 0", false},
      {"AAECA", raw_url, "illegal base64 data at input byte 4", false},
      // The unpadded forms take no '=', and each alphabet only its own.
      {"AAECAw==", raw_url, "illegal base64 data at input byte 6", false},
      {"-_8", raw_url, "\xfb\xff", true},
      {"+/8", raw_url, "illegal base64 data at input byte 0", false},
      {"-_8=", std_pad, "illegal base64 data at input byte 0", false},
      {"+_8", Base64Reading{.form = kBase64RawUrl, .both_alphabets = true}, "\xfb\xff", true},
      // Non-zero unused bits read unless canonical is asked for.
      {"Zh==", std_pad, "f", true},
      {"Zh==", Base64Reading{.form = kBase64Std, .canonical = true}, "illegal base64 data at input byte 1", false},
      {"Zm9", Base64Reading{.form = kBase64RawStd, .canonical = true}, "illegal base64 data at input byte 2", false},
      // Line breaks and white space only where asked for.
      {"Zm9v\r\nYmFy", std_pad, "illegal base64 data at input byte 4", false},
      {"Zm9v\r\nYmE\n=", Base64Reading{.form = kBase64Std, .skip_newlines = true}, "fooba", true},
      {"Zm9v YmFy", Base64Reading{.form = kBase64Std, .skip_newlines = true}, "illegal base64 data at input byte 4", false},
      {" Zm9v\tYm E= \n", Base64Reading{.form = kBase64Std, .skip_space = true}, "fooba", true},
      // Bounded: the length is checked before decoding.
      {"Zm9vYmFy", Base64Reading{.form = kBase64Std, .max_bytes = 6}, "foobar", true},
      {"Zm9vYmFyYg==", Base64Reading{.form = kBase64Std, .max_bytes = 6}, "base64 data longer than 6 bytes", false},
      {"", std_pad, "", true},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.how);
    if (c.ok) {
      // ASSERT leaves the test at once, which keeps the next line from dereferencing a result that
      // holds no value; EXPECT lets the remaining rows run.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want) << c.text;
    }
  }
}

TEST(Base64, KeepsTheWholeGroupsBeforeAFault) {
  struct Case {
    std::string_view text;
    Base64Form form;
    std::string_view kept;
  };
  // Bytes of an unfinished group are dropped even when already decoded: in "Zm9vYm*y" the "Ym" has
  // produced 'b' before the '*' is met, yet only "foo" stays. "Zm9vYmE" likewise loses "ba" once
  // its padding proves missing.
  const Case cases[] = {
      {"Zm9vYmFy*mFy", kBase64Std, "foobar"},
      {"Zm9vYm*y", kBase64Std, "foo"},
      {"Zm9vYmE", kBase64Std, "foo"},      // the last group lacks its '='
      {"Zm9vYmFy=", kBase64Std, "foobar"},  // '=' after a whole group
      {"Zm9vY", kBase64RawUrl, "foo"},
  };
  for (const auto& c : cases) {
    // The old content must be gone after a failure too, so every row would fail if the output were
    // not cleared first.
    std::string out = "stale";
    // An Error converts to true when it holds a failure, so this expects the decode to fail.
    EXPECT_TRUE(Base64DecodeInto(c.text, Base64Reading{.form = c.form}, out)) << c.text;
    EXPECT_EQ(out, c.kept) << c.text;
  }
}

// The readings of key material: canonical, one form each.
TEST(Base64, CanonicalForms) {
  const Base64Reading std_pad{.form = kBase64Std, .canonical = true};
  const Base64Reading raw_url{.form = kBase64RawUrl, .canonical = true};
  EXPECT_EQ(*Base64Decode("aGk=", std_pad), "hi");
  EXPECT_EQ(*Base64Decode("aGk", raw_url), "hi");
  EXPECT_FALSE(Base64Decode("aGk=", raw_url));
  EXPECT_FALSE(Base64Decode("aGk", std_pad));
  // 'k' is 36, binary 100100, and 'l' is 37, binary 100101. Both texts carry the bytes of "hi" and
  // differ only in the two unused bits, so just the one with zeros may read.
  EXPECT_FALSE(Base64Decode("aGl=", std_pad));  // bits beyond the last byte
  EXPECT_FALSE(Base64Decode("aGk=aGk=", std_pad));
  EXPECT_EQ(*Base64Decode("", std_pad), "");
  EXPECT_EQ(*Base64Decode("-_8", raw_url), "\xfb\xff");
}

}  // namespace
}  // namespace drovane::utils
