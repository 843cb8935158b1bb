/*
 * Checks the server's TLS 1.3 suite choice against the openssl command-line client over loopback.
 * For each offer a server task accepts one connection, reads a line and answers with the suite its
 * own side reports, while the test runs the client and collects its output. The two ends' reports
 * are then compared with the expected pick.
 */
#include "component/tls/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/keypair.h"
#include "component/tls/client.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Await;
using kalvento::testing::Go;

// openssl s_client as the client, offering the suites in its own order:
// our server picks by its order (AES-128-GCM first, ChaCha20 next, AES-256
// last) among what the client offers, and our record reader takes the
// client's bytes under each.
TEST(TlsServerPeer, OurOrderPicksTheTls13SuiteAmongTheOffered) {
  REQUIRE_PROGRAMS("openssl");
  auto pair = ca::NewRandomTLSKeyPair(ca::KeyPairTypeP256);
  ASSERT_TRUE(pair);
  ServerOptions opts;
  opts.Certificate = pair->Certificate;
  opts.PrivateKey = pair->PrivateKey;
  auto cfg = NewServerConfig(opts);
  ASSERT_TRUE(cfg) << cfg.error().text();

  struct Case {
    const char* offered;
    const char* picked;
  };
  // Each case drops the suite picked in the one before, so the choice has to move down our order;
  // the first offers all three in exactly the reverse of it.
  for (const Case tc : {Case{"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
                             "TLS_AES_128_GCM_SHA256"},
                        Case{"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
                        Case{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"}}) {
    SCOPED_TRACE(tc.offered);
    Executor ex = io_pool().next();
    // Port 0 lets the system choose a free one, which is read back below for the client's command
    // line.
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l) << l.error().text();
    const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    // Reads the client's line and answers with the suite it saw.
    auto served = Go(ex, [&, listener = *l]() -> Task<Result<std::string>> {
      auto raw = co_await listener->Accept();
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await Server(*raw, *cfg);
      if (!conn) co_return Fail(conn.error());
      std::string line;
      std::vector<std::uint8_t> b(256);
      // A read may bring only part of the line. Bytes that come together with an error are still
      // appended before the loop ends.
      while (line.find('\n') == std::string::npos) {
        auto r = co_await (*conn)->Read(b);
        line.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      const std::string suite = (*conn)->State().CipherSuite;
      const std::string answer = "got " + line.substr(0, line.find('\n')) + " under " + suite + "\n";
      (void)co_await (*conn)->Write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      (void)(*conn)->Close();
      co_return line;
    });
    // The server task must be started before this, since the client needs someone to accept it.
    // -ign_eof keeps the client reading after echo's input ends, so the answer still arrives;
    // timeout bounds a handshake that hangs.
    const auto run = kalvento::testing::Run(
        {"sh", "-c",
         fmt::format("echo ping | timeout 20 openssl s_client -connect 127.0.0.1:{} -tls1_3 -ciphersuites {} -ign_eof "
                     "-brief 2>&1",
                     port, tc.offered)});
    auto line = Await(served);
    ASSERT_TRUE(line) << line.error().text() << "\n" << run.output;
    EXPECT_EQ(*line, "ping\n");
    // The client's own report of the suite; the next check finds the server's, which came back
    // through the encrypted connection.
    EXPECT_NE(run.output.find(fmt::format("Ciphersuite: {}", tc.picked)), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(fmt::format("got ping under {}", tc.picked)), std::string::npos) << run.output;
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace drovane::tls
