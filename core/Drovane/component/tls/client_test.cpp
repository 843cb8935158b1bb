#include "component/tls/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/net/socket.h"
#include "common/net/testutil.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/testutil.h"
#include "component/tls/testutil.h"
#include "testing/peer.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
using ca::testing::Pki;
using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::Peer;
using kalvento::testing::Proto;
using testing::Bytes;
using testing::ReadAll;
using testing::RunOn;
using testing::EchoAcrossCancelledRead;
using testing::StallConn;

class TlsClientTest : public ca::testing::PkiSuite {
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

  // openssl s_server answering "GET /" with its status page; the leaf and
  // the intermediate go out as the chain.
  void StartStatusServer(std::vector<std::string> extra = {}, const std::string& cert = "",
                         const std::string& key = "") {
    std::vector<std::string> options = {"-www"};
    if (cert.empty()) {
      options.insert(options.end(), {"-cert", pki_->leaf, "-key", pki_->leaf_key, "-cert_chain", pki_->inter});
    } else {
      options.insert(options.end(), {"-cert", cert, "-key", key});
    }
    options.insert(options.end(), extra.begin(), extra.end());
    std::string err;
    peer_ = kalvento::testing::StartOpensslServer(options, &port_, &err);
    ASSERT_TRUE(peer_) << err;
  }

  // An echo server over TLS for one connection, in Python's ssl module.
  // (socat's PIPE stalls on large bidirectional transfers: it blocks writing
  // into its own full pipe.)
  void StartEchoServer() {
    REQUIRE_PROGRAMS(kalvento::testing::kPython);
    port_ = kalvento::testing::FreePort(Proto::TCP);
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
    Start({kalvento::testing::kPython, "-c", script, std::to_string(port_), pki_->chain, pki_->leaf_key});
  }

  // A TLS server in Python's ssl module for one connection that, once the
  // handshake is done, runs body with the connection as t. No session
  // tickets, so that only body's records come after the handshake.
  void StartScriptedServer(const std::string& body) {
    REQUIRE_PROGRAMS(kalvento::testing::kPython);
    port_ = kalvento::testing::FreePort(Proto::TCP);
    const std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "ctx.num_tickets = 0\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "s.listen(1)\n"
        "c, _ = s.accept()\n"
        "t = ctx.wrap_socket(c, server_side=True)\n" +
        body;
    Start({kalvento::testing::kPython, "-c", script, std::to_string(port_), pki_->chain, pki_->leaf_key});
  }

  // Waits (up to 10 s) until at least n bytes wait in the socket fd.
  static Task<bool> WaitReceived(int fd, std::size_t n) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000; ++i) {
      int avail = 0;
      if (::ioctl(fd, FIONREAD, &avail) == 0 && static_cast<std::size_t>(avail) >= n) co_return true;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return false;
  }

  void Start(const std::vector<std::string>& argv) {
    std::string err;
    peer_ = Peer::Start(argv, &err);
    ASSERT_TRUE(peer_) << err;
    ASSERT_TRUE(kalvento::testing::WaitPort(peer_->pid(), Proto::TCP, port_)) << peer_->Output();
  }

  Task<Result<std::shared_ptr<net::TcpConn>>> Dial() {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  // Dials the server and runs the client handshake with cfg: the connection
  // (null, with the test failed, when either fails) and the socket's
  // descriptor.
  struct Dialled {
    ConnPtr conn;
    int fd = -1;
  };
  Task<Dialled> Connect(const Config& cfg) {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return Dialled{};
    const int fd = (*raw)->socket().native_handle();
    auto conn = co_await Client(*raw, cfg);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return Dialled{};
    co_return Dialled{*conn, fd};
  }

  // Connects with cfg and fetches the status page; the page or the error.
  Result<std::string> Fetch(const Config& cfg) {
    return RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto raw = co_await Dial();
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await Client(*raw, cfg);
      if (!conn) co_return Fail(conn.error());
      auto w = co_await (*conn)->Write(Bytes("GET / HTTP/1.0\r\n\r\n"));
      if (w.err) co_return Fail(w.err);
      Error err;
      auto page = co_await ReadAll(*conn, &err);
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

TEST_F(TlsClientTest, CustomAuthorityIsTrustedOnlyWhileAdded) {
  ASSERT_NO_FATAL_FAILURE(StartStatusServer());
  auto refused = Fetch(Settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  auto made_while_added = Settings();
  auto page = Fetch(made_while_added);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->starts_with("HTTP/1.0 200 ok")) << *page;

  ca::ResetCertificate();
  auto after = Fetch(Settings());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  // Settings made before the rebuild keep the pool they were given.
  EXPECT_TRUE(Fetch(made_while_added));
}

TEST_F(TlsClientTest, ServerNameIsChecked) {
  ASSERT_NO_FATAL_FAILURE(StartStatusServer());
  ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  auto cfg = Settings();
  cfg.ServerName = "other.test";
  auto wrong = Fetch(cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "tls: failed to verify certificate: x509: certificate is not valid for other.test");
  cfg.ServerName = "127.0.0.1";
  EXPECT_TRUE(Fetch(cfg));
  cfg.ServerName = "peer.test.";
  EXPECT_TRUE(Fetch(cfg));
  cfg.ServerName.clear();
  auto none = Fetch(cfg);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoServerName));
  cfg.InsecureSkipVerify = true;
  EXPECT_TRUE(Fetch(cfg));
}

