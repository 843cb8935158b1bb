// The controller's servers against real clients: curl (HTTP/1.1, HTTP/2 on
// TLS, the Unix socket), python3-websockets, kdig over HTTPS.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/async/offload.h"
#include "component/resolver/resolver.h"
#include "component/resolver/service.h"
#include "config/config.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "constant/path/path.h"
#include "hub/route/internal.h"
#include "listener/listener.h"
#include "log/log.h"
#include "testing/fuzz.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "tunnel/tunnel.h"

namespace drovane::route {
namespace {

namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The defaults double as the sign of failure: a status of 0 means that curl got no HTTP reply or
// that its output could not be taken apart, so tests expect 0 where a port must be closed.
struct Reply {
  int status = 0;
  std::string body;
  std::string head;     // with -i
  std::string version;  // "1.1", "2"
};

// curl's body, then a line with the status.
Reply Curl(std::vector<std::string> args, bool head = false) {
  // The write-out text begins with a newline, so version and status stand on a last line of their
  // own even when the body ends without one. A body of 42 comes out as "42", a newline, then "1.1
  // 200".
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_version} %{http_code}"};
  if (head) argv.push_back("-i");
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::Run(argv);
  Reply out;
  // The search runs from the end because a body may hold newlines itself. Just the one newline
  // added by the write-out is cut, so a JSON reply that ends in a newline keeps it, and the tests
  // compare it that way.
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  std::string tail = r.output.substr(nl + 1);
  auto blank = tail.find(' ');
  if (blank == std::string::npos) return out;
  out.version = tail.substr(0, blank);
  // For a tail of "1.1 200" the blank is at 3 and the number is read from offset 4. Without a
  // reply curl writes 000, which becomes 0 here.
  out.status = std::atoi(tail.c_str() + blank + 1);
  out.body = r.output.substr(0, nl);
  if (head) {
    auto end = out.body.find("\r\n\r\n");
    // curl prints interim 100 Continue replies too: the last head counts.
    while (end != std::string::npos && out.body.starts_with("HTTP/1.1 100")) {
      // The head ends at the blank line, so end + 4 also removes the four bytes of the two line
      // ends. What follows then starts with the next status line, which the loop tests again.
      out.body.erase(0, end + 4);
      end = out.body.find("\r\n\r\n");
    }
    // If no complete head is found, head stays empty and body keeps everything that curl printed.
    if (end != std::string::npos) {
      out.head = out.body.substr(0, end);
      out.body.erase(0, end + 4);
    }
  }
  return out;
}

// A certificate for localhost and 127.0.0.1, made with openssl here.
bool MakeCert(const std::string& dir) {
  // The certificate signs itself, so clients can pass cert.pem as their CA file. Both names are in
  // the subject alternative name because clients check that field, and -nodes leaves the key
  // unencrypted so that the server can load it without a passphrase.
  auto r = kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  return r.ok();
}

// Base of the tests: each gets a fresh home directory, starts servers with Start or
// ReCreateServer, and asks them through real clients. Servers, hooks and home directory belong to
// the whole process, not to the fixture, so TearDown has to put all three back or the next test
// would start with them.
class ControllerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the macro skips the test, the rest of SetUp is left out but TearDown still runs, so
    // TearDown has to cope with fields that were not set.
    REQUIRE_PROGRAMS("curl");
    char tmpl[] = "/tmp/route-peer-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    home_ = tmpl;
    // Read before the new directory is set, since TearDown needs the former value. The home
    // directory matters to the routes too: relative Unix socket paths and the path check of PUT
    // /configs are resolved against it.
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    // An empty Config has no address for any kind, so this closes the running servers and starts
    // none. It comes first so that no request arrives while hooks and home directory are being
    // taken away.
    ReCreateServer(Config{});
    SetHooks({});
    if (!old_home_.empty()) constant::Path().SetHomeDir(old_home_);
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // Starts the TCP server with cfg (on a free port unless cfg names one).
  std::string Start(Config cfg) {
    // Port 0 lets the kernel pick a free port, so tests do not collide with other programs. The
    // port really taken is read back through ServerAddress below.
    if (cfg.Addr.empty()) cfg.Addr = "127.0.0.1:0";
    cfg_ = cfg;
    ReCreateServer(cfg);
    base_ = "http://" + ServerAddress(Kind::TCP);
    // ServerAddress is empty when the server did not come up, which would leave just the scheme in
    // base_. The failure shows here rather than as odd curl errors later.
    EXPECT_NE(base_, "http://");
    return base_;
  }
  std::string Url(std::string_view path) const { return base_ + std::string(path); }
  // A TLS listener on a free loopback port, with a certificate made here.
  bool AddTls(Config& cfg) {
    // This just fills in cfg and writes the files; nothing listens until cfg is handed to Start or
    // ReCreateServer. A false result means that openssl failed and there is no certificate, so
    // callers assert on it.
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Certificate = home_ + "/cert.pem";
    cfg.PrivateKey = home_ + "/key.pem";
    return MakeCert(home_);
  }

  // Both directories stay empty until SetUp has got far enough to set them, and TearDown takes
  // empty as nothing to undo. base_ is set by Start alone, so Url must not be used in tests that
  // call ReCreateServer directly.
  std::string home_, old_home_, base_;
  Config cfg_;
};

// The scheme is matched to the letter: lower case, a second space or no space at all are refused
// even with the right secret. At most five requests here count as wrong secrets, below the default
// burst of 10, so none of them turns into a 429.
TEST_F(ControllerPeer, BearerCases) {
  Config cfg;
  cfg.Secret = "t0p-s3cret";
  Start(cfg);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-H", "Authorization: Bearer t0p-s3cret"}, 200},
      {{}, 401},
      {{"-H", "Authorization: bearer t0p-s3cret"}, 401},
      {{"-H", "Authorization: Bearer  t0p-s3cret"}, 401},
      {{"-H", "Authorization: Bearer wrong"}, 401},
      {{"-H", "Authorization: Bearert0p-s3cret"}, 401},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.push_back(Url("/version"));
    auto r = Curl(args);
    // args[0] is the -H option itself, so args[1] is the header that names the case. The row
    // without a header has no element to show.
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "no header" : c.args[1]);
    EXPECT_EQ(r.body, c.status == 200 ? "{\"quorn\":true,\"version\":\"1.10.0\"}\n" : "{\"message\":\"Unauthorized\"}\n");
  }
  // Unguarded: a preflight; unknown paths are 404 before any credential.
  EXPECT_EQ(Curl({"-X", "OPTIONS", "-H", "Origin: http://x.test", "-H", "Access-Control-Request-Method: GET",
                  Url("/configs")}).status,
            200);
  EXPECT_EQ(Curl({Url("/nothing-here")}).status, 404);
}

TEST_F(ControllerPeer, EmptySecretServesLocalhostOnly) {
  Start(Config{});
  EXPECT_EQ(Curl({Url("/version")}).status, 200);
  auto port = ServerAddress(Kind::TCP).substr(ServerAddress(Kind::TCP).rfind(':') + 1);
  EXPECT_EQ(Curl({"http://localhost:" + port + "/version"}).status, 200);
  // A rebinding page's name, or a foreign page's origin, is refused.
  EXPECT_EQ(Curl({"-H", "Host: attacker.example", Url("/version")}).status, 403);
  EXPECT_EQ(Curl({"-H", "Origin: http://attacker.example", Url("/version")}).status, 403);
}

