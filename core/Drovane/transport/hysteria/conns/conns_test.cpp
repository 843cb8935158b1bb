#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/net/addr.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/hysteria/conns/udp/hop.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/conns/wechat/obfs.h"

namespace drovane::transport::hysteria::conns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kalvento::testing::RunOn;
using udp = boost::asio::ip::udp;

TEST(HysteriaObfs, XPlusAndPassThrough) {
  auto x = std::make_shared<obfs::XPlusObfuscator>(Bytes{'k', 'e', 'y'});
  Bytes payload(1200, 0x5a);
  Bytes a(1300), b(1300), back(1300);
  const std::size_t na = x->Obfuscate(payload, a), nb = x->Obfuscate(payload, b);
  // The output is 16 bytes longer than the payload: 1200 + 16 = 1216.
  EXPECT_EQ(na, 1216u);
  EXPECT_EQ(nb, 1216u);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 1216), Bytes(b.begin(), b.begin() + 1216));  // fresh salt
  for (auto* o : {&a, &b}) {
    ASSERT_EQ(x->Deobfuscate(std::span(*o).first(1216), back), 1200u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 1200), payload);
  }
  // Another key yields other bytes: nothing proves a datagram genuine.
  obfs::XPlusObfuscator other(Bytes{'n', 'o'});
  ASSERT_EQ(other.Deobfuscate(std::span(a).first(1216), back), 1200u);
  EXPECT_NE(Bytes(back.begin(), back.begin() + 1200), payload);

  Bytes small(17, 1);
  // Sixteen bytes leave no room for payload, so the result is 0; the seventeenth is the first that
  // counts.
  EXPECT_EQ(x->Deobfuscate(std::span(small).first(16), back), 0u);
  EXPECT_EQ(x->Deobfuscate(small, back), 1u);
  Bytes tiny(10);
  // The 1200 decoded bytes are refused as a whole: the result is 0, not the 10 bytes that would
  // fit.
  EXPECT_EQ(x->Deobfuscate(std::span(a).first(1216), tiny), 0u);  // does not fit

  obfs::DummyObfuscator d;
  EXPECT_EQ(d.Obfuscate(payload, back), 1200u);
  // The pass-through keeps the same rule on size: 1200 bytes into 10 give 0, while exactly 10 fit.
  EXPECT_EQ(d.Deobfuscate(payload, tiny), 0u);
  EXPECT_EQ(d.Deobfuscate(std::span(payload).first(10), tiny), 10u);
}

// The executor comes from the pool, so the pool is declared first and outlives it.
struct Loop {
  IoPool pool{1};
  Executor ex = pool.at(0);
  net::PacketConnPtr Udp(const std::string& ip = "127.0.0.1") {
    return *RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      // Port 0 lets the system choose a free port, which the tests then read back through
      // LocalAddr.
      auto c = net::ListenUdp(ex, udp::endpoint(boost::asio::ip::make_address(ip), 0));
      if (!c) co_return Fail(c.error());
      co_return net::PacketConnPtr(*c);
    });
  }
};

net::AddrPtr Local(const net::PacketConnPtr& c) { return c->LocalAddr(); }

// Receives one datagram into a buffer of 70000 bytes, more than a UDP payload can hold, so nothing
// is cut off. The buffer then shrinks to the received length, which lets callers compare whole
// vectors. It is passed by reference and must outlive the await.
Task<std::size_t> Recv(net::PacketConnPtr c, Bytes& into) {
  into.resize(70000);
  auto r = co_await c->ReadFrom(into);
  into.resize(r.n);
  co_return r.n;
}

