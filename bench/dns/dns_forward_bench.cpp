// Names that miss the cache, forwarded to the upstream: the real core in
// redir-host mode with its DNS listener on loopback and one plain
// nameserver, a dnsmasq that answers every name under the bench's zone
// itself (so dnsmasq never waits for anyone). In one run, under dnsperf:
//  - dnsmasq directly, as fast as dnsperf goes;
//  - a second dnsmasq forwarding to the first, as fast as dnsperf goes:
//    what a forwarder of its kind makes of the same upstream;
//  - the core, as fast as dnsperf goes, each name new to it;
//  - the core at a fixed rate (5,000 and 20,000 queries a second by
//    default), each name new to it: the share answered;
//  - the core's resident memory: idle, the highest seen while it is
//    loaded (sampled every 50 ms), and a few seconds after.
// The upstream dnsmasq and the forwarding one are pinned to cores of their
// own (bench/cores.h).
//
//   dns_forward_bench [names per run, default 100000] [rates, default 5000,20000] [outstanding, default 10000]
//
// E2E_CORE names another core binary, for comparing two builds.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core_proc.h"
#include "bench/cores.h"
#include "bench/dns/forward_peers.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using namespace kalvento::bench;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;

const std::string kCore = std::getenv("E2E_CORE") ? std::getenv("E2E_CORE") : KALVENTO_CORE;

using Perf = DnsPerf;

// A file of n names no earlier run asked for.
std::string names(const fs::path& dir, const std::string& tag, int n) {
  const auto path = dir / ("q-" + tag);
  std::ofstream f(path);
  for (int i = 0; i < n; ++i) f << tag << "-" << i << "." << kForwardZone << " A\n";
  return path.string();
}

