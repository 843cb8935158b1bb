#include "common/net/h2/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "testing/task.h"

namespace drovane::net::h2 {
namespace {

using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

Bytes Filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  return b;
}

Task<Bytes> ReadAll(std::shared_ptr<Session> session, std::shared_ptr<Stream> s, Error* end) {
  Bytes got;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await session->Read(s, buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      *end = r.err;
      co_return got;
    }
  }
}

// The server side answers each request with its own body, or with headers
// alone when the request had none.
void ServeEcho(const std::shared_ptr<Session>& server) {
  std::weak_ptr<Session> weak = server;
  server->Start([weak](std::shared_ptr<Stream> s) {
    auto session = weak.lock();
    if (!session) return;
    spawn(session->conn()->executor(), [session, s]() -> Task<void> {
      Error end;
      const Bytes body = co_await ReadAll(session, s, &end);
      const std::string path = s->path;
      const Header head[] = {{":status", "200"}, {"x-path", path}};
      session->Respond(s, head, !body.empty());
      if (body.empty()) co_return;
      (void)co_await session->Write(s, body);
      (void)session->CloseWrite(s);
    }, "h2 echo");
  });
}

TEST(H2Session, RequestsRoundTripThroughBothRoles) {
  struct Case {
    const char* method;
    std::size_t body;  // spans several write chunks and the window past 64 KiB
  };
  const Case cases[] = {{"GET", 0}, {"POST", 1}, {"POST", kWriteChunk + 1}, {"POST", 3u << 20}};
  const auto ex = io_pool().next();
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = deadline::Pipe(ex);
    auto server = std::make_shared<Session>(far, SessionOptions{.Server = true});
    ServeEcho(server);
    auto client = std::make_shared<Session>(near, SessionOptions{});
    client->Start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      auto s = client->NewStream();
      const std::string path = "/echo/" + std::to_string(c.body);
      const Header head[] = {{":method", c.method}, {":scheme", "https"}, {":authority", "test"}, {":path", path}};
      EXPECT_FALSE(client->Submit(s, head));
      const Bytes body = Filled(c.body);
      if (!body.empty()) {
        auto w = co_await client->Write(s, body);
        EXPECT_EQ(w.n, body.size());
        EXPECT_FALSE(w.err);
      }
      EXPECT_TRUE(client->CloseWrite(s));
      EXPECT_FALSE(co_await client->Answered(s));
      EXPECT_EQ(s->status, 200);
      Error end;
      const Bytes back = co_await ReadAll(client, s, &end);
      EXPECT_TRUE(end.is(kEOF)) << end.text();
      EXPECT_EQ(back, body);
      (void)client->Close(s);
    }
    client->Shutdown();
    server->Shutdown();
    co_await client->Done();
    co_await server->Done();
  });
}

TEST(H2Session, ADeadSessionRefusesNewRequests) {
  const auto ex = io_pool().next();
  RunOn(ex, [&]() -> Task<void> {
    auto [near, far] = deadline::Pipe(ex);
    auto client = std::make_shared<Session>(near, SessionOptions{});
    client->Start();
    (void)far->Close();
    co_await client->Done();
    auto s = client->NewStream();
    const Header head[] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "test"}, {":path", "/"}};
    EXPECT_TRUE(client->Submit(s, head));
    EXPECT_TRUE(co_await client->Answered(s));
  });
}


// A server that takes every request and answers only those for "/answer"
// (with headers and an open body); the rest never hear back.
struct Unanswered {
  explicit Unanswered(Executor on, SessionOptions server_opts = {.Server = true}) : ex(on) {
    auto [near, far] = deadline::Pipe(ex);
    server = std::make_shared<Session>(far, server_opts);
    std::weak_ptr<Session> weak = server;
    server->Start([weak](std::shared_ptr<Stream> s) {
      auto session = weak.lock();
      if (!session || s->path != "/answer") return;
      const Header ok[] = {{":status", "200"}};
      session->Respond(s, ok, true);
    });
    client = std::make_shared<Session>(near, SessionOptions{});
    client->Start();
  }
  ~Unanswered() {
    client->Shutdown();
    server->Shutdown();
    RunOn(ex, [this]() -> Task<void> {
      co_await client->Done();
      co_await server->Done();
    });
  }
  // A stream of the client with its request sent, and its connection.
  struct Opened {
    std::shared_ptr<Stream> s;
    std::shared_ptr<StreamConn> conn;
  };
  Opened Open(const std::string& path) {
    auto s = client->NewStream();
    const Header head[] = {{":method", "POST"}, {":scheme", "https"}, {":authority", "test"}, {":path", path}};
    EXPECT_FALSE(client->Submit(s, head));
    return {s, std::make_shared<StreamConn>(client, s)};
  }
  Executor ex;
  std::shared_ptr<Session> client, server;
};

