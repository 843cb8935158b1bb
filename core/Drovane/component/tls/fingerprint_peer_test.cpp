// Every fingerprint's hello through our engine: dissected by tshark without
// a complaint, and a whole request answered by nginx (TLS 1.2 and 1.3 on,
// its default groups), verified against the test root.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "component/tls/fingerprint.h"
#include "component/tls/own_client.h"
#include "component/tls/testutil.h"
#include "platform/tls/client.h"
#include "testing/dissect.h"
#include "testing/peer.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ca::testing::Pki;
using kalvento::testing::Peer;
using kalvento::testing::Proto;

const char* const kEveryFingerprint[] = {"chrome",
                                         "firefox",
                                         "safari",
                                         "ios",
                                         "android",
                                         "edge",
                                         "360",
                                         "qq",
                                         "chrome120",
                                         "firefox120",
                                         "safari16",
                                         "chrome_psk",
                                         "chrome_psk_shuffle",
                                         "chrome_padding_psk_shuffle",
                                         "chrome_pq",
                                         "chrome_pq_psk",
                                         "randomized",
                                         "random"};

class FingerprintPeerTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
    dir_ = fs::temp_directory_path() / ("fp-peer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    ca::ResetCertificate();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static Config Settings() {
    auto cfg = GetTLSConfig(Option{});
    EXPECT_TRUE(cfg) << cfg.error().text();
    Config out = **cfg;
    out.ServerName = "peer.test";
    return out;
  }

  void StartNginx() {
    port_ = kalvento::testing::FreePort(Proto::TCP);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes 1; daemon off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d << ";\n"
        << "  fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << "  server { listen 127.0.0.1:" << port_ << " ssl; ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    ssl_certificate " << pki_->chain << "; ssl_certificate_key " << pki_->leaf_key << ";\n"
        << "    location / { return 200 \"hello over tls\\n\"; } } }\n";
    std::string err;
    peer_ = Peer::Start({"nginx", "-c", (dir_ / "nginx.conf").string()}, &err);
    ASSERT_TRUE(peer_) << err;
    ASSERT_TRUE(kalvento::testing::WaitPort(peer_->pid(), Proto::TCP, port_)) << peer_->Output();
  }

  Result<std::string> Fetch(const Config& cfg, platform::tls::ClientHello hello, ConnectionState* state) {
    return testing::RunOn(ex_, [&]() -> Task<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await OwnClient(*raw, cfg, std::move(hello));
      if (!conn) co_return Fail(conn.error());
      *state = (*conn)->State();
      auto w = co_await (*conn)->Write(testing::Bytes("GET / HTTP/1.0\r\nHost: peer.test\r\n\r\n"));
      if (w.err) co_return Fail(w.err);
      Error err;
      auto page = co_await testing::ReadAll(*conn, &err);
      if (!err.is(kEOF)) co_return Fail(err);
      co_return page;
    });
  }

  IoPool pool_{1};
  Executor ex_ = pool_.at(0);
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

TEST_F(FingerprintPeerTest, TsharkDissectsEveryHello) {
  REQUIRE_PROGRAMS("tshark", "text2pcap");
  std::vector<std::vector<std::uint8_t>> hellos;
  for (const char* name : kEveryFingerprint) {
    auto hello = FingerprintHello(*GetFingerprint(name), Settings());
    ASSERT_TRUE(hello) << name;
    platform::tls::ClientConfig cfg;
    cfg.hello = std::move(*hello);
    platform::tls::Client client(std::move(cfg));
    ASSERT_TRUE(client.Start()) << name;
    hellos.push_back(client.Output());
  }
  const auto frames = kalvento::testing::DissectClientPackets(dir_, "fingerprints", hellos);
  ASSERT_EQ(frames.size(), hellos.size()) << (frames.empty() ? "" : frames.front());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const char* name = kEveryFingerprint[i];
    EXPECT_NE(frames[i].find("Handshake Type: Client Hello (1)"), std::string::npos) << name << "\n" << frames[i];
    EXPECT_NE(frames[i].find("Server Name: peer.test"), std::string::npos) << name;
    EXPECT_EQ(kalvento::testing::DissectionFaults(frames[i]), "") << name << "\n" << frames[i];
  }
}

TEST_F(FingerprintPeerTest, EveryFingerprintCompletesARequestWithNginx) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  for (const char* name : kEveryFingerprint) {
    auto hello = FingerprintHello(*GetFingerprint(name), Settings());
    ASSERT_TRUE(hello) << name;
    const bool alpn = hello->Find(platform::tls::ext::kAlpn) != nullptr;
    ConnectionState st;
    auto page = Fetch(Settings(), std::move(*hello), &st);
    ASSERT_TRUE(page) << name << ": " << page.error().text() << "\n" << peer_->Output();
    EXPECT_NE(page->find("hello over tls"), std::string::npos) << name << "\n" << *page;
    EXPECT_EQ(st.Version, 0x0304) << name;
    // nginx without HTTP/2 takes http/1.1 from the recipes' h2, http/1.1.
    EXPECT_EQ(st.NegotiatedProtocol, alpn ? "http/1.1" : "") << name;
  }
}

}  // namespace
}  // namespace drovane::tls
