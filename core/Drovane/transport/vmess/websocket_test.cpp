// The WebSocket layer against itself and against hand-made peers: the
// handshake's checks, the frame layout, early data and the plain
// HTTP-upgrade variant.

#include "transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/relay/early.h"
#include "common/net/relay/websocket.h"
#include "common/net/writers_testutil.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::transport::vmess {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Await;
using kalvento::testing::Bytes;
using kalvento::testing::Go;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

constexpr std::uint8_t kOpBinaryForTest = 0x2;

std::string WsPattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 256);
  return s;
}

// Reads until the blank line ending an HTTP head.
Task<std::string> ReadHead(net::ConnPtr c) {
  std::string head;
  std::uint8_t b;
  while (!head.ends_with("\r\n\r\n")) {
    auto r = co_await c->Read({&b, 1});
    if (r.err) break;
    head += static_cast<char>(b);
  }
  co_return head;
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

WebsocketConfig Ws(std::string path, int early = 0, bool upgrade = false, bool fast_open = false) {
  WebsocketConfig c;
  c.Host = "ws.test";
  c.Path = std::move(path);
  c.MaxEarlyData = early;
  c.V2rayHttpUpgrade = upgrade;
  c.V2rayHttpUpgradeFastOpen = fast_open;
  return c;
}

class WebsocketTest : public ::testing::Test {
 protected:
  Executor ex = io_pool().next();
};

// The answer's accept value must be the one computed from our key; status,
// Connection and Upgrade are checked too.
TEST_F(WebsocketTest, ClientChecksTheAnswer) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& key)> answer;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good",
       [](const std::string& k) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
                net::GetWebSocketSecAccept(k) + "\r\n\r\n";
       },
       ""},
      {"wrong accept",
       [](const std::string& k) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                net::GetWebSocketSecAccept(k == "dGhlIHNhbXBsZSBub25jZQ==" ? "AQIDBAUGBwgJCgsMDQ4PEA==" : "dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n";
       },
       "unexpected Sec-Websocket-Accept"},
      {"no accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       "unexpected Sec-Websocket-Accept length: 0"},
      {"connection keep-alive",
       [](const std::string& k) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " +
                net::GetWebSocketSecAccept(k) + "\r\n\r\n";
       },
       "unexpected status: 101 Switching Protocols"},
      {"forbidden", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
       "unexpected status: 403 Forbidden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<std::string> {
      auto head = co_await ReadHead(pair.server);
      co_await WriteAll(pair.server, tc.answer(HeaderOf(head, "Sec-Websocket-Key")));
      co_return head;
    });
    auto cfg = Ws("/path?q=1");
    cfg.Port = "80";
    auto c = RunOn(ex, [&]() { return StreamWebsocketConn(nullptr, pair.client, cfg); });
    const auto head = Await(server);
    EXPECT_TRUE(head.starts_with("GET /path?q=1 HTTP/1.1\r\nHost: ws.test\r\n")) << head;
    EXPECT_EQ(HeaderOf(head, "Sec-Websocket-Version"), "13");
    if (*tc.error == '\0') {
      EXPECT_TRUE(c) << c.error().text();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), tc.error);
    }
  }
}

