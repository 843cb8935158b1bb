// Our Hysteria client against the test server of testing/ on loopback:
// TCP relays and UDP sessions (fragmented both ways) over plain UDP, XPlus,
// the video-call disguise and port hopping; rejections, close codes,
// reconnection after a server restart, fast open and Close.

#include "transport/hysteria/core/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/hysteria_server.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "transport/hysteria/congestion/brutal.h"

namespace drovane::transport::hysteria::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kalvento::testing::HysteriaServer;
using kalvento::testing::HysteriaServerOptions;
using kalvento::testing::RunOn;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Hands the client a fresh loopback socket on the executor of the coroutine that asks, and counts
// the requests so that tests can tell whether the client dialled.
class LoopDialer final : public utils::PacketDialer {
 public:
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    const Executor ex = co_await asio::this_coro::executor;
    // Counted before the bind, so an attempt that fails counts too. ClosedClientDialsNothing
    // relies on this.
    ++opened;
    auto c = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(*c);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    // Only parses, with no name lookup, so the host has to be a literal address such as the one
    // Settings() builds.
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
  // Atomic because it is raised on a pool thread and read by the test thread.
  std::atomic<int> opened{0};
};

// Sockets of another executor behind a layer without a descriptor, as a
// chain through another proxy hands them out.
class ForeignPacketConn final : public net::PacketConn {
 public:
  // Everything is passed on to inner, including executor(), so the wrapper reports the executor
  // its socket really lives on.
  explicit ForeignPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr a) override { return inner_->WriteTo(p, a); }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr inner_;
};

class ForeignDialer final : public utils::PacketDialer {
 public:
  explicit ForeignDialer(Executor ex) : ex_(std::move(ex)) {}
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    // The socket is bound to the executor given at construction, not to the caller's as in
    // LoopDialer. That difference is what PacketConnOfAnotherExecutor exercises.
    auto c = net::ListenUdp(ex_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(std::make_shared<ForeignPacketConn>(*c));
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }

 private:
  Executor ex_;
};

