// The mixed port under connections that hold it without using it, in front
// of the engine going DIRECT to nginx:
//  - 10,000 idle clients of the HTTP proxy, kept alive after one request,
//    and as many idle SOCKS5 tunnels as the descriptor limit leaves room
//    for (each takes two): the core's descriptors and resident memory
//    while they are held, per connection;
//  - 10,000 silent connections that never greet: what the core keeps of
//    them (its handshake bound and its cap on waiting clients);
//  - a curl download through the port, alone and beside 1,000 clients that
//    send a request header one byte a second and come back when closed.
// The clients run in a child process, so that the descriptor and memory
// figures are the core's alone.
//
//   inbound_flood_bench [idle connections, default 10000] [flood connections, default 1000] [download MiB, default 1024]
//                       [waiting clients per listener, default the core's] [flood: the download part alone]

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "listener/http/http.h"
#include "log/log.h"
#include "peer.h"
#include "bench/inbound/mixed_direct.h"
#include "bench/cores.h"
#include "bench/socks_client.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kalvento::bench;

// Downloads alone and beside the flood alternate this many times; the
// figures are their medians (one download alone varies by a third between
// rounds on a shared machine).
constexpr int kRounds = 5;

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A client process: this program again, started with "--client" and the
// client's arguments, reporting on descriptor 3 once it is ready; it runs
// until it is killed. (A fresh program: the core's threads are not copied.)
struct Child {
  pid_t pid = -1;
  int ready = -1;