// Frame headers by length, on the server side (unmasked) and the client
// side (masked); the receiving side reads the payload back.
TEST_F(WebsocketTest, FrameLengthForms) {
  for (std::size_t n : {1u, 125u, 126u, 65535u, 65536u}) {
    for (auto side : {WebsocketSide::kServer, WebsocketSide::kClient}) {
      SCOPED_TRACE(n);
      const bool client = side == WebsocketSide::kClient;
      auto pair = MakeTcpPair(ex);
      auto w = newWebsocketConn(pair.client, side);
      const net::ConnPtr raw = pair.server;
      auto r = newWebsocketConn(raw, client ? WebsocketSide::kServer : WebsocketSide::kClient);
      const std::string data = WsPattern(n);
      auto [head, back] = RunOn(ex, [&]() -> Task<std::pair<std::string, std::string>> {
        co_await WriteAll(w, data);
        auto h = co_await ReadN(raw, 2);
        std::size_t ext = (h[1] & 0x7f) == 126 ? 2 : (h[1] & 0x7f) == 127 ? 8 : 0;
        h += co_await ReadN(raw, ext + (client ? 4 : 0));
        // The payload and one more frame, through a reader that starts mid-frame.
        co_await WriteAll(w, "end");
        auto payload = co_await ReadN(raw, n);
        auto rest = co_await ReadN(r, 3);
        co_return std::pair{h, payload + rest};
      });
      const std::size_t want = (n <= 125 ? 2 : n < 65536 ? 4 : 10) + (client ? 4 : 0);
      EXPECT_EQ(head.size(), want);
      EXPECT_EQ(static_cast<std::uint8_t>(head[0]), 0x82);
      EXPECT_EQ((static_cast<std::uint8_t>(head[1]) & 0x80) != 0, client);
      if (!client) {
        EXPECT_TRUE(back.substr(0, n) == data);
      }
      EXPECT_EQ(back.substr(n), "end");
    }
  }
}

// A wrapped connection that hands out its input in the chunks given, one
// chunk (or what fits of it) per read, then the end; writes are kept.
class WsChunkConn final : public net::Conn {
 public:
  WsChunkConn(Executor ex, std::vector<std::string> chunks) : ex_(std::move(ex)), chunks_(std::move(chunks)) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    ++reads;
    if (next_ == chunks_.size()) co_return net::IoResult{0, kEOF};
    auto& c = chunks_[next_];
    const std::size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) ++next_;
    co_return net::IoResult{n, {}};
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    written.append(p.begin(), p.end());
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  std::string written;
  int reads = 0;

 private:
  Executor ex_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// One frame as a peer sends it; masked with key when mask is set.
std::string WsFrame(std::uint8_t opcode, const std::string& payload, bool mask, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char m = mask ? static_cast<char>(0x80) : 0;
  const std::size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  const std::string key = "\x11\x22\x33\x44";
  if (mask) f += key;
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0));
  return f;
}

// Reads until an error: what came, the error, and the first read's size.
struct WsDrained {
  std::string data;
  Error err;
  std::size_t first = 0;
};
Task<WsDrained> WsDrain(net::ConnPtr c, std::size_t chunk) {
  WsDrained d;
  std::vector<std::uint8_t> b(chunk);
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await c->Read(b);
    d.data.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (i == 0) d.first = r.n;
    if (r.err) {
      d.err = r.err;
      break;
    }
  }
  co_return d;
}

// Frames are read through a buffer: small frames that come together leave
// in one read, a control frame between them is answered, a large frame's
// rest goes straight to the reader, and any split of the input (down to a
// byte per read) gives the same stream with the same end.
TEST_F(WebsocketTest, ReadsFramesThroughItsBuffer) {
  for (auto side : {WebsocketSide::kClient, WebsocketSide::kServer}) {
    SCOPED_TRACE(side == WebsocketSide::kClient ? "client" : "server");
    const bool mask = side == WebsocketSide::kServer;  // frames to a server are masked
    std::string stream, want;
    for (int i = 0; i < 10; ++i) {
      const std::string part = WsPattern(100 + i);
      stream += WsFrame(kOpBinaryForTest, part, mask);
      want += part;
    }
    stream += WsFrame(0x9, "ping!", mask);  // answered with a pong
    stream += WsFrame(kOpBinaryForTest, "", mask);
    const std::string mid = WsPattern(300), big = WsPattern(70000);
    stream += WsFrame(kOpBinaryForTest, mid.substr(0, 200), mask, false) + WsFrame(0x0, mid.substr(200), mask);
    stream += WsFrame(kOpBinaryForTest, big, mask);
    want += mid + big;

    struct Split {
      const char* name;
      std::size_t size;  // bytes per chunk of the input
      Error end;         // what the stream ends with
    };
    for (const Split& sp : {Split{"one chunk", stream.size(), kEOF}, Split{"4 KiB chunks", 4096, kEOF},
                            Split{"a byte at a time", 1, kEOF}}) {
      SCOPED_TRACE(sp.name);
      for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut inside the last frame" : "whole");
        const std::string in = cut ? stream.substr(0, stream.size() - 10) : stream;
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < in.size(); at += sp.size) chunks.push_back(in.substr(at, sp.size));
        auto raw = std::make_shared<WsChunkConn>(ex, chunks);
        auto ws = newWebsocketConn(raw, side);
        auto d = RunOn(ex, [&]() { return WsDrain(ws, 8192); });
        EXPECT_EQ(d.data.size(), want.size() - (cut ? 10 : 0));
        EXPECT_TRUE(d.data == want.substr(0, d.data.size()));
        EXPECT_TRUE(d.err.is(cut ? kUnexpectedEOF : sp.end)) << d.err.text();
        // The pong carries the ping's payload, masked when we are the client.
        EXPECT_EQ(raw->written.size(), 2u + 5u + (mask ? 0u : 4u));
        if (sp.size == stream.size()) {
          // The ten small frames came in one read and leave in one.
          EXPECT_EQ(d.first, 10u * 100u + 45u);
        }
      }
    }
  }
}

