// Our own TLS 1.3 engine behind the connection interface, against openssl
// s_server, verified with the same settings as the OpenSSL client.

#include "component/tls/own_client.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/buf/buf.h"
#include "common/net/socket.h"
#include "common/net/testutil.h"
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
using testing::EchoAcrossCancelledRead;
using testing::StallConn;

// Byte i is (i * 131 + i / 977) mod 256, so bytes 0, 1 and 2 are 0, 131 and 6. The product alone
// would repeat every 256 bytes; the i / 977 term shifts it slowly, so byte 1024 is 1 and byte
// 16384 is 16 where both would otherwise be 0. Data lost, repeated or swapped in blocks of such
// sizes then shows up in a plain comparison.
std::string own_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Each test starts one server process as peer_, which sets port_, and then connects to that port
// from coroutines run on ex_. The single I/O thread serves the client side of the whole test.
class OwnClientTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    REQUIRE_PROGRAMS("openssl");
    // Certificates added with ca::AddCertificate outlive a test, so they are reset before and
    // after each one. Otherwise a root added by one test would make the unknown authority case of
    // another pass verification.
    ca::ResetCertificate();
  }
  void TearDown() override {
    // peer_ is null when the test was skipped or failed before a server started.
    if (peer_) peer_->Stop();
    ca::ResetCertificate();
  }

  void StartServer(std::vector<std::string> extra = {}) {
    // With -www, s_server answers a GET with a status page about the connection. -cert_chain makes
    // it send the intermediate after the leaf, which is why a client sees two certificates.
    std::vector<std::string> options = {"-www", "-tls1_3", "-cert", pki_->leaf, "-key", pki_->leaf_key,
                                        "-cert_chain", pki_->inter};
    options.insert(options.end(), extra.begin(), extra.end());
    std::string err;
    peer_ = kalvento::testing::StartOpensslServer(options, &port_, &err);
    // A fatal assertion in a helper returns from the helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(peer_) << err;
  }

  // An echo server over TLS for one connection, in Python's ssl module.
  void StartEchoServer() {
    // A skip here also leaves just this helper. Tests must check IsSkipped() after the call, or
    // they would dial a server that was never started.
    REQUIRE_PROGRAMS(kalvento::testing::kPython);
    port_ = kalvento::testing::FreePort(Proto::TCP);
    // The arguments are the port, the certificate chain and its key. An empty recv means the
    // client has sent its close_notify; t.unwrap() then sends the server's own, and that is what
    // lets the client's ReadAll end with kEOF.
    const std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "s.listen(1)\n"
        "c, _ = s.accept()\n"
        "t = ctx.wrap_socket(c, server_side=True)\n"
        "while True:\n"
        "    d = t.recv(65536)\n"
        "    if not d:\n"
        "        break\n"
        "    t.sendall(d)\n"
        "t.unwrap()\n"
        "t.close()\n";
    std::string err;
    peer_ = Peer::Start({kalvento::testing::kPython, "-c", script, std::to_string(port_), pki_->chain, pki_->leaf_key},
                        &err);
    ASSERT_TRUE(peer_) << err;
    // Start returns once the process runs, which can be before Python reaches listen(), so dialing
    // straight away could be refused.
    ASSERT_TRUE(kalvento::testing::WaitPort(peer_->pid(), Proto::TCP, port_)) << peer_->Output();
  }

  Task<Result<std::shared_ptr<net::TcpConn>>> Dial() {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  // GET / through our engine with hello (the standard one when empty).
  Result<std::string> Fetch(const Config& cfg, std::optional<platform::tls::ClientHello> hello = std::nullopt,
                            ConnectionState* state = nullptr) {
    // The lambda may capture by reference because RunOn hands back the coroutine's result, so the
    // arguments outlive it.
    return testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      if (!raw) co_return Fail(raw.error());
      auto h = hello ? *hello : StandardHello(cfg);
      auto conn = co_await OwnClient(*raw, cfg, std::move(h));
      if (!conn) co_return Fail(conn.error());
      // Taken as soon as the handshake succeeds; when the dial or the handshake fails, *state
      // keeps its old contents.
      if (state) *state = (*conn)->State();
      // An HTTP/1.0 request has no keep-alive, so the server closes after the page. The end of the
      // page is therefore a proper EOF, and any other error is returned as a failure instead of a
      // short page.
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
    // A copy, so that a test can change the name, clock or callbacks without touching the object
    // GetTLSConfig returned. peer.test is a name the test leaf is valid for.
    Config out = **cfg;
    out.ServerName = "peer.test";
    return out;
  }

  IoPool pool_{1};
  Executor ex_ = pool_.at(0);
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
};

