/*
 * Runs the client and server wrappers over loopback TCP pairs, either against each other or
 * against a raw socket end that sends or records exact wire bytes. Each test drives both ends from
 * one coroutine, so what is written before the other end reads has to fit in the socket buffers.
 * Streams are compared whole with a generated pattern, and closing a write side is what lets
 * ReadAll finish. The bounds in the header are tested from just above, and the fake handshake
 * messages are checked by byte offset.
 */
#include "transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::transport::obfs {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::Text;
using kalvento::testing::WriteAll;

// Letters step by 7, and by one more after every 251 bytes, so the text does not simply repeat
// every 26 bytes and lost or swapped blocks show. Index 0 gives 'a' and 1 gives 'h'; at 251 the
// sum is 1757 + 1, which is 16 modulo 26, so 'q' where the plain step would give 'p'.
std::string Pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads everything up to the end of the stream, in reads of at most chunk bytes.
Task<std::string> ReadAll(net::ConnPtr c, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> b(chunk);
  for (;;) {
    auto r = co_await c->Read(b);
    // Bytes are kept before the error is looked at, since the last read may carry both. Any error
    // ends the loop, not just the end of the stream, so callers have to compare the content to
    // notice a stream cut short.
    out.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) break;
  }
  co_return out;
}

Task<void> Pause(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  (void)co_await t.async_wait(kAwaitTuple);
}

class ObfsTest : public ::testing::Test {
 protected:
  Executor ex = io_pool().next();
};

// The fake answer may come in pieces; everything behind its blank line is
// the stream, whatever status it names.
TEST_F(ObfsTest, HTTPClientSkipsAnAnswerArrivingInSegments) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::string payload;
  };
  // 40,000 bytes is more than kMaxHTTPHeader (32,768), which shows that the bound covers the fake
  // head and not the payload behind it.
  const std::string big = Pattern(40000);
  const std::vector<Case> cases = {
      {"one segment", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nhello"}, "hello"},
      {"split inside the blank line", {"HTTP/1.1 101 OK\r\nA: b\r\n\r", "\nhel", "lo"}, "hello"},
      {"byte by byte head", {"H", "T", "T", "P/1.1 500 Nope\r\n", "\r", "\n", "tail"}, "tail"},
      {"large payload behind", {"HTTP/1.1 101 OK\r\n\r\n" + big}, big},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pair = MakeTcpPair(ex);
    auto client = NewHTTPObfs(pair.client, "example.com", "8388");
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      for (const auto& s : tc.segments) {
        co_await WriteAll(pair.server, s);
        co_await Pause(5);
      }
      (void)pair.server->CloseWrite();
      // Small reads: the rest of the first payload comes before the socket again.
      co_return co_await ReadAll(client, 1000);
    });
    // The length is checked on its own so that a failure prints two numbers instead of 40,000
    // letters.
    EXPECT_EQ(got.size(), tc.payload.size());
    EXPECT_TRUE(got == tc.payload);
  }
}

TEST_F(ObfsTest, HTTPClientGivesUpOnAnAnswerWithoutBlankLine) {
  auto pair = MakeTcpPair(ex);
  auto client = NewHTTPObfs(pair.client, "example.com", "8388");
  auto err = RunOn(ex, [&]() -> Task<Error> {
    // The status line is 17 bytes, so 32,785 bytes arrive without a blank line, above the bound of
    // 32,768. The server end stays open, so the kEOF comes from the client giving up and not from
    // a closed socket.
    co_await WriteAll(pair.server, "HTTP/1.1 101 OK\r\n" + std::string(kMaxHTTPHeader, 'x'));
    std::uint8_t b[64];
    auto r = co_await client->Read(b);
    co_return r.err;
  });
  EXPECT_TRUE(err.is(kEOF)) << err.text();
}

TEST_F(ObfsTest, HTTPClientRequestNamesThePortUnlessEighty) {
  for (auto [port, host] : {std::pair{"80", "Host: example.com\r\n"}, {"8388", "Host: example.com:8388\r\n"}}) {
    auto pair = MakeTcpPair(ex);
    auto client = NewHTTPObfs(pair.client, "example.com", port);
    auto req = RunOn(ex, [&]() -> Task<std::string> {
      auto w = co_await client->Write(Bytes("payload"));
      // The count covers the caller's 7 bytes only, not the request head sent in front of them.
      // Counting the head would break callers that advance by n.
      EXPECT_EQ(w.n, 7u);
      auto w2 = co_await client->Write(Bytes("more"));
      EXPECT_EQ(w2.n, 4u);
      (void)pair.client->CloseWrite();
      co_return co_await ReadAll(pair.server, 4096);
    });
    EXPECT_TRUE(req.starts_with(std::string("GET / HTTP/1.1\r\n") + host)) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: curl/7."), std::string::npos) << req;
    // Content-Length is the size of the first write alone. The search stops at the key's name, so
    // its value is left open.
    EXPECT_NE(req.find("\r\nContent-Length: 7\r\nConnection: Upgrade\r\nSec-Websocket-Key: "), std::string::npos)
        << req;
    // The second write follows the first body directly, with no framing of its own.
    EXPECT_TRUE(req.ends_with("\r\nUpgrade: websocket\r\n\r\npayloadmore")) << req;
  }
}