// The request writes the method and the header names in lower case and the reply must give them in
// their canonical form: put becomes PUT, and content-type becomes Content-Type.
TEST_F(ControllerPeer, PreflightHeadersExactly) {
  Config cfg;
  cfg.Secret = "s";
  cfg.Cors.AllowPrivateNetwork = true;
  Start(cfg);
  auto r = Curl({"-X", "OPTIONS", "-H", "Origin: https://board.example", "-H", "Access-Control-Request-Method: put",
                 "-H", "Access-Control-Request-Headers: authorization,content-type", "-H",
                 "Access-Control-Request-Private-Network: true", Url("/configs")},
                true);
  EXPECT_EQ(r.status, 200);
  // Just the lines this test is about are kept, as other reply headers may change from run to run.
  // A list is compared, so their order counts, and so does Vary coming as three lines instead of
  // one joined line.
  std::vector<std::string> cors;
  std::istringstream lines(r.head);
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the line feed and leaves the carriage return of the HTTP line end, which
    // would break each comparison below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("Vary") || line.starts_with("Access-Control")) cors.push_back(line);
  }
  EXPECT_EQ(cors, (std::vector<std::string>{"Vary: Origin", "Vary: Access-Control-Request-Method",
                                            "Vary: Access-Control-Request-Headers", "Access-Control-Allow-Origin: *",
                                            "Access-Control-Allow-Methods: PUT",
                                            "Access-Control-Allow-Headers: Authorization, Content-Type",
                                            "Access-Control-Allow-Private-Network: true",
                                            "Access-Control-Max-Age: 300"}));
}

TEST_F(ControllerPeer, UnixSocket) {
  Config cfg;
  cfg.Secret = "s";
  cfg.UnixAddr = "run/ctl.sock";  // relative to the home directory
  ReCreateServer(cfg);
  const std::string path = home_ + "/run/ctl.sock";
  // Nothing in the test creates run/ in the fresh home directory, so the server has to make the
  // missing parent itself when the path lies inside.
  ASSERT_EQ(ServerAddress(Kind::Unix), path);
  struct stat st{};
  // lstat looks at the path itself and does not follow a link, so a symbolic link put there would
  // not pass as the socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = Curl({"--unix-socket", path, "-H", "Authorization: Bearer s", "http://localhost/version"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"quorn\":true,\"version\":\"1.10.0\"}\n");
  // Without a secret the Unix peer is local: served.
  Config open;
  open.UnixAddr = "run/ctl.sock";
  ReCreateServer(open);
  EXPECT_EQ(Curl({"--unix-socket", path, "http://localhost/version"}).status, 200);
  // Over TCP without a secret a foreign Host gets a 403, as EmptySecretServesLocalhostOnly checks.
  // Through the Unix socket the name does not matter.
  EXPECT_EQ(Curl({"--unix-socket", path, "http://board.internal/version"}).status, 200);

  // A stale socket is replaced; a file that is no socket is left alone and
  // nothing listens; a path outside the home directory is refused.
  ReCreateServer(Config{});
  // Closing the server must remove its socket file. That also frees the path for the ordinary file
  // written next.
  EXPECT_FALSE(fs::exists(path));
  {
    std::ofstream f(path);
    f << "keep me";
  }
  ReCreateServer(cfg);
  EXPECT_EQ(ServerAddress(Kind::Unix), "");
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
  // This directory exists and can be written to, so when nothing listens there the reason is that
  // the path lies outside the home directory and not that binding failed.
  char outside[] = "/tmp/route-outside-XXXXXX";
  ASSERT_TRUE(::mkdtemp(outside));
  Config far;
  far.UnixAddr = std::string(outside) + "/ctl.sock";
  ReCreateServer(far);
  EXPECT_EQ(ServerAddress(Kind::Unix), "");
  EXPECT_FALSE(fs::exists(std::string(outside) + "/ctl.sock"));
  // Nor are its missing directories made.
  far.UnixAddr = std::string(outside) + "/made/here/ctl.sock";
  ReCreateServer(far);
  EXPECT_EQ(ServerAddress(Kind::Unix), "");
  EXPECT_FALSE(fs::exists(std::string(outside) + "/made"));
  fs::remove_all(outside);
}

TEST_F(ControllerPeer, TlsWithHttp2) {
  Config cfg;
  cfg.Secret = "s";
  ASSERT_TRUE(AddTls(cfg));
  ReCreateServer(cfg);
  const std::string addr = ServerAddress(Kind::TLS);
  ASSERT_FALSE(addr.empty());
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string url = "https://localhost:" + port;
  std::vector<std::string> common = {"--cacert", home_ + "/cert.pem", "-H", "Authorization: Bearer s"};
  // The same request goes out with each protocol on one listener. The version that curl reports
  // proves which one was really agreed on, since curl may fall back from HTTP/2 to 1.1 without an
  // error.
  for (std::string proto : {"--http2", "--http1.1"}) {
    auto args = common;
    args.insert(args.end(), {proto, url + "/version"});
    auto r = Curl(args);
    EXPECT_EQ(r.status, 200) << proto;
    EXPECT_EQ(r.version, proto == "--http2" ? "2" : "1.1");
    EXPECT_EQ(r.body, "{\"quorn\":true,\"version\":\"1.10.0\"}\n");
  }
  // Errors and bodies over HTTP/2 as well.
  auto args = common;
  // The PUT and the GET after it are separate curl runs on separate connections, so the value has
  // to be kept by the server and not by the HTTP/2 session.
  args.insert(args.end(), {"--http2", "-X", "PUT", "--data-binary", "42", url + "/storage/h2key"});
  EXPECT_EQ(Curl(args).status, 204);
  args = common;
  args.insert(args.end(), {"--http2", url + "/storage/h2key"});
  EXPECT_EQ(Curl(args).body, "42");
  EXPECT_EQ(Curl({"--cacert", home_ + "/cert.pem", "--http2", url + "/version"}).status, 401);
  // A stream over HTTP/2: the traffic records as they come.
  args = common;
  // The traffic stream has no end, so curl is stopped by its own time limit and exits with an
  // error. For that reason its exit status is not looked at, and one record is enough even though
  // more than two seconds pass.
  args.insert(args.end(), {"--http2", "--max-time", "2.6", url + "/traffic"});
  auto r = kt::Run([&] {
    std::vector<std::string> a = {"curl", "-sS"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  std::istringstream lines(r.output);
  int records = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{\"up\":")) ++records;
  EXPECT_GE(records, 1) << r.output;
}

// PUT /configs reaches the reload hooks after the route's own checks.
TEST_F(ControllerPeer, PutConfigsPayloadAndPath) {
  // The hooks run on the server's threads while the test goes on here, so seen is touched only
  // under mu. An entry is added as the last step before success, so a document that fails to parse
  // leaves none.
  std::mutex mu;
  std::vector<std::string> seen;
  Hooks h;
  h.ReloadPayload = [&](std::string payload) -> Task<Error> {
    // The real parser is used, so a broken document gives a real error whose text the route has to
    // send back with a 400.
    auto cfg = config::Parse(payload);
    if (!cfg) co_return cfg.error();
    std::lock_guard lk(mu);
    seen.push_back(fmt::format("payload mixed-port={}", (*cfg)->General.Inbound.MixedPort));
    co_return Error{};
  };
  h.ReloadPath = [&](std::string path) -> Task<Error> {
    std::ifstream in(path);
    if (!in) co_return Errorf("open {}: no such file or directory", path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cfg = config::Parse(text);
    if (!cfg) co_return cfg.error();
    std::lock_guard lk(mu);
    seen.push_back(fmt::format("{} mixed-port={}", fs::path(path).filename().string(), (*cfg)->General.Inbound.MixedPort));
    co_return Error{};
  };
  SetHooks(h);
  Start(Config{});
  {
    // Each temporary stream is closed at the end of its statement, so both files are complete on
    // disk before the first PUT names them.
    std::ofstream(home_ + "/other.yaml") << "mixed-port: 7002\n";
    std::ofstream(home_ + "/config.yaml") << "mixed-port: 7003\n";
  }
  auto put = [&](const std::string& body) { return Curl({"-X", "PUT", "--data-binary", body, Url("/configs")}); };
  EXPECT_EQ(put(R"({"payload":"mixed-port: 7001\n"})").status, 204);
  EXPECT_EQ(put(R"({"path":")" + home_ + R"(/other.yaml"})").status, 204);
  EXPECT_EQ(put(R"({"path":"/nowhere.yaml","payload":"mixed-port: 7004\n"})").status, 204);
  // With neither key the route falls back to config.yaml in the home directory, which is why the
  // last entry in seen carries port 7003.
  EXPECT_EQ(put("{}").status, 204);
  auto rel = put(R"({"path":"config.yaml"})");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(rel.body, "{\"message\":\"path is not a absolute path\"}\n");
  auto outside = put(R"({"path":"/etc/passwd"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_TRUE(outside.body.starts_with(
      "{\"message\":\"path is not subpath of home directory or SAFE_PATHS: /etc/passwd \\n allowed paths: [" + home_))
      << outside.body;
  auto bad = put(R"({"payload":"mixed-port: [unclosed\n"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("\"message\""), std::string::npos);
  EXPECT_EQ(put("not json").status, 400);
  std::lock_guard lk(mu);
  // Four entries for the four accepted requests, in the order they were sent. The relative path,
  // the path outside, the broken document and the body that is no JSON must add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"payload mixed-port=7001", "other.yaml mixed-port=7002",
                                            "payload mixed-port=7004", "config.yaml mixed-port=7003"}));
}

