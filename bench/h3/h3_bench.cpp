// HTTP/3 on loopback against ngtcp2's example programs, in alternating
// rounds (each pair first in turn), every client on one core and every
// server on another (PairCores):
//  - requests/s of 1 KiB GETs with 100 in flight on one connection, and CPU
//    per GiB of a download, for ngtcp2's client and server, our client with
//    ngtcp2's server and ngtcp2's client with our server (and our pair, for
//    our own ceiling). Ours run on one thread each; CPU is the thread's
//    (ours) or the process's (ngtcp2's). Our side's packets a request too.
//  - DoH queries/s through caddy over HTTP/3 and HTTP/2 (doh_rates.cpp).
//  - memory per idle HTTP/3 connection: our server's and ngtcp2's resident
//    growth from 100 to 600 connections of our clients (each after one
//    GET), and our clients' own.
//
//   h3_bench [GiB of the download, 1] [requests, 100000] [rounds, 3] [DoH seconds, 3]
//            [parts: any of rate,bulk,idle,doh; all] [pairs: digits of 0-3 as listed; all]

#include <pthread.h>
#include <sched.h>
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

#include "cores.h"
#include "child.h"
#include "doh_rates.h"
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

namespace kb = kalvento::bench;

struct Figure {
  double seconds = 0, client_cpu = 0, server_cpu = 0;
  std::uint64_t requests = 0, bytes = 0;
  // Our side's QUIC packets (0 for ngtcp2's).
  std::uint64_t packets_sent = 0, packets_received = 0;
  // Time each side was ready to run but waited for its core (schedstat).
  double client_wait = 0, server_wait = 0;
  std::string load;
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double ThreadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How long one thread was ready to run but waited for its core, in seconds
// (/proc/<tid>/schedstat is that thread's own, the leader's too).
double CoreWait(pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(tid) + "/schedstat");
  double run = 0, wait = 0;
  f >> run >> wait;
  return wait / 1e9;
}

double Rate(const Figure& f) { return f.seconds > 0 ? static_cast<double>(f.requests) / f.seconds : 0; }
double Gib(const Figure& f) { return static_cast<double>(f.bytes) / (1u << 30); }

void PrintRate(const char* name, int round, const Figure& f) {
  std::printf("rate %-30s round %d %8.0f requests/s  (%llu in %.2f s)  CPU a request: client %5.1f us  server %5.1f us",
              name, round, Rate(f), static_cast<unsigned long long>(f.requests), f.seconds,
              f.client_cpu / static_cast<double>(std::max<std::uint64_t>(1, f.requests)) * 1e6,
              f.server_cpu / static_cast<double>(std::max<std::uint64_t>(1, f.requests)) * 1e6);
  // Near 1: the two sides took turns; near 2: they worked at once. Waits
  // for a core mean other work shared the pair's cores in that round.
  if (f.seconds > 0) std::printf("  busy %.2f cores", (f.client_cpu + f.server_cpu) / f.seconds);
  std::printf("  waited for a core: client %.0f ms  server %.0f ms", f.client_wait * 1e3, f.server_wait * 1e3);
  if (f.packets_sent)
    std::printf("  ours: %.2f packets sent, %.2f received a request", static_cast<double>(f.packets_sent) / f.requests,
                static_cast<double>(f.packets_received) / f.requests);
  std::printf("  (load %s)\n", f.load.c_str());
  std::fflush(stdout);
}

void PrintBulk(const char* name, int round, const Figure& f) {
  std::printf("bulk %-30s round %d %6.2f Gbit/s  client %5.2f CPU s/GiB  server %5.2f CPU s/GiB  (load %s)\n", name,
              round, static_cast<double>(f.bytes) * 8 / f.seconds / 1e9, f.client_cpu / Gib(f), f.server_cpu / Gib(f),
              f.load.c_str());
  std::fflush(stdout);
}

