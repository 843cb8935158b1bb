#include "component/loopback/loopback.h"

#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/net/wrap/buffered_conn.h"
#include "testing/loopback.h"
#include "component/iface/iface.h"

namespace drovane::loopback {
namespace {

namespace asio = boost::asio;
using kalvento::testing::RunOn;

// An outbound packet connection over a real UDP socket.
class UdpOutbound final : public constant::PacketConn {
 public:
  explicit UdpOutbound(std::shared_ptr<net::UdpConn> u) : u_(std::move(u)) {}
  Executor executor() const override { return u_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return u_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr a) override { return u_->WriteTo(p, a); }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    co_return net::packet::WaitReadResult{{}, nullptr, kNotSupported};
  }
  Task<Status> ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata>) override { co_return Status{}; }
  Status Close() override { return u_->Close(); }
  net::AddrPtr LocalAddr() const override { return u_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return u_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return u_->SetWriteDeadline(t); }
  std::shared_ptr<net::PacketConn> Upstream() const override { return u_; }

 private:
  std::shared_ptr<net::UdpConn> u_;
};

std::uint16_t PortOf(const net::AddrPtr& a) { return static_cast<const netip::IPNetAddr&>(*a).Port(); }


// The switch is process-wide: each test sets the environment it needs.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISABLE_LOOPBACK_DETECTOR");
    ReloadSwitch();
  }
  void TearDown() override {
    ::unsetenv("DISABLE_LOOPBACK_DETECTOR");
    ReloadSwitch();
  }

  // One of "our" listeners, a direct outbound connection to it and the
  // inbound side as the listener accepted it.
  struct Loop {
    std::shared_ptr<net::TcpListener> listener;
    std::shared_ptr<net::TcpConn> out;
    net::ConnPtr in;
  };
  Loop MakeLoop() {
    return RunOn(ex_, [ex = ex_]() -> Task<Loop> {
      const auto lo = asio::ip::make_address("127.0.0.1");
      auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(lo, 0));
      EXPECT_TRUE(l);
      if (!l) co_return Loop{};
      auto c = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(lo, PortOf((*l)->Addr())));
      EXPECT_TRUE(c);
      auto s = co_await (*l)->Accept();
      EXPECT_TRUE(s);
      if (!c || !s) co_return Loop{};
      co_return Loop{*l, *c, *s};
    });
  }

  std::shared_ptr<net::TcpListener> Listen() {
    auto l = net::ListenTcp(ex_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l);
    return l ? *l : nullptr;
  }

  // A connection from 127.0.0.1:from (0: any port) to l, both ends. The
  // socket allows its local end to be shared, as the kernel shares an
  // ephemeral port among connections to different destinations.
  struct Pair {
    std::shared_ptr<net::TcpConn> out;
    net::ConnPtr in;
  };
  Pair ConnectFrom(std::uint16_t from, const std::shared_ptr<net::TcpListener>& l) {
    asio::ip::tcp::socket s(ex_);
    boost::system::error_code ec;
    const auto lo = asio::ip::make_address("127.0.0.1");
    s.open(asio::ip::tcp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(asio::ip::tcp::endpoint(lo, from), ec);
    if (!ec) s.connect(asio::ip::tcp::endpoint(lo, PortOf(l->Addr())), ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return {};
    auto in = RunOn(ex_, [l]() -> Task<Result<net::ConnPtr>> { co_return co_await l->Accept(); });
    EXPECT_TRUE(in);
    if (!in) return {};
    return {std::make_shared<net::TcpConn>(std::move(s)), *in};
  }

  // The record an inbound builds for an accepted connection: its source,
  // where it was accepted, and as destination the address it asks for.
  static constant::Metadata InboundMetadata(const net::ConnPtr& in, const std::string& target = "") {
    constant::Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(in->RemoteAddr().get()));
    m.SwapSrcDst();
    EXPECT_FALSE(m.SetRemoteAddr(in->LocalAddr().get()));
    m.InIP = m.DstIP;
    m.InPort = m.DstPort;
    if (!target.empty()) {
      EXPECT_FALSE(m.SetRemoteAddress(target));
    }
    return m;
  }

  Executor ex_ = io_pool().next();
};

