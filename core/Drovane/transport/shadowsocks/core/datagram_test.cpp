#include "transport/shadowsocks/core/datagram.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/netip/netip.h"
#include "testing/task.h"
#include "transport/shadowsocks/core/cipher.h"

namespace drovane::transport::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::span<const std::uint8_t> p) { return Bytes(p.begin(), p.end()); }

// What one side encodes the other decodes: address and payload unchanged,
// for every address type, an empty payload included.
TEST(ShadowsocksDatagram, RoundTrip) {
  const Bytes payload{'d', 'a', 't', 'a'};
  for (const char* hostport : {"10.0.0.1:53", "[2001:db8::1]:443", "example.com:8080"}) {
    SCOPED_TRACE(hostport);
    const auto addr = socks5::ParseAddr(hostport);
    ASSERT_FALSE(addr.empty());
    for (const Bytes& p : {payload, Bytes{}}) {
      const auto wire = EncodeDatagram(addr, p);
      EXPECT_EQ(wire.size(), addr.size() + p.size());
      auto parts = DecodeDatagram(wire);
      ASSERT_TRUE(parts) << parts.error().text();
      EXPECT_EQ(socks5::AddrString(parts->Addr), hostport);
      EXPECT_EQ(bytesOf(parts->Payload), p);
    }
  }
}

// An address cut short, of no known type, or absent is refused without
// reading past the bytes received.
TEST(ShadowsocksDatagram, RefusesDatagramsWithoutAWholeAddress) {
  const std::vector<Bytes> cases = {
      {},
      {7, 1, 2, 3, 4, 0, 53},
      {1, 10, 0, 0, 1, 0},
      {4, 0x20, 0x01, 0, 53},
      {3},
      {3, 200, 'a', 'b', 0, 80},
  };
  for (const auto& c : cases) {
    auto parts = DecodeDatagram(c);
    ASSERT_FALSE(parts) << c.size();
    EXPECT_TRUE(parts.error().is(kParseUDPAddrError));
  }
}

// The client's connection and a server's reading of it through a real
// cipher on loopback: the server finds the destination in front of the
// payload, and its answer (from that destination) reaches the client as
// from there. The hooks count the payload of the outermost codec, the
// socket's own count the sealed datagrams.
TEST(ShadowsocksDatagram, ClientAndServerHalvesAgree) {
  const Executor ex = io_pool().next();
  auto cipher = PickCipher("aes-128-gcm", {}, "password");
  ASSERT_TRUE(cipher);
  auto server_sock = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto client_sock = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server_sock && client_sock);
  const auto server_at = (*server_sock)->LocalAddr()->AddrPort();
  ASSERT_TRUE(server_at);
  auto server_addr = std::make_shared<netip::UDPAddr>(server_at->Addr(), server_at->Port());
  auto server = (*cipher)->PacketConn(*server_sock);
  auto client = NewClientPacketConn((*cipher)->PacketConn(*client_sock, server_addr), server_addr);
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    const auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.7"), 5353);
    const Bytes ping{'p', 'i', 'n', 'g'};
    auto w = co_await client->WriteTo(ping, dst);
    EXPECT_FALSE(w.err) << w.err.text();
    EXPECT_EQ(w.n, ping.size());
    (void)server->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    Bytes in(512);
    auto got = co_await server->ReadFrom(in);
    EXPECT_FALSE(got.err) << got.err.text();
    if (got.err) co_return;
    auto parts = DecodeDatagram(std::span(in).first(got.n));
    EXPECT_TRUE(parts);
    if (!parts) co_return;
    EXPECT_EQ(socks5::AddrString(parts->Addr), "192.0.2.7:5353");
    EXPECT_EQ(bytesOf(parts->Payload), ping);
    const Bytes pong{'p', 'o', 'n', 'g'};
    const auto answer = EncodeDatagram(socks5::Addr(parts->Addr), pong);
    EXPECT_FALSE((co_await server->WriteTo(answer, got.addr)).err);
    (void)client->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto r = co_await client->ReadFrom(in);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.addr ? r.addr->String() : "", "192.0.2.7:5353");
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n)), pong);
    // The same again through the pooled-buffer read.
    EXPECT_FALSE((co_await server->WriteTo(answer, got.addr)).err);
    auto enhanced = std::dynamic_pointer_cast<net::packet::EnhancePacketConn>(client);
    EXPECT_TRUE(enhanced);
    if (!enhanced) co_return;
    auto pooled = co_await enhanced->WaitReadFrom();
    EXPECT_FALSE(pooled.err) << pooled.err.text();
    EXPECT_EQ(bytesOf(pooled.data.Bytes()), pong);
    EXPECT_EQ(pooled.addr ? pooled.addr->String() : "", "192.0.2.7:5353");
    constexpr std::int64_t kSealed = 16 + 16;  // salt and tag
    EXPECT_EQ(client->Hooks().BytesWritten(), 4);
    EXPECT_EQ(client->Hooks().WireBytesWritten(), 4 + 7 + kSealed);
    EXPECT_EQ(client->Hooks().BytesRead(), 8);
    EXPECT_EQ(client->Hooks().WireBytesRead(), 2 * (4 + 7 + kSealed));
    // The server half has no address codec: its payload is address and data.
    EXPECT_EQ(server->Hooks().BytesRead(), 4 + 7);
    EXPECT_EQ(server->Hooks().BytesWritten(), 2 * (4 + 7));
    // A destination with no SOCKS form is not sent.
    auto bad = co_await client->WriteTo(ping, nullptr);
    EXPECT_TRUE(bad.err.is(kParseAddrError));
  });
  (void)client->Close();
  (void)server->Close();
}

}  // namespace
}  // namespace drovane::transport::shadowsocks