// The status of one request written as raw bytes; 0 without a reply.
int RawStatus(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  boost::asio::write(s, boost::asio::buffer(request), ec);
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Twelve bytes are just enough for "HTTP/1.1 200": the status starts at offset 9. A shorter
  // answer, or one with another start, counts as no reply.
  std::string reply(12, '\0');
  std::size_t got = boost::asio::read(s, boost::asio::buffer(reply), ec);
  return got == 12 && reply.starts_with("HTTP/1.") ? std::atoi(reply.c_str() + 9) : 0;
}

// A finished TCP handshake is enough here; nothing is sent, and the socket closes when the
// function returns.
bool CanConnect(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A patch hook as the applier's: the mixed listener re-created from the
// patch's port (or the current one).
TEST_F(ControllerPeer, PatchConfigsMovesMixedListener) {
  Hooks h;
  h.PatchConfigs = [](const std::string& body) -> Error {
    auto j = nlohmann::json::parse(body);
    // A patch without the key re-creates the listener on the port it already has, which is how the
    // empty patch below leaves it in place.
    int port = j.contains("mixed-port") ? j["mixed-port"].get<int>() : listener::GetPorts().MixedPort;
    listener::ReCreateMixed(port, tunnel::Tunnel());
    // The port is read back from the listener, so a listener that could not be moved turns into an
    // error text and a 400 instead of a false 204.
    if (listener::GetPorts().MixedPort != port) return Errorf("mixed listener did not move to {}", port);
    return {};
  };
  SetHooks(h);
  Start(Config{});
  const auto p1 = kt::FreePort(kt::Proto::TCP), p2 = kt::FreePort(kt::Proto::TCP);
  auto patch = [&](const std::string& body) { return Curl({"-X", "PATCH", "--data-binary", body, Url("/configs")}); };
  EXPECT_EQ(patch(fmt::format(R"({{"mixed-port":{}}})", p1)).status, 204);
  EXPECT_TRUE(CanConnect(p1));
  EXPECT_EQ(patch(fmt::format(R"({{"mixed-port":{}}})", p2)).status, 204);
  EXPECT_TRUE(CanConnect(p2));
  // The second patch must also close the first port; a second listener next to the old one would
  // still pass the check on p2.
  EXPECT_FALSE(CanConnect(p1));
  EXPECT_EQ(patch("{}").status, 204);  // nothing changed: still there
  EXPECT_TRUE(CanConnect(p2));
  EXPECT_EQ(patch(R"({"mixed-port":"7890"})").status, 400);
  // The hook above looks at mixed-port alone and would accept this body, so the 400 has to come
  // from the route's own check of the values before the hook is called.
  EXPECT_EQ(patch(R"({"mode":"sideways"})").status, 400);
  EXPECT_TRUE(CanConnect(p2));
  // The mixed listener is not one of the controller's servers and TearDown leaves it alone, so the
  // test resets it to port 0 itself.
  listener::ReCreateMixed(0, tunnel::Tunnel());
  // Without a hook: a clear refusal.
  SetHooks({});
  auto r = patch("{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"message\":\"patching the configuration is not available\"}\n");
}

TEST_F(ControllerPeer, StorageLimit) {
  Start(Config{});
  const std::string file = home_ + "/body.json";
  // The body goes through a file because Linux limits the length of a single program argument to
  // far less than the 1 MiB sent here. The @ makes curl read the file, and --data-binary sends its
  // bytes unchanged.
  auto put_file = [&](std::string body) {
    std::ofstream(file, std::ios::binary) << body;
    return Curl({"-X", "PUT", "--data-binary", "@" + file, Url("/storage/board")});
  };
  // The two quotes count: 1048574 + 2 = 1048576, exactly the limit and still accepted. The next
  // body has 1048575 + 2 = 1048577 bytes, one too many, and gets the 413.
  std::string exact = "\"" + std::string(1048574, 'a') + "\"";  // 1,048,576 bytes of JSON
  EXPECT_EQ(put_file(exact).status, 204);
  auto got = Curl({Url("/storage/board")});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), exact.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of a megabyte each.
  EXPECT_TRUE(got.body == exact);
  auto over = put_file("\"" + std::string(1048575, 'b') + "\"");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  EXPECT_EQ(put_file("{not json").status, 400);
  EXPECT_TRUE(Curl({Url("/storage/board")}).body == exact);  // unchanged
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "42", Url("/storage/n")}).status, 204);
  EXPECT_EQ(Curl({Url("/storage/n")}).body, "42");
  // A key that was not stored reads as the JSON value null, and a deleted key reads the same way
  // afterwards.
  EXPECT_EQ(Curl({Url("/storage/never")}).body, "null");
  EXPECT_EQ(Curl({"-X", "DELETE", Url("/storage/n")}).status, 204);
  EXPECT_EQ(Curl({Url("/storage/n")}).body, "null");
}

TEST_F(ControllerPeer, RestartRunsAfterTheReplyAndServingGoesOn) {
  // A fixed port is needed instead of port 0: the hook brings the server up again from cfg, and
  // the last request to /version has to find it at the same address.
  const auto port = kt::FreePort(kt::Proto::TCP);
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  // The promise is shared because std::function needs a hook it can copy and a promise cannot be
  // copied. Sharing it also keeps it alive for a hook that may still be running when the test body
  // has ended.
  auto restarted = std::make_shared<std::promise<std::string>>();
  Hooks h;
  // As the core's: the servers go down and come up again.
  h.Restart = [cfg, restarted](const std::string& exe) {
    ReCreateServer(Config{});
    ReCreateServer(cfg);
    // Set last, so that a ready future means the new server is already listening and the check on
    // /version cannot come too early.
    restarted->set_value(exe);
  };
  SetHooks(h);
  Start(cfg);
  auto r = Curl({"-X", "POST", Url("/restart")});
  // The hook closes the very server that took this request, so the complete reply shows that the
  // hook waited until it was written.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  auto f = restarted->get_future();
  // An assertion, since get() on a future that is not ready would block without a limit.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(Curl({Url("/version")}).status, 200);
  SetHooks({});
  EXPECT_EQ(Curl({"-X", "POST", Url("/restart")}).status, 501);
}

