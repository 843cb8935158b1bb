// TUIC: the byte layouts of both versions, fragmentation and its bounds,
// and our clients against our server over our QUIC on loopback
// (authentication codes, held requests, stream budget, UDP reassembly,
// the pool's choices).

#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "transport/socks5/socks5.h"
#include "transport/tuic/pool_client.h"
#include "transport/tuic/server.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic {
namespace {

namespace asio = boost::asio;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using v5::Bytes;

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// --- wire forms ------------------------------------------------------------

TEST(TuicV5Wire, CommandsAndAddressesHaveTheirLayouts) {
  utils::UUID id = *utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");
  std::array<std::uint8_t, 32> token{};
  token.fill(0xAB);
  auto auth = v5::EncodeAuthenticate(id, token);
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[0], 5);
  EXPECT_EQ(auth[1], 0);
  EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), auth.begin() + 2));

  EXPECT_EQ(v5::CommandTypeString(9), "UnknowCommand: 0x9");
  EXPECT_EQ(v5::CommandTypeString(3), "Dissociate");

  struct Case {
    std::string host;
    std::size_t wire;
  };
  for (const Case& c : {Case{"", 1 + 1 + 2}, Case{std::string(255, 'a'), 1 + 1 + 255 + 2}}) {
    constant::Metadata m;
    m.Host = c.host;
    m.DstPort = 443;
    auto a = v5::NewAddress(m);
    ASSERT_TRUE(a);
    Bytes b;
    a->WriteTo(b);
    ASSERT_EQ(b.size(), c.wire);
    v5::Reader r(b);
    auto back = v5::ReadAddress(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ADDR.size(), c.host.size() + 1);
    EXPECT_EQ(back->String(), netip::JoinHostPort(c.host, 443));
    EXPECT_EQ(r.Left(), 0u);
  }
  constant::Metadata too_long;
  too_long.Host = std::string(256, 'a');
  EXPECT_FALSE(v5::NewAddress(too_long));

  // Type none: one byte, and no port is read after it.
  v5::Address none;
  Bytes b;
  none.WriteTo(b);
  EXPECT_EQ(b, Bytes{255});
  Bytes with_tail{255, 0x12};
  v5::Reader r(with_tail);
  ASSERT_TRUE(v5::ReadAddress(r));
  EXPECT_EQ(r.Left(), 1u);

  // A reader of the wrong command names the type it found.
  Bytes connect = v5::EncodeConnect(none);
  v5::Reader rc(connect);
  auto head = v5::ReadCommandHead(rc);
  ASSERT_TRUE(head);
  auto wrong = v5::ReadPacketWithHead(*head, rc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "error command type: Connect");
}

