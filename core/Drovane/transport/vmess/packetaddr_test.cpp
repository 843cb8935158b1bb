/*
 * Runs the packet-address codec over a scripted inner connection that records what is written and
 * supplies prepared datagrams to read. The writes are checked first as whole encoded packets, then
 * the reads take the script in order, so adding or removing a read shifts what the later ones
 * receive.
 */
#include "transport/vmess/packetaddr.h"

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
using PBytes = std::vector<std::uint8_t>;

TEST(PacketAddr, BothDirections) {
  IoPool pool{1};
  auto ex = pool.at(0);
  RunOn(ex, [&]() -> Task<void> {
    // Two good datagrams, one for each address type, then an unknown type and one with 3 bytes
    // where an IPv4 prefix needs 7.
    auto inner = std::make_shared<net::testing::ScriptPackets>(
        ex, std::deque<PBytes>{{1, 9, 9, 9, 9, 0, 53, 'o', 'k'},
                               {2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 'v', '6'},
                               {3, 0, 0},
                               {1, 9, 9}});
    auto pc = NewPacketAddrConn(inner);
    const PBytes hi = {'h', 'i'};
    auto w = co_await pc->WriteTo(hi, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("1.2.3.4"), 53));
    EXPECT_EQ(w.n, 2u);
    // The mapped form must be recorded below as type 1, just like a plain IPv4 address.
    w = co_await pc->WriteTo(hi, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("::ffff:1.2.3.4"), 80));
    w = co_await pc->WriteTo(hi, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("2001:db8::1"), 0x1234));
    EXPECT_EQ(inner->out, (std::vector<PBytes>{
                              {1, 1, 2, 3, 4, 0, 53, 'h', 'i'},
                              {1, 1, 2, 3, 4, 0, 80, 'h', 'i'},
                              {2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 'h', 'i'},
                          }));
    // Names cannot be carried.
    // Named first: a braced temporary inside co_await is destroyed twice by g++ 12.
    const net::Socksaddr name{{}, "example.com", 53};
    const auto name_addr = name.ToUdpAddr();
    // The address still holds a name, so the write fails with the name and port in its text.
    auto named = co_await pc->WriteTo(hi, name_addr);
    EXPECT_EQ(named.err.text(), "packetaddr: destination is not an IP address: example.com:53");
    std::uint8_t p[32];
    auto r = co_await pc->ReadFrom(p);
    EXPECT_EQ(std::string(p, p + r.n), "ok");
    EXPECT_EQ(r.addr->String(), "9.9.9.9:53");
    auto wr = co_await pc->WaitReadFrom();
    EXPECT_EQ(wr.data.String(), "v6");
    // The port bytes 0x12 and 0x34 are read high byte first: 0x1234 is 4660.
    EXPECT_EQ(wr.addr->String(), "[2001:db8::1]:4660");
    r = co_await pc->ReadFrom(p);
    EXPECT_EQ(r.err.text(), "packetaddr: unknown address type 3");
    // The bad packet before this one was used up by its own read, so this call already gets the
    // next datagram.
    r = co_await pc->ReadFrom(p);
    EXPECT_EQ(r.err.text(), "packetaddr: short packet");
  });
}

}  // namespace
}  // namespace drovane::transport::vmess
