/*
 * Drives the preamble, padding, request, status and datagram encodings over loopback TCP pairs,
 * comparing exact bytes where an encoding leaves nothing to chance. Each check takes a fresh pair
 * from the fixture, and one coroutine plays both ends in turn, writing before it reads. That order
 * relies on the socket buffers holding what has been written and not yet read. Some steps go to
 * the bare connection beneath a wrapper, to see or plant the bytes on the wire.
 */
#include "transport/mux/protocol.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/net/waiter.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::transport::mux {
namespace {

namespace asio = boost::asio;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

class MuxProtocolTest : public ::testing::Test {
 protected:
  struct Pair {
    net::ConnPtr near, far;
  };
  Pair TcpPair() {
    return RunOn(ex, [this]() -> Task<Pair> {
      auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port());
      // The dial can complete before Accept is called, because the kernel finishes the handshake
      // into the listen backlog; one coroutine can therefore do both in turn.
      auto near = co_await net::DialTcp(ex, to);
      auto far = co_await (*l)->Accept();
      (void)(*l)->Close();
      co_return Pair{*near, *far};
    });
  }
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(MuxProtocolTest, PreamblesRoundTripAndBadOnesFail) {
  EXPECT_EQ(EncodePreamble({Protocol::kYamux, false}), (Bytes{0, 1}));
  const auto padded = EncodePreamble({Protocol::kSmux, true});
  // The 5 bytes are the version, the protocol, the padding flag and a two-byte padding length.
  ASSERT_GE(padded.size(), 5 + kMinPadding);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 3), (Bytes{1, 0, 1}));
  // The length is big-endian and counts the padding alone: 300 bytes of padding give 1 and 44
  // here, and a preamble of 305 bytes.
  EXPECT_EQ(static_cast<std::size_t>(padded[3] << 8 | padded[4]), padded.size() - 5);
  EXPECT_LE(padded.size() - 5, kMaxPadding);

  struct Case {
    Bytes wire;
    bool ok;
    Preamble want;
  };
  // Version 1 with the padding flag clear must be read too, though EncodePreamble uses version 0
  // for that. The refused cases each break one thing: the version, the protocol, the flag value,
  // or the 65535 padding bytes promised with two sent.
  const std::vector<Case> cases = {
      {{0, 0}, true, {Protocol::kSmux, false}},
      {{0, 2}, true, {Protocol::kH2mux, false}},
      {{1, 1, 0}, true, {Protocol::kYamux, false}},
      {padded, true, {Protocol::kSmux, true}},
      {{2, 0}, false, {}},
      {{0, 3}, false, {}},
      {{1, 0, 2}, false, {}},
      {{1, 0, 1, 0xFF, 0xFF, 1, 2}, false, {}},  // padding cut short
  };
  for (const auto& c : cases) {
    auto [a, b] = TcpPair();
    // Closing the write side is what lets the cut-short case end: otherwise the reader would go on
    // waiting for the rest of the padding.
    auto got = RunOn(ex, [a, b, wire = c.wire]() -> Task<Result<Preamble>> {
      (void)co_await WriteAll(*a, wire);
      (void)a->CloseWrite();
      co_return co_await ReadPreamble(*b);
    });
    ASSERT_EQ(got.has_value(), c.ok) << c.wire.size();
    if (c.ok) {
      EXPECT_EQ(got->protocol, c.want.protocol);
      EXPECT_EQ(got->padding, c.want.padding);
    }
  }
}

