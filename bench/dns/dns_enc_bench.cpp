// DNS over TLS and DNS over HTTPS query rates on loopback with warm
// connections, ours against dnsperf on the same servers, in one run:
//  - DoT: unbound's TLS listener; our client (its pool of at most eight
//    idle connections, so eight askers keep every query on a reused one)
//    against dnsperf -m dot with eight connections and eight queries
//    outstanding;
//  - DoH: the same unbound's HTTPS listener (HTTP/2); our client (one
//    HTTP/2 connection) against dnsperf -m doh on one connection, with the
//    same number of queries outstanding.
// Every query goes to the server: the clients have no cache. The ratios to
// dnsperf are what to compare across machines.
//
//   dns_enc_bench [seconds per run, default 3] [DoH askers, default 16]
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
#include "component/ca/ca.h"
#include "dns/doh.h"
#include "dns/dot.h"
#include "log/log.h"
#include "peer.h"
#include "bench/dns_askers.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
using Clock = std::chrono::steady_clock;

std::unique_ptr<kt::Peer> start(const std::vector<std::string>& argv, std::uint16_t port) {
  std::string why;
  auto p = kt::Peer::Start(argv, &why);
  if (!p || !kt::WaitPort(p->pid(), kt::Proto::TCP, port)) {
    std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), p ? p->Output().c_str() : why.c_str());
    return nullptr;
  }
  return p;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr int kNames = 100;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int dohAskers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const int dotAskers = static_cast<int>(dns::dnsOverTLS::kMaxIdle);
  log::SetLevel(log::LogLevel::Warning);
  if (const auto missing = kt::MissingProgram({"unbound", "dnsperf", "openssl"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/dns-enc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  if (!kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                key, "-out", cert, "-days", "2", "-subj", "/CN=peer.test", "-addext",
                "subjectAltName=IP:127.0.0.1,DNS:peer.test"})
           .ok())
    return 1;
  if (!ca::AddCertificate(slurp(cert))) return 1;

  const auto dotPort = kt::FreePort(kt::Proto::TCP);
  const auto dohPort = kt::FreePort(kt::Proto::TCP);
  {
    std::ofstream f(dir + "/unbound.conf");
    f << "server:\n  interface: 127.0.0.1@" << dotPort << "\n  interface: 127.0.0.1@" << dohPort
      << "\n  port: " << dotPort << "\n  tls-port: " << dotPort << "\n  https-port: " << dohPort
      << "\n  http-endpoint: \"/dns-query\"\n  http-max-streams: 200\n  tls-service-pem: \"" << cert
      << "\"\n  tls-service-key: \"" << key
      << "\"\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
         "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
         "  num-threads: 2\n  incoming-num-tcp: 256\n  local-zone: \"bench.\" static\n";
    for (int i = 0; i < kNames; ++i) f << "  local-data: \"q" << i << ".bench. 3600 IN A 10.0.0." << (i + 1) << "\"\n";
  }
  auto unbound = start({"unbound", "-d", "-c", dir + "/unbound.conf"}, dohPort);
  if (!unbound) return 1;
  {
    std::ofstream q(dir + "/queries");
    for (int i = 0; i < kNames; ++i) q << "q" << i << ".bench A\n";
  }
  auto qpsOf = [](const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(Queries per second:\s+([0-9.]+))")) ? std::stod(m[1]) : 0.0;
  };
  auto dnsperf = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-d", dir + "/queries", "-l",
                                     std::to_string(seconds)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto out = kt::Run(argv);
    const double qps = qpsOf(out.output);
    if (qps == 0) std::fprintf(stderr, "dnsperf: %s\n", out.output.c_str());
    return qps;
  };

  IoPool pool(4);
  std::vector<dns::Msg> queries(kNames);
  for (int i = 0; i < kNames; ++i) queries[i].SetQuestion(fmt::format("q{}.bench.", i), dns::TypeA);
  std::atomic<long> failed{0};
  // Answers per second of askers asking in turn until the time is up; one
  // warm round (every asker once) first.
  auto measure = [&](const dns::ClientPtr& c, int askers) {
    std::atomic<long> answered{0};
    auto run = [&](Clock::time_point until, bool warm) {
      kalvento::bench::AskInTurn(pool, c, queries, askers, until, warm, answered, failed);
    };
    run(Clock::now(), true);
    answered = 0;
    const auto t0 = Clock::now();
    run(t0 + std::chrono::seconds(seconds), false);
    return answered.load() / std::chrono::duration<double>(Clock::now() - t0).count();
  };

  auto dot = std::make_shared<dns::dnsOverTLS>("127.0.0.1:" + std::to_string(dotPort), nullptr,
                                               std::map<std::string, std::string>{}, nullptr, "");
  const double oursDot = measure(dot, dotAskers);
  const auto dotIdle = dot->idleCount();
  const double perfDot = dnsperf({"-m", "dot", "-p", std::to_string(dotPort), "-c", std::to_string(dotAskers), "-q",
                                  std::to_string(dotAskers)});
  auto doh = std::make_shared<dns::dnsOverHTTPS>("https://127.0.0.1:" + std::to_string(dohPort) + "/dns-query",
                                                 nullptr, false, std::map<std::string, std::string>{}, nullptr, "");
  const double oursDoh = measure(doh, dohAskers);
  const auto dohClients = doh->clientsMade();
  const auto dohProto = doh->lastProtocol();
  const double perfDoh = dnsperf({"-m", "doh", "-p", std::to_string(dohPort), "-c", "1", "-q",
                                  std::to_string(dohAskers), "-O", "doh-uri=https://127.0.0.1:" +
                                                                        std::to_string(dohPort) + "/dns-query"});

  std::printf("%d s per run, %d names\n", seconds, kNames);
  std::printf("DoT, ours, %d askers           : %8.0f answers/s (%zu idle connections after)\n", dotAskers, oursDot,
              dotIdle);
  std::printf("DoT, dnsperf, %d conns, %d out  : %8.0f answers/s\n", dotAskers, dotAskers, perfDot);
  std::printf("DoH, ours, %d askers (%s)     : %8.0f answers/s (%d HTTP client made)\n", dohAskers, dohProto.c_str(),
              oursDoh, dohClients);
  std::printf("DoH, dnsperf, 1 conn, %d out   : %8.0f answers/s\n", dohAskers, perfDoh);
  if (perfDot > 0) std::printf("ratio DoT ours/dnsperf         : %8.2f\n", oursDot / perfDot);
  if (perfDoh > 0) std::printf("ratio DoH ours/dnsperf         : %8.2f\n", oursDoh / perfDoh);
  std::printf("failed queries                 : %8ld\n", failed.load());
  unbound->Stop();
  (void)kt::Run({"rm", "-rf", dir});
  return perfDot > 0 && perfDoh > 0 && failed.load() == 0 ? 0 : 1;
}
