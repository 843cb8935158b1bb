/*
 * Runs the controlling end of a framed request and reply link to a child process it can also
 * start, signal and reap. A listening factory yields an object whose address goes to the child
 * through StartCore; Accept then takes the child's connection, while Over skips both and adopts a
 * ready descriptor. Call is built on Send and Read, and Read on a frame parser whose finished
 * frames queue in pending_. The process id, descriptors and paths held in the object decide what
 * the destructor still has to clean up.
 */
#include "testing/corectl/app_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace kalvento::core {

using drovane::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Reads errno, so it has to run straight after the failing call, before another one can overwrite
// it.
Error Sys(std::string_view what) { return Error::FromErrno(errno, fmt::format("{}: {}", what, std::strerror(errno))); }

// A deadline already passed gives 0, which makes poll look once without blocking, so input that is
// already there is still taken.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

}  // namespace

// The tunables entry is taken out, extended and put back last, so the child gets exactly one. With
// GLIBC_TUNABLES=glibc.malloc.check=3 the result is
// glibc.malloc.check=3:glibc.malloc.tcache_count=0; a value that already names tcache_count passes
// unchanged.
std::vector<std::string> CoreEnvironment(char** env) {
  std::vector<std::string> out;
  std::string tunables;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("GLIBC_TUNABLES=")) {
      tunables = v.substr(std::string_view("GLIBC_TUNABLES=").size());
    } else {
      out.emplace_back(v);
    }
  }
  if (tunables.find("glibc.malloc.tcache_count=") == std::string::npos)
    tunables += std::string(tunables.empty() ? "" : ":") + kCoreMallocTunable;
  out.push_back("GLIBC_TUNABLES=" + tunables);
  return out;
}

// Takes what WaitCore returns, including its -1. A core that called exit(3) gives 3, one ended by
// SIGKILL (9) gives 137.
int ExitCode(int wait_status) {
  if (wait_status < 0) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

drovane::Result<std::unique_ptr<AppSide>> AppSide::ListenUnix() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corectl-XXXXXX";
  if (!::mkdtemp(templ.data())) return drovane::Fail(Sys("mkdtemp"));
  // mkdtemp makes it 0700; say so in case of an odd umask.
  ::chmod(templ.c_str(), 0700);
  auto side = ListenAt(templ + "/core.sock");
  if (!side) {
    ::rmdir(templ.c_str());
    return side;
  }
  (*side)->dir_ = templ;
  return side;
}

