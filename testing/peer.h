#pragma once

// Starting peer programs (socat, servers) for tests, waiting for their
// ports, and network namespaces that a test makes for itself. Plain C++ with
// no dependency on the kernel, so that any test may link it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// A port that was free on host a moment ago (bind to port 0, read it back,
// close). Another process may take it before the peer does; tests that start
// peers check that the peer itself holds it (WaitPort).
std::uint16_t FreePort(Proto proto, const std::string& host = "127.0.0.1");

// Waits until process pid holds a socket bound to port (a listening one for
// TCP), in whatever network namespace the process is. Reads /proc, so it
// works for peers inside a namespace too and never sends anything. False on
// time-out or when the process exits first.
bool WaitPort(pid_t pid, Proto proto, std::uint16_t port, std::chrono::milliseconds timeout = 10s);

// Runs a command to its end; its exit status (or -1 when it could not run or
// was killed) and its standard output and error together.
struct RunResult {
  int status = -1;
  std::string output;
  bool ok() const noexcept { return status == 0; }
};
RunResult Run(const std::vector<std::string>& argv);

// True when the program is found in PATH.
bool HaveProgram(const std::string& name);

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
