// The core end to end: the real KalventoCore driven over the app's protocol,
// a configuration with an HTTP proxy (tinyproxy), a SOCKS5 proxy
// (microsocks), a Shadowsocks server (ss-server), a select group and rules,
// and curl reaching nginx through our mixed port. Which upstream carried a
// request is read from that upstream's own log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/build_path.h"
#include "testing/corectl/app_side.h"
#include "testing/corectl/core_launch.h"
#include "testing/geodata/fixtures.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);

// Counts overlapping matches too, since the search resumes one character after each hit:
// Count("aaa", "aa") gives 2. The logs it is used on keep growing, so tests compare a count with
// one taken earlier.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The socket API wants port and address in network byte order, hence htons here and htonl on the
  // address.
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // A peer that stays silent for 10 seconds makes recv fail, which ends ReadN and ReadAll instead
  // of hanging the test. It is set after connect and so does not bound the connect itself.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when a single send took the whole string; a partial send or an error counts as failure.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end the
// test process.
bool WriteAll(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Loops because TCP may deliver the bytes in pieces. A result shorter than n means end of stream,
// an error or the receive timeout, so callers have to check the size.
std::string ReadN(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Returns when the peer closes, on an error or on the receive timeout. A reply on a connection
// kept alive would therefore cost the full timeout before this returns.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// A SOCKS5 connection through our mixed port to an IPv4 destination, left
// open after the server's reply; -1 on failure.
int SocksOpen(std::uint16_t proxy, const std::string& ip, std::uint16_t port) {
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  // The SOCKS5 greeting: version 5, one method offered, no authentication. The explicit length
  // matters because the last byte is NUL; without it the string would stop after two bytes.
  std::string req = std::string("\x05\x01\x00", 3);
  if (!WriteAll(fd, req) || ReadN(fd, 2) != std::string("\x05\x00", 2)) {
    ::close(fd);
    return -1;
  }
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  // A CONNECT request with an IPv4 address: four header bytes, the address as inet_pton left it in
  // network order, then the port with its high byte first. Port 8080 goes out as 0x1f 0x90.
  std::string connect("\x05\x01\x00\x01", 4);
  connect.append(reinterpret_cast<const char*>(&a), 4);
  connect.push_back(static_cast<char>(port >> 8));
  connect.push_back(static_cast<char>(port & 0xff));
  if (!WriteAll(fd, connect)) {
    ::close(fd);
    return -1;
  }
  // With an IPv4 bound address the reply is 4 + 4 + 2 = 10 bytes, and its second byte is the
  // status, 0 for success. Reading exactly that many leaves any tunnelled data on the socket for
  // the caller.
  std::string reply = ReadN(fd, 10);
  if (reply.size() != 10 || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void LaunchCore(std::unique_ptr<AppSide>& app, const std::string& log_path) {
  coretest::LaunchCore(app, kCore, log_path);
}

// Holds the temporary directory, the upstream peers and the app's side of the core. Events from
// the core reach logs_ and requests_ while Call or Until is reading, so a check on them has to go
// through one of the two to see anything new.
class CoreEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "tinyproxy", "microsocks", "ss-server", "curl");
    std::string t = (fs::temp_directory_path() / "core-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/home");
    std::ofstream(dir_ + "/www/index.html") << "hello from the origin\n";
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ + "/www", fs::perms(0755));
    StartPeers();
  }
  void TearDown() override {
    if (app_ && app_->CorePid() > 0) (void)app_->WaitCore(1ms);
    app_.reset();
    peers_.clear();
    std::error_code ec;
    // dir_ is still empty if SetUp left before creating it. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts one peer and returns once its port is up, so no request can arrive ahead of it. The
  // ASSERTs return from this helper alone; the caller carries on.
  void StartPeer(std::vector<std::string> argv, std::uint16_t port, std::unique_ptr<kt::Peer>& out) {
    std::string why;
    out = kt::Peer::Start(argv, &why);
    ASSERT_TRUE(out) << why;
    ASSERT_TRUE(kt::WaitPort(out->pid(), kt::Proto::TCP, port)) << out->Command() << "\n" << out->Output();
  }

  void StartPeers() {
    // The ports are picked first because both the peers' settings and the core's document have to
    // name them.
    web_ = kt::FreePort(kt::Proto::TCP);
    http_ = kt::FreePort(kt::Proto::TCP);
    socks_ = kt::FreePort(kt::Proto::TCP);
    ss_ = kt::FreePort(kt::Proto::TCP);
    // The mixed listener binds the port for TCP and for UDP.
    mixed_ = kt::FreeTcpUdpPort();
    const std::string w = std::to_string(web_);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // nginx reads it. The four loopback addresses share one port, which leaves the address alone
    // to decide the rule that matches. "daemon off" keeps nginx in the process that was started,
    // whose pid StartPeer waits on.
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log " << dir_ << "/access.log; sendfile on; server {\n"
        << " listen 127.0.0.1:" << w << "; listen 127.0.0.2:" << w << "; listen 127.0.0.3:" << w
        << "; listen 127.0.0.4:" << w << "; root " << dir_ << "/www; } }\n";
    // The Connect log level matters to the test: ViaHttp and HttpRequests count lines of this log.
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << http_
                                            << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Connect\n";
    StartPeer({"nginx", "-c", dir_ + "/nginx.conf"}, web_, nginx_);
    StartPeer({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, http_, tinyproxy_);
    StartPeer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_)}, socks_, microsocks_);
    // Password and cipher must equal those of SS-UP in Document. -v makes the server log its
    // connections, which ViaSs counts.
    StartPeer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_), "-k", "e2e-secret", "-m", "aes-256-gcm", "-v"},
              ss_, ssserver_);
  }

  // The document: localhost goes to the group, each of 127.0.0.2 to .4 to
  // one upstream, the rest direct.
  std::string Document(const std::string& via3 = "SOCKS-UP") const {
    std::ostringstream d;
    d << "mixed-port: " << mixed_ << "\nmode: rule\nlog-level: info\n"
      << "proxies:\n"
      << "  - {name: HTTP-UP, type: http, server: 127.0.0.1, port: " << http_ << "}\n"
      << "  - {name: SOCKS-UP, type: socks5, server: 127.0.0.1, port: " << socks_ << "}\n"
      << "  - {name: SS-UP, type: ss, server: 127.0.0.1, port: " << ss_
      << ", cipher: aes-256-gcm, password: e2e-secret}\n"
      << "proxy-groups:\n  - {name: pick, type: select, proxies: [HTTP-UP, SOCKS-UP, SS-UP, DIRECT]}\n"
      << "rules:\n  - DOMAIN-SUFFIX,localhost,pick\n"
      << "  - IP-CIDR,127.0.0.2/32,HTTP-UP,no-resolve\n"
      << "  - IP-CIDR,127.0.0.3/32," << via3 << ",no-resolve\n"
      << "  - IP-CIDR,127.0.0.4/32,SS-UP,no-resolve\n"
      << "  - MATCH,DIRECT\n";
    return d.str();
  }
  // Replaces the file and closes it within the statement, so a setupConfig sent next reads a
  // complete document. The core goes on with its old configuration until that call.
  void WriteDocument(const std::string& doc) const { std::ofstream(dir_ + "/home/config.yaml") << doc; }

  void StartCore() { LaunchCore(app_, dir_ + "/core.log"); }

  // startListener, until the mixed listener listens. Its port was free when
  // chosen; should another process have bound it since, the document moves
  // to a fresh one.
  void StartListening() {
    ASSERT_EQ(Call("startListener", nullptr), Json(true));
    for (int attempt = 0;; ++attempt) {
      const auto failed = ListenFailed();
      ASSERT_TRUE(Until([&] { return Listened() == 1 || ListenFailed() > failed; }))
          << logs_ << coretest::ReadLog(dir_ + "/core.log");
      if (Listened() == 1) return;
      // Moving to another port helps only against a port in use; a different listen error fails
      // the test here.
      ASSERT_NE(logs_.find("already in use"), std::string::npos) << logs_;
      // Attempts 0 to 4 may move to a new port, so a sixth failure in a row gives up.
      ASSERT_LT(attempt, 5) << logs_;
      mixed_ = kt::FreeTcpUdpPort();
      WriteDocument(Document());
      // startListener is not sent again: applying the document with the new port is what makes the
      // core try to listen once more, and the loop waits for that outcome.
      ASSERT_EQ(Call("setupConfig", "{}"), Json(""));
    }
  }

  // Sends a request and returns its reply; every event read on the way is
  // kept.
  Json Call(const std::string& method, Json data) {
    // Events that arrive ahead of the reply are collected here and handed to Keep; otherwise log
    // lines that the listener checks count would be lost.
    std::vector<ActionResult> others;
    auto r = app_->Call(method, std::move(data), 60s, &others);
    for (auto& o : others) Keep(std::move(o));
    if (!r) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded and null
      // returned. Null equals none of the values the tests compare with, so an ASSERT_EQ around
      // the call then stops the test.
      ADD_FAILURE() << method << ": " << r.error().text();
      return nullptr;
    }
    return r->data;
  }
  void Keep(ActionResult o) {
    // Events carry an empty id; a message with an id is a reply and is dropped here.
    if (!o.id.empty() || !o.data.is_object()) return;
    const std::string type = o.data.value("type", "");
    // The newline keeps two payloads from joining into text that neither contained.
    if (type == "log") logs_ += o.data["data"].value("Payload", "") + "\n";
    if (type == "request") requests_.push_back(o.data["data"]);
  }
  // Reads events until cond holds or the limit passes.
  bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested ahead of the deadline, so one that already holds succeeds without
    // reading. Each read waits at most about 100 ms, which bounds how far the limit can be
    // overrun. Tests also expect false from it, to show that an event does not come.
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto r = app_->Read(100ms);
      if (r) Keep(std::move(*r));
    }
    return true;
  }

  kt::RunResult Curl(const std::string& proxy, const std::string& url) {
    // -s removes the progress meter, so the output can be compared with the page itself, while -S
    // still prints errors. -m 20 ends a stuck transfer after 20 seconds.
    return kt::Run({"curl", "-s", "-S", "-m", "20", "-x", proxy, url});
  }
  std::string Url(const std::string& host) const { return "http://" + host + ":" + std::to_string(web_) + "/"; }
  // With socks5h curl sends the host name to the proxy unresolved, which lets the DOMAIN-SUFFIX
  // rule see "localhost".
  std::string Socks() const { return "socks5h://127.0.0.1:" + std::to_string(mixed_); }
  std::string Http() const { return "http://127.0.0.1:" + std::to_string(mixed_); }

  // What each upstream has carried so far, from its own log.
  std::size_t ViaHttp(const std::string& host) const { return Count(tinyproxy_->Output(), "CONNECT " + host + ":"); }
  std::size_t ViaSocks(const std::string& host) const { return Count(microsocks_->Output(), "connected to " + host + ":"); }
  std::size_t ViaSs(const std::string& host) const { return Count(ssserver_->Output(), "connect to " + host + ":"); }
  // Counts requests whatever their host, for the group's test, which does not depend on how
  // "localhost" is written in the log.
  std::size_t HttpRequests() const { return Count(tinyproxy_->Output(), "Request (file descriptor"); }
  // This and ListenFailed depend on the exact wording of the core's log and on startLog having
  // been sent before the listener starts.
  std::size_t Listened() const { return Count(logs_, "Mixed(http+socks) proxy listening at"); }
  std::size_t ListenFailed() const { return Count(logs_, "Start Mixed(http+socks) server error"); }

  std::string dir_;
  // Zero until StartPeers picks them. mixed_ may change again in StartListening, so Socks() and
  // Http() build their addresses at each call.
  std::uint16_t web_ = 0, http_ = 0, socks_ = 0, ss_ = 0, mixed_ = 0;
  std::unique_ptr<kt::Peer> nginx_, tinyproxy_, microsocks_, ssserver_;
  std::vector<std::unique_ptr<kt::Peer>> peers_;
  std::unique_ptr<AppSide> app_;
  // Not cleared during a test, so counts over it are totals since startLog.
  std::string logs_;
  std::vector<Json> requests_;
};

