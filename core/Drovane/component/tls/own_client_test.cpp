// Our own TLS 1.3 engine behind the connection interface, against openssl
// s_server, verified with the same settings as the OpenSSL client.

#include "component/tls/own_client.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testutil.h"
#include "component/tls/testutil.h"
#include "platform/tls/client.h"
#include "testing/peer.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
using ca::testing::Pki;
using kalvento::testing::Peer;
using kalvento::testing::Proto;

class OwnClientTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    REQUIRE_PROGRAMS("openssl");
    ca::ResetCertificate();
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    ca::ResetCertificate();
  }

  void StartServer(std::vector<std::string> extra = {}) {
    port_ = kalvento::testing::FreePort(Proto::TCP);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-www",
                                     "-tls1_3", "-cert", pki_->leaf, "-key", pki_->leaf_key, "-cert_chain", pki_->inter};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string err;
    peer_ = Peer::Start(argv, &err);
    ASSERT_TRUE(peer_) << err;
    ASSERT_TRUE(kalvento::testing::WaitPort(peer_->pid(), Proto::TCP, port_)) << peer_->Output();
  }

  // GET / through our engine with hello (the standard one when empty).
  Result<std::string> Fetch(const Config& cfg, std::optional<platform::tls::ClientHello> hello = std::nullopt,
                            ConnectionState* state = nullptr) {
    return testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      if (!raw) co_return Fail(raw.error());
      auto h = hello ? *hello : StandardHello(cfg);
      auto conn = co_await OwnClient(*raw, cfg, std::move(h));
      if (!conn) co_return Fail(conn.error());
      if (state) *state = (*conn)->State();
      auto w = co_await (*conn)->Write(testing::Bytes("GET / HTTP/1.0\r\n\r\n"));
      if (w.err) co_return Fail(w.err);
      Error err;
      auto page = co_await testing::ReadAll(*conn, &err);
      if (!err.is(kEOF)) co_return Fail(err);
      co_return page;
    });
  }

  static Config Settings(Option opt = {}) {
    auto cfg = GetTLSConfig(std::move(opt));
    EXPECT_TRUE(cfg) << cfg.error().text();
    Config out = **cfg;
    out.ServerName = "peer.test";
    return out;
  }

  IoPool pool_{1};
  Executor ex_ = pool_.at(0);
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
};

TEST_F(OwnClientTest, TrustAndNamesAsTheSettingsSay) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto refused = Fetch(Settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  ConnectionState st;
  auto page = Fetch(Settings(), std::nullopt, &st);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->starts_with("HTTP/1.0 200 ok")) << *page;
  EXPECT_EQ(st.Version, 0x0304);
  EXPECT_EQ(st.PeerCertificates.size(), 2u);
  EXPECT_EQ(st.VerifiedChains.size(), 1u);

  auto cfg = Settings();
  cfg.ServerName = "other.test";
  auto wrong = Fetch(cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  // A hello without SNI still verifies the configured name.
  auto no_sni = platform::tls::DefaultClientHello("", {});
  auto again = Fetch(cfg, no_sni);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  cfg.ServerName = "peer.test";
  EXPECT_TRUE(Fetch(cfg, no_sni));
  cfg.ServerName.clear();
  EXPECT_TRUE(Fetch(cfg).error().is(kNoServerName));
}

TEST_F(OwnClientTest, PinnedLeafReplacesTheChain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Option opt;
  opt.Fingerprint = ca::CalculateFingerprint(pki_->Der(pki_->leaf));
  auto cfg = Settings(opt);
  cfg.ServerName = "anything.example";
  auto ok = Fetch(cfg);
  EXPECT_TRUE(ok) << ok.error().text();
  opt.Fingerprint = ca::CalculateFingerprint(pki_->Der(pki_->other_leaf));
  auto bad = Fetch(Settings(opt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "certificate fingerprints do not match");
}

TEST_F(OwnClientTest, ClientCertificateAndAlpn) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-Verify", "1", "-CAfile", pki_->root, "-alpn", "h2"}));
  ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  Option opt;
  opt.Certificate = Pki::Read(pki_->client);
  opt.PrivateKey = Pki::Read(pki_->client_key);
  auto cfg = Settings(opt);
  cfg.NextProtos = {"h2", "http/1.1"};
  ConnectionState st;
  auto page = Fetch(cfg, std::nullopt, &st);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->find("Subject: CN=test client"), std::string::npos) << *page;
  EXPECT_EQ(st.NegotiatedProtocol, "h2");

  auto failing = Settings();
  failing.GetClientCertificate = [](const CertificateRequestInfo&) -> Result<ca::CertificatePtr> {
    return Fail(Error::New("no key for you"));
  };
  auto r = Fetch(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no key for you");
}

}  // namespace
}  // namespace drovane::tls
