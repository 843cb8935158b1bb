// Kernel state of the real KalventoCore across the ways a core starts, ends
// or reloads: the cache file and the fake-IP pool over a termination signal,
// the REST restart (a new process image) and a second apply of the same
// document; the last-resort resolver installed at start. Names are asked of
// the core's own DNS listener with dig; storage goes through the REST
// controller with curl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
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
#include "testing/peer.h"
#include "testing/task.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);
const std::string kSecret = "cache-secret";

// The address after ip (IPv4, no carry past the last byte needed here).
std::string NextAddress(const std::string& ip) {
  const auto dot = ip.rfind('.');
  if (dot == std::string::npos) return {};
  return ip.substr(0, dot + 1) + std::to_string(std::stoi(ip.substr(dot + 1)) + 1);
}

// A loopback port free for UDP and for TCP: the core's DNS listener binds both.
std::uint16_t DualFreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto port = kt::FreePort(kt::Proto::UDP);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

class CoreCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("dig", "curl");
    std::string t = (fs::temp_directory_path() / "core-cache-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/home");
    dns_ = DualFreePort();
    ASSERT_NE(dns_, 0);
    ctl_ = kt::FreePort(kt::Proto::TCP);
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void WriteDocument(bool store_fake_ip) {
    std::ofstream(dir_ + "/home/config.yaml")
        << "mode: rule\nlog-level: info\n"
        << "external-controller: 127.0.0.1:" << ctl_ << "\nsecret: " << kSecret << "\n"
        << "profile:\n  store-fake-ip: " << (store_fake_ip ? "true" : "false") << "\n"
        << "dns:\n  enable: true\n  listen: 127.0.0.1:" << dns_ << "\n  enhanced-mode: fake-ip\n"
        << "  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://127.0.0.1:9]\n"
        << "rules:\n  - MATCH,DIRECT\n";
  }

  // A core on the home directory, configured from config.yaml.
  void StartCore() {
    coretest::LaunchCore(app_, kCore, dir_ + "/core.log", /*append=*/true);
    if (HasFatalFailure()) return;
    Configure();
  }
  void Configure() {
    Json init = Json::object();
    init["home-dir"] = dir_ + "/home";
    ASSERT_EQ(Call("initVantor", init.dump()), Json(true));
    ASSERT_EQ(Call("setupConfig", "{}"), Json("")) << CoreLog();
    ASSERT_TRUE(kt::Eventually([&] { return Api("GET", "/version").status == 200; })) << CoreLog();
    // The DNS listener opens on its own tasks after the reply: wait until
    // this core's sockets are bound (the log holds every start so far).
    ++dns_starts_;
    const std::string port = ":" + std::to_string(dns_);
    ASSERT_TRUE(kt::Eventually([&] {
      const std::string log = CoreLog();
      return Count(log, "DNS server(UDP) listening at: 127.0.0.1" + port) >= dns_starts_ &&
             Count(log, "DNS server(TCP) listening at: 127.0.0.1" + port) >= dns_starts_;
    }, 30s)) << CoreLog();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // SIGTERM, and the core's exit status.
  int Terminate() {
    app_->Signal(SIGTERM);
    const int status = ExitCode(app_->WaitCore(20s));
    app_.reset();
    return status;
  }
  void Stop() {
    if (app_ && app_->CorePid() > 0) {
      app_->CloseConnection();
      (void)app_->WaitCore(10s);
    }
    app_.reset();
  }

  Json Call(const std::string& method, Json data) { return coretest::CallOrFail(*app_, method, std::move(data), 30s); }
  std::string CoreLog() const { return coretest::ReadLog(dir_ + "/core.log"); }

  // The core's fake address for the name, from its DNS listener.
  std::string Fake(const std::string& name) {
    auto r = kt::Run({"dig", "@127.0.0.1", "-p", std::to_string(dns_), name, "A", "+short", "+time=5", "+tries=2"});
    EXPECT_TRUE(r.ok()) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    EXPECT_TRUE(out.starts_with("198.18.")) << name << ": " << out << "\n" << CoreLog();
    return out;
  }

  coretest::RestReply Api(const std::string& method, const std::string& path, const std::string& body = {}) {
    return coretest::Curl(method, "http://127.0.0.1:" + std::to_string(ctl_) + path, body,
                          {"-H", "Authorization: Bearer " + kSecret});
  }

  std::string dir_;
  std::uint16_t dns_ = 0, ctl_ = 0;
  int dns_starts_ = 0;
  std::unique_ptr<AppSide> app_;
};

// With store-fake-ip, a SIGTERM and a REST restart each keep the
// assignments and the position: the names keep their addresses and the next
// new name gets the next one. Storage written just before the signal is
// there afterwards.
TEST_F(CoreCacheFile, AssignmentsAndStorageSurviveSigtermAndRestart) {
  WriteDocument(true);
  StartCore();
  const std::string a = Fake("a.test"), b = Fake("b.test");
  ASSERT_EQ(b, NextAddress(a));
  ASSERT_EQ(Api("PUT", "/storage/board", R"({"tabs":3})").status, 204);
  ASSERT_EQ(Terminate(), 0) << CoreLog();

  StartCore();
  EXPECT_EQ(Fake("a.test"), a) << CoreLog();
  const std::string c = Fake("c.test");
  EXPECT_EQ(c, NextAddress(b)) << CoreLog();
  auto stored = Api("GET", "/storage/board");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(Json::parse(stored.body, nullptr, false), Json::parse(R"({"tabs":3})")) << stored.body;

  // The restart replaces the process image with no exit handler run.
  ASSERT_EQ(Api("POST", "/restart").status, 200);
  ASSERT_TRUE(app_->Accept(30s)) << CoreLog();
  Configure();
  EXPECT_EQ(Fake("d.test"), NextAddress(c)) << CoreLog();
  EXPECT_EQ(Fake("b.test"), b);
  ASSERT_EQ(Terminate(), 0) << CoreLog();
}

