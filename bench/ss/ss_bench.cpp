// Throughput of our Shadowsocks client against ss-local (shadowsocks-libev)
// at the same cipher, both to one ss-server on loopback, in one run:
//
//   iperf3 -> front -> our client ----------> ss-server -> iperf3 -s
//   iperf3 -> front -> SOCKS5 -> ss-local --> ss-server -> iperf3 -s
//
// The front is the same relay for both: it accepts iperf3's connection and
// opens the proxied one, through our adapter or through a SOCKS5 CONNECT
// to ss-local (after which it splices plain sockets). Each cipher is
// measured in both directions; rounds interleave the two clients so that
// a noisy moment hits both alike, and the best of the rounds counts.
//
//   ss_bench [seconds per run, default 3] [rounds, default 3]
//
// Every run is bounded by iperf3's own -t and a kill after twice that time.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "adapter/outbound/shadowsocks.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "peer.h"
#include "transport/socks5/socks5.h"

using namespace drovane;
using namespace kalvento::bench;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (const auto missing = kt::MissingProgram({"iperf3", "ss-server", "ss-local"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  if (!iperf) return 1;

  bool ok = true;
  for (const std::string cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    const auto ss_port = kt::FreePort(kt::Proto::TCP);
    auto server = startOn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "bench-password",
                           "-m", cipher},
                          ss_port);
    const auto local_port = kt::FreePort(kt::Proto::TCP);
    auto local = startOn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l",
                          std::to_string(local_port), "-b", "127.0.0.1", "-k", "bench-password", "-m", cipher},
                         local_port);
    if (!server || !local) return 1;

    outbound::ShadowSocksOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = ss_port;
    o.Cipher = cipher;
    o.Password = "bench-password";
    auto ss = outbound::NewShadowSocks(o);
    if (!ss) {
      std::fprintf(stderr, "%s\n", ss.error().text().c_str());
      return 1;
    }
    std::shared_ptr<outbound::ShadowSocks> adapter = *ss;

    auto fronts = StartFronts(adapter, local_port, iperf_port, "ss bench front");
    if (!fronts) return 1;
    const auto& ports = fronts->ports;

    // Per client and direction: the best rate, and over all runs the CPU
    // seconds per GB of the client side (our process; ss-local plus the
    // front for theirs) and ss-server's busy share of the wall time.
    struct Figures {
      double best = 0, bytes = 0, client_cpu = 0, server_cpu = 0, wall = 0;
    };
    std::map<std::pair<int, bool>, Figures> fig;
    for (int round = 0; round < rounds; ++round)
      for (bool reverse : {false, true})
        for (int i = 0; i < 2; ++i) {
          const double self0 = cpuOfSelf(), local0 = cpuOf(local->pid()), server0 = cpuOf(server->pid());
          const double bps = kalvento::bench::Iperf(ports[i], seconds, reverse);
          auto& f = fig[{i, reverse}];
          f.best = std::max(f.best, bps);
          f.bytes += std::max(bps, 0.0) * seconds / 8;
          f.client_cpu += (cpuOfSelf() - self0) + (i == 1 ? cpuOf(local->pid()) - local0 : 0.0);
          f.server_cpu += cpuOf(server->pid()) - server0;
          f.wall += seconds;
        }
    fmt::print("{}:\n", cipher);
    for (bool reverse : {false, true}) {
      const auto& ours = fig[{0, reverse}];
      const auto& theirs = fig[{1, reverse}];
      if (ours.best <= 0 || theirs.best <= 0) ok = false;
      fmt::print("  {:<22} ours {:6.2f} Gbit/s   ss-local {:6.2f} Gbit/s   ratio {:.2f} (target >= 1.5)\n",
                 reverse ? "server to client (-R)" : "client to server", ours.best / 1e9, theirs.best / 1e9,
                 theirs.best > 0 ? ours.best / theirs.best : 0.0);
      auto per_gb = [](const Figures& f) { return f.bytes > 0 ? f.client_cpu / (f.bytes / 1e9) : 0.0; };
      fmt::print("  {:<22} client CPU s/GB: ours {:.2f}, ss-local {:.2f}; ss-server busy {:.0f}% / {:.0f}%\n", "",
                 per_gb(ours), per_gb(theirs), 100 * ours.server_cpu / ours.wall,
                 100 * theirs.server_cpu / theirs.wall);
    }
    fronts->Close();
    local->Stop();
    server->Stop();
  }
  iperf->Stop();
  return ok ? 0 : 1;
}