TEST_F(TlsClientTest, PinnedLeafAndIntermediate) {
  ASSERT_NO_FATAL_FAILURE(StartStatusServer());
  struct Case {
    std::string pin, name, error;
  } cases[] = {
      {pki_->ToolFingerprint(pki_->leaf), "peer.test", ""},
      {ca::CalculateFingerprint(pki_->Der(pki_->leaf)), "anything.example", ""},
      {ca::CalculateFingerprint(pki_->Der(pki_->inter)), "peer.test", ""},
      {ca::CalculateFingerprint(pki_->Der(pki_->inter)), "other.test", "x509: certificate is not valid for other.test"},
      {ca::CalculateFingerprint(pki_->Der(pki_->root)), "peer.test", "certificate fingerprints do not match"},
      {ca::CalculateFingerprint(pki_->Der(pki_->other_leaf)), "peer.test", "certificate fingerprints do not match"},
  };
  for (const auto& c : cases) {
    Option opt;
    opt.Fingerprint = c.pin;
    auto cfg = Settings(opt);
    cfg.ServerName = c.name;
    auto r = Fetch(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(TlsClientTest, ClientCertificateOnRequest) {
  ASSERT_NO_FATAL_FAILURE(StartStatusServer({"-Verify", "1", "-CAfile", pki_->root}));
  ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  // Without one the server refuses (in TLS 1.3 after our side finished).
  EXPECT_FALSE(Fetch(Settings()));
  Option opt;
  opt.Certificate = Pki::Read(pki_->client);
  opt.PrivateKey = Pki::Read(pki_->client_key);
  auto page = Fetch(Settings(opt));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->find("Subject: CN=test client"), std::string::npos) << *page;
  // A failing callback stops the handshake with its error.
  auto cfg = Settings();
  cfg.GetClientCertificate = [](const CertificateRequestInfo&) -> Result<ca::CertificatePtr> {
    return Fail(Error::New("no key for you"));
  };
  auto r = Fetch(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no key for you");
}

TEST_F(TlsClientTest, SelfSignedRandomPairAlpnAndState) {
  auto pair = ca::NewRandomTLSKeyPair(ca::KeyPairTypeRSA);
  ASSERT_TRUE(pair);
  Pki::Write(pki_->dir + "/rnd.pem", pair->Certificate);
  Pki::Write(pki_->dir + "/rnd.key", pair->PrivateKey);
  ASSERT_NO_FATAL_FAILURE(StartStatusServer({"-alpn", "h2,http/1.1"}, pki_->dir + "/rnd.pem", pki_->dir + "/rnd.key"));
  Config cfg;
  cfg.InsecureSkipVerify = true;
  cfg.NextProtos = {"h2", "http/1.1"};
  auto st = RunOn(ex_, [&]() -> Task<Result<ConnectionState>> {
    auto raw = co_await Dial();
    if (!raw) co_return Fail(raw.error());
    net::ConnPtr plain = *raw;
    auto conn = co_await Client(plain, cfg, Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
    if (!conn) co_return Fail(conn.error());
    EXPECT_EQ((*conn)->Upstream(), plain);
    EXPECT_FALSE((*conn)->ReaderReplaceable());
    EXPECT_FALSE((*conn)->WriterReplaceable());
    (void)(*conn)->Close();
    co_return (*conn)->State();
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->HandshakeComplete);
  EXPECT_EQ(st->Version, VersionTLS13);
  EXPECT_EQ(st->NegotiatedProtocol, "h2");
  ASSERT_EQ(st->PeerCertificates.size(), 1u);
  EXPECT_EQ(ca::CalculateFingerprint(st->PeerCertificates[0]), pair->Fingerprint);
  EXPECT_TRUE(st->VerifiedChains.empty());
  EXPECT_FALSE(st->CipherSuite.empty());
  // TLS 1.2 only, by the settings.
  cfg.MaxVersion = VersionTLS12;
  auto v12 = RunOn(ex_, [&]() -> Task<Result<std::uint16_t>> {
    auto raw = co_await Dial();
    if (!raw) co_return Fail(raw.error());
    auto conn = co_await Client(*raw, cfg);
    if (!conn) co_return Fail(conn.error());
    co_return (*conn)->State().Version;
  });
  ASSERT_TRUE(v12) << v12.error().text();
  EXPECT_EQ(*v12, VersionTLS12);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// TLS 1.3 records are opened by our own reader, TLS 1.2 ones by OpenSSL.
TEST_F(TlsClientTest, LargeDataBothWaysAtOnce) {
  const auto data = Pattern(8 << 20);
  for (std::uint16_t version : {VersionTLS13, VersionTLS12}) {
  SCOPED_TRACE(version);
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  cfg.MaxVersion = version;
  auto got = RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto conn = co_await Client(*raw, cfg);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return std::string();
    EXPECT_EQ((*conn)->State().Version, version);
    net::ConnPtr c = *conn;
    auto ex = co_await asio::this_coro::executor;
    // The writer runs beside the reader on the same connection.
    auto writer = [c, &data]() -> Task<void> {
      std::size_t at = 0;
      while (at < data.size()) {
        auto n = std::min<std::size_t>(100000 + at % 7777, data.size() - at);
        auto w = co_await c->Write(Bytes(data).subspan(at, n));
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
    auto back = co_await ReadAll(c, &err);
    EXPECT_TRUE(err.is(kEOF)) << err.text();
    co_return back;
  });
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  }
}

TEST_F(TlsClientTest, WritesDuringASendLeaveTogetherInFullRecords) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  cfg.MaxVersion = VersionTLS13;
  std::string sent;
  auto got = RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto hold = std::make_shared<net::testing::HoldWritesConn>(*raw);
    auto conn = co_await Client(hold, cfg);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return std::string();
    sent = co_await testing::WritesDuringASend(*conn, hold);
    EXPECT_TRUE((*conn)->CloseWrite());
    Error err;
    auto back = co_await ReadAll(*conn, &err);
    EXPECT_TRUE(err.is(kEOF)) << err.text();
    co_return back;
  });
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// Parts leave as one write of their whole would, in the same writes to the
// wire, counted as written, but for where records end: a part of a full
// record or more is sealed from where it lies, records cut where it starts
// and ends, and only the small parts around it share a record. A send in
// flight keeps them waiting behind it as it keeps a write. The peer echoes
// every byte in order.
TEST_F(TlsClientTest, PartsLeaveAsOneWriteOfTheirWhole) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  cfg.MaxVersion = VersionTLS13;
  constexpr std::size_t kRecord = 22;  // a TLS 1.3 record's header, type and tag
  struct Case {
    std::vector<std::size_t> parts;
    // The wire writes when they differ from one write of the whole.
    std::vector<std::size_t> writes;
  };
  const std::vector<Case> cases = {
      // Records of 7, 3 x 16384, 16383 and 8 bytes, where the whole has five.
      {{7, 65535, 7, 1}, {65550 + 6 * kRecord}},
      // 15, 3 x 16384 and 16383: as many records as the whole.
      {{7, 1, 7, 65535}, {}},
      // 3, 16384, 16384 and 3616, where the whole has three.
      {{0, 3, 0, 16384, 20000, 0}, {36387 + 4 * kRecord}},
      {{1, 1, 1}, {}},
      {{40000}, {}},
      // Small parts up to the large one fill whole records anyway.
      {{16380, 8, 16380, 100000}, {}},
      // A small part ahead of large ones of whole records: the flushes end
      // on the large parts' record boundaries, so that each is sealed in
      // whole records (12, 4 x 16384, then 4 x 16384), not cut every
      // 64 KiB of the whole (12, 3 x 16384, 16372, 12, 4 x 16384).
      {{12, 65536, 65536}, {65548 + 5 * kRecord, 65536 + 4 * kRecord}}};
  std::string sent;
  std::shared_ptr<net::testing::HoldWritesConn> hold;
  auto conn = RunOn(ex_, [&]() -> Task<ConnPtr> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return nullptr;
    hold = std::make_shared<net::testing::HoldWritesConn>(*raw);
    auto made = co_await Client(hold, cfg);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) co_return nullptr;
    co_return *made;
  });
  ASSERT_NE(conn, nullptr);
  // Read all along: the echo must not stall the writes.
  auto echoed = Go(ex_, [conn]() -> Task<std::pair<std::string, Error>> {
    Error err;
    auto got = co_await ReadAll(conn, &err);
    co_return std::pair{std::move(got), err};
  }, "reader");
  RunOn(ex_, [&]() -> Task<void> {
    char tag = 'a';
    auto parts_of = [&](const std::vector<std::size_t>& sizes) {
      std::vector<std::string> out;
      for (const auto n : sizes) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(tag + i * 13 + i / 509);
        ++tag;
        out.push_back(std::move(s));
      }
      return out;
    };
    auto spans = [](const std::vector<std::string>& parts) {
      std::vector<std::span<const std::uint8_t>> out;
      for (const auto& p : parts) out.push_back(Bytes(p));
      return out;
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.parts.size());
      const auto parts = parts_of(c.parts);
      std::string whole;
      for (const auto& p : parts) whole += p;
      hold->writes.clear();
      auto w = co_await conn->Write(Bytes(whole));
      EXPECT_FALSE(w.err) << w.err.text();
      const auto as_one = hold->writes;
      hold->writes.clear();
      const auto before = conn->Hooks().BytesWritten();
      auto r = co_await conn->WriteParts(spans(parts));
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, whole.size());
      EXPECT_EQ(hold->writes, c.writes.empty() ? as_one : c.writes);
      if (!c.writes.empty()) {
        EXPECT_NE(c.writes, as_one);
      }
      EXPECT_EQ(conn->Hooks().BytesWritten() - before, static_cast<std::int64_t>(whole.size()));
      sent += whole + whole;
    }
    // Behind a held send the parts wait, and go with it in full records.
    hold->writes.clear();
    hold->Hold();
    const std::string first(1000, 'x');
    const auto parts = parts_of({7, 30000, 7, 5});
    bool held_done = false, parts_done = false;
    spawn(ex_, [&]() -> Task<void> {
      EXPECT_FALSE((co_await conn->Write(Bytes(first))).err);
      held_done = true;
    }, "held write");
    co_await net::testing::Turns([&] { return hold->waiting > 0; });
    spawn(ex_, [&]() -> Task<void> {
      auto r = co_await conn->WriteParts(spans(parts));
      EXPECT_FALSE(r.err);
      parts_done = true;
    }, "parts");
    co_await net::testing::Turns([] { return false; });
    EXPECT_EQ(hold->writes.size(), 1u) << "nothing more went to the wire while it was held";
    hold->Release();
    co_await net::testing::Turns([&] { return held_done && parts_done; });
    EXPECT_TRUE(held_done && parts_done);
    EXPECT_EQ(hold->writes, (std::vector<std::size_t>{1000 + 22, 30019 + 2 * 22}));
    sent += first;
    for (const auto& p : parts) sent += p;
    EXPECT_TRUE(conn->CloseWrite());
  });
  auto [got, err] = Await(echoed);
  EXPECT_TRUE(err.is(kEOF)) << err.text();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// Writers on three threads of their own at once, each write one record's
