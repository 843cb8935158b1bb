// The engine, the bind and the stack device against wireguard-go in a
// network namespace: HTTP to nginx and DNS to dnsmasq over both families.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "adapter/outbound/wireguard/device.h"
#include "adapter/outbound/wireguard/wgpeer_testutil.h"
#include "common/async/io_pool.h"
#include "component/dialer/dialer.h"
#include "testing/task.h"

namespace drovane::wireguard {
namespace {

using namespace std::chrono_literals;
namespace kt = kalvento::testing;
namespace kw = kalvento::wireguard;
using testpeer::WgGoNs;

Task<Result<std::string>> Get(std::shared_ptr<stackdevice::Device> d, std::string dst, Context::Ptr ctx) {
  auto c = co_await d->DialContext(ctx, "tcp", netip::AddrPort::Parse(dst).value());
  if (!c) co_return Fail(c.error());
  co_return co_await testpeer::GetIndex(std::move(*c), 10s);
}

// One datagram to dst through the stack device, and its answer.
Task<Result<std::vector<std::uint8_t>>> Exchange(std::shared_ptr<stackdevice::Device> d, std::string_view to,
                                                 std::span<const std::uint8_t> q) {
  const auto dst = netip::AddrPort::Parse(std::string(to)).value();
  auto pc = co_await d->ListenPacket(Context::Background(), dst);
  if (!pc) co_return Fail(pc.error());
  auto w = co_await (*pc)->WriteTo(q, std::make_shared<netip::UDPAddr>(dst));
  if (w.err) co_return Fail(w.err);
  (void)(*pc)->SetReadDeadline(net::Clock::now() + 10s);
  std::vector<std::uint8_t> buf(1500);
  auto r = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  if (r.err) co_return Fail(r.err);
  buf.resize(r.n);
  co_return buf;
}

Task<Result<std::vector<std::uint8_t>>> Query(std::shared_ptr<stackdevice::Device> d) {
  static constexpr std::uint8_t q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 's', 't', 'a', 'c', 'k',
                                       4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  return Exchange(std::move(d), "10.10.0.1:53", q);
}

struct Ours {
  std::shared_ptr<stackdevice::Device> tun;
  std::shared_ptr<Bind> bind;
  std::shared_ptr<EngineDevice> dev;
  kw::Key priv = kw::NewPrivateKey();
  std::vector<std::string> errors;
  std::mutex mu;
};

std::unique_ptr<Ours> Connect(WgGoNs& peer, const std::string& keepalive = "", const std::string& awg = "") {
  auto o = std::make_unique<Ours>();
  auto tun = stackdevice::Device::Create(
      {netip::Prefix::Parse("10.10.0.2/32").value(), netip::Prefix::Parse("fd10::2/128").value()}, 1408);
  EXPECT_TRUE(tun);
  o->tun = *tun;
  Bind::Options bo;
  bo.dialer = dialer::NewDialer();
  bo.connect_addr = netip::AddrPort::Parse(peer.Endpoint()).value();
  Ours* raw = o.get();
  bo.on_error = [raw](const Error& e) {
    std::lock_guard lock(raw->mu);
    raw->errors.push_back(e.text());
  };
  o->bind = std::make_shared<Bind>(bo);
  o->dev = EngineDevice::Create(o->tun, o->bind, nullptr, 2, !awg.empty());
 auto st = o->dev->IpcSet("private_key=" + kw::KeyToHex(o->priv) + "\n" + awg + "public_key=" + kw::KeyToHex(peer.Pub()) +
                           "\npreshared_key=" + kw::KeyToHex(peer.Psk()) + "\nendpoint=" + peer.Endpoint() +
                           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n" + keepalive);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(o->tun->Start());
  o->dev->Up();
  return o;
}

TEST(WireguardGoNetns, CarriesHttpAndDnsOverBothFamiliesAndResumesAfterRestart) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("wireguard-go", "wg", "nginx", "dnsmasq");
  std::string why;
  auto peer = WgGoNs::Create("through wireguard-go\n", &why);
  ASSERT_TRUE(peer) << why;
  auto ours = Connect(*peer);
  ASSERT_TRUE(peer->AddPeer(kw::PublicKey(ours->priv), "10.10.0.2/32,fd10::2/128", &why)) << why;
  // A second peer on the server, which our traffic must not disturb.
  ASSERT_TRUE(peer->AddPeer(kw::PublicKey(kw::NewPrivateKey()), "10.10.0.3/32", &why)) << why;

  for (const char* dst : {"10.10.0.1:8080", "[fd10::1]:8080"}) {
    auto page = kt::RunOn(io_pool().next(), [&] { return Get(ours->tun, dst, Context::WithTimeout(Context::Background(), 20s)); });
    ASSERT_TRUE(page) << dst << ": " << page.error().text() << "\n" << peer->Log();
    EXPECT_EQ(page->substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(page->ends_with("\r\n\r\nthrough wireguard-go\n")) << *page;
  }
  auto answer = kt::RunOn(io_pool().next(), [&] { return Query(ours->tun); });
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_GE(answer->size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(answer->end() - 4, answer->end()), (std::vector<std::uint8_t>{10, 10, 0, 7}));
  auto info = ours->dev->Engine().Peer(peer->Pub());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->handshakes, 1u);

  // wireguard-go forgets the session; our side finds out by the silence.
  ASSERT_TRUE(peer->Restart(&why)) << why;
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall0 = std::chrono::system_clock::now();
  Result<std::string> page = Fail(Error::New("not tried"));
  // A fresh connection every quarter second: a connection begun before the
  // new handshake lost its first segment, and its stack's retransmission
  // would come a second later.
  while (!page && std::chrono::steady_clock::now() - t0 < 40s)
    page = kt::RunOn(io_pool().next(), [&] {
      return Get(ours->tun, "10.10.0.1:8080", Context::WithTimeout(Context::Background(), 250ms));
    });
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(page) << page.error().text();
  // Keepalive and rekey timeout (15 s) from the first unanswered packet,
  // then the retry's jitter, the handshake and this loop's own step.
  EXPECT_LT(took, kw::kKeepaliveTimeout + kw::kRekeyTimeout + kw::kRekeyTimeoutJitterMax + 1500ms);
  const auto again = ours->dev->Engine().Peer(peer->Pub());
  EXPECT_GE(again->handshakes, 2u);
  using std::chrono::duration_cast, std::chrono::milliseconds;
  std::printf("new handshake after %lld ms, traffic resumed after %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(again->last_handshake.value_or(wall0) - wall0).count()),
              static_cast<long long>(duration_cast<milliseconds>(took).count()));
  ASSERT_TRUE(ours->dev->Close());
}

TEST(WireguardGoNetns, AmneziaWGWithDefaultValuesIsWireGuard) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("wireguard-go", "wg", "nginx", "dnsmasq");
  std::string why;
  auto peer = WgGoNs::Create("amnezia defaults\n", &why);
  ASSERT_TRUE(peer) << why;
  auto ours = Connect(*peer, "", "h1=1\nh2=2\nh3=3\nh4=4\n");
  ASSERT_TRUE(peer->AddPeer(kw::PublicKey(ours->priv), "10.10.0.2/32,fd10::2/128", &why)) << why;
  auto page = kt::RunOn(io_pool().next(), [&] { return Get(ours->tun, "10.10.0.1:8080", Context::WithTimeout(Context::Background(), 20s)); });
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->ends_with("\r\n\r\namnezia defaults\n")) << *page;
  ASSERT_TRUE(ours->dev->Close());
}

