#include "common/net/h2/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "testing/task.h"

namespace drovane::net::h2 {
namespace {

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

}  // namespace
}  // namespace drovane::net::h2
