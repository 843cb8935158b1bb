// The stream multiplexers against a TLS dial per stream, both ends ours:
//
//   stream -> trojan outbound + smux {protocol, max-connections: 1} -> trojan server (TLS) -> DIRECT
//   stream -> trojan outbound (one TLS dial per stream)             -> trojan server (TLS) -> DIRECT
//
// For smux, yamux and h2mux: the median time to open a stream and get one
// byte echoed (with how often the threads of both sides slept, and so were
// woken, within it), 1,000 such streams at once on one session, downloads of a
// fixed byte count with 1 and 16 parallel streams through iperf3 (rounds
// interleaved, medians), and the memory per idle stream of a bare session
// pair (both ends, after one byte each way). Beside the opens: the time both
// sides' threads ran on a core and waited runnable for one; beside each
// download: each side's busiest threads and its CPU seconds a GiB (whether
// one thread, or one side's cores, bound it), and with more than one stream
// what one TLS connection carries against that many side by side.
//
// The server side (the Trojan server, its destinations: the echo server and
// iperf3's server) runs in a process of its own on half of the cores, the
// client side (the outbounds, their fronts, iperf3's clients) in this one
// on the others, as the two ends of a session are in use: one process's
// io threads holding both ends of the only session, or not, as the round
// robin of threads happened to place them, decided a multiplexed download
// while 16 TLS dials spread over all of them. The fronts hand their
// connections round the io threads, as the engine's own listeners do (on
// the front listener's one thread, 16 TLS dials took turns on it as the
// session's streams did). The bench runs itself as "server" for that
// process.
//
//   mux_bench [bytes per run, default 1G] [rounds, default 7] [kinds, default smux,yamux,h2mux]
//             [opens timed, default 300] [stream counts, default 1,16]
//
// Rounds 0 leaves the downloads out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include "bench/cores.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/listen.h"
#include "bench/stats.h"
#include "common/structure/value.h"
#include "log/log.h"
#include "peer.h"
#include "transport/internal/io.h"
#include "transport/mux/session.h"
#include "tunnel/tunnel.h"

using namespace drovane;
using namespace kalvento::bench;
using structure::Value;

// Allocations through operator new (OpenSSL's own are not counted), per
// thread in a slot of its own so that the io threads share no counter, and
// summed when read.
namespace {
struct alignas(64) AllocSlot {
  std::atomic<long> n{0};
};
constexpr int kAllocSlots = 64;
AllocSlot g_allocs[kAllocSlots];
std::atomic<int> g_next_slot{0};

void countAllocation() noexcept {
  thread_local const int slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kAllocSlots;
  g_allocs[slot].n.fetch_add(1, std::memory_order_relaxed);
}

long allocations() {
  long sum = 0;
  for (const auto& s : g_allocs) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}
}  // namespace

void* operator new(std::size_t n) {
  countAllocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace mux = transport::mux;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "mux-bench-password";
constexpr int kConcurrent = 1000;


// The timed opens run on the first io thread, where the streams' sessions
// and the TLS dials' connections then live too (a dial stays on its
// caller's thread): the same for every run, instead of an arrangement that
// the round-robin of io threads picks anew.
Executor clientExecutor() { return io_pool().at(0); }

// Connections the echo server holds open, in a page both processes map
// (the file echo-open in the bench's folder): the client waits for the
// server side to be done with one open before the next, without asking it
// over a connection of its own.
std::atomic<int>* echo_open = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

bool mapEchoCount(const std::string& dir, bool create) {
  const std::string path = dir + "/echo-open";
  const int fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0600);
  if (fd < 0 || (create && ::ftruncate(fd, sizeof(std::atomic<int>)) != 0)) return false;
  void* p = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  echo_open = create ? new (p) std::atomic<int>(0) : static_cast<std::atomic<int>*>(p);
  return true;
}

// Echoes every connection byte for byte until it ends.
std::shared_ptr<net::TcpListener> echoServer() {
  auto l = net::ListenTcp(io_pool().at(io_pool().size() - 1), kalvento::bench::loopback(0));
  if (!l) return nullptr;
  std::shared_ptr<net::TcpListener> listener = *l;
  spawn(listener->executor(), [listener]() -> Task<void> {
    for (;;) {
      auto accepted = co_await listener->Accept();
      if (!accepted) co_return;
      net::ConnPtr conn = *accepted;
      echo_open->fetch_add(1);
      spawn(conn->executor(), [conn]() -> Task<void> {
        struct Count {
          ~Count() { echo_open->fetch_sub(1); }
        } count;
        std::array<std::uint8_t, 4096> b{};
        for (;;) {
          auto r = co_await conn->Read(b);
          if (r.n > 0 && !(co_await transport::WriteAll(*conn, std::span(b).first(r.n)))) break;
          if (r.err) break;
        }
        (void)conn->Close();
      }, "echo");
    }
  }, "echo accept");
  return *l;
}

