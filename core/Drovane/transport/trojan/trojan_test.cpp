/*
 * Checks the Trojan wire format over loopback TCP pairs: the hashed key, the request header and
 * the UDP datagrams framed on a stream. In the stream tests one end is usually driven with raw
 * bytes put together by Cat and Frame while the other goes through the code under test, so the
 * layout is compared with bytes built independently of it. The test bodies are coroutines handed
 * to RunOn, where the ASSERT macros cannot be used because they contain a plain return; hence
 * EXPECT followed by an if before a result is opened. Steps within one body share a stream, so
 * each must consume exactly what the next one expects to be gone.
 */
#include "transport/trojan/trojan.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::transport::trojan {
namespace {

namespace asio = boost::asio;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

// The two ends of one TCP connection: near is the dialling side, far the accepted one.
struct StreamPair {
  net::ConnPtr near, far;
};

// Port 0 lets the kernel pick a free port, which is read back before dialling. Dialling can finish
// before Accept is awaited because the kernel completes the handshake in the listen backlog, so
// one coroutine can do both in turn.
Task<StreamPair> Connect(const Executor& ex) {
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(l);
  auto port = (*l)->Addr()->AddrPort()->Port();
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto near = co_await net::DialTcp(ex, to);
  auto far = co_await (*l)->Accept();
  EXPECT_TRUE(near && far);
  (void)(*l)->Close();
  co_return StreamPair{*near, *far};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd the pattern repeats only
// after 256 bytes, which makes a lost or shifted byte visible, and different seeds tell payloads
// apart.
Bytes Filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Type 1, four address bytes, then the port in big-endian order (0x0035 = 53): 7 bytes in all,
// which the offsets in the tests below count on.
const Bytes kAddr4 = {1, 10, 0, 0, 1, 0x00, 0x35};  // 10.0.0.1:53
// Type 3, a length byte of 4, the name a.bc and port 0x01bb = 443.
const Bytes kAddrName = {3, 4, 'a', '.', 'b', 'c', 0x01, 0xbb};

// The length is given apart from the payload so that a frame can announce bytes it does not carry:
// 8193 is written as 0x20 0x01 even with an empty payload.
Bytes Frame(const Bytes& addr, std::size_t length, const Bytes& payload, Bytes crlf = {0x0d, 0x0a}) {
  return Cat({addr, {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, crlf, payload});
}

class TrojanTest : public ::testing::Test {
 protected:
  // A failed read is recorded and the buffer is returned all the same, so the caller's comparison
  // still runs.
  Task<Bytes> ReadAll(net::Conn& c, std::size_t n) {
    Bytes got(n);
    auto st = co_await ReadFull(c, got);
    EXPECT_TRUE(st) << st.error().text();
    co_return got;
  }

  // Must stay declared before ex, whose initialiser uses it; members are initialised in
  // declaration order.
  IoPool pool{1};
  Executor ex = pool.at(0);
};

// SHA-224 gives 28 bytes, so a key is 56 hex characters; the header test's offsets depend on that
// length.
TEST_F(TrojanTest, KeyIsHexSha224) {
  // Digests from the openssl command-line tool.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"example", "312b3e578a63c0a34ed3f359263f01259e5cda07df73771d26928be5"},
      {"пароль", "2fa5e98cc361fddc0f3d65129c0eacdd81bd41088d6662614b2b313e"},
  };
  for (const auto& [password, hex] : cases) {
    const auto k = Key(password);
    EXPECT_EQ(std::string(k.begin(), k.end()), hex) << password;
  }
}

TEST_F(TrojanTest, HeaderLayoutAndServerReading) {
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    const auto key = Key("example");
    const auto target = socks5::ParseAddr("example.com:443");
    EXPECT_TRUE(co_await WriteHeader(*near, kCommandTCP, target.Bytes(), key));
    // Key at 0 to 55, separator at 56 and 57, command at 58, the target from 59, and a closing
    // separator.
    const Bytes want = Cat({Bytes(key.begin(), key.end()), {0x0d, 0x0a, 1}, Bytes(target.Bytes().begin(), target.Bytes().end()),
                            {0x0d, 0x0a}});
    EXPECT_EQ(co_await ReadAll(*far, want.size()), want);

    // The reader takes any two separator bytes.
    Bytes odd = want;
    odd[56] = 'x';
    odd[odd.size() - 1] = 0;
    odd[2] = kCommandUDP;  // inside the key: still read as sent
    odd[58] = kCommandUDP;
    EXPECT_TRUE(co_await WriteAll(*near, odd));
    auto h = co_await ReadHeader(*far);
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    if (h) {
      EXPECT_EQ(h->command, kCommandUDP);
      EXPECT_EQ(h->target, target);
      // The key comes back as received, including the byte altered at offset 2; the reader does
      // not check for hex digits.
      EXPECT_EQ(Bytes(h->key.begin(), h->key.end()), Bytes(odd.begin(), odd.begin() + 56));
    }
    // A header cut short is the stream's end, not a header.
    EXPECT_TRUE(co_await WriteAll(*near, std::span(want).first(60)));
    (void)near->Close();
    // The 60 bytes cover the key, separator, command and just the first byte of the target, so the
    // stream ends inside the address.
    auto cut = co_await ReadHeader(*far);
    EXPECT_FALSE(cut);
  });
}

