// The routing engine's UDP road on loopback, measured against iperf3 going
// straight to its server in the same run. A bench inbound listens on one
// port for both of iperf3's channels: the TCP control connection goes
// through the tunnel's stream road, every UDP datagram through
// HandleUDPPacket (DIRECT to the server), and replies are written back from
// the inbound's socket. Reported: datagrams per second and throughput the
// receiver saw, for client to server and server to client (-R), as the
// median of the rounds (each round runs direct and tunnel back to back).
//
//   udp_bench [seconds per iperf3 run, default 3] [rounds, default 3]
//             [offered rate for iperf3 -b, default 0 = unlimited]
//
// Every iperf3 run is bounded by its own -t and a kill after twice that time.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "bench/inbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "log/log.h"
#include "peer.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
namespace asio = boost::asio;

constexpr int kDatagram = 1400;

// A received datagram in its pooled buffer. Replies leave through the
// inbound's socket, from whatever thread the session runs on; a run of them
// to the client with one sendmmsg.
class BenchPacket final : public constant::UDPPacket {
 public:
  BenchPacket(buf::Buffer b, net::AddrPtr from, std::shared_ptr<net::UdpConn> sock)
      : b_(std::move(b)), from_(std::move(from)), sock_(std::move(sock)) {}
  std::span<const std::uint8_t> Data() const override { return b_.Bytes(); }
  void Drop() override { b_.Release(); }
  net::AddrPtr LocalAddr() const override { return from_; }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr) override {
    return sock_->WriteTo(b, from_);
  }
  Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                     net::AddrPtr) override {
    return sock_->WriteBatchTo(payloads, from_);
  }

 private:
  buf::Buffer b_;
  net::AddrPtr from_;
  std::shared_ptr<net::UdpConn> sock_;
};

// Datagrams the bench inbound handed to the tunnel.
std::atomic<std::uint64_t> g_handed{0};

Task<void> udpInbound(std::shared_ptr<net::UdpConn> sock, std::uint16_t target) {
  auto reader = net::packet::NewEnhancePacketConn(sock);
  const auto dst = netip::Addr::MustParse("127.0.0.1");
  for (;;) {
    auto r = co_await reader->WaitReadFrom();
    if (r.err) co_return;
    if (r.data.IsEmpty() || !r.addr) continue;
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::Socks5;
    const auto from = *r.addr->AddrPort();
    m->SrcIP = from.Addr();
    m->SrcPort = from.Port();
    m->DstIP = dst;
    m->DstPort = target;
    g_handed.fetch_add(1, std::memory_order_relaxed);
    tunnel::Tunnel()->HandleUDPPacket(std::make_shared<BenchPacket>(std::move(r.data), r.addr, sock),
                                      std::move(m));
  }
}

