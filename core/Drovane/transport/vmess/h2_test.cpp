// The HTTP/2 layer against a hand-made server on loopback: what the client
// sends, and how the stream's end, a reset and a dropped connection read.

#include "transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::transport::vmess {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(stream >> s);
  f += payload;
  return f;
}

// Reads the client's frames (after checking the preface) until a frame of
// type `until` or the end of the stream; returns the frame types seen.
Task<std::vector<int>> H2ClientFrames(net::ConnPtr c, int until) {
  std::string in;
  std::vector<int> types;
  std::vector<std::uint8_t> buf(16384);
  std::size_t at = kPreface.size();
  for (;;) {
    while (in.size() >= at + 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(in.data() + at);
      const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (in.size() < at + 9 + len) break;
      types.push_back(h[3]);
      at += 9 + len;
      if (h[3] == until) co_return types;
    }
    auto r = co_await c->Read(buf);
    in.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (in.size() >= kPreface.size()) {
      EXPECT_EQ(in.substr(0, kPreface.size()), kPreface);
    }
    if (r.err) co_return types;
  }
}

class H2Test : public ::testing::Test {
 protected:
  // The layer over the pair's client end.
  net::ConnPtr Dial(const kalvento::testing::TcpPair& pair) {
    auto c = RunOn(ex, [&]() { return StreamH2Conn(nullptr, pair.client, H2Config{{"h.test"}, "/p"}); });
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  Executor ex = io_pool().next();
};

TEST_F(H2Test, NoHostNamesFailsAtOnce) {
  auto pair = MakeTcpPair(ex);
  auto c = RunOn(ex, [&]() { return StreamH2Conn(nullptr, pair.client, H2Config{{}, "/"}); });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kH2NoHost));
}

// A connection that never read or wrote sends no request: the preface and
// SETTINGS, then the end.
TEST_F(H2Test, CloseWithoutRequestOnlyClosesTheConnection) {
  auto pair = MakeTcpPair(ex);
  auto c = RunOn(ex, [&]() { return StreamH2Conn(nullptr, pair.client, H2Config{{"h.test"}, "/p"}); });
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  const auto types = RunOn(ex, [&]() { return H2ClientFrames(pair.server, -1); });
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), 4);  // SETTINGS
  for (int t : types) EXPECT_NE(t, 1) << "a HEADERS frame was sent";
}

// What the server does after the request arrives, and how the reads end.
TEST_F(H2Test, HowTheStreamEnds) {
  const std::string settings = H2Frame(4, 0, 0, "");
  const std::string answer = H2Frame(1, 0x4, 1, "\x88");  // END_HEADERS, ":status: 200" from the static table
  struct Case {
    const char* name;
    std::string frames;
    std::string body;
    Error end;            // the sentinel the read ends with, or none:
    const char* text;     // then a text the error holds
  } cases[] = {
      {"END_STREAM then the socket closes", settings + answer + H2Frame(0, 0x1, 1, "hello"), "hello", kEOF, ""},
      {"the socket closes mid-body", settings + answer + H2Frame(0, 0, 1, "hel"), "hel", kUnexpectedEOF, ""},
      {"the server resets the stream", settings + answer + H2Frame(0, 0, 1, "he") +
                                           H2Frame(3, 0, 1, std::string("\0\0\0\x8", 4)),
       "he", Error{}, "reset"},
      {"reset before any answer", settings + H2Frame(3, 0, 1, std::string("\0\0\0\x2", 4)), "", Error{}, "reset"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pair = MakeTcpPair(ex);
    net::ConnPtr conn = Dial(pair);
    ASSERT_TRUE(conn);
    auto server = kalvento::testing::Go(ex, [&]() -> Task<void> {
      const auto types = co_await H2ClientFrames(pair.server, 1);
      EXPECT_FALSE(types.empty());
      EXPECT_EQ(types.empty() ? -1 : types.back(), 1);
      auto w = co_await pair.server->Write(Bytes(tc.frames));
      EXPECT_FALSE(w.err);
      // Let the client take the frames before the socket goes.
      std::vector<std::uint8_t> sink(4096);
      (void)co_await pair.server->Read(sink);
      (void)pair.server->Close();
    });
    std::string got;
    Error end;
    RunOn(ex, [&]() -> Task<void> {
      std::vector<std::uint8_t> buf(64);
      for (;;) {
        auto r = co_await conn->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          end = r.err;
          break;
        }
      }
    });
    (void)conn->Close();
    kalvento::testing::Await(server);
    EXPECT_EQ(got, tc.body);
    ASSERT_TRUE(end);
    if (tc.end) {
      EXPECT_TRUE(end.is(tc.end)) << end.text();
    } else {
      EXPECT_NE(end.text().find(tc.text), std::string::npos) << end.text();
      // The stream is gone for writes too.
      auto w = RunOn(ex, [&]() { return conn->Write(Bytes(std::string("x"))); });
      EXPECT_TRUE(w.err);
    }
  }
}

// A server that takes the request and never answers: a read or a write,
// both of which wait for the answer, ends at its deadline (first set while
// it waits, from another thread) or at a close from another thread.
TEST_F(H2Test, AWaitForAnAnswerThatNeverComesEndsAtTheDeadlineOrClose) {
  struct Case {
    const char* name;
    bool write;
    bool close;
  } cases[] = {
      {"read, deadline", false, false},
      {"read, close", false, true},
      {"write, deadline", true, false},
      {"write, close", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pair = MakeTcpPair(ex);
    net::ConnPtr conn = Dial(pair);
    ASSERT_TRUE(conn);
    auto server = kalvento::testing::Go(ex, [&]() -> Task<void> {
      (void)co_await H2ClientFrames(pair.server, 1);
      const std::string settings = H2Frame(4, 0, 0, "");
      (void)co_await pair.server->Write(Bytes(settings));
      std::vector<std::uint8_t> sink(4096);
      while (!(co_await pair.server->Read(sink)).err) {
      }
      (void)pair.server->Close();
    });
    std::promise<void> called;
    auto started = called.get_future();
    auto call = kalvento::testing::Go(ex, [&]() -> Task<Error> {
      called.set_value();
      std::vector<std::uint8_t> buf(64, 'x');
      net::IoResult r;
      if (tc.write) r = co_await conn->Write(buf);
      else r = co_await conn->Read(buf);
      co_return r.err;
    });
    started.wait();
    if (tc.close) (void)conn->Close();
    else if (tc.write) (void)conn->SetWriteDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    else (void)conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    const Error end = kalvento::testing::Await(call, std::chrono::seconds(10));
    EXPECT_TRUE(end.is(tc.close ? kClosed : kTimeout)) << end.text();
    (void)conn->Close();
    kalvento::testing::Await(server);
  }
}

}  // namespace
}  // namespace drovane::transport::vmess
