// The shared handler on a fake engine: what each kind of stream becomes.

#include "listener/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "common/async/io_pool.h"
#include "common/net/deadline/signal.h"
#include "common/net/relay/in_place.h"
#include "common/net/socket.h"
#include "transport/internal/io.h"
#include "common/net/testutil.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/netip.h"
#include "listener/handler/vmess_mux.h"
#include "testing/task.h"
#include "transport/uot/uot.h"

namespace drovane::listener_handler {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace socks5 = transport::socks5;

class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      tcp.push_back(*m);
    }
    // Held until it ends, as a relay would.
    std::vector<std::uint8_t> b(64);
    while (hold) {
      auto r = co_await conn->Read(b);
      if (r.err) break;
    }
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    std::lock_guard lk(mu);
    udp.push_back(*m);
    payloads.emplace_back(p->Data().begin(), p->Data().end());
    packets.push_back(std::move(p));
  }
  constant::NatTable& NatTable() override { std::abort(); }

  bool hold = false;
  std::mutex mu;
  std::vector<constant::Metadata> tcp, udp;
  std::vector<Bytes> payloads;
  std::vector<constant::UDPPacketPtr> packets;
};

TEST(ListenerHandler, StreamsBecomeWhatTheirDestinationAsks) {
  const Executor ex = io_pool().next();
  // One UDP-over-TCP (version 1) datagram, as a client frames it.
  auto framer = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{});
  auto pc = transport::uot::NewPacketConn(framer, transport::uot::kLegacyVersion, {});
  const auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.7"), 53);
  const Bytes query{'q'};
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto w = co_await pc->WriteTo(query, dst);
    EXPECT_FALSE(w.err);
  });
  // A version 2 connect request to the same destination, then the bare datagram.
  Bytes connect = *transport::uot::EncodeRequest(true, dst->AddrPort().value());
  connect.insert(connect.end(), {0, 1, 'q'});

  struct Case {
    const char* what;
    std::string target;
    Bytes stream;          // what the client sends after its request
    std::size_t tcp, udp;  // what reaches the engine
  } cases[] = {
      {"a destination", "example.com:80", {}, 1, 0},
      {"the multiplex marker", "sp.mux.sing-box.arpa:444", {}, 0, 0},
      {"the VMess multiplex marker", "v1.mux.cool:0", {}, 0, 0},
      {"UDP over TCP", std::string(transport::uot::kLegacyMagicAddress) + ":0", framer->Written(), 0, 1},
      // The version 2 request cut inside its address: nothing goes on.
      {"UDP over TCP version 2, connected", std::string(transport::uot::kMagicAddress) + ":0", connect, 0, 1},
      {"UDP over TCP version 2 cut short", std::string(transport::uot::kMagicAddress) + ":0", {0, 0, 192, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tunnel = std::make_shared<RecordingTunnel>();
    ListenerHandler base({tunnel, constant::Type::ShadowSocks, {inbound::WithInName("server")}});
    const auto handler = base.TypeMutation(constant::Type::Vmess);
    EXPECT_EQ(base.Config().Type, constant::Type::ShadowSocks) << "the original keeps its kind";
    auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{c.stream});
    const auto target = socks5::ParseAddr(c.target);
    const inbound::Additions extra{inbound::WithInUser("alice")};
    kalvento::testing::RunOn(ex, [&]() -> Task<void> { co_await handler.HandleSocket(target, conn, conn, extra); });
    EXPECT_TRUE(conn->closed);
    std::lock_guard lk(tunnel->mu);
    ASSERT_EQ(tunnel->tcp.size(), c.tcp);
    ASSERT_EQ(tunnel->udp.size(), c.udp);
    for (const auto& m : tunnel->tcp) {
      EXPECT_EQ(m.Host, "example.com");
      EXPECT_EQ(m.Type, constant::Type::Vmess) << "the mutated kind";
      EXPECT_EQ(m.InName, "server");
      EXPECT_EQ(m.InUser, "alice") << "the connection's own additions come last";
    }
    for (const auto& m : tunnel->udp) {
      EXPECT_EQ(m.DstIP.String(), "192.0.2.7");
      EXPECT_EQ(m.DstPort, 53);
      EXPECT_EQ(m.InUser, "alice");
      EXPECT_EQ(tunnel->payloads[0], Bytes{'q'});
    }
  }
}

