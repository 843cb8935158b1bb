#pragma once

// Starting peer programs (socat, servers) for tests, waiting for their
// ports, and network namespaces that a test makes for itself. Plain C++ with
// no dependency on the kernel, so that any test may link it.
//
// A test whose peer program, python3 module, fixture tool or privileges are
// missing skips, except under CI (CI=true), where scripts/setup installed
// every peer and the run is root: there SKIP_OR_FAIL fails it, so that a
// broken set-up never passes as a skip (scripts/check-layers refuses a bare
// GTEST_SKIP in a test). A set-up step that fails once its prerequisites are present (a
// peer that does not listen, a namespace or veth pair that cannot be made)
// fails the test everywhere.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalvento::testing {

using namespace std::chrono_literals;

// A child process started by a test. It runs in a process group of its own
// (so that its forks go with it) and is killed with the test process should
// that die first. The destructor stops it.
class Peer {
 public:
  // Starts argv[0], searched in PATH. Its standard output and error go to a
  // log file that Output() reads. Null, with the reason in *error, when it
  // could not be started.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& argv, std::string* error = nullptr);

  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // False once it has exited (it is then reaped).
  bool Running();
  // SIGTERM to its group, SIGKILL after the grace time; reaps it. Returns the
  // wait status, or -1 when it was stopped before. Idempotent.
  int Stop(std::chrono::milliseconds grace = 2s);
  // What it wrote so far (standard output and error together).
  std::string Output() const;
  // The command line, for messages.
  const std::string& Command() const noexcept { return command_; }

 private:
  Peer() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string log_path_;
  std::string command_;
};

enum class Proto { TCP, UDP };

// A port that was free on host a moment ago, below the kernel's ephemeral
// range where one exists (so no connection's own end takes it since) and
// never handed out twice to test processes at the same time. A bind naming it
// may still take it before the peer does; tests that start peers check that
// the peer itself holds it (WaitPort).
std::uint16_t FreePort(Proto proto, const std::string& host = "127.0.0.1");
// The same for a peer that binds one port number for both TCP and UDP (a
// mixed proxy listener): free on host for both a moment ago, and below the
// ephemeral range, so that only a bind naming it can take it since; never
// handed out twice, in this process or in another test's at the same time.
std::uint16_t FreeTcpUdpPort(const std::string& host = "127.0.0.1");
// The first of count ports in a row, each as FreeTcpUdpPort's (a listener on
// a port range); 0 when no such row is found.
std::uint16_t FreeTcpUdpPorts(unsigned count, const std::string& host = "127.0.0.1");
// A TCP port on host that refuses connections while this lives: a socket
// bound to it that never listens, so that no other process can take it (a
// port found free and closed may be another test's listener by the time a
// connection tries it).
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& host = "127.0.0.1");
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
// A loopback address of this process's own in 127.net.0.0/16: a client bound
// to it shares its local address and port with no other test's connection
// (the kernel reuses an ephemeral port for another destination).
std::string OwnLoopback(int net);

// Waits until process pid holds a socket bound to port (a listening one for
// TCP), in whatever network namespace the process is. Reads /proc, so it
// works for peers inside a namespace too and never sends anything. False on
// time-out or when the process exits first.
bool WaitPort(pid_t pid, Proto proto, std::uint16_t port, std::chrono::milliseconds timeout = 30s);

// Waits until the peer reports the port it listens on, for a peer told to
// listen on port 0: the number after the first occurrence of prefix in its
// output (openssl s_server prints "ACCEPT 127.0.0.1:PORT"). The kernel
// chose the port, so no other process can hold it. 0 on time-out or when
// the peer exits first.
std::uint16_t ReportedPort(Peer& peer, const std::string& prefix, std::chrono::milliseconds timeout = 30s);

// openssl s_server with the given options, listening on 127.0.0.1 at a port
// of the kernel's choosing (see ReportedPort): the peer once it listens,
// with its port in *port, or null with the reason in *error.
std::unique_ptr<Peer> StartOpensslServer(const std::vector<std::string>& options, std::uint16_t* port,
                                         std::string* error = nullptr);
// The same for a command line that runs s_server itself (through a shell)
// with "-accept 127.0.0.1:0".
std::unique_ptr<Peer> StartOpensslServerAs(const std::vector<std::string>& argv, std::uint16_t* port,
                                           std::string* error = nullptr);

