#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/macos/code_identity.h"
#include "platform/macos/digest_notes.h"
#include "platform/macos/peer_process.h"
#include "platform/macos/support_paths.h"
#include "system_proxy_engine.h"

namespace kalvento::launcher {

namespace {

namespace support = macos::support;

[[noreturn]] void fail(const char* code) {
  const std::string line = std::string(code) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  ::_exit(kRefused);
}

struct Verified {
  int socket = -1;
  int core = -1;  // the installed core, opened once: hashed and executed through it
};

// The core's digest, taken beside the socket and peer checks: the core, the
// host's executable and its library are the largest reads, and each has a
// core to itself.
class CoreCheck {
 public:
  CoreCheck(macos::DigestNotes& notes, int fd, const struct stat& st, std::string recorded)
      : notes_(notes), fd_(fd), st_(st), recorded_(std::move(recorded)) {
    if (notes_.noted(st_, recorded_)) {
      matched_ = noted_ = true;
      return;
    }
    ::clock_gettime(CLOCK_REALTIME, &began_);
    try {
      hashing_ = std::thread([this] { hash(); });
    } catch (const std::system_error&) {
      // No thread to be had (the caller's limits): the same hash, in line.
      hash();
    }
  }
  CoreCheck(const CoreCheck&) = delete;
  ~CoreCheck() {
    if (hashing_.joinable()) hashing_.join();
  }
  // The core's verdict comes first in the order of the checks: it is given
  // before any later code.
  void settle() {
    // A thread not yet run by then (a loaded machine can hold a new thread
    // back for longer than the host's checks take) leaves the hash to us.
    hash();
    if (hashing_.joinable()) hashing_.join();
    if (!noted_) matched_ = digest_ && *digest_ == recorded_;
    if (!matched_) fail("TUN_LAUNCH_IDENTITY_FAILED");
    if (digest_) notes_.add(fd_, st_, began_, *digest_);
  }
  [[noreturn]] void refuse(const char* code) {
    settle();
    fail(code);
  }

 private:
  // Whichever thread comes first hashes the core.
  void hash() {
    if (!noted_ && !claimed_.exchange(true)) digest_ = macos::DigestDescriptor(fd_);
  }