// Each UDP-over-TCP stream is a session of its own, even from one client;
// once its stream has ended, an answer to one of its packets fails.
TEST(ListenerHandler, PacketStreamsAreSessionsOfTheirOwnAndEndTheirAnswers) {
  const Executor ex = io_pool().next();
  auto framer = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{});
  auto pc = transport::uot::NewPacketConn(framer, transport::uot::kLegacyVersion, {});
  const auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.7"), 53);
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    const Bytes q{'q'};
    EXPECT_FALSE((co_await pc->WriteTo(q, dst)).err);
  });
  auto tunnel = std::make_shared<RecordingTunnel>();
  ListenerHandler handler({tunnel, constant::Type::ShadowSocks, {}});
  const auto target = socks5::ParseAddr(std::string(transport::uot::kLegacyMagicAddress) + ":0");
  for (int i = 0; i < 2; ++i) {
    auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{framer->Written()});
    kalvento::testing::RunOn(ex, [&]() -> Task<void> { co_await handler.HandleSocket(target, conn, conn); });
    EXPECT_TRUE(conn->closed);
  }
  std::lock_guard lk(tunnel->mu);
  ASSERT_EQ(tunnel->packets.size(), 2u);
  const auto a = tunnel->packets[0]->LocalAddr(), b = tunnel->packets[1]->LocalAddr();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->String(), b->String()) << "two sessions in the engine";
  const Bytes answer{'a'};
  auto late = kalvento::testing::RunOn(ex, [&]() { return tunnel->packets[0]->WriteBack(answer, dst); });
  EXPECT_EQ(late.err.text(), "writeBack to closed connection");
  auto none = kalvento::testing::RunOn(ex, [&]() { return tunnel->packets[1]->WriteBack(answer, nullptr); });
  EXPECT_EQ(none.err.text(), "address is invalid");
}

// A packet stream opened to the packet-address marker carries each
// datagram's destination in front of it, both ways; any other stream's
// datagrams go where the stream was opened to, bytes untouched.
TEST(ListenerHandler, PacketStreamsToThePacketAddressMarkerCarryTheirOwnDestinations) {
  const Executor ex = io_pool().next();
  const Bytes to_dns{1, 192, 0, 2, 7, 0, 53, 'q'};
  const Bytes to_web{1, 198, 51, 100, 1, 0x01, 0xbb, 'r'};
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> destinations;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"the marker", "sp.packet-addr.v2fly.arpa", {"192.0.2.7:53", "198.51.100.1:443"}, {{'q'}, {'r'}}},
      {"a plain destination", "example.com", {"example.com:53", "example.com:53"}, {to_dns, to_web}},
      {"no destination named", "", {"example.com:53", "example.com:53"}, {to_dns, to_web}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tunnel = std::make_shared<RecordingTunnel>();
    ListenerHandler handler({tunnel, constant::Type::Vmess, {}});
    auto pc = std::make_shared<net::testing::ScriptPackets>(ex, std::deque<Bytes>{to_dns, to_web},
                                              std::make_shared<net::CustomAddr>("udp", "example.com:53", nullptr));
    auto raw = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{});
    kalvento::testing::RunOn(ex, [&]() -> Task<void> { co_await handler.HandlePacketConn(pc, raw, {}, c.host); });
    std::lock_guard lk(tunnel->mu);
    ASSERT_EQ(tunnel->udp.size(), c.destinations.size());
    for (std::size_t i = 0; i < c.destinations.size(); ++i) {
      const auto& m = tunnel->udp[i];
      EXPECT_EQ(m.Host.empty() ? netip::JoinHostPort(m.DstIP.String(), m.DstPort) : netip::JoinHostPort(m.Host, m.DstPort),
                c.destinations[i]);
      EXPECT_EQ(tunnel->payloads[i], c.payloads[i]);
    }
  }
  // An answer on the marker's stream goes back with its source in front.
  auto tunnel = std::make_shared<RecordingTunnel>();
  ListenerHandler handler({tunnel, constant::Type::Vmess, {}});
  auto pc = std::make_shared<net::testing::ScriptPackets>(ex, std::deque<Bytes>{to_dns},
                                            std::make_shared<net::CustomAddr>("udp", "x:1", nullptr));
  auto raw = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{});
  net::IoResult answered{0, Error::New("not answered")};
  // Answered while the stream still reads, before its end.
  pc->at_end = [&]() -> Task<void> {
    const Bytes answer{'a'};
    answered = co_await tunnel->packets.at(0)->WriteBack(
        answer, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.7"), 53));
  };
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    co_await handler.HandlePacketConn(pc, raw, {}, "sp.packet-addr.v2fly.arpa");
  });
  ASSERT_FALSE(answered.err) << answered.err.text();
  std::lock_guard lk(pc->mu);
  EXPECT_EQ(pc->out, std::vector<Bytes>{Bytes({1, 192, 0, 2, 7, 0, 53, 'a'})});
}

