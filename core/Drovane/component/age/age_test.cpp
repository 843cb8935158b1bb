/*
 * Checks age decryption from two sides. The first tests use fixed keys and armored texts, so they
 * need no outside program and can pin exact error messages. The fixture-based tests run the age
 * tools to produce fresh files, which lets them vary plaintext size and damage binary files at
 * chosen offsets. DecryptBytes is exercised as the entry that takes raw key texts and passes
 * unarmored data through, Decrypt as the one that takes parsed identities and also reads binary
 * files. ParseIdentities links the two.
 */
#include "component/age/age.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/peer.h"

namespace drovane::age {
namespace {

namespace fs = std::filesystem;
using kalvento::testing::HaveProgram;


// Made with the age tool (age-keygen, then age -a -r RECIPIENT).
constexpr std::string_view kKey = "AGE-SECRET-KEY-1E40LG5EVV3LTQALG0DC0CS0CGEJ06YTN6757P96U3WNFEZPC39FQM5X0LZ";
// Must stay the public half of kKey, since the identity test derives it from the secret and
// compares.
constexpr std::string_view kRecipient = "age1sxf23zshd6ez037gtqggc4uckqwmrs3zrcjdt8n360a402a77sgs2m3j86";
// Opens kTwo but not kSmall, which makes it the wrong key in the failure cases.
constexpr std::string_view kKey2 = "AGE-SECRET-KEY-1WT8SX2SH2A9XHM54RSGRPYXCUAV76ZJ3TZYK2FFJTPU5SH4MAA0SA7LVXX";
constexpr std::string_view kSmall =
    "-----BEGIN AGE ENCRYPTED FILE-----\n"
    "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBqMFFrd1NSNFlqbmRBUDlZ\n"
    "aWRvM0gzR1RyMldqbTkyUEVpUVJ5d0txYXk4CkpxeHBBaEhDQWlWRU5qTzFXNGsv\n"
    "ZzdsdXQ4TWFVZWxXMjB6M244cjhGSjQKLS0tIFplTTFSc1REWHprRFQ0TEtPTktt\n"
    "c2NvQldQV29WeTI4RHZFSTAvMnpSaVUKz1MFRzbev4HfiRlFh6Srqe1DWDHDhZLb\n"
    "TTHXoSNUfaV7+M93u+HzLx8EVXwMTDNnRgTnhF5w7Q==\n"
    "-----END AGE ENCRYPTED FILE-----\n";
constexpr std::string_view kSmallPlain = "proxies: []\nmode: rule\n";
// For kKey2's recipient and kRecipient, in that order.
constexpr std::string_view kTwo =
    "-----BEGIN AGE ENCRYPTED FILE-----\n"
    "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBRaFUrSGxlY3VpRTM0bUV2\n"
    "cTY2bEtubklWenJBQnIwN01mVDlDRm1qNkJjCmVteENyZVN6VjdNR1cwaDAzRVJa\n"
    "RURZUjRLV25rU2tXNE9lOXJIa25udlkKLT4gWDI1NTE5IGZsa3duK3NkbDJ3VUFs\n"
    "c1RRVE52ckhsWS85aHU5THczU3hwaStkVE56M1EKTEt5aTByVGVIWXo5WmxUNUN0\n"
    "bVFSSzQ3KzF0azZmNUcway8wZHlCeExtTQotLS0gZm13QllKZkVhT3F4bEE0VTA0\n"
    "eVExOU9aVXEzV29zOW9FSmcvaTk5eUVocwoXc9wiYH/dCZHCq2Yn1Kuf56YKGY66\n"
    "iAD3mnyvdI9NHJ/yoWbDGyP0eKmZeoEI0g==\n"
    "-----END AGE ENCRYPTED FILE-----\n";

// The key lists hold std::string, and a string_view does not convert to one implicitly.
std::string Str(std::string_view s) { return std::string(s); }

TEST(AgeDecryptBytes, PassesOtherDataThroughByteForByte) {
  // The explicit length of 12 keeps the leading zero byte, at which a plain literal conversion
  // would stop and give an empty string.
  const std::string cases[] = {
      "",
      "port: 7890\nproxies:\n  - {name: a, type: ss}\n",
      std::string("\x00\xff binary \r\n", 12),
      "age-encryption.org/v1\n-> X25519 abc\n",      // binary age is not decrypted here
      " -----BEGIN AGE ENCRYPTED FILE-----\n",        // not at the very start
      "-----BEGIN AGE ENCRYPTED FILE----",            // header cut short
  };
  for (const auto& data : cases) {
    // Armored data with an empty identity list fails with "no identities specified", so success
    // here shows that the header is tested before the identities matter.
    auto out = DecryptBytes(data, {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, data);
  }
}

TEST(AgeDecryptBytes, DecryptsArmoredFixture) {
  auto out = DecryptBytes(kSmall, {Str(kKey)});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, kSmallPlain);
}

TEST(AgeDecryptBytes, UsesAllIdentitiesTogether) {
  // Either identity opens the two-recipient file, in any position of the list.
  for (auto ids : {std::vector<std::string>{Str(kKey)}, std::vector<std::string>{Str(kKey2)},
                   std::vector<std::string>{Str(kKey2), Str(kKey)},
                   std::vector<std::string>{"# keys\n" + Str(kKey2) + "\n" + Str(kKey) + "\n"}}) {
    auto out = DecryptBytes(kTwo, ids);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "two recipients\n");
  }
  // kKey2 is not a recipient of kSmall, but kKey beside it is.
  auto out = DecryptBytes(kSmall, {Str(kKey2), Str(kKey)});
  ASSERT_TRUE(out) << out.error().text();
}

TEST(AgeDecryptBytes, Failures) {
  // Line numbers in the errors count from 1 within one identity text. Swapping the key's final Z
  // for Q keeps it well formed but breaks the checksum, while "1XYZ" leaves three characters after
  // the separator, fewer than the six a Bech32 checksum takes. An empty list and a text without
  // keys give different errors.
  struct Case {
    std::string data;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {Str(kSmall), {}, "no identities specified"},
      {Str(kSmall), {Str(kKey2)}, "no identity matched any of the recipients"},
      {Str(kSmall), {Str(kKey.substr(0, kKey.size() - 1)) + "Q"}, "error at line 1: malformed secret key: invalid checksum"},
      {Str(kSmall), {"AGE-SECRET-KEY-1XYZ"}, "error at line 1: malformed secret key: invalid separator"},
      {Str(kSmall), {"# only a comment\n\n"}, "no secret keys found"},
      {Str(kSmall) + "junk\n", {Str(kKey)}, "armor: trailing data after armored file"},
  };
  for (const auto& c : cases) {
    auto out = DecryptBytes(c.data, c.ids);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
}

TEST(AgeDecryptBytes, ArmorToleratesCrlfAndTrailingSpace) {
  std::string crlf;
  for (char c : kSmall) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  // The text already ends in a line break, so this adds a line of blanks after the end marker.
  // Whitespace there is accepted, unlike the "junk" line in Failures.
  auto out = DecryptBytes(crlf + "  \n", {Str(kKey)});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, kSmallPlain);
}

TEST(AgeDecryptBytes, TamperedArmorFails) {
  // Every base64 character of the body changed in turn (to another valid
  // one): each changes the decoded header or payload, and must be refused.
  std::string data(kSmall);
  auto body_start = data.find('\n') + 1;
  auto body_end = data.find("-----END");
  int checked = 0;
  // A step of 7 samples the body instead of trying each character, and because a line is 65 bytes
  // with its newline, the sampled columns shift from line to line. The body spans 305 bytes, so 44
  // offsets are visited; offset 259 is a newline and is skipped, leaving 43 checks.
  for (auto i = body_start; i < body_end; i += 7) {
    char c = data[i];
    if (c == '\n' || c == '=') continue;
    std::string t = data;
    // A becomes B and anything else becomes A, so the character is certain to differ and remains
    // valid base64.
    t[i] = c == 'A' ? 'B' : 'A';
    auto out = DecryptBytes(t, {Str(kKey)});
    EXPECT_FALSE(out) << "position " << i;
    ++checked;
  }
  // Guards against the loop passing without testing anything, should the body bounds or the skip
  // rule go wrong.
  EXPECT_GT(checked, 20);
}

TEST(AgeIdentity, ParsesAndGivesRecipient) {
  auto id = Identity::Parse(kKey);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->Recipient(), kRecipient);

