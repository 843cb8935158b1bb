// Cached answers per second on loopback, measured in one run:
//  - dnsmasq's cache (forwarding to an unbound that holds the zone) under
//    dnsperf, with the query list warmed once;
//  - the kernel's resolver (its only nameserver the same unbound) asked
//    the same list by concurrent tasks on the io pool, also warmed once.
//  - the kernel's local DNS server (the handler chain over that resolver,
//    so answers come from its cache) under dnsperf with the same list and
//    settings, also warmed once; and the same server in fake-ip mode.
// The ratios to dnsmasq are what to compare across machines.
//
//   dns_bench [seconds per run, default 3] [names, default 1000] [askers, default 64]
//
// Every peer is stopped at the end; dnsperf runs with its own -l limit.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "log/log.h"
#include "peer.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
using Clock = std::chrono::steady_clock;

std::unique_ptr<kt::Peer> start(const std::vector<std::string>& argv, std::uint16_t port) {
  std::string why;
  auto p = kt::Peer::Start(argv, &why);
  if (!p || !kt::WaitPort(p->pid(), kt::Proto::UDP, port)) {
    std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), p ? p->Output().c_str() : why.c_str());
    return nullptr;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int names = argc > 2 ? std::max(10, std::atoi(argv[2])) : 1000;
  const int askers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
  log::SetLevel(log::LogLevel::Warning);
  if (const auto missing = kt::MissingProgram({"unbound", "dnsmasq", "dnsperf"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/dns-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  const auto ubPort = kt::FreePort(kt::Proto::UDP);
  {
    std::ofstream f(dir + "/unbound.conf");
    f << "server:\n  interface: 127.0.0.1@" << ubPort << "\n  port: " << ubPort
      << "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
         "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
         "  local-zone: \"bench.\" static\n";
    for (int i = 0; i < names; ++i) f << "  local-data: \"q" << i << ".bench. 3600 IN A 10.0." << (i / 250) << "." << (i % 250 + 1) << "\"\n";
  }
  auto unbound = start({"unbound", "-d", "-c", dir + "/unbound.conf"}, ubPort);
  const auto dmPort = kt::FreePort(kt::Proto::UDP);
  auto dnsmasq = start({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                        "--bind-interfaces", "--listen-address=127.0.0.1", "-p", std::to_string(dmPort),
                        "--cache-size=" + std::to_string(names * 2), "--server=127.0.0.1#" + std::to_string(ubPort)},
                       dmPort);
  if (!unbound || !dnsmasq) return 1;

  {
    std::ofstream q(dir + "/queries");
    for (int i = 0; i < names; ++i) q << "q" << i << ".bench A\n";
  }
  // Warm dnsmasq's cache, then measure.
  (void)kt::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(dmPort), "-d", dir + "/queries", "-n", "1"});
  auto perf = kt::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(dmPort), "-d", dir + "/queries", "-l",
                       std::to_string(seconds), "-c", "4", "-q", std::to_string(askers)});
  auto qpsOf = [](const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(Queries per second:\s+([0-9.]+))")) ? std::stod(m[1]) : 0.0;
  };
  const double dnsmasqQps = qpsOf(perf.output);
  // dnsperf on a port, warmed once first.
  auto dnsperf = [&](std::uint16_t port) {
    (void)kt::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", dir + "/queries", "-n", "1"});
    auto out = kt::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", dir + "/queries", "-l",
                        std::to_string(seconds), "-c", "4", "-q", std::to_string(askers)});
    return qpsOf(out.output);
  };

  dns::Config cfg;
  dns::NameServer ns;
  ns.Net = "udp";
  ns.Addr = "127.0.0.1:" + std::to_string(ubPort);
  cfg.NameServer = {ns};
  cfg.CacheMaxSize = names * 2;
  auto made = dns::NewResolver(cfg);
  if (!made) return 1;
  auto r = std::make_shared<dns::Resolvers>(std::move(*made));
  IoPool pool(4);
  std::vector<dns::Msg> queries(names);
  for (int i = 0; i < names; ++i) queries[i].SetQuestion(fmt::format("q{}.bench.", i), dns::TypeA);

  std::atomic<long> answered{0}, failed{0};
  auto run = [&](Clock::time_point until, bool warm) {
    std::vector<std::future<void>> done;
    for (int a = 0; a < (warm ? 1 : askers); ++a) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      spawn(pool.at(a % pool.size()), [&, a, p, until, warm]() -> Task<void> {
        for (std::size_t i = a; warm ? i < queries.size() : Clock::now() < until; i += warm ? 1 : askers) {
          auto res = co_await r->ExchangeContext(Context::Background(), queries[i % queries.size()]);
          (res ? answered : failed).fetch_add(1);
        }
        p->set_value();
      }, "bench asker");
    }
    for (auto& f : done) f.wait();
  };
  run(Clock::now(), true);
  answered = 0;
  failed = 0;
  const auto t0 = Clock::now();
  run(t0 + std::chrono::seconds(seconds), false);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double ours = answered.load() / secs;

  // Our server over the same resolver: cached answers through the chain.
  auto serve = [&](constant::DNSMode mode) {
    dns::EnhancerConfig ec;
    ec.EnhancedMode = mode;
    if (mode == constant::DNSMode::FakeIP)
      ec.Pool = fakeip::Pool::New(netip::Prefix::Parse("198.18.0.1/16").value(), 1000, false).value();
    auto service = dns::NewService(dns::newHandler(r, dns::NewEnhancer(ec)));
    const auto port = kt::FreePort(kt::Proto::UDP);
    dns::ReCreateServer("127.0.0.1:" + std::to_string(port), service);
    for (int i = 0; i < 5000 && !dns::CurrentServer()->Listening(); ++i) ::usleep(1000);
    const double qps = dnsperf(port);
    const auto dropped = dns::CurrentServer()->Dropped();
    dns::ReCreateServer("", nullptr);
    return std::pair{qps, dropped};
  };
  const auto [serverQps, serverDropped] = serve(constant::DNSMode::Normal);
  const auto [fakeQps, fakeDropped] = serve(constant::DNSMode::FakeIP);

  std::printf("names %d, %d askers, %d s per run\n", names, askers, seconds);
  std::printf("dnsmasq cache under dnsperf : %10.0f answers/s\n", dnsmasqQps);
  std::printf("kernel resolver, cached     : %10.0f answers/s (%ld failed)\n", ours, failed.load());
  std::printf("our DNS server, cached      : %10.0f answers/s (%llu dropped)\n", serverQps,
              static_cast<unsigned long long>(serverDropped));
  std::printf("our DNS server, fake-ip     : %10.0f answers/s (%llu dropped)\n", fakeQps,
              static_cast<unsigned long long>(fakeDropped));
  if (dnsmasqQps > 0) {
    std::printf("ratio resolver/dnsmasq      : %10.2f\n", ours / dnsmasqQps);
    std::printf("ratio server/dnsmasq        : %10.2f\n", serverQps / dnsmasqQps);
    std::printf("ratio fake-ip server/dnsmasq: %10.2f\n", fakeQps / dnsmasqQps);
  }
  dnsmasq->Stop();
  unbound->Stop();
  (void)kt::Run({"rm", "-rf", dir});
  return dnsmasqQps > 0 && failed.load() == 0 ? 0 : 1;
}
