// The REALITY client against our test server (testing/reality_server.h),
// which forwards every client it cannot authenticate to a local nginx with
// a certificate for peer.test from the test root: a good client exchanges
// data; a wrong key, short ID or clock is forwarded, told "REALITY
// authentication failed", and browses nginx once over HTTP/2; a server
// that proves nothing and does not verify fails the handshake; a fallback
// that never gets an answer ends at its bound.

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/testutil.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "component/tls/testutil.h"
#include "testing/peer.h"
#include "testing/reality_server.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ca::testing::Pki;
using kalvento::testing::Peer;
using kalvento::testing::Proto;
using kalvento::testing::RealityServer;
using kalvento::testing::RealityServerConfig;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 8> kShortID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The bytes 0x60 to 0x7f. A fixed key lets StartServer and Good() derive matching halves without
// passing anything between them.
std::array<std::uint8_t, 32> server_private() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x60 + i);
  return k;
}

// The REALITY server runs on the pool's first thread and the client on its second, with nginx as a
// separate process behind them. A test starts nginx first, then the server, then dials. The end of
// a fallback browse, which happens in the background after Dial has returned, is reported through
// done_future_.
class RealityPeerTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    // The process ID in the name keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("reality-peer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // When nginx is started as root, its workers run as another user, who needs to read and enter
    // this directory.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The test root reaches the client through RealityDialOptions::Roots, not through the
    // process-wide store.
    roots_ = ca::CertPool::New();
    ASSERT_TRUE(roots_->AppendCertsFromPEM(Pki::Read(pki_->root)));
  }
  void TearDown() override {
    // The REALITY server forwards to nginx, so it is closed first. Either pointer is null when a
    // test was skipped early.
    if (server_) server_->Close();
    if (nginx_) nginx_->Stop();
    std::error_code ec;
    // The error_code overload does not throw, so leftover files cannot make the teardown fail.
    fs::remove_all(dir_, ec);
  }

  // nginx with TLS and HTTP/2 for peer.test; with a silent port it proxies
  // every request there, so that no answer ever comes.
  void StartNginx(std::uint16_t silent = 0) {
    nginx_port_ = kalvento::testing::FreePort(Proto::TCP);
    const std::string d = dir_.string();
    // The one-hour read timeout keeps nginx from answering with a gateway error of its own before
    // the client's bound has passed.
    const std::string answer =
        silent ? "proxy_pass http://127.0.0.1:" + std::to_string(silent) + "; proxy_read_timeout 1h;"
               : "return 200 \"fallback page\\n\";";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. The temporary paths point into dir_ so that nginx needs no system
    // directories, and daemon off keeps it the process that peer_-style handling can stop.
    std::ofstream(dir_ / "nginx.conf") << "worker_processes 1; daemon off; pid " << d << "/nginx.pid; error_log " << d
                                       << "/error.log;\n"
                                       << "events { worker_connections 64; }\n"
                                       << "http { client_body_temp_path " << d << "; proxy_temp_path " << d << ";\n"
                                       << "  fastcgi_temp_path " << d << "; uwsgi_temp_path " << d
                                       << "; scgi_temp_path " << d << ";\n"
                                       << "  log_format fb '$server_protocol|$request|$http_user_agent|$http_cookie';\n"
                                       << "  access_log " << d << "/access.log fb;\n"
                                       << "  server { listen 127.0.0.1:" << nginx_port_
                                       << " ssl http2; ssl_protocols TLSv1.3;\n"
                                       << "    ssl_certificate " << pki_->chain << "; ssl_certificate_key "
                                       << pki_->leaf_key << ";\n"
                                       << "    location / { " << answer << " } } }\n";
    std::string err;
    nginx_ = Peer::Start({"nginx", "-c", (dir_ / "nginx.conf").string()}, &err);
    ASSERT_TRUE(nginx_) << err;
    ASSERT_TRUE(kalvento::testing::WaitPort(nginx_->pid(), Proto::TCP, nginx_port_)) << nginx_->Output();
  }

  void StartServer(bool bad_proof = false) {
    RealityServerConfig sc;
    sc.PrivateKey = server_private();
    sc.ShortIDs = {kShortID};
    sc.ServerName = "peer.test";
    // Uses nginx_port_, so StartNginx must have run; until then the port is 0.
    sc.Dest = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), nginx_port_);
    sc.BadProof = bad_proof;
    server_ = RealityServer::Start(pool_.at(0), sc);
    ASSERT_TRUE(server_);
  }

  static RealityConfig Good(bool pq = false) {
    RealityConfig c;
    c.PublicKey = RealityServer::PublicKey(server_private());
    c.ShortID = kShortID;
    c.SupportX25519MLKEM768 = pq;
    return c;
  }

  // Options with short fallback times; FallbackDone fulfils done_.
  RealityDialOptions Options(std::chrono::milliseconds pause = 50ms, std::chrono::milliseconds bound = 10s) {
    RealityDialOptions o;
    o.Roots = roots_;
    o.FallbackPause = pause;
    o.FallbackJitter = 5ms;
    o.FallbackBound = bound;
    // The callback holds its own reference to the promise, so it stays valid when a test replaces
    // done_ for its next case. A promise can be fulfilled once, so each browse needs a new one.
    auto done = done_;
    o.FallbackDone = [done](Error e) { done->set_value(e); };
    return o;
  }

  // Through the REALITY server, or to port when given.
  Result<ConnPtr> Dial(const RealityConfig& cfg, RealityDialOptions opt, const char* fingerprint = "chrome",
                       std::uint16_t port = 0) {
    // Port 0 stands for the REALITY server; a real port lets a test dial nginx directly.
    if (port == 0) port = server_->port();
    return testing::RunOn(pool_.at(1), [&]() -> Task<Result<ConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      if (!raw) co_return Fail(raw.error());
      auto op = GetRealityConn(nullptr, *raw, *GetFingerprint(fingerprint), "peer.test", cfg, std::move(opt));
      co_return co_await std::move(op);
    });
  }

  std::string AccessLog() {
    // A log that does not exist yet reads as an empty string, so callers can poll.
    std::ifstream in(dir_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and so destroyed last, after the server that runs on it.
  IoPool pool_{2};
  std::shared_ptr<std::promise<Error>> done_ = std::make_shared<std::promise<Error>>();
  // Initialized from done_, so it has to be declared after it.
  std::future<Error> done_future_ = done_->get_future();
  std::shared_ptr<RealityServer> server_;
  std::unique_ptr<Peer> nginx_;
  std::uint16_t nginx_port_ = 0;
  ca::CertPoolPtr roots_;
  fs::path dir_;
};

TEST_F(RealityPeerTest, GoodClientIsVerifiedAndExchangesData) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    // The hybrid group is once dropped and once kept, so a key can come from the plain X25519
    // share or from a hello that offers both. Three fingerprints by two settings give the six
    // accepted clients counted below.
    for (bool pq : {false, true}) {
      auto conn = Dial(Good(pq), Options(), fp);
      ASSERT_TRUE(conn) << fp << " pq " << pq << ": " << conn.error().text() << " (server: " << server_->last_reason()
                        << ")";
      EXPECT_EQ((*conn)->State().Version, 0x0304);
      // More than a 16384-byte record or the read buffer holds, so the echo takes several reads.
      const std::string data(100000, 'r');
      auto echo = testing::RunOn(pool_.at(1), [&]() -> Task<std::string> {
        auto w = co_await (*conn)->Write(testing::Bytes(data));
        EXPECT_FALSE(w.err);
        std::string got;
        std::vector<std::uint8_t> buf(16384);
        while (got.size() < data.size()) {
          auto r = co_await (*conn)->Read(buf);
          // The bytes are appended before the error is looked at, because a read may return both.
          got.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (r.err) break;
        }
        (void)(*conn)->Close();
        co_return got;
      });
      EXPECT_EQ(echo, data) << fp << " pq " << pq;
    }
  }
  EXPECT_EQ(server_->accepted(), 6);
  EXPECT_EQ(server_->forwarded(), 0);
  // A fulfilled promise would mean that a browse ran even though the server had proved its key.
  // The wait gives a stray one time to finish.
  EXPECT_FALSE(kalvento::testing::Ready(done_future_, 50ms)) << "no fallback for a verified server";
}

