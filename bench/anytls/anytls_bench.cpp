// AnyTLS against VLESS over the same TLS, both ends ours, in one run:
//
//   iperf3 -> front -> anytls outbound -> anytls server -> DIRECT -> iperf3 -s
//   iperf3 -> front -> vless outbound  -> vless server  -> DIRECT -> iperf3 -s
//
// Downloads of a fixed byte count with 1 and 16 parallel streams and an
// upload with 1, then on the AnyTLS side:
// streams opened per second on a pooled session, resident memory per idle session and per open
// stream, and how long an unread stream holds up another of its session.
// The server side (both servers and iperf3 -s) runs in a process of its own
// on cores of its own (bench/cores.h), the iperf3 client on two others, the
// fronts and outbounds here on the rest. CPU per GiB is both proxy
// processes' (iperf3 runs apart). Each round moves a side's bytes in up to
// four slices (256 MiB a stream at least), the sides taking turns A B B A A
// B B A (B first every other round), so that a load that comes and goes
// weighs on both alike; each round shows the load, each side's busiest
// threads, how long its threads (and iperf3 -s) waited for a core and how
// much of the bench's cores the host took (steal: a round it held back
// dips for no cause of its own); a
// case ends with the ratio of the medians and the median and spread of the
// rounds' own ratios. Nine rounds by default: on a shared machine single
// rounds scatter by 10-20 %, and five rounds' medians still fell either
// side of a 5 % margin with the two protocols at parity per byte.
//
//   anytls_bench [bytes per run, default 1G] [rounds, default 9] [anytls|vless|both [streams [up]]]
//
// A side named runs that side's transfers alone (for a profiler), the
// count of streams given downloading (uploading with "up"), and nothing
// else; "both" runs that case alone with the sides alternating.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <type_traits>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/anytls.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include <boost/asio/steady_timer.hpp>

#include "bench/cores.h"
#include "bench/front.h"
#include "bench/iperf.h"
#include "bench/listen.h"
#include "bench/stats.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "peer.h"
#include "transport/anytls/frame.h"
#include "tunnel/tunnel.h"

using namespace drovane;
using namespace kalvento::bench;
using structure::Value;

namespace {

constexpr const char* kUser = "2a9b6c1d-3e4f-4a5b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPassword = "anytls-bench-password";

double residentMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Bytes of heap in use (every arena): beside the resident figure, which
// also counts what the threads' arenas keep free.
double heapInUseMiB() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

// A TCP server on loopback that sends to every client without pause until
// the client goes; its port.
struct Chargen {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> senders;  // under mu
  bool Start() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu);
        senders.emplace_back([c] {
          std::vector<char> b(64 * 1024, 'x');
          while (::send(c, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
          }
          ::close(c);
        });
      }
    });
    return true;
  }
  // Once its clients are gone.
  ~Chargen() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    for (auto& t : senders) t.join();
    if (fd >= 0) ::close(fd);
  }
};

void directTunnel() {
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Global);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::OnRunning();
}