TEST(HysteriaObfsConn, DatagramSizesAndHeaders) {
  Loop l;
  auto raw = l.Udp(), peer = l.Udp();
  auto key = std::make_shared<obfs::XPlusObfuscator>(Bytes{'k'});
  auto plain = std::make_shared<ObfsUDPConn>(raw, key);
  auto raw2 = l.Udp();
  auto wx = NewObfsWeChatUDPConn(raw2, key);
  auto raw3 = l.Udp();
  auto wd = NewObfsWeChatUDPConn(raw3, std::make_shared<obfs::DummyObfuscator>());
  EXPECT_LT(wx->sn(), 65536u);
  // Read before the first write, because each write moves the number on by one.
  const std::uint32_t first_sn = wx->sn();

  Bytes payload(1200, 7), got;
  RunOn(l.ex, [&]() -> Task<void> {
    co_await plain->WriteTo(payload, Local(peer));
    EXPECT_EQ(co_await Recv(peer, got), 1216u);
    co_await wx->WriteTo(payload, Local(peer));
    EXPECT_EQ(co_await Recv(peer, got), 1229u);
    EXPECT_EQ(got[0], 0xa1);
    EXPECT_EQ(got[1], 0x08);
    // The sequence number is four bytes, highest first, from offset 2: a value of 0x1234 arrives
    // as 00 00 12 34.
    const std::uint32_t sn1 = (got[2] << 24) | (got[3] << 16) | (got[4] << 8) | got[5];
    EXPECT_EQ(sn1, first_sn);
    // These seven bytes follow the two leading ones and the four of the sequence number, which
    // completes the 13: 2 + 4 + 7.
    EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 13), (Bytes{0, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
    co_await wx->WriteTo(payload, Local(peer));
    co_await Recv(peer, got);
    const std::uint32_t sn2 = (got[2] << 24) | (got[3] << 16) | (got[4] << 8) | got[5];
    EXPECT_EQ(sn2, sn1 + 1);
    co_await wd->WriteTo(payload, Local(peer));
    EXPECT_EQ(co_await Recv(peer, got), 1213u);

    // Reading: a bare header gives 0 bytes and no error; a datagram that
    // does not fit the reader's buffer is dropped and the next one read.
    Bytes header(13, 0);
    // The header is all zeros, unlike one that WriteTo produces, so this read also shows that its
    // contents are not checked.
    co_await peer->WriteTo(header, Local(raw3));
    Bytes small(100);
    auto r = co_await wd->ReadFrom(small);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    // Without their headers these carry 200 and 50 bytes for a reader with room for 100. The fill
    // values tell them apart: a first byte of 2 can only come from the second.
    Bytes big(13 + 200, 1), fits(13 + 50, 2);
    co_await peer->WriteTo(big, Local(raw3));
    co_await peer->WriteTo(fits, Local(raw3));
    r = co_await wd->ReadFrom(small);
    EXPECT_EQ(r.n, 50u);
    EXPECT_EQ(small[0], 2);

    // XPlus: 16 bytes are dropped, 17 give one byte.
    Bytes sixteen(16, 3), seventeen(17, 4);
    co_await peer->WriteTo(sixteen, Local(raw));
    co_await peer->WriteTo(seventeen, Local(raw));
    r = co_await plain->ReadFrom(small);
    EXPECT_EQ(r.n, 1u);
    // And a round trip through a peer with the same key.
    auto back = std::make_shared<ObfsUDPConn>(peer, key);
    co_await back->WriteTo(payload, Local(raw));
    Bytes whole(2000);
    r = co_await plain->ReadFrom(whole);
    EXPECT_EQ(r.n, 1200u);
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 1200), payload);
  });
}

TEST(HysteriaPorts, Grammar) {
  using V = std::vector<std::uint16_t>;
  // Entries keep the order in which they were written, and a range includes both ends.
  EXPECT_EQ(*parsePorts("20000-20002,443"), (V{20000, 20001, 20002, 443}));
  // A reversed range comes out ascending, the same as if it had been written the other way round.
  EXPECT_EQ(*parsePorts("20002-20000"), (V{20000, 20001, 20002}));
  // Duplicates stay in the list, so a port named twice takes up two places in it.
  EXPECT_EQ(*parsePorts("443,443"), (V{443, 443}));
  EXPECT_EQ(*parsePorts("0"), (V{0}));
  EXPECT_EQ(parsePorts("20000-20010")->size(), 11u);
  // An entry with a dash gets the range message, even when the fault is a missing or non-numeric
  // end.
  for (const char* bad : {"20000-", "1-2-3", "-5", "a-b"}) EXPECT_EQ(parsePorts(bad).error().text(), "invalid port range") << bad;
  // One bad entry fails the whole list. "443," ends in an empty entry, and spaces are not trimmed.
  for (const char* bad : {"", "word", "443,", "65536", " 443", "443 "})
    EXPECT_EQ(parsePorts(bad).error().text(), "invalid port") << bad;
}

