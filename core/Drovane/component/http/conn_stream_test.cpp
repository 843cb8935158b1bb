/*
 * Tests ConnStream, the adapter that lets Beast run HTTP over a net::Conn, on pipes, on TCP pairs
 * and on a scripted connection. The fixture puts the caller and the connections on two executors
 * of one pool. RoundTrip plays both peers of an exchange, while the other tests drive the stream
 * directly to check cancellation, the order of bytes and errors, and a message cut short. Test
 * bodies run as coroutines through RunOn, and the expectations on their results follow once it
 * returns.
 */
#include "component/http/conn_stream.h"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "testing/loopback.h"

namespace drovane::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::RunOn;

// Gives its script of read results one by one, then end of stream.
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(Executor ex, std::vector<std::pair<std::string, Error>> script)
      : ex_(std::move(ex)), script_(std::move(script)) {}
  Executor executor() const override { return ex_; }
  // Copies a whole script entry without looking at the size of p, so p must hold the longest
  // entry. Here a 16-byte buffer meets entries of at most three bytes. An entry may carry bytes
  // and an error together, which is the case the error test needs.
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (next_ >= script_.size()) co_return net::IoResult{0, kEOF};
    const auto& [data, err] = script_[next_++];
    std::copy(data.begin(), data.end(), p.begin());
    co_return net::IoResult{data.size(), err};
  }
  // Reports everything as written and keeps nothing; the scripts only concern reads.
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  std::vector<std::pair<std::string, Error>> script_;
  // Index of the next entry; it stops at the script's size, after which each read gives kEOF.
  std::size_t next_ = 0;
};

class ConnStreamTest : public ::testing::Test {
 protected:
  // Must stay declared before the two executors, which are initialised from it in member order.
  IoPool pool{2};
  // The requests run on one io thread, the connections on the other, so
  // every completion crosses executors.
  Executor caller = pool.at(0);
  Executor conn_ex = pool.at(1);
};

// What both peers saw in one round trip. The server coroutine fills its fields before it sends the
// response, so they are set by the time the client has read that response.
struct Exchanged {
  std::string method, target, request_body, response_body;
  int status = 0;
  Error client_err, server_err;
};

// A request with a body one way, a response without a length (ended by the
// server closing) the other way.
Task<Exchanged> RoundTrip(Executor caller, net::ConnPtr client, net::ConnPtr server, std::string request_body,
                          std::string response_body) {
  Exchanged out;
  auto serve = [server, response_body, &out]() -> Task<void> {
    ConnStream s(server);
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(s, buf, req, kAwaitTuple);
    (void)n;
    if (ec) {
      out.server_err = Error::New(ec.message());
      co_return;
    }
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.request_body = req.body();
    // With neither Content-Length nor chunked coding, the client can only find the end of the body
    // by the Close that follows the two writes.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    (void)co_await server->Write(Bytes(head));
    (void)co_await server->Write(Bytes(response_body));
    (void)server->Close();
  };
  spawn(server->executor(), serve, "server");

  ConnStream s(client);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/upload?x=1", 11};
  req.set(bhttp::field::host, "example.test");
  req.body() = std::move(request_body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(s, req, kAwaitTuple);
  (void)wn;
  if (wec) {
    // Prefers the connection's own error to Beast's code, which for most failures is only a
    // generic I/O error.
    out.client_err = s.write_error() ? s.write_error() : Error::New(wec.message());
    co_return out;
  }
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  auto [rec, rn] = co_await bhttp::async_read(s, buf, res, kAwaitTuple);
  (void)rn;
  if (rec) out.client_err = Error::New(rec.message());
  out.status = res.result_int();
  out.response_body = res.body();
  (void)caller;
  co_return out;
}

TEST_F(ConnStreamTest, BeastSpeaksHttpOverPipesAndSockets) {
  // 1 << 20 is 1,048,576 bytes, exactly the body size Beast's request parser accepts by default,
  // so a larger value would fail on the server side. It is also well above the stream's 64 KiB
  // gather limit, so the request takes more than one write.
  const std::string big(1 << 20, 'b');
  struct Case {
    std::string name;
    bool tcp;
    std::string request_body, response_body;
  };
  const Case cases[] = {
      {"pipe, small", false, "hello", "world"},
      {"pipe, large", false, big, big + "!"},
      {"tcp, small", true, "hello", "world"},
      {"tcp, large", true, big, big + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ConnPtr client, server;
    if (c.tcp) {
      auto pair = kalvento::testing::MakeTcpPair(conn_ex);
      client = pair.client;
      server = pair.server;
    } else {
      std::tie(client, server) = net::deadline::Pipe(conn_ex);
    }
    auto got = RunOn(caller, [&]() -> Task<Exchanged> {
      co_return co_await RoundTrip(caller, client, server, c.request_body, c.response_body);
    });
    EXPECT_FALSE(got.server_err) << got.server_err.text();
    EXPECT_FALSE(got.client_err) << got.client_err.text();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/upload?x=1");
    EXPECT_EQ(got.request_body.size(), c.request_body.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, a
    // megabyte each in the large cases.
    EXPECT_TRUE(got.request_body == c.request_body);
    EXPECT_EQ(got.status, 200);
    // The body had no length: only a clean end of stream completes it.
    EXPECT_EQ(got.response_body.size(), c.response_body.size());
    EXPECT_TRUE(got.response_body == c.response_body);
    (void)client->Close();
  }
}

TEST_F(ConnStreamTest, ACancelledReadLosesNothing) {
  auto [client, server] = net::deadline::Pipe(conn_ex);
  auto got = RunOn(caller, [&, client = client, server = server]() -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    ConnStream s(client);
    char buf[64];
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto read = s.async_read_some(asio::buffer(buf), kAwaitTuple);
    auto wait = timer.async_wait(kAwaitTuple);
    // The operator cancels the loser and waits for it to finish, so the cancelled read no longer
    // uses buf when the next read is given the same array.
    auto first = co_await (std::move(read) || std::move(wait));
    // Index 1 is the timer. The read cannot win, as nothing is written to the pipe until after
    // this point.
    EXPECT_EQ(first.index(), 1u);
    auto write = [server]() -> Task<void> { (void)co_await server->Write(Bytes("after the cancel")); };
    spawn(conn_ex, write, "writer");
    std::string out;
    // The text is 16 characters long and may arrive in several pieces. An error ends the loop
    // early, and the final comparison then fails instead of the test hanging.
    while (out.size() < 16) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwaitTuple);
      if (ec) break;
      out.append(buf, n);
    }
    co_return out;
  });
  EXPECT_EQ(got, "after the cancel");
}