// The returned count is payload bytes, not wire bytes: 8193 bytes go out as frames of 8192 and 1,
// each with its own 11-byte prefix, 8215 bytes on the wire, and n is still 8193.
TEST_F(TrojanTest, LongPayloadsAreCutInto8192ByteFrames) {
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    PacketConn pc(near);
    const auto to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.1"), 53);
    const Bytes exact = Filled(8192, 1), over = Filled(8193, 2);
    auto w1 = co_await pc.WriteTo(exact, to);
    EXPECT_FALSE(w1.err);
    EXPECT_EQ(w1.n, 8192u);
    const Bytes one = Frame(kAddr4, 8192, exact);
    // An extra empty frame after an exact fill would not be seen here, but it would shift the next
    // read from far and fail that comparison.
    EXPECT_EQ(co_await ReadAll(*far, one.size()), one);
    auto w2 = co_await pc.WriteTo(over, to);
    EXPECT_FALSE(w2.err);
    EXPECT_EQ(w2.n, 8193u);
    const Bytes want = Cat({Frame(kAddr4, 8192, Bytes(over.begin(), over.begin() + 8192)),
                            Frame(kAddr4, 1, Bytes(over.end() - 1, over.end()))});
    EXPECT_EQ(co_await ReadAll(*far, want.size()), want);
    // An empty datagram is one empty frame.
    const Bytes none;
    auto w3 = co_await pc.WriteTo(none, to);
    EXPECT_FALSE(w3.err);
    const Bytes empty_frame = Frame(kAddr4, 0, none);
    // 7 address bytes, 2 of length and 2 of separator.
    EXPECT_EQ(co_await ReadAll(*far, 11), empty_frame);
    // A failed write reports the frames written before it.
    (void)near->Close();
    // The near end is closed before the call, so the first of the two frames already fails and the
    // count is 0.
    auto w4 = co_await WritePacket(*near, kAddr4, over);
    EXPECT_TRUE(w4.err);
    EXPECT_EQ(w4.n, 0u);
  });
}