// Starts a peer that is told its port: argv_for(port) on a port free a
// moment before (below the ephemeral range, see FreeTcpUdpPort). Another
// process may take that port in between; a peer that then says "Address
// already in use", or exits without holding the port, is started again on a
// fresh port, a few times. The peer once it listens, with its port in
// *port, or null with the reason in *error.
std::unique_ptr<Peer> StartOnFreePort(const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                                      Proto proto, std::uint16_t* port, std::string* error = nullptr);

// Runs a command to its end; its exit status (or -1 when it could not run or
// was killed) and its standard output and error together.
struct RunResult {
  int status = -1;
  std::string output;
  bool ok() const noexcept { return status == 0; }
};
RunResult Run(const std::vector<std::string>& argv);

// Debian's interpreter, the one scripts/setup installs and adds packages
// to. A version manager's shim ahead of it in PATH runs a chain of shell
// scripts at every start (tens of seconds on a loaded machine) and lacks
// those packages.
inline constexpr const char* kPython = "/usr/bin/python3";

// True when the program is found in PATH, or for a path, when it is there.
bool HaveProgram(const std::string& name);

// True when the environment says CI=true (or CI=1).
bool InCi();

// "<name> is not installed" for the first program of names not in PATH, or
// empty when all are there.
std::string MissingProgram(const std::vector<std::string>& names);

// "the python3 module <m> is not installed" for the first module of
// /usr/bin/python3 that does not import, or empty when all do.
std::string MissingPythonModule(const std::vector<std::string>& modules);

// "<what> needs root" unless the process runs as root, else empty.
std::string NotRoot(const std::string& what);

// Why network-namespace tests cannot run here, or empty when they can (root,
// and a working `ip netns`).
std::string NetNsUnavailable();

// A network namespace owned by a test, deleted (with every interface in it)
// when destroyed.
class NetNs {
 public:
  // "ip netns add name"; null with the reason in *error on failure.
  static std::unique_ptr<NetNs> Create(const std::string& name, std::string* error = nullptr);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const noexcept { return name_; }
  // Runs `ip -n NAME args...`.
  RunResult Ip(const std::vector<std::string>& args) const;
  // The prefix that runs a program inside: {"ip", "netns", "exec", NAME}.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const;
  // Moves the calling thread into the namespace (sockets it opens afterwards
  // live there). Use it on a thread of the test's own; false on failure.
  bool Enter() const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace kalvento::testing

// Skips the current test for why (a missing peer program, no root), or fails
// it under CI. Like GTEST_SKIP it returns from the function it is used in.
#define SKIP_OR_FAIL(why)                                                                          \
  do {                                                                                             \
    const std::string kalvento_why_ = (why);                                                       \
    if (::kalvento::testing::InCi()) GTEST_FAIL() << kalvento_why_ << " (required under CI=true)"; \
    GTEST_SKIP() << kalvento_why_;                                                                 \
  } while (0)

// Skips (or fails under CI) unless every program is in PATH.
#define REQUIRE_PROGRAMS(...)                                                                                    \
  do {                                                                                                           \
    if (auto kalvento_missing_ = ::kalvento::testing::MissingProgram({__VA_ARGS__}); !kalvento_missing_.empty()) \
      SKIP_OR_FAIL(kalvento_missing_);                                                                           \
  } while (0)

// Skips (or fails under CI) unless every module imports in /usr/bin/python3.
#define REQUIRE_PYTHON_MODULES(...)                                                                         \
  do {                                                                                                      \
    if (auto kalvento_missing_py_ = ::kalvento::testing::MissingPythonModule({__VA_ARGS__});               \
        !kalvento_missing_py_.empty())                                                                      \
      SKIP_OR_FAIL(kalvento_missing_py_);                                                                   \
  } while (0)

// Skips (or fails under CI) unless the process runs as root; what names
// the step that needs it.
#define REQUIRE_ROOT(what)                                                                         \
  do {                                                                                             \
    if (auto kalvento_why_root_ = ::kalvento::testing::NotRoot(what); !kalvento_why_root_.empty()) \
      SKIP_OR_FAIL(kalvento_why_root_);                                                            \
  } while (0)

// Skips (or fails under CI) unless network namespaces can be made here.
#define REQUIRE_NETNS()                                                                             \
  do {                                                                                              \
    if (auto kalvento_why_ns_ = ::kalvento::testing::NetNsUnavailable(); !kalvento_why_ns_.empty()) \
      SKIP_OR_FAIL(kalvento_why_ns_);                                                               \
  } while (0)
