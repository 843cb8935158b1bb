/*
 * Checks the frame format byte by byte, the properties of the global ID, and a whole exchange over
 * a scripted stream. The exchange test compares its writes with EncodeXUDPFrame, so it relies on
 * the literal bytes in the frame test to pin the format itself.
 */
#include "transport/vmess/xudp.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/testutil.h"
#include "common/netip/net_addr.h"
#include "testing/task.h"

namespace drovane::transport::vmess {
namespace {

using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

Bytes XB(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the pieces in order, so that an expected frame can be written as header, name or ID, and
// payload.
Bytes XCat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

net::Socksaddr Ip(const char* ip, std::uint16_t port) { return net::Socksaddr{netip::Addr::MustParse(ip), {}, port}; }

using XudpStream = net::testing::ScriptConn;

// Eight different non-zero bytes, so a missing, shortened or reordered ID shows up in the
// comparison.
const GlobalID kID = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(XudpFrame, WireForms) {
  struct Case {
    const char* what;
    bool first;
    net::Socksaddr dst;
    GlobalID id;
    Bytes want;
  };
  // The second byte is the metadata length. IPv4 gives 8 + 4 = 12, and 20 with the ID; the name
  // gives 9 + 11 = 20; IPv6 gives 8 + 16 = 24.
  const Case cases[] = {
      {"first frame, IPv4, with the ID", true, Ip("8.8.8.8", 53), kID,
       XCat({{0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 8, 8, 8, 8}, Bytes(kID.begin(), kID.end()), {0, 2, 'h', 'i'}})},
      {"first frame, zero ID left out", true, Ip("8.8.8.8", 53), GlobalID{},
       {0, 12, 0, 0, 1, 1, 2, 0, 53, 1, 8, 8, 8, 8, 0, 2, 'h', 'i'}},
      {"later frame: keep, no ID", false, Ip("8.8.8.8", 53), kID,
       {0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 8, 8, 8, 8, 0, 2, 'h', 'i'}},
      {"a name", false, net::Socksaddr{{}, "example.com", 443}, kID,
       XCat({{0, 20, 0, 0, 2, 1, 2, 1, 0xbb, 2, 11}, XB("example.com"), {0, 2, 'h', 'i'}})},
      {"IPv6", false, Ip("2001:db8::1", 53), kID,
       {0, 24, 0, 0, 2, 1, 2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'h', 'i'}},
  };
  for (const auto& c : cases) {
    auto f = EncodeXUDPFrame(c.first, c.dst, c.id, XB("hi"));
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(*f, c.want) << c.what;
  }
  // Both inputs are one past the limit: a name of 256 bytes against 255, and below it a payload of
  // 65,536 bytes against 65,535.
  EXPECT_FALSE(EncodeXUDPFrame(true, net::Socksaddr{{}, std::string(256, 'a'), 1}, kID, XB("x")));
  EXPECT_FALSE(EncodeXUDPFrame(true, Ip("1.1.1.1", 1), kID, Bytes(65536)));
}

TEST(XudpFrame, GlobalID) {
  const auto a = netip::AddrPort(netip::Addr::MustParse("192.168.1.2"), 5000);
  EXPECT_EQ(XUDPGlobalID(netip::AddrPort()), GlobalID{});
  EXPECT_EQ(XUDPGlobalID(netip::AddrPort(netip::Addr::MustParse("192.168.1.2"), 0)), GlobalID{});
  // The seed is random, so no fixed hash value can be expected; the test checks only that the ID
  // is non-zero, repeats for the same source and changes with the port.
  EXPECT_NE(XUDPGlobalID(a), GlobalID{});
  EXPECT_EQ(XUDPGlobalID(a), XUDPGlobalID(a));
  EXPECT_NE(XUDPGlobalID(a), XUDPGlobalID(netip::AddrPort(a.Addr(), 5001)));
}

// One write per datagram, the ID on the first only; replies with their
// sender, or the destination when they carry none; frames without data
// are read past and an end frame ends reading.
TEST(XudpConn, WritesAndReplies) {
  IoPool pool{1};
  auto ex = pool.at(0);
  RunOn(ex, [&]() -> Task<void> {
    const Bytes with_addr = {0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 9, 9, 9, 9, 0, 3, 'o', 'n', 'e'};
    // A metadata length of 4 covers only session, status and option, so the payload length follows
    // at once and there is no sender to read.
    const Bytes bare = {0, 4, 0, 0, 2, 1, 0, 3, 't', 'w', 'o'};
    const Bytes keepalive = {0, 4, 0, 0, 4, 0};
    const Bytes end = {0, 4, 0, 0, 3, 0};
    // The first reply is split anywhere.
    auto s = std::make_shared<XudpStream>(
        ex, std::deque<Bytes>{Bytes(with_addr.begin(), with_addr.begin() + 1),
                              Bytes(with_addr.begin() + 1, with_addr.begin() + 9),
                              Bytes(with_addr.begin() + 9, with_addr.end()), XCat({keepalive, bare}), end});
    // The destination here is also the sender expected for the bare frame further down.
    auto pc = NewXUDPConn(s, kID, Ip("8.8.8.8", 53));
    auto to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("8.8.8.8"), 53);
    (void)co_await pc->WriteTo(XB("hi"), to);
    (void)co_await pc->WriteTo(XB("hi"), to);
    EXPECT_EQ(s->writes.size(), 2u);
    EXPECT_EQ(s->writes[0], *EncodeXUDPFrame(true, Ip("8.8.8.8", 53), kID, XB("hi")));
    EXPECT_EQ(s->writes[1], *EncodeXUDPFrame(false, Ip("8.8.8.8", 53), kID, XB("hi")));
    std::uint8_t p[16];
    // The 19 bytes of this frame come in pieces of 1, 8 and 10. The first cut splits the metadata
    // length, the second falls between port and address type, so fill has to join partial reads.
    auto r = co_await pc->ReadFrom(p);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(p, p + r.n), "one");
    EXPECT_EQ(r.addr->String(), "9.9.9.9:53");
    // The keepalive and the bare frame share one piece, so skipping the first must stop exactly at
    // its end, or the second would be misread.
    auto w = co_await pc->WaitReadFrom();
    EXPECT_EQ(w.data.String(), "two");
    EXPECT_EQ(w.addr->String(), "8.8.8.8:53");
    r = co_await pc->ReadFrom(p);
    EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
  });
}

}  // namespace
}  // namespace drovane::transport::vmess