// Applying the same document again keeps the running pool's assignments and
// its position, in memory and in the cache file alike.
TEST_F(CoreCacheFile, ReapplyingTheDocumentKeepsTheAssignments) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "store-fake-ip" : "memory");
    WriteDocument(stored);
    StartCore();
    const std::string a = Fake(stored ? "a.file.test" : "a.mem.test");
    const std::string b = Fake(stored ? "b.file.test" : "b.mem.test");
    ASSERT_EQ(Call("setupConfig", "{}"), Json("")) << CoreLog();
    const std::string c = Fake(stored ? "c.file.test" : "c.mem.test");
    EXPECT_EQ(c, NextAddress(b)) << CoreLog();
    EXPECT_EQ(Fake(stored ? "a.file.test" : "a.mem.test"), a);
    EXPECT_EQ(Fake(stored ? "b.file.test" : "b.mem.test"), b);
    Stop();
  }
}

// The core inside a network namespace of its own, where `ip netns exec`
// shows it a resolv.conf that lists a dnsmasq on the namespace's loopback.
class CoreStartup : public CoreCacheFile {
 protected:
  void StartCoreIn(const kt::NetNs& ns) {
    auto side = AppSide::ListenUnix();
    ASSERT_TRUE(side) << side.error().text();
    app_ = std::move(*side);
    int fd = ::open((dir_ + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto argv = ns.Exec({kCore, app_->Address()});
    std::string ip = argv[0];
    for (const char* at : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (fs::exists(at)) {
        ip = at;
        break;
      }
    auto started = app_->StartCore(ip, std::vector<std::string>(argv.begin() + 1, argv.end()), fd);
    ::close(fd);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(app_->Accept(20s)) << CoreLog();
    Json init = Json::object();
    init["home-dir"] = dir_ + "/home";
    ASSERT_EQ(Call("initVantor", init.dump()), Json(true));
    ASSERT_EQ(Call("setupConfig", "{}"), Json("")) << CoreLog();
    ASSERT_EQ(Call("startListener", nullptr), Json(true));
  }
};

// With the kernel's DNS off, a name a direct connection needs goes to the
// resolver installed at start: the servers that resolv.conf lists (the TUN's
// hijack addresses kept out), asked by the kernel's own system client.
TEST_F(CoreStartup, NamesWithoutKernelDnsGoToTheStartupSystemResolver) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("dnsmasq", "curl");
  const std::string name = "kvst" + std::to_string(::getpid());
  std::string why;
  auto ns = kt::NetNs::Create(name, &why);
  ASSERT_TRUE(ns) << why;
  ASSERT_TRUE(ns->Ip({"link", "set", "lo", "up"}).ok());
  const std::string etc = "/etc/netns/" + name;
  fs::create_directories(etc);
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\n";
  struct Cleanup {
    std::string etc;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(etc, ec);
    }
  } cleanup{etc};

  auto dnsmasq = kt::Peer::Start(ns->Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53",
                                           "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                                           "--pid-file=" + dir_ + "/dnsmasq.pid", "--address=/startup.test/127.0.0.1"}),
                                 &why);
  ASSERT_TRUE(dnsmasq) << why;
  ASSERT_TRUE(kt::WaitPort(dnsmasq->pid(), kt::Proto::UDP, 53)) << dnsmasq->Output();
  fs::create_directories(dir_ + "/www");
  std::ofstream(dir_ + "/www/index.html") << "through the startup resolver\n";
  const auto web = kt::FreePort(kt::Proto::TCP);
  auto http = kt::Peer::Start(
      ns->Exec({kt::kPython, "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1", "--directory", dir_ + "/www"}),
      &why);
  ASSERT_TRUE(http) << why;
  // Until it listens the core answers the fetch with a 502 and no body.
  ASSERT_TRUE(kt::WaitPort(http->pid(), kt::Proto::TCP, web)) << http->Output();
  const auto mixed = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir_ + "/home/config.yaml")
      << "mode: rule\nlog-level: debug\nmixed-port: " << mixed << "\n"
      << "external-controller: 127.0.0.1:" << ctl_ << "\nsecret: " << kSecret << "\n"
      << "rules:\n  - MATCH,DIRECT\n";
  StartCoreIn(*ns);
  // An error status is no answer: fetched again.
  auto fetch = [&] {
    return kt::Run(ns->Exec({"curl", "-s", "-S", "-f", "-m", "15", "-x", "http://127.0.0.1:" + std::to_string(mixed),
                             "http://startup.test:" + std::to_string(web) + "/"}));
  };
  kt::RunResult got;
  EXPECT_TRUE(kt::Eventually([&] { return (got = fetch()).ok(); }, 30s)) << got.output << CoreLog();
  EXPECT_EQ(got.output, "through the startup resolver\n");
  ASSERT_EQ(Terminate(), 0);
  EXPECT_NE(CoreLog().find("[DNS] system dns update to [127.0.0.1]"), std::string::npos) << CoreLog();
}

}  // namespace
}  // namespace kalvento::core
