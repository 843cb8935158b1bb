/*
 * Runs the core as one process tied to one connection with the app. Main obtains the connected
 * descriptor, spawns Serve on the control executor and blocks its own thread on a promise. Serve
 * cuts the stream into frames, decodes them into actions and spawns a task for each. The end of
 * the stream and a termination signal both lead through ConnectionClosed to Exit, which hands Main
 * the status. EndProcess then writes out what must survive and leaves.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libgen.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "action.h"
#include "channel.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "component/profile/cachefile/cachefile.h"
#include "dns/resolver.h"
#include "component/geodata/updater.h"
#include "component/memory/giveback.h"
#include "hub.h"
#include "listener/tun/redirect.h"
#include "log/log.h"

namespace kalvento::core {

using drovane::Error;
using drovane::Task;

// Decides for Dial between TCP and a Unix path. "-5" counts as a port here and is refused later by
// DialTCP's range check, while "80a" or a number too large for 64 bits is taken as a path.
bool IsPortArgument(std::string_view arg) {
  std::string_view digits = arg;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  long long v = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
  const char* first = arg.data() + (arg[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(first, arg.data() + arg.size(), v);
  return ec == std::errc() && p == arg.data() + arg.size();
}

// Linux records these credentials at connect, listen or socketpair, so they describe the peer at
// that moment and not after a later change of user.
drovane::Result<unsigned> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return drovane::Fail(Error::FromErrno(errno, "read the socket peer's credentials"));
  return static_cast<unsigned>(cred.uid);
}

namespace {

std::string SysText(int err) { return std::strerror(err); }

drovane::Result<int> DialTCP(std::string_view arg) {
  const std::string addr = "127.0.0.1:" + std::string(arg);
  // Starts out of range, so text that does not parse fails the same check as a number like 70000.
  long long port = -1;
  std::string_view digits = arg;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 0 || port > 65535) return drovane::Fail(drovane::Errorf("dial tcp {}: invalid port", addr));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return drovane::Fail(drovane::Errorf("dial tcp {}: socket: {}", addr, SysText(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return drovane::Fail(drovane::Errorf("dial tcp {}: connect: {}", addr, SysText(err)));
  }
  return fd;
}

// Only the socket's owner may enter its directory: whoever could enter it
// could put a socket of their own in the app's place.
drovane::Status CheckSocketDir(const std::string& path) {
  // dirname may modify the buffer it is given, so it works on a copy and path stays whole for the
  // messages.
  std::string copy = path;
  std::string dir = ::dirname(copy.data());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return drovane::Fail(drovane::Errorf("dial unix {}: {}: {}", path, dir, SysText(errno)));
  const uid_t me = ::getuid();
  // Any group or other permission bit refuses the directory: 0750 & 077 leaves 050, while 0700
  // leaves 0. Root may own it as well as this user.
  if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & 077) != 0)
    return drovane::Fail(drovane::Errorf("dial unix {}: the socket's directory {} must be private to its owner (mode 0700)",
                                         path, dir));
  return {};
}

drovane::Result<int> DialUnix(std::string_view arg) {
  const std::string path(arg);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must be strictly smaller than sun_path, so that the zeroed structure keeps a
  // terminating NUL after the copied path.
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return drovane::Fail(drovane::Errorf("dial unix {}: invalid socket path", path));
  if (auto ok = CheckSocketDir(path); !ok) return drovane::Fail(ok.error());
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return drovane::Fail(drovane::Errorf("dial unix {}: socket: {}", path, SysText(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return drovane::Fail(drovane::Errorf("dial unix {}: connect: {}", path, SysText(err)));
  }
  auto uid = PeerUid(fd);
  // The directory check looked at the path; this one looks at who is listening. Unreadable
  // credentials refuse the connection too.
  if (!uid || (*uid != ::getuid() && *uid != 0)) {
    ::close(fd);
    return drovane::Fail(uid ? drovane::Errorf("dial unix {}: the socket's peer runs as uid {}, not as this user", path, *uid)
                             : uid.error());
  }
  return fd;
}

// Everything core main keeps for the life of the process. Never destroyed:
// the process ends with _Exit once the kernel is shut down.
struct Process {
  drovane::Executor ex;
  Channel channel;
  Core core;
  std::shared_ptr<boost::asio::signal_set> signals;
  enum class Shutdown { Idle, Running, Done } shutdown = Shutdown::Idle;
  // Set to a time that never arrives, it serves as a wake-up signal: waiters sleep on it until
  // ConnectionClosed cancels it.
  boost::asio::steady_timer shutdown_done;
  std::promise<int> exit_status;
  std::atomic<bool> exit_set{false};

  explicit Process(drovane::Executor e)
      : ex(e), channel(e), core(e, channel), shutdown_done(e, boost::asio::steady_timer::time_point::max()) {}

  // May be called by both the signal task and Serve. The first status wins; a second set_value on
  // the promise would throw.
  void Exit(int status) {
    if (!exit_set.exchange(true)) exit_status.set_value(status);
  }

  // platformConnectionClosed: the kernel's shutdown, once per process; a
  // second caller waits until the first run has finished.
  Task<void> ConnectionClosed() {
    if (shutdown == Shutdown::Done) co_return;
    if (shutdown == Shutdown::Running) {
      while (shutdown != Shutdown::Done) co_await shutdown_done.async_wait(drovane::kAwaitTuple);
      co_return;
    }
    shutdown = Shutdown::Running;
    core.StopLog();
    core.Shutdown();
    // Done must be set before the cancel, since woken waiters test the state again and would
    // otherwise go back to sleep.
    shutdown = Shutdown::Done;
    shutdown_done.cancel();
  }

  void InstallPlatformShutdown() {
    signals = std::make_shared<boost::asio::signal_set>(ex, SIGINT, SIGTERM);
    // The wait is armed once, so later signals start no second shutdown task. An error code means
    // the wait was cancelled, not that a signal came.
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      auto task = [this]() -> Task<void> {
        co_await ConnectionClosed();
        Exit(kExitOK);
      };
      drovane::spawn(ex, std::move(task), "signal shutdown");
    });
  }

  Task<void> Serve(std::shared_ptr<Socket> socket) {
    FrameReader reader;
    std::vector<FrameReader::Item> items;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(buf), drovane::kAwaitTuple);
      // Received bytes are handled before the error is looked at, so data arriving together with
      // the end of the stream is not lost.
      if (n > 0) {
        items.clear();
        reader.Feed(std::string_view(buf.data(), n), items);
        for (auto& item : items) {
          if (item.err) {
            // The bad frame's bytes are skipped; the stream stays usable.
            logError("server read error: {}", item.err.text());
            continue;
          }
          auto action = DecodeAction(item.payload);
          if (!action) {
            logError("server unmarshal error: {} ({})", action.error().text(), PayloadSummary(item.payload));
            continue;
          }
          // Each action runs as its own task, so a slow one does not hold up reading, and actions
          // may finish in a different order than they arrived.
          drovane::spawn(ex, core.HandleAction(std::move(*action)), "handleAction");
        }
      }
      if (ec) {
        if (ec == boost::asio::error::eof) {
          // The reader is asked whether the stream ended cleanly; a result of kEOF is the normal
          // end and is not logged.
          if (Error end = reader.End(); !end.is(drovane::kEOF)) logError("server read error: {}", end.text());
        } else {
          logError("server read error: {}", Error::FromCode(ec).text());
        }
        break;
      }
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    // The kernel's shutdown must finish before Exit, because Exit releases Main, which then ends
    // the process.
    co_await ConnectionClosed();
    Exit(kExitOK);
  }
};

void Usage() {
  std::fputs(
      "usage: KalventoCore <socket-path | tcp-port | --kalvento-authenticated-fd>\n"
      "The proxy core of the Kalvento client. It connects to the app at the given\n"
      "Unix socket or 127.0.0.1 port and serves its requests (corectl plays the app).\n",
      stdout);
}

// The launcher runs the core set-uid root for an ordinary user and hands it
// the connected socket as descriptor 3.
bool PrivilegedChannelAllowed() {
  // Accepts only the set-uid situation: effective root with an ordinary real user. A core started
  // directly by root is refused.
  if (::geteuid() != 0 || ::getuid() == 0) return false;
  struct stat st {};
  if (::fstat(3, &st) != 0 || (st.st_mode & 0xF000) != 0xC000) return false;
  auto peer = PeerUid(3);
  return peer && (*peer == ::getuid() || *peer == 0);
}

[[noreturn]] void EndProcess(int status) {
  // _Exit runs no exit handler: what the cache file's open batch holds
  // (the fake-IP position saved at shutdown among it) is committed here.
  drovane::cachefile::CloseCache();
  drovane::log::Flush();
  drovane::StopPools();
  // _Exit does not flush stdio buffers, so both streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

// Returns only for a missing argument or the help text. Other paths leave through _Exit, so no
// code after the call, destructor or atexit handler can be relied on.
int Main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return kExitArguments;
  }
  const std::string arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    Usage();
    return kExitOK;
  }
  if (arg == kAuthenticatedFdFlag) {
    if (!PrivilegedChannelAllowed()) std::_Exit(kExitRefused);
    // Before any thread starts.
    if (!drovane::tun::PrepareForSetUid()) std::_Exit(kExitRefused);
  }
  drovane::PrepareProcess();
  drovane::memory::StartGiveBack();
  // The last-resort resolver: the system's servers from resolv.conf (less
  // the TUN's own hijack addresses), before any configuration is applied.
  drovane::dns::InitSystemResolver();
  auto* p = new Process(drovane::control_executor());
  InstallHooks(p->channel);
  // Installed before dialling, so a signal that arrives while connecting already goes through the
  // orderly shutdown.
  p->InstallPlatformShutdown();

  int fd = -1;
  if (arg == kAuthenticatedFdFlag) {
    fd = 3;
  } else {
    auto dialed = Dial(arg);
    if (!dialed) {
      std::fprintf(stderr, "%s\n", dialed.error().text().c_str());
      std::fflush(stderr);
      std::_Exit(kExitUnreachable);
    }
    fd = *dialed;
  }
  // The descriptor may be TCP or Unix, so its address family is read back to build the matching
  // generic protocol.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto socket = std::make_shared<Socket>(p->ex, boost::asio::generic::stream_protocol(ss.ss_family, SOCK_STREAM), fd);
  // Attached before Serve is spawned, so no action can run while the channel is still without its
  // socket.
  p->channel.Attach(socket);
  drovane::spawn(p->ex, p->Serve(socket), "core server");
  // Blocks this thread until Exit is called; the executor's work has to run on other threads.
  const int status = p->exit_status.get_future().get();
  EndProcess(status);
}

drovane::Result<int> Dial(std::string_view arg) { return IsPortArgument(arg) ? DialTCP(arg) : DialUnix(arg); }

}  // namespace kalvento::core
