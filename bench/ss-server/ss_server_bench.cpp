// Our Shadowsocks server against ss-server (shadowsocks-libev), both behind
// the same client at the same cipher, in one run:
//
//   iperf3 -> ss-tunnel --> our server (this process, DIRECT) -> iperf3 -s
//   iperf3 -> ss-tunnel --> ss-server ------------------------> iperf3 -s
//
// ss-tunnel is shadowsocks-libev's client with a fixed destination, so
// iperf3 needs no SOCKS front. This process holds only our server and the
// engine, so its CPU time is the server's. Each cipher runs with 1 and 8
// streams, both directions; rounds interleave the servers and the best
// rate counts. Each of the 8 streams has an ss-tunnel and an iperf3 server
// of its own: one ss-tunnel is one thread doing the same cipher work as a
// server, so 8 streams through one would bound both servers alike. Then
// our 2022 method against our AEAD one, through our own
// client (in this process, so only the rates compare), and the memory one
// idle connection costs our server.
//
//   ss_server_bench [seconds per run, default 3] [rounds, default 2] [idle connections, default 1000]
//
// SS_BENCH_CASE="<cipher> <upload|download> <streams>" runs that one case
// of the first part alone (for a profiler on this process);
// SS_BENCH_IO_THREADS=N gives this process N io threads in place of one per
// core (what spreading the streams over threads costs).
//
// Every iperf3 run is bounded by its own -t and a kill after twice that time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sched.h>

#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/shadowsocks.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/stats.h"
#include "common/structure/value.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "log/log.h"
#include "common/async/io_pool.h"
#include "peer.h"
#include "bench/listen.h"
#include "tunnel/tunnel.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

constexpr const char* kPassword = "bench-password";

std::shared_ptr<constant::InboundListener> ourServer(std::uint16_t port, const std::string& cipher,
                                                     const std::string& password) {
  return ListenEntry(fmt::format(
      "{{type: shadowsocks, name: ss-in, listen: 127.0.0.1, port: {}, password: '{}', cipher: {}, udp: false}}", port,
      password, cipher));
}

