// The TLS client layer's choice of client, against openssl s_server.

#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testutil.h"
#include "component/tls/client.h"
#include "component/tls/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testutil.h"
#include "platform/tls/ech_testserver.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/reality_server.h"

namespace drovane::transport::vmess {
namespace {

namespace asio = boost::asio;
using ca::testing::Pki;
using kalvento::testing::Peer;
using kalvento::testing::Proto;

// Gives each test a running openssl s_server whose chain leads to a test root that is the only
// certificate added after the reset. The derived tests dial it through Fetch or on their own.
class StreamTlsTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    REQUIRE_PROGRAMS("openssl");
    // The added certificates are shared state outside the fixture, so they are reset both before
    // and after each test to keep one test's root from reaching the next.
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
    std::string err;
    // With -www the server answers a GET with a page describing the handshake, which is how a test
    // sees what the hello offered. The intermediate is sent along so that the client can build the
    // chain up to the root.
    peer_ = kalvento::testing::StartOpensslServer(
        {"-www", "-cert", pki_->leaf, "-key", pki_->leaf_key, "-cert_chain", pki_->inter}, &port_, &err);
    ASSERT_TRUE(peer_) << err;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so there may be no peer to stop.
    if (peer_) peer_->Stop();
    ca::ResetCertificate();
  }

  // The status page through the layer, and the bytes written to the raw
  // connection before the layer returned.
  Result<std::string> Fetch(const TLSConfig& cfg, std::int64_t* written = nullptr) {
    return tls::testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      if (!raw) co_return Fail(raw.error());
      // The raw connection is passed as a copy of the pointer, so its counters can still be read
      // after the layer has taken its share.
      auto conn = co_await StreamTLSConn(nullptr, *raw, cfg);
      // Read before the result is checked, so a refused handshake reports its byte count too.
      if (written) *written = (*raw)->Hooks().WireBytesWritten();
      if (!conn) co_return Fail(conn.error());
      auto w = co_await (*conn)->Write(tls::testing::Bytes("GET / HTTP/1.0\r\n\r\n"));
      if (w.err) co_return Fail(w.err);
      Error err;
      auto page = co_await tls::testing::ReadAll(*conn, &err);
      // The server closes after an HTTP/1.0 answer, so kEOF marks a complete page and any other
      // ending is a failure.
      if (!err.is(kEOF)) co_return Fail(err);
      co_return page;
    });
  }

  IoPool pool_{1};
  // Initialised from pool_, which must therefore stay declared above it: members are initialised
  // in declaration order.
  Executor ex_ = pool_.at(0);
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
};

