// The core end to end against its baselines, to nginx, in one run:
//  (a) direct, (b) our mixed port -> DIRECT, (c) our mixed port -> our
//  Shadowsocks client -> ss-server, (d) microsocks, (e) ss-local ->
//  ss-server (the same cipher, aes-256-gcm).
// For each: short connections per second (SOCKS5 CONNECT, a small HTTP/1.0
// request, the whole answer, close; from client threads) and the download
// of a large total from parallel curls (each its own file, the total split
// between them). Rounds alternate the ways; medians and the ratios the
// targets name are printed, with the proxy client's CPU time per connection
// and per GiB downloaded (the core for (b) and (c), microsocks, ss-local).
// Then the system calls the core makes per short connection of (b) (strace
// -c -f over 1,000 of them, when strace is installed; E2E_STRACE=0 skips
// it; E2E_STRACE_LOG=FILE writes the calls of 10 more, one at a time, to
// FILE in full), and the core's resident memory after setup and per 1,000 idle
// proxied connections.
// ss-server is single-threaded: several run, each on a port and a core of
// its own, and everything else runs on the other cores, so that the server
// side does not bound (c) and (e). Each client has all of them: ours as one
// proxy per server in a round-robin load-balance group, so the parallel
// downloads spread evenly (a shared reuse-port port hashes them, and one
// server often took three of six); ss-local as its list of servers, which
// it does not take in turn (12 connections went 4/0/8 in a trial). Each ss-server's share of a
// core is printed for the download of (c) and (e), to show none is the
// limit, with the share of the download the busiest waited for a CPU (large
// on a loaded machine).
//
//   e2e_bench [rounds, default 3] [connections per rate run, default 4000] [download MiB in all, default 1024]
//             [ss-server processes, default 3] [parallel downloads, default 6] [ways, default abcde]
// Naming fewer ways (say "c") runs only those, to profile one; the ratios
// are then printed only for the pairs that ran. E2E_CORE names another core
// binary to run, for comparing two builds. E2E_PROXY_CORES (a taskset list,
// say "2,3") runs our core and microsocks on those cores alone, the same
// for both, and everything else off them: their CPU per connection is then
// not shared with nginx or the clients.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.h"
#include "bench/cores.h"
#include "bench/socks_client.h"
#include "testing/corectl/app_side.h"

