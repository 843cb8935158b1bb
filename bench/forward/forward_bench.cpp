// The relay and the tunnel as a standalone TCP forwarder, measured from
// outside against haproxy (TCP mode, splice on and off) in one run:
//  - connections per second of one-byte exchanges at 1 and 4 forwarder
//    threads, and the forwarder's CPU time per connection;
//  - system calls per connection (strace -c on the forwarder);
//  - descriptors and memory per connection with 1,000 idle connections;
//  - iperf3 throughput through each forwarder, and two transfers at once
//    through one forwarder thread with one-byte exchanges beside them (how
//    evenly the thread is shared);
//  - at 4 threads, how evenly the connections spread over the forwarder's
//    threads: the busiest thread's CPU time in the rate run against the
//    mean of the busiest 4 (every forwarder), and for ours the busiest
//    thread's share of the accepted connections against an even share.
// Every forwarder is a process of its own pinned to the first cores; the
// clients and the one-byte server run in this process on the other cores,
// bound to 127.0.0.2 (so that the loopback detector's port check never
// meets one of the forwarder's own outgoing ports). Rounds alternate the
// forwarders and the medians are reported, with ratios to haproxy.
//
//   forward_bench [rounds, default 5] [connections per rate run, default 20000] [iperf3 seconds, default 3]
// With FORWARD_BENCH_PROFILE=DIR set, the first round also records a CPU
// profile of every forwarder at 4 threads into DIR/<forwarder>.data
// (perf report --no-children -i DIR/tunnel.data).
// With FORWARD_BENCH_BASELINE=PATH set (another build of this bench), its
// tunnel runs beside ours in every round as "tunnel-base".
//
//   forward_bench --serve relay|tunnel THREADS PORT TARGET [PORT TARGET ...]   (the forwarder itself)

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "bench/inbound.h"
#include "bench/iperf.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "log/log.h"
#include "peer.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::ip::tcp::endpoint local_end(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// ---- the forwarder (--serve) ----

// Connections accepted by each thread's listener on the rate port, written
// to stderr when the forwarder ends.
constexpr int kMaxThreads = 64;
std::atomic<std::uint64_t> g_accepted[kMaxThreads];

Task<void> relay_accept(std::shared_ptr<net::TcpListener> l, std::uint16_t target, std::atomic<std::uint64_t>* accepted) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    if (accepted) accepted->fetch_add(1, std::memory_order_relaxed);
    auto left = *c;
    const auto ex = left->executor();
    spawn(ex, [left, target, ex]() -> Task<void> {
      auto right = co_await net::DialTcp(ex, local_end(target));
      if (!right) {
        (void)left->Close();
        co_return;
      }
      co_await net::Relay(left, *right);
    }, "forward relay");
  }
}

