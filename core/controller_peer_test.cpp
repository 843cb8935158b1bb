// The REST controller of the real KalventoCore, started from config.yaml and
// driven with curl beside the app's protocol: authentication, reading and
// patching the general settings, reloads, a live move of the controller, and
// the local-only rule without a secret. nginx is the origin behind the
// mixed port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/build_path.h"
#include "testing/corectl/app_side.h"
#include "testing/corectl/core_launch.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);
const std::string kHello = "hello from the origin\n";

// Whether something accepts on 127.0.0.1:port.
bool Accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// An IPv4 address of this machine that is not a loopback one; empty when
// there is none.
std::string OutsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (auto* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

using Reply = coretest::RestReply;

class CoreController : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl");
    std::string t = (fs::temp_directory_path() / "core-ctl-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/home");
    std::ofstream(dir_ + "/www/index.html") << kHello;
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ + "/www", fs::perms(0755));
    web_ = kt::FreePort(kt::Proto::TCP);
    mixed_ = kt::FreeTcpUdpPort();
    ctl_ = kt::FreePort(kt::Proto::TCP);
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; server { listen 127.0.0.1:" << web_ << "; root " << dir_ << "/www; } }\n";
    std::string why;
    nginx_ = kt::Peer::Start({"nginx", "-c", dir_ + "/nginx.conf"}, &why);
    ASSERT_TRUE(nginx_) << why;
    ASSERT_TRUE(kt::WaitPort(nginx_->pid(), kt::Proto::TCP, web_)) << nginx_->Output();
  }
  void TearDown() override {
    if (app_ && app_->CorePid() > 0) {
      app_->CloseConnection();
      (void)app_->WaitCore(10s);
    }
    app_.reset();
    nginx_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Document(const std::string& mode, const std::string& secret) const {
    std::ostringstream d;
    d << "mixed-port: " << mixed_ << "\nmode: " << mode << "\nlog-level: info\n"
      << "external-controller: 127.0.0.1:" << ctl_ << "\nsecret: '" << secret << "'\n"
      << "rules:\n  - MATCH,DIRECT\n";
    return d.str();
  }

  // The core up with config.yaml applied and its listeners open.
  void StartCore(const std::string& doc) {
    std::ofstream(dir_ + "/home/config.yaml") << doc;
    coretest::LaunchCore(app_, kCore, dir_ + "/core.log");
    if (HasFatalFailure()) return;
    Configure();
  }
  // initVantor, setupConfig and startListener; the controller and the mixed
  // port accept afterwards.
  void Configure() {
    coretest::ApplyHome(*app_, dir_ + "/home");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kt::Eventually([&] { return Accepts(ctl_) && Accepts(mixed_); })) << CoreLog();
  }

  Json Call(const std::string& method, Json data) { return coretest::CallOrFail(*app_, method, std::move(data)); }

  std::string CoreLog() const { return coretest::ReadLog(dir_ + "/core.log"); }

  Reply Rest(const std::string& method, const std::string& url, const std::string& body = {},
             std::vector<std::string> extra = {}) {
    return coretest::Curl(method, url, body, extra);
  }
  Reply Api(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Rest(method, Ctl() + path, body, {"-H", "Authorization: Bearer " + secret_});
  }
  std::string Ctl() const { return "http://127.0.0.1:" + std::to_string(ctl_); }
  Json General() {
    auto r = Api("GET", "/configs");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  kt::RunResult Through(std::uint16_t proxy) {
    return kt::Run({"curl", "-s", "-S", "-m", "20", "-x", "http://127.0.0.1:" + std::to_string(proxy),
                    "http://127.0.0.1:" + std::to_string(web_) + "/"});
  }

  std::string dir_;
  std::string secret_ = "ctl-secret";
  std::uint16_t web_ = 0, mixed_ = 0, ctl_ = 0;
  std::unique_ptr<kt::Peer> nginx_;
  std::unique_ptr<AppSide> app_;
};