// The dialler for layers in front of a server: TCP through the engine as
// the kernel's own connection, to the proxy it forces; nothing else.
TEST(ListenerHandler, TheDialerReachesTheEngineOnlyOverTcp) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  const Dialer dialer(tunnel, "handshake-proxy");
  for (const char* network : {"tcp", "tcp4", "tcp6"}) {
    SCOPED_TRACE(network);
    auto c = dialer.DialContext(network, "example.com:443");
    ASSERT_TRUE(c) << c.error().text();
    (void)(*c)->Close();
  }
  ASSERT_TRUE(kalvento::testing::Eventually([&] {
    std::lock_guard lk(tunnel->mu);
    return tunnel->tcp.size() == 3;
  }));
  {
    std::lock_guard lk(tunnel->mu);
    for (const auto& m : tunnel->tcp) {
      EXPECT_EQ(m.Host, "example.com");
      EXPECT_EQ(m.DstPort, 443);
      EXPECT_EQ(m.Type, constant::Type::Inner);
      EXPECT_EQ(m.SpecialProxy, "handshake-proxy");
    }
  }
  for (const char* network : {"udp", "unix", ""}) {
    auto c = dialer.DialContext(network, "example.com:443");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), std::string("unsupported network ") + network);
  }
  auto pc = dialer.ListenPacket("example.com:443");
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), "unsupported ListenPacket");
  std::lock_guard lk(tunnel->mu);
  EXPECT_EQ(tunnel->tcp.size(), 3u) << "nothing else reached the engine";
}

// A multiplex frame: metadata (ID, status, option, then network, port and
// an IPv4 address on new frames) and the data.
Bytes muxFrame(std::uint16_t id, std::uint8_t status, std::uint8_t network, const Bytes& data,
               std::uint16_t port = 80) {
  Bytes meta{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), status,
             static_cast<std::uint8_t>(data.empty() ? 0 : 1)};
  if (status == 1) {
    const Bytes addr{network, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 1, 10, 0, 0, 1};
    meta.insert(meta.end(), addr.begin(), addr.end());
  }
  Bytes f{static_cast<std::uint8_t>(meta.size() >> 8), static_cast<std::uint8_t>(meta.size())};
  f.insert(f.end(), meta.begin(), meta.end());
  if (!data.empty()) {
    f.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

TEST(ListenerHandler, VmessMuxSubConnectionsAndTheirBound) {
  const Executor ex = io_pool().next();
  Bytes script = muxFrame(1, 1, 2, {'q'});  // UDP, a datagram on the new frame
  for (std::uint16_t id = 2; id <= kMaxMuxSessions + 1; ++id) {
    auto f = muxFrame(id, 1, 1, id == 2 ? Bytes{'h', 'i'} : Bytes{});
    script.insert(script.end(), f.begin(), f.end());
  }
  // Data for a known stream, and an end frame.
  for (const auto& f : {muxFrame(2, 2, 0, {'!'}), muxFrame(3, 3, 0, {})}) script.insert(script.end(), f.begin(), f.end());
  auto tunnel = std::make_shared<RecordingTunnel>();
  tunnel->hold = true;
  ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
  auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{script});
  const auto target = socks5::ParseAddr("v1.mux.cool:0");
  const inbound::Additions extra{inbound::WithInUser("alice")};
  kalvento::testing::RunOn(ex, [&]() -> Task<void> { co_await handler.HandleSocket(target, conn, conn, extra); });
  EXPECT_TRUE(kalvento::testing::Eventually([&] {
    std::lock_guard lk(tunnel->mu);
    return tunnel->tcp.size() == kMaxMuxSessions - 1 && tunnel->udp.size() == 1;
  }));
  std::lock_guard lk(tunnel->mu);
  ASSERT_EQ(tunnel->tcp.size(), kMaxMuxSessions - 1) << "the one beyond the bound never reaches the engine";
  EXPECT_EQ(tunnel->tcp[0].DstIP.String(), "10.0.0.1");
  EXPECT_EQ(tunnel->tcp[0].InUser, "alice");
  ASSERT_EQ(tunnel->udp.size(), 1u);
  EXPECT_EQ(tunnel->payloads[0], Bytes{'q'});
  // The 129th new frame is ended at once with the error option (written on
  // the session's own turn, maybe after the others reached the engine).
  const Bytes refused{0, 4, 0, static_cast<std::uint8_t>(kMaxMuxSessions + 1), 3, 2};
  EXPECT_TRUE(kalvento::testing::Eventually([&] {
    const auto written = conn->Written();
    return std::search(written.begin(), written.end(), refused.begin(), refused.end()) != written.end();
  }));
}

