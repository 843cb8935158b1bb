// Throughput and client CPU of Shadowsocks over our KCP tunnel client
// against kcptun-client, both to one kcptun-server in front of ss-server,
// same crypt and FEC, in one run:
//
//   iperf3 -> front -> our ss + kcptun plugin -----------> [loss] -> kcptun-server -> ss-server -> iperf3 -s
//   iperf3 -> front -> SOCKS5 -> ss-local -> kcptun-client -> [loss] -> kcptun-server -> ss-server -> iperf3 -s
//
// At 0 and 2 % loss (a relay that drops datagrams both ways); rounds
// interleave the two clients and the best round counts. Then the memory
// of our "kcp-tun" server per KCP session: kcptun-client opens one
// session per connection (--conn), each held open.
//
//   kcp_bench [seconds per run, default 3] [rounds, default 2]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/outbound/shadowsocks.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/stats.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "peer.h"
#include "testing/udp_impair.h"
#include "transport/internal/io.h"
#include "transport/kcptun/kcptun.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

// Our server's memory per session: n sessions from kcptun-client, one
// open stream each.
int memoryPerSession(int n) {
  const auto udp_port = kt::FreePort(kt::Proto::UDP);
  // Only the key is set, and the client command below passes no --crypt, so both ends run on their
  // defaults here, unlike main's runs with aes. A cipher set on one end has to be set on the other
  // too, or no session comes up.
  transport::kcptun::Config cfg;
  cfg.Key = "bench-key";
  auto server = transport::kcptun::Server::NewServer(cfg);
  auto sock = net::ListenUdp(io_pool().next(), {boost::asio::ip::make_address("127.0.0.1"), udp_port});
  if (!sock) return 1;
  std::shared_ptr<net::UdpConn> pc = *sock;
  // Atomic because the handler counts on the socket's executor while this thread polls the value.
  std::atomic<int> streams{0};
  spawn(pc->executor(), [server, pc, &streams]() -> Task<void> {
    transport::kcptun::Handler hold = [&streams](net::ConnPtr c) -> Task<void> {
      streams.fetch_add(1);
      std::vector<std::uint8_t> b(4096);
      for (;;) {
        auto r = co_await c->Read(b);
        if (r.err) break;
      }
      (void)c->Close();
    };
    (void)co_await server->Serve(pc, std::move(hold));
  }, "bench serve");
  const auto local = kt::FreePort(kt::Proto::TCP);
  // The session count equals the number of connections made below, so each connection ends up on a
  // session of its own.
  auto client = startOn({"kcptun-client", "-r", fmt::format("127.0.0.1:{}", udp_port), "-l",
                         fmt::format("127.0.0.1:{}", local), "--key", "bench-key", "--conn", std::to_string(n),
                         "--quiet"},
                        local);
  if (!client) return 1;
  // Read once the server and client are up, so their fixed cost falls out of the difference.
  // kcptun-client is a separate process, and its memory is not part of the figure.
  const double before = static_cast<double>(residentKiB());
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    (void)!::write(fd, "x", 1);
    // Kept open until after the second reading, since closing one would end its stream and release
    // what is being measured.
    fds.push_back(fd);
  }
  // Waits at most 200 x 50 ms = 10 s for the handlers to start, and less once all n have. The half
  // second after it lets the memory settle before the reading.
  for (int i = 0; i < 200 && streams.load() < n; ++i) ::usleep(50000);
  ::usleep(500000);
  const double after = static_cast<double>(residentKiB());
  // Divides by the streams that really opened, not by n, and prints 0.0 when there were none. With
  // 100 streams, a rise from 20000 to 26000 KiB gives 60.0 KiB each.
  fmt::print("memory: {} KCP sessions (one stream each) in our server: {:.1f} KiB each (RSS {:.0f} -> {:.0f} KiB)\n",
             streams.load(), streams.load() ? (after - before) / streams.load() : 0.0, before, after);
  for (int fd : fds) ::close(fd);
  client->Stop();
  (void)pc->Close();
  // The figure is printed even when some streams are missing, but the bench then counts as failed.
  return streams.load() == n ? 0 : 1;
}

}  // namespace

