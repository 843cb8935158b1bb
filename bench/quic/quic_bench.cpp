// Throughput and CPU per GiB of three pairs on loopback (ngtcp2's client and
// server, ours, our client with ngtcp2's server), 1 and 16 streams, ours
// with segmentation offload on and off, and the memory an idle connection
// costs our server. The servers run on cores set apart from the clients';
// rounds take the pairs in alternating order, and their medians count.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cores.h"
#include "quic_report.h"
#include "testing/h3_get.h"
#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/quic_go_peer.h"
#include "testing/udp_impair.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace platform::quic;
using namespace kalvento::testing;

namespace {

// Filled in from two sides: OurClient sets seconds, client_cpu and bytes, while Ngtcp2Client
// leaves bytes at 0 for its caller. Neither knows the server, so server_cpu is added by whoever
// holds the server's thread or process. CPU values are seconds for the whole run.
struct Figure {
  double seconds = 0, client_cpu = 0, server_cpu = 0;
  std::uint64_t bytes = 0;
};

// The rate uses decimal gigabits and the CPU cost binary GiB: 1 GiB in 2 s prints as 4.29 Gbit/s,
// and 1.5 CPU seconds for it as 1.50 CPU s/GiB. Both bytes and seconds must be above zero, as each
// is a divisor.
void Print(const char* name, int streams, const Figure& f) {
  const double gib = static_cast<double>(f.bytes) / (1u << 30);
  std::printf("%-34s %2d streams  %7.2f Gbit/s  client %6.2f CPU s/GiB  server %6.2f CPU s/GiB\n", name, streams,
              static_cast<double>(f.bytes) * 8 / f.seconds / 1e9, f.client_cpu / gib, f.server_cpu / gib);
  std::fflush(stdout);
}

// The 1, 5 and 15 minute averages. They are printed beside the medians so that a result from a
// busy machine can be told from one taken at rest.
std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes a copy, so sorting leaves the caller's rounds in order. An even count gives the mean of
// the middle two: 1, 2, 3, 10 gives 2.5. An empty list gives 0, which is what a pair left out by
// QUIC_BENCH_PAIR shows in the medians.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A pair's figures over the rounds, per GiB.
struct Rounds {
  std::vector<double> gbit, client, server;
  // Each run is turned into rates before the median is taken. The three lists are later sorted
  // apart from each other, so the medians on one line may come from different rounds.
  void Add(const Figure& f) {
    const double gib = static_cast<double>(f.bytes) / (1u << 30);
    gbit.push_back(static_cast<double>(f.bytes) * 8 / f.seconds / 1e9);
    client.push_back(f.client_cpu / gib);
    server.push_back(f.server_cpu / gib);
  }
};

// CPU seconds, user and system, that one thread has used since it began. The thread must not have
// been joined yet, which is why OurPair takes its second reading before st.join().
double ThreadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The steady clock's epoch is arbitrary, so only the difference of two readings means anything;
// clock adjustments do not disturb it.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double WallSeconds() { return Now(); }

const TestPki& Pki() { return QuicTestPki(); }

// The temporary stream closes at the end of the statement, so the file is complete on disk for a
// server started right after.
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

ConnectionConfig ClientCfg() { return QuicClientConfig("h3"); }
ConnectionConfig ServerCfg() { return QuicServerConfig("h3"); }

// Our client fetching `streams` parallel GETs of per bytes from port; wall
// time and the client thread's CPU.
Figure OurClient(std::uint16_t port, int streams, std::uint64_t per, const std::string& file,
                 UdpOffload* offload = nullptr, ConnectionReport* report = nullptr) {
  Figure f;
  asio::io_context io;
  // Added to by the callbacks of all the streams without a lock, since they run on the one thread
  // that calls io.run() below.
  std::uint64_t got = 0;
  auto fut = asio::co_spawn(io, [&]() -> Task<bool> {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return false;
    // Holds on to the path so that its offload counts can still be asked for after the connection
    // is closed.
    DatagramPathPtr keep = *path;
    const PeerAddress to = *PeerAddress::Parse("127.0.0.1", port);
    auto c = co_await Dial(*path, to, ClientCfg());
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
      co_return false;
    }
    if (!co_await H3Start(*c)) co_return false;
    // The timer never expires by itself and serves as an event: the GET that brings left down to 0
    // cancels it, which wakes the wait below. So streams must be at least 1.
    int left = streams;
    asio::steady_timer all(io, asio::steady_timer::time_point::max());
    for (int i = 0; i < streams; ++i) {
      // got, left and all are captured by reference and live in frames that outlast the GETs, as
      // the outer coroutine waits until left is 0. A failed GET counts down too, so it shows up as
      // missing bytes and not as a hang.
      asio::co_spawn(io, [&, conn = *c]() -> Task<void> {
        auto r = co_await H3Get(conn, "localhost", "/" + file, [&](ByteView b) { got += b.size(); });
        if (!r) std::fprintf(stderr, "get: %s\n", r.error().text.c_str());
        if (--left == 0) all.cancel();
      }, asio::detached);
    }
    // Being cancelled is the normal end of this wait; as_tuple hands the error code back as a
    // value where plain use_awaitable would throw it.
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    if (report) *report = (*c)->Report();
    (*c)->CloseWithError(0, "");
    if (offload) *offload = keep->Offload().value_or(UdpOffload{});
    co_return true;
  }, asio::use_future);
  // The coroutine above is only queued so far and runs inside io.run() on this thread. The figures
  // therefore include the dial and the HTTP/3 start as well as the data, and the CPU is this
  // thread's alone.
  const double t0 = Now();
  const double c0 = ThreadCpu(pthread_self());
  io.run();
  f.seconds = Now() - t0;
  f.client_cpu = ThreadCpu(pthread_self()) - c0;
  f.bytes = got;
  // fut.get() also rethrows anything the coroutine threw. The expected total is per times streams:
  // 16 streams of 67108864 bytes make 1073741824. A mismatch is reported on stderr, and the figure
  // keeps the bytes that did arrive.
  if (!fut.get() || got != per * static_cast<std::uint64_t>(streams)) std::fprintf(stderr, "short transfer: %llu\n", static_cast<unsigned long long>(got));
  return f;
}

