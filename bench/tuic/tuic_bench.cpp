// The TUIC path against one raw QUIC stream of ours, on loopback:
//
//   curl -> mixed port -> TUIC v5 outbound ==QUIC==> TUIC server (DIRECT) -> nginx
//   our QUIC client <==one stream== our QUIC server (same process)
//
// Both carry the same bytes; the best of the transfers counts. Target: the
// TUIC path at 0.85 of the raw stream or better.
//
//   tuic_bench [MiB per transfer, default 256] [transfers, default 4]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "log/log.h"
#include "platform/quic/endpoint.h"
#include "bench/listen.h"
#include "peer.h"
#include "quic_config.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

using namespace drovane;
namespace kt = kalvento::testing;
namespace quic = ::platform::quic;
namespace asio = boost::asio;

namespace {

using kalvento::bench::PortOf;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One raw stream of `bytes` from our server to our client; its seconds.
double rawStream(std::size_t bytes) {
  IoPool pool{2};
  auto server_path = quic::BindUdp(pool.at(0), *quic::PeerAddress::Parse("127.0.0.1", 0));
  auto cfg = kt::QuicServerConfig("bench");
  cfg.initial_stream_window = 1'572'864;
  cfg.max_stream_window = 15'728'640;
  cfg.initial_connection_window = 6'710'886;
  cfg.max_connection_window = 67'108'864;
  auto server = quic::Server::Listen(*server_path, cfg);
  const auto to = server->LocalAddress();
  auto serving = asio::co_spawn(
      pool.at(0),
      [server, bytes]() -> Task<void> {
        auto c = co_await server->Accept();
        if (!c) co_return;
        auto s = co_await (*c)->AcceptStream(true);
        if (!s) co_return;
        std::vector<std::uint8_t> chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < bytes;) {
          const std::size_t n = std::min(chunk.size(), bytes - sent);
          if (!co_await (*s)->Write(std::span(chunk.data(), n))) co_return;
          sent += n;
        }
        (void)(*s)->CloseWrite();
        (void)co_await (*c)->Done();
      },
      asio::use_future);
  auto ccfg = kt::QuicClientConfig("bench");
  ccfg.initial_stream_window = 1'572'864;
  ccfg.max_stream_window = 15'728'640;
  ccfg.initial_connection_window = 6'710'886;
  ccfg.max_connection_window = 67'108'864;
  auto took = asio::co_spawn(
      pool.at(1),
      [&]() -> Task<double> {
        auto path = quic::BindUdp(pool.at(1), *quic::PeerAddress::Parse("127.0.0.1", 0));
        auto c = co_await quic::Dial(*path, to, ccfg);
        if (!c) co_return -1;
        const auto t0 = std::chrono::steady_clock::now();
        auto s = (*c)->OpenStream(true);
        if (!s) co_return -1;
        const std::uint8_t hi[] = {1};
        (void)co_await (*s)->Write(hi);
        std::vector<std::uint8_t> buf(1 << 16);
        std::size_t got = 0;
        for (;;) {
          auto n = co_await (*s)->Read(buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        const double t = seconds(t0);
        (*c)->CloseWithError(0, "");
        co_return got == bytes ? t : -1;
      },
      asio::use_future);
  const double t = took.get();
  server->Close();
  serving.wait_for(std::chrono::seconds(5));
  pool.stop();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int transfers = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t bytes = mib << 20;

  kalvento::bench::RunDirectEngine();
  kalvento::bench::AllowAnySource();
  auto direct = adapter::NewProxy(outbound::NewDirect());
  drovane::log::SetLevel(drovane::log::LogLevel::Warning);

  transport::testing::Nginx nginx;
  if (!nginx.Start(bytes)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto server = kalvento::bench::ListenOnFreePort({{"type", "tuic"},
                        {"name", "tuic-in"},
                        {"listen", "127.0.0.1"},
                        {"proxy", "DIRECT"},
                        {"users", {{uuid, "pw"}}},
                        {"certificate", kt::QuicTestPki().leaf.cert_pem},
                        {"private-key", kt::QuicTestPki().leaf.key_pem}});
  if (!server) return 1;
  nlohmann::json out = {{"name", "tuic-out"},
                        {"type", "tuic"},
                        {"server", "localhost"},
                        {"ip", "127.0.0.1"},
                        {"port", PortOf(server->Address())},
                        {"uuid", uuid},
                        {"password", "pw"},
                        {"congestion-controller", "bbr"},
                        {"fingerprint", ca::CalculateFingerprint(kt::QuicTestPki().leaf.cert_der)}};
  auto doc = structure::ParseYAML(out.dump());
  auto proxy = adapter::ParseProxy(*doc);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().text().c_str());
    return 1;
  }
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"tuic-out", *proxy}}, {});
  auto mixed = kalvento::bench::ListenOnFreePort({{"type", "mixed"}, {"name", "mixed-in"}, {"listen", "127.0.0.1"}, {"proxy", "tuic-out"}});
  if (!mixed) return 1;

  double best_tuic = 0, best_raw = 0;
  for (int i = 0; i < transfers; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kt::Run({"curl", "-sS", "--noproxy", "", "--max-time", "300", "-o", "/dev/null", "-w", "%{size_download}",
                      "--socks5-hostname", mixed->Address(), fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
    const double t = seconds(t0);
    if (!r.ok() || r.output != std::to_string(bytes)) {
      std::fprintf(stderr, "curl: %s\n", r.output.c_str());
      return 1;
    }
    best_tuic = std::max(best_tuic, mib / t);
    const double raw = rawStream(bytes);
    if (raw > 0) best_raw = std::max(best_raw, mib / raw);
    std::printf("transfer %d: tuic %.1f MiB/s, raw stream %.1f MiB/s\n", i + 1, mib / t, raw > 0 ? mib / raw : 0.0);
  }
  std::printf("best: tuic %.1f MiB/s, raw stream %.1f MiB/s, ratio %.2f (target >= 0.85)\n", best_tuic, best_raw,
              best_raw > 0 ? best_tuic / best_raw : 0.0);
  (void)mixed->Close();
  (void)server->Close();
  kalvento::bench::StopEngine();
  return 0;
}
