#include "peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace kalvento::testing {

namespace {

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Closes every descriptor from first up in a freshly forked child (only
// async-signal-safe calls there), so that the peer holds none of the test's
// sockets.
void CloseFrom(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  for (int fd = first; fd < 4096; fd++) ::close(fd);
}

// Forks and execs argv with standard output and error on out_fd. The child
// gets a process group of its own when own_group is set and dies with this
// process. Returns the pid, or -1 with errno set (also when exec failed).
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, bool own_group) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::dup2(report[1], 3);
    CloseFrom(4);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::execvp(args[0], args.data());
    const int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (own_group) ::setpgid(pid, pid);  // also here, so that the group exists at once
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof child_errno) {
    int st;
    ::waitpid(pid, &st, 0);
    errno = child_errno;
    return -1;
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Socket inodes of a process's open descriptors.
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

// True when a /proc/PID/net table lists one of the inodes bound to port (in
// listening state for TCP).
bool TableHas(const std::string& path, const std::set<unsigned long>& inodes, std::uint16_t port, bool tcp) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p != port) continue;
    if (tcp && state != "0A") continue;
    if (inodes.count(inode)) return true;
  }
  return false;
}

}  // namespace

// ---- Peer ----

std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& argv, std::string* error) {
  std::unique_ptr<Peer> p(new Peer());
  p->command_ = Join(argv);
  char path[] = "/tmp/kalvento-peer-XXXXXX";
  const int log_fd = ::mkostemp(path, O_CLOEXEC);
  if (log_fd < 0) {
    if (error) *error = std::string("log file: ") + std::strerror(errno);
    return nullptr;
  }
  p->log_path_ = path;
  p->pid_ = Spawn(argv, log_fd, true);
  const int e = errno;
  ::close(log_fd);
  if (p->pid_ < 0) {
    if (error) *error = "start " + p->command_ + ": " + std::strerror(e);
    ::unlink(path);
    p->log_path_.clear();
    return nullptr;
  }
  return p;
}

Peer::~Peer() {
  Stop();
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

bool Peer::Running() {
  if (pid_ < 0 || reaped_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

int Peer::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  if (!reaped_) {
    // The group first (its forks), then the process itself should the group
    // be gone already.
    if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (Running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = st;
    }
  }
  // Forks of the peer that outlived it are in its group still.
  ::kill(-pid_, SIGKILL);
  const int st = status_;
  pid_ = -1;
  return st;
}

std::string Peer::Output() const { return log_path_.empty() ? std::string() : ReadFile(log_path_); }

// ---- ports ----

namespace {

// A socket of the kind bound to host:port (0: any free port); its descriptor
// and the port it holds, or -1.
std::pair<int, std::uint16_t> BindPort(Proto proto, const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (proto == Proto::TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port)};
}

// Test processes side by side draw ports below the ephemeral range, and a
// port is free to the check until its peer binds it, which may be seconds
// later (a core started first). Each process claims the ports it hands out
// with a lock on the port's byte of one shared file, held until it ends
// (an open file description's lock: the peers it forks close their copy
// without dropping it), so no two of them hand out the same port. The count
// ports from port on are claimed together or not at all.
bool ClaimPorts(std::uint16_t port, unsigned count) {
  static std::mutex mu;
  static std::set<std::uint16_t> mine;
  static const int fd = [] {
    const int f = ::open("/tmp/kalvento-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) (void)::fchmod(f, 0666);
    return f;
  }();
  std::lock_guard lock(mu);
  for (unsigned i = 0; i < count; ++i)
    if (mine.count(static_cast<std::uint16_t>(port + i))) return false;
  if (fd >= 0) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = count;
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) return false;
  }
  for (unsigned i = 0; i < count; ++i) mine.insert(static_cast<std::uint16_t>(port + i));
  return true;
}

}  // namespace

