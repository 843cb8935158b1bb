// Our VMess server against v2ray's, both behind the same v2ray client at
// aes-128-gcm over TLS, in one run:
//
//   iperf3 -> v2ray (dokodemo-door, vmess out) --> our server (this process, DIRECT) -> iperf3 -s
//   iperf3 -> v2ray (dokodemo-door, vmess out) --> v2ray (vmess in, freedom) ---------> iperf3 -s
//
// Each pair runs without and with the client's mux, 1 GiB up and down; the
// figures are throughput and the server's CPU seconds per GiB (this process
// holds only our server and the engine). Then the memory one idle TLS
// connection costs our server.
//
//   vmess_server_bench [bytes per run, default 1G] [idle connections, default 500]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "bench/cores.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/stats.h"
#include "common/structure/value.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "peer.h"
#include "bench/listen.h"
#include "tunnel/tunnel.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

// Both servers accept this one user id and both clients send it, so the two paths differ in the
// server and the ports alone.
constexpr const char* kId = "7b0c4a39-51e2-4c9d-8f3a-2d6e1b5c9a70";

// The scratch folder of one run and the paths of the PEM pair in it. write() returns the path of
// the new file; its stream is a temporary that closes at the end of the statement, so the text is
// on disk before a program is given the path.
struct Files {
  std::string dir;
  std::string cert, key;
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

// Reads the whole file as it stands; one that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens our listener inside this process. The entry carries the PEM texts themselves: dump()
// quotes them and turns their newlines into \n escapes, so a text of many lines fits in a one-line
// mapping. Doubled braces are fmt's escape for a single one.
std::shared_ptr<constant::InboundListener> ourServer(std::uint16_t port, const Files& f) {
  return ListenEntry(fmt::format(
      "{{type: vmess, name: vmess-in, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}], "
      "certificate: {}, private-key: {}}}",
      port, kId, nlohmann::json(slurp(f.cert)).dump(), nlohmann::json(slurp(f.key)).dump()));
}

// Runs v2ray's server as a process of its own, so main can read its CPU time by pid. It takes the
// certificate as file paths, and the port in the config's name keeps the configs of one run apart.
std::unique_ptr<kt::Peer> v2rayServer(std::uint16_t port, const Files& f) {
  const auto conf = f.write(fmt::format("server-{}.json", port), fmt::format(
      R"({{"log":{{"loglevel":"none"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},
 "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
      port, kId, f.cert, f.key));
  return startOn({"v2ray", "-config", conf}, port);
}

// Listens on local and carries what arrives there to the iperf port, by way of the vmess server on
// the server port. allowInsecure is needed because main makes a self-signed certificate.
std::unique_ptr<kt::Peer> v2rayClient(std::uint16_t local, std::uint16_t server, std::uint16_t iperf, bool mux,
                                      const Files& f) {
  const auto conf = f.write(fmt::format("client-{}.json", local), fmt::format(
      R"({{"log":{{"loglevel":"none"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],
"outbounds":[{{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},
  "users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},
  "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"serverName":"bench.test","allowInsecure":true}}}},
  "mux":{{"enabled":{}}}}}]}})",
      local, iperf, server, kId, mux ? "true" : "false"));
  return startOn({"v2ray", "-config", conf}, local);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket the other end has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string bytes = argc > 1 ? argv[1] : "1G";
  // atoi gives 0 for text that is no number; raising it to 1 keeps the division per connection
  // below defined.
  const int idle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  if (const auto missing = kt::MissingProgram({"iperf3", "v2ray", "openssl"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // mkdtemp writes the final name over the X's, so the template must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/vmess-bench-XXXXXX";
  Files f{::mkdtemp(tmpl), "", ""};
  f.cert = f.dir + "/cert.pem";
  f.key = f.dir + "/key.pem";
  if (std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} "
                              "-out {} -days 2 -subj /CN=bench.test -addext subjectAltName=DNS:bench.test 2>/dev/null",
                              f.key, f.cert)
                      .c_str()) != 0)
    return 1;
  log::SetLevel(log::LogLevel::Warning);
  // One direct outbound serves under both names, with no rules loaded, and the tunnel is running
  // before the first listener opens.
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  const auto ours_port = kt::FreePort(kt::Proto::TCP);
  auto ours = ourServer(ours_port, f);
  const auto theirs_port = kt::FreePort(kt::Proto::TCP);
  auto theirs = v2rayServer(theirs_port, f);
  if (!iperf || !ours || !theirs) return 1;
  const double gib = ParseBytes(bytes) / (1024.0 * 1024 * 1024);
  bool ok = true;
  // The mux setting is fixed in a client's config, so each setting gets a new pair of clients
  // while the servers stay up.
  for (bool mux : {false, true}) {
    const auto to_ours = kt::FreePort(kt::Proto::TCP);
    auto client_ours = v2rayClient(to_ours, ours_port, iperf_port, mux, f);
    const auto to_theirs = kt::FreePort(kt::Proto::TCP);
    auto client_theirs = v2rayClient(to_theirs, theirs_port, iperf_port, mux, f);
    if (!client_ours || !client_theirs) return 1;
    fmt::print("mux {}:\n", mux ? "on" : "off");
    for (bool reverse : {false, true}) {
      // Index 0 is our server, index 1 is v2ray's.
      double secs[2], cpu[2];
      for (int i = 0; i < 2; ++i) {
        // CPU time is a running total, so the cost of a transfer is the difference of two readings
        // around it. Ours is read from this process, v2ray's from its pid; the clients and iperf3
        // are separate processes.
        const double cpu0 = i == 0 ? cpuOfSelf() : cpuOf(theirs->pid());
        secs[i] = IperfSeconds(i == 0 ? to_ours : to_theirs, bytes, reverse);
        cpu[i] = (i == 0 ? cpuOfSelf() : cpuOf(theirs->pid())) - cpu0;
      }
      // A failed transfer shows a rate of 0 and the remaining runs go on, but the exit code
      // becomes 1.
      if (secs[0] <= 0 || secs[1] <= 0) ok = false;
      // With 1 GiB moved in 2 s this gives 1 * 8 / 2 = 4.00.
      const double rate_ours = secs[0] > 0 ? gib * 8 / secs[0] : 0, rate_theirs = secs[1] > 0 ? gib * 8 / secs[1] : 0;
      fmt::print("  {:<8} ours {:6.2f} Gbit/s  v2ray {:6.2f} Gbit/s  ratio {:.2f} (>= 1.5)   server CPU s/GiB ours {:.2f} "
                 "v2ray {:.2f} ratio {:.2f} (<= 0.7)\n",
                 reverse ? "download" : "upload", rate_ours, rate_theirs, rate_theirs > 0 ? rate_ours / rate_theirs : 0.0,
                 cpu[0] / gib, cpu[1] / gib, cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0);
    }
    client_ours->Stop();
    client_theirs->Stop();
  }

  // Idle TLS connections: each through its handshake and then quiet, held
  // by a Python client outside this process.
  {
    // Taken after the transfers, so memory they left resident is part of the baseline and not
    // charged to the idle connections.
    const long before = residentKiB();
    std::string why;
    // The list keeps every socket referenced, as Python would close a dropped one. wrap_socket
    // finishes the handshake before it returns, so "ready" means all are up; flush is needed
    // because output to a pipe is buffered. The sleep holds them open while the memory is read.
    auto holder = kt::Peer::Start(
        {"/usr/bin/python3", "-c",
         fmt::format("import socket, ssl, time\n"
                     "ctx = ssl._create_unverified_context()\n"
                     "held = [ctx.wrap_socket(socket.create_connection(('127.0.0.1', {})), server_hostname='bench.test')"
                     " for _ in range({})]\n"
                     "print('ready', len(held), flush=True)\n"
                     "time.sleep(60)\n",
                     ours_port, idle)},
        &why);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holder && holder->Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long after = residentKiB();
    // For example, 40000 KiB growing to 65000 KiB over 500 connections is 50.0 KiB each.
    fmt::print("idle TLS connections: {}, our server's RSS {} KiB -> {} KiB, {:.1f} KiB per connection\n", idle, before,
               after, double(after - before) / idle);
    if (holder) holder->Stop();
  }
  (void)ours->Close();
  theirs->Stop();
  iperf->Stop();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
  // The folder holds the private key as well as the configs.
  std::system(fmt::format("rm -rf {}", f.dir).c_str());
  return ok ? 0 : 1;
}