  static Child Start(std::vector<std::string> args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    args.insert(args.begin(), {"inbound_flood_bench", "--client"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 3);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    return {pid, p[0]};
  }
  // The count the child reported, or -1.
  long WaitReady(std::chrono::seconds limit) const {
    pollfd pf{ready, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return -1;
    long n = -1;
    return ::read(ready, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : -1;
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (ready >= 0) ::close(ready);
    pid = -1;
    ready = -1;
  }
};

void Report(int fd, long n) { (void)!::write(fd, &n, sizeof n); }

// Holds n SOCKS5 tunnels to the origin through the port, idle.
void IdleTunnels(int ready, std::uint16_t port, std::uint16_t origin, int n) {
  std::vector<int> fds;
  const unsigned char greet[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                               static_cast<unsigned char>(origin & 0xff)};
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) continue;
    char method[2], reply[10];
    if (::send(fd, greet, sizeof greet, MSG_NOSIGNAL) != 3 || !readN(fd, method, 2) ||
        ::send(fd, req, sizeof req, MSG_NOSIGNAL) != 10 || !readN(fd, reply, 10) || reply[1] != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  Report(ready, static_cast<long>(fds.size()));
  for (;;) ::pause();
}

// Holds n clients of the port's HTTP proxy idle, each after one request
// answered on a kept-alive connection (the origin closes its own side).
void IdleKeptAlive(int ready, std::uint16_t port, std::uint16_t origin, int n) {
  std::vector<int> fds;
  const std::string get = fmt::format(
      "GET http://127.0.0.1:{0}/small.txt HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nProxy-Connection: keep-alive\r\n\r\n",
      origin);
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) continue;
    std::string head;
    char ch;
    bool ok = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
    while (ok && head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
    char body[100];
    ok = ok && head.starts_with("HTTP/1.1 200") && head.find("Connection: keep-alive") != std::string::npos &&
         readN(fd, body, sizeof body);
    if (!ok) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  Report(ready, static_cast<long>(fds.size()));
  for (;;) ::pause();
}

// Holds n connections that never send a byte.
void SilentClients(int ready, std::uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i)
    if (const int fd = connectTo(port); fd >= 0) fds.push_back(fd);
  Report(ready, static_cast<long>(fds.size()));
  for (;;) ::pause();
}

// n clients that send a request header one byte a second; one the port
// closes comes back after a short pause.
void SlowHeaders(int ready, std::uint16_t port, int n) {
  const std::string head = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nX-Slow: ";
  std::vector<int> fds(static_cast<std::size_t>(n), -1);
  long opened = 0;
  auto open = [&](std::size_t i) {
    fds[i] = connectTo(port);
    if (fds[i] >= 0) {
      (void)::send(fds[i], head.data(), head.size(), MSG_NOSIGNAL);
      ++opened;
    }
  };
  for (std::size_t i = 0; i < fds.size(); ++i) open(i);
  Report(ready, opened);
  for (;;) {
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0 && ::send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
      if (fds[i] >= 0) ::close(fds[i]);
      std::this_thread::sleep_for(1ms);
      open(i);
    }
  }
}

// Moves every io thread of the core onto the given cores (each thread sets
// its own affinity, on its own context).
void PinIoThreads(const cpu_set_t& cores) {
  for (std::size_t i = 0; i < io_pool().size(); ++i) {
    std::promise<void> done;
    auto pinned = done.get_future();
    boost::asio::post(io_pool().at(i), [&] {
      (void)::sched_setaffinity(0, sizeof cores, &cores);
      done.set_value();
    });
    pinned.wait();
  }
}

// Waits until the core's descriptors settle (no change for a second); the
// memory freed meanwhile goes back to the system, so that the next figure
// starts from what is really held.
int SettledDescriptors(std::chrono::seconds limit) {
  ::malloc_trim(0);
  const auto end = std::chrono::steady_clock::now() + limit;
  int last = OpenDescriptors();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1s);
    ::malloc_trim(0);
    const int now = OpenDescriptors();
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--client") {
    const std::string_view kind = argv[2];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    if (kind == "kept" && argc == 6)
      IdleKeptAlive(3, port, static_cast<std::uint16_t>(std::atoi(argv[4])), std::atoi(argv[5]));
    else if (kind == "idle" && argc == 6)
      IdleTunnels(3, port, static_cast<std::uint16_t>(std::atoi(argv[4])), std::atoi(argv[5]));
    else if (kind == "silent" && argc == 5)
      SilentClients(3, port, std::atoi(argv[4]));
    else if (kind == "slow" && argc == 5)
      SlowHeaders(3, port, std::atoi(argv[4]));
    return 2;
  }
  const int idle = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int flood = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 1024;
  // Optionally another count of waiting clients per listener than the default.
  if (argc > 4) {
    auto limits = http_listener::GetHandshakeLimits();
    limits.pending = static_cast<std::size_t>(std::atoi(argv[4]));
    http_listener::SetHandshakeLimits(limits);
  }
  const bool only_flood = argc > 5 && std::string_view(argv[5]) == "flood";
  // As many descriptors as this process may have: an idle client takes one
  // of the core's, an idle tunnel two (accepted and dialled).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(idle) + 1024) {
    std::fprintf(stderr, "%llu descriptors are too few for %d idle clients\n",
                 static_cast<unsigned long long>(lim.rlim_cur), idle);
    return 2;
  }
  const int tunnels_wanted = std::min<int>(idle, static_cast<int>((lim.rlim_cur - 1024) / 2));
  PrepareProcess();
  // The core's io threads get cores of their own, apart from curl, nginx
  // and the client processes: sharing them, each round's figure followed
  // where the scheduler put the relay rather than what the flood costs it.
  const auto server_cores = KeepCoresApart(std::max(1u, std::thread::hardware_concurrency() / 2));
  log::SetLevel(log::LogLevel::Error);
  if (!HavePrograms({"nginx", "curl"})) return 2;
  const fs::path dir = OriginRoot("inbound-flood-bench", mib);
  const auto origin = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
