// Hysteria v1 figures, each a ratio against a baseline of the same run:
// upload goodput with Brutal at the server's grant (40 Mbit/s) over a
// 50 Mbit/s, 5 %-loss relay, against its rate and against BBR v2 on the same
// connection; packets per second through XPlus and the video-call wrapper
// against the plain socket; the share of a 1 Gbit/s burst the hop queue
// delivers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/hysteria_server.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "testing/udp_impair.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/conns/udp/hop.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/conns/wechat/obfs.h"
#include "transport/hysteria/core/client.h"
#include "transport/tuic/common/congestion.h"

namespace {

using namespace drovane;
using namespace drovane::transport::hysteria;
namespace kt = kalvento::testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class LoopDialer final : public utils::PacketDialer {
 public:
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    const Executor ex = co_await asio::this_coro::executor;
    auto c = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(*c);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
};

constexpr std::uint64_t kGrant = 5'000'000;  // 40 Mbit/s, bytes per second
constexpr std::uint64_t kLink = 6'250'000;   // 50 Mbit/s

// Upload goodput in bytes per second, measured at the far end between the
// second and the eighth second of a stream written flat out.
double Upload(bool brutal) {
  IoPool pool(2);
  const Executor cex = pool.at(0), sex = pool.at(1);
  std::atomic<std::uint64_t> sunk{0};
  auto l = net::ListenTcp(sex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  spawn(sex, [l = *l, &sunk]() -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      spawn((*c)->executor(), [c = *c, &sunk]() -> Task<void> {
        Bytes b(65536);
        for (;;) {
          auto r = co_await c->Read(b);
          sunk += r.n;
          if (r.err) co_return;
        }
      }, "sink");
    }
  }, "sink accept");
  kt::HysteriaServerOptions o;
  o.recv_bps = kGrant;
  auto server = kt::HysteriaServer::Start(sex, o);
  kt::Impairment up{.delay = std::chrono::milliseconds(10), .loss = 0.05, .rate = kLink, .queue_limit = 200'000};
  kt::Impairment down = up;
  kt::UdpImpairRelay relay(server->port(), up, down, 7);

  core::ClientSettings s;
  s.serverAddr = "127.0.0.1:" + std::to_string(relay.port());
  s.sendBPS = kGrant;
  s.recvBPS = kGrant;
  s.congestionFactory = [brutal](std::uint64_t bps) -> std::unique_ptr<platform::quic::CongestionControl> {
    if (brutal) return congestion::NewBrutalSender(bps);
    return drovane::transport::tuic::common::NewCongestionController("bbr_quorn_v2", 0, "standard", 1252);
  };
  s.quicConfig = kt::QuicClientConfig("hysteria");
  s.quicConfig.enable_datagrams = true;
  auto client = std::make_shared<core::Client>(cex, s);
  auto dialer = std::make_shared<LoopDialer>();
  const std::uint16_t sink_port = (*l)->Addr()->AddrPort()->Port();
  double rate = 0;
  kt::RunOn(cex, [&]() -> Task<void> {
    auto c = co_await client->DialTCP("127.0.0.1", sink_port, dialer);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().text().c_str());
      co_return;
    }
    Bytes chunk(64 * 1024, 1);
    const auto start = Clock::now();
    std::uint64_t at2 = 0;
    Clock::time_point t2;
    for (;;) {
      co_await (*c)->Write(chunk);
      const auto now = Clock::now();
      if (!at2 && now - start >= std::chrono::seconds(2)) {
        at2 = sunk.load();
        t2 = now;
      }
      if (now - start >= std::chrono::seconds(8)) {
        rate = static_cast<double>(sunk.load() - at2) / std::chrono::duration<double>(now - t2).count();
        break;
      }
    }
    (void)(*c)->Close();
  }, "upload");
  (void)client->Close();
  server->Stop();
  (void)(*l)->Close();
  return rate;
}