TEST_F(LoopbackTest, RefusesDialFromOwnOutboundUntilItCloses) {
  auto d = NewDetector();
  ASSERT_TRUE(d);
  auto loop = MakeLoop();
  ASSERT_TRUE(loop.in);
  // The socket connection itself, as a direct adapter returns it: the
  // detector adds a close hook, no layer.
  constant::ConnPtr out = loop.out;
  auto watched = d.NewConn(out);
  EXPECT_EQ(watched, out);

  const auto m = InboundMetadata(loop.in);
  ASSERT_EQ(m.SrcPort, PortOf(loop.out->LocalAddr()));
  auto err = d.CheckConn(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kErrReject));
  EXPECT_EQ(err.text(), "reject loopback connection to: " + m.RemoteAddress());

  // The same source written as an IPv4-mapped address.
  auto mapped = m;
  mapped.SrcIP = netip::Addr::MustParse("::ffff:127.0.0.1");
  EXPECT_TRUE(d.CheckConn(mapped).is(kErrReject));

  // Another port, or another detector, knows nothing of it.
  auto other = m;
  other.SrcPort = static_cast<std::uint16_t>(m.SrcPort == 65535 ? 1 : m.SrcPort + 1);
  EXPECT_FALSE(d.CheckConn(other));
  EXPECT_FALSE(NewDetector().CheckConn(m));
  // An unset source is never refused.
  constant::Metadata empty;
  EXPECT_FALSE(d.CheckConn(empty));

  ASSERT_TRUE(watched->Close());
  EXPECT_FALSE(d.CheckConn(m));
  (void)loop.in->Close();
  (void)loop.listener->Close();
}

// On loopback a client's ports and our outbound ports come from one range, and
// a port is unique only per destination: a client may connect to one of our
// listeners from the very local end of one of our open direct connections.
// That is a client, not a loop.
TEST_F(LoopbackTest, ClientSharingTheLocalEndOfOurConnectionIsDialled) {
  auto d = NewDetector();
  auto origin = Listen();
  auto mixed = Listen();
  ASSERT_TRUE(origin && mixed);
  // Ours to the origin; the client from the same local end to "our" mixed port.
  auto ours = ConnectFrom(0, origin);
  ASSERT_TRUE(ours.out && ours.in);
  auto watched = d.NewConn(ours.out);
  const std::uint16_t port = PortOf(ours.out->LocalAddr());
  auto client = ConnectFrom(port, mixed);
  ASSERT_TRUE(client.out && client.in);

  // Even asking for the very origin our connection goes to.
  const auto m = InboundMetadata(client.in, ours.out->RemoteAddr()->String());
  ASSERT_EQ(m.SrcPort, port);
  auto err = d.CheckConn(m);
  EXPECT_FALSE(err) << err.text();

  // Our own connection, as the origin's listener took it, is refused.
  EXPECT_TRUE(d.CheckConn(InboundMetadata(ours.in, "198.51.100.1:80")).is(kErrReject));

  for (const constant::ConnPtr& c : {constant::ConnPtr(client.out), client.in, watched, ours.in}) (void)c->Close();
  (void)origin->Close();
  (void)mixed->Close();
}

