/*
 * Installs the core and the set-user-id launcher into a root-owned directory, and runs
 * system-proxy actions through the installed launcher. The verdict of status, drawn from the
 * installed files, the identity record, the bundle and the client's digests, gates everything
 * else: install returns early on it and asks for it again after the script, and run refuses to
 * start without it. A run binds a private socket, forks the launcher with that socket's path,
 * gathers both output streams under a deadline, and ends in trimmed text or a
 * KalventoProxyFailure. The digest cache serves the repeated checks, while install hashes the core
 * and launcher without it.
 */
#include "privileged_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/macos/support_paths.h"

namespace kalvento {

namespace fs = std::filesystem;
namespace support = macos::support;

// Everything is staged inside $base, so each mv is a rename within one directory tree, and the
// trap removes the stage on failure too. The launcher gets its set-user-id bit only after both
// digests matched and is moved last, when the core and record are in place. The note's key is read
// after the core's move, because a rename can change the ctime. Adding 0 drops leading zeros from
// the nanoseconds: 000000042 becomes 42. The last awk counts skipped lines too, so it keeps an
// unbroken run of lines from the top.
const char kTunInstallScript[] = R"sh(set -eu
base=$1
for directory in "$2" "$3" "$base"; do
  if [ -L "$directory" ]; then exit 71; fi
  if [ -e "$directory" ]; then
    [ -d "$directory" ] || exit 71
    [ "$(/usr/bin/stat -c %u "$directory")" = 0 ] || exit 71
    [ "$(/usr/bin/find "$directory" -prune -perm -002 -print)" = '' ] || exit 71
    [ "$(/usr/bin/find "$directory" -prune -perm -020 -print)" = '' ] || exit 71
  else
    /usr/bin/install -d -o root -g root -m 755 "$directory"
  fi
done
stage=$(/usr/bin/mktemp -d "$base/.install.XXXXXX")
trap '/bin/rm -rf "$stage"' EXIT
/usr/bin/install -o root -g root -m 700 "$4" "$stage/KalventoCore"
/usr/bin/install -o root -g root -m 700 "$5" "$stage/KalventoTunLauncher"
[ "$(/usr/bin/sha256sum "$stage/KalventoCore" | /usr/bin/cut -d ' ' -f 1)" = "$6" ] || exit 72
[ "$(/usr/bin/sha256sum "$stage/KalventoTunLauncher" | /usr/bin/cut -d ' ' -f 1)" = "$7" ] || exit 72
/usr/bin/printf '%s' "$8" > "$stage/identity.json"
/bin/chmod 644 "$stage/identity.json"
/bin/mv -f "$stage/KalventoCore" "$base/KalventoCore"
{
  /usr/bin/stat -c '%d %i %s %.9Y %.9Z' "$base/KalventoCore" |
    /usr/bin/awk -v digest="$6" '{ split($4, m, "."); split($5, c, "."); print $1, $2, $3, m[1], m[2] + 0, c[1], c[2] + 0, digest }'
  if [ -f "$base/digest-notes" ] && [ ! -L "$base/digest-notes" ]; then /bin/cat "$base/digest-notes"; fi
} | LC_ALL=C /usr/bin/awk '{ size += length($0) + 1; if (size <= 4096) print }' > "$stage/digest-notes"
/bin/chmod 600 "$stage/digest-notes"
/bin/mv -f "$stage/digest-notes" "$base/digest-notes"
/bin/mv -f "$stage/identity.json" "$base/identity.json"
/bin/chmod 4755 "$stage/KalventoTunLauncher"
/bin/mv -f "$stage/KalventoTunLauncher" "$base/KalventoTunLauncher")sh";

namespace {

// Empty when the link cannot be read. The bundle paths are then relative, and install refuses them
// with TUN_BUILD_INVALID.
fs::path OwnDirectory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

std::string NewUuid() {
  std::array<unsigned char, 16> b{};
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) FailProxy("PROXY_HELPER_SOCKET");
  // Sets the version 4 and variant bits of a random UUID: a byte 0xff becomes 0x4f here and 0xbf
  // on the next line. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = macos::LowerHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Trimmed(std::string text) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t from = 0;
  while (from < text.size() && space(static_cast<unsigned char>(text[from]))) ++from;
  return text.substr(from);
}

// The codes the host takes from the launcher's standard error.
bool AcceptedCode(const std::string& code) {
  static constexpr const char* kCodes[] = {
      "PROXY_ARGUMENTS", "PROXY_BUSY", "PROXY_CONFLICT", "PROXY_NO_SERVICE", "PROXY_READ", "PROXY_SNAPSHOT",
      "PROXY_STORAGE", "PROXY_VERIFY", "PROXY_WRITE", "TUN_ACTION_REJECTED", "TUN_CLIENT_ENTITLEMENTS_REJECTED",
      "TUN_CLIENT_RUNTIME_REQUIRED", "TUN_LAUNCH_IDENTITY_FAILED", "TUN_PEER_IDENTITY_FAILED",
      "TUN_PEER_TOKEN_FAILED", "TUN_PEER_USER_FAILED", "TUN_SOCKET_CONNECT_FAILED", "TUN_SOCKET_FAILED",
      "TUN_SOCKET_PATH_FAILED"};
  // The whole text must equal a code; one with anything added is reported as PROXY_HELPER_FAILED.
  return std::any_of(std::begin(kCodes), std::end(kCodes), [&](const char* c) { return code == c; });
}