// A stream's reads take the frames on hand in one go, byte for byte across
// frame boundaries and within the reader's room; datagrams stay one per read.
TEST(ListenerHandler, VmessMuxStreamReadsJoinFramesAndDatagramsStayApart) {
  const Executor ex = io_pool().next();
  // A tunnel that reads its one stream only once the session's frames are
  // all in, in 20,000-byte reads, and keeps the datagrams.
  class JoiningTunnel final : public constant::Tunnel {
   public:
    Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata>) override {
      co_await go->Wait();
      std::vector<std::uint8_t> b(20000);
      for (;;) {
        auto r = co_await conn->Read(b);
        if (r.n > 0) {
          std::lock_guard lk(mu);
          reads.push_back(r.n);
          got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        }
        if (r.err) {
          std::lock_guard lk(mu);
          end = r.err;
          break;
        }
      }
      (void)conn->Close();
    }
    void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata>) override {
      std::lock_guard lk(mu);
      datagrams.emplace_back(p->Data().begin(), p->Data().end());
    }
    constant::NatTable& NatTable() override { std::abort(); }

    net::deadline::SignalPtr go = std::make_shared<net::deadline::Signal>();
    std::mutex mu;
    std::vector<std::size_t> reads;
    Bytes got;
    std::vector<Bytes> datagrams;
    Error end;
  };
  Bytes want, script;
  auto add = [&](const Bytes& f) { script.insert(script.end(), f.begin(), f.end()); };
  // Five frames of 8,000 bytes on stream 2, each its own letter; two
  // datagrams on stream 3; then both ended.
  for (int i = 0; i < 5; ++i) {
    const Bytes data(8000, static_cast<std::uint8_t>('a' + i));
    want.insert(want.end(), data.begin(), data.end());
    add(muxFrame(2, i == 0 ? 1 : 2, 1, data));
  }
  add(muxFrame(3, 1, 2, {'x', '1'}));
  add(muxFrame(3, 2, 0, {'y', '2', '2'}));
  add(muxFrame(3, 3, 0, {}));
  add(muxFrame(2, 3, 0, {}));
  auto tunnel = std::make_shared<JoiningTunnel>();
  ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
  auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{script});
  const auto target = socks5::ParseAddr("v1.mux.cool:0");
  kalvento::testing::RunOn(ex, [&]() -> Task<void> { co_await handler.HandleSocket(target, conn, conn, {}); });
  tunnel->go->Fire();
  ASSERT_TRUE(kalvento::testing::Eventually([&] {
    std::lock_guard lk(tunnel->mu);
    return static_cast<bool>(tunnel->end) && tunnel->datagrams.size() == 2;
  }));
  std::lock_guard lk(tunnel->mu);
  EXPECT_TRUE(tunnel->end.is(kEOF)) << tunnel->end.text();
  EXPECT_TRUE(tunnel->got == want) << tunnel->got.size();
  EXPECT_EQ(tunnel->reads, (std::vector<std::size_t>{20000, 20000})) << "each read fills its room across frames";
  EXPECT_EQ(tunnel->datagrams, (std::vector<Bytes>{{'x', '1'}, {'y', '2', '2'}}));
}