// One server, and settings that change one thing at a time: no trusted root, the root added, a
// wrong name, a hello without SNI, a late clock and no name at all.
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
  // The leaf and the intermediate as the server sent them. The root is not among them; it comes
  // from the trust store and completes the one verified chain.
  EXPECT_EQ(st.PeerCertificates.size(), 2u);
  EXPECT_EQ(st.VerifiedChains.size(), 1u);

  auto cfg = Settings();
  cfg.ServerName = "other.test";
  auto wrong = Fetch(cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  // A hello without SNI still verifies the configured name.
  auto no_sni = platform::tls::DefaultClientHello("", {});
  // cfg still names other.test while the hello names nothing, so the error can only come from the
  // name in cfg.
  auto again = Fetch(cfg, no_sni);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  cfg.ServerName = "peer.test";
  // The same hello without SNI passes once the name is right, which shows that the missing SNI was
  // not the cause of the failure above.
  EXPECT_TRUE(Fetch(cfg, no_sni));
  // A clock past the chain's end.
  auto later = Settings();
  // 30 years ahead, far enough to pass the end of the test chain. The root is trusted and the name
  // matches, so expiry is the one thing left to fail.
  later.Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 30); };
  auto expired = Fetch(later);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "tls: failed to verify certificate: x509: certificate has expired");
  // An empty name is an error of its own and does not mean that the name check is skipped.
  cfg.ServerName.clear();
  EXPECT_TRUE(Fetch(cfg).error().is(kNoServerName));
}