TEST_F(CoreEndToEnd, ProxiesThroughTheConfiguredUpstreams) {
  const std::string hello = "hello from the origin\n";
  WriteDocument(Document());
  StartCore();
  // Sent before anything else so that the listener's messages, which StartListening waits for, are
  // delivered as events.
  ASSERT_EQ(Call("startLog", nullptr), Json(true));
  Json init = Json::object();
  init["home-dir"] = dir_ + "/home";
  // The parameters travel as a string holding JSON, hence dump() and not the object itself.
  ASSERT_EQ(Call("initVantor", init.dump()), Json(true));
  ASSERT_EQ(Call("setupConfig", "{}"), Json(""));
  EXPECT_EQ(Connect(mixed_), -1);  // nothing listens before startListener
  // A failed ASSERT inside the helper returns from the helper alone; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StartListening());

  // Each route, through SOCKS5 with remote names and through HTTP.
  struct Route {
    std::string host;
    std::function<std::size_t()> carried;
  };
  const Route routes[] = {
      {"127.0.0.2", [&] { return ViaHttp("127.0.0.2"); }},
      {"127.0.0.3", [&] { return ViaSocks("127.0.0.3"); }},
      {"127.0.0.4", [&] { return ViaSs("127.0.0.4"); }},
  };
  for (const auto& route : routes) {
    for (const auto& proxy : {Socks(), Http()}) {
      SCOPED_TRACE(route.host + " via " + proxy);
      // Taken before the request, so the check below asks for exactly one more: a request that
      // went elsewhere or was carried twice fails. That check polls because the upstream's log can
      // trail curl's exit.
      const auto before = route.carried();
      auto r = Curl(proxy, Url(route.host));
      ASSERT_TRUE(r.ok()) << r.output;
      EXPECT_EQ(r.output, hello);
      EXPECT_TRUE(kt::Eventually([&] { return route.carried() == before + 1; }, 5s));
    }
  }
  // The group's selection (its first member) carries the names it matches.
  const auto httpRequests = HttpRequests();
  auto r = Curl(Socks(), Url("localhost"));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(kt::Eventually([&] { return HttpRequests() == httpRequests + 1; }, 5s));
  // The name may be logged as given or as its address, so both forms must be absent from the
  // SOCKS5 log.
  EXPECT_EQ(ViaSocks("localhost") + ViaSocks("127.0.0.1"), 0u);
  EXPECT_TRUE(Until([&] { return !requests_.empty(); }));

  // An open connection shows its chain; it lives through a repeated apply.
  int held = SocksOpen(mixed_, "127.0.0.3", web_);
  ASSERT_GE(held, 0);
  Json conns;
  auto chained = [&] {
    // The reply is a string that holds JSON, so it is parsed a second time. conns lives outside
    // the lambda so that a failure can print the last listing.
    conns = Json::parse(Call("getConnections", nullptr).get<std::string>());
    if (!conns["connections"].is_array()) return false;
    for (const auto& c : conns["connections"])
      if (c["chains"] == Json::parse(R"(["SOCKS-UP"])")) return true;
    return false;
  };
  EXPECT_TRUE(kt::Eventually(chained)) << conns.dump();

  ASSERT_EQ(Call("setupConfig", "{}"), Json(""));
  // Until reads events for the whole second, so a second listening message would be seen and
  // counted.
  EXPECT_FALSE(Until([&] { return Listened() > 1; }, 1s)) << "the same settings re-created the listener";
  // A changed rule list: new connections only.
  WriteDocument(Document("DIRECT"));
  ASSERT_EQ(Call("setupConfig", "{}"), Json(""));
  // The held connection is already in this count; an unchanged count after curl shows the new
  // request went direct.
  const auto socks3 = ViaSocks("127.0.0.3");
  r = Curl(Socks(), Url("127.0.0.3"));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(ViaSocks("127.0.0.3"), socks3);
  // The first request bytes on the held connection go out after the rules changed. HTTP/1.0
  // without keep-alive makes nginx close after the page, which is what ends ReadAll.
  ASSERT_TRUE(WriteAll(held, "GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ReadAll(held).find(hello), std::string::npos) << "the open connection was dropped";
  ::close(held);

  // changeProxy re-routes the group.
  ASSERT_EQ(Call("changeProxy", R"({"group-name":"pick","proxy-name":"SOCKS-UP"})"), Json(""));
  // Our side resolves the name "localhost" itself.
  const auto socksLocal = ViaSocks("localhost") + ViaSocks("127.0.0.1");
  r = Curl(Socks(), Url("localhost"));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(kt::Eventually([&] { return ViaSocks("localhost") + ViaSocks("127.0.0.1") == socksLocal + 1; }, 5s))
      << microsocks_->Output();
  EXPECT_EQ(Call("getProxies", nullptr)["proxies"]["pick"]["now"], "SOCKS-UP");

  // mode direct bypasses every upstream.
  ASSERT_EQ(Call("updateConfig", R"({"mode":"direct"})"), Json(""));
  // The two requests of the route loop make this 2. It must stay 2 in direct mode, and it becomes
  // 3 with the request after the broken document, once rule mode is back.
  const auto http2 = ViaHttp("127.0.0.2");
  r = Curl(Http(), Url("127.0.0.2"));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, hello);
  EXPECT_EQ(ViaHttp("127.0.0.2"), http2);
  ASSERT_EQ(Call("updateConfig", R"({"mode":"rule"})"), Json(""));
  // Still one listening message in total: neither the repeated and changed documents nor the mode
  // switches opened the listener again.
  EXPECT_EQ(Listened(), 1u) << logs_;

  // A broken document: the error, and the configuration in force goes on.
  WriteDocument("mixed-port: 1\nproxies:\n  - {name: broken, type: nonsense}\n");
  auto reply = Call("setupConfig", "{}");
  ASSERT_TRUE(reply.is_string());
  // The error names the failing entry by its index counted from zero, here the first and sole
  // proxy.
  EXPECT_NE(reply.get<std::string>().find("proxy 0"), std::string::npos) << reply;
  r = Curl(Socks(), Url("127.0.0.2"));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(kt::Eventually([&] { return ViaHttp("127.0.0.2") == http2 + 1; }, 5s));

  // stopListener closes the port; shutdown ends the core cleanly.
  ASSERT_EQ(Call("stopListener", nullptr), Json(true));
  EXPECT_TRUE(kt::Eventually([&] {
    int fd = Connect(mixed_);
    // A probe that got through is closed at once, so repeated polling does not pile up open
    // sockets.
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  ASSERT_EQ(Call("shutdown", nullptr), Json(true));
  EXPECT_EQ(Call("getIsInit", nullptr), Json(false));
  // The core still answered getIsInit after shutdown, so its process outlives that call. Closing
  // the app's connection comes before waiting for the exit code.
  app_->CloseConnection();
  EXPECT_EQ(ExitCode(app_->WaitCore(20s)), 0);
}

// A fresh core and nginx alone: what a document and setupConfig's own
// settings reach while the document is parsed and applied.
class CoreWithOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    std::string t = (fs::temp_directory_path() / "core-origin-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/home");
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ + "/www", fs::perms(0755));
    port_ = kt::FreePort(kt::Proto::TCP);
    // The log format puts a space between status and URI, as in "200 /geoip.dat", and Requested
    // searches for that space and slash. The probe location answers 204 without needing a file.
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { log_format seen '$status $request_uri'; access_log " << dir_ << "/access.log seen;\n"
        << " server { listen 127.0.0.1:" << port_ << "; root " << dir_ << "/www;\n"
        << "  location = /probe { return 204; } } }\n";
    std::string why;
    nginx_ = kt::Peer::Start({"nginx", "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, &why);
    ASSERT_TRUE(nginx_) << why;
    ASSERT_TRUE(kt::WaitPort(nginx_->pid(), kt::Proto::TCP, port_)) << nginx_->Output();
  }
  void TearDown() override {
    if (app_) {
      // The core is given up to 20 seconds to end before its home directory and log are removed.
      app_->CloseConnection();
      (void)app_->WaitCore(20s);
    }
    app_.reset();
    nginx_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The mode lets an nginx worker running as another user read the file. Url(name) gives the
  // matching address.
  void Serve(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/www/" + name;
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms(0644));
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // How many requests for /name nginx has answered.
  std::size_t Requested(const std::string& name) const {
    std::ifstream in(dir_ + "/access.log");
    std::size_t n = 0;
    // Matches from the start of the path but not to its end: "probe" would also count "/probe2",
    // so served names must not be prefixes of one another.
    for (std::string line; std::getline(in, line);) n += line.find(" /" + name) != std::string::npos ? 1 : 0;
    return n;
  }

  // Stops after initVantor and leaves setupConfig to the test, which picks that call's parameters.
  // The document is on disk before the core starts.
  void StartCore(const std::string& document) {
    std::ofstream(dir_ + "/home/config.yaml") << document;
    LaunchCore(app_, dir_ + "/core.log");
    // A fatal failure in LaunchCore returns from that function alone; without this check Call
    // would go on with a core that did not start.
    if (HasFatalFailure()) return;
    Json init = Json::object();
    init["home-dir"] = dir_ + "/home";
    ASSERT_EQ(Call("initVantor", init.dump()), Json(true));
  }
  Json Call(const std::string& method, Json data) {
    // The limit is long because setupConfig may download geodata before it replies. Events read on
    // the way are not collected in this fixture.
    auto r = app_->Call(method, std::move(data), 120s);
    EXPECT_TRUE(r) << method << ": " << (r ? std::string() : r.error().text());
    return r ? r->data : Json(nullptr);
  }
  std::string CoreLog() const { return coretest::ReadLog(dir_ + "/core.log"); }

  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kt::Peer> nginx_;
  std::unique_ptr<AppSide> app_;
};

// The first document a core parses downloads its geodata from its own
// geox-url, in its own geodata mode.
TEST_F(CoreWithOrigin, FirstDocumentDownloadsGeodataFromItsOwnAddress) {
  REQUIRE_PROGRAMS("protoc");
  // The file has to be in place before setupConfig, which fetches it while handling the document
  // with the GEOIP rule.
  Serve("geoip.dat", kt::geodata::EncodeGeoIPList({{"cn", {"1.0.1.0/24"}}}));
  StartCore("geodata-mode: true\n"
            "geox-url: {geoip: '" + Url("geoip.dat") + "'}\n"
            "rules:\n  - GEOIP,cn,DIRECT\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Call("setupConfig", "{}"), Json("")) << CoreLog();
  EXPECT_EQ(Requested("geoip.dat"), 1u) << CoreLog();
  // The download is stored as GeoIP.dat in the home directory, not under the name it was served
  // by.
  EXPECT_TRUE(fs::exists(dir_ + "/home/GeoIP.dat"));
}

// setupConfig's test URL reaches a group that has no url of its own: its
// listing shows it and its health check asks it.
TEST_F(CoreWithOrigin, SetupTestUrlReachesGroupsWithoutTheirOwn) {
  // The group has no url, so the one passed to setupConfig is the one it can show. With lazy off,
  // its check runs although the test sends no traffic through it.
  StartCore("proxies:\n  - {name: near, type: direct}\n"
            "proxy-groups:\n  - {name: auto, type: url-test, proxies: [near], lazy: false}\n");
  Json params = Json::object();
  params["test-url"] = Url("probe");
  ASSERT_EQ(Call("setupConfig", params.dump()), Json("")) << CoreLog();
  auto proxies = Call("getProxies", nullptr);
  ASSERT_TRUE(proxies.is_object()) << proxies;
  EXPECT_EQ(proxies["proxies"]["auto"]["testUrl"], Url("probe")) << proxies["proxies"]["auto"];
  EXPECT_TRUE(kt::Eventually([&] { return Requested("probe") >= 1; }, 20s)) << CoreLog();
  // Polled apart from the request count, since nginx may log the probe before the core has
  // recorded the result in the history of near.
  EXPECT_TRUE(kt::Eventually([&] {
    auto p = Call("getProxies", nullptr);
    const auto& history = p["proxies"]["near"]["history"];
    return history.is_array() && !history.empty();
  }, 20s));
}

}  // namespace
}  // namespace kalvento::core
