// Hysteria v1 figures, each a ratio against a baseline of the same run:
// upload goodput with Brutal at the server's grant (40 Mbit/s) over a veth
// held to 50 Mbit/s by tbf, with 5 % loss from the impairment relay, against
// its rate and against TUIC with BBR v2 on the same link; packets per second through XPlus and the video-call wrapper
// against the plain socket; the share of a 1 Gbit/s burst the hop queue
// delivers. Then Hysteria2 through the engine (mixed port, outbound, the
// relay, our server): Brutal at 40 Mbit/s against TUIC with BBR v2 on the
// same relay; Salamander and Gecko packets per second against the plain
// socket; the server's memory per idle authenticated connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include "bench/child.h"
#include "bench/cores.h"
#include "bench/listen.h"
#include "bench/socks_client.h"
#include "bench/stats.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "common/utils/uuid.h"
#include "component/ca/fingerprint.h"
#include "listener/hysteria2/hysteria2.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "log/log.h"
#include "testing/hysteria_server.h"
#include "testing/netns_link.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "testing/udp_impair.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/conns/udp/hop.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/conns/wechat/obfs.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/salamander.h"
#include "transport/internal/peers_testutil.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/server.h"
#include "transport/tuic/v5/client.h"
#include "tunnel/tunnel.h"

namespace {

using namespace drovane;
using namespace drovane::transport::hysteria;
namespace kt = kalvento::testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Packet sockets on loopback, or on any address of the namespace the
// calling io thread lives in (the veth path).
class LoopDialer final : public drovane::transport::hysteria::utils::PacketDialer {
 public:
  explicit LoopDialer(const char* bind = "127.0.0.1") : bind_(bind) {}
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    // The socket is tied to the executor of the coroutine that asks, so it is also created on that
    // io thread and lands in that thread's namespace.
    const Executor ex = co_await asio::this_coro::executor;
    auto c = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address(bind_), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(*c);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    // Nothing is resolved here: callers must pass a numeric address with its port, and text that
    // does not parse is returned as the error.
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }

 private:
  const char* bind_;
};

// The rate at a sink between the second and the eighth second of a writer
// that asks Done after each write.
class Window {
 public:
  // The clock starts here, so make the window just before the first write. The counter is held by
  // reference and has to outlive the window.
  explicit Window(const std::atomic<std::uint64_t>& sunk) : sunk_(sunk), start_(Clock::now()) {}
  bool Done() {
    const auto now = Clock::now();
    // The mark leaves the first two seconds out of the rate, so the handshake's aftermath and the
    // congestion controller's ramp do not weigh on it.
    if (!at2_ && now - start_ >= std::chrono::seconds(2)) {
      at2_ = sunk_.load();
      t2_ = now;
    }
    // The clock is looked at only when the writer asks, so a write that blocks can carry the
    // window past eight seconds; the rate divides by the time that really passed, not by a fixed
    // six.
    if (now - start_ < std::chrono::seconds(8)) return false;
    // With 10,000,000 bytes at 2.0 s and 40,000,000 at 8.0 s, this is 30,000,000 / 6 = 5,000,000
    // bytes per second, which is 40 Mbit/s.
    rate = static_cast<double>(sunk_.load() - at2_) / std::chrono::duration<double>(now - t2_).count();
    return true;
  }
  double rate = 0;  // bytes per second, once done

 private:
  // Atomic because the sink adds to it on another thread than the writer that reads it here.
  const std::atomic<std::uint64_t>& sunk_;
  Clock::time_point start_, t2_;
  // Zero also means that the mark has not been taken yet.
  std::uint64_t at2_ = 0;
};

// 40,000,000 / 8. It is both the rate configured for Brutal and the divisor of the printed share,
// so the "40 Mbps" texts of the Hysteria2 configurations have to change with it.
constexpr std::uint64_t kGrant = 5'000'000;  // 40 Mbit/s, bytes per second
// 50,000,000 / 8. Only the engine runs use it, as the relay's own rate; the veth runs get the same
// limit from kLinkMbit.
constexpr std::uint64_t kLink = 6'250'000;   // 50 Mbit/s
constexpr int kLinkMbit = 50;
const char* const kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Reads a stream to its end, counting the bytes.
Task<void> Sink(net::ConnPtr c, std::atomic<std::uint64_t>* sunk) {
  Bytes b(65536);
  for (;;) {
    // The count is added before the error is looked at, so a last read that brings both bytes and
    // the end of the stream still counts in full.
    auto r = co_await c->Read(b);
    *sunk += r.n;
    if (r.err) co_return;
  }
}

