// The network daemon as it runs: registered by the host's channel into the
// test prefix (the script through the shell, its unit enabled in the prefix's
// tree by systemctl and checked by systemd-analyze; no systemd runs), started as
// root in a network namespace of its own, asked by a stand-in host run by a
// user of its own.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "network_service.h"
#include "network_service_channel.h"
#include "platform/macos/support_paths.h"
#include "service_identity.h"
#include "system_proxy.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "testing/tun_prefix.h"

extern const char* const kKalventoNetworkServiceDigest;

namespace kalvento {
namespace {

namespace fs = std::filesystem;
namespace support = macos::support;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;

using kt::TestBundle;
using kt::TestHost;
using Clock = std::chrono::steady_clock;

// A descriptor the test holds, closed when dropped.
class Raw {
 public:
  explicit Raw(int fd = -1) : fd_(fd) {}
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Raw& operator=(Raw&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Raw connections to the daemon, each made by the genuine host (the stand-in
// run by the test user, tun_test_host's "hand") and handed to the test: the
// daemon proves that host, and the test writes and reads as it likes.
class HostConnections {
 public:
  HostConnections(const kt::TunPrefix& prefix, const kt::TestUser& user) {
    const std::string path = (prefix.dir("hand") / "hand.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Raw listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listener.get(), 1) != 0)
      return;
    host_ = kt::Peer::Start(user.as({TestHost(), "hand", path}));
    pollfd p{listener.get(), POLLIN, 0};
    const auto deadline = Clock::now() + 30s;
    while (host_ && host_->Running() && Clock::now() < deadline && ::poll(&p, 1, 50) == 0) {
    }
    if (p.revents & POLLIN) to_host_ = Raw(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool ready() const { return to_host_.get() >= 0; }
  // One more connection of the host's: its descriptor, or none when the
  // host could not connect.
  Raw take() {
    if (::send(to_host_.get(), "c", 1, MSG_NOSIGNAL) != 1) return Raw();
    pollfd p{to_host_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return Raw();
    char byte;
    iovec v{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(to_host_.get(), &m, MSG_CMSG_CLOEXEC) != 1) return Raw();
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return Raw();
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return Raw(fd);
  }

 private:
  std::unique_ptr<kt::Peer> host_;
  Raw to_host_;
};

// Writes all of data; false once the daemon has closed its end.
bool Send(const Raw& c, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(c.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Until the daemon has read everything written to c: the bytes a Unix
// socket has sent count against it until its peer takes them.
bool Taken(const Raw& c) {
  const auto deadline = Clock::now() + 30s;
  int queued = 0;
  while (::ioctl(c.get(), SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  return queued == 0;
}

// What the daemon answered before it closed the connection: its line,
// or empty when it closed it unanswered.
struct Answer {
  std::string line;
  Clock::time_point at;  // when the line or the close came
};
Answer Read(const Raw& c, std::chrono::milliseconds limit = 30s) {
  Answer a;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    pollfd p{c.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      a.line = "(still open)";
      break;
    }
    const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset with the request unread
    a.line.append(buffer, static_cast<size_t>(n));
    if (a.line.find('\n') != std::string::npos) break;
  }
  a.at = Clock::now();
  return a;
}

constexpr std::string_view kHealth = R"({"method":"health"})" "\n";
constexpr std::string_view kHealthy = R"({"euid":0,"forwarding":false,"version":1})" "\n";
constexpr std::string_view kProbe = R"({"method":"probeTun"})" "\n";
constexpr std::string_view kProbed = R"({"opened":true,"result":"kvtun0"})" "\n";
// How long the daemon gives a connection for its request line: a
// connection made at t is closed for its time no earlier than t + kLineTime.
// A verdict that needs the connections open shows only before then; a loaded
// machine that took longer shows nothing, and the round is made again.
constexpr auto kLineTime = std::chrono::milliseconds(service::kRequestMillis);
constexpr int kRounds = 5;

// One thread of a process stopped where it is, the others running on:
// ptrace's interrupt, from the thread that attached.
class StoppedThread {
 public:
  explicit StoppedThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    attached_ = true;
    int status = 0;
    stopped_ = ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
               ::waitpid(tid_, &status, __WALL) == tid_ && WIFSTOPPED(status);
  }
  ~StoppedThread() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (attached_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    attached_ = stopped_ = false;
  }

 private:
  pid_t tid_;
  bool attached_ = false, stopped_ = false;
};

// How many of a process's descriptors are open on what starts so: a file's
// path (the daemon hashing it), or "socket:".
int OpenOn(pid_t pid, std::string_view target) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path to = fs::read_symlink(e.path(), ec);
    if (!ec && to.string().starts_with(target)) ++n;
  }
  return n;
}

// Until done() holds, for at most 30 s.
bool Until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The TUN devices removed in a namespace, as `ip monitor` tells them.
class RemovedTuns {
 public:
  explicit RemovedTuns(const kt::NetNs& ns) : ns_(ns), monitor_(kt::Peer::Start(ns.Exec({"ip", "monitor", "link"}))) {}
  // How many so far: every event up to now is printed once a mark made
  // after it is.
  std::optional<int> count() {
    const std::string mark = "kvmark" + std::to_string(marks_++);
    if (!monitor_ || !ns_.Ip({"link", "add", mark, "type", "veth", "peer", "name", mark + "p"}).ok()) return {};
    const bool seen = Until([&] { return monitor_->Output().find(mark) != std::string::npos; });
    ns_.Ip({"link", "del", mark});
    if (!seen) return {};
    int n = 0;
    std::istringstream lines(monitor_->Output());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("Deleted") && line.find(": kvtun") != std::string::npos) ++n;
    return n;
  }

 private:
  const kt::NetNs& ns_;
  std::unique_ptr<kt::Peer> monitor_;
  int marks_ = 0;
};

class NetworkServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { user_.make("kvsvc" + std::to_string(::getpid())); }
  static void TearDownTestSuite() { user_.remove(); }
  void SetUp() override {
    if (auto why = kt::NotRoot("running the network daemon"); !why.empty()) SKIP_OR_FAIL(why);
    if (auto why = kt::NetNsUnavailable(); !why.empty()) SKIP_OR_FAIL(why);
    REQUIRE_PROGRAMS("useradd", "userdel", "setpriv", "socat", "systemctl", "systemd-analyze");
    ASSERT_NE(user_.uid, 0u) << "no test user: " << user_.why;
    ASSERT_TRUE(prefix_.ready());
  }

  static std::vector<std::string> AsUser(const std::vector<std::string>& argv) { return user_.as(argv); }

  KalventoNetworkService Channel(std::string digest = kKalventoNetworkServiceDigest,
                                 std::string bundle = TestBundle()) {
    KalventoNetworkService::Options o;
    o.bundle = std::move(bundle);
    o.trustedDigest = std::move(digest);
    o.admin = std::make_shared<macos::ShellAdminRunner>();
    o.clientHash = [] {
      return std::optional(macos::ClientDigests{*macos::DigestFile(TestHost()),
                                                *macos::DigestFile(kt::BuildPath(KALVENTO_APP_LIBRARY))});
    };
    o.startUnit = false;
    return KalventoNetworkService(std::move(o));
  }

  static std::string Code(const std::function<void()>& f) {
    try {
      f();
    } catch (const KalventoProxyFailure& e) {
      return e.code;
    }
    return "";
  }

  // Waits until something listens at the daemon's socket.
  // The socket in place and, for the daemon, its word that it listens: the
  // file alone may be a stopped daemon's, or bound but not yet listened on.
  static bool Listening(kt::Peer& peer, const char* said = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    struct stat st {};
    while (::lstat(support::serviceSocket().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
           (said && peer.Output().find(said) == std::string::npos)) {
      if (std::chrono::steady_clock::now() > deadline || !peer.Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Registered and started as root in a network namespace of its own.
  void Serve() {
    KalventoNetworkService channel = Channel();
    ASSERT_EQ(channel.call("register"), Json("enabled"));
    std::string error;
    ns_ = kt::NetNs::Create("kvsvl" + std::to_string(::getpid()), &error);
    ASSERT_TRUE(ns_) << error;
    daemon_ = kt::Peer::Start(ns_->Exec({support::serviceExecutable()}), &error);
    ASSERT_TRUE(daemon_) << error;
    ASSERT_TRUE(Listening(*daemon_, kReady)) << daemon_->Output();
  }
  // The ordinary host is served.
  static void Served() {
    EXPECT_EQ(kt::Run(AsUser({TestHost(), "service", "status"})).output,
              R"({"status":"ready","protocol":1,"tunReady":false})" "\n");
  }

  // socat made a tebibyte long, its own code then a sparse tail of zeros,
  // owned by the test user: any user's program whose hash takes minutes.
  // On tmpfs, where reading the holes fills no page cache; removed with the test.
  std::string SlowProgram() {
    std::string dir = "/dev/shm/kvsvc-slow.XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    ::chmod(dir.c_str(), 0755);
    slow_dir_ = dir;
    const fs::path slow = fs::path(dir) / "socat";
    fs::copy_file("/usr/bin/socat", slow);
    EXPECT_EQ(::truncate(slow.c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(::chown(slow.c_str(), user_.uid, user_.gid), 0);
    EXPECT_EQ(::chmod(slow.c_str(), 0755), 0);
    return slow.string();
  }
  // Connected to the daemon by that program, as the test user, waiting for
  // nothing but the daemon's close.
  static std::unique_ptr<kt::Peer> SlowPeer(const std::string& program) {
    return kt::Peer::Start(AsUser({program, "-u", "UNIX-CONNECT:" + support::serviceSocket(), "STDOUT"}));
  }
  // Until each peer has gone (the daemon closed its connection), for at most 30 s.
  static bool Gone(std::vector<std::unique_ptr<kt::Peer>>& peers) {
    return Until([&] {
      for (auto& p : peers)
        if (p->Running()) return false;
      return true;
    });
  }

  void TearDown() override {
    std::error_code ec;
    if (!slow_dir_.empty()) fs::remove_all(slow_dir_, ec);
  }

  static constexpr const char* kReady = "network service ready";
  static inline kt::TestUser user_;
  std::string slow_dir_;
  kt::TunPrefix prefix_;
  std::unique_ptr<kt::NetNs> ns_;
  std::unique_ptr<kt::Peer> daemon_;
};

TEST_F(NetworkServiceTest, RegisteredTheDaemonAnswersTheHostAndNobodyElse) {
  // Not installed: every answer says so, nothing is an error.
  KalventoNetworkService channel = Channel();
  EXPECT_EQ(channel.call("status"), (Json{{"status", "missing"}, {"tunReady", false}}));
  EXPECT_EQ(channel.call("probeTun"), (Json{{"status", "missing"}, {"tunReady", false}}));
  EXPECT_EQ(channel.call("approvalSettings"), Json(nullptr));
  EXPECT_EQ(Code([&] { channel.call("restart"); }), "NOT_IMPLEMENTED");
  // Another daemon in the bundle than the one this host trusts.
  KalventoNetworkService untrusted = Channel(std::string(64, '0'));
  EXPECT_EQ(untrusted.call("status"),
            (Json{{"status", "signingRequired"}, {"registration", "missing"}, {"tunReady", false}}));
  EXPECT_EQ(Code([&] { untrusted.call("register"); }), "SERVICE_SIGNING_REQUIRED");
  EXPECT_EQ(Code([&] { untrusted.call("restart"); }), "SERVICE_SIGNING_REQUIRED");
  // A bundle without the daemon has nothing to register.
  KalventoNetworkService empty = Channel(kKalventoNetworkServiceDigest, prefix_.dir("empty").string());
  EXPECT_EQ(empty.call("status"),
            (Json{{"status", "signingRequired"}, {"registration", "notFound"}, {"tunReady", false}}));

  // The daemon refuses to start for anyone but root, or without its manifest.
  const std::string bundled = TestBundle() + "/KalventoNetworkService";
  auto r = kt::Run(AsUser({bundled}));
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.output, "SERVICE_SIGNING_OR_ROOT_REQUIRED\n");
  r = kt::Run({bundled});
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.output, "SERVICE_SIGNING_OR_ROOT_REQUIRED\n");

  ASSERT_EQ(channel.call("register"), Json("enabled"));
  struct stat st {};
  ASSERT_EQ(::lstat(support::serviceExecutable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  const auto manifest = KalventoServiceIdentity::parseManifest(*macos::ReadSmallFile(support::serviceManifest()));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->service, kKalventoNetworkServiceDigest);
  ASSERT_EQ(manifest->clients.size(), 1u);
  EXPECT_EQ(manifest->clients[0].executable, *macos::DigestFile(TestHost()));
  // The unit as systemd reads it, enabled in the prefix's tree by systemd's own tool.
  const std::string unit = support::unitDirectory() + "/com.kalvento.macos.divid1.network-service.service";
  const std::string wanted =
      support::unitDirectory() + "/multi-user.target.wants/com.kalvento.macos.divid1.network-service.service";
  r = kt::Run({"systemd-analyze", "verify", unit});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(wanted));
  // Disabled by the administrator, it waits for an approval, which enables it again.
  const std::string root = "--root=" + support::prefix();
  ASSERT_TRUE(kt::Run({"systemctl", root, "disable", fs::path(unit).filename()}).ok());
  EXPECT_EQ(channel.call("status"), (Json{{"status", "approvalRequired"}, {"tunReady", false}}));
  EXPECT_EQ(channel.call("probeTun"), (Json{{"status", "approvalRequired"}, {"tunReady", false}}));
  EXPECT_EQ(channel.call("approvalSettings"), Json(nullptr));
  EXPECT_EQ(channel.registration(), "enabled");
  EXPECT_TRUE(fs::is_symlink(wanted));

  // A manifest naming another build of the daemon.
  {
    auto other = *manifest;
    other.service = std::string(64, '1');
    kt::TunPrefix::write(support::serviceManifest(), KalventoServiceIdentity::manifestText(other), 0644);
    r = kt::Run({support::serviceExecutable()});
    EXPECT_EQ(r.status, 78);
    kt::TunPrefix::write(support::serviceManifest(), KalventoServiceIdentity::manifestText(*manifest), 0644);
  }

  std::string error;
  auto ns = kt::NetNs::Create("kvsvc" + std::to_string(::getpid()), &error);
  ASSERT_TRUE(ns) << error;
  auto daemon = kt::Peer::Start(ns->Exec({support::serviceExecutable()}), &error);
  ASSERT_TRUE(daemon) << error;
  ASSERT_TRUE(Listening(*daemon, kReady)) << daemon->Output();

  r = kt::Run(AsUser({TestHost(), "service", "status"}));
  EXPECT_EQ(r.output, R"({"status":"ready","protocol":1,"tunReady":false})" "\n");
  r = kt::Run(AsUser({TestHost(), "service", "probeTun"}));
  EXPECT_EQ(r.output, R"({"opened":true,"result":"kvtun0","tunReady":false})" "\n") << daemon->Output();
  // The probe's device went with it.
  EXPECT_FALSE(ns->Ip({"link", "show", "kvtun0"}).ok());
  // Probes asked together are all answered. A host that asks while a probe
  // runs waits for it and then for the probe made for it, and a probe's
  // length is the kernel's: the device's removal waits for the network lock
  // and for grace periods that other namespaces' traffic and churn stretch,
  // at times past a second, which no daemon bounds. So the hosts here have
  // longer than the channel's 3 s; those are the silent server's case below.
  const std::string kTogether = "30000";
  std::vector<std::unique_ptr<kt::Peer>> together;
  for (int i = 0; i < 3; ++i)
    together.push_back(kt::Peer::Start(AsUser({TestHost(), "service", "probeTun", kTogether})));
  for (auto& p : together) {
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (p->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_NE(p->Output().find(R"("opened":true,"result":"kvtun0")"), std::string::npos) << p->Output();
  }

  // The host run by root is refused, and so is any other program.
  r = kt::Run({TestHost(), "service", "status"});
  EXPECT_EQ(r.output, "failed SERVICE_INTERRUPTED\n");
  r = kt::Run(AsUser({"sh", "-c", R"(printf '{"method":"health"}\n' | socat -t 5 - UNIX-CONNECT:"$0")",
                      support::serviceSocket()}));
  // Closed unanswered (socat may say its write found the connection gone).
  EXPECT_EQ(r.output.find("version"), std::string::npos) << r.output;
  daemon->Stop();

  // A server that never answers: one answer, after 3 seconds.
  ::unlink(support::serviceSocket().c_str());
  auto silent = kt::Peer::Start(
      {"socat", "UNIX-LISTEN:" + support::serviceSocket() + ",fork,mode=666", "SYSTEM:sleep 20"}, &error);
  ASSERT_TRUE(silent) << error;
  ASSERT_TRUE(Listening(*silent));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Code([&] { channel.call("probeTun"); }), "SERVICE_TIMEOUT");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);

  // Unregistered, it is missing again.
  EXPECT_EQ(channel.call("unregister"), Json(true));
  EXPECT_EQ(channel.registration(), "missing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
}

// The daemon notes its clients' digests as the launcher does, so that a
// host root installed is not hashed for every connection: only for root's
// unchanged files, left alone long enough, and only once every check passed;
// the notes themselves count only when root's alone.
TEST_F(NetworkServiceTest, TheDaemonNotesOnlyRootsUnchangedHosts) {
  KalventoNetworkService channel = Channel();
  ASSERT_EQ(channel.call("register"), Json("enabled"));
  const std::string note = support::serviceDigestNotes();
  const auto notes = [&] { return macos::ReadSmallFile(note).value_or(""); };
  const std::string recorded = *macos::DigestFile(TestHost());
  // Copies of the listed host, the user's and root's, left alone long enough.
  const auto copies = kt::CopyHost(prefix_, user_);
  ASSERT_TRUE(copies);
  const std::string users = copies->users, roots = copies->roots;
  // They find the bundle where the host does, beside themselves.
  const fs::path bundle = fs::relative(TestBundle(), fs::path(TestHost()).parent_path());
  ASSERT_EQ(bundle.string().find(".."), std::string::npos) << bundle;
  fs::create_directory_symlink(TestBundle(), fs::path(users).parent_path() / bundle);
  struct stat st {};

  std::string error;
  auto ns = kt::NetNs::Create("kvsvn" + std::to_string(::getpid()), &error);
  ASSERT_TRUE(ns) << error;
  std::unique_ptr<kt::Peer> daemon;
  // The daemon reads its notes when it starts.
  const auto restart = [&] {
    if (daemon) daemon->Stop();
    daemon = kt::Peer::Start(ns->Exec({support::serviceExecutable()}), &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(Listening(*daemon, kReady)) << daemon->Output();
  };
  const std::string ready = R"({"status":"ready","protocol":1,"tunReady":false})" "\n";
  const auto status = [&](const std::string& host, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{host};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"service", "status"});
    return kt::Run(AsUser(argv)).output;
  };

  // A refusal writes nothing: the host dumpable passes the digests but not the checks after.
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_NE(status(roots, {"--dumpable"}), ready);
  EXPECT_FALSE(fs::exists(note));
  // The user's copy is hashed and served, and never noted; root's is noted.
  EXPECT_EQ(status(users), ready);
  EXPECT_EQ(notes().find(kt::FileKeyOf(users)), std::string::npos) << notes();
  EXPECT_EQ(status(roots), ready);
  EXPECT_NE(notes().find(kt::FileKeyOf(roots)), std::string::npos) << notes();
  ASSERT_EQ(::lstat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The user's copy changed: a note naming it with the listed digest, written
  // by root, is not believed for a file not root's.
  {
    std::fstream f(users, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0, std::ios::end);
    f.put('x');
  }
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  kt::TunPrefix::write(note, notes() + kt::NoteLine(st, recorded), 0600);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status(users), "failed SERVICE_INTERRUPTED\n");

  // One byte of root's copy changed in place, its size and modification
  // time kept: its note no longer holds, in the running daemon or the next.
  EXPECT_EQ(status(roots), ready);
  ASSERT_TRUE(kt::FlipByteKeepingTimes(roots));
  EXPECT_EQ(status(roots), "failed SERVICE_INTERRUPTED\n");
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status(roots), "failed SERVICE_INTERRUPTED\n");
  // A note naming the changed copy with the listed digest: only root's alone is believed.
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  kt::TunPrefix::write(note, kt::NoteLine(st, recorded), 0600);
  ASSERT_EQ(::chown(note.c_str(), user_.uid, user_.gid), 0);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status(roots), "failed SERVICE_INTERRUPTED\n");
  ASSERT_EQ(::chown(note.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(note.c_str(), 0620), 0);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status(roots), "failed SERVICE_INTERRUPTED\n");
  ASSERT_EQ(::chmod(note.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status(roots), ready);
  // Put back, it is hashed afresh and served.
  ASSERT_TRUE(kt::FlipByteKeepingTimes(roots));
  EXPECT_EQ(status(roots), ready);

  // A copy just changed is served but not noted. Its change time is renewed
  // right before; a call that took a second itself (a loaded machine) shows
  // nothing and is made again.
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    fs::remove(note);
    ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    EXPECT_EQ(status(roots), ready);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (kt::Nanos(now) - kt::Nanos(st.st_ctim) >= 1s) continue;
    EXPECT_EQ(notes().find(kt::FileKeyOf(roots)), std::string::npos) << notes();
    shown = true;
  }
  if (!shown) std::cerr << "every call took a second: the unsettled host was not checked\n";
  // Root's copy made group-writable is hashed and served, but not noted.
  ASSERT_EQ(::chmod(roots.c_str(), 0775), 0);
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  kt::SettledSince(st);
  fs::remove(note);
  EXPECT_EQ(status(roots), ready);
  EXPECT_EQ(notes().find(kt::FileKeyOf(roots)), std::string::npos) << notes();
  daemon->Stop();
}

// The daemon's limits on the host's own raw connections: eight open at a
// time, the ninth closed unread; each gets an answer once it asks, and the
// host is served as ever once they are gone.
TEST_F(NetworkServiceTest, ANinthConnectionIsClosedWhileEightAreHeld) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  HostConnections host(prefix_, user_);
  ASSERT_TRUE(host.ready());
  bool shown = false;
  for (int round = 0; round < kRounds && !shown; ++round) {
    const auto opened = Clock::now();
    std::vector<Raw> held;
    for (int i = 0; i < service::kMaxConnections; ++i) {
      held.push_back(host.take());
      ASSERT_GE(held.back().get(), 0);
    }
    const Raw ninth = host.take();
    ASSERT_GE(ninth.get(), 0);
    Send(ninth, kHealth);
    const Answer refused = Read(ninth);
    for (const Raw& c : held) Send(c, kHealth);
    // Every connection made and asked within the time of the first.
    if (Clock::now() >= opened + kLineTime) continue;
    shown = true;
    EXPECT_EQ(refused.line, "");
    for (const Raw& c : held) EXPECT_EQ(Read(c).line, kHealthy);
  }
  EXPECT_TRUE(shown) << "no round within " << kLineTime.count() << " ms";
  Served();
}

// A request line is at most 4 KiB with its line feed: one longer is cut
// where the limit falls, and its connection closed before its time is up.
TEST_F(NetworkServiceTest, ALineOverFourKibibytesIsCutAndItsConnectionClosed) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  HostConnections host(prefix_, user_);
  ASSERT_TRUE(host.ready());
  const auto padded = [](size_t size, bool ended) {
    std::string line(kHealth.substr(0, kHealth.size() - 1));
    line.resize(size - 1, ' ');
    return ended ? line + "\n" : line + " ";
  };
  // The line goes in two writes, the daemon taking the first before the
  // second is sent: a read may bring the end of the line and its line feed
  // past the limit at once.
  struct Case {
    const char* what;
    std::string line;
    size_t first;
    bool answered;
  };
  constexpr size_t kLimit = KalventoServiceIdentity::kLineLimit;
  const Case cases[] = {
      {"4096 bytes, the line feed the last", padded(kLimit, true), kLimit, true},
      {"4096 bytes, the last 96 with the line feed", padded(kLimit, true), kLimit - 96, true},
      {"4097 bytes, the line feed the last", padded(kLimit + 1, true), kLimit + 1, false},
      {"4097 bytes, the last 97 with the line feed", padded(kLimit + 1, true), kLimit - 96, false},
      {"4096 bytes and no line feed yet", padded(kLimit, false), kLimit, false},
      {"a mebibyte and no line feed", padded(1 << 20, false), 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool shown = false;
    for (int round = 0; round < kRounds && !shown; ++round) {
      const auto opened = Clock::now();
      const Raw raw = host.take();
      ASSERT_GE(raw.get(), 0);
      const std::string_view line(c.line);
      if (Send(raw, line.substr(0, c.first)) && Taken(raw)) Send(raw, line.substr(c.first));
      const Answer a = Read(raw);
      // A close for the line's time, not for its size, tells nothing.
      if (!c.answered && a.at >= opened + kLineTime) continue;
      shown = true;
      EXPECT_EQ(a.line, c.answered ? kHealthy : "");
    }
    EXPECT_TRUE(shown) << "no round within " << kLineTime.count() << " ms";
  }
  Served();
}

// The line must be whole within 3 s of the connection: one trickled in over
// longer is dropped when its time is up, and one trickled in over half of it
// is answered.
TEST_F(NetworkServiceTest, ALineTrickledInOverMoreThanThreeSecondsIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  HostConnections host(prefix_, user_);
  ASSERT_TRUE(host.ready());
  // Byte after byte, spread over span; the answer, and when the last byte went.
  const auto trickle = [&](std::chrono::milliseconds span) {
    const auto opened = Clock::now();
    const Raw raw = host.take();
    EXPECT_GE(raw.get(), 0);
    const auto gap = span / kHealth.size();
    auto last = opened;
    for (size_t i = 0; i < kHealth.size(); ++i) {
      std::this_thread::sleep_until(opened + gap * (i + 1));
      pollfd p{raw.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0 || !Send(raw, kHealth.substr(i, 1))) break;  // closed (or answered) before its end
      last = Clock::now();
    }
    return std::pair{Read(raw), last - opened};
  };
  bool shown = false;
  for (int round = 0; round < kRounds && !shown; ++round) {
    const auto [a, sent] = trickle(kLineTime / 2);
    if (sent >= kLineTime) continue;  // the test itself was held up
    shown = true;
    EXPECT_EQ(a.line, kHealthy);
  }
  EXPECT_TRUE(shown) << "no round within " << kLineTime.count() << " ms";
  const auto opened = Clock::now();
  const auto [a, sent] = trickle(kLineTime * 2);
  EXPECT_EQ(a.line, "");
  EXPECT_GE(a.at, opened + kLineTime);
  Served();
}

// Probes run one at a time: four wait behind the one running, and a fifth
// is closed unanswered; the four are answered by one probe made after they
// all asked. The probing thread is held still by ptrace while the accepting
// thread takes the probes.
TEST_F(NetworkServiceTest, AFifthWaitingProbeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  HostConnections host(prefix_, user_);
  ASSERT_TRUE(host.ready());
  const std::string task = "/proc/" + std::to_string(daemon_->pid()) + "/task";
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon_->pid()) + "/exe"), support::serviceExecutable());
  std::vector<pid_t> probers;
  for (const auto& e : fs::directory_iterator(task)) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    if (name == "probe") probers.push_back(std::stoi(e.path().filename()));
  }
  ASSERT_EQ(probers.size(), 1u) << "one probing thread";
  const pid_t prober = probers[0];
  RemovedTuns removed(*ns_);
  bool shown = false;
  for (int round = 0; round < kRounds && !shown; ++round) {
    const auto opened = Clock::now();
    std::vector<Raw> waiting;
    for (int i = 0; i <= service::kMaxWaitingProbes; ++i) {
      waiting.push_back(host.take());
      ASSERT_GE(waiting.back().get(), 0);
    }
    Raw fifth = std::move(waiting.back());
    waiting.pop_back();
    StoppedThread stopped(prober);
    ASSERT_TRUE(stopped.stopped());
    // Each taken before the next is asked: one thread reads them in turn.
    for (const Raw& c : waiting) {
      ASSERT_TRUE(Send(c, kProbe));
      ASSERT_TRUE(Taken(c));
    }
    Send(fifth, kProbe);
    const bool asked = Clock::now() < opened + kLineTime;
    const Answer refused = Read(fifth, 5s);
    const std::optional<int> before = removed.count();
    ASSERT_TRUE(before);
    stopped.resume();
    if (!asked) continue;  // any of them may have been closed for its time
    shown = true;
    EXPECT_EQ(refused.line, "");
    for (const Raw& c : waiting) EXPECT_EQ(Read(c).line, kProbed);
    EXPECT_EQ(removed.count(), *before + 1) << "probes made for the four";
  }
  EXPECT_TRUE(shown) << "no round within " << kLineTime.count() << " ms";
  EXPECT_EQ(kt::Run(AsUser({TestHost(), "service", "probeTun"})).output,
            R"({"opened":true,"result":"kvtun0","tunReady":false})" "\n");
  Served();
}

// A peer whose executable takes minutes to hash holds up nobody else: its
// check runs beside the accepting thread, the host is served meanwhile, and
// the hash is given up once the slow peer's connection has had its time.
TEST_F(NetworkServiceTest, APeerSlowToHashHoldsUpNoOtherClient) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string slow = SlowProgram();
  // Every checking thread but one hashing a slow peer.
  std::vector<std::unique_ptr<kt::Peer>> peers;
  for (int i = 0; i + 1 < service::kPeerCheckers; ++i) {
    peers.push_back(SlowPeer(slow));
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(Until([&] { return OpenOn(daemon_->pid(), slow) == service::kPeerCheckers - 1; }))
      << OpenOn(daemon_->pid(), slow) << " slow peers being hashed";
  Served();
  EXPECT_EQ(kt::Run(AsUser({TestHost(), "service", "probeTun"})).output,
            R"({"opened":true,"result":"kvtun0","tunReady":false})" "\n");
  // Closed unanswered after their time, the hashes given up.
  EXPECT_TRUE(Gone(peers));
  for (auto& p : peers) EXPECT_EQ(p->Output(), "");
  EXPECT_EQ(OpenOn(daemon_->pid(), slow), 0);
  Served();
}

// A connection whose check is under way holds its slot: eight slow peers
// being proven, a ninth connection of the genuine host is closed unread;
// once the eight have had their time, the host is served.
TEST_F(NetworkServiceTest, PeersBeingProvenHoldTheirSlots) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  HostConnections host(prefix_, user_);
  ASSERT_TRUE(host.ready());
  const std::string slow = SlowProgram();
  const int sockets = OpenOn(daemon_->pid(), "socket:");
  bool shown = false;
  for (int round = 0; round < kRounds && !shown; ++round) {
    const auto opened = Clock::now();
    std::vector<std::unique_ptr<kt::Peer>> peers;
    for (int i = 0; i < service::kMaxConnections; ++i) {
      peers.push_back(SlowPeer(slow));
      ASSERT_TRUE(peers.back());
    }
    // Each taken by the daemon and still being proven (a refused one is
    // closed), unless the first has had its time before the last came.
    const auto held = [&] { return OpenOn(daemon_->pid(), "socket:") == sockets + service::kMaxConnections; };
    Until([&] { return held() || Clock::now() >= opened + kLineTime; });
    if (!held()) {
      EXPECT_TRUE(Gone(peers));
      continue;
    }
    const Raw ninth = host.take();
    ASSERT_GE(ninth.get(), 0);
    Send(ninth, kHealth);
    const Answer refused = Read(ninth);
    EXPECT_TRUE(Gone(peers));
    // The slots may have been given back for their time before the ninth came.
    if (refused.at >= opened + kLineTime) continue;
    shown = true;
    EXPECT_EQ(refused.line, "");
  }
  EXPECT_TRUE(shown) << "no round within " << kLineTime.count() << " ms";
  EXPECT_EQ(OpenOn(daemon_->pid(), slow), 0);
  Served();
}

TEST(TunProbeTest, OutsideRootNothingIsOpened) {
  if (::geteuid() == 0) {
    // As an ordinary user in a child, the probe refuses before opening anything.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      const auto [opened, result] = KalventoTunProbe::run();
      ::_exit(!opened && result == "ROOT_REQUIRED" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    EXPECT_EQ(KalventoTunProbe::run(), (std::pair<bool, std::string>{false, "ROOT_REQUIRED"}));
  }
}

}  // namespace
}  // namespace kalvento
