/*
 * Installs, enables, removes and queries a network daemon that runs as root. perform() queues
 * call() on a one-thread pool and turns its failures into channel exceptions on the awaiting side.
 * call() compares the bundled daemon with the expected digest where the method needs it, and uses
 * registration() to see how far the installation has got. Work that needs root goes to the shell
 * scripts through the admin runner; questions to the daemon go through exchange() and Ask() over a
 * Unix socket. The scripts take their values by position, so the argument lists in call() must
 * keep their order.
 */
#include "network_service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrent>
#include <cstring>
#include <nlohmann/json.hpp>
#include <variant>

#include "../Service/service_identity.h"
#include "actions/native_channels.h"
#include "platform/macos/support_paths.h"
#include "system_proxy.h"

namespace kalvento {

namespace fs = std::filesystem;
namespace support = macos::support;
using Clock = std::chrono::steady_clock;

// Arguments: $1 service root, $2 its parent, $3 bundled daemon, $4 expected digest, $5 manifest,
// $6 unit path, $7 unit text, $8 "start" or "keep", $9 the tree for systemctl. The digest is taken
// from the root-owned staged copy, so a source file swapped after the app's own check ends in exit
// 72. All files are staged before the first mv, so a failure up to there leaves the installed ones
// as they were. The stage lies inside $1, which makes the moves into $1 plain renames.
const char kServiceRegisterScript[] = R"sh(set -eu
for directory in "$2" "$1"; do
  if [ -L "$directory" ]; then exit 71; fi
  if [ -e "$directory" ]; then
    [ -d "$directory" ] || exit 71
    [ "$(/usr/bin/stat -c %u "$directory")" = 0 ] || exit 71
    [ "$(/usr/bin/find "$directory" -prune -perm -022 -print)" = '' ] || exit 71
  else
    /usr/bin/install -d -o root -g root -m 755 "$directory"
  fi
done
stage=$(/usr/bin/mktemp -d "$1/.install.XXXXXX")
trap '/bin/rm -rf "$stage"' EXIT
/usr/bin/install -o root -g root -m 755 "$3" "$stage/KalventoNetworkService"
[ "$(/usr/bin/sha256sum "$stage/KalventoNetworkService" | /usr/bin/cut -d ' ' -f 1)" = "$4" ] || exit 72
/usr/bin/printf '%s' "$5" > "$stage/manifest.json"
/bin/chmod 644 "$stage/manifest.json"
/usr/bin/install -d -o root -g root -m 755 "$(/usr/bin/dirname "$6")"
/usr/bin/printf '%s' "$7" > "$stage/unit"
/bin/chmod 644 "$stage/unit"
/bin/mv -f "$stage/KalventoNetworkService" "$1/KalventoNetworkService"
/bin/mv -f "$stage/manifest.json" "$1/manifest.json"
/bin/mv -f "$stage/unit" "$6"
if [ "$8" = start ]; then
  /bin/systemctl daemon-reload
  /bin/systemctl enable --now "$(/usr/bin/basename "$6")"
else
  /bin/systemctl --root="$9" enable "$(/usr/bin/basename "$6")"
fi)sh";

// Arguments: $1 unit name, $2 "start" or "keep", $3 the tree for systemctl. "keep" only enables
// the unit in that tree and starts nothing.
const char kServiceApproveScript[] = R"sh(set -eu
if [ "$2" = start ]; then
  /bin/systemctl enable --now "$1"
else
  /bin/systemctl --root="$3" enable "$1"
fi)sh";

// Arguments: $1 service root, $2 unit path, $3 "stop" or "keep", $4 the tree for systemctl. "||
// true" lets the removal go on under set -e when the unit cannot be disabled, for example because
// it is already gone. The reload follows the deletion so that the manager drops the unit.
const char kServiceUnregisterScript[] = R"sh(set -eu
if [ "$3" = stop ]; then
  /bin/systemctl disable --now "$(/usr/bin/basename "$2")" || true
else
  /bin/systemctl --root="$4" disable "$(/usr/bin/basename "$2")" || true
fi
/bin/rm -f "$2"
/bin/rm -rf "$1"
if [ "$3" = stop ]; then /bin/systemctl daemon-reload; fi)sh";