// Writes c flat out until the window closes; its rate in bytes per second.
Task<double> Flood(net::ConnPtr c, const std::atomic<std::uint64_t>& sunk) {
  // The writer only supplies pressure. The rate is taken at the sink, so bytes still buffered in
  // the client or lost on the way do not raise it.
  Bytes chunk(64 * 1024, 1);
  Window w(sunk);
  do {
    auto r = co_await c->Write(chunk);
    // A broken stream gives 0 for the whole run, whatever had arrived before; callers guard their
    // ratios against a zero divisor.
    if (r.err) {
      std::fprintf(stderr, "write: %s\n", r.err.text().c_str());
      co_return 0.0;
    }
  } while (!w.Done());
  (void)c->Close();
  co_return w.rate;
}

enum class Sender { kBrutal, kTuicBbr2 };

// Upload goodput in bytes per second over the veth: the client in namespace
// a, the impairment relay (10 ms each way, 5 % loss each way) and the server
// in b, tbf holding each direction of the veth to 50 Mbit/s. Brutal is the
// Hysteria v1 client at the server's grant; the baseline is the TUIC v5
// client with BBR v2, as the TUIC outbound installs it.
double Upload(const kt::NetnsLink& link, Sender sender) {
  // A new thread inherits the network namespace of the thread that starts it. Building each
  // one-thread pool inside RunInNs therefore puts every socket its coroutines open later into that
  // side of the link.
  std::unique_ptr<IoPool> cpool, spool;
  kt::RunInNs(link.a(), [&] { cpool = std::make_unique<IoPool>(1); });
  kt::RunInNs(link.b(), [&] { spool = std::make_unique<IoPool>(1); });
  const Executor cex = cpool->at(0), sex = spool->at(0);
  std::atomic<std::uint64_t> sunk{0};
  // The relay applies this to both directions. A packet and the acknowledgement for it both get
  // through with a chance of 0.95 x 0.95, about 0.90, so the sender sees more trouble than the 5 %
  // of one direction.
  const kt::Impairment imp{.delay = std::chrono::milliseconds(10), .loss = 0.05};
  std::shared_ptr<kt::HysteriaServer> hserver;
  std::shared_ptr<transport::tuic::Server> tserver;
  net::ListenerPtr sink;
  std::unique_ptr<kt::UdpImpairRelay> relay;
  // Sockets belong to the namespace of the thread that makes them.
  kt::RunInNs(link.b(), [&] {
    std::uint16_t port = 0;
    if (sender == Sender::kBrutal) {
      // The v1 server dials the target the client names, so this run needs a real listener on
      // loopback in the server's namespace. The TUIC run has none and counts inside the server's
      // handler.
      auto l = net::ListenTcp(sex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // An early return leaves the relay unset, and the check after this block turns that into a
      // rate of 0.
      if (!l) return;
      sink = *l;
      spawn(sex, [l = *l, &sunk]() -> Task<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          spawn((*c)->executor(), Sink(*c, &sunk), "sink");
        }
      }, "sink accept");
      kt::HysteriaServerOptions o;
      // The client's upload is what the server receives, hence the receiving side's limit.
      o.recv_bps = kGrant;
      hserver = kt::HysteriaServer::Start(sex, o);
      if (hserver) port = hserver->port();
    } else {
      transport::tuic::ServerOption opt;
      opt.QuicConfig = kt::QuicServerConfig("h3");
      opt.Users[*drovane::utils::UUID::Parse(kUuid)] = "pw";
      // The stream goes straight to the counter and no connection is made to the destination the
      // client asked for.
      opt.HandleTcpFn = [&sunk](net::ConnPtr c, std::vector<std::uint8_t>, inbound::Additions) -> Error {
        spawn(c->executor(), Sink(c, &sunk), "sink");
        return {};
      };
      auto path = platform::quic::BindUdp(sex, *platform::quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!path) return;
      auto s = transport::tuic::Server::NewServer(opt, *path);
      if (!s) return;
      tserver = *s;
      port = tserver->LocalAddress().port();
      // The server is passed as a parameter, not captured: the coroutine's frame keeps its own
      // copy of a parameter, while captures would die with this temporary lambda as soon as the
      // call returns. The copy holds the server until Serve ends.
      spawn(sex, [](std::shared_ptr<transport::tuic::Server> s) -> Task<void> { (void)co_await s->Serve(); }(tserver),
            "serve");
    }
    // Port 0 means that no server came up. The relay takes a free port on the veth address and
    // forwards to the server on loopback, so the server can be reached from namespace a only
    // through the impairment.
    if (port) relay = std::make_unique<kt::UdpImpairRelay>(kt::NetnsLink::kAddrB, 0, INADDR_LOOPBACK, port, imp, imp, 7);
  });
  if (!relay) {
    std::fprintf(stderr, "no server in the namespace\n");
    return 0;
  }
  // This has to be the text form of kAddrB, the address the relay listens on.
  const std::string server_ip = "10.77.0.2";
  double rate = 0;
  if (sender == Sender::kBrutal) {
    core::ClientSettings s;
    s.serverAddr = server_ip + ":" + std::to_string(relay->port());
    s.sendBPS = kGrant;
    s.recvBPS = kGrant;
    s.congestionFactory = [](std::uint64_t bps) -> std::unique_ptr<platform::quic::CongestionControl> {
      return congestion::NewBrutalSender(bps);
    };
    s.quicConfig = kt::QuicClientConfig("hysteria");
    s.quicConfig.enable_datagrams = true;
    auto client = std::make_shared<core::Client>(cex, s);
    auto dialer = std::make_shared<LoopDialer>("0.0.0.0");
    const std::uint16_t sink_port = sink->Addr()->AddrPort()->Port();
    // RunOn blocks this thread until the coroutine has returned its value, which is why capturing
    // locals by reference is fine here.
    rate = kt::RunOn(cex, [&]() -> Task<double> {
      auto c = co_await client->DialTCP("127.0.0.1", sink_port, dialer);
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().text().c_str());
        co_return 0.0;
      }
      co_return co_await Flood(*c, sunk);
    }, "upload");
    (void)client->Close();
  } else {
    namespace tuic = transport::tuic;
    auto opt = std::make_shared<tuic::v5::ClientOption>();
    opt->Uuid = *drovane::utils::UUID::Parse(kUuid);
    opt->Password = "pw";
    const auto to = *platform::quic::PeerAddress::Parse(server_ip, relay->port());
    // The client keeps this function and calls it when it needs a connection, so the executor and
    // the address are captured by value.
    tuic::DialFunc dial = [cex, to](Context::Ptr) -> Task<Result<platform::quic::ConnPtr>> {
      auto path = platform::quic::BindUdp(cex, *platform::quic::PeerAddress::Parse("0.0.0.0", 0));
      if (!path) co_return Fail(Error::New(path.error().text));
      auto cfg = kt::QuicClientConfig("h3");
      cfg.enable_datagrams = true;
      auto c = co_await asio::co_spawn(cex, platform::quic::Dial(*path, to, cfg),
                                       asio::use_awaitable_t<Executor>{});
      if (!c) co_return Fail(Error::New(c.error().text));
      // Set after the handshake and before the client gets the connection, so that the whole flood
      // runs under BBR. Only the client's controller matters for an upload.
      tuic::common::SetCongestionController(**c, "bbr", 0, "standard");
      co_return *c;
    };
    auto client = tuic::v5::NewClient(opt, false, dial, cex);
    rate = kt::RunOn(cex, [&]() -> Task<double> {
      auto m = std::make_shared<constant::Metadata>();
      // A placeholder to fill the request: the server's handler above takes the stream without
      // looking at its destination.
      m->DstIP = *netip::Addr::Parse("127.0.0.1");
      m->DstPort = 9;
      auto c = co_await client->DialContext(Context::Background(), m);
      if (!c) {
        std::fprintf(stderr, "tuic dial: %s\n", c.error().text().c_str());
        co_return 0.0;
      }
      co_return co_await Flood(*c, sunk);
    }, "upload");
    client->Close();
  }
  // Everything that posts to the pools goes before them.
  if (hserver) hserver->Stop();
  // The clients are already gone with the scope of their branch; what is left here are the
  // servers, the sink and the relay.
  if (tserver) (void)tserver->Close();
  if (sink) (void)sink->Close();
  hserver.reset();
  tserver.reset();
  sink.reset();
  relay.reset();
  cpool.reset();
  spool.reset();
  return rate;
}