// Raw bytes from a mutated request: the server answers with a status line
// or closes, and goes on serving.
TEST_F(ControllerPeer, FuzzedRequestBytes) {
  Start(Config{});
  const auto port = static_cast<unsigned short>(std::stoi(ServerAddress(Kind::TCP).substr(10)));
  // The seeds start the mutations from different paths through the server: a plain GET, two
  // requests with a body, percent-encoding and a query, and a WebSocket upgrade that asks for
  // version 8.
  const std::vector<std::string> seeds = {
      "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n{\"payload\":\"x\"}",
      "PATCH /rules/disable HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"0\": true}",
      "GET /proxies/a%2Fb/delay?timeout=100&url=http://x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /logs?level=warning HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
  };
  std::mt19937_64 rng(kt::FuzzSeed(23));
  const std::size_t n = kt::FuzzIterations(300);
  int answered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::string req = seeds[i % seeds.size()];
    kt::Mutate(req, rng);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    // Each round opens a new connection, so a server that an earlier request brought down shows up
    // here with the number of requests it survived.
    ASSERT_FALSE(ec) << "the server stopped accepting after " << i << " requests";
    boost::asio::write(s, boost::asio::buffer(req), ec);
    // Ends the sending side. A mutated Content-Length may announce more bytes than were sent, and
    // the server can then see that no more will come instead of waiting for them.
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply(12, '\0');
    std::size_t got = boost::asio::read(s, boost::asio::buffer(reply), ec);
    reply.resize(got);
    if (got == 0) continue;  // closed without a word
    ASSERT_TRUE(reply.starts_with("HTTP/1.")) << "request: " << req << "\nreply: " << reply;
    int status = std::atoi(reply.c_str() + 9);
    // 501 is expected because no hooks are set and a mutated request may still reach PUT /configs.
    // Another 5xx would mean that bad input was handled as an internal error.
    EXPECT_TRUE((status >= 200 && status < 500) || status == 501) << "request: " << req << "\nstatus " << status;
    ++answered;
  }
  // Closing without a word is allowed for a single request, so without this check a server that
  // closed all of them would pass.
  EXPECT_GT(answered, 0);
  EXPECT_EQ(Curl({Url("/version")}).status, 200);
}


// ---- what a server grants its peers ----