// Loopback sockets, recorded.
class LoopDialer final : public utils::PacketDialer {
 public:
  explicit LoopDialer(Executor ex) : ex_(ex) {}
  Context::Ptr Ctx() override { return Context::Background(); }
  // Ignores the requested address and binds a loopback socket. With fail set it returns an error
  // before opening anything, so the record does not grow.
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    if (fail) co_return Fail(Error::New("no socket"));
    auto c = net::ListenUdp(ex_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    if (!c) co_return Fail(c.error());
    // The order here is what the hop test relies on: index 0 is the socket opened at creation, and
    // each successful hop appends one more.
    opened.push_back(*c);
    co_return net::PacketConnPtr(*c);
  }
  // Parses a literal address and port and looks up no names.
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
  std::vector<net::PacketConnPtr> opened;
  bool fail = false;

 private:
  Executor ex_;
};

// What a socket's receive buffer reports, and what one raised to 4 MiB
// reports as far as the kernel's ceiling allows (twice what was set).
int RcvBuf(const net::PacketConnPtr& c) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(c->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}
int RaisedRcvBuf() {
  int ceiling = 0;
  // If the file cannot be opened the ceiling stays 0, and the check against this result then
  // passes for any buffer size. A ceiling of 212992 gives 425984.
  std::ifstream("/proc/sys/net/core/rmem_max") >> ceiling;
  return 2 * std::min(4 << 20, ceiling);
}

// Walks one client through a series of hops and checks after each which sockets still deliver.
// startHopping is not called here, so sockets change only where the test calls hop itself, and the
// indexes into opened stay predictable.
TEST(HysteriaHop, TwoSocketsOneQueueServerOnly) {
  Loop l;
  auto server = l.Udp();
  const std::uint16_t sport = server->LocalAddr()->AddrPort()->Port();
  auto dialer = std::make_shared<LoopDialer>(l.ex);
  const std::string text = "127.0.0.1:" + std::to_string(sport);
  RunOn(l.ex, [&]() -> Task<void> {
    for (auto bad : {std::chrono::seconds(0), std::chrono::seconds(-1)}) {
      auto r = co_await NewObfsUDPHopClientPacketConn(text, std::to_string(sport), bad, nullptr, dialer);
      EXPECT_EQ(r.error().text(), "invalid hop interval");
    }
    auto made = co_await NewObfsUDPHopClientPacketConn(text, "x", std::chrono::hours(1), nullptr, dialer);
    EXPECT_EQ(made.error().text(), "invalid port");
    auto c = co_await NewObfsUDPHopClientPacketConn(text, std::to_string(sport), std::chrono::hours(1), nullptr, dialer);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto hop = *c;
    Bytes one{1}, got;
    // The address given is not used.
    auto nowhere = std::make_shared<const netip::UDPAddr>(*netip::AddrPort::Parse("192.0.2.1:9"));
    // This write also marks the first socket as used, so the hop below keeps it as the previous
    // one.
    co_await hop->WriteTo(one, nowhere);
    co_await Recv(server, got);
    EXPECT_EQ(got, one);
    auto first = dialer->opened.at(0);
    co_await hop->hop();
    auto second = dialer->opened.at(1);
    // Each socket holds a burst as QUIC's own do.
    for (const auto& s : {first, second}) EXPECT_GE(RcvBuf(s), RaisedRcvBuf());

    // The previous socket still delivers, through the pseudo-address.
    Bytes late{2};
    co_await server->WriteTo(late, first->LocalAddr());
    Bytes buf(100);
    auto r = co_await hop->ReadFrom(buf);
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(r.addr->Network(), "udp-hop");
    EXPECT_EQ(r.addr->String(), text);

    // Not from the server's IP: never queued.
    auto stranger = l.Udp("127.0.0.2");
    Bytes bad{9}, good{3};
    // The stranger's byte goes out before the server's, so reading 3 first shows that the 9 was
    // discarded and not merely waiting behind it.
    co_await stranger->WriteTo(bad, second->LocalAddr());
    co_await server->WriteTo(good, second->LocalAddr());
    r = co_await hop->ReadFrom(buf);
    EXPECT_EQ(buf[0], 3);

    // Once the second has sent, the next hop drops the first.
    co_await hop->WriteTo(one, nowhere);
    co_await Recv(server, got);
    co_await hop->hop();
    auto third = dialer->opened.at(2);
    // A byte to a dropped socket, then one to a live one: the byte read.
    auto past = [&](net::PacketConnPtr dropped, net::PacketConnPtr live, std::uint8_t n) -> Task<int> {
      // The two values differ by one, so the result names the socket that delivered: for n = 4,
      // reading 5 means the dropped socket's 4 did not get through.
      Bytes lost{n}, kept{static_cast<std::uint8_t>(n + 1)};
      co_await server->WriteTo(lost, dropped->LocalAddr());
      co_await server->WriteTo(kept, live->LocalAddr());
      auto got = co_await hop->ReadFrom(buf);
      co_return got.n == 1 ? buf[0] : -1;
    };
    EXPECT_EQ(co_await past(first, third, 4), 5);

    // Hops with nothing sent keep the socket the server last heard from
    // (the third) and drop the unused ones.
    co_await hop->WriteTo(one, nowhere);
    co_await Recv(server, got);
    co_await hop->hop();
    co_await hop->hop();
    auto fifth = dialer->opened.at(4);
    Bytes reply{6};
    co_await server->WriteTo(reply, third->LocalAddr());
    // If the third socket had been closed, this read would wait for a byte that cannot come; the
    // time limit turns that into -1. The lambda is called and awaited within one expression, so
    // its captures last until it is done.
    auto bounded = co_await with_timeout(
        [&]() -> Task<Result<int>> {
          auto got = co_await hop->ReadFrom(buf);
          if (got.err) co_return Fail(got.err);
          co_return buf[0];
        }(),
        std::chrono::seconds(10));
    EXPECT_EQ(bounded.value_or(-1), 6);
    // Now the fifth socket has sent, so the next hop may close the third at last and keep the
    // fifth as previous.
    co_await hop->WriteTo(one, nowhere);
    co_await Recv(server, got);
    co_await hop->hop();
    EXPECT_EQ(co_await past(third, fifth, 7), 8);

    // A failed hop changes nothing.
    dialer->fail = true;
    // Opening the socket fails before hop touches its state, so the write that follows still
    // reaches the server by the current socket.
    co_await hop->hop();
    co_await hop->WriteTo(one, nowhere);
    co_await Recv(server, got);
    dialer->fail = false;

    // Closing twice succeeds both times, and reads and writes afterwards report kClosed instead of
    // waiting.
    EXPECT_TRUE(hop->Close());
    EXPECT_TRUE(hop->Close());
    r = co_await hop->ReadFrom(buf);
    EXPECT_TRUE(r.err.is(kClosed));
    auto w = co_await hop->WriteTo(one, nowhere);
    EXPECT_TRUE(w.err.is(kClosed));
  });
}