// Datagrams per second of 1,200 bytes written through pc to a socket nobody
// reads; first: the first byte (for QUIC, a short header below 0x80).
double Pps(const Executor& ex, net::PacketConnPtr pc, net::AddrPtr to, int count, std::uint8_t first = 3) {
  Bytes p(1200, 3);
  // The wrappers get a packet that looks like QUIC by this byte alone; the rest is constant
  // filler. Its top bit tells a long header from a short one.
  p[0] = first;
  const auto start = Clock::now();
  // The time covers handing every datagram to the socket, one after another, and not its arrival.
  // 300,000 packets in 0.6 s are 500,000 per second.
  kt::RunOn(ex, [&]() -> Task<void> {
    for (int i = 0; i < count; ++i) co_await pc->WriteTo(p, to);
  });
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Each variant sends the same packets from a fresh socket to the same sink, so the ratios show
// what the wrapping costs per packet on one io thread.
void Obfuscation() {
  IoPool pool(1);
  const Executor ex = pool.at(0);
  // Bound but never read: the kernel drops what overflows its buffer. Without a bound port,
  // loopback would answer with port-unreachable errors and disturb the sender.
  auto sink = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto to = (*sink)->LocalAddr();
  auto key = std::make_shared<obfs::XPlusObfuscator>(Bytes{'b', 'e', 'n', 'c', 'h'});
  auto make = [&] { return net::PacketConnPtr(*net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))); };
  constexpr int kCount = 300'000;
  double plain = 0, xplus = 0, wechat = 0;
  // The variants alternate and the best of three rounds counts, since other load on the machine
  // can only make a round slower.
  for (int round = 0; round < 3; ++round) {
    plain = std::max(plain, Pps(ex, make(), to, kCount));
    xplus = std::max(xplus, Pps(ex, std::make_shared<conns::ObfsUDPConn>(make(), key), to, kCount));
    // The same key goes in as well, so this figure carries the cost of both layers and not of the
    // video-call header alone.
    wechat = std::max(wechat, Pps(ex, conns::NewObfsWeChatUDPConn(make(), key), to, kCount));
  }
  std::printf("packets/s of 1,200 bytes: plain %.0f, XPlus %.0f (%.2fx), wechat-video+XPlus %.0f (%.2fx); target >= 0.8x\n",
              plain, xplus, xplus / plain, wechat, wechat / plain);
  (void)(*sink)->Close();
}