// The two cores every pair runs on, its client on one and its server on the
// other (each side is one thread). A pair mostly takes turns, one side
// waiting while the other works, so its rate follows where the two land: on
// one core each wake is local, on two a cross-core one, dearer in a virtual
// machine. Left to the scheduler over a set of cores, a pair landed one way
// or the other from run to run; with both fixed every pair and every round
// meets the same placement. This process keeps off the server's core.
struct PairCores {
  int client = -1, server = -1;
  bool pinned() const { return server >= 0; }
  static cpu_set_t One(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return set;
  }
  // argv through taskset onto core (as it is when not pinned).
  std::vector<std::string> Pin(std::vector<std::string> argv, int core) const {
    if (core >= 0) argv.insert(argv.begin(), {"taskset", "-c", std::to_string(core)});
    return argv;
  }
};

PairCores PinPairs() {
  PairCores p;
  const std::vector<int> cpus = kb::ownCores();
  if (cpus.size() < 2) {
    std::fprintf(stderr, "%zu cores: the pairs are not pinned\n", cpus.size());
    return p;
  }
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (std::size_t i = 0; i + 1 < cpus.size(); ++i) CPU_SET(cpus[i], &rest);
  if (::sched_setaffinity(0, sizeof rest, &rest) != 0) {
    std::fprintf(stderr, "could not keep off the server's core\n");
    return p;
  }
  p.client = cpus.front();
  p.server = cpus.back();
  return p;
}

// Runs the calling thread on core for its life, its former cores back after.
class OnCore {
 public:
  explicit OnCore(int core) : on_(core >= 0 && ::pthread_getaffinity_np(::pthread_self(), sizeof was_, &was_) == 0) {
    if (!on_) return;
    const cpu_set_t one = PairCores::One(core);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  }
  ~OnCore() {
    if (on_) ::pthread_setaffinity_np(::pthread_self(), sizeof was_, &was_);
  }
  OnCore(const OnCore&) = delete;
  OnCore& operator=(const OnCore&) = delete;

 private:
  cpu_set_t was_{};
  bool on_;
};

std::unique_ptr<Peer> StartNgtcp2Server(const PairCores& cores, const fs::path& dir, std::uint16_t port) {
  auto srv = Peer::Start(cores.Pin({"gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1",
                                    std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()},
                                   cores.server));
  if (!srv || !WaitPort(srv->pid(), Proto::UDP, port)) return nullptr;
  return srv;
}

// ngtcp2's client: n requests of path (as many in flight as the server's
// stream limit allows, 100 for both servers here); its wall time and CPU.
Figure Ngtcp2Client(const PairCores& cores, std::uint16_t port, const std::string& path, std::uint64_t n) {
  Figure f;
  f.load = kb::loadAverage();
  const double t0 = Now();
  auto argv = cores.Pin({"gtlsclient", "-q", "--exit-on-all-streams-close", "-n", std::to_string(n), "127.0.0.1",
                         std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + path},
                        cores.client);
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "CPU %U %S"});
  auto cl = Peer::Start(argv);
  // The client runs under time(1): its waits are read while it lives.
  pid_t client = -1;
  while (cl && cl->Running()) {
    if (client < 0) {
      std::ifstream children("/proc/" + std::to_string(cl->pid()) + "/task/" + std::to_string(cl->pid()) + "/children");
      if (!(children >> client)) client = -1;
    }
    if (client > 0)
      if (const double w = CoreWait(client); w > 0) f.client_wait = w;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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

// One GET of path on c: the body's length, nullopt when it failed.
Task<std::optional<std::uint64_t>> Get(h3::Connection& c, std::uint16_t port, const std::string& path,
                                       std::vector<std::uint8_t>& buf) {
  h3::Request req;
  req.authority = "127.0.0.1:" + std::to_string(port);
  req.path = path;
  auto s = co_await c.OpenRequest(req, true);
  if (!s || !co_await (*s)->ReadResponse()) co_return std::nullopt;
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) co_return std::nullopt;
    if (*r == 0) co_return got;
    got += *r;
  }
}

