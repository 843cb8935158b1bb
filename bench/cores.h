#pragma once

// Keeping a benchmark's shared server side on cores of its own, apart from
// the clients it compares, so that the server never bounds both alike; and
// the CPU time of processes, to show the server's share of those cores.
// Only system headers: any bench can include it.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kalvento::bench {

// CPU seconds a process has used (user and system), from /proc.
// The CPU seconds of pid from /proc: utime and stime (fields 14 and 15),
// or stime alone with kernel_only.
inline double cpuOf(pid_t pid, bool kernel_only = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 15 || (i == 14 && !kernel_only)) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of process pid (VmRSS) in KiB, -1 when unknown.
inline long residentKiBOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The machine's load averages over 1, 5 and 15 minutes, for beside a figure.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds of each thread of these processes so far, by thread id.
inline std::map<long, double> threadCpu(const std::vector<pid_t>& pids) {
  std::map<long, double> out;
  for (const pid_t pid : pids) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const long tid = std::atol(e.path().filename().c_str());
      std::ifstream f(e.path() / "stat");
      std::string line;
      std::getline(f, line);
      const auto close = line.rfind(')');
      if (tid <= 0 || close == std::string::npos) continue;
      // utime and stime: fields 14 and 15, after the name (field 2).
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
      out[tid] = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return out;
}

// The CPU of those threads since before (threadCpu's), as shares of secs of
// wall time, busiest first: whether one thread bounds a stream shows here.
inline std::vector<double> threadShares(const std::vector<pid_t>& pids, const std::map<long, double>& before,
                                        double secs) {
  std::vector<double> used;
  for (const auto& [tid, cpu] : threadCpu(pids)) {
    const auto it = before.find(tid);
    used.push_back((cpu - (it == before.end() ? 0.0 : it->second)) / secs);
  }
  std::sort(used.rbegin(), used.rend());
  return used;
}

// Nanoseconds each thread of these processes has run and waited runnable
// for a core so far (the first two fields of its schedstat), by thread id;
// a thread the kernel keeps no figures for is left out.
inline std::map<long, std::pair<double, double>> threadSchedNs(const std::vector<pid_t>& pids) {
  std::map<long, std::pair<double, double>> out;
  for (const pid_t pid : pids) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream f(e.path() / "schedstat");
      double run = 0, wait = 0;
      if (f >> run >> wait) out[std::atol(e.path().filename().c_str())] = {run, wait};
    }
  }
  return out;
}

// The times the threads of process pid went to sleep (voluntary context
// switches), summed: a path whose threads wait on each other shows it.
inline std::uint64_t sleepsOf(pid_t pid) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoull(line.substr(24));
  }
  return n;
}

// What a set of threads did over wall nanoseconds, between two readings of
// threadSchedNs: cores' worth of running and of waiting runnable for a core,
// summed over the threads, and the busiest thread's own shares of wall. A
// side near one core whose busiest thread runs near 100 % is bound by that
// thread; one whose threads wait for a core is held up by the machine.
struct SchedShares {
  double run = 0, wait = 0;                  // cores
  double busiest_run = 0, busiest_wait = 0;  // of wall
};

inline SchedShares schedSharesOf(const std::map<long, std::pair<double, double>>& before,
                                 const std::map<long, std::pair<double, double>>& after, double wall_ns) {
  SchedShares s;
  if (wall_ns <= 0) return s;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const auto was = it == before.end() ? std::pair{0.0, 0.0} : it->second;
    const double run = (t.first - was.first) / wall_ns, wait = (t.second - was.second) / wall_ns;
    s.run += run;
    s.wait += wait;
    if (run > s.busiest_run) s.busiest_run = run, s.busiest_wait = wait;
  }
  return s;
}

// Seconds the threads of these processes have spent runnable but waiting
// for a core, so far (0 where the kernel keeps no figures). Over a round,
// against its wall time, it shows whether a side was held up by the
// machine's other work rather than by its own.
inline double coreWaitOf(const std::vector<pid_t>& pids) {
  double ns = 0;
  for (const auto& [tid, t] : threadSchedNs(pids)) ns += t.second;
  return ns / 1e9;
}