// One listening socket per io thread on the same port (SO_REUSEPORT), so the
// kernel spreads the connections over the threads.
Result<std::shared_ptr<net::TcpListener>> listen_shard(const Executor& ex, std::uint16_t port) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(asio::ip::tcp::v4(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (!ec) acc.bind(local_end(port), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return std::make_shared<net::TcpListener>(std::move(acc));
}

int serve(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) return 2;
  const std::string kind = argv[2];
  const int threads = std::clamp(std::atoi(argv[3]), 1, kMaxThreads);
  // As the core's main does.
  PrepareProcess();
  log::SetLevel(log::LogLevel::Warning);
  if (kind == "tunnel") {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::UpdateProxies(
        {{"DIRECT", direct}, {"GLOBAL", direct}, {"REJECT", adapter::NewProxy(outbound::NewReject())}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
  }
  // SIGTERM and SIGINT end the forwarder; no io thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  IoPool pool(static_cast<std::size_t>(threads));
  std::vector<std::shared_ptr<net::TcpListener>> listeners;
  for (int i = 4; i + 1 < argc; i += 2) {
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[i]));
    const auto target = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    for (int t = 0; t < threads; ++t) {
      auto l = listen_shard(pool.at(static_cast<std::size_t>(t)), port);
      if (!l) {
        std::fprintf(stderr, "listen %u: %s\n", port, l.error().text().c_str());
        return 1;
      }
      listeners.push_back(*l);
      auto* accepted = i == 4 ? &g_accepted[t] : nullptr;
      spawn(pool.at(static_cast<std::size_t>(t)),
            kind == "tunnel" ? kalvento::bench::TunnelInbound(*l, target, accepted) : relay_accept(*l, target, accepted),
            "forward listener");
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  std::string line = "accepted per thread:";
  for (int t = 0; t < threads; ++t) line += fmt::format(" {}", g_accepted[t].load());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::_Exit(0);
}

// ---- the one-byte server and the clients (this process) ----

// Answers the first byte of every connection with one byte and closes once
// the client has closed.
Task<void> one_byte_server(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto conn = *c;
    spawn(conn->executor(), [conn]() -> Task<void> {
      std::uint8_t b[1];
      auto r = co_await conn->Read(b);
      if (r.n == 1 && !(co_await conn->Write(b)).err)
        while ((co_await conn->Read(b)).n > 0) {
        }
      (void)conn->Close();
    }, "bench server");
  }
}

// A blocking client socket from 127.0.0.2, connected to port; -1 on failure.
int connect_from_2(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  timeval tv{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(0x7f000001);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One byte there and back; false on any failure.
bool exchange(int fd) {
  std::uint8_t b = 42;
  return ::write(fd, &b, 1) == 1 && ::read(fd, &b, 1) == 1;
}

// Connections per second of `count` exchanges, `parallel` at a time; negative on failure.
double rate(std::uint16_t port, int count, int parallel) {
  std::atomic<int> remaining{count}, failures{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      while (remaining.fetch_sub(1) > 0) {
        const int fd = connect_from_2(port);
        if (fd < 0 || !exchange(fd)) failures.fetch_add(1);
        if (fd >= 0) ::close(fd);
      }
    });
  for (auto& t : workers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() > 0) {
    std::fprintf(stderr, "port %u: %d of %d connections failed\n", port, failures.load(), count);
    return -1;
  }
  return count / secs;
}

// Nanoseconds on CPU of every thread of pid.
double cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// Nanoseconds on CPU of each thread of pid, by thread id.
std::map<std::string, double> thread_cpu_ns(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "schedstat");
    double ns = 0;
    if (f >> ns) out[e.path().filename().string()] = ns;
  }
  return out;
}

// The busiest thread's CPU time between two readings against the mean of
// the busiest n: 1 when the work spread evenly over n threads.
double busiest_over_mean(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                         int n) {
  std::vector<double> d;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    d.push_back(ns - (it == before.end() ? 0 : it->second));
  }
  std::sort(d.rbegin(), d.rend());
  if (static_cast<int>(d.size()) < n || n <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += d[static_cast<std::size_t>(i)];
  return sum > 0 ? d[0] / (sum / n) : 0;
}

// From the forwarder's "accepted per thread:" line: the busiest thread's
// count against an even share; 0 when there is no such line.
double accepted_spread(const std::string& output) {
  const auto at = output.rfind("accepted per thread:");
  if (at == std::string::npos) return 0;
  std::istringstream in(output.substr(at + 20));
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  double sum = 0, top = 0;
  for (double x : v) sum += x, top = std::max(top, x);
  return sum > 0 ? top / (sum / static_cast<double>(v.size())) : 0;
}

int open_fds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A "Name: value kB" line of a /proc file, in bytes.
double proc_kb(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1) * 1024;
  return 0;
}

struct Idle {
  double fds = 0, user = 0, slab = 0;
};

// What `n` idle connections (after one exchange each) cost the forwarder.
Idle idle_cost(pid_t pid, std::uint16_t port, int n) {
  const std::string status = fmt::format("/proc/{}/status", pid);
  const int fd0 = open_fds(pid);
  const double rss0 = proc_kb(status, "VmRSS"), slab0 = proc_kb("/proc/meminfo", "Slab");
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_from_2(port);
    if (fd < 0) break;
    fds.push_back(fd);
    if (!exchange(fd)) break;
  }
  std::this_thread::sleep_for(300ms);
  Idle r;
  if (static_cast<int>(fds.size()) == n) {
    r.fds = double(open_fds(pid) - fd0) / n;
    r.user = (proc_kb(status, "VmRSS") - rss0) / n;
    r.slab = (proc_kb("/proc/meminfo", "Slab") - slab0) / n;
  } else {
    std::fprintf(stderr, "port %u: only %zu of %d idle connections\n", port, fds.size(), n);
  }
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(300ms);
  return r;
}