TEST_F(TrojanTest, ReadFromCases) {
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    PacketConn pc(near);
    std::vector<std::uint8_t> buf(2048);

    // A zero-length frame: no bytes, the source.
    const Bytes f0 = Frame(kAddr4, 0, Bytes());
    EXPECT_TRUE(co_await WriteAll(*far, f0));
    auto r0 = co_await pc.ReadFrom(buf);
    EXPECT_FALSE(r0.err);
    EXPECT_EQ(r0.n, 0u);
    EXPECT_EQ(r0.addr ? r0.addr->String() : "", "10.0.0.1:53");

    // Any separator; an IPv6 source; a 1000-byte frame into 600 then 400.
    const Bytes v6 = Cat({{4}, Bytes(15, 0), {1}, {0x12, 0x34}});
    const Bytes big = Filled(1000, 9);
    const Bytes f1 = Frame(v6, 1000, big, Bytes{'?', '!'});
    EXPECT_TRUE(co_await WriteAll(*far, f1));
    auto r1 = co_await pc.ReadFrom(std::span(buf).first(600));
    EXPECT_FALSE(r1.err);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r1.n), Bytes(big.begin(), big.begin() + 600));
    EXPECT_EQ(r1.addr ? r1.addr->String() : "", "[::1]:4660");
    // The connection remembers the 400 unread bytes and their source, so this read returns them
    // without expecting another frame header.
    auto r2 = co_await pc.ReadFrom(std::span(buf).first(600));
    EXPECT_FALSE(r2.err);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r2.n), Bytes(big.begin() + 600, big.end()));
    EXPECT_EQ(r2.addr ? r2.addr->String() : "", "[::1]:4660");

    // A buffer too small for an address, between frames: refused, the frame untouched.
    const Bytes f2 = Frame(kAddr4, 3, Bytes{7, 8, 9});
    EXPECT_TRUE(co_await WriteAll(*far, f2));
    // The payload is only 3 bytes, so the refusal depends on the buffer's size alone. It has to
    // come before any byte leaves the stream, or the next read would start in the middle of the
    // frame.
    auto small = co_await pc.ReadFrom(std::span(buf).first(100));
    EXPECT_TRUE(small.err.is(kReadAddrError)) << small.err.text();
    auto r3 = co_await pc.ReadFrom(buf);
    EXPECT_FALSE(r3.err);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r3.n), Bytes({7, 8, 9}));

    // A name as the source fails once its address is read; the rest stays.
    const Bytes f3 = Frame(kAddrName, 2, Bytes{5, 6});
    EXPECT_TRUE(co_await WriteAll(*far, f3));
    auto named = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(named.err.is(kParseAddrError)) << named.err.text();
    const Bytes rest = {0, 2, 0x0d, 0x0a, 5, 6};
    // Read from the raw stream, past pc: only the 8 address bytes were consumed, leaving length,
    // separator and payload. The stream is no longer at a frame boundary, so pc is not used after
    // this.
    EXPECT_EQ(co_await ReadAll(*near, 6), rest);
  });
}

TEST_F(TrojanTest, OversizeFramesAreInvalidInBothReadForms) {
  RunOn(ex, [&]() -> Task<void> {
    for (bool wait : {false, true}) {
      auto [near, far] = co_await Connect(ex);
      PacketConn pc(near);
      // One byte over the limit, and only the prefix is sent. With far still open, a reader that
      // waited for the payload before checking the length would never finish.
      const Bytes f = Frame(kAddr4, 8193, Bytes());
      EXPECT_TRUE(co_await WriteAll(*far, f));
      Error err;
      if (wait) {
        auto d = co_await pc.WaitReadFrom();
        if (!d) err = d.error();
      } else {
        // Larger than the announced 8193 bytes, so a short buffer cannot be the reason for the
        // error.
        std::vector<std::uint8_t> buf(16384);
        err = (co_await pc.ReadFrom(buf)).err;
      }
      EXPECT_TRUE(err.is(kPacketInvalid)) << wait << " " << err.text();
    }
  });
}

TEST_F(TrojanTest, WaitReadFromGivesWholeDatagrams) {
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    PacketConn pc(near);
    const Bytes p = Filled(8192, 3);
    const Bytes frames = Cat({Frame(kAddr4, 8192, p), Frame(kAddr4, 0, Bytes())});
    // Both frames, 8214 bytes, are written before the first read, so they have to fit in the
    // kernel's socket buffers. The first read must then stop exactly where the second frame
    // begins.
    EXPECT_TRUE(co_await WriteAll(*far, frames));
    auto d1 = co_await pc.WaitReadFrom();
    EXPECT_TRUE(d1);
    if (d1) {
      EXPECT_EQ(Bytes(d1->Data.Bytes().begin(), d1->Data.Bytes().end()), p);
      EXPECT_EQ(d1->From.String(), "10.0.0.1:53");
    }
    auto d2 = co_await pc.WaitReadFrom();
    EXPECT_TRUE(d2);
    if (d2) {
      EXPECT_EQ(d2->Data.Cap(), 0u);  // nothing to hand back
      EXPECT_EQ(d2->From.String(), "10.0.0.1:53");
    }
  });
}