// Our HTTP client against our HTTP server: both first exchanges, then the
// raw stream both ways.
TEST_F(ObfsTest, HTTPClientAndServerCarryAStream) {
  auto pair = MakeTcpPair(ex);
  auto client = NewHTTPObfs(pair.client, "example.com", "443");
  auto server = NewHTTPObfsServer(pair.server);
  // The first upload becomes the request body, so it has to stay within kMaxHTTPBody (65,536).
  const std::string up = Pattern(30000), down = Pattern(50000);
  auto [got_up, got_down] = RunOn(ex, [&]() -> Task<std::pair<std::string, std::string>> {
    co_await WriteAll(client, up);
    auto u = co_await ReadN(server, up.size());
    co_await WriteAll(server, down);
    auto d = co_await ReadN(client, down.size());
    // One more byte after both first exchanges shows that the client has gone over to the raw
    // stream and that the server reads no second request.
    co_await WriteAll(client, "x");
    auto x = co_await ReadN(server, 1);
    EXPECT_EQ(x, "x");
    co_return std::pair{u, d};
  });
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  // A side may be replaced only once its first exchange is over and, for readers, no pending bytes
  // are left. Reading both payloads to their full size above is what empties them.
  EXPECT_TRUE(client->ReaderReplaceable() && client->WriterReplaceable());
  EXPECT_TRUE(server->ReaderReplaceable() && server->WriterReplaceable());
}

TEST_F(ObfsTest, HTTPServerRefusesOtherRequests) {
  // The match on "Upgrade" is case-sensitive. The third case announces 65,537 body bytes and sends
  // none, so the refusal has to come from the announced length alone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"lower-case upgrade", "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nContent-Length: 2\r\n\r\nhi"},
      {"POST", "POST / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nContent-Length: 2\r\n\r\nhi"},
      {"body above the bound",
       fmt::format("GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: {}\r\n\r\n", kMaxHTTPBody + 1)},
      {"head above the bound", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nX: " + std::string(kMaxHTTPHeader, 'y')},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto pair = MakeTcpPair(ex);
    auto server = NewHTTPObfsServer(pair.server);
    auto err = RunOn(ex, [&]() -> Task<Error> {
      co_await WriteAll(pair.client, request);
      std::uint8_t b[64];
      auto r = co_await server->Read(b);
      co_return r.err;
    });
    EXPECT_TRUE(err.is(kEOF)) << err.text();
  }
}

TEST_F(ObfsTest, HelloLayouts) {
  const std::string data = "ticket", host = "example.com";
  auto hello = makeClientHelloMsg(Bytes(data), host);
  // With a 6-byte ticket and an 11-byte host the message is 234 bytes. The record length at 3 is
  // 229, all that follows the 5-byte header, and the length at 136 is 96, all that follows offset
  // 138.
  ASSERT_EQ(hello.size(), data.size() + host.size() + 217);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ((hello[3] << 8) | hello[4], static_cast<int>(data.size() + host.size() + 212));
  EXPECT_EQ((hello[136] << 8) | hello[137], static_cast<int>(data.size() + host.size() + 79));
  EXPECT_EQ(hello[138], 0x00);
  EXPECT_EQ(hello[139], 0x23);
  EXPECT_EQ(Text(std::span(hello).subspan(142, data.size())), data);
  // The ticket ends at 142 + 6 = 148, and 9 bytes of extension headers come before the host name
  // at 157.
  EXPECT_EQ(Text(std::span(hello).subspan(151 + data.size(), host.size())), host);
  EXPECT_EQ(hello.back(), 0x00);
  EXPECT_EQ(hello[hello.size() - 3], 0x17);

  auto sh = makeServerHello(Bytes(data));
  // The last record's header starts at 102, so its length sits at 105 and the payload at 107, 113
  // bytes in all.
  ASSERT_EQ(sh.size(), 107 + data.size());
  EXPECT_EQ(sh[96], 0x14);
  EXPECT_EQ(sh[102], 0x16);
  EXPECT_EQ((sh[105] << 8) | sh[106], static_cast<int>(data.size()));
  EXPECT_EQ(Text(std::span(sh).subspan(107)), data);
}

