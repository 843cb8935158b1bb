// Our VMess-over-WebSocket-and-TLS and Trojan-over-TLS clients against the
// peers' own clients (v2ray's, trojan's), each pair to the same server of
// that peer on loopback, in one run; both directions:
//
//   iperf3 -> front -> our client -------------------> v2ray (vmess, ws, tls) / trojan server -> iperf3 -s
//   iperf3 -> front -> SOCKS5 -> v2ray / trojan client -> the same server                       -> iperf3 -s
//
// The front is the same relay for both (bench/front.h). Each run moves a
// fixed byte count; rounds interleave the two clients and the medians
// count. Printed per way: MiB/s, the client side's CPU seconds per GiB (our
// process for ours; our process, the front, plus the peer client for
// theirs), the server's CPU per GiB, its share of its cores and the part
// of its CPU spent in the kernel, and the segments per MiB the sending
// side put on the wire towards the other
// (upload: the client's socket to the server; download: the server's
// socket to the client), sampled from `ss -tni` while the run goes, with
// the segments the receiving side sent back per MiB it received (its
// acknowledgements: how often it told the sender to go on), and the share
// of a core the busiest thread of each side used (the client side: this
// process with the peer client's; one near 100% bounds the stream).
//
//   streams_bench [rounds, default 3] [bytes per run, default 512M] [server cores, default 2]
//                 [protocols: vmess-ws, trojan or all (default)] [up, down or both (default)]
//                 [sender's write length, default iperf3's 128K]
//
// A short write length (say 1K) shows how the clients handle a sender of
// small writes: what they put on the wire when more is already waiting.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/stats.h"
#include "common/structure/value.h"
#include "peer.h"

using namespace drovane;
using namespace kalvento::bench;
using structure::Value;

namespace {

constexpr const char* kUser = "6b1f7c52-3d4e-4a8b-9c0d-1e2f3a4b5c6d";
constexpr const char* kPassword = "streams-bench-password";

// Samples `ss -tni` for the established sockets matching filter while it
// lives; per socket the last bytes_sent, data_segs_out, segs_out and
// bytes_received seen.
class SegmentSampler {
 public:
  explicit SegmentSampler(std::string filter) : filter_(std::move(filter)), t_([this] { loop(); }) {}
  ~SegmentSampler() { stop(); }
  // Data segments per MiB sent over all sockets seen (0 when none).
  double SegmentsPerMiB() {
    stop();
    double bytes = 0, segs = 0;
    for (const auto& [k, v] : seen_) {
      bytes += v.sent;
      segs += v.data_segs;
    }
    return bytes > 0 ? segs / (bytes / (1 << 20)) : 0;
  }
  // Segments of any kind (for a receiver, its acknowledgements) per MiB
  // received over all sockets seen (0 when none).
  double SegmentsPerMiBReceived() {
    stop();
    double bytes = 0, segs = 0;
    for (const auto& [k, v] : seen_) {
      bytes += v.received;
      segs += v.segs;
    }
    return bytes > 0 ? segs / (bytes / (1 << 20)) : 0;
  }