std::atomic<bool> told_failure{false};

// Opens a stream through proxy to the echo server and has one byte echoed;
// the stream, or null (the first failure's reason goes to stderr).
Task<constant::ConnPtr> openEchoed(std::shared_ptr<constant::Proxy> proxy, std::uint16_t echo) {
  auto fail = [](const Error& e) {
    if (!told_failure.exchange(true)) std::fprintf(stderr, "an open failed: %s\n", e ? e.text().c_str() : "?");
  };
  auto c = co_await proxy->DialContext(Context::Background(), iperfTarget(echo));
  if (!c) {
    fail(c.error());
    co_return nullptr;
  }
  std::array<std::uint8_t, 1> b{'x'};
  if (auto w = co_await transport::WriteAll(**c, b); !w) {
    fail(w.error());
    co_return nullptr;
  }
  if (auto r = co_await transport::ReadFull(**c, b); !r) {
    fail(r.error());
    co_return nullptr;
  }
  co_return *c;
}

// Limits for echoIdle, named: g++ 12 destroys a temporary inside a co_await
// expression twice.
constexpr std::chrono::milliseconds kSecond{1000}, kTenSeconds{10000};

// Waits until the echo server holds no connection, up to limit.
Task<void> echoIdle(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (echo_open->load() > 0 && Clock::now() < until) {
    t.expires_after(std::chrono::microseconds(20));
    (void)co_await t.async_wait(kAwaitTuple);
  }
}

// Opens one after another on the client's thread, each closed and torn
// down after its echo: the next open starts once the last one's FIN, the
// server's close of its dial and the echo server's close are done, which
// would otherwise run on the threads the next open needs (the TLS dials'
// teardown as much as the streams'). The client half-closes and reads to
// the end, which the server sends once the echo server has closed its end.
struct OpenTimes {
  std::vector<double> ms;
  long allocations = 0;  // this process's (the client's end), opens and teardowns
  long sleeps = 0;       // both processes' threads, within the timed opens
  // Both processes' threads, within the timed opens: time run on a core,
  // and time runnable but waiting for one.
  double run_ns = 0, wait_ns = 0;
  bool ok = true;
  double Median() const { return ok && !ms.empty() ? median(ms) : -1; }
  double AllocationsEach() const { return ms.empty() ? -1 : static_cast<double>(allocations) / ms.size(); }
  double SleepsEach() const { return ms.empty() ? -1 : static_cast<double>(sleeps) / ms.size(); }
  double RunUsEach() const { return ms.empty() ? -1 : run_ns / 1e3 / ms.size(); }
  double WaitUsEach() const { return ms.empty() ? -1 : wait_ns / 1e3 / ms.size(); }
};

// The server side's process, for sleeps().
pid_t server_pid = -1;

// How often the threads of pid went to sleep so far (each such sleep ends in
// a wake-up): their voluntary context switches.
long sleepsOf(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::atol(line.c_str() + 24);
  }
  return n;
}

long sleeps() { return sleepsOf(::getpid()) + (server_pid > 0 ? sleepsOf(server_pid) : 0); }

// Run and runnable-waiting nanoseconds of both processes' threads so far.
std::pair<double, double> schedNs() {
  std::vector<pid_t> pids{::getpid()};
  if (server_pid > 0) pids.push_back(server_pid);
  double run = 0, wait = 0;
  for (const auto& [tid, t] : threadSchedNs(pids)) {
    run += t.first;
    wait += t.second;
  }
  return {run, wait};
}