namespace {
// The first of count ports in a row below the kernel's ephemeral range, which
// every connect and every unbound UDP send draws from on a busy machine: a
// port there is taken only by a bind that names it. Claimed in the test
// ports' lock file, so no other test process is handed them too; each free
// for each of protos a moment ago. 0 where the range leaves no room below it.
std::uint16_t ClaimedLowPorts(const std::string& host, std::initializer_list<Proto> protos, unsigned count) {
  unsigned low = 32768, high = 60999;
  if (std::istringstream range(ReadFile("/proc/sys/net/ipv4/ip_local_port_range")); !(range >> low >> high)) low = 32768;
  if (low <= 12000) return 0;
  static std::mt19937 rng{std::random_device{}()};
  const unsigned first = low > 20000 ? 20000 : 10000;
  if (count == 0 || low - first < count) return 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(first + rng() % (low - first - count + 1));
    if (!ClaimPorts(port, count)) continue;
    bool free = true;
    for (unsigned i = 0; i < count && free; ++i) {
      for (Proto proto : protos) {
        const auto [fd, same] = BindPort(proto, host, static_cast<std::uint16_t>(port + i));
        if (fd < 0) {
          free = false;
          break;
        }
        ::close(fd);
      }
    }
    if (free) return port;
  }
  return 0;
}
}  // namespace

std::uint16_t FreePort(Proto proto, const std::string& host) {
  if (const auto port = ClaimedLowPorts(host, {proto}, 1)) return port;
  const auto [fd, port] = BindPort(proto, host, 0);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

RefusingPort::RefusingPort(const std::string& host) { std::tie(fd_, port_) = BindPort(Proto::TCP, host, 0); }

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OwnLoopback(int net) {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(net) + "." + std::to_string((pid >> 8) % 256) + "." + std::to_string(1 + pid % 254);
}

std::uint16_t FreeTcpUdpPort(const std::string& host) { return FreeTcpUdpPorts(1, host); }

std::uint16_t FreeTcpUdpPorts(unsigned count, const std::string& host) {
  // All at one moment: TCP and UDP binds of each port of the row.
  if (const auto port = ClaimedLowPorts(host, {Proto::TCP, Proto::UDP}, count)) return port;
  for (int attempt = 0; attempt < 100 && count > 0; ++attempt) {
    const auto [tcp, port] = BindPort(Proto::TCP, host, 0);
    if (tcp < 0) return 0;
    std::vector<int> held{tcp};
    bool free = port <= 65536 - count;
    for (unsigned i = 0; i < count && free; ++i) {
      const auto p = static_cast<std::uint16_t>(port + i);
      for (Proto proto : {Proto::TCP, Proto::UDP}) {
        if (i == 0 && proto == Proto::TCP) continue;
        const auto [fd, same] = BindPort(proto, host, p);
        if (fd < 0) {
          free = false;
          break;
        }
        held.push_back(fd);
      }
    }
    for (int fd : held) ::close(fd);
    if (free) return port;
  }
  return 0;
}

bool WaitPort(pid_t pid, Proto proto, std::uint16_t port, std::chrono::milliseconds timeout) {
  const bool tcp = proto == Proto::TCP;
  const std::string base = "/proc/" + std::to_string(pid) + "/net/" + (tcp ? "tcp" : "udp");
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A zombie or a gone process holds nothing.
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (const auto rp = stat.rfind(')'); rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') {
      return false;
    }
    const auto inodes = SocketInodes(pid);
    if (!inodes.empty() && (TableHas(base, inodes, port, tcp) || TableHas(base + "6", inodes, port, tcp))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::uint16_t ReportedPort(Peer& peer, const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string out = peer.Output();
    if (const auto at = out.find(prefix); at != std::string::npos) {
      std::size_t end = at + prefix.size();
      unsigned long port = 0;
      while (end < out.size() && out[end] >= '0' && out[end] <= '9' && port <= 65535) port = port * 10 + (out[end++] - '0');
      // Only a whole number: the line may still be being written.
      if (end < out.size() && end > at + prefix.size()) return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }
    if (!peer.Running() || std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(20ms);
  }
}

std::unique_ptr<Peer> StartOpensslServerAs(const std::vector<std::string>& argv, std::uint16_t* port,
                                           std::string* error) {
  auto peer = Peer::Start(argv, error);
  if (!peer) return nullptr;
  *port = ReportedPort(*peer, "ACCEPT 127.0.0.1:");
  if (*port == 0 || !WaitPort(peer->pid(), Proto::TCP, *port)) {
    if (error) *error = peer->Command() + " did not listen: " + peer->Output();
    return nullptr;
  }
  return peer;
}

std::unique_ptr<Peer> StartOpensslServer(const std::vector<std::string>& options, std::uint16_t* port,
                                         std::string* error) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), options.begin(), options.end());
  return StartOpensslServerAs(argv, port, error);
}