// System calls of the forwarder per connection, with the leading ones.
struct Calls {
  double total = 0;
  std::vector<std::pair<double, std::string>> top;
};

Calls syscalls(pid_t pid, std::uint16_t port, int count) {
  const std::string out = fmt::format("/tmp/forward_bench_strace_{}.txt", ::getpid());
  std::string why;
  auto st = kt::Peer::Start({"strace", "-c", "-f", "-o", out, "-p", std::to_string(pid)}, &why);
  Calls c;
  if (!st) return c;
  std::this_thread::sleep_for(1s);
  (void)rate(port, count, 4);
  std::this_thread::sleep_for(200ms);
  ::kill(st->pid(), SIGINT);
  for (int i = 0; i < 50 && st->Running(); ++i) std::this_thread::sleep_for(100ms);
  st->Stop();
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    // % time, seconds, usecs/call, calls, [errors,] name
    if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const double calls = std::atof(w[3].c_str()) / count;
    if (w.back() == "total") c.total = calls;
    else c.top.emplace_back(calls, w.back());
  }
  std::sort(c.top.rbegin(), c.top.rend());
  std::remove(out.c_str());
  return c;
}

// A CPU profile of the forwarder (perf record, software clock, call graphs)
// while it makes `count` connections, into path; false when perf cannot run.
bool profile(pid_t pid, std::uint16_t port, int count, const std::string& path) {
  std::string why;
  auto pr = kt::Peer::Start({"perf", "record", "-q", "-e", "cpu-clock", "-g", "-o", path, "-p", std::to_string(pid)}, &why);
  if (!pr) {
    std::fprintf(stderr, "perf record: %s\n", why.c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  (void)rate(port, count, 32);
  ::kill(pr->pid(), SIGINT);
  for (int i = 0; i < 100 && pr->Running(); ++i) std::this_thread::sleep_for(100ms);
  pr->Stop();
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string cpu_list(int from, int n) { return n == 1 ? std::to_string(from) : fmt::format("{}-{}", from, from + n - 1); }

// haproxy in TCP mode, a frontend per (port, target), splice on or off.
std::string haproxy_config(int threads, bool splice, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& routes) {
  const std::string path = fmt::format("/tmp/forward_bench_haproxy_{}_{}_{}.cfg", ::getpid(), threads, splice);
  std::ofstream f(path);
  f << fmt::format(
      "global\n  nbthread {}\n  maxconn 4000\n"
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n{}",
      threads, splice ? "  option splice-auto\n" : "");
  int i = 0;
  for (const auto& [port, target] : routes) {
    ++i;
    f << fmt::format("frontend f{0}\n  bind 127.0.0.1:{1}\n  default_backend b{0}\nbackend b{0}\n  server s{0} 127.0.0.1:{2}\n",
                     i, port, target);
  }
  return path;
}

std::unique_ptr<kt::Peer> start_forwarder(const std::string& self, const std::string& baseline,
                                          const std::string& kind, int threads,
                                          const std::vector<std::pair<std::uint16_t, std::uint16_t>>& routes) {
  std::vector<std::string> argv = {"taskset", "-c", cpu_list(0, threads)};
  if (kind.rfind("haproxy", 0) == 0) {
    for (auto s : {"haproxy", "-db", "-f"}) argv.push_back(s);
    argv.push_back(haproxy_config(threads, kind == "haproxy-splice", routes));
  } else {
    const bool base = kind == "tunnel-base";
    for (const auto& s : {base ? baseline : self, std::string("--serve"), base ? std::string("tunnel") : kind,
                          std::to_string(threads)})
      argv.push_back(s);
    for (const auto& [port, target] : routes) {
      argv.push_back(std::to_string(port));
      argv.push_back(std::to_string(target));
    }
  }
  std::string why;
  auto p = kt::Peer::Start(argv, &why);
  bool up = p != nullptr;
  for (const auto& r : routes) up = up && kt::WaitPort(p->pid(), kt::Proto::TCP, r.first);
  if (!up) {
    std::fprintf(stderr, "%s did not start: %s\n", kind.c_str(), p ? p->Output().c_str() : why.c_str());
    return nullptr;
  }
  return p;
}

// Two bulk transfers through one forwarder thread, and one-byte exchanges
// beside them: how evenly the thread is shared.
struct Fairness {
  double a = 0, b = 0;  // bit/s of each transfer
  double beside = 0;    // exchanges per second during the transfers
};

Fairness fairness(std::uint16_t iport1, std::uint16_t iport2, std::uint16_t port, int seconds) {
  Fairness f;
  std::thread t1([&] { f.a = kalvento::bench::Iperf(iport1, seconds, false, "127.0.0.2"); });
  std::thread t2([&] { f.b = kalvento::bench::Iperf(iport2, seconds, false, "127.0.0.2"); });
  std::this_thread::sleep_for(500ms);
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(seconds * 1000 - 1000);
  int n = 0;
  while (Clock::now() < until) {
    const int fd = connect_from_2(port);
    if (fd < 0) break;
    const bool ok = exchange(fd);
    ::close(fd);
    if (!ok) break;
    ++n;
  }
  f.beside = n / std::chrono::duration<double>(Clock::now() - start).count();
  t1.join();
  t2.join();
  return f;
}

// The forwarder's own process: taskset execs it, so the peer's pid is it.
pid_t forwarder_pid(const kt::Peer& p) { return p.pid(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 20000;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int idle_n = 1000;
  const char* profile_dir = std::getenv("FORWARD_BENCH_PROFILE");
  const int parallel = 32;
  if (!kt::HaveProgram("haproxy") || !kt::HaveProgram("taskset")) {
    std::fprintf(stderr, "haproxy and taskset are needed (scripts/setup installs them)\n");
    return 1;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // Clients and the server keep off the forwarders' cores.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores >= 8) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 4; c < cores; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  log::SetLevel(log::LogLevel::Warning);
  IoPool pool(3);

  // Two iperf3 servers: one serves a single test at a time.
  std::unique_ptr<kt::Peer> iperf[2];
  std::uint16_t iperf_port[2] = {};
  bool have_iperf = kt::HaveProgram("iperf3");
  for (int i = 0; i < 2 && have_iperf; ++i) {
    iperf_port[i] = kt::FreePort(kt::Proto::TCP);
    iperf[i] = kt::Peer::Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port[i])});
    have_iperf = iperf[i] && kt::WaitPort(iperf[i]->pid(), kt::Proto::TCP, iperf_port[i]);
  }
  if (!have_iperf) std::fprintf(stderr, "no iperf3: throughput and fairness skipped\n");

  std::vector<std::string> kinds = {"haproxy-splice", "haproxy-nosplice", "relay", "tunnel"};
  const char* baseline_env = std::getenv("FORWARD_BENCH_BASELINE");
  const std::string baseline = baseline_env ? baseline_env : "";
  if (!baseline.empty()) kinds.push_back("tunnel-base");
  // [kind][threads] -> samples
  std::map<std::string, std::map<int, std::vector<double>>> cps, cpu;
  std::map<std::string, std::vector<double>> tput, idle_fds, idle_user, idle_slab, fair_ratio, fair_beside, cpu_spread,
      accept_spread;
  std::map<std::string, Calls> calls;
  bool ok = true;

  for (int round = 0; round < rounds; ++round) {
    for (int threads : {1, 4}) {
      // Alternate the order so no forwarder always goes first.
      std::vector<std::string> order = kinds;
      if (round % 2) std::reverse(order.begin(), order.end());
      for (const auto& kind : order) {
        // A fresh server port per run, so that the forwarders' outgoing ports
        // in TIME_WAIT from earlier runs never stand in the way.
        // One listening socket per server thread.
        struct Listeners {
          std::vector<std::shared_ptr<net::TcpListener>> l;
          ~Listeners() {
            for (auto& x : l) (void)x->Close();
          }
        } server;
        std::uint16_t target = 0;
        for (std::size_t t = 0; t < pool.size(); ++t) {
          auto sl = listen_shard(pool.at(t), target);
          if (!sl) return 1;
          target = static_cast<const netip::IPNetAddr&>(*(*sl)->Addr()).Port();
          server.l.push_back(*sl);
          spawn(pool.at(t), one_byte_server(*sl), "bench one-byte server");
        }
        const auto port = kt::FreePort(kt::Proto::TCP), iport = kt::FreePort(kt::Proto::TCP),
                   iport2 = kt::FreePort(kt::Proto::TCP);
        auto fw = start_forwarder(self, baseline, kind, threads,
                                  {{port, target}, {iport, iperf_port[0]}, {iport2, iperf_port[1]}});
        if (!fw) {
          ok = false;
          continue;
        }
        const pid_t pid = forwarder_pid(*fw);
        (void)rate(port, 500, parallel);  // warm up
        const auto t0 = thread_cpu_ns(pid);
        const double c0 = cpu_ns(pid);
        const double r = rate(port, count, parallel);
        const double c1 = cpu_ns(pid);
        if (threads == 4) cpu_spread[kind].push_back(busiest_over_mean(t0, thread_cpu_ns(pid), threads));
        if (r <= 0) ok = false;
        cps[kind][threads].push_back(r);
        cpu[kind][threads].push_back((c1 - c0) / count / 1000.0);
        if (threads == 4 && round == 0 && profile_dir)
          (void)profile(pid, port, count, fmt::format("{}/{}.data", profile_dir, kind));
        if (threads == 1) {
          if (have_iperf) {
            tput[kind].push_back(kalvento::bench::Iperf(iport, seconds, false, "127.0.0.2"));
            const auto f = fairness(iport, iport2, port, seconds);
            fair_ratio[kind].push_back(std::max(f.a, f.b) > 0 ? std::min(f.a, f.b) / std::max(f.a, f.b) : 0);
            fair_beside[kind].push_back(f.beside);
          }
          auto idle = idle_cost(pid, port, idle_n);
          idle_fds[kind].push_back(idle.fds);
          idle_user[kind].push_back(idle.user);
          idle_slab[kind].push_back(idle.slab);
          if (round == 0) calls[kind] = syscalls(pid, port, 2000);
        }
        fw->Stop();
        if (threads == 4) {
          if (const double a = accepted_spread(fw->Output()); a > 0) accept_spread[kind].push_back(a);
        }
      }
    }
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("forward_bench: {} rounds, {} connections per rate run, {} clients; medians\n", rounds, count, parallel);
  for (int threads : {1, 4}) {
    const double h = median(cps["haproxy-splice"][threads]), hc = median(cpu["haproxy-splice"][threads]);
    for (const auto& kind : kinds) {
      const double v = median(cps[kind][threads]), c = median(cpu[kind][threads]);
      fmt::print("  {} thread(s) {:17} {:8.0f} conn/s ({:.2f}x haproxy)  cpu {:6.1f} us/conn ({:.2f}x)\n", threads,
                 kind, v, ratio(v, h), c, ratio(c, hc));
    }
  }
  for (const auto& kind : kinds) {
    std::string accepted;
    if (!accept_spread[kind].empty())
      accepted = fmt::format(", busiest thread accepted {:.2f}x an even share", median(accept_spread[kind]));
    fmt::print("  spread over 4 threads {:17} busiest thread's CPU {:.2f}x the mean{}\n", kind,
               median(cpu_spread[kind]), accepted);
  }
  const double ht = median(tput["haproxy-splice"]);
  for (const auto& kind : kinds) {
    const double t = median(tput[kind]);
    fmt::print("  iperf3 {:17} {:6.2f} Gbit/s ({:.2f}x haproxy splice)\n", kind, t / 1e9, ratio(t, ht));
  }
  for (const auto& kind : kinds)
    fmt::print("  two transfers on 1 thread {:17} slower/faster {:.2f}, one-byte exchanges beside them {:.0f}/s\n",
               kind, median(fair_ratio[kind]), median(fair_beside[kind]));
  for (const auto& kind : kinds)
    fmt::print("  idle {:17} {:.2f} descriptors/conn, user {:.1f} KB/conn, kernel slab {:.1f} KB/conn\n", kind,
               median(idle_fds[kind]), median(idle_user[kind]) / 1000, median(idle_slab[kind]) / 1000);
  for (const auto& kind : kinds) {
    const auto& c = calls[kind];
    std::string top;
    for (std::size_t i = 0; i < c.top.size() && i < 12; ++i) top += fmt::format(" {} {:.1f}", c.top[i].second, c.top[i].first);
    fmt::print("  syscalls {:17} {:.1f}/conn ({:.2f}x haproxy):{}\n", kind, c.total,
               ratio(c.total, calls["haproxy-splice"].total), top);
  }
  for (auto& p : iperf)
    if (p) p->Stop();
  pool.stop();
  return ok ? 0 : 1;
}