namespace {

constexpr char kUnitName[] = "com.kalvento.macos.divid1.network-service.service";

std::string UnitPath() { return support::unitDirectory() + "/" + kUnitName; }

// The tree systemctl works on when it does not ask the running manager: the
// system's own, or the test prefix.
std::string SystemRoot() { return support::prefix().empty() ? "/" : support::prefix(); }

// systemctl enable acts on the [Install] section; without WantedBy it would have nothing to link.
std::string UnitText() {
  return "[Unit]\nDescription=Kalvento network service\n\n[Service]\nExecStart=" + support::serviceExecutable() +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
}

// Gives an empty path on failure; the daemon path built on it is then relative, which "register"
// refuses.
fs::path OwnDirectory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Clamped at 0 because poll() takes a negative timeout as no limit: a deadline 30 ms past gives 0,
// not -30.
int Left(Clock::time_point deadline) {
  return static_cast<int>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// One request line out and one reply line back before the deadline, from a
// server that runs as root.
Json Ask(const std::string& method, Clock::time_point deadline) {
  const std::string path = support::serviceSocket();
  sockaddr_un address{};
  // The path must fit with its terminating zero, or the copy below would run past sun_path.
  if (path.size() + 1 > sizeof address.sun_path) FailProxy("SERVICE_UNAVAILABLE");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that poll() is the only place that waits and the deadline holds.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) FailProxy("SERVICE_UNAVAILABLE");
  // Closes the socket on every way out, exceptions included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    FailProxy("SERVICE_UNAVAILABLE");
  ucred cred{};
  socklen_t size = sizeof cred;
  // The kernel reports the peer's uid, so a socket served by another user is refused before
  // anything is sent.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != 0)
    FailProxy("SERVICE_UNAVAILABLE");
  const std::string line = nlohmann::json{{"method", method}}.dump() + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the app. A
  // partial send counts as a failure too.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    FailProxy("SERVICE_INTERRUPTED");
  std::string reply;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, Left(deadline));
    if (n == 0) FailProxy("SERVICE_TIMEOUT");
    if (n < 0) {
      // The retry works out the remaining time anew, so interruptions do not extend the deadline.
      if (errno == EINTR) continue;
      FailProxy("SERVICE_UNAVAILABLE");
    }
    char buffer[1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer closed before finishing its line.
    if (got <= 0) FailProxy("SERVICE_INTERRUPTED");
    reply.append(buffer, static_cast<size_t>(got));
    if (const size_t end = reply.find('\n'); end != std::string::npos) {
      // With exceptions off, malformed JSON gives a discarded value, which fails the object check
      // below.
      const Json j = Json::parse(reply.substr(0, end), nullptr, false);
      if (!j.is_object()) FailProxy("SERVICE_UNAVAILABLE");
      return j;
    }
    // Bounds a reply that has no newline: the buffer stays under the limit plus one read of 1024
    // bytes.
    if (reply.size() >= KalventoServiceIdentity::kLineLimit) FailProxy("SERVICE_UNAVAILABLE");
  }
}

}  // namespace

// One thread keeps calls in order, so an install and a removal from this object cannot overlap.
KalventoNetworkService::KalventoNetworkService(Options options) : options_(std::move(options)) {
  if (options_.bundle.empty()) options_.bundle = OwnDirectory();
  if (!options_.admin) options_.admin = std::make_shared<macos::PkexecAdminRunner>();
  queue_.setMaxThreadCount(1);
}

// Queued jobs use this object, so they must end before its members go.
KalventoNetworkService::~KalventoNetworkService() { queue_.waitForDone(); }

