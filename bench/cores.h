#pragma once

// Keeping a benchmark's shared server side on cores of its own, apart from
// the clients it compares, so that the server never bounds both alike; and
// the CPU time of processes, to show the server's share of those cores.
// Only system headers: any bench can include it.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kalvento::bench {

// CPU seconds a process has used (user and system), from /proc.
inline double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpuOfSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The last cores of the machine, kept for the server side. Made by
// KeepCoresApart, which moves this process (and so every peer it starts
// afterwards without Pin) onto the other cores.
class ServerCores {
 public:
  // False when the machine has too few cores to set any apart; Pin then
  // leaves argv as it is.
  bool pinned() const { return pinned_; }
  // The cores the server side may use: all of them when not pinned.
  int count() const { return pinned_ ? count_ : static_cast<int>(std::thread::hardware_concurrency()); }
  // "first-last" of the server cores from..from+n-1 (0 is the first server core).
  std::string Set(int from, int n) const {
    const int a = first_ + from, b = first_ + from + n - 1;
    return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
  }
  std::string Set() const { return Set(0, count_); }
  // argv run on server cores from..from+n-1 through taskset; with go, a Go
  // program, GOMAXPROCS is n as well.
  std::vector<std::string> Pin(std::vector<std::string> argv, int from, int n, bool go = false) const {
    if (!pinned_) return argv;
    std::vector<std::string> pre;
    if (go) pre = {"env", "GOMAXPROCS=" + std::to_string(n)};
    pre.insert(pre.end(), {"taskset", "-c", Set(from, n)});
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return argv;
  }

 private:
  friend ServerCores KeepCoresApart(int n);
  bool pinned_ = false;
  int first_ = 0, count_ = 0;
};

// Keeps the last n cores for the server side: this process moves to the
// others. Call it before any thread starts (a thread keeps the cores it was
// started with). With fewer than n + 2 cores nothing is pinned (said on stderr).
inline ServerCores KeepCoresApart(int n) {
  ServerCores s;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores < n + 2) {
    std::fprintf(stderr, "%d cores: the server side is not pinned apart\n", cores);
    return s;
  }
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (int c = 0; c < cores - n; ++c) CPU_SET(c, &rest);
  if (::sched_setaffinity(0, sizeof rest, &rest) != 0) {
    std::fprintf(stderr, "could not pin the clients apart\n");
    return s;
  }
  s.pinned_ = true;
  s.first_ = cores - n;
  s.count_ = n;
  return s;
}

}  // namespace kalvento::bench