// The bind stamps reserved bytes into what it sends and clears them in what
// it receives, before the engine parses anything.
// The bind's first datagram as the peer at sock gets it: msg sent through the
// bind to `to`, received there (waiting up to 10 s), and where it came from.
std::pair<std::vector<std::uint8_t>, boost::asio::ip::udp::endpoint> FirstFromBind(
    Bind& bind, boost::asio::ip::udp::socket& sock, netip::AddrPort to, std::span<const std::uint8_t> msg) {
  bind.Send(to, msg);
  std::uint8_t buf[64];
  boost::asio::ip::udp::endpoint from;
  sock.non_blocking(false);
  ::timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto n = sock.receive_from(boost::asio::buffer(buf), from);
  return {std::vector<std::uint8_t>(buf, buf + n), from};
}

TEST(WireguardBind, ReservedBytesAreStampedAndCleared) {
  auto ex = io_pool().next();
  boost::asio::ip::udp::socket sock(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = sock.local_endpoint().port();
  Bind::Options bo;
  bo.dialer = dialer::NewDialer();
  bo.connect_addr = netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), port);
  bo.reserved = {9, 9, 9};
  auto bind = std::make_shared<Bind>(bo);
  bind->SetReserved(bo.connect_addr, {1, 2, 3});
  std::promise<std::vector<std::uint8_t>> got;
  bind->Start([&got](std::span<const Bind::Datagram> run) { got.set_value({run[0].data.begin(), run[0].data.end()}); });
  const std::uint8_t msg[] = {4, 0, 0, 0, 7, 7, 7, 7};
  const auto [first, from] = FirstFromBind(*bind, sock, bo.connect_addr, msg);
  ASSERT_EQ(first.size(), sizeof msg);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 4), (std::vector<std::uint8_t>{4, 1, 2, 3}));
  const std::uint8_t reply[] = {4, 1, 2, 3, 5, 5};
  sock.send_to(boost::asio::buffer(reply), from);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::uint8_t>{4, 0, 0, 0, 5, 5}));
  bind->Close();
}

