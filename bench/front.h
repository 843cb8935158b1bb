#pragma once

// The pieces the iperf3 benches of proxy clients share: a front relay that
// accepts iperf3's connection and opens the proxied one, peers started on a
// port, and the CPU time of processes.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "peer.h"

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

// Accepts forever; each connection is relayed to what open() returns.
inline Task<void> serve(std::shared_ptr<net::TcpListener> l, std::function<Task<Result<net::ConnPtr>>(Executor)> open,
                        const char* name) {
  for (;;) {
    auto left = co_await l->Accept();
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

inline std::unique_ptr<kt::Peer> startOn(const std::vector<std::string>& argv, std::uint16_t port) {
  std::string why;
  auto p = kt::Peer::Start(argv, &why);
  if (!p || !kt::WaitPort(p->pid(), kt::Proto::TCP, port)) {
    std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), p ? p->Output().c_str() : why.c_str());
    return nullptr;
  }
  return p;
}

// CPU seconds a process has used (user and system), from /proc.
inline double cpuOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpuOfSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace kalvento::bench