v5::Packet BigPacket(std::size_t n, v5::Address addr) {
  v5::Packet p;
  p.ASSOC_ID = 7;
  p.PKT_ID = 99;
  p.SIZE = static_cast<std::uint16_t>(n);
  p.ADDR = std::move(addr);
  p.DATA.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.DATA[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

TEST(TuicV5Wire, FragmentsReassembleInAnyOrderFromTheFirstAddress) {
  auto p = BigPacket(2500, v5::NewAddressAddrPort(*netip::AddrPort::Parse("1.2.3.4:53")));
  auto frags = v5::Fragment(p, 1170);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  std::vector<v5::Packet> parsed;
  for (const auto& f : *frags) {
    v5::Reader r(f);
    auto q = v5::ReadPacket(r);
    ASSERT_TRUE(q);
    parsed.push_back(*q);
  }
  EXPECT_EQ(parsed[0].SIZE, 1170);
  EXPECT_EQ(parsed[1].SIZE, 1170);
  EXPECT_EQ(parsed[2].SIZE, 160);
  for (const auto& q : parsed) EXPECT_EQ(q.FRAG_TOTAL, 3);
  EXPECT_EQ(parsed[0].ADDR.TYPE, v5::AtypIPv4);
  EXPECT_EQ(parsed[1].ADDR.TYPE, v5::AtypNone);
  EXPECT_EQ(parsed[2].ADDR.TYPE, v5::AtypNone);

  v5::DeFragger d;
  EXPECT_FALSE(d.Feed(parsed[2]));
  EXPECT_FALSE(d.Feed(parsed[0]));
  EXPECT_FALSE(d.Feed(parsed[0]));  // a duplicate changes nothing
  auto whole = d.Feed(parsed[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->SIZE, 2500);
  EXPECT_EQ(whole->DATA, p.DATA);
  EXPECT_EQ(whole->ADDR.String(), "1.2.3.4:53");
  EXPECT_EQ(d.Bags(), 0u);

  // Another total under the same id starts over.
  EXPECT_FALSE(d.Feed(parsed[0]));
  auto other = parsed[1];
  other.FRAG_TOTAL = 2;
  EXPECT_FALSE(d.Feed(other));
  EXPECT_FALSE(d.Feed(parsed[2]));
  EXPECT_EQ(d.Bags(), 1u);
}

TEST(TuicV5Wire, FragmentsFitTheLimitWhateverTheAddress) {
  constant::Metadata name;
  name.Host = std::string(200, 'n');
  name.DstPort = 53;
  const v5::Address addrs[] = {v5::NewAddressAddrPort(*netip::AddrPort::Parse("1.2.3.4:53")),
                               v5::NewAddressAddrPort(*netip::AddrPort::Parse("[2001:db8::1]:53")), *v5::NewAddress(name)};
  for (const auto& a : addrs) {
    SCOPED_TRACE(a.String());
    auto p = BigPacket(2500, a);
    auto frags = v5::FragmentToFit(p, 1200);
    ASSERT_TRUE(frags);
    for (const auto& f : *frags) EXPECT_LE(f.size(), 1200u);
    // The limit minus 27 would overflow here for IPv6 and names.
    auto naive = v5::Fragment(p, 1200 - v5::PacketOverhead);
    ASSERT_TRUE(naive);
    if (a.TYPE != v5::AtypIPv4) {
      EXPECT_GT((*naive)[0].size(), 1200u);
    }
  }
  EXPECT_FALSE(v5::Fragment(BigPacket(2500, addrs[0]), 0));
  auto too_many = v5::Fragment(BigPacket(300, addrs[0]), 1);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().text().find("300 fragments"), std::string::npos);
  EXPECT_FALSE(v5::FragmentToFit(BigPacket(10, addrs[2]), 100));
}

// A Packet read where it lies gives what the copying reader gives, with its
// address and data pointing into the command itself; a command cut short
// anywhere fails both alike, and bytes past the data are left to both.
TEST(TuicV5Wire, APacketReadInPlaceAgreesWithTheCopyAndPointsIntoTheCommand) {
  constant::Metadata empty_name, long_name;
  empty_name.DstPort = 53;
  long_name.Host = std::string(255, 'n');
  long_name.DstPort = 853;
  v5::Address none, odd;
  odd.TYPE = 7;  // no address bytes, but a port
  odd.PORT = 9;
  struct Case {
    const char* name;
    v5::Address addr;
    std::uint8_t frag_total, frag_id;
    std::size_t size;
  };
  const Case cases[] = {
      {"ipv4", v5::NewAddressAddrPort(*netip::AddrPort::Parse("1.2.3.4:53")), 1, 0, 64},
      {"ipv6", v5::NewAddressAddrPort(*netip::AddrPort::Parse("[2001:db8::1]:443")), 1, 0, 1170},
      {"empty name", *v5::NewAddress(empty_name), 1, 0, 1},
      {"255-byte name", *v5::NewAddress(long_name), 3, 0, 700},
      {"no address, a later fragment", none, 3, 2, 5},
      {"unknown type", odd, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = BigPacket(c.size, c.addr);
    p.FRAG_TOTAL = c.frag_total;
    p.FRAG_ID = c.frag_id;
    Bytes wire;
    p.WriteTo(wire);
    wire.push_back(0xEE);  // past the data
    const auto inside = [&](std::span<const std::uint8_t> v) {
      return v.empty() || (v.data() >= wire.data() && v.data() + v.size() <= wire.data() + wire.size());
    };
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      const std::span<const std::uint8_t> in(wire.data(), cut);
      v5::Reader rc(in), rv(in);
      auto hc = v5::ReadCommandHead(rc);
      auto hv = v5::ReadCommandHead(rv);
      ASSERT_EQ(bool(hc), bool(hv));
      if (!hc) continue;
      auto copy = v5::ReadPacketWithHead(*hc, rc);
      auto view = v5::ViewPacketWithHead(*hv, rv);
      ASSERT_EQ(bool(copy), bool(view)) << "cut at " << cut;
      // Only the command's own length (the data's end) makes it whole.
      EXPECT_EQ(bool(view), cut >= wire.size() - 1) << "cut at " << cut;
      if (!view) continue;
      EXPECT_EQ(rv.Left(), rc.Left());
      EXPECT_TRUE(inside(view->ADDR));
      EXPECT_TRUE(inside(view->DATA));
      EXPECT_EQ(view->Whole(), c.frag_total <= 1);
      // Both give back the packet written, against its own encoding.
      const std::span<const std::uint8_t> sent(wire.data(), wire.size() - 1);
      for (const v5::Packet& back : {view->ToPacket(*hv), *copy}) {
        Bytes again;
        back.WriteTo(again);
        EXPECT_EQ(Hex(again), Hex(sent));
      }
      EXPECT_EQ(Hex(view->SocksAddr()), Hex(p.ADDR.SocksAddr()));
      EXPECT_EQ(Hex(view->DATA), Hex(p.DATA));
    }
  }
}

TEST(TuicV5Wire, ReassemblyIsBoundedInBagsBytesAndTime) {
  auto frag = [](std::uint16_t id, std::uint8_t of, std::uint8_t at, std::size_t n) {
    v5::Packet p;
    p.PKT_ID = id;
    p.FRAG_TOTAL = of;
    p.FRAG_ID = at;
    p.DATA.assign(n, 1);
    p.SIZE = static_cast<std::uint16_t>(n);
    return p;
  };
  const auto t0 = std::chrono::steady_clock::now();
  {
    v5::DeFragger d;
    for (std::uint16_t id = 0; id < 300; ++id) d.Feed(frag(id, 2, 0, 10), t0);
    EXPECT_EQ(d.Bags(), v5::DeFragger::kMaxBags);
    // A bag lives 10 s from its first fragment, later ones do not renew it.
    v5::DeFragger e;
    EXPECT_FALSE(e.Feed(frag(1, 3, 0, 10), t0));
    EXPECT_FALSE(e.Feed(frag(1, 3, 1, 10), t0 + 9s));
    EXPECT_FALSE(e.Feed(frag(1, 3, 2, 10), t0 + 11s));
    EXPECT_EQ(e.Bags(), 1u);  // only the late fragment's new bag
  }
  // One connection's associations share 1 MiB of fragments.
  auto budget = std::make_shared<std::atomic<std::size_t>>(0);
  v5::DeFragger a(budget), b(budget);
  for (std::uint16_t id = 0; id < 200; ++id) a.Feed(frag(id, 2, 0, 4000), t0);
  for (std::uint16_t id = 0; id < 200; ++id) b.Feed(frag(id, 2, 0, 4000), t0);
  EXPECT_LE(budget->load(), v5::DeFragger::kConnectionBudget);
  EXPECT_LT(a.Bags() + b.Bags(), 400u);
  {
    v5::DeFragger gone(budget);
    gone.Feed(frag(1, 2, 0, 0), t0);
  }
  const auto held = budget->load();
  a.Feed(frag(0, 2, 1, 4000), t0);  // completes one: its bytes go back
  EXPECT_LT(budget->load(), held);
}

TEST(TuicV4Wire, CommandsHaveTheirLayoutsAndTheTokenIsBlake3) {
  std::array<std::uint8_t, 32> token{};
  auto auth = v4::EncodeAuthenticate(token);
  EXPECT_EQ(auth.size(), 34u);
  EXPECT_EQ(auth[0], 4);
  EXPECT_EQ(auth[1], 0);

  auto addr = v4::NewAddressAddrPort(*netip::AddrPort::Parse("1.2.3.4:53"));
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  auto p = v4::NewPacket(0x01020304, addr, data);
  ASSERT_TRUE(p);
  Bytes b;
  p->WriteTo(b);
  const Bytes want{4, 2, 1, 2, 3, 4, 0, 5, 1, 1, 2, 3, 4, 0, 0x35, 1, 2, 3, 4, 5};
  EXPECT_EQ(b, want);
  EXPECT_EQ(p->BytesLen(), 20u);
  v5::Reader r(b);
  auto back = v4::ReadPacket(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(back->DATA, Bytes(data, data + 5));

  EXPECT_FALSE(v4::IsFailed(0x01));
  EXPECT_TRUE(v4::IsFailed(0xFF));
  EXPECT_EQ(v4::CommandTypeString(0xFF), "Response");
  EXPECT_EQ(v4::CommandTypeString(9), "UnknowCommand: 0x9");

  constant::Metadata empty;
  empty.Host = "";
  empty.DstPort = 80;
  auto a0 = v4::NewAddress(empty);
  ASSERT_TRUE(a0);
  EXPECT_EQ(a0->ADDR, Bytes{0});
  constant::Metadata mapped;
  mapped.DstIP = *netip::Addr::Parse("::ffff:1.2.3.4");
  EXPECT_EQ(v4::NewAddress(mapped)->TYPE, v4::AtypIPv6);
  EXPECT_EQ(v4::NewAddressAddrPort({mapped.DstIP, 1}).TYPE, v4::AtypIPv4);

  // b3sum of "secret-token".
  EXPECT_EQ(Hex(v4::GenTKN("secret-token")), "76c3edc94f667a07b86f3a3586a799a1ccf014c6b7e215d1d30561c63342ea45");
}

// --- clients against our server --------------------------------------------

const utils::UUID kUser = *utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");
constexpr const char* kPassword = "pw";
constexpr const char* kToken = "v4-token";

// kUser's v5 options.
std::shared_ptr<const v5::ClientOption> V5(std::string password = kPassword, std::int64_t streams = 90,
                                           UdpRelayMode mode = UdpRelayMode::Native);

class TuicLoopback : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<Server> server;
  quic::PeerAddress addr;
  std::atomic<bool> refuse_tcp{false};
  std::mutex mu;
  std::vector<std::string> users, targets, udp_users;
  // How the server serves a relayed stream (an echo when unset).
  std::function<Task<void>(net::ConnPtr)> serve;
  // What the server does with a datagram and its target (an echo when unset).
  std::function<void(std::string target, std::shared_ptr<constant::UDPPacket>)> take_udp;

  void TearDown() override {
    if (server) kt::RunOn(ex, [&]() -> Task<void> {
      (void)server->Close();
      co_return;
    });
    pool.stop();
  }

  void Start(std::chrono::milliseconds auth_timeout = 2000ms) {
    ServerOption opt;
    opt.QuicConfig = kt::QuicServerConfig("h3");
    opt.Users[kUser] = kPassword;
    opt.Tokens.push_back(v4::GenTKN(kToken));
    opt.AuthenticationTimeout = auth_timeout;
    opt.MaxUdpRelayPacketSize = 1373;
    opt.HandleTcpFn = [this](net::ConnPtr c, std::vector<std::uint8_t> target, inbound::Additions add) -> Error {
      if (refuse_tcp) return Error::New("refused");
      constant::Metadata m;
      inbound::ApplyAdditions(m, add);
      {
        std::lock_guard lk(mu);
        users.push_back(m.InUser);
        targets.push_back(socks5::Addr(target).String());
      }
      spawn(c->executor(), serve ? serve(c) : Echo(c), "serve stream");
      return {};
    };
    opt.HandleUdpFn = [this](std::vector<std::uint8_t> target, std::shared_ptr<constant::UDPPacket> p,
                         std::span<const inbound::Addition> add) -> Error {
      auto from = socks5::Addr(target).UDPAddr();
      if (!from) return Error::New("no address");
      {
        constant::Metadata m;
        inbound::ApplyAdditions(m, add);
        std::lock_guard lk(mu);
        udp_users.push_back(m.InUser);
      }
      if (take_udp) {
        take_udp(socks5::Addr(target).String(), std::move(p));
        return {};
      }
      spawn(
          pool.at(1),
          [](std::shared_ptr<constant::UDPPacket> p, netip::AddrPort from) -> Task<void> {
            std::vector<std::uint8_t> data(p->Data().begin(), p->Data().end());
            (void)co_await p->WriteBack(data, std::make_shared<netip::UDPAddr>(from));
            p->Drop();
          }(p, *from),
          "udp echo");
      return {};
    };
    auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
    ASSERT_TRUE(path);
    auto s = Server::NewServer(opt, *path);
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    addr = server->LocalAddress();
    spawn(ex, [](std::shared_ptr<Server> s) -> Task<void> { (void)co_await s->Serve(); }(server), "serve");
  }

  static Task<void> Echo(net::ConnPtr c) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (r.n > 0) {
        auto w = co_await c->Write(std::span(buf.data(), r.n));
        if (w.err) break;
      }
      if (r.err) break;
    }
    (void)c->Close();
  }

  // window: the stream window the client gives, its connection's twice
  // that (0: the defaults).
  DialFunc Dialer(std::atomic<int>* dials = nullptr, std::size_t window = 0) {
    return [this, dials, window](Context::Ptr) -> Task<Result<quic::ConnPtr>> {
      if (dials) ++*dials;
      auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!path) co_return Fail(Error::New(path.error().text));
      auto cfg = kt::QuicClientConfig("h3");
      cfg.enable_datagrams = true;
      if (window > 0) {
        cfg.initial_stream_window = cfg.max_stream_window = window;
        cfg.initial_connection_window = cfg.max_connection_window = 2 * window;
      }
      auto c = co_await asio::co_spawn(ex, quic::Dial(*path, addr, cfg), asio::use_awaitable_t<Executor>{});
      if (!c) co_return Fail(Error::New(c.error().text));
      co_return *c;
    };
  }

  // Dials as the outbound does: the socket and the connection on the
  // thread the dial runs on.
  DialFunc DialerHere() {
    return [this](Context::Ptr) -> Task<Result<quic::ConnPtr>> {
      const Executor here = co_await asio::this_coro::executor;
      auto path = quic::BindUdp(here, *quic::PeerAddress::Parse("127.0.0.1", 0));
      if (!path) co_return Fail(Error::New(path.error().text));
      auto cfg = kt::QuicClientConfig("h3");
      cfg.enable_datagrams = true;
      auto c = co_await quic::Dial(*path, addr, cfg);
      if (!c) co_return Fail(Error::New(c.error().text));
      co_return *c;
    };
  }

  // A v5 and a v4 client of the server, both dialling on ex.
  std::vector<ClientPtr> BothVersions() {
    auto o4 = std::make_shared<v4::ClientOption>();
    o4->Token = v4::GenTKN(kToken);
    return {v5::NewClient(V5(), true, Dialer(), ex), v4::NewClient(o4, true, Dialer(), ex)};
  }

  // Closes pc unless the timer is cancelled first: a read that waits for a
  // datagram that never comes then ends.
  static void CloseOnExpiry(asio::steady_timer& watchdog, net::PacketConnPtr pc) {
    watchdog.async_wait([pc = std::move(pc)](boost::system::error_code ec) {
      if (!ec) (void)pc->Close();
    });
  }

  // A raw QUIC connection to the server.
  quic::ConnPtr Raw() {
    auto c = kt::RunOn(ex, [&]() -> Task<Result<quic::ConnPtr>> { co_return co_await Dialer()(Context::Background()); });
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  // Sends kUser's v5 Authenticate on a stream of its own; false when none opens.
  static Task<bool> Authenticate(const quic::ConnPtr& conn) {
    auto u = conn->OpenStream(false);
    if (!u) co_return false;
    auto token = v5::GenToken(*conn, kUser, kPassword);
    if (!token) co_return false;
    auto b = v5::EncodeAuthenticate(kUser, *token);
    (void)co_await (*u)->Write(b);
    (void)(*u)->CloseWrite();
    co_return true;
  }

  static std::shared_ptr<constant::Metadata> To(const std::string& host, std::uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    if (auto ip = netip::Addr::Parse(host)) m->DstIP = *ip;
    else m->Host = host;
    m->DstPort = port;
    return m;
  }

  static Task<std::string> RoundTrip(net::ConnPtr c, std::string text) {
    auto w = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (w.err) co_return "write: " + w.err.text();
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < text.size()) {
      auto r = co_await c->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) co_return got.empty() ? "read: " + r.err.text() : got;
    }
    co_return got;
  }
};