// The server side: the AnyTLS and VLESS servers over the same TLS, until
// SIGTERM. Prints "ANYTLS <port> VLESS <port>" once both listen.
int Serve(const std::string& dir) {
  StopSignals stop;
  log::SetLevel(log::LogLevel::Warning);
  const std::string tls = SelfSignedTls(dir);
  if (tls.empty()) return 1;
  directTunnel();
  const auto any_port = kt::FreePort(kt::Proto::TCP), vless_port = kt::FreePort(kt::Proto::TCP);
  auto any_in = ListenEntry(fmt::format("{{type: anytls, name: a, listen: 127.0.0.1, port: {}, users: {{u: {}}}{}}}",
                                        any_port, kPassword, tls));
  auto vless_in = ListenEntry(fmt::format(
      "{{type: vless, name: v, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}]{}}}", vless_port,
      kUser, tls));
  if (!any_in || !vless_in) return 1;
  std::printf("ANYTLS %u VLESS %u\n", static_cast<unsigned>(any_port), static_cast<unsigned>(vless_port));
  std::fflush(stdout);
  stop.Wait();
  (void)any_in->Close();
  (void)vless_in->Close();
  std::fflush(stdout);
  // Nothing of the process is needed past here; its statics' teardown
  // would only race the io threads.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 2 && std::string_view(argv[1]) == "server") return Serve(argv[2]);
  // The server side on cores of its own, before any thread starts: both
  // ends in one process shared its io threads, and a round where a
  // session's two ends landed on one thread ran at about half the rate.
  const int half = HalfOfTheCores();
  // All the bench's cores, for the host's steal of them in each round.
  const std::vector<int> all_cores = ownCores();
  const ServerCores apart = KeepCoresApart(half);
  // And two of the client side's for the iperf3 client, when there are
  // enough: it then never takes a core from the proxies it measures.
  const ServerCores client_cores = apart.pinned() && half >= 6 ? KeepCoresApart(2) : ServerCores();
  const std::string bytes = argc > 1 ? argv[1] : "1G";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const std::string side = argc > 3 ? argv[3] : "";
  const std::string only = side == "both" ? "" : side;
  if (!side.empty() && side != "anytls" && side != "vless" && side != "both") {
    std::fprintf(stderr, "the side to run is anytls, vless or both\n");
    return 2;
  }
  if (const auto missing = kt::MissingProgram({"iperf3", "openssl", "timeout"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/anytls-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  directTunnel();

  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string why;
  auto server = kt::Peer::Start(apart.Pin({self, "server", dir}, 0, apart.count()), &why);
  const std::uint16_t any_port = server ? kt::ReportedPort(*server, "ANYTLS ") : 0;
  const std::uint16_t vless_port = server ? kt::ReportedPort(*server, " VLESS ") : 0;
  if (any_port == 0 || vless_port == 0) {
    std::fprintf(stderr, "the server side did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }
  const pid_t server_pid = server->pid();
  const std::vector<pid_t> ends{::getpid(), server_pid};
  // Both ends' resident memory.
  auto resident = [&] { return residentMiB() + static_cast<double>(residentKiBOf(server_pid)) / 1024; };
  const auto iperf_port = kt::FreePort(kt::Proto::TCP);
  auto iperf = startOn(apart.Pin({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, 0, apart.count()),
                       iperf_port);
  if (!iperf) return 1;
  fmt::print("server side (AnyTLS and VLESS servers, iperf3 -s) on cores {}, the iperf3 client on {}, the client "
             "side on the others; load {}\n",
             apart.pinned() ? apart.Set() : std::string("shared (too few to set apart)"),
             client_cores.pinned() ? client_cores.Set() : std::string("the client side's"), loadAverage());
  outbound::AnyTLSOption any_opt;
  if (Error err = adapter::ProxyDecoder().Decode(Value::TextMap({{"name", Value::String("any")},
                                                                 {"server", Value::String("127.0.0.1")},
                                                                 {"port", Value::Int(any_port)},
                                                                 {"password", Value::String(kPassword)},
                                                                 {"skip-cert-verify", Value::Bool(true)}}),
                                                 &any_opt)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto any_out = outbound::NewAnyTLS(any_opt);
  if (!any_out) {
    std::fprintf(stderr, "%s\n", any_out.error().text().c_str());
    return 1;
  }
  Result<std::shared_ptr<constant::Proxy>> any = adapter::NewProxy(*any_out);
  auto vless = adapter::ParseProxy(Value::TextMap({{"name", Value::String("vless")},
                                                   {"type", Value::String("vless")},
                                                   {"server", Value::String("127.0.0.1")},
                                                   {"port", Value::Int(vless_port)},
                                                   {"uuid", Value::String(kUser)},
                                                   {"tls", Value::Bool(true)},
                                                   {"skip-cert-verify", Value::Bool(true)}}));
  if (!any || !vless) {
    std::fprintf(stderr, "%s\n", (!any ? any.error() : vless.error()).text().c_str());
    return 1;
  }
  auto any_front = ProxyFront(*any, iperf_port, "anytls bench front");
  auto vless_front = ProxyFront(*vless, iperf_port, "vless bench front");
  if (!any_front || !vless_front) return 1;
  const std::uint16_t ports[2] = {any_front->Addr()->AddrPort()->Port(), vless_front->Addr()->AddrPort()->Port()};

  // Seconds iperf3 took to move count bytes through a front, as
  // TransferSeconds, on the iperf3 client's cores.
  auto transfer = [&](std::uint16_t port, int streams, bool download, std::uint64_t count) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "300", "iperf3", "-c", "127.0.0.1", "-p",
                                     std::to_string(port), "-n", std::to_string(count), "-P", std::to_string(streams),
                                     "-J"};
    if (download) argv.push_back("-R");
    return IperfReceived(client_cores.Pin(argv, 0, client_cores.count()), port, "seconds");
  };
  bool ok = true;
  auto finish = [&] {
    (void)any_front->Close();
    (void)vless_front->Close();
    (void)(*any)->Close();
    server->Stop();
    iperf->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
  };
  // A round moves each side's bytes in slices taken in turns, A B B A A B
  // B A (B A A B ... every other round): the machine's other work comes and
  // goes within a second or two, and one stretch for each side compared the
  // two under different loads (a side's own rounds ranged 1.5-2x at load 6).
  // Each slice is a transfer of its own; a side's figure for the round is
  // its bytes over its slices' seconds together. A stream's share of a
  // slice stays at 256 MiB or more, so that its start is as small a part of
  // it as of one stretch (16 streams of 16 MiB each put AnyTLS at 1.0x
  // VLESS, of 64 MiB at 1.2-1.3x, in the same runs), and fewer slices are
  // taken when they would be shorter.
  const std::uint64_t total = static_cast<std::uint64_t>(ParseBytes(bytes));
  auto slices_of = [&](int streams) {
    const std::uint64_t per_stream_slice = std::uint64_t{256} << 20;
    return static_cast<int>(std::clamp<std::uint64_t>(total / (per_stream_slice * static_cast<std::uint64_t>(streams)),
                                                      1, 4));
  };
  // Whose threads may wait for a core: both proxy processes and iperf3 -s.
  const std::vector<pid_t> waiters{::getpid(), server_pid, iperf->pid()};
  // Streams and direction: the server's sending and receiving paths differ.
  std::vector<std::pair<int, bool>> cases{{1, true}, {1, false}, {16, true}};
  if (argc > 4) cases = {{std::max(1, std::atoi(argv[4])), argc <= 5 || std::string_view(argv[5]) != "up"}};
  for (const auto& [streams, download] : cases) {
    const int slices = slices_of(streams);
    const std::uint64_t per_slice = total / static_cast<std::uint64_t>(slices);
    const double side_mib = static_cast<double>(per_slice) * slices / (1 << 20);
    std::vector<double> rate[2], cpu_gib[2], ratios;
    for (int round = 0; round < rounds; ++round) {
      struct Side {
        double secs = 0, cpu = 0, waited = 0, stolen = 0;
        std::vector<double> ranked;  // CPU seconds of each slice's busiest thread, its second...
        std::string load;
        bool failed = false;
      } sides[2];
      for (int t = 0; t < 2 * slices; ++t) {
        // A B B A ... from the round's first side.
        const int first = round % 2;
        const int i = (t % 4 == 0 || t % 4 == 3) ? first : 1 - first;
        if (!only.empty() && only != (i == 0 ? "anytls" : "vless")) continue;
        Side& s = sides[i];
        if (s.failed) continue;
        if (s.load.empty()) s.load = loadAverage();
        const double cpu0 = cpuOfSelf() + cpuOf(server_pid), wait0 = coreWaitOf(waiters),
                     steal0 = stealOf(all_cores);
        const auto threads0 = threadCpu(ends);
        const double secs = transfer(ports[i], streams, download, per_slice);
        if (secs <= 0) {
          s.failed = true;
          ok = false;
          continue;
        }
        s.secs += secs;
        s.cpu += cpuOfSelf() + cpuOf(server_pid) - cpu0;
        s.waited += coreWaitOf(waiters) - wait0;
        s.stolen += stealOf(all_cores) - steal0;
        // By rank within the slice: a slice's stream may run on other
        // threads than the last one's.
        std::vector<double> used;
        for (const auto& [tid, cpu] : threadCpu(ends)) {
          const auto it = threads0.find(tid);
          used.push_back(cpu - (it == threads0.end() ? 0.0 : it->second));
        }
        std::sort(used.rbegin(), used.rend());
        if (s.ranked.size() < used.size()) s.ranked.resize(used.size());
        for (std::size_t r = 0; r < used.size(); ++r) s.ranked[r] += used[r];
      }
      double got[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const int i = round % 2 == 0 ? k : 1 - k;
        const Side& s = sides[i];
        if (s.failed || s.secs <= 0) continue;
        got[i] = side_mib / s.secs;
        rate[i].push_back(got[i]);
        cpu_gib[i].push_back(s.cpu / (side_mib / 1024));
        std::string busiest;
        for (std::size_t r = 0; r < s.ranked.size() && r < 3; ++r)
          busiest += fmt::format("{}{:.0f}%", r ? " " : "", 100 * s.ranked[r] / s.secs);
        fmt::print("  round {} {:<6} {:2} stream(s) {:<8} {:8.1f} MiB/s, {:.2f} CPU-s/GiB, busiest threads {}, "
                   "waited for a core {:.0f}% (threads summed), host steal {:.1f}% of {} cores, load {}\n",
                   round + 1, i == 0 ? "anytls" : "vless", streams, download ? "download" : "upload", got[i],
                   cpu_gib[i].back(), busiest, 100 * s.waited / s.secs,
                   100 * s.stolen / (s.secs * static_cast<double>(std::max<std::size_t>(1, all_cores.size()))),
                   all_cores.size(), s.load.substr(0, s.load.find(' ')));
        std::fflush(stdout);
      }
      if (got[0] > 0 && got[1] > 0) ratios.push_back(got[0] / got[1]);
    }
    const double a = median(rate[0]), v = median(rate[1]);
    fmt::print("{} {} with {} stream(s) in {} slice(s) a side a round, medians of {}: anytls {:.1f} MiB/s, vless "
               "{:.1f} MiB/s, ratio {:.3f} (target >= 0.95); CPU per GiB anytls {:.2f} s, vless {:.2f} s\n",
               download ? "download" : "upload", bytes, streams, slices, rounds, a, v, v > 0 ? a / v : 0.0,
               median(cpu_gib[0]), median(cpu_gib[1]));
    if (!ratios.empty())
      fmt::print("  the rounds' own ratios: median {:.3f}, {:.3f} to {:.3f}; load now {}\n", median(ratios),
                 *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                 loadAverage());
    std::fflush(stdout);
  }

  if (!side.empty()) return finish();

  // Streams opened (and closed) one after another on the pooled session,
  // each with its destination header and the server's dial of it.
  auto& client = (*any_out)->Client();
  const auto ex = io_pool().next();
  const int opens = 5000;
  const auto t0 = std::chrono::steady_clock::now();
  const int opened = WaitFor(ex, [&]() -> Task<int> {
    int n = 0;
    for (int i = 0; i < opens; ++i) {
      auto c = co_await client.CreateProxy(Context::Background(), fmt::format("127.0.0.1:{}", iperf_port));
      if (!c) break;
      (void)(*c)->Close();
      ++n;
    }
    co_return n;
  });
  const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("stream opens on a pooled session: {} in {:.2f} s, {:.0f}/s (sessions made {})\n", opened, open_s,
             opened / open_s, client.SessionPool()->Created());

  // Memory: sessions held idle, then streams held open on one session.
  const int count = 500;
  const double base = resident();
  std::vector<transport::anytls::StreamPtr> held;
  WaitFor(ex, [&]() -> Task<void> {
    for (int i = 0; i < count; ++i) {
      auto s = co_await client.SessionPool()->CreateStream(Context::Background());
      if (s) held.push_back(*s);
    }
  });
  for (auto& s : held) (void)s->Close();
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = resident();
  fmt::print("memory per idle session (both ends, TLS included): {:.1f} KiB over {} sessions\n",
             (idle - base) * 1024 / count, client.SessionPool()->NumIdle());
  auto sess = WaitFor(ex, [&]() -> Task<transport::anytls::SessionPtr> {
    auto s = co_await client.SessionPool()->CreateStream(Context::Background());
    co_return s ? (*s)->Owner().shared_from_this() : nullptr;
  });
  const double before = resident(), heap_before = heapInUseMiB();
  WaitFor(ex, [&]() -> Task<void> {
    for (int i = 0; i < count * 4; ++i) {
      auto s = co_await sess->OpenStream();
      if (!s) break;
      (void)co_await (*s)->Write(transport::anytls::AsBytes("\x01\x7f\x00\x00\x01\x00\x09"));
      held.push_back(*s);
    }
  });
  // Settled: the server's ends are made on their own threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double streams = static_cast<double>(std::max<std::size_t>(1, held.size()));
  fmt::print("memory per open stream: {:.2f} KiB resident (both ends), {:.2f} KiB of the client side's heap in use, "
             "over {} streams\n",
             (resident() - before) * 1024 / streams, (heapInUseMiB() - heap_before) * 1024 / streams, held.size());
  for (auto& s : held) (void)s->Close();
  held.clear();

  // An unread stream: two streams of one session download from a server
  // that never pauses; one is read all along, the other left unread for
  // 300 ms and then read too. The read one's longest wait between two reads
  // in that time, and what it got meanwhile.
  Chargen gen;
  if (!gen.Start()) return 1;
  const auto unread_for = std::chrono::milliseconds(300);
  struct Stall {
    double longest_ms = 0, got_mib = 0, parked_kib = 0;
    bool ok = false;
    std::string why;
  };
  const auto stall = WaitFor(ex, [&]() -> Task<Stall> {
    Stall out;
    // The pool's stream keeps its session out of the idle list meanwhile.
    auto first = co_await client.SessionPool()->CreateStream(Context::Background());
    if (!first) co_return out;
    transport::anytls::StreamPtr s[2] = {*first, nullptr};
    std::string head("\x01\x7f\x00\x00\x01", 5);
    head.push_back(static_cast<char>(gen.port >> 8));
    head.push_back(static_cast<char>(gen.port & 0xff));
    (void)co_await s[0]->Write(transport::anytls::AsBytes(head));
    std::vector<std::uint8_t> b(64 * 1024);
    // The read one first gets going.
    for (std::size_t n = 0; n < (8u << 20);) {
      auto r = co_await s[0]->Read(b);
      if (r.err) {
        out.why = r.err.text();
        co_return out;
      }
      n += r.n;
    }
    auto second = co_await (*first)->Owner().OpenStream();
    if (!second) {
      out.why = second.error().text();
      co_return out;
    }
    s[1] = *second;
    (void)co_await s[1]->Write(transport::anytls::AsBytes(head));
    const auto t0 = std::chrono::steady_clock::now();
    // The unread one is read from unread_for on, on a task of its own: the
    // read one may not move at all until then.
    auto parked = std::make_shared<std::atomic<std::size_t>>(0);
    spawn(ex, [u = s[1], unread_for, parked]() -> Task<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, unread_for);
      (void)co_await t.async_wait(kAwaitTuple);
      // One read takes all that it holds.
      std::vector<std::uint8_t> all(4u << 20);
      auto r = co_await u->Read(all);
      parked->store(r.n);
      while (!r.err) r = co_await u->Read(all);
    }, "unread stream");
    auto last = t0;
    std::size_t got = 0;
    for (;;) {
      auto r = co_await s[0]->Read(b);
      if (r.err) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - t0 <= 2 * unread_for) {
        out.longest_ms = std::max(out.longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
        if (now - t0 <= unread_for) got += r.n;
      }
      last = now;
      if (now - t0 >= 2 * unread_for) break;
    }
    out.got_mib = static_cast<double>(got) / (1 << 20);
    out.parked_kib = static_cast<double>(parked->load()) / 1024;
    for (auto& x : s) (void)x->Close();
    out.ok = true;
    co_return out;
  });
  if (stall.ok)
    fmt::print("an unread stream for {} ms: the read one of its session waited at most {:.1f} ms between reads "
               "and got {:.1f} MiB in that time; the unread one's first read found {:.0f} KiB\n",
               unread_for.count(), stall.longest_ms, stall.got_mib, stall.parked_kib);
  else
    fmt::print("the unread-stream run failed: {}\n", stall.why);

  return finish();
}