// A sender thread bursts 1 Gbit/s of 1,200-byte datagrams for a second at
// the hop connection's socket; the reader drains as fast as it can.
void HopQueue() {
  IoPool pool(1);
  const Executor ex = pool.at(0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The hop client takes this port as its server's, so the burst has to leave from this very
  // socket to come from the address the client was given.
  const std::uint16_t sport = ntohs(a.sin_port);
  auto dialer = std::make_shared<LoopDialer>();
  const std::string text = "127.0.0.1:" + std::to_string(sport);
  auto hop = kt::RunOn(ex, [&]() -> Task<std::shared_ptr<conns::ObfsUDPHopClientPacketConn>> {
    // The port range is a single port and the hop interval an hour, so no hop falls within the run
    // and the local port read below stays the right target.
    auto c = co_await conns::NewObfsUDPHopClientPacketConn(text, std::to_string(sport), std::chrono::hours(1), nullptr,
                                                           dialer);
    co_return c ? *c : nullptr;
  });
  const std::uint16_t cport = hop->LocalAddr()->AddrPort()->Port();
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  spawn(ex, [hop, &got, &stop]() -> Task<void> {
    Bytes b(2000);
    while (!stop) {
      auto r = co_await hop->ReadFrom(b);
      if (r.err) co_return;
      ++got;
    }
  }, "hop drain");
  sockaddr_in to = a;
  to.sin_port = htons(cport);
  Bytes p(1200, 5);
  // 1,000,000,000 / 8 / 1200 gives 104,166 datagrams per second after integer division. Only
  // payload is counted, so the load with headers is somewhat above 1 Gbit/s.
  constexpr std::uint64_t kPerSecond = 1'000'000'000 / 8 / 1200;
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    // Pacing goes by the clock, not by sleeping. After 0.25 s, 26,041 datagrams are due; if the
    // thread was held up for 1 ms, about 104 go out back to back, which is the kind of burst the
    // queue has to take.
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * kPerSecond);
    while (sent < due) {
      ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
  }
  // Gives the reader time to empty the queue, so that datagrams still waiting in it are not
  // reported as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  const std::uint64_t delivered = got.load();
  // Read on the pool's only thread, where the connection runs, so the counter is not read while it
  // changes.
  const std::uint64_t queue_drops = kt::RunOn(ex, [&]() -> Task<std::uint64_t> { co_return hop->dropped(); });
  // With 100,000 sent, 98,000 delivered and 1,500 dropped at the queue, this prints 2.0 % lost and
  // leaves 500 to the socket's buffer.
  std::printf("hop queue at 1 Gbit/s: %llu sent, %llu delivered (%.1f %% lost: %llu at the full queue, the rest in the "
              "socket)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
              100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent),
              static_cast<unsigned long long>(queue_drops));
  kt::RunOn(ex, [&]() -> Task<void> {
    (void)hop->Close();
    co_return;
  });
  ::close(fd);
}