  auto lower = std::string(kKey);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Identity::Parse(lower));  // the secret key's type is upper case
  EXPECT_FALSE(Identity::Parse(std::string(kKey).substr(0, 20) + "a" + std::string(kKey).substr(20)));  // mixed case
  EXPECT_FALSE(Identity::Parse(kRecipient));  // a public key is no identity

  // Covers CRLF endings, a blank line, comments between keys and a last line without a newline.
  auto ids = ParseIdentities("# created\r\n" + Str(kKey) + "\r\n\r\n# two\n" + Str(kKey2));
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->size(), 2u);
  auto bad = ParseIdentities(Str(kKey) + "\nnot a key\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("error at line 2: malformed secret key:")) << bad.error().text();
}

// ---- files made by the age tool at test time ----

class AgeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("age", "age-keygen");
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/age-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set once the folder exists. TearDown also runs after a failed SetUp, and an empty dir_ tells
    // it there is nothing to remove.
    dir_ = tmpl;
    auto r = kalvento::testing::Run({"age-keygen", "-o", dir_ + "/key.txt"});
    ASSERT_TRUE(r.ok()) << r.output;
    key_ = ReadFile(dir_ + "/key.txt");
    auto y = kalvento::testing::Run({"age-keygen", "-y", dir_ + "/key.txt"});
    ASSERT_TRUE(y.ok()) << y.output;
    // The tool ends its output with a newline, which must not become part of the -r argument.
    recipient_ = y.output.substr(0, y.output.find('\n'));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream is flushed and closed on return, so a program started afterwards sees the whole
  // file.
  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
  }

  // Encrypts plain with the tool; armored or binary.
  std::string Encrypt(const std::string& plain, bool armor) {
    WriteFile(dir_ + "/plain", plain);
    std::vector<std::string> argv = {"age", "-r", recipient_, "-o", dir_ + "/out"};
    // Goes right after the program name, ahead of the input path that is appended last as the
    // positional argument.
    if (armor) argv.insert(argv.begin() + 1, "-a");
    argv.push_back(dir_ + "/plain");
    auto r = kalvento::testing::Run(argv);
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns a string.
    EXPECT_TRUE(r.ok()) << r.output;
    return ReadFile(dir_ + "/out");
  }

  // key_ holds the whole key file, comment lines included, so it has to go through ParseIdentities
  // and not Identity::Parse.
  std::string dir_, key_, recipient_;
};