// The client stream read in pieces of any size, frames cut anywhere (in
// their lengths, metadata and data), frames as large as the format allows,
// keep-alives and two streams taking turns: each stream gets its bytes in
// order and its end, datagrams stay whole; and once a transfer is on the
// stream is read in rooms larger than a frame of 64 KiB.
TEST(ListenerHandler, VmessMuxFramesCutAnywhereReachTheirStreams) {
  const Executor ex = io_pool().next();
  // Reads every stream to its end, keyed by the port its frame named.
  class CollectingTunnel final : public constant::Tunnel {
   public:
    Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
      std::vector<std::uint8_t> b(50000);
      Bytes got;
      Error end;
      for (;;) {
        auto r = co_await conn->Read(b);
        got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) {
          end = r.err;
          break;
        }
      }
      (void)conn->Close();
      std::lock_guard lk(mu);
      streams[m->DstPort] = std::move(got);
      ends[m->DstPort] = end;
    }
    void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata>) override {
      std::lock_guard lk(mu);
      datagrams.emplace_back(p->Data().begin(), p->Data().end());
    }
    constant::NatTable& NatTable() override { std::abort(); }

    std::mutex mu;
    std::map<std::uint16_t, Bytes> streams;
    std::map<std::uint16_t, Error> ends;
    std::vector<Bytes> datagrams;
  };
  Bytes script;
  std::map<std::uint16_t, Bytes> want;
  std::uint8_t next = 0;
  auto add = [&](std::uint16_t id, std::uint8_t status, std::uint8_t network, std::size_t n) {
    Bytes data(n);
    for (auto& b : data) b = next++;
    if (network != 2) want[id].insert(want[id].end(), data.begin(), data.end());
    // New frames name port id (network 1 TCP, 2 UDP).
    const auto f = muxFrame(id, status, network, data, id);
    script.insert(script.end(), f.begin(), f.end());
  };
  add(2, 1, 1, 1);
  add(3, 1, 1, 0);
  add(4, 1, 2, 5);  // a datagram on the new frame
  for (const std::size_t n : {65535, 1, 2048, 2048, 2048, 40000, 65535}) add(2, 2, 0, n);
  add(3, 2, 0, 3000);
  add(2, 2, 0, 2048);
  add(3, 2, 0, 65535);
  add(4, 2, 0, 7);   // another datagram
  add(2, 4, 0, 0);   // keep-alive
  add(2, 2, 0, 100);
  add(2, 3, 0, 0);
  add(3, 3, 0, 0);
  add(4, 3, 0, 0);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{16384},
                                  std::size_t{70000}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(piece);
    auto tunnel = std::make_shared<CollectingTunnel>();
    ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
    auto conn = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{script}, piece);
    kalvento::testing::RunOn(ex, [&]() -> Task<void> {
      co_await handler.HandleSocket(socks5::ParseAddr("v1.mux.cool:0"), conn, conn, {});
    });
    ASSERT_TRUE(kalvento::testing::Eventually([&] {
      std::lock_guard lk(tunnel->mu);
      return tunnel->ends.size() == 2 && tunnel->datagrams.size() == 2;
    }));
    std::lock_guard lk(tunnel->mu);
    for (const std::uint16_t id : {2, 3}) {
      EXPECT_TRUE(tunnel->ends[id].is(kEOF)) << id << ": " << tunnel->ends[id].text();
      EXPECT_TRUE(tunnel->streams[id] == want[id]) << id << ": " << tunnel->streams[id].size() << " of " << want[id].size();
    }
    ASSERT_EQ(tunnel->datagrams.size(), 2u);
    EXPECT_EQ(tunnel->datagrams[0].size(), 5u);
    EXPECT_EQ(tunnel->datagrams[1].size(), 7u);
    if (piece > 70000) {
      EXPECT_GT(*std::max_element(conn->rooms.begin(), conn->rooms.end()), 65536u) << "large reads once bulk";
    }
  }
}

// What a sub-connection writes reaches the client stream in one write: a
// stream's bytes as frames of at most 16 KiB, a datagram as one frame.
// A client stream of scripted frames that stays open after them until end
// fires, so that the answers are in before it closes.
class HeldConn final : public net::testing::ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (!first) co_await end->Wait();
    first = false;
    co_return co_await ScriptConn::Read(p);
  }
  bool first = true;
  net::deadline::SignalPtr end = std::make_shared<net::deadline::Signal>();
};