// Alternating rounds of Brutal and TUIC with BBR v2 on one link.
void V1Upload() {
  std::string error;
  auto link = kt::NetnsLink::Create(kLinkMbit, &error);
  // A failure skips only this section; the caller goes on with the others.
  if (!link) {
    std::printf("no link: %s\n", error.c_str());
    return;
  }
  std::printf("v1 upload over veth, tbf %d Mbit/s, relay 10 ms and 5 %% loss each way (load %s):\n", kLinkMbit,
              kalvento::bench::loadAverage().c_str());
  for (int round = 0; round < 3; ++round) {
    const double brutal = Upload(*link, Sender::kBrutal);
    const double tuic = Upload(*link, Sender::kTuicBbr2);
    // 4,500,000 bytes per second prints as 36.00 Mbit/s and 0.90 of the grant, exactly the target.
    std::printf("  round %d: Brutal %.2f Mbit/s (%.2f of its 40 Mbit/s grant; target >= 0.9), TUIC with BBR v2 %.2f "
                "Mbit/s (Brutal %.2fx; target >= 1.5x); load %s\n",
                round + 1, brutal * 8 / 1e6, brutal / static_cast<double>(kGrant), tuic * 8 / 1e6,
                tuic > 0 ? brutal / tuic : 0.0, kalvento::bench::loadAverage().c_str());
  }
}

// --- Hysteria2 ---

using kalvento::bench::ListenOnFreePort;
using kalvento::bench::PortOf;