// A burst that arrives while the bind's reader is busy waits in its socket:
// with the kernel's default receive buffer (some 200 KiB) a download
// through the tunnel overflowed it, and the lost datagrams were resent.
TEST(WireguardBind, ABurstArrivingWhileItsReaderIsBusyWaitsInTheSocket) {
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  // 1,000 datagrams of 1,200 bytes take about 2.5 MB of a buffer's account.
  // bare skip: the kernel's limit on buffers, not a missing program; no raise can help there
  if (rmem_max < (2 << 20)) GTEST_SKIP() << "the kernel allows no receive buffer that holds the burst";
  constexpr int kBurst = 1000;
  auto ex = io_pool().next();
  boost::asio::ip::udp::socket sock(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Bind::Options bo;
  bo.dialer = dialer::NewDialer();
  bo.connect_addr = netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), sock.local_endpoint().port());
  auto bind = std::make_shared<Bind>(bo);
  std::promise<void> busy, all, let_go;
  const std::shared_future<void> release = let_go.get_future().share();
  std::atomic<int> got{0};
  bind->Start([&](std::span<const Bind::Datagram> run) {
    // The first one holds the reader until the burst has been sent.
    if (got.fetch_add(static_cast<int>(run.size())) == 0) {
      busy.set_value();
      (void)release.wait_for(30s);
    }
    if (got.load() == kBurst + 1) all.set_value();
  });
  const std::uint8_t hello[] = {4, 0, 0, 0, 1};
  const auto [first, from] = FirstFromBind(*bind, sock, bo.connect_addr, hello);
  ASSERT_EQ(first.size(), sizeof hello);
  std::vector<std::uint8_t> msg(1200, 0xab);
  msg[0] = 4;
  msg[1] = msg[2] = msg[3] = 0;
  sock.send_to(boost::asio::buffer(msg), from);
  ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < kBurst; ++i) sock.send_to(boost::asio::buffer(msg), from);
  let_go.set_value();
  // Every one arrives; a lost one leaves the count short once the wait ends.
  (void)all.get_future().wait_for(10s);
  EXPECT_EQ(got.load(), kBurst + 1);
  bind->Close();
}

// Close from one thread while datagrams still flow through the writer on
// its own: the writer keeps the socket it is writing on, whatever Close
// takes away meanwhile.
TEST(WireguardBind, ClosedWhileItsWriterSends) {
  boost::asio::ip::udp::socket sink(io_pool().next(),
                                    boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const netip::AddrPort to(netip::Addr::MustParse("127.0.0.1"), sink.local_endpoint().port());
  const std::uint8_t msg[64] = {4};
  for (int round = 0; round < 300; ++round) {
    Bind::Options bo;
    bo.dialer = dialer::NewDialer();
    bo.connect_addr = to;
    auto bind = std::make_shared<Bind>(bo);
    bind->Start([](std::span<const Bind::Datagram>) {});
    std::atomic<bool> go{false};
    std::thread sender([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) bind->Send(to, msg);
    });
    bind->Send(to, msg);  // the socket is dialled first
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    bind->Close();
    sender.join();
  }
}