// worth or less: every write comes back whole and each writer's in order,
// while the reader runs on the connection's thread.
TEST_F(TlsClientTest, WritersOnOtherThreadsEachArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  auto c = RunOn(ex_, [&]() { return Connect(cfg); }).conn;
  ASSERT_NE(c, nullptr);
  auto back = Go(ex_, [c]() -> Task<std::pair<std::string, Error>> {
    Error err;
    auto got = co_await ReadAll(c, &err);
    co_return std::pair{std::move(got), err};
  }, "reader");
  constexpr int kWriters = 6, kRecords = 150;
  constexpr std::size_t kMax = 4000;
  EXPECT_EQ(net::testing::WriteTaggedFromThreads(c, 3, kWriters, kRecords, kMax), 0);
  EXPECT_TRUE(c->CloseWrite());
  auto [got, err] = Await(back);
  EXPECT_TRUE(err.is(kEOF)) << err.text();
  EXPECT_EQ(net::testing::CheckTagged(got, kWriters, kRecords, kMax), "");
}

// openssl s_server takes its lines to send, and "K" (a key update that asks
// for ours) from a FIFO. Its two session tickets come first and are
// dropped; data before and after its key update reads on; our own update
// answers it (the server logs it) and what we write after it is read there.
TEST_F(TlsClientTest, ServerKeyUpdateIsFollowedAndAnswered) {
  REQUIRE_PROGRAMS("sh", "stdbuf");
  const std::string fifo = pki_->dir + "/s_server.in";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: neither this open nor the server's blocks.
  const int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in, 0);
  std::string err;
  peer_ = kalvento::testing::StartOpensslServerAs(
      {"sh", "-c",
       "exec stdbuf -o0 openssl s_server -accept 127.0.0.1:0 -cert " + pki_->leaf + " -key " + pki_->leaf_key +
           " -tls1_3 -msg < " + fifo},
      &port_, &err);
  ASSERT_TRUE(peer_) << err;
  auto say = [in](std::string_view line) { return ::write(in, line.data(), line.size()) == static_cast<ssize_t>(line.size()); };
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  struct Got {
    std::string before, after;
    Error err;
  };
  auto got = RunOn(ex_, [&]() -> Task<Got> {
    Got g;
    auto [c, fd] = co_await Connect(cfg);
    if (!c) co_return g;
    std::vector<std::uint8_t> b(256);
    auto read_line = [&](std::string& into) -> Task<void> {
      while (into.empty() || into.back() != '\n') {
        auto r = co_await c->Read(b);
        if (r.err) {
          g.err = r.err;
          co_return;
        }
        into.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      }
    };
    EXPECT_TRUE(say("before\n"));
    co_await read_line(g.before);
    if (g.err) co_return g;
    // The update on its own, seen arriving before the next line is given.
    EXPECT_TRUE(say("K\n"));
    EXPECT_TRUE(co_await WaitReceived(fd, 1));
    EXPECT_TRUE(say("after\n"));
    co_await read_line(g.after);
    if (g.err) co_return g;
    auto w = co_await c->Write(Bytes("ping from the client\n"));
    EXPECT_FALSE(w.err) << w.err.text();
    co_return g;
  });
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.before, "before\n");
  EXPECT_EQ(got.after, "after\n");
  for (int i = 0; i < 1000 && peer_->Output().find("ping from the client") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto log = peer_->Output();
  EXPECT_NE(log.find("ping from the client"), std::string::npos) << log;
  EXPECT_NE(log.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), std::string::npos) << log;
  ::close(in);
}

