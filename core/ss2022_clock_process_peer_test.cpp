// The real KalventoCore as a Shadowsocks 2022 client with its wall clock
// moved by faketime, against our Shadowsocks server in this process going
// DIRECT to nginx through a counting relay: a client clock a minute off
// either way gets nothing and the server opens nothing onwards; ten seconds
// off is inside the window and fetches the page, as no faketime does.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/structure/value.h"
#include "listener/inbound/inbound.h"
#include "testing/build_path.h"
#include "testing/corectl/app_side.h"
#include "testing/corectl/core_launch.h"
#include "testing/delay_relay.h"
#include "testing/peer.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;
namespace dv = drovane;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);
constexpr const char* kMethod = "2022-blake3-aes-128-gcm";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";

struct Skew {
  const char* name;
  const char* offset;  // faketime's -f; empty: the core runs without it
  bool served;
};
void PrintTo(const Skew& s, std::ostream* os) { *os << s.name; }

class CoreSs2022Clock : public ::testing::TestWithParam<Skew> {
 protected:
  static void SetUpTestSuite() {
    auto direct = dv::adapter::NewProxy(dv::outbound::NewDirect());
    dv::tunnel::SetMode(dv::tunnel::TunnelMode::Rule);
    dv::tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    dv::tunnel::UpdateRules({}, {}, {});
    dv::tunnel::OnRunning();
  }
  static void TearDownTestSuite() {
    dv::tunnel::UpdateProxies({}, {});
    dv::tunnel::OnSuspend();
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "faketime");
    ASSERT_TRUE(nginx_.Start(50000));
    relay_ = std::make_unique<kt::DelayRelay>(nginx_.port, 0ms);
    ASSERT_NE(relay_->Port(), 0);
    for (int attempt = 0; attempt < 4 && !server_; ++attempt) {
      ss_ = dv::transport::testing::FreePortBoth();
      auto doc = dv::structure::ParseYAML(fmt::format(
          "{{type: shadowsocks, name: ss-in, listen: 127.0.0.1, port: {}, password: '{}', cipher: {}}}", ss_, kKey,
          kMethod));
      ASSERT_TRUE(doc) << doc.error().text();
      auto l = dv::named::ParseListener(*doc);
      ASSERT_TRUE(l) << l.error().text();
      if ((*l)->Listen(dv::tunnel::Tunnel())) server_ = *l;
    }
    ASSERT_TRUE(server_) << "no free port";
    std::string t = (fs::temp_directory_path() / "core-ss-clock-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/home");
    mixed_ = kt::FreeTcpUdpPort();
  }
  void TearDown() override {
    if (app_ && app_->CorePid() > 0) {
      app_->CloseConnection();
      (void)app_->WaitCore(10s);
    }
    app_.reset();
    if (server_) (void)server_->Close();
    relay_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The core from config.yaml, under faketime when the row moves its clock
  // (wall clock only: its timers read the monotonic clock as they are).
  void StartCore() {
    std::ofstream(dir_ + "/home/config.yaml")
        << "mixed-port: " << mixed_ << "\nmode: rule\nlog-level: debug\n"
        << "proxies:\n  - {name: ss, type: ss, server: 127.0.0.1, port: " << ss_ << ", cipher: " << kMethod
        << ", password: '" << kKey << "'}\n"
        << "rules:\n  - MATCH,ss\n";
    std::vector<std::string> wrapper;
    if (*GetParam().offset) wrapper = {"/usr/bin/env", "faketime", "-m", "--exclude-monotonic", "-f", GetParam().offset};
    coretest::LaunchCore(app_, kCore, dir_ + "/core.log", false, wrapper);
    if (HasFatalFailure()) return;
    coretest::ApplyHome(*app_, dir_ + "/home");
    if (HasFatalFailure()) return;
    // faketime runs the core as its child.
    pid_t core = app_->CorePid();
    if (!wrapper.empty()) {
      const std::string self = std::to_string(core);
      std::ifstream(fmt::format("/proc/{0}/task/{0}/children", self)) >> core;
    }
    ASSERT_TRUE(kt::WaitPort(core, kt::Proto::TCP, mixed_)) << CoreLog();
  }

  kt::RunResult Fetch() const {
    return kt::Run({"curl", "-sS", "--max-time", "20", "--noproxy", "", "--socks5-hostname",
                    fmt::format("127.0.0.1:{}", mixed_), fmt::format("http://127.0.0.1:{}/index.html", relay_->Port())});
  }

  std::string CoreLog() const { return coretest::ReadLog(dir_ + "/core.log"); }

  dv::transport::testing::Nginx nginx_;
  std::unique_ptr<kt::DelayRelay> relay_;
  std::shared_ptr<dv::constant::InboundListener> server_;
  std::uint16_t ss_ = 0, mixed_ = 0;
  std::string dir_;
  std::unique_ptr<AppSide> app_;
};

TEST_P(CoreSs2022Clock, FetchThroughOurServer) {
  StartCore();
  if (HasFatalFailure()) return;
  // Three tries, each a new stream with a fresh salt and timestamp.
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch();
    if (GetParam().served) {
      EXPECT_TRUE(r.ok()) << r.output << "\n" << CoreLog();
      EXPECT_EQ(r.output, nginx_.page);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.output.find(nginx_.page), std::string::npos);
    }
  }
  if (GetParam().served) {
    EXPECT_EQ(relay_->Accepted(), 3);
  } else {
    EXPECT_EQ(relay_->Accepted(), 0) << "the server dialled onwards for a stale request";
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, CoreSs2022Clock,
                         ::testing::Values(Skew{"real", "", true}, Skew{"ahead10s", "+10s", true},
                                           Skew{"ahead60s", "+60s", false}, Skew{"behind60s", "-60s", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvento::core
