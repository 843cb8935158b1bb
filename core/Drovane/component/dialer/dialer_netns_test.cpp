// The dialer's sockets on real interfaces, inside network namespaces of the
// test's own making (root and `ip netns` needed; skipped otherwise).
//
//   client namespace            server namespace
//   a1 10.201.1.1/24  <-veth->  b1 10.201.1.2/24
//   a2 10.201.2.1/24  <-veth->  b2 10.201.2.2/24
//                               lo 10.201.9.9/32 (TCP and UDP echo)
//
// The client reaches 10.201.9.9 by a1 (metric 10) or by a2 (metric 20); a
// socket bound to a2 must leave by a2, which its packet counters show. IPv6
// is off in both namespaces, so no other packet crosses the links.

#include <arpa/inet.h>
#include <linux/mptcp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "component/dialer/testutil.h"
#include "component/iface/iface.h"
#include "testing/ns_loop.h"
#include "testing/peer.h"

namespace drovane::dialer {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::NetNs;
using kalvento::testing::NsLoop;
using kalvento::testing::RunResult;
using testing::RunOn;
namespace asio = boost::asio;

constexpr const char* kServer = "10.201.9.9";
constexpr std::uint16_t kTcpPort = 7000, kUdpPort = 7001, kMptcpPort = 7002;

// The span borrows the string's storage. A temporary, as in bytes("dgram"), works because it lives
// to the end of the whole co_await expression and so past the write; a span kept in a variable
// would outlive it and dangle.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Blocking echo servers on a thread inside the server namespace: TCP (with
// TCP Fast Open accepted), UDP, and multipath TCP.
class EchoServer {
 public:
  // The constructor blocks on the future until the thread has its sockets or has given up, so once
  // it returns error() and haveMptcp() are final and a client may dial at once.
  explicit EchoServer(const NetNs& ns) {
    std::promise<std::string> ready;
    auto f = ready.get_future();
    thread_ = std::thread([&] {
      // A network namespace belongs to a thread on Linux, so the sockets have to be opened on this
      // very thread and after Enter(); the test's own thread stays where it was.
      if (!ns.Enter()) {
        ready.set_value("cannot enter the namespace");
        return;
      }
      tcp_ = listenOn(SOCK_STREAM, IPPROTO_TCP, kTcpPort);
      udp_ = listenOn(SOCK_DGRAM, IPPROTO_UDP, kUdpPort);
      mptcp_ = listenOn(SOCK_STREAM, IPPROTO_MPTCP, kMptcpPort);
      // A missing multipath socket is no error here: a kernel without the protocol leaves mptcp_
      // at -1, the other two echoes still run, and the multipath test skips itself.
      if (tcp_ < 0 || udp_ < 0) {
        ready.set_value(fmt::format("echo server: {}", std::strerror(errno)));
        return;
      }
      ready.set_value("");
      serve();
    });
    error_ = f.get();
  }
  // The order matters: the flag ends serve(), the join waits for it, and only then are the
  // descriptors closed, so the thread never polls a closed or reused one. After a failed start the
  // thread has returned already but still has to be joined.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (int fd : {tcp_, udp_, mptcp_})
      if (fd >= 0) ::close(fd);
  }
  const std::string& error() const { return error_; }
  bool haveMptcp() const { return mptcp_ >= 0; }