// Sixteen padded writes each way, then raw bytes; the reader follows.
TEST_F(MuxProtocolTest, PaddingFramesTheFirstWritesOnly) {
  auto [a, b] = TcpPair();
  auto pa = NewPaddingConn(a);
  auto pb = NewPaddingConn(b);
  auto ok = RunOn(ex, [pa, pb, a, b]() -> Task<bool> {
    Bytes all;
    std::size_t wire_before_raw = 0;
    for (int i = 0; i < 20; ++i) {
      // Chunk i has i * 100 + 1 bytes, but chunk 3 has 70300 and takes two frames, while chunk 5
      // is empty and is not written. Chunks 0 to 15 thus make exactly 16 frames, which uses up
      // kPaddingWrites.
      Bytes chunk(static_cast<std::size_t>(i * 100 + (i == 3 ? 70000 : 1)), static_cast<std::uint8_t>(i));
      if (i == 5) chunk.clear();
      all.insert(all.end(), chunk.begin(), chunk.end());
      if (!chunk.empty() && !(co_await WriteAll(*pa, chunk))) co_return false;
      if (i == 15) wire_before_raw = a->Hooks().WireBytesWritten();
    }
    (void)pa->CloseWrite();
    Bytes got;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto r = co_await pb->Read(buf);
      // The bytes are kept before the error is looked at, so data delivered together with the end
      // of the stream still counts.
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) break;
    }
    // The 70000-byte write was split in two frames; the last 4 writes are raw.
    const std::size_t raw = 16 * 100 + 17 * 100 + 18 * 100 + 19 * 100 + 4;
    // The raw tail is 1601 + 1701 + 1801 + 1901 = 7004 bytes with nothing added. Before it, 16
    // frames each add a 4-byte header and at least 256 bytes of padding, so at least 4160 bytes
    // more than the data.
    co_return got == all && a->Hooks().WireBytesWritten() - wire_before_raw == raw &&
        wire_before_raw >= all.size() - raw + 16 * (4 + kMinPadding);
  });
  EXPECT_TRUE(ok);
}

TEST_F(MuxProtocolTest, RequestStatusAndUdpFraming) {
  EXPECT_EQ(EncodeRequest({false, false, socks5::ParseAddr("1.2.3.4:80")}),
            (Bytes{0, 0, 1, 1, 2, 3, 4, 0, 80}));
  // The flags are kFlagUDP and kFlagAddr together, 3, as a big-endian pair; then come address type
  // 3, the name's length, the name and the port.
  EXPECT_EQ(EncodeRequest({true, true, socks5::ParseAddr("a.b:53")}),
            (Bytes{0, 3, 3, 3, 'a', '.', 'b', 0, 53}));
  EXPECT_EQ(EncodeErrorStatus("no"), (Bytes{1, 2, 'n', 'o'}));

  auto [a, b] = TcpPair();
  auto ok = RunOn(ex, [a, b]() -> Task<bool> {
    // A client stream sends its request with the first data; the server's
    // first write carries the status.
    auto client = NewClientStream(a, {false, false, socks5::ParseAddr("example.com:443")});
    const Bytes hello{'h', 'i'};
    if (!(co_await WriteAll(*client, hello))) co_return false;
    auto req = co_await ReadRequest(*b);
    if (!req || req->udp || req->destination.String() != "example.com:443") co_return false;
    // ReadRequest must have stopped exactly at the request's end, since the "hi" sent behind it is
    // still to be read from b.
    auto server = NewServerStream(b);
    Bytes two(2);
    if (!(co_await ReadFull(*server, two)) || two != hello) co_return false;
    if (!(co_await WriteAll(*server, hello))) co_return false;
    if (!(co_await ReadFull(*client, two)) || two != hello) co_return false;
    // An error status is the client's read error, with the server's text.
    const auto err = EncodeErrorStatus("dial refused");
    // The bare ends are used here because the two wrapped streams have already passed their one
    // status.
    if (!(co_await WriteAll(*b, err))) co_return false;
    auto st = co_await ReadStatus(*a);
    if (st || st.error().text() != "dial refused") co_return false;

    // UDP with addresses on every packet.
    StreamPacketConn pa(a, true, nullptr), pb(b, true, nullptr);
    // The same connection now carries datagrams, so everything before must have been read to the
    // last byte; a leftover would be taken for the start of an address.
    net::Socksaddr dst;
    dst.addr = netip::Addr::From4({9, 9, 9, 9});
    dst.port = 53;
    const Bytes q{1, 2, 3};
    auto w = co_await pa.WriteTo(q, dst.ToUdpAddr());
    if (w.err || w.n != 3) co_return false;
    Bytes got(16);
    auto r = co_await pb.ReadFrom(got);
    if (r.err || r.n != 3 || !r.addr || r.addr->String() != "9.9.9.9:53") co_return false;
    // A fixed destination: length and payload only.
    StreamPacketConn fa(a, false, nullptr), fb(b, false, dst.ToUdpAddr());
    if ((co_await fa.WriteTo(q, nullptr)).err) co_return false;
    // Read from b itself rather than through fb, to see the frame as sent: a length of 3 in two
    // bytes, then the payload.
    Bytes wire(5);
    if (!(co_await ReadFull(*b, wire))) co_return false;
    co_return wire == Bytes{0, 3, 1, 2, 3};
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace drovane::transport::mux