struct Mode {
  const char* name;
  std::string obfs;
  bool wechat;
  bool hop;
};
// gtest finds this by argument-dependent lookup and prints the mode's name for a failing case
// instead of raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class HysteriaClientTest : public ::testing::Test {
 protected:
  // Declared first because the initialisers of cex and sex use it; members are destroyed in
  // reverse order, so it also outlives them. The client runs on one executor, the server and the
  // echo services on the other.
  IoPool pool{2};
  Executor cex = pool.at(0), sex = pool.at(1);
  std::shared_ptr<LoopDialer> dialer = std::make_shared<LoopDialer>();
  std::shared_ptr<net::TcpListener> echo_tcp;
  std::shared_ptr<udp::socket> echo_udp;
  std::shared_ptr<HysteriaServer> server;
  // Read when StartServer runs, so a test changes it before that call; later changes need another
  // start.
  HysteriaServerOptions sopt;

  void SetUp() override {
    sopt.auth = "secret";
    auto l = net::ListenTcp(sex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    echo_tcp = *l;
    spawn(sex, [l = echo_tcp]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection gets its own coroutine, so a long echo does not hold up the accept loop.
        spawn(sex_of(*c), [c = *c]() -> Task<void> {
          Bytes b(16384);
          for (;;) {
            auto r = co_await c->Read(b);
            // Bytes are echoed before the error is looked at, because one read may bring both.
            if (r.n) co_await c->Write(std::span(b).first(r.n));
            if (r.err) break;
          }
          (void)c->Close();
        }, "echo conn");
      }
    }, "echo accept");
    echo_udp = std::make_shared<udp::socket>(sex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    spawn(sex, [s = echo_udp]() -> Task<void> {
      // Larger than any UDP payload, so a datagram is never cut short here.
      Bytes b(65536);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->async_receive_from(asio::buffer(b), from, kAwaitTuple);
        // Closing the socket in TearDown completes the pending receive with an error, which ends
        // this loop.
        if (ec) co_return;
        boost::system::error_code sec;
        s->send_to(asio::buffer(b.data(), n), from, 0, sec);
      }
    }, "echo udp");
  }
  static Executor sex_of(const net::ConnPtr& c) { return c->executor(); }

  void TearDown() override {
    // Null when the test never started a server or the start failed.
    if (server) server->Stop();
    (void)echo_tcp->Close();
    // Closed on its own executor because the receive loop uses the socket there and an asio socket
    // must not be used from two threads at once. The captured pointer keeps it alive until then.
    asio::post(sex, [s = echo_udp] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }

  bool StartServer() {
    server = HysteriaServer::Start(sex, sopt);
    return server != nullptr;
  }

  // Needs a running server, since the address is built from its port. Tests adjust the returned
  // copy before they create the client.
  ClientSettings Settings() {
    ClientSettings s;
    s.serverAddr = "127.0.0.1:" + std::to_string(server->port());
    s.protocol = "udp";
    s.sendBPS = s.recvBPS = 12'500'000;
    s.auth = Bytes(sopt.auth.begin(), sopt.auth.end());
    s.congestionFactory = [](std::uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
      return congestion::NewBrutalSender(bps);
    };
    s.quicConfig = kalvento::testing::QuicClientConfig("hysteria");
    // UDP messages travel in QUIC datagrams, an extension that has to be enabled before the
    // handshake.
    s.quicConfig.enable_datagrams = true;
    return s;
  }

  std::uint16_t TcpPort() const { return echo_tcp->Addr()->AddrPort()->Port(); }
  std::string UdpTarget() const { return "127.0.0.1:" + std::to_string(echo_udp->local_endpoint().port()); }

  // One TCP echo of n bytes through the client; the error text or "".
  std::string Echo(const std::shared_ptr<Client>& c, std::size_t n) {
    // RunOn hands back the finished string, so the locals captured by reference outlive the
    // coroutine.
    return RunOn(cex, [&]() -> Task<std::string> {
      auto conn = co_await c->DialTCP("127.0.0.1", TcpPort(), dialer);
      if (!conn) co_return conn.error().text();
      Bytes out(n), in(n);
      // The cast keeps the low byte: i = 9 gives 279, stored as 23. As 31 is odd, the pattern
      // repeats only after 256 bytes, so most lost or shifted data shows up.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31);
      auto w = co_await (*conn)->Write(out);
      if (w.err) co_return "write: " + w.err.text();
      std::size_t got = 0;
      while (got < n) {
        auto r = co_await (*conn)->Read(std::span(in).subspan(got));
        // A read may return fewer bytes than asked for, so the count moves the window on until n
        // have arrived. An error fails the echo even when it comes with the last bytes.
        got += r.n;
        if (r.err) co_return "read: " + r.err.text();
      }
      (void)(*conn)->Close();
      co_return in == out ? "" : "bytes differ";
    });
  }

  // One UDP echo of n bytes; the error text or "".
  std::string UdpEcho(const std::shared_ptr<Client>& c, std::size_t n) {
    return RunOn(cex, [&]() -> Task<std::string> {
      auto u = co_await c->DialUDP(dialer);
      if (!u) co_return u.error().text();
      Bytes out(n);
      // Starts at 1 rather than 0, so a buffer left zero-filled does not compare equal.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
      auto st = co_await (*u)->WriteTo(out, UdpTarget());
      if (!st) co_return "write: " + st.error().text();
      // A single read has to bring the whole payload, even when it was split on the way.
      auto m = co_await (*u)->ReadFrom();
      if (m.err) co_return "read: " + m.err.text();
      (void)(*u)->Close();
      if (m.addr != UdpTarget()) co_return "from " + m.addr;
      // Reading a closed session must end with "closed" rather than wait for a datagram that
      // cannot come.
      auto after = co_await (*u)->ReadFrom();
      if (after.err.text() != "closed") co_return "after close: " + after.err.text();
      co_return m.data == out ? "" : "bytes differ";
    });
  }

  // Polls for a state that other threads bring about: up to 2000 tries 10 ms apart, about 20
  // seconds, returning as soon as f holds.
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class HysteriaModes : public HysteriaClientTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(HysteriaModes, RelaysTcpAndUdpWithFragments) {
  const Mode& m = GetParam();
  sopt.obfs = m.obfs;
  sopt.wechat = m.wechat;
  // Three zeros ask for three ports of the system's choosing; port_at then tells which they are.
  if (m.hop) sopt.ports = {0, 0, 0};
  ASSERT_TRUE(StartServer());
  auto s = Settings();
  if (!m.obfs.empty()) s.obfuscator = std::make_shared<obfs::XPlusObfuscator>(Bytes(m.obfs.begin(), m.obfs.end()));
  if (m.wechat) s.protocol = "wechat-video";
  if (m.hop) {
    // The server's three ports; hops every 100 ms while we talk.
    std::string list;
    // Joins the ports with commas and puts none before the first, as in "4001,4002,4003".
    for (std::size_t i = 0; i < 3; ++i) list += (i ? "," : "") + std::to_string(server->port_at(i));
    s.serverPorts = list;
    s.hopInterval = std::chrono::milliseconds(100);
  }
  auto c = std::make_shared<Client>(cex, s);
  // Far more than the echo's 16384-byte buffer, so at least 19 of its reads are needed.
  EXPECT_EQ(Echo(c, 300000), "");
  EXPECT_EQ(UdpEcho(c, 100), "");
  // Larger than a datagram: fragments both ways, joined whole at each end.
  EXPECT_EQ(UdpEcho(c, 3000), "");
  // The echo would also succeed if the message had gone whole; this proves that the client really
  // split it.
  EXPECT_GE(server->fragmented_in(), 1u);
  if (m.hop) {
    // Ports are drawn at random, so a few hops may all land on one: talk
    // on until two were used (bounded).
    auto ports_used = [&] {
      int n = 0;
      for (std::size_t i = 0; i < 3; ++i) n += server->datagrams_from(i) > 0;
      return n;
    };
    // At least 8 rounds, then up to 100 while fewer than two ports were seen. Eight sleeps of 60
    // ms take 480 ms, which spans four hop intervals, so three opened sockets is a lenient bound.
    for (int i = 0; i < 8 || (ports_used() < 2 && i < 100); ++i) {
      ASSERT_EQ(Echo(c, 20000), "") << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_GE(dialer->opened.load(), 3);
    EXPECT_GE(ports_used(), 2);
  }
  // Hopping changes sockets and ports but must not start a new QUIC connection; all echoes share
  // the first.
  EXPECT_EQ(server->connections(), 1u);
  (void)c->Close();
}

// The mode's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, HysteriaModes,
                         ::testing::Values(Mode{"plain", "", false, false}, Mode{"xplus", "obfs-key", false, false},
                                           Mode{"wechat", "", true, false}, Mode{"wechat_xplus", "k2", true, false},
                                           Mode{"hopping", "", false, true}, Mode{"hopping_xplus", "k3", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HysteriaClientTest, AuthErrorClosesWithCodeTwo) {
  ASSERT_TRUE(StartServer());
  auto s = Settings();
  // Changed only on the client's side; the server still expects sopt.auth.
  s.auth = Bytes{'b', 'a', 'd'};
  auto c = std::make_shared<Client>(cex, s);
  EXPECT_EQ(Echo(c, 10), "auth error: wrong password");
  // The close reaches the server some time after the dial has failed, hence the polling. Comparing
  // the whole list also shows that just one connection was closed.
  EXPECT_TRUE(Eventually([&] { return server->close_codes() == std::vector<std::uint64_t>{2}; }));
}

TEST_F(HysteriaClientTest, ZeroGrantedRateIsAProtocolError) {
  sopt.recv_bps = 0;
  ASSERT_TRUE(StartServer());
  auto c = std::make_shared<Client>(cex, Settings());
  // The password is right here, so the dial fails on the granted rate alone, and the close code is
  // 1 rather than the 2 of a failed login.
  EXPECT_EQ(Echo(c, 10), "server granted a receive rate of 0");
  EXPECT_TRUE(Eventually([&] { return server->close_codes() == std::vector<std::uint64_t>{1}; }));
}

TEST_F(HysteriaClientTest, RejectionsWithAndWithoutFastOpen) {
  ASSERT_TRUE(StartServer());
  // A port nobody listens on: the server's connect fails.
  auto closed = net::ListenTcp(sex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(closed);
  const std::uint16_t dead = (*closed)->Addr()->AddrPort()->Port();
  (void)(*closed)->Close();
  // Without fast open DialTCP itself waits for the server's answer and fails. With it the dial
  // succeeds at once and the rejection surfaces in the first read.
  for (bool fast : {false, true}) {
    auto s = Settings();
    s.fastOpen = fast;
    auto c = std::make_shared<Client>(cex, s);
    auto got = RunOn(cex, [&]() -> Task<std::string> {
      auto conn = co_await c->DialTCP("127.0.0.1", dead, dialer);
      if (!conn) co_return "dial: " + conn.error().text();
      Bytes b(10);
      auto r = co_await (*conn)->Read(b);
      co_return "read: " + r.err.text();
    });
    // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise. Whatever
    // detail follows the prefix is left open.
    EXPECT_EQ(got.rfind(fast ? "read: connection rejected: connect failed" : "dial: connection rejected: connect failed", 0), 0u)
        << got;
    // Fast open with an accepted answer reads the data after it.
    if (fast) {
      EXPECT_EQ(Echo(c, 5000), "");
    }
    (void)c->Close();
  }
}

TEST_F(HysteriaClientTest, StreamLimitFailsAtOnceAndKeepsTheConnection) {
  sopt.max_streams = 3;  // the control stream and two more
  ASSERT_TRUE(StartServer());
  auto c = std::make_shared<Client>(cex, Settings());
  auto got = RunOn(cex, [&]() -> Task<std::string> {
    std::vector<net::ConnPtr> held;
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await c->DialTCP("127.0.0.1", TcpPort(), dialer);
      if (!conn) co_return "dial " + std::to_string(i) + ": " + conn.error().text();
      // Keeps both streams open; letting one go could free a slot for the third dial.
      held.push_back(*conn);
    }
    // Kept to compare afterwards: a dial refused for lack of streams must leave this same session
    // in use and open.
    auto session = c->session();
    auto third = co_await c->DialTCP("127.0.0.1", TcpPort(), dialer);
    if (third) co_return "a third stream opened";
    if (c->session() != session || session->IsClosed()) co_return "the connection was replaced";
    for (auto& h : held) (void)h->Close();
    co_return "";
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(HysteriaClientTest, ReconnectsAfterAServerRestart) {
  // The port is held across the restart: a free port may be handed to
  // anyone binding one meanwhile (once in about a thousand runs at -j48).
  sopt.reuse_address = true;
  ASSERT_TRUE(StartServer());
  auto c = std::make_shared<Client>(cex, Settings());
  EXPECT_EQ(Echo(c, 1000), "");
  const std::uint16_t port = server->port();
  // Owns the descriptor. The destructor covers an early return from a failed ASSERT, and Drop may
  // run twice because it resets fd.
  struct Held {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    void Drop() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~Held() { Drop(); }
  } hold;
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  // Has to be set before bind, and both sockets need it to share the port, which is why the server
  // is started with reuse_address.
  ASSERT_EQ(::setsockopt(hold.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  // Bound while the first server still runs, so there is no moment at which the port is free.
  ASSERT_EQ(::bind(hold.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  server->Stop();
  ASSERT_TRUE(Eventually([&] {
    // The session is looked at on the client's own executor. Waiting until it is closed makes the
    // next echo depend on a new connection.
    return RunOn(cex, [&]() -> Task<bool> { co_return c->session() && c->session()->IsClosed(); });
  }));
  // The client keeps its settings, so the new server has to come back on the same port.
  sopt.ports = {port};
  ASSERT_TRUE(StartServer());
  // Released before the echo, since datagrams for a shared port could land on this socket, which
  // nobody reads.
  hold.Drop();
  EXPECT_EQ(Echo(c, 1000), "");
  // The server object is new, so its count covers the reconnection alone.
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(HysteriaClientTest, ClosedClientDialsNothing) {
  ASSERT_TRUE(StartServer());
  auto c = std::make_shared<Client>(cex, Settings());
  EXPECT_EQ(Echo(c, 100), "");
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Echo(c, 100), "closed");
  // Taken after the refused TCP dial, so the comparison below covers the UDP dial only.
  const int before = dialer->opened.load();
  EXPECT_EQ(UdpEcho(c, 10), "closed");
  EXPECT_EQ(dialer->opened.load(), before);
  EXPECT_TRUE(Eventually([&] { return server->close_codes() == std::vector<std::uint64_t>{0}; }));
}

TEST_F(HysteriaClientTest, PacketConnOfAnotherExecutor) {
  ASSERT_TRUE(StartServer());
  auto c = std::make_shared<Client>(cex, Settings());
  // The fixture's dialer is not used here; sockets come from foreign, on the server's executor,
  // while the client runs on cex.
  dialer.reset();
  auto foreign = std::make_shared<ForeignDialer>(sex);
  EXPECT_EQ(RunOn(cex, [&]() -> Task<std::string> {
    auto conn = co_await c->DialTCP("127.0.0.1", TcpPort(), foreign);
    if (!conn) co_return conn.error().text();
    Bytes out(100000, 9), in(out.size());
    co_await (*conn)->Write(out);
    std::size_t n = 0;
    while (n < in.size()) {
      auto r = co_await (*conn)->Read(std::span(in).subspan(n));
      n += r.n;
      if (r.err) co_return r.err.text();
    }
    (void)(*conn)->Close();
    co_return in == out ? "" : "bytes differ";
  }), "");
  (void)c->Close();
}

TEST_F(HysteriaClientTest, ProtocolChoice) {
  ASSERT_TRUE(StartServer());
  // Neither protocol stops the construction of a client; the refusal arrives as the error of the
  // first dial, and its full text is compared.
  for (auto [proto, want] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                             std::pair{"tcp", "unsupported protocol: tcp"}}) {
    auto s = Settings();
    s.protocol = proto;
    auto c = std::make_shared<Client>(cex, s);
    EXPECT_EQ(Echo(c, 10), want);
  }
  // The video-call disguise ignores the port list: one server address.
  sopt.wechat = true;
  // The changed option takes effect only in a new server. Settings() is called again afterwards
  // because the port may differ.
  server->Stop();
  ASSERT_TRUE(StartServer());
  auto s = Settings();
  s.protocol = "wechat-video";
  // The test server is not told to listen on these ports, so the echo shows that serverAddr was
  // used.
  s.serverPorts = "1-3";
  auto c = std::make_shared<Client>(cex, s);
  EXPECT_EQ(Echo(c, 100), "");
}

}  // namespace
}  // namespace drovane::transport::hysteria::core
