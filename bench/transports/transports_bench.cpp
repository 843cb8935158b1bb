// Throughput of Shadowsocks over WebSocket and TLS (the v2ray-plugin
// transport, multiplexed) through our client against ss-local with the
// v2ray-plugin client, both to one server side on loopback, in one run:
//
//   iperf3 -> front -> our client -----------------------> our server side -> iperf3 -s
//   iperf3 -> front -> SOCKS5 -> ss-local + v2ray-plugin -> our server side -> iperf3 -s
//
// The server side is ours, in a process of its own (this program with
// --serve): TLS, the plugin's WebSocket upgrade through the servers' HTTP
// layer, the multiplexing frames through the servers' multiplex code, and
// each sub-connection through the Shadowsocks server's stream handling,
// then DIRECT. (Debian's plugin server writes each small frame in a TLS
// record of its own and bounded one download stream for both clients.)
// The front is the same relay for both (see bench/ss). The server's
// certificate is self-signed for peer.test; both clients trust it. Both
// directions are measured; rounds interleave the two clients so that a
// noisy moment hits both alike, and the medians of the rounds count.
// The server side runs on cores of its own (bench/cores.h), apart from
// this process, ss-local and its plugin, and iperf3, so that it does not
// bound both clients alike; its CPU per GiB and share of its cores are
// printed per run, and the share of its busiest thread: the carrier's reading and writing stay
// on one io thread (its sub-connections' Shadowsocks and upstream work run
// on another), and near 100 % that thread bounds the run. Each round also
// prints the host's steal of the bench's cores, the share other processes
// took of them (on shared cores another program's work lands there) and
// their idle share, each side's busiest thread with its wait for a core, and
// sleeps a MiB; the summary, how much of the cores went elsewhere.
//
//   transports_bench [seconds per run, default 3] [rounds, default 3] [server cores, default 3] [up|down|both]
//                    [streams, default 1]
//
// "up" runs client to server only, "down" server to client (-R) only: for
// a profile of one direction, e.g. perf record -g -p <this process>.
// Parallel streams are each their own connection through the whole chain.
//
// Every run is bounded by iperf3's own -t and a kill after twice that time.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "adapter/outbound/shadowsocks.h"
#include "bench/listen.h"
#include "listener/shadowsocks/plugin_carrier_testutil.h"
#include "log/log.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "bench/cores.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/socks_client.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "peer.h"
#include "transport/socks5/socks5.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

constexpr const char* kPassword = "bench-password";
// ss-server ran aes-256-gcm through libsodium's AES-NI code but
// aes-128-gcm through a slower generic one; the same cipher is kept.
constexpr const char* kCipher = "aes-256-gcm";