TEST_F(CoreController, ServesTheConfigurationRoutesWithTheSecret) {
  StartCore(Document("rule", secret_));

  // The bearer opens the routes; none or a wrong one does not.
  auto v = Api("GET", "/version");
  EXPECT_EQ(v.status, 200) << v.body;
  EXPECT_NE(v.body.find("\"version\""), std::string::npos) << v.body;
  EXPECT_EQ(Rest("GET", Ctl() + "/version").status, 401);
  EXPECT_EQ(Rest("GET", Ctl() + "/version", {}, {"-H", "Authorization: Bearer wrong"}).status, 401);

  // The live settings.
  Json g = General();
  EXPECT_EQ(g["mixed-port"], mixed_) << g.dump();
  EXPECT_EQ(g["mode"], "rule") << g.dump();

  // A patch moves the mixed listener: the new port carries, the old one
  // is closed.
  const auto moved = kt::FreeTcpUdpPort();
  auto p = Api("PATCH", "/configs", fmt::format(R"({{"mixed-port":{}}})", moved));
  ASSERT_EQ(p.status, 204) << p.body;
  auto through = Through(moved);
  ASSERT_TRUE(through.ok()) << through.output;
  EXPECT_EQ(through.output, kHello);
  EXPECT_TRUE(kt::Eventually([&] { return !Accepts(mixed_); }));
  EXPECT_EQ(General()["mixed-port"], moved);
  EXPECT_EQ(Api("PATCH", "/configs", R"({"mode":"sometimes"})").status, 400);

  // A reload with a payload: the mode changes, the listeners stay where the
  // patch put them.
  auto put = Api("PUT", "/configs", Json({{"payload", Document("global", secret_)}}).dump());
  ASSERT_EQ(put.status, 204) << put.body;
  g = General();
  EXPECT_EQ(g["mode"], "global") << g.dump();
  EXPECT_EQ(g["mixed-port"], moved) << g.dump();

  // A broken payload is refused with the parser's error; nothing changes.
  auto broken = Api("PUT", "/configs", Json({{"payload", "mode: direct\nproxies:\n  - {name: x, type: nonsense}\n"}}).dump());
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_NE(broken.body.find("message"), std::string::npos) << broken.body;
  EXPECT_EQ(General()["mode"], "global");
  through = Through(moved);
  EXPECT_TRUE(through.ok()) << through.output;

  // The path form reloads config.yaml itself (mode rule again).
  auto reload = Api("PUT", "/configs", "{}");
  EXPECT_EQ(reload.status, 204) << reload.body;
  EXPECT_EQ(General()["mode"], "rule");
}

TEST_F(CoreController, MovesWithTheAddressAndClosesWithTheKernel) {
  StartCore(Document("rule", secret_));
  const auto other = kt::FreePort(kt::Proto::TCP);
  ASSERT_EQ(Call("updateConfig", Json({{"external-controller", "127.0.0.1:" + std::to_string(other)}}).dump()),
            Json(""));
  EXPECT_TRUE(kt::Eventually([&] { return !Accepts(ctl_); })) << "the old address still accepts";
  ctl_ = other;
  auto v = Api("GET", "/version");
  EXPECT_EQ(v.status, 200) << v.body << CoreLog();

  // The kernel's shutdown closes the controller; the port is free again.
  ASSERT_EQ(Call("shutdown", nullptr), Json(true));
  EXPECT_TRUE(kt::Eventually([&] { return !Accepts(other); })) << "the controller outlived the shutdown";
}

// POST /restart answers, then the same process runs a new image: it
// connects to the app again and, once configured, serves on the same ports
// (the old image's listen sockets did not live on).
TEST_F(CoreController, RestartReExecutesAndServesAgain) {
  StartCore(Document("rule", secret_));
  const pid_t pid = app_->CorePid();
  auto r = Api("POST", "/restart");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"ok\""), std::string::npos) << r.body;
  ASSERT_TRUE(app_->Accept(30s)) << CoreLog();
  EXPECT_NE(CoreLog().find("restarting: "), std::string::npos) << CoreLog();
  EXPECT_EQ(app_->CorePid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  Configure();
  auto v = Api("GET", "/version");
  EXPECT_EQ(v.status, 200) << v.body << CoreLog();
  auto through = Through(mixed_);
  EXPECT_TRUE(through.ok()) << through.output << CoreLog();
}

