// Drives the real KalventoCore binary from the app's side of the protocol.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/build_path.h"
#include "testing/corectl/app_side.h"
#include "testing/peer.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCore = kalvento::testing::BuildPath(KALVENTO_CORE);
const std::string kCorectl = kalvento::testing::BuildPath(KALVENTO_CORECTL);

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A private directory for logs and homes, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "coreproc-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The core started against a listening app side, its output in a file.
class Running {
 public:
  explicit Running(drovane::Result<std::unique_ptr<AppSide>> side, std::vector<std::string> args = {},
                   const std::string& cwd = {}) {
    if (!side) {
      ADD_FAILURE() << side.error().text();
      return;
    }
    app_ = std::move(*side);
    log_ = scratch_.path() + "/core.log";
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto started = app_->StartCore(kCore, std::move(args), fd, cwd);
    ::close(fd);
    if (!started) ADD_FAILURE() << started.error().text();
    if (auto s = app_->Accept(20s); !s) ADD_FAILURE() << s.error().text() << "\n" << Log();
  }
  AppSide& app() { return *app_; }
  std::string Log() const { return Slurp(log_); }
  // The exit code after the core ended within the limit.
  int Exit(std::chrono::milliseconds limit = 20s) { return ExitCode(app_->WaitCore(limit)); }
  ActionResult Call(const std::string& method, Json data) {
    auto r = app_->Call(method, std::move(data), 30s);
    if (!r) {
      ADD_FAILURE() << method << ": " << r.error().text() << "\n" << Log();
      return {};
    }
    return *r;
  }
  const Scratch& scratch() const { return scratch_; }

 private:
  Scratch scratch_;
  std::unique_ptr<AppSide> app_;
  std::string log_;
};

TEST(CoreProcess, NoArgument) {
  auto r = testing::Run({kCore});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "Arguments error\n");
}

// The core runs as the app starts it: malloc's per-thread caches off,
// unless the caller set them itself; the rest of the environment as it was.
TEST(CoreProcess, StartsWithoutMallocsThreadCachesUnlessTheCallerSetThem) {
  struct Case {
    const char* given;  // GLIBC_TUNABLES of the caller, null: unset
    const char* core;   // the core's
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=5", "glibc.malloc.tcache_count=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(unset)");
    std::vector<std::string> given = {"HOME=/h", "KALVENTO_X=1"};
    if (c.given) given.push_back(std::string("GLIBC_TUNABLES=") + c.given);
    std::vector<char*> env;
    for (auto& e : given) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(CoreEnvironment(env.data()),
              (std::vector<std::string>{"HOME=/h", "KALVENTO_X=1", std::string("GLIBC_TUNABLES=") + c.core}));
  }
  // The started core's own.
  Running core(AppSide::ListenUnix());
  const std::string environ = Slurp(fmt::format("/proc/{}/environ", core.app().CorePid()));
  EXPECT_NE(environ.find(std::string("GLIBC_TUNABLES=") + kCoreMallocTunable), std::string::npos);
  core.app().CloseConnection();
  EXPECT_EQ(core.Exit(), 0) << core.Log();
}

TEST(CoreProcess, ReachesTheAppByUnixPathOrPort) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    Running core(tcp ? AppSide::ListenTCP() : AppSide::ListenUnix());
    EXPECT_EQ(core.Call("getIsInit", nullptr).data, Json(false));
    // The app closes at a frame boundary: no error, shutdown once, status 0.
    core.app().CloseConnection();
    EXPECT_EQ(core.Exit(), 0) << core.Log();
    EXPECT_EQ(core.Log().find("server read error"), std::string::npos) << core.Log();
    EXPECT_EQ(Count(core.Log(), "[APP] request force GC"), 1u) << core.Log();
  }
}

TEST(CoreProcess, DigitsWithLettersAreAPath) {
  Scratch dir;
  ::chmod(dir.path().c_str(), 0700);
  Running core(AppSide::ListenAt(dir.path() + "/12ab"), {"12ab"}, dir.path());
  EXPECT_EQ(core.Call("getIsInit", nullptr).data, Json(false));
}

