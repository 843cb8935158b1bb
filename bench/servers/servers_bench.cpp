// Our VMess, VLESS and Trojan servers against the peers' own, each pair
// behind the same peer client over TLS, in one run:
//
//   iperf3 -> v2ray (dokodemo-door, vmess or vless out) --> our server (this process, DIRECT) -> iperf3 -s
//   iperf3 -> v2ray (dokodemo-door, vmess or vless out) --> v2ray (vmess or vless in, freedom) -> iperf3 -s
//   iperf3 -> trojan (forward) --> our Trojan server ------------------------------------------> iperf3 -s
//   iperf3 -> trojan (forward) --> trojan (server) --------------------------------------------> iperf3 -s
//
// VMess (aes-128-gcm) and VLESS run without and with the client's mux. Each
// pair moves a fixed byte count up and down; rounds alternate which server
// goes first and the medians count. The figures are throughput and the
// server's CPU seconds per GiB (this process holds only our servers and the
// engine), and for each process of the chain (the peer client, the server,
// iperf3's server) the cores it ran and waited runnable for, and its
// busiest thread's share of the run: which side sets the pace. Our servers
// and the peer servers share the same cores, the last few of this
// process's; the clients and iperf3 run on the others, or the clients
// alone, with iperf3 on the server cores, for the clients' own ceiling.
// Beside the servers' cost, the peer client's (its kernel part apart): a
// client bound to its core moves only as fast as the server lets it
// spend less a GiB.
//
// Then REALITY: handshakes per second against our plain TLS server's, both
// driven by our own client (this program again, in a child process on the
// client cores, with the same browser hello), and the memory one idle
// connection costs our server under REALITY and under TLS.
//
//   servers_bench [bytes per run, default 1G] [rounds, default 3] [idle connections, default 500]
//                 [server cores, default 2] [sections, default vmess,vless,trojan,reality; vmess:off,
//                 vless:on and the like run one of a protocol's two mux settings]
//                 [directions, default upload,download] [iperf3's cores: clients (default) or servers]
//
// The child modes (run by the bench itself):
//   servers_bench --handshakes tls|reality PORT SECONDS PARALLEL   prints "handshakes N failed M"
//   servers_bench --hold tls|reality PORT COUNT                      prints "ready N", then waits
//   servers_bench --idle tls|reality DIR COUNT (a fresh heap for the figure; DIR holds the pair)
//                                                                   prints "idle N held, K KiB each"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "bench/cores.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/listen.h"
#include "bench/stats.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/utils/base64.h"
#include "component/tls/reality.h"
#include "context/context.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "peer.h"
#include "transport/vmess/tls.h"
#include "tunnel/tunnel.h"

using namespace drovane;
using namespace kalvento::bench;