TEST_F(TlsClientTest, CancelledReadMidRecordLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartEchoServer());
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  const auto data = Pattern(200000);
  auto got = RunOn(ex_, [&]() -> Task<std::string> {
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return std::string();
    auto stall = std::make_shared<StallConn>(*raw);
    auto conn = co_await Client(stall, cfg);
    EXPECT_TRUE(conn);
    if (!conn) co_return std::string();
    co_return co_await EchoAcrossCancelledRead(*conn, stall, data);
  });
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The records already received come out without waiting, each whole (a
// record's rest stays for the next call), and nothing more once they are
// taken; Read goes on after them.
TEST_F(TlsClientTest, ReadReceivedTakesTheWholeRecordsOnHand) {
  // After "go": twenty records of 100 bytes and one of 5, then the end.
  ASSERT_NO_FATAL_FAILURE(StartScriptedServer(
      "t.recv(2)\n"
      "for i in range(20):\n"
      "    t.send(bytes([65 + i]) * 100)\n"
      "t.send(b'done!')\n"
      "t.unwrap()\n"
      "t.close()\n"));
  if (IsSkipped()) return;
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::string(100, static_cast<char>(65 + i));
  want += "done!";
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  struct Got {
    std::string first, taken, small, rest, after;
    std::size_t empty = 99;
    Error end;
  };
  auto got = RunOn(ex_, [&]() -> Task<Got> {
    Got g;
    auto [conn, fd] = co_await Connect(cfg);
    if (!conn) co_return g;
    (void)co_await conn->Write(Bytes("go"));
    // Every record on our side of the socket: 22 bytes of each are framing.
    EXPECT_TRUE(co_await WaitReceived(fd, want.size() + 21 * 22));
    // As Vision asks: a Read takes one record.
    conn->ReadRecordByRecord();
    std::vector<std::uint8_t> b(4096);
    auto r = co_await conn->Read(b);
    g.first.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    auto small = conn->ReadReceived(std::span(b).first(150));
    if (small) g.small.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*small));
    auto rest = conn->ReadReceived(b);
    if (rest) g.rest.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*rest));
    g.empty = conn->ReadReceived(b).value_or(99);
    Error err;
    g.after = co_await ReadAll(conn, &err);
    g.end = err;
    co_return g;
  });
  EXPECT_EQ(got.first, want.substr(0, 100));  // one record per Read
  EXPECT_EQ(got.small, want.substr(100, 150));
  EXPECT_EQ(got.rest, want.substr(250));
  EXPECT_EQ(got.empty, 0u);
  EXPECT_EQ(got.after, "");
  EXPECT_TRUE(got.end.is(kEOF)) << got.end.text();
}