 private:
  // Gives the bound descriptor, or -1 with nothing left open. The bind needs kServer to be
  // configured in the namespace already, so the fixture adds the address to lo before it makes the
  // server. Being bound to that address also fixes the source of the UDP replies, whichever link
  // they leave by.
  static int listenOn(int type, int proto, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, proto);
    if (fd < 0) return -1;
    const int one = 1, qlen = 16;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Fast Open has to be enabled on the listener as well as by sysctl; qlen limits the Fast Open
    // requests whose handshake is still unfinished.
    if (type == SOCK_STREAM && proto == IPPROTO_TCP) ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, kServer, &at.sin_addr);
    // A datagram socket is ready after bind; only the stream types go on to listen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One thread serves one connection at a time: a single read, a single echo, then close. The
  // close is part of the contract, since EchoOverTcp reads on until it sees the end of the stream.
  void serve() {
    while (!stop_) {
      pollfd fds[3] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}, {mptcp_, POLLIN, 0}};
      // The multipath entry stands last so that a count of 2 leaves it out. The 50 ms timeout
      // bounds how long an idle loop takes to notice stop_.
      if (::poll(fds, mptcp_ >= 0 ? 3 : 2, 50) <= 0) continue;
      // Entries 0 and 2 are the stream listeners; entry 1 is the UDP socket, handled after this
      // loop.
      for (int i : {0, 2}) {
        if (i == 2 && mptcp_ < 0) continue;
        if (!(fds[i].revents & POLLIN)) continue;
        const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A client that connects and sends nothing would otherwise hold the only thread, and with
        // it the destructor's join, for as long as it likes.
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
      if (fds[1].revents & POLLIN) {
        char buf[256];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) (void)::sendto(udp_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  // Although declared first, the thread is started in the constructor's body, when stop_, the
  // descriptors and error_ already have their initial values.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int tcp_ = -1, udp_ = -1, mptcp_ = -1;
  std::string error_;
};

class DialerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    // The counter tells the tests of one process apart and the pid tells processes apart, so
    // namespaces of parallel runs do not collide.
    static std::atomic<int> counter{0};
    const int n = counter++;
    std::string err;
    client = NetNs::Create(fmt::format("kv-dial-c-{}-{}", ::getpid(), n), &err);
    ASSERT_TRUE(client) << err;
    server = NetNs::Create(fmt::format("kv-dial-s-{}-{}", ::getpid(), n), &err);
    ASSERT_TRUE(server) << err;
    for (const auto* ns : {client.get(), server.get()}) {
      // "all" covers the interfaces that exist and "default" those created later, so both are set
      // before the veth pairs are added.
      Sysctl(*ns, "net.ipv6.conf.all.disable_ipv6=1");
      Sysctl(*ns, "net.ipv6.conf.default.disable_ipv6=1");
    }
    // The sysctl is a bit mask: 1 enables the client side and 2 the server side, so 3 on the
    // server gives both and 1 on the client just the dialling half.
    Sysctl(*server, "net.ipv4.tcp_fastopen=3");
    Sysctl(*client, "net.ipv4.tcp_fastopen=1");
    for (const auto& [a, b] : {std::pair{"a1", "b1"}, std::pair{"a2", "b2"}}) {
      // The peer end is created straight inside the server namespace, so it needs no separate
      // move.
      Ip(*client, {"link", "add", a, "type", "veth", "peer", "name", b, "netns", server->name()});
    }
    Ip(*client, {"addr", "add", "10.201.1.1/24", "dev", "a1"});
    Ip(*client, {"addr", "add", "10.201.2.1/24", "dev", "a2"});
    Ip(*server, {"addr", "add", "10.201.1.2/24", "dev", "b1"});
    Ip(*server, {"addr", "add", "10.201.2.2/24", "dev", "b2"});
    Ip(*server, {"addr", "add", "10.201.9.9/32", "dev", "lo"});
    // The links go up before the routes are added, because the kernel refuses a route through a
    // gateway that it cannot reach over a running interface.
    for (const auto* dev : {"lo", "a1", "a2"}) Ip(*client, {"link", "set", dev, "up"});
    for (const auto* dev : {"lo", "b1", "b2"}) Ip(*server, {"link", "set", dev, "up"});
    Ip(*client, {"route", "add", "10.201.9.9/32", "via", "10.201.1.2", "dev", "a1", "metric", "10"});
    Ip(*client, {"route", "add", "10.201.9.9/32", "via", "10.201.2.2", "dev", "a2", "metric", "20"});
    // A failed ASSERT inside Ip or Sysctl returns from that helper only, so SetUp has to look for
    // the failure itself before it builds on a half-made network.
    if (HasFatalFailure()) return;
    echo = std::make_unique<EchoServer>(*server);
    ASSERT_EQ(echo->error(), "");
    loop = std::make_unique<NsLoop>(*client);
    ASSERT_TRUE(loop->ok());
    ex = loop->ex();
    // The dialer's settings and the interface cache belong to the process, while the interfaces
    // are new for each test; nothing learned in an earlier namespace may be used here.
    testing::ResetGlobals();
    iface::FlushCache();
    // Fixed neighbours on both ends, so that the counted exchanges are only
    // the dial's own packets: a learned entry is probed again some seconds
    // after its use, and the probe (or the client's answer to the server's)
    // would land in a later exchange's count.
    for (const auto& [c, s] : {std::pair{"a1", "b1"}, std::pair{"a2", "b2"}}) {
      const std::string cmac = Mac(*client, c), smac = Mac(*server, s);
      if (HasFatalFailure()) return;
      const std::string net = c[1] == '1' ? "10.201.1." : "10.201.2.";
      Ip(*client, {"neigh", "replace", net + "2", "lladdr", smac, "dev", c, "nud", "permanent"});
      Ip(*server, {"neigh", "replace", net + "1", "lladdr", cmac, "dev", s, "nud", "permanent"});
    }
  }
  // GoogleTest runs this after a skipped or failed SetUp too, when loop and echo may still be
  // null; reset() accepts that.
  void TearDown() override {
    testing::ResetGlobals();
    iface::FlushCache();
    loop.reset();
    echo.reset();
  }

  void Ip(const NetNs& ns, const std::vector<std::string>& args) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r.ok()) << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.output;
  }
  void Sysctl(const NetNs& ns, const std::string& kv) {
    auto r = kalvento::testing::Run(ns.Exec({"sysctl", "-qw", kv}));
    ASSERT_TRUE(r.ok()) << kv << ": " << r.output;
  }

  // The trailing newline is cut off because the text is passed on as one argument to ip.
  std::string Mac(const NetNs& ns, const std::string& dev) {
    auto r = kalvento::testing::Run(ns.Exec({"cat", "/sys/class/net/" + dev + "/address"}));
    EXPECT_TRUE(r.ok()) << dev << ": " << r.output;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    return r.output;
  }

  // Packets sent so far by a client interface.
  long TxPackets(const std::string& dev) {
    auto r = kalvento::testing::Run(client->Exec({"cat", "/sys/class/net/" + dev + "/statistics/tx_packets"}));
    EXPECT_TRUE(r.ok()) << r.output;
    // The -1 comes with a failed expectation, so a false difference computed from it cannot pass
    // unnoticed.
    return r.ok() ? std::stol(r.output) : -1;
  }

  // A TcpExt counter of a namespace (/proc/net/netstat).
  long TcpExt(const NetNs& ns, const std::string& name) {
    // The file holds pairs of lines, names first and values second, both starting with the same
    // prefix. Reading both in step matches them by position: with "TcpExt: A B" over "TcpExt: 3
    // 5", asking for B gives 5. An absent name gives -1.
    auto r = kalvento::testing::Run(ns.Exec({"cat", "/proc/net/netstat"}));
    std::istringstream in(r.output);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      if (!names.starts_with("TcpExt:")) continue;
      std::istringstream n(names), v(values);
      std::string key, val;
      while (n >> key && v >> val)
        if (key == name) return std::stol(val);
    }
    return -1;
  }

  int IndexOf(const std::string& dev) {
    // if_nametoindex answers for the namespace of the calling thread, so the lookup runs on the
    // client's loop. An unknown name gives 0.
    return RunOn(ex, [&]() -> Task<int> { co_return static_cast<int>(::if_nametoindex(dev.c_str())); });
  }

  // Dials the TCP echo and checks the answer; the socket's bound interface
  // index, or -1 when the dial failed. It reads on to the server's close
  // before closing, so that its last packet (the FIN) leaves within Close()
  // and no closing ACK of this flow falls into a later count.
  int EchoOverTcp(std::vector<Option> options, std::uint16_t port = kTcpPort, std::string message = "ping") {
    return RunOn(ex, [&]() -> Task<int> {
      auto c = co_await DialContext(Context::Background(), "tcp", netip::JoinHostPort(kServer, port), options);
      EXPECT_TRUE(c) << c.error().text();
      // The ASSERT macros contain a plain return, which a coroutine may not have, hence an EXPECT
      // followed by co_return.
      if (!c) co_return -1;
      auto w = co_await (*c)->Write(bytes(message));
      EXPECT_FALSE(w.err) << w.err.text();
      std::uint8_t buf[64];
      auto r = co_await (*c)->Read(buf);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), message);
      (void)(*c)->SetReadDeadline(net::Clock::now() + 10s);
      while (!r.err) r = co_await (*c)->Read(buf);
      // The server closes after its one echo, so the stream has to end cleanly; running into the
      // ten-second deadline would give another error and fail here.
      EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
      // If the connection wraps another one, the option is read from the inner one's descriptor.
      // This must come before Close(), while the descriptor is still valid.
      auto raw = (*c)->Upstream() ? (*c)->Upstream() : *c;
      const int bound = testing::SockInt(raw->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX);
      (void)(*c)->Close();
      co_return bound;
    });
  }

  struct Delta {
    long a1, a2;
  };
  // The kernel's counters only grow, so the difference of two readings is the traffic of f. All
  // packets of f must have left when it returns, or they count for the next call.
  template <typename F>
  Delta Counted(F&& f) {
    const long a1 = TxPackets("a1"), a2 = TxPackets("a2");
    f();
    return {TxPackets("a1") - a1, TxPackets("a2") - a2};
  }

  // Members are destroyed in reverse order, so the namespaces outlive the server thread and the
  // loop that run in them.
  std::unique_ptr<NetNs> client, server;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<NsLoop> loop;
  Executor ex;
};