namespace {

constexpr const char* kId = "7b0c4a39-51e2-4c9d-8f3a-2d6e1b5c9a70";
constexpr const char* kPassword = "trojan-bench-password";
// An X25519 pair (the private key is the bytes 1 to 32), unpadded URL-safe Base64.
constexpr const char* kRealityKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr const char* kRealityPublicKey = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
constexpr const char* kName = "bench.test";

struct Files {
  std::string dir;
  std::string cert, key;
  // A file of its own for each call, named name-N.
  std::string write(const std::string& name, const std::string& text) const {
    static int written = 0;
    const auto path = fmt::format("{}/{}-{}.json", dir, name, ++written);
    std::ofstream(path) << text;
    return path;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where each side runs: this process (our servers) and the peer servers on
// the server cores, every client and iperf3 on the rest.
struct Cores {
  std::string servers, clients;  // taskset lists; empty: not pinned
  int server_count = 0;
  bool iperf_with_servers = false;  // iperf3 on the server cores: the clients' cores hold the clients alone
  std::vector<std::string> client(std::vector<std::string> argv) const {
    if (clients.empty()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", clients});
    return argv;
  }
  std::vector<std::string> iperf(std::vector<std::string> argv) const {
    return iperf_with_servers ? server(std::move(argv), false) : client(std::move(argv));
  }
  std::vector<std::string> server(std::vector<std::string> argv, bool go) const {
    if (servers.empty()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", servers});
    if (go) argv.insert(argv.begin(), {"env", "GOMAXPROCS=" + std::to_string(server_count)});
    return argv;
  }
};

// Moves this process onto its last n cores before any thread starts. The
// clients and iperf3 need two cores beside them, the clients alone one.
Cores PinServers(int n, bool iperf_with_servers) {
  Cores c;
  c.iperf_with_servers = iperf_with_servers;
  const std::vector<int> cpus = kalvento::bench::ownCores();
  if (static_cast<int>(cpus.size()) < n + (iperf_with_servers ? 1 : 2)) {
    std::fprintf(stderr, "%zu cores: servers and clients are not pinned apart\n", cpus.size());
    return c;
  }
  cpu_set_t servers;
  CPU_ZERO(&servers);
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    auto& list = i + n >= cpus.size() ? c.servers : c.clients;
    list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (i + n >= cpus.size()) CPU_SET(cpus[i], &servers);
  }
  if (::sched_setaffinity(0, sizeof servers, &servers) != 0) {
    std::fprintf(stderr, "could not pin the servers\n");
    c.servers.clear();
    c.clients.clear();
    return c;
  }
  c.server_count = n;
  return c;
}

std::string tlsEntry(const Files& f) {
  return fmt::format(", certificate: {}, private-key: {}", nlohmann::json(slurp(f.cert)).dump(),
                     nlohmann::json(slurp(f.key)).dump());
}

std::shared_ptr<constant::InboundListener> ourVmess(std::uint16_t port, const Files& f) {
  return ListenEntry(fmt::format("{{type: vmess, name: vmess-in, listen: 127.0.0.1, port: {}, users: [{{username: u, "
                                 "uuid: {}}}]{}}}",
                                 port, kId, tlsEntry(f)));
}

std::shared_ptr<constant::InboundListener> ourVless(std::uint16_t port, const std::string& security) {
  return ListenEntry(fmt::format(
      "{{type: vless, name: vless-in, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}]{}}}", port, kId,
      security));
}

std::string realityEntry(std::uint16_t dest) {
  return fmt::format(", reality-config: {{dest: '127.0.0.1:{}', private-key: {}, short-id: [''], server-names: [{}]}}",
                     dest, kRealityKey, kName);
}

std::shared_ptr<constant::InboundListener> ourTrojan(std::uint16_t port, const Files& f) {
  return ListenEntry(fmt::format(
      "{{type: trojan, name: trojan-in, listen: 127.0.0.1, port: {}, users: [{{username: u, password: {}}}]{}}}", port,
      kPassword, tlsEntry(f)));
}

std::unique_ptr<kt::Peer> v2rayServer(const std::string& protocol, std::uint16_t port, const Files& f,
                                      const Cores& cores) {
  const std::string settings = protocol == "vmess"
                                   ? fmt::format(R"({{"clients":[{{"id":"{}","alterId":0}}]}})", kId)
                                   : fmt::format(R"({{"clients":[{{"id":"{}"}}],"decryption":"none"}})", kId);
  const auto conf = f.write("server", fmt::format(
      R"({{"log":{{"loglevel":"none"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"{}","settings":{},
 "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
      port, protocol, settings, f.cert, f.key));
  return startOn(cores.server({"v2ray", "-config", conf}, true), port);
}

std::unique_ptr<kt::Peer> v2rayClient(const std::string& protocol, std::uint16_t local, std::uint16_t server,
                                      std::uint16_t iperf, bool mux, const Files& f, const Cores& cores) {
  const std::string user = protocol == "vmess"
                               ? fmt::format(R"({{"id":"{}","alterId":0,"security":"aes-128-gcm"}})", kId)
                               : fmt::format(R"({{"id":"{}","encryption":"none"}})", kId);
  const auto conf = f.write("client", fmt::format(
      R"({{"log":{{"loglevel":"none"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],
"outbounds":[{{"protocol":"{}","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{}]}}]}},
  "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"serverName":"{}","allowInsecure":true}}}},
  "mux":{{"enabled":{}}}}}]}})",
      local, iperf, protocol, server, user, kName, mux ? "true" : "false"));
  return startOn(cores.client({"v2ray", "-config", conf}), local);
}

std::unique_ptr<kt::Peer> trojanServer(std::uint16_t port, std::uint16_t fallback, const Files& f, const Cores& cores) {
  const auto conf = f.write("trojan-server", fmt::format(
      R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1","remote_port":{},
"password":["{}"],"log_level":3,"ssl":{{"cert":"{}","key":"{}"}}}})",
      port, fallback, kPassword, f.cert, f.key));
  return startOn(cores.server({"trojan", "-c", conf}, false), port);
}