TEST_F(OwnClientTest, PinnedLeafReplacesTheChain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Option opt;
  opt.Fingerprint = ca::CalculateFingerprint(pki_->Der(pki_->leaf));
  auto cfg = Settings(opt);
  // Neither the root nor this name would pass ordinary verification here: no certificate was added
  // and the leaf is for peer.test. Success rests on the pin alone.
  cfg.ServerName = "anything.example";
  auto ok = Fetch(cfg);
  EXPECT_TRUE(ok) << ok.error().text();
  // The pin of another leaf from the same PKI. The error is about the fingerprint and not about
  // the unknown root, so a failed pin does not fall back to checking the chain.
  opt.Fingerprint = ca::CalculateFingerprint(pki_->Der(pki_->other_leaf));
  auto bad = Fetch(Settings(opt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "certificate fingerprints do not match");
}

TEST_F(OwnClientTest, ClientCertificateAndAlpn) {
  // -Verify makes the client certificate mandatory, and -alpn h2 leaves one protocol in common
  // with the two the client offers.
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
  // The status page shows the subject of the client's certificate, so this line proves that the
  // server received it, not merely that the client had one configured.
  EXPECT_NE(page->find("Subject: CN=test client"), std::string::npos) << *page;
  EXPECT_EQ(st.NegotiatedProtocol, "h2");

  auto failing = Settings();
  // The root is still trusted, so the server passes verification and the handshake gets as far as
  // asking for a client certificate. The callback's error must come back with its text unchanged.
  failing.GetClientCertificate = [](const CertificateRequestInfo&) -> Result<ca::CertificatePtr> {
    return Fail(Error::New("no key for you"));
  };
  auto r = Fetch(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no key for you");
}

TEST_F(OwnClientTest, LargeDataBothWaysAtOnceAndCloseWrite) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  const auto data = own_pattern(8 << 20);
  auto got = testing::RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto conn = co_await OwnClient(*raw, cfg, StandardHello(cfg));
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return std::string();
    net::ConnPtr c = *conn;
    auto ex = co_await asio::this_coro::executor;
    // The writer runs beside the reader because the server echoes while it receives. If all 8 MiB
    // were written first, the echo would fill the socket buffers, the server would block in
    // sendall, and both sides would wait for each other. c is held by value; data is a reference
    // that outlives the coroutine.
    auto writer = [c, &data]() -> Task<void> {
      std::size_t at = 0;
      while (at < data.size()) {
        // Uneven sizes keep writes from lining up with records: the first is 100000 bytes, the
        // second 100000 + 100000 % 7777 = 106676. Each is larger than the 16384 bytes a TLS record
        // can hold, so each must be split.
        auto n = std::min<std::size_t>(100000 + at % 7777, data.size() - at);
        auto w = co_await c->Write(testing::Bytes(data).subspan(at, n));
        EXPECT_FALSE(w.err) << w.err.text();
        EXPECT_EQ(w.n, n);
        if (w.err) co_return;
        at += n;
      }
      // close_notify: the echo server ends its side in turn.
      EXPECT_TRUE(c->CloseWrite());
    };
    spawn(ex, writer, "writer");
    Error err;
    auto back = co_await testing::ReadAll(c, &err);
    EXPECT_TRUE(err.is(kEOF)) << err.text();
    co_return back;
  });
  // Sizes are compared first so that a short echo fails with two numbers; the content check uses
  // EXPECT_TRUE so that a mismatch does not print megabytes.
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(OwnClientTest, BufferWithRoomIsOneRecordInOneWrite) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  const auto data = own_pattern(12000);
  auto got = testing::RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto counting = std::make_shared<net::testing::SizesConn>(*raw);
    auto conn = co_await OwnClient(counting, cfg, StandardHello(cfg));
    EXPECT_TRUE(conn);
    if (!conn) co_return std::string();
    net::ConnPtr c = *conn;
    // The handshake's own writes are dropped, leaving the sizes of the data writes alone.
    counting->writes.clear();
    struct Piece {
      std::size_t front, len;
    } pieces[] = {{5, 4000}, {64, 6000}, {0, 0}};  // the last: no room, through Write
    std::size_t at = 0;
    for (const auto& p : pieces) {
      // A zero len means the rest of the data: 12000 - 4000 - 6000 = 2000 bytes for the last
      // piece.
      const std::size_t len = p.len ? p.len : data.size() - at;
      auto b = buf::Buffer::New(p.front + len + 64);
      // Leaves p.front free bytes before the payload. A record header needs 5, so the first piece
      // has exactly enough, the second has more and the last has none. The 64 spare bytes at the
      // end cover the content type and tag, 17 bytes together.
      b.Resize(p.front, 0);
      EXPECT_TRUE(b.Write(testing::Bytes(data).subspan(at, len)));
      at += len;
      auto st = co_await c->WriteBuffer(std::move(b));
      EXPECT_TRUE(st) << st.error().text();
    }
    // Records: 5 + n + 1 + 16 bytes, one write each.
    EXPECT_EQ(counting->writes.size(), 3u);
    // Guards the indexing when the count above was wrong. A payload of 4000 bytes must leave as a
    // single write of 4022.
    if (counting->writes.size() >= 2) {
      EXPECT_EQ(counting->writes[0], 4000u + 22);
      EXPECT_EQ(counting->writes[1], 6000u + 22);
    }
    EXPECT_TRUE(c->CloseWrite());
    Error err;
    auto back = co_await testing::ReadAll(c, &err);
    EXPECT_TRUE(err.is(kEOF)) << err.text();
    co_return back;
  });
  EXPECT_TRUE(got == data) << got.size();
}

TEST_F(OwnClientTest, CancelledReadMidRecordLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  const auto data = own_pattern(200000);
  auto got = testing::RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    // The wrapper sits between the engine and the socket, so it acts on encrypted bytes. 200000
    // bytes need at least 13 records, which leaves many for the reads that follow the cancelled
    // one.
    auto stall = std::make_shared<StallConn>(*raw);
    auto conn = co_await OwnClient(stall, cfg, StandardHello(cfg));
    EXPECT_TRUE(conn);
    if (!conn) co_return std::string();
    co_return co_await EchoAcrossCancelledRead(*conn, stall, data);
  });
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}


TEST_F(OwnClientTest, WritesDuringASendLeaveTogetherInFullRecords) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  // Filled by the coroutine but declared outside it, because the comparison with the echo happens
  // after RunOn has returned.
  std::string sent;
  auto got = testing::RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto hold = std::make_shared<net::testing::HoldWritesConn>(*raw);
    auto conn = co_await OwnClient(hold, cfg, StandardHello(cfg));
    EXPECT_TRUE(conn);
    if (!conn) co_return std::string();
    sent = co_await testing::WritesDuringASend(*conn, hold);
    // Closing after the helper has finished its writes tells the echo server to end its side;
    // without it ReadAll would never see EOF.
    EXPECT_TRUE((*conn)->CloseWrite());
    Error err;
    auto back = co_await testing::ReadAll(*conn, &err);
    EXPECT_TRUE(err.is(kEOF)) << err.text();
    co_return back;
  });
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace drovane::tls