// Waiting for received records takes no plaintext: what came is still
// there for ReadReceived, a later record is waited for until it is whole,
// and once the peer has ended the wait fails and Read gives the end.
TEST_F(TlsClientTest, AwaitReceivedWaitsForWholeRecordsAndTakesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedServer(
      "import time\n"
      "t.recv(2)\n"
      "t.send(b'a' * 100)\n"
      "time.sleep(0.2)\n"
      "t.send(b'b' * 16384)\n"
      "t.unwrap()\n"
      "t.close()\n"));
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  struct Got {
    bool first_ok = false, second_ok = false;
    std::size_t first = 0, second = 0, none = 99;
    Error wait_end, read_end;
  };
  auto got = RunOn(ex_, [&]() -> Task<Got> {
    Got g;
    auto [conn, fd] = co_await Connect(cfg);
    if (!conn) co_return g;
    (void)co_await conn->Write(Bytes("go"));
    std::vector<std::uint8_t> b(20000);
    g.first_ok = static_cast<bool>(co_await conn->AwaitReceived());
    g.first = conn->ReadReceived(b).value_or(0);
    g.none = conn->ReadReceived(b).value_or(99);
    g.second_ok = static_cast<bool>(co_await conn->AwaitReceived());
    g.second = conn->ReadReceived(b).value_or(0);
    for (int i = 0; i < 3; ++i) {
      auto st = co_await conn->AwaitReceived();
      if (!st) {
        g.wait_end = st.error();
        break;
      }
      (void)conn->ReadReceived(b);
    }
    auto r = co_await conn->Read(b);
    g.read_end = r.err;
    co_return g;
  });
  EXPECT_TRUE(got.first_ok);
  EXPECT_EQ(got.first, 100u);
  EXPECT_EQ(got.none, 0u);
  EXPECT_TRUE(got.second_ok);
  EXPECT_EQ(got.second, 16384u);
  EXPECT_TRUE(got.wait_end.is(kEOF)) << got.wait_end.text();
  EXPECT_TRUE(got.read_end.is(kEOF)) << got.read_end.text();
}