TEST(HysteriaHop, TimerHops) {
  Loop l;
  auto server = l.Udp();
  const std::uint16_t sport = server->LocalAddr()->AddrPort()->Port();
  auto dialer = std::make_shared<LoopDialer>(l.ex);
  const std::string text = "127.0.0.1:" + std::to_string(sport);
  RunOn(l.ex, [&]() -> Task<void> {
    auto c = co_await NewObfsUDPHopClientPacketConn(text, std::to_string(sport), std::chrono::milliseconds(20),
                                                    nullptr, dialer);
    EXPECT_TRUE(c);
    if (!c) co_return;
    boost::asio::steady_timer t(l.ex);
    Bytes one{1};
    auto nowhere = std::make_shared<const netip::UDPAddr>(*netip::AddrPort::Parse("192.0.2.1:9"));
    // Not before startHopping.
    t.expires_after(std::chrono::milliseconds(100));
    // The wait spans five hop intervals of 20 ms, so a ticker already running would have had time
    // to open more sockets.
    co_await t.async_wait(kAwaitTuple);
    EXPECT_EQ(dialer->opened.size(), 1u);
    (*c)->startHopping();
    (*c)->startHopping();
    // Polls for up to 500 rounds of 10 ms, about five seconds, and stops once a third socket is
    // open. This tolerates a slow machine without slowing a fast one.
    for (int i = 0; i < 500 && dialer->opened.size() < 3; ++i) {
      co_await (*c)->WriteTo(one, nowhere);
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAwaitTuple);
    }
    EXPECT_GE(dialer->opened.size(), 3u);
    (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace drovane::transport::hysteria::conns
