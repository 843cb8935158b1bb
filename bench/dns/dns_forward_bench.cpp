// Names that miss the cache, forwarded to the upstream: the real core in
// redir-host mode with its DNS listener on loopback and one plain
// nameserver, a dnsmasq that answers every name under the bench's zone
// itself (so dnsmasq never waits for anyone). Under dnsperf, in rounds
// whose order turns around every round (a loaded machine drifts, and a
// fixed order gave the later side the worse minutes):
//  - dnsmasq directly, as fast as dnsperf goes;
//  - the core, as fast as dnsperf goes, each name new to it;
//  - the core at fixed rates (5,000 and 20,000 queries a second by
//    default), each name new to it: the share answered;
//  - the core's resident memory: idle, the highest seen while it is
//    loaded (sampled every 50 ms), and a few seconds after.
// "As fast as dnsperf goes" is the best of a few outstanding limits, for
// each side alike: dnsmasq's one receive queue (the system's default size)
// overflows well before 10,000 queries are outstanding, and each query it
// drops then holds dnsperf's place for its whole timeout, so one high limit
// measured the losses rather than the server. After the rounds, once: a
// second dnsmasq forwarding to the first, what a forwarder of its kind
// makes of the same upstream.
// The upstream dnsmasq, the forwarding one and dnsperf each have cores of
// their own (bench/cores.h); the core runs on the rest. Given only four or
// five cores (taskset), dnsperf has one and the forwarding dnsmasq shares
// it (it runs alone, after the rounds). While the core is measured, the
// upstream's CPU shows how busy the core kept it.
//
//   dns_forward_bench [names per run, default 100000] [rates, default 5000,20000]
//                     [rounds, default 4] [outstanding limits, default 300,2000,10000]
//
// E2E_CORE names another core binary; E2E_CORE_B a second one, compared in
// the same rounds (the two builds alternate as well).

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

using Perf = DnsPerf;

std::vector<int> numbers(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string r; std::getline(in, r, ',');)
    if (!r.empty()) out.push_back(std::max(1, std::atoi(r.c_str())));
  return out;
}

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

// One side's best unpaced run of a round: the run at the outstanding
// limit that gave the most answers a second, and the CPU of the server
// process over all of the round's unpaced runs, per answer.
struct Best {
  Perf perf;
  int outstanding = 0;
  double cpuPerAnswer = 0;  // microseconds
  std::string all;          // every limit's rate, for the log
  // Through the core: the upstream's CPU an answer (microseconds) and the
  // share of its core it was busy over those runs.
  double upstreamCpu = 0, upstreamBusy = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string range(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(fmt), median(v)) + " (" + fmt::format(fmt::runtime(fmt), *lo) + "-" +
         fmt::format(fmt::runtime(fmt), *hi) + ")";
}