void openLatency(const std::shared_ptr<constant::Proxy>& proxy, std::uint16_t echo, int n, OpenTimes& into) {
  WaitFor(clientExecutor(), [&]() -> Task<void> {
    co_await echoIdle(kSecond);
    const long before = allocations();
    // What reading the sleeps allocates is not the open's.
    long noise = 0;
    // The run times are read nearest the open, so that little of the
    // reading of /proc is counted as the open's.
    std::pair<double, double> sched{};
    const auto sample = [&noise, &sched](bool before) {
      const long a = allocations();
      if (!before) sched = schedNs();
      const long v = sleeps();
      if (before) sched = schedNs();
      noise += allocations() - a;
      return v;
    };
    for (int i = 0; i < n; ++i) {
      const long slept = sample(true);
      const auto sched0 = sched;
      const auto t0 = Clock::now();
      auto c = co_await openEchoed(proxy, echo);
      if (!c) {
        into.ok = false;
        co_return;
      }
      into.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      into.sleeps += sample(false) - slept;
      into.run_ns += sched.first - sched0.first;
      into.wait_ns += sched.second - sched0.second;
      (void)c->CloseWrite();
      (void)c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
      std::array<std::uint8_t, 16> sink{};
      while (!(co_await c->Read(sink)).err) {
      }
      (void)c->Close();
      c = nullptr;
      co_await echoIdle(kSecond);
    }
    into.allocations += allocations() - before - noise;
  });
}

// Seconds until kConcurrent streams started at once have all had their
// echo; -1 when one failed. Returns once the echo server has let all go.
double concurrentOpens(const std::shared_ptr<constant::Proxy>& proxy, std::uint16_t echo) {
  std::atomic<int> ok{0}, left{kConcurrent};
  std::promise<void> all;
  auto done = all.get_future();
  std::vector<constant::ConnPtr> held(kConcurrent);
  const auto t0 = Clock::now();
  for (int i = 0; i < kConcurrent; ++i) {
    spawn(io_pool().next(), [&, i]() -> Task<void> {
      held[static_cast<std::size_t>(i)] = co_await openEchoed(proxy, echo);
      if (held[static_cast<std::size_t>(i)]) ok.fetch_add(1);
      if (left.fetch_sub(1) == 1) all.set_value();
    }, "mux bench open");
  }
  done.wait();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : held)
    if (c) (void)c->Close();
  held.clear();
  WaitFor(clientExecutor(), [] { return echoIdle(kTenSeconds); });
  // The server's ends of the streams close just after their destinations':
  // the next thousand would otherwise meet the session's stream limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (ok.load() != kConcurrent)
    std::fprintf(stderr, "%d of %d concurrent streams through %s failed\n", kConcurrent - ok.load(), kConcurrent,
                 std::string(proxy->Name()).c_str());
  return ok.load() == kConcurrent ? s : -1;
}

// Memory per idle stream of a bare session pair over loopback TCP: count
// streams opened, one byte each way, then held. The heap in use is the
// figure: the resident size moves only once the heap outgrows what earlier
// parts of the run freed (the 1,000 streams at once leave plenty).
struct IdleMemory {
  double heap_kib = -1, resident_kib = -1;
};

std::size_t heapInUse() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

