// Throughput of Shadowsocks over WebSocket and TLS (the v2ray-plugin
// transport, multiplexed) through our client against ss-local with the
// v2ray-plugin client, both to one v2ray-plugin server in front of one
// ss-server on loopback, in one run:
//
//   iperf3 -> front -> our client -----------------------> v2ray-plugin -s -> ss-server -> iperf3 -s
//   iperf3 -> front -> SOCKS5 -> ss-local + v2ray-plugin -> v2ray-plugin -s -> ss-server -> iperf3 -s
//
// The front is the same relay for both (see bench/ss). The server's
// certificate is self-signed for peer.test; both clients trust it. Both
// directions are measured; rounds interleave the two clients so that a
// noisy moment hits both alike, and the medians of the rounds count.
// The server side runs on cores of its own (bench/cores.h): ss-server on
// one, the v2ray-plugin server on the others (GOMAXPROCS to match), apart
// from this process, ss-local and its plugin, and iperf3, so that it does
// not bound both clients alike; its share of its cores is printed per run.
//
//   transports_bench [seconds per run, default 3] [rounds, default 3] [server cores, default 3] [up|down|both]
//                    [streams, default 1]
//
// "up" runs client to server only, "down" server to client (-R) only: for
// a profile of one direction, e.g. perf record -g -p <this process>.
// One stream downloads no faster than the server side sends on one
// connection: the plugin server writes each small frame in a TLS record of
// its own, and ss-server's data then waits in front of it. Parallel
// streams (each its own connection through the whole chain) show
// what the clients take when the server side has room.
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

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // One core for ss-server (single-threaded), the rest for the plugin.
  const int server_cores = argc > 3 ? std::max(2, std::atoi(argv[3])) : 3;
  const std::string direction = argc > 4 ? argv[4] : "both";
  const int streams = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  if (direction != "up" && direction != "down" && direction != "both") {
    std::fprintf(stderr, "direction is up, down or both\n");
    return 2;
  }
  std::vector<bool> reverses;
  if (direction != "down") reverses.push_back(false);
  if (direction != "up") reverses.push_back(true);
  if (const auto missing = kt::MissingProgram({"iperf3", "ss-server", "ss-local", "ss-v2ray-plugin", "openssl", "taskset", "env"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // Before any thread starts: every thread and peer started from here on
  // stays off the server's cores.
  const ServerCores apart = KeepCoresApart(server_cores);
  const int plugin_cores = apart.pinned() ? server_cores - 1 : apart.count();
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
  // ss-server runs aes-256-gcm through libsodium's AES-NI code but
  // aes-128-gcm through a slower generic one, which alone filled its core.
  const std::string cipher = "aes-256-gcm";
  const auto ss_port = kt::FreePort(kt::Proto::TCP);
  auto server = startOn(apart.Pin({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                   "bench-password", "-m", cipher},
                                  0, 1),
                        ss_port);
  const auto plugin_port = kt::FreePort(kt::Proto::TCP);
  auto plugin = startOn(apart.Pin({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                                   std::to_string(plugin_port), "-remoteAddr", "127.0.0.1", "-remotePort",
                                   std::to_string(ss_port), "-path", "/v2", "-tls", "-host", "peer.test", "-cert", cert,
                                   "-key", key, "-loglevel", "none"},
                                  1, plugin_cores, true),
                        plugin_port);
  const auto local_port = kt::FreePort(kt::Proto::TCP);
  auto local = startOn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(plugin_port), "-l",
                        std::to_string(local_port), "-b", "127.0.0.1", "-k", "bench-password", "-m", cipher,
                        "--plugin", "ss-v2ray-plugin", "--plugin-opts",
                        fmt::format("tls;host=peer.test;path=/v2;cert={};loglevel=none", cert)},
                       local_port);
  if (!server || !plugin || !local) return 1;

  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = plugin_port;
  o.Cipher = cipher;
  o.Password = "bench-password";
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
  // Per run: Gbit/s, client CPU s/GB, ss-server's share of its core, the
  // plugin server's share of its cores.
  struct Figures {
    std::vector<double> rate, cpu, ss_share, plugin_share;
  };
  std::map<std::pair<int, bool>, Figures> fig;
  const char* names[] = {"ours", "ss-local+plugin"};
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : reverses)
      for (int i = 0; i < 2; ++i) {
        auto local_cpu = [&] { return cpuOf(local->pid()) + (local_plugin ? cpuOf(local_plugin) : 0); };
        const double self0 = cpuOfSelf(), local0 = local_cpu(), ss0 = cpuOf(server->pid()),
                     plugin0 = cpuOf(plugin->pid());
        const auto start = std::chrono::steady_clock::now();
        const double bps = kalvento::bench::Iperf(ports[i], seconds, reverse, {}, streams);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bps <= 0) {
          ok = false;
          continue;
        }
        auto& f = fig[{i, reverse}];
        const double gb = bps * seconds / 8 / 1e9;
        f.rate.push_back(bps / 1e9);
        f.cpu.push_back(((cpuOfSelf() - self0) + (i == 1 ? local_cpu() - local0 : 0.0)) / gb);
        f.ss_share.push_back((cpuOf(server->pid()) - ss0) / wall / (apart.pinned() ? 1 : apart.count()));
        f.plugin_share.push_back((cpuOf(plugin->pid()) - plugin0) / wall / plugin_cores);
        fmt::print("  round {} {:<4} {:<16} {:6.2f} Gbit/s   client {:5.2f} s/GB   ss-server {:3.0f}%, plugin server "
                   "{:3.0f}% of its {} cores\n",
                   round + 1, reverse ? "-R" : "", names[i], f.rate.back(), f.cpu.back(), 100 * f.ss_share.back(),
                   100 * f.plugin_share.back(), plugin_cores);
        std::fflush(stdout);
      }
  fmt::print("{} over WebSocket + TLS (v2ray-plugin, mux), {} stream{}, {} s per run, {} rounds, medians; load {} -> {}\n",
             cipher, streams, streams > 1 ? "s" : "", seconds, rounds, load_before, loadavg());
  if (apart.pinned())
    fmt::print("  server side pinned apart: ss-server on core {}, v2ray-plugin server on {} (GOMAXPROCS={})\n",
               apart.Set(0, 1), apart.Set(1, plugin_cores), plugin_cores);
  for (bool reverse : reverses) {
    const auto& ours = fig[{0, reverse}];
    const auto& theirs = fig[{1, reverse}];
    const double a = median(ours.rate), b = median(theirs.rate);
    fmt::print("  {:<22} ours {:6.2f} Gbit/s   ss-local+plugin {:6.2f} Gbit/s   ratio {:.2f} (target >= 1.5)\n",
               reverse ? "server to client (-R)" : "client to server", a, b, b > 0 ? a / b : 0.0);
    fmt::print("  {:<22} client CPU s/GB: ours {:.2f}, ss-local+plugin {:.2f}\n", "", median(ours.cpu),
               median(theirs.cpu));
    fmt::print("  {:<22} server side: ss-server {:.0f}% / {:.0f}% of its core, plugin server {:.0f}% / {:.0f}% of its "
               "{} cores\n",
               "", 100 * median(ours.ss_share), 100 * median(theirs.ss_share), 100 * median(ours.plugin_share),
               100 * median(theirs.plugin_share), plugin_cores);
  }
  fronts->Close();
  local->Stop();
  plugin->Stop();
  server->Stop();
  iperf->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
