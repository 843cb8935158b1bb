/*
 * Checks fingerprint pins from text to verdict: the accepted spellings of a pin, the messages for
 * unusable ones, and what a pin on the leaf, on an issuer or on a foreign certificate lets
 * through. The fixture loads the DER of leaf, intermediate and root before each test, and the
 * tests pass them in the order a server would send them. A verifier returns an Error that is false
 * on success, so EXPECT_FALSE on a call means that the peer was accepted.
 */
#include "component/ca/fingerprint.h"

#include <gtest/gtest.h>

#include "component/ca/testutil.h"

namespace drovane::ca {
namespace {

class FingerprintTest : public testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    leaf_ = pki_->Der(pki_->leaf);
    inter_ = pki_->Der(pki_->inter);
    root_ = pki_->Der(pki_->root);
  }
  Der leaf_, inter_, root_;
};

TEST_F(FingerprintTest, MatchesTheOpensslTool) {
  auto tool = pki_->ToolFingerprint(pki_->leaf);  // "AB:CD:..."
  // The tool's output serves as an independent reference; without colons and in lower case it must
  // equal the 64 digits computed here.
  std::string plain;
  for (char c : tool)
    if (c != ':') plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_EQ(CalculateFingerprint(leaf_), plain);
  EXPECT_EQ(plain.size(), 64u);
}

TEST_F(FingerprintTest, PinFormsAndErrors) {
  auto tool = pki_->ToolFingerprint(pki_->leaf);
  // Three spellings of one pin must act alike: upper-case pairs with colons, plain lower-case
  // digits, and the first with white space around it.
  for (const auto& form : {tool, CalculateFingerprint(leaf_), " " + tool + "\n"}) {
    auto v = NewFingerprintVerifier(form);
    ASSERT_TRUE(v) << form << ": " << v.error().text();
    EXPECT_FALSE((*v)({leaf_, inter_}, "peer.test")) << form;
  }
  // Cutting one pair leaves 31 bytes and adding one gives 33. Both are still valid hex, so the
  // length check has to answer, whereas the browser names are caught before any decoding.
  struct Case {
    std::string pin;
    std::string error;
  } cases[] = {
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {CalculateFingerprint(leaf_).substr(2), "fingerprint string length error,need sha256 fingerprint"},
      {CalculateFingerprint(leaf_) + "00", "fingerprint string length error,need sha256 fingerprint"},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.pin);
    ASSERT_FALSE(v) << c.pin;
    EXPECT_EQ(v.error().text(), c.error);
  }
  // Replacing the first pair keeps the length at 64, so the failure can only come from the digits.
  auto bad = NewFingerprintVerifier("zz" + CalculateFingerprint(leaf_).substr(2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("fingerprint string decode error: ")) << bad.error().text();
  // Names are refused only exactly; "Chrome" is simply not hex.
  auto cap = NewFingerprintVerifier("Chrome");
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().text().starts_with("fingerprint string decode error: "));
}

TEST_F(FingerprintTest, LeafAndIssuerPins) {
  auto leaf_pin = NewFingerprintVerifier(CalculateFingerprint(leaf_));
  auto inter_pin = NewFingerprintVerifier(CalculateFingerprint(inter_));
  auto root_pin = NewFingerprintVerifier(CalculateFingerprint(root_));
  auto other_pin = NewFingerprintVerifier(CalculateFingerprint(pki_->Der(pki_->other_root)));
  ASSERT_TRUE(leaf_pin && inter_pin && root_pin && other_pin);

  // A pinned leaf is accepted for any name: the pin is the trust.
  EXPECT_FALSE((*leaf_pin)({leaf_}, "whatever.example"));
  // A pinned issuer vouches only for a leaf of the right name.
  EXPECT_FALSE((*inter_pin)({leaf_, inter_}, "peer.test"));
  EXPECT_FALSE((*inter_pin)({leaf_, inter_}, "127.0.0.1"));
  EXPECT_EQ((*inter_pin)({leaf_, inter_}, "other.test").text(), "x509: certificate is not valid for other.test");
  EXPECT_FALSE((*root_pin)({leaf_, inter_, root_}, "peer.test"));
  // A root that the server did not send cannot match.
  EXPECT_TRUE((*root_pin)({leaf_, inter_}, "peer.test").is(kFingerprintMismatch));
  EXPECT_EQ((*other_pin)({leaf_, inter_, root_}, "peer.test").text(), "certificate fingerprints do not match");
  // With nothing sent there is nothing to match, and that too is reported as a mismatch.
  EXPECT_TRUE((*leaf_pin)({}, "peer.test").is(kFingerprintMismatch));
  // A certificate that claims to be the issuer but did not sign the leaf.
  auto other = pki_->Der(pki_->other_root);
  auto forged = NewFingerprintVerifier(CalculateFingerprint(other));
  ASSERT_TRUE(forged);
  // The pin is found at index 1, so the failure has to come from the chain check. Only the
  // presence of an error is asserted, not its text.
  EXPECT_TRUE((*forged)({leaf_, other}, "peer.test"));
}

TEST_F(FingerprintTest, IssuerPinChecksTheGivenClock) {
  // The same chain and name pass with the current time in the test above, so the 400 days this
  // clock adds are what makes the check fail.
  auto far = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 400); };
  auto v = NewFingerprintVerifier(CalculateFingerprint(inter_), far);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)({leaf_, inter_}, "peer.test").text(), "x509: certificate has expired");
  // The leaf pin does not look at time at all.
  auto l = NewFingerprintVerifier(CalculateFingerprint(leaf_), far);
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)({leaf_, inter_}, "peer.test"));
}

}  // namespace
}  // namespace drovane::ca