// A close frame ends the stream after the data in front of it, and is echoed.
TEST_F(WebsocketTest, CloseFrameEndsTheStream) {
  const std::string stream = WsFrame(kOpBinaryForTest, "hello", false) + WsFrame(0x8, "\x03\xe8", false) +
                             WsFrame(kOpBinaryForTest, "after", false);
  auto raw = std::make_shared<WsChunkConn>(ex, std::vector<std::string>{stream});
  auto ws = newWebsocketConn(raw, WebsocketSide::kClient);
  auto d = RunOn(ex, [&]() { return WsDrain(ws, 64); });
  EXPECT_EQ(d.data, "hello");
  EXPECT_TRUE(d.err.is(kEOF)) << d.err.text();
  ASSERT_EQ(raw->written.size(), 2u + 4u + 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(raw->written[0]), 0x88);
}

// A connection whose writes stop halfway until released, as a socket with
// a full send buffer does.
class WsStallConn final : public net::Conn {
 public:
  explicit WsStallConn(Executor ex) : ex_(std::move(ex)), release_(ex_, asio::steady_timer::time_point::max()) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    sizes.push_back(p.size());
    if (time_out_next) {
      // Held, then ends by its deadline with nothing written.
      time_out_next = false;
      stalled = true;
      (void)co_await release_.async_wait(kAwaitTuple);
      co_return net::IoResult{0, kTimeout};
    }
    const std::size_t half = p.size() / 2;
    written.append(p.begin(), p.begin() + static_cast<long>(half));
    if (stall) {
      stalled = true;
      (void)co_await release_.async_wait(kAwaitTuple);
    }
    written.append(p.begin() + static_cast<long>(half), p.end());
    co_return net::IoResult{p.size(), {}};
  }
  void Release() {
    stall = false;
    release_.cancel();
  }
  Status Close() override {
    closed = true;
    return {};
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  std::string written;
  std::vector<std::size_t> sizes;  // of each write
  bool stall = true, stalled = false, closed = false;
  bool time_out_next = false;

 private:
  Executor ex_;
  asio::steady_timer release_;
};

// Closing while a data frame is half written: the close frame waits for
// the data frame to end and follows it whole.
TEST_F(WebsocketTest, CloseFrameWaitsForTheFrameBeingWritten) {
  auto raw = std::make_shared<WsStallConn>(ex);
  auto ws = newWebsocketConn(raw, WebsocketSide::kServer);
  const std::string data = WsPattern(1000);
  auto writer = Go(ex, [&]() -> Task<Error> { co_return (co_await ws->Write(Bytes(data))).err; }, "data write");
  auto done = RunOn(ex, [&]() -> Task<bool> {
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && !raw->stalled; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      (void)co_await t.async_wait(kAwaitTuple);
    }
    EXPECT_TRUE(raw->stalled);
    (void)ws->Close();
    // The close task has had its turns.
    for (int i = 0; i < 10; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      (void)co_await t.async_wait(kAwaitTuple);
    }
    raw->Release();
    for (int i = 0; i < 2000 && !raw->closed; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      (void)co_await t.async_wait(kAwaitTuple);
    }
    co_return raw->closed;
  });
  EXPECT_TRUE(done);
  EXPECT_FALSE(Await(writer));
  const std::string close = WsFrame(0x8, "\x03\xe8", false);
  EXPECT_EQ(raw->written, WsFrame(kOpBinaryForTest, data, false) + close);
}

