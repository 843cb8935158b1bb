// The launcher as it runs: installed set-user-id into the test prefix by the
// real script, started by a user of its own (setpriv) against a stand-in
// host run by that user. Every check the launcher makes is broken once.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/macos/peer_process.h"
#include "platform/macos/support_paths.h"
#include "privileged_support.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "testing/tun_namespaces.h"
#include "testing/tun_prefix.h"

namespace kalvento {
namespace {

namespace fs = std::filesystem;
namespace support = macos::support;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;

using kt::TestBundle;
using kt::TestHost;

// The library the stand-in host maps: the one beside the host's build.
std::string HostLibrary() { return kt::BuildPath(KALVENTO_APP_LIBRARY); }

using User = kt::TestUser;

class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string base = "kvtun" + std::to_string(::getpid());
    user_.make(base + "a");
    other_.make(base + "b");
  }
  static void TearDownTestSuite() {
    user_.remove();
    other_.remove();
  }

  void SetUp() override {
    if (auto why = kt::NotRoot("installing a set-user-id launcher"); !why.empty()) SKIP_OR_FAIL(why);
    REQUIRE_PROGRAMS("useradd", "userdel", "setpriv", "socat", "strace");
    ASSERT_NE(user_.uid, 0u) << "no test user: " << user_.why;
    ASSERT_NE(other_.uid, 0u) << "no second test user: " << other_.why;
    ASSERT_TRUE(prefix_.ready());
    home_ = prefix_.dir("home");
    ASSERT_EQ(::chown(home_.c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    socket_ = (home_ / "host.sock").string();
    Install(user_.uid);
  }

  void TearDown() override { hosts_.clear(); }

  static macos::ClientDigests HostDigests() {
    return {*macos::DigestFile(TestHost()), *macos::DigestFile(HostLibrary())};
  }

  void Install(uid_t uid, std::string bundle = TestBundle()) {
    KalventoPrivilegedSupport::Options o;
    o.bundle = std::move(bundle);
    o.uid = uid;
    o.clientHash = [] { return HostDigests(); };
    o.admin = std::make_shared<macos::ShellAdminRunner>();
    KalventoPrivilegedSupport s(std::move(o));
    ASSERT_TRUE(s.install());
  }

  static std::vector<std::string> As(const User& u, std::vector<std::string> argv) { return u.as(argv); }

  // A host (or another listener) at path, waited for until it listens.
  kt::Peer* Listen(std::vector<std::string> argv, const std::string& path) {
    std::string error;
    auto peer = kt::Peer::Start(argv, &error);
    EXPECT_TRUE(peer) << error;
    if (!peer) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    struct stat st {};
    while (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      if (std::chrono::steady_clock::now() > deadline || !peer->Running()) {
        ADD_FAILURE() << "no listener at " << path << ": " << peer->Output();
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
    // ListenAt binds before it listens: the host says so once it does, in
    // each mode that listens at path, wherever path stands in its arguments
    // (the tun mode's last one is the home).
    while (Contains(argv, path) && peer->Output().find("listening") == std::string::npos &&
           Contains(argv, TestHost())) {
      if (std::chrono::steady_clock::now() > deadline || !peer->Running()) {
        ADD_FAILURE() << "host not listening: " << peer->Output();
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
    hosts_.push_back(std::move(peer));
    return hosts_.back().get();
  }
  kt::Peer* HostAt(const std::string& path, std::vector<std::string> before = {}, const User* u = nullptr) {
    std::vector<std::string> argv = std::move(before);
    argv.insert(argv.end(), {TestHost(), "listen", path});
    return Listen(As(u ? *u : user_, argv), path);
  }
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  // The launcher's exit status and its output, run by the test user.
  kt::RunResult Launch(std::vector<std::string> args, const User* u = nullptr) {
    std::vector<std::string> argv{support::launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(As(u ? *u : user_, argv));
  }
  void ExpectRefused(const kt::RunResult& r, const std::string& code) {
    EXPECT_EQ(r.status, 77) << r.output;
    EXPECT_EQ(r.output, code + "\n");
  }

  static void WriteRecord(const std::string& text) { kt::TunPrefix::write(support::identity(), text, 0644); }

  static inline User user_, other_;
  kt::TunPrefix prefix_;
  fs::path home_;
  std::string socket_;
  std::vector<std::unique_ptr<kt::Peer>> hosts_;
};

TEST_F(LauncherTest, TheGenuineHostGetsItsActionAndTheCoreStartsPrivileged) {
  ASSERT_TRUE(HostAt(socket_));
  auto r = Launch({socket_, "proxy-recovery-required"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "clear\n");
  // proxy-stop is no action, even for the genuine host.
  ExpectRefused(Launch({socket_, "proxy-stop"}), "TUN_ACTION_REJECTED");
  // The switch on the launcher's own store, and back.
  const std::string settings = R"({"services":[{"id":"eth","enabled":true,"type":"Ethernet","proxies":{}}]})";
  kt::TunPrefix::write(support::proxySettings(), settings, 0644);
  r = Launch({socket_, "proxy-start", "7890", "localhost", "*.local"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_NE(macos::ReadSmallFile(support::proxySettings(), 1 << 20)->find("7890"), std::string::npos);
  EXPECT_EQ(Launch({socket_, "proxy-recovery-required"}).output, "required\n");
  r = Launch({socket_, "proxy-restore"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Launch({socket_, "proxy-recovery-required"}).output, "clear\n");

  // The core, through the launcher: root's rights for the user's host.
  const std::string core_socket = (home_ / "core.sock").string();
  kt::Peer* host = Listen(As(user_, {TestHost(), "core", core_socket}), core_socket);
  ASSERT_TRUE(host);
  std::string error;
  auto launcher = kt::Peer::Start(As(user_, {support::launcher(), core_socket}), &error);
  ASSERT_TRUE(launcher) << error;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (host->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_NE(host->Output().find(R"(\"privileged\":true)"), std::string::npos) << host->Output() << launcher->Output();
}

// The started core has the launcher's descriptors 0 to 3 and nothing else of
// its caller's: no other descriptor, blocked or ignored signal, umask,
// directory or core-dump limit.
TEST_F(LauncherTest, TheStartedCoreInheritsNothingOfItsCallerButItsDescriptors) {
  const fs::path bundle = prefix_.dir("probe-bundle");
  fs::copy_file(kt::BuildPath(KALVENTO_PROBE_CORE), bundle / "KalventoCore");
  fs::copy_file(TestBundle() + "/KalventoTunLauncher", bundle / "KalventoTunLauncher");
  Install(user_.uid, bundle.string());
  const std::string core_socket = (home_ / "core.sock").string();
  ASSERT_TRUE(Listen(As(user_, {TestHost(), "core", core_socket}), core_socket));
  // The caller spoils each before it becomes the launcher.
  const std::string caller = R"(
import os, resource, signal, sys
os.umask(0o077)
os.chdir("/tmp")
hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
signal.signal(signal.SIGPIPE, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, signal.SIGTERM})
for fd in (5, 9, 40):
    os.dup2(0, fd, inheritable=True)
os.execv(sys.argv[1], sys.argv[1:])
)";
  const kt::RunResult r = kt::Run(As(user_, {"/usr/bin/python3", "-c", caller, support::launcher(), core_socket}));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "umask 18 cwd / core 0/0 fds 0 1 2 3 SigBlk 0000000000000000 SigIgn 0000000000000000\n");
  // The same caller's state reaches a program it starts itself: the probe
  // would see it.
  const kt::RunResult plain = kt::Run(As(user_, {"/usr/bin/python3", "-c", caller, kt::BuildPath(KALVENTO_PROBE_CORE)}));
  EXPECT_NE(plain.output.find("umask 63 cwd /tmp"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find(" 5 9 40 "), std::string::npos) << plain.output;
  EXPECT_EQ(plain.output.find("SigIgn 0000000000000000"), std::string::npos) << plain.output;
  EXPECT_EQ(plain.output.find("SigBlk 0000000000000000"), std::string::npos) << plain.output;
}

// Polls cond until it holds or the limit passes; its last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// getTunStatus's answer on the host's line that starts with tag.
nlohmann::json TunStatusAfter(const std::string& output, const std::string& tag) {
  const auto at = output.find("\n" + tag + " ");
  if (at == std::string::npos) return nullptr;
  const auto from = at + tag.size() + 2;
  const auto text = nlohmann::json::parse(output.substr(from, output.find('\n', from) - from), nullptr, false);
  if (!text.is_string()) return nullptr;
  return nlohmann::json::parse(text.get<std::string>(), nullptr, false);
}

// The core the user's host starts through the launcher, in the middle one
// of three namespaces of the test's own: its TUN takes the client's
// download from nginx and its DNS question to an address nobody serves,
// and the device, its rules and its nftables table are gone once the
// listeners stop.
TEST_F(LauncherTest, NetnsTheLaunchedCoreCarriesTrafficThroughItsTun) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "curl", "dig", "dnsmasq", "nft");
  using Ns = kt::TunNamespaces;
  std::string why;
  auto nets = Ns::Create("kvl" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(nets) << why;
  auto dnsmasq = kt::Peer::Start(
      nets->server().Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53",
                           std::string("--listen-address=") + Ns::kServer, "--bind-interfaces", "--user=root",
                           "--pid-file=" + (nets->dir() / "dnsmasq.pid").string(), "--address=/launch.test/10.1.2.3"}),
      &why);
  ASSERT_TRUE(dnsmasq) << why;
  ASSERT_TRUE(kt::WaitPort(dnsmasq->pid(), kt::Proto::UDP, 53)) << dnsmasq->Output();

  const std::string device = "utun7";
  const std::string table = "kalvento_tun_2022";
  const auto rules = [&] { return nets->core().Ip({"rule", "show"}).output; };
  const auto redirect = [&] { return kt::Run(nets->core().Exec({"nft", "list", "table", "inet", table})).ok(); };
  // With auto-redirect the client's TCP leaves the device's route for the
  // core's redirect listener by an nftables table the core installs as root.
  for (const bool auto_redirect : {false, true}) {
    SCOPED_TRACE(auto_redirect ? "auto-redirect" : "the device alone");
    // The user's configuration, read by the core with the user's rights.
    const fs::path config = home_ / "config.yaml";
    kt::TunPrefix::write(config, fmt::format(R"(mode: rule
log-level: info
dns:
  enable: true
  nameserver: [{0}]
tun:
  enable: true
  stack: system
  device: {1}
  auto-route: true
  auto-redirect: {2}
  auto-detect-interface: true
  dns-hijack: [any:53]
rules:
  - MATCH,DIRECT
)",
                                                  Ns::kServer, device, auto_redirect),
                         0600);
    ASSERT_EQ(::chown(config.c_str(), user_.uid, user_.gid), 0);

    // The host listens in the test's namespace; the launcher and so the
    // core run in the middle one.
    const std::string core_socket = (home_ / "core.sock").string();
    fs::remove(core_socket);
    kt::Peer* host = Listen(As(user_, {TestHost(), "tun", core_socket, home_.string()}), core_socket);
    ASSERT_TRUE(host);
    auto core = kt::Peer::Start(nets->core().Exec(As(user_, {support::launcher(), core_socket})), &why);
    ASSERT_TRUE(core) << why;
    const std::string pid = std::to_string(core->pid());
    ASSERT_TRUE(
        WaitFor([&] { return host->Output().find("\nup ") != std::string::npos || !host->Running(); }, 120s));
    const auto up = TunStatusAfter(host->Output(), "up");
    ASSERT_TRUE(up.is_object()) << host->Output() << core->Output() << "core's wait status " << core->Stop();
    EXPECT_EQ(up, nlohmann::json::parse(R"({"active":true,"device":"utun7","privileged":true})")) << host->Output();
    EXPECT_NE(host->Output().find(R"(init true setup "" start true)"), std::string::npos) << host->Output();
    // The core runs as root for the user: its real uid stays the user's.
    std::ifstream status("/proc/" + pid + "/status");
    const std::string proc(std::istreambuf_iterator<char>(status), {});
    EXPECT_NE(proc.find(fmt::format("Uid:\t{}\t0\t", user_.uid)), std::string::npos) << proc.substr(0, 600);
    ASSERT_TRUE(nets->core().Ip({"link", "show", device, "up"}).ok());
    EXPECT_NE(rules().find("9000:"), std::string::npos) << rules();
    EXPECT_EQ(redirect(), auto_redirect);

    const auto tun0 = kt::InterfaceCounter(device, "rx_bytes", pid) + kt::InterfaceCounter(device, "tx_bytes", pid);
    auto curl = nets->InClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "20",
                                fmt::format("http://{}/big.bin", Ns::kServer)});
    EXPECT_EQ(curl.output, std::to_string(1 << 20));
    // In and out of the TUN once (about 2 MB), or past it when redirected.
    const auto tun_bytes =
        kt::InterfaceCounter(device, "rx_bytes", pid) + kt::InterfaceCounter(device, "tx_bytes", pid) - tun0;
    if (auto_redirect) {
      EXPECT_LT(tun_bytes, 1ull << 20);
    } else {
      EXPECT_GT(tun_bytes, 2ull << 20);
      EXPECT_LT(tun_bytes, 3ull << 20);
    }
    // Nobody serves 10.210.9.10: only the core's hijack answers, from dnsmasq.
    auto dig = nets->InClient({"dig", "+short", "+time=5", "+tries=2", "@10.210.9.10", "launch.test", "A"});
    EXPECT_EQ(dig.output, "10.1.2.3\n");

    ASSERT_EQ(::kill(host->pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitFor([&] { return !host->Running(); }, 60s));
    const auto down = TunStatusAfter(host->Output(), "stopped");
    EXPECT_EQ(down, nlohmann::json::parse(R"({"active":false,"device":"utun7","privileged":true})"))
        << host->Output();
    EXPECT_FALSE(nets->core().Ip({"link", "show", device}).ok());
    EXPECT_EQ(rules().find("9000:"), std::string::npos) << rules();
    EXPECT_FALSE(redirect());
    // The host gone, the core follows.
    EXPECT_TRUE(WaitFor([&] { return !core->Running(); }, 60s)) << core->Output();
  }
}

TEST_F(LauncherTest, TheInstallationAndTheRecordAreCheckedBeforeAnySocket) {
  ASSERT_TRUE(HostAt(socket_));
  const std::string action = "proxy-recovery-required";
  // Run by root itself.
  {
    auto r = kt::Run({support::launcher(), socket_, action});
    ExpectRefused(r, "TUN_LAUNCH_IDENTITY_FAILED");
  }
  // No argument.
  ExpectRefused(Launch({}), "TUN_LAUNCH_IDENTITY_FAILED");
  // Without its set-user-id bit.
  ASSERT_EQ(::chmod(support::launcher().c_str(), 0755), 0);
  ExpectRefused(Launch({socket_, action}), "TUN_LAUNCH_IDENTITY_FAILED");
  ASSERT_EQ(::chmod(support::launcher().c_str(), 04755), 0);
  ASSERT_EQ(Launch({socket_, action}).status, 0);

  const std::string record = *macos::ReadSmallFile(support::identity());
  const auto parsed = *macos::ParseIdentityRecord(record);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Each case spoils one thing and puts it back: one installation serves all.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> undo;
  };
  const auto rewrite = [&](std::function<void(macos::IdentityRecord&)> change) {
    return [&, change] {
      auto r = parsed;
      change(r);
      WriteRecord(macos::IdentityRecordText(r));
    };
  };
  const auto putBack = [&] { WriteRecord(record); };
  const std::vector<std::string> parents = support::parents();
  const uintmax_t core_size = fs::file_size(support::core());
  const std::string moved = parents[1] + "/moved";
  // Its own undoing: the same size, a bit of one byte flipped.
  const auto flipMiddleByte = [&] {
    std::fstream core(support::core(), std::ios::in | std::ios::out | std::ios::binary);
    core.seekg(static_cast<std::streamoff>(core_size / 2));
    const char was = static_cast<char>(core.get());
    core.seekp(static_cast<std::streamoff>(core_size / 2));
    core.put(static_cast<char>(was ^ 1));
  };
  const std::vector<Case> cases = {
      {"an upper-case core digest", rewrite([&](auto& r) { r.core = upper(r.core); }), putBack},
      {"an upper-case host digest", rewrite([&](auto& r) { r.client.library = upper(r.client.library); }), putBack},
      {"a record of another user", rewrite([&](auto& r) { r.uid = other_.uid; }), putBack},
      {"a record without its host digests",
       [&] { WriteRecord(R"({"uid":)" + std::to_string(user_.uid) + R"(,"coreSHA256":")" + parsed.core + "\"}"); },
       putBack},
      {"a record that is no JSON", [&] { WriteRecord("uid=1"); }, putBack},
      {"a record larger than 4 KiB",
       [&] { WriteRecord(record.substr(0, record.size() - 1) + ",\"pad\":\"" + std::string(4096, 'x') + "\"}"); },
       putBack},
      {"a record others may write", [&] { ::chmod(support::identity().c_str(), 0666); },
       [&] { ::chmod(support::identity().c_str(), 0644); }},
      {"a changed core", [&] { std::ofstream(support::core(), std::ios::app) << "x"; },
       [&] { fs::resize_file(support::core(), core_size); }},
      {"a core with one byte changed in place", flipMiddleByte, flipMiddleByte},
      {"a core that is a symbolic link",
       [&] {
         fs::rename(support::core(), support::root() + "/core.real");
         fs::create_symlink(support::root() + "/core.real", support::core());
       },
       [&] {
         fs::remove(support::core());
         fs::rename(support::root() + "/core.real", support::core());
       }},
      {"a group-writable parent", [&] { ::chmod(parents[1].c_str(), 0775); },
       [&] { ::chmod(parents[1].c_str(), 0755); }},
      {"the support directory a symbolic link to a root-owned one",
       [&] {
         fs::rename(support::root(), moved);
         fs::create_directory_symlink(moved, support::root());
       },
       [&] {
         fs::remove(support::root());
         fs::rename(moved, support::root());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    ExpectRefused(Launch({socket_, action}), "TUN_LAUNCH_IDENTITY_FAILED");
    c.undo();
    ASSERT_EQ(Launch({socket_, action}).output, "clear\n");
  }
}

// The core's digest noted by the launcher spares a start the hash only while
// the core is the root-owned file it was noted for; the note itself counts
// only when root's alone.
TEST_F(LauncherTest, TheNotedCoreDigestHoldsOnlyForTheUnchangedCore) {
  ASSERT_TRUE(HostAt(socket_));
  const std::string action = "proxy-recovery-required";
  const std::string core = support::core();
  const std::string note = support::digestNotes();
  const auto parsed = *macos::ParseIdentityRecord(*macos::ReadSmallFile(support::identity()));
  const auto notes = [&] { return macos::ReadSmallFile(note).value_or(""); };
  // A core is noted only once left alone for a second: one just changed is
  // not. Its change time is renewed right before the start; a start that
  // took a second itself (a loaded machine) shows nothing and is made again.
  struct stat st {};
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    fs::remove(note);
    ASSERT_EQ(::stat(core.c_str(), &st), 0);
    ASSERT_EQ(::chmod(core.c_str(), st.st_mode & 07777), 0);
    ASSERT_EQ(::stat(core.c_str(), &st), 0);
    ASSERT_EQ(Launch({socket_, action}).output, "clear\n");
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (kt::Nanos(now) - kt::Nanos(st.st_ctim) >= std::chrono::seconds(1)) continue;
    EXPECT_EQ(notes().find(parsed.core), std::string::npos);
    shown = true;
  }
  if (!shown) std::cerr << "every start took a second: the unsettled core was not checked\n";
  ASSERT_EQ(::stat(core.c_str(), &st), 0);
  kt::SettledSince(st);
  // A refusal writes nothing.
  fs::remove(note);
  const std::string other = home_.string() + "/socat.sock";
  ASSERT_TRUE(Listen(As(user_, {"socat", "UNIX-LISTEN:" + other, "STDOUT"}), other));
  ExpectRefused(Launch({other, action}), "TUN_PEER_IDENTITY_FAILED");
  EXPECT_FALSE(fs::exists(note));
  ASSERT_EQ(Launch({socket_, action}).output, "clear\n");
  ASSERT_EQ(::lstat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(notes().find(parsed.core), std::string::npos);

  // One byte of the core changed in place, its size and modification time kept.
  ASSERT_TRUE(kt::FlipByteKeepingTimes(core));
  ExpectRefused(Launch({socket_, action}), "TUN_LAUNCH_IDENTITY_FAILED");
  // The core's verdict comes first, whatever the socket's would be.
  ExpectRefused(Launch({home_.string() + "/nobody.sock", action}), "TUN_LAUNCH_IDENTITY_FAILED");

  // A note that names the changed core with the recorded digest: only root's is believed.
  ASSERT_EQ(::stat(core.c_str(), &st), 0);
  kt::TunPrefix::write(note, kt::NoteLine(st, parsed.core), 0600);
  ASSERT_EQ(::chown(note.c_str(), user_.uid, user_.gid), 0);
  ExpectRefused(Launch({socket_, action}), "TUN_LAUNCH_IDENTITY_FAILED");
  ASSERT_EQ(::chown(note.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(note.c_str(), 0620), 0);
  ExpectRefused(Launch({socket_, action}), "TUN_LAUNCH_IDENTITY_FAILED");
  ASSERT_EQ(::chmod(note.c_str(), 0600), 0);
  EXPECT_EQ(Launch({socket_, action}).output, "clear\n");

  // Put back, the core is hashed afresh and passes.
  ASSERT_TRUE(kt::FlipByteKeepingTimes(core));
  EXPECT_EQ(Launch({socket_, action}).output, "clear\n");
}

// The host's files are noted as the core is, but only those that root owns
// and nobody else may write: a user's may change under a note.
TEST_F(LauncherTest, OnlyTheHostsFilesThatRootOwnsAreNoted) {
  const std::string action = "proxy-recovery-required";
  const std::string note = support::digestNotes();
  const auto notes = [&] { return macos::ReadSmallFile(note).value_or(""); };
  // Copies of the recorded host, the user's and root's, left alone long enough.
  const auto copies = kt::CopyHost(prefix_, user_);
  ASSERT_TRUE(copies);
  const std::string users = copies->users, roots = copies->roots;
  struct stat st {};

  // A copy listening, once it says so.
  const auto listen = [&](const std::string& host, const std::string& path) {
    kt::Peer* p = Listen(As(user_, {host, "listen", path}), path);
    return p && WaitFor([p] { return p->Output().find("listening") != std::string::npos; }, 30s);
  };
  std::string a = home_.string() + "/a.sock", b = home_.string() + "/b.sock";
  ASSERT_TRUE(listen(users, a));
  ASSERT_TRUE(listen(roots, b));
  ASSERT_EQ(Launch({a, action}).output, "clear\n");
  EXPECT_EQ(notes().find(kt::FileKeyOf(users)), std::string::npos) << notes();
  ASSERT_EQ(Launch({b, action}).output, "clear\n");
  EXPECT_NE(notes().find(kt::FileKeyOf(roots)), std::string::npos) << notes();

  // The user's copy changed while it runs (its library mapped by then): a note naming
  // it with the recorded digest, written by root, is not believed for a file not root's.
  hosts_.clear();
  {
    std::fstream f(users, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0, std::ios::end);
    f.put('x');
  }
  a = home_.string() + "/a2.sock";
  b = home_.string() + "/b2.sock";
  ASSERT_TRUE(listen(users, a));
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  kt::TunPrefix::write(note, notes() + kt::NoteLine(st, HostDigests().executable), 0600);
  ExpectRefused(Launch({a, action}), "TUN_PEER_IDENTITY_FAILED");
  // Root's copy made group-writable is hashed, and passes, but is no longer noted.
  ASSERT_TRUE(listen(roots, b));
  ASSERT_EQ(::chmod(roots.c_str(), 0775), 0);
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  kt::SettledSince(st);
  fs::remove(note);
  ASSERT_EQ(Launch({b, action}).output, "clear\n");
  EXPECT_EQ(notes().find(kt::FileKeyOf(roots)), std::string::npos) << notes();
}

// The genuine host against a record naming another build of its executable
// or of its library: both must match.
TEST_F(LauncherTest, TheHostsExecutableAndItsLibraryAreEachHeldToTheRecord) {
  const std::string action = "proxy-recovery-required";
  ASSERT_TRUE(HostAt(socket_));
  const std::string record = *macos::ReadSmallFile(support::identity());
  const auto parsed = *macos::ParseIdentityRecord(record);
  const std::string another(64, 'c');
  const struct {
    const char* what;
    std::function<void(macos::IdentityRecord&)> change;
  } cases[] = {
      {"another executable", [&](auto& r) { r.client.executable = another; }},
      {"another library", [&](auto& r) { r.client.library = another; }},
      {"the two digests swapped", [&](auto& r) { std::swap(r.client.executable, r.client.library); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parsed;
    c.change(r);
    WriteRecord(macos::IdentityRecordText(r));
    ExpectRefused(Launch({socket_, action}), "TUN_PEER_IDENTITY_FAILED");
    WriteRecord(record);
    EXPECT_EQ(Launch({socket_, action}).output, "clear\n");
  }
}

// The host's files checked beside each other, as the launcher checks them:
// both under check at once, the larger (the library) by the caller's own
// thread, either one's mismatch refused, and no check still running once the
// answer is given. One after another, never two at once (the network
// daemon's checks share one copy of its notes), the executable first.
TEST_F(LauncherTest, TheHostsFilesAreCheckedBesideEachOtherOnlyWhenAsked) {
  ASSERT_TRUE(HostAt(socket_));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::optional<macos::PeerProcess> peer = macos::PeerProcess::Of(fd);
  ASSERT_TRUE(peer);
  const macos::ClientDigests genuine = HostDigests();
  const std::string another(64, 'c');
  struct stat exe {}, lib {};
  ASSERT_EQ(::stat(TestHost().c_str(), &exe), 0);
  ASSERT_EQ(::stat(HostLibrary().c_str(), &lib), 0);
  ASSERT_GT(lib.st_size, exe.st_size) << "the case needs the library to be the larger file";
  using Checks = macos::PeerProcess::Checks;
  const struct {
    const char* what;
    Checks checks;
    bool executable, library, runs;
  } cases[] = {
      {"beside, both genuine", Checks::beside, true, true, true},
      {"beside, another executable", Checks::beside, false, true, false},
      {"beside, another library", Checks::beside, true, false, false},
      {"in line, both genuine", Checks::inLine, true, true, true},
      {"in line, another library", Checks::inLine, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::condition_variable changed;
    int now = 0, most = 0, calls = 0;
    // The size of the first file the caller's own thread checked.
    std::optional<off_t> callers_first;
    const std::thread::id caller = std::this_thread::get_id();
    // Beside, each check waits for the other to begin; in line, each lingers
    // long enough for a second one to show if it ran at once.
    const auto check = [&](int f, const std::string& recorded) {
      std::unique_lock lock(mutex);
      ++calls;
      if (struct stat st {}; std::this_thread::get_id() == caller && !callers_first && ::fstat(f, &st) == 0)
        callers_first = st.st_size;
      most = std::max(most, ++now);
      changed.notify_all();
      if (c.checks == Checks::beside)
        changed.wait_for(lock, 30s, [&] { return most >= 2; });
      else
        changed.wait_for(lock, 300ms, [] { return false; });
      lock.unlock();
      const std::optional<std::string> d = macos::DigestDescriptor(f);
      lock.lock();
      --now;
      return d && *d == recorded;
    };
    const macos::ClientDigests record{c.executable ? genuine.executable : another,
                                      c.library ? genuine.library : another};
    EXPECT_EQ(peer->runs(record, check, c.checks), c.runs);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(now, 0) << "a check still running after the answer";
    EXPECT_EQ(most, c.checks == Checks::beside ? 2 : 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(callers_first, c.checks == Checks::beside ? lib.st_size : exe.st_size);
  }
  ::close(fd);
}

TEST_F(LauncherTest, TheSocketAndTheProcessListeningAtItAreProven) {
  const std::string action = "proxy-recovery-required";
  // Nothing listens.
  ExpectRefused(Launch({socket_, action}), "TUN_SOCKET_CONNECT_FAILED");
  // 107 bytes fit the address with its terminator; 108 do not.
  const std::string dir = home_.string() + "/";
  const std::string p107 = dir + std::string(107 - dir.size() - 5, 'p') + ".sock";
  ASSERT_EQ(p107.size(), 107u);
  ASSERT_TRUE(HostAt(p107));
  EXPECT_EQ(Launch({p107, action}).output, "clear\n");
  ExpectRefused(Launch({p107 + "x", action}), "TUN_SOCKET_PATH_FAILED");

  // Another program listening.
  const std::string other = dir + "socat.sock";
  ASSERT_TRUE(Listen(As(user_, {"socat", "UNIX-LISTEN:" + other, "STDOUT"}), other));
  ExpectRefused(Launch({other, action}), "TUN_PEER_IDENTITY_FAILED");
  // The genuine host with its dumps allowed: anyone of its user could attach.
  const std::string dumpable = dir + "dumpable.sock";
  ASSERT_TRUE(Listen(As(user_, {TestHost(), "--dumpable", "listen", dumpable}), dumpable));
  ExpectRefused(Launch({dumpable, action}), "TUN_CLIENT_RUNTIME_REQUIRED");
  // The genuine host with a library forced on it.
  const std::string preloaded = dir + "preload.sock";
  // (A sanitizer build of the host stops when its runtime does not come first, unless told.)
  ASSERT_TRUE(Listen(As(user_, {"env", "LD_PRELOAD=libm.so.6", "ASAN_OPTIONS=verify_asan_link_order=0", TestHost(),
                                "listen", preloaded}),
                     preloaded));
  ExpectRefused(Launch({preloaded, action}), "TUN_CLIENT_ENTITLEMENTS_REJECTED");
  // The genuine host under a tracer.
  kt::Peer* traced = HostAt(socket_);
  ASSERT_TRUE(traced);
  std::string error;
  auto strace = kt::Peer::Start({"strace", "-p", std::to_string(traced->pid()), "-o", "/dev/null"}, &error);
  ASSERT_TRUE(strace) << error;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(traced->pid()) + "/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
    if (status.find("TracerPid:\t0\n") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ExpectRefused(Launch({socket_, action}), "TUN_CLIENT_ENTITLEMENTS_REJECTED");
  strace->Stop();
  // The genuine host of another user, reachable by ours.
  const fs::path theirs = prefix_.dir("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), other_.uid, other_.gid), 0);
  const std::string foreign = (theirs / "host.sock").string();
  ASSERT_TRUE(HostAt(foreign, {}, &other_));
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
  ExpectRefused(Launch({foreign, action}), "TUN_PEER_USER_FAILED");
  // A socket only root may reach is not reached for the user.
  const std::string rootOnly = prefix_.dir("root-only").string() + "/host.sock";
  ::chmod(fs::path(rootOnly).parent_path().c_str(), 0700);
  ASSERT_TRUE(Listen({TestHost(), "listen", rootOnly}, rootOnly));
  ExpectRefused(Launch({rootOnly, action}), "TUN_SOCKET_CONNECT_FAILED");
}

TEST_F(LauncherTest, ProxyActionArgumentsAreCheckedAfterTheFullVerification) {
  ASSERT_TRUE(HostAt(socket_));
  const std::vector<std::vector<std::string>> bad = {
      {"proxy-start"},
      {"proxy-start", "0"},
      {"proxy-start", "65536"},
      {"proxy-start", "80x"},
      {"proxy-start", "+80"},
      {"proxy-start", "-1"},
      {"proxy-start", "7890", ""},
      {"proxy-start", "7890", std::string(256, 'h')},
      {"proxy-restore", "extra"},
      {"proxy-recovery-required", "extra"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv{socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.size() > 1 ? args[1].substr(0, 20) : args[0]);
    ExpectRefused(Launch(argv), "PROXY_ARGUMENTS");
  }
  std::vector<std::string> many{socket_, "proxy-start", "7890"};
  for (int i = 0; i < 257; ++i) many.push_back("h" + std::to_string(i));
  ExpectRefused(Launch(many), "PROXY_ARGUMENTS");
  // A port and no entry is valid: with no settings file it fails in the engine.
  ExpectRefused(Launch({socket_, "proxy-start", "7890"}), "PROXY_READ");
  many.pop_back();
  many.back() = std::string(255, 'h');
  ExpectRefused(Launch(many), "PROXY_READ");
}

TEST_F(LauncherTest, TheHostsRunGivesTheLaunchersAnswerAndLeavesNoSocket) {
  const std::string runtime = home_.string();
  auto r = kt::Run(As(user_, {TestHost(), "run", runtime, "proxy-recovery-required"}));
  EXPECT_EQ(r.output, "ok clear\n");
  r = kt::Run(As(user_, {TestHost(), "run", runtime, "proxy-stop"}));
  EXPECT_EQ(r.output, "failed TUN_ACTION_REJECTED\n");
  // Another user's host is not authorized for this installation.
  r = kt::Run(As(other_, {TestHost(), "run", "/run/kalvento-tun-test", "proxy-recovery-required"}));
  EXPECT_EQ(r.output, "failed PROXY_HELPER_UNAVAILABLE\n");
  EXPECT_TRUE(fs::is_empty(runtime));
}

}  // namespace
}  // namespace kalvento
