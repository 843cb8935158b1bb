// The SOCKS handshakes against independent programs on loopback: our client
// through microsocks and danted to nginx, our server driven by curl.

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport {
namespace {

namespace asio = boost::asio;
using namespace testing;
using kalvento::testing::RunOn;

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Each test gets its own nginx, and a fetch counts as good only if the body equals nginx.page. A
// fatal failure in SetUp keeps the test body from running, so the tests can use nginx.port freely.
class SocksPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    ASSERT_TRUE(nginx.Start());
  }

  // Connects to a SOCKS server at port and runs the handshake that hs
  // gives, then fetches the page; the body, or the handshake's error text.
  template <typename H>
  std::string fetch_through(std::uint16_t port, H hs) {
    // RunOn hands back the coroutine's string, so the coroutine is finished by then and may
    // capture port and hs by reference.
    return RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await net::DialTcp(ex, loopback(port));
      if (!c) co_return "dial: " + c.error().text();
      // The first star unwraps the dial result, the second the connection pointer. The handshake
      // error comes back as plain text in place of a body, which lets a test compare either
      // outcome with one call.
      if (auto s = co_await hs(**c); !s) {
        (*c)->Close();
        co_return s.error().text();
      }
      // The request goes out on the connection that the handshake has just used, so the page can
      // only come by way of the proxy.
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (*c)->Close();
      co_return Body(resp);
    });
  }

  // Starts danted without passwords; port is an output, set to the port it was started on. The
  // caller must keep the returned Peer for as long as it needs the server.
  std::unique_ptr<Peer> danted(std::uint16_t& port) {
    return StartPeerOnFreePort(
        [this](std::uint16_t p) {
          // The config is written inside the callback because the port is not known before it is
          // called. Doubled braces come out of fmt::format as single ones; only the lone pair
          // takes the port.
          dir.write("danted.conf", fmt::format(
              "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
              "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
              "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
              "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate }}\n",
              p));
          return std::vector<std::string>{"danted", "-f", dir.file("danted.conf")};
        },
        Proto::TCP, port);
  }

  // The page, or a short account of what came instead.
  ::testing::AssertionResult is_page(const std::string& got) const {
    // The comparison is exact, so an error text from fetch_through or curl fails here too and
    // shows up in the message, cut to 200 bytes.
    if (got == nginx.page) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes: " << got.substr(0, 200);
  }

  // ex is initialised from pool, so pool must stay declared before it: members are built in this
  // order and destroyed in reverse.
  IoPool pool{2};
  Executor ex = pool.at(0);
  Nginx nginx;
  TempDir dir;
};

// target is taken by value so that the coroutine owns it: callers pass temporaries from
// fmt::format that are gone before the task runs. user is only a pointer and must outlive the
// handshake; null means no credentials.
Task<Status> socks5_connect(net::Conn& c, std::string target, const socks5::User* user) {
  const auto addr = socks5::ParseAddr(target);
  auto r = co_await socks5::ClientHandshake(c, addr, socks5::kCmdConnect, user);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

TEST_F(SocksPeer, OurClientThroughMicrosocksWithPassword) {
  REQUIRE_PROGRAMS("microsocks");
  std::uint16_t port = 0;
  // The user name and password given here must match good below, or each page fetch in this test
  // fails.
  auto ms = StartPeerOnFreePort(
      [](std::uint16_t p) {
        return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p),
                                        "-u",         "alice",     "-P", "s3cret"};
      },
      Proto::TCP, port);
  ASSERT_TRUE(ms);
  const auto target = fmt::format("127.0.0.1:{}", nginx.port);
  const socks5::User good{"alice", "s3cret"}, bad{"alice", "wrong"};

  EXPECT_TRUE(is_page(fetch_through(port, [&](net::Conn& c) { return socks5_connect(c, target, &good); })));
  // A wrong password and a missing one are told apart by their texts: the first is turned down by
  // the server, the second fails because the client has no credentials to give.
  EXPECT_EQ(fetch_through(port, [&](net::Conn& c) { return socks5_connect(c, target, &bad); }),
            "rejected username/password");
  EXPECT_EQ(fetch_through(port, [&](net::Conn& c) { return socks5_connect(c, target, nullptr); }), "SOCKS need auth");
  // A name the server resolves itself.
  EXPECT_TRUE(is_page(fetch_through(port, [&](net::Conn& c) {
    return socks5_connect(c, fmt::format("localhost:{}", nginx.port), &good);
  })));
  // A refused connection is a failed handshake, with the server's code.
  const auto closed = FreePort(Proto::TCP);
  // The port came from FreePort and nothing was started on it, so the proxy's own dial to it
  // should be refused.
  auto refused = fetch_through(port, [&](net::Conn& c) {
    return socks5_connect(c, fmt::format("127.0.0.1:{}", closed), &good);
  });
  EXPECT_TRUE(refused.starts_with("SOCKS error: ")) << refused;
  // In SOCKS5 a reply code of 0 means success, so a 0 in the error text would show that the
  // server's real code was lost. The exact code is left open.
  EXPECT_NE(refused, "SOCKS error: 0");
}