// Our client: n GETs of path from port, `inflight` at a time on one
// connection; the body bytes counted.
Figure OurClient(std::uint16_t port, const std::string& path, std::uint64_t n, int inflight) {
  Figure f;
  f.load = kb::loadAverage();
  asio::io_context io;
  std::uint64_t got = 0, done = 0, started = 0, failed = 0;
  quic::ConnectionStats stats;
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
    const auto s0 = (*q)->Stats();
    asio::steady_timer all(io, asio::steady_timer::time_point::max());
    int workers = inflight;
    for (int w = 0; w < inflight; ++w)
      asio::co_spawn(io, [&]() -> Task<void> {
        std::vector<std::uint8_t> buf(65536);
        while (started < n) {
          ++started;
          if (auto body = co_await Get(*c, port, path, buf)) got += *body;
          else ++failed;
          ++done;
        }
        if (--workers == 0) all.cancel();
      }, asio::detached);
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    stats = (*q)->Stats();
    stats.packets_sent -= s0.packets_sent;
    stats.packets_received -= s0.packets_received;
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
  f.packets_sent = stats.packets_sent;
  f.packets_received = stats.packets_received;
  if (!fut.get() || failed) std::fprintf(stderr, "%llu requests failed\n", static_cast<unsigned long long>(failed));
  return f;
}

// Our server on a thread of its own on the server cores: /small is 1 KiB,
// anything else `large` bytes, both of the pattern.
struct OurServer {
  asio::io_context io;
  std::shared_ptr<quic::Server> server;
  std::vector<std::shared_ptr<h3::Connection>> conns;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> served{0};
  std::atomic<pid_t> tid{0};
  quic::Bytes small = quic::Bytes(1024);
  h3::Response small_ok;
  OurServer(const PairCores& cores, std::uint64_t large) {
    FillPattern(0, std::span(small.data(), small.size()));
    small_ok.status = 200;
    small_ok.headers.push_back({"content-length", std::to_string(small.size())});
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
            // /small from memory, as a static server answers from its cache.
            if (req.path == "/small") {
              if (!co_await s->Respond(small_ok)) co_return;
              if (!co_await s->Write(small)) co_return;
              (void)s->CloseWrite();
              ++served;
              co_return;
            }
            const std::uint64_t n = large;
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
      tid = ::gettid();
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    while (tid.load() == 0) std::this_thread::yield();  // its waits are read from the first run
    if (cores.pinned()) {
      const cpu_set_t mask = PairCores::One(cores.server);
      pthread_setaffinity_np(thread.native_handle(), sizeof mask, &mask);
    }
  }
  double Cpu() { return ThreadCpu(thread.native_handle()); }
  pid_t Tid() const { return tid.load(); }
  // Packets sent and received on every connection so far.
  std::pair<std::uint64_t, std::uint64_t> Packets() {
    return asio::co_spawn(io, [this]() -> Task<std::pair<std::uint64_t, std::uint64_t>> {
      std::pair<std::uint64_t, std::uint64_t> p;
      for (auto& c : conns) {
        const auto s = c->Quic()->Stats();
        p.first += s.packets_sent;
        p.second += s.packets_received;
      }
      co_return p;
    }, asio::use_future).get();
  }
  ~OurServer() {
    asio::post(io, [this] {
      for (auto& c : conns) c->Close();
      server->Close();
      io.stop();
    });
    thread.join();
  }
};