 private:
  struct Counts {
    double sent = 0, data_segs = 0, segs = 0, received = 0;
  };
  void stop() {
    if (!done_.exchange(true)) t_.join();
  }
  void loop() {
    while (!done_.load()) {
      auto r = kt::Run({"ss", "-tniH", "state", "established", filter_});
      std::istringstream in(r.output);
      std::string line, key;
      while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
          // "Recv-Q Send-Q Local:Port Peer:Port": the local and peer ends name the socket.
          std::istringstream ls(line);
          std::string q1, q2, local, peer;
          ls >> q1 >> q2 >> local >> peer;
          key = local + " " + peer;
          continue;
        }
        auto field = [&](std::string_view name) -> double {
          const auto at = line.find(name);
          return at == std::string::npos ? 0 : std::atof(line.c_str() + at + name.size());
        };
        if (!key.empty() && line.find(" segs_out:") != std::string::npos)
          seen_[key] = {field(" bytes_sent:"), field(" data_segs_out:"), field(" segs_out:"), field(" bytes_received:")};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string filter_;
  std::map<std::string, Counts> seen_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

struct Samples {
  std::vector<double> rate, cpu, server_cpu, server_load, server_kernel, segs, acks, client_thread, server_thread;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string bytes = argc > 2 ? argv[2] : "512M";
  const double gib = ParseBytes(bytes) / (1024.0 * 1024 * 1024);
  const int server_cores = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const std::string only = argc > 4 ? argv[4] : "all";
  const std::string dirs = argc > 5 ? argv[5] : "both";
  const std::string length = argc > 6 ? argv[6] : "";
  if (const auto missing = kt::MissingProgram({"iperf3", "v2ray", "trojan", "openssl", "ss", "taskset", "env"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const ServerCores apart = KeepCoresApart(server_cores);
  const bool pin = apart.pinned();
  char tmpl[] = "/tmp/streams-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  if (!kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=peer.test", "-addext",
                "subjectAltName=DNS:peer.test,IP:127.0.0.1"})
           .ok()) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, iperf_port);
  if (!iperf) return 1;

  bool ok = true;
  for (const std::string proto : {"vmess-ws", "trojan"}) {
    if (only != "all" && only != proto) continue;
    const auto server_port = kt::FreePort(kt::Proto::TCP);
    const auto local_port = kt::FreePort(kt::Proto::TCP);
    std::vector<std::string> server_argv, client_argv;
    std::vector<std::pair<std::string, Value>> ours;
    if (proto == "vmess-ws") {
      std::ofstream(dir + "/server.json") << fmt::format(
          R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",
"settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"ws","security":"tls",
"tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}},"wsSettings":{{"path":"/ws"}}}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
          server_port, kUser, cert, key);
      std::ofstream(dir + "/client.json") << fmt::format(
          R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks",
"settings":{{"udp":false}}}}],"outbounds":[{{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1",
"port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{"network":"ws",
"security":"tls","tlsSettings":{{"serverName":"peer.test","allowInsecure":true}},"wsSettings":{{"path":"/ws"}}}}}}]}})",
          local_port, server_port, kUser);
      server_argv = apart.Pin({"v2ray", "-config", dir + "/server.json"}, 0, server_cores, true);
      client_argv = {"v2ray", "-config", dir + "/client.json"};
      ours = {{"type", Value::String("vmess")},          {"uuid", Value::String(kUser)},
              {"alterId", Value::String("0")},           {"cipher", Value::String("aes-128-gcm")},
              {"network", Value::String("ws")},          {"tls", Value::Bool(true)},
              {"servername", Value::String("peer.test")},
              {"ws-opts", Value::TextMap({{"path", Value::String("/ws")}})}};
    } else {
      // Bad passwords would go to the fallback; iperf3's port serves as one.
      std::ofstream(dir + "/server.json") << fmt::format(
          R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",
"remote_port":{},"password":["{}"],"log_level":3,"ssl":{{"cert":"{}","key":"{}","alpn":["http/1.1"]}}}})",
          server_port, iperf_port, kPassword, cert, key);
      std::ofstream(dir + "/client.json") << fmt::format(
          R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",
"remote_port":{},"password":["{}"],"log_level":3,"ssl":{{"verify":false,"verify_hostname":false,"sni":"peer.test"}}}})",
          local_port, server_port, kPassword);
      server_argv = apart.Pin({"trojan", "-c", dir + "/server.json"}, 0, server_cores, false);
      client_argv = {"trojan", "-c", dir + "/client.json"};
      ours = {{"type", Value::String("trojan")}, {"password", Value::String(kPassword)},
              {"sni", Value::String("peer.test")}};
    }
    ours.insert(ours.begin(), {{"name", Value::String(proto)},
                               {"server", Value::String("127.0.0.1")},
                               {"port", Value::String(std::to_string(server_port))},
                               {"skip-cert-verify", Value::Bool(true)}});
    auto server = startOn(server_argv, server_port);
    auto local = startOn(client_argv, local_port);
    if (!server || !local) return 1;
    auto proxy = adapter::ParseProxy(Value::TextMap(std::move(ours)));
    if (!proxy) {
      std::fprintf(stderr, "%s\n", proxy.error().text().c_str());
      return 1;
    }
    auto fronts = StartFronts(*proxy, local_port, iperf_port, "streams bench front");
    if (!fronts) return 1;

    for (const bool download : {false, true}) {
      if ((download && dirs == "up") || (!download && dirs == "down")) continue;
      const char* dname = download ? "download" : "upload";
      std::map<int, Samples> s;
      for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < 2; ++i) {
          const double self0 = cpuOfSelf(), local0 = cpuOf(local->pid()), server0 = cpuOf(server->pid()),
                       server_kernel0 = cpuOf(server->pid(), true);
          // The sender's sockets: ours or the peer client's towards the
          // server when uploading, the server's towards the client when
          // downloading.
          SegmentSampler sampler(download ? fmt::format("sport = :{}", server_port)
                                          : fmt::format("dport = :{}", server_port));
          // And the receiver's, whose segments are its acknowledgements.
          SegmentSampler receiver(download ? fmt::format("dport = :{}", server_port)
                                           : fmt::format("sport = :{}", server_port));
          // The client side's threads: this process (the front, and our
          // client), with the peer client's.
          const std::vector<pid_t> client_pids =
              i == 0 ? std::vector<pid_t>{::getpid()} : std::vector<pid_t>{::getpid(), local->pid()};
          const auto client_threads0 = threadCpu(client_pids), server_threads0 = threadCpu({server->pid()});
          const auto start = std::chrono::steady_clock::now();
          const double secs = IperfSeconds(fronts->ports[i], bytes, download, length);
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const auto client_shares = threadShares(client_pids, client_threads0, wall);
          const auto server_shares = threadShares({server->pid()}, server_threads0, wall);
          const double segs = sampler.SegmentsPerMiB();
          const double acks = receiver.SegmentsPerMiBReceived();
          if (secs <= 0) {
            ok = false;
            continue;
          }
          auto& w = s[i];
          w.rate.push_back(gib * 1024 / secs);
          w.cpu.push_back(((cpuOfSelf() - self0) + (i == 1 ? cpuOf(local->pid()) - local0 : 0.0)) / gib);
          const double server_s = cpuOf(server->pid()) - server0;
          w.server_cpu.push_back(server_s / gib);
          w.server_load.push_back(server_s / wall / (pin ? server_cores : cores));
          w.server_kernel.push_back(server_s > 0 ? (cpuOf(server->pid(), true) - server_kernel0) / server_s : 0);
          w.segs.push_back(segs);
          w.acks.push_back(acks);
          w.client_thread.push_back(client_shares.empty() ? 0 : client_shares.front());
          w.server_thread.push_back(server_shares.empty() ? 0 : server_shares.front());
          fmt::print("  round {} {} {:<8} {:<13} {:7.1f} MiB/s  {:5.2f} s/GiB  {:6.1f} segments/MiB ({:5.1f} back)  "
                     "server {:3.0f}%  busiest thread: client {:3.0f}%, server {:3.0f}%  (load {})\n",
                     round + 1, proto, dname, i == 0 ? "ours" : "peer client", w.rate.back(), w.cpu.back(), segs, acks,
                     100 * w.server_load.back(), 100 * w.client_thread.back(), 100 * w.server_thread.back(),
                     loadAverage());
          std::fflush(stdout);
        }
      auto med = [&](int i, std::vector<double> Samples::*f) { return median(s[i].*f); };
      const double r0 = med(0, &Samples::rate), r1 = med(1, &Samples::rate);
      fmt::print("{} {} ({} per run, {} rounds, medians): ours {:.1f} MiB/s, peer client {:.1f} MiB/s, ratio {:.2f} "
                 "(target >= 1.0)\n",
                 proto, dname, bytes, rounds, r0, r1, r1 > 0 ? r0 / r1 : 0.0);
      fmt::print("  client CPU s/GiB ours {:.2f}, peer {:.2f}; server s/GiB {:.2f} / {:.2f}, share of its {} cores "
                 "{:.0f}% / {:.0f}%, in the kernel {:.0f}% / {:.0f}%\n  the sender's data segments per MiB {:.1f} / {:.1f}; the receiver's "
                 "segments (acknowledgements) per MiB {:.1f} / {:.1f}\n  the busiest thread's share of a core: client "
                 "{:.0f}% / {:.0f}%, server {:.0f}% / {:.0f}% (a side near 100% bounds the stream); load now {}\n",
                 med(0, &Samples::cpu), med(1, &Samples::cpu), med(0, &Samples::server_cpu),
                 med(1, &Samples::server_cpu), pin ? server_cores : cores, 100 * med(0, &Samples::server_load),
                 100 * med(1, &Samples::server_load), 100 * med(0, &Samples::server_kernel),
                 100 * med(1, &Samples::server_kernel), med(0, &Samples::segs), med(1, &Samples::segs),
                 med(0, &Samples::acks), med(1, &Samples::acks), 100 * med(0, &Samples::client_thread),
                 100 * med(1, &Samples::client_thread), 100 * med(0, &Samples::server_thread),
                 100 * med(1, &Samples::server_thread), loadAverage());
      std::fflush(stdout);
    }
    fronts->Close();
    local->Stop();
    server->Stop();
  }
  iperf->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
