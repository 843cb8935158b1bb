#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/uot/uot.h"

namespace drovane::transport::uot {
namespace {

namespace asio = boost::asio;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

// Both ends of a loopback TCP stream: the packet side and the far side.
struct StreamPair {
  net::ConnPtr near, far;
};

Task<StreamPair> Connect(const Executor& ex) {
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(l);
  auto port = (*l)->Addr()->AddrPort()->Port();
  auto near = co_await net::DialTcp(ex, {asio::ip::make_address("127.0.0.1"), port});
  auto far = co_await (*l)->Accept();
  EXPECT_TRUE(near && far);
  (void)(*l)->Close();
  co_return StreamPair{*near, *far};
}

net::AddrPtr Udp(const char* ip, std::uint16_t port) {
  return std::make_shared<netip::UDPAddr>(netip::Addr::MustParse(ip), port);
}

class UotTest : public ::testing::Test {
 protected:
  IoPool pool{1};
  Executor ex = pool.at(0);
};

TEST_F(UotTest, AddressForms) {
  struct Case {
    net::AddrPtr addr;
    Bytes want;
  };
  const Case cases[] = {
      {Udp("1.2.3.4", 53), {0, 1, 2, 3, 4, 0, 53}},
      {Udp("::ffff:1.2.3.4", 53), {0, 1, 2, 3, 4, 0, 53}},
      {Udp("2001:db8::1", 0x1234), {1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(AppendAddr(out, c.addr)) << c.addr->String();
    EXPECT_EQ(out, c.want) << c.addr->String();
  }
  Bytes none;
  EXPECT_FALSE(AppendAddr(none, nullptr));
  EXPECT_EQ(MagicAddress(1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(MagicAddress(2), "sp.v2.udp-over-tcp.arpa");
  auto req = EncodeRequest(true, netip::AddrPort(netip::Addr::MustParse("10.0.0.1"), 80));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (Bytes{1, 0, 10, 0, 0, 1, 0, 80}));
}

// What each version puts on the stream for two datagrams: version 2 its
// request once, in front of the first frame.
TEST_F(UotTest, FramesOnTheStream) {
  for (int version : {1, 2}) {
    auto got = RunOn(ex, [&]() -> Task<Bytes> {
      auto s = co_await Connect(ex);
      auto pc = NewPacketConn(s.near, version, netip::AddrPort(netip::Addr::MustParse("9.9.9.9"), 53));
      const Bytes a{'h', 'i'}, b{'x'};
      auto w1 = co_await pc->WriteTo(a, Udp("9.9.9.9", 53));
      auto w2 = co_await pc->WriteTo(b, Udp("8.8.8.8", 5353));
      EXPECT_EQ(w1.n, a.size());
      EXPECT_EQ(w2.n, b.size());
      EXPECT_FALSE(w1.err || w2.err);
      (void)pc->Close();
      Bytes all, room(256);
      for (;;) {
        auto r = co_await s.far->Read(room);
        all.insert(all.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      co_return all;
    });
    Bytes want;
    if (version == 2) want = {0, 0, 9, 9, 9, 9, 0, 53};
    const Bytes frames{0, 9, 9, 9, 9, 0, 53, 0, 2, 'h', 'i', 0, 8, 8, 8, 8, 0x14, 0xe9, 0, 1, 'x'};
    want.insert(want.end(), frames.begin(), frames.end());
    EXPECT_EQ(got, want) << "version " << version;
  }
}

// Frames read back: the source and payload; a payload longer than the
// buffer is cut and the rest skipped, so the next frame reads whole; a
// name as source is refused without losing the frame boundary.
TEST_F(UotTest, ReadsFrames) {
  RunOn(ex, [&]() -> Task<void> {
    auto s = co_await Connect(ex);
    auto pc = NewPacketConn(s.near, 1, {});
    const Bytes stream{0, 1, 2, 3, 4, 0, 53, 0, 3, 'a', 'b', 'c',                       // 1.2.3.4:53 "abc"
                       2, 3, 'x', '.', 'y', 0, 80, 0, 1, 'n',                           // a name: refused
                       1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // [2001:db8::1]
                       0, 7, 0, 2, 'o', 'k'};
    EXPECT_TRUE(co_await WriteAll(*s.far, stream));
    Bytes small(2), room(64);
    auto r1 = co_await pc->ReadFrom(small);
    EXPECT_FALSE(r1.err) << r1.err.text();
    EXPECT_EQ(r1.n, 2u);
    EXPECT_EQ(r1.addr->String(), "1.2.3.4:53");
    EXPECT_EQ(Bytes(small.begin(), small.end()), (Bytes{'a', 'b'}));
    auto r2 = co_await pc->ReadFrom(room);
    EXPECT_EQ(r2.err.text(), "parse udp addr error");
    auto r3 = co_await pc->ReadFrom(room);
    EXPECT_FALSE(r3.err) << r3.err.text();
    EXPECT_EQ(r3.addr->String(), "[2001:db8::1]:7");
    EXPECT_EQ(Bytes(room.begin(), room.begin() + 2), (Bytes{'o', 'k'}));
    (void)s.far->Close();
    auto r4 = co_await pc->ReadFrom(room);
    EXPECT_TRUE(r4.err.is(kEOF)) << r4.err.text();
    (void)pc->Close();
  });
}

// A read cancelled part way into a frame keeps the stream's place: cut in
// the head, the next read gets that frame whole; cut in the payload, the
// frame is skipped and the next read gets the one after it whole.
TEST_F(UotTest, ACancelledReadKeepsTheFrameBoundary) {
  const Bytes a{0, 1, 2, 3, 4, 0, 53, 0, 4, 'a', 'b', 'c', 'd'};  // 1.2.3.4:53 "abcd"
  const Bytes n{2, 3, 'x', '.', 'y', 0, 80, 0, 2, 'n', 'm'};      // from a name: refused
  const Bytes b{0, 5, 6, 7, 8, 0, 99, 0, 3, 'x', 'y', 'z'};       // 5.6.7.8:99 "xyz"
  struct Case {
    const char* name;
    Bytes first;      // the frame the cancelled read begins
    std::size_t cut;  // bytes of it on the stream before the cancel
    std::size_t buf;  // the reads' buffer
    bool first_back;  // the next read gets `first` (else b)
  } cases[] = {
      {"after the family byte", a, 1, 64, true},
      {"in the address", a, 4, 64, true},
      {"in the length", a, 8, 64, true},
      {"in a name", n, 3, 64, true},
      {"in the payload", a, 10, 64, false},
      {"one byte short of the end", a, 12, 64, false},
      {"in the payload, cut to the buffer", a, 10, 2, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunOn(ex, [&]() -> Task<void> {
      auto s = co_await Connect(ex);
      auto pc = NewPacketConn(s.near, 1, {});
      const std::span<const std::uint8_t> first(tc.first);
      EXPECT_TRUE(co_await WriteAll(*s.far, first.first(tc.cut)));
      Bytes room(tc.buf);
      auto read = [&]() -> Task<Result<net::PacketResult>> { co_return co_await pc->ReadFrom(room); };
      auto cancelled = co_await with_timeout(read(), std::chrono::milliseconds(300));
      EXPECT_TRUE(!cancelled && cancelled.error().is(kTimeout));
      EXPECT_TRUE(co_await WriteAll(*s.far, first.subspan(tc.cut)));
      EXPECT_TRUE(co_await WriteAll(*s.far, b));
      auto r = co_await pc->ReadFrom(room);
      if (tc.first_back && tc.first == n) {
        EXPECT_EQ(r.err.text(), "parse udp addr error");
        r = co_await pc->ReadFrom(room);
      }
      const bool got_a = tc.first_back && tc.first == a;
      const Bytes want = got_a ? Bytes{'a', 'b', 'c', 'd'} : Bytes{'x', 'y', 'z'};
      const std::size_t n_want = std::min(want.size(), room.size());
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, n_want);
      EXPECT_EQ(r.addr ? r.addr->String() : "", got_a ? "1.2.3.4:53" : "5.6.7.8:99");
      EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(std::min(r.n, room.size()))),
                Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n_want)));
      (void)pc->Close();
      (void)s.far->Close();
    });
  }
}

// The server's reading of a version 2 request: what the client encodes,
// for each address form; a stream that ends inside it, or an unknown family,
// fails with "read UoT request".
TEST_F(UotTest, ServerReadsTheRequest) {
  RunOn(ex, [&]() -> Task<void> {
    struct Case {
      Bytes wire;
      bool ok, connect;
      std::string dst, host;
    };
    auto v4 = *EncodeRequest(false, netip::AddrPort(netip::Addr::MustParse("10.0.0.1"), 53));
    auto v6 = *EncodeRequest(true, netip::AddrPort(netip::Addr::MustParse("2001:db8::1"), 443));
    const Case cases[] = {
        {v4, true, false, "10.0.0.1:53", ""},
        {v6, true, true, "[2001:db8::1]:443", ""},
        {{0, 2, 4, 'h', 'o', 's', 't', 0, 80}, true, false, ":80", "host"},
        {Bytes(v4.begin(), v4.end() - 1), false, false, "", ""},
        {{0, 7, 1, 2, 3}, false, false, "", ""},
    };
    for (const auto& c : cases) {
      auto pair = co_await Connect(ex);
      EXPECT_FALSE((co_await pair.far->Write(c.wire)).err);
      (void)pair.far->CloseWrite();
      auto req = co_await ReadRequest(*pair.near);
      EXPECT_EQ(bool(req), c.ok) << c.wire.size();
      if (req) {
        EXPECT_EQ(req->IsConnect, c.connect);
        EXPECT_EQ(req->Host, c.host);
        if (c.host.empty()) {
          EXPECT_EQ(req->Destination.String(), c.dst);
        } else {
          EXPECT_EQ(req->Destination.Port(), 80);
        }
      } else {
        EXPECT_EQ(req.error().text().rfind("read UoT request", 0), 0u) << req.error().text();
      }
      (void)pair.near->Close();
      (void)pair.far->Close();
    }
  });
}

// After a connect request: bare frames, each read reporting the one
// destination; a payload longer than the buffer is cut and the next frame
// reads whole; answers go out as bare frames whatever their address.
TEST_F(UotTest, ConnectRequestCarriesBareDatagrams) {
  RunOn(ex, [&]() -> Task<void> {
    auto s = co_await Connect(ex);
    auto pc = NewConnectPacketConn(s.near, Udp("10.0.0.1", 53));
    const Bytes frames{0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'o', 'k'};
    EXPECT_TRUE(co_await WriteAll(*s.far, frames));
    Bytes small(2), room(64);
    auto r1 = co_await pc->ReadFrom(small);
    EXPECT_FALSE(r1.err) << r1.err.text();
    EXPECT_EQ(r1.n, 2u);
    EXPECT_EQ(r1.addr ? r1.addr->String() : "", "10.0.0.1:53");
    auto r2 = co_await pc->ReadFrom(room);
    EXPECT_FALSE(r2.err);
    EXPECT_EQ(r2.n, 0u) << "an empty datagram";
    auto r3 = co_await pc->ReadFrom(room);
    EXPECT_FALSE(r3.err);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r3.n)), (Bytes{'o', 'k'}));
    const Bytes answer{'x', 'y'};
    auto w = co_await pc->WriteTo(answer, Udp("192.0.2.1", 1));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 2u);
    Bytes got(4);
    EXPECT_TRUE(co_await ReadFull(*s.far, got));
    const Bytes framed{0, 2, 'x', 'y'};
    EXPECT_EQ(got, framed);
    const Bytes half{0};
    EXPECT_TRUE(co_await WriteAll(*s.far, half));
    (void)s.far->Close();
    auto cut = co_await pc->ReadFrom(room);
    EXPECT_TRUE(cut.err.is(kUnexpectedEOF)) << cut.err.text();
    (void)pc->Close();
  });
}

}  // namespace
}  // namespace drovane::transport::uot