// A frame alone leaves at once in one write. Frames written while one is
// on the wire wait whole behind it and then leave in one write, in the
// order they came, across the three length forms.
TEST_F(WebsocketTest, FramesWrittenMeanwhileLeaveTogether) {
  auto raw = std::make_shared<WsStallConn>(ex);
  raw->stall = false;
  auto ws = newWebsocketConn(raw, WebsocketSide::kServer);
  const std::vector<std::string> parts = {WsPattern(1000), "x", WsPattern(70000), WsPattern(125), WsPattern(126), "y"};
  const std::size_t whole = RunOn(ex, [&]() -> Task<std::size_t> {
    auto lone = co_await ws->Write(Bytes("lone"));
    EXPECT_FALSE(lone.err);
    EXPECT_EQ(raw->sizes, std::vector<std::size_t>{6}) << "a frame alone leaves as it is";
    raw->stall = true;
    co_return co_await net::testing::WriteWhileOneIsHeld(
        ws, parts, [&] { return raw->stalled; },
        [&] {
          EXPECT_TRUE(raw->stalled);
          EXPECT_EQ(raw->sizes.size(), 2u) << "nothing more went to the wire while one was on it";
        },
        [&] { raw->Release(); });
  });
  EXPECT_EQ(whole, parts.size());
  std::string want = WsFrame(kOpBinaryForTest, "lone", false);
  std::size_t rest = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string f = WsFrame(kOpBinaryForTest, parts[i], false);
    want += f;
    if (i > 0) rest += f.size();
  }
  EXPECT_EQ(raw->sizes, (std::vector<std::size_t>{6, 1004, rest}));
  EXPECT_TRUE(raw->written == want);
}

// A frame on the wire that ends by its deadline before any of it went out
// leaves the stream whole: the frames that waited behind it go with the
// next writer, in one write.
TEST_F(WebsocketTest, FramesWaitingBehindAWriteThatTimedOutGoWithTheNext) {
  auto raw = std::make_shared<WsStallConn>(ex);
  raw->stall = false;
  raw->time_out_next = true;
  auto ws = newWebsocketConn(raw, WebsocketSide::kServer);
  const std::vector<std::string> parts = {WsPattern(300), WsPattern(2000), "z", WsPattern(126)};
  const std::size_t whole = RunOn(ex, [&]() -> Task<std::size_t> {
    co_return co_await net::testing::WriteWhileOneIsHeld(
        ws, parts, [&] { return raw->stalled; }, [] {}, [&] { raw->Release(); });
  });
  EXPECT_EQ(whole, parts.size() - 1);
  std::string want;
  for (std::size_t i = 1; i < parts.size(); ++i) want += WsFrame(kOpBinaryForTest, parts[i], false);
  EXPECT_EQ(raw->sizes, (std::vector<std::size_t>{304, want.size()}));
  EXPECT_TRUE(raw->written == want);
}

// Writers on three threads of their own through our client's framing over
// TCP, the reader on the connection's: each write arrives whole, and each
// writer's in order, at our server side.
TEST_F(WebsocketTest, WritersOnOtherThreadsEachArriveWhole) {
  auto pair = MakeTcpPair(ex);
  ASSERT_TRUE(pair.client && pair.server);
  auto w = newWebsocketConn(pair.client, WebsocketSide::kClient);
  auto r = newWebsocketConn(pair.server, WebsocketSide::kServer);
  constexpr int kWriters = 6, kRecords = 150;
  constexpr std::size_t kMax = 9000;
  auto back = Go(ex, [r]() -> Task<std::string> {
    std::string got;
    std::vector<std::uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = co_await r->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), n.n);
      if (n.err) co_return got;
    }
  }, "reader");
  EXPECT_EQ(net::testing::WriteTaggedFromThreads(w, 3, kWriters, kRecords, kMax), 0);
  (void)pair.client->CloseWrite();
  const std::string got = Await(back);
  EXPECT_EQ(net::testing::CheckTagged(got, kWriters, kRecords, kMax), "");
}