TEST(CoreProcess, UnreachableOrUntrustedAppExits2) {
  Scratch open_dir;
  ::chmod(open_dir.path().c_str(), 0755);
  auto listening = AppSide::ListenAt(open_dir.path() + "/core.sock");
  ASSERT_TRUE(listening);
  const std::string free_port = std::to_string(testing::FreePort(testing::Proto::TCP));
  struct Case {
    std::string arg;
    std::string says;
  };
  const Case cases[] = {
      {free_port, "127.0.0.1:" + free_port},
      {open_dir.path() + "/missing.sock", "missing.sock"},
      // Someone else could have put this socket there.
      {open_dir.path() + "/core.sock", "mode 0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = testing::Run({kCore, c.arg});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(CoreProcess, BadFramesAreLoggedAndServingGoesOn) {
  Running core(AppSide::ListenUnix());
  std::string huge(4, '\0');
  const std::uint32_t n = kMaxFrameLength + 1;
  for (int i = 0; i < 4; ++i) huge[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  ASSERT_TRUE(core.app().SendRaw(std::string(4, '\0')));
  ASSERT_TRUE(core.app().SendRaw(huge + std::string(n, 'z')));
  // Not JSON, and holding what might be a password.
  const std::string secret = R"({"id":"9","method":"setupConfig","data":"password: hunter2)";
  ASSERT_TRUE(core.app().SendRaw(EncodeFrame(secret)));
  EXPECT_EQ(core.Call("getIsInit", nullptr).data, Json(false));
  EXPECT_EQ(core.Call("forceGc", nullptr).data, Json(true));
  // Log lines to a file are buffered until the core ends.
  core.app().CloseConnection();
  EXPECT_EQ(core.Exit(), 0);
  const std::string log = core.Log();
  EXPECT_NE(log.find("server read error: invalid core frame length: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("server read error: invalid core frame length: 16777217"), std::string::npos) << log;
  EXPECT_NE(log.find("server unmarshal error"), std::string::npos) << log;
  EXPECT_NE(log.find("length " + std::to_string(secret.size())), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST(CoreProcess, RequestsFaultsAndUnknownMethods) {
  Running core(AppSide::ListenUnix());
  auto fault = core.Call("initVantor", Json::object());
  EXPECT_EQ(fault.code, -1);
  EXPECT_EQ(fault.data.get<std::string>().rfind("internal panic: ", 0), 0u);
  auto before_setup = core.Call("updateConfig", R"({"mode":"global"})");
  EXPECT_EQ(before_setup.code, -1);
  EXPECT_EQ(before_setup.data, Json("no configuration"));
  // No reply for an unknown method: the next reply is the next request's.
  ASSERT_TRUE(core.app().Send(Action{"u", "getproxies", nullptr}));
  auto next = core.Call("getIsInit", nullptr);
  EXPECT_EQ(next.data, Json(false));
  auto nothing = core.app().Read(300ms);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(drovane::kTimeout));
}

TEST(CoreProcess, TerminationSignalShutsDownOnce) {
  Running core(AppSide::ListenUnix());
  ASSERT_EQ(core.Call("getIsInit", nullptr).data, Json(false));
  core.app().Signal(SIGTERM);
  EXPECT_EQ(core.Exit(), 0) << core.Log();
  EXPECT_EQ(Count(core.Log(), "[APP] request force GC"), 1u) << core.Log();
}

// The launcher's way: the core runs with root's effective uid for an
// ordinary user and gets the connected socket as descriptor 3.
int StartWithInheritedSocket(int child_end, int fd3_kind, uid_t real_uid, const std::string& log, pid_t& pid,
                             const std::map<std::string, std::string>& env = {}) {
  pid = ::fork();
  if (pid != 0) return pid > 0 ? 0 : -1;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(out, 2);
  if (fd3_kind == 0) {
    ::dup2(child_end, 3);
  } else {
    ::dup2(::open(log.c_str(), O_RDONLY), 3);  // a regular file
  }
  if (real_uid != 0 && ::setresuid(real_uid, 0, 0) != 0) ::_exit(125);
  ::execl(kCore.c_str(), kCore.c_str(), "--kalvento-authenticated-fd", nullptr);
  ::_exit(127);
}

TEST(CoreProcess, InheritedDescriptorMode) {
  if (::geteuid() != 0) SKIP_OR_FAIL("needs root to stand in for the set-uid launcher");
  Scratch dir;
  const std::string log = dir.path() + "/core.log";
  struct Case {
    int fd3_kind;
    uid_t real_uid;
    int want;
  };
  // Run directly by root: refused; descriptor 3 not a socket: refused.
  for (Case c : {Case{0, 0, 77}, Case{1, 65534, 77}}) {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    pid_t pid = -1;
    ASSERT_EQ(StartWithInheritedSocket(sp[1], c.fd3_kind, c.real_uid, log, pid), 0);
    ::close(sp[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ExitCode(status), c.want);
    EXPECT_EQ(Slurp(log), "");
    ::close(sp[0]);
  }
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  // The caller's environment asks for every path to count as safe.
  ::chmod(dir.path().c_str(), 0755);
  const std::map<std::string, std::string> env = {
      {"SKIP_SAFE_PATH_CHECK", "1"}, {"SAFE_PATHS", "/"}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path()}};
  // The app's end must look like the ordinary user's.
  constexpr uid_t kUser = 65534;
  pid_t pid = -1;
  ASSERT_EQ(StartWithInheritedSocket(sp[1], 0, kUser, log, pid, env), 0);
  ::close(sp[1]);
  auto app = AppSide::Over(sp[0]);
  auto r = app->Call("getTunStatus", nullptr, 30s);
  ASSERT_TRUE(r) << r.error().text() << "\n" << Slurp(log);
  EXPECT_EQ(Json::parse(r->data.get<std::string>())["privileged"], Json(true));

  auto call = [&](const std::string& method, const Json& data) -> ActionResult {
    auto got = app->Call(method, data, 30s);
    if (!got) {
      ADD_FAILURE() << method << ": " << got.error().text() << "\n" << Slurp(log);
      return {};
    }
    return *got;
  };
  auto init = [&](const std::string& home) { return call("initVantor", Json{{"home-dir", home}, {"version", 1}}.dump()).data; };
  const std::string victim = dir.path() + "/victim";  // root's, outside every home
  std::ofstream(victim) << "keep";
  // Root's directories are no home for the user; root's file stays.
  EXPECT_EQ(init("/"), Json(false));
  EXPECT_NE(call("deleteFile", victim).data, Json(""));
  EXPECT_TRUE(fs::exists(victim));
  // The user's own home: taken; a link to it is not.
  const std::string home = dir.path() + "/home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ::chmod(home.c_str(), 0700);
  fs::create_directory_symlink(home, dir.path() + "/home-link");
  EXPECT_EQ(init(dir.path() + "/home-link"), Json(false));
  EXPECT_EQ(init(home), Json(true));
  // Inside it, files go with the user's rights: root's file in root's
  // directory can be neither removed nor read, a link out is not followed,
  // the user's own file goes.
  fs::create_directory(home + "/root-dir");
  ::chmod((home + "/root-dir").c_str(), 0755);
  std::ofstream(home + "/root-dir/victim") << "keep";
  std::ofstream(home + "/root-dir/secret.yaml") << "mode: [\n";  // root would see the parse error
  ::chmod((home + "/root-dir/secret.yaml").c_str(), 0600);
  fs::create_directory_symlink(dir.path(), home + "/out");
  std::ofstream(home + "/mine") << "mine";
  ASSERT_EQ(::lchown((home + "/mine").c_str(), kUser, kUser), 0);
  auto denied = call("deleteFile", "root-dir/victim");
  EXPECT_NE(denied.data.dump().find("permission denied"), std::string::npos) << denied.data;
  EXPECT_TRUE(fs::exists(home + "/root-dir/victim"));
  auto unread = call("getConfig", "root-dir/secret.yaml");
  EXPECT_EQ(unread.code, -1);
  EXPECT_NE(unread.data.dump().find("permission denied"), std::string::npos) << unread.data;
  // Unreadable counts as empty content.
  EXPECT_EQ(call("validateConfig", "root-dir/secret.yaml").data, Json(""));
  EXPECT_NE(call("deleteFile", "out/victim").data, Json(""));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(call("deleteFile", "mine").data, Json(""));
  EXPECT_FALSE(fs::exists(home + "/mine"));
  app->CloseConnection();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCode(status), 0) << Slurp(log);
}

// corectl's side refuses a peer that runs as another user, even when that
// user could reach the socket.
TEST(Corectl, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) SKIP_OR_FAIL("needs root to connect as another user");
  auto side = AppSide::ListenUnix();
  ASSERT_TRUE(side) << side.error().text();
  ::chmod((*side)->Dir().c_str(), 0755);
  ::chmod((*side)->Address().c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(125);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, (*side)->Address().c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(124);
    char c;
    (void)::read(fd, &c, 1);  // until refused
    ::_exit(0);
  }
  auto accepted = (*side)->Accept(20s);
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error().text().find("uid 65534"), std::string::npos) << accepted.error().text();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCode(status), 0);
}

TEST(Corectl, PrintsEachReplyAsOneLine) {
  Scratch home;
  std::ofstream(home.path() + "/script") << "# a comment\n\ngetIsInit null\ngetTraffic false\nnoSuchMethod null\n";
  auto r = testing::Run({kCorectl, "--core", kCore, "--home", home.path(), "--timeout", "5", "--script",
                         home.path() + "/script", "crash", "null", "--linger", "1000"});
  EXPECT_EQ(r.status, 3) << r.output;  // the unknown method went unanswered
  std::map<std::string, std::vector<Json>> by_method;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    Json j = Json::parse(line);
    by_method[j["method"].get<std::string>()].push_back(j);
  }
  auto one = [&](const std::string& m) -> Json {
    EXPECT_EQ(by_method[m].size(), 1u) << m << "\n" << r.output;
    return by_method[m].empty() ? Json() : by_method[m][0];
  };
  EXPECT_EQ(one("initVantor")["data"], Json(true));
  EXPECT_EQ(one("getIsInit")["data"], Json(true));
  EXPECT_EQ(one("getTraffic")["data"], Json(R"({"down":0,"up":0})"));
  EXPECT_TRUE(one("noSuchMethod").contains("error"));
  const auto& crash = by_method["crash"];
  ASSERT_EQ(crash.size(), 2u) << r.output;
  EXPECT_EQ(crash[0]["data"], Json(true));
  EXPECT_EQ(crash[1]["code"], Json(-1));
  EXPECT_EQ(crash[1]["id"], crash[0]["id"]);
}

}  // namespace
}  // namespace kalvento::core