std::shared_ptr<const v5::ClientOption> V5(std::string password, std::int64_t streams, UdpRelayMode mode) {
  auto o = std::make_shared<v5::ClientOption>();
  o->Uuid = kUser;
  o->Password = std::move(password);
  o->MaxOpenStreams = streams;
  o->UdpRelayMode = mode;
  return o;
}

TEST_F(TuicLoopback, V5AndV4ClientsShareOneServer) {
  Start();
  auto c5 = v5::NewClient(V5(), false, Dialer(), ex);
  auto o4 = std::make_shared<v4::ClientOption>();
  o4->Token = v4::GenTKN(kToken);
  auto c4 = v4::NewClient(o4, false, Dialer(), ex);
  auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    auto a = co_await c5->DialContext(Context::Background(), To("example.test", 80));
    if (!a) co_return "v5: " + a.error().text();
    auto b = co_await c4->DialContext(Context::Background(), To("10.0.0.1", 443));
    if (!b) co_return "v4: " + b.error().text();
    auto x = co_await RoundTrip(*a, "over five");
    auto y = co_await RoundTrip(*b, "over four");
    (void)(*a)->Close();
    (void)(*b)->Close();
    co_return x + "|" + y;
  });
  EXPECT_EQ(out, "over five|over four");
  std::lock_guard lk(mu);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "example.test:80");
  EXPECT_EQ(targets[1], "10.0.0.1:443");
  EXPECT_EQ(users[0], kUser.String());
}

TEST_F(TuicLoopback, CloseEndsAReadAndAWriteInProgress) {
  Start();
  auto c5 = v5::NewClient(V5(), false, Dialer(), ex);
  auto conn = kt::RunOn(pool.at(1), [&]() -> Task<Result<net::ConnPtr>> {
    co_return co_await c5->DialContext(Context::Background(), To("10.0.0.5", 80));
  });
  ASSERT_TRUE(conn);
  net::ConnPtr c = *conn;
  auto reading = kt::Go(pool.at(1), [c]() -> Task<std::string> {
    std::uint8_t b[16];
    auto r = co_await c->Read(b);
    co_return r.err ? r.err.text() : "data";
  });
  EXPECT_TRUE(kt::StillPending(reading));
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(kt::Ready(reading));
  EXPECT_EQ(reading.get(), "use of closed network connection");
  ASSERT_TRUE(c->Close());  // a second close changes nothing
}

// A stream read takes what else has arrived along with the first bytes;
// the bytes stay exact, and a deadline the caller sets afterwards still
// ends a read that nothing answers.
TEST_F(TuicLoopback, AStreamReadGathersWhatHasArrivedAndTheCallersDeadlineHolds) {
  Start();
  auto c5 = v5::NewClient(V5(), false, Dialer(), ex);
  auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    auto a = co_await c5->DialContext(Context::Background(), To("10.0.0.7", 80));
    if (!a) co_return "dial: " + a.error().text();
    net::ConnPtr c = *a;
    std::string sent(300 * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    auto w = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
    if (w.err) co_return "write: " + w.err.text();
    std::string got;
    std::vector<std::uint8_t> buf(256 * 1024);
    while (got.size() < sent.size()) {
      auto r = co_await c->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) co_return "read: " + r.err.text();
    }
    if (got != sent) co_return "bytes differ";
    (void)c->SetReadDeadline(net::Clock::now() + 100ms);
    auto r = co_await c->Read(buf);
    (void)c->Close();
    if (r.n != 0 || !r.err.is(kTimeout)) co_return "after the deadline: " + std::to_string(r.n) + " " + r.err.text();
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// The password's verdict ends these connections: the authentication
// timeout is kept out of the way, as a stalled test thread could otherwise
// open its first stream after it.
TEST_F(TuicLoopback, AWrongPasswordClosesWithItsCode) {
  Start(30s);
  auto bad = v5::NewClient(V5("wrong"), false, Dialer(), ex);
  auto conn = Raw();
  ASSERT_TRUE(conn);
  auto closed = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto s = conn->OpenStream(false);
    if (!s) co_return "open";
    auto token = v5::GenToken(*conn, kUser, "wrong");
    if (!token) co_return token.error().text();
    auto b = v5::EncodeAuthenticate(kUser, *token);
    (void)co_await (*s)->Write(b);
    (void)(*s)->CloseWrite();
    auto e = co_await conn->Done();
    co_return fmt::format("{:#x} {}", e.code, e.text);
  });
  EXPECT_EQ(closed, "0xfffffff1 AuthenticationFailed");
  // Through the client: the stream it opened ends without data.
  auto r = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    auto a = co_await bad->DialContext(Context::Background(), To("1.1.1.1", 80));
    if (!a) co_return a.error().text();
    co_return co_await RoundTrip(*a, "x");
  });
  EXPECT_NE(r, "x");
}

TEST_F(TuicLoopback, SilenceClosesWithTheTimeoutCode) {
  Start(300ms);
  auto quiet = Raw();
  ASSERT_TRUE(quiet);
  auto timed = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto e = co_await quiet->Done();
    co_return fmt::format("{:#x} {}", e.code, e.text);
  });
  EXPECT_EQ(timed, "0xfffffff2 AuthenticationTimeout");
}

TEST_F(TuicLoopback, AConnectSentBeforeTheAuthenticateIsServed) {
  Start();
  auto conn = Raw();
  ASSERT_TRUE(conn);
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto s = conn->OpenStream(true);
    if (!s) co_return "open";
    auto head = v5::EncodeConnect(v5::NewAddressAddrPort(*netip::AddrPort::Parse("10.1.1.1:7")));
    const std::string hello = "early";
    head.insert(head.end(), hello.begin(), hello.end());
    (void)co_await (*s)->Write(head);
    // The server holds the stream until the token comes.
    asio::steady_timer t(ex, 200ms);
    co_await t.async_wait(kAwaitTuple);
    if (!co_await Authenticate(conn)) co_return "open uni";
    std::vector<std::uint8_t> buf(16);
    std::string out;
    while (out.size() < hello.size()) {
      auto n = co_await (*s)->Read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  });
  EXPECT_EQ(got, "early");
}

