// The service against a real NTP server: chronyd on loopback, serving its
// own clock (never touching the system's), run under libfaketime one hour
// ahead, so the offset to measure is known.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "ntp/ntp/client.h"
#include "ntp/ntp/duration.h"
#include "ntp/ntp/testutil.h"
#include "ntp/ntp/service.h"
#include "ntp/time.h"
#include "testing/peer.h"

namespace drovane::ntp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace peer = kalvento::testing;

// Looks exactly one level below /usr/lib, where Debian keeps its per-architecture directories:
// /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 is found, a deeper copy is not. The
// error_code overloads turn an unreadable or absent directory into an empty result, which SetUp
// takes as "not installed".
std::string FindFaketimeLibrary() {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
    const auto lib = dir.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(lib, ec)) return lib.string();
  }
  return {};
}

class NtpChronyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("chronyd");
    faketime_ = FindFaketimeLibrary();
    if (faketime_.empty()) SKIP_OR_FAIL("libfaketime is not installed (Debian package faketime)");
    // mkdtemp overwrites the X's in place, so the template has to be a writable array. dir_ is set
    // only once the directory exists, and TearDown relies on that when it decides whether to
    // remove anything.
    char tmpl[] = "/tmp/drovane-ntp-chrony-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = peer::FreePort(peer::Proto::UDP);
    const auto conf = dir_ / "chrony.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // chronyd reads it. "local" lets chronyd answer without a source of its own, and the two cmd
    // settings turn off its command sockets, which could clash with another chronyd on the host.
    std::ofstream(conf) << "port " << port_ << "\n"
                        << "bindaddress 127.0.0.1\n"
                        << "cmdport 0\n"
                        << "bindcmdaddress /\n"
                        << "local stratum 1\n"
                        << "allow 127.0.0.1\n"
                        << "pidfile " << (dir_ / "chronyd.pid").string() << "\n"
                        << "driftfile " << (dir_ / "drift").string() << "\n";
    // env execs chronyd in place, so the peer's pid is chronyd's own.
    std::vector<std::string> argv = {"env", "LD_PRELOAD=" + faketime_, "FAKETIME=+1h", "chronyd", "-d", "-x",
                                     "-f", conf.string()};
    // Started as root, chronyd would switch to its default user, which cannot enter the 0700
    // directory made above; "-u root" prevents that. For any other user "-U" drops the check that
    // it was started as root.
    if (::geteuid() == 0) {
      argv.insert(argv.end(), {"-u", "root"});
    } else {
      argv.push_back("-U");
    }
    std::string err;
    chronyd_ = peer::Peer::Start(argv, &err);
    ASSERT_NE(chronyd_, nullptr) << err;
    ASSERT_TRUE(peer::WaitPort(chronyd_->pid(), peer::Proto::UDP, port_)) << chronyd_->Output();
  }
  // Also runs after a skipped or failed SetUp, hence the guards on chronyd_ and dir_. The service
  // is stopped before the offset is cleared so that no late measurement can set it again.
  void TearDown() override {
    ReCreateNTPService("", 0, "", {}, false);
    SetOffset(0ns);
    if (chronyd_) chronyd_->Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Waits until chronyd answers an exchange of our own.
  bool Serving() {
    IoPool pool(1);
    auto dialer = dialer::NewDialer();
    net::Socksaddr server;
    server.addr = netip::Addr::MustParse("127.0.0.1");
    server.port = port_;
    // Up to 20 tries with 250 ms pauses, so about 5 s plus the time of the exchanges. Each task
    // borrows p, dialer and server by reference; f.get() holds this frame until the task has
    // delivered its result.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::promise<bool> p;
      auto f = p.get_future();
      spawn(pool.at(0), [&]() -> Task<void> {
        auto r = co_await Exchange(Context::Background(), *dialer, server);
        p.set_value(r.has_value());
      }, "probe");
      if (f.get()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  std::string faketime_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<peer::Peer> chronyd_;
};

TEST_F(NtpChronyPeer, CorrectsNowByTheServersOffsetUntilReCreatedEmpty) {
  ASSERT_TRUE(Serving()) << chronyd_->Output();
  testing::LogCapture logs;
  ReCreateNTPService(fmt::format("127.0.0.1:{}", port_), 1, "", {}, false);
  auto service = CurrentService();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(logs.Next("NTP service start, sync system time is false"));
  const std::string behind = "System clock is behind NTP time by ";
  auto line = logs.Next(behind);
  ASSERT_TRUE(line) << chronyd_->Output();
  // Read as soon as the line is seen, so the service has to store the offset before it logs it.
  const auto offset = GetOffset();
  EXPECT_LE(std::chrono::abs(offset - 1h), 1s) << offset.count();
  EXPECT_EQ(*line, behind + DurationString(offset));
  const auto skew = Now() - std::chrono::system_clock::now();
  EXPECT_LE(std::chrono::abs(skew - 1h), 1s);

  ReCreateNTPService("", 0, "", {}, false);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_TRUE(logs.Next("NTP service stop"));
  EXPECT_TRUE(testing::WaitDone(service->Finished()));
  EXPECT_LE(std::chrono::abs(Now() - std::chrono::system_clock::now()), 100ms);
}

}  // namespace
}  // namespace drovane::ntp