// A burst the engine sends faster than the writer takes it leaves in runs:
// every datagram reaches its destination once and in order, a connected
// bind sending all of them to its one address, an unconnected one ending
// each run where the destination changes.
TEST(WireguardBind, ABurstOfSendsLeavesWholeAndInOrderForEachDestination) {
  using boost::asio::ip::udp;
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    auto ex = io_pool().next();
    const udp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    std::array<udp::socket, 2> sinks{udp::socket(ex, any), udp::socket(ex, any)};
    std::array<netip::AddrPort, 2> to;
    for (std::size_t k = 0; k < 2; ++k) {
      to[k] = netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), sinks[k].local_endpoint().port());
      ::timeval tv{10, 0};
      ::setsockopt(sinks[k].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const int room = 4 << 20;
      ::setsockopt(sinks[k].native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    }
    Bind::Options bo;
    bo.dialer = dialer::NewDialer();
    bo.connected = connected;
    bo.connect_addr = to[0];
    auto bind = std::make_shared<Bind>(bo);
    bind->Start([](std::span<const Bind::Datagram>) {});
    // Runs of three to the first sink and four to the second, in turn.
    constexpr int kCount = 600;
    std::array<std::vector<int>, 2> want;
    for (int i = 0; i < kCount; ++i) {
      const std::size_t k = i % 7 < 3 ? 0 : 1;
      const std::uint8_t msg[] = {4, 0, 0, 0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0xee};
      bind->Send(to[k], msg);
      want[connected ? 0 : k].push_back(i);
    }
    for (std::size_t k = 0; k < 2; ++k) {
      // recv itself: asio's blocking receive waits past SO_RCVTIMEO.
      std::vector<int> got;
      std::uint8_t buf[64];
      while (got.size() < want[k].size()) {
        const auto n = ::recv(sinks[k].native_handle(), buf, sizeof buf, 0);
        if (n < 0) break;
        ASSERT_EQ(n, 7);
        EXPECT_EQ(buf[6], 0xee);
        got.push_back(buf[4] | buf[5] << 8);
      }
      EXPECT_EQ(got, want[k]) << "sink " << k;
    }
    bind->Close();
  }
}

// An IPv4 UDP packet, checksums filled in.
std::vector<std::uint8_t> Udp4(std::array<std::uint8_t, 4> src, std::uint16_t sport, std::array<std::uint8_t, 4> dst,
                               std::uint16_t dport, std::string_view payload) {
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto fold = [](std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return ~sum & 0xffff;
  };
  auto sum16 = [&](std::size_t from, std::size_t to) {
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) sum += p[i] << 8 | (i + 1 < to ? p[i + 1] : 0);
    return sum;
  };
  p[0] = 0x45;
  put16(2, static_cast<std::uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  put16(10, fold(sum16(0, 20)));
  put16(20, sport);
  put16(22, dport);
  put16(24, static_cast<std::uint32_t>(p.size() - 20));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const std::uint32_t pseudo = sum16(12, 20) + 17 + static_cast<std::uint32_t>(p.size() - 20);
  put16(26, fold(pseudo + sum16(20, p.size())));
  return p;
}

// The socket of an engine peer of the test's on loopback: blocking, a read
// waiting at most 100 ms.
struct PeerSocket {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock{io,
                                    boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = 0;
  PeerSocket() {
    sock.non_blocking(false);
    ::timeval tv{0, 100000};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    port = sock.local_endpoint().port();
  }
};

// Our end on the stack device at 10.10.0.2, its bind to an engine peer of
// the test's at 127.0.0.1:port, both keyed to each other and up.
struct EngineEnd {
  Result<std::shared_ptr<stackdevice::Device>> tun = Fail(kClosed);
  std::shared_ptr<EngineDevice> dev;