// All three files must pass the ownership check to count as installed. Otherwise the bundle
// decides: "missing" if it holds a daemon to install, "notFound" if not.
std::string KalventoNetworkService::registration() const {
  const bool installed = macos::RootOwnedPath(support::serviceExecutable(), false) &&
                         macos::RootOwnedPath(support::serviceManifest(), false) &&
                         macos::RootOwnedPath(UnitPath(), false);
  if (!installed) {
    struct stat st {};
    const fs::path daemon = options_.bundle / KalventoServiceIdentity::executable;
    return ::stat(daemon.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "missing" : "notFound";
  }
  // Installed, it runs once the administrator has enabled its unit.
  std::vector<std::string> ask{"/bin/systemctl"};
  // A test prefix's tree has no manager of its own.
  if (!support::prefix().empty()) ask.push_back("--root=" + SystemRoot());
  ask.insert(ask.end(), {"--quiet", "is-enabled", kUnitName});
  const int status = macos::RunProgram(ask);
  if (status < 0) return "unsupported";
  return status == 0 ? "enabled" : "approvalRequired";
}

bool KalventoNetworkService::trusted() {
  // Without an expected digest nothing matches: "status" then answers "signingRequired" and
  // "register" fails.
  if (options_.trustedDigest.empty()) return false;
  const std::optional<std::string> d = macos::DigestFile(options_.bundle / KalventoServiceIdentity::executable);
  return d && *d == options_.trustedDigest;
}

Json KalventoNetworkService::exchange(const std::string& method) {
  // The limit covers the whole exchange: health, then the probe.
  const Clock::time_point deadline = Clock::now() + options_.limit;
  const Json health = Ask("health", deadline);
  const auto v = health.find("version");
  const auto e = health.find("euid");
  const auto f = health.find("forwarding");
  // The end() tests come first so that no missing field is dereferenced. A daemon that reports
  // forwarding as true is refused under the same code as a wrong version or a non-root euid.
  if (v == health.end() || !v->is_number_integer() || *v != KalventoServiceIdentity::version || e == health.end() ||
      !e->is_number_integer() || *e != 0 || f == health.end() || !f->is_boolean() || f->get<bool>())
    FailProxy("SERVICE_VERSION_MISMATCH");
  if (method == "status") return Json{{"status", "ready"}, {"protocol", 1}, {"tunReady", false}};
  const Json probe = Ask("probeTun", deadline);
  const auto opened = probe.find("opened");
  const auto result = probe.find("result");
  if (opened == probe.end() || !opened->is_boolean() || result == probe.end() || !result->is_string())
    FailProxy("SERVICE_UNAVAILABLE");
  return Json{{"opened", *opened}, {"result", *result}, {"tunReady", false}};
}

Json KalventoNetworkService::call(const std::string& method) {
  // The approval of an installed daemon is the administrator's: its unit
  // enabled (and started) after the prompt. The answer stays null whatever
  // the prompt gave; "status" tells the outcome.
  if (method == "approvalSettings") {
    if (registration() == "approvalRequired")
      (void)options_.admin->run(kServiceApproveScript,
                                {kUnitName, options_.startUnit ? "start" : "keep", SystemRoot()});
    return nullptr;
  }
  // Placed before the digest check, so an installed daemon can be removed even when the bundled
  // file does not match.
  if (method == "unregister") {
    const macos::AdminOutcome o = options_.admin->run(
        kServiceUnregisterScript,
        {support::serviceRoot(), UnitPath(), options_.startUnit ? "stop" : "keep", SystemRoot()});
    if (o.kind != macos::AdminOutcome::ran || o.status != 0) FailProxy("SERVICE_UNREGISTER_FAILED");
    return true;
  }
  if (!trusted()) {
    // Answered rather than thrown, so the caller still learns the registration.
    if (method == "status") return Json{{"status", "signingRequired"}, {"registration", registration()}, {"tunReady", false}};
    FailProxy("SERVICE_SIGNING_REQUIRED");
  }
  if (method == "register") {
    const std::optional<macos::ClientDigests> client =
        options_.clientHash ? options_.clientHash() : macos::OwnClientDigests();
    if (!client) FailProxy("SERVICE_REGISTER_FAILED");
    const std::string manifest = KalventoServiceIdentity::manifestText({options_.trustedDigest, {*client}});
    const fs::path daemon = options_.bundle / KalventoServiceIdentity::executable;
    // A relative path would depend on the directory the root script runs in.
    if (!daemon.is_absolute()) FailProxy("SERVICE_REGISTER_FAILED");
    const macos::AdminOutcome o = options_.admin->run(
        kServiceRegisterScript, {support::serviceRoot(), fs::path(support::serviceRoot()).parent_path().string(),
                                 daemon.string(), options_.trustedDigest, manifest, UnitPath(), UnitText(),
                                 options_.startUnit ? "start" : "keep", SystemRoot()});
    // A script that did not run and one that stopped with 71 or 72 give the same code.
    if (o.kind != macos::AdminOutcome::ran || o.status != 0) FailProxy("SERVICE_REGISTER_FAILED");
    return registration();
  }
  // Comes after the digest check, so with a mismatch an unknown method fails as
  // SERVICE_SIGNING_REQUIRED instead.
  if (method != "status" && method != "probeTun") FailProxy("NOT_IMPLEMENTED");
  const std::string r = registration();
  // The socket is tried only when the unit is enabled; otherwise "probeTun" also gets this status
  // object.
  if (r != "enabled") return Json{{"status", r}, {"tunReady", false}};
  return exchange(method);
}

QCoro::Task<Json> KalventoNetworkService::perform(QString method) {
  using Outcome = std::variant<Json, std::string>;
  // Failures leave the worker as code strings in the variant, and the exceptions for the channel
  // are thrown after the await.
  QFuture<Outcome> done = QtConcurrent::run(&queue_, [this, m = method.toStdString()]() -> Outcome {
    try {
      return call(m);
    } catch (const KalventoProxyFailure& f) {
      return f.code;
    } catch (const std::exception&) {
      return std::string("SERVICE_UNAVAILABLE");
    }
  });
  const Outcome outcome = co_await done;
  if (const auto* code = std::get_if<std::string>(&outcome)) {
    if (*code == "NOT_IMPLEMENTED") throw ChannelNotImplemented(method);
    throw ChannelError(QString::fromStdString(*code), {});
  }
  co_return std::get<Json>(outcome);
}

}  // namespace kalvento