std::unique_ptr<kt::Peer> trojanClient(std::uint16_t local, std::uint16_t server, std::uint16_t iperf, const Files& f,
                                       const Cores& cores) {
  const auto conf = f.write("trojan-client", fmt::format(
      R"({{"run_type":"forward","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1","remote_port":{},
"target_addr":"127.0.0.1","target_port":{},"password":["{}"],"log_level":3,
"ssl":{{"verify":false,"verify_hostname":false,"sni":"{}"}}}})",
      local, server, iperf, kPassword, kName));
  return startOn(cores.client({"trojan", "-c", conf}), local);
}

// What each process of a run's chain did: the peer client, the server
// (ours or the peer's) and iperf3's server.
enum Side { kClient, kServer, kIperf, kSides };
constexpr const char* kSideNames[kSides] = {"client", "server", "iperf3 -s"};

// One pair's figures over the rounds, per direction and server (0 ours, 1 the peer's).
struct Samples {
  std::map<std::pair<bool, int>, std::vector<double>> rate, cpu_per_gib, client_cpu_per_gib, client_kernel_per_gib;
  // Per direction, server and side, each run's threads: running and
  // waiting for a core in cores' worth, and the busiest thread's shares of
  // the run's wall time. Which side sets the pace shows here: a busiest
  // thread near 100 % with no one waiting for a core bounds the chain.
  std::map<std::tuple<bool, int, int>, std::vector<SchedShares>> sched;
};

// Runs the pair's rounds: to_ours and to_theirs are the clients' local
// ports, clients their processes (ours first); peer the peer server's
// process, iperf iperf3's server.
Samples runPair(int rounds, const std::string& bytes, std::uint16_t to_ours, std::uint16_t to_theirs, pid_t peer,
                std::array<pid_t, 2> clients, pid_t iperf, const Cores& cores, const std::vector<bool>& directions,
                bool& ok) {
  const double gib = ParseBytes(bytes) / (1024.0 * 1024 * 1024);
  Samples s;
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : directions)
      for (int k = 0; k < 2; ++k) {
        const int i = (round % 2 == 0) ? k : 1 - k;  // who goes first alternates
        const pid_t sides[kSides] = {clients[static_cast<std::size_t>(i)], i == 0 ? ::getpid() : peer, iperf};
        auto cpu = [&] { return i == 0 ? cpuOfSelf() : cpuOf(peer); };
        const double cpu0 = cpu(), client0 = cpuOf(sides[kClient]),
                     client_kernel0 = cpuOf(sides[kClient], true);
        std::map<long, std::pair<double, double>> threads0[kSides];
        for (int side = 0; side < kSides; ++side) threads0[side] = threadSchedNs({sides[side]});
        const auto wall0 = std::chrono::steady_clock::now();
        std::vector<std::string> argv = {"timeout", "-s", "KILL", "300", "iperf3", "-c", "127.0.0.1", "-p",
                                         std::to_string(i == 0 ? to_ours : to_theirs), "-n", bytes, "-J"};
        if (reverse) argv.push_back("-R");
        const double secs = IperfReceived(cores.iperf(argv), i == 0 ? to_ours : to_theirs, "seconds");
        const double used = cpu() - cpu0, client_used = cpuOf(sides[kClient]) - client0,
                     client_kernel = cpuOf(sides[kClient], true) - client_kernel0;
        const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
        if (secs <= 0) {
          ok = false;
          continue;
        }
        s.rate[{reverse, i}].push_back(gib * 8 / secs);
        s.cpu_per_gib[{reverse, i}].push_back(used / gib);
        s.client_cpu_per_gib[{reverse, i}].push_back(client_used / gib);
        s.client_kernel_per_gib[{reverse, i}].push_back(client_kernel / gib);
        for (int side = 0; side < kSides; ++side)
          s.sched[{reverse, i, side}].push_back(schedSharesOf(threads0[side], threadSchedNs({sides[side]}), wall));
      }
  return s;
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt::format("{:.2f}-{:.2f}", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

// Medians of each figure of a side's runs.
std::string schedLine(const std::vector<SchedShares>& v) {
  auto of = [&](double SchedShares::*f) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*f);
    return median(x);
  };
  return fmt::format("{:.2f} cores (waiting {:.2f}), busiest thread {:.0f} % (waiting {:.0f} %)", of(&SchedShares::run),
                     of(&SchedShares::wait), 100 * of(&SchedShares::busiest_run), 100 * of(&SchedShares::busiest_wait));
}