// One way to fail authentication. spoil is a plain function pointer, which a lambda without
// captures converts to.
struct Refused {
  const char* name;
  const char* reason;  // the server's; null: straight to nginx
  void (*spoil)(RealityConfig&, RealityDialOptions&);
};

TEST_F(RealityPeerTest, UnauthenticatedClientsAreForwardedAndBrowseOnce) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A changed public key gives another shared secret, so the server cannot open the session ID. A
  // changed short ID opens but is unknown, and a clock 10 minutes ahead opens but is rejected as
  // stale. The last case has valid REALITY settings but meets plain nginx, whose certificate is
  // valid and carries no proof.
  const Refused cases[] = {
      {"wrong key", "session ID does not open", [](RealityConfig& c, RealityDialOptions&) { c.PublicKey[3] ^= 0x40; }},
      {"wrong short ID", "unknown short ID", [](RealityConfig& c, RealityDialOptions&) { c.ShortID[7] ^= 1; }},
      {"stale time", "stale time",
       [](RealityConfig&, RealityDialOptions& o) { o.Time = [] { return std::chrono::system_clock::now() + 10min; }; }},
      {"plain nginx", nullptr, [](RealityConfig&, RealityDialOptions&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Must come before Options(), which captures the current promise.
    done_ = std::make_shared<std::promise<Error>>();
    done_future_ = done_->get_future();
    auto cfg = Good();
    auto opt = Options(200ms);
    c.spoil(cfg, opt);
    // Started before the dial, so the time measured at the end includes the whole 200 ms pause.
    const auto start = std::chrono::steady_clock::now();
    auto conn = Dial(cfg, std::move(opt), "chrome", c.reason ? 0 : nginx_port_);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_TRUE(conn.error().is(kRealityAuthFailed)) << c.name << ": " << conn.error().text();
    EXPECT_EQ(conn.error().text(), "REALITY authentication failed");
    if (c.reason) {
      // n counts the cases that went through the REALITY server; the direct nginx case leaves it
      // alone.
      EXPECT_EQ(server_->forwarded(), ++n) << c.name;
      EXPECT_EQ(server_->last_reason(), c.reason) << c.name;
    }
    // One GET answered, then the pause, then the end.
    ASSERT_TRUE(kalvento::testing::Ready(done_future_, 20s)) << c.name;
    // A null error has an empty text: the browse got its answer and sat out the pause.
    EXPECT_EQ(done_future_.get().text(), "") << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << c.name;
  }
  EXPECT_EQ(server_->accepted(), 0);
  // nginx writes its log line as the request ends.
  std::string log;
  // Polls for up to 100 * 20 ms = 2 s, and stops as soon as four lines are there.
  for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 4; ++i) {
    log = AccessLog();
    std::this_thread::sleep_for(20ms);
  }
  std::istringstream lines(log);
  std::string line;
  int gets = 0;
  while (std::getline(lines, line)) {
    ++gets;
    // rfind with position 0 matches at the start of the line only. The fields show that the
    // request came over HTTP/2 with the fingerprint's client name as its user agent.
    EXPECT_EQ(line.rfind("HTTP/2.0|GET / HTTP/2.0|Chrome|padding=", 0), 0u) << line;
    // Counts what follows the last equals sign. The cookie has 30 zeros plus a random 0 to 31,
    // hence the limits 30 and 61.
    const auto zeros = line.size() - line.rfind('=') - 1;
    EXPECT_GE(zeros, 30u) << line;
    EXPECT_LE(zeros, 61u) << line;
    EXPECT_EQ(line.find_first_not_of('0', line.rfind('=') + 1), std::string::npos) << line;
  }
  // Three forwarded clients and one direct, with one request each; a browse that fetched more
  // would raise the count.
  EXPECT_EQ(gets, 4) << log;
}

