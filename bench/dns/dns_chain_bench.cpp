// Names new to the resolver forwarded to a dnsmasq upstream through the
// kernel's DNS server in this process (the handler chain in redir-host
// mode with hosts on, the resolver with its cache, one plain UDP
// nameserver), against dnsperf on that dnsmasq directly, in one run. The
// same path as the core's listener without the core around it, so a
// profiler attached to this process sees only the DNS work.
//
//   dns_chain_bench [names per run, default 300000] [outstanding, default 10000]
//
// dnsmasq answers every name under the bench's zone itself; it and dnsperf
// are pinned to a core each of their own (bench/cores.h).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/cores.h"
#include "bench/dns/forward_peers.h"
#include "common/async/io_pool.h"
#include "component/resolver/hosts.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "log/log.h"
#include "peer.h"

namespace {

using namespace drovane;
using namespace kalvento::bench;
namespace kt = kalvento::testing;

using Perf = DnsPerf;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 300000;
  const int outstanding = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  log::SetLevel(log::LogLevel::Warning);
  if (const auto missing = kt::MissingProgram({"dnsmasq", "dnsperf", "taskset"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // Server cores: 0 dnsmasq, 1 dnsperf (which on this process's cores took
  // turns with the threads it measured).
  const auto server_cores = KeepCoresApart(2);
  char tmpl[] = "/tmp/dns-chain-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  const auto dmPort = kt::FreeTcpUdpPort();
  auto dnsmasq = StartZoneDnsmasq(server_cores, 0, dmPort);
  if (!dnsmasq) return 1;
  auto names = [&](const std::string& tag, int n) {
    const auto path = dir + "/q-" + tag;
    std::ofstream f(path);
    for (int i = 0; i < n; ++i) f << tag << "-" << i << "." << kForwardZone << " A\n";
    return path;
  };
  auto dnsperf = [&](std::uint16_t port, const std::string& file) {
    return ParseDnsPerf(kt::Run(server_cores.Pin({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", file,
                                                  "-n", "1", "-c", "8", "-T", "2", "-q", std::to_string(outstanding),
                                                  "-t", "5", "-b", "4096"},
                                                 1, 1))
                            .output);
  };

  dns::Config cfg;
  dns::NameServer ns;
  ns.Net = "udp";
  ns.Addr = "127.0.0.1:" + std::to_string(dmPort);
  cfg.NameServer = {ns};
  auto made = dns::NewResolver(cfg);
  if (!made) return 1;
  auto r = std::make_shared<dns::Resolvers>(std::move(*made));
  dns::EnhancerConfig ec;
  ec.EnhancedMode = constant::DNSMode::RedirHost;
  ec.UseHosts = true;
  resolver::SetUseSystemHosts(true);
  auto service = dns::NewService(dns::newHandler(r, dns::NewEnhancer(ec)));
  const auto port = kt::FreeTcpUdpPort();
  dns::ReCreateServer("127.0.0.1:" + std::to_string(port), service);
  for (int i = 0; i < 5000 && !dns::CurrentServer()->Listening(); ++i) ::usleep(1000);

  (void)dnsperf(dmPort, names("warm", 2000));
  (void)dnsperf(port, names("warm2", 2000));
  const long idle = rssKiB();
  const double dm0 = cpuOf(dnsmasq->pid());
  const Perf direct = dnsperf(dmPort, names("direct", count));
  const double dmCpu = direct.completed ? 1e6 * (cpuOf(dnsmasq->pid()) - dm0) / double(direct.completed) : 0;
  const double me0 = cpuOfSelf();
  const double up0 = cpuOf(dnsmasq->pid());
  const Perf through = dnsperf(port, names("through", count));
  const double meCpu = through.completed ? 1e6 * (cpuOfSelf() - me0) / double(through.completed) : 0;
  const double upCpu = through.completed ? 1e6 * (cpuOf(dnsmasq->pid()) - up0) / double(through.completed) : 0;
  const auto dropped = dns::CurrentServer()->Dropped();
  const long after = rssKiB();
  dns::ReCreateServer("", nullptr);

  std::printf("%d new names a run, up to %d outstanding, %zu io threads; dnsmasq and dnsperf pinned to cores %s\n",
              count, outstanding, io_pool().size(), server_cores.pinned() ? server_cores.Set().c_str() : "(not pinned)");
  std::printf("dnsmasq directly : %9.0f answers/s (%ld of %ld, %.2f ms average); dnsmasq CPU %.1f us an answer\n",
              direct.qps, direct.completed, direct.sent, direct.latency_ms, dmCpu);
  std::printf("through the chain: %9.0f answers/s (%ld of %ld, %.2f ms average); %llu dropped; CPU %.1f us an answer\n",
              through.qps, through.completed, through.sent, through.latency_ms,
              static_cast<unsigned long long>(dropped), meCpu);
  std::printf("the upstream meanwhile: CPU %.1f us an answer, busy %.0f %% of its core\n", upCpu,
              upCpu * through.qps / 1e4);
  if (direct.qps > 0) std::printf("ratio            : %9.2f   (target >= 0.8)\n", through.qps / direct.qps);
  std::printf("RSS: before %.1f MiB, after %.1f MiB\n", idle / 1024.0, after / 1024.0);
  dnsmasq->Stop();
  (void)kt::Run({"rm", "-rf", dir});
  return 0;
}