TEST_F(DialerNetnsTest, BoundTrafficLeavesByItsInterface) {
  const int a1 = IndexOf("a1"), a2 = IndexOf("a2");
  ASSERT_GT(a2, 0);
  int bound = -1;
  auto d = Counted([&] { bound = EchoOverTcp({WithInterface("a2")}); });
  EXPECT_EQ(bound, a2);
  // The SYN, the ACK that completes the handshake and the request make three. The exact number
  // depends on how ACKs are merged with other segments, so only the lower bound is checked, while
  // the other link has to show exactly 0.
  EXPECT_GE(d.a2, 3);
  EXPECT_EQ(d.a1, 0);

  // With nothing set the socket stays unbound, index 0, and the route with metric 10 wins over the
  // one with 20, which is a1.
  d = Counted([&] { bound = EchoOverTcp({}); });
  EXPECT_EQ(bound, 0);
  EXPECT_GE(d.a1, 3);
  EXPECT_EQ(d.a2, 0);

  // The process-wide interface, and the option over it.
  SetGlobalInterface("a2");
  d = Counted([&] { bound = EchoOverTcp({}); });
  EXPECT_EQ(bound, a2);
  EXPECT_EQ(d.a1, 0);
  // The process-wide a2 is still set here, so leaving by a1 shows that the option wins.
  d = Counted([&] { bound = EchoOverTcp({WithInterface("a1")}); });
  EXPECT_EQ(bound, a1);
  EXPECT_EQ(d.a2, 0);
}

