// UDP echo through the enhanced socket form against socat across a veth
// pair between two network namespaces of the test's own, with IPv6
// link-local addresses only: the sender's zone must come back.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/net/packet/packet.h"
#include "common/net/packet/testutil.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"
#include "testing/peer.h"

namespace drovane::net::packet {
namespace {

using testing::Bytes;
using testing::RunOn;
namespace asio = boost::asio;
namespace peer = kalvento::testing;

constexpr std::uint16_t kEchoPort = 5353;

// An io thread that lives inside a network namespace, so that its sockets
// and its interface-name lookups are those of the namespace.
class NsIoThread {
 public:
  explicit NsIoThread(const peer::NetNs& ns) : guard_(io_.get_executor()) {
    std::promise<bool> entered;
    auto fut = entered.get_future();
    thread_ = std::thread([this, &ns, &entered] {
      entered.set_value(ns.Enter());
      io_.run();
    });
    entered_ = fut.get();
  }
  ~NsIoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  bool entered() const { return entered_; }
  Executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool entered_ = false;
};

// Sends one zero-length datagram from [from%ifname]:any to [to%ifname]:port
// inside ns, from a thread of its own; returns the sender's port, 0 on failure.
std::uint16_t SendEmpty(const peer::NetNs& ns, const std::string& ifname, const char* from, const char* to,
                        std::uint16_t port) {
  std::uint16_t sent_from = 0;
  std::thread([&] {
    if (!ns.Enter()) return;
    const unsigned idx = ::if_nametoindex(ifname.c_str());
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in6 src{};
    src.sin6_family = AF_INET6;
    src.sin6_scope_id = idx;
    ::inet_pton(AF_INET6, from, &src.sin6_addr);
    sockaddr_in6 dst = src;
    ::inet_pton(AF_INET6, to, &dst.sin6_addr);
    dst.sin6_port = htons(port);
    socklen_t len = sizeof src;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&src), &len) == 0 &&
        ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      sent_from = ntohs(src.sin6_port);
    }
    ::close(fd);
  }).join();
  return sent_from;
}

TEST(NetnsEchoTest, LinkLocalSenderZoneIsReported) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("socat");

  // Names unique to this process; each end of the veth pair is named after
  // its namespace.
  const std::string a_name = fmt::format("kvt{}a", ::getpid());
  const std::string b_name = fmt::format("kvt{}b", ::getpid());
  std::string error;
  auto a = peer::NetNs::Create(a_name, &error);
  ASSERT_NE(a, nullptr) << error;
  auto b = peer::NetNs::Create(b_name, &error);
  ASSERT_NE(b, nullptr) << error;

  auto r = peer::Run({"ip", "link", "add", a_name, "netns", a_name, "type", "veth", "peer", "name", b_name, "netns",
                      b_name});
  ASSERT_TRUE(r.ok()) << r.output;
  for (auto* ns : {a.get(), b.get()}) {
    const auto& dev = ns->name();
    const char* ip = ns == a.get() ? "fe80::1/64" : "fe80::2/64";
    // No automatic link-local address: replies must come from ours.
    for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", dev, "addrgenmode", "none"},
                                                                  {"link", "set", dev, "up"},
                                                                  {"addr", "add", ip, "dev", dev, "nodad"}}) {
      auto rr = ns->Ip(args);
      ASSERT_TRUE(rr.ok()) << rr.output;
    }
  }

  auto echo = peer::Peer::Start(
      b->Exec({"socat", "-b", "65536", "-T", "10", fmt::format("UDP6-RECVFROM:{},fork", kEchoPort), "PIPE"}), &error);
  ASSERT_NE(echo, nullptr) << error;
  ASSERT_TRUE(peer::WaitPort(echo->pid(), peer::Proto::UDP, kEchoPort)) << echo->Output();

  NsIoThread io(*a);
  ASSERT_TRUE(io.entered());
  Executor ex = io.executor();

  std::shared_ptr<UdpConn> sock;
  EnhancePacketConnPtr conn;
  const auto echo_addr =
      std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("fe80::2").WithZone(a_name), kEchoPort);

  // Inside A: bind to our link-local address, echo once.
  auto first = RunOn(ex, [&]() -> Task<std::string> {
    auto at = netip::ToUdpEndpoint(netip::AddrPort(netip::Addr::MustParse("fe80::1").WithZone(a_name), 0));
    auto s = ListenUdp(ex, at);
    if (!s) co_return "listen: " + s.error().text();
    sock = *s;
    conn = NewEnhancePacketConn(sock);
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + std::chrono::seconds(10)));

    auto w = co_await conn->WriteTo(Bytes("ping"), echo_addr);
    EXPECT_FALSE(w.err) << w.err.text();
    auto got = co_await conn->WaitReadFrom();
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.data.String(), "ping");
    if (!got.addr) co_return "no address";
    const auto ap = *got.addr->AddrPort();
    // The zone names the interface in this namespace and leads back to it.
    EXPECT_EQ(netip::ScopeIdFromZone(ap.Addr().Zone()), ::if_nametoindex(a_name.c_str()));
    co_return got.addr->String();
  });
  EXPECT_EQ(first, fmt::format("[fe80::2%{}]:{}", a_name, kEchoPort));
  ASSERT_NE(sock, nullptr);
  const auto our_port = static_cast<const netip::IPNetAddr&>(*sock->LocalAddr()).Port();

  // A zero-length datagram from a link-local sender in B.
  const auto sender_port = SendEmpty(*b, b_name, "fe80::2", "fe80::1", our_port);
  ASSERT_NE(sender_port, 0);
  auto empty = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await conn->WaitReadFrom(); });
  EXPECT_FALSE(empty.err) << empty.err.text();
  EXPECT_EQ(empty.data.Cap(), 0u);
  ASSERT_NE(empty.addr, nullptr);
  EXPECT_EQ(empty.addr->String(), fmt::format("[fe80::2%{}]:{}", a_name, sender_port));

  // And the connection reads on.
  auto again = RunOn(ex, [&]() -> Task<std::string> {
    (void)co_await conn->WriteTo(Bytes("pong"), echo_addr);
    auto got = co_await conn->WaitReadFrom();
    EXPECT_FALSE(got.err) << got.err.text();
    co_return std::string(got.data.String());
  });
  EXPECT_EQ(again, "pong");

  // The socket goes on its own thread.
  RunOn(ex, [&]() -> Task<int> {
    (void)sock->Close();
    conn.reset();
    sock.reset();
    co_return 0;
  });
}