TEST(ListenerHandler, VmessMuxWritesLeaveAsFramesInOneWrite) {
  const Executor ex = io_pool().next();
  // Answers its stream with 40,000 bytes and keeps its datagram.
  class AnsweringTunnel final : public constant::Tunnel {
   public:
    Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata>) override {
      const Bytes answer(40000, 's');
      auto w = co_await conn->Write(answer);
      std::lock_guard lk(mu);
      written = w.n;
      ++done;
    }
    void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata>) override {
      std::lock_guard lk(mu);
      packet = std::move(p);
      ++done;
    }
    constant::NatTable& NatTable() override { std::abort(); }

    std::mutex mu;
    std::size_t written = 0;
    constant::UDPPacketPtr packet;
    int done = 0;
  };
  auto tunnel = std::make_shared<AnsweringTunnel>();
  Bytes script = muxFrame(2, 1, 1, {'q'});
  const auto udp = muxFrame(3, 1, 2, {'d'});
  script.insert(script.end(), udp.begin(), udp.end());
  ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
  auto conn = std::make_shared<HeldConn>(ex, std::deque<Bytes>{script});
  auto served = kalvento::testing::Go(ex, [&]() -> Task<void> {
    co_await handler.HandleSocket(socks5::ParseAddr("v1.mux.cool:0"), conn, conn, {});
  });
  const bool answered = kalvento::testing::Eventually([&] {
    std::lock_guard lk(tunnel->mu);
    return tunnel->done == 2;
  });
  const Bytes answer(20000, 'u');
  const auto from = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.1"), 80);
  Error back = Error::New("no datagram reached the engine");
  if (answered) back = kalvento::testing::RunOn(ex, [&]() { return tunnel->packet->WriteBack(answer, from); }).err;
  conn->end->Fire();
  kalvento::testing::Await(served);
  ASSERT_TRUE(answered);
  EXPECT_EQ(tunnel->written, 40000u);
  EXPECT_FALSE(back) << back.text();
  // Frame by frame: the ID, the status and the lengths of each write.
  std::vector<std::vector<std::pair<std::uint16_t, std::size_t>>> writes;
  {
    std::lock_guard lk(conn->writes_mu_);
    for (const auto& w : conn->writes) {
      auto& frames = writes.emplace_back();
      for (std::size_t at = 0; at + 8 <= w.size();) {
        const std::size_t n = static_cast<std::size_t>(w[at + 6] << 8 | w[at + 7]);
        frames.emplace_back(static_cast<std::uint16_t>(w[at + 2] << 8 | w[at + 3]), n);
        EXPECT_EQ(w[at + 4], 2) << "keep";
        at += 8 + n;
      }
    }
  }
  using Frames = std::vector<std::pair<std::uint16_t, std::size_t>>;
  const Frames stream{{2, 16384}, {2, 16384}, {2, 7232}}, datagram{{3, 20000}};
  EXPECT_EQ(std::count(writes.begin(), writes.end(), stream), 1) << "the stream's answer in one write";
  EXPECT_EQ(std::count(writes.begin(), writes.end(), datagram), 1) << "the datagram in one frame";
}

// Each stream's data and whether its end frame came, from the mux frames a
// server wrote to conn so far; faults go to errors.
struct Seen {
  std::map<std::uint16_t, Bytes> data;
  std::map<std::uint16_t, int> ends;
  std::vector<std::string> errors;
};
Seen SeenFrames(HeldConn& conn) {
  Bytes wire;
  {
    std::lock_guard lk(conn.writes_mu_);
    for (const auto& w : conn.writes) wire.insert(wire.end(), w.begin(), w.end());
  }
  Seen out;
  for (std::size_t at = 0; at + 6 <= wire.size();) {
    const std::uint16_t id = static_cast<std::uint16_t>(wire[at + 2] << 8 | wire[at + 3]);
    const std::uint8_t status = wire[at + 4], option = wire[at + 5];
    at += 6;
    if (status == 3) ++out.ends[id];  // the end
    if (!(option & 1)) continue;
    if (at + 2 > wire.size()) break;
    const std::size_t n = static_cast<std::size_t>(wire[at] << 8 | wire[at + 1]);
    if (at + 2 + n > wire.size()) break;
    if (out.ends[id]) out.errors.push_back(fmt::format("data after the end of {}", id));
    auto& d = out.data[id];
    d.insert(d.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + 2),
             wire.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
  }
  return out;
}

// What a stream to port answers in the multiplex tests below.
constexpr std::size_t kMuxAnswer = 600000, kMuxPiece = 40000;
Bytes MuxAnswerOf(std::uint16_t port) {
  Bytes b(kMuxAnswer);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * port / 7 + i / 4099);
  return b;
}

