// The HTTP obfuscation layer against hand-made answers.

#include "transport/vmess/http.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::transport::vmess {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

// Collects until the first error of any kind and drops that error, so the far side must close its
// sending half for this to return.
Task<std::string> HttpReadAll(net::ConnPtr c, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> b(chunk);
  for (;;) {
    auto r = co_await c->Read(b);
    out.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) break;
  }
  co_return out;
}

class HttpObfsTest : public ::testing::Test {
 protected:
  // The socket pair and the test coroutines share this one executor.
  Executor ex = io_pool().next();
};

TEST_F(HttpObfsTest, RequestCarriesTheFirstWrite) {
  auto pair = MakeTcpPair(ex);
  HTTPConfig cfg;
  cfg.Host = "origin.test";
  cfg.Path = {"/a"};
  // The name is in lower case and has two values: this checks both that it is recognised as Host
  // and that it wins over cfg.Host.
  cfg.Headers["host"] = {"h1.test", "h2.test"};
  cfg.Headers["accept"] = {"x/y"};
  auto c = StreamHTTPConn(pair.client, cfg);
  const net::ConnPtr raw = pair.server;
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    // The count must be the 5 payload bytes, without the request head that went out with them.
    auto w = co_await c->Write(Bytes("first"));
    EXPECT_EQ(w.n, 5u);
    co_await WriteAll(c, "second");
    (void)pair.client->CloseWrite();
    co_return co_await HttpReadAll(raw, 4096);
  });
  // Both configured values begin with "h" and "origin.test" does not, so this prefix shows which
  // source was used.
  EXPECT_TRUE(wire.starts_with("GET /a HTTP/1.1\r\nHost: h")) << wire;
  // Comparing the two results with != demands that exactly one of the values was picked.
  EXPECT_TRUE(wire.contains("\r\nHost: h1.test\r\n") != wire.contains("\r\nHost: h2.test\r\n")) << wire;
  EXPECT_EQ(wire.find("Host:", wire.find("Host:") + 1), std::string::npos) << "one Host line: " << wire;
  // The length stays 5 although "second" follows directly, because the second write adds no
  // framing.
  EXPECT_TRUE(wire.contains("\r\nContent-Length: 5\r\nAccept: x/y\r\n\r\nfirstsecond")) << wire;
}

// Any status is skipped; the bytes behind the blank line come first, also
// when the answer arrives in pieces.
TEST_F(HttpObfsTest, SkipsTheAnswer) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"one segment", {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\npayload"}},
      {"segments", {"HTTP/1.1 200 OK\r\n", "Content-Type: a\r", "\n\r", "\npay", "load"}},
      {"head alone first", {"HTTP/1.1 200 OK\r\n\r\n", "payload"}},
  };
  for (const auto& [name, segments] : cases) {
    SCOPED_TRACE(name);
    auto pair = MakeTcpPair(ex);
    auto c = StreamHTTPConn(pair.client, HTTPConfig{});
    const net::ConnPtr raw = pair.server;
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      for (const auto& s : segments) {
        co_await WriteAll(raw, s);
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        (void)co_await t.async_wait(kAwaitTuple);
      }
      (void)pair.server->CloseWrite();
      // Reads of 3 bytes are smaller than the seven-byte payload, so what lies behind the head has
      // to be kept from one call to the next, for example as 3, 3 and 1.
      co_return co_await HttpReadAll(c, 3);
    });
    EXPECT_EQ(got, "payload");
  }
}

TEST_F(HttpObfsTest, AnswerHeadIsBounded) {
  auto pair = MakeTcpPair(ex);
  auto c = StreamHTTPConn(pair.client, HTTPConfig{});
  const net::ConnPtr raw = pair.server;
  // 20 bytes of head and 32768 of filler, with no blank line, so the reader reaches its bound
  // before it runs out of data. The flood is written in full before the read starts, so the
  // connection's buffers have to hold it.
  const std::string flood = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHTTPObfsHead, 'a');
  auto err = RunOn(ex, [&]() -> Task<Error> {
    co_await WriteAll(raw, flood);
    std::vector<std::uint8_t> b(16);
    auto r = co_await c->Read(b);
    co_return r.err;
  });
  EXPECT_EQ(err.text(), "http obfs: answer head too long");
}

}  // namespace
}  // namespace drovane::transport::vmess