// A batch of runs over a route whose MTU is below one run's datagrams:
// the route cannot cut those, yet the batch leaves whole, a datagram each,
// and runs of sizes it can cut, before and after, still arrive as the very
// datagrams sent.
TEST(NetnsUdpBatchTest, RunsTheRouteCannotCutLeaveADatagramEach) {
  REQUIRE_NETNS();
  const std::string name = fmt::format("kvt{}m", ::getpid());
  std::string error;
  auto ns = peer::NetNs::Create(name, &error);
  ASSERT_NE(ns, nullptr) << error;
  for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "mtu", "1280"},
                                                                {"link", "set", "lo", "up"}}) {
    auto r = ns->Ip(args);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  NsIoThread io(*ns);
  ASSERT_TRUE(io.entered());
  Executor ex = io.executor();
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    auto a = ListenUdp(ex, local);
    auto b = ListenUdp(ex, local);
    if (!a || !b) co_return "no sockets";
    const int big = 4 << 20;
    ::setsockopt((*a)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    (void)(*a)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::vector<std::uint8_t> buf(65536);
    for (const std::size_t size : {std::size_t{100}, std::size_t{1400}, std::size_t{1400}, std::size_t{100}}) {
      std::vector<std::vector<std::uint8_t>> data;
      std::vector<std::span<const std::uint8_t>> batch;
      for (int i = 0; i < 10; ++i) data.emplace_back(size, static_cast<std::uint8_t>(i + size));
      for (const auto& d : data) batch.push_back(d);
      const std::size_t n = (*b)->TryWriteBatchTo(batch, (*a)->LocalAddr());
      if (n != batch.size()) co_return fmt::format("{} bytes: {} of {} sent", size, n, batch.size());
      for (const auto& d : data) {
        auto r = co_await (*a)->ReadFrom(buf);
        if (r.err) co_return fmt::format("{} bytes: {}", size, r.err.text());
        if (r.n != d.size() || !std::equal(d.begin(), d.end(), buf.begin()))
          co_return fmt::format("{} bytes came as {}", size, r.n);
      }
    }
    (void)(*a)->Close();
    (void)(*b)->Close();
    co_return "ok";
  });
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace drovane::net::packet