  void PairWith(kw::Device& peer, const kw::Key& peer_priv, std::uint16_t port, Reserved reserved) {
    tun = stackdevice::Device::Create({netip::Prefix::Parse("10.10.0.2/32").value()}, 1408);
    ASSERT_TRUE(tun);
    Bind::Options bo;
    bo.dialer = dialer::NewDialer();
    bo.connect_addr = netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), port);
    bo.reserved = reserved;
    dev = EngineDevice::Create(*tun, std::make_shared<Bind>(bo), nullptr, 0);
    const kw::Key our_priv = kw::NewPrivateKey();
    ASSERT_FALSE(peer.IpcSet("private_key=" + kw::KeyToHex(peer_priv) + "\npublic_key=" +
                             kw::KeyToHex(kw::PublicKey(our_priv)) + "\nallowed_ip=10.10.0.2/32\n"));
    peer.Up();
    ASSERT_TRUE(dev->IpcSet("private_key=" + kw::KeyToHex(our_priv) + "\npublic_key=" +
                            kw::KeyToHex(kw::PublicKey(peer_priv)) + "\nendpoint=127.0.0.1:" + std::to_string(port) +
                            "\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE((*tun)->Start());
    dev->Up();
  }
};

// reserved [1, 2, 3] against an engine peer of the test's on loopback, which
// (as such a server does) takes bytes 1-3 of every datagram as ours and puts
// its own there in what it sends back. A datagram our bind did not clear
// would not parse as WireGuard on our side: the handshake and the reply
// through our stack device get through only if it did.
TEST(WireguardBind, ReservedBytesReachAnEnginePeerAndAreClearedBeforeOursParses) {
  PeerSocket peer_socket;
  auto& sock = peer_socket.sock;
  const auto port = peer_socket.port;

  const kw::Key peer_priv = kw::NewPrivateKey();
  std::mutex mu;
  std::vector<std::array<std::uint8_t, 3>> seen;
  std::vector<std::vector<std::uint8_t>> delivered;
  kw::Hooks h;
  h.send = [&sock](const kw::Endpoint& to, std::span<const std::uint8_t> d) {
    std::vector<std::uint8_t> b(d.begin(), d.end());
    if (b.size() > 3) b[1] = 7, b[2] = 8, b[3] = 9;
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(b), to, 0, ec);
  };
  h.deliver = [&](std::span<const std::uint8_t> p) {
    std::lock_guard lock(mu);
    delivered.emplace_back(p.begin(), p.end());
  };
  kw::Device peer(h);
  peer.SetRoaming(true);

  // Ours: the stack device, a bind with reserved [1, 2, 3], the engine.
  EngineEnd ours;
  ASSERT_NO_FATAL_FAILURE(ours.PairWith(peer, peer_priv, port, {1, 2, 3}));
  auto& [tun, dev] = ours;

  // The peer's side: every datagram's bytes 1-3 noted and cleared before
  // its engine parses it; a UDP packet it delivers is answered from 10.10.0.1.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::uint8_t buf[2048];
    std::size_t answered = 0;
    while (!stop) {
      // asio's blocking receive waits past SO_RCVTIMEO; the call itself does not.
      boost::asio::ip::udp::endpoint from;
      socklen_t len = static_cast<socklen_t>(from.capacity());
      const auto got = ::recvfrom(sock.native_handle(), buf, sizeof buf, 0, from.data(), &len);
      if (got < 4) continue;
      const auto n = static_cast<std::size_t>(got);
      from.resize(len);
      {
        std::lock_guard lock(mu);
        seen.push_back({buf[1], buf[2], buf[3]});
      }
      buf[1] = buf[2] = buf[3] = 0;
      peer.Receive(from, {buf, n});
      std::vector<std::vector<std::uint8_t>> replies;
      {
        std::lock_guard lock(mu);
        for (; answered < delivered.size(); ++answered) {
          const auto& q = delivered[answered];
          if (q.size() < 28 || q[9] != 17) continue;
          replies.push_back(Udp4({10, 10, 0, 1}, 53, {q[12], q[13], q[14], q[15]},
                                 static_cast<std::uint16_t>(q[20] << 8 | q[21]), "reserved cleared"));
        }
      }
      for (const auto& r : replies) peer.SendPacket(r);
    }
  });

  static constexpr std::uint8_t kAsk[] = {'r', 'e', 's', 'e', 'r', 'v', 'e', 'd', '?'};
  auto reply = kt::RunOn(io_pool().next(), [&] { return Exchange(*tun, "10.10.0.1:53", kAsk); });
  stop = true;
  server.join();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "reserved cleared");
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 2u) << "an initiation and the data";
  for (const auto& r : seen) EXPECT_EQ(r, (std::array<std::uint8_t, 3>{1, 2, 3}));
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(std::string(delivered[0].begin() + 28, delivered[0].end()) == "reserved?");
  EXPECT_EQ(dev->Engine().GetCounters().dropped_length, 0u);
  ASSERT_TRUE(dev->Close());
}

