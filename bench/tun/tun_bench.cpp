// iperf3 from a client namespace to a server namespace, forwarded by the
// core namespace (this process): first by plain routing, then through the
// TUN listener and DIRECT. TCP throughput, UDP throughput with 1400-byte
// datagrams and packets per second with 64-byte ones, as ratios of the TUN
// path to plain routing, and of the user-space stacks to the system one,
// medians of the rounds.
//
//   tun_bench [seconds] [rounds] [kinds] [modes]
// kinds: a comma list of tcp, tcp-reverse, udp1400, udp64 (default all);
// modes: a comma list of tun (system stack), gso (system stack with
// segmentation offload), gvisor, mixed, gvisor-gso (gvisor with
// segmentation offload), run in that order (default tun,gso).
// Routing always runs, in each round before the TUN modes, so every figure
// is interleaved with it.
//
//   client ns 10.211.1.2 <-> core ns (this process) <-> server ns 10.211.9.9

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "listener/tun/stack.h"
#include "listener/tun/tun.h"
#include "log/log.h"
#include "testing/peer.h"
#include "tunnel/tunnel.h"

namespace kt = kalvento::testing;
using namespace drovane;

namespace {

constexpr const char* kServer = "10.211.9.9";

bool run(const std::vector<std::string>& argv) {
  auto r = kt::Run(argv);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), r.output.c_str());
  return r.ok();
}

struct Sample {
  double bps = -1;
  double pps = -1;
};