TEST_F(SocksPeer, OurClientsThroughDanted) {
  REQUIRE_PROGRAMS("danted");
  std::uint16_t port = 0;
  auto d = danted(port);
  ASSERT_TRUE(d);
  const auto target = fmt::format("127.0.0.1:{}", nginx.port);
  EXPECT_TRUE(is_page(fetch_through(port, [&](net::Conn& c) { return socks5_connect(c, target, nullptr); })));
  // SOCKS4 goes through the same danted instance, with host and port passed separately instead of
  // as one string.
  EXPECT_TRUE(is_page(fetch_through(port, [&](net::Conn& c) { return socks4::ClientHandshake(c, "127.0.0.1", nginx.port, "u", false); })));
  const auto closed = FreePort(Proto::TCP);
  auto refused = fetch_through(port, [&](net::Conn& c) {
    return socks5_connect(c, fmt::format("127.0.0.1:{}", closed), nullptr);
  });
  EXPECT_TRUE(refused.starts_with("SOCKS error: ")) << refused;
  // The same closed port over SOCKS4, whose rejection carries a different prefix.
  auto refused4 = fetch_through(port, [&](net::Conn& c) { return socks4::ClientHandshake(c, "127.0.0.1", closed, "u", false); });
  EXPECT_TRUE(refused4.starts_with("SOCKS4 request rejected: ")) << refused4;
}