void printPair(const std::string& title, const std::string& peer_name, const Samples& s) {
  // The machine is shared: its load goes beside the figures.
  fmt::print("{} (load {}):\n", title, loadAverage());
  for (bool reverse : {false, true}) {
    if (!s.rate.count({reverse, 0}) && !s.rate.count({reverse, 1})) continue;
    const auto& ro = s.rate.count({reverse, 0}) ? s.rate.at({reverse, 0}) : std::vector<double>{};
    const auto& rt = s.rate.count({reverse, 1}) ? s.rate.at({reverse, 1}) : std::vector<double>{};
    const auto& co = s.cpu_per_gib.count({reverse, 0}) ? s.cpu_per_gib.at({reverse, 0}) : std::vector<double>{};
    const auto& ct = s.cpu_per_gib.count({reverse, 1}) ? s.cpu_per_gib.at({reverse, 1}) : std::vector<double>{};
    const double o = median(ro), t = median(rt), oc = median(co), tc = median(ct);
    fmt::print("  {:<8} ours {:5.2f} Gbit/s ({})  {} {:5.2f} Gbit/s ({})  ratio {:.2f} (>= 1.5)   "
               "server CPU s/GiB ours {:.2f} ({})  {} {:.2f} ({})  ratio {:.2f} (<= 0.7)\n",
               reverse ? "download" : "upload", o, spread(ro), peer_name, t, spread(rt), t > 0 ? o / t : 0.0, oc,
               spread(co), peer_name, tc, spread(ct), tc > 0 ? oc / tc : 0.0);
    // The peer client's own cost a GiB: what the server makes it spend.
    auto client_cpu = [&](const auto& of, int i) {
      const auto it = of.find({reverse, i});
      return it == of.end() ? std::pair{0.0, std::string("-")} : std::pair{median(it->second), spread(it->second)};
    };
    const auto [cco, ccos] = client_cpu(s.client_cpu_per_gib, 0);
    const auto [cct, ccts] = client_cpu(s.client_cpu_per_gib, 1);
    const auto [cko, ckos] = client_cpu(s.client_kernel_per_gib, 0);
    const auto [ckt, ckts] = client_cpu(s.client_kernel_per_gib, 1);
    fmt::print("           client CPU s/GiB to ours {:.2f} ({}, kernel {:.2f})  to {} {:.2f} ({}, kernel {:.2f})\n", cco,
               ccos, cko, peer_name, cct, ccts, ckt);
    for (int i = 0; i < 2; ++i)
      for (int side = 0; side < kSides; ++side)
        if (const auto it = s.sched.find({reverse, i, side}); it != s.sched.end())
          fmt::print("           {:<6} {:<9} {}\n", side == 0 ? (i == 0 ? "ours" : peer_name.c_str()) : "",
                     kSideNames[side], schedLine(it->second));
  }
  std::fflush(stdout);
}

// --- The child side: our own client ---------------------------------------------

