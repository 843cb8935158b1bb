// The TUIC path against one raw QUIC stream of ours, on loopback:
//
//   curl -> mixed port -> TUIC v5 outbound ==QUIC==> TUIC server (DIRECT) -> nginx
//   our QUIC client <==one stream== our QUIC server (same process)
//
// Both carry the same bytes; the best of the transfers counts. Target: the
// TUIC path at 0.85 of the raw stream or better. The server side (our TUIC
// server, a process of its own, and ss-server; the raw stream's server
// thread) runs on cores set apart from the clients' (bench/cores.h), as a
// server on another machine would not share the client's cores; nginx, the
// origin the TUIC server fetches from, on one more core of its own (with
// five cores or more; on fewer it shares the server side's).
//
// UDP packets per second of 64 and 1,170 bytes, sent flat out by a SOCKS5
// UDP client on what the relays leave idle and counted at a loopback sink, in the native and the quic
// relay mode, against ss-local -> ss-server -u (aes-128-gcm); each round
// runs the three in turn and gives its own ratios, whose medians count.
// Beside each round: where datagrams were dropped, the busiest threads and
// the server cores' load.
// Target: 1.5x the Shadowsocks pair or better.
//
// The server process's resident memory per idle authenticated v5
// connection: 500 connections beyond 100, the clients in a process of
// their own. The machine's load stands beside every figure.
//
//   tuic_bench [MiB per transfer, default 256] [transfers, default 4]
//   tuic_bench stream [MiB per transfer] [transfers]
//   tuic_bench udp [rounds, default 5]
//   tuic_bench memory
// TUIC_BENCH_CC names the server's congestion controller (default bbr, its
// preset). For a profile of one road: TUIC_BENCH_UDP_ROADS names the UDP
// roads run (any of "ss", "native", "quic"; default all) and
// TUIC_BENCH_UDP_SECONDS the window counted (default 3). The bench runs itself as "server" and "clients" for its children.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/tuic.h"
#include "adapter/parser.h"
#include "adapter/outbound/option.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/tuic/tuic.h"
#include "transport/tuic/pool_client.h"
#include "log/log.h"
#include "platform/quic/endpoint.h"
#include "bench/front.h"
#include "bench/child.h"
#include "bench/cores.h"
#include "bench/listen.h"
#include "bench/quic_report.h"
#include "bench/socks_client.h"
#include "bench/stats.h"
#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"
#include "transport/tuic/v5/client.h"
#include "peer.h"
#include "quic_config.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

using namespace drovane;
namespace kt = kalvento::testing;
namespace quic = ::platform::quic;
namespace asio = boost::asio;

namespace {

using kalvento::bench::PortOf;

// The server side's cores: our TUIC server, the raw stream's server thread
// and ss-server. nginx, the origin, has one more of its own where there are
// cores enough, as the raw stream's in-process source costs its server
// nothing.
constexpr int kServerCores = 2;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One raw stream of `bytes` from our server to our client; its seconds,
// and the CPU each side's thread used in cpu. The server's thread runs on
// the server cores.
struct Sides {
  double client = 0, server = 0;  // CPU seconds
};

// The CPU seconds of the thread of ex (one of pool's), read there.
double cpuOn(const Executor& ex) {
  return asio::co_spawn(ex, []() -> Task<double> { co_return kalvento::bench::cpuOfThisThread(); }, asio::use_future).get();
}

// Its connections' statistics, each end's: client, server.
struct RawReports {
  quic::ConnectionReport client, server;
};

// The reading of c, taken on its executor.
quic::ConnectionReport ReportOf(const quic::ConnPtr& c) {
  return asio::co_spawn(c->executor(), [c]() -> quic::Task<quic::ConnectionReport> { co_return c->Report(); },
                        asio::use_future)
      .get();
}

// A TUIC outbound made from its document as its kind's row makes it, but
// held as itself, so that the bench can read its pool's connections; null
// (said on stderr) when the document is refused.
std::shared_ptr<outbound::Tuic> MakeTuicOut(const nlohmann::json& doc) {
  outbound::TuicOption option;
  if (Error err = adapter::ProxyDecoder().Decode(*structure::ParseYAML(doc.dump()), &option)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return nullptr;
  }
  auto made = outbound::NewTuic(option);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return nullptr;
  }
  return *made;
}

// The reading of the first connection out's pool holds for streams or for
// UDP; empty while it holds none.
quic::ConnectionReport PoolReport(const outbound::Tuic& out, bool udp) {
  const auto conns = out.Pool() ? out.Pool()->QuicConns(udp) : std::vector<quic::ConnPtr>{};
  return conns.empty() ? quic::ConnectionReport{} : ReportOf(conns.front());
}