// One raw TCP connection to 127.0.0.1, for peers that misbehave on purpose.
class RawConn {
 public:
  // The constructor cannot return a failure, so fd_ becomes -1 and callers must check ok() before
  // they send or read. The object owns the descriptor and closes it at the end of its life.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, the destructor after an earlier Close does nothing. Otherwise it would close
    // a number that the system may have given to another file by then.
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error; without it
  // SIGPIPE could end the whole test program. A partial send counts as a failure too.
  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  // What arrives within `wait`; *closed tells whether the server ended the
  // connection (rather than the wait running out).
  std::string Read(std::chrono::milliseconds wait, bool* closed = nullptr, std::size_t enough = SIZE_MAX) {
    // The wait is split into seconds and microseconds: 300 ms becomes 0 and 300000, 15 s becomes
    // 15 and 0. A wait of zero must not be passed, because a zero time means no limit for this
    // socket option.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (closed) *closed = false;
    char buf[4096];
    // The time limit holds for each recv, so it starts again whenever data arrives. On a
    // kept-alive connection enough ends the loop once that many bytes are there, though the last
    // chunk may bring more.
    while (out.size() < enough) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Zero bytes is an orderly close, and an error such as a reset counts as closed as well.
      // EAGAIN and EWOULDBLOCK just mean that the wait ran out. errno is looked at only after a
      // failed recv, where it has a meaning.
      if (closed) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::uint16_t PortOf(const std::string& addr) {
  // The last colon is used so that an IPv6 address works as well: "[::1]:9090" gives 9090. The
  // address must not be empty, since stoi throws when there are no digits.
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// This machine's first IPv4 address that is not the loopback; empty when
// there is none.
std::string LanAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (auto* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may be listed without an address, so the null test must come before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    // Copied into a string of its own, so the result does not depend on the list that is freed
    // before the return.
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Without a secret nothing but this machine can reach the port, whatever
// address the document names; with one, the address is taken as written.
TEST_F(ControllerPeer, NoSecretListensOnLoopbackOnly) {
  // Without a secret a wildcard address shrinks to the loopback address of its family, and a
  // missing host becomes 127.0.0.1. With a secret the wildcard stays, and a missing host listens
  // on all addresses through [::].
  const std::string lan = LanAddress();
  struct Case {
    std::string addr;
    bool secret;
    std::string listens;  // the start of the listen address
  } cases[] = {
      {":0", false, "127.0.0.1:"},
      {"0.0.0.0:0", false, "127.0.0.1:"},
      {"[::]:0", false, "[::1]:"},
      {"localhost:0", false, "127.0.0.1:"},
      {":0", true, "[::]:"},
      {"0.0.0.0:0", true, "0.0.0.0:"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Addr = c.addr;
    if (c.secret) cfg.Secret = "s";
    ReCreateServer(cfg);
    const std::string addr = ServerAddress(Kind::TCP);
    EXPECT_TRUE(addr.starts_with(c.listens)) << c.addr << " listens at " << addr;
  }
  // A peer on the LAN finds the port closed; this machine is served.
  Config open;
  // Even a concrete LAN address must be replaced when there is no secret. On a machine without one
  // the missing host stands in, and the connection attempt from the LAN address below is left out.
  open.Addr = lan.empty() ? ":0" : lan + ":0";
  ASSERT_TRUE(AddTls(open));
  open.TLSAddr = "0.0.0.0:0";
  ReCreateServer(open);
  ASSERT_TRUE(ServerAddress(Kind::TCP).starts_with("127.0.0.1:")) << ServerAddress(Kind::TCP);
  EXPECT_TRUE(ServerAddress(Kind::TLS).starts_with("127.0.0.1:")) << ServerAddress(Kind::TLS);
  const std::string port = std::to_string(PortOf(ServerAddress(Kind::TCP)));
  EXPECT_EQ(Curl({"http://127.0.0.1:" + port + "/version"}).status, 200);
  if (!lan.empty()) {
    // A status of 0 is what Curl returns when no connection came about. The short connect limit
    // keeps the test quick where packets are dropped instead of refused.
    EXPECT_EQ(Curl({"--connect-timeout", "5", "http://" + lan + ":" + port + "/version"}).status, 0);
  }
}

// Sends a request's header announcing 100 MiB, waits for the reply before
// sending any of the body, then sends the body all the same.
constexpr const char* kHeaderFirst = R"(
import socket, sys
port, path, auth = int(sys.argv[1]), sys.argv[2], sys.argv[3]
size = 100 << 20
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(15)
head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + str(size) + "\r\n"
if auth != "-":
    head += "Authorization: Bearer " + auth + "\r\n"
s.sendall((head + "\r\n").encode())
reply = b""
try:
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
except socket.timeout:
    print("no reply before the body", flush=True)
    sys.exit(1)
print(reply.split(b"\r\n")[0].decode(), flush=True)
block = b"x" * (1 << 20)
sent = 0
try:
    while sent < size:
        s.sendall(block)
        sent += len(block)
except OSError:
    pass
print("sent", sent >> 20, "MiB", flush=True)
)";

std::size_t ResidentBytes() {
  // The first two numbers in statm are the total and the resident size, counted in pages, hence
  // the multiplication by the page size.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 100 MiB towards a route the peer may not use: answered from the header
// at once, and none of the body is kept.
TEST_F(ControllerPeer, RefusedBodiesAreNeverRead) {
  Config cfg;
  cfg.Secret = "s";
  ASSERT_TRUE(AddTls(cfg));
  Start(cfg);
  const std::string port = std::to_string(PortOf(ServerAddress(Kind::TCP)));
  std::ofstream(home_ + "/header_first.py") << kHeaderFirst;
  struct Case {
    std::string path, auth, status;
  } cases[] = {
      {"/configs", "-", "HTTP/1.1 401 Unauthorized"},
      {"/configs", "wrong", "HTTP/1.1 401 Unauthorized"},
      {"/configs", "s", "HTTP/1.1 413 Payload Too Large"},  // beyond even a document's limit
      {"/storage/k", "s", "HTTP/1.1 413 Payload Too Large"},
      {"/nowhere", "-", "HTTP/1.1 404 Not Found"},
      {"/version", "-", "HTTP/1.1 405 Method Not Allowed"},
  };
  // Taken once the servers are up, so that their own memory is not counted as growth caused by the
  // requests.
  const std::size_t before = ResidentBytes();
  for (const auto& c : cases) {
    auto r = kt::Run({kt::kPython, home_ + "/header_first.py", port, c.path, c.auth});
    // The script prints the status line first, and only if it arrived before any of the body was
    // sent. If the server waits for the body, the output starts with another text and the case
    // fails.
    EXPECT_TRUE(r.output.starts_with(c.status + "\n")) << c.path << " " << c.auth << ": " << r.output;
  }
  const std::size_t grown = ResidentBytes() > before ? ResidentBytes() - before : 0;
  std::printf("resident memory grew by %.1f MiB over %zu refused 100 MiB bodies\n", grown / 1048576.0, std::size(cases));
  // The six requests announce 600 MiB together. Keeping even one body of 100 MiB would go far
  // beyond the 16 MiB allowed here.
  EXPECT_LT(grown, 16u << 20);

  // curl waits for 100 Continue, which only an authorised request gets.
  const std::string big = home_ + "/big.bin";
  { std::ofstream create(big); }
  // Growing an empty file gives it its length without writing 100 MiB of data.
  fs::resize_file(big, 100u << 20);
  auto upload = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                     "%{http_code} %{size_upload}", "-T", big, "-X", "PUT"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kt::Run(argv);
    int status = 0;
    // If the output cannot be read, status stays 0 and sent stays -1, so the check of the status
    // fails in that case.
    double sent = -1;
    std::sscanf(r.output.c_str(), "%d %lf", &status, &sent);
    return std::make_pair(status, sent);
  };
  auto [status, sent] = upload({Url("/configs")});
  EXPECT_EQ(status, 401);
  EXPECT_LT(sent, 1 << 20);
  std::tie(status, sent) = upload({"-H", "Authorization: Bearer s", Url("/configs")});
  // The right secret does not help here: the announced length is beyond the limit for documents,
  // so the refusal comes before curl is told to go on.
  EXPECT_EQ(status, 413);
  EXPECT_LT(sent, 1 << 20);
  // HTTP/2: the refusal goes out before the body, and the stream is ended.
  const std::string tls = "https://localhost:" + std::to_string(PortOf(ServerAddress(Kind::TLS)));
  std::tie(status, sent) = upload({"--http2", "--cacert", home_ + "/cert.pem", tls + "/configs"});
  EXPECT_EQ(status, 401);
  // HTTP/2 has no such pause before the body, so part of it may be on its way when the refusal
  // arrives. The check therefore asks just that the upload was cut short, not that it stayed under
  // 1 MiB as above.
  EXPECT_LT(sent, 100 << 20);
  std::tie(status, sent) = upload({"--http2", "--cacert", home_ + "/cert.pem", "-H", "Authorization: Bearer s", tls + "/storage/k"});
  EXPECT_EQ(status, 413);
}

TEST_F(ControllerPeer, ContinueOnlyAfterAuthentication) {
  Config cfg;
  cfg.Secret = "s";
  Start(cfg);
  auto put = [&](std::vector<std::string> extra) {
    // curl adds the Expect header by itself for large bodies, so for this small one it is given by
    // hand.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20", "-H", "Expect: 100-continue", "-X",
                                     "PUT", "--data-binary", R"({"payload":"x"})"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url("/configs"));
    return kt::Run(argv).output;
  };
  auto refused = put({});
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_NE(refused.find("HTTP/1.1 401"), std::string::npos) << refused;
  auto allowed = put({"-H", "Authorization: Bearer s"});
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 100 Continue")) << allowed;
  // The 501 is the answer of the route itself, so the request passed the secret check and its body
  // was taken before the missing hook was noticed.
  EXPECT_NE(allowed.find("HTTP/1.1 501"), std::string::npos) << allowed;  // no reload hook here
}

// Peers that hold a connection without finishing a request are cut off.
TEST_F(ControllerPeer, HeaderAndIdleTimeLimits) {
  Config cfg;
  cfg.Secret = "s";
  ASSERT_TRUE(AddTls(cfg));
  cfg.Limits.HeaderTimeout = 300ms;
  cfg.Limits.IdleTimeout = 300ms;
  Start(cfg);
  const auto port = PortOf(ServerAddress(Kind::TCP)), tls = PortOf(ServerAddress(Kind::TLS));
  struct Case {
    const char* what;
    std::uint16_t port;
    // A string and not a C string, because the TLS bytes contain a zero byte. That row gives the
    // length of 6, without which the text would end at the zero.
    std::string send;
    const char* reply;  // the start of what comes back before the end
  } cases[] = {
      {"silent", port, "", ""},
      {"half a header", port, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"idle after a reply", port, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s\r\n\r\n",
       "HTTP/1.1 200"},
      {"no TLS handshake", tls, "", ""},
      {"half a TLS hello", tls, std::string("\x16\x03\x01\x02\x00\x01", 6), ""},
  };
  for (const auto& c : cases) {
    RawConn conn(c.port);
    ASSERT_TRUE(conn.ok());
    if (!c.send.empty()) {
      ASSERT_TRUE(conn.Send(c.send));
    }
    bool closed = false;
    // The server should close after about 300 ms. The 15 s are just the bound for the test, so if
    // they run out closed stays false and the limit did not work.
    std::string got = conn.Read(15s, &closed);
    EXPECT_TRUE(closed) << c.what << ": still open";
    // An empty reply in the table matches whatever was received, so those rows check only that the
    // connection was closed.
    EXPECT_TRUE(got.starts_with(c.reply)) << c.what << ": " << got;
  }
  // An HTTP/2 session is held as long as it has a stream, and no longer.
  auto r = kt::Run({"curl", "-sS", "--http2", "--cacert", home_ + "/cert.pem", "-H", "Authorization: Bearer s",
                    "--max-time", "20", "https://localhost:" + std::to_string(tls) + "/version"});
  EXPECT_NE(r.output.find("\"quorn\":true"), std::string::npos) << r.output;
}

// Beyond the cap, connections wait in the listen queue until one ends.
TEST_F(ControllerPeer, ConnectionCap) {
  Config cfg;
  cfg.Secret = "s";
  cfg.Limits.MaxConnections = 2;
  // The first two connections stay silent on purpose. With a short header limit the server would
  // cut them off, and the third would be served for the wrong reason.
  cfg.Limits.HeaderTimeout = 60s;
  Start(cfg);
  const auto port = PortOf(ServerAddress(Kind::TCP));
  RawConn a(port), b(port);
  ASSERT_TRUE(a.ok() && b.ok());
  RawConn c(port);  // the kernel completes it; the server does not take it yet
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s\r\n\r\n"));
  // The request already lies in the kernel's buffer, so silence shows that the server has not
  // taken the connection.
  EXPECT_EQ(c.Read(300ms), "");
  a.Close();
  // Reading stops at 12 bytes, the length of "HTTP/1.1 200". The connection stays open after the
  // reply, so waiting for its end would use up the whole 20 s.
  EXPECT_TRUE(c.Read(20s, nullptr, 12).starts_with("HTTP/1.1 200")) << "the waiting connection was never served";
}

// Wrong secrets are counted per peer address: one address that guesses
// is refused unchecked, another is served.
TEST_F(ControllerPeer, FailedSecretsSlowThatAddressOnly) {
  Config cfg;
  cfg.Secret = "s";
  // The burst allows two failures, and at 0.001 a second the next one is allowed after about 1000
  // s, so nothing is regained while the test runs. The third request from an address that has
  // failed twice therefore gets a 429.
  cfg.Limits.AuthFailureBurst = 2;
  cfg.Limits.AuthFailuresPerSecond = 0.001;
  Start(cfg);
  const std::string url = Url("/version");
  auto from = [&](const char* source, const char* secret) {
    return Curl({"--interface", source, "-H", std::string("Authorization: Bearer ") + secret, url}).status;
  };
  EXPECT_EQ(from("127.0.0.2", "guess-1"), 401);
  EXPECT_EQ(from("127.0.0.2", "guess-2"), 401);
  EXPECT_EQ(from("127.0.0.2", "guess-3"), 429);
  // Even the right secret gets a 429 here, since the request is refused before the secret is
  // compared. Otherwise the different answer would tell a guesser that this one was right.
  EXPECT_EQ(from("127.0.0.2", "s"), 429);
  EXPECT_EQ(from("127.0.0.3", "s"), 200);
  // The first failure of this address: it has its own count and gets a plain 401.
  EXPECT_EQ(from("127.0.0.3", "guess-4"), 401);
}

// Streams reset at once still count while they are being served: their
// number stays at the cap, the rest are refused.
constexpr const char* kRapidReset = R"(
import socket, ssl, sys, h2.connection, h2.config
port, cafile, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=cafile)
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
s.settimeout(15)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
for i in range(n):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "PUT"), (":path", "/configs"), (":scheme", "https"), (":authority", "localhost"),
                         ("authorization", "Bearer s")])
    c.send_data(sid, b'{"payload":"x"}', end_stream=True)
    c.reset_stream(sid)