IdleMemory idleStreamMemory(const mux::SessionConfig& cfg, int count) {
  const auto ex = io_pool().next();
  auto pair = WaitFor(ex, [&]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
    auto l = net::ListenTcp(ex, kalvento::bench::loopback(0));
    if (!l) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
    auto near = co_await net::DialTcp(ex, kalvento::bench::loopback((*l)->Addr()->AddrPort()->Port()));
    auto far = co_await (*l)->Accept();
    (void)(*l)->Close();
    if (!near || !far) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
    co_return std::pair<net::ConnPtr, net::ConnPtr>{net::ConnPtr(*near), net::ConnPtr(*far)};
  });
  if (!pair.first) return {};
  auto client = mux::NewSession(pair.first, true, cfg);
  auto server = mux::NewSession(pair.second, false, cfg);
  std::vector<net::ConnPtr> held;
  held.reserve(static_cast<std::size_t>(count) * 2);
  // A warm-up pair first, so that pools and the sessions' first buffers
  // are not counted.
  const auto one = [&]() -> Task<bool> {
    auto c = co_await client->Open();
    if (!c) co_return false;
    std::array<std::uint8_t, 1> b{'x'};
    if (!(co_await transport::WriteAll(**c, b))) co_return false;
    auto s = co_await server->Accept();
    if (!s || !(co_await transport::ReadFull(**s, b)) || !(co_await transport::WriteAll(**s, b)) ||
        !(co_await transport::ReadFull(**c, b)))
      co_return false;
    held.push_back(*c);
    held.push_back(*s);
    co_return true;
  };
  if (!WaitFor(ex, one)) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = residentKiB();
  const std::size_t heap_before = heapInUse();
  const int made = WaitFor(ex, [&]() -> Task<int> {
    int n = 0;
    while (n < count && co_await one()) ++n;
    co_return n;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = residentKiB();
  const std::size_t heap_after = heapInUse();
  held.clear();
  client->Close();
  server->Close();
  if (made != count) return {};
  return {(static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024 / count,
          static_cast<double>(after - before) / count};
}

// The server side: the Trojan server and the echo server, until SIGTERM.
// Prints "PORT <trojan> ECHO <echo>" once both listen.
int Serve(const std::string& dir) {
  StopSignals stop;
  // A line for each of thousands of connections would be most of the work.
  log::SetLevel(log::LogLevel::Warning);
  if (!mapEchoCount(dir, false)) return 1;
  const std::string tls = SelfSignedTls(dir);
  if (tls.empty()) return 1;
  RunDirectEngine();
  auto echo = echoServer();
  if (!echo) return 1;
  const auto trojan_port = kt::FreePort(kt::Proto::TCP);
  auto trojan_in = ListenEntry(fmt::format(
      "{{type: trojan, name: t, listen: 127.0.0.1, port: {}, users: [{{username: u, password: {}}}]{}}}", trojan_port,
      kPassword, tls));
  if (!trojan_in) return 1;
  std::printf("PORT %u ECHO %u\n", static_cast<unsigned>(trojan_port), static_cast<unsigned>(echo->Addr()->AddrPort()->Port()));
  std::fflush(stdout);
  stop.Wait();
  (void)trojan_in->Close();
  (void)echo->Close();
  std::fflush(stdout);
  // Nothing of the process is needed past here; its statics' teardown
  // would only race the io threads.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 2 && std::string_view(argv[1]) == "server") return Serve(argv[2]);
  // The server side on cores of its own, before any thread starts.
  const ServerCores apart = KeepCoresApart(HalfOfTheCores());
  const std::string bytes = argc > 1 ? argv[1] : "1G";
  // Rounds on a shared machine swing by half; the median of 7 holds still.
  const int rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7;
  const std::string only = argc > 3 ? argv[3] : "smux,yamux,h2mux";
  const double mib = ParseBytes(bytes) / (1 << 20);
  if (const auto missing = kt::MissingProgram({"iperf3", "openssl", "timeout"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  const int opens = argc > 4 ? std::max(1, std::atoi(argv[4])) : 300;
  std::vector<int> stream_counts;
  for (std::string_view rest = argc > 5 ? argv[5] : "1,16"; !rest.empty();) {
    const auto comma = rest.find(',');
    if (const int n = std::atoi(std::string(rest.substr(0, comma)).c_str()); n > 0) stream_counts.push_back(n);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  char tmpl[] = "/tmp/mux-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  if (!mapEchoCount(dir, true)) return 1;
  log::SetLevel(log::LogLevel::Warning);

  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string why;
  auto server = kt::Peer::Start(apart.Pin({self, "server", dir}, 0, apart.count()), &why);
  const std::uint16_t trojan_port = server ? kt::ReportedPort(*server, "PORT ") : 0;
  const std::uint16_t echo_port = server ? kt::ReportedPort(*server, " ECHO ") : 0;
  if (server) server_pid = server->pid();
  if (trojan_port == 0 || echo_port == 0) {
    std::fprintf(stderr, "the server side did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf =
      startOn(apart.Pin({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, 0, apart.count()),
              iperf_port);
  if (!iperf) return 1;
  fmt::print("server side (Trojan server, echo server, iperf3 -s) on cores {}, the client side on the others; load {}\n",
             apart.pinned() ? apart.Set() : std::string("shared (too few to set apart)"), loadAverage());

  auto direct = adapter::NewProxy(outbound::NewDirect());
  auto proxy = [&](const std::string& protocol) {
    std::vector<std::pair<std::string, Value>> e = {{"name", Value::String(protocol.empty() ? "plain" : protocol)},
                                                    {"type", Value::String("trojan")},
                                                    {"server", Value::String("127.0.0.1")},
                                                    {"port", Value::Int(trojan_port)},
                                                    {"password", Value::String(kPassword)},
                                                    {"skip-cert-verify", Value::Bool(true)}};
    if (!protocol.empty())
      e.emplace_back("smux", Value::TextMap({{"enabled", Value::Bool(true)},
                                             {"protocol", Value::String(protocol)},
                                             {"max-connections", Value::Int(1)}}));
    auto p = adapter::ParseProxy(Value::TextMap(std::move(e)));
    if (!p) std::fprintf(stderr, "%s\n", p.error().text().c_str());
    return p ? *p : nullptr;
  };
  auto plain = proxy("");
  if (!plain) return 1;
  auto plain_front = ProxyFront(plain, iperf_port, "mux bench front", true);
  if (!plain_front) return 1;
  const std::uint16_t plain_port = plain_front->Addr()->AddrPort()->Port();
  // The first TLS dial pays for the server's first handshake.
  {
    OpenTimes warm;
    openLatency(plain, echo_port, 1, warm);
    if (!warm.ok) return 1;
  }

  bool ok = true;
  const struct {
    const char* name;
    mux::SessionConfig cfg;
  } kinds[] = {{"smux", mux::SmuxConfig(1)}, {"yamux", mux::YamuxConfig()}, {"h2mux", mux::H2muxConfig()}};
  for (const auto& k : kinds) {
    if (("," + only + ",").find("," + std::string(k.name) + ",") == std::string::npos) continue;
    auto m = proxy(k.name);
    if (!m) return 1;
    auto m_front = ProxyFront(m, iperf_port, "mux bench front", true);
    if (!m_front) return 1;
    const std::uint16_t m_port = m_front->Addr()->AddrPort()->Port();
    // The first stream dials the session; the figures are of streams on it.
    {
      OpenTimes warm;
      openLatency(m, echo_port, 1, warm);
    }
    // Opens in blocks, the three ways taking turns (the order turned round
    // every other block), so that each way meets the same load.
    constexpr int kBlocks = 6;
    OpenTimes t_mux, t_plain, t_direct;
    const std::string load_before = loadAverage();
    for (int b = 0; b < kBlocks; ++b) {
      const int n = std::max(1, opens / kBlocks);
      const std::shared_ptr<constant::Proxy> order[3] = {m, plain, direct};
      OpenTimes* into[3] = {&t_mux, &t_plain, &t_direct};
      for (int i = 0; i < 3; ++i) {
        const int j = b % 2 == 0 ? i : 2 - i;
        openLatency(order[j], echo_port, n, *into[j]);
      }
    }
    const double open = t_mux.Median(), plain_open = t_plain.Median(), direct_open = t_direct.Median();
    fmt::print("{}: open and echo {:.3f} ms, a TLS dial {:.3f} ms, ratio {:.3f} (target <= 0.1); no proxy (the "
               "destination's share of each) {:.3f} ms, ratio beyond it {:.3f}; medians of {} each, in {} alternating "
               "blocks; the client's allocations an open {:.0f}, a TLS dial {:.0f}; threads' sleeps (and so "
               "wake-ups) of both sides an open {:.1f}, a TLS dial {:.1f}, no proxy {:.1f}; both sides' threads' time on a core "
               "an open {:.0f} us, a TLS dial {:.0f} us, no proxy {:.0f} us, and runnable waiting for one {:.0f} / {:.0f} / "
               "{:.0f} us; load {} to {}\n",
               k.name, open, plain_open, plain_open > 0 ? open / plain_open : 0.0, direct_open,
               plain_open > direct_open ? (open - direct_open) / (plain_open - direct_open) : 0.0, t_mux.ms.size(),
               kBlocks, t_mux.AllocationsEach(), t_plain.AllocationsEach(), t_mux.SleepsEach(), t_plain.SleepsEach(),
               t_direct.SleepsEach(), t_mux.RunUsEach(), t_plain.RunUsEach(), t_direct.RunUsEach(), t_mux.WaitUsEach(),
               t_plain.WaitUsEach(), t_direct.WaitUsEach(), load_before, loadAverage());
    std::fflush(stdout);
    ok = ok && open > 0 && plain_open > 0 && direct_open > 0;
    {
      // kConcurrent at once, three rounds, taking turns.
      std::vector<double> many[2];
      const std::string load_at = loadAverage();
      for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 2; ++i) {
          const int j = r % 2 == 0 ? i : 1 - i;
          const double s = concurrentOpens(j == 0 ? m : plain, echo_port);
          ok = ok && s > 0;
          if (s > 0) many[j].push_back(s);
        }
      const double a = many[0].empty() ? -1 : median(many[0]), b = many[1].empty() ? -1 : median(many[1]);
      fmt::print("{}: {} streams at once {:.3f} s, as many TLS dials {:.3f} s, ratio {:.3f}; medians of 3 alternating "
                 "rounds; load {} to {}\n",
                 k.name, kConcurrent, a, b, b > 0 ? a / b : 0.0, load_at, loadAverage());
      std::fflush(stdout);
    }
    // Plain's median rate with one stream: one TLS connection, as a
    // session is, whose records are sealed and opened one after another.
    double one_connection = -1;
    for (const int streams : stream_counts) {
      if (rounds == 0) break;
      std::vector<double> rate[2];
      const std::uint16_t ports[2] = {m_port, plain_port};
      // The load of a shared machine swings between rounds more than
      // between the two runs of one round: the ratio of each round's pair
      // is shown too, with its spread. Who goes first turns round every
      // other round.
      std::vector<double> paired;
      // CPU seconds a GiB by way (multiplexed, plain) and side (client, server).
      std::vector<double> cpu[2][2];
      for (int round = 0; round < rounds; ++round) {
        double got[2] = {0, 0};
        for (int o = 0; o < 2; ++o) {
          const int i = round % 2 == 0 ? o : 1 - o;
          const auto cpu_client = threadCpu({::getpid()}), cpu_server = threadCpu({server_pid});
          const double secs = DownloadSeconds(ports[i], bytes, streams);
          if (secs <= 0) {
            ok = false;
            continue;
          }
          got[i] = mib / secs;
          rate[i].push_back(got[i]);
          // The busiest threads of each side: a session bound by one thread
          // shows it at ~100 %.
          const auto busy_client = threadShares({::getpid()}, cpu_client, secs);
          const auto busy_server = threadShares({server_pid}, cpu_server, secs);
          const auto top = [](const std::vector<double>& v, std::size_t i) { return i < v.size() ? 100 * v[i] : 0.0; };
          // CPU seconds a GiB of each side's threads (iperf3 left out): the
          // per-byte cost, steadier than a rate on a shared machine.
          const auto per_gib = [&](const std::vector<double>& v) {
            double sum = 0;
            for (const double x : v) sum += x;
            return sum * secs / (mib / 1024);
          };
          cpu[i][0].push_back(per_gib(busy_client));
          cpu[i][1].push_back(per_gib(busy_server));
          fmt::print("  round {} {:<6} {:2} stream(s) {:8.1f} MiB/s, busiest threads: client {:.0f} {:.0f} %, server "
                     "{:.0f} {:.0f} %; CPU a GiB: client {:.2f} s, server {:.2f} s (load {})\n",
                     round + 1, i == 0 ? k.name : "plain", streams, got[i], top(busy_client, 0), top(busy_client, 1),
                     top(busy_server, 0), top(busy_server, 1), cpu[i][0].back(), cpu[i][1].back(), loadAverage());
          std::fflush(stdout);
        }
        if (got[0] > 0 && got[1] > 0) paired.push_back(got[0] / got[1]);
      }
      std::sort(paired.begin(), paired.end());
      const double a = median(rate[0]), b = median(rate[1]);
      fmt::print("{}: download {} with {} stream(s), medians of {}: {:.1f} MiB/s, plain {:.1f} MiB/s, ratio {:.3f} "
                 "(target >= 0.9); rounds' own ratios: median {:.3f}, {:.3f} to {:.3f}\n",
                 k.name, bytes, streams, rounds, a, b, b > 0 ? a / b : 0.0, paired.empty() ? 0.0 : median(paired),
                 paired.empty() ? 0.0 : paired.front(), paired.empty() ? 0.0 : paired.back());
      if (streams == 1) one_connection = b;
      if (streams > 1 && one_connection > 0 && b > 0)
        fmt::print("{}: one TLS connection (plain, 1 stream) carries {:.3f}x what {} side by side do: a session's "
                   "ceiling with {} streams\n",
                   k.name, one_connection / b, streams, streams);
      const auto med = [](const std::vector<double>& v) { return v.empty() ? -1.0 : median(v); };
      fmt::print("{}: CPU a GiB with {} stream(s), medians: client {:.2f} s, plain {:.2f} s; server {:.2f} s, plain "
                 "{:.2f} s\n",
                 k.name, streams, med(cpu[0][0]), med(cpu[1][0]), med(cpu[0][1]), med(cpu[1][1]));
    }
    const auto mem = idleStreamMemory(k.cfg, kConcurrent);
    fmt::print("{}: memory per idle stream (both ends of a session): {:.2f} KiB of heap over {} streams (target <= "
               "16; resident {:.2f} KiB)\n",
               k.name, mem.heap_kib, kConcurrent, mem.resident_kib);
    std::fflush(stdout);
    ok = ok && mem.heap_kib >= 0;
    (void)m_front->Close();
    (void)m->Close();
  }

  (void)plain_front->Close();
  (void)plain->Close();
  iperf->Stop();
  server->Stop();
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