transport::vmess::TLSConfig clientTls(bool reality) {
  transport::vmess::TLSConfig c;
  c.Host = kName;
  c.SkipCertVerify = true;
  c.ClientFingerprint = "chrome";
  if (reality) {
    auto r = std::make_shared<tls::RealityConfig>();
    auto key = utils::Base64Decode(kRealityPublicKey, utils::kBase64RawUrl);
    if (key && key->size() == r->PublicKey.size()) std::copy(key->begin(), key->end(), r->PublicKey.begin());
    c.Reality = std::move(r);
  }
  return c;
}

Task<Result<net::ConnPtr>> handshake(Executor ex, std::uint16_t port, const transport::vmess::TLSConfig& cfg) {
  const auto to = kalvento::bench::loopback(port);
  auto raw = co_await net::DialTcp(ex, to);
  if (!raw) co_return Fail(raw.error());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10), ex);
  net::ConnPtr conn = std::move(*raw);
  auto op = transport::vmess::StreamTLSConn(ctx, std::move(conn), cfg);
  auto secured = co_await std::move(op);
  ctx->Cancel();
  co_return secured;
}

// Handshakes back to back on parallel loops for a while; each connection is
// closed once its handshake is done.
int childHandshakes(bool reality, std::uint16_t port, int seconds, int parallel) {
  const auto cfg = clientTls(reality);
  std::atomic<long> done{0}, failed{0};
  std::latch ended(parallel);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < parallel; ++i) {
    const auto ex = io_pool().next();
    spawn(ex, [&, ex]() -> Task<void> {
      while (std::chrono::steady_clock::now() < until) {
        auto op = handshake(ex, port, cfg);
        auto c = co_await std::move(op);
        if (c) {
          ++done;
          (void)(*c)->Close();
        } else if (++failed == 1) {
          std::fprintf(stderr, "handshake: %s\n", c.error().text().c_str());
        }
      }
      ended.count_down();
    }, "bench handshakes");
  }
  ended.wait();
  std::printf("handshakes %ld failed %ld\n", done.load(), failed.load());
  return 0;
}