// User and system time of this process so far.
double cpuSeconds() {
  rusage u{};
  (void)::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Received {
  double bitsPerSecond = -1;
  double datagramsPerSecond = -1;
};

Received iperfUdp(std::uint16_t port, int seconds, bool reverse, const std::string& rate) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(2 * seconds + 10), "iperf3", "-c",
                                   "127.0.0.1", "-p", std::to_string(port), "-u", "-b", rate, "-l",
                                   std::to_string(kDatagram), "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  auto r = kt::Run(argv);
  auto start = r.output.find('{');
  if (!r.ok() || start == std::string::npos) {
    std::fprintf(stderr, "iperf3 -u -p %u failed (status %d): %s\n", port, r.status, r.output.c_str());
    return {};
  }
  try {
    auto j = nlohmann::json::parse(r.output.substr(start));
    if (j.contains("error")) {
      std::fprintf(stderr, "iperf3 -u -p %u: %s\n", port, j.at("error").dump().c_str());
      return {};
    }
    const auto& got = j.at("end").at("sum_received");
    const double secs = got.at("seconds").get<double>();
    const double bytes = got.at("bytes").get<double>();
    return {got.at("bits_per_second").get<double>(), bytes / kDatagram / secs};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3 output: %s\n", e.what());
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string rate = argc > 3 ? argv[3] : "0";
  log::SetLevel(log::LogLevel::Warning);
  if (!kt::HaveProgram("iperf3")) {
    std::fprintf(stderr, "iperf3 is not installed\n");
    return 1;
  }

  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::OnRunning();

  const auto server_port = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto server = kt::Peer::Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)}, &why);
  if (!server || !kt::WaitPort(server->pid(), kt::Proto::TCP, server_port)) {
    std::fprintf(stderr, "iperf3 -s did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }

  auto& pool = io_pool();
  auto l = net::ListenTcp(pool.at(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!l) return 1;
  const auto in_port = (*l)->Addr()->AddrPort()->Port();
  auto u = net::ListenUdp(pool.at(0), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), in_port));
  if (!u) {
    std::fprintf(stderr, "udp port %u is taken\n", in_port);
    return 1;
  }
  const int big = 4 << 20;
  (void)::setsockopt((*u)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  spawn(pool.at(0), kalvento::bench::TunnelInbound(*l, server_port), "bench control inbound");
  spawn(pool.at(0), udpInbound(*u, server_port), "bench udp inbound");

  std::map<std::pair<bool, bool>, std::vector<Received>> runs;  // (through tunnel, reverse)
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : {false, true})
      for (bool tunnelled : {false, true}) {
        const auto before = tunnel::UDPDrops();
        const auto handed = g_handed.load();
        const double cpu = cpuSeconds();
        auto got = iperfUdp(tunnelled ? in_port : server_port, seconds, reverse, rate);
        if (tunnelled) {
          const auto after = tunnel::UDPDrops();
          const double used = cpuSeconds() - cpu;
          // CPU per datagram the receiver saw: the figure a loaded machine
          // disturbs least.
          const double received = got.datagramsPerSecond * seconds;
          fmt::print(stderr,
                     "  {}: {:.0f} datagrams/s received; {} handed to the tunnel, dropped at full queues: {} worker, "
                     "{} session; {:.2f} s of CPU in this process, {:.1f} us per datagram received\n",
                     reverse ? "server to client" : "client to server", got.datagramsPerSecond,
                     g_handed.load() - handed, after.worker - before.worker, after.session - before.session, used,
                     received > 0 ? used * 1e6 / received : 0.0);
        }
        if (got.bitsPerSecond > 0) runs[{tunnelled, reverse}].push_back(got);
      }
  // The median of the runs that gave a figure (the upper one of an even count).
  auto median = [&](bool tunnelled, bool reverse) {
    auto& v = runs[{tunnelled, reverse}];
    if (v.empty()) return Received{};
    std::sort(v.begin(), v.end(), [](const Received& a, const Received& b) { return a.bitsPerSecond < b.bitsPerSecond; });
    return v[v.size() / 2];
  };
  bool ok = true;
  for (bool reverse : {false, true}) {
    const auto d = median(false, reverse);
    const auto t = median(true, reverse);
    if (d.bitsPerSecond <= 0 || t.bitsPerSecond <= 0) ok = false;
    fmt::print("udp {} ({}-byte datagrams, -b {}): direct {:.0f} datagrams/s {:.2f} Gbit/s, tunnel {:.0f} "
               "datagrams/s {:.2f} Gbit/s (ratio {:.3f})\n",
               reverse ? "server to client (-R)" : "client to server", kDatagram, rate, d.datagramsPerSecond,
               d.bitsPerSecond / 1e9, t.datagramsPerSecond, t.bitsPerSecond / 1e9,
               d.bitsPerSecond > 0 ? t.bitsPerSecond / d.bitsPerSecond : 0.0);
  }
  (void)(*l)->Close();
  (void)(*u)->Close();
  server->Stop();
  StopPools();
  return ok ? 0 : 1;
}