// A record opened apart: its first bytes into the head, the rest into the
// other buffer; a buffer too short for the record's rest, a record read in
// part or the peer's end is refused and nothing is taken; what is given
// back is read first, before the records that follow. A look at a
// record's first bytes takes nothing.
TEST_F(TlsClientTest, ReadReceivedApartTakesARecordsHeadApartAndGivesBack) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedServer(
      "t.recv(2)\n"
      "t.send(b'HEADER1' + b'a' * 100)\n"
      "t.send(b'HEADER2' + b'b' * 16000 + b'c' * 377)\n"
      "t.send(b'd' * 50)\n"
      "t.unwrap()\n"
      "t.close()\n"));
  if (IsSkipped()) return;
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  struct Got {
    std::optional<Conn::Apart> first, short_room, second, part_read, none;
    std::optional<std::size_t> peeked, peek_part_read;
    std::string peek, head1, rest1, head2, rest2, after;
  };
  auto got = RunOn(ex_, [&]() -> Task<Got> {
    Got g;
    auto [conn, fd] = co_await Connect(cfg);
    if (!conn) co_return g;
    (void)fd;
    (void)co_await conn->Write(Bytes("go"));
    std::vector<std::uint8_t> head(7), rest(20000);
    EXPECT_TRUE(co_await conn->AwaitReceived());
    // A look takes nothing.
    g.peeked = conn->PeekReceived(head);
    if (g.peeked) g.peek.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*g.peeked));
    g.first = conn->ReadReceivedApart(head, rest);
    if (g.first) {
      g.head1.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(g.first->head));
      g.rest1.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(g.first->rest));
    }
    EXPECT_TRUE(co_await conn->AwaitReceived());
    g.short_room = conn->ReadReceivedApart(head, std::span(rest).first(16384 - 8));
    g.second = conn->ReadReceivedApart(head, std::span(rest).first(16384 - 7));
    if (g.second) {
      g.head2.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(g.second->head));
      g.rest2.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(g.second->rest));
      // The 'c's were not this layer's.
      conn->GiveBackReceived(std::span(rest).subspan(16000, g.second->rest - 16000));
    }
    g.part_read = conn->ReadReceivedApart(head, rest);
    g.peek_part_read = conn->PeekReceived(head);
    std::vector<std::uint8_t> b(100);
    auto r = co_await conn->Read(b);
    g.after.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    while (auto n = conn->ReadReceived(b)) {
      if (*n == 0) break;
      g.after.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The end is left for the next Read.
    g.none = conn->ReadReceivedApart(head, rest);
    co_return g;
  });
  ASSERT_TRUE(got.peeked);
  EXPECT_EQ(got.peek, "HEADER1");
  EXPECT_FALSE(got.peek_part_read);
  ASSERT_TRUE(got.first);
  EXPECT_EQ(got.head1, "HEADER1");
  EXPECT_EQ(got.rest1, std::string(100, 'a'));
  EXPECT_FALSE(got.short_room);
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.head2, "HEADER2");
  EXPECT_EQ(got.rest2, std::string(16000, 'b') + std::string(377, 'c'));
  EXPECT_FALSE(got.part_read);
  EXPECT_EQ(got.after, std::string(377, 'c') + std::string(50, 'd'));
  EXPECT_FALSE(got.none);
}