double rawStream(const kalvento::bench::ServerCores& apart, std::size_t bytes, Sides& cpu, RawReports& reports) {
  IoPool pool{2};
  if (apart.pinned()) {
    asio::post(pool.at(0), [mask = apart.Mask(0, kServerCores)] { ::sched_setaffinity(0, sizeof mask, &mask); });
  }
  auto server_path = quic::BindUdp(pool.at(0), *quic::PeerAddress::Parse("127.0.0.1", 0));
  auto cfg = kt::QuicServerConfig("bench");
  cfg.initial_stream_window = 1'572'864;
  cfg.max_stream_window = 15'728'640;
  cfg.initial_connection_window = 6'710'886;
  cfg.max_connection_window = 67'108'864;
  auto server = quic::Server::Listen(*server_path, cfg);
  const auto to = server->LocalAddress();
  const double s0 = cpuOn(pool.at(0)), c0 = cpuOn(pool.at(1));
  quic::ConnPtr served;  // set and read on the server's thread
  auto serving = asio::co_spawn(
      pool.at(0),
      [server, bytes, &served]() -> Task<void> {
        auto c = co_await server->Accept();
        if (!c) co_return;
        served = *c;
        auto s = co_await (*c)->AcceptStream(true);
        if (!s) co_return;
        std::vector<std::uint8_t> chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < bytes;) {
          const std::size_t n = std::min(chunk.size(), bytes - sent);
          if (!co_await (*s)->Write(std::span(chunk.data(), n))) co_return;
          sent += n;
        }
        (void)(*s)->CloseWrite();
        (void)co_await (*c)->Done();
      },
      asio::use_future);
  auto ccfg = kt::QuicClientConfig("bench");
  ccfg.initial_stream_window = 1'572'864;
  ccfg.max_stream_window = 15'728'640;
  ccfg.initial_connection_window = 6'710'886;
  ccfg.max_connection_window = 67'108'864;
  auto took = asio::co_spawn(
      pool.at(1),
      [&]() -> Task<double> {
        auto path = quic::BindUdp(pool.at(1), *quic::PeerAddress::Parse("127.0.0.1", 0));
        auto c = co_await quic::Dial(*path, to, ccfg);
        if (!c) co_return -1;
        const auto t0 = std::chrono::steady_clock::now();
        auto s = (*c)->OpenStream(true);
        if (!s) co_return -1;
        const std::uint8_t hi[] = {1};
        (void)co_await (*s)->Write(hi);
        std::vector<std::uint8_t> buf(1 << 16);
        std::size_t got = 0;
        for (;;) {
          auto n = co_await (*s)->Read(buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        const double t = seconds(t0);
        reports.client = (*c)->Report();
        (*c)->CloseWithError(0, "");
        co_return got == bytes ? t : -1;
      },
      asio::use_future);
  const double t = took.get();
  cpu.server = cpuOn(pool.at(0)) - s0;
  cpu.client = cpuOn(pool.at(1)) - c0;
  reports.server = asio::co_spawn(
                       pool.at(0),
                       [&served]() -> Task<quic::ConnectionReport> {
                         co_return served ? served->Report() : quic::ConnectionReport{};
                       },
                       asio::use_future)
                       .get();
  server->Close();
  serving.wait_for(std::chrono::seconds(5));
  pool.stop();
  return t;
}

// A blocking SOCKS5 UDP association: the TCP control connection and a UDP
// socket connected to the relay the proxy named; both -1 on failure.
struct Association {
  int control = -1, udp = -1;
  ~Association() {
    if (udp >= 0) ::close(udp);
    if (control >= 0) ::close(control);
  }
};

bool Associate(std::uint16_t proxy, Association& a) {
  a.control = kalvento::bench::connectTo(proxy);
  if (a.control < 0) return false;
  const unsigned char greet[] = {5, 1, 0};
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char method[2], reply[10];
  if (::send(a.control, greet, sizeof greet, MSG_NOSIGNAL) != 3 ||
      !kalvento::bench::readN(a.control, reinterpret_cast<char*>(method), 2) || method[1] != 0 ||
      ::send(a.control, req, sizeof req, MSG_NOSIGNAL) != sizeof req ||
      !kalvento::bench::readN(a.control, reinterpret_cast<char*>(reply), 4) || reply[1] != 0 || reply[3] != 1 ||
      !kalvento::bench::readN(a.control, reinterpret_cast<char*>(reply + 4), 6))
    return false;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return a.udp >= 0 && ::connect(a.udp, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0;
}

// A UDP socket on loopback counting the datagrams of one size it receives.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Expect(std::size_t size) { size_ = size; }
  // The socket's inode, to tell its drops from the rest of the process's.
  unsigned long Inode() const {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
  }
  std::uint64_t Count() const { return count_.load(); }
  // The receiving thread's id, left out of the client side's CPU.
  int Tid() const { return tid_.load(); }
  std::uint16_t port = 0;

 private:
  void run() {
    tid_ = static_cast<int>(::gettid());
    constexpr int kBatch = 64;
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
      const int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i)
        if (msgs[i].msg_len == size_.load()) ++count_;
    }
  }
  int fd_ = -1;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<int> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The inodes of the sockets process pid holds.
std::vector<unsigned long> SocketsOf(pid_t pid) {
  std::vector<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && to.rfind("socket:[", 0) == 0) out.push_back(std::stoul(to.substr(8)));
  }
  return out;
}

// Datagrams the kernel dropped at the UDP sockets of the processes in
// pids (a full receive buffer, mostly), from /proc/net/udp{,6}, leaving
// out the socket of inode skip.
std::uint64_t DropsOf(const std::vector<unsigned long>& mine, unsigned long skip = 0) {
  std::uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> col{std::istream_iterator<std::string>(in), {}};
      if (col.size() < 13) continue;
      const unsigned long inode = std::stoul(col[9]);
      if (inode != skip && std::find(mine.begin(), mine.end(), inode) != mine.end()) drops += std::stoull(col.back());
    }
  }
  return drops;
}

std::uint64_t UdpDrops(const std::vector<pid_t>& pids, unsigned long skip = 0) {
  std::vector<unsigned long> mine;
  for (pid_t p : pids) {
    auto v = SocketsOf(p);
    mine.insert(mine.end(), v.begin(), v.end());
  }
  return DropsOf(mine, skip);
}

// The host's UDP counters from /proc/net/snmp: datagrams in and out, and
// those dropped for a full receive or send buffer. Host-wide: on a quiet
// machine a transfer's own.
struct UdpCounters {
  std::uint64_t in = 0, out = 0, rcvbuf_errors = 0, sndbuf_errors = 0;
};

UdpCounters HostUdp() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names)) {
    if (names.rfind("Udp: ", 0) != 0 || !std::getline(f, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    UdpCounters c;
    while (n >> name && v >> value) {
      if (name == "InDatagrams") c.in = std::stoull(value);
      if (name == "OutDatagrams") c.out = std::stoull(value);
      if (name == "RcvbufErrors") c.rcvbuf_errors = std::stoull(value);
      if (name == "SndbufErrors") c.sndbuf_errors = std::stoull(value);
    }
    return c;
  }
  return {};
}

// The CPU seconds of process pid and of its children (nginx's workers under
// its master).
double CpuWithChildren(pid_t pid) {
  double cpu = kalvento::bench::cpuOf(pid);
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; f >> child;) cpu += kalvento::bench::cpuOf(child);
  return cpu;
}

// The CPU seconds of each thread of process pid, by thread id.
std::vector<std::pair<int, double>> ThreadCpu(pid_t pid) {
  std::vector<std::pair<int, double>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // utime and stime, fields 14 and 15.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    out.emplace_back(std::atoi(e.path().filename().c_str()), ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  return out;
}