TEST_F(TuicLoopback, AnUnknownVersionIsResetAndWithoutCredentialsNobodyStays) {
  Start();
  auto conn = Raw();
  ASSERT_TRUE(conn);
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto s = conn->OpenStream(true);
    if (!s) co_return "open";
    const std::uint8_t v3[] = {3, 1, 1, 10, 0, 0, 1, 0, 80};
    (void)co_await (*s)->Write(v3);
    std::uint8_t b[4];
    auto r = co_await (*s)->Read(b);
    co_return r ? "read " + std::to_string(*r) : r.error().text;
  });
  EXPECT_NE(got.find("canceled by remote with error code 0"), std::string::npos) << got;

  // A server with neither tokens nor users closes every connection at its
  // authentication time-out.
  ServerOption opt;
  opt.QuicConfig = kt::QuicServerConfig("h3");
  opt.AuthenticationTimeout = 200ms;
  auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto bare = Server::NewServer(opt, *path);
  ASSERT_TRUE(bare);
  spawn(ex, [](std::shared_ptr<Server> s) -> Task<void> { (void)co_await s->Serve(); }(*bare), "serve bare");
  const auto main = addr;
  addr = (*bare)->LocalAddress();
  auto lone = Raw();
  addr = main;
  ASSERT_TRUE(lone);
  auto why = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto e = co_await lone->Done();
    co_return fmt::format("{:#x}", e.code);
  });
  EXPECT_EQ(why, "0xfffffff2");
  kt::RunOn(ex, [&]() -> Task<void> {
    (void)(*bare)->Close();
    co_return;
  });
}

TEST_F(TuicLoopback, AtMost64StreamsWaitForTheAuthentication) {
  Start(10s);
  auto conn = Raw();
  ASSERT_TRUE(conn);
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    std::vector<quic::StreamPtr> streams;
    for (int i = 0; i < 65; ++i) {
      auto s = conn->OpenStream(true);
      if (!s) co_return fmt::format("open {}", i);
      auto head = v5::EncodeConnect(v5::NewAddressAddrPort(*netip::AddrPort::Parse("10.1.1.1:7")));
      head.push_back('x');
      (void)co_await (*s)->Write(head);
      streams.push_back(*s);
    }
    // The 65th is reset while the others wait.
    std::uint8_t b[1];
    auto last = co_await streams.back()->Read(b);
    if (last) co_return "the 65th was not reset";
    (void)co_await Authenticate(conn);
    int echoed = 0;
    for (int i = 0; i < 64; ++i) {
      auto n = co_await streams[i]->Read(b);
      if (n && *n == 1 && b[0] == 'x') ++echoed;
    }
    co_return std::to_string(echoed);
  });
  EXPECT_EQ(got, "64");
}

TEST_F(TuicLoopback, TheStreamBudgetRefusesThe90thAndThePoolMakesOneFreshClient) {
  Start();
  auto client = v5::NewClient(V5(kPassword, 90), false, Dialer(), ex);
  auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 89; ++i) {
      auto c = co_await client->DialContext(Context::Background(), To("10.0.0.2", 80));
      if (!c) co_return fmt::format("{}: {}", i, c.error().text());
      open.push_back(*c);
    }
    auto last = co_await client->DialContext(Context::Background(), To("10.0.0.2", 80));
    for (auto& c : open) (void)c->Close();
    co_return last ? "opened" : last.error().text();
  });
  EXPECT_EQ(out, "tuic: too many open streams");

  std::atomic<int> dials{0};
  auto p = std::make_shared<PoolClient>(nullptr, V5(kPassword, 2), Dialer(&dials), ex);
  auto two = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    auto a = co_await p->DialContext(Context::Background(), To("10.0.0.3", 80));
    auto b = co_await p->DialContext(Context::Background(), To("10.0.0.3", 80));
    if (!a || !b) co_return "failed";
    auto x = co_await RoundTrip(*b, "second");
    (void)(*a)->Close();
    (void)(*b)->Close();
    co_return x;
  });
  EXPECT_EQ(two, "second");
  EXPECT_EQ(p->Clients(false), 2u);
  EXPECT_EQ(dials.load(), 2);
  p->Close();
}

TEST_F(TuicLoopback, FragmentedDatagramsCrossBothWaysInBothModes) {
  Start();
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::Quic}) {
    SCOPED_TRACE(mode == UdpRelayMode::Native ? "native" : "quic");
    auto o = std::make_shared<v5::ClientOption>(*V5());
    o->UdpRelayMode = mode;
    o->MaxUdpRelayPacketSize = 1170;
    auto client = v5::NewClient(o, true, Dialer(), ex);
    auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
      if (!pc) co_return pc.error().text();
      std::vector<std::uint8_t> data(2500);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
      auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
      auto w = co_await (*pc)->WriteTo(data, to);
      if (w.err) co_return "write: " + w.err.text();
      std::vector<std::uint8_t> buf(4096);
      auto r = co_await (*pc)->ReadFrom(buf);
      (void)(*pc)->Close();
      if (r.err) co_return "read: " + r.err.text();
      if (r.n != data.size() || !std::equal(data.begin(), data.end(), buf.begin())) co_return "differs";
      co_return r.addr ? r.addr->String() : "no address";
    });
    EXPECT_EQ(out, "10.2.2.2:53");
  }
  // Every datagram, in both modes, carries the user it came from.
  std::lock_guard lk(mu);
  EXPECT_EQ(udp_users, std::vector<std::string>(2, kUser.String()));
}

// A burst of datagrams of many sizes, in either relay mode, reaches the
// server's handler whole and each once, in the native mode in the order
// sent; each packet's payload stays as it came while the packet is held
// (long after the handler returned), and Drop gives it up.
TEST_F(TuicLoopback, ABurstOfDatagramsArrivesWholeAndStaysAsItCameWhileHeld) {
  std::vector<std::pair<std::string, std::shared_ptr<constant::UDPPacket>>> held;  // under mu
  take_udp = [&](std::string target, std::shared_ptr<constant::UDPPacket> p) {
    std::lock_guard lk(mu);
    held.emplace_back(std::move(target), std::move(p));
  };
  Start();
  constexpr int kCount = 200;
  const auto payload = [](int i) {
    std::vector<std::uint8_t> d(1 + static_cast<std::size_t>(i * 37 % 1300));
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 7 + k);
    if (d.size() >= 2) {
      d[0] = static_cast<std::uint8_t>(i >> 8);
      d[1] = static_cast<std::uint8_t>(i);
    }
    return d;
  };
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < kCount; ++i) sent.push_back(payload(i));
  const auto indexOf = [&](std::span<const std::uint8_t> d) -> int {
    for (int i = 0; i < kCount; ++i)
      if (std::equal(d.begin(), d.end(), sent[i].begin(), sent[i].end())) return i;
    return -1;
  };
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::Quic}) {
    SCOPED_TRACE(mode == UdpRelayMode::Native ? "native" : "quic");
    {
      std::lock_guard lk(mu);
      held.clear();
    }
    auto client = v5::NewClient(V5(kPassword, 90, mode), true, Dialer(), ex);
    auto pc = kt::RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
      if (!pc) co_return pc;
      auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
      for (int i = 0; i < kCount; ++i) {
        if (auto w = co_await (*pc)->WriteTo(sent[i], to); w.err) co_return Fail(w.err);
      }
      co_return pc;
    });
    ASSERT_TRUE(pc) << pc.error().text();
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (held.size() >= static_cast<std::size_t>(kCount)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kCount));
    std::vector<int> order;
    for (const auto& [target, p] : held) {
      EXPECT_EQ(target, "10.2.2.2:53");
      const int i = indexOf(p->Data());
      EXPECT_GE(i, 0) << "a payload of " << p->Data().size() << " bytes that was never sent";
      EXPECT_GE(p->Footprint(), p->Data().size());
      order.push_back(i);
    }
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(kCount);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    if (mode == UdpRelayMode::Native) {
      EXPECT_EQ(order, all);
    }
    for (auto& [target, p] : held) {
      p->Drop();
      EXPECT_TRUE(p->Data().empty());
    }
    held.clear();
    (void)(*pc)->Close();
  }
}

