/*
 * Checks the VLESS client and server halves against literal bytes and against each other. The
 * table tests compare encoders with hand-written layouts, the ScriptConn tests feed reads in
 * chosen pieces and inspect the recorded writes, and the remaining ones run both halves over a
 * connected TCP pair. Coroutine bodies run on the fixture's executor through RunOn, or through Go
 * where a writer has to make progress while the test reads.
 */
#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/netip/net_addr.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/vless/testutil.h"

namespace drovane::transport::vless {
namespace {

using kalvento::testing::RunOn;
using namespace testing;

// An arbitrary but fixed ID with differing bytes, so a shifted or reordered copy would show up in
// the comparisons.
const UUIDBytes kID = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

Bytes ID() { return Bytes(kID.begin(), kID.end()); }

// Gives each test its own I/O pool. The pool must be declared before ex, whose initialiser takes
// an executor from it.
class VlessTest : public ::testing::Test {
 protected:
  IoPool pool{1};
  Executor ex = pool.at(0);
};

// Where the destination comes from and what the header carries for it.
TEST(VlessDstAddr, EncodingTable) {
  struct Case {
    const char* what;
    std::string host;
    const char* ip;
    std::uint8_t type;
    Bytes addr;
  };
  const Case cases[] = {
      {"host name wins over the IP", "example.com", "1.2.3.4", kAtypDomainName,
       Cat({{11}, B("example.com")})},
      {"ten-byte name: type 2, 11 bytes", "abcdefghij", nullptr, kAtypDomainName, Cat({{10}, B("abcdefghij")})},
      {"IPv4", "", "1.2.3.4", kAtypIPv4, {1, 2, 3, 4}},
      {"IPv6", "", "2001:db8::1", kAtypIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"IPv4-mapped IPv6 stays type 3", "", "::ffff:1.2.3.4", kAtypIPv6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"neither: an empty name", "", nullptr, kAtypDomainName, {0}},
      {"255-byte name is the longest", std::string(255, 'a'), nullptr, kAtypDomainName,
       Cat({{255}, B(std::string(255, 'a'))})},
  };
  for (const auto& c : cases) {
    // A null ip stands for no address at all: the default Addr is not valid, which sends
    // NewDstAddr down its domain branch.
    const netip::Addr ip = c.ip ? netip::Addr::MustParse(c.ip) : netip::Addr();
    auto d = NewDstAddr(c.host, ip, 443, false, false);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->AddrType, c.type) << c.what;
    EXPECT_EQ(d->Addr, c.addr) << c.what;
    EXPECT_EQ(d->Port, 443) << c.what;
  }
  // One byte over the limit of the 255-byte case in the table, so the two together pin the
  // boundary.
  auto too_long = NewDstAddr(std::string(256, 'a'), netip::Addr(), 80, false, false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "vless: host name too long for the request: 256 bytes");
}

TEST(VlessRequest, HeaderLayouts) {
  // Port 0x1234 has two different bytes, so swapping them would change the expected header.
  const auto v4 = *NewDstAddr("", netip::Addr::MustParse("10.0.0.1"), 0x1234, false, false);
  const auto name = *NewDstAddr("example.org", netip::Addr(), 443, false, false);
  const auto udp = *NewDstAddr("", netip::Addr::MustParse("8.8.8.8"), 53, true, false);
  // Built with a real address and port, to show that the encoder leaves them out for a multiplexed
  // request.
  const auto mux = *NewDstAddr("", netip::Addr::MustParse("8.8.8.8"), 53, true, true);
  const Addons vision{.Flow = std::string(kXRV), .Seed = {}};
  // 0x0a is field 1 with wire type 2 and 0x10 is the length 16. With the 16 characters of the flow
  // name that makes 18 bytes, the addons length expected in the header below.
  const Bytes vision_addons = Cat({{0x0a, 0x10}, B("xtls-rprx-vision")});
  struct Case {
    const char* what;
    std::optional<Addons> addons;
    DstAddr dst;
    Bytes want;
  };
  const Case cases[] = {
      {"tcp ipv4, no addons: 26 bytes", std::nullopt, v4, Cat({{0}, ID(), {0, 1, 0x12, 0x34, 1, 10, 0, 0, 1}})},
      {"vision addons", vision, v4, Cat({{0}, ID(), {18}, vision_addons, {1, 0x12, 0x34, 1, 10, 0, 0, 1}})},
      {"domain, port 443", std::nullopt, name, Cat({{0}, ID(), {0, 1, 0x01, 0xbb, 2, 11}, B("example.org")})},
      {"udp", std::nullopt, udp, Cat({{0}, ID(), {0, 2, 0, 53, 1, 8, 8, 8, 8}})},
      {"mux: command 3, no address", std::nullopt, mux, Cat({{0}, ID(), {0, 3}})},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeRequest(kID, c.addons, c.dst), c.want) << c.what;
  // 1 version + 16 ID + 1 addons length + 1 command + 2 port + 1 type + 4 address bytes.
  EXPECT_EQ(EncodeRequest(kID, std::nullopt, v4).size(), 26u);
  EXPECT_EQ(EncodeAddons(vision), vision_addons);
  EXPECT_EQ(EncodeAddons(Addons{}), Bytes{});
  // Adds a Seed of "xy" and then an unknown field: key 0x18 is field 3 as a varint, and 0x96 0x01
  // is its value 150. The decoder has to step over it and still succeed.
  auto back = DecodeAddons(Cat({vision_addons, {0x12, 2, 'x', 'y', 0x18, 0x96, 0x01}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Flow, kXRV);
  EXPECT_EQ(back->Seed, "xy");
  // The field announces 16 bytes but one follows, so decoding must fail instead of returning a
  // shortened string.
  EXPECT_FALSE(DecodeAddons(Bytes{0x0a, 0x10, 'x'}));
}

// The header leaves with the first payload in one write; a first write of
// nothing sends it alone and counts 0; later writes pass unchanged.
TEST_F(VlessTest, HeaderGoesOutWithTheFirstWrite) {
  const auto dst = *NewDstAddr("", netip::Addr::MustParse("10.0.0.1"), 80, false, false);
  // The expected header comes from EncodeRequest, whose bytes HeaderLayouts checks; this test is
  // about when and how the header leaves.
  const Bytes header = EncodeRequest(kID, std::nullopt, dst);
  Client client(kID, std::nullopt);
  RunOn(ex, [&]() -> Task<void> {
    for (bool empty_first : {false, true}) {
      auto raw = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
      auto c = client.StreamConn(raw, dst);
      EXPECT_TRUE(c);
      // The cast works because a client without addons has no Vision flow, so StreamConn returns
      // the Conn itself without a wrapper.
      auto* vc = dynamic_cast<Conn*>(c->get());
      EXPECT_TRUE(vc->NeedHandshake());
      EXPECT_FALSE(vc->WriterReplaceable());
      const Bytes first = empty_first ? Bytes{} : B("GET /");
      auto w = co_await (*c)->Write(first);
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, first.size());
      EXPECT_FALSE(vc->NeedHandshake());
      EXPECT_TRUE(vc->WriterReplaceable());
      w = co_await (*c)->Write(B("more"));
      EXPECT_EQ(w.n, 4u);
      // Two caller writes must give exactly two inner writes: a header sent on its own would make
      // three.
      EXPECT_EQ(raw->writes.size(), 2u);
      EXPECT_EQ(raw->writes[0], Cat({header, first}));
      EXPECT_EQ(raw->writes[1], B("more"));
    }
    // With front room the header is laid in front of the payload.
    auto raw = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
    auto c = *client.StreamConn(raw, dst);
    // 64 bytes of front room are more than the 26-byte header needs, and the other 3 hold the
    // payload.
    auto b = buf::Buffer::New(64 + 3);
    b.Resize(64, 0);
    (void)b.WriteString("abc");
    EXPECT_TRUE(co_await c->WriteBuffer(std::move(b)));
    EXPECT_EQ(raw->Written(), Cat({header, B("abc")}));
    // Header and payload must leave together on the buffer path too.
    EXPECT_EQ(raw->writes.size(), 1u);
  });
}

TEST_F(VlessTest, ResponseHeader) {
  const auto dst = *NewDstAddr("", netip::Addr::MustParse("10.0.0.1"), 80, false, false);
  Client client(kID, std::nullopt);
  struct Case {
    const char* what;
    // Successive chunks the scripted connection hands out, which lets a case place a read boundary
    // inside the header.
    std::deque<Bytes> reads;
    std::string want;
    const char* err;
  };
  // In the split case the first chunk gives the version, the second the addons length 2 and one
  // addon byte, and the third the other addon byte followed by the payload 'x'. The last case ends
  // after one header byte and expects the inner connection's plain EOF.
  const Case cases[] = {
      {"no addons", {{0, 0, 'h', 'i'}}, "hi", nullptr},
      {"three addon bytes are skipped", {{0, 3, 9, 9, 9, 'o', 'k'}}, "ok", nullptr},
      {"header split over reads", {{0}, {2, 7}, {7, 'x'}}, "x", nullptr},
      {"bad version", {{1, 0, 'h'}}, "", "unexpected response version"},
      {"end before the header", {{0}}, "", "EOF"},
  };
  for (const auto& c : cases) {
    RunOn(ex, [&]() -> Task<void> {
      auto raw = std::make_shared<ScriptConn>(ex, c.reads);
      auto conn = *client.StreamConn(raw, dst);
      // The reader has to stay in place until the response header is consumed; the same check is
      // turned round after the successful read below.
      EXPECT_FALSE(conn->ReaderReplaceable()) << c.what;
      std::uint8_t p[64];
      auto r = co_await conn->Read(p);
      if (c.err) {
        EXPECT_EQ(r.err.text(), c.err) << c.what;
        // Failed cases stop here, since there is no payload to compare.
        co_return;
      }
      EXPECT_FALSE(r.err) << c.what << ": " << r.err.text();
      EXPECT_EQ(std::string(p, p + r.n), c.want) << c.what;
      EXPECT_TRUE(conn->ReaderReplaceable()) << c.what;
    });
  }
}

TEST_F(VlessTest, PacketFraming) {
  auto from = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("8.8.8.8"), 53);
  RunOn(ex, [&]() -> Task<void> {
    // In order: an empty datagram, "abc" split inside its body, nine bytes that will not fit the
    // span, "ok", and a length of 1 with no body behind it.
    auto raw = std::make_shared<ScriptConn>(
        ex, std::deque<Bytes>{{0, 0}, {0, 3, 'a'}, {'b', 'c'}, {0, 9}, B("123456789"), {0, 2, 'o', 'k'}, {0, 1}});
    auto pc = NewPacketConn(raw, from);
    // One write per datagram: the length and the payload together.
    auto w = co_await pc->WriteTo(B("hello"), nullptr);
    EXPECT_EQ(w.n, 5u);
    EXPECT_EQ(raw->writes, (std::vector<Bytes>{Cat({{0, 5}, B("hello")})}));
    // Four bytes hold "abc" but not the nine-byte datagram, which forces the short-buffer path.
    std::uint8_t p[4];
    auto r = co_await pc->ReadFrom(p);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 0u);  // an empty datagram
    r = co_await pc->ReadFrom(p);
    EXPECT_EQ(std::string(p, p + r.n), "abc");
    EXPECT_EQ(r.addr->String(), "8.8.8.8:53");
    // Too long for the span: the short-buffer error, and the next datagram
    // is read whole.
    r = co_await pc->ReadFrom(p);
    EXPECT_TRUE(r.err.is(kShortBuffer)) << r.err.text();
    // Reading "ok" here shows that the nine oversized bytes were drained; otherwise '1' and '2'
    // would be taken as the next length.
    auto wr = co_await pc->WaitReadFrom();
    EXPECT_FALSE(wr.err);
    EXPECT_EQ(wr.data.String(), "ok");
    // A datagram cut by the end of the stream.
    r = co_await pc->ReadFrom(p);
    // The length arrived but its body did not, so the end of stream is reported as unexpected and
    // not as a plain EOF.
    EXPECT_TRUE(r.err.is(kUnexpectedEOF)) << r.err.text();
    // One byte more than a two-byte length can express.
    auto big = Bytes(65536);
    w = co_await pc->WriteTo(big, nullptr);
    EXPECT_TRUE(w.err);
  });
}