// The busiest thread's share of a core between two ThreadCpu readings t apart.
double BusiestThread(const std::vector<std::pair<int, double>>& a, const std::vector<std::pair<int, double>>& b,
                     double t) {
  double top = 0;
  for (const auto& [tid, cpu] : b)
    for (const auto& [tid0, cpu0] : a)
      if (tid == tid0) top = std::max(top, (cpu - cpu0) / t);
  return top;
}

// The CPU seconds each thread spent between two ThreadCpu readings, the
// busiest first.
std::vector<double> EachThreadSpent(const std::vector<std::pair<int, double>>& a,
                                    const std::vector<std::pair<int, double>>& b) {
  std::vector<double> out;
  for (const auto& [tid, cpu] : b) {
    double before = 0;
    for (const auto& [tid0, cpu0] : a)
      if (tid == tid0) before = cpu0;
    out.push_back(cpu - before);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// The CPU seconds the threads spent between two ThreadCpu readings, but for
// those in skip.
double SpentBetween(const std::vector<std::pair<int, double>>& a, const std::vector<std::pair<int, double>>& b,
                    const std::vector<int>& skip) {
  double sum = 0;
  for (const auto& [tid, cpu] : b) {
    if (std::find(skip.begin(), skip.end(), tid) != skip.end()) continue;
    double before = 0;
    for (const auto& [tid0, cpu0] : a)
      if (tid == tid0) before = cpu0;
    sum += cpu - before;
  }
  return sum;
}

// What a round saw beside its rate, to tell a slow round's cause: datagrams
// the kernel dropped at the client side's, the server side's and the sink's
// sockets; those this process's UDP road dropped (TUIC rounds: the mixed
// port's worker and session queues); the busiest thread of each side; and
// how busy the server cores were, and how much of it was the server side
// (the rest is other processes on them).
struct RoundProbe {
  std::vector<pid_t> client, server;
  unsigned long sink_inode = 0;
  std::uint64_t client_drops = 0, server_drops = 0, sink_drops = 0;
  // This process's UDP road: datagrams its worker and session queues dropped;
  // and its TUIC associations' full outboxes.
  std::uint64_t worker_drops = 0, session_drops = 0, outbox_drops = 0;
  double client_busiest = 0, server_busiest = 0;
  // CPU seconds of each side while counted: the client side's without the
  // bench's own sender and sink threads.
  double client_seconds = 0, server_seconds = 0;
  std::uint64_t delivered = 0;
  std::vector<int> server_cores;
  double server_cores_busy = 0, server_cpu = 0;  // cores' busy share, the server side's own
  double seconds = 0;  // the window counted
  // QUIC packets and datagrams the server took in over the whole round.
  std::uint64_t quic_packets = 0, quic_datagrams = 0, quic_packets_back = 0;
  // The client's QUIC connection while counted (TUIC rounds): what it was
  // datagrams sent and dropped from its full queue, the packets they left in.
  std::function<quic::ConnectionReport()> client_quic;
  std::uint64_t client_queue_drops = 0, client_packets = 0, client_dgrams_sent = 0;
  quic::ConnectionReport client_last;
};

// Datagrams of `size` payload bytes sent flat out through the SOCKS5 UDP
// relay of proxy to the sink: the rate the sink saw between the first and
// the fourth second; 0 when no association could be made.
double PacketsPerSecond(std::uint16_t proxy, UdpSink& sink, std::size_t size, RoundProbe& probe) {
  Association a;
  if (!Associate(proxy, a)) return 0;
  sink.Expect(size);
  std::vector<std::uint8_t> d(10 + size, 'u');
  const std::uint8_t head[] = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(sink.port >> 8),
                               static_cast<std::uint8_t>(sink.port & 0xff)};
  std::memcpy(d.data(), head, sizeof head);
  constexpr int kBatch = 32;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {d.data(), d.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sender_tid{0};
  std::thread sender([&] {
    sender_tid = static_cast<int>(::gettid());
    // The sender takes only what the relays leave of the cores. At the
    // normal priority it took a thread's fair share beside them: a relay of
    // one thread (ss-local) was left less than one of several, and each
    // rate followed where the scheduler put the sender.
    const sched_param idle{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
    while (!stop) (void)::sendmmsg(a.udp, msgs.data(), kBatch, 0);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto threads = [](const std::vector<pid_t>& pids) {
    std::vector<std::pair<int, double>> all;
    for (pid_t p : pids) {
      auto v = ThreadCpu(p);
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  };
  const auto cd = UdpDrops(probe.client, probe.sink_inode), sd = UdpDrops(probe.server);
  const auto kd = DropsOf({probe.sink_inode});
  const auto ct = threads(probe.client), st = threads(probe.server);
  const auto r0 = tunnel::UDPDrops();
  const auto o0 = transport::tuic::OutboxDrops();
  // The server cores' busy time, steal counted in: the cores were not free then.
  auto serverCoresBusy = [&] {
    return kalvento::bench::busyOf(probe.server_cores) + kalvento::bench::stealOf(probe.server_cores);
  };
  const quic::ConnectionReport q0 = probe.client_quic ? probe.client_quic() : quic::ConnectionReport{};
  const double b0 = serverCoresBusy();
  double s0 = 0;
  for (pid_t p : probe.server) s0 += kalvento::bench::cpuOf(p);
  const auto c1 = sink.Count();
  const auto t1 = std::chrono::steady_clock::now();
  const char* window = std::getenv("TUIC_BENCH_UDP_SECONDS");
  std::this_thread::sleep_for(std::chrono::seconds(window ? std::max(1, std::atoi(window)) : 3));
  const auto c2 = sink.Count();
  const double t = seconds(t1);
  probe.seconds = t;
  const double b1 = serverCoresBusy();
  if (probe.client_quic) {
    probe.client_last = probe.client_quic();
    const quic::ConnectionStats a = q0.stats, b = probe.client_last.stats;
    probe.client_queue_drops = b.datagrams_dropped - a.datagrams_dropped;
    probe.client_dgrams_sent = b.datagrams_sent - a.datagrams_sent;
    probe.client_packets = b.packets_sent - a.packets_sent;
  }
  const auto r1 = tunnel::UDPDrops();
  probe.worker_drops = r1.worker - r0.worker;
  probe.session_drops = r1.session - r0.session;
  probe.outbox_drops = transport::tuic::OutboxDrops() - o0;
  double s1 = 0;
  for (pid_t p : probe.server) s1 += kalvento::bench::cpuOf(p);
  probe.server_cpu = (s1 - s0) / t;
  probe.server_cores_busy = (b1 - b0) / t;
  probe.client_drops = UdpDrops(probe.client, probe.sink_inode) - cd;
  probe.server_drops = UdpDrops(probe.server) - sd;
  probe.sink_drops = DropsOf({probe.sink_inode}) - kd;
  const auto ct1 = threads(probe.client), st1 = threads(probe.server);
  probe.client_busiest = BusiestThread(ct, ct1, t);
  probe.server_busiest = BusiestThread(st, st1, t);
  const std::vector<int> bench_own = {sender_tid.load(), sink.Tid()};
  probe.client_seconds = SpentBetween(ct, ct1, bench_own);
  probe.server_seconds = SpentBetween(st, st1, {});
  probe.delivered = c2 - c1;
  stop = true;
  sender.join();
  // Let the queues drain before the next run counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return static_cast<double>(c2 - c1) / t;
}

const char* const kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Child mode: n authenticated, idle v5 connections to port, each holding
// one UDP association and nothing sent on it; "ready" on stdout once they
// are dialled, then held until stdin ends.
int Clients(std::uint16_t port, int n) {
  namespace tuic = transport::tuic;
  IoPool pool(2);
  const auto to = *quic::PeerAddress::Parse("127.0.0.1", port);
  auto opt = std::make_shared<tuic::v5::ClientOption>();
  opt->Uuid = *utils::UUID::Parse(kUuid);
  opt->Password = "pw";
  std::vector<tuic::ClientPtr> clients;
  std::vector<net::PacketConnPtr> held;
  int up = 0;
  for (int i = 0; i < n; ++i) {
    const Executor ex = pool.at(static_cast<std::size_t>(i) % 2);
    tuic::DialFunc dial = [ex, to](Context::Ptr) -> Task<Result<quic::ConnPtr>> {
      auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!path) co_return Fail(Error::New(path.error().text));
      auto cfg = kt::QuicClientConfig("h3");
      cfg.enable_datagrams = true;
      // The parent's test certificate: on loopback, any will do.
      cfg.tls.verify = [](const std::vector<quic::Bytes>&) -> std::expected<void, std::string> { return {}; };
      auto c = co_await asio::co_spawn(ex, quic::Dial(*path, to, cfg), asio::use_awaitable_t<Executor>{});
      if (!c) co_return Fail(Error::New(c.error().text));
      co_return *c;
    };
    auto client = tuic::v5::NewClient(opt, true, dial, ex);
    auto pc = asio::co_spawn(
                  ex,
                  [client]() -> Task<Result<net::PacketConnPtr>> {
                    co_return co_await client->ListenPacket(Context::Background(), std::make_shared<constant::Metadata>());
                  },
                  asio::use_future)
                  .get();
    if (pc) {
      ++up;
      held.push_back(*pc);
    } else if (up == 0) {
      std::fprintf(stderr, "connection: %s\n", pc.error().text().c_str());
    }
    clients.push_back(client);
  }
  std::printf("ready %d\n", up);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (auto& pc : held) (void)pc->Close();
  for (auto& cl : clients) cl->Close();
  held.clear();
  clients.clear();
  // The closes go out before the threads stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pool.stop();
  return 0;
}

using kalvento::bench::Child;
using kalvento::bench::StartClients;
using kalvento::bench::StopClients;
using kalvento::bench::residentKiBOf;

// The server process's resident memory for 500 idle connections beyond
// 100. The wait after each batch outlasts the authentication timeout (1 s),
// so a connection that did not authenticate is gone when it is read.
void Memory(const char* self, std::uint16_t port, pid_t server) {
  int up1 = 0, up2 = 0;
  Child first = StartClients(self, "clients", port, 100, up1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long r1 = residentKiBOf(server);
  Child second = StartClients(self, "clients", port, 500, up2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long r2 = residentKiBOf(server);
  std::printf("server memory: %.1f KiB per idle authenticated connection (%d more connections: %ld -> %ld KiB "
              "resident; load %s)\n",
              up2 > 0 ? static_cast<double>(r2 - r1) / up2 : 0.0, up2, r1, r2, kalvento::bench::loadAverage().c_str());
  StopClients(second);
  StopClients(first);
}

std::map<std::string, quic::ConnectionReport> ServerReports(kt::Peer& server, int n);

// Packets per second through both TUIC relay modes against the
// Shadowsocks pair, rounds alternating; the medians of the rounds' ratios
// count.
bool Udp(const kalvento::bench::ServerCores& apart, std::uint16_t server_port, kt::Peer& server, int& server_asked,
         const std::string& fingerprint, int rounds) {
  const pid_t server_pid = server.pid();
  if (const auto missing = kt::MissingProgram({"ss-server", "ss-local"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return false;
  }
  const std::string cipher = "aes-128-gcm";
  const auto ss_port = kt::FreePort(kt::Proto::TCP);
  auto ss_server = kalvento::bench::startOn(apart.Pin({"ss-server", "-u", "-s", "127.0.0.1", "-p",
                                                       std::to_string(ss_port), "-k", "bench-password", "-m", cipher},
                                                      0, kServerCores),
                                            ss_port);
  const auto local_port = kt::FreePort(kt::Proto::TCP);
  auto ss_local = kalvento::bench::startOn({"ss-local", "-u", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l",
                                            std::to_string(local_port), "-b", "127.0.0.1", "-k", "bench-password", "-m",
                                            cipher},
                                           local_port);
  if (!ss_server || !ss_local) return false;

  struct Road {
    std::string name;
    std::shared_ptr<constant::InboundListener> mixed;
  };
  std::vector<Road> roads;
  tunnel::ProxyMap proxies = tunnel::Proxies();
  // Held as themselves: each round reads its client connection.
  std::shared_ptr<outbound::Tuic> outs[2];
  for (const std::string mode : {"native", "quic"}) {
    nlohmann::json out = {{"name", "tuic-" + mode},
                          {"type", "tuic"},
                          {"server", "localhost"},
                          {"ip", "127.0.0.1"},
                          {"port", server_port},
                          {"uuid", kUuid},
                          {"password", "pw"},
                          {"udp", true},
                          {"udp-relay-mode", mode},
                          {"congestion-controller", "bbr"},
                          {"fingerprint", fingerprint}};
    auto made = MakeTuicOut(out);
    if (!made) return false;
    outs[mode == "native" ? 0 : 1] = made;
    proxies["tuic-" + mode] = adapter::NewProxy(made);
  }
  tunnel::UpdateProxies(proxies, {});
  for (const std::string mode : {"native", "quic"}) {
    auto mixed = kalvento::bench::ListenOnFreePort(
        {{"type", "mixed"}, {"name", "mixed-" + mode}, {"listen", "127.0.0.1"}, {"udp", true}, {"proxy", "tuic-" + mode}});
    if (!mixed) return false;
    roads.push_back({mode, mixed});
  }

  std::vector<int> server_cores;
  {
    const cpu_set_t mask = apart.Mask(0, kServerCores);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) server_cores.push_back(c);
  }
  const char* only_roads = std::getenv("TUIC_BENCH_UDP_ROADS");
  auto runs = [only_roads](int road) {
    static const char* const names[] = {"ss", "native", "quic"};
    return !only_roads || std::strstr(only_roads, names[road]) != nullptr;
  };
  UdpSink sink;
  const std::uint16_t ports[] = {local_port, PortOf(roads[0].mixed->Address()), PortOf(roads[1].mixed->Address())};
  for (const std::size_t size : {std::size_t{64}, std::size_t{1170}}) {
    // Each round measures the three back to back, the first turning round
    // each time, and gives its own ratios: a pair from one moment of the
    // machine's load, where the best of each side may come from two.
    std::vector<double> ss, native, quic_mode, native_x, quic_x;
    for (int r = 0; r < rounds; ++r) {
      double pps[3] = {};
      RoundProbe probes[3];
      for (int k = 0; k < 3; ++k) {
        const int road = (r + k) % 3;
        if (!runs(road)) continue;
        RoundProbe& p = probes[road];
        p.sink_inode = sink.Inode();
        p.server_cores = server_cores;
        p.client = road == 0 ? std::vector<pid_t>{ss_local->pid()} : std::vector<pid_t>{::getpid()};
        p.server = road == 0 ? std::vector<pid_t>{ss_server->pid()} : std::vector<pid_t>{server_pid};
        if (road != 0)
          p.client_quic = [out = outs[road - 1]] { return PoolReport(*out, true); };
        // The server's reading around the round: how many QUIC packets
        // the client's datagrams came in.
        std::map<std::string, quic::ConnectionReport> before;
        if (road != 0) before = ServerReports(server, ++server_asked);
        pps[road] = PacketsPerSecond(ports[road], sink, size, p);
        if (road != 0) {
          const auto after = ServerReports(server, ++server_asked);
          for (const auto& [id, r] : after) {
            auto it = before.find(id);
            const quic::ConnectionReport b = it == before.end() ? quic::ConnectionReport{} : it->second;
            p.quic_packets += r.stats.packets_received - b.stats.packets_received;
            p.quic_datagrams += r.stats.datagrams_received - b.stats.datagrams_received;
            p.quic_packets_back += r.stats.packets_sent - b.stats.packets_sent;
          }
        }
      }
      for (int road = 0; road < 3; ++road) {
        if (!runs(road)) continue;
        const RoundProbe& p = probes[road];
        const double t = p.seconds > 0 ? p.seconds : 1;
        // A share of what the mixed port's road handed the TUIC association,
        // where it sends datagrams (the native mode; the quic mode's streams
        // leave its outbox drops to the count above).
        auto share = [&p](std::uint64_t n) {
          const std::uint64_t all =
              p.client_dgrams_sent == 0 ? 0 : p.client_dgrams_sent + p.client_queue_drops + p.outbox_drops;
          return all ? 100.0 * static_cast<double>(n) / static_cast<double>(all) : 0.0;
        };
        std::printf("    %s: socket drops/s client %.0f, server %.0f, sink %.0f; road drops/s worker %.0f, session %.0f, tuic outbox %.0f; "
                    "busiest thread client %.0f%%, server %.0f%%; CPU a delivered datagram client %.1f us, server %.1f us; "
                    "server cores %.0f%% busy, %.0f%% of it the server side; QUIC packets in at the server %llu for "
                    "%llu datagrams, %llu packets back; of the datagrams for the client's QUIC connection %.1f%% "
                    "dropped (%.1f%% from its full queue, %.1f%% in the association's outbox); "
                    "%.2f datagrams a packet sent, %s %s window %.0f KiB, RTT smoothed %.0f us, min %.0f us\n",
                    road == 0 ? "ss" : road == 1 ? "native" : "quic", static_cast<double>(p.client_drops) / t,
                    static_cast<double>(p.server_drops) / t, static_cast<double>(p.sink_drops) / t,
                    static_cast<double>(p.worker_drops) / t, static_cast<double>(p.session_drops) / t,
                    static_cast<double>(p.outbox_drops) / t,
                    100 * p.client_busiest, 100 * p.server_busiest,
                    p.delivered ? 1e6 * p.client_seconds / static_cast<double>(p.delivered) : 0.0,
                    p.delivered ? 1e6 * p.server_seconds / static_cast<double>(p.delivered) : 0.0,
                    100 * p.server_cores_busy, 100 * p.server_cpu, static_cast<unsigned long long>(p.quic_packets),
                    static_cast<unsigned long long>(p.quic_datagrams),
                    static_cast<unsigned long long>(p.quic_packets_back),
                    share(p.client_queue_drops + p.outbox_drops), share(p.client_queue_drops), share(p.outbox_drops),
                    p.client_packets ? static_cast<double>(p.client_dgrams_sent) / static_cast<double>(p.client_packets) : 0.0,
                    p.client_last.congestion.name.c_str(), p.client_last.congestion.mode.c_str(),
                    static_cast<double>(p.client_last.congestion.window) / 1024,
                    static_cast<double>(p.client_last.smoothed_rtt) / 1e3, static_cast<double>(p.client_last.min_rtt) / 1e3);
      }
      ss.push_back(pps[0]);
      native.push_back(pps[1]);
      quic_mode.push_back(pps[2]);
      if (pps[0] > 0) {
        native_x.push_back(pps[1] / pps[0]);
        quic_x.push_back(pps[2] / pps[0]);
      }
      std::printf("  %zu bytes, round %d: ss %.0f/s, native %.0f/s (%.2fx), quic %.0f/s (%.2fx) (load %s)\n", size,
                  r + 1, pps[0], pps[1], pps[0] > 0 ? pps[1] / pps[0] : 0.0, pps[2], pps[0] > 0 ? pps[2] / pps[0] : 0.0,
                  kalvento::bench::loadAverage().c_str());
      std::fflush(stdout);
    }
    auto range = [](const std::vector<double>& v) {
      if (v.empty()) return std::string("none");
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return fmt::format("{:.2f}-{:.2f}", *lo, *hi);
    };
    std::printf("UDP %zu bytes, medians of %d rounds: ss-local->ss-server %.0f packets/s; TUIC native %.0f, %.2fx "
                "(rounds %s), quic %.0f, %.2fx (rounds %s); target >= 1.5x (load %s)\n",
                size, rounds, kalvento::bench::median(ss), kalvento::bench::median(native),
                kalvento::bench::median(native_x), range(native_x).c_str(), kalvento::bench::median(quic_mode),
                kalvento::bench::median(quic_x), range(quic_x).c_str(), kalvento::bench::loadAverage().c_str());
  }
  for (auto& r : roads) (void)r.mixed->Close();
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Server mode: our TUIC server alone in this process, on the certificate
// and key in the two files; "PORT n" once it listens, then until SIGTERM.
int Serve(const std::string& cert_file, const std::string& key_file) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  // Before any thread starts, so that only sigwait takes them.
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kalvento::bench::RunDirectEngine();
  kalvento::bench::AllowAnySource();
  drovane::log::SetLevel(drovane::log::LogLevel::Warning);
  const char* cc = std::getenv("TUIC_BENCH_CC");
  auto server = kalvento::bench::ListenOnFreePort({{"type", "tuic"},
                                                   {"congestion-controller", cc ? cc : "bbr"},
                                                   {"name", "tuic-in"},
                                                   {"listen", "127.0.0.1"},
                                                   {"proxy", "DIRECT"},
                                                   {"users", {{kUuid, "pw"}}},
                                                   {"certificate", readFile(cert_file)},
                                                   {"private-key", readFile(key_file)}});
  if (!server) return 1;
  std::printf("PORT %u\n", static_cast<unsigned>(PortOf(server->Address())));
  std::fflush(stdout);
  // SIGUSR1: a reading of every connection held, one line each, then
  // "REPORTED n" for the n-th asking.
  const auto* kind = dynamic_cast<const named::ServerKind<tuic_listener::ListenerPtr>*>(server.get());
  int sig = 0, asked = 0;
  while (::sigwait(&stop, &sig) == 0 && sig == SIGUSR1) {
    if (kind && kind->Opened())
      for (const auto& c : kind->Opened()->QuicConns())
        std::printf("QUIC %p %s\n", static_cast<const void*>(c.get()), kalvento::bench::EncodeReport(ReportOf(c)).c_str());
    std::printf("REPORTED %d\n", ++asked);
    std::fflush(stdout);
  }
  (void)server->Close();
  kalvento::bench::StopEngine();
  return 0;
}

// The server's readings of the connections it holds, by connection, as it
// gave them the n-th time it was asked (SIGUSR1); empty when it did not answer.
std::map<std::string, quic::ConnectionReport> ServerReports(kt::Peer& server, int n) {
  std::map<std::string, quic::ConnectionReport> out;
  ::kill(server.pid(), SIGUSR1);
  const std::string marker = "REPORTED " + std::to_string(n) + "\n";
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = server.Output();
    if (text.find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto end = text.find(marker);
  if (end == std::string::npos) return out;
  const std::string last = "REPORTED " + std::to_string(n - 1) + "\n";
  const auto from = n > 1 ? text.rfind(last, end) : std::string::npos;
  std::istringstream lines(text.substr(from == std::string::npos ? 0 : from, end - (from == std::string::npos ? 0 : from)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("QUIC ", 0) != 0) continue;
    const auto space = line.find(' ', 5);
    if (space == std::string::npos) continue;
    quic::ConnectionReport r;
    if (kalvento::bench::DecodeReport(line.substr(space + 1), r)) out[line.substr(5, space - 5)] = r;
  }
  return out;
}

// The busiest of the server's connections between two readings (most
// bytes sent), as its two readings; false when there was none.
bool BusiestOf(const std::map<std::string, quic::ConnectionReport>& before,
               const std::map<std::string, quic::ConnectionReport>& after, quic::ConnectionReport& r0,
               quic::ConnectionReport& r1) {
  std::uint64_t most = 0;
  bool found = false;
  for (const auto& [id, r] : after) {
    auto it = before.find(id);
    const quic::ConnectionReport b = it == before.end() ? quic::ConnectionReport{} : it->second;
    if (r.stats.bytes_sent - b.stats.bytes_sent >= most) {
      most = r.stats.bytes_sent - b.stats.bytes_sent;
      r0 = b;
      r1 = r;
      found = true;
    }
  }
  return found;
}

// Runs f with the calling thread on server cores from..from+n-1: what it
// starts (a peer's process) stays there.
template <typename F>
auto onServerCores(const kalvento::bench::ServerCores& apart, int from, int n, F f) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  const bool move = apart.pinned() && ::sched_getaffinity(0, sizeof mine, &mine) == 0;
  if (move) {
    const cpu_set_t mask = apart.Mask(from, n);
    ::sched_setaffinity(0, sizeof mask, &mask);
  }
  auto r = f();
  if (move) ::sched_setaffinity(0, sizeof mine, &mine);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "clients" && argc > 3) return Clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (only == "server" && argc > 3) return Serve(argv[2], argv[3]);
  // All the bench's cores, the server side's among them, for the host's steal.
  const std::vector<int> all_cores = kalvento::bench::ownCores();
  // The server side on cores of its own, before any thread starts; the
  // origin on one more when the clients still keep two.
  const bool origin_apart = kalvento::bench::ownCores().size() >= kServerCores + 1 + 2;
  const kalvento::bench::ServerCores apart =
      kalvento::bench::KeepCoresApart(origin_apart ? kServerCores + 1 : kServerCores);
  const bool all = only != "stream" && only != "udp" && only != "memory";
  const int first = all ? 1 : 2;
  const std::size_t mib = argc > first ? std::strtoul(argv[first], nullptr, 10) : 256;
  const int transfers = argc > first + 1 ? std::atoi(argv[first + 1]) : 4;
  const std::size_t bytes = mib << 20;

  kalvento::bench::RunDirectEngine();
  kalvento::bench::AllowAnySource();
  auto direct = adapter::NewProxy(outbound::NewDirect());
  drovane::log::SetLevel(drovane::log::LogLevel::Warning);

  transport::testing::TempDir dir;
  dir.write("cert.pem", kt::QuicTestPki().leaf.cert_pem);
  dir.write("key.pem", kt::QuicTestPki().leaf.key_pem);
  std::string why;
  auto server = kt::Peer::Start(
      apart.Pin({argv[0], "server", dir.file("cert.pem"), dir.file("key.pem")}, 0, kServerCores), &why);
  const std::uint16_t server_port = server ? kt::ReportedPort(*server, "PORT ") : 0;
  if (server_port == 0) {
    std::fprintf(stderr, "the TUIC server did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }
  std::printf("server cores %s (load %s)\n", apart.pinned() ? apart.Set(0, kServerCores).c_str() : "not set apart",
              kalvento::bench::loadAverage().c_str());
  const std::string fingerprint = ca::CalculateFingerprint(kt::QuicTestPki().leaf.cert_der);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  int server_asked = 0;  // the server's readings asked for so far (SIGUSR1)

  bool ok = true;
  if (all || only == "stream") {
    transport::testing::Nginx nginx;
    if (!onServerCores(apart, origin_apart ? kServerCores : 0, origin_apart ? 1 : kServerCores,
                       [&] { return nginx.Start(bytes); })) {
      std::fprintf(stderr, "nginx did not start\n");
      return 1;
    }
    nlohmann::json out = {{"name", "tuic-out"},
                          {"type", "tuic"},
                          {"server", "localhost"},
                          {"ip", "127.0.0.1"},
                          {"port", server_port},
                          {"uuid", kUuid},
                          {"password", "pw"},
                          {"congestion-controller", "bbr"},
                          {"fingerprint", fingerprint}};
    const std::shared_ptr<outbound::Tuic> tuic_out = MakeTuicOut(out);
    if (!tuic_out) return 1;
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"tuic-out", adapter::NewProxy(tuic_out)}}, {});
    // The client's reading of its connection (the pool keeps one for all transfers).
    auto clientReport = [&] { return PoolReport(*tuic_out, false); };
    auto mixed = kalvento::bench::ListenOnFreePort(
        {{"type", "mixed"}, {"name", "mixed-in"}, {"listen", "127.0.0.1"}, {"proxy", "tuic-out"}});
    if (!mixed) return 1;

    double best_tuic = 0, best_raw = 0;
    // The order turns round each transfer: neither path always runs first.
    const double gib = static_cast<double>(bytes) / (1u << 30);
    // What a TUIC transfer cost beside its CPU, to tell a slow one's cause:
    // the datagrams it took, and those the kernel dropped at either side.
    struct Road {
      UdpCounters host;
      std::uint64_t client_drops = 0, server_drops = 0;
      std::uint64_t client_sleeps = 0, server_sleeps = 0;
      // The busiest thread of each process: its share of the transfer's time.
      double client_busiest = 0, server_busiest = 0;
      double curl_cpu = 0, nginx_cpu = 0;  // CPU seconds
      // Each thread's CPU seconds, the busiest first.
      std::vector<double> client_threads, server_threads;
      double seconds = 0;
    };
    // The share of the bench's cores the hypervisor stole while transfer
    // ran: a transfer slowed by the host shows it here.
    auto stolen = [&](auto&& transfer) {
      const double a = kalvento::bench::stealOf(all_cores);
      const auto t0 = std::chrono::steady_clock::now();
      transfer();
      const double t = seconds(t0);
      if (all_cores.empty() || t <= 0) return 0.0;
      return (kalvento::bench::stealOf(all_cores) - a) / (static_cast<double>(all_cores.size()) * t);
    };
    quic::ConnectionReport tuic_client0, tuic_client1, tuic_server0, tuic_server1;
    bool tuic_server_read = false;
    auto viaTuic = [&](Sides& cpu, Road& road) -> double {
      tuic_client0 = clientReport();
      const auto server_before = ServerReports(*server, ++server_asked);
      const double c0 = kalvento::bench::cpuOfSelf(), s0 = kalvento::bench::cpuOf(server->pid());
      const std::uint64_t cd0 = UdpDrops({::getpid()}), sd0 = UdpDrops({server->pid()});
      const UdpCounters u0 = HostUdp();
      const std::uint64_t cs0 = kalvento::bench::sleepsOf(::getpid()), ss0 = kalvento::bench::sleepsOf(server->pid());
      const auto ct0 = ThreadCpu(::getpid()), st0 = ThreadCpu(server->pid());
      const double curl0 = kalvento::bench::cpuOfEndedChildren(), nginx0 = CpuWithChildren(nginx.peer->pid());
      const auto t0 = std::chrono::steady_clock::now();
      auto r = kt::Run({"curl", "-sS", "--noproxy", "", "--max-time", "300", "-o", "/dev/null", "-w", "%{size_download}",
                        "--socks5-hostname", mixed->Address(),
                        fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
      const double t = seconds(t0);
      road.curl_cpu = kalvento::bench::cpuOfEndedChildren() - curl0;
      road.nginx_cpu = CpuWithChildren(nginx.peer->pid()) - nginx0;
      const auto ct1 = ThreadCpu(::getpid()), st1 = ThreadCpu(server->pid());
      road.client_busiest = BusiestThread(ct0, ct1, t);
      road.server_busiest = BusiestThread(st0, st1, t);
      road.client_threads = EachThreadSpent(ct0, ct1);
      road.server_threads = EachThreadSpent(st0, st1);
      road.seconds = t;
      cpu.client = kalvento::bench::cpuOfSelf() - c0;
      cpu.server = kalvento::bench::cpuOf(server->pid()) - s0;
      const UdpCounters u1 = HostUdp();
      road.host = {u1.in - u0.in, u1.out - u0.out, u1.rcvbuf_errors - u0.rcvbuf_errors,
                   u1.sndbuf_errors - u0.sndbuf_errors};
      road.client_sleeps = kalvento::bench::sleepsOf(::getpid()) - cs0;
      road.server_sleeps = kalvento::bench::sleepsOf(server->pid()) - ss0;
      road.client_drops = UdpDrops({::getpid()}) - cd0;
      road.server_drops = UdpDrops({server->pid()}) - sd0;
      tuic_client1 = clientReport();
      tuic_server_read = BusiestOf(server_before, ServerReports(*server, ++server_asked), tuic_server0, tuic_server1);
      if (!r.ok() || r.output != std::to_string(bytes)) {
        std::fprintf(stderr, "curl: %s\n", r.output.c_str());
        return 0;
      }
      return mib / t;
    };
    RawReports raw_reports;
    // Seconds a GiB takes at rate MiB/s.
    auto gib_seconds = [](double rate) { return rate > 0 ? 1024 / rate : 0.0; };
    auto viaRaw = [&](Sides& cpu) -> double {
      const double t = rawStream(apart, bytes, cpu, raw_reports);
      return t > 0 ? mib / t : 0.0;
    };
    for (int i = 0; i < transfers; ++i) {
      double tuic = 0, raw = 0;
      Sides tc, rc;
      Road road;
      double tuic_stolen = 0, raw_stolen = 0;
      auto runTuic = [&] { tuic_stolen = stolen([&] { tuic = viaTuic(tc, road); }); };
      auto runRaw = [&] { raw_stolen = stolen([&] { raw = viaRaw(rc); }); };
      if (i % 2 == 0) {
        runTuic();
        runRaw();
      } else {
        runRaw();
        runTuic();
      }
      if (tuic == 0) return 1;
      best_tuic = std::max(best_tuic, tuic);
      best_raw = std::max(best_raw, raw);
      std::printf("transfer %d: tuic %.1f MiB/s (CPU s/GiB: client %.2f, server %.2f), raw stream %.1f MiB/s "
                  "(client %.2f, server %.2f), %.2fx (load %s)\n",
                  i + 1, tuic, tc.client / gib, tc.server / gib, raw, rc.client / gib, rc.server / gib,
                  raw > 0 ? tuic / raw : 0.0, kalvento::bench::loadAverage().c_str());
      std::printf("  stolen by the hypervisor: %.0f%% of the cores' time during the tuic transfer, %.0f%% during the "
                  "raw one\n",
                  100 * tuic_stolen, 100 * raw_stolen);
      std::printf("  tuic: %.0f UDP datagrams a MiB in, %.0f out (host-wide); dropped for a full buffer: receive %llu, "
                  "send %llu (host-wide), at the client's sockets %llu, the server's %llu\n",
                  static_cast<double>(road.host.in) / static_cast<double>(mib),
                  static_cast<double>(road.host.out) / static_cast<double>(mib),
                  static_cast<unsigned long long>(road.host.rcvbuf_errors),
                  static_cast<unsigned long long>(road.host.sndbuf_errors),
                  static_cast<unsigned long long>(road.client_drops),
                  static_cast<unsigned long long>(road.server_drops));
      std::printf("  tuic: the threads slept %.0f times a MiB in the client process, %.0f in the server's; the busiest "
                  "thread ran %.0f%% of the transfer in the client process (%.2f CPU s/GiB), %.0f%% in the server's "
                  "(%.2f)\n",
                  static_cast<double>(road.client_sleeps) / static_cast<double>(mib),
                  static_cast<double>(road.server_sleeps) / static_cast<double>(mib), 100 * road.client_busiest,
                  road.client_busiest * gib_seconds(tuic), 100 * road.server_busiest,
                  road.server_busiest * gib_seconds(tuic));
      // The threads that did a share worth naming, as CPU s/GiB.
      auto threads = [&](const std::vector<double>& spent) {
        std::string out;
        for (std::size_t k = 0; k < spent.size() && k < 4 && spent[k] / gib >= 0.01; ++k)
          out += fmt::format("{}{:.2f}", k ? ", " : "", spent[k] / gib);
        return out.empty() ? std::string("none") : out;
      };
      std::printf("  tuic: CPU s/GiB of the busiest threads: client process %s; server process %s\n",
                  threads(road.client_threads).c_str(), threads(road.server_threads).c_str());
      // Cores kept busy: with fewer cores than busy threads, the whole
      // path's CPU a byte bounds the rate rather than any one thread.
      const double tuic_cpu = tc.client + tc.server + road.curl_cpu + road.nginx_cpu;
      const double raw_seconds = raw > 0 ? mib / raw : 0.0;
      std::printf("  tuic: curl took %.2f CPU s/GiB, nginx %.2f; the whole path %.2f (%.2f cores busy) against the "
                  "raw stream's %.2f (%.2f cores)\n",
                  road.curl_cpu / gib, road.nginx_cpu / gib, tuic_cpu / gib,
                  road.seconds > 0 ? tuic_cpu / road.seconds : 0.0, (rc.client + rc.server) / gib,
                  raw_seconds > 0 ? (rc.client + rc.server) / raw_seconds : 0.0);
      const double m = static_cast<double>(mib);
      kalvento::bench::PrintReport("tuic client", tuic_client0, tuic_client1, m);
      if (tuic_server_read) kalvento::bench::PrintReport("tuic server", tuic_server0, tuic_server1, m);
      else std::printf("    tuic server QUIC: no reading\n");
      kalvento::bench::PrintReport("raw client", {}, raw_reports.client, m);
      kalvento::bench::PrintReport("raw server", {}, raw_reports.server, m);
      std::fflush(stdout);
    }
    std::printf("best: tuic %.1f MiB/s, raw stream %.1f MiB/s, ratio %.2f (target >= 0.85)\n", best_tuic, best_raw,
                best_raw > 0 ? best_tuic / best_raw : 0.0);
    (void)mixed->Close();
  }
  if (all || only == "udp")
    ok = Udp(apart, server_port, *server, server_asked, fingerprint, !all && argc > 2 ? std::max(1, std::atoi(argv[2])) : 5) && ok;
  // Last: the clients' connections linger on the server until they time out.
  if (all || only == "memory") Memory(argv[0], server_port, server->pid());
  server->Stop();
  kalvento::bench::StopEngine();
  return ok ? 0 : 1;
}