s.sendall(c.data_to_send())
# The client's library ignores frames on streams it reset itself: the
# server's frames are read as they are.
buf, refused = b"", 0
try:
    while refused < n - int(sys.argv[4]):
        data = s.recv(65536)
        if not data:
            break
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            kind, payload = buf[3], buf[9:9 + length]
            buf = buf[9 + length:]
            if kind == 3 and int.from_bytes(payload[0:4], "big") == 7:  # RST_STREAM, REFUSED_STREAM
                refused += 1
except socket.timeout:
    pass
print("refused", refused, flush=True)
)";

TEST_F(ControllerPeer, Http2StreamsResetAtOnceStillCount) {
  REQUIRE_PYTHON_MODULES("h2");
  std::mutex mu;
  std::condition_variable cv;
  // All under mu: running is how many handlers are held at this moment, most is the highest value
  // it reached, and calls counts the handlers ever entered.
  int running = 0, most = 0, calls = 0;
  bool release = false;
  Hooks h;
  // The handler holds its stream on the blocking pool, as a long reload does.
  h.ReloadPayload = [&](std::string) -> Task<Error> {
    auto hold = [&] {
      std::unique_lock lk(mu);
      ++calls;
      most = std::max(most, ++running);
      cv.notify_all();
      // The time limit lets the handlers end by themselves if the test fails before it sets
      // release.
      cv.wait_for(lk, 20s, [&] { return release; });
      --running;
    };
    // The wait blocks a thread, so it is moved to the blocking pool. Held on the event loop, it
    // could stop the server from answering the other streams with their refusals.
    co_await offload(std::move(hold));
    co_return Error{};
  };
  SetHooks(h);
  Config cfg;
  cfg.Secret = "s";
  ASSERT_TRUE(AddTls(cfg));
  cfg.Limits.MaxStreams = 2;
  ReCreateServer(cfg);
  std::ofstream(home_ + "/rapid_reset.py") << kRapidReset;
  // Ten streams against a cap of 2. The script reads until it has counted 10 - 2 = 8 refusals or
  // its socket times out, and the handlers are released only afterwards, so both places stay taken
  // the whole time.
  auto r = kt::Run({kt::kPython, home_ + "/rapid_reset.py", std::to_string(PortOf(ServerAddress(Kind::TLS))),
                    home_ + "/cert.pem", "10", "2"});
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return calls >= 2; });
    // Exactly two calls: the resets did not free a place for a third stream, and the refused
    // streams did not reach the hook.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(most, 2);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(r.output, "refused 8\n");
  // The handlers use the local variables of this test by reference, so it must not return before
  // the last one has left.
  EXPECT_TRUE(kt::Eventually([&] {
    std::lock_guard lk(mu);
    return running == 0;
  }, 20s));
  SetHooks({});
}

// ---- streams over WebSocket (python3-websockets) ----

constexpr const char* kWsReader = R"(
import asyncio, os, sys, websockets
async def main():
    ws = await websockets.connect(sys.argv[1], open_timeout=10)
    print("open", flush=True)
    for _ in range(int(sys.argv[2])):
        print(await asyncio.wait_for(ws.recv(), 15), flush=True)
    os._exit(0)
asyncio.run(main())
)";

// Connects, completes the handshake and then never reads.
constexpr const char* kStalledReader = R"(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET " + sys.argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
print(head.split(b"\r\n")[0].decode(), flush=True)
time.sleep(60)
)";

// Adds the Python readers to the fixture. A reader runs as a program of its own, and the tests
// wait for its output before they produce records, as a stream carries just what is published
// while it is open.
class ControllerStreams : public ControllerPeer {
 protected:
  void SetUp() override {
    ControllerPeer::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here or
    // this one would go on without a home directory.
    if (IsSkipped()) return;
    REQUIRE_PYTHON_MODULES("websockets");
    std::ofstream(home_ + "/ws_reader.py") << kWsReader;
    std::ofstream(home_ + "/stalled.py") << kStalledReader;
  }
  std::string WsUrl(std::string_view path) const { return "ws://" + base_.substr(7) + std::string(path); }

  // Starts the reader and waits until its WebSocket is open.
  std::unique_ptr<kt::Peer> Reader(std::vector<std::string> argv, std::string_view ready) {
    std::string why;
    auto p = kt::Peer::Start(argv, &why);
    EXPECT_TRUE(p) << why;
    if (!p) return nullptr;
    // The wait also ends when the program stops, so a failed start is reported at once with its
    // output. An empty ready text is found at position 0 immediately, which suits a reader that is
    // expected to fail.
    EXPECT_TRUE(kt::Eventually([&] { return p->Output().find(ready) != std::string::npos || !p->Running(); }, 20s));
    EXPECT_NE(p->Output().find(ready), std::string::npos) << p->Output();
    return p;
  }
};

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  // Lines that do not start with a brace, such as the reader's "open", are passed over. A line cut
  // off in the middle of a record would make parse throw.
  std::vector<nlohmann::json> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{")) v.push_back(nlohmann::json::parse(line));
  return v;
}