TEST_F(RealityPeerTest, ServerWithoutProofOrValidChainFailsTheHandshake) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  // The client is authenticated here, but the certificate it gets fails the proof and then also
  // the ordinary check against the test root. That is a handshake error, distinct from
  // kRealityAuthFailed, and no browse follows.
  ASSERT_NO_FATAL_FAILURE(StartServer(/*bad_proof=*/true));
  auto conn = Dial(Good(), Options());
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().is(kRealityAuthFailed));
  EXPECT_NE(conn.error().text().find("failed to verify certificate"), std::string::npos) << conn.error().text();
  EXPECT_FALSE(kalvento::testing::Ready(done_future_, 100ms)) << "no fallback after a failed handshake";
}

TEST_F(RealityPeerTest, FallbackWithoutAnAnswerEndsAtItsBound) {
  REQUIRE_PROGRAMS("nginx");
  // A port that takes nginx's proxied request and never answers.
  asio::io_context silent_io;
  // Nothing calls accept, yet the system completes connections into the listen queue. nginx
  // therefore connects and sends its request, and waits for an answer that never comes.
  asio::ip::tcp::acceptor silent(silent_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_NO_FATAL_FAILURE(StartNginx(silent.local_endpoint().port()));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto cfg = Good();
  // An unknown short ID gets the client forwarded to nginx, so the handshake succeeds and the
  // browse begins.
  cfg.ShortID[0] ^= 1;
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial(cfg, Options(50ms, 800ms));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(kRealityAuthFailed)) << conn.error().text();
  ASSERT_TRUE(kalvento::testing::Ready(done_future_, 20s));
  // The browse is cut off by its 800 ms bound while waiting for the answer, so the 50 ms pause is
  // never reached.
  EXPECT_TRUE(done_future_.get().is(kTimeout));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 800ms);
  // A wide limit for slow machines, still far below nginx's one-hour timeout.
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace drovane::tls