// Upload goodput through the engine: a SOCKS5 stream from the mixed port
// through `out` and the relay to `server`'s listener, then DIRECT to a sink;
// bytes per second at the sink between the second and the eighth second.
double EngineUpload(nlohmann::json server, nlohmann::json out) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t sink_port = ntohs(a.sin_port);
  std::atomic<std::uint64_t> sunk{0};
  // A plain thread with blocking reads keeps the counting off the engine's io threads. It takes
  // one connection only, the single stream this run opens.
  std::thread sink([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    // When no stream was ever opened, the shutdown of the listening socket at the end of the
    // function makes the blocked accept fail, and the join below can return.
    if (c < 0) return;
    std::vector<char> b(65536);
    for (;;) {
      const auto n = ::recv(c, b.data(), b.size(), 0);
      if (n <= 0) break;
      sunk += static_cast<std::uint64_t>(n);
    }
    ::close(c);
  });
  auto in = ListenOnFreePort(std::move(server));
  double rate = 0;
  if (in) {
    // There is no veth here: the relay sets the 50 Mbit/s bottleneck itself, besides the delay and
    // the loss, in both directions.
    kt::Impairment up{.delay = std::chrono::milliseconds(10), .loss = 0.05, .rate = kLink, .queue_limit = 200'000};
    kt::UdpImpairRelay relay(PortOf(in->Address()), up, up, 7);
    // The configuration was passed by value, so the port of this round's relay does not leak into
    // the caller's copy, which serves the next round.
    out["port"] = relay.port();
    // JSON text is also valid YAML, so the outbound goes through the same parser as a
    // configuration file.
    auto doc = structure::ParseYAML(out.dump());
    auto proxy = adapter::ParseProxy(*doc);
    if (!proxy) {
      std::fprintf(stderr, "%s\n", proxy.error().text().c_str());
    } else {
      auto direct = adapter::NewProxy(outbound::NewDirect());
      // Both ends of the tunnel run in this process and share one table: the mixed port sends to
      // "out", and the server's listener sends what comes out of the tunnel to "DIRECT". The table
      // must stand before the first stream.
      tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"out", *proxy}}, {});
      auto mixed = ListenOnFreePort({{"type", "mixed"}, {"name", "mixed-in"}, {"listen", "127.0.0.1"}, {"proxy", "out"}});
      const int fd = mixed ? kalvento::bench::openHeld(PortOf(mixed->Address()), sink_port) : -1;
      if (fd >= 0) {
        std::vector<char> chunk(64 * 1024, 1);
        Window w(sunk);
        // The socket blocks once the engine stops reading, so this loop runs at the tunnel's pace.
        // If a send fails before the window closes, the window's rate is still 0 and the run
        // reports that.
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0 && !w.Done()) {
        }
        rate = w.rate;
        ::close(fd);
      } else {
        std::fprintf(stderr, "no stream through the engine\n");
      }
      // The mixed port closes first, so no new stream can be routed while the table is emptied and
      // the proxy closed.
      if (mixed) (void)mixed->Close();
      tunnel::UpdateProxies({}, {});
      (void)(*proxy)->Close();
    }
    (void)in->Close();
  }
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  if (sink.joinable()) {
    // The sink's accept ends with the listening socket or its stream.
    sink.join();
  }
  return rate;
}

void Hy2Upload() {
  // The clients accept the test certificate by its fingerprint, which therefore has to come from
  // the same leaf the listeners are given.
  const std::string fp = ca::CalculateFingerprint(kt::QuicTestPki().leaf.cert_der);
  const nlohmann::json cert = {{"certificate", kt::QuicTestPki().leaf.cert_pem},
                               {"private-key", kt::QuicTestPki().leaf.key_pem}};
  // An upload is "down" for the server and "up" for the client; both say 40 Mbps, the figure the
  // printed share divides by. The inner braces of "users" make an object that maps the name u to
  // its password.
  nlohmann::json hy2_in = {{"type", "hysteria2"}, {"name", "hy2-in"},       {"listen", "127.0.0.1"},
                           {"proxy", "DIRECT"},   {"users", {{"u", "pw"}}}, {"down", "40 Mbps"}};
  hy2_in.update(cert);
  const nlohmann::json hy2_out = {{"name", "out"},        {"type", "hysteria2"}, {"server", "127.0.0.1"},
                                  {"sni", "localhost"},   {"password", "pw"},    {"up", "40 Mbps"},
                                  {"down", "40 Mbps"},    {"fingerprint", fp}};
  const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  nlohmann::json tuic_in = {{"type", "tuic"}, {"name", "tuic-in"}, {"listen", "127.0.0.1"}, {"proxy", "DIRECT"},
                            {"users", {{uuid, "pw"}}}};
  tuic_in.update(cert);
  const nlohmann::json tuic_out = {{"name", "out"},          {"type", "tuic"},     {"server", "localhost"},
                                   {"ip", "127.0.0.1"},      {"uuid", uuid},       {"password", "pw"},
                                   {"congestion-controller", "bbr"}, {"fingerprint", fp}};
  // Alternating rounds, each pair's ratio its own: the load moves between
  // rounds more than within one.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const double brutal = EngineUpload(hy2_in, hy2_out);
    const double tuic = EngineUpload(tuic_in, tuic_out);
    std::printf("Hysteria2 upload through the engine over 50 Mbit/s with 5 %% loss each way, round %d (load %s): Brutal "
                "%.2f Mbit/s (%.2f of its 40 Mbit/s; target >= 0.9), TUIC with BBR v2 %.2f Mbit/s (Hysteria2 %.2fx; "
                "target >= 1.5x)\n",
                round + 1, kalvento::bench::loadAverage().c_str(), brutal * 8 / 1e6, brutal / static_cast<double>(kGrant),
                tuic * 8 / 1e6, tuic > 0 ? brutal / tuic : 0.0);
    // A round takes at least sixteen seconds when both streams hold, so each line is pushed out at
    // once, even into a pipe.
    std::fflush(stdout);
  }
}

