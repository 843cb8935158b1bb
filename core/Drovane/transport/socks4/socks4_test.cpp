/*
 * Feeds the SOCKS4 server handshake hand-built request bytes over a loopback TCP pair and compares
 * the parsed request, the error text and the exact reply. The fixture runs the server as a task on
 * its executor while a client coroutine writes the request and collects what comes back until the
 * connection ends. A second group of checks covers the user store, and a last one plays the client
 * handshake against the server handshake, so that both sides are held to the same wire form.
 */
#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::transport::socks4 {
namespace {

using kalvento::testing::Go;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;

// Lays out a raw request: version, command, port high byte first (443 gives 01 bb), four address
// bytes and the user id with its closing NUL. A null name leaves the name field out altogether,
// while a pointer to an empty string still adds that field's NUL; the cases below rely on the
// difference.
std::string req(std::uint8_t version, std::uint8_t cmd, std::uint16_t port, std::array<std::uint8_t, 4> ip,
                const std::string& user, const std::string* name) {
  std::string s{static_cast<char>(version), static_cast<char>(cmd), static_cast<char>(port >> 8),
                static_cast<char>(port & 0xff)};
  for (auto b : ip) s.push_back(static_cast<char>(b));
  s += user;
  s.push_back('\0');
  if (name) {
    s += *name;
    s.push_back('\0');
  }
  return s;
}

class Socks4Server : public ::testing::Test {
 protected:
  // An empty reply means that the server closed without answering.
  struct Outcome {
    Result<ServerRequest> r;
    std::string reply;
  };
  Outcome run(const std::string& request, const auth::AuthenticatorPtr& au) {
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> {
      auto r = co_await ServerHandshake(*pair.server, au);
      // The client below reads until the stream ends, so without this close a run would never
      // finish.
      pair.server->Close();
      co_return r;
    });
    auto reply = RunOn(ex, [&]() -> Task<std::string> {
      co_await pair.client->Write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
      // The half-close gives a server that still wants bytes an end of stream, which is what the
      // cut requests test; the other direction stays open for the reply.
      pair.client->CloseWrite();
      std::string out;
      std::uint8_t b[64];
      for (;;) {
        auto r = co_await pair.client->Read(b);
        // Bytes are kept before the error is looked at, so data returned together with the end of
        // the stream would still count.
        out.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) break;
      }
      co_return out;
    });
    // The server task holds pair by reference, so it must be finished before this function
    // returns.
    Outcome o{kalvento::testing::Await(server), reply};
    pair.client->Close();
    return o;
  }

  // The executor is taken from the pool, so the pool has to be declared first and outlive it.
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(Socks4Server, Requests) {
  const std::string name = "example.com";
  const std::string empty;
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const std::string user256(256, 'u');
  const std::string user257(257, 'u');
  const std::string crlf = "a.test\r\nX: y";
  const std::string spaced = "a b";
  const struct {
    const char* what;
    std::string request;
    std::string err;
    std::string address;
    std::string user;
    int status;  // -1: no reply
  } cases[] = {
      {"plain socks4", req(4, 1, 80, {10, 0, 0, 1}, "bob", nullptr), "", "10.0.0.1:80", "bob", 90},
      {"0.0.0.0 is plain socks4", req(4, 1, 80, {0, 0, 0, 0}, "", nullptr), "", "0.0.0.0:80", "", 90},
      {"socks4a name", req(4, 1, 443, {0, 0, 0, 7}, "b", &name), "", "example.com:443", "b", 90},
      {"socks4a empty name", req(4, 1, 443, {0, 0, 0, 1}, "", &empty), "", "0.0.0.1:443", "", 90},
      {"socks4a name of 255", req(4, 1, 1, {0, 0, 0, 1}, "", &name255), "", name255 + ":1", "", 90},
      {"socks4a name of 256 has no SOCKS address", req(4, 1, 1, {0, 0, 0, 1}, "", &name256),
       "socks4a: domain name longer than 255 bytes", "", "", -1},
      {"socks4a name with CR LF", req(4, 1, 80, {0, 0, 0, 1}, "", &crlf), "socks4a: invalid domain name", "", "", 91},
      {"socks4a name with a space", req(4, 1, 80, {0, 0, 0, 1}, "", &spaced), "socks4a: invalid domain name", "", "",
       91},
      {"user id of 256", req(4, 1, 80, {1, 2, 3, 4}, user256, nullptr), "", "1.2.3.4:80", user256, 90},
      {"user id of 257", req(4, 1, 80, {1, 2, 3, 4}, user257, nullptr), "readUntilNull: data too long", "", "", -1},
      {"wrong version", req(5, 1, 80, {1, 2, 3, 4}, "", nullptr), "version code mismatched", "", "", -1},
      {"bind gets no reply", req(4, 2, 80, {1, 2, 3, 4}, "", nullptr), "command not supported", "", "", -1},
      {"cut request", std::string("\x04\x01\x00", 3), "unexpected EOF", "", "", -1},
      {"cut user id", std::string("\x04\x01\x00\x50\x01\x02\x03\x04us", 10), "EOF", "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = run(c.request, nullptr);
    // An empty expected text stands for success.
    EXPECT_EQ(o.r ? "" : o.r.error().text(), c.err);
    if (o.r) {
      EXPECT_EQ(o.r->address, c.address);
      EXPECT_EQ(o.r->user, c.user);
      EXPECT_EQ(o.r->command, kCmdConnect);
    }
    if (c.status < 0) {
      EXPECT_EQ(o.reply, "");
    } else {
      // Fatal on a wrong size, since the next checks index into the reply.
      ASSERT_EQ(o.reply.size(), 8u);
      EXPECT_EQ(o.reply[0], 0);
      EXPECT_EQ(static_cast<std::uint8_t>(o.reply[1]), c.status);
      // Port and address echoed as they came, the 0.0.0.x marker included.
      EXPECT_EQ(o.reply.substr(2, 6), c.request.substr(2, 6));
    }
  }
}

TEST_F(Socks4Server, UserStore) {
  // Users with passwords never match an empty one: every request is refused.
  auto with_pass = auth::NewAuthenticator({{"bob", "pw"}});
  auto o = run(req(4, 1, 80, {1, 2, 3, 4}, "bob", nullptr), with_pass);
  EXPECT_EQ(o.r.error().text(), "request rejected because the client program and identd report different user-ids");
  ASSERT_EQ(o.reply.size(), 8u);
  EXPECT_EQ(static_cast<std::uint8_t>(o.reply[1]), kIdentdMismatch);

  auto no_pass = auth::NewAuthenticator({{"bob", ""}});
  // The handshake has no password to offer, so a user stored with an empty one passes, while a
  // name the store does not hold is refused.
  EXPECT_TRUE(run(req(4, 1, 80, {1, 2, 3, 4}, "bob", nullptr), no_pass).r);
  EXPECT_FALSE(run(req(4, 1, 80, {1, 2, 3, 4}, "eve", nullptr), no_pass).r);
}

TEST_F(Socks4Server, OurClient) {
  const struct {
    const char* what;
    std::string host;
    bool socks4a;
    std::string err;
    std::string address;
  } cases[] = {
      {"ipv4", "10.1.2.3", false, "", "10.1.2.3:8080"},
      {"name by socks4a", "example.org", true, "", "example.org:8080"},
      {"name without socks4a", "example.org", false, "socks4: destination is not an IPv4 address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> { co_return co_await ServerHandshake(*pair.server, nullptr); });
    auto r = RunOn(ex, [&]() -> Task<Status> {
      auto s = co_await ClientHandshake(*pair.client, c.host, 8080, "me", c.socks4a);
      // After a client failure the server may still be waiting for a request; closing ends that
      // read, so the await of the server below returns.
      if (!s) pair.client->Close();
      co_return s;
    });
    auto srv = kalvento::testing::Await(server);
    EXPECT_EQ(r ? "" : r.error().text(), c.err);
    // The server's result is looked at only when the client succeeded; otherwise it depends on how
    // far the exchange got.
    if (r) {
      ASSERT_TRUE(srv);
      EXPECT_EQ(srv->address, c.address);
      EXPECT_EQ(srv->user, "me");
    }
    pair.client->Close();
    pair.server->Close();
  }
}

}  // namespace
}  // namespace drovane::transport::socks4