// Which inbound records come from our connection (source 127.0.0.1:P, remote
// end 127.0.0.1:R): those reached at R, or redirected with R as their
// original destination, or that cannot tell where they were reached.
TEST_F(LoopbackTest, LoopNeedsOurLocalEndAndOurRemoteEnd) {
  auto d = NewDetector();
  auto origin = MakeLoop();
  ASSERT_TRUE(origin.in);
  auto watched = d.NewConn(origin.out);
  const std::uint16_t p = PortOf(origin.out->LocalAddr());
  const std::uint16_t r = PortOf(origin.out->RemoteAddr());
  const std::uint16_t other = static_cast<std::uint16_t>(r == 65535 ? 1 : r + 1);
  struct Case {
    const char* name;
    constant::Type type;
    std::string in;   // where it was accepted; empty for unknown
    std::string dst;  // what it asks for
    bool refused;
  } cases[] = {
      {"reached at our remote end", constant::Type::HTTP, fmt::format("127.0.0.1:{}", r), "example.com:443", true},
      {"same, mapped", constant::Type::Socks5, fmt::format("[::ffff:127.0.0.1]:{}", r), "203.0.113.1:80", true},
      {"tun, at the original destination", constant::Type::Tun, fmt::format("127.0.0.1:{}", r),
       fmt::format("127.0.0.1:{}", r), true},
      {"redirected to our remote end", constant::Type::Redir, fmt::format("127.0.0.1:{}", other),
       fmt::format("127.0.0.1:{}", r), true},
      {"unknown where reached", constant::Type::Inner, "", "203.0.113.1:80", true},
      {"another listener", constant::Type::HTTP, fmt::format("127.0.0.1:{}", other), "203.0.113.1:80", false},
      {"another listener, asking for our remote end", constant::Type::Socks5, fmt::format("127.0.0.1:{}", other),
       fmt::format("127.0.0.1:{}", r), false},
      {"another address, same port", constant::Type::HTTP, fmt::format("127.0.0.2:{}", r), "203.0.113.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constant::Metadata m;
    m.Type = c.type;
    ASSERT_FALSE(m.SetRemoteAddress(c.dst));
    m.SrcIP = netip::Addr::MustParse("127.0.0.1");
    m.SrcPort = p;
    if (!c.in.empty()) {
      auto in = netip::AddrPort::Parse(c.in);
      ASSERT_TRUE(in);
      m.InIP = in->Addr();
      m.InPort = in->Port();
    }
    auto err = d.CheckConn(m);
    EXPECT_EQ(err.is(kErrReject), c.refused) << err.text();
  }
  (void)watched->Close();
  (void)origin.in->Close();
  (void)origin.listener->Close();
}

// Two open connections from one local end to two remote ends: each is
// watched until it closes itself.
TEST_F(LoopbackTest, EachConnectionFromASharedLocalEndIsWatchedUntilItCloses) {
  auto d = NewDetector();
  auto la = Listen();
  auto lb = Listen();
  ASSERT_TRUE(la && lb);
  auto a = ConnectFrom(0, la);
  ASSERT_TRUE(a.out && a.in);
  const std::uint16_t p = PortOf(a.out->LocalAddr());
  auto b = ConnectFrom(p, lb);
  ASSERT_TRUE(b.out && b.in);
  auto wa = d.NewConn(a.out);
  auto wb = d.NewConn(b.out);

  auto reached = [&](const std::shared_ptr<net::TcpListener>& l) {
    constant::Metadata m;
    m.SrcIP = netip::Addr::MustParse("127.0.0.1");
    m.SrcPort = p;
    m.InIP = m.SrcIP;
    m.InPort = PortOf(l->Addr());
    EXPECT_FALSE(m.SetRemoteAddress("203.0.113.1:80"));
    return d.CheckConn(m).is(kErrReject);
  };
  EXPECT_TRUE(reached(la));
  EXPECT_TRUE(reached(lb));
  ASSERT_TRUE(wa->Close());
  EXPECT_FALSE(reached(la));
  EXPECT_TRUE(reached(lb));
  ASSERT_TRUE(wb->Close());
  EXPECT_FALSE(reached(lb));
  (void)a.in->Close();
  (void)b.in->Close();
  (void)la->Close();
  (void)lb->Close();
}

TEST_F(LoopbackTest, UdpComparesPortForLocalSourcesOnly) {
  auto d = NewDetector();
  ASSERT_TRUE(d);
  auto u = net::ListenUdp(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(u);
  auto out = std::make_shared<UdpOutbound>(*u);
  // A close hook on the socket beneath, no layer.
  auto watched = d.NewPacketConn(out);
  EXPECT_EQ(watched, out);
  const std::uint16_t port = PortOf((*u)->LocalAddr());

  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SrcPort = port;
  ASSERT_FALSE(m.SetRemoteAddress("127.0.0.1:53"));
  struct Case {
    const char* src;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"203.0.113.7", false},  // a remote host with the same port
      {"2001:db8::7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    m.SrcIP = netip::Addr::MustParse(c.src);
    auto err = d.CheckPacketConn(m);
    EXPECT_EQ(err.is(kErrReject), c.refused) << err.text();
    if (c.refused) {
      EXPECT_EQ(err.text(), "reject loopback connection to: 127.0.0.1:53");
    }
  }

  // An address of one of our interfaces counts as local too.
  auto ifs = iface::Interfaces();
  ASSERT_TRUE(ifs) << ifs.error().text();
  for (const auto& [name, itf] : **ifs) {
    for (const auto& prefix : itf->Addresses) {
      if (prefix.Addr().IsLoopback()) continue;
      SCOPED_TRACE(prefix.Addr().String());
      m.SrcIP = prefix.Addr();
      EXPECT_TRUE(d.CheckPacketConn(m).is(kErrReject));
    }
  }

  // The source's kind: datagrams read from a UDP socket are checked, those
  // carried inside a stream keep the stream's TCP port, which only shares
  // the number.
  m.SrcIP = netip::Addr::MustParse("127.0.0.1");
  const auto tcp_src = std::make_shared<netip::UDPAddr>(m.SrcIP, port);
  struct Source {
    const char* what;
    net::AddrPtr raw;
    bool refused;
  } sources[] = {
      {"read from a UDP socket", std::make_shared<netip::UDPAddr>(m.SrcIP, port), true},
      {"a VLESS stream's session", std::make_shared<net::CustomAddr>("Vless", "session", tcp_src), false},
      {"a TCP connection", std::make_shared<netip::TCPAddr>(m.SrcIP, port), false},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.what);
    m.RawSrcAddr = s.raw;
    EXPECT_EQ(d.CheckPacketConn(m).is(kErrReject), s.refused);
  }
  m.RawSrcAddr = nullptr;

  m.SrcPort = static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1);
  EXPECT_FALSE(d.CheckPacketConn(m));
  constant::Metadata empty;
  EXPECT_FALSE(d.CheckPacketConn(empty));

  m.SrcPort = port;
  ASSERT_TRUE(watched->Close());
  EXPECT_FALSE(d.CheckPacketConn(m));
}

