// The real KalventoCore with a hysteria proxy in its config.yaml, as a new
// user sets it up: curl through the mixed port reaches nginx through the
// test Hysteria server (in this process), over plain UDP, XPlus, the
// video-call disguise and port hopping; a wrong password shows in the
// core's log as the server's refusal.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/build_path.h"
#include "testing/corectl/app_side.h"
#include "testing/corectl/core_launch.h"
#include "testing/hysteria_server.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);
const std::string kHello = "hello through hysteria\n";

// One row of the parameter table at the end of the file. An empty obfs or protocol leaves its key
// out of the YAML; hop gives the server three ports instead of one.
struct Mode {
  const char* name;
  const char* obfs;
  const char* protocol;
  bool hop;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing parameter by name, not
// as raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class CoreHysteria : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl");
    std::string t = (fs::temp_directory_path() / "core-hy-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/home");
    std::ofstream(dir_ + "/www/index.html") << kHello;
    // mkdtemp creates the directory with mode 0700. Started by root, nginx serves from workers of
    // another user, which must pass through here to read the page.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ + "/www", fs::perms(0755));
    web_ = kt::FreePort(kt::Proto::TCP);
    mixed_ = kt::FreeTcpUdpPort();
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; server { listen 127.0.0.1:" << web_ << "; root " << dir_ << "/www; } }\n";
    std::string why;
    nginx_ = kt::Peer::Start({"nginx", "-c", dir_ + "/nginx.conf"}, &why);
    // A fatal failure here skips the test body but not TearDown, so TearDown has to cope with
    // members that were never set.
    ASSERT_TRUE(nginx_) << why;
    ASSERT_TRUE(kt::WaitPort(nginx_->pid(), kt::Proto::TCP, web_)) << nginx_->Output();
    kt::HysteriaServerOptions o;
    o.auth = "s3cret";
    o.obfs = GetParam().obfs;
    // The string_view makes this a comparison of text; two const char* would be compared by
    // address.
    o.wechat = std::string_view(GetParam().protocol) == "wechat-video";
    // The ports the server ends up with are read back through port_at() in Document().
    if (GetParam().hop) o.ports = {0, 0, 0};
    server_ = kt::HysteriaServer::Start(pool_.at(0), o);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (app_ && app_->CorePid() > 0) {
      // Losing its connection makes the core shut down by itself, so it is waited for while the
      // server and nginx still run.
      app_->CloseConnection();
      (void)app_->WaitCore(10s);
    }
    app_.reset();
    if (server_) server_->Stop();
    nginx_.reset();
    std::error_code ec;
    // dir_ is still empty if SetUp ended before mkdtemp. The error_code overload keeps a failed
    // removal from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The optional lines are indented as keys of the hy entry, so they must be written before
  // "rules:" opens the next top-level key. The xplus mode, for example, adds "obfs: a-key" and
  // "protocol: udp".
  std::string Document(const std::string& password) const {
    const Mode& m = GetParam();
    std::ostringstream d;
    d << "mixed-port: " << mixed_ << "\nmode: rule\nlog-level: info\n"
      << "proxies:\n"
      << "  - name: hy\n    type: hysteria\n    server: 127.0.0.1\n    port: " << server_->port() << "\n"
      << "    up: 30 Mbps\n    down: 100 Mbps\n    auth-str: " << password << "\n    skip-cert-verify: true\n";
    if (*m.obfs) d << "    obfs: " << m.obfs << "\n";
    if (*m.protocol) d << "    protocol: " << m.protocol << "\n";
    if (m.hop)
      d << "    ports: " << server_->port_at(0) << "," << server_->port_at(1) << "," << server_->port_at(2)
        << "\n    hop-interval: 1\n";
    d << "rules:\n  - MATCH,hy\n";
    return d.str();
  }

  void StartCore(const std::string& doc) {
    std::ofstream(dir_ + "/home/config.yaml") << doc;
    coretest::LaunchCore(app_, kCore, dir_ + "/core.log");
    // An ASSERT inside a helper returns from that helper only, so each caller has to check before
    // going on.
    if (HasFatalFailure()) return;
    coretest::ApplyHome(*app_, dir_ + "/home");
    if (HasFatalFailure()) return;
  }

  kt::RunResult Fetch(const char* scheme) const {
    return kt::Run({"curl", "-sS", "--max-time", "20", "--noproxy", "", "-x", fmt::format("{}://127.0.0.1:{}", scheme, mixed_),
                    fmt::format("http://127.0.0.1:{}/index.html", web_)});
  }

  std::string CoreLog() const { return coretest::ReadLog(dir_ + "/core.log"); }

  // Declared before server_, so it is destroyed after the server that runs on it.
  drovane::IoPool pool_{1};
  std::string dir_;
  std::uint16_t web_ = 0, mixed_ = 0;
  std::unique_ptr<kt::Peer> nginx_;
  std::shared_ptr<kt::HysteriaServer> server_;
  std::unique_ptr<AppSide> app_;
};

TEST_P(CoreHysteria, CurlThroughTheMixedPort) {
  StartCore(Document("s3cret"));
  if (HasFatalFailure()) return;
  // Retried until one fetch succeeds; after that each scheme gets a single try.
  ASSERT_TRUE(kt::Eventually([&] { return Fetch("http").ok(); }, 20s)) << CoreLog();
  for (const char* scheme : {"socks5h", "http"}) {
    auto r = Fetch(scheme);
    EXPECT_TRUE(r.ok()) << scheme << ": " << r.output << "\n" << CoreLog();
    EXPECT_EQ(r.output, kHello) << scheme;
  }
  // All fetches, the retried ones included, share one Hysteria connection, and hopping between
  // ports must not count as a new one.
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_P(CoreHysteria, WrongPasswordShowsTheServersRefusal) {
  StartCore(Document("not-it"));
  if (HasFatalFailure()) return;
  auto r = Fetch("http");
  // Without --fail, curl exits with 0 even on an HTTP error answered by the proxy, so the body is
  // compared too.
  EXPECT_FALSE(r.ok() && r.output == kHello);
  EXPECT_TRUE(kt::Eventually([&] { return CoreLog().find("auth error: wrong password") != std::string::npos; }, 20s))
      << CoreLog();
}

// The last argument names the instances, as in Modes/CoreHysteria.CurlThroughTheMixedPort/hopping,
// so mode names must be unique and free of characters such as hyphens.
INSTANTIATE_TEST_SUITE_P(Modes, CoreHysteria,
                         ::testing::Values(Mode{"udp", "", "", false}, Mode{"xplus", "a-key", "udp", false},
                                           Mode{"wechat", "k", "wechat-video", false},
                                           Mode{"hopping", "", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvento::core