// A native datagram within the configured size that the path cannot take
// whole goes as fragments sized from what fits, whether it was written on
// the connection's thread or encoded elsewhere into the outbox.
TEST_F(TuicLoopback, ADatagramThePathCannotTakeWholeCrossesAsFragmentsFromAnyThread) {
  Start();
  auto o = std::make_shared<v5::ClientOption>(*V5());
  o->UdpRelayMode = UdpRelayMode::Native;
  o->MaxUdpRelayPacketSize = 8000;
  auto client = v5::NewClient(o, true, Dialer(), ex);
  for (const auto& [where, on] : {std::pair{"the connection's thread", ex}, std::pair{"another thread", pool.at(1)}}) {
    for (const std::size_t size : {std::size_t{1400}, std::size_t{3000}}) {
      SCOPED_TRACE(fmt::format("{} bytes from {}", size, where));
      auto out = kt::RunOn(on, [&]() -> Task<std::string> {
        auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
        if (!pc) co_return pc.error().text();
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
        auto w = co_await (*pc)->WriteTo(data, to);
        if (w.err) co_return "write: " + w.err.text();
        asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
        CloseOnExpiry(watchdog, *pc);
        std::vector<std::uint8_t> buf(8192);
        auto r = co_await (*pc)->ReadFrom(buf);
        watchdog.cancel();
        (void)(*pc)->Close();
        if (r.err) co_return "read: " + r.err.text();
        if (r.n != data.size() || !std::equal(data.begin(), data.end(), buf.begin())) co_return "differs";
        co_return "ok";
      });
      EXPECT_EQ(out, "ok");
    }
  }
}

// In the quic relay mode a datagram's command comes on a stream of its
// own, which the server takes whole where it can: sizes on both sides of
// what it reads at once (about 2 KiB) and up to the largest cross intact.
TEST_F(TuicLoopback, QuicModeDatagramsOfEverySizeCrossWhole) {
  Start();
  auto client = v5::NewClient(V5(kPassword, 90, UdpRelayMode::Quic), true, Dialer(), ex);
  auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
    if (!pc) co_return pc.error().text();
    auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
    std::vector<std::uint8_t> buf(65536);
    for (const std::size_t size : {std::size_t{1}, std::size_t{2000}, std::size_t{2030}, std::size_t{2040},
                                   std::size_t{2100}, std::size_t{5000}, std::size_t{65535}}) {
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
      auto w = co_await (*pc)->WriteTo(data, to);
      if (w.err) co_return fmt::format("{} bytes, write: {}", size, w.err.text());
      auto r = co_await (*pc)->ReadFrom(buf);
      if (r.err) co_return fmt::format("{} bytes, read: {}", size, r.err.text());
      if (r.n != size || !std::equal(data.begin(), data.end(), buf.begin()))
        co_return fmt::format("{} bytes came back as {} differing", size, r.n);
    }
    (void)(*pc)->Close();
    co_return "whole";
  });
  EXPECT_EQ(out, "whole");
}

// A datagram's stream that comes before the Authenticate waits for it and is
// then served as the user's.
TEST_F(TuicLoopback, AQuicModeDatagramSentBeforeTheAuthenticateIsServed) {
  Start();
  auto conn = Raw();
  ASSERT_TRUE(conn);
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    v5::Packet p;
    p.ASSOC_ID = 7;
    p.ADDR = v5::NewAddressAddrPort(*netip::AddrPort::Parse("10.2.2.2:53"));
    p.DATA = {'e', 'a', 'r', 'l', 'y'};
    p.SIZE = static_cast<std::uint16_t>(p.DATA.size());
    v5::Bytes b;
    p.WriteTo(b);
    auto s = conn->OpenStream(false);
    if (!s) co_return "open";
    (void)co_await (*s)->Write(b);
    (void)(*s)->CloseWrite();
    asio::steady_timer t(ex, 200ms);
    co_await t.async_wait(kAwaitTuple);
    {
      std::lock_guard lk(mu);
      if (!udp_users.empty()) co_return "served before the Authenticate";
    }
    if (!co_await Authenticate(conn)) co_return "open uni";
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(mu);
        if (!udp_users.empty()) co_return udp_users.front();
      }
      asio::steady_timer wait(ex, 10ms);
      co_await wait.async_wait(kAwaitTuple);
    }
    co_return "never served";
  });
  EXPECT_EQ(got, kUser.String());
}

// Writes from a thread other than the connection's are queued for it: they
// leave in the order written, and once the connection is gone a later write
// fails instead of vanishing.
TEST_F(TuicLoopback, DatagramsWrittenFromAnotherThreadKeepTheirOrderAndSeeTheConnectionEnd) {
  Start();
  quic::ConnPtr dialled;
  DialFunc dial = [&, base = Dialer()](Context::Ptr ctx) -> Task<Result<quic::ConnPtr>> {
    auto c = co_await base(ctx);
    if (c) dialled = *c;
    co_return c;
  };
  auto o4 = std::make_shared<v4::ClientOption>();
  o4->Token = v4::GenTKN(kToken);
  for (auto client : {v5::NewClient(V5(), true, dial, ex), v4::NewClient(o4, true, dial, ex)}) {
    auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
      if (!pc) co_return pc.error().text();
      auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
      constexpr int kCount = 100;
      for (int i = 0; i < kCount; ++i) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(i), 0};
        if (auto w = co_await (*pc)->WriteTo(b, to); w.err) co_return "write: " + w.err.text();
      }
      // Echoes in order. Datagrams may be lost: a watchdog's close ends the
      // reading if the last one never comes.
      asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
      watchdog.async_wait([pc = *pc](boost::system::error_code ec) {
        if (!ec) (void)pc->Close();
      });
      std::uint8_t buf[16];
      int last = -1;
      while (last < kCount - 1) {
        auto r = co_await (*pc)->ReadFrom(buf);
        if (r.err) co_return last < 0 ? "no echo" : "ended at " + std::to_string(last);
        if (buf[0] <= last) co_return fmt::format("{} after {}", buf[0], last);
        last = buf[0];
      }
      watchdog.cancel();
      kt::RunOn(ex, [&]() -> Task<void> {
        dialled->CloseWithError(0, "gone");
        co_return;
      });
      for (int i = 0; i < 500; ++i) {
        const std::uint8_t b[1] = {0};
        if (auto w = co_await (*pc)->WriteTo(b, to); w.err) {
          (void)(*pc)->Close();
          co_return "ended";
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(kAwaitTuple);
      }
      co_return "writes still succeed";
    });
    EXPECT_EQ(out, "ended");
  }
}

// Datagrams written to destinations that alternate, by one address object
// or by new ones of the same value, each reach their own destination (the
// echo answers from it), whole: on the connection's own thread and from
// another, whose writes are encoded into the outbox.
TEST_F(TuicLoopback, DatagramsToAlternatingDestinationsEachReachTheirOwn) {
  Start();
  for (const auto& [where, on] : {std::pair{"the connection's thread", ex}, std::pair{"another thread", pool.at(1)}}) {
    for (const auto& client : BothVersions()) {
      SCOPED_TRACE(where);
      auto out = kt::RunOn(on, [&]() -> Task<std::string> {
        auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
        if (!pc) co_return pc.error().text();
        const std::string dests[] = {"10.2.2.2:53", "10.3.3.3:54", "[2001:db8::7]:55"};
        const auto shared = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse(dests[0]));
        constexpr int kCount = 30;
        for (int i = 0; i < kCount; ++i) {
          // Every third goes by the one shared object, the rest by fresh ones.
          const auto& d = dests[i % 3];
          net::AddrPtr to = i % 3 == 0 && i % 2 == 0 ? net::AddrPtr(shared)
                                                     : std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse(d));
          const std::string payload = fmt::format("{}|{}", i, d);
          if (auto w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                         payload.size()),
                                               to);
              w.err)
            co_return "write: " + w.err.text();
        }
        asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
        CloseOnExpiry(watchdog, *pc);
        std::set<int> seen;
        std::uint8_t buf[128];
        while (seen.size() < static_cast<std::size_t>(kCount)) {
          auto r = co_await (*pc)->ReadFrom(buf);
          if (r.err) co_return fmt::format("{} of {} came back", seen.size(), kCount);
          const std::string got(reinterpret_cast<char*>(buf), r.n);
          const auto bar = got.find('|');
          if (bar == std::string::npos) co_return "malformed " + got;
          if (got.substr(bar + 1) != r.addr->String()) co_return got + " came back from " + r.addr->String();
          seen.insert(std::stoi(got.substr(0, bar)));
        }
        watchdog.cancel();
        (void)(*pc)->Close();
        co_return "ok";
      });
      EXPECT_EQ(out, "ok");
    }
  }
}

