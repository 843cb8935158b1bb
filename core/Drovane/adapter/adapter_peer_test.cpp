// URL tests over DIRECT to nginx on loopback, plain and with TLS under a
// test authority.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "component/ca/ca.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::adapter {
namespace {

namespace kt = kalvento::testing;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, which suits the failure messages that quote
// nginx's log.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own authority, server certificate and nginx. The trust store and the
// unified-delay flag belong to the process, so TearDown has to put them back.
class URLTestPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "openssl");
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / fmt::format("urltest-peer-{}", ::getpid());
    fs::create_directories(dir);
    // When nginx starts as root its worker runs under another account, which must still be able to
    // enter this directory.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const auto d = dir.string();
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:peer.test,IP:127.0.0.1\n";
    // The order matters: the last command signs the second one's request with the key and
    // certificate made by the first.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Test CA"},
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=peer.test"},
             {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.ext"}}) {
      auto r = kt::Run(argv);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    plain = kt::FreePort(kt::Proto::TCP);
    secure = kt::FreePort(kt::Proto::TCP);
    // In the format text {0} is the directory, {1} the plain port and {2} the TLS port; doubled
    // braces come out as single ones.
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 32; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{1};
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    location = /generate_204 {{ return 204; }}
    location = /moved {{ return 302 /generate_204; }}
  }}
}}
)",
                                                     d, plain, secure);
    std::string why;
    // "daemon off;" keeps nginx in the foreground, so the started process is the one that is
    // waited for and stopped.
    nginx = kt::Peer::Start({"nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"}, &why);
    ASSERT_TRUE(nginx) << why;
    // Both ports must be listening before a test dials, or a refused connection would look like a
    // failed URL test.
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, plain)) << nginx->Output() << ReadText(dir / "error.log");
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, secure)) << nginx->Output();
    ASSERT_TRUE(ca::AddCertificate(ReadText(dir / "ca.pem")));
  }

  void TearDown() override {
    SetUnifiedDelay(false);
    ca::ResetCertificate();
    // SetUp may have stopped early, so the server and the directory may not exist.
    if (nginx) nginx->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // The coroutine captures by reference, which holds because RunOn returns only with its finished
  // result.
  Result<std::uint16_t> Probe(const std::string& url, std::uint16_t lo, std::uint16_t hi) {
    utils::IntRanges<std::uint16_t> expected;
    expected.push_back(utils::Range<std::uint16_t>{lo, hi});
    return kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::uint16_t>> {
      co_return co_await proxy->URLTest(Context::Background(), url, expected);
    });
  }

  fs::path dir;
  std::uint16_t plain = 0, secure = 0;
  std::unique_ptr<kt::Peer> nginx;
  std::shared_ptr<constant::Proxy> proxy = NewProxy(outbound::NewDirect());
};

TEST_F(URLTestPeer, PlainAndTLSWithAndWithoutUnifiedDelay) {
  // One proxy serves all four combinations, so each URL is tested twice and the second round
  // checks a state that already exists.
  for (bool unified : {false, true}) {
    SetUnifiedDelay(unified);
    for (const auto& url : {fmt::format("http://127.0.0.1:{}/generate_204", plain),
                            fmt::format("https://127.0.0.1:{}/generate_204", secure)}) {
      auto d = Probe(url, 204, 204);
      ASSERT_TRUE(d) << url << ": " << d.error().text();
      EXPECT_TRUE(proxy->AliveForTestUrl(url)) << url;
      EXPECT_NE(proxy->LastDelayForTestUrl(url), 0) << url;
    }
  }
  // A redirect is the response itself, not followed.
  const auto moved = fmt::format("https://127.0.0.1:{}/moved", secure);
  // The 302 lies outside 200 to 299: the test itself passes but the URL counts as dead. The next
  // test expects 302 and brings the same URL back to life.
  ASSERT_TRUE(Probe(moved, 200, 299));
  EXPECT_FALSE(proxy->AliveForTestUrl(moved));
  ASSERT_TRUE(Probe(moved, 302, 302));
  EXPECT_TRUE(proxy->AliveForTestUrl(moved));
}

TEST_F(URLTestPeer, AnUntrustedCertificateFailsTheTest) {
  // Takes away the authority added by SetUp, so the handshake with the same server now fails and a
  // 0 is recorded.
  ca::ResetCertificate();
  const auto url = fmt::format("https://127.0.0.1:{}/generate_204", secure);
  auto d = Probe(url, 204, 204);
  ASSERT_FALSE(d);
  EXPECT_FALSE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->DelayHistory().back().Delay, 0);
}

}  // namespace
}  // namespace drovane::adapter
