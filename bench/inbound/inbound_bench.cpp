// The mixed port as a SOCKS5 server in front of the engine going DIRECT,
// against microsocks and against no proxy at all, in one run, to nginx:
//  - connections per second: SOCKS5 CONNECT (or a plain connect), a small
//    HTTP/1.0 request, the whole answer, close; from client threads;
//  - throughput: curl downloading a large file through each.
// Rounds alternate the three ways and the medians are reported with their
// ratios.
//
//   inbound_bench [rounds, default 3] [connections per rate run, default 4000] [download MiB, default 512]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "peer.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readN(int fd, char* b, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One exchange: through the SOCKS5 proxy at proxy (0: straight to nginx).
bool exchange(std::uint16_t proxy, std::uint16_t origin) {
  const int fd = connectTo(proxy ? proxy : origin);
  if (fd < 0) return false;
  bool ok = true;
  if (proxy) {
    // Greeting, its answer, then the request (microsocks reads them one by one).
    const unsigned char greet[] = {5, 1, 0};
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                                 static_cast<unsigned char>(origin & 0xff)};
    char method[2];
    ok = ::send(fd, greet, sizeof greet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof greet) &&
         readN(fd, method, sizeof method) && method[1] == 0;
    ok = ok && ::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
    char reply[10];
    ok = ok && readN(fd, reply, sizeof reply) && reply[1] == 0;
  }
  static const std::string get = "GET /small.txt HTTP/1.0\r\n\r\n";
  ok = ok && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  std::size_t got = 0;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return ok && got > 0;
}

// Connections per second of `count` exchanges from `threads` client threads.
double rate(std::uint16_t proxy, std::uint16_t origin, int count, int threads) {
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < count)
        if (!exchange(proxy, origin)) failed.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) std::fprintf(stderr, "  %d of %d exchanges failed\n", failed.load(), count);
  return (count - failed.load()) / secs;
}

// Bytes per second of one curl download (negative on failure).
double download(std::uint16_t proxy, std::uint16_t origin) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "--max-time", "120",
                                   "-w", "%{speed_download}"};
  if (proxy) {
    argv.push_back("--socks5");
    argv.push_back(fmt::format("127.0.0.1:{}", proxy));
  }
  argv.push_back(fmt::format("http://127.0.0.1:{}/big.bin", origin));
  auto r = kt::Run(argv);
  if (!r.ok()) {
    std::fprintf(stderr, "curl failed: %s\n", r.output.c_str());
    return -1;
  }
  return std::stod(r.output);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int count = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 512;
  PrepareProcess();
  log::SetLevel(log::LogLevel::Error);
  for (const char* p : {"nginx", "microsocks", "curl"})
    if (!kt::HaveProgram(p)) {
      std::fprintf(stderr, "%s is not installed\n", p);
      return 2;
    }

  const fs::path dir = fs::temp_directory_path() / fmt::format("inbound-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "www" / "small.txt") << std::string(100, 'x');
  fs::resize_file((std::ofstream(dir / "www" / "big.bin"), dir / "www" / "big.bin"),
                  static_cast<std::uintmax_t>(mib) << 20);
  const auto origin = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; keepalive_timeout 0;
  server {{ listen 127.0.0.1:{1} backlog=4096; root {0}/www; }} }}
)",
                                                   dir.string(), origin);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  const auto socks_port = kt::FreePort(kt::Proto::TCP);
  auto microsocks = kt::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  if (!nginx || !microsocks || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin) ||
      !kt::WaitPort(microsocks->pid(), kt::Proto::TCP, socks_port)) {
    std::fprintf(stderr, "peers did not start\n");
    return 1;
  }

  // Ours: the mixed port, no authentication, the engine going DIRECT.
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();
  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener_auth::Nil();
  auto mixed = mixed_listener::NewWithConfig(cfg, tunnel::Tunnel(), {inbound::WithInName("bench")});
  if (!mixed) {
    std::fprintf(stderr, "mixed: %s\n", mixed.error().text().c_str());
    return 1;
  }
  const auto addr = (*mixed)->Address();
  const auto ours = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  struct Way {
    const char* name;
    std::uint16_t proxy;
    std::vector<double> rates, speeds;
  };
  std::vector<Way> ways = {{"direct", 0, {}, {}}, {"microsocks", socks_port, {}, {}}, {"ours", ours, {}, {}}};
  const int threads = 4;
  // Warm-up; the downloads also bring the file into the page cache, which
  // the first round's first download would otherwise pay for alone.
  for (auto& w : ways) {
    (void)rate(w.proxy, origin, 200, threads);
    (void)download(w.proxy, origin);
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways) {
      w.rates.push_back(rate(w.proxy, origin, count, threads));
      w.speeds.push_back(download(w.proxy, origin));
      std::printf("round %d %-10s %8.0f conn/s %8.1f MiB/s\n", r + 1, w.name, w.rates.back(),
                  w.speeds.back() / (1 << 20));
      std::fflush(stdout);
    }
  }
  const double d_rate = median(ways[0].rates), m_rate = median(ways[1].rates), o_rate = median(ways[2].rates);
  const double d_speed = median(ways[0].speeds), m_speed = median(ways[1].speeds), o_speed = median(ways[2].speeds);
  std::printf("\nmedians over %d rounds (%d connections from %d threads, %d MiB download)\n", rounds, count, threads,
              mib);
  std::printf("%-10s %10s %12s\n", "", "conn/s", "MiB/s");
  for (const auto& w : ways)
    std::printf("%-10s %10.0f %12.1f\n", w.name, median(w.rates), median(w.speeds) / (1 << 20));
  std::printf("\nours / microsocks: connections %.2fx, throughput %.2fx\n", o_rate / m_rate, o_speed / m_speed);
  std::printf("ours / direct:     connections %.2fx, throughput %.2fx\n", o_rate / d_rate, o_speed / d_speed);

  (void)(*mixed)->Close();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
  microsocks->Stop();
  nginx->Stop();
  fs::remove_all(dir);
  StopPools();
  return 0;
}
