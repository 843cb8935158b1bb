#pragma once

// What the forwarding benches share: dnsperf's summary, and the dnsmasq
// upstream that answers every name under the bench's zone itself (so it
// never waits for anyone), pinned to a server core.

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "bench/cores.h"
#include "peer.h"

namespace kalvento::bench {

struct DnsPerf {
  double qps = 0;
  long sent = 0, completed = 0, lost = 0;
  double latency_ms = 0;
};

inline DnsPerf ParseDnsPerf(const std::string& out) {
  DnsPerf p;
  std::smatch m;
  auto num = [&](const char* re) { return std::regex_search(out, m, std::regex(re)) ? std::stod(m[1]) : 0.0; };
  p.qps = num(R"(Queries per second:\s+([0-9.]+))");
  p.sent = static_cast<long>(num(R"(Queries sent:\s+([0-9]+))"));
  p.completed = static_cast<long>(num(R"(Queries completed:\s+([0-9]+))"));
  p.lost = static_cast<long>(num(R"(Queries lost:\s+([0-9]+))"));
  p.latency_ms = 1000 * num(R"(Average Latency \(s\):\s+([0-9.]+))");
  return p;
}

// The zone's names end in this.
inline constexpr const char* kForwardZone = "fwd.bench";

// dnsmasq on 127.0.0.1:port answering the zone, on server core `core`;
// null (with the reason on stderr) when it does not come up.
inline std::unique_ptr<testing::Peer> StartZoneDnsmasq(const ServerCores& cores, int core, std::uint16_t port) {
  std::string why;
  auto dnsmasq = testing::Peer::Start(
      cores.Pin({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                 "--bind-interfaces", "--listen-address=127.0.0.1", "-p", std::to_string(port),
                 std::string("--address=/") + kForwardZone + "/10.9.8.7", "--local-ttl=600",
                 "--dns-forward-max=10000"},
                core, 1),
      &why);
  if (!dnsmasq || !testing::WaitPort(dnsmasq->pid(), testing::Proto::UDP, port)) {
    std::fprintf(stderr, "dnsmasq did not start: %s\n", dnsmasq ? dnsmasq->Output().c_str() : why.c_str());
    return nullptr;
  }
  return dnsmasq;
}

}  // namespace kalvento::bench