std::unique_ptr<kt::Peer> tunnelTo(std::uint16_t server_port, std::uint16_t local_port, std::uint16_t iperf_port,
                                   const std::string& cipher) {
  return startOn({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-l", std::to_string(local_port),
                  "-b", "127.0.0.1", "-k", kPassword, "-m", cipher, "-L", fmt::format("127.0.0.1:{}", iperf_port)},
                 local_port);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  if (const auto missing = kt::MissingProgram({"iperf3", "ss-server", "ss-tunnel"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  if (const char* t = std::getenv("SS_BENCH_IO_THREADS")) {
    // The pool takes its size from the affinity when first used.
    cpu_set_t all, few;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&few);
    for (int i = 0; i < std::atoi(t); ++i) CPU_SET(i, &few);
    sched_setaffinity(0, sizeof few, &few);
    (void)io_pool().size();
    sched_setaffinity(0, sizeof all, &all);
  }
  log::SetLevel(log::LogLevel::Warning);  // a line per connection would weigh on the figures
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  constexpr int kStreams = 8;
  std::vector<std::uint16_t> iperf_ports;
  std::vector<std::unique_ptr<kt::Peer>> iperfs;
  for (int i = 0; i < kStreams; ++i) {
    iperf_ports.push_back(kt::FreePort(kt::Proto::TCP));
    iperfs.push_back(
        startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_ports.back())}, iperf_ports.back()));
    if (!iperfs.back()) return 1;
  }
  const auto iperf_port = iperf_ports[0];

  // One case only: cipher, direction, streams.
  std::string only_cipher;
  bool only_reverse = false;
  int only_streams = 0;
  if (const char* c = std::getenv("SS_BENCH_CASE")) {
    char name[64] = {}, dir[16] = {};
    if (std::sscanf(c, "%63s %15s %d", name, dir, &only_streams) != 3) {
      std::fprintf(stderr, "SS_BENCH_CASE: want \"<cipher> <upload|download> <streams>\"\n");
      return 2;
    }
    only_cipher = name;
    only_reverse = std::string(dir) == "download";
  }

  bool ok = true;
  for (const std::string cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    if (!only_cipher.empty() && cipher != only_cipher) continue;
    const auto ours_port = kt::FreePort(kt::Proto::TCP);
    auto ours = ourServer(ours_port, cipher, kPassword);
    const auto theirs_port = kt::FreePort(kt::Proto::TCP);
    auto theirs = startOn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(theirs_port), "-k", kPassword, "-m",
                           cipher},
                          theirs_port);
    if (!ours || !theirs) return 1;
    // Stream i: its own tunnel to each server, to its own iperf3 server.
    std::vector<std::uint16_t> to_ours, to_theirs;
    std::vector<std::unique_ptr<kt::Peer>> tunnels;
    for (int i = 0; i < kStreams; ++i) {
      to_ours.push_back(kt::FreePort(kt::Proto::TCP));
      tunnels.push_back(tunnelTo(ours_port, to_ours.back(), iperf_ports[i], cipher));
      to_theirs.push_back(kt::FreePort(kt::Proto::TCP));
      tunnels.push_back(tunnelTo(theirs_port, to_theirs.back(), iperf_ports[i], cipher));
      if (!tunnels.end()[-1] || !tunnels.end()[-2]) return 1;
    }

    struct Figures {
      double best = 0, bytes = 0, cpu = 0;
    };
    std::map<std::tuple<int, bool, int>, Figures> fig;  // server, reverse, streams
    for (int round = 0; round < rounds; ++round)
      for (int streams : {1, 8})
        for (bool reverse : {false, true})
          for (int i = 0; i < 2; ++i) {
            if (only_streams && (streams != only_streams || reverse != only_reverse)) continue;
            const double cpu0 = i == 0 ? cpuOfSelf() : cpuOf(theirs->pid());
            const auto& to = i == 0 ? to_ours : to_theirs;
            const double bps = streams == 1 ? Iperf(to[0], seconds, reverse)
                                            : IperfEach({to.begin(), to.begin() + streams}, seconds, reverse);
            auto& f = fig[{i, reverse, streams}];
            f.best = std::max(f.best, bps);
            f.bytes += std::max(bps, 0.0) * seconds / 8;
            f.cpu += (i == 0 ? cpuOfSelf() : cpuOf(theirs->pid())) - cpu0;
          }
    fmt::print("{}:\n", cipher);
    for (int streams : {1, 8})
      for (bool reverse : {false, true}) {
        if (only_streams && (streams != only_streams || reverse != only_reverse)) continue;
        const auto& o = fig[{0, reverse, streams}];
        const auto& t = fig[{1, reverse, streams}];
        if (o.best <= 0 || t.best <= 0) ok = false;
        auto per_gib = [](const Figures& f) { return f.bytes > 0 ? f.cpu / (f.bytes / (1024.0 * 1024 * 1024)) : 0.0; };
        fmt::print("  {} stream{} {:<10} ours {:6.2f} Gbit/s  ss-server {:6.2f} Gbit/s  ratio {:.2f} (>= 1.3)   "
                   "server CPU s/GiB ours {:.2f} ss-server {:.2f} ratio {:.2f} (<= 0.8)\n",
                   streams, streams > 1 ? "s" : " ", reverse ? "download" : "upload", o.best / 1e9, t.best / 1e9,
                   t.best > 0 ? o.best / t.best : 0.0, per_gib(o), per_gib(t),
                   per_gib(t) > 0 ? per_gib(o) / per_gib(t) : 0.0);
      }
    for (auto& t : tunnels) t->Stop();
    theirs->Stop();
    (void)ours->Close();
  }

  if (only_streams) {
    for (auto& p : iperfs) p->Stop();
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    return ok ? 0 : 1;
  }

  // The 2022 method against the AEAD one, both through our client.
  {
    struct Method {
      std::string cipher, password;
    };
    const Method methods[] = {{"aes-128-gcm", kPassword}, {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}};
    std::map<std::pair<int, bool>, double> best;
    std::vector<std::shared_ptr<constant::InboundListener>> servers;
    std::vector<Fronts> fronts;
    for (const auto& m : methods) {
      const auto port = kt::FreePort(kt::Proto::TCP);
      auto s = ourServer(port, m.cipher, m.password);
      outbound::ShadowSocksOption o;
      o.Name = "bench";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Cipher = m.cipher;
      o.Password = m.password;
      auto client = outbound::NewShadowSocks(o);
      if (!s || !client) return 1;
      auto f = StartFronts(std::shared_ptr<outbound::ShadowSocks>(*client), 1, iperf_port, "ss server bench front");
      if (!f) return 1;
      servers.push_back(s);
      fronts.push_back(*f);
    }
    for (int round = 0; round < rounds; ++round)
      for (bool reverse : {false, true})
        for (int i = 0; i < 2; ++i)
          best[{i, reverse}] = std::max(best[{i, reverse}], Iperf(fronts[i].ports[0], seconds, reverse));
    fmt::print("our client, our server:\n");
    for (bool reverse : {false, true})
      fmt::print("  {:<10} aes-128-gcm {:6.2f} Gbit/s  2022-blake3-aes-128-gcm {:6.2f} Gbit/s  ratio {:.2f} (>= 1.0)\n",
                 reverse ? "download" : "upload", best[{0, reverse}] / 1e9, best[{1, reverse}] / 1e9,
                 best[{0, reverse}] > 0 ? best[{1, reverse}] / best[{0, reverse}] : 0.0);
    for (auto& f : fronts) f.Close();
    for (auto& s : servers) (void)s->Close();
  }

  // Idle connections: ss-tunnel opens one to our server per accepted client
  // and sends the request; the destination is a socket that never accepts,
  // whose kernel backlog completes our server's dials.
  {
    const auto port = kt::FreePort(kt::Proto::TCP);
    auto server = ourServer(port, "aes-128-gcm", kPassword);
    auto sink = net::ListenTcp(io_pool().next(), kalvento::bench::loopback(0));
    const auto sink_port = sink ? (*sink)->Addr()->AddrPort()->Port() : 0;
    const auto local = kt::FreePort(kt::Proto::TCP);
    auto client = tunnelTo(port, local, sink_port, "aes-128-gcm");
    if (!server || !sink || !client) return 1;
    const long before = residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < idle; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(local);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      // ss-tunnel sends the request with the first bytes.
      (void)::write(fd, "x", 1);
      fds.push_back(fd);
    }
    // Settle: every request read and dialed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = residentKiB();
    fmt::print("idle connections: {} held, our server's RSS {} KiB -> {} KiB, {:.1f} KiB per connection\n", fds.size(),
               before, after, fds.empty() ? 0.0 : double(after - before) / fds.size());
    for (int fd : fds) ::close(fd);
    client->Stop();
    (void)server->Close();
    (void)(*sink)->Close();
  }
  for (auto& p : iperfs) p->Stop();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
  return ok ? 0 : 1;
}