TEST_F(StreamTlsTest, StandardAndFingerprintedClients) {
  TLSConfig cfg;
  // The expected strings for the browser recipes end in a newline, which pins the end of the list
  // as well: chrome120 would fail if further groups followed secp384r1. For the standard client
  // the presence of x448 is enough to tell it apart.
  cfg.Host = "peer.test";
  // s_server lists the groups the hello offered: OpenSSL's own (with
  // X448), or the recipe's.
  const std::pair<std::string, std::string> cases[] = {
      {"", "x448"},
      {"none", "x448"},
      // X25519MLKEM768 first.
      {"firefox", "Supported groups: <NULL>:x25519:secp256r1:secp384r1:secp521r1:ffdhe2048:ffdhe3072\n"},
      {"chrome120", "Supported groups: <NULL>:x25519:secp256r1:secp384r1\n"},
      {"chrome", "<NULL>:<NULL>:x25519:secp256r1:secp384r1\n"},  // GREASE, X25519MLKEM768
  };
  for (const auto& [fp, groups] : cases) {
    cfg.ClientFingerprint = fp;
    auto page = Fetch(cfg);
    ASSERT_TRUE(page) << fp << ": " << page.error().text();
    EXPECT_TRUE(page->starts_with("HTTP/1.0 200 ok")) << fp;
    EXPECT_NE(page->find(groups), std::string::npos) << fp << "\n" << *page;
    // The reverse check: x448 anywhere on the page would mean that OpenSSL's default groups were
    // offered in place of the recipe's.
    if (!fp.empty() && fp != "none") {
      EXPECT_EQ(page->find("x448"), std::string::npos) << fp;
    }
  }
  // The fingerprinted client verifies like the standard one.
  cfg.ClientFingerprint = "firefox";
  // The server's certificate does not cover this name, so verification must fail with the name in
  // the message. Turning verification off below makes the same dial succeed.
  cfg.Host = "other.test";
  auto wrong = Fetch(cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  cfg.SkipCertVerify = true;
  EXPECT_TRUE(Fetch(cfg));
}

TEST_F(StreamTlsTest, RealityRefusalsAndPinsFirst) {
  TLSConfig cfg;
  cfg.Host = "peer.test";
  // An empty record will do, since these cases are refused on the mere presence of REALITY
  // settings before their contents are used.
  cfg.Reality = std::make_shared<tls::RealityConfig>();
  kalvento::testing::LogCapture logs;
  // "Chrome" is here because the lookup is case-sensitive: it counts as no fingerprint and leaves
  // the one warning checked after the loop.
  for (std::string fp : {"", "none", "Chrome"}) {
    cfg.ClientFingerprint = fp;
    // Starts at -1, so that the 0 expected below proves that the count was really taken and
    // nothing was sent.
    std::int64_t written = -1;
    auto r = Fetch(cfg, &written);
    ASSERT_FALSE(r) << fp;
    EXPECT_TRUE(r.error().is(kRealityNeedsFingerprint)) << fp << ": " << r.error().text();
    EXPECT_EQ(written, 0) << fp;
  }
  EXPECT_EQ(logs.Count("wrong clientFingerprint:Chrome", log::LogLevel::Warning), 1);
  // A pin that is a browser name fails before anything else.
  cfg.ClientFingerprint = "chrome120";
  // The pin is checked while the standard settings are built, the first step of StreamTLSConn, so
  // this error appears although the fingerprint is valid and REALITY is set.
  cfg.FingerPrint = "chrome";
  auto pin = Fetch(cfg);
  ASSERT_FALSE(pin);
  EXPECT_NE(pin.error().text().find("client-fingerprint"), std::string::npos) << pin.error().text();
}

// A browser's hello offers the ALPN the transport needs, even to a server
// that prefers another protocol or a recipe without ALPN (randomized).
TEST_F(StreamTlsTest, BrowserHelloOffersTheTransportsALPN) {
  std::uint16_t port = 0;
  std::string err;
  // The fixture's server is started without ALPN, so this test runs its own. It lists http/1.1
  // first, so h2 can only come out when the hello leaves http/1.1 out.
  auto alpn_peer = kalvento::testing::StartOpensslServer(
      {"-www", "-cert", pki_->leaf, "-key", pki_->leaf_key, "-cert_chain", pki_->inter, "-alpn", "http/1.1,h2"}, &port,
      &err);
  ASSERT_TRUE(alpn_peer) << err;
  for (const char* fingerprint : {"chrome", "firefox", "safari", "randomized"}) {
    for (const char* want : {"h2", "http/1.1"}) {
      SCOPED_TRACE(std::string(fingerprint) + " for " + want);
      TLSConfig cfg;
      cfg.Host = "peer.test";
      cfg.ClientFingerprint = fingerprint;
      cfg.NextProtos = {want};
      cfg.TransportALPN = {want};
      auto got = tls::testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (!raw) co_return Fail(raw.error());
        auto conn = co_await StreamTLSConn(nullptr, *raw, cfg);
        if (!conn) co_return Fail(conn.error());
        // The layer returns the general connection type, and the negotiated protocol is known only
        // to the TLS one. The fallback text makes a failed cast readable in the test's output.
        auto t = std::dynamic_pointer_cast<tls::Conn>(*conn);
        std::string proto = t ? t->State().NegotiatedProtocol : "not TLS";
        (void)(*conn)->Close();
        co_return proto;
      });
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
  alpn_peer->Stop();
}

// reality-opts with a client fingerprint dial REALITY: our test server
// proves its key and echoes; a short ID it does not know is forwarded to
// s_server, whose chain the system's roots do not trust, so the handshake
// fails there.
TEST_F(StreamTlsTest, RealityWithAFingerprintDialsReality) {
  // Any fixed key will do here: the server gets the private key and the client the public key
  // computed from it, so the two always match.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  kalvento::testing::RealityServerConfig sc;
  sc.PrivateKey = key;
  sc.ShortIDs = {{0xab, 0xcd, 0, 0, 0, 0, 0, 0}};
  // Connections that the REALITY server does not accept are forwarded to the fixture's s_server.
  sc.Dest = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  auto server = kalvento::testing::RealityServer::Start(ex_, sc);
  ASSERT_TRUE(server);
  auto reality = std::make_shared<tls::RealityConfig>();
  reality->PublicKey = kalvento::testing::RealityServer::PublicKey(key);
  reality->ShortID = sc.ShortIDs[0];
  TLSConfig cfg;
  cfg.Host = "reality.test";
  cfg.ClientFingerprint = "chrome";
  // The record shares this object and does not copy it, so the later change to the short ID
  // reaches the next dial without touching cfg.
  cfg.Reality = reality;
  // Dials anew on each call and returns what the server echoes, so the two calls below are
  // independent handshakes.
  auto echo = [&]() {
    return tls::testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server->port());
      auto raw = co_await net::DialTcp(ex, to);
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await StreamTLSConn(nullptr, *raw, cfg);
      if (!conn) co_return Fail(conn.error());
      auto w = co_await (*conn)->Write(tls::testing::Bytes("through reality"));
      if (w.err) co_return Fail(w.err);
      std::vector<std::uint8_t> buf(64);
      auto r = co_await (*conn)->Read(buf);
      (void)(*conn)->Close();
      if (r.err) co_return Fail(r.err);
      co_return std::string(buf.begin(), buf.begin() + static_cast<long>(r.n));
    });
  };
  auto good = echo();
  ASSERT_TRUE(good) << good.error().text() << " (server: " << server->last_reason() << ")";
  EXPECT_EQ(*good, "through reality");
  // The server's counter shows that it took the connection itself; the echoed text alone would not
  // name the path taken.
  EXPECT_EQ(server->accepted(), 1);
  // The short ID now begins ab 00 where the server knows ab cd, so the client's proof no longer
  // matches a listed ID.
  reality->ShortID[1] = 0;
  auto other = echo();
  ASSERT_FALSE(other);
  // The client meets the chain of s_server instead of REALITY's proof. The counter and the reason
  // checked below confirm that it was forwarded for the short ID and not for another cause.
  EXPECT_NE(other.error().text().find("failed to verify certificate"), std::string::npos) << other.error().text();
  EXPECT_EQ(server->forwarded(), 1);
  EXPECT_EQ(server->last_reason(), "unknown short ID");
  server->Close();
}