// Each stream answers MuxAnswerOf(its port) and closes. Ports 83 and 84
// write through the room the sub-connection lends, every third room given
// back before it is filled; 84 then ends its writing with a room reserved
// and never committed. Others write kMuxPiece at a time through Write.
class MuxAnsweringTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    const Bytes answer = MuxAnswerOf(m->DstPort);
    auto* lender = dynamic_cast<net::InPlaceWriter*>(conn.get());
    if (m->DstPort != 83 && m->DstPort != 84) {
      for (std::size_t at = 0; at < answer.size(); at += kMuxPiece)
        if ((co_await conn->Write(std::span(answer).subspan(at, kMuxPiece))).err) break;
    } else if (!lender || !lender->LendsToLayers()) {
      failed("the sub-connection lends no room");
    } else {
      int turn = 0;
      for (std::size_t at = 0; at < answer.size();) {
        auto room = co_await lender->ReserveWrite(kMuxPiece);
        if (!room || room->first.empty() || !room->second.empty()) {
          failed("no room, or a room in two pieces");
          break;
        }
        if (++turn % 3 == 0) {
          lender->CommitWrite(0);
          continue;
        }
        const std::size_t n = std::min(room->first.size(), answer.size() - at);
        std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at), n, room->first.begin());
        lender->CommitWrite(n);
        at += n;
      }
      if (m->DstPort == 84) {
        (void)co_await lender->ReserveWrite(kMuxPiece);
        (void)conn->CloseWrite();
      }
    }
    (void)conn->Close();
    std::lock_guard lk(mu);
    ++done;
  }
  void HandleUDPPacket(constant::UDPPacketPtr, std::shared_ptr<constant::Metadata>) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::mutex mu;
  int done = 0;
  std::vector<std::string> errors;

 private:
  void failed(std::string what) {
    std::lock_guard lk(mu);
    errors.push_back(std::move(what));
  }
};

// Two streams answering at once from their own threads, far more than the
// writer queues: each stream's frames reassemble into its answer in order,
// and its end frame comes after all of its data.
TEST(ListenerHandler, VmessMuxAnswersFromOtherThreadsKeepTheirOrder) {
  const Executor ex = io_pool().next();
  const auto answerOf = MuxAnswerOf;
  auto tunnel = std::make_shared<MuxAnsweringTunnel>();
  Bytes script = muxFrame(2, 1, 1, {'a'}, 81);
  const auto second = muxFrame(4, 1, 1, {'b'}, 82);
  script.insert(script.end(), second.begin(), second.end());
  ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
  auto conn = std::make_shared<HeldConn>(ex, std::deque<Bytes>{script});
  auto served = kalvento::testing::Go(ex, [&]() -> Task<void> {
    co_await handler.HandleSocket(socks5::ParseAddr("v1.mux.cool:0"), conn, conn, {});
  });
  auto seen = [&] { return SeenFrames(*conn); };
  const bool ended = kalvento::testing::Eventually([&] {
    auto v = seen();
    return v.ends[2] > 0 && v.ends[4] > 0;
  });
  conn->end->Fire();
  kalvento::testing::Await(served);
  EXPECT_TRUE(ended) << "both end frames written";
  auto v = seen();
  EXPECT_TRUE(v.errors.empty()) << v.errors.front();
  EXPECT_EQ(v.ends[2], 1);
  EXPECT_EQ(v.ends[4], 1);
  EXPECT_TRUE(v.data[2] == answerOf(81)) << v.data[2].size() << " bytes for the first stream";
  EXPECT_TRUE(v.data[4] == answerOf(82)) << v.data[4].size() << " bytes for the second stream";
}