std::unique_ptr<Peer> StartNgtcp2Server(const kalvento::bench::ServerCores& apart, const fs::path& dir,
                                        std::uint16_t port) {
  auto srv = Peer::Start(apart.Pin({"gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1",
                                    std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()},
                                   0, apart.count()));
  // Null both when the process does not start and when the wait for its UDP port fails; main gives
  // up on either.
  if (!srv || !WaitPort(srv->pid(), Proto::UDP, port)) return nullptr;
  return srv;
}

// The client is a separate process, so its CPU time comes from /usr/bin/time, whose format prints
// user and system seconds as a last line. The wall time includes starting the process and up to
// about 5 ms of polling for its end.
Figure Ngtcp2Client(std::uint16_t port, int streams, const std::string& file) {
  Figure f;
  const double t0 = Now();
  auto cl = Peer::Start({"/usr/bin/time", "-f", "CPU %U %S", "gtlsclient", "-q", "--exit-on-all-streams-close", "-n",
                         std::to_string(streams), "127.0.0.1", std::to_string(port),
                         "https://127.0.0.1:" + std::to_string(port) + "/" + file});
  while (cl && cl->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.seconds = Now() - t0;
  const std::string out = cl ? cl->Output() : "";
  // Searches from the end because time writes its line after the client has finished, behind
  // anything the client printed. For "CPU 1.20 0.80" client_cpu becomes 2.0; without such a line
  // it stays 0.
  const auto at = out.rfind("CPU ");
  if (at != std::string::npos) {
    double u = 0, s = 0;
    std::sscanf(out.c_str() + at, "CPU %lf %lf", &u, &s);
    f.client_cpu = u + s;
  }
  return f;
}

}  // namespace

