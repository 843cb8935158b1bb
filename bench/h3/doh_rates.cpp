// DNS over HTTPS through caddy in front of unbound's cleartext DoH
// listener (HTTP/2 without TLS behind caddy): our client over HTTP/3
// ("h3=true") and over HTTP/2 (the default versions), each with the same
// queries outstanding on one connection. Every query reaches unbound: the
// clients keep no cache. dnsperf -m doh is no reference here: against
// caddy it lost queries and made some 70 a second with 4 outstanding.

#include "doh_rates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/ca/ca.h"
#include "cores.h"
#include "dns_askers.h"
#include "dns/doh.h"
#include "log/log.h"
#include "testing/caddy_peer.h"
#include "testing/peer.h"
#include "testing/quic_config.h"

namespace kalvento::bench {

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
using Clock = std::chrono::steady_clock;

constexpr int kNames = 100;

}  // namespace

std::vector<DohFigure> DohRates(const std::filesystem::path& dir, int seconds, int askers, int rounds) {
  std::vector<DohFigure> out;
  log::SetLevel(log::LogLevel::Warning);
  if (const auto missing = kt::MissingProgram({"unbound", "caddy"}); !missing.empty()) {
    std::fprintf(stderr, "DoH skipped: %s\n", missing.c_str());
    return out;
  }
  const auto& pki = kt::QuicTestPki();
  const auto cert = dir / "doh-cert.pem", key = dir / "doh-key.pem";
  std::ofstream(cert) << pki.leaf.cert_pem;
  std::ofstream(key) << pki.leaf.key_pem;
  if (!ca::AddCertificate(pki.ca.cert_pem)) {
    std::fprintf(stderr, "DoH skipped: the test authority was not taken\n");
    return out;
  }
  const auto ubPort = kt::FreePort(kt::Proto::TCP);
  {
    std::ofstream f(dir / "unbound.conf");
    f << "server:\n  interface: 127.0.0.1@" << ubPort << "\n  port: " << ubPort << "\n  https-port: " << ubPort
      << "\n  http-endpoint: \"/dns-query\"\n  http-notls-downstream: yes\n  http-max-streams: 200\n  do-udp: no\n"
      << "  do-daemonize: no\n  so-reuseport: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n"
         "  logfile: \"\"\n  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n"
         "  access-control: 127.0.0.0/8 allow\n  num-threads: 2\n  incoming-num-tcp: 256\n"
         "  local-zone: \"bench.\" static\n";
    for (int i = 0; i < kNames; ++i) f << "  local-data: \"q" << i << ".bench. 3600 IN A 10.0.0." << (i + 1) << "\"\n";
  }
  std::string why;
  auto unbound = kt::Peer::Start({"unbound", "-d", "-c", (dir / "unbound.conf").string()}, &why);
  if (!unbound || !kt::WaitPort(unbound->pid(), kt::Proto::TCP, ubPort)) {
    std::fprintf(stderr, "unbound did not start: %s\n", unbound ? unbound->Output().c_str() : why.c_str());
    return out;
  }
  auto caddy = kt::CaddyPeer::Start(dir, cert.string(), key.string(),
                                    "\treverse_proxy h2c://127.0.0.1:" + std::to_string(ubPort), &why);
  if (!caddy.peer) {
    std::fprintf(stderr, "caddy did not start: %s\n", why.c_str());
    return out;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(caddy.port) + "/dns-query";
  {
    std::ofstream q(dir / "queries");
    for (int i = 0; i < kNames; ++i) q << "q" << i << ".bench A\n";
  }

  IoPool pool(2);
  std::vector<dns::Msg> queries(kNames);
  for (int i = 0; i < kNames; ++i) queries[i].SetQuestion(fmt::format("q{}.bench.", i), dns::TypeA);
  // Answers per second of askers asking in turn until the time is up, one
  // warm round (every asker once) first; the CPU of this process (ours:
  // the client) and of caddy meanwhile.
  auto measure = [&](const dns::ClientPtr& c, DohFigure& f) {
    std::atomic<long> answered{0}, failed{0};
    auto run = [&](Clock::time_point until, bool warm) {
      AskInTurn(pool, c, queries, askers, until, warm, answered, failed);
    };
    run(Clock::now(), true);
    answered = 0;
    const double c0 = cpuOfSelf(), s0 = cpuOf(caddy.peer->pid());
    const auto t0 = Clock::now();
    run(t0 + std::chrono::seconds(seconds), false);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    f.qps = static_cast<double>(answered.load()) / t;
    f.client_us = (cpuOfSelf() - c0) / static_cast<double>(std::max(1L, answered.load())) * 1e6;
    f.caddy_us = (cpuOf(caddy.peer->pid()) - s0) / static_cast<double>(std::max(1L, answered.load())) * 1e6;
    f.failed = failed.load();
  };
  // One client of each kind for all rounds: its connection stays warm.
  auto h3 = std::make_shared<dns::dnsOverHTTPS>(url, nullptr, false, std::map<std::string, std::string>{{"h3", "true"}},
                                                nullptr, "");
  auto h2 = std::make_shared<dns::dnsOverHTTPS>(url, nullptr, false, std::map<std::string, std::string>{}, nullptr, "");
  for (int r = 0; r < rounds; ++r) {
    // Alternating: each kind goes first in turn.
    for (int k = 0; k < 2; ++k) {
      const int kind = (k + r) % 2;
      DohFigure f;
      f.round = r;
      f.load = loadAverage();
      if (kind == 0) {
        f.name = "ours over HTTP/3";
        measure(h3, f);
        f.protocol = h3->lastProtocol();
      } else {
        f.name = "ours over HTTP/2";
        measure(h2, f);
        f.protocol = h2->lastProtocol();
      }
      out.push_back(f);
      std::printf("DoH %-22s round %d %8.0f queries/s  client %6.1f us/query  caddy %6.1f us/query  (%s%s; load %s)\n",
                  f.name.c_str(), r, f.qps, f.client_us, f.caddy_us, f.protocol.c_str(),
                  f.failed ? fmt::format(", {} failed", f.failed).c_str() : "", f.load.c_str());
      std::fflush(stdout);
    }
  }
  (void)h3->Close();
  (void)h2->Close();
  h3.reset();
  h2.reset();
  pool.stop();
  ca::ResetCertificate();
  return out;
}

}  // namespace kalvento::bench