TEST_F(DialerNetnsTest, TheFindersInterfaceIsUsedWhenNoneIsSet) {
  struct Finder : InterfaceFinder {
    // Atomic because the finder is called during the dial on the loop's thread and read from the
    // test's thread.
    std::atomic<int> asked{0};
    std::string FindInterfaceName(const netip::Addr& ip) override {
      asked++;
      return ip == netip::Addr::MustParse(kServer) ? "a2" : "";
    }
  };
  auto f = std::make_shared<Finder>();
  ASSERT_TRUE(CompareAndSwapGlobalInterfaceFinder(nullptr, f));
  int bound = -1;
  auto d = Counted([&] { bound = EchoOverTcp({}); });
  EXPECT_EQ(bound, IndexOf("a2"));
  EXPECT_EQ(d.a1, 0);
  EXPECT_GE(f->asked.load(), 1);
}

TEST_F(DialerNetnsTest, LoopbackStaysUnbound) {
  auto got = RunOn(ex, [&]() -> Task<int> {
    // The listener is opened inside the coroutine so that it lies in the client namespace. It
    // never accepts: the kernel completes the handshake from the backlog, which is enough for the
    // dial.
    auto l = net::ListenTcp(co_await asio::this_coro::executor,
                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l);
    if (!l) co_return -1;
    const auto addr = netip::JoinHostPort("127.0.0.1", (*l)->Addr()->AddrPort()->Port());
    const std::vector<Option> opts{WithInterface("a2")};
    auto c = co_await DialContext(Context::Background(), "tcp", addr, opts);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) co_return -1;
    const int bound = testing::SockInt((*c)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX);
    (void)(*c)->Close();
    (void)(*l)->Close();
    co_return bound;
  });
  // The option names a2, which exists, yet the socket must have index 0, as a socket tied to a2 is
  // the wrong one for a loopback peer.
  EXPECT_EQ(got, 0);
}