TEST(Fingerprints, TableRandomPickAndRecipes) {
  EXPECT_FALSE(tls::GetFingerprint(""));
  EXPECT_FALSE(tls::GetFingerprint("none"));
  auto chrome = tls::GetFingerprint("chrome");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->Str(), "Chrome-133");
  EXPECT_EQ(tls::GetFingerprint("chrome_pq_psk")->Version, "115_PQ_PSK");
  auto r1 = tls::GetFingerprint("random");
  auto r2 = tls::GetFingerprint("random");
  ASSERT_TRUE(r1 && r2);
  // Which browser "random" gives is not fixed, but repeated calls must agree. The test therefore
  // compares two picks and checks that the client is one of four.
  EXPECT_EQ(*r1, *r2);
  EXPECT_TRUE(r1->Client == "Chrome" || r1->Client == "Safari" || r1->Client == "iOS" || r1->Client == "Firefox");
  // The same holds for "randomized": its seed stays the same from call to call, so the hello does
  // not change its shape between connections.
  EXPECT_EQ(tls::GetFingerprint("randomized")->Seed, tls::GetFingerprint("randomized")->Seed);

  // Chrome's extensions move between connections, GREASE first and last.
  tls::Config cfg;
  cfg.ServerName = "peer.test";
  auto a = tls::FingerprintHello(*tls::GetFingerprint("chrome120"), cfg);
  ASSERT_TRUE(a);
  EXPECT_TRUE(platform::tls::IsGrease(a->extensions.front().type));
  EXPECT_TRUE(platform::tls::IsGrease(a->extensions.back().type));
  EXPECT_TRUE(platform::tls::IsGrease(a->cipher_suites.front()));
  bool moved = false;
  // A single shuffle could repeat the first order by chance, so up to eight more hellos are tried
  // and one difference is enough.
  for (int i = 0; i < 8 && !moved; ++i) {
    auto b = tls::FingerprintHello(*tls::GetFingerprint("chrome120"), cfg);
    // Runs from 1 to size - 2, leaving out the GREASE entries that stay at both ends. With 10
    // extensions it compares indexes 1 to 8.
    for (std::size_t k = 1; k + 1 < a->extensions.size(); ++k) moved = moved || a->extensions[k].type != b->extensions[k].type;
  }
  EXPECT_TRUE(moved);
  // No SNI for an address.
  cfg.ServerName = "127.0.0.1";
  EXPECT_FALSE(tls::FingerprintHello(*tls::GetFingerprint("firefox"), cfg)->Find(platform::tls::ext::kServerName));
}