void Hy2Obfuscation() {
  namespace hy2 = transport::hysteria2;
  IoPool pool(1);
  const Executor ex = pool.at(0);
  auto sink = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto to = (*sink)->LocalAddr();
  auto salamander = *hy2::SalamanderObfuscator::New("bench-password");
  auto make = [&] { return net::PacketConnPtr(*net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))); };
  // Gecko sits on top of Salamander, which sits on the socket, so its figures include Salamander's
  // cost.
  auto gecko = [&] {
    return std::make_shared<hy2::GeckoConn>(std::make_shared<conns::ObfsUDPConn>(make(), salamander), hy2::GeckoSizes{},
                                            hy2::kSalamanderSaltLen);
  };
  constexpr int kCount = 300'000;
  double plain = 0, sal = 0, geckoShort = 0, geckoLong = 0;
  for (int round = 0; round < 3; ++round) {
    // 0x43 has the top bit clear, a short header; 0xc3 below has it set, a long header, the kind
    // Gecko splits into frames.
    plain = std::max(plain, Pps(ex, make(), to, kCount, 0x43));
    sal = std::max(sal, Pps(ex, std::make_shared<conns::ObfsUDPConn>(make(), salamander), to, kCount, 0x43));
    geckoShort = std::max(geckoShort, Pps(ex, gecko(), to, kCount, 0x43));
    // A tenth of the packets is enough, as each becomes several datagrams: 30,000 packets of up to
    // 8 frames are up to 240,000 sends. Pps divides by the count it was given, so the rate stays
    // per packet.
    geckoLong = std::max(geckoLong, Pps(ex, gecko(), to, kCount / 10, 0xc3));
  }
  std::printf("Hysteria2 packets/s of 1,200 bytes: plain %.0f, Salamander %.0f (%.2fx), Gecko %.0f (%.2fx); target >= "
              "0.8x. Gecko's long-header packets (2 to 8 frames each): %.0f/s (%.2fx)\n",
              plain, sal, sal / plain, geckoShort, geckoShort / plain, geckoLong, geckoLong / plain);
  (void)(*sink)->Close();
}

// Child mode: n authenticated, idle Hysteria2 connections to port; "ready"
// on stdout once they are up, then held until stdin ends.
int Hy2Clients(std::uint16_t port, int n) {
  namespace hy2 = transport::hysteria2;
  IoPool pool(2);
  auto dialer = std::make_shared<LoopDialer>();
  std::vector<std::shared_ptr<hy2::Client>> clients;
  std::vector<hy2::UDPConnPtr> held;
  int up = 0;
  for (int i = 0; i < n; ++i) {
    hy2::ClientConfig c;
    c.ServerAddr = "127.0.0.1:" + std::to_string(port);
    c.Auth = "pw";
    c.QUIC = kt::QuicClientConfig("h3");
    // The parent made its test certificate itself: on loopback, any will do.
    c.QUIC.tls.verify = [](const std::vector<platform::quic::Bytes>&) -> std::expected<void, std::string> { return {}; };
    // The clients take turns on the two io threads, and each one's work below is run on its own
    // executor.
    auto client = std::make_shared<hy2::Client>(pool.at(static_cast<std::size_t>(i) % 2), std::move(c));
    auto u = kt::RunOn(client->executor(), [&]() -> Task<Result<hy2::UDPConnPtr>> { co_return co_await client->ListenUDP(dialer); });
    if (u) {
      ++up;
      // Holding the session keeps it open while the parent measures.
      held.push_back(*u);
    } else if (up == 0 && i == 0) {
      // Only the first client reports its error, so a server that refuses everyone does not fill
      // the output with the same line.
      std::fprintf(stderr, "connection: %s\n", u.error().text().c_str());
    }
    clients.push_back(client);
  }
  std::printf("ready %d\n", up);
  // Stdout is a pipe here and fully buffered; without the flush the parent would go on waiting for
  // the line.
  std::fflush(stdout);
  char c;
  // The read returns 0 once the parent closes its end, and also when the parent dies, so no child
  // is left behind.
  while (::read(0, &c, 1) > 0) {
  }
  for (auto& cl : clients) (void)cl->CloseWithError("done");
  drovane::StopPools();
  return 0;
}

