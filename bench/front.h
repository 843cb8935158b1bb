#pragma once

// The pieces the iperf3 benches of proxy clients share: a front relay that
// accepts iperf3's connection and opens the proxied one, peers started on a
// port; the CPU time of processes and the server's cores are bench/cores.h's.

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench/cores.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "context/context.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "peer.h"
#include "transport/socks5/socks5.h"

namespace kalvento::bench {

using namespace drovane;
namespace kt = kalvento::testing;

inline boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

inline std::shared_ptr<constant::Metadata> iperfTarget(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Accepts forever; each connection is relayed to what open() returns. With
// spread, accepted connections go round the io threads, as the engine's own
// listeners share theirs out; else they stay on the listener's.
inline Task<void> serve(std::shared_ptr<net::TcpListener> l, std::function<Task<Result<net::ConnPtr>>(Executor)> open,
                        const char* name, bool spread = false) {
  for (;;) {
    Result<net::ConnPtr> left;
    if (spread) left = co_await l->AcceptOn(io_pool().next());
    else left = co_await l->Accept();
    if (!left) co_return;
    const auto ex = (*left)->executor();
    spawn(ex, [left = *left, open, ex]() -> Task<void> {
      auto right = co_await open(ex);
      if (!right) {
        std::fprintf(stderr, "open: %s\n", right.error().text().c_str());
        (void)left->Close();
        co_return;
      }
      co_await net::Relay(left, *right);
    }, name);
  }
}

inline std::unique_ptr<kt::Peer> startOn(const std::vector<std::string>& argv, std::uint16_t port,
                                         kt::Proto proto = kt::Proto::TCP) {
  std::string why;
  auto p = kt::Peer::Start(argv, &why);
  if (!p || !kt::WaitPort(p->pid(), proto, port)) {
    std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), p ? p->Output().c_str() : why.c_str());
    return nullptr;
  }
  return p;
}

// A front whose every connection goes to iperf3's server through proxy;
// null when it cannot listen. name must outlive the front (a literal).
// spread: as serve's.
template <typename Proxy>
std::shared_ptr<net::TcpListener> ProxyFront(std::shared_ptr<Proxy> proxy, std::uint16_t iperf_port, const char* name,
                                             bool spread = false) {
  auto l = net::ListenTcp(io_pool().next(), loopback(0));
  if (!l) return nullptr;
  spawn((*l)->executor(),
        serve(*l,
              [proxy, iperf_port](Executor) -> Task<Result<net::ConnPtr>> {
                auto c = co_await proxy->DialContext(Context::Background(), iperfTarget(iperf_port));
                if (!c) co_return Fail(c.error());
                co_return net::ConnPtr(*c);
              },
              name, spread),
        name);
  return *l;
}

// Runs f's task on ex and waits for its result.
template <typename F>
auto WaitFor(const Executor& ex, F f) {
  using R = typename decltype(f())::value_type;
  std::promise<R> p;
  auto done = p.get_future();
  spawn(ex, [&]() -> Task<void> {
    if constexpr (std::is_void_v<R>) {
      co_await f();
      p.set_value();
    } else {
      p.set_value(co_await f());
    }
  }, "bench task");
  return done.get();
}

// The two fronts the benches compare: one opens each connection to iperf3's
// server through adapter, the other through a SOCKS5 CONNECT to the peer
// client listening on local_port; nullopt when one cannot listen. name
// must outlive the fronts (a literal).
struct Fronts {
  std::array<std::uint16_t, 2> ports;  // ours, the peer's
  std::shared_ptr<net::TcpListener> ours, theirs;
  void Close() {
    (void)ours->Close();
    (void)theirs->Close();
  }
};

template <typename Adapter>
std::optional<Fronts> StartFronts(std::shared_ptr<Adapter> adapter, std::uint16_t local_port, std::uint16_t iperf_port,
                                  const char* name) {
  auto ours_l = net::ListenTcp(io_pool().next(), loopback(0));
  auto theirs_l = net::ListenTcp(io_pool().next(), loopback(0));
  if (!ours_l || !theirs_l) return std::nullopt;
  spawn((*ours_l)->executor(),
        serve(*ours_l,
              [adapter, iperf_port](Executor) -> Task<Result<net::ConnPtr>> {
                auto c = co_await adapter->DialContext(Context::Background(), iperfTarget(iperf_port));
                if (!c) co_return Fail(c.error());
                co_return net::ConnPtr(*c);
              }, name),
        fmt::format("{} ours", name));
  spawn((*theirs_l)->executor(),
        serve(*theirs_l,
              [local_port, iperf_port](Executor ex) -> Task<Result<net::ConnPtr>> {
                auto c = co_await net::DialTcp(ex, loopback(local_port));
                if (!c) co_return Fail(c.error());
                const auto target = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", iperf_port));
                auto r = co_await transport::socks5::ClientHandshake(**c, target, transport::socks5::kCmdConnect);
                if (!r) co_return Fail(r.error());
                co_return net::ConnPtr(*c);
              }, name),
        fmt::format("{} peer", name));
  return Fronts{{(*ours_l)->Addr()->AddrPort()->Port(), (*theirs_l)->Addr()->AddrPort()->Port()}, *ours_l, *theirs_l};
}

}  // namespace kalvento::bench