// Datagrams per second written through pc to a socket nobody reads.
double Pps(const Executor& ex, net::PacketConnPtr pc, net::AddrPtr to, int count) {
  Bytes p(1200, 3);
  const auto start = Clock::now();
  kt::RunOn(ex, [&]() -> Task<void> {
    for (int i = 0; i < count; ++i) co_await pc->WriteTo(p, to);
  });
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void Obfuscation() {
  IoPool pool(1);
  const Executor ex = pool.at(0);
  auto sink = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto to = (*sink)->LocalAddr();
  auto key = std::make_shared<obfs::XPlusObfuscator>(Bytes{'b', 'e', 'n', 'c', 'h'});
  auto make = [&] { return net::PacketConnPtr(*net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))); };
  constexpr int kCount = 300'000;
  double plain = 0, xplus = 0, wechat = 0;
  for (int round = 0; round < 3; ++round) {
    plain = std::max(plain, Pps(ex, make(), to, kCount));
    xplus = std::max(xplus, Pps(ex, std::make_shared<conns::ObfsUDPConn>(make(), key), to, kCount));
    wechat = std::max(wechat, Pps(ex, conns::NewObfsWeChatUDPConn(make(), key), to, kCount));
  }
  std::printf("packets/s of 1,200 bytes: plain %.0f, XPlus %.0f (%.2fx), wechat-video+XPlus %.0f (%.2fx); target >= 0.8x\n",
              plain, xplus, xplus / plain, wechat, wechat / plain);
  (void)(*sink)->Close();
}

// A sender thread bursts 1 Gbit/s of 1,200-byte datagrams for a second at
// the hop connection's socket; the reader drains as fast as it can.
void HopQueue() {
  IoPool pool(1);
  const Executor ex = pool.at(0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t sport = ntohs(a.sin_port);
  auto dialer = std::make_shared<LoopDialer>();
  const std::string text = "127.0.0.1:" + std::to_string(sport);
  auto hop = kt::RunOn(ex, [&]() -> Task<std::shared_ptr<conns::ObfsUDPHopClientPacketConn>> {
    auto c = co_await conns::NewObfsUDPHopClientPacketConn(text, std::to_string(sport), std::chrono::hours(1), nullptr,
                                                           dialer);
    co_return c ? *c : nullptr;
  });
  const std::uint16_t cport = hop->LocalAddr()->AddrPort()->Port();
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  spawn(ex, [hop, &got, &stop]() -> Task<void> {
    Bytes b(2000);
    while (!stop) {
      auto r = co_await hop->ReadFrom(b);
      if (r.err) co_return;
      ++got;
    }
  }, "hop drain");
  sockaddr_in to = a;
  to.sin_port = htons(cport);
  Bytes p(1200, 5);
  constexpr std::uint64_t kPerSecond = 1'000'000'000 / 8 / 1200;
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * kPerSecond);
    while (sent < due) {
      ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  const std::uint64_t delivered = got.load();
  const std::uint64_t queue_drops = kt::RunOn(ex, [&]() -> Task<std::uint64_t> { co_return hop->dropped(); });
  std::printf("hop queue at 1 Gbit/s: %llu sent, %llu delivered (%.1f %% lost: %llu at the full queue, the rest in the "
              "socket)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
              100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent),
              static_cast<unsigned long long>(queue_drops));
  kt::RunOn(ex, [&]() -> Task<void> {
    (void)hop->Close();
    co_return;
  });
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "obfs" || only == "hop") {
    if (only == "obfs") Obfuscation();
    else HopQueue();
    drovane::StopPools();
    return 0;
  }
  const double brutal = Upload(true);
  const double bbr2 = Upload(false);
  std::printf("upload over 50 Mbit/s with 5 %% loss each way: Brutal %.2f Mbit/s (%.2f of its 40 Mbit/s grant; target "
              ">= 0.9), BBR v2 on the same connection %.2f Mbit/s (Brutal %.2fx; target >= 1.5x)\n",
              brutal * 8 / 1e6, brutal / static_cast<double>(kGrant), bbr2 * 8 / 1e6, brutal / bbr2);
  Obfuscation();
  HopQueue();
  drovane::StopPools();
  return 0;
}