worker_rlimit_nofile {2};
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections {2}; }}
http {{ access_log off; sendfile on; client_header_timeout 600s; keepalive_timeout 0;
  server {{ listen 127.0.0.1:{1} backlog=4096; root {0}/www; }} }}
)",
                                                   dir.string(), origin, 2 * idle + 1024);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  if (!nginx || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  auto mixed = StartMixedDirect();
  if (!mixed.listener) return 1;
  if (server_cores.pinned()) {
    PinIoThreads(server_cores.Mask());
    std::printf("core io threads on cores %s, clients and origin on the others\n", server_cores.Set().c_str());
  }
  const auto port = mixed.port;
  const auto limits = http_listener::GetHandshakeLimits();
  std::printf("handshake bound %lld ms, at most %zu waiting clients per listener\n",
              static_cast<long long>(limits.timeout.count()), limits.pending);

  int fd2 = OpenDescriptors();
  if (!only_flood) {
  // Idle clients: kept-alive HTTP proxy clients, then SOCKS5 tunnels.
  auto hold = [&](const char* what, std::vector<std::string> args, int wanted) {
    const int fd0 = SettledDescriptors(5s);
    const double rss0 = RssMiB();
    auto child = Child::Start(std::move(args));
    const long held = child.WaitReady(600s);
    const int fd1 = SettledDescriptors(30s);
    const double rss1 = RssMiB();
    std::printf("\n%ld %s held (of %d): core descriptors %d -> %d (%.2f each), RSS %.1f -> %.1f MiB (%.1f KiB each)\n",
                held, what, wanted, fd0, fd1,
                held > 0 ? static_cast<double>(fd1 - fd0) / static_cast<double>(held) : 0.0, rss0, rss1,
                held > 0 ? (rss1 - rss0) * 1024 / static_cast<double>(held) : 0.0);
    child.Stop();
    const int fd2 = SettledDescriptors(60s);
    std::printf("after they closed: core descriptors %d, RSS %.1f MiB\n", fd2, RssMiB());
    std::fflush(stdout);
    return fd2;
  };
  (void)hold("idle kept-alive HTTP proxy clients",
             {"kept", std::to_string(port), std::to_string(origin), std::to_string(idle)}, idle);
  fd2 = hold("idle SOCKS5 tunnels",
                       {"idle", std::to_string(port), std::to_string(origin), std::to_string(tunnels_wanted)},
                       tunnels_wanted);

  // Silent clients.
  auto silent = Child::Start({"silent", std::to_string(port), std::to_string(idle)});
  const long connected = silent.WaitReady(300s);
  const int fd3 = SettledDescriptors(30s);
  std::printf("\n%ld silent clients connected: core descriptors %d (%+d), RSS %.1f MiB\n", connected, fd3, fd3 - fd2,
              RssMiB());
  std::this_thread::sleep_for(limits.timeout + 2s);
  std::printf("after the handshake bound: core descriptors %d (%+d)\n", OpenDescriptors(), OpenDescriptors() - fd2);
  silent.Stop();
  (void)SettledDescriptors(30s);
  }

  // A download alone and beside the slow-header flood, alternating.
  std::vector<double> alone, beside, cpu_alone_s, cpu_beside_s;
  (void)download(port, origin);
  for (int round = 0; round < kRounds; ++round) {
    double cpu = cpuOfSelf();
    alone.push_back(download(port, origin));
    const double cpu_alone = cpuOfSelf() - cpu;
    auto slow = Child::Start({"slow", std::to_string(port), std::to_string(flood)});
    const long flooding = slow.WaitReady(120s);
    if (round == 0) {
      // What the flood alone costs the core.
      const double before = cpuOfSelf();
      std::this_thread::sleep_for(5s);
      std::printf("the flood alone: core CPU %.2f s in 5 s\n", cpuOfSelf() - before);
    }
    const double flood_cpu = cpuOf(slow.pid);
    cpu = cpuOfSelf();
    beside.push_back(download(port, origin));
    const double cpu_beside = cpuOfSelf() - cpu;
    cpu_alone_s.push_back(cpu_alone);
    cpu_beside_s.push_back(cpu_beside);
    std::printf("round %d: alone %.1f MiB/s (core CPU %.2f s), beside %ld slow clients %.1f MiB/s (core CPU %.2f s, "
                "flood CPU %.2f s, core descriptors %d)\n",
                round + 1, alone.back() / (1 << 20), cpu_alone, flooding, beside.back() / (1 << 20), cpu_beside,
                cpuOf(slow.pid) - flood_cpu, OpenDescriptors());
    std::fflush(stdout);
    slow.Stop();
    (void)SettledDescriptors(30s);
  }
  std::printf("\nmedian download: alone %.1f MiB/s, beside the flood %.1f MiB/s: %.2fx\n", median(alone) / (1 << 20),
              median(beside) / (1 << 20), median(beside) / median(alone));
  // On a shared machine the rates follow the other load more than the
  // flood; the core's CPU for the same download shows what the flood costs.
  std::printf("median core CPU per download: alone %.2f s, beside the flood %.2f s\n", median(cpu_alone_s),
              median(cpu_beside_s));

  StopMixedDirect(mixed);
  nginx->Stop();
  fs::remove_all(dir);
  StopPools();
  return 0;
}