namespace {

using namespace std::chrono_literals;
using namespace kalvento::bench;
namespace fs = std::filesystem;
using kalvento::core::AppSide;
using kalvento::core::Json;

const std::string kCore = std::getenv("E2E_CORE") ? std::getenv("E2E_CORE") : KALVENTO_CORE;

// The cores of a taskset list ("2,3" or "2-5"), as a mask.
cpu_set_t ParseCores(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int from = std::atoi(part.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    for (int c = from; c <= to && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Runs f (which starts a process) on the cores of `on` when it has any: a
// child takes the affinity of the thread that forks it.
template <typename F>
auto StartedOn(const cpu_set_t& on, F f) {
  cpu_set_t mine;
  const bool move = CPU_COUNT(&on) > 0 && ::sched_getaffinity(0, sizeof mine, &mine) == 0 &&
                    ::sched_setaffinity(0, sizeof on, &on) == 0;
  auto r = f();
  if (move) (void)::sched_setaffinity(0, sizeof mine, &mine);
  return r;
}

// Seconds a process has waited for a CPU while runnable, from /proc (0
// without schedstats). On a loaded machine a server pinned to one core can
// be short of CPU while its own share looks low.
double WaitSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/schedstat", pid));
  double run = 0, wait = 0;
  if (!(f >> run >> wait)) return 0;
  return wait / 1e9;
}

// What the processes used while f ran: the largest share of one core any
// of the servers took, the largest share of the time one of them waited
// for a CPU, and the client's CPU seconds (0 without a client).
struct Used {
  double busiest = 0;
  double waited = 0;
  double client_cpu = 0;
  std::vector<double> shares;  // each server's share of a core
};
template <typename F>
Used Measure(const std::vector<pid_t>& servers, pid_t client, F f) {
  std::vector<double> before, before_wait;
  for (pid_t p : servers) {
    before.push_back(cpuOf(p));
    before_wait.push_back(WaitSeconds(p));
  }
  const double client_before = client > 0 ? cpuOf(client) : 0;
  const auto start = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Used u;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    u.shares.push_back((cpuOf(servers[i]) - before[i]) / wall);
    u.busiest = std::max(u.busiest, u.shares.back());
    u.waited = std::max(u.waited, (WaitSeconds(servers[i]) - before_wait[i]) / wall);
  }
  if (client > 0) u.client_cpu = cpuOf(client) - client_before;
  return u;
}

// Bytes per second of `parts` curl downloads at once, of big-<i>.bin each
// (negative when any failed).
double ParallelDownload(std::uint16_t proxy, std::uint16_t origin, const char* host, int parts) {
  std::vector<std::string> urls;
  for (int i = 0; i < parts; ++i) urls.push_back(fmt::format("http://{}:{}/big-{}.bin", host, origin, i));
  std::vector<double> bytes(static_cast<std::size_t>(parts), -1);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < parts; ++i)
    ts.emplace_back([&, i] {
      std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "--max-time", "300",
                                       "-w", "%{size_download}"};
      if (proxy) {
        argv.push_back("--socks5");
        argv.push_back(fmt::format("127.0.0.1:{}", proxy));
      }
      argv.push_back(urls[static_cast<std::size_t>(i)]);
      auto r = kt::Run(argv);
      if (r.ok()) {
        bytes[static_cast<std::size_t>(i)] = std::stod(r.output);
      } else {
        std::fprintf(stderr, "curl failed: %s\n", r.output.c_str());
      }
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double total = 0;
  for (double b : bytes) {
    if (b < 0) return -1;
    total += b;
  }
  return total / secs;
}
const char* kPassword = "e2e-bench-secret";

// VmRSS of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// True once every thread of pid has a tracer, within a few seconds.
bool Traced(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream in(t.path() / "status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) == 0) all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The core's system calls per connection over `count` short exchanges of
// (b): strace -c -f attached to all its threads; the total and the most
// frequent calls, each per connection.
void SyscallsPerConnection(pid_t core, std::uint16_t mixed, std::uint16_t origin, int count, const fs::path& dir) {
  const auto out = dir / "strace.txt";
  auto tracer = kt::Peer::Start({"strace", "-c", "-f", "-q", "-o", out.string(), "-p", std::to_string(core)});
  if (!tracer || !Traced(core)) {
    std::fprintf(stderr, "strace did not attach\n");
    return;
  }
  (void)rate(mixed, origin, count, 4, "127.0.0.1");
  tracer->Stop(10s);
  std::ifstream in(out);
  std::string line;
  std::vector<std::pair<long, std::string>> calls;
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    // "% time seconds usecs/call calls [errors] syscall".
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0])) || f.back() == "total") continue;
    calls.emplace_back(std::stol(f[3]), f.back());
    total += calls.back().first;
  }
  std::sort(calls.rbegin(), calls.rend());
  std::string top;
  for (std::size_t i = 0; i < calls.size() && calls[i].first * 20 >= count; ++i)
    top += fmt::format("{}{} {:.1f}", i ? ", " : "", calls[i].second, static_cast<double>(calls[i].first) / count);
  std::printf("\ncore system calls per short connection of (b), %d connections under strace: %.1f (target <= 25)\n  %s\n",
              count, static_cast<double>(total) / count, top.c_str());
  if (const char* log = std::getenv("E2E_STRACE_LOG")) {
    auto full = kt::Peer::Start({"strace", "-f", "-q", "-tt", "-o", log, "-p", std::to_string(core)});
    if (full && Traced(core)) (void)rate(mixed, origin, 10, 1, "127.0.0.1");
    if (full) full->Stop(10s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int count = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 1024;
  const int servers = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  const int parts = std::max(1, argc > 5 ? std::atoi(argv[5]) : 6);
  const std::string only = argc > 6 ? argv[6] : "abcde";
  if (const auto missing = kt::MissingProgram({"nginx", "microsocks", "ss-server", "ss-local", "curl", "taskset"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("e2e-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "home");
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "www", fs::perms(0755));
  std::ofstream(dir / "www" / "small.txt") << std::string(100, 'x');
  // Sparse files: nginx reads zeros from the page cache, not the disk.
  for (int i = 0; i < parts; ++i) {
    const auto big = dir / "www" / fmt::format("big-{}.bin", i);
    fs::resize_file((std::ofstream(big), big), (static_cast<std::uintmax_t>(mib) << 20) / static_cast<unsigned>(parts));
  }

  // The last `servers` of the cores this process may use are the
  // ss-servers' (one each); this process and every other peer it starts
  // (nginx, microsocks, ss-local, the core) run on the rest.
  // The proxies' own cores first, out of this process's set.
  const char* proxy_cores_env = std::getenv("E2E_PROXY_CORES");
  const cpu_set_t proxy_cores = ParseCores(proxy_cores_env ? proxy_cores_env : "");
  if (CPU_COUNT(&proxy_cores) > 0) {
    cpu_set_t mine, rest;
    CPU_ZERO(&rest);
    if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &proxy_cores)) CPU_SET(c, &rest);
    if (CPU_COUNT(&rest) == 0 || ::sched_setaffinity(0, sizeof rest, &rest) != 0) {
      std::fprintf(stderr, "E2E_PROXY_CORES leaves no core for the rest\n");
      return 2;
    }
    std::printf("our core and microsocks on cores %s\n", proxy_cores_env);
  }
  const ServerCores apart = KeepCoresApart(servers);
  const bool pin = apart.pinned();

  const auto origin = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 8192; }}
http {{ access_log off; sendfile on; keepalive_timeout 0; client_header_timeout 300s;
  server {{ listen 127.0.0.1:{1} backlog=4096; listen 127.0.0.2:{1} backlog=4096; root {0}/www; }} }}
)",
                                                   dir.string(), origin);
  const auto socks_port = kt::FreePort(kt::Proto::TCP);
  std::vector<std::uint16_t> ss_ports;
  for (int i = 0; i < servers; ++i) ss_ports.push_back(kt::FreePort(kt::Proto::TCP));
  const auto ss_local_port = kt::FreePort(kt::Proto::TCP);
  const auto mixed = kt::FreePort(kt::Proto::TCP);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  auto microsocks = StartedOn(proxy_cores, [&] {
    return kt::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  });
  std::vector<std::unique_ptr<kt::Peer>> ss_servers;
  std::vector<pid_t> ss_pids;
  for (int i = 0; i < servers; ++i) {
    std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_ports[static_cast<std::size_t>(i)]),
                                     "-k", kPassword, "-m", "aes-256-gcm", "-n", "65536"};
    argv = apart.Pin(argv, i, 1);
    ss_servers.push_back(kt::Peer::Start(argv));
    if (!ss_servers.back()) break;
    ss_pids.push_back(ss_servers.back()->pid());
  }
  bool servers_up = static_cast<int>(ss_pids.size()) == servers;
  for (std::size_t i = 0; servers_up && i < ss_pids.size(); ++i)
    servers_up = kt::WaitPort(ss_pids[i], kt::Proto::TCP, ss_ports[i]);
  // ss-local takes its list of servers from a configuration file, with
  // "host:port" entries; server_port is required but the entries' ports win.
  {
    std::string list;
    for (auto p : ss_ports) list += fmt::format("{}\"127.0.0.1:{}\"", list.empty() ? "" : ",", p);
    std::ofstream(dir / "ss-local.json") << fmt::format(
        R"({{"server":[{}],"server_port":{},"local_address":"127.0.0.1","local_port":{},"password":"{}","method":"aes-256-gcm"}})",
        list, ss_ports.front(), ss_local_port, kPassword);
  }
  auto ss_local = kt::Peer::Start({"ss-local", "-c", (dir / "ss-local.json").string(), "-n", "65536"});
  if (!nginx || !microsocks || !servers_up || !ss_local || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin) ||
      !kt::WaitPort(microsocks->pid(), kt::Proto::TCP, socks_port) ||
      !kt::WaitPort(ss_local->pid(), kt::Proto::TCP, ss_local_port)) {
    std::fprintf(stderr, "peers did not start\n");
    return 1;
  }

  // Our core, set up as the app does; 127.0.0.2 goes through Shadowsocks,
  // over the servers in turn.
  {
    std::string proxies, names;
    for (std::size_t i = 0; i < ss_ports.size(); ++i) {
      proxies += fmt::format("  - {{name: SS-{}, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: {}}}\n",
                             i + 1, ss_ports[i], kPassword);
      names += fmt::format("{}SS-{}", i ? ", " : "", i + 1);
    }
    std::ofstream(dir / "home" / "config.yaml") << fmt::format(
        "mixed-port: {}\nmode: rule\nlog-level: warning\nproxies:\n{}"
        "proxy-groups:\n  - {{name: SS-UP, type: load-balance, strategy: round-robin, proxies: [{}], "
        "url: 'http://127.0.0.1:{}/small.txt', interval: 600, lazy: true}}\n"
        "rules:\n  - IP-CIDR,127.0.0.2/32,SS-UP,no-resolve\n  - MATCH,DIRECT\n",
        mixed, proxies, names, origin);
  }
  auto side = AppSide::ListenUnix();
  if (!side) {
    std::fprintf(stderr, "%s\n", side.error().text().c_str());
    return 1;
  }
  auto& app = **side;
  const int log_fd = ::open((dir / "core.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!StartedOn(proxy_cores, [&] { return app.StartCore(kCore, {}, log_fd); }) || !app.Accept(20s)) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }
  ::close(log_fd);
  auto call = [&](const std::string& method, Json data) -> Json {
    auto r = app.Call(method, std::move(data), 60s);
    return r ? r->data : Json(r.error().text());
  };
  Json init = Json::object();
  init["home-dir"] = (dir / "home").string();
  if (call("initVantor", init.dump()) != Json(true) || call("setupConfig", "{}") != Json("") ||
      call("startListener", nullptr) != Json(true) || !kt::WaitPort(app.CorePid(), kt::Proto::TCP, mixed)) {
    std::fprintf(stderr, "the core did not set up\n");
    return 1;
  }
  (void)call("forceGc", nullptr);
  std::this_thread::sleep_for(500ms);
  const long idle_rss = RssKiB(app.CorePid());

  struct Way {
    const char* name;
    std::uint16_t proxy;
    const char* host;
    pid_t client;  // the proxy client process (0: none)
    std::vector<double> rates, speeds;
    // The busiest ss-server's share of a core in each run (the ways through
    // it), the client's CPU microseconds per connection and seconds per GiB
    // downloaded.
    std::vector<double> rate_load, speed_load, speed_wait, cpu_per_conn, cpu_per_gib;
  };
  std::vector<Way> ways = {{"(a) direct", 0, "127.0.0.1", 0, {}, {}, {}, {}, {}, {}, {}},
                           {"(b) ours->DIRECT", mixed, "127.0.0.1", app.CorePid(), {}, {}, {}, {}, {}, {}, {}},
                           {"(c) ours->ss", mixed, "127.0.0.2", app.CorePid(), {}, {}, {}, {}, {}, {}, {}},
                           {"(d) microsocks", socks_port, "127.0.0.1", microsocks->pid(), {}, {}, {}, {}, {}, {}, {}},
                           {"(e) ss-local->ss", ss_local_port, "127.0.0.1", ss_local->pid(), {}, {}, {}, {}, {}, {}, {}}};
  const int threads = 4;
  auto runs = [&](const Way& w) { return only.find(w.name[1]) != std::string::npos; };
  for (auto& w : ways) {
    if (!runs(w)) continue;
    (void)rate(w.proxy, origin, 200, threads, w.host);
    (void)ParallelDownload(w.proxy, origin, w.host, parts);
  }
  const double gib = static_cast<double>(mib) / 1024;
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways) {
      if (!runs(w)) continue;
      const auto conns =
          Measure(ss_pids, w.client, [&] { w.rates.push_back(rate(w.proxy, origin, count, threads, w.host)); });
      w.rate_load.push_back(conns.busiest);
      w.cpu_per_conn.push_back(1e6 * conns.client_cpu / count);
      const auto used =
          Measure(ss_pids, w.client, [&] { w.speeds.push_back(ParallelDownload(w.proxy, origin, w.host, parts)); });
      w.speed_load.push_back(used.busiest);
      w.speed_wait.push_back(used.waited);
      w.cpu_per_gib.push_back(used.client_cpu / gib);
      std::string shares;
      if (used.busiest > 0.02)
        for (double x : used.shares) shares += fmt::format("{}{:.0f}%", shares.empty() ? "   ss-servers " : "/", 100 * x);
      std::printf("round %d %-18s %8.0f conn/s %8.1f MiB/s   client CPU %4.0f us/conn %5.2f s/GiB   busiest ss-server "
                  "%3.0f%% / %3.0f%% of a core (waited %3.0f%%)%s\n",
                  r + 1, w.name, w.rates.back(), w.speeds.back() / (1 << 20), w.cpu_per_conn.back(), w.cpu_per_gib.back(),
                  100 * w.rate_load.back(), 100 * w.speed_load.back(), 100 * w.speed_wait.back(), shares.c_str());
      std::fflush(stdout);
    }
  }
  auto rate_of = [&](int i) { return median(ways[i].rates); };
  auto speed_of = [&](int i) { return median(ways[i].speeds); };
  auto cpu_of = [&](int i) { return median(ways[i].cpu_per_gib); };
  auto conn_cpu_of = [&](int i) { return median(ways[i].cpu_per_conn); };
  std::printf("\nmedians over %d rounds (%d connections from %d threads; %d MiB in %d parallel downloads; %d "
              "ss-server%s%s)\n",
              rounds, count, threads, mib, parts, servers, servers == 1 ? "" : "s", pin ? ", pinned apart" : "");
  std::printf("%-18s %10s %12s %24s %36s\n", "", "conn/s", "MiB/s", "client CPU us/conn, s/GiB",
              "busiest ss-server, core (dl waited)");
  for (int i = 0; i < 5; ++i)
    if (runs(ways[i]))
      std::printf("%-18s %10.0f %12.1f %17.0f %6.2f %17.0f%% / %3.0f%% (%3.0f%%)\n", ways[i].name, rate_of(i),
                  speed_of(i) / (1 << 20), conn_cpu_of(i), cpu_of(i), 100 * median(ways[i].rate_load),
                  100 * median(ways[i].speed_load), 100 * median(ways[i].speed_wait));
  auto both = [&](int i, int j) { return runs(ways[i]) && runs(ways[j]); };
  std::printf("\n");
  if (both(1, 0))
    std::printf("(b)/(a): connections %.2fx, throughput %.2fx   (target throughput >= 0.9x)\n",
                rate_of(1) / rate_of(0), speed_of(1) / speed_of(0));
  if (both(1, 3))
    std::printf("(b)/(d): connections %.2fx, throughput %.2fx   (target >= 2x)\n", rate_of(1) / rate_of(3),
                speed_of(1) / speed_of(3));
  if (both(2, 4))
    std::printf("(c)/(e): connections %.2fx, throughput %.2fx   (target >= 1.5x); client CPU per connection "
                "%.2fx, per GiB %.2fx\n",
                rate_of(2) / rate_of(4), speed_of(2) / speed_of(4),
                conn_cpu_of(4) > 0 ? conn_cpu_of(2) / conn_cpu_of(4) : 0.0, cpu_of(4) > 0 ? cpu_of(2) / cpu_of(4) : 0.0);

  const char* strace_env = std::getenv("E2E_STRACE");
  if (runs(ways[1]) && kt::HaveProgram("strace") && !(strace_env && std::string(strace_env) == "0"))
    SyscallsPerConnection(app.CorePid(), mixed, origin, 1000, dir);

  // Memory: idle after setup, and with 1,000 idle proxied connections.
  (void)call("forceGc", nullptr);
  std::this_thread::sleep_for(500ms);
  const long before = RssKiB(app.CorePid());
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = openHeld(mixed, origin);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long with = RssKiB(app.CorePid());
  std::printf("\ncore RSS after setup: %.1f MiB; before the idle set: %.1f MiB; with %zu idle proxied connections: "
              "%.1f MiB (%.1f MiB per 1,000)\n",
              idle_rss / 1024.0, before / 1024.0, held.size(), with / 1024.0,
              held.empty() ? 0.0 : (with - before) / 1024.0 * 1000.0 / static_cast<double>(held.size()));
  for (int fd : held) ::close(fd);

  (void)call("shutdown", nullptr);
  app.CloseConnection();
  (void)app.WaitCore(20s);
  ss_local->Stop();
  for (auto& s : ss_servers) s->Stop();
  microsocks->Stop();
  nginx->Stop();
  fs::remove_all(dir);
  return 0;
}