// Opens count connections through their handshakes and keeps them until killed.
int childHold(bool reality, std::uint16_t port, int count) {
  const auto cfg = clientTls(reality);
  std::vector<net::ConnPtr> held;
  const auto ex = io_pool().next();
  const long failed = WaitFor(ex, [&]() -> Task<long> {
    long bad = 0;
    for (int i = 0; i < count; ++i) {
      auto op = handshake(ex, port, cfg);
      auto c = co_await std::move(op);
      if (c) held.push_back(std::move(*c));
      else ++bad;
    }
    co_return bad;
  });
  std::printf("ready %zu failed %ld\n", held.size(), failed);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

std::string self() {
  char path[4096];
  const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "servers_bench";
}

// Our server's RSS growth per connection a holder keeps idle after its
// handshake; -1 when none was held.
double idleKiB(bool reality, std::uint16_t port, int count, std::size_t& held) {
  const long before = residentKiB();
  std::string why;
  auto holder =
      kt::Peer::Start({self(), "--hold", reality ? "reality" : "tls", std::to_string(port), std::to_string(count)}, &why);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (holder && holder->Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held = 0;
  if (holder) {
    const auto out = holder->Output();
    std::sscanf(out.c_str() + std::min(out.find("ready"), out.size()), "ready %zu", &held);
  }
  // The server side ends each handshake after the client's last flight.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = residentKiB();
  if (holder) holder->Stop();
  return held > 0 ? double(after - before) / static_cast<double>(held) : -1;
}

// One server in this fresh process: memory freed by earlier figures would
// otherwise be reused and hide the cost. One connection first, so that
// what the first one sets up once does not count.
int childIdle(bool reality, const std::string& dir, int count) {
  Files f{dir, dir + "/cert.pem", dir + "/key.pem"};
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::OnRunning();
  const auto port = kt::FreeTcpUdpPort();
  auto server = ourVless(port, reality ? realityEntry(kt::FreeTcpUdpPort()) : tlsEntry(f));
  if (!server) return 1;
  std::size_t held = 0;
  (void)idleKiB(reality, port, 1, held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double kib = idleKiB(reality, port, count, held);
  std::printf("idle %zu held, %.1f KiB each\n", held, kib);
  (void)server->Close();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
  return kib < 0 ? 1 : 0;
}

int child(int argc, char** argv) {
  const std::string mode = argv[1];
  const bool reality = std::string(argv[2]) == "reality";
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  if (mode == "--handshakes" && argc == 6) return childHandshakes(reality, port, std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "--hold" && argc == 5) return childHold(reality, port, std::atoi(argv[4]));
  if (mode == "--idle" && argc == 5) return childIdle(reality, argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "bad child arguments\n");
  return 2;
}

// Handshakes per second our client gets from port, or -1.
double handshakeRate(bool reality, std::uint16_t port, int seconds, int parallel, const Cores& cores) {
  auto r = kt::Run(cores.client({self(), "--handshakes", reality ? "reality" : "tls", std::to_string(port),
                                 std::to_string(seconds), std::to_string(parallel)}));
  long done = 0, failed = 0;
  const auto at = r.output.find("handshakes ");
  if (!r.ok() || at == std::string::npos ||
      std::sscanf(r.output.c_str() + at, "handshakes %ld failed %ld", &done, &failed) != 2) {
    std::fprintf(stderr, "handshake client: %s\n", r.output.c_str());
    return -1;
  }
  if (failed > 0) std::fprintf(stderr, "%s: %ld handshakes failed\n", reality ? "reality" : "tls", failed);
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Warning);  // a line per connection would weigh on the figures
  if (argc > 1 && std::string(argv[1]).starts_with("--")) return child(argc, argv);
  const std::string bytes = argc > 1 ? argv[1] : "1G";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 500;
  const int server_cores = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  const std::string sections = argc > 5 ? argv[5] : "vmess,vless,trojan,reality";
  auto section = [&](const std::string& name) { return ("," + sections + ",").find("," + name + ",") != std::string::npos; };
  const std::string dirs = argc > 6 ? argv[6] : "upload,download";
  std::vector<bool> directions;
  for (const auto& [name, reverse] : {std::pair{"upload", false}, std::pair{"download", true}})
    if (("," + dirs + ",").find(std::string(",") + name + ",") != std::string::npos) directions.push_back(reverse);
  if (const auto missing = kt::MissingProgram({"iperf3", "v2ray", "trojan", "openssl", "taskset", "env", "timeout"});
      !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  // Before any thread: the engine's threads follow this process's cores.
  const Cores cores = PinServers(server_cores, argc > 7 && std::string(argv[7]) == "servers");
  fmt::print("server cores {}, client cores {}, iperf3 on the {} cores\n", cores.servers.empty() ? "all" : cores.servers,
             cores.clients.empty() ? "all" : cores.clients, cores.iperf_with_servers ? "server" : "client");
  char tmpl[] = "/tmp/servers-bench-XXXXXX";
  Files f{::mkdtemp(tmpl), "", ""};
  f.cert = f.dir + "/cert.pem";
  f.key = f.dir + "/key.pem";
  if (std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} "
                              "-out {} -days 2 -subj /CN={} -addext subjectAltName=DNS:{} 2>/dev/null",
                              f.key, f.cert, kName, kName)
                      .c_str()) != 0)
    return 1;
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  const auto iperf_port = kt::FreeTcpUdpPort();
  auto iperf = startOn(cores.iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}), iperf_port);
  if (!iperf) return 1;
  bool ok = true;

  // VMess and VLESS behind v2ray's client.
  for (const std::string protocol : {"vmess", "vless"}) {
    // "vmess" runs mux off and on, "vmess:off" or "vmess:on" one of them.
    std::vector<bool> muxes;
    for (bool mux : {false, true})
      if (section(protocol) || section(protocol + (mux ? ":on" : ":off"))) muxes.push_back(mux);
    if (muxes.empty()) continue;
    const auto ours_port = kt::FreeTcpUdpPort();
    auto ours = protocol == "vmess" ? ourVmess(ours_port, f) : ourVless(ours_port, tlsEntry(f));
    const auto theirs_port = kt::FreeTcpUdpPort();
    auto theirs = v2rayServer(protocol, theirs_port, f, cores);
    if (!ours || !theirs) return 1;
    for (bool mux : muxes) {
      const auto to_ours = kt::FreeTcpUdpPort();
      auto client_ours = v2rayClient(protocol, to_ours, ours_port, iperf_port, mux, f, cores);
      const auto to_theirs = kt::FreeTcpUdpPort();
      auto client_theirs = v2rayClient(protocol, to_theirs, theirs_port, iperf_port, mux, f, cores);
      if (!client_ours || !client_theirs) return 1;
      const auto s = runPair(rounds, bytes, to_ours, to_theirs, theirs->pid(), {client_ours->pid(), client_theirs->pid()},
                             iperf->pid(), cores, directions, ok);
      printPair(fmt::format("{} over TLS, v2ray client, mux {}", protocol, mux ? "on" : "off"), "v2ray", s);
      client_ours->Stop();
      client_theirs->Stop();
    }
    (void)ours->Close();
    theirs->Stop();
  }

  // Trojan behind trojan's client.
  if (section("trojan")) {
    const auto ours_port = kt::FreeTcpUdpPort();
    auto ours = ourTrojan(ours_port, f);
    const auto theirs_port = kt::FreeTcpUdpPort();
    auto theirs = trojanServer(theirs_port, iperf_port, f, cores);
    const auto to_ours = kt::FreeTcpUdpPort();
    auto client_ours = trojanClient(to_ours, ours_port, iperf_port, f, cores);
    const auto to_theirs = kt::FreeTcpUdpPort();
    auto client_theirs = trojanClient(to_theirs, theirs_port, iperf_port, f, cores);
    if (!ours || !theirs || !client_ours || !client_theirs) return 1;
    const auto s = runPair(rounds, bytes, to_ours, to_theirs, theirs->pid(), {client_ours->pid(), client_theirs->pid()},
                             iperf->pid(), cores, directions, ok);
    printPair("trojan over TLS, trojan client", "trojan", s);
    client_ours->Stop();
    client_theirs->Stop();
    theirs->Stop();
    (void)ours->Close();
  }

  // REALITY against plain TLS on our VLESS server, the same client for both.
  if (section("reality")) {
    const auto tls_port = kt::FreeTcpUdpPort();
    auto plain = ourVless(tls_port, tlsEntry(f));
    const auto reality_port = kt::FreeTcpUdpPort();
    auto reality = ourVless(reality_port, realityEntry(iperf_port));
    if (!plain || !reality) return 1;
    constexpr int kSeconds = 4, kParallel = 64;
    std::vector<double> tls_rates, reality_rates;
    for (int round = 0; round < rounds; ++round)
      for (int k = 0; k < 2; ++k) {
        const bool r = (round % 2 == 0) ? k == 1 : k == 0;
        const double rate = handshakeRate(r, r ? reality_port : tls_port, kSeconds, kParallel, cores);
        if (rate <= 0) ok = false;
        else (r ? reality_rates : tls_rates).push_back(rate);
      }
    const double t = median(tls_rates), r = median(reality_rates);
    fmt::print("handshakes/s, {} in parallel: REALITY {:.0f} ({})  TLS {:.0f} ({})  ratio {:.2f} (>= 0.8)  load {}\n",
               kParallel, r, spread(reality_rates), t, spread(tls_rates), t > 0 ? r / t : 0.0, loadAverage());
    (void)plain->Close();
    (void)reality->Close();
    for (bool rl : {true, false}) {
      auto r = kt::Run(cores.server({self(), "--idle", rl ? "reality" : "tls", f.dir, std::to_string(idle)}, false));
      const auto at = r.output.find("idle ");
      fmt::print("{} connections on our server: {}\n", rl ? "REALITY" : "TLS",
                 at == std::string::npos ? r.output : r.output.substr(at, r.output.find('\n', at) - at));
      if (!r.ok()) ok = false;
    }
    std::fflush(stdout);
  }

  iperf->Stop();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
  std::system(fmt::format("rm -rf {}", f.dir).c_str());
  return ok ? 0 : 1;
}