// Streams whose writes go straight into the carrier's queue through the
// room its sub-connections lend (as the Shadowsocks stream seals there),
// from their own threads and far more than the queue holds, beside one
// that writes through Write: every stream's frames reassemble into its
// answer in order, a room given back unused or left open at a stream's
// write end holds nothing back, and each end frame comes after its data.
TEST(ListenerHandler, VmessMuxLentRoomsKeepEveryStreamsOrder) {
  const Executor ex = io_pool().next();
  const auto answerOf = MuxAnswerOf;
  auto tunnel = std::make_shared<MuxAnsweringTunnel>();
  Bytes script;
  for (const std::uint16_t port : {81, 83, 84}) {
    const auto f = muxFrame(static_cast<std::uint16_t>(2 * (port - 80)), 1, 1, {'a'}, port);
    script.insert(script.end(), f.begin(), f.end());
  }
  ListenerHandler handler({tunnel, constant::Type::Vmess, {inbound::WithInName("server")}});
  auto conn = std::make_shared<HeldConn>(ex, std::deque<Bytes>{script});
  auto served = kalvento::testing::Go(ex, [&]() -> Task<void> {
    co_await handler.HandleSocket(socks5::ParseAddr("v1.mux.cool:0"), conn, conn, {});
  });
  const bool ended = kalvento::testing::Eventually([&] {
    auto v = SeenFrames(*conn);
    return v.ends[2] > 0 && v.ends[6] > 0 && v.ends[8] > 0;
  });
  conn->end->Fire();
  kalvento::testing::Await(served);
  EXPECT_TRUE(ended) << "every end frame written";
  {
    std::lock_guard lk(tunnel->mu);
    EXPECT_TRUE(tunnel->errors.empty()) << tunnel->errors.front();
  }
  auto v = SeenFrames(*conn);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front();
  for (const std::uint16_t port : {81, 83, 84}) {
    SCOPED_TRACE(port);
    const auto id = static_cast<std::uint16_t>(2 * (port - 80));
    EXPECT_EQ(v.ends[id], 1);
    EXPECT_TRUE(v.data[id] == answerOf(port)) << v.data[id].size() << " bytes";
  }
}

// A multiplexed session to the marker: its streams and datagrams reach the
// engine as connections of their own, with the carrying stream's additions.
TEST(ListenerHandler, MultiplexedStreamsComeBackThroughTheHandler) {
  namespace asio = boost::asio;
  namespace mux = transport::mux;
  const Executor ex = io_pool().next();
  for (const bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded" : "plain");
    auto tunnel = std::make_shared<RecordingTunnel>();
    tunnel->hold = true;
    ListenerHandler handler({tunnel, constant::Type::ShadowSocks, {inbound::WithInName("server")}, {padded, {}}});
    const auto marker = socks5::ParseAddr("sp.mux.sing-box.arpa:444");
    const inbound::Additions extra{inbound::WithInUser("alice")};
    auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port());
    auto served = kalvento::testing::Go(ex, [&]() -> Task<void> {
      auto c = co_await (*l)->Accept();
      if (c) co_await handler.HandleSocket(marker, *c, *c, extra);
    });
    auto client = *mux::Client::New(
        [&]() -> Task<Result<net::ConnPtr>> {
          auto c = co_await net::DialTcp(ex, to);
          if (!c) co_return Fail(c.error());
          co_return net::ConnPtr(*c);
        },
        {mux::Protocol::kYamux, 0, 0, 0, padded, {}, std::chrono::seconds(5)});
    kalvento::testing::RunOn(ex, [&]() -> Task<void> {
      auto s = co_await client->DialContext(socks5::ParseAddr("example.com:80"));
      EXPECT_TRUE(s);
      const Bytes hi{'h', 'i'};
      if (s) {
        EXPECT_TRUE(co_await transport::WriteAll(**s, hi));
      }
      auto pc = co_await client->ListenPacket(socks5::ParseAddr("192.0.2.7:53"));
      EXPECT_TRUE(pc);
      const Bytes q{'q'};
      if (pc) {
        EXPECT_FALSE((co_await (*pc)->WriteTo(q, nullptr)).err);
      }
    });
    EXPECT_TRUE(kalvento::testing::Eventually([&] {
      std::lock_guard lk(tunnel->mu);
      return tunnel->tcp.size() == 1 && tunnel->udp.size() == 1;
    }));
    {
      std::lock_guard lk(tunnel->mu);
      ASSERT_EQ(tunnel->tcp.size(), 1u);
      EXPECT_EQ(tunnel->tcp[0].Host, "example.com");
      EXPECT_EQ(tunnel->tcp[0].InUser, "alice");
      ASSERT_EQ(tunnel->udp.size(), 1u);
      EXPECT_EQ(tunnel->udp[0].DstIP.String(), "192.0.2.7");
      EXPECT_EQ(tunnel->payloads[0], Bytes{'q'});
    }
    tunnel->hold = false;
    client->Reset();
    kalvento::testing::Await(served);
    (void)(*l)->Close();
  }
  // Brutal asked for without a rate is refused when the server is built.
  auto bad = MuxServiceOptions(false, true, "", "100 Mbps");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("up"), std::string::npos);
  EXPECT_TRUE(MuxServiceOptions(true, true, "10 Mbps", "100 Mbps"));
}

}  // namespace
}  // namespace drovane::listener_handler