// ReadPacket's texts, by where the stream ends.
TEST_F(TrojanTest, ReadPacketFailures) {
  struct Case {
    Bytes sent;
    const Error* want;
  };
  // 15 bytes: address 0 to 6, length 7 and 8, separator 9 and 10, payload 11 to 14. The cuts at 5,
  // 8, 10 and 13 therefore end inside each part in turn.
  const Bytes whole = Frame(kAddr4, 4, {1, 2, 3, 4});
  const Case cases[] = {
      {{}, &kReadAddrError},
      {{9, 1, 2}, &kReadAddrError},
      {Bytes(whole.begin(), whole.begin() + 5), &kReadAddrError},
      {Bytes(whole.begin(), whole.begin() + 8), &kReadLengthError},
      {Bytes(whole.begin(), whole.begin() + 10), &kReadCRLFError},
      {Bytes(whole.begin(), whole.begin() + 13), &kReadPacketError},
      {Frame(kAddrName, 4, {1, 2, 3, 4}), &kParseAddrError},
      {Frame(kAddr4, 9000, {}), &kPacketInvalid},
  };
  for (const auto& c : cases) {
    RunOn(ex, [&]() -> Task<void> {
      auto [near, far] = co_await Connect(ex);
      // The sender closes once its bytes are out, so the reader meets the end of the stream at the
      // cut instead of waiting for more.
      if (!c.sent.empty()) {
        EXPECT_TRUE(co_await WriteAll(*far, c.sent));
      }
      (void)far->Close();
      std::vector<std::uint8_t> buf(512);
      auto r = co_await ReadPacket(*near, buf);
      EXPECT_FALSE(r) << c.sent.size();
      if (!r) {
        EXPECT_TRUE(r.error().is(*c.want)) << c.sent.size() << ": " << r.error().text();
      }
      // The same through the packet connection.
      auto [n2, f2] = co_await Connect(ex);
      if (!c.sent.empty()) {
        EXPECT_TRUE(co_await WriteAll(*f2, c.sent));
      }
      (void)f2->Close();
      PacketConn pc(n2);
      auto p = co_await pc.ReadFrom(buf);
      EXPECT_TRUE(p.err.is(*c.want)) << c.sent.size() << ": " << p.err.text();
    });
  }
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    EXPECT_TRUE(co_await WriteAll(*far, whole));
    std::vector<std::uint8_t> buf(512);
    auto r = co_await ReadPacket(*near, buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->n, 4u);
      EXPECT_EQ(r->remain, 0u);
      EXPECT_EQ(r->from.String(), "10.0.0.1:53");
    }
  });
}

// Frames trickling in a byte at a time while every read gives up after a
// millisecond: the timeouts lose nothing and the datagrams come out whole.
TEST_F(TrojanTest, ReadsThatTimeOutLoseNothing) {
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = co_await Connect(ex);
    PacketConn pc(near);
    const Bytes a = Filled(300, 1), b = Filled(40, 2);
    // 311 + 51 = 362 bytes, which the writer sends as 51 pieces of 7 and a last one of 5, cutting
    // across the parts of both frames.
    const Bytes wire = Cat({Frame(kAddr4, a.size(), a), Frame(kAddr4, b.size(), b)});
    auto writer = [far = far, wire]() -> Task<void> {
      asio::steady_timer t(far->executor());
      for (std::size_t i = 0; i < wire.size(); i += 7) {
        const auto piece = std::span(wire).subspan(i, std::min<std::size_t>(7, wire.size() - i));
        EXPECT_TRUE(co_await WriteAll(*far, piece));
        // Longer than the 200 microseconds each read is allowed, so reads regularly expire between
        // two pieces.
        t.expires_after(std::chrono::microseconds(300));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    spawn(ex, std::move(writer), "trickle");
    std::vector<Bytes> got;
    std::vector<std::uint8_t> buf(1024);
    int timeouts = 0;
    // The cap ends the test if bytes go missing: 100000 timeouts of 200 microseconds are about 20
    // seconds.
    while (got.size() < 2 && timeouts < 100000) {
      (void)pc.SetReadDeadline(net::Clock::now() + std::chrono::microseconds(200));
      auto r = co_await pc.ReadFrom(buf);
      // Retrying on the same pc is the point: whatever part of a frame it had read must still be
      // there for the next call.
      if (r.err.is(kTimeout)) {
        ++timeouts;
        continue;
      }
      EXPECT_FALSE(r.err) << r.err.text();
      if (r.err) break;
      got.emplace_back(buf.begin(), buf.begin() + r.n);
    }
    // Without a single timeout the run would prove nothing about resuming.
    EXPECT_GT(timeouts, 0);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      EXPECT_EQ(got[0], a);
      EXPECT_EQ(got[1], b);
    }
  });
}

}  // namespace
}  // namespace drovane::transport::trojan