// Packet sockets bound to different addresses may share a port: closing
// one leaves the port watched for the other, until that one closes too.
TEST_F(LoopbackTest, UdpPortStaysWatchedWhileAnySocketOnItIsOpen) {
  auto d = NewDetector();
  ASSERT_TRUE(d);
  auto first = net::ListenUdp(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first);
  const std::uint16_t port = PortOf((*first)->LocalAddr());
  auto second = net::ListenUdp(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), port));
  ASSERT_TRUE(second) << second.error().text();
  auto a = d.NewPacketConn(std::make_shared<UdpOutbound>(*first));
  auto b = d.NewPacketConn(std::make_shared<UdpOutbound>(*second));

  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SrcIP = netip::Addr::MustParse("127.0.0.1");
  m.SrcPort = port;
  ASSERT_FALSE(m.SetRemoteAddress("127.0.0.1:53"));
  ASSERT_TRUE(d.CheckPacketConn(m).is(kErrReject));
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(d.CheckPacketConn(m).is(kErrReject)) << "the port was unwatched while a socket on it is open";
  ASSERT_TRUE(b->Close());
  EXPECT_FALSE(d.CheckPacketConn(m));
}

// The watch ends with the socket, however it ends: closed beneath the
// outbound, or dropped unclosed.
TEST_F(LoopbackTest, UdpWatchEndsWithTheSocket) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "socket closed");
    auto d = NewDetector();
    std::shared_ptr<net::UdpConn> sock;
    {
      auto u = net::ListenUdp(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ASSERT_TRUE(u);
      sock = *u;
    }
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.SrcIP = netip::Addr::MustParse("127.0.0.1");
    m.SrcPort = PortOf(sock->LocalAddr());
    ASSERT_FALSE(m.SetRemoteAddress("127.0.0.1:53"));
    auto watched = d.NewPacketConn(std::make_shared<UdpOutbound>(sock));
    ASSERT_TRUE(d.CheckPacketConn(m).is(kErrReject));
    if (drop) {
      sock.reset();
      watched.reset();
    } else {
      ASSERT_TRUE(sock->Close());
    }
    EXPECT_FALSE(d.CheckPacketConn(m));
  }
}

TEST_F(LoopbackTest, NoneDetectorPassesEverything) {
  Detector none;
  EXPECT_FALSE(none);
  auto loop = MakeLoop();
  ASSERT_TRUE(loop.in);
  constant::ConnPtr out = loop.out;
  EXPECT_EQ(none.NewConn(out), out);
  EXPECT_FALSE(none.CheckConn(InboundMetadata(loop.in)));
  constant::Metadata m;
  m.SrcIP = netip::Addr::MustParse("127.0.0.1");
  m.SrcPort = 1;
  EXPECT_FALSE(none.CheckPacketConn(m));
  (void)out->Close();
  (void)loop.in->Close();
  (void)loop.listener->Close();
}

TEST_F(LoopbackTest, SwitchTurnsDetectorOff) {
  ::setenv("DISABLE_LOOPBACK_DETECTOR", "true", 1);
  // Read once: the new value counts only after a reload.
  EXPECT_FALSE(Disabled());
  ReloadSwitch();
  ASSERT_TRUE(Disabled());

  auto d = NewDetector();
  EXPECT_FALSE(d);
  auto loop = MakeLoop();
  ASSERT_TRUE(loop.in);
  constant::ConnPtr out = loop.out;
  EXPECT_EQ(d.NewConn(out), out);
  EXPECT_FALSE(d.CheckConn(InboundMetadata(loop.in)));
  auto u = net::ListenUdp(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(u);
  auto pout = std::make_shared<UdpOutbound>(*u);
  EXPECT_EQ(d.NewPacketConn(pout), pout);
  (void)pout->Close();
  (void)out->Close();
  (void)loop.in->Close();
  (void)loop.listener->Close();
}

TEST(LoopbackSwitchTest, ParseSwitch) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseSwitch(t)) << t;
  for (const char* f : {"", "0", "false", "yes", "on", "tRUE", " true", "2"}) EXPECT_FALSE(ParseSwitch(f)) << f;
}

}  // namespace
}  // namespace drovane::loopback