// Exits with 2 when a program is missing and 1 when something fails to start, a direction has no
// successful run or the memory part falls short. The targets printed beside the ratios do not
// affect the exit code.
int main(int argc, char** argv) {
  // A write to a connection the peer has closed then returns an error instead of killing the
  // bench.
  std::signal(SIGPIPE, SIG_IGN);
  // atoi gives 0 for text that is not a number, which the lower bound turns into 1.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  if (const auto missing = kt::MissingProgram({"iperf3", "ss-server", "ss-local", "kcptun-client", "kcptun-server"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  if (!iperf) return 1;
  const std::string cipher = "aes-128-gcm";
  const auto ss_port = kt::FreePort(kt::Proto::TCP);
  auto ss = startOn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "bench-password", "-m", cipher},
                    ss_port);
  const auto kcp_port = kt::FreePort(kt::Proto::UDP);
  // Key and crypt must match kcptun-client's flags and PluginOpts below. No shard counts are
  // passed, so the kcptun programs keep their default of 10 data and 3 parity shards, which the
  // printed heading states as fixed text.
  auto kserver = startOn({"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcp_port), "-t",
                           fmt::format("127.0.0.1:{}", ss_port), "--key", "bench-key", "--crypt", "aes", "--quiet"},
                          kcp_port, kt::Proto::UDP);
  if (!ss || !kserver) return 1;

  bool ok = true;
  // A fraction, not a percentage: 0.02 is printed as 2 %.
  for (double loss : {0.0, 0.02}) {
    // One relay per client: a relay serves the first address that sends to it.
    std::unique_ptr<kalvento::testing::UdpImpairRelay> relays[2];
    // Without loss the pointers stay null and both clients go straight to kcp_port. With loss both
    // relays get the same settings, so neither client has the easier path.
    if (loss > 0)
      for (auto& r : relays)
        r = std::make_unique<kalvento::testing::UdpImpairRelay>(kcp_port, kalvento::testing::Impairment{.loss = loss},
                                                                kalvento::testing::Impairment{.loss = loss}, 9);
    const std::uint16_t ours_to = relays[0] ? relays[0]->port() : kcp_port;
    const std::uint16_t to = relays[1] ? relays[1]->port() : kcp_port;
    const auto kc_port = kt::FreePort(kt::Proto::TCP);
    // Started anew for each loss value, because its remote port is the relay's and changes with
    // it.
    auto kclient = startOn({"kcptun-client", "-r", fmt::format("127.0.0.1:{}", to), "-l",
                            fmt::format("127.0.0.1:{}", kc_port), "--key", "bench-key", "--crypt", "aes", "--quiet"},
                           kc_port);
    const auto local_port = kt::FreePort(kt::Proto::TCP);
    // Its server port is kcptun-client's TCP listener, which stands in for ss-server and carries
    // the stream through the tunnel.
    auto local = startOn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kc_port), "-l",
                          std::to_string(local_port), "-b", "127.0.0.1", "-k", "bench-password", "-m", cipher},
                         local_port);
    if (!kclient || !local) return 1;
    outbound::ShadowSocksOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = ours_to;
    o.Cipher = cipher;
    o.Password = "bench-password";
    o.Plugin = "kcptun";
    o.PluginOpts = {{"key", structure::Value::String("bench-key")}, {"crypt", structure::Value::String("aes")}};
    auto made = outbound::NewShadowSocks(o);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      return 1;
    }
    std::shared_ptr<outbound::ShadowSocks> adapter = *made;
    auto fronts = StartFronts(adapter, local_port, iperf_port, "kcp bench front");
    if (!fronts) return 1;
    // best is the highest rate of a single round, while bytes and client_cpu add up over all
    // rounds, so the CPU figure is an average.
    struct Figures {
      double best = 0, bytes = 0, client_cpu = 0;
    };
    // Keyed by client (0 ours, 1 ss-local with kcptun-client) and direction, the same index as
    // fronts->ports.
    std::map<std::pair<int, bool>, Figures> fig;
    for (int round = 0; round < rounds; ++round)
      for (bool reverse : {false, true})
        for (int i = 0; i < 2; ++i) {
          // The counters are cumulative, so each run is charged with the difference from these
          // readings.
          const double self0 = cpuOfSelf(), local0 = cpuOf(local->pid()), kc0 = cpuOf(kclient->pid());
          const double bps = kalvento::bench::Iperf(fronts->ports[i], seconds, reverse);
          auto& f = fig[{i, reverse}];
          f.best = std::max(f.best, bps);
          // Bits per second times seconds over 8: 800 Mbit/s for 3 s adds 300 MB. A failed run
          // returns -1 and is clamped, so it adds nothing.
          f.bytes += std::max(bps, 0.0) * seconds / 8;
          // This process's CPU is counted for both clients. For ours it is the whole figure; for
          // the other, the CPU of its two programs comes on top.
          f.client_cpu += (cpuOfSelf() - self0) +
                          (i == 1 ? (cpuOf(local->pid()) - local0) + (cpuOf(kclient->pid()) - kc0) : 0.0);
        }
    fmt::print("loss {:.0f} %, crypt aes, FEC 10/3:\n", loss * 100);
    for (bool reverse : {false, true}) {
      // Both references stay valid because inserting into a std::map does not move its other
      // elements.
      const auto& ours = fig[{0, reverse}];
      const auto& theirs = fig[{1, reverse}];
      // best starts at 0 and a failed run cannot raise it, so this catches a direction in which no
      // round succeeded.
      if (ours.best <= 0 || theirs.best <= 0) ok = false;
      // CPU seconds per GiB moved: 6 s over 3 GiB gives 2.00. Without any bytes it is 0, which
      // also keeps the ratio below from dividing by zero.
      auto per_gib = [](const Figures& f) { return f.bytes > 0 ? f.client_cpu / (f.bytes / (1 << 30)) : 0.0; };
      fmt::print("  {:<22} ours {:7.1f} Mbit/s  kcptun-client {:7.1f} Mbit/s  ratio {:.2f} (target >= 1.5)\n",
                 reverse ? "server to client (-R)" : "client to server", ours.best / 1e6, theirs.best / 1e6,
                 theirs.best > 0 ? ours.best / theirs.best : 0.0);
      fmt::print("  {:<22} client CPU s/GiB: ours {:.2f}, ss-local + kcptun-client {:.2f}; ratio {:.2f} (target <= 0.7)\n",
                 "", per_gib(ours), per_gib(theirs), per_gib(theirs) > 0 ? per_gib(ours) / per_gib(theirs) : 0.0);
    }
    // The fronts close before the adapter their connections go through, and the outside programs
    // stop last.
    fronts->Close();
    (void)adapter->Close();
    local->Stop();
    kclient->Stop();
  }
  kserver->Stop();
  ss->Stop();
  iperf->Stop();
  // Independent of the runs above: it starts a server and a kcptun-client of its own, so the
  // others can be stopped first.
  if (memoryPerSession(100) != 0) ok = false;
  return ok ? 0 : 1;
}