// The server side, until killed: --serve <port> <certificate file> <key file>.
int serve(std::uint16_t port, const std::string& cert, const std::string& key) {
  log::SetLevel(log::LogLevel::Warning);  // a line per connection is not the subject
  RunDirectEngine();
  AllowAnySource();
  ss_listener::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Password = kPassword;
  cfg.Cipher = kCipher;
  auto ss = ss_listener::NewStreamServer(tunnel::Tunnel(), {}, cfg);
  if (!ss) {
    std::fprintf(stderr, "%s\n", ss.error().text().c_str());
    return 1;
  }
  // As PEM texts: the loader takes files from its own folders only.
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The plugin opens its multiplexing session in the WebSocket; its one
  // sub-connection holds the Shadowsocks stream.
  auto carrier = ss_listener::testing::ServePluginCarrier(*ss, port, read(cert), read(key), "/v2");
  if (!carrier) {
    std::fprintf(stderr, "%s\n", carrier.error().text().c_str());
    return 1;
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string_view(argv[1]) == "--serve")
    return serve(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int server_cores = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string direction = argc > 4 ? argv[4] : "both";
  const int streams = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  if (direction != "up" && direction != "down" && direction != "both") {
    std::fprintf(stderr, "direction is up, down or both\n");
    return 2;
  }
  std::vector<bool> reverses;
  if (direction != "down") reverses.push_back(false);
  if (direction != "up") reverses.push_back(true);
  if (const auto missing = kt::MissingProgram({"iperf3", "ss-local", "ss-v2ray-plugin", "openssl", "taskset"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // Before any thread starts: every thread and peer started from here on
  // stays off the server's cores.
  const ServerCores apart = KeepCoresApart(server_cores);
  char tmpl[] = "/tmp/transports-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string gen = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} -days 2 "
      "-subj /CN=peer.test -addext subjectAltName=DNS:peer.test >/dev/null 2>&1",
      key, cert);
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the certificate\n");
    return 1;
  }
  {
    std::ifstream f(cert);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!ca::AddCertificate(pem.str())) {
      std::fprintf(stderr, "the certificate was not taken\n");
      return 1;
    }
  }
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  if (!iperf) return 1;

  bool ok = true;
  const std::string cipher = kCipher;
  const auto plugin_port = kt::FreePort(kt::Proto::TCP);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  auto server = startOn(apart.Pin({self, "--serve", std::to_string(plugin_port), cert, key}, 0, server_cores),
                        plugin_port);
  const auto local_port = kt::FreePort(kt::Proto::TCP);
  auto local = startOn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(plugin_port), "-l",
                        std::to_string(local_port), "-b", "127.0.0.1", "-k", kPassword, "-m", cipher,
                        "--plugin", "ss-v2ray-plugin", "--plugin-opts",
                        fmt::format("tls;host=peer.test;path=/v2;cert={};loglevel=none", cert)},
                       local_port);
  if (!server || !local) return 1;

  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = plugin_port;
  o.Cipher = cipher;
  o.Password = kPassword;
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = {{"mode", structure::Value::String("websocket")},
                  {"host", structure::Value::String("peer.test")},
                  {"path", structure::Value::String("/v2")},
                  {"tls", structure::Value::Bool(true)},
                  {"mux", structure::Value::Bool(true)}};
  auto ss = outbound::NewShadowSocks(o);
  if (!ss) {
    std::fprintf(stderr, "%s\n", ss.error().text().c_str());
    return 1;
  }
  std::shared_ptr<outbound::ShadowSocks> adapter = *ss;

  auto fronts = StartFronts(adapter, local_port, iperf_port, "transports bench front");
  if (!fronts) return 1;
  const auto& ports = fronts->ports;

  // ss-local's plugin is its child: its CPU counts with the client side.
  auto pluginChild = [&]() -> pid_t {
    std::ifstream f(fmt::format("/proc/{}/task/{}/children", local->pid(), local->pid()));
    pid_t child = 0;
    f >> child;
    return child;
  };
  const pid_t local_plugin = pluginChild();
  auto loadavg = [] {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
  };
  const std::string load_before = loadavg();
  // Per run: Gbit/s, client and server side CPU s/GiB, the server side's
  // share of its cores and of its busiest thread.
  struct Figures {
    std::vector<double> rate, cpu, server_cpu, server_share, server_thread;
    std::vector<double> taken;  // the cores' share stolen or used by other processes
  };
  std::map<std::pair<int, bool>, Figures> fig;
  const char* names[] = {"ours", "ss-local+plugin"};
  // Unpinned, the server side shares the cores this bench was given (under
  // taskset, not the machine's).
  const int shared_cores = apart.pinned() ? server_cores : static_cast<int>(ownCores().size());
  // The host's steal is read over every core the bench and its server side run on.
  std::vector<int> bench_cores = ownCores();
  if (apart.pinned())
    for (int c = 0; c < server_cores; ++c) bench_cores.push_back(std::atoi(apart.Set(c, 1).c_str()));
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : reverses)
      for (int i = 0; i < 2; ++i) {
        auto local_cpu = [&] { return cpuOf(local->pid()) + (local_plugin ? cpuOf(local_plugin) : 0); };
        const double self0 = cpuOfSelf(), local0 = local_cpu(), server0 = cpuOf(server->pid());
        const auto threads0 = threadSchedNs({server->pid()});
        const std::vector<pid_t> client_pids =
            i == 0 ? std::vector<pid_t>{::getpid()}
                   : (local_plugin ? std::vector<pid_t>{local->pid(), local_plugin} : std::vector<pid_t>{local->pid()});
        const auto client_threads0 = threadSchedNs(client_pids);
        const double steal0 = stealOf(bench_cores), busy0 = busyOf(bench_cores);
        const double iperf_s0 = cpuOf(iperf->pid()), ended0 = cpuOfEndedChildren();
        auto sleeps = [&](const std::vector<pid_t>& pids) {
          std::uint64_t n = 0;
          for (pid_t p : pids) n += sleepsOf(p);
          return n;
        };
        const std::uint64_t client_sleeps0 = sleeps(client_pids), server_sleeps0 = sleepsOf(server->pid());
        const std::string load = loadavg();
        const auto start = std::chrono::steady_clock::now();
        const double bps = kalvento::bench::Iperf(ports[i], seconds, reverse, {}, streams);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bps <= 0) {
          std::fprintf(stderr, "round %d %s %s: the transfer did not complete\n", round + 1, reverse ? "-R" : "",
                       names[i]);
          ok = false;
          continue;
        }
        auto& f = fig[{i, reverse}];
        const double gib = bps * seconds / 8 / (1024.0 * 1024 * 1024);
        f.rate.push_back(bps / 1e9);
        f.cpu.push_back(((cpuOfSelf() - self0) + (i == 1 ? local_cpu() - local0 : 0.0)) / gib);
        const double server_used = cpuOf(server->pid()) - server0;
        f.server_cpu.push_back(server_used / gib);
        f.server_share.push_back(server_used / wall / shared_cores);
        // A stream's work stays on one io thread: one thread near 100 % bounds it
        // while the cores as a whole look idle.
        const SchedShares server_sched = schedSharesOf(threads0, threadSchedNs({server->pid()}), wall * 1e9);
        f.server_thread.push_back(server_sched.busiest_run);
        // Which side's thread, or the host, held a slow round back.
        const SchedShares client_sched = schedSharesOf(client_threads0, threadSchedNs(client_pids), wall * 1e9);
        const double mib = gib * 1024;
        const double client_sleeps = static_cast<double>(sleeps(client_pids) - client_sleeps0) / mib;
        const double server_sleeps = static_cast<double>(sleepsOf(server->pid()) - server_sleeps0) / mib;
        const double core_time = wall * static_cast<double>(bench_cores.size());
        const double stolen = (stealOf(bench_cores) - steal0) / core_time;
        // The cores' busy time that none of the chain's processes (this one,
        // the server side, ss-local and its plugin, both iperf3 ends) used.
        const double chain = (cpuOfSelf() - self0) + (local_cpu() - local0) + server_used +
                             (cpuOf(iperf->pid()) - iperf_s0) + (cpuOfEndedChildren() - ended0);
        const double others = std::max(0.0, busyOf(bench_cores) - busy0 - chain) / core_time;
        const double idle = std::max(0.0, 1 - (busyOf(bench_cores) - busy0) / core_time - stolen);
        f.taken.push_back(stolen + others);
        fmt::print("  round {} {:<4} {:<16} {:6.2f} Gbit/s   client {:5.2f} CPU s/GiB, busiest thread {:3.0f}% "
                   "(waiting {:2.0f}%), {:4.1f} sleeps a MiB   server side {:5.2f} CPU s/GiB, {:3.0f}% of its {} cores, busiest thread "
                   "{:3.0f}% (waiting {:2.0f}%), {:4.1f} sleeps a MiB   cores: stolen {:2.0f}%, others {:2.0f}%, idle {:2.0f}%   load {}\n",
                   round + 1, reverse ? "-R" : "", names[i], f.rate.back(), f.cpu.back(),
                   100 * client_sched.busiest_run, 100 * client_sched.busiest_wait, client_sleeps, f.server_cpu.back(),
                   100 * f.server_share.back(), shared_cores, 100 * f.server_thread.back(),
                   100 * server_sched.busiest_wait, server_sleeps, 100 * stolen, 100 * others, 100 * idle, load);
        std::fflush(stdout);
      }
  fmt::print("{} over WebSocket + TLS (v2ray-plugin, mux) to our server side, {} stream{}, {} s per run, {} rounds, "
             "medians; load {} -> {}\n",
             cipher, streams, streams > 1 ? "s" : "", seconds, rounds, load_before, loadavg());
  if (apart.pinned()) fmt::print("  server side pinned apart on cores {}\n", apart.Set(0, server_cores));
  for (bool reverse : reverses) {
    const auto& ours = fig[{0, reverse}];
    const auto& theirs = fig[{1, reverse}];
    const double a = median(ours.rate), b = median(theirs.rate);
    fmt::print("  {:<22} ours {:6.2f} Gbit/s   ss-local+plugin {:6.2f} Gbit/s   ratio {:.2f} (target >= 1.5)\n",
               reverse ? "server to client (-R)" : "client to server", a, b, b > 0 ? a / b : 0.0);
    fmt::print("  {:<22} client CPU s/GiB: ours {:.2f}, ss-local+plugin {:.2f}\n", "", median(ours.cpu),
               median(theirs.cpu));
    fmt::print("  {:<22} server side CPU s/GiB: with ours {:.2f}, with ss-local+plugin {:.2f}\n", "",
               median(ours.server_cpu), median(theirs.server_cpu));
    fmt::print("  {:<22} server side {:.0f}% / {:.0f}% of its {} cores, busiest thread {:.0f}% / {:.0f}%\n", "",
               100 * median(ours.server_share), 100 * median(theirs.server_share), shared_cores,
               100 * median(ours.server_thread), 100 * median(theirs.server_thread));
    // A round whose cores went partly elsewhere measured the machine, not the clients.
    auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    fmt::print("  {:<22} cores stolen or used by other processes: {:.0f}% / {:.0f}% (median), {:.0f}% / {:.0f}% (most)\n",
               "", 100 * median(ours.taken), 100 * median(theirs.taken), 100 * most(ours.taken), 100 * most(theirs.taken));
  }
  if (!ok) std::fprintf(stderr, "server side: %s\n", server->Output().c_str());
  fronts->Close();
  local->Stop();
  server->Stop();
  iperf->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