TEST_F(ConnStreamTest, ErrorsKeepTheConnectionsOwnAndComeAfterTheirBytes) {
  const Error boom = Error::New("boom");
  // Two entries pair bytes with an error: "de" with end of stream and "f" with boom. The stream
  // has to split each into a successful read followed by a failed one, so four entries take six
  // reads.
  auto conn = std::make_shared<ScriptedConn>(
      conn_ex, std::vector<std::pair<std::string, Error>>{{"abc", {}}, {"de", kEOF}, {"", {}}, {"f", boom}});
  auto got = RunOn(caller, [&]() -> Task<std::vector<std::string>> {
    ConnStream s(conn);
    std::vector<std::string> seen;
    char buf[16];
    for (int i = 0; i < 6; ++i) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwaitTuple);
      std::string step = fmt::format("{}:{}", std::string(buf, n), ec ? ec.message() : "ok");
      // Adds the connection's own error after the code's message, or "-" when the stream holds
      // none.
      if (ec) step += "/" + (s.read_error() ? s.read_error().text() : std::string("-"));
      seen.push_back(step);
    }
    // An empty buffer completes at once with nothing.
    auto [ec, n] = co_await s.async_read_some(asio::mutable_buffer(), kAwaitTuple);
    seen.push_back(fmt::format("{}:{}", n, ec ? ec.message() : "ok"));
    co_return seen;
  });
  const std::string eof = boost::system::error_code(asio::error::eof).message();
  const std::string io = boost::system::errc::make_error_code(boost::system::errc::io_error).message();
  // Third read: the kEOF held back from "de", with no call to the connection. Fourth: the empty
  // entry, zero bytes and no error. Sixth: boom, held back from "f" and shown as the generic I/O
  // code with its own text kept. The last item prints the count, not the bytes.
  const std::vector<std::string> want = {
      "abc:ok", "de:ok", ":" + eof + "/EOF", ":ok", "f:ok", ":" + io + "/boom", "0:ok",
  };
  EXPECT_EQ(got, want);
}

// The header promises 10 bytes and the peer closes after the 5 of "short", so the parser must
// report an incomplete message and not a normal end.
TEST_F(ConnStreamTest, APrematureEndIsAPartialMessage) {
  auto [client, server] = net::deadline::Pipe(conn_ex);
  auto feed = [server = server]() -> Task<void> {
    (void)co_await server->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"));
    (void)server->Close();
  };
  spawn(conn_ex, feed, "server");
  auto got = RunOn(caller, [client = client]() -> Task<std::pair<boost::system::error_code, Error>> {
    ConnStream s(client);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    auto [ec, n] = co_await bhttp::async_read(s, buf, res, kAwaitTuple);
    (void)n;
    co_return std::pair{ec, s.read_error()};
  });
  EXPECT_EQ(got.first, bhttp::error::partial_message);
  // Either error is accepted for the closed peer: end of stream or the pipe's own closed error.
  EXPECT_TRUE(got.second.is(kEOF) || got.second.is(net::deadline::kClosedPipe)) << got.second.text();
}

}  // namespace
}  // namespace drovane::http::detail