std::unique_ptr<Peer> StartOnFreePort(const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                                      Proto proto, std::uint16_t* port, std::string* error) {
  constexpr std::string_view kTaken = "Address already in use";
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeTcpUdpPort();
    if (*port == 0) *port = FreePort(proto);
    auto peer = Peer::Start(argv_for(*port), error);
    if (!peer) return nullptr;
    // Checked after it listens too: a peer with an IPv6 socket besides may
    // go on with that one alone (gnutls-serv does).
    const bool up = WaitPort(peer->pid(), proto, *port);
    last = peer->Output();
    const bool taken = last.find(kTaken) != std::string::npos;
    if (up && !taken) return peer;
    // Not every peer says why it could not listen (tinyproxy): one that gave
    // up is tried again on another port too.
    if (!taken && peer->Running()) {
      if (error) *error = peer->Command() + " did not listen: " + last;
      return nullptr;
    }
  }
  if (error) *error = "the peer did not listen on any port tried: " + last;
  return nullptr;
}

// ---- commands ----

RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = Spawn(argv, out[1], false);
  const int e = errno;
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    r.output = "start " + Join(argv) + ": " + std::strerror(e);
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- network namespaces ----

bool InCi() {
  const char* v = std::getenv("CI");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

std::string MissingProgram(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!HaveProgram(n)) return n + " is not installed";
  }
  return {};
}

std::string MissingPythonModule(const std::vector<std::string>& modules) {
  if (!HaveProgram(kPython)) return MissingProgram({kPython});
  for (const auto& m : modules) {
    if (Run({kPython, "-c", "import " + m}).status != 0) return "the python3 module " + m + " is not installed";
  }
  return {};
}

std::string NotRoot(const std::string& what) { return ::geteuid() == 0 ? std::string() : what + " needs root"; }

std::string NetNsUnavailable() {
  if (::geteuid() != 0) return "network namespace tests need root";
  if (!HaveProgram("ip")) return "the ip program is not installed";
  if (auto r = Run({"ip", "netns", "list"}); !r.ok()) return "ip netns is unavailable: " + r.output;
  return {};
}

namespace {
// Whether a run of digits in name, standing alone, is this process's id:
// names are made from it, and a namespace so named that already exists was
// left by a killed process that had the same id (no live one can).
bool NamedForThisProcess(const std::string& name) {
  const std::string pid = std::to_string(::getpid());
  for (std::size_t i = 0; i < name.size();) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
    if (name.compare(i, j - i, pid) == 0 && j - i == pid.size()) return true;
    i = j;
  }
  return false;
}
}  // namespace

std::unique_ptr<NetNs> NetNs::Create(const std::string& name, std::string* error) {
  auto r = Run({"ip", "netns", "add", name});
  if (!r.ok() && r.output.find("File exists") != std::string::npos && NamedForThisProcess(name)) {
    (void)Run({"ip", "netns", "del", name});
    r = Run({"ip", "netns", "add", name});
  }
  if (!r.ok()) {
    if (error) *error = "ip netns add " + name + ": " + r.output;
    return nullptr;
  }
  return std::unique_ptr<NetNs>(new NetNs(name));
}

NetNs::~NetNs() { (void)Run({"ip", "netns", "del", name_}); }

RunResult NetNs::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::vector<std::string> NetNs::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetNs::Enter() const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kalvento::testing
