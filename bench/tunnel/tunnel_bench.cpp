// The routing engine's TCP road on loopback, measured against direct
// connections in the same run:
//  - throughput: iperf3 straight to its server, through a test inbound
//    that hands every accepted connection to the tunnel (DIRECT to the
//    iperf3 server), and through a plain relay without the tunnel (the
//    floor of what the tunnel can reach), in both directions;
//  - connections per second: a one-byte exchange per connection with an
//    in-process server, straight, through the plain relay and through the
//    tunnel with 0 and with 10,000 rules that never match (the fallback is
//    DIRECT).
//
//   tunnel_bench [seconds per iperf3 run, default 3] [connections per rate run, default 1000]
//                [rounds, default 3: the best of them is reported]
//
// Every iperf3 run is bounded by its own -t and a kill after twice that time.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "log/log.h"
#include "bench/inbound.h"
#include "bench/iperf.h"
#include "peer.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
using Clock = std::chrono::steady_clock;

boost::asio::ip::tcp::endpoint local_end(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

std::uint16_t port_of(const net::AddrPtr& a) { return static_cast<const netip::IPNetAddr&>(*a).Port(); }

// The same road without the tunnel: a plain relay to the destination, to
// tell the tunnel's own cost from the relay's.
Task<void> plain_relay(std::shared_ptr<net::TcpListener> l, std::uint16_t target) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto left = *c;
    const auto ex = left->executor();
    spawn(ex, [left, target, ex]() -> Task<void> {
      auto right = co_await net::DialTcp(ex, local_end(target));
      if (!right) {
        (void)left->Close();
        co_return;
      }
      co_await net::Relay(left, *right);
    }, "bench plain relay");
  }
}

// Answers one byte per connection, then closes.
Task<void> one_byte_server(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto conn = *c;
    spawn(conn->executor(), [conn]() -> Task<void> {
      std::uint8_t b[1];
      auto r = co_await conn->Read(b);
      if (r.n == 1) (void)co_await conn->Write(b);
      (void)conn->Close();
    }, "bench server");
  }
}

