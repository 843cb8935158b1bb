/*
 * Checks how GetTLSConfig completes settings and how VerifyServer then applies them, using
 * certificates from the shared PKI fixture. Peer states are built by hand from PEM files and
 * passed straight to VerifyServer, so no handshake or socket is involved. The trust store and the
 * NTP offset are process-wide, so whatever a test changes there has to be put back before the next
 * one runs.
 */
#include "component/tls/config.h"

#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testutil.h"
#include "ntp/time.h"

namespace drovane::tls {
namespace {

using ca::testing::Pki;

class TlsConfigTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    ca::ResetCertificate();
  }
  void TearDown() override { ca::ResetCertificate(); }

  // Keeps the order of pems. The leaf has to come first, because VerifyServer takes entry 0 as the
  // leaf and the rest as intermediates.
  static ConnectionState StateFor(std::vector<std::string> pems, std::string name) {
    ConnectionState st;
    for (auto& p : pems) st.PeerCertificates.push_back(pki_->Der(p));
    st.ServerName = std::move(name);
    return st;
  }

};

TEST_F(TlsConfigTest, CompletesGivenOrFreshSettings) {
  auto fresh = GetTLSConfig({});
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE(*fresh);
  // Pointer equality: the settings share the pool, they do not get one of their own.
  EXPECT_EQ((*fresh)->RootCAs, ca::GetCertPool());
  ASSERT_TRUE((*fresh)->Time);
  // The corrected clock.
  ntp::SetOffset(std::chrono::hours(5));
  // The offset was set after GetTLSConfig returned and still shows, because Time asks ntp::Now on
  // each call. The skew is about 5 h; the 4 h bound leaves slack.
  auto skew = (*fresh)->Time() - std::chrono::system_clock::now();
  ntp::SetOffset({});
  EXPECT_GT(skew, std::chrono::hours(4));
  EXPECT_FALSE((*fresh)->InsecureSkipVerify);
  EXPECT_FALSE((*fresh)->VerifyConnection);
  EXPECT_FALSE((*fresh)->GetClientCertificate);

  auto mine = std::make_shared<Config>();
  mine->ServerName = "peer.test";
  mine->NextProtos = {"h2"};
  Option opt;
  opt.TLSConfig = mine;
  auto done = GetTLSConfig(opt);
  ASSERT_TRUE(done);
  // opt is passed by value, but the copy's TLSConfig points to the same object, so the caller's
  // settings are the ones completed.
  EXPECT_EQ(done->get(), mine.get());
  EXPECT_EQ(mine->ServerName, "peer.test");
  EXPECT_EQ(mine->NextProtos, std::vector<std::string>{"h2"});

  // ZeroTrust: the built-in bundle is empty, so no pool (the system's roots).
  Option zero;
  zero.ZeroTrust = true;
  auto z = GetTLSConfig(zero);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)->RootCAs, nullptr);
}

TEST_F(TlsConfigTest, FingerprintReplacesChainVerification) {
  Option bad;
  bad.Fingerprint = "chrome";
  auto b = GetTLSConfig(bad);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("`fingerprint` is used for TLS certificate pinning."));

  Option opt;
  // The pin is the intermediate, not the leaf, so the verifier has to connect the presented leaf
  // to it.
  opt.Fingerprint = ca::CalculateFingerprint(pki_->Der(pki_->inter));
  auto cfg = GetTLSConfig(opt);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  ASSERT_TRUE((*cfg)->VerifyConnection);
  (*cfg)->ServerName = "peer.test";
  auto ok = StateFor({pki_->leaf, pki_->inter}, "peer.test");
  // An Error is true when it holds a failure, so EXPECT_FALSE means accepted.
  EXPECT_FALSE(VerifyServer(**cfg, ok));
  EXPECT_TRUE(ok.VerifiedChains.empty());
  auto wrong = StateFor({pki_->leaf, pki_->inter}, "other.test");
  (*cfg)->ServerName = "other.test";
  // Same certificates and same pin, but a name the leaf does not cover: pinning an issuer does not
  // waive the name check. The verifier gets the name from the state, not from cfg.
  EXPECT_TRUE(VerifyServer(**cfg, wrong));
  auto unpinned = StateFor({pki_->other_leaf}, "peer.test");
  EXPECT_TRUE(VerifyServer(**cfg, unpinned).is(ca::kFingerprintMismatch));
}

TEST_F(TlsConfigTest, ClientCertificateFromTextOrError) {
  Option opt;
  opt.Certificate = Pki::Read(pki_->client);
  opt.PrivateKey = Pki::Read(pki_->client_key);
  auto cfg = GetTLSConfig(opt);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE((*cfg)->GetClientCertificate);
  auto cert = (*cfg)->GetClientCertificate(CertificateRequestInfo{});
  ASSERT_TRUE(cert && *cert);
  EXPECT_EQ((*cert)->Chain().front(), pki_->Der(pki_->client));

  Option broken;
  broken.Certificate = "not a certificate";
  // One of the two fields is enough to build the loader, so bad text fails here and not in a later
  // handshake.
  auto b = GetTLSConfig(broken);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("parse certificate failed, maybe format error:")) << b.error().text();
}

TEST_F(TlsConfigTest, VerifyServerOrder) {
  Config cfg;
  cfg.ServerName = "peer.test";
  // Empty, not null: a null pool would fall back to the operating system's roots.
  cfg.RootCAs = ca::CertPool::New();
  auto st = StateFor({pki_->leaf, pki_->inter}, "peer.test");
  EXPECT_EQ(VerifyServer(cfg, st).text(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  ASSERT_TRUE(cfg.RootCAs->AppendCertsFromPEM(Pki::Read(pki_->root)));

  std::vector<std::string> calls;
  cfg.VerifyPeerCertificate = [&](const std::vector<ca::Der>& raw, const std::vector<std::vector<ca::Der>>& chains) {
    calls.push_back(fmt::format("peer {} {}", raw.size(), chains.empty() ? 0 : chains.front().size()));
    return Error{};
  };
  cfg.VerifyConnection = [&](const ConnectionState& s) {
    calls.push_back("conn " + s.ServerName);
    return Error::New("refused by callback");
  };
  EXPECT_EQ(VerifyServer(cfg, st).text(), "refused by callback");
  // Two certificates were sent, and the verified chain has three: leaf, intermediate and root.
  EXPECT_EQ(calls, (std::vector<std::string>{"peer 2 3", "conn peer.test"}));
  ASSERT_EQ(st.VerifiedChains.size(), 1u);
  EXPECT_EQ(st.VerifiedChains[0].back(), pki_->Der(pki_->root));

  // Without chain verification the callbacks still run, with no chains.
  calls.clear();
  cfg.InsecureSkipVerify = true;
  // An empty pool would fail chain verification, so reaching the callbacks proves it was skipped.
  // The 0 below also shows that chains left in st by the earlier call are cleared.
  cfg.RootCAs = ca::CertPool::New();
  EXPECT_EQ(VerifyServer(cfg, st).text(), "refused by callback");
  EXPECT_EQ(calls, (std::vector<std::string>{"peer 2 0", "conn peer.test"}));
}

}  // namespace
}  // namespace drovane::tls
