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
// directions are measured; rounds interleave the two clients and the best
// of the rounds counts.
//
//   transports_bench [seconds per run, default 3] [rounds, default 3]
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

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "adapter/outbound/shadowsocks.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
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
  for (const char* p : {"iperf3", "ss-server", "ss-local", "ss-v2ray-plugin", "openssl"})
    if (!kt::HaveProgram(p)) {
      std::fprintf(stderr, "%s is not installed\n", p);
      return 2;
    }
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
  const std::string cipher = "aes-128-gcm";
  const auto ss_port = kt::FreePort(kt::Proto::TCP);
  auto server = startOn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "bench-password", "-m",
                         cipher},
                        ss_port);
  const auto plugin_port = kt::FreePort(kt::Proto::TCP);
  auto plugin = startOn({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                         std::to_string(plugin_port), "-remoteAddr", "127.0.0.1", "-remotePort", std::to_string(ss_port),
                         "-path", "/v2", "-tls", "-host", "peer.test", "-cert", cert, "-key", key, "-loglevel", "none"},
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
  struct Figures {
    double best = 0, bytes = 0, client_cpu = 0, server_cpu = 0, wall = 0;
  };
  std::map<std::pair<int, bool>, Figures> fig;
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : {false, true})
      for (int i = 0; i < 2; ++i) {
        const double self0 = cpuOfSelf(), local0 = cpuOf(local->pid()) + (local_plugin ? cpuOf(local_plugin) : 0),
                     server0 = cpuOf(server->pid()) + cpuOf(plugin->pid());
        const double bps = kalvento::bench::Iperf(ports[i], seconds, reverse);
        auto& f = fig[{i, reverse}];
        f.best = std::max(f.best, bps);
        f.bytes += std::max(bps, 0.0) * seconds / 8;
        const double local1 = cpuOf(local->pid()) + (local_plugin ? cpuOf(local_plugin) : 0);
        f.client_cpu += (cpuOfSelf() - self0) + (i == 1 ? local1 - local0 : 0.0);
        f.server_cpu += cpuOf(server->pid()) + cpuOf(plugin->pid()) - server0;
        f.wall += seconds;
      }
  fmt::print("{} over WebSocket + TLS (v2ray-plugin, mux):\n", cipher);
  for (bool reverse : {false, true}) {
    const auto& ours = fig[{0, reverse}];
    const auto& theirs = fig[{1, reverse}];
    if (ours.best <= 0 || theirs.best <= 0) ok = false;
    fmt::print("  {:<22} ours {:6.2f} Gbit/s   ss-local+plugin {:6.2f} Gbit/s   ratio {:.2f} (target >= 1.5)\n",
               reverse ? "server to client (-R)" : "client to server", ours.best / 1e9, theirs.best / 1e9,
               theirs.best > 0 ? ours.best / theirs.best : 0.0);
    auto per_gb = [](const Figures& f) { return f.bytes > 0 ? f.client_cpu / (f.bytes / 1e9) : 0.0; };
    fmt::print("  {:<22} client CPU s/GB: ours {:.2f}, ss-local+plugin {:.2f}; server side busy {:.0f}% / {:.0f}%\n",
               "", per_gb(ours), per_gb(theirs), 100 * ours.server_cpu / ours.wall,
               100 * theirs.server_cpu / theirs.wall);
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
