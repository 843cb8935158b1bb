// Throughput of Relay on loopback, as a ratio to a direct connection in the
// same run: iperf3 straight to its server, through our relay with splice
// (two plain TCP sockets), and through our relay in pooled buffers (both
// ends behind a layer the copy may not bypass). Each is measured in both
// directions (client sending, and with -R server sending).
//
//   relay_bench [seconds per run, default 3] [rounds, default 1]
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

#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/layer.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "bench/iperf.h"
#include "peer.h"

namespace {

using namespace drovane;
using namespace drovane::net;
namespace kt = kalvento::testing;

boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// A layer that forwards everything and may not be bypassed, so the copy
// moves the bytes in buffers through it.
class Forward final : public Layer {
 public:
  explicit Forward(ConnPtr inner) : Layer(std::move(inner)) {}
  Task<Status> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
};

// Accepts forever and relays each connection to the target port.
Task<void> serve(std::shared_ptr<TcpListener> l, std::uint16_t target, bool buffered) {
  for (;;) {
    auto left = co_await l->Accept();
    if (!left) co_return;
    const auto ex = (*left)->executor();
    spawn(ex, [left = *left, target, buffered, ex]() -> Task<void> {
      auto right = co_await DialTcp(ex, loopback(target));
      if (!right) {
        (void)left->Close();
        co_return;
      }
      ConnPtr l = left, r = *right;
      if (buffered) {
        l = std::make_shared<Forward>(l);
        r = std::make_shared<Forward>(r);
      }
      co_await Relay(l, r);
    }, "bench relay");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As a network server does: a write to a vanished peer is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (!kt::HaveProgram("iperf3")) {
    std::fprintf(stderr, "iperf3 is not installed\n");
    return 2;
  }
  const auto server_port = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto server = kt::Peer::Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)}, &why);
  if (!server || !kt::WaitPort(server->pid(), kt::Proto::TCP, server_port)) {
    std::fprintf(stderr, "iperf3 -s did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }

  IoPool pool(2);
  auto splice_l = ListenTcp(pool.at(0), loopback(0));
  auto buffer_l = ListenTcp(pool.at(1), loopback(0));
  if (!splice_l || !buffer_l) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  auto port_of = [](const AddrPtr& a) { return static_cast<const netip::IPNetAddr&>(*a).Port(); };
  spawn(pool.at(0), serve(*splice_l, server_port, false), "bench splice listener");
  spawn(pool.at(1), serve(*buffer_l, server_port, true), "bench buffer listener");

  struct Path {
    const char* name;
    std::uint16_t port;
  } paths[] = {
      {"direct", server_port},
      {"relay, splice", port_of((*splice_l)->Addr())},
      {"relay, buffers", port_of((*buffer_l)->Addr())},
  };
  // Best of the rounds per path and direction; runs interleave so that a
  // noisy moment hits every path alike.
  std::map<std::pair<int, bool>, double> best;
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : {false, true})
      for (int i = 0; i < 3; ++i) {
        const double bps = kalvento::bench::Iperf(paths[i].port, seconds, reverse);
        auto& b = best[{i, reverse}];
        b = std::max(b, bps);
      }

  bool ok = true;
  for (bool reverse : {false, true}) {
    const double direct = best[{0, reverse}];
    fmt::print("{}:\n", reverse ? "server to client (-R)" : "client to server");
    for (int i = 0; i < 3; ++i) {
      const double bps = best[{i, reverse}];
      if (bps <= 0) ok = false;
      fmt::print("  {:<16} {:8.2f} Gbit/s", paths[i].name, bps / 1e9);
      if (i > 0 && direct > 0) fmt::print("   ratio {:.3f}", bps / direct);
      fmt::print("\n");
    }
  }
  (*splice_l)->Close();
  (*buffer_l)->Close();
  server->Stop();
  pool.stop();
  return ok ? 0 : 1;
}