// Our client fetching from our server, which runs on a thread of its own
// (on the server cores when they are set apart).
Figure OurPair(const kalvento::bench::ServerCores& apart, std::uint64_t per, int streams,
               UdpOffload* client_offload = nullptr) {
  asio::io_context sio;
  auto path = BindUdp(sio.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto server = Server::Listen(*path, ServerCfg());
  const std::uint16_t port = server->LocalAddress().port();
  ConnPtr served;  // set and read on the server's thread
  // Each accepted connection is served by a coroutine of its own, so the loop is back at Accept()
  // at once. served keeps the latest connection for the report at the end.
  asio::co_spawn(sio, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      served = *c;
      asio::co_spawn(sio, H3Serve(*c, per, FillPattern), asio::detached);
    }
  }, asio::detached);
  // Keeps sio.run() from returning when the server has nothing pending, as it still has to run the
  // report coroutine after the transfer.
  auto guard = asio::make_work_guard(sio);
  // Linux takes thread names of at most 15 characters: "ours-server-16" has 14, while a stream
  // count of four digits would leave the name unset.
  std::thread st([&] {
    // Named for a profiler: "ours-server-1" for one stream.
    ::pthread_setname_np(::pthread_self(), ("ours-server-" + std::to_string(streams)).c_str());
    // Done from inside the new thread, because a pid of 0 means the calling thread. Only the
    // server moves to the set-apart cores; the client stays where the process runs.
    if (apart.pinned()) {
      const cpu_set_t mask = apart.Mask();
      ::sched_setaffinity(0, sizeof mask, &mask);
    }
    sio.run();
  });
  // Read just before and just after the transfer, so that neither making the server nor collecting
  // the reports below counts as its CPU.
  const double s0 = ThreadCpu(st.native_handle());
  ConnectionReport client_report;
  Figure o = OurClient(port, streams, per, "file", client_offload, &client_report);
  o.server_cpu = ThreadCpu(st.native_handle()) - s0;
  // Runs on sio because served belongs to the server's thread; reading it from here would be a
  // data race. It has to come before the stop below, or get() would wait forever. With no
  // connection accepted the report is empty.
  const ConnectionReport server_report =
      asio::co_spawn(sio, [&]() -> Task<ConnectionReport> { co_return served ? served->Report() : ConnectionReport{}; },
                     asio::use_future)
          .get();
  const double mib = static_cast<double>(o.bytes) / (1 << 20);
  kalvento::bench::PrintReport("our client", {}, client_report, mib);
  kalvento::bench::PrintReport("our server", {}, server_report, mib);
  server->Close();
  // The stop is posted, so handlers already queued run before it. The join must come before the
  // return: the coroutines and the thread refer to this function's locals.
  guard.reset();
  asio::post(sio, [&] { sio.stop(); });
  st.join();
  return o;
}