// A burst of datagrams that waits in the bind's socket at once is read as
// runs, and each run's packets enter the stack device together, through the
// stack on the reader's own thread (the device's inline runs), every packet
// kept and in order. One packet a write, as the engine delivers them, never
// runs inline.
TEST(WireguardBind, ABurstWaitingInTheSocketEntersTheDeviceInRunsInOrder) {
  PeerSocket peer_socket;
  auto& sock = peer_socket.sock;
  const auto port = peer_socket.port;

  // The peer: an engine of the test's on loopback. While `hold` is set what
  // it sends is kept, to go out as one burst.
  const kw::Key peer_priv = kw::NewPrivateKey();
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::pair<kw::Endpoint, std::vector<std::uint8_t>>> held;
  std::vector<std::vector<std::uint8_t>> delivered;
  kw::Hooks h;
  h.send = [&](const kw::Endpoint& to, std::span<const std::uint8_t> d) {
    {
      std::lock_guard lock(mu);
      if (hold) {
        held.emplace_back(to, std::vector<std::uint8_t>(d.begin(), d.end()));
        return;
      }
    }
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(d.data(), d.size()), to, 0, ec);
  };
  h.deliver = [&](std::span<const std::uint8_t> p) {
    std::lock_guard lock(mu);
    delivered.emplace_back(p.begin(), p.end());
    cv.notify_all();
  };
  kw::Device peer(h);
  peer.SetRoaming(true);

  EngineEnd ours;
  ASSERT_NO_FATAL_FAILURE(ours.PairWith(peer, peer_priv, port, {}));
  auto& [tun, dev] = ours;

  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::uint8_t buf[2048];
    while (!stop) {
      boost::asio::ip::udp::endpoint from;
      socklen_t len = static_cast<socklen_t>(from.capacity());
      const auto got = ::recvfrom(sock.native_handle(), buf, sizeof buf, 0, from.data(), &len);
      if (got < 4) continue;
      from.resize(len);
      peer.Receive(from, {buf, static_cast<std::size_t>(got)});
    }
  });

  // Our endpoint on the device; its first datagram makes the handshake and
  // tells the peer its port.
  const auto dst = netip::AddrPort::Parse("10.10.0.1:53").value();
  auto pc = kt::RunOn(io_pool().next(), [&] { return (*tun)->ListenPacket(Context::Background(), dst); });
  ASSERT_TRUE(pc) << pc.error().text();
  const std::uint8_t hello[] = {'h', 'i'};
  auto w = kt::RunOn(io_pool().next(), [&] { return (*pc)->WriteTo(hello, std::make_shared<netip::UDPAddr>(dst)); });
  ASSERT_FALSE(w.err);
  std::uint16_t our_port = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !delivered.empty(); }));
    our_port = static_cast<std::uint16_t>(delivered[0][20] << 8 | delivered[0][21]);
  }

  // Bursts of kBurst, sent with one system call once all are sealed. A
  // reader quicker than the burst takes it one by one, so another follows
  // until one run went inline (a few at most).
  constexpr int kBurst = 128;
  int bursts = 0;
  std::vector<std::string> got;
  for (; bursts < 4 && (*tun)->InlineBatches() == 0; ++bursts) {
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    for (int i = 0; i < kBurst; ++i)
      peer.SendPacket(Udp4({10, 10, 0, 1}, 53, {10, 10, 0, 2}, our_port, std::to_string(bursts * kBurst + i)));
    std::vector<std::pair<kw::Endpoint, std::vector<std::uint8_t>>> burst;
    {
      std::lock_guard lock(mu);
      hold = false;
      burst.swap(held);
    }
    ASSERT_EQ(burst.size(), static_cast<std::size_t>(kBurst));
    std::vector<::iovec> iov(burst.size());
    std::vector<::mmsghdr> msgs(burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) {
      iov[i] = {burst[i].second.data(), burst[i].second.size()};
      msgs[i].msg_hdr.msg_name = burst[i].first.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(burst[i].first.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t at = 0; at < msgs.size();) {
      const int n = ::sendmmsg(sock.native_handle(), msgs.data() + at, static_cast<unsigned>(msgs.size() - at), 0);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < kBurst; ++i) {
      auto r = kt::RunOn(io_pool().next(), [&]() -> Task<net::PacketResult> {
        (void)(*pc)->SetReadDeadline(net::Clock::now() + 10s);
        std::vector<std::uint8_t> b(64);
        auto r = co_await (*pc)->ReadFrom(b);
        got.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        co_return r;
      });
      ASSERT_FALSE(r.err) << "datagram " << got.size() << " of burst " << bursts << ": " << r.err.text();
    }
  }
  stop = true;
  server.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(bursts * kBurst));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i)) << "the packets' order";
  EXPECT_GT((*tun)->InlineBatches(), 0u) << "after " << bursts << " bursts";
  EXPECT_EQ((*tun)->InboundDropped(), 0u);
  (void)(*pc)->Close();
  ASSERT_TRUE(dev->Close());
}

}  // namespace
}  // namespace drovane::wireguard
