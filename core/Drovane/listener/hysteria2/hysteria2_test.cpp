// The server's settings errors, and what a visitor without the password
// sees: 404 without a masquerade, the files of the file masquerade and
// nothing outside its root.

#include "listener/hysteria2/hysteria2.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "platform/http3/http3.h"
#include "testing/quic_config.h"
#include "testing/task.h"

namespace drovane::hysteria2_listener {
namespace {

namespace kt = kalvento::testing;
namespace quic = platform::quic;
namespace http3 = platform::http3;

// A complete configuration that New() accepts; each test changes only what it is about. Port 0
// lets the system choose, so tests ask the listener for its port.
Hysteria2Server Cfg() {
  Hysteria2Server c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = {{"alice", "pw-alice"}};
  c.Certificate = kt::QuicTestPki().leaf.cert_pem;
  c.PrivateKey = kt::QuicTestPki().leaf.key_pem;
  return c;
}

// Each case puts one fault into a fresh Cfg(), so the message can come from that fault alone. For
// gecko, 600 to 500 is a reversed range, while 4000 fails with the minimum left at 0. The
// upper-case SALAMANDER shows that obfs names are matched by case.
TEST(Hysteria2Listener, SettingsErrors) {
  struct Case {
    std::function<void(Hysteria2Server&)> set;
    std::string err;
  } cases[] = {
      {[](auto& c) { c.Obfs = "salamander"; }, "missing obfs password"},
      {[](auto& c) { c.Obfs = "SALAMANDER", c.ObfsPassword = "secret"; }, "unknown obfs type: SALAMANDER"},
      {[](auto& c) { c.Obfs = "gecko", c.ObfsPassword = "p", c.ObfsMinPacketSize = 600, c.ObfsMaxPacketSize = 500; },
       "gecko: invalid packet size range"},
      {[](auto& c) { c.Obfs = "gecko", c.ObfsPassword = "p", c.ObfsMaxPacketSize = 4000; }, "gecko: invalid packet size range"},
      {[](auto& c) { c.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {[](auto& c) { c.EchKey = "key"; }, "ECH keys on inbound TLS are not available in this build"},
      {[](auto& c) { c.RealmEnable = true; }, "hysteria2 realm is not available in this build"},
  };
  for (const auto& k : cases) {
    auto c = Cfg();
    k.set(c);
    auto l = New(nullptr, {}, c);
    ASSERT_FALSE(l) << k.err;
    EXPECT_EQ(l.error().text(), k.err);
  }
}

// The authorities are read only for the two verifying policies, and for
// none at all, which then requires and verifies.
TEST(Hysteria2Listener, ClientAuthoritiesLoadedWhenTheyJudge) {
  // loaded says whether New() is expected to read the authorities. The last case shows that,
  // unlike the obfs names, policy names are matched without regard to case.
  struct Case {
    std::string type;
    bool loaded;
  } cases[] = {{"request", false}, {"require-any", false}, {"verify-if-given", true},
               {"require-and-verify", true}, {"", true}, {"Require-And-Verify", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    auto c = Cfg();
    c.ClientAuthType = k.type;
    // Text that cannot be parsed makes the reading visible: New() fails if it loads the
    // authorities and succeeds if it ignores them.
    c.ClientAuthCert = "not a certificate";
    auto l = New(nullptr, {}, c);
    EXPECT_EQ(!l, k.loaded);
    if (!l) EXPECT_NE(l.error().text().find("invalid certificate: not a certificate"), std::string::npos) << l.error().text();
    else (void)(*l)->Close();
  }
}

class Hysteria2Masquerade : public ::testing::Test {
 protected:
  // Builds a site directory with a secret beside it, and a link inside the site that points to
  // that secret, giving two ways out of the root to try. The process ID keeps test processes
  // running at the same time apart.
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("hy2-masq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "site");
    std::ofstream(root / "site" / "index.html") << "hello masquerade";
    std::ofstream(root / "secret.txt") << "outside";
    std::filesystem::create_symlink(root / "secret.txt", root / "site" / "link.txt");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // GET path on the server at port: status and body.
  std::pair<int, std::string> Get(std::uint16_t port, std::string path, std::string method = "GET") {
    IoPool pool{1};
    // RunOn() hands back the coroutine's result, so the call waits for it and the captured
    // references stay valid throughout.
    return kt::RunOn(pool.at(0), [&]() -> Task<std::pair<int, std::string>> {
      const Executor ex = co_await boost::asio::this_coro::executor;
      auto p = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!p) co_return std::pair{-1, std::string("bind")};
      auto q = co_await quic::Dial(*p, *quic::PeerAddress::Parse("127.0.0.1", port), kt::QuicClientConfig("h3"));
      if (!q) co_return std::pair{-1, std::string("dial")};
      auto h3 = http3::Connection::New(*q, {}, false);
      if (!co_await h3->Start()) co_return std::pair{-1, std::string("start")};
      http3::Request r;
      r.method = method;
      r.authority = method == "POST" ? "hysteria" : "example.com";
      r.path = path;
      // A POST is sent in the form of an authentication, with credentials that match no user in
      // these tests.
      if (method == "POST") r.headers = {{"hysteria-auth", "wrong"}};
      auto s = co_await h3->OpenRequest(r, true);
      if (!s) co_return std::pair{-1, std::string("open")};
      auto resp = co_await (*s)->ReadResponse();
      if (!resp) co_return std::pair{-1, std::string("response")};
      std::string body;
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        // Stops at the end of the body and also on a read error, in which case the body holds what
        // had arrived until then.
        auto n = co_await (*s)->Read(buf);
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      (*q)->CloseWithError(0x100, "");
      co_return std::pair{resp->status, body};
    });
  }

  // The statuses of the authentications with these credentials, in order
  // on one connection.
  std::vector<int> Auths(std::uint16_t port, std::vector<std::string> creds) {
    IoPool pool{1};
    return kt::RunOn(pool.at(0), [&]() -> Task<std::vector<int>> {
      std::vector<int> out;
      const Executor ex = co_await boost::asio::this_coro::executor;
      auto p = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!p) co_return out;
      auto q = co_await quic::Dial(*p, *quic::PeerAddress::Parse("127.0.0.1", port), kt::QuicClientConfig("h3"));
      if (!q) co_return out;
      auto h3 = http3::Connection::New(*q, {}, false);
      if (!co_await h3->Start()) co_return out;
      for (const auto& cred : creds) {
        http3::Request r;
        r.method = "POST";
        r.authority = "hysteria";
        r.path = "/auth";
        r.headers = {{"hysteria-auth", cred}, {"hysteria-cc-rx", "0"}};
        auto s = co_await h3->OpenRequest(r, true);
        if (!s) break;
        auto resp = co_await (*s)->ReadResponse();
        // A lost response is recorded as -1 and keeps its place, so later statuses still line up
        // with their credentials.
        out.push_back(resp ? resp->status : -1);
      }
      (*q)->CloseWithError(0x100, "");
      co_return out;
    });
  }

  // The configuration asks for port 0, so the real port is known only from the bound address,
  // after its last colon.
  static std::uint16_t PortOf(const ListenerPtr& l) {
    const auto a = l->AddrList().at(0);
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  std::filesystem::path root;
};

TEST_F(Hysteria2Masquerade, NotFoundWithoutOne) {
  auto c = Cfg();
  c.Users.clear();  // no users: every authentication fails
  // No tunnel is needed in these tests, as no visitor gets as far as a proxied stream.
  auto l = New(nullptr, {}, c);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(Get(PortOf(*l), "/auth", "POST").first, 404);
  EXPECT_EQ(Get(PortOf(*l), "/").first, 404);
  (void)(*l)->Close();
}

TEST_F(Hysteria2Masquerade, FilesUnderItsRootOnly) {
  auto c = Cfg();
  c.Masquerade = "file://" + (root / "site").string();
  auto l = New(nullptr, {}, c);
  ASSERT_TRUE(l) << l.error().text();
  const auto port = PortOf(*l);
  EXPECT_EQ(Get(port, "/index.html"), (std::pair<int, std::string>{200, "hello masquerade"}));
  // A path that names the directory gets its index.html.
  EXPECT_EQ(Get(port, "/").second, "hello masquerade");
  // A wrong password sees the same web server.
  EXPECT_EQ(Get(port, "/auth", "POST").first, 404);
  // Joined to the root as it stands, this path would lead to the existing secret.txt, so the 404
  // is a refusal and not a missing file.
  EXPECT_EQ(Get(port, "/../secret.txt").first, 404);
  // The link itself lies under the root and only its target is outside, so comparing the requested
  // path alone would let it through.
  EXPECT_EQ(Get(port, "/link.txt").first, 404);
  EXPECT_EQ(Get(port, "/missing").first, 404);
  (void)(*l)->Close();
}

TEST_F(Hysteria2Masquerade, OneFailureAndTheConnectionOnlySeesTheWebServer) {
  auto l = New(nullptr, {}, Cfg());
  ASSERT_TRUE(l) << l.error().text();
  const auto port = PortOf(*l);
  // 233 is the status of an accepted authentication, and asking again on the same connection gets
  // it again.
  EXPECT_EQ(Auths(port, {"pw-alice", "pw-alice"}), (std::vector<int>{233, 233}));
  // The second password is right, yet it gets 404 because the first attempt on this connection
  // failed. The same password was accepted just above, so the failure follows the connection and
  // not the user.
  EXPECT_EQ(Auths(port, {"guess", "pw-alice"}), (std::vector<int>{404, 404}));
  (void)(*l)->Close();
}

}  // namespace
}  // namespace drovane::hysteria2_listener