// A domain rule that never matches the bench's records.
class NeverRule final : public constant::Rule {
 public:
  explicit NeverRule(std::string domain) : domain_(std::move(domain)) {}
  std::string Adapter() const override { return "REJECT"; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
    return {m.RuleHost() == domain_, "REJECT"};
  }
  std::string Payload() const override { return domain_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
};

// Connections per second of `count` one-byte exchanges to port, `parallel`
// at a time; negative on failure.
double rate(const Executor& ex, std::uint16_t port, int count, int parallel) {
  auto done = std::make_shared<std::promise<int>>();
  auto fut = done->get_future();
  auto remaining = std::make_shared<std::atomic<int>>(count);
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto workers = std::make_shared<std::atomic<int>>(parallel);
  const auto start = Clock::now();
  for (int w = 0; w < parallel; ++w) {
    spawn(ex, [=]() -> Task<void> {
      while (remaining->fetch_sub(1) > 0) {
        auto c = co_await net::DialTcp(ex, local_end(port));
        if (!c) {
          failures->fetch_add(1);
          continue;
        }
        std::uint8_t b[1] = {42};
        (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
        auto wr = co_await (*c)->Write(b);
        auto rd = co_await (*c)->Read(b);
        if (wr.err || rd.n != 1) failures->fetch_add(1);
        (void)(*c)->Close();
      }
      if (workers->fetch_sub(1) == 1) done->set_value(failures->load());
    }, "bench client");
  }
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return -1;
  const int failed = fut.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "%d of %d connections failed\n", failed, count);
    return -1;
  }
  return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int count = argc > 2 ? std::max(100, std::atoi(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // One info line per connection would measure the log, not the tunnel.
  log::SetLevel(log::LogLevel::Warning);

  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"REJECT", adapter::NewProxy(outbound::NewReject())}},
                        {});
  tunnel::OnRunning();

  IoPool pool(2);
  bool ok = true;

  if (kt::HaveProgram("iperf3")) {
    const auto server_port = kt::FreePort(kt::Proto::TCP);
    std::string why;
    auto server = kt::Peer::Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)}, &why);
    if (!server || !kt::WaitPort(server->pid(), kt::Proto::TCP, server_port)) {
      std::fprintf(stderr, "iperf3 -s did not start: %s\n", server ? server->Output().c_str() : why.c_str());
      return 1;
    }
    auto l = net::ListenTcp(pool.at(0), local_end(0));
    auto r = net::ListenTcp(pool.at(1), local_end(0));
    if (!l || !r) return 1;
    spawn(pool.at(0), kalvento::bench::TunnelInbound(*l, server_port), "bench inbound listener");
    spawn(pool.at(1), plain_relay(*r, server_port), "bench relay listener");
    const std::uint16_t paths[3] = {server_port, port_of((*l)->Addr()), port_of((*r)->Addr())};
    // Best of the rounds per path and direction; runs interleave so that a
    // noisy moment hits both paths alike.
    std::map<std::pair<int, bool>, double> best;
    for (int round = 0; round < rounds; ++round)
      for (bool reverse : {false, true})
        for (int i = 0; i < 3; ++i) {
          auto& b = best[{i, reverse}];
          b = std::max(b, kalvento::bench::Iperf(paths[i], seconds, reverse));
        }
    for (bool reverse : {false, true}) {
      const double d = best[{0, reverse}];
      const double t = best[{1, reverse}];
      const double p = best[{2, reverse}];
      if (d <= 0 || t <= 0 || p <= 0) ok = false;
      fmt::print("throughput {}: direct {:.2f} Gbit/s, tunnel {:.2f} Gbit/s (ratio {:.3f}), "
                 "plain relay {:.2f} Gbit/s (ratio {:.3f})\n",
                 reverse ? "server to client (-R)" : "client to server", d / 1e9, t / 1e9, d > 0 ? t / d : 0.0,
                 p / 1e9, d > 0 ? p / d : 0.0);
    }
    (void)(*l)->Close();
    (void)(*r)->Close();
    server->Stop();
  } else {
    std::fprintf(stderr, "iperf3 is not installed: throughput skipped\n");
  }

  auto target = net::ListenTcp(pool.at(1), local_end(0));
  auto in = net::ListenTcp(pool.at(0), local_end(0));
  if (!target || !in) return 1;
  const auto target_port = port_of((*target)->Addr());
  spawn(pool.at(1), one_byte_server(*target), "bench one-byte server");
  spawn(pool.at(0), kalvento::bench::TunnelInbound(*in, target_port), "bench inbound listener");
  const auto in_port = port_of((*in)->Addr());
  auto relay = net::ListenTcp(pool.at(0), local_end(0));
  if (!relay) return 1;
  spawn(pool.at(0), plain_relay(*relay, target_port), "bench relay listener");
  const auto relay_port = port_of((*relay)->Addr());
  const int parallel = 16;

  tunnel::RuleList many;
  for (int i = 0; i < 10000; ++i) many.push_back(std::make_shared<NeverRule>(fmt::format("never-{}.example", i)));

  double straight = 0, relayed = 0, none = 0, tenK = 0;
  for (int round = 0; round < rounds; ++round) {
    straight = std::max(straight, rate(pool.at(0), target_port, count, parallel));
    relayed = std::max(relayed, rate(pool.at(0), relay_port, count, parallel));
    tunnel::UpdateRules({}, {}, {});
    none = std::max(none, rate(pool.at(0), in_port, count, parallel));
    tunnel::UpdateRules(many, {}, {});
    tenK = std::max(tenK, rate(pool.at(0), in_port, count, parallel));
  }
  if (straight <= 0 || relayed <= 0 || none <= 0 || tenK <= 0) ok = false;
  fmt::print("connections/s ({} per run, {} at a time): direct {:.0f}, plain relay {:.0f} (ratio {:.3f}), "
             "tunnel 0 rules {:.0f} (ratio {:.3f}), tunnel 10000 rules {:.0f} (ratio {:.3f})\n",
             count, parallel, straight, relayed, straight > 0 ? relayed / straight : 0.0, none,
             straight > 0 ? none / straight : 0.0, tenK, straight > 0 ? tenK / straight : 0.0);
  (void)(*in)->Close();
  (void)(*relay)->Close();
  (void)(*target)->Close();
  pool.stop();
  return ok ? 0 : 1;
}