// One iperf3 client run in the client namespace.
Sample iperf(const kt::NetNs& client, int seconds, bool udp, int len, bool reverse) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(2 * seconds + 10), "iperf3", "-c",
                                   kServer,   "-t", std::to_string(seconds), "-J"};
  if (udp) argv.insert(argv.end(), {"-u", "-b", "0", "-l", std::to_string(len)});
  if (reverse) argv.push_back("-R");
  auto r = kt::Run(client.Exec(argv));
  const auto start = r.output.find('{');
  Sample s;
  if (start == std::string::npos) {
    std::fprintf(stderr, "iperf3 failed: %s\n", r.output.c_str());
    return s;
  }
  try {
    auto j = nlohmann::json::parse(r.output.substr(start));
    if (!udp) {
      s.bps = j.at("end").at("sum_received").at("bits_per_second").get<double>();
    } else {
      const auto& sum = j.at("end").at("sum");
      const double packets = sum.at("packets").get<double>(), lost = sum.at("lost_packets").get<double>();
      const double secs = sum.at("seconds").get<double>();
      s.pps = (packets - lost) / secs;
      s.bps = s.pps * len * 8;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3 output: %s\n", e.what());
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool listed(const std::string& list, const std::string& name) {
  if (list.empty()) return true;
  std::size_t at = 0;
  while (at <= list.size()) {
    const auto end = std::min(list.find(',', at), list.size());
    if (list.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

int runBench(int seconds, int rounds, const std::string& kindList, const std::string& modeList) {
  if (auto why = kt::NetNsUnavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  log::SetLevel(log::LogLevel::Silent);
  const auto tag = std::to_string(::getpid());
  auto client = kt::NetNs::Create("tbc" + tag), core = kt::NetNs::Create("tbm" + tag),
       server = kt::NetNs::Create("tbs" + tag);
  if (!client || !core || !server) return 2;
  bool ok = run({"ip", "link", "add", "c0", "netns", client->name(), "type", "veth", "peer", "c1", "netns",
                 core->name()}) &&
            run({"ip", "link", "add", "s0", "netns", server->name(), "type", "veth", "peer", "s1", "netns",
                 core->name()}) &&
            client->Ip({"addr", "add", "10.211.1.2/24", "dev", "c0"}).ok() &&
            client->Ip({"link", "set", "c0", "up"}).ok() && client->Ip({"link", "set", "lo", "up"}).ok() &&
            client->Ip({"route", "add", "default", "via", "10.211.1.1"}).ok() &&
            core->Ip({"addr", "add", "10.211.1.1/24", "dev", "c1"}).ok() &&
            core->Ip({"addr", "add", "10.211.2.1/24", "dev", "s1"}).ok() &&
            core->Ip({"link", "set", "c1", "up"}).ok() && core->Ip({"link", "set", "s1", "up"}).ok() &&
            core->Ip({"link", "set", "lo", "up"}).ok() &&
            core->Ip({"route", "add", "default", "via", "10.211.2.2"}).ok() &&
            run(core->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"})) &&
            server->Ip({"addr", "add", "10.211.2.2/24", "dev", "s0"}).ok() &&
            server->Ip({"addr", "add", std::string(kServer) + "/32", "dev", "lo"}).ok() &&
            server->Ip({"link", "set", "s0", "up"}).ok() && server->Ip({"link", "set", "lo", "up"}).ok() &&
            server->Ip({"route", "add", "10.211.1.0/24", "via", "10.211.2.1"}).ok();
  if (!ok) return 2;
  std::string why;
  auto iperfd = kt::Peer::Start(server->Exec({"iperf3", "-s", "-B", kServer}), &why);
  if (!iperfd || !kt::WaitPort(iperfd->pid(), kt::Proto::TCP, 5201)) {
    std::fprintf(stderr, "iperf3 -s: %s\n", why.c_str());
    return 2;
  }
  if (!core->Enter()) return 2;
  (void)io_pool().size();
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  listener_config::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet4Address = {netip::Prefix::Parse("198.18.0.1/30").value()};

  struct Kind {
    const char* key;
    const char* name;
    bool udp;
    int len;
    bool reverse;
    std::vector<double> plain;
    std::vector<std::vector<double>> by_mode;
  };
  std::vector<Kind> kinds = {{"tcp", "tcp bits/s", false, 0, false, {}, {}},
                             {"tcp-reverse", "tcp reverse bits/s", false, 0, true, {}, {}},
                             {"udp1400", "udp 1400-byte bits/s", true, 1400, false, {}, {}},
                             {"udp64", "udp 64-byte packets/s", true, 64, false, {}, {}}};
  std::erase_if(kinds, [&](const Kind& k) { return !listed(kindList, k.key); });
  // The TUN modes run in the order listed.
  std::vector<std::string> modes;
  for (std::size_t at = 0; at < modeList.size();) {
    const auto end = std::min(modeList.find(',', at), modeList.size());
    const auto m = modeList.substr(at, end - at);
    if (m == "tun" || m == "gso" || m == "gvisor" || m == "mixed" || m == "gvisor-gso") modes.push_back(m);
    at = end + 1;
  }
  if (modeList.empty()) modes = {"tun", "gso"};
  for (auto& k : kinds) k.by_mode.resize(modes.size());
  if (kinds.empty() || modes.empty()) {
    std::fprintf(stderr, "nothing to measure: kinds %s, modes %s\n", kindList.c_str(), modeList.c_str());
    return 2;
  }
  // Each sample goes to stderr as it comes, for the spread behind a median.
  // mode < 0: plain routing.
  auto measure = [&](int mode) {
    for (auto& k : kinds) {
      auto s = iperf(*client, seconds, k.udp, k.len, k.reverse);
      auto& into = mode < 0 ? k.plain : k.by_mode[static_cast<std::size_t>(mode)];
      into.push_back(k.len == 64 ? s.pps : s.bps);
      std::fprintf(stderr, "%-8s %-24s %12.4g\n", mode < 0 ? "routing" : modes[static_cast<std::size_t>(mode)].c_str(),
                   k.name, into.back());
    }
  };
  for (int r = 0; r < rounds; ++r) {
    measure(-1);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      t.GSO = modes[m] == "gso" || modes[m] == "gvisor-gso";
      t.Stack = modes[m] == "gvisor" || modes[m] == "gvisor-gso" ? constant::TUNStack::GVisor
                : modes[m] == "mixed" ? constant::TUNStack::Mixed
                                      : constant::TUNStack::System;
      auto l = tun::Listener::New(t, tunnel::Tunnel());
      if (!l) {
        std::fprintf(stderr, "tun: %s\n", l.error().text().c_str());
        return 1;
      }
      measure(static_cast<int>(m));
      (void)(*l)->Close();
    }
  }
  // Each mode against routing, and the user-space stacks against the
  // system one with the same offload ("tun" or "gso") when it ran.
  const auto sys = std::find(modes.begin(), modes.end(), "tun"), sys_gso = std::find(modes.begin(), modes.end(), "gso");
  std::printf("%-24s %12s", "", "routing");
  for (const auto& m : modes)
    std::printf(" %12s %8s%s", m.c_str(), "ratio",
                m == "gvisor" || m == "mixed" ? "  vs tun" : m == "gvisor-gso" ? "  vs gso" : "");
  std::printf("\n");
  for (const auto& k : kinds) {
    const double p = median(k.plain);
    std::printf("%-24s %12.4g", k.name, p);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      const double q = median(k.by_mode[m]);
      std::printf(" %12.4g %8.3f", q, p > 0 && q > 0 ? q / p : 0.0);
      if (modes[m] == "gvisor" || modes[m] == "mixed" || modes[m] == "gvisor-gso") {
        const auto base = modes[m] == "gvisor-gso" ? sys_gso : sys;
        const double s0 = base == modes.end() ? -1 : median(k.by_mode[static_cast<std::size_t>(base - modes.begin())]);
        std::printf(" %8.3f", s0 > 0 && q > 0 ? q / s0 : 0.0);
      }
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string kinds = argc > 3 ? argv[3] : "", modes = argc > 4 ? argv[4] : "";
  PrepareProcess();
  const int rc = runBench(seconds, rounds, kinds, modes);
  // The UDP sessions of the last run still relay on the io threads: they
  // stop and their frames go while the tunnel and the proxies they reach
  // are alive, not during the static destructors after main.
  StopPools();
  return rc;
}
