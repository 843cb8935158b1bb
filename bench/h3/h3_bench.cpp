// Requests/s (1 KiB GETs, 100 in flight) and CPU per GiB of a download for
// three HTTP/3 pairs on loopback: ngtcp2's client and server, our client
// with ngtcp2's server, ngtcp2's client with our server. Ours run on one
// thread each; CPU is the thread's (ours) or the process's (ngtcp2's).

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http3/http3.h"
#include "testing/h3_get.h"
#include "testing/peer.h"
#include "testing/quic_config.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace h3 = platform::http3;
namespace quic = platform::quic;
using namespace kalvento::testing;

namespace {

struct Figure {
  double seconds = 0, client_cpu = 0, server_cpu = 0;
  std::uint64_t requests = 0, bytes = 0;
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double ThreadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU seconds of a process so far.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void PrintRate(const char* name, const Figure& f) {
  std::printf("%-36s %8.0f requests/s  (%llu in %.2f s)  client %.2f CPU s  server %.2f CPU s\n", name,
              static_cast<double>(f.requests) / f.seconds, static_cast<unsigned long long>(f.requests), f.seconds,
              f.client_cpu, f.server_cpu);
  std::fflush(stdout);
}

void PrintBulk(const char* name, const Figure& f) {
  const double gib = static_cast<double>(f.bytes) / (1u << 30);
  std::printf("%-36s %7.2f Gbit/s  client %6.2f CPU s/GiB  server %6.2f CPU s/GiB\n", name,
              static_cast<double>(f.bytes) * 8 / f.seconds / 1e9, f.client_cpu / gib, f.server_cpu / gib);
  std::fflush(stdout);
}

std::unique_ptr<Peer> StartNgtcp2Server(const fs::path& dir, std::uint16_t port) {
  auto srv = Peer::Start({"gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1", std::to_string(port),
                          (dir / "key.pem").string(), (dir / "cert.pem").string()});
  if (!srv || !WaitPort(srv->pid(), Proto::UDP, port)) return nullptr;
  return srv;
}

// ngtcp2's client: n requests of path (as many in flight as the server's
// stream limit allows, 100 for both servers here); its wall time and CPU.
Figure Ngtcp2Client(std::uint16_t port, const std::string& path, std::uint64_t n) {
  Figure f;
  const double t0 = Now();
  auto cl = Peer::Start({"/usr/bin/time", "-f", "CPU %U %S", "gtlsclient", "-q", "--exit-on-all-streams-close", "-n",
                         std::to_string(n), "127.0.0.1", std::to_string(port),
                         "https://127.0.0.1:" + std::to_string(port) + path});
  while (cl && cl->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  f.seconds = Now() - t0;
  const std::string out = cl ? cl->Output() : "";
  if (const auto at = out.rfind("CPU "); at != std::string::npos) {
    double u = 0, s = 0;
    std::sscanf(out.c_str() + at, "CPU %lf %lf", &u, &s);
    f.client_cpu = u + s;
  }
  f.requests = n;
  return f;
}

// Our client: n GETs of path from port, `inflight` at a time on one
// connection; the body bytes counted.
Figure OurClient(std::uint16_t port, const std::string& path, std::uint64_t n, int inflight) {
  Figure f;
  asio::io_context io;
  std::uint64_t got = 0, done = 0, started = 0, failed = 0;
  auto fut = asio::co_spawn(io, [&]() -> Task<bool> {
    auto p = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!p) co_return false;
    auto q = co_await quic::Dial(*p, *quic::PeerAddress::Parse("127.0.0.1", port), QuicClientConfig("h3"));
    if (!q) {
      std::fprintf(stderr, "dial: %s\n", q.error().text.c_str());
      co_return false;
    }
    auto c = h3::Connection::New(*q, h3::Config{}, false);
    if (!co_await c->Start()) co_return false;
    asio::steady_timer all(io, asio::steady_timer::time_point::max());
    int workers = inflight;
    for (int w = 0; w < inflight; ++w)
      asio::co_spawn(io, [&]() -> Task<void> {
        std::vector<std::uint8_t> buf(65536);
        while (started < n) {
          ++started;
          h3::Request req;
          req.authority = "127.0.0.1:" + std::to_string(port);
          req.path = path;
          auto s = co_await c->OpenRequest(req, true);
          bool ok = false;
          if (s && co_await (*s)->ReadResponse()) {
            for (;;) {
              auto r = co_await (*s)->Read(buf);
              if (!r) break;
              if (*r == 0) {
                ok = true;
                break;
              }
              got += *r;
            }
          }
          if (!ok) ++failed;
          ++done;
        }
        if (--workers == 0) all.cancel();
      }, asio::detached);
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    c->Close();
    co_return true;
  }, asio::use_future);
  const double t0 = Now();
  const double c0 = ThreadCpu(pthread_self());
  io.run();
  f.seconds = Now() - t0;
  f.client_cpu = ThreadCpu(pthread_self()) - c0;
  f.requests = done;
  f.bytes = got;
  if (!fut.get() || failed) std::fprintf(stderr, "%llu requests failed\n", static_cast<unsigned long long>(failed));
  return f;
}

// Our server on a thread of its own: /small is 1 KiB, anything else
// `large` bytes, both of the pattern.
struct OurServer {
  asio::io_context io;
  std::shared_ptr<quic::Server> server;
  std::vector<std::shared_ptr<h3::Connection>> conns;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> served{0};
  explicit OurServer(std::uint64_t large) {
    auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
    server = quic::Server::Listen(*path, QuicServerConfig("h3"));
    port = server->LocalAddress().port();
    asio::co_spawn(io, [this, large]() -> Task<void> {
      for (;;) {
        auto c = co_await server->Accept();
        if (!c) break;
        auto conn = h3::Connection::New(*c, h3::Config{}, true);
        conns.push_back(conn);
        asio::co_spawn(io, [this, conn, large]() -> Task<void> {
          if (!co_await conn->Start()) co_return;
          h3::Connection::Handler handler = [this, large](h3::StreamPtr s, h3::Request req) -> Task<void> {
            const std::uint64_t n = req.path == "/small" ? 1024 : large;
            h3::Response ok;
            ok.status = 200;
            ok.headers.push_back({"content-length", std::to_string(n)});
            if (!co_await s->Respond(ok)) co_return;
            quic::Bytes chunk(std::min<std::uint64_t>(n, 256 * 1024));
            for (std::uint64_t off = 0; off < n; off += chunk.size()) {
              const auto len = std::min<std::uint64_t>(chunk.size(), n - off);
              FillPattern(off, std::span(chunk.data(), len));
              if (!co_await s->Write(quic::ByteView(chunk.data(), len))) co_return;
            }
            (void)s->CloseWrite();
            ++served;
          };
          co_await conn->Serve(handler);
        }, asio::detached);
      }
    }, asio::detached);
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  double Cpu() { return ThreadCpu(thread.native_handle()); }
  ~OurServer() {
    asio::post(io, [this] {
      for (auto& c : conns) c->Close();
      server->Close();
      io.stop();
    });
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const std::uint64_t total = static_cast<std::uint64_t>(gib * (1u << 30));
  std::string t = (fs::current_path() / ("h3-bench-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  const fs::path dir = ::mkdtemp(t.data());
  fs::create_directories(dir / "www");
  std::ofstream(dir / "cert.pem") << QuicTestPki().leaf.cert_pem;
  std::ofstream(dir / "key.pem") << QuicTestPki().leaf.key_pem;
  WritePatternFile((dir / "www" / "small").string(), 1024);
  WritePatternFile((dir / "www" / "file").string(), total);

  // Requests/s.
  {
    const auto port = FreePort(Proto::UDP);
    auto srv = StartNgtcp2Server(dir, port);
    if (!srv) return 1;
    double s0 = ProcessCpu(srv->pid());
    Figure f = Ngtcp2Client(port, "/small", requests);
    f.server_cpu = ProcessCpu(srv->pid()) - s0;
    PrintRate("ngtcp2 client -> ngtcp2 server", f);
    s0 = ProcessCpu(srv->pid());
    Figure o = OurClient(port, "/small", requests, 100);
    o.server_cpu = ProcessCpu(srv->pid()) - s0;
    PrintRate("our client -> ngtcp2 server", o);
  }
  {
    OurServer srv(total);
    const double s0 = srv.Cpu();
    Figure f = Ngtcp2Client(srv.port, "/small", requests);
    f.server_cpu = srv.Cpu() - s0;
    f.requests = srv.served.load();  // what was answered in full
    PrintRate("ngtcp2 client -> our server", f);
  }
  // The download.
  {
    const auto port = FreePort(Proto::UDP);
    auto srv = StartNgtcp2Server(dir, port);
    if (!srv) return 1;
    double s0 = ProcessCpu(srv->pid());
    Figure f = Ngtcp2Client(port, "/file", 1);
    f.server_cpu = ProcessCpu(srv->pid()) - s0;
    f.bytes = total;
    PrintBulk("ngtcp2 client -> ngtcp2 server", f);
    s0 = ProcessCpu(srv->pid());
    Figure o = OurClient(port, "/file", 1, 1);
    o.server_cpu = ProcessCpu(srv->pid()) - s0;
    PrintBulk("our client -> ngtcp2 server", o);
  }
  {
    OurServer srv(total);
    const double s0 = srv.Cpu();
    Figure f = Ngtcp2Client(srv.port, "/file", 1);
    f.server_cpu = srv.Cpu() - s0;
    f.bytes = total;
    PrintBulk("ngtcp2 client -> our server", f);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