// A build of the core under test and its figures over the rounds.
struct Build {
  std::string label, binary;
  std::unique_ptr<CoreProc> core;
  std::uint16_t listen = 0;
  long idle = 0, peak = 0;
  std::vector<double> rate, ratio, cpu, upstreamBusy;
  std::vector<std::vector<double>> answered, pacedCpu;  // per paced rate
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const std::vector<int> rates = numbers(argc > 2 ? argv[2] : "5000,20000");
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  std::vector<int> limits = numbers(argc > 4 ? argv[4] : "300,2000,10000");
  if (limits.empty()) limits = {2000};
  if (const auto missing = kt::MissingProgram({"dnsmasq", "dnsperf", "taskset"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // Server cores: 0 the upstream dnsmasq, 1 the forwarding one, 2-3 dnsperf;
  // on a few cores 0 the upstream, 1 dnsperf and the forwarding dnsmasq.
  const bool few = HalfOfTheCores() < 3;
  const auto server_cores = KeepCoresApart(few ? 2 : 4);
  const int fwdCore = 1, perfCore = few ? 1 : 2, perfCores = few ? 1 : 2;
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
                       fwdCore, 1),
      &why);
  if (!forwarder || !kt::WaitPort(forwarder->pid(), kt::Proto::UDP, fwdPort)) {
    std::fprintf(stderr, "the forwarding dnsmasq did not start: %s\n",
                 forwarder ? forwarder->Output().c_str() : why.c_str());
    return 1;
  }

  std::vector<Build> builds;
  builds.emplace_back();
  builds[0].label = "core";
  builds[0].binary = std::getenv("E2E_CORE") ? std::getenv("E2E_CORE") : KALVENTO_CORE;
  if (const char* b = std::getenv("E2E_CORE_B")) {
    builds[0].label = "core A";
    builds.emplace_back();
    builds[1].label = "core B";
    builds[1].binary = b;
  }
  for (auto& b : builds) {
    b.core = CoreProc::Start(dir / b.label, b.binary);
    if (!b.core) return 1;
    b.listen = kt::FreeTcpUdpPort();
    const std::string doc = fmt::format(
        "log-level: warning\nmode: rule\ndns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: redir-host\n"
        "  nameserver: [127.0.0.1:{}]\nrules:\n  - MATCH,DIRECT\n",
        b.listen, dmPort);
    if (auto err = b.core->Apply(doc); !err.empty() || !kt::WaitPort(b.core->pid(), kt::Proto::UDP, b.listen)) {
      std::fprintf(stderr, "%s did not set up: %s\n", b.label.c_str(), err.c_str());
      return 1;
    }
    b.answered.resize(rates.size());
    b.pacedCpu.resize(rates.size());
  }

  int fileNo = 0;
  auto dnsperf = [&](std::uint16_t port, int n, int outstanding, int qps) {
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port),
                                     "-d", names(dir, fmt::format("n{}", fileNo++), n), "-n", "1",
                                     "-c", "8", "-T", "2", "-q", std::to_string(outstanding), "-t", "5",
                                     // A receive queue as large as the system allows: dnsperf's
                                     // own, at the default size, dropped up to 100 answers a
                                     // socket while its cores were busy, each a query "lost".
                                     "-b", "4096"};
    if (qps > 0) argv.insert(argv.end(), {"-Q", std::to_string(qps)});
    return ParseDnsPerf(kt::Run(server_cores.Pin(argv, perfCore, perfCores)).output);
  };
  // The best of the limits against port, whose server is pid.
  auto best = [&](std::uint16_t port, pid_t pid, int n, pid_t upstream = 0) {
    Best b;
    const double cpu0 = cpuOf(pid);
    const double up0 = upstream ? cpuOf(upstream) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    long completed = 0;
    for (int q : limits) {
      const Perf p = dnsperf(port, n, q, 0);
      completed += p.completed;
      b.all += fmt::format("{}{}: {:.0f}{}", b.all.empty() ? "" : ", ", q, p.qps,
                           p.lost ? fmt::format(" ({} lost)", p.lost) : "");
      if (p.qps > b.perf.qps) {
        b.perf = p;
        b.outstanding = q;
      }
    }
    b.cpuPerAnswer = completed > 0 ? 1e6 * (cpuOf(pid) - cpu0) / static_cast<double>(completed) : 0;
    if (upstream && completed > 0) {
      const double up = cpuOf(upstream) - up0;
      b.upstreamCpu = 1e6 * up / static_cast<double>(completed);
      b.upstreamBusy = up / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return b;
  };

  for (auto& b : builds) (void)dnsperf(b.listen, 2000, 2000, 0);
  (void)dnsperf(dmPort, 2000, 2000, 0);
  std::this_thread::sleep_for(1s);
  for (auto& b : builds) b.idle = b.core->RssKiB();

  std::printf("%d new names a run, unpaced at up to %s outstanding (the best counts); dnsmasq on core %s, "
              "the forwarding one on %s, dnsperf on %s\n",
              count, argc > 4 ? argv[4] : "300,2000,10000", server_cores.pinned() ? server_cores.Set(0, 1).c_str() : "-",
              server_cores.pinned() ? server_cores.Set(fwdCore, 1).c_str() : "-",
              server_cores.pinned() ? server_cores.Set(perfCore, perfCores).c_str() : "-");
  std::vector<double> direct, directCpu;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (load %s)\n", r + 1, loadAverage().c_str());
    // dnsmasq, then the builds, then the paced runs; every other round the
    // other way round.
    std::vector<int> order;  // -1 is dnsmasq
    order.push_back(-1);
    for (std::size_t i = 0; i < builds.size(); ++i) order.push_back(static_cast<int>(i));
    if (r % 2) std::reverse(order.begin(), order.end());
    Best dm;
    std::vector<Best> got(builds.size());
    for (int who : order) {
      if (who < 0) {
        dm = best(dmPort, dnsmasq->pid(), count);
        std::printf("  dnsmasq directly : %7.0f answers/s at %d outstanding, CPU %.1f us an answer   [%s]\n",
                    dm.perf.qps, dm.outstanding, dm.cpuPerAnswer, dm.all.c_str());
        continue;
      }
      auto& b = builds[static_cast<std::size_t>(who)];
      RssWatch w(*b.core);
      got[static_cast<std::size_t>(who)] = best(b.listen, b.core->pid(), count, dnsmasq->pid());
      b.peak = std::max(b.peak, w.Stop());
      const auto& g = got[static_cast<std::size_t>(who)];
      std::printf("  %-16s : %7.0f answers/s at %d outstanding, CPU %.1f us an answer, %.2f ms average   [%s]\n"
                  "  %-16s   the upstream meanwhile %.1f us an answer, %.0f %% busy\n",
                  b.label.c_str(), g.perf.qps, g.outstanding, g.cpuPerAnswer, g.perf.latency_ms, g.all.c_str(), "",
                  g.upstreamCpu, 100 * g.upstreamBusy);
    }
    direct.push_back(dm.perf.qps);
    directCpu.push_back(dm.cpuPerAnswer);
    for (std::size_t i = 0; i < builds.size(); ++i) {
      auto& b = builds[i];
      b.rate.push_back(got[i].perf.qps);
      b.cpu.push_back(got[i].cpuPerAnswer);
      b.upstreamBusy.push_back(100 * got[i].upstreamBusy);
      if (dm.perf.qps > 0) b.ratio.push_back(got[i].perf.qps / dm.perf.qps);
      std::printf("  %-16s : %7.2f of dnsmasq's rate   (target >= 0.8)\n", b.label.c_str(),
                  dm.perf.qps > 0 ? got[i].perf.qps / dm.perf.qps : 0.0);
    }
    for (std::size_t k = 0; k < rates.size(); ++k) {
      for (std::size_t j = 0; j < builds.size(); ++j) {
        auto& b = builds[r % 2 ? builds.size() - 1 - j : j];
        RssWatch w(*b.core);
        const double cpu0 = cpuOf(b.core->pid());
        const Perf p = dnsperf(b.listen, count, 10000, rates[k]);
        const double cpu = p.completed > 0 ? 1e6 * (cpuOf(b.core->pid()) - cpu0) / static_cast<double>(p.completed) : 0;
        b.peak = std::max(b.peak, w.Stop());
        const double share = p.sent ? 100.0 * static_cast<double>(p.completed) / static_cast<double>(p.sent) : 0.0;
        b.answered[k].push_back(share);
        b.pacedCpu[k].push_back(cpu);
        std::printf("  %-16s at %6d/s : %5.1f %% answered (%ld of %ld, %ld lost, %.2f ms average), CPU %.1f us an "
                    "answer   (target 100 %%)\n",
                    b.label.c_str(), rates[k], share, p.completed, p.sent, p.lost, p.latency_ms, cpu);
      }
    }
    std::fflush(stdout);
  }
  const Best fw = best(fwdPort, forwarder->pid(), count);
  std::printf("dnsmasq forwarding to it, once: %.0f answers/s at %d outstanding, CPU %.1f us an answer   [%s]\n",
              fw.perf.qps, fw.outstanding, fw.cpuPerAnswer, fw.all.c_str());
  std::this_thread::sleep_for(5s);
  std::printf("over %d rounds, median (range); load now %s\n", rounds, loadAverage().c_str());
  std::printf("  dnsmasq directly : %s answers/s, CPU %s us an answer\n", range(direct, "{:.0f}").c_str(),
              range(directCpu, "{:.1f}").c_str());
  for (auto& b : builds) {
    std::printf("  %-16s : %s answers/s, %s of dnsmasq's (>= 0.8), CPU %s us an answer, the upstream %s %% busy\n",
                b.label.c_str(), range(b.rate, "{:.0f}").c_str(), range(b.ratio, "{:.2f}").c_str(),
                range(b.cpu, "{:.1f}").c_str(), range(b.upstreamBusy, "{:.0f}").c_str());
    for (std::size_t k = 0; k < rates.size(); ++k)
      std::printf("  %-16s at %6d/s : %s %% answered (100), CPU %s us an answer\n", b.label.c_str(), rates[k],
                  range(b.answered[k], "{:.1f}").c_str(), range(b.pacedCpu[k], "{:.1f}").c_str());
    std::printf("  %-16s RSS: idle %.1f MiB, peak %.1f MiB (< 64), 5 s after the last run %.1f MiB\n",
                b.label.c_str(), b.idle / 1024.0, b.peak / 1024.0, b.core->RssKiB() / 1024.0);
  }
  for (auto& b : builds) b.core.reset();
  forwarder->Stop();
  dnsmasq->Stop();
  fs::remove_all(dir);
  return 0;
}