// Our servers behind a listener: each accepted connection runs the
// handshake, dials the destination (localhost means 127.0.0.1) and relays.
class SocksServerPeer : public SocksPeer {
 protected:
  void serve(int version, auth::AuthenticatorPtr au) {
    auto l = net::ListenTcp(ex, loopback(0));
    ASSERT_TRUE(l);
    listener = *l;
    // Listening on port 0 lets the system choose; the chosen port is read back for the tests to
    // give to curl. Call serve before using port, which is 0 until then.
    port = static_cast<const netip::IPNetAddr&>(*listener->Addr()).Port();
    // The loop holds its own reference to the listener and ends at the first Accept error.
    auto accept_loop = [this, version, au, l = listener]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection gets a task of its own, so a slow handshake or a long relay does not
        // hold up the next Accept. The closure shares ownership of the connection.
        auto one = [this, version, au, c = *c]() -> Task<void> {
          std::string target;
          if (version == 4) {
            auto r = co_await socks4::ServerHandshake(*c, au);
            if (!r) {
              c->Close();
              co_return;
            }
            target = r->address;
          } else {
            auto r = co_await socks5::ServerHandshake(*c, au);
            if (!r) {
              c->Close();
              co_return;
            }
            target = r->target.String();
            // Only reached after a successful SOCKS5 handshake, so refused logins leave no entry.
            users.push_back(r->user);
          }
          auto hp = netip::SplitHostPort(target);
          if (!hp) {
            c->Close();
            co_return;
          }
          // make_address parses numeric addresses and does not resolve names, so localhost has to
          // be replaced before the dial.
          const auto host = hp->host == "localhost" ? std::string("127.0.0.1") : hp->host;
          auto up = co_await net::DialTcp(ex, {asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(hp->port))});
          if (!up) {
            c->Close();
            co_return;
          }
          co_await net::Relay(c, *up);
        };
        // The closure itself is handed over, not a task made by calling it: a coroutine lambda
        // reads its captures from the closure, and this one goes out of scope at the end of the
        // turn.
        spawn(ex, std::move(one), "socks server conn");
      }
    };
    spawn(ex, std::move(accept_loop), "socks accept");
  }
  void TearDown() override {
    // The listener is null if the test ended before serve. Otherwise it is closed on ex, where the
    // accept loop uses it, and before the pool stops, since a stopped pool could not run the
    // close.
    if (listener) {
      RunOn(ex, [this]() -> Task<void> {
        listener->Close();
        co_return;
      });
    }
    // The server's tasks end (or stay parked) before the fixture goes.
    pool.stop();
  }

  // Returns the body, or a text starting with "curl failed" that a test can match. The time limit
  // turns a stuck handshake into such a failure.
  std::string curl(const std::vector<std::string>& proxy_args, const std::string& host) {
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "20"};
    argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
    argv.push_back(fmt::format("http://{}:{}/index.html", host, nginx.port));
    argv.insert(argv.end(), {"-o", dir.file("out")});
    auto r = kalvento::testing::Run(argv);
    // Returning here keeps a page left in the file by an earlier call from being taken for this
    // one's result.
    if (!r.ok()) return "curl failed: " + r.output;
    std::ifstream in(dir.file("out"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<net::TcpListener> listener;
  std::uint16_t port = 0;
  // Filled by the connection tasks on ex, so tests read it there as well.
  std::vector<std::string> users;
};

TEST_F(SocksServerPeer, Socks4AndSocks4aFromCurl) {
  REQUIRE_PROGRAMS("curl");
  serve(4, nullptr);
  const auto proxy = fmt::format("127.0.0.1:{}", port);
  // With --socks4 curl sends an IPv4 address; with --socks4a it leaves the name to the proxy,
  // which exercises the localhost case in serve.
  EXPECT_TRUE(is_page(curl({"--socks4", proxy}, "127.0.0.1")));
  EXPECT_TRUE(is_page(curl({"--socks4a", proxy}, "localhost")));
}

TEST_F(SocksServerPeer, Socks5FromCurl) {
  REQUIRE_PROGRAMS("curl");
  serve(5, nullptr);
  const auto proxy = fmt::format("127.0.0.1:{}", port);
  // Likewise, --socks5 resolves the host in curl and --socks5-hostname passes the name on.
  EXPECT_TRUE(is_page(curl({"--socks5", proxy}, "127.0.0.1")));
  EXPECT_TRUE(is_page(curl({"--socks5-hostname", proxy}, "localhost")));
}

TEST_F(SocksServerPeer, Socks5WithPasswordFromCurl) {
  REQUIRE_PROGRAMS("curl");
  serve(5, auth::NewAuthenticator({{"alice", "s3cret"}}));
  const auto proxy = fmt::format("127.0.0.1:{}", port);
  EXPECT_TRUE(is_page(curl({"--socks5-hostname", proxy, "--proxy-user", "alice:s3cret"}, "localhost")));
  EXPECT_TRUE(curl({"--socks5-hostname", proxy, "--proxy-user", "alice:nope"}, "localhost").starts_with("curl failed"));
  // Two logins were tried but one entry is expected, as the wrong password ends before the push.
  // The check runs on ex because the connection tasks write users there.
  RunOn(ex, [this]() -> Task<void> {
    EXPECT_EQ(users, std::vector<std::string>{"alice"});
    co_return;
  });
}

}  // namespace
}  // namespace drovane::transport