// The highest VmRSS of pid while it runs (KiB).
class RssWatch {
 public:
  explicit RssWatch(const CoreProc& core) : t_([this, &core] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), core.RssKiB());
        std::this_thread::sleep_for(50ms);
      }
    }) {}
  ~RssWatch() { Stop(); }
  long Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  std::vector<int> rates;
  {
    std::stringstream in(argc > 2 ? argv[2] : "5000,20000");
    for (std::string r; std::getline(in, r, ',');) rates.push_back(std::max(1, std::atoi(r.c_str())));
  }
  const int outstanding = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10000;
  if (const auto missing = kt::MissingProgram({"dnsmasq", "dnsperf", "taskset"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const auto server_cores = KeepCoresApart(2);
  const fs::path dir = fs::temp_directory_path() / fmt::format("dns-forward-bench-{}", ::getpid());
  fs::create_directories(dir);

  const auto dmPort = kt::FreeTcpUdpPort();
  auto dnsmasq = StartZoneDnsmasq(server_cores, 0, dmPort);
  if (!dnsmasq) return 1;
  std::string why;
  const auto fwdPort = kt::FreeTcpUdpPort();
  auto forwarder = kt::Peer::Start(
      server_cores.Pin({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                        "--bind-interfaces", "--listen-address=127.0.0.1", "-p", std::to_string(fwdPort),
                        "--server=127.0.0.1#" + std::to_string(dmPort), "--dns-forward-max=10000"},
                       1, 1),
      &why);
  if (!forwarder || !kt::WaitPort(forwarder->pid(), kt::Proto::UDP, fwdPort)) {
    std::fprintf(stderr, "the forwarding dnsmasq did not start: %s\n",
                 forwarder ? forwarder->Output().c_str() : why.c_str());
    return 1;
  }
  auto core = CoreProc::Start(dir, kCore);
  if (!core) return 1;
  const auto listen = kt::FreeTcpUdpPort();
  const std::string doc = fmt::format(
      "log-level: warning\nmode: rule\ndns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: redir-host\n"
      "  nameserver: [127.0.0.1:{}]\nrules:\n  - MATCH,DIRECT\n",
      listen, dmPort);
  if (auto err = core->Apply(doc); !err.empty() || !kt::WaitPort(core->pid(), kt::Proto::UDP, listen)) {
    std::fprintf(stderr, "the core did not set up: %s\n", err.c_str());
    return 1;
  }
  auto dnsperf = [&](std::uint16_t port, const std::string& file, int qps) {
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", file, "-n", "1",
                                     "-c", "8", "-T", "2", "-q", std::to_string(outstanding), "-t", "5"};
    if (qps > 0) argv.insert(argv.end(), {"-Q", std::to_string(qps)});
    return ParseDnsPerf(kt::Run(argv).output);
  };
  (void)dnsperf(dmPort, names(dir, "warm", 2000), 0);
  (void)dnsperf(listen, names(dir, "warm2", 2000), 0);
  std::this_thread::sleep_for(1s);
  const long idle = core->RssKiB();

  const int fast = std::max(count, 300000);
  const double dm0 = cpuOf(dnsmasq->pid());
  const Perf direct = dnsperf(dmPort, names(dir, "direct", fast), 0);
  const double dmCpu = direct.completed > 0 ? 1e6 * (cpuOf(dnsmasq->pid()) - dm0) / static_cast<double>(direct.completed) : 0;
  const double fw0 = cpuOf(forwarder->pid());
  const Perf forwarded = dnsperf(fwdPort, names(dir, "fwd", fast), 0);
  const double fwCpu =
      forwarded.completed > 0 ? 1e6 * (cpuOf(forwarder->pid()) - fw0) / static_cast<double>(forwarded.completed) : 0;
  Perf through;
  long peak = 0;
  // The core's CPU time per answer, in microseconds.
  auto perAnswer = [&](double cpu0, const Perf& p) {
    return p.completed > 0 ? 1e6 * (cpuOf(core->pid()) - cpu0) / static_cast<double>(p.completed) : 0.0;
  };
  double cpuFast = 0;
  {
    RssWatch w(*core);
    const double cpu0 = cpuOf(core->pid());
    through = dnsperf(listen, names(dir, "max", fast), 0);
    cpuFast = perAnswer(cpu0, through);
    peak = w.Stop();
  }
  std::printf("%d new names a run, up to %d outstanding; dnsmasq pinned to core %s, the forwarding one to %s\n", count,
              outstanding, server_cores.pinned() ? server_cores.Set(0, 1).c_str() : "(not pinned)",
              server_cores.pinned() ? server_cores.Set(1, 1).c_str() : "(not pinned)");
  std::printf("dnsmasq directly, unpaced   : %9.0f answers/s (%ld of %ld, %.2f ms average); dnsmasq CPU %.1f us an answer\n",
              direct.qps, direct.completed, direct.sent, direct.latency_ms, dmCpu);
  std::printf("dnsmasq forwarding, unpaced : %9.0f answers/s (%ld of %ld, %.2f ms average); its CPU %.1f us an answer\n",
              forwarded.qps, forwarded.completed, forwarded.sent, forwarded.latency_ms, fwCpu);
  std::printf("through the core, unpaced   : %9.0f answers/s (%ld of %ld, %.2f ms average); peak RSS %.1f MiB; "
              "core CPU %.1f us an answer\n",
              through.qps, through.completed, through.sent, through.latency_ms, peak / 1024.0, cpuFast);
  if (direct.qps > 0)
    std::printf("ratio core/dnsmasq          : %9.2f   (target >= 0.8)\n", through.qps / direct.qps);
  if (forwarded.qps > 0)
    std::printf("ratio core/forwarding one   : %9.2f\n", through.qps / forwarded.qps);
  for (int rate : rates) {
    Perf p;
    double cpu = 0;
    {
      RssWatch w(*core);
      const double cpu0 = cpuOf(core->pid());
      p = dnsperf(listen, names(dir, fmt::format("r{}", rate), count), rate);
      cpu = perAnswer(cpu0, p);
      peak = w.Stop();
    }
    std::printf("through the core at %6d/s : %5.1f %% answered (%ld of %ld, %ld lost, %.2f ms average); peak RSS "
                "%.1f MiB; core CPU %.1f us an answer   (target 100 %%, < 64 MiB)\n",
                rate, p.sent ? 100.0 * static_cast<double>(p.completed) / static_cast<double>(p.sent) : 0.0, p.completed,
                p.sent, p.lost, p.latency_ms, peak / 1024.0, cpu);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(5s);
  std::printf("core RSS: idle %.1f MiB, 5 s after the last run %.1f MiB\n", idle / 1024.0, core->RssKiB() / 1024.0);
  core.reset();
  forwarder->Stop();
  dnsmasq->Stop();
  fs::remove_all(dir);
  return 0;
}