// Seconds of these cores so far from the cpuN lines of /proc/stat, summed:
// the steal field alone (the hypervisor took them), or busy (user, nice,
// system, irq and softirq). 0 where the kernel counts none. Over a round,
// against its wall time and the cores' count, steal shows a round held back
// by the host; busy beyond the bench's own processes, other work on its cores.
inline double coreSecondsOf(const std::vector<int>& cores, bool steal_only) {
  std::ifstream f("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(f, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    in >> cpu;
    if (std::find(cores.begin(), cores.end(), cpu) == cores.end()) continue;
    // user nice system idle iowait irq softirq steal
    double v[8] = {};
    for (double& x : v) in >> x;
    ticks += steal_only ? v[7] : v[0] + v[1] + v[2] + v[5] + v[6];
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double stealOf(const std::vector<int>& cores) { return coreSecondsOf(cores, true); }
inline double busyOf(const std::vector<int>& cores) { return coreSecondsOf(cores, false); }

// CPU seconds of this process's children that have ended and been waited for.
inline double cpuOfEndedChildren() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the calling thread has used.
inline double cpuOfThisThread() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double cpuOfSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The cores this process may run on, in order.
inline std::vector<int> ownCores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  return cpus;
}

// The last cores this process may run on, kept for the server side. Made
// by KeepCoresApart, which moves this process (and so every peer it starts
// afterwards without Pin) onto the others. Started under taskset, the bench
// stays within the cores it was given.
class ServerCores {
 public:
  // False when there are too few cores to set any apart; Pin then leaves
  // argv as it is.
  bool pinned() const { return pinned_; }
  // The cores the server side may use: all of them when not pinned.
  int count() const { return pinned_ ? static_cast<int>(cpus_.size()) : static_cast<int>(std::thread::hardware_concurrency()); }
  // The server cores from..from+n-1 (0 is the first server core), for taskset -c.
  std::string Set(int from, int n) const {
    std::string out;
    for (int i = from; i < from + n && i < static_cast<int>(cpus_.size()); ++i)
      out += (out.empty() ? "" : ",") + std::to_string(cpus_[static_cast<std::size_t>(i)]);
    return out;
  }
  std::string Set() const { return Set(0, static_cast<int>(cpus_.size())); }
  // The server cores as a set for sched_setaffinity; empty when not pinned.
  cpu_set_t Mask() const { return Mask(0, static_cast<int>(cpus_.size())); }
  // Server cores from..from+n-1 as a set; empty when not pinned.
  cpu_set_t Mask(int from, int n) const {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = from; i < from + n && i < static_cast<int>(cpus_.size()); ++i)
      CPU_SET(cpus_[static_cast<std::size_t>(i)], &set);
    return set;
  }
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
  std::vector<int> cpus_;
};

// Keeps the last n of this process's cores for the server side: this
// process moves to the others. Call it before any thread starts (a thread
// keeps the cores it was started with). With fewer than n + 2 cores nothing
// is pinned (said on stderr).
inline ServerCores KeepCoresApart(int n) {
  ServerCores s;
  const std::vector<int> cpus = ownCores();
  const int cores = static_cast<int>(cpus.size());
  if (cores < n + 2) {
    std::fprintf(stderr, "%d cores: the server side is not pinned apart\n", cores);
    return s;
  }
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (int i = 0; i < cores - n; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &rest);
  if (::sched_setaffinity(0, sizeof rest, &rest) != 0) {
    std::fprintf(stderr, "could not pin the clients apart\n");
    return s;
  }
  s.pinned_ = true;
  s.cpus_.assign(cpus.end() - n, cpus.end());
  return s;
}

// Half of this process's cores, at least one: for a server side set apart.
inline int HalfOfTheCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) / 2 > 1 ? CPU_COUNT(&set) / 2 : 1;
}

// A server side in a process of its own runs until SIGTERM or SIGINT:
// made before any thread starts (so that only Wait takes them), then Wait
// once it serves.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void Wait() {
    int sig = 0;
    ::sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace kalvento::bench