TEST_F(ControllerStreams, LogsAtWarningOverWebSocket) {
  Config cfg;
  cfg.Secret = "s";
  Start(cfg);
  auto p = Reader({kt::kPython, home_ + "/ws_reader.py", WsUrl("/logs?level=warning&token=s"), "6"}, "open");
  ASSERT_TRUE(p);
  // Until the reader has its six records (bounded).
  for (int i = 0; i < 500 && p->Running(); ++i) {
    // Info lines are published in each round so that their absence in the records proves the
    // filter. Six records are reached after three rounds, each giving one warning and one error.
    log::Infoln("route-info-{}", i);
    log::Warnln("route-warn-{}", i);
    log::Errorln("route-error-{}", i);
    std::this_thread::sleep_for(20ms);
  }
  // Exit status 0 shows that the reader got all its records and ended by itself, not that Stop had
  // to end it.
  EXPECT_EQ(p->Stop(), 0) << p->Output();
  auto records = JsonLines(p->Output());
  ASSERT_EQ(records.size(), 6u) << p->Output();
  for (const auto& r : records) {
    const std::string type = r.at("type"), payload = r.at("payload");
    EXPECT_TRUE(type == "warning" || type == "error") << r.dump();
    EXPECT_EQ(payload.find("route-info"), std::string::npos) << r.dump();
    EXPECT_EQ(r.size(), 2u);
  }
  // An unknown level is refused before any upgrade; so is a wrong token.
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer s", Url("/logs?level=WARNING")}).status, 400);
  auto bad = Reader({kt::kPython, home_ + "/ws_reader.py", WsUrl("/logs?token=wrong"), "1"}, "");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(kt::Eventually([&] { return !bad->Running(); }, 20s));
  EXPECT_NE(bad->Stop(), 0);
  EXPECT_NE(bad->Output().find("401"), std::string::npos) << bad->Output();
}

TEST_F(ControllerStreams, TrafficOverWebSocketAndChunked) {
  Start(Config{});
  auto p = Reader({kt::kPython, home_ + "/ws_reader.py", WsUrl("/traffic"), "2"}, "open");
  ASSERT_TRUE(p);
  ASSERT_TRUE(kt::Eventually([&] { return !p->Running(); }, 20s));
  EXPECT_EQ(p->Stop(), 0) << p->Output();
  auto records = JsonLines(p->Output());
  ASSERT_EQ(records.size(), 2u) << p->Output();
  for (const auto& r : records) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"down", "downTotal", "up", "upTotal"}));  // (parsed: sorted)
  }
  // The plain form: a chunked JSON-lines body, one record a second.
  auto r = kt::Run({"curl", "-sS", "-i", "--max-time", "2.5", Url("/memory")});
  // curl ends at its time limit because the body has no end, so what it printed is checked and its
  // exit status is not.
  EXPECT_NE(r.output.find("Transfer-Encoding: chunked"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("{\"inuse\":0,\"oslimit\":0}"), std::string::npos) << r.output;
}