// Many writers through the lock of the thread-safe wrapper: every datagram
// arrives whole at the far end.
TEST_F(VlessTest, ConcurrentWritersKeepFraming) {
  auto pair = kalvento::testing::MakeTcpPair(ex);
  // The framing object has no lock of its own; the wrapper supplies it, and the single write per
  // datagram keeps length and payload together.
  auto pc = net::packet::NewThreadSafePacketConn(NewPacketConn(pair.client, nullptr));
  constexpr int kWriters = 8, kEach = 50;
  std::vector<kalvento::testing::TaskFuture<void>> done;
  for (int w = 0; w < kWriters; ++w) {
    // pc and w are captured by value because the task can still be running after this loop
    // iteration has ended.
    done.push_back(kalvento::testing::Go(ex, [pc, w]() -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        // Letter and size both follow from the writer's number: writer 0 sends 100 bytes of 'a',
        // writer 7 sends 359 bytes of 'h'. The reader can therefore check a datagram without
        // knowing the order of arrival.
        Bytes p(100 + 37 * w, static_cast<std::uint8_t>('a' + w));
        auto r = co_await pc->WriteTo(p, nullptr);
        EXPECT_FALSE(r.err);
      }
    }));
  }
  auto far = NewPacketConn(pair.server, nullptr);
  RunOn(ex, [&]() -> Task<void> {
    // Larger than the longest datagram, 359 bytes, so a short-buffer error would point to broken
    // framing.
    std::uint8_t p[2048];
    // Expects 8 * 50 = 400 datagrams in whatever order the writers got through.
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto r = co_await far->ReadFrom(p);
      EXPECT_FALSE(r.err);
      // After a failed read p[0] is not meaningful, and the remaining reads would most likely fail
      // as well.
      if (r.err) co_return;
      // The first byte names the writer, which fixes the expected length; the check after it finds
      // bytes mixed in from another writer.
      const int w = p[0] - 'a';
      EXPECT_EQ(r.n, static_cast<std::size_t>(100 + 37 * w));
      EXPECT_TRUE(std::all_of(p, p + r.n, [&](std::uint8_t c) { return c == p[0]; }));
    }
  });
  // Waits for the writers before pc and the socket pair go out of scope.
  for (auto& d : done) kalvento::testing::Await(d);
}