// external-ui is served under /ui/ from the home directory, and
// POST /upgrade/ui installs the archive at external-ui-url anew.
TEST_F(CoreController, UpgradesAndServesTheExternalUI) {
  auto pack = [&](const std::string& text) {
    auto r = kt::Run({kt::kPython, "-c",
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('dash/index.html', sys.argv[2])\n",
                      dir_ + "/www/ui.zip", text});
    ASSERT_TRUE(r.ok()) << r.output;
  };
  pack("first dashboard");
  std::string doc = Document("rule", secret_);
  doc += "external-ui: dashboard\nexternal-ui-url: http://127.0.0.1:" + std::to_string(web_) + "/ui.zip\n";
  StartCore(doc);
  auto page = [&] { return Rest("GET", Ctl() + "/ui/index.html"); };
  // The apply downloads a missing dashboard by itself.
  EXPECT_TRUE(kt::Eventually([&] { return page().body == "first dashboard"; })) << page().body << CoreLog();
  EXPECT_TRUE(fs::exists(dir_ + "/home/dashboard/index.html"));

  pack("second dashboard");
  auto r = Api("POST", "/upgrade/ui");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"ok\""), std::string::npos) << r.body;
  EXPECT_EQ(page().body, "second dashboard");

  // A download that fails is answered 500 and leaves the dashboard.
  fs::remove(dir_ + "/www/ui.zip");
  r = Api("POST", "/upgrade/ui");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(page().body, "second dashboard");
}