// A v5 UDP client dials its connection on the thread its first flow's
// datagrams come in on, as the dial's context names it, wherever the dial
// was asked for; without a name it stays on the asking thread. A stream
// client's goes apart from the asking thread only when that is one of the
// process's io threads (the test's pool is not: it stays), source named or
// not. Datagrams written there cross whole.
TEST_F(TuicLoopback, AUdpClientsConnectionRunsOnTheThreadItsFirstFlowComesInOn) {
  Start();
  const Executor source = pool.at(1);
  struct Case {
    const char* what;
    bool udp, named;
    Executor want;
  };
  for (const Case& c : {Case{"udp, source named", true, true, source}, Case{"udp, none named", true, false, ex},
                        Case{"streams, source named", false, true, ex}}) {
    SCOPED_TRACE(c.what);
    auto client = v5::NewClient(V5(), c.udp, DialerHere(), ex);
    auto ctx = c.named ? Context::WithValue(Context::Background(), constant::kPacketSourceKey, source)
                       : Context::Background();
    if (!c.udp) {
      auto s = kt::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
        co_return co_await client->DialContext(ctx, To("10.0.0.4", 80));
      });
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_TRUE(client->QuicConn());
      EXPECT_TRUE(client->QuicConn()->executor() == c.want);
      EXPECT_EQ(kt::RunOn(pool.at(1), [&]() -> Task<std::string> { co_return co_await RoundTrip(*s, "stream"); }),
                "stream");
      (void)(*s)->Close();
      client->Close();
      continue;
    }
    auto pc = kt::RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await client->ListenPacket(ctx, To("10.2.2.2", 53));
    });
    ASSERT_TRUE(pc) << pc.error().text();
    ASSERT_TRUE(client->QuicConn());
    EXPECT_TRUE(client->QuicConn()->executor() == c.want);
    auto out = kt::RunOn(c.want, [&]() -> Task<std::string> {
      constexpr int kCount = 20;
      const auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
      for (int i = 0; i < kCount; ++i) {
        const std::string payload = fmt::format("{:04}", i) + std::string(1000, 'u');
        if (auto w = co_await (*pc)->WriteTo(
                std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), to);
            w.err)
          co_return "write: " + w.err.text();
      }
      asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
      CloseOnExpiry(watchdog, *pc);
      std::set<int> seen;
      std::vector<std::uint8_t> buf(2048);
      while (seen.size() < static_cast<std::size_t>(kCount)) {
        auto r = co_await (*pc)->ReadFrom(buf);
        if (r.err) co_return fmt::format("{} of {} came back", seen.size(), kCount);
        const std::string got(reinterpret_cast<char*>(buf.data()), r.n);
        if (got.size() != 1004 || got.substr(4) != std::string(1000, 'u')) co_return "damaged: " + got.substr(0, 8);
        seen.insert(std::stoi(got.substr(0, 4)));
      }
      watchdog.cancel();
      co_return "ok";
    });
    EXPECT_EQ(out, "ok");
    (void)(*pc)->Close();
    client->Close();
  }
}

// A writer on another thread than its connection's queues into the
// association's outbox: past its 1,024 entries a write fails with ENOBUFS
// and is counted, never reported written; the association goes on.
TEST_F(TuicLoopback, AFullOutboxFailsTheWriteAndCountsTheDrop) {
  Start();
  for (const auto& client : BothVersions()) {
    auto pc = kt::RunOn(pool.at(1), [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
    });
    ASSERT_TRUE(pc) << pc.error().text();
    // The connection's thread held: nothing leaves the outbox meanwhile.
    std::promise<void> release;
    std::promise<void> held;
    asio::post(ex, [&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    constexpr int kOver = 40;
    const std::uint64_t drops0 = OutboxDrops();
    auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
    struct Tally {
      int written = 0, full = 0;
      std::string other;
    };
    auto tally = kt::RunOn(pool.at(1), [&]() -> Task<Tally> {
      Tally t;
      const std::uint8_t b[2] = {7, 7};
      for (std::size_t i = 0; i < Outbox<v5::Packet>::kCapacity + kOver; ++i) {
        auto w = co_await (*pc)->WriteTo(b, to);
        if (!w.err) {
          ++t.written;
          if (w.n != sizeof b) t.other = "short write";
        } else if (w.err.is_errno(ENOBUFS) && w.n == 0) {
          ++t.full;
        } else {
          t.other = w.err.text();
        }
      }
      co_return t;
    });
    // Read before the server, on the held thread too, can answer anything.
    const std::uint64_t dropped = OutboxDrops() - drops0;
    release.set_value();
    EXPECT_EQ(tally.written, static_cast<int>(Outbox<v5::Packet>::kCapacity));
    EXPECT_EQ(tally.full, kOver);
    EXPECT_EQ(tally.other, "");
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(kOver));
    // The association still carries datagrams both ways.
    auto echoed = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      const std::uint8_t b[3] = {'e', 'n', 'd'};
      asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
      CloseOnExpiry(watchdog, *pc);
      // The outbox may still be full until its drain begins on the released thread.
      for (int tries = 0;; ++tries) {
        auto w = co_await (*pc)->WriteTo(b, to);
        if (!w.err) break;
        if (!w.err.is_errno(ENOBUFS) || tries == 500) co_return "write: " + w.err.text();
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(kAwaitTuple);
      }
      std::uint8_t buf[16];
      for (;;) {
        auto r = co_await (*pc)->ReadFrom(buf);
        if (r.err) co_return "read: " + r.err.text();
        if (r.n == 3) {
          watchdog.cancel();
          co_return std::string(reinterpret_cast<char*>(buf), r.n);
        }
      }
    });
    EXPECT_EQ(echoed, "end");
    (void)(*pc)->Close();
  }
}

// In the quic relay mode every datagram takes a stream of its own: a burst
// past the server's stream limit waits for credit and leaves the connection
// up for everything else on it.
TEST_F(TuicLoopback, AQuicModeBurstPastTheStreamLimitKeepsTheConnection) {
  Start();
  std::atomic<int> dials{0};
  auto o4 = std::make_shared<v4::ClientOption>();
  o4->Token = v4::GenTKN(kToken);
  o4->UdpRelayMode = UdpRelayMode::Quic;
  for (auto client : {v5::NewClient(V5(kPassword, 90, UdpRelayMode::Quic), true, Dialer(&dials), ex),
                      v4::NewClient(o4, true, Dialer(&dials), ex)}) {
    dials = 0;
    auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      auto pc = co_await client->ListenPacket(Context::Background(), To("10.2.2.2", 53));
      if (!pc) co_return pc.error().text();
      auto to = std::make_shared<netip::UDPAddr>(*netip::AddrPort::Parse("10.2.2.2:53"));
      const std::uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      // Past the outbox's room a write fails with ENOBUFS, dropped as a full
      // socket buffer drops it; any other failure ends the burst.
      for (std::size_t i = 0; i < 2 * Server::kMaxStreams; ++i)
        if (auto w = co_await (*pc)->WriteTo(b, to); w.err && !w.err.is_errno(ENOBUFS))
          co_return "write " + std::to_string(i) + ": " + w.err.text();
      auto c = co_await client->DialContext(Context::Background(), To("example.test", 80));
      if (!c) co_return "dial: " + c.error().text();
      auto echoed = co_await RoundTrip(*c, "still up");
      (void)(*c)->Close();
      (void)(*pc)->Close();
      co_return echoed;
    });
    EXPECT_EQ(out, "still up");
    EXPECT_EQ(dials.load(), 1);
  }
}

TEST_F(TuicLoopback, AFailedV4HandOffIsAnsweredConnectFailed) {
  Start();
  refuse_tcp = true;
  for (bool fast : {false, true}) {
    auto o = std::make_shared<v4::ClientOption>();
    o->Token = v4::GenTKN(kToken);
    o->FastOpen = fast;
    auto c = v4::NewClient(o, false, Dialer(), ex);
    auto out = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      auto a = co_await c->DialContext(Context::Background(), To("10.0.0.9", 80));
      if (!a) co_return a.error().text();
      std::uint8_t b[4];
      auto r = co_await (*a)->Read(b);
      co_return r.err ? r.err.text() : "read data";
    });
    EXPECT_EQ(out, "connect failed") << (fast ? "fast open" : "");
  }
}

// Bytes that no stretch of repeats as a whole would pass for.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string a(n, '\0');
  for (auto& ch : a) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return a;
}

// Two ends of a TCP connection on ex, near and far. With small buffers,
// the far end's receive side and the near end's send side hold far less
// than a test's stream carries.
Task<Result<std::pair<net::ConnPtr, net::ConnPtr>>> TcpPair(Executor ex, bool small_buffers = false) {
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!l) co_return Fail(l.error());
  const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
  auto near = co_await net::DialTcp(ex, {asio::ip::make_address("127.0.0.1"), port});
  if (!near) co_return Fail(near.error());
  auto far = co_await (*l)->Accept();
  if (!far) co_return Fail(far.error());
  if (small_buffers) {
    const int small = 64 * 1024;
    ::setsockopt((*near)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt((*far)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*near, *far};
}

// Two ends of a TCP connection on ex: the near one to relay, the far one
// that writes `send`, ends its side and then reads to the end, handing over
// what it read.
Task<Result<net::ConnPtr>> SocketWith(Executor ex, const std::string& send,
                                      std::shared_ptr<std::promise<std::string>> read) {
  auto ends = co_await TcpPair(ex);
  if (!ends) co_return Fail(ends.error());
  auto [near, far] = *ends;
  spawn(ex, [](net::ConnPtr far, const std::string& send, std::shared_ptr<std::promise<std::string>> read) -> Task<void> {
    (void)co_await far->Write(std::span(reinterpret_cast<const std::uint8_t*>(send.data()), send.size()));
    (void)far->CloseWrite();
    std::string got;
    std::vector<std::uint8_t> b(65536);
    for (;;) {
      auto r = co_await far->Read(b);
      got.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) break;
    }
    (void)far->Close();
    if (read) read->set_value(std::move(got));
  }(far, send, std::move(read)), "far end");
  co_return near;
}