// A first write of 20,000 bytes: the ClientHello carries 16,384 of them and
// one application-data record the rest; an empty write sends nothing.
TEST_F(ObfsTest, TLSClientSplitsTheFirstWrite) {
  auto pair = MakeTcpPair(ex);
  auto client = NewTLSObfs(pair.client, "example.com");
  const std::string data = Pattern(20000);
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    // The empty write must not use up the first-write state, or the next write would go out
    // without a ClientHello.
    auto z = co_await client->Write({});
    EXPECT_EQ(z.n, 0u);
    auto w = co_await client->Write(Bytes(data));
    EXPECT_EQ(w.n, data.size());
    (void)pair.client->CloseWrite();
    co_return co_await ReadAll(pair.server, 8192);
  });
  const std::size_t hello = 16384 + 11 + 217;
  // The hello is 16,612 bytes. The remaining 3,616 bytes, 0x0e20 in the record header, follow
  // behind 5 header bytes, giving 20,233.
  ASSERT_EQ(wire.size(), hello + 5 + 3616);
  EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 0x16);
  EXPECT_TRUE(wire.substr(142, 16384) == data.substr(0, 16384));
  EXPECT_EQ(wire.substr(hello, 5), std::string("\x17\x03\x03\x0e\x20", 5));
  EXPECT_TRUE(wire.substr(hello + 5) == data.substr(16384));
}

// Our TLS client against our TLS server, with reads smaller than the
// records: the session ticket and the records come through in pieces.
TEST_F(ObfsTest, TLSClientAndServerCarryAStream) {
  // At 100 bytes a record is spread over many reads, so the reader has to remember what remains of
  // it; 70,000 is larger than either stream.
  for (std::size_t chunk : {100u, 70000u}) {
    SCOPED_TRACE(chunk);
    auto pair = MakeTcpPair(ex);
    auto client = NewTLSObfs(pair.client, "example.com");
    auto server = NewTLSObfsServer(pair.server);
    const std::string up = Pattern(40000), down = Pattern(33333);
    auto [got_up, got_down] = RunOn(ex, [&]() -> Task<std::pair<std::string, std::string>> {
      co_await WriteAll(client, up);
      co_await WriteAll(client, "after");
      (void)pair.client->CloseWrite();
      co_await WriteAll(server, down);
      (void)pair.server->CloseWrite();
      auto u = co_await ReadAll(server, chunk);
      auto d = co_await ReadAll(client, chunk);
      co_return std::pair{u, d};
    });
    EXPECT_TRUE(got_up == up + "after") << got_up.size();
    EXPECT_TRUE(got_down == down) << got_down.size();
    // Unlike the http mode, every later byte still needs its record framing, so neither direction
    // can ever be handed to the bare connection.
    EXPECT_FALSE(client->ReaderReplaceable() || client->WriterReplaceable());
  }
}

// A record of length 0 reads as 0 bytes without error.
TEST_F(ObfsTest, TLSEmptyRecordReadsAsNothing) {
  auto pair = MakeTcpPair(ex);
  auto client = NewTLSObfs(pair.client, "example.com");
  auto r = RunOn(ex, [&]() -> Task<std::pair<net::IoResult, std::string>> {
    auto sh = makeServerHello(Bytes("ab"));
    co_await WriteAll(pair.server, Text(sh));
    // The explicit length of 11 is needed because the literal contains zero bytes: an empty record
    // of 5 bytes, then a 5-byte header and one payload byte.
    co_await WriteAll(pair.server, std::string("\x17\x03\x03\x00\x00\x17\x03\x03\x00\x01z", 11));
    std::uint8_t b[16];
    auto first = co_await client->Read(b);
    EXPECT_EQ(Text(std::span(b, first.n)), "ab");
    auto empty = co_await client->Read(b);
    auto z = co_await client->Read(b);
    co_return std::pair{empty, Text(std::span(b, z.n))};
  });
  // Zero bytes without an error is not the end of the stream, so callers must go by the error, as
  // ReadAll does.
  EXPECT_EQ(r.first.n, 0u);
  EXPECT_FALSE(r.first.err);
  EXPECT_EQ(r.second, "z");
}

}  // namespace
}  // namespace drovane::transport::obfs