TEST_F(ControllerStreams, StalledReaderCostsOnlyDrops) {
  Start(Config{});
  const std::string port = ServerAddress(Kind::TCP).substr(ServerAddress(Kind::TCP).rfind(':') + 1);
  auto p = Reader({kt::kPython, home_ + "/stalled.py", port, "/logs"}, "HTTP/1.1 101");
  ASSERT_TRUE(p);
  // The counter covers the whole process since its start, so only the difference from this value
  // says something about this client. The former log level is kept for the same reason: it is
  // shared and must be put back.
  const auto drops = StreamDrops();
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::Silent);  // published, not printed
  // With about 1 KiB a line, a round of 1000 lines is roughly 1 MiB. That soon fills the socket
  // buffers of a client that does not read, and after them the stream's queue.
  const std::string filler(1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  // Drops are counted by the stream's writer as it finds the queue full: on
  // a loaded machine that comes later than a fixed number of rounds, so the
  // flood goes on until then (bounded by time).
  for (int round = 0; StreamDrops() == drops && std::chrono::steady_clock::now() - t0 < 20s; ++round) {
    for (int i = 0; i < 1000; ++i) log::Warnln("stall-{}-{} {}", round, i, filler);
    std::this_thread::sleep_for(20ms);
  }
  const auto spent = std::chrono::steady_clock::now() - t0;
  log::SetLevel(level);
  EXPECT_GT(StreamDrops(), drops) << "the stalled client's records were never dropped";
  // The loop starts no new round after 20 s, so going beyond 30 s would mean that logging itself
  // was held up by the stalled client.
  EXPECT_LT(spent, 30s);
  // The controller still answers at once (asked from here: starting a
  // program on a loaded machine takes longer than the answer).
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(RawStatus(static_cast<std::uint16_t>(std::stoi(port)), "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200);
  const auto answer = std::chrono::steady_clock::now() - t1;
  EXPECT_LT(answer, 10s);
  std::printf("stalled reader: %llu records dropped, flood of %.1f s, /version answered in %.1f ms\n",
              static_cast<unsigned long long>(StreamDrops() - drops), std::chrono::duration<double>(spent).count(),
              std::chrono::duration<double, std::milli>(answer).count());
  p->Stop();
}

// The bits of the log state above the shift hold the number of subscribers. The tests watch it
// because neither the reply head nor an open WebSocket proves that the stream has subscribed yet.
std::uint32_t LogSubscribers() { return log::detail::g_state.load() >> log::detail::kSubscriberShift; }

// A line that is no UTF-8 arrives with U+FFFD in place of its bad byte, and
// the stream goes on: over the chunked body and over a WebSocket.
TEST_F(ControllerStreams, BadUtf8LogLineKeepsTheStream) {
  Start(Config{});
  const std::string replaced = "bad \xEF\xBF\xBD byte";
  // Others may be subscribed already, so the tests compare with this starting value and not with
  // zero.
  const auto base = LogSubscribers();
  {
    std::string why;
    auto curl = kt::Peer::Start({"curl", "-sS", "-N", "--max-time", "30", Url("/logs?level=warning")}, &why);
    ASSERT_TRUE(curl) << why;
    // A line logged before the stream has subscribed would be missed, and the check would then
    // fail although the replacement works.
    ASSERT_TRUE(kt::Eventually([&] { return LogSubscribers() > base; }, 20s));
    log::Warnln("bad {} byte", "\xff");
    log::Warnln("after the bad byte");
    EXPECT_TRUE(kt::Eventually([&] { return curl->Output().find("after the bad byte") != std::string::npos || !curl->Running(); }, 20s));
    curl->Stop();
    bool saw_bad = false, saw_after = false;
    // Other warnings of the process may lie between the two lines, so they are searched for. The
    // WebSocket part below listens at level error and expects them as the first two records.
    for (const auto& r : JsonLines(curl->Output())) {
      saw_bad = saw_bad || r.at("payload") == replaced;
      saw_after = saw_after || r.at("payload") == "after the bad byte";
    }
    EXPECT_TRUE(saw_bad && saw_after) << curl->Output();
  }
  // The first stream has let go before the second is counted.
  ASSERT_TRUE(kt::Eventually([&] { return LogSubscribers() == base; }, 20s));
  auto p = Reader({kt::kPython, home_ + "/ws_reader.py", WsUrl("/logs?level=error"), "2"}, "open");
  ASSERT_TRUE(p);
  ASSERT_TRUE(kt::Eventually([&] { return LogSubscribers() > base; }, 20s));
  log::Errorln("bad {} byte", "\xff");
  log::Errorln("after the bad byte");
  EXPECT_TRUE(kt::Eventually([&] { return !p->Running(); }, 20s));
  EXPECT_EQ(p->Stop(), 0) << p->Output();
  auto records = JsonLines(p->Output());
  ASSERT_EQ(records.size(), 2u) << p->Output();
  EXPECT_EQ(records[0].at("payload"), replaced);
  EXPECT_EQ(records[1].at("payload"), "after the bad byte");
}

// A chunked log stream whose client has gone ends at once, not at the next
// line it would have sent (nothing is logged here meanwhile).
TEST_F(ControllerStreams, PlainLogStreamNoticesDepartedClient) {
  Start(Config{});
  const auto base = LogSubscribers();
  std::string why;
  auto curl = kt::Peer::Start({"curl", "-sS", "-N", "--max-time", "60", Url("/logs")}, &why);
  ASSERT_TRUE(curl) << why;
  // Exactly one more than before, so the count that has to fall back after Stop is known to be
  // this stream's.
  ASSERT_TRUE(kt::Eventually([&] { return LogSubscribers() == base + 1; }, 20s));
  curl->Stop();
  EXPECT_TRUE(kt::Eventually([&] { return LogSubscribers() == base; }, 20s)) << "the stream still holds its subscription";
}

// ---- DNS over HTTPS (kdig) and the lookup route, unbound behind ----

class ControllerDns : public ControllerPeer {
 protected:
  // Starts a local unbound that answers for test. and makes a resolver with it as the sole name
  // server the default for the process. Query route and DoH path therefore give known answers
  // without the network.
  void SetUp() override {
    ControllerPeer::SetUp();
    if (IsSkipped()) return;
    REQUIRE_PROGRAMS("kdig", "unbound", "openssl");
    // unbound binds UDP, then TCP, and exits when the TCP port is taken:
    // it is up once it holds the TCP port.
    const std::string conf = home_ + "/unbound.conf";
    std::string why;
    unbound_ = kt::StartOnFreePort(
        [&](std::uint16_t port) {
          // The file is written inside the callback because the port is known only there. The zone
          // is static: doh.test gets its one address, and another name below test., such as
          // none.test, is answered as not existing.
          std::ofstream(conf) << fmt::format(
              "server:\n  interface: 127.0.0.1@{0}\n  port: {0}\n  do-daemonize: no\n  so-reuseport: no\n  username: \"\"\n  chroot: \"\"\n"
              "  use-syslog: no\n  logfile: \"\"\n  pidfile: \"\"\n  access-control: 127.0.0.0/8 allow\n"
              "  local-zone: \"test.\" static\n  local-data: \"doh.test. 60 IN A 10.9.8.7\"\n",
              port);
          return std::vector<std::string>{"unbound", "-d", "-c", conf};
        },
        kt::Proto::TCP, &upstream_, &why);
    ASSERT_TRUE(unbound_) << "unbound did not start: " << why;
    dns::Config dc;
    dns::NameServer ns;
    ns.Net = "udp";
    ns.Addr = "127.0.0.1:" + std::to_string(upstream_);
    dc.NameServer = {ns};
    auto rs = dns::NewResolver(dc);
    ASSERT_TRUE(rs);
    auto resolvers = std::make_shared<dns::Resolvers>(std::move(*rs));
    resolver::SetDefaultResolver(resolvers);
    resolver::SetDefaultService(dns::NewService(dns::withResolver(resolvers, true)));
  }
  void TearDown() override {
    // These defaults belong to the process and would still point at this test's unbound, which
    // goes away with the fixture.
    resolver::SetDefaultService(nullptr);
    resolver::SetDefaultResolver(nullptr);
    ControllerPeer::TearDown();
  }
  std::unique_ptr<kt::Peer> unbound_;
  std::uint16_t upstream_ = 0;
};

TEST_F(ControllerDns, KdigOverHttps) {
  Config cfg;
  cfg.Secret = "s";  // the DoH path needs none
  ASSERT_TRUE(AddTls(cfg));
  cfg.DohServer = "/dns-query";
  ReCreateServer(cfg);
  const std::string addr = ServerAddress(Kind::TLS);
  ASSERT_FALSE(addr.empty());
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // kdig sends the query once with GET and once with POST, since the server reads it from the dns
  // parameter in one case and from the body in the other.
  for (std::string method : {"+https-get", "+nohttps-get"}) {
    auto r = kt::Run({"kdig", "@127.0.0.1", "-p", port, "+https=/dns-query", method, "+tls-ca=" + home_ + "/cert.pem",
                      "+tls-hostname=localhost", "+time=10", "doh.test", "A"});
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("status: NOERROR"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("10.9.8.7"), std::string::npos) << method << "\n" << r.output;
  }
  const std::string url = "https://localhost:" + port;
  // Padding is no part of the URL-safe form: refused.
  auto padded = Curl({"--cacert", home_ + "/cert.pem", url + "/dns-query?dns=AAABAAABAAAAAAAAA2RvaAR0ZXN0AAABAAE="});
  EXPECT_EQ(padded.status, 500);
  auto charset = Curl({"--cacert", home_ + "/cert.pem", "-H", "Content-Type: application/dns-message; charset=utf-8",
                       "--data-binary", "x", url + "/dns-query"});
  // The media type must match exactly, so even a harmless charset parameter is refused. The error
  // is plain text here, unlike the JSON messages of the other routes.
  EXPECT_EQ(charset.status, 500);
  EXPECT_EQ(charset.body, "invalid content-type");
  EXPECT_EQ(Curl({"--cacert", home_ + "/cert.pem", "-X", "PUT", url + "/dns-query"}).status, 405);
}

TEST_F(ControllerDns, QueryRoute) {
  Start(Config{});
  auto r = Curl({Url("/dns/query?name=doh.test")});
  EXPECT_EQ(r.status, 200);
  // ordered_json keeps the keys as the server sent them. The plain json type would sort them, and
  // the comparisons of order below, such as Name, Qtype, Qclass, could not hold.
  auto j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(j["Status"], 0);
  // The request gave no type, so Qtype 1, an A query, is the default. The name comes back with the
  // closing dot of a full name.
  EXPECT_EQ(j["Question"][0].dump(), "{\"Name\":\"doh.test.\",\"Qtype\":1,\"Qclass\":1}");
  ASSERT_TRUE(j.contains("Answer")) << r.body;
  EXPECT_EQ(j["Answer"][0].dump(), "{\"name\":\"doh.test.\",\"type\":1,\"TTL\":60,\"data\":\"10.9.8.7\"}");
  EXPECT_FALSE(j.contains("Authority"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"AD", "Answer", "CD", "Question", "RA", "RD", "Status", "TC"}));
  auto nx = nlohmann::json::parse(Curl({Url("/dns/query?name=none.test&type=AAAA")}).body);
  // 3 is the DNS code for a name that does not exist. The route still gives a JSON answer then,
  // but leaves the Answer key out instead of sending an empty list.
  EXPECT_EQ(nx["Status"], 3);
  EXPECT_FALSE(nx.contains("Answer"));
  auto lower = Curl({Url("/dns/query?name=doh.test&type=aaaa")});
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, "{\"message\":\"invalid query type\"}\n");
  // Takes away the resolver alone, and the route must answer with a clear error instead of using a
  // missing one. TearDown clears it once more, which changes nothing.
  resolver::SetDefaultResolver(nullptr);
  auto off = Curl({Url("/dns/query?name=doh.test")});
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "{\"message\":\"DNS section is disabled\"}\n");
}

}  // namespace
}  // namespace drovane::route