constexpr auto kDeadline = std::chrono::milliseconds(50);

// How a wait is ended from the test's thread while a read or write waits on
// the session's: by a deadline (set before the call, first set while it
// waits, or brought forward from a far one) or by a close.
struct Ending {
  const char* name;
  bool far_first;  // a deadline an hour away set before the call
  bool close;      // a close instead of a deadline
  bool before;     // the deadline is set before the call
};
constexpr Ending kEndings[] = {
    {"deadline set before the call", false, false, true},
    {"first deadline set while the call waits", false, false, false},
    {"far deadline brought forward", true, false, false},
    {"close from another thread", false, true, false},
};

// Runs call on ex, ends it the ending's way through set (a deadline) or
// close, and gives the call's error; a timeout must not come before the
// deadline.
template <typename Call>
Error EndWaiting(const Executor& ex, const Ending& e, std::function<void(net::Deadline)> set,
                 std::function<void()> close, Call call) {
  if (e.far_first) set(net::Clock::now() + std::chrono::hours(1));
  const auto start = net::Clock::now();
  if (e.before) set(start + kDeadline);
  std::promise<void> called;
  auto started = called.get_future();
  auto f = Go(ex, [&]() -> Task<Error> {
    called.set_value();
    co_return co_await call();
  });
  started.wait();
  if (e.close) close();
  else if (!e.before) set(start + kDeadline);
  const Error err = Await(f, std::chrono::seconds(10));
  if (err.is(kTimeout)) {
    EXPECT_GE(net::Clock::now() - start, kDeadline);
  }
  return err;
}

// A read that waits for an answer that never comes ends at its deadline or
// at a close, as a read waiting for data does.
TEST(H2Session, AReadWaitingForTheAnswerEndsAtItsDeadlineOrClose) {
  const auto ex = io_pool().next();
  for (const auto& e : kEndings) {
    SCOPED_TRACE(e.name);
    Unanswered h2(ex);
    auto conn = h2.Open("/silent").conn;
    const Error err = EndWaiting(
        ex, e, [&](net::Deadline t) { (void)conn->SetReadDeadline(t); }, [&] { (void)conn->Close(); },
        [&]() -> Task<Error> {
          std::uint8_t buf[16];
          co_return (co_await conn->Read(buf)).err;
        });
    EXPECT_TRUE(err.is(e.close ? kClosed : kTimeout)) << err.text();
  }
}

// A write waits for its stream to open (beyond the server's stream limit)
// or for window (the server reads nothing); either wait ends at the write
// deadline or at a close, counting only what was taken.
TEST(H2Session, AWriteWaitingForItsStreamOrWindowEndsAtItsDeadlineOrClose) {
  const auto ex = io_pool().next();
  struct Wait {
    const char* name;
    bool opens;  // the stream waits to open, else for window
  };
  constexpr Wait kWaits[] = {{"the stream waits to open", true}, {"the window is spent", false}};
  const Bytes body = Filled(3u << 20);  // beyond the server's 1 MiB window
  for (const auto& w : kWaits) {
    for (const auto& e : kEndings) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      Unanswered h2(ex, SessionOptions{.Server = true, .MaxConcurrentStreams = 1});
      // The answer on the one stream allowed shows the client has the
      // server's settings, its stream limit among them.
      auto first = h2.Open("/answer");
      ASSERT_FALSE(RunOn(ex, [&]() { return h2.client->Answered(first.s); }));
      auto conn = w.opens ? h2.Open("/silent").conn : first.conn;
      std::size_t sent = 0;
      const Error err = EndWaiting(
          ex, e, [&](net::Deadline t) { (void)conn->SetWriteDeadline(t); }, [&] { (void)conn->Close(); },
          [&]() -> Task<Error> {
            auto r = co_await conn->Write(body);
            sent = r.n;
            co_return r.err;
          });
      EXPECT_TRUE(err.is(e.close ? kClosed : kTimeout)) << err.text();
      if (w.opens) {
        EXPECT_EQ(sent, 0u);
      } else {
        EXPECT_LT(sent, body.size());
      }
    }
  }
}

}  // namespace
}  // namespace drovane::net::h2