// Our server half reads what the client half writes.
TEST_F(VlessTest, ServerReadsTheRequest) {
  auto pair = kalvento::testing::MakeTcpPair(ex);
  Client client(kID, Addons{.Flow = std::string(kXRV), .Seed = {}});
  const auto dst = *NewDstAddr("example.org", netip::Addr(), 443, false, false);
  RunOn(ex, [&]() -> Task<void> {
    // Conn is built directly and not through StreamConn, which would add the Vision layer for this
    // flow. The test wants the flow name in the addons but plain bytes after the header.
    auto c = std::make_shared<Conn>(pair.client, client, dst);
    // The request header and "ping" travel in the same write, so ReadRequest finds payload
    // directly behind the header.
    auto w = co_await c->Write(B("ping"));
    EXPECT_FALSE(w.err);
    auto req = co_await ReadRequest(pair.server);
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_EQ(req->ID, kID);
    EXPECT_EQ(req->Addons.Flow, kXRV);
    EXPECT_EQ(req->Command, kCommandTCP);
    EXPECT_EQ(req->Dst.Addr, dst.Addr);
    EXPECT_EQ(req->Dst.Port, 443);
    auto s = NewServerConn(pair.server);
    // The first write through the server connection puts the two response header bytes in front,
    // and the client's Read below has to strip them again.
    co_await kalvento::testing::WriteAll(s, "pong");
    std::uint8_t p[16];
    auto r = co_await c->Read(p);
    EXPECT_EQ(std::string(p, p + r.n), "pong");
    // "ping" is still there to be read, which proves that ReadRequest took no byte beyond the
    // header.
    r = co_await pair.server->Read(p);
    EXPECT_EQ(std::string(p, p + r.n), "ping");
  });
}