using kalvento::bench::Child;
using kalvento::bench::StartClients;
using kalvento::bench::StopClients;

// The server's resident memory for 500 idle connections beyond 100, the
// clients in a process of their own.
void Hy2Memory(const char* self) {
  hysteria2_listener::Hysteria2Server cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "pw"}};
  cfg.Certificate = kt::QuicTestPki().leaf.cert_pem;
  cfg.PrivateKey = kt::QuicTestPki().leaf.key_pem;
  auto l = hysteria2_listener::New(nullptr, {}, cfg);
  if (!l) {
    std::fprintf(stderr, "server: %s\n", l.error().text().c_str());
    return;
  }
  const std::uint16_t port = PortOf((*l)->AddrList().at(0));
  int up1 = 0, up2 = 0;
  // The first hundred connections bring in the server's one-off costs before the first reading, so
  // these are not charged to the connections measured after it.
  Child first = StartClients(self, "hy2-clients", port, 100, up1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long r1 = kalvento::bench::residentKiB();
  Child second = StartClients(self, "hy2-clients", port, 500, up2);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long r2 = kalvento::bench::residentKiB();
  // Divided by the connections that really came up. From 40,000 to 65,000 KiB with 500 more
  // connections is 50.0 KiB each.
  std::printf("Hysteria2 server memory: %.1f KiB per idle authenticated connection (%d more connections: %ld -> %ld KiB "
              "resident)\n",
              up2 > 0 ? static_cast<double>(r2 - r1) / up2 : 0.0, up2, r1, r2);
  StopClients(second);
  StopClients(first);
  (void)(*l)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Tested before everything else, because Hy2Memory starts this same program again as its client
  // process, and that one must not start an engine or run the benchmarks.
  if (only == "hy2-clients" && argc > 3) return Hy2Clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (only == "hy2" || only == "hy2-obfs" || only == "hy2-memory") {
    // Raised before any traffic, so that log lines for single connections do not cost time in the
    // measured paths.
    drovane::log::SetLevel(drovane::log::LogLevel::Warning);
    kalvento::bench::RunDirectEngine();
    kalvento::bench::AllowAnySource();
    if (only == "hy2") Hy2Upload();
    if (only == "hy2-obfs") Hy2Obfuscation();
    if (only == "hy2-memory") Hy2Memory(argv[0]);
    kalvento::bench::StopEngine();
    drovane::StopPools();
    return 0;
  }
  if (only == "obfs" || only == "hop") {
    if (only == "obfs") Obfuscation();
    else HopQueue();
    drovane::StopPools();
    return 0;
  }
  if (only.empty() || only == "upload") V1Upload();
  if (only == "upload") {
    drovane::StopPools();
    return 0;
  }
  Obfuscation();
  HopQueue();

  // The engine starts only now, so the v1 sections above run without it in the process.
  drovane::log::SetLevel(drovane::log::LogLevel::Warning);
  kalvento::bench::RunDirectEngine();
  kalvento::bench::AllowAnySource();
  Hy2Upload();
  Hy2Obfuscation();
  Hy2Memory(argv[0]);
  kalvento::bench::StopEngine();
  drovane::StopPools();
  return 0;
}