// A Read takes every whole record on hand, up to its buffer: many small
// records leave in one chunk (one write for a relay, not one per record).
TEST_F(TlsClientTest, ReadTakesTheWholeRecordsOnHand) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedServer(
      "t.recv(2)\n"
      "for i in range(20):\n"
      "    t.send(bytes([65 + i]) * 100)\n"
      "t.unwrap()\n"
      "t.close()\n"));
  if (IsSkipped()) return;
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::string(100, static_cast<char>(65 + i));
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  auto got = RunOn(ex_, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> reads;
    auto [conn, fd] = co_await Connect(cfg);
    if (!conn) co_return reads;
    (void)co_await conn->Write(Bytes("go"));
    EXPECT_TRUE(co_await WaitReceived(fd, want.size() + 20 * 22));
    // A buffer that ends inside the eighth record, then one for the rest.
    for (std::size_t size : {750u, 4096u}) {
      std::vector<std::uint8_t> b(size);
      auto r = co_await conn->Read(b);
      reads.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    co_return reads;
  });
  EXPECT_EQ(got, (std::vector<std::string>{want.substr(0, 750), want.substr(750)}));
}

// Records already in the socket come in with one read of it as long as
// they fit 64 KiB (a peer that sends each small message in a record of its
// own must not cost a read per record or two), and a record cut at the end
// of that read is finished by the next.
// The records on hand come in with few raw reads: the small input buffer's
// read fills it, the next offers the large one. The large one stays while
// reads bring much; a read that brought little gives it back, and the wait
// for more data offers only the small one.
TEST_F(TlsClientTest, RawReadsTakeTheRecordsOnHandAndWaitOnTheSmallBuffer) {
  // After "go": forty records of 1500 bytes (60880 bytes on the wire); after
  // "tick": one byte; after "more": one of 30000 and one of 10.
  ASSERT_NO_FATAL_FAILURE(StartScriptedServer(
      "t.recv(2)\n"
      "for i in range(40):\n"
      "    t.send(bytes([65 + i % 26]) * 1500)\n"
      "t.recv(4)\n"
      "t.send(b'!')\n"
      "t.recv(4)\n"
      "t.send(b'x' * 16000 + b'y' * 14000)\n"
      "t.send(b'0123456789')\n"
      "t.unwrap()\n"
      "t.close()\n"));
  if (IsSkipped()) return;
  std::string want, more = std::string(16000, 'x') + std::string(14000, 'y') + "0123456789";
  for (int i = 0; i < 40; ++i) want += std::string(1500, static_cast<char>(65 + i % 26));
  auto cfg = Settings();
  cfg.InsecureSkipVerify = true;
  struct Got {
    std::string first, more, after;
    std::string tick;
    std::vector<std::size_t> reads, asked, asked_tick, asked_later;
    Error end;
  };
  auto got = RunOn(ex_, [&]() -> Task<Got> {
    Got g;
    auto raw = co_await Dial();
    EXPECT_TRUE(raw);
    if (!raw) co_return g;
    const int fd = (*raw)->socket().native_handle();
    auto sizes = std::make_shared<net::testing::SizesConn>(*raw);
    auto conn = co_await Client(sizes, cfg);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return g;
    (void)co_await (*conn)->Write(Bytes("go"));
    EXPECT_TRUE(co_await WaitReceived(fd, want.size() + 40 * 22));
    sizes->reads.clear();
    sizes->asked.clear();
    std::vector<std::uint8_t> b(8192);
    while (g.first.size() < want.size()) {
      auto r = co_await (*conn)->Read(b);
      if (r.err) break;
      g.first.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      while (auto n = (*conn)->ReadReceived(b)) {
        if (*n == 0) break;
        g.first.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    g.reads = sizes->reads;
    g.asked = sizes->asked;
    sizes->asked.clear();
    (void)co_await (*conn)->Write(Bytes("tick"));
    auto t = co_await (*conn)->Read(b);
    g.tick.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(t.n));
    g.asked_tick = sizes->asked;
    sizes->asked.clear();
    (void)co_await (*conn)->Write(Bytes("more"));
    // The long record arrives in pieces; Read waits for its end.
    while (g.more.size() < more.size()) {
      auto r = co_await (*conn)->Read(b);
      if (r.err) break;
      g.more.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    g.asked_later = sizes->asked;
    Error err;
    g.after = co_await ReadAll(*conn, &err);
    g.end = err;
    co_return g;
  });
  EXPECT_TRUE(got.first == want) << got.first.size();
  const std::size_t wire = want.size() + 40 * 22, small = 16 * 1024, large = 256 * 1024;
  EXPECT_EQ(got.reads, (std::vector<std::size_t>{small, wire - small}));
  // The start of the record cut by the first read moves to the front of
  // the large buffer.
  const std::size_t record = 1500 + 22;
  EXPECT_EQ(got.asked, (std::vector<std::size_t>{small, large - small % record}));
  EXPECT_EQ(got.tick, "!");
  EXPECT_EQ(got.asked_tick, (std::vector<std::size_t>{large}));
  ASSERT_FALSE(got.asked_later.empty());
  EXPECT_EQ(got.asked_later[0], small);
  EXPECT_TRUE(got.more == more) << got.more.size();
  EXPECT_EQ(got.after, "");
  EXPECT_TRUE(got.end.is(kEOF)) << got.end.text();
}

TEST_F(TlsClientTest, HandshakeEndsWithItsContext) {
  // A server that accepts and never answers.
  auto r = RunOn(ex_, [&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l);
    auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(raw);
    auto accepted = co_await (*l)->Accept();
    EXPECT_TRUE(accepted);
    Config cfg;
    cfg.InsecureSkipVerify = true;
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto conn = co_await Client(*raw, cfg, ctx);
    EXPECT_FALSE(conn);
    // The raw connection is closed on failure.
    std::uint8_t b[1];
    auto rr = co_await (*raw)->Read(b);
    EXPECT_TRUE(rr.err.is(kClosed)) << rr.err.text();
    co_return conn ? Error{} : conn.error();
  });
  EXPECT_TRUE(r.is(kDeadlineExceeded)) << r.text();
}

}  // namespace
}  // namespace drovane::tls