// Our server side answering our client: plain, early data in a header (from
// the path's ed query) and after the path, HTTP upgrade with and without fast
// open; a first write longer than the early data sends the rest as a frame.
TEST_F(WebsocketTest, ClientAndServerModes) {
  struct Case {
    const char* name;
    WebsocketConfig cfg;
    std::size_t first;      // bytes of the first write
    std::string want_path;  // request target the server sees (prefix)
    bool early;             // the early data rides in the request
  };
  const std::vector<Case> cases = {
      {"plain", Ws("/ws"), 3000, "/ws", false},
      {"ed query", Ws("/ws?x=1&ed=2048"), 3000, "/ws?x=1", true},
      {"ed not a number", Ws("/ws?ed=abc"), 300, "/ws?ed=abc", false},
      {"early after the path", Ws("/ws", 100), 50, "/ws", true},
      {"early after the path, longer write", Ws("/ws", 100), 5000, "/ws", true},
      {"http upgrade", Ws("/up", 0, true), 5000, "/up", false},
      {"http upgrade fast open", Ws("/up", 0, true, true), 5000, "/up", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pair = MakeTcpPair(ex);
    const std::string up = WsPattern(tc.first) + "tail", down = WsPattern(70000);
    auto server = Go(ex, [&]() -> Task<std::pair<std::string, std::string>> {
      auto req = co_await ReadUpgradeRequest(pair.server);
      EXPECT_TRUE(req) << req.error().text();
      if (!req) co_return std::pair<std::string, std::string>{};
      auto s = co_await StreamUpgradedWebsocketConn(req->second, req->first);
      EXPECT_TRUE(s) << s.error().text();
      if (!s) co_return std::pair<std::string, std::string>{};
      // Early data after the path is for servers that look there; ours
      // takes it from the header only, so the test takes it off the path.
      std::string got;
      const auto& target = req->first.Target;
      if (target.size() > tc.want_path.size() && !target.contains('?')) {
        auto ed = decodeEd(std::string_view(target).substr(tc.want_path.size()));
        EXPECT_TRUE(ed);
        if (ed) got.assign(ed->begin(), ed->end());
      }
      got += co_await ReadN(*s, up.size() - got.size());
      co_await WriteAll(*s, down);
      co_return std::pair{target, got};
    });
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await StreamWebsocketConn(nullptr, pair.client, tc.cfg);
      EXPECT_TRUE(c) << c.error().text();
      if (!c) co_return std::string();
      EXPECT_EQ(net::NeedHandshake(*c), tc.early);
      co_await WriteAll(*c, up.substr(0, tc.first));
      co_await WriteAll(*c, "tail");
      co_return co_await ReadN(*c, down.size());
    });
    auto [target, got_up] = Await(server);
    EXPECT_TRUE(target.starts_with(tc.want_path)) << target;
    if (tc.early && tc.cfg.EarlyDataHeaderName.empty() && !tc.cfg.Path.contains("ed="))
      EXPECT_EQ(target, tc.want_path + encodeEd(Bytes(up.substr(0, std::min<std::size_t>(tc.first, 100)))));
    else
      EXPECT_EQ(target, tc.want_path);
    EXPECT_TRUE(got_up == up) << got_up.size();
    EXPECT_TRUE(got == down) << got.size();
  }
}

TEST(WebsocketEd, DecodesBothAlphabets) {
  const std::string raw = "\xfb\xff\xfe hello";
  for (std::string text : {"+//+IGhlbGxv", "-__-IGhlbGxv", "+//+IGhlbGxv===="}) {
    auto d = decodeEd(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(std::string(d->begin(), d->end()), raw) << text;
  }
  EXPECT_FALSE(decodeEd("a!b"));
  EXPECT_EQ(encodeEd(Bytes(raw)), "-__-IGhlbGxv");
}

}  // namespace
}  // namespace drovane::transport::vmess