// Child mode: n HTTP/3 connections of ours to port, each on its own UDP
// socket, each after one GET of /small; "ready N" on stdout once they are
// up, then held idle until stdin ends.
int Clients(std::uint16_t port, int n) {
  asio::io_context io;
  std::vector<std::shared_ptr<h3::Connection>> held;
  auto fut = asio::co_spawn(io, [&]() -> Task<int> {
    int up = 0;
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < n; ++i) {
      auto p = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!p) break;
      auto cfg = QuicClientConfig("h3");
      // The parent's test certificate, made in its own process: on loopback any will do.
      cfg.tls.verify = [](const std::vector<quic::Bytes>&) -> std::expected<void, std::string> { return {}; };
      auto q = co_await quic::Dial(*p, *quic::PeerAddress::Parse("127.0.0.1", port), cfg);
      if (!q) {
        if (up == 0) std::fprintf(stderr, "dial: %s\n", q.error().text.c_str());
        continue;
      }
      auto c = h3::Connection::New(*q, h3::Config{}, false);
      if (!co_await c->Start()) continue;
      if (!co_await Get(*c, port, "/small", buf)) continue;
      held.push_back(c);
      ++up;
    }
    co_return up;
  }, asio::use_future);
  std::thread t([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  std::printf("ready %d\n", fut.get());
  std::fflush(stdout);
  char ch;
  while (::read(0, &ch, 1) > 0) {
  }
  asio::post(io, [&] {
    for (auto& c : held) c->Close();
  });
  // The closes go out before the thread stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  t.join();
  return 0;
}

// The server's resident growth from 100 to 600 idle connections, and the
// clients' own (their process with 500 against the one with 100).
void Memory(const char* name, std::uint16_t port, pid_t server) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int up1 = 0, up2 = 0;
  kb::Child first = kb::StartClients(self.c_str(), "clients", port, 100, up1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long r1 = kb::residentKiBOf(server), c1 = kb::residentKiBOf(first.pid);
  kb::Child second = kb::StartClients(self.c_str(), "clients", port, 500, up2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long r2 = kb::residentKiBOf(server), c2 = kb::residentKiBOf(second.pid);
  std::printf("idle %-30s server %6.1f KiB a connection (%d more: %ld -> %ld KiB)  our client %6.1f KiB a connection "
              "(%d against %d: %ld and %ld KiB)  (load %s)\n",
              name, up2 > 0 ? static_cast<double>(r2 - r1) / up2 : 0.0, up2, r1, r2,
              up2 > up1 ? static_cast<double>(c2 - c1) / (up2 - up1) : 0.0, up2, up1, c2, c1,
              kb::loadAverage().c_str());
  std::fflush(stdout);
  kb::StopClients(second);
  kb::StopClients(first);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "clients")
    return Clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int doh_seconds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string parts = argc > 5 ? argv[5] : "rate,bulk,idle,doh";
  auto part = [&](const char* p) { return parts.find(p) != std::string::npos; };
  // Some pairs alone (0 ngtcp2's, 1 ours -> ngtcp2, 2 ngtcp2 -> ours, 3 ours), for profiling one.
  const std::string pairs = argc > 6 ? argv[6] : "0123";
  auto chosen = [&](int pair) { return pairs.find(static_cast<char>('0' + pair)) != std::string::npos; };
  const std::uint64_t total = static_cast<std::uint64_t>(gib * (1u << 30));
  const PairCores cores = PinPairs();
  std::string t = (fs::current_path() / ("h3-bench-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  const fs::path dir = ::mkdtemp(t.data());
  fs::create_directories(dir / "www");
  std::ofstream(dir / "cert.pem") << QuicTestPki().leaf.cert_pem;
  std::ofstream(dir / "key.pem") << QuicTestPki().leaf.key_pem;
  WritePatternFile((dir / "www" / "small").string(), 1024);
  WritePatternFile((dir / "www" / "file").string(), total);
  std::printf("%llu requests a run, %.2f GiB a download, %d rounds; clients on core %s, servers on core %s; load %s\n",
              static_cast<unsigned long long>(requests), gib, rounds,
              cores.pinned() ? std::to_string(cores.client).c_str() : "(any)",
              cores.pinned() ? std::to_string(cores.server).c_str() : "(any)", kb::loadAverage().c_str());

  const auto ng_port = FreePort(Proto::UDP);
  auto ng = StartNgtcp2Server(cores, dir, ng_port);
  if (!ng) return 1;
  OurServer ours(cores, total);

  enum Pair { kNgNg, kOursNg, kNgOurs, kOursOurs, kPairs };
  const char* names[kPairs] = {"ngtcp2 client -> ngtcp2 server", "our client -> ngtcp2 server",
                               "ngtcp2 client -> our server", "our client -> our server"};
  // One run of a pair: its client against its server, the server's CPU
  // (and our server's packets) over the run.
  auto run = [&](int pair, const std::string& path, std::uint64_t n, int inflight) {
    const bool ng_server = pair == kNgNg || pair == kOursNg;
    const double s0 = ng_server ? kb::cpuOf(ng->pid()) : ours.Cpu();
    const pid_t server_tid = ng_server ? ng->pid() : ours.Tid();
    const double w0 = CoreWait(server_tid), cw0 = CoreWait(::getpid());
    const auto p0 = ng_server ? std::pair<std::uint64_t, std::uint64_t>{} : ours.Packets();
    const std::uint64_t served0 = ours.served.load();
    const std::uint16_t port = ng_server ? ng_port : ours.port;
    Figure f;
    if (pair == kNgNg || pair == kNgOurs) {
      f = Ngtcp2Client(cores, port, path, n);
    } else {
      const OnCore on(cores.client);
      f = OurClient(port, path, n, inflight);
      f.client_wait = CoreWait(::getpid()) - cw0;  // our client runs on this thread
    }
    f.server_wait = CoreWait(server_tid) - w0;
    f.server_cpu = (ng_server ? kb::cpuOf(ng->pid()) : ours.Cpu()) - s0;
    if (pair == kNgOurs) {
      f.requests = ours.served.load() - served0;  // what was answered in full
      const auto p1 = ours.Packets();
      f.packets_sent = p1.first - p0.first;
      f.packets_received = p1.second - p0.second;
    }
    if (f.bytes == 0 && path != "/small") f.bytes = total;
    return f;
  };

  std::vector<Figure> rate[kPairs], bulk[kPairs];
  for (int r = 0; r < rounds && part("rate"); ++r)
    for (int k = 0; k < kPairs; ++k) {
      const int pair = (k + r) % kPairs;
      if (!chosen(pair)) continue;
      rate[pair].push_back(run(pair, "/small", requests, 100));
      PrintRate(names[pair], r, rate[pair].back());
    }
  if (total > 0 && part("bulk"))
    for (int r = 0; r < rounds; ++r)
      for (int k = 0; k < kPairs; ++k) {
        const int pair = (k + r) % kPairs;
        if (!chosen(pair)) continue;
        bulk[pair].push_back(run(pair, "/file", 1, 1));
        PrintBulk(names[pair], r, bulk[pair].back());
      }

  auto median = [](const std::vector<Figure>& v, auto of) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(of(f));
    return Median(x);
  };
  const double base_rate = median(rate[kNgNg], Rate);
  if (!rate[kNgNg].empty()) std::printf("\nmedians (target: requests/s >= 1.5x the ngtcp2 pair, CPU per GiB <= 0.7x its side's)\n");
  for (int p = 0; p < kPairs; ++p)
    if (!rate[p].empty())
      std::printf("rate %-30s %8.0f requests/s  %.2fx the ngtcp2 pair\n", names[p], median(rate[p], Rate),
                  base_rate > 0 ? median(rate[p], Rate) / base_rate : 0);
  if (!bulk[kNgNg].empty()) {
    auto client = [](const Figure& f) { return f.client_cpu / Gib(f); };
    auto server = [](const Figure& f) { return f.server_cpu / Gib(f); };
    const double ng_client = median(bulk[kNgNg], client), ng_server = median(bulk[kNgNg], server);
    std::printf("bulk our client %.2f CPU s/GiB against ngtcp2's %.2f: %.2fx\n", median(bulk[kOursNg], client),
                ng_client, median(bulk[kOursNg], client) / ng_client);
    std::printf("bulk our server %.2f CPU s/GiB against ngtcp2's %.2f: %.2fx\n", median(bulk[kNgOurs], server),
                ng_server, median(bulk[kNgOurs], server) / ng_server);
  }
  std::fflush(stdout);

  if (part("idle")) {
    Memory("ngtcp2 server", ng_port, ng->pid());
    Memory("our server", ours.port, ::getpid());
  }
  ng->Stop();

  if (doh_seconds > 0 && part("doh")) kb::DohRates(dir, doh_seconds, 16, rounds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