// Datagrams of `size` bytes per second between our pair over loopback
// for `seconds`: the sender keeps its queue half full at most (never past
// its bound), the receiver counts what arrives.
double OurDatagramRate(std::size_t size, double seconds) {
  // The server's context runs on a thread of its own and the client's on the calling thread, so
  // sending and receiving do not take turns on one loop.
  asio::io_context sio, cio;
  ConnectionConfig sc = ServerCfg(), cc = ClientCfg();
  // A QUIC endpoint may send datagrams only to a peer that has announced support for them, so the
  // option is needed on the server as well as the client.
  sc.enable_datagrams = cc.enable_datagrams = true;
  auto path = BindUdp(sio.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto server = Server::Listen(*path, sc);
  const PeerAddress to = server->LocalAddress();
  // Written on the server's thread and read on the client's. Relaxed order is enough, since the
  // count is not used to publish other data.
  std::atomic<std::uint64_t> received{0};
  asio::co_spawn(sio, [&]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    for (;;) {
      auto d = co_await (*c)->ReceiveDatagram();
      if (!d) break;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  }, asio::detached);
  auto guard = asio::make_work_guard(sio);
  std::thread st([&] { sio.run(); });
  // Stays 0 when the dial fails, as the coroutine then returns early.
  double rate = 0;
  // The loop below runs cio one handler at a time and stops once this future is ready, so the
  // function need not wait for work the closed connection may still have pending.
  auto fut = asio::co_spawn(cio, [&]() -> Task<void> {
    auto p = BindUdp(cio.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*p, to, cc);
    if (!c) co_return;
    // Let path MTU probing find room for the size first.
    for (int i = 0; i < 100 && (*c)->MaxDatagramSize() < size; ++i) {
      // At most 100 waits of 10 ms, about a second; after that the sending starts whatever the
      // size limit is.
      asio::steady_timer t(cio, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::uint64_t told = 0, sent = 0;
    // The outcome handler refers to this timer and to told, so it is taken off again before the
    // coroutine's frame goes away.
    asio::steady_timer wake(cio);
    (*c)->SetDatagramOutcomeHandler([&](std::uint64_t, bool) {
      ++told;
      wake.cancel();
    });
    const Bytes msg(size, 0x5a);
    // The baseline for the rate: only arrivals after this point count.
    const std::uint64_t r0 = received.load();
    const double t0 = WallSeconds();
    while (WallSeconds() - t0 < seconds) {
      // Keep the queue (not yet in a packet) from overflowing.
      while (sent - (*c)->Stats().datagrams_sent < kMaxQueuedDatagrams / 2 && (*c)->SendDatagram(msg)) ++sent;
      // Sleeps for at most 200 microseconds; an outcome cancels the timer and refills the queue
      // sooner. Without this wait the coroutine would never give the loop a chance to send
      // anything.
      wake.expires_after(std::chrono::microseconds(200));
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Counts what the receiver got, not what was sent, so lost datagrams lower the rate. It
    // divides by the time really passed, which can run a little over seconds.
    rate = static_cast<double>(received.load() - r0) / (WallSeconds() - t0);
    (*c)->SetDatagramOutcomeHandler(nullptr);
    (*c)->CloseWithError(0, "");
  }, asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) cio.run_one();
  server->Close();
  guard.reset();
  asio::post(sio, [&] { sio.stop(); });
  st.join();
  return rate;
}

// The same between two quic-go programs (testing/quic_go_peer).
double GoDatagramRate(const fs::path& dir, std::size_t size, int seconds) {
  // Each failure on the way returns 0, and main puts that 0 among the quic-go rounds.
  std::string why;
  const std::string bin = kalvento::testing::BuildQuicGoPeer(QUIC_GO_PEER_SRC, &why);
  if (bin.empty()) {
    std::fprintf(stderr, "quic-go peer: %s\n", why.c_str());
    return 0;
  }
  auto sink = Peer::Start({bin, (dir / "cert.pem").string(), (dir / "key.pem").string(), "dgram-sink"});
  if (!sink) return 0;
  // The sink picks its port and prints it. This wait also orders the two programs: the sender is
  // not started until the sink has named its port.
  const std::string port = kalvento::testing::WaitPeerLine(*sink, "PORT ");
  auto r = kalvento::testing::Run({bin, (dir / "cert.pem").string(), (dir / "key.pem").string(), "dgram-send", port,
                                   std::to_string(seconds), std::to_string(size)});
  // Run() has returned, so the sender is done when the sink's total is read. The total is divided
  // by the nominal duration: 600000 datagrams in 3 seconds give 200000 per second.
  const std::string got = kalvento::testing::WaitPeerLine(*sink, "RECEIVED ");
  sink->Stop();
  if (!r.ok() || got == "<none>") return 0;
  return std::stod(got) / seconds;
}

// Time to the first byte of an echoed request through a relay adding
// 25 ms each way (median of 9): a full handshake and then the request, two
// round trips, against a resumed early dial whose request goes in 0-RTT.
void ZeroRttTimeToFirstByte() {
  // Client and server share one context and one thread. The relay's delay is far larger than the
  // work, so sharing them matters little here.
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  auto server = Server::ListenEarly(*path, ServerCfg());
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      // The connection is a parameter and not a capture because this lambda is called on the spot
      // and destroyed with the statement. A coroutine copies its parameters into its frame, but
      // captures would dangle after the first suspension.
      asio::co_spawn(io, [](ConnPtr c) -> Task<void> {
        for (;;) {
          auto s = co_await c->AcceptStream(true);
          if (!s) co_return;
          std::uint8_t b[64];
          auto n = co_await (*s)->Read(b);
          if (n && *n) co_await (*s)->Write(std::span<const std::uint8_t>(b, *n));
          (void)(*s)->CloseWrite();
        }
      }(*c), asio::detached);
    }
  }, asio::detached);
  // Given to the relay for both directions, it makes a 50 ms round trip: about 100 ms to the first
  // byte after a full handshake and about 50 ms with 0-RTT.
  Impairment slow;
  slow.delay = std::chrono::milliseconds(25);
  auto cache = std::make_shared<TicketCache>();
  ConnectionConfig cfg = ClientCfg();
  cfg.ticket_cache = cache;
  std::vector<double> full, early;
  auto fut = asio::co_spawn(io, [&]() -> Task<void> {
    // Even turns dial in full and odd ones early, nine of each. Each full dial also fetches the
    // ticket that the early dial after it uses.
    for (int i = 0; i < 18; ++i) {
      const bool zero = i % 2 == 1;
      // A relay relays for one client: one per connection.
      UdpImpairRelay relay(server->LocalAddress().port(), slow, slow, static_cast<std::uint32_t>(i + 1));
      const PeerAddress to = *PeerAddress::Parse("127.0.0.1", relay.port());
      // With the cache emptied the dial has no ticket to resume from, so the handshake is a full
      // one.
      if (!zero) cache->Clear();
      auto p = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      // The clock starts once relay and socket exist, so the sample covers the handshake, the
      // request and the first echoed bytes.
      const double t0 = WallSeconds();
      // Not in one conditional expression: g++ 12 mishandles co_await in one.
      Result<ConnPtr> c = std::unexpected(QuicError{});
      if (zero) c = co_await DialEarly(*p, to, cfg);
      else c = co_await Dial(*p, to, cfg);
      if (!c) continue;
      auto s = (*c)->OpenStream(true);
      if (!s) continue;
      const Bytes req(16, 'q');
      co_await (*s)->Write(req);
      std::uint8_t b[64];
      auto n = co_await (*s)->Read(b);
      const double ms = (WallSeconds() - t0) * 1000;
      // Sorted by what the server accepted and not by what was tried: an early dial whose data was
      // refused counts with the full ones, so the sample counts printed need not be nine and nine.
      if (n && *n) (zero && (*c)->EarlyDataAccepted() ? early : full).push_back(ms);
      // The next early dial needs the ticket this connection brings.
      for (int k = 0; k < 200 && cache->Servers() == 0; ++k) {
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      (*c)->CloseWithError(0, "");
    }
  }, asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  server->Close();
  // Unlike Median, takes the upper of the middle two for an even count: the fifth of 9 samples,
  // the sixth of 10.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("time to first byte over a 50 ms round trip (load %s): 1-RTT %.1f ms, 0-RTT %.1f ms (%zu and %zu "
              "samples): 0-RTT saves %.1f ms\n",
              LoadAvg().c_str(), median(full), median(early), full.size(), early.size(), median(full) - median(early));
  std::fflush(stdout);
}

// Runs the parts one after another: transfers at 1 and 16 streams, offload settings, datagram
// rate, time to first byte, idle memory. Arguments are positional: GiB per run, idle connections,
// "transfers" or any other word for the full run, rounds, server cores. So "0.5 1000 all 5" moves
// half a GiB per run over five rounds.
int main(int argc, char** argv) {
  // A socket per client connection for the memory figure.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 10000;
  // "transfers" as the third argument stops after the 1- and 16-stream runs.
  const bool transfers_only = argc > 3 && std::string_view(argv[3]) == "transfers";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // The servers' side on cores of their own (before any thread starts).
  const int server_cores = argc > 5 ? std::max(1, std::atoi(argv[5])) : 2;
  // New threads and child processes inherit the affinity of the thread that makes them, so this
  // has to come before the servers and clients are started.
  const kalvento::bench::ServerCores apart = kalvento::bench::KeepCoresApart(server_cores);
  const std::uint64_t total = static_cast<std::uint64_t>(gib * (1u << 30));
  // mkdtemp writes the chosen name over the X characters, hence a string that can be modified.
  std::string t = (fs::current_path() / "quic-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  fs::create_directories(dir / "www");
  WriteFile(dir / "cert.pem", Pki().leaf.cert_pem);
  WriteFile(dir / "key.pem", Pki().leaf.key_pem);

  // The three pairs in each round, in turn forwards and backwards.
  const char* names[3] = {"ngtcp2 client <- ngtcp2 server", "our client <- ngtcp2 server", "our client <- our server"};
  const std::uint16_t ngtcp2_port = FreePort(Proto::UDP);
  auto ngtcp2 = StartNgtcp2Server(apart, dir, ngtcp2_port);
  if (!ngtcp2) return 1;
  // QUIC_BENCH_PAIR=0, 1 or 2 runs that pair alone (for a profiler on the process).
  const char* only_env = std::getenv("QUIC_BENCH_PAIR");
  const int only = only_env ? std::atoi(only_env) : -1;
  // QUIC_BENCH_STREAMS=1 or 16 runs that count alone.
  const char* streams_env = std::getenv("QUIC_BENCH_STREAMS");
  const std::string load_before = LoadAvg();
  for (int streams : {1, 16}) {
    if (streams_env && std::atoi(streams_env) != streams) continue;
    // Division drops the remainder, so a run moves per times streams bytes, which can be a few
    // less than total: 100 bytes over 16 streams would be 6 each, 96 in all.
    const std::uint64_t per = total / static_cast<std::uint64_t>(streams);
    const std::string file = "file" + std::to_string(streams);
    WritePatternFile((dir / "www" / file).string(), per);
    Rounds r[3];
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        // Round 0 goes 0, 1, 2 and round 1 goes 2, 1, 0, so a machine that slows down or warms up
        // does not always hit the same pair last.
        const int which = round % 2 ? 2 - k : k;
        if (only >= 0 && which != only) continue;
        Figure f;
        if (which == 2) {
          f = OurPair(apart, per, streams);
        } else {
          // One ngtcp2 server process serves every round, so its CPU for a run is the difference
          // of two readings. OurPair measures its own server thread and needs none of this.
          const double s0 = kalvento::bench::cpuOf(ngtcp2->pid());
          f = which == 0 ? Ngtcp2Client(ngtcp2_port, streams, file) : OurClient(ngtcp2_port, streams, per, file);
          f.server_cpu = kalvento::bench::cpuOf(ngtcp2->pid()) - s0;
          if (which == 0) f.bytes = per * static_cast<std::uint64_t>(streams);
        }
        r[which].Add(f);
        std::printf("  round %d  ", round + 1);
        Print(names[which], streams, f);
      }
    }
    std::printf("medians of %d rounds (load %s -> %s):\n", rounds, load_before.c_str(), LoadAvg().c_str());
    for (int k = 0; k < 3; ++k)
      std::printf("%-34s %2d streams  %7.2f Gbit/s  client %6.2f CPU s/GiB  server %6.2f CPU s/GiB\n", names[k],
                  streams, Median(r[k].gbit), Median(r[k].client), Median(r[k].server));
    // Against the ngtcp2 pair: throughput (target >= 1.5) and CPU per GiB (target <= 0.7).
    for (int k = 1; k < 3; ++k) {
      // When one pair runs alone there is no ngtcp2 figure, or nothing else, to compare with.
      if (only >= 0) break;
      std::printf("  %s / ngtcp2 pair: throughput %.2fx, client CPU/GiB %.2fx", names[k],
                  Median(r[k].gbit) / Median(r[0].gbit), Median(r[k].client) / Median(r[0].client));
      if (k == 2) std::printf(", server CPU/GiB %.2fx", Median(r[k].server) / Median(r[0].server));
      std::printf("\n");
    }
    std::fflush(stdout);
    fs::remove(dir / "www" / file);
  }
  if (transfers_only) {
    ngtcp2->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  // Segmentation offload (GSO sending, GRO receiving) on and off at both
  // ends of our pair (one stream), in the same rounds as the ngtcp2 pair,
  // the order turned round each round; the client's reads that came coalesced.
  struct Offload {
    const char *name, *gso_off, *gro_off;
  };
  const Offload offloads[] = {{"GSO on, GRO on", "", ""}, {"GSO on, GRO off", "", "true"},
                              {"GSO off, GRO on", "true", ""}, {"GSO off, GRO off", "true", "true"}};
  {
    const std::string file = "file1";
    WritePatternFile((dir / "www" / file).string(), total);
    const std::string load_at = LoadAvg();
    Rounds base, by[4];
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 5; ++k) {
        // Round 0 goes 0 to 4 and round 1 goes 4 to 0. In round 1, k = 1 gives which = 3, that is
        // offloads[2], sending offload off and receiving offload on.
        const int which = round % 2 ? 4 - k : k;  // 0: the ngtcp2 pair, 1..4: ours with offloads[which - 1]
        Figure f;
        if (which == 0) {
          const double s0 = kalvento::bench::cpuOf(ngtcp2->pid());
          f = Ngtcp2Client(ngtcp2_port, 1, file);
          f.server_cpu = kalvento::bench::cpuOf(ngtcp2->pid()) - s0;
          f.bytes = total;
          base.Add(f);
          std::printf("  round %d  ", round + 1);
          Print(names[0], 1, f);
          continue;
        }
        // Both variables are set before OurPair binds its two sockets and are removed after the
        // last round, so that the later parts run without them.
        const Offload& o = offloads[which - 1];
        ::setenv("DROVANE_QUIC_DISABLE_GSO", o.gso_off, 1);
        ::setenv("DROVANE_QUIC_DISABLE_GRO", o.gro_off, 1);
        UdpOffload seen;
        f = OurPair(apart, total, 1, &seen);
        by[which - 1].Add(f);
        std::printf("  round %d  ", round + 1);
        Print((std::string("our pair, ") + o.name).c_str(), 1, f);
        std::printf("             the client read %llu datagrams, %llu reads carrying several\n",
                    static_cast<unsigned long long>(seen.datagrams), static_cast<unsigned long long>(seen.coalesced_reads));
      }
    }
    ::unsetenv("DROVANE_QUIC_DISABLE_GSO");
    ::unsetenv("DROVANE_QUIC_DISABLE_GRO");
    std::printf("offload medians of %d rounds (load %s -> %s), against the ngtcp2 pair (%.2f Gbit/s, client %.2f, "
                "server %.2f CPU s/GiB):\n",
                rounds, load_at.c_str(), LoadAvg().c_str(), Median(base.gbit), Median(base.client), Median(base.server));
    for (int k = 0; k < 4; ++k)
      std::printf("  our pair, %-17s %7.2f Gbit/s (%.2fx)  client %5.2f CPU s/GiB (%.2fx)  server %5.2f (%.2fx)\n",
                  offloads[k].name, Median(by[k].gbit), Median(by[k].gbit) / Median(base.gbit), Median(by[k].client),
                  Median(by[k].client) / Median(base.client), Median(by[k].server),
                  Median(by[k].server) / Median(base.server));
    std::fflush(stdout);
    fs::remove(dir / "www" / file);
  }
  // The parts below do not use this server, so it is stopped before they are measured.
  ngtcp2->Stop();

  // 1,200-byte datagrams per second: our pair against a quic-go pair, in
  // turn, the order turned round each round.
  {
    const std::string load_at = LoadAvg();
    std::vector<double> ours, go;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        // In even rounds k = 0 is our turn; in odd rounds both tests are true for k = 0, so the
        // quic-go pair goes first.
        const bool our_turn = (k == 0) != (round % 2 == 1);
        const double r = our_turn ? OurDatagramRate(1200, 3) : GoDatagramRate(dir, 1200, 3);
        (our_turn ? ours : go).push_back(r);
        std::printf("  round %d  1200-byte datagrams/s, %s: %.0f\n", round + 1, our_turn ? "our pair" : "quic-go pair", r);
      }
    }
    std::printf("1200-byte datagrams/s, medians of %d rounds (load %s -> %s): our pair %.0f, quic-go pair %.0f: %.2fx\n",
                rounds, load_at.c_str(), LoadAvg().c_str(), Median(ours), Median(go),
                Median(go) > 0 ? Median(ours) / Median(go) : 0.0);
    std::fflush(stdout);
  }

  ZeroRttTimeToFirstByte();

  // Idle connections: the growth of a server process of its own over
  // `conns` connections from this one.
  {
    // Both pipes run from child to parent: ports carries the listening port, heap the child's own
    // figure per connection.
    int ports[2], heap[2];
    if (::pipe(ports) != 0 || ::pipe(heap) != 0) return 1;
    // A separate process lets the resident size be read for the server alone, without the client
    // connections that this process holds.
    const pid_t child = ::fork();
    if (child == 0) {
      asio::io_context io;
      auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      auto server = Server::Listen(*path, ServerCfg());
      const std::uint16_t port = server->LocalAddress().port();
      // The heap in use (malloc's arenas and its own mappings) beside RSS,
      // which also counts what malloc keeps of freed memory.
      auto in_use = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
      };
      // Taken when the listener already exists, so its cost is not spread over the connections.
      const double heap_before = in_use();
      // The parent waits for this before it dials. The child leaves through _exit here and below,
      // so that it does not flush stdio buffers or run exit handlers copied from the parent.
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
      // Holding the pointers keeps the accepted connections alive while idle, and its size is the
      // divisor for the heap figure.
      std::vector<ConnPtr> held;
      asio::co_spawn(io, [&]() -> Task<void> {
        for (;;) {
          auto c = co_await server->Accept();
          if (!c) break;
          held.push_back(*c);
        }
      }, asio::detached);
      // Asked by a signal: heap grown per connection held.
      asio::signal_set ask(io, SIGUSR1);
      // Set up before io.run() accepts anything, since the default action of SIGUSR1 would end the
      // process. The handler is not armed again, so it answers one request.
      ask.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        const double per = (in_use() - heap_before) / static_cast<double>(std::max<std::size_t>(held.size(), 1));
        if (::write(heap[1], &per, sizeof per) != sizeof per) ::_exit(1);
      });
      io.run();
      ::_exit(0);
    }
    std::uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;
    // Resident size of the child in KiB. From "VmRSS:  5120 kB" the first 6 characters are cut and
    // stol skips the blanks and stops at the unit, giving 5120. Without that line it is 0.
    auto rss = [&] {
      std::ifstream f("/proc/" + std::to_string(child) + "/status");
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
      return 0L;
    };
    asio::io_context io;
    std::vector<ConnPtr> clients;
    // The child has its listener by now and no connection yet, so this is the base for the growth.
    const long before = rss();
    auto heap_in_use = [] {
      const struct mallinfo2 m = ::mallinfo2();
      return static_cast<double>(m.uordblks + m.hblkhd);
    };
    const double client_heap_before = heap_in_use();
    // Dials one after another and stops at the first failure. The figures below divide by the
    // connections really made, not by conns.
    auto fut = asio::co_spawn(io, [&]() -> Task<void> {
      const PeerAddress to = *PeerAddress::Parse("127.0.0.1", port);
      for (int i = 0; i < conns; ++i) {
        auto p = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
        if (!p) break;
        auto c = co_await Dial(*p, to, ClientCfg());
        if (!c) break;
        clients.push_back(*c);
      }
    }, asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    // Let the server settle (its last handshakes' acknowledgements).
    io.run_for(std::chrono::milliseconds(500));
    const long after = rss();
    const double client_heap =
        (heap_in_use() - client_heap_before) / static_cast<double>(std::max<std::size_t>(clients.size(), 1));
    // Already in KiB, as VmRSS is, while the heap figures are in bytes and are divided by 1024
    // when printed. Growth of 200000 KiB over 10000 connections gives 20 KiB each. The divisor is
    // at least 1, in case no dial succeeded.
    const double per_conn = static_cast<double>(after - before) / static_cast<double>(std::max<std::size_t>(clients.size(), 1));
    double heap_per_conn = 0;
    ::kill(child, SIGUSR1);
    if (::read(heap[0], &heap_per_conn, sizeof heap_per_conn) != sizeof heap_per_conn) heap_per_conn = 0;
    std::printf("idle connections on our server: %zu; %.1f KiB each (%.1f KiB of heap in use), %.1f MiB in all "
                "(process %ld KiB before)\n",
                clients.size(), per_conn, heap_per_conn / 1024, static_cast<double>(after - before) / 1024, before);
    std::printf("their clients (this process): %.1f KiB of heap in use each\n", client_heap / 1024);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // With an error code passed in, a failed removal does not throw, and the results already printed
  // still end in a normal exit.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