// The listening socket of one run, closed and unlinked on every way out.
struct PrivateSocket {
  int fd = -1;
  // Set only after bind succeeded, so a failed bind does not unlink a file that was already there.
  std::string path;
  ~PrivateSocket() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

struct Outputs {
  std::string out, err;
};

// Kept per stream. Reading goes on past it while the launcher runs and the excess is dropped, so a
// talkative launcher does not block on a full pipe.
constexpr size_t kOutputLimit = 4096;

// A launcher killed at the end of its time is waited for on a thread of its
// own: one the kill cannot end at once (held in the kernel) never keeps the
// caller past its limit.
void ReapLater(pid_t pid) {
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace

KalventoPrivilegedSupport::KalventoPrivilegedSupport(Options options) : options_(std::move(options)) {
  if (options_.bundle.empty()) options_.bundle = OwnDirectory();
  if (!options_.admin) options_.admin = std::make_shared<macos::PkexecAdminRunner>();
}

std::optional<macos::ClientDigests> KalventoPrivilegedSupport::clientHash() {
  if (options_.clientHash) return options_.clientHash();
  return macos::OwnClientDigests(&digests_);
}

Json KalventoPrivilegedSupport::status() {
  const uid_t uid = options_.uid.value_or(::getuid());
  const auto evaluate = [&]() -> bool {
    // Owners and modes come first: the record's content counts only once root alone can have
    // written it, and the hashing is left for last.
    if (!macos::RootOwnedWithMode(support::launcher(), 04755)) return false;
    if (!macos::RootOwnedWithMode(support::core(), 0700)) return false;
    if (!macos::RootOwnedWithMode(support::identity(), 0644)) return false;
    const std::optional<std::string> text = macos::ReadSmallFile(support::identity());
    const std::optional<macos::IdentityRecord> record =
        text ? macos::ParseIdentityRecord(*text) : std::optional<macos::IdentityRecord>();
    if (!record || record->uid != uid) return false;
    const std::optional<macos::ClientDigests> own = clientHash();
    if (!own || *own != record->client) return false;
    // The installed core has mode 0700, so an ordinary user cannot read it. The bundle's core is
    // compared with the recorded digest instead; the launcher is readable and is compared directly
    // below.
    const std::optional<std::string> core = digest(options_.bundle / "KalventoCore");
    if (!core || *core != record->core) return false;
    const std::optional<std::string> installed = digest(support::launcher());
    const std::optional<std::string> bundled = digest(options_.bundle / "KalventoTunLauncher");
    return installed && bundled && *installed == *bundled;
  };
  Json out = Json::object();
  out["authorized"] = evaluate();
  out["launcher"] = support::launcher();
  return out;
}

bool KalventoPrivilegedSupport::authorized() {
  const Json s = status();
  const auto a = s.find("authorized");
  return a != s.end() && a->is_boolean() && a->get<bool>();
}

bool KalventoPrivilegedSupport::install() {
  if (authorized()) return true;
  const fs::path core = options_.bundle / "KalventoCore";
  const fs::path launcher = options_.bundle / "KalventoTunLauncher";
  // The script's install takes them as paths: a relative one could read as an option.
  if (!core.is_absolute() || !launcher.is_absolute()) FailProxy("TUN_BUILD_INVALID");
  // Read afresh: the script compares its staged copies with exactly these.
  const std::optional<std::string> coreDigest = macos::DigestFile(core);
  if (!coreDigest) FailProxy("TUN_BUILD_INVALID");
  const std::optional<std::string> launcherDigest = macos::DigestFile(launcher);
  if (!launcherDigest) FailProxy("TUN_BUILD_INVALID");
  const std::optional<macos::ClientDigests> client = clientHash();
  if (!client) FailProxy("TUN_BUILD_INVALID");
  const std::string record =
      macos::IdentityRecordText({static_cast<uint32_t>(options_.uid.value_or(::getuid())), *client, *coreDigest});
  if (record.size() > macos::kIdentityRecordLimit) FailProxy("TUN_BUILD_INVALID");
  const std::vector<std::string> parents = support::parents();
  // The order is that of the script's $1 to $8.
  const macos::AdminOutcome outcome = options_.admin->run(
      kTunInstallScript,
      {support::root(), parents[0], parents[1], core, launcher, *coreDigest, *launcherDigest, record});
  if (outcome.kind == macos::AdminOutcome::cancelled) FailProxy("TUN_AUTH_CANCELLED");
  if (outcome.kind != macos::AdminOutcome::ran || outcome.status != 0) FailProxy("TUN_AUTH_FAILED");
  // An exit status of 0 is not enough: the installed files must pass the same check that run will
  // make.
  if (!authorized()) FailProxy("TUN_AUTH_FAILED");
  return true;
}

std::string KalventoPrivilegedSupport::run(const std::string& action, const std::vector<std::string>& arguments) {
  // Both limits count from here: the check below hashes the bundle's files
  // (the core's 16 MB when nothing is cached), and the caller waits for it too.
  const auto began = std::chrono::steady_clock::now();
  if (!authorized()) FailProxy("PROXY_HELPER_UNAVAILABLE");
  PrivateSocket listener;
  const std::string path = (options_.runtimeDirectory / ("kalvento-proxy-" + std::to_string(::getuid()) + "-" +
                                                         NewUuid() + ".sock"))
                               .string();
  sockaddr_un address{};
  // The path needs room for its closing NUL. With Linux's 108-byte sun_path and uid 1000, the file
  // name takes 61 bytes, which leaves 46 for the directory and its slash.
  if (!options_.runtimeDirectory.is_absolute() || path.size() + 1 > sizeof address.sun_path)
    FailProxy("PROXY_HELPER_SOCKET");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) FailProxy("PROXY_HELPER_SOCKET");
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    FailProxy("PROXY_HELPER_SOCKET");
  listener.path = path;
  // Never accepted: the launcher's connection waits in the backlog and only
  // lets it name this process as the listener.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.fd, 1) != 0) FailProxy("PROXY_HELPER_SOCKET");

  // Close-on-exec drops the pipe ends themselves in the launcher; the copies dup2 makes as 1 and 2
  // stay open, so end of file comes once the launcher's side has closed them.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) FailProxy("PROXY_HELPER_LAUNCH");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    FailProxy("PROXY_HELPER_LAUNCH");
  }
  std::vector<std::string> argv{support::launcher(), path, action};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Pointers into argv, which must not change from here on. Built before the fork, so the child
  // allocates nothing between fork and exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The whole environment of the launcher; nothing of the caller's is passed on.
  char env_path[] = "PATH=/usr/bin:/bin";
  char* env[] = {env_path, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    FailProxy("PROXY_HELPER_LAUNCH");
  }
  // Readable once the child has ended, so one poll waits for output and exit together. Where the
  // call fails it is -1, which poll ignores.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Outputs outputs;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&outputs.out, &outputs.err};
  auto deadline = began + options_.runLimit;
  bool exited = false, timed_out = false, abandoned = false;
  int status = -1;
  while (!exited) {
    pollfd p[3] = {{pidfd, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // Rounded up: a poll woken before the deadline would act early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // The second expiry: SIGTERM was sent and the grace has passed too.
      if (timed_out) {
        ::kill(pid, SIGKILL);
        ReapLater(pid);
        // Keeps the blocking waitpid after the loop from running; the child belongs to ReapLater
        // now.
        abandoned = true;
        break;
      }
      timed_out = true;
      ::kill(pid, SIGTERM);
      // Counted from the start of the call, not from the signal: with the defaults, SIGTERM at 10
      // s and SIGKILL at 12 s.
      deadline = began + options_.runLimit + options_.runGrace;
      continue;
    }
    // Capped at a second so that, without a pidfd, the exit is still noticed by the waitpid below
    // when no output wakes the poll.
    const int n = ::poll(p, 3, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[1024];
      const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i]);
        // A closed stream becomes -1, which the next poll skips; otherwise its hang-up would wake
        // every round at once.
        fds[i] = -1;
        p[i + 1].fd = -1;
      } else if (sinks[i]->size() < kOutputLimit) {
        sinks[i]->append(buffer, std::min<size_t>(static_cast<size_t>(got), kOutputLimit - sinks[i]->size()));
      }
    }
    if (pidfd < 0 || (p[0].revents & POLLIN)) {
      if (::waitpid(pid, &status, pidfd < 0 ? WNOHANG : 0) == pid) exited = true;
    }
  }
  if (!exited && !abandoned) ::waitpid(pid, &status, 0);
  // What is left in the pipes once it ended.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a descendant of the launcher may still hold the write end, and a plain
    // read would then wait for it.
    if (fds[i] < 0) continue;
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(fds[i], buffer, sizeof buffer)) > 0 && sinks[i]->size() < kOutputLimit)
      sinks[i]->append(buffer, std::min<size_t>(static_cast<size_t>(got), kOutputLimit - sinks[i]->size()));
    ::close(fds[i]);
  }
  if (pidfd >= 0) ::close(pidfd);
  // Comes before the exit status: a launcher that ends well during the grace still counts as timed
  // out.
  if (timed_out) FailProxy("PROXY_HELPER_TIMEOUT");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Trimmed(outputs.out);
  // A child whose exec failed exits 127 with nothing written, so it ends as PROXY_HELPER_FAILED.
  const std::string code = Trimmed(outputs.err);
  if (AcceptedCode(code)) throw KalventoProxyFailure(code);
  FailProxy("PROXY_HELPER_FAILED");
}

}  // namespace kalvento