drovane::Result<std::unique_ptr<AppSide>> AppSide::ListenAt(const std::string& path) {
  std::unique_ptr<AppSide> side(new AppSide());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed structure keeps a terminating null
  // after the copy.
  if (path.size() >= sizeof sa.sun_path) return drovane::Fail(Error::New("socket path too long: " + path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  side->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (side->listen_fd_ < 0) return drovane::Fail(Sys("socket"));
  if (::bind(side->listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return drovane::Fail(Sys("bind " + path));
  if (::listen(side->listen_fd_, 4) != 0) return drovane::Fail(Sys("listen"));
  // Recorded only after bind succeeded: the destructor unlinks this path, and a failed bind on an
  // existing file must not remove that file.
  side->socket_path_ = path;
  side->address_ = path;
  return side;
}

std::unique_ptr<AppSide> AppSide::Over(int fd) {
  std::unique_ptr<AppSide> side(new AppSide());
  side->Adopt(fd);
  return side;
}

drovane::Result<std::unique_ptr<AppSide>> AppSide::ListenTCP() {
  std::unique_ptr<AppSide> side(new AppSide());
  side->tcp_ = true;
  side->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (side->listen_fd_ < 0) return drovane::Fail(Sys("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(side->listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return drovane::Fail(Sys("bind"));
  if (::listen(side->listen_fd_, 4) != 0) return drovane::Fail(Sys("listen"));
  // The port was left 0 for the kernel to choose, so the real one has to be read back from the
  // bound socket.
  socklen_t len = sizeof sa;
  ::getsockname(side->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  side->address_ = std::to_string(ntohs(sa.sin_port));
  return side;
}

// The connection is closed first, so a core that exits on end of stream can do so within the five
// seconds before WaitCore kills it. The socket file goes before its directory, because rmdir needs
// an empty one.
AppSide::~AppSide() {
  CloseConnection();
  if (pid_ > 0) WaitCore(std::chrono::seconds(5));
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

drovane::Status AppSide::StartCore(const std::string& core, std::vector<std::string> args, int output_fd,
                                   const std::string& cwd) {
  // Arguments given by the caller replace the address, so they must include it if the core is to
  // connect.
  if (args.empty()) args.push_back(address_);
  std::vector<std::string> argv{core};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv, which must not change until execve. Both arrays
  // are built before fork because the child of a threaded process should not allocate memory.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // As the app starts it.
  std::vector<std::string> env = CoreEnvironment(environ);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return drovane::Fail(Sys("fork"));
  if (pid == 0) {
    if (output_fd >= 0) {
      ::dup2(output_fd, 1);
      ::dup2(output_fd, 2);
    }
    // Runs before execve, so a relative core path is resolved from cwd. A failure here or in
    // execve does not fail StartCore; it shows up later as exit code 126 or 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(core.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

drovane::Status AppSide::Accept(std::chrono::milliseconds limit) {
  pollfd p{listen_fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n < 0) return drovane::Fail(Sys("poll"));
  if (n == 0) return drovane::Fail(drovane::Errorf("the core did not connect within {} ms", limit.count()));
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return drovane::Fail(Sys("accept"));
  // Peer credentials exist only for Unix sockets, so a TCP connection is adopted without this
  // check.
  if (!tcp_) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::getuid() && cred.uid != 0)) {
      ::close(fd);
      return drovane::Fail(drovane::Errorf("refused a core connection from uid {}", cred.uid));
    }
  }
  Adopt(fd);
  return {};
}

void AppSide::Adopt(int fd) {
  CloseConnection();
  conn_fd_ = fd;
  // A fresh parser and an empty queue keep half a frame or unread frames of the previous
  // connection out of the new one.
  reader_ = FrameReader();
  pending_.clear();
}

drovane::Status AppSide::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end this process.
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drovane::Fail(Sys("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

drovane::Status AppSide::Send(const Action& a) { return SendRaw(EncodeFrame(EncodeAction(a))); }

drovane::Result<ActionResult> AppSide::Read(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[64 * 1024];
  for (;;) {
    // One recv can complete several frames or none. Extra frames stay queued and later calls
    // return them without touching the socket.
    while (pending_.empty()) {
      pollfd p{conn_fd_, POLLIN, 0};
      int n = ::poll(&p, 1, RemainingMs(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return drovane::Fail(Sys("poll"));
      }
      if (n == 0) return drovane::Fail(drovane::kTimeout);
      ssize_t got = ::recv(conn_fd_, buf, sizeof buf, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return drovane::Fail(Sys("recv"));
      }
      if (got == 0) return drovane::Fail(reader_.End());
      reader_.Feed(std::string_view(buf, static_cast<std::size_t>(got)), pending_);
    }
    auto item = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (item.err) return drovane::Fail(item.err);
    // A reply split into parts is returned only once the joiner has it whole; until then the loop
    // reads on under the same deadline.
    if (!IsReplyPart(item.payload)) return DecodeActionResult(item.payload);
    auto part = DecodeReplyPart(item.payload);
    if (!part) return drovane::Fail(part.error());
    auto joined = joiner_.Add(std::move(*part));
    if (!joined) return drovane::Fail(joined.error());
    if (*joined) return DecodeActionResult(**joined);
  }
}

drovane::Result<ActionResult> AppSide::Call(const std::string& method, Json data, std::chrono::milliseconds limit,
                                            std::vector<ActionResult>* others) {
  Action a{std::to_string(++next_id_), method, std::move(data)};
  if (auto s = Send(a); !s) return drovane::Fail(s.error());
  // One deadline covers all the reads, so a stream of unrelated frames cannot extend the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = Read(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!r) return r;
    if (r->id == a.id) return r;
    // Without others, frames that do not match are dropped.
    if (others) others->push_back(std::move(*r));
  }
}

void AppSide::CloseConnection() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

int AppSide::WaitCore(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polled every 10 ms without blocking, and before the deadline check, so even a zero limit
    // collects a core that has already exited.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  // Forgetting the reaped process keeps Signal from reaching a later process with the same id. The
  // result is -1 even though a status was collected, so ExitCode gives -1 here, not 137.
  pid_ = -1;
  return -1;
}

void AppSide::Signal(int sig) {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

}  // namespace kalvento::core