// Reads a stream to its end; what came, and the error unless it ended cleanly.
Task<std::string> ReadToEnd(net::ConnPtr c) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (!r.err.is(kEOF)) out += "read: " + r.err.text();
      co_return out;
    }
  }
}

// The connections streams ride on, as the pool's clients and the server
// hand them out for their statistics: one each, the one that carried a
// stream's bytes counting them at both ends.
TEST_F(TuicLoopback, ThePoolAndTheServerHandOutTheConnectionsTheirStreamsRideOn) {
  Start();
  auto p = std::make_shared<PoolClient>(nullptr, V5(kPassword, 2), Dialer(), ex);
  EXPECT_TRUE(p->QuicConns(false).empty());
  EXPECT_TRUE(server->QuicConns().empty());
  const std::string text = Noise(300'000, 5);
  auto got = kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
    // The budget of two takes one stream a client: the second opens a fresh one.
    auto a = co_await p->DialContext(Context::Background(), To("10.0.0.4", 80));
    auto b = co_await p->DialContext(Context::Background(), To("10.0.0.4", 80));
    if (!a || !b) co_return "failed";
    auto x = co_await RoundTrip(*b, text);
    (void)(*a)->Close();
    (void)(*b)->Close();
    co_return x;
  });
  EXPECT_TRUE(got == text) << got.substr(0, 64);
  auto report = [](const quic::ConnPtr& c) {
    return kt::RunOn(c->executor(), [c]() -> Task<quic::ConnectionReport> { co_return c->Report(); });
  };
  const auto mine = p->QuicConns(false), theirs = server->QuicConns();
  EXPECT_TRUE(p->QuicConns(true).empty());
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_NE(mine[0], mine[1]);
  std::uint64_t sent = 0, echoed = 0, received = 0;
  for (const auto& c : mine) sent = std::max(sent, report(c).stats.bytes_sent);
  for (const auto& c : theirs) {
    const auto r = report(c);
    received = std::max(received, r.stats.bytes_received);
    echoed = std::max(echoed, r.stats.bytes_sent);
    EXPECT_TRUE(r.path) << "the server's UDP socket is ours";
  }
  EXPECT_GE(sent, text.size());
  EXPECT_GE(received, text.size());
  EXPECT_GE(echoed, text.size());
  p->Close();
}

// The server relays a stream with a TCP socket of the connection's own
// thread (its bulk answer filled into the stream's send buffer in place)
// or of another io thread (the socket read there and the chunks handed
// over): the answer reaches v5 and v4 clients byte-exact with its end, and
// a v4 client reads its Response before the answer's first byte.
TEST_F(TuicLoopback, ABulkAnswerFromAServerSideSocketArrivesWhole) {
  const std::string answer = Noise(5 << 20, 7);
  for (const std::size_t socket_thread : {0u, 1u}) {
    SCOPED_TRACE(socket_thread == 0 ? "socket on the connection's thread" : "socket on another io thread");
    const Executor there = pool.at(socket_thread);
    serve = [&answer, there](net::ConnPtr c) -> Task<void> {
      co_await asio::co_spawn(
          there,
          [](net::ConnPtr c, const std::string& answer) -> Task<void> {
            auto near = co_await SocketWith(co_await asio::this_coro::executor, answer, nullptr);
            if (near) co_await net::Relay(c, *near);
          }(c, answer),
          asio::use_awaitable_t<Executor>{});
    };
    if (!server) Start();
    auto o4 = std::make_shared<v4::ClientOption>();
    o4->Token = v4::GenTKN(kToken);
    const std::pair<const char*, ClientPtr> clients[] = {{"v5", v5::NewClient(V5(), false, Dialer(), ex)},
                                                        {"v4", v4::NewClient(o4, false, Dialer(), ex)}};
    for (const auto& [name, client] : clients) {
      SCOPED_TRACE(name);
      auto got = kt::RunOn(pool.at(1), [&, client = client]() -> Task<std::string> {
        auto a = co_await client->DialContext(Context::Background(), To("10.0.0.7", 80));
        if (!a) co_return "dial: " + a.error().text();
        auto out = co_await ReadToEnd(*a);
        (void)(*a)->Close();
        co_return out;
      });
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got == answer) << got.substr(0, 64);
      client->Close();
    }
  }
}

// A client-side relay from a TCP socket of the TUIC connection's thread (a
// mixed port's connection accepted there) fills the stream in place; from
// one of another io thread it reads the socket there and hands the chunks
// over. Either way the server reads the whole upload and its end, and its
// answer comes back.
TEST_F(TuicLoopback, ABulkUploadFromAClientSideSocketArrivesWhole) {
  const std::string upload = Noise(5 << 20, 11);
  std::shared_ptr<std::promise<std::string>> at_server;
  serve = [&at_server](net::ConnPtr c) -> Task<void> {
    auto to = at_server;
    to->set_value(co_await ReadToEnd(c));
    (void)co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>("done"), 4));
    (void)c->Close();
  };
  Start();
  for (const std::size_t socket_thread : {0u, 1u}) {
    SCOPED_TRACE(socket_thread == 0 ? "socket on the connection's thread" : "socket on another io thread");
    at_server = std::make_shared<std::promise<std::string>>();
    auto at_server_f = at_server->get_future();
    auto c5 = v5::NewClient(V5(), false, Dialer(), ex);
    auto back = std::make_shared<std::promise<std::string>>();
    auto back_f = back->get_future();
    const Executor there = pool.at(socket_thread);
    auto err = kt::RunOn(there, [&]() -> Task<std::string> {
      auto a = co_await c5->DialContext(Context::Background(), To("10.0.0.8", 80));
      if (!a) co_return "dial: " + a.error().text();
      auto near = co_await SocketWith(there, upload, back);
      if (!near) co_return "socket: " + near.error().text();
      co_await net::Relay(*near, *a);
      co_return "";
    });
    EXPECT_EQ(err, "");
    ASSERT_EQ(at_server_f.wait_for(10s), std::future_status::ready);
    const std::string got = at_server_f.get();
    EXPECT_EQ(got.size(), upload.size());
    EXPECT_TRUE(got == upload) << got.substr(0, 64);
    ASSERT_EQ(back_f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(back_f.get(), "done");
    c5->Close();
  }
}

// A client that stops reading holds the server to the stream window it
// gave (the server's relay fills the stream in place from its socket), and
// once it reads again the credit it gives back brings every byte, in order.
TEST_F(TuicLoopback, AStalledReaderHoldsTheServerToItsWindowAndThenGetsEveryByte) {
  constexpr std::size_t kWindow = 64 * 1024;
  const std::string answer = Noise(4 << 20, 13);
  serve = [&answer](net::ConnPtr c) -> Task<void> {
    auto near = co_await SocketWith(c->executor(), answer, nullptr);
    if (near) co_await net::Relay(c, *near);
  };
  Start();
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return "bind";
    auto cfg = kt::QuicClientConfig("h3");
    cfg.initial_stream_window = cfg.max_stream_window = kWindow;
    cfg.initial_connection_window = cfg.max_connection_window = 2 * kWindow;
    auto conn = co_await quic::Dial(*path, addr, cfg);
    if (!conn) co_return "dial: " + conn.error().text;
    if (!co_await Authenticate(*conn)) co_return "open uni";
    auto s = (*conn)->OpenStream(true);
    if (!s) co_return "open";
    (void)co_await (*s)->Write(v5::EncodeConnect(v5::NewAddressAddrPort(*netip::AddrPort::Parse("10.0.0.9:80"))));
    // From the first bytes on, long enough for a sender that ignored the
    // window to send far past it.
    std::uint8_t first[1];
    if (auto p = co_await (*s)->Peek(first); !p || *p == 0) co_return "nothing came";
    asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(kAwaitTuple);
    std::vector<std::uint8_t> buf(256 * 1024);
    std::string out;
    for (;;) {
      auto n = (*s)->ReadReady(buf);
      if (!n) co_return "ready: " + n.error().text;
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (out.empty() || out.size() > kWindow)
      co_return "arrived while stalled: " + std::to_string(out.size()) + " bytes";
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) co_return "read: " + n.error().text;
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (*conn)->CloseWithError(0, "");
    co_return out;
  });
  EXPECT_EQ(got.size(), answer.size()) << got.substr(0, 80);
  EXPECT_TRUE(got == answer);
}

