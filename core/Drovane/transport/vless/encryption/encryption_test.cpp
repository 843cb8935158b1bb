/*
 * Feeds configuration texts to NewClient and NewServer and compares the resulting error text, or
 * the fields of the built instance, with what is expected. One table covers accepted and refused
 * texts for both ends; a second test reads back hops, padding and ticket lifetimes. The last test
 * draws repeatedly from randBetween and CreatPadding, since their results are random, and checks
 * ranges and a rough frequency. No connection is opened here.
 */
#include "transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utils/base64.h"
#include "platform/crypto/mlkem.h"

namespace drovane::transport::vless::encryption {
namespace {

// The unpadded URL alphabet contains no dot, so an encoded key can stand as one field of a
// dot-separated text.
std::string b64(const Bytes& b) { return utils::Base64Encode(b, utils::kBase64RawUrl); }

// A 32-byte key, an ML-KEM-768 encapsulation key and its seed.
const std::string kX = b64(Bytes(32, 7));
const std::string kSeed = b64(Bytes(64, 9));
// Generated from the same 64 bytes of 9 that kSeed encodes, so this is the client's counterpart of
// that server key.
const std::string kMlkem = [] {
  std::array<std::uint8_t, 64> seed{};
  seed.fill(9);
  auto k = platform::crypto::MlKem768KeyGen(seed);
  return b64(Bytes(k.public_key.begin(), k.public_key.end()));
}();

struct TextCase {
  bool server;
  std::string text;
  std::string error;  // empty: accepted
};

// The two prefixes differ in the third field: a client names a round-trip mode, a server a ticket
// lifetime.
TEST(VlessEncryptionConfig, Texts) {
  const std::string c = "mlkem768x25519plus.native.0rtt.";
  const std::string s = "mlkem768x25519plus.native.600s.";
  // Padding triples alternate between length and gap, and only the lengths count toward the limit.
  // So 35 + 65518 = 65553 passes whatever the gap of 9999 is, while 35 + 65519 + 1 is refused. The
  // limit is 65535, the largest two-byte length, plus the 18 bytes of the sealed length itself.
  // The minimum of 35 is those 18 bytes, a 16-byte tag and one byte of padding.
  const TextCase cases[] = {
      {false, "", ""},
      {false, "none", ""},
      {true, "none", ""},
      {false, c + kX, ""},
      {false, "mlkem768x25519plus.xorpub.1rtt." + kMlkem, ""},
      {false, "mlkem768x25519plus.random.1rtt." + kX + "." + kMlkem, ""},
      // three fields, even valid ones
      {false, "mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {false, "mlkem768x25519plus.other.0rtt." + kX, "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + kX},
      {false, "mlkem768x25519plus.native.2rtt." + kX, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + kX},
      {false, "x25519.native.0rtt." + kX, "invaild vless encryption value: x25519.native.0rtt." + kX},
      // 33 bytes
      {false, c + b64(Bytes(33, 1)), "invaild vless encryption value: " + c + b64(Bytes(33, 1))},
      // a 19-character field is padding, and not a valid one
      {false, c + "1234567890123456789." + kX, "failed to use encryption: invalid padding lenth/gap parameter: 1234567890123456789"},
      {false, c + "100-35-35." + kX, ""},
      {false, c + "99-35-35." + kX, "failed to use encryption: first padding length must not be smaller than 35"},
      {false, c + "100-34-35." + kX, "failed to use encryption: first padding length must not be smaller than 35"},
      {false, c + "100-35-35.5-6." + kX, "failed to use encryption: invalid padding lenth/gap parameter: 5-6"},
      {false, c + "100-35-35.5--6." + kX, "failed to use encryption: invalid padding lenth/gap parameter: 5--6"},
      {false, c + "100-35-x." + kX, "failed to use encryption: strconv.Atoi: parsing \"x\": invalid syntax"},
      {false, c + "100-35-65553." + kX, ""},
      {false, c + "100-35-65554." + kX, "failed to use encryption: total padding length must not be larger than 65553"},
      {false, c + "100-35-35.0-0-9999.100-0-65518." + kX, ""},
      {false, c + "100-35-35.0-0-9999.100-0-65518.0-0-0." + kX, ""},
      {false, c + "100-35-35.0-0-1.100-0-65519.0-0-0.100-0-1." + kX,
       "failed to use encryption: total padding length must not be larger than 65553"},
      // the server's texts
      {true, s + kX, ""},
      {true, "mlkem768x25519plus.random.300-600s." + kSeed, ""},
      {true, "mlkem768x25519plus.native.0s." + kX, ""},
      {true, "mlkem768x25519plus.native.600." + kX, ""},
      {true, "mlkem768x25519plus.native.1-2-3." + kX, "invaild vless decryption value: mlkem768x25519plus.native.1-2-3." + kX},
      {true, "mlkem768x25519plus.native.abc." + kX, "invaild vless decryption value: mlkem768x25519plus.native.abc." + kX},
      {true, "mlkem768x25519plus.native.600s", "invaild vless decryption value: mlkem768x25519plus.native.600s"},
      // an encapsulation key is no server key
      {true, s + kMlkem, "invaild vless decryption value: " + s + kMlkem},
      {true, s + "99-35-35." + kX, "failed to use decryption: first padding length must not be smaller than 35"},
      {true, s + "100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
      {false, c + "100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
  };
  for (const auto& tc : cases) {
    // Cut to 120 characters because an encoded ML-KEM key alone runs to more than 1,500.
    SCOPED_TRACE(tc.text.substr(0, 120));
    Error err;
    bool made = false;
    if (tc.server) {
      auto r = NewServer(tc.text);
      if (r) made = *r != nullptr;
      else err = r.error();
      // Close cancels the clean-up timer, so no waiting task outlives the case.
      if (r && *r) (void)(*r)->Close();
    } else {
      auto r = NewClient(tc.text);
      if (r) made = *r != nullptr;
      else err = r.error();
    }
    EXPECT_EQ(err ? err.text() : "", tc.error);
    if (tc.error.empty()) {
      // An empty text and "none" are accepted but yield a null instance: encryption is simply off.
      EXPECT_EQ(made, tc.text != "" && tc.text != "none");
    }
  }
}

TEST(VlessEncryptionConfig, InstanceFields) {
  auto c = NewClient("mlkem768x25519plus.random.0rtt.100-35-35.75-0-111." + kX + "." + kMlkem);
  ASSERT_TRUE(c && *c);
  // The X25519 hop takes 32 + 32 bytes and the ML-KEM hop 1088 + 32, the second 32 being the
  // digest of the following hop. The last hop has no follower, so one digest is taken off: 1,152.
  EXPECT_EQ((*c)->RelaysLength(), 64u + 1120u - 32u);
  EXPECT_EQ((*c)->XorMode(), kRandom);
  // Handshake only tests this for nonzero, so 1 stands for "0rtt" and is not a duration.
  EXPECT_EQ((*c)->Seconds(), 1u);
  ASSERT_EQ((*c)->PaddingLens().size(), 1u);
  ASSERT_EQ((*c)->PaddingGaps().size(), 1u);
  EXPECT_EQ((*c)->PaddingGaps()[0].Max, 111);
  EXPECT_FALSE((*c)->Keys()[0].MLKEM);
  EXPECT_TRUE((*c)->Keys()[1].MLKEM);
  EXPECT_EQ((*c)->Init({Bytes(32, 1)}, 0, 0, "").text(), "already initialized");

  auto s = NewServer("mlkem768x25519plus.xorpub.600s." + kX + "." + kSeed);
  ASSERT_TRUE(s && *s);
  // With a single number the upper bound stays 0, and the handshake then draws a lifetime from
  // half of the number upward.
  EXPECT_EQ((*s)->SecondsFrom(), 600);
  EXPECT_EQ((*s)->SecondsTo(), 0);
  EXPECT_TRUE((*s)->TicketsEnabled());
  // Both ends must agree on this size, because the server reads that many bytes before it can
  // check anything.
  EXPECT_EQ((*s)->RelaysLength(), (*c)->RelaysLength());
  (void)(*s)->Close();

  auto r = NewServer("mlkem768x25519plus.native.300-600s." + kX);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->SecondsFrom(), 300);
  EXPECT_EQ((*r)->SecondsTo(), 600);
  (void)(*r)->Close();
  auto z = NewServer("mlkem768x25519plus.native.0s." + kX);
  ASSERT_TRUE(z && *z);
  EXPECT_FALSE((*z)->TicketsEnabled());
}

TEST(VlessEncryptionConfig, RandBetweenAndDefaultPadding) {
  EXPECT_EQ(randBetween(5, 5), 5);
  for (int i = 0; i < 2000; ++i) {
    // The bounds may come in either order; the lower one is included, the upper one is not.
    const auto v = randBetween(10, 3);
    ASSERT_GE(v, 3);
    ASSERT_LT(v, 10);
  }
  int second_zero = 0;
  constexpr int kRuns = 4000;
  for (int i = 0; i < kRuns; ++i) {
    // Empty lists select the built-in padding: two lengths with one gap between them.
    auto p = CreatPadding({}, {});
    ASSERT_EQ(p.Lens.size(), 2u);
    ASSERT_EQ(p.Gaps.size(), 1u);
    ASSERT_GE(p.Lens[0], 111u);
    ASSERT_LE(p.Lens[0], 1110u);
    ASSERT_LT(p.Gaps[0].count(), 111);
    // The handshake sizes its buffer by Total but cuts it by Lens, so the two must agree.
    EXPECT_EQ(p.Total, p.Lens[0] + p.Lens[1]);
    second_zero += p.Lens[1] == 0;
  }
  // About half: used when 50 is not below a draw in [0, 100).
  EXPECT_GT(second_zero, kRuns * 4 / 10);
  // About 2,000 of the 4,000 runs are expected, so bounds of 1,600 and 2,400 leave ample room for
  // chance.
  EXPECT_LT(second_zero, kRuns * 6 / 10);

  std::vector<Triple> lens, gaps;
  ASSERT_FALSE(ParsePadding("100-35-35.0-5-5.0-9-9", lens, gaps));
  // A triple of probability 0 still applies when the draw in [0, 100) is 0:
  // one run in a hundred.
  auto p = CreatPadding(lens, gaps);
  // A piece that is not drawn stays in the list with length 0, so the count is 2 either way.
  ASSERT_EQ(p.Lens.size(), 2u);
  EXPECT_EQ(p.Lens[0], 35u);
  EXPECT_TRUE(p.Lens[1] == 0 || p.Lens[1] == 9) << p.Lens[1];
  ASSERT_EQ(p.Gaps.size(), 1u);
  EXPECT_TRUE(p.Gaps[0].count() == 0 || p.Gaps[0].count() == 5) << p.Gaps[0].count();
}

}  // namespace
}  // namespace drovane::transport::vless::encryption
