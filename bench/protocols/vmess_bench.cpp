// Download throughput of our VMess client against v2ray's own client (a
// SOCKS inbound in front of its VMess outbound) at the same cipher, both
// to one v2ray VMess server on loopback, in one run:
//
//   iperf3 -R <- front <- our client -----------------> v2ray server <- iperf3 -s
//   iperf3 -R <- front <- SOCKS5 <- v2ray client <----> v2ray server <- iperf3 -s
//
// The front is the same relay for both (bench/front.h). Each run moves a
// fixed byte count from iperf3's server to its client; rounds interleave
// the two clients so that a noisy moment hits both alike, and the median
// of the rounds counts. CPU seconds per GiB are the client side's: our
// process for ours, our process (the front) plus v2ray's client for theirs.
// The server runs on cores of its own (taskset, and GOMAXPROCS to match),
// apart from this process, the v2ray client and iperf3, so that it does not
// bound both ways alike; its share of those cores in each run is printed to
// show that it is not the limit.
//
//   protocols_bench [rounds, default 3] [bytes per run, default 1G] [server cores, default 2]
//                   [cipher: aes-128-gcm, chacha20-poly1305 or all (default)]
//                   [ways: ours, v2ray or both (default)]
//
// One cipher and one way run alone, e.g. to profile our client's side:
//   perf record -g -- protocols_bench 1 4G 2 aes-128-gcm ours

#include <algorithm>
#include <chrono>
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/outbound/vmess.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/stats.h"
#include "peer.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

constexpr const char* kBenchUser = "6b1f7c52-3d4e-4a8b-9c0d-1e2f3a4b5c6d";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string bytes = argc > 2 ? argv[2] : "1G";
  const double gib = ParseBytes(bytes) / (1024.0 * 1024 * 1024);
  const int server_cores = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const std::string only_cipher = argc > 4 ? argv[4] : "all";
  const std::string ways = argc > 5 ? argv[5] : "both";
  if (ways != "ours" && ways != "v2ray" && ways != "both") {
    std::fprintf(stderr, "ways: ours, v2ray or both\n");
    return 2;
  }
  if (const auto missing = kt::MissingProgram({"iperf3", "v2ray", "taskset", "env"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // The last server_cores cores are the server's; this process and every
  // other peer it starts (iperf3, the v2ray clients) run on the rest.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const ServerCores apart = KeepCoresApart(server_cores);
  const bool pin = apart.pinned();
  const std::string server_set = pin ? apart.Set() : std::string();
  char tmpl[] = "/tmp/vmess-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  if (!iperf) return 1;
  const auto server_port = kt::FreePort(kt::Proto::TCP);
  {
    std::ofstream(dir + "/server.json") << fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",
"settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
        server_port, kBenchUser);
  }
  const auto server_argv = apart.Pin({"v2ray", "-config", dir + "/server.json"}, 0, server_cores, true);
  auto server = startOn(server_argv, server_port);
  if (!server) return 1;

  bool ok = true;
  for (const std::string cipher : {"aes-128-gcm", "chacha20-poly1305"}) {
    if (only_cipher != "all" && only_cipher != cipher) continue;
    const auto local_port = kt::FreePort(kt::Proto::TCP);
    const std::string client_cfg = dir + "/client-" + cipher + ".json";
    std::ofstream(client_cfg) << fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks",
"settings":{{"udp":false}}}}],"outbounds":[{{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1",
"port":{},"users":[{{"id":"{}","alterId":0,"security":"{}"}}]}}]}}}}]}})",
        local_port, server_port, kBenchUser, cipher);
    auto local = startOn({"v2ray", "-config", client_cfg}, local_port);
    if (!local) return 1;

    outbound::VmessOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = server_port;
    o.UUID = kBenchUser;
    o.Cipher = cipher;
    auto vm = outbound::NewVmess(o);
    if (!vm) {
      std::fprintf(stderr, "%s\n", vm.error().text().c_str());
      return 1;
    }
    std::shared_ptr<outbound::Vmess> adapter = *vm;
    auto fronts = StartFronts(adapter, local_port, iperf_port, "vmess bench front");
    if (!fronts) return 1;

    // MiB/s, client CPU s/GiB, server CPU s/GiB, server's share of its cores
    std::map<int, std::vector<double>> rate, cpu, server_cpu, server_load;
    for (int round = 0; round < rounds; ++round)
      for (int i = 0; i < 2; ++i) {
        if ((i == 0 && ways == "v2ray") || (i == 1 && ways == "ours")) continue;
        const double self0 = cpuOfSelf(), local0 = cpuOf(local->pid()), server0 = cpuOf(server->pid());
        const auto start = std::chrono::steady_clock::now();
        const double s = IperfSeconds(fronts->ports[i], bytes, true);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s <= 0) {
          ok = false;
          continue;
        }
        rate[i].push_back(gib * 1024 / s);
        cpu[i].push_back(((cpuOfSelf() - self0) + (i == 1 ? cpuOf(local->pid()) - local0 : 0.0)) / gib);
        const double server_s = cpuOf(server->pid()) - server0;
        server_cpu[i].push_back(server_s / gib);
        server_load[i].push_back(server_s / wall / (pin ? server_cores : cores));
        fmt::print("  round {} {:<13} {:7.1f} MiB/s   server {:3.0f}% of its {} cores\n", round + 1,
                   i == 0 ? "ours" : "v2ray client", rate[i].back(), 100 * server_load[i].back(),
                   pin ? server_cores : cores);
        std::fflush(stdout);
      }
    const double ours = median(rate[0]), theirs = median(rate[1]);
    fmt::print("{} ({} per run, {} rounds, medians):\n", cipher, bytes, rounds);
    fmt::print("  download  ours {:7.1f} MiB/s   v2ray client {:7.1f} MiB/s   ratio {:.2f} (target >= 1.5)\n", ours,
               theirs, theirs > 0 ? ours / theirs : 0.0);
    fmt::print("  client CPU s/GiB: ours {:.2f}, v2ray client {:.2f}; v2ray server s/GiB {:.2f} / {:.2f}\n",
               median(cpu[0]), median(cpu[1]), median(server_cpu[0]), median(server_cpu[1]));
    fmt::print("  v2ray server's share of its {} cores{}: {:.0f}% / {:.0f}%\n", pin ? server_cores : cores,
               pin ? fmt::format(" ({}, pinned apart)", server_set) : std::string(), 100 * median(server_load[0]),
               100 * median(server_load[1]));
    fronts->Close();
    local->Stop();
  }
  server->Stop();
  iperf->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