TEST_F(DialerNetnsTest, PacketSocketsBindTheSameWay) {
  const int a2 = IndexOf("a2");
  const netip::AddrPort remote(netip::Addr::MustParse(kServer), kUdpPort);
  // Sends one datagram to the echo, waits for the answer and returns the bound interface index, or
  // -1 if no socket could be opened.
  auto echoUdp = [&](std::string local, std::vector<Option> options) {
    return RunOn(ex, [&]() -> Task<int> {
      auto pc = co_await ListenPacket(Context::Background(), "udp", local, remote, options);
      EXPECT_TRUE(pc) << pc.error().text();
      if (!pc) co_return -1;
      net::AddrPtr to = std::make_shared<netip::UDPAddr>(remote);
      auto w = co_await (*pc)->WriteTo(bytes("dgram"), to);
      EXPECT_FALSE(w.err) << w.err.text();
      (void)(*pc)->SetReadDeadline(net::Clock::now() + 5s);
      std::uint8_t buf[64];
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "dgram") << r.err.text();
      const int bound = testing::SockInt((*pc)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX);
      (void)(*pc)->Close();
      co_return bound;
    });
  };
  int bound = -1;
  auto d = Counted([&] { bound = echoUdp(":0", {WithInterface("a2")}); });
  EXPECT_EQ(bound, a2);
  EXPECT_GE(d.a2, 1);
  EXPECT_EQ(d.a1, 0);
  // An explicit unspecified local address stays on every interface.
  d = Counted([&] { bound = echoUdp("0.0.0.0:0", {WithInterface("a2")}); });
  // Unbound again, so the metric decides and the datagram leaves by a1 although the option names
  // a2.
  EXPECT_EQ(bound, 0);
  EXPECT_GE(d.a1, 1);
  EXPECT_EQ(d.a2, 0);
}

TEST_F(DialerNetnsTest, RoutingMarkSteersTheRoute) {
  // The new rule is consulted ahead of the main table, so marked packets find the a2 route in
  // table 100, while unmarked ones still take a1.
  Ip(*client, {"rule", "add", "fwmark", "0x42", "table", "100"});
  Ip(*client, {"route", "add", "10.201.9.9/32", "via", "10.201.2.2", "dev", "a2", "table", "100"});
  // The expected index 0 shows that the mark alone moved the traffic and no interface was bound.
  auto d = Counted([&] { EXPECT_EQ(EchoOverTcp({WithRoutingMark(0x42)}), 0); });
  EXPECT_GE(d.a2, 3);
  EXPECT_EQ(d.a1, 0);
  SetGlobalRoutingMark(0x42);
  d = Counted([&] { EchoOverTcp({}); });
  EXPECT_EQ(d.a1, 0);
  EXPECT_GE(d.a2, 3);
}

TEST_F(DialerNetnsTest, FastOpenCarriesTheFirstBytesInTheSyn) {
  // The counters are cumulative for the namespace, so only their growth over the three dials is
  // compared.
  const long active = TcpExt(*client, "TCPFastOpenActive");
  const long passive = TcpExt(*server, "TCPFastOpenPassive");
  ASSERT_GE(active, 0);
  // The first connection asks for a cookie, the later ones use it.
  for (int i = 0; i < 3; i++) EchoOverTcp({WithTFO(true)}, kTcpPort, fmt::format("tfo-{}", i));
  // Three dials less the one that fetches the cookie leave two that can carry data in the SYN.
  EXPECT_GE(TcpExt(*client, "TCPFastOpenActive") - active, 2);
  EXPECT_GE(TcpExt(*server, "TCPFastOpenPassive") - passive, 2);
}

TEST_F(DialerNetnsTest, MultipathTCPIsNegotiated) {
  // bare skip: a kernel without multipath TCP, not a missing program
  if (!echo->haveMptcp()) GTEST_SKIP() << "no multipath TCP in this kernel";
  auto flags = RunOn(ex, [&]() -> Task<long> {
    const std::vector<Option> opts{WithMPTCP(true)};
    auto c = co_await DialContext(Context::Background(), "tcp", netip::JoinHostPort(kServer, kMptcpPort), opts);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) co_return -1;
    auto w = co_await (*c)->Write(bytes("mp"));
    std::uint8_t buf[8];
    auto r = co_await (*c)->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "mp") << w.err.text();
    const int fd = (*c)->NativeHandle();
    // This only shows which kind of socket was opened; it would say the same after a fallback to
    // plain TCP on the wire, so the flags are checked as well.
    EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
    mptcp_info info{};
    socklen_t len = sizeof info;
    // Stays -1 if the kernel refuses the query, which the ASSERT_GE below reports instead of
    // testing bits of a negative number.
    long out = -1;
    if (::getsockopt(fd, SOL_MPTCP, MPTCP_INFO, &info, &len) == 0) out = info.mptcpi_flags;
    (void)(*c)->Close();
    co_return out;
  });
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & MPTCP_INFO_FLAG_REMOTE_KEY_RECEIVED) << flags;
  EXPECT_FALSE(flags & MPTCP_INFO_FLAG_FALLBACK) << flags;
}

}  // namespace
}  // namespace drovane::dialer