  macos::DigestNotes& notes_;
  int fd_;
  struct stat st_;
  std::string recorded_;
  timespec began_{};
  bool matched_ = false, noted_ = false;
  std::atomic<bool> claimed_{false};
  std::optional<std::string> digest_;
  std::thread hashing_;
};

Verified Verify(int argc, char** argv) {
  // 1. Set-user-id root for an ordinary user.
  if (::geteuid() != 0 || ::getuid() == 0 || argc < 2) fail("TUN_LAUNCH_IDENTITY_FAILED");
  // 2-3. The installation's directories and files.
  for (const std::string& dir : support::parents())
    if (!macos::RootOwnedPath(dir, true)) fail("TUN_LAUNCH_IDENTITY_FAILED");
  if (!macos::RootOwnedPath(support::root(), true)) fail("TUN_LAUNCH_IDENTITY_FAILED");
  if (!macos::RootOwnedPath(support::identity(), false) || !macos::RootOwnedPath(support::core(), false))
    fail("TUN_LAUNCH_IDENTITY_FAILED");
  // 4-6. The record: the installing user, the core's and the host's digests.
  const std::optional<std::string> text = macos::ReadSmallFile(support::identity());
  if (!text) fail("TUN_LAUNCH_IDENTITY_FAILED");
  const std::optional<macos::IdentityRecord> record = macos::ParseIdentityRecord(*text);
  if (!record || record->uid != ::getuid()) fail("TUN_LAUNCH_IDENTITY_FAILED");
  Verified out;
  out.core = ::open(support::core().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat core_stat {};
  if (out.core < 0 || ::fstat(out.core, &core_stat) != 0 || !macos::RootOwned(core_stat, false))
    fail("TUN_LAUNCH_IDENTITY_FAILED");
  // Noted: root's own files on the support directory's file system.
  macos::DigestNotes notes(support::root(), support::digestNotes());
  CoreCheck core(notes, out.core, core_stat, record->core);

  // 7-8. The socket named on the command line, reached as the caller.
  const char* path = argv[1];
  sockaddr_un address{};
  if (std::strlen(path) + 1 > sizeof address.sun_path) core.refuse("TUN_SOCKET_PATH_FAILED");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  // Not blocking while connecting: a listener whose backlog is full is
  // refused rather than waited for.
  out.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (out.socket < 0) core.refuse("TUN_SOCKET_FAILED");
  // The caller's file-system identity, for this thread only: root's would
  // reach sockets the caller cannot.
  ::setfsgid(::getgid());
  ::setfsuid(::getuid());
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != ::getuid() ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != ::getgid())
    core.refuse("TUN_SOCKET_FAILED");
  const bool connected = ::connect(out.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::setfsuid(0);
  ::setfsgid(0);
  if (!connected) core.refuse("TUN_SOCKET_CONNECT_FAILED");
  if (::fcntl(out.socket, F_SETFL, ::fcntl(out.socket, F_GETFL) & ~O_NONBLOCK) != 0) core.refuse("TUN_SOCKET_FAILED");

  // 9. The listener's credentials, and its process pinned by a descriptor.
  const std::optional<macos::PeerProcess> peer = macos::PeerProcess::Of(out.socket);
  if (!peer) core.refuse("TUN_PEER_TOKEN_FAILED");
  // 10. The recorded build of the host: its executable and its library each
  // hashed on a core of its own, each on a copy of the notes.
  std::mutex notes_mutex;
  const auto check = [&](int fd, const std::string& recorded) {
    macos::DigestNotes mine = [&] {
      const std::lock_guard lock(notes_mutex);
      return notes;
    }();
    const bool matched = mine.matches(fd, recorded);
    const std::lock_guard lock(notes_mutex);
    notes.merge(mine);
    return matched;
  };
  if (!peer->runs(record->client, check, macos::PeerProcess::Checks::beside)) core.refuse("TUN_PEER_IDENTITY_FAILED");
  // 11. Not dumpable, so that nobody of its user can attach to it.
  if (!peer->undumpable()) core.refuse("TUN_CLIENT_RUNTIME_REQUIRED");
  // 12. Not traced, and no loader variables.
  if (peer->tampered()) core.refuse("TUN_CLIENT_ENTITLEMENTS_REJECTED");
  // 13. The installing user.
  if (peer->uid() != record->uid) core.refuse("TUN_PEER_USER_FAILED");
  core.settle();
  // The same process from the first look to the last.
  if (!peer->unchanged()) fail("TUN_PEER_TOKEN_FAILED");
  notes.write();
  return out;
}

[[noreturn]] void StartCore(Verified v) {
  // 14. The socket onto descriptor 3; the core's descriptor out of its way.
  if (v.core == 3) {
    v.core = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
    ::close(3);
    if (v.core < 0) fail("TUN_FD_FAILED");
  }
  if (v.socket != 3) {
    if (::dup2(v.socket, 3) != 3) fail("TUN_FD_FAILED");
    ::close(v.socket);
  }
  // 15. Inherited by the core.
  if (::fcntl(3, F_SETFD, 0) != 0) fail("TUN_FD_FLAGS_FAILED");
  // Nothing of the caller's reaches the core but descriptors 0 to 3: no other
  // descriptor, signal disposition or mask, umask, directory or core limit.
  if (v.core > 4) ::syscall(SYS_close_range, 4u, static_cast<unsigned>(v.core - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(v.core + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::umask(022);
  if (::chdir("/") != 0) fail("TUN_EXEC_FAILED");
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // 16. The core in place of the launcher.
  const std::string program = support::core();
  char flag[] = "--kalvento-authenticated-fd";
  char env_path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* args[] = {const_cast<char*>(program.c_str()), flag, nullptr};
  char* env[] = {env_path, nullptr};
  ::syscall(SYS_execveat, v.core, "", args, env, AT_EMPTY_PATH);
  fail("TUN_EXEC_FAILED");
}

// Decimal 1 to 65535, digits only.
std::optional<int> Port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int ProxyAction(int argc, char** argv) {
  SystemProxyEngine engine(std::make_shared<macos::FileProxyStore>(support::proxySettings()), support::ownership());
  const std::string_view action = argv[2];
  try {
    if (action == "proxy-start") {
      if (argc < 4) fail("PROXY_ARGUMENTS");
      const std::optional<int> port = Port(argv[3]);
      const std::vector<std::string> bypass(argv + 4, argv + argc);
      if (!port || !SystemProxyEngine::validBypass(bypass)) fail("PROXY_ARGUMENTS");
      engine.start(*port, bypass);
    } else if (action == "proxy-restore") {
      if (argc != 3) fail("PROXY_ARGUMENTS");
      engine.restore();
    } else if (action == "proxy-recovery-required") {
      if (argc != 3) fail("PROXY_ARGUMENTS");
      std::fputs(engine.recoveryRequired() ? "required\n" : "clear\n", stdout);
      std::fflush(stdout);
    } else {
      fail("TUN_ACTION_REJECTED");
    }
  } catch (const KalventoProxyFailure& f) {
    fail(f.code.c_str());
  } catch (const std::exception&) {
    fail("PROXY_STORAGE");
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // Descriptors 0 to 2 closed by the caller would be taken by what we open,
  // and a refusal written into it.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) ::_exit(kRefused);
  }
  // The caller's umask never shapes a file root writes.
  ::umask(022);
  const Verified v = Verify(argc, argv);
  if (argc == 2) StartCore(v);
  ::close(v.core);
  return ProxyAction(argc, argv);
}

}  // namespace kalvento::launcher
