// The mixed port as a SOCKS5 server in front of the engine going DIRECT,
// against microsocks and against no proxy at all, in one run, to nginx:
//  - connections per second: SOCKS5 CONNECT (or a plain connect), a small
//    HTTP/1.0 request, the whole answer, close; from client threads;
//  - throughput: curl downloading a large file through each.
// Rounds alternate the three ways and the medians are reported with their
// ratios.
//
//   inbound_bench [rounds, default 3] [connections per rate run, default 4000] [download MiB, default 512]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "peer.h"
#include "bench/inbound/mixed_direct.h"
#include "bench/socks_client.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kalvento::bench;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int count = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 512;
  PrepareProcess();
  log::SetLevel(log::LogLevel::Error);
  if (!HavePrograms({"nginx", "microsocks", "curl"})) return 2;
  const fs::path dir = OriginRoot("inbound-bench", mib);
  const auto origin = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; keepalive_timeout 0;
  server {{ listen 127.0.0.1:{1} backlog=4096; root {0}/www; }} }}
)",
                                                   dir.string(), origin);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  const auto socks_port = kt::FreePort(kt::Proto::TCP);
  auto microsocks = kt::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  if (!nginx || !microsocks || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin) ||
      !kt::WaitPort(microsocks->pid(), kt::Proto::TCP, socks_port)) {
    std::fprintf(stderr, "peers did not start\n");
    return 1;
  }

  // Ours: the mixed port, no authentication, the engine going DIRECT.
  auto mixed = StartMixedDirect();
  if (!mixed.listener) return 1;
  const auto ours = mixed.port;

  struct Way {
    const char* name;
    std::uint16_t proxy;
    std::vector<double> rates, speeds;
  };
  std::vector<Way> ways = {{"direct", 0, {}, {}}, {"microsocks", socks_port, {}, {}}, {"ours", ours, {}, {}}};
  const int threads = 4;
  // Warm-up; the downloads also bring the file into the page cache, which
  // the first round's first download would otherwise pay for alone.
  for (auto& w : ways) {
    (void)rate(w.proxy, origin, 200, threads);
    (void)download(w.proxy, origin);
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways) {
      w.rates.push_back(rate(w.proxy, origin, count, threads));
      w.speeds.push_back(download(w.proxy, origin));
      std::printf("round %d %-10s %8.0f conn/s %8.1f MiB/s\n", r + 1, w.name, w.rates.back(),
                  w.speeds.back() / (1 << 20));
      std::fflush(stdout);
    }
  }
  const double d_rate = median(ways[0].rates), m_rate = median(ways[1].rates), o_rate = median(ways[2].rates);
  const double d_speed = median(ways[0].speeds), m_speed = median(ways[1].speeds), o_speed = median(ways[2].speeds);
  std::printf("\nmedians over %d rounds (%d connections from %d threads, %d MiB download)\n", rounds, count, threads,
              mib);
  std::printf("%-10s %10s %12s\n", "", "conn/s", "MiB/s");
  for (const auto& w : ways)
    std::printf("%-10s %10.0f %12.1f\n", w.name, median(w.rates), median(w.speeds) / (1 << 20));
  std::printf("\nours / microsocks: connections %.2fx, throughput %.2fx\n", o_rate / m_rate, o_speed / m_speed);
  std::printf("ours / direct:     connections %.2fx, throughput %.2fx\n", o_rate / d_rate, o_speed / d_speed);

  StopMixedDirect(mixed);
  microsocks->Stop();
  nginx->Stop();
  fs::remove_all(dir);
  StopPools();
  return 0;
}