// Writes text to c in pieces, counting in written what c took, until all
// is written or a write fails; then closes c unless told not to.
Task<void> WriteCounting(net::ConnPtr c, const std::string& text, std::shared_ptr<std::atomic<std::size_t>> written,
                         bool close = true) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(64 * 1024, text.size() - at);
    auto w = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data() + at), n));
    at += w.n;
    written->store(at);
    if (w.err) break;
  }
  if (close) (void)c->Close();
}

// Reads c to its end on its executor; what came, or "unended" when it has
// not ended within 20 s.
std::string ReadToEndWithin(net::ConnPtr c) {
  auto got = std::make_shared<std::promise<std::string>>();
  auto f = got->get_future();
  spawn(
      c->executor(),
      [](net::ConnPtr c, std::shared_ptr<std::promise<std::string>> got) -> Task<void> {
        got->set_value(co_await ReadToEnd(c));
      }(c, got),
      "read to end");
  if (f.wait_for(20s) != std::future_status::ready) {
    (void)c->Close();
    return "unended";
  }
  return f.get();
}

// Waits until *count has stood still, above 0, for half a second (10 s at
// most); its value then.
std::size_t Settled(const std::atomic<std::size_t>& count) {
  std::size_t last = 0;
  for (int still = 0, i = 0; still < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = count.load();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  return last;
}

// A client-side relay from the stream to a socket of another io thread,
// whose reader stalls: the chunks it hands over wait in a bounded queue,
// so the stream stops being read and the server is held to the window the
// client gave, far short of the answer; once the socket is read again
// every byte arrives, in order, with the end.
TEST_F(TuicLoopback, AStalledSocketReaderBeyondTheClientHoldsTheServerToTheWindow) {
  constexpr std::size_t kWindow = 256 * 1024;
  const std::string answer = Noise(24 << 20, 17);
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  serve = [&answer, written](net::ConnPtr c) -> Task<void> { co_await WriteCounting(c, answer, written); };
  Start();
  auto c5 = v5::NewClient(V5(), false, Dialer(nullptr, kWindow), ex);
  const Executor there = pool.at(1);
  auto ends = kt::RunOn(there, [&]() -> Task<Result<std::pair<net::ConnPtr, net::ConnPtr>>> {
    co_return co_await TcpPair(there, true);
  });
  ASSERT_TRUE(ends) << ends.error().text();
  auto [near, far] = *ends;
  auto relayed = std::make_shared<std::promise<std::string>>();
  auto relayed_f = relayed->get_future();
  spawn(
      there,
      [](ClientPtr c5, net::ConnPtr near, std::shared_ptr<std::promise<std::string>> relayed) -> Task<void> {
        auto a = co_await c5->DialContext(Context::Background(), To("10.0.0.10", 80));
        if (!a) {
          relayed->set_value("dial: " + a.error().text());
          co_return;
        }
        co_await net::Relay(near, *a);
        relayed->set_value("");
      }(c5, near, relayed),
      "relay");
  const std::size_t held = Settled(*written);
  // The window, the queue's chunks and the sockets' small buffers: about
  // 2 MiB. A queue without a bound takes the whole answer.
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, std::size_t{6} << 20) << "of " << answer.size();
  const std::string got = ReadToEndWithin(far);
  (void)far->Close();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  ASSERT_EQ(relayed_f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(relayed_f.get(), "");
  c5->Close();
}

// A bulk download through a client-side relay to a socket of the TUIC
// connection's thread or of another: a reset of the far socket stops the
// server's stream (its writes fail, long before the answer is out), and a
// reset of the server's stream ends the far socket's read early; either
// way the relay ends.
TEST_F(TuicLoopback, AResetAtEitherEndOfABulkDownloadReachesTheOther) {
  const std::string answer = Noise(48 << 20, 19);
  struct Case {
    const char* name;
    std::size_t socket_thread;
    bool far_resets;  // else the server resets its stream
  };
  const Case cases[] = {{"far socket resets, same thread", 0, true},
                        {"far socket resets, another thread", 1, true},
                        {"server resets, same thread", 0, false},
                        {"server resets, another thread", 1, false}};
  std::shared_ptr<std::promise<std::size_t>> served;
  bool server_resets = false;
  serve = [&](net::ConnPtr c) -> Task<void> {
    auto done = served;
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    if (server_resets) {
      co_await WriteCounting(c, answer.substr(0, 2 << 20), written, false);
      if (auto q = std::dynamic_pointer_cast<quicStreamConn>(c)) kt::RunOn(c->executor(), [q]() -> Task<void> {
        q->Reset(7);
        co_return;
      });
    } else {
      co_await WriteCounting(c, answer, written);
    }
    done->set_value(written->load());
  };
  Start();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    served = std::make_shared<std::promise<std::size_t>>();
    auto served_f = served->get_future();
    server_resets = !k.far_resets;
    auto c5 = v5::NewClient(V5(), false, Dialer(), ex);
    const Executor there = pool.at(k.socket_thread);
    auto ends = kt::RunOn(there, [&]() -> Task<Result<std::pair<net::ConnPtr, net::ConnPtr>>> {
      co_return co_await TcpPair(there, true);
    });
    ASSERT_TRUE(ends) << ends.error().text();
    auto [near, far] = *ends;
    auto relayed = std::make_shared<std::promise<void>>();
    auto relayed_f = relayed->get_future();
    spawn(
        there,
        [](ClientPtr c5, net::ConnPtr near, std::shared_ptr<std::promise<void>> relayed) -> Task<void> {
          auto a = co_await c5->DialContext(Context::Background(), To("10.0.0.11", 80));
          if (a) co_await net::Relay(near, *a);
          else (void)near->Close();
          relayed->set_value();
        }(c5, near, relayed),
        "relay");
    if (k.far_resets) {
      // Once the download is well under way.
      const std::string first = kt::RunOn(there, [&]() -> Task<std::string> {
        std::vector<std::uint8_t> b(1 << 20);
        std::string out;
        while (out.size() < (1u << 20)) {
          auto r = co_await far->Read(b);
          out.append(reinterpret_cast<const char*>(b.data()), r.n);
          if (r.err) break;
        }
        const linger abort{1, 0};
        ::setsockopt(far->NativeHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        (void)far->Close();
        co_return out;
      });
      EXPECT_TRUE(first == answer.substr(0, first.size()));
      ASSERT_EQ(served_f.wait_for(20s), std::future_status::ready);
      EXPECT_LT(served_f.get(), answer.size());
    } else {
      // Without the reset carried over the stream has no end.
      const std::string got = ReadToEndWithin(far);
      (void)far->Close();
      ASSERT_NE(got, "unended");
      EXPECT_LE(got.size(), std::size_t{2} << 20);
      EXPECT_TRUE(got == answer.substr(0, got.size()));
      ASSERT_EQ(served_f.wait_for(20s), std::future_status::ready);
    }
    ASSERT_EQ(relayed_f.wait_for(20s), std::future_status::ready);
    c5->Close();
  }
}

TEST_F(TuicLoopback, ThePoolRetiresClientsIdleOverThirtyMinutes) {
  Start();
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  auto p = std::make_shared<PoolClient>(nullptr, V5(kPassword, 2), Dialer(), ex);
  const auto base = Clock::now();
  p->now = [clock, base] { return base + std::chrono::nanoseconds(clock->load()); };
  auto open_two = [&] {
    return kt::RunOn(pool.at(1), [&]() -> Task<std::vector<net::ConnPtr>> {
      std::vector<net::ConnPtr> out;
      for (int i = 0; i < 2; ++i) {
        auto c = co_await p->DialContext(Context::Background(), To("10.0.0.4", 80));
        if (c) out.push_back(*c);
      }
      co_return out;
    });
  };
  auto conns = open_two();
  ASSERT_EQ(conns.size(), 2u);
  ASSERT_EQ(p->Clients(false), 2u);
  for (auto& c : conns) (void)c->Close();
  conns.clear();
  // Slots come back 5 s after their close.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && p->OpenStreams(false) != 0) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(p->OpenStreams(false), 0);
  // A request whose name cannot be sent gives its slot back at once, so
  // only the selection and the clean-up it runs are seen.
  auto select = [&]() -> std::string {
    return kt::RunOn(pool.at(1), [&]() -> Task<std::string> {
      auto c = co_await p->DialContext(Context::Background(), To(std::string(256, 'h'), 80));
      co_return c ? "opened" : c.error().text();
    });
  };
  clock->store(std::chrono::nanoseconds(kIdleClient).count());
  EXPECT_EQ(select(), "tuic: host name too long");
  EXPECT_EQ(p->Clients(false), 2u) << "exactly 30 minutes idle stays";
  clock->fetch_add(std::chrono::nanoseconds(kIdleClient).count() + 1);
  EXPECT_EQ(select(), "tuic: host name too long");
  EXPECT_EQ(p->Clients(false), 1u);
  p->Close();
}

}  // namespace
}  // namespace drovane::transport::tuic