// ech-opts reach the handshake: the list goes into the settings and both
// the standard and a fingerprinted client send the real name only inside.
TEST(StreamTlsEch, FixedListReachesTheInnerHello) {
  namespace pt = platform::tls;
  pt::testing::EchServerIdentity identity;
  const auto key = pt::testing::MakeEchKey(9, "public.example");
  std::string list;
  // An ECH config list starts with its length in two big-endian bytes: a config of 70 bytes is
  // preceded by 0x00 0x46.
  list.push_back(static_cast<char>(key.config.size() >> 8));
  list.push_back(static_cast<char>(key.config.size()));
  list.append(key.config.begin(), key.config.end());
  IoPool pool(1);
  for (const char* fp : {"", "chrome"}) {
    pt::testing::EchTestServer server;
    server.identity = &identity;
    server.keys = {key};
    pt::testing::LoopbackEchServer peer({&server});
    auto ech = std::make_shared<tls::ECHConfig>();
    // The list is captured by value in a lambda that ech keeps. A coroutine lambda reads its
    // captures from the lambda object, so that object has to outlive the running task.
    ech->GetEncryptedClientHelloConfigList = [list](Context::Ptr, std::string) -> Task<Result<std::string>> {
      co_return list;
    };
    TLSConfig cfg;
    cfg.Host = "secret.example";
    // Verification is off because this test, unlike the fixture's, installs no root. What it
    // checks is which name travels where.
    cfg.SkipCertVerify = true;
    cfg.ClientFingerprint = fp;
    cfg.ECH = ech;
    auto accepted = tls::testing::RunOn(pool.at(0), [&]() -> Task<Result<bool>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await StreamTLSConn(nullptr, *raw, cfg);
      if (!conn) co_return Fail(conn.error());
      auto* t = dynamic_cast<tls::Conn*>(conn->get());
      const bool ok = t && t->State().ECHAccepted;
      (void)(*conn)->Close();
      co_return ok;
    });
    ASSERT_TRUE(accepted) << fp << ": " << accepted.error().text();
    EXPECT_TRUE(*accepted) << fp;
    // The server records both names: the inner one is the real host, and the outer one is the
    // public name from the config, which is all that is readable on the wire.
    EXPECT_EQ(server.inner_sni, "secret.example") << fp;
    EXPECT_EQ(server.outer_sni, "public.example") << fp;
  }
  // A list that cannot be had fails the attempt before any byte is sent.
  auto missing = std::make_shared<tls::ECHConfig>();
  missing->GetEncryptedClientHelloConfigList = [](Context::Ptr, std::string) -> Task<Result<std::string>> {
    co_return Fail(Error::New("no ECH config found in DNS records"));
  };
  TLSConfig cfg;
  cfg.Host = "secret.example";
  cfg.SkipCertVerify = true;
  // No fingerprint is set, so this takes the standard client's path, where resolving the list
  // comes before the handshake.
  cfg.ECH = missing;
  auto err = tls::testing::RunOn(pool.at(0), [&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    pt::testing::EchTestServer server;
    // Created without any server to answer, since this attempt needs only a port that accepts the
    // TCP connection.
    pt::testing::LoopbackEchServer peer({});
    auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    if (!raw) co_return raw.error();
    auto conn = co_await StreamTLSConn(nullptr, *raw, cfg);
    (void)(*raw)->Close();
    co_return conn ? Error{} : conn.error();
  });
  // The callback's own message must survive behind the prefix, so that a user can see why the list
  // was not available.
  EXPECT_EQ(err.text(), "resolve ECH config error: no ECH config found in DNS records");
}

}  // namespace
}  // namespace drovane::transport::vmess