// A first answer longer than a pooled buffer (a queue of frames written
// at once) goes out whole behind the response header instead of ending the
// process.
TEST_F(VlessTest, AFirstAnswerLongerThanAPooledBufferArrivesWhole) {
  auto pair = kalvento::testing::MakeTcpPair(ex);
  // Addons that are present but empty encode to nothing, so the header carries an addons length of
  // 0.
  Client client(kID, Addons{});
  const auto dst = *NewDstAddr("example.org", netip::Addr(), 443, false, false);
  // Longer than the 64 KiB that ServerConn sends along with the header, so the second inner write
  // is exercised.
  std::string answer(200000, 0);
  // Steps through the alphabet by 7, giving a, h, o, v, c and so on. Since 7 and 26 share no
  // factor the pattern repeats only after 26 bytes, so most lost or misplaced pieces would show
  // up.
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i * 7 % 26);
  auto c = std::make_shared<Conn>(pair.client, client, dst);
  RunOn(ex, [&]() -> Task<void> {
    EXPECT_FALSE((co_await c->Write(B("ping"))).err);
    // The request is taken off the server's side first, so the stream is past it before the answer
    // is written.
    EXPECT_TRUE(co_await ReadRequest(pair.server));
  });
  auto s = NewServerConn(pair.server);
  // Writing runs as its own task because 200000 bytes may not fit the socket buffers; waiting for
  // it before reading could block for good.
  auto written = kalvento::testing::Go(ex, [&]() -> Task<net::IoResult> {
    co_return co_await s->Write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  });
  const std::string got = RunOn(ex, [&]() -> Task<std::string> {
    std::string out;
    std::vector<std::uint8_t> p(65536);
    // A read may return any part of the stream, so pieces are collected until the full length is
    // there. The break on an error keeps a failed connection from looping forever.
    while (out.size() < answer.size()) {
      auto r = co_await c->Read(p);
      out.append(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    co_return out;
  });
  const auto w = kalvento::testing::Await(written);
  EXPECT_FALSE(w.err) << w.err.text();
  // The count covers the caller's bytes alone, without the two header bytes, although two inner
  // writes were needed.
  EXPECT_EQ(w.n, answer.size());
  // Compared inside EXPECT_TRUE so that a failure prints the received size and not two
  // 200000-character strings.
  EXPECT_TRUE(got == answer) << got.size() << " bytes";
}

}  // namespace
}  // namespace drovane::transport::vless