TEST_F(CoreController, WithoutASecretServesOnlyLocalClientsNamingLocalhost) {
  StartCore(Document("rule", ""));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = Rest("GET", Ctl() + "/version", {}, {"-H", fmt::format("Host: {}:{}", host, ctl_)});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(Rest("GET", Ctl() + "/version", {}, {"-H", "Host: attacker.example"}).status, 403);
  EXPECT_EQ(Rest("PUT", Ctl() + "/configs", R"({"payload":"mode: direct\n"})", {"-H", "Host: attacker.example"}).status,
            403);
  EXPECT_EQ(General()["mode"], "rule");

  // Asked to listen on every interface, it listens on the loopback alone: a
  // client from outside finds the port closed, whatever host it names.
  const std::string outside = OutsideAddress();
  // bare skip: the machine has no address but loopback, not a missing program
  if (outside.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
  const auto wide = kt::FreePort(kt::Proto::TCP, "0.0.0.0");
  ASSERT_EQ(Call("updateConfig", Json({{"external-controller", "0.0.0.0:" + std::to_string(wide)}}).dump()), Json(""));
  ctl_ = wide;
  ASSERT_TRUE(kt::Eventually([&] { return Accepts(wide); })) << CoreLog();
  EXPECT_EQ(Rest("GET", Ctl() + "/version").status, 200);
  auto far = Rest("GET", fmt::format("http://{}:{}/version", outside, wide), {}, {"-H", "Host: localhost"});
  EXPECT_EQ(far.status, -1) << far.body;  // no connection
}

// The provider updates, the cache flushes and the connections stream, each
// with an effect a client can see: a rewritten provider file is read again,
// a flushed fake-IP pool hands out its first address anew, and a held
// connection shows in the WebSocket snapshot.
TEST_F(CoreController, UpdatesProvidersFlushesCachesAndStreamsConnections) {
  REQUIRE_PROGRAMS("dig");
  REQUIRE_PYTHON_MODULES("websockets");
  const auto dns = kt::FreePort(kt::Proto::UDP);
  auto proxies = [&](std::initializer_list<const char*> names) {
    std::ofstream f(dir_ + "/home/pp.yaml");
    f << "proxies:\n";
    for (const char* n : names) f << "  - {name: " << n << ", type: socks5, server: 127.0.0.1, port: 1}\n";
  };
  fs::create_directories(dir_ + "/home");
  proxies({"a"});
  std::ofstream(dir_ + "/home/rp.txt") << "blocked.test\n";
  std::string doc = Document("rule", secret_);
  doc.erase(doc.find("rules:\n"));
  doc += fmt::format(
      "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
      "  nameserver: [udp://127.0.0.1:9]\n"
      "proxy-providers:\n  pp: {{type: file, path: ./pp.yaml, health-check: {{enable: false}}}}\n"
      "rule-providers:\n  rp: {{type: file, behavior: domain, format: text, path: ./rp.txt}}\n"
      "proxy-groups:\n  - {{name: G, type: select, use: [pp]}}\n"
      "rules:\n  - RULE-SET,rp,REJECT\n  - MATCH,DIRECT\n",
      dns);
  StartCore(doc);

  // The proxy provider reads its file again on PUT.
  auto names = [&] {
    auto r = Api("GET", "/providers/proxies/pp");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto j = Json::parse(r.body, nullptr, false);
    if (j.is_object() && j["proxies"].is_array())
      for (auto& p : j["proxies"]) out.push_back(p.value("name", ""));
    return out;
  };
  // Providers load on tasks of their own while the apply goes on: the first
  // read waits for the initial load.
  EXPECT_TRUE(kt::Eventually([&] { return names() == std::vector<std::string>{"a"}; })) << CoreLog();
  proxies({"a", "b"});
  auto up = Api("PUT", "/providers/proxies/pp");
  EXPECT_EQ(up.status, 204) << up.body;
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Api("PUT", "/providers/proxies/none").status, 404);

  // So does the rule provider.
  auto ruleCount = [&] {
    auto r = Api("GET", "/providers/rules");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j["providers"]["rp"].value("ruleCount", -1) : -1;
  };
  EXPECT_TRUE(kt::Eventually([&] { return ruleCount() == 1; })) << CoreLog();
  std::ofstream(dir_ + "/home/rp.txt") << "blocked.test\nalso-blocked.test\n+.wide.test\n";
  auto upr = Api("PUT", "/providers/rules/rp");
  EXPECT_EQ(upr.status, 204) << upr.body;
  EXPECT_EQ(ruleCount(), 3);
  EXPECT_EQ(Api("PUT", "/providers/rules/none").status, 404);

  // The fake-IP flush: after it the pool starts at its first address again.
  auto fake = [&](const std::string& name) {
    auto r = kt::Run({"dig", "@127.0.0.1", "-p", std::to_string(dns), name, "A", "+short", "+time=3", "+tries=2"});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  };
  const std::string first = fake("one.test"), second = fake("two.test");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(fake("two.test"), second);  // kept while the pool lives
  EXPECT_EQ(Api("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(fake("two.test"), first);
  EXPECT_EQ(Api("POST", "/cache/dns/flush").status, 204);
  EXPECT_EQ(fake("two.test"), first);

  // A connection held open through the mixed port shows in the stream's
  // snapshot, with its destination.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket held(io);
  held.connect({boost::asio::ip::make_address("127.0.0.1"), mixed_});
  const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", web_);
  boost::asio::write(held, boost::asio::buffer(connect));
  std::string head;
  boost::system::error_code ec;
  boost::asio::read_until(held, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The proxy answers a CONNECT before it dials, and the connection is
  // tracked once the dial is done: on a loaded machine that can come after
  // the stream's first snapshot. Seen in the REST snapshot first.
  auto tracked = [&](const Json& snap) {
    if (!snap.is_object() || !snap.contains("connections") || !snap["connections"].is_array()) return false;
    for (const auto& c : snap["connections"])
      if (c.contains("metadata") && c["metadata"].value("destinationPort", "") == std::to_string(web_)) return true;
    return false;
  };
  EXPECT_TRUE(kt::Eventually([&] { return tracked(Json::parse(Api("GET", "/connections").body, nullptr, false)); }));
  const std::string url = fmt::format("ws://127.0.0.1:{}/connections?token={}&interval=200", ctl_, secret_);
  // The client pings and then closes: both are answered (a close that the
  // server does not answer ends as 1006 once close_timeout passes).
  auto ws = kt::Run({kt::kPython, "-c",
                     "import asyncio, sys, websockets\n"
                     "async def main():\n"
                     "    ws = await websockets.connect(sys.argv[1], open_timeout=10, close_timeout=10)\n"
                     "    for _ in range(2): print(await asyncio.wait_for(ws.recv(), 15))\n"
                     "    await asyncio.wait_for(await ws.ping(b'p'), 10)\n"
                     "    print('pong')\n"
                     "    await ws.close()\n"
                     "    print('close', ws.close_code)\n"
                     "asyncio.run(main())\n",
                     url});
  ASSERT_TRUE(ws.ok()) << ws.output;
  EXPECT_NE(ws.output.find("pong\nclose 1000\n"), std::string::npos) << ws.output;
  const auto line = ws.output.substr(0, ws.output.find('\n'));
  auto snap = Json::parse(line, nullptr, false);
  ASSERT_TRUE(snap.is_object()) << ws.output;
  EXPECT_TRUE(tracked(snap)) << line;
}

}  // namespace
}  // namespace kalvento::core