// The same size and seed give the same bytes on each run. The cast keeps the low 8 bits, so zero
// bytes and line breaks occur too.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(AgeToolTest, DecryptsAcrossChunkBoundaries) {
  // age seals the payload in 64 KiB chunks and marks the last one. Size 0 gives one empty last
  // chunk, chunk a single full one, chunk + 1 a second chunk of one byte, and 3 * chunk + 17 a
  // fourth of 17 bytes.
  const std::size_t chunk = 64 * 1024;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 3 * chunk + 17}) {
    auto plain = RandomText(n, static_cast<unsigned>(n));
    auto armored = Encrypt(plain, true);
    auto out = DecryptBytes(armored, {key_});
    ASSERT_TRUE(out) << n << ": " << out.error().text();
    EXPECT_EQ(*out, plain) << n;
    auto bin = Encrypt(plain, false);
    auto ids = ParseIdentities(key_);
    ASSERT_TRUE(ids);
    auto out2 = Decrypt(bin, *ids);
    ASSERT_TRUE(out2) << n << ": " << out2.error().text();
    EXPECT_EQ(*out2, plain) << n;
  }
}

TEST_F(AgeToolTest, TamperedAndTruncatedFilesFail) {
  const std::size_t chunk = 64 * 1024;
  // Makes three chunks: two full ones and a last one of 100 bytes.
  auto plain = RandomText(2 * chunk + 100, 7);
  auto bin = Encrypt(plain, false);
  auto ids = ParseIdentities(key_);
  ASSERT_TRUE(ids);
  auto mac_at = bin.find("\n--- ");
  ASSERT_NE(mac_at, std::string::npos);
  // mac_at is the newline before the MAC line, so the search starts one past it to find the
  // newline that ends that line. The payload begins there with a 16-byte nonce, followed by chunks
  // that each carry a 16-byte tag.
  auto payload_at = bin.find('\n', mac_at + 1) + 1;

  struct Case {
    std::string name;
    std::string data;
    std::string error;  // empty: any error
  };
  std::vector<Case> cases;
  auto flip = [&](std::size_t at) {
    auto t = bin;
    t[at] ^= 0x01;
    return t;
  };
  // A header byte inside the stanza's share: the MAC (or the unwrap) fails.
  cases.push_back({"stanza", flip(bin.find("X25519 ") + 10), ""});
  // The nonce has no check of its own. It feeds the payload key, so a changed nonce shows up as a
  // failure of the first chunk.
  cases.push_back({"nonce", flip(payload_at + 3), "failed to decrypt and authenticate payload chunk"});
  cases.push_back({"first chunk", flip(payload_at + 16 + 100), "failed to decrypt and authenticate payload chunk"});
  // Five bytes from the end lies within the last chunk's tag, so the earlier chunks still
  // authenticate.
  cases.push_back({"last chunk", flip(bin.size() - 5), "failed to decrypt and authenticate payload chunk"});
  cases.push_back({"cut inside the last chunk", bin.substr(0, bin.size() - 10), ""});
  // Whole chunks missing from the end: the new last chunk is not marked last.
  cases.push_back({"cut at a chunk boundary", bin.substr(0, payload_at + 16 + (chunk + 16)),
                   "failed to decrypt and authenticate payload chunk"});
  cases.push_back({"trailing data", bin + "x", ""});
  cases.push_back({"header only", bin.substr(0, payload_at), "failed to read nonce: unexpected EOF"});
  {
    // A different MAC: the header is otherwise intact.
    auto t = bin;
    // Skips the five characters of "\n--- " to reach the first character of the MAC.
    t[mac_at + 5] = t[mac_at + 5] == 'A' ? 'B' : 'A';
    cases.push_back({"mac", t, ""});
  }
  for (const auto& c : cases) {
    auto out = Decrypt(c.data, *ids);
    ASSERT_FALSE(out) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().text(), c.error) << c.name;
    }
  }
  // The untouched file must still open, or the failures above would prove nothing about the
  // damage.
  auto ok = Decrypt(bin, *ids);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, plain);
}

TEST_F(AgeToolTest, PassphraseFileIsNotOpenedByKeys) {
  // age -p needs a terminal, so the passphrase stanza is written in by hand
  // beside the key's: the format allows an scrypt stanza only on its own.
  auto bin = Encrypt("x", false);
  auto at = bin.find("\n--- ");
  // The remainder starts with the newline before the MAC line, which ends the inserted stanza. The
  // MAC no longer fits the changed header, so the exact error expected below also pins that the
  // scrypt rule is reported ahead of a MAC mismatch.
  auto withscrypt = bin.substr(0, at) + "\n-> scrypt AAAAAAAAAAAAAAAAAAAAAA 10\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" +
                    bin.substr(at);
  auto ids = ParseIdentities(key_);
  ASSERT_TRUE(ids);
  auto out = Decrypt(withscrypt, *ids);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "an scrypt recipient must be the only one");
}

}  // namespace
}  // namespace drovane::age
