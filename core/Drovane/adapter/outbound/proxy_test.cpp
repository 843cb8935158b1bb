// The http and socks5 kinds against servers scripted here, for what real
// proxies never do on request: odd replies, early bytes, foreign
// datagrams, a relay named by a domain.

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::outbound {
namespace {

namespace asio = boost::asio;
namespace kt = kalvento::testing;
using Bytes = std::vector<std::uint8_t>;

// A view and not a copy, so s must live until the write is done. A temporary made from a literal
// does when it is used inside the co_await expression, since it lasts to the end of that full
// expression.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<constant::Metadata> Dest(const char* ip, std::uint16_t port,
                                         constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = netip::Addr::MustParse(ip);
  m->DstPort = port;
  return m;
}

// A loopback listener for one scripted connection at a time.
class ScriptedServer {
 public:
  explicit ScriptedServer(const Executor& ex) {
    // Port 0 lets the system pick a free port, which Port() then reports, so tests running side by
    // side do not collide.
    auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(l);
    l_ = *l;
  }
  ~ScriptedServer() { (void)l_->Close(); }
  std::uint16_t Port() const { return l_->Addr()->AddrPort()->Port(); }
  // Gives null when the accept fails, for instance because the listener was closed.
  Task<net::ConnPtr> Accept() {
    auto c = co_await l_->Accept();
    co_return c ? *c : nullptr;
  }

 private:
  std::shared_ptr<net::TcpListener> l_;
};

// Reads up to the blank line of an HTTP head.
Task<std::string> ReadHead(net::Conn& c) {
  std::string head;
  std::uint8_t b = 0;
  // Reading one byte at a time leaves whatever follows the blank line in the connection for the
  // next read. The size check comes first because head.size() - 4 would wrap around on a shorter
  // head. If the peer ends early, the part read so far is returned.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!co_await transport::ReadFull(c, std::span(&b, 1))) break;
    head.push_back(static_cast<char>(b));
  }
  co_return head;
}

HttpOption HttpTo(std::uint16_t port) {
  HttpOption o;
  o.Name = "web";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// The map is checked as a whole, so a header too many fails a case just as a missing one does.
// Names are compared exactly: a configured "host" stands beside the built-in "Host" and does not
// replace it. The credentials are the base64 form of user:password, and a colon within the
// password goes in unescaped.
TEST(HttpOutboundTest, RequestHeaders) {
  struct Case {
    const char* what;
    std::string user, pass;
    std::map<std::string, std::string> extra;
    std::map<std::string, std::string> want;
  };
  const std::string ua = kHttpConnectUserAgent;
  const Case cases[] = {
      {"defaults", "", "", {}, {{"User-Agent", ua}, {"Proxy-Connection", "Keep-Alive"}, {"Host", "a.test:443"}}},
      {"a user without a password sends no credentials",
       "u", "", {}, {{"User-Agent", ua}, {"Proxy-Connection", "Keep-Alive"}, {"Host", "a.test:443"}}},
      {"both credentials",
       "u",
       "p",
       {},
       {{"User-Agent", ua}, {"Proxy-Connection", "Keep-Alive"}, {"Host", "a.test:443"},
        {"Proxy-Authorization", "Basic dTpw"}}},
      {"configured headers replace same names only",
       "",
       "",
       {{"Proxy-Connection", "close"}, {"host", "other"}, {"X-Extra", "1"}},
       {{"User-Agent", ua}, {"Proxy-Connection", "close"}, {"Host", "a.test:443"}, {"host", "other"},
        {"X-Extra", "1"}}},
      {"a configured Proxy-Authorization gives way to the credentials",
       "user",
       "pa:ss",
       {{"Proxy-Authorization", "Basic stale"}},
       {{"User-Agent", ua}, {"Proxy-Connection", "Keep-Alive"}, {"Host", "a.test:443"},
        {"Proxy-Authorization", "Basic dXNlcjpwYTpzcw=="}}},
      {"and stays without them",
       "",
       "p",
       {{"Proxy-Authorization", "Basic kept"}},
       {{"User-Agent", ua}, {"Proxy-Connection", "Keep-Alive"}, {"Host", "a.test:443"},
        {"Proxy-Authorization", "Basic kept"}}},
  };
  for (const auto& c : cases) {
    // The port is a filler, as only the header map is asked for and no dial is made.
    auto o = HttpTo(1);
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.extra;
    auto h = NewHttp(o);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->RequestHeaders("a.test:443"), c.want) << c.what;
  }
}

// The reply decides: 200 is the tunnel, the rest fail with their texts, and
// a proxy that ends early or talks nonsense fails too.
TEST(HttpOutboundTest, Replies) {
  // Among the successes only 200 opens the tunnel, as the 204 case shows. 204 and 403 are reported
  // by number, 502 and 503 with the reason phrase as sent. An end after the status line is
  // "unexpected EOF", whereas an end before the first byte is plain "EOF".
  struct Case {
    std::string reply;
    std::string error;  // empty: the tunnel
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"", "EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
  };
  const Executor ex = io_pool().next();
  for (const auto& c : cases) {
    // A new server for each case, so a connection left over from one cannot be accepted in the
    // next.
    ScriptedServer server(ex);
    auto h = NewHttp(HttpTo(server.Port()));
    ASSERT_TRUE(h);
    // The server side has to be started before the dial: RunOn returns only when the dial is over,
    // and the dial waits for this reply. Closing right after the write is what makes the cut-off
    // replies end.
    auto served = kt::Go(ex, [&]() -> Task<std::string> {
      auto conn = co_await server.Accept();
      auto head = co_await ReadHead(*conn);
      (void)co_await transport::WriteAll(*conn, AsBytes(c.reply));
      (void)conn->Close();
      co_return head;
    });
    auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
      auto conn = co_await (*h)->DialContext(Context::Background(), Dest("10.0.0.1", 443));
      if (!conn) co_return conn.error().text();
      (void)(*conn)->Close();
      co_return std::string();
    });
    EXPECT_EQ(got, c.error) << c.reply;
    const auto head = kt::Await(served);
    // rfind with position 0 can match only at the start, so this asks whether the head begins with
    // the request line.
    EXPECT_EQ(head.rfind("CONNECT 10.0.0.1:443 HTTP/1.1\r\n", 0), 0u) << head;
    // The line break in front of Host makes sure that a whole header line is matched and not the
    // tail of another.
    EXPECT_NE(head.find("\r\nHost: 10.0.0.1:443\r\n"), std::string::npos) << head;
  }
}

// A proxy whose 200 and the destination's greeting arrive in one segment:
// the greeting is the tunnel's first data.
TEST(HttpOutboundTest, BytesBehindTheReplyComeFirst) {
  const Executor ex = io_pool().next();
  ScriptedServer server(ex);
  auto h = NewHttp(HttpTo(server.Port()));
  ASSERT_TRUE(h);
  auto served = kt::Go(ex, [&]() -> Task<std::string> {
    auto conn = co_await server.Accept();
    (void)co_await ReadHead(*conn);
    (void)co_await transport::WriteAll(*conn, AsBytes("HTTP/1.1 200 OK\r\n\r\n220 greeting\r\n"));
    // The server holds "later" back until the client's five bytes are in, so "later" cannot arrive
    // together with the greeting.
    Bytes in(5);
    (void)co_await transport::ReadFull(*conn, in);
    (void)co_await transport::WriteAll(*conn, AsBytes("later"));
    (void)conn->Close();
    co_return std::string(in.begin(), in.end());
  });
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto conn = co_await (*h)->DialContext(Context::Background(), Dest("10.0.0.1", 25));
    if (!conn) co_return conn.error().text();
    std::string all;
    Bytes room(64);
    // The client writes before its first read, so the greeting has to be kept through a write in
    // the other direction.
    EXPECT_FALSE((co_await (*conn)->Write(AsBytes("HELO!"))).err);
    for (;;) {
      auto r = co_await (*conn)->Read(room);
      // The bytes are added before the error is looked at, because a read may report both at once.
      all.append(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    (void)(*conn)->Close();
    co_return all;
  });
  EXPECT_EQ(got, "220 greeting\r\nlater");
  EXPECT_EQ(kt::Await(served), "HELO!");
}

// A destination name that would break the request line is refused before
// anything reaches the proxy: no request text of the client's is sent with
// our credentials.
TEST(HttpOutboundTest, HostsThatWouldBreakTheRequestAreRefused) {
  const struct {
    const char* what;
    // A std::string and not a C string, for the sake of the NUL case: its 8 bytes are given with
    // their length, as a plain literal would be cut at the NUL after 6.
    std::string host;
  } cases[] = {
      {"CR", "a.test\rGET / HTTP/1.1"},
      {"LF", "a.test:80 HTTP/1.1\nX-Injected: 1\n"},
      {"CRLF", "a.test:80 HTTP/1.1\r\nHost: b.test\r\n\r\nGET http://c.test/ HTTP/1.1\r\nX: "},
      {"space", "a.test HTTP/1.0"},
      {"NUL", std::string("a.test\0b", 8)},
      {"DEL", "a.test\x7f"},
  };
  const Executor ex = io_pool().next();
  for (const auto& c : cases) {
    ScriptedServer server(ex);
    auto o = HttpTo(server.Port());
    // Credentials are set so that a request sent by mistake would carry them and show up in what
    // the server read.
    o.UserName = "u";
    o.Password = "p";
    auto h = NewHttp(o);
    ASSERT_TRUE(h);
    auto served = kt::Go(ex, [&]() -> Task<std::string> {
      auto conn = co_await server.Accept();
      std::string all;
      Bytes room(256);
      for (;;) {
        auto r = co_await conn->Read(room);
        all.append(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      (void)conn->Close();
      co_return all;
    });
    auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      // Host is set in place of the address Dest would give, since the name is what ends up in the
      // request line.
      m->Host = c.host;
      m->DstPort = 80;
      auto conn = co_await (*h)->DialContext(Context::Background(), m);
      if (!conn) co_return conn.error().text();
      (void)(*conn)->Close();
      co_return std::string();
    });
    // The text is checked by its beginning and a later phrase, which leaves open how the bad name
    // is shown between them.
    EXPECT_EQ(got.rfind("http: destination ", 0), 0u) << c.what << ": " << got;
    EXPECT_NE(got.find("is not a host name"), std::string::npos) << c.what << ": " << got;
    // The server's task ends only after a connection has come and gone. The test therefore needs
    // the client to connect, send nothing and close; a client that never connected would leave
    // this waiting.
    EXPECT_EQ(kt::Await(served), "") << c.what;
  }
}

TEST(HttpOutboundTest, NoUdp) {
  // No server is started, because the refusal has to come without one.
  auto h = NewHttp(HttpTo(1));
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->SupportUDP());
  EXPECT_FALSE((*h)->SupportUOT());
  auto r = kt::RunOn(io_pool().next(), [&]() -> Task<std::string> {
    auto pc = co_await (*h)->ListenPacketContext(Context::Background(), Dest("10.0.0.1", 53, constant::NetWork::UDP));
    co_return pc ? std::string("listened") : pc.error().text();
  });
  EXPECT_EQ(r, "no support");
}

Socks5Option SocksTo(std::uint16_t port) {
  Socks5Option o;
  o.Name = "sox";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

// The server side of a UDP ASSOCIATE: the greeting (returned), the
// request, and a success reply naming bound.
Task<Bytes> AnswerAssociate(net::Conn& c, const Bytes& bound) {
  // A greeting is the version, the number of methods and then that many method bytes, so the count
  // has to be read before the rest. For 5 1 0 one more byte is read and all three are returned.
  Bytes greeting(2);
  (void)co_await transport::ReadFull(c, greeting);
  Bytes methods(greeting[1]);
  (void)co_await transport::ReadFull(c, methods);
  greeting.insert(greeting.end(), methods.begin(), methods.end());
  // Version 5 and method 0, no authentication, so the client goes straight on to its request
  // without a login step.
  const Bytes choice{5, 0};
  (void)co_await transport::WriteAll(c, choice);
  Bytes req(4 + 4 + 2);  // 5 3 0 1, 0.0.0.0, port 0
  (void)co_await transport::ReadFull(c, req);
  // Command 3 is UDP ASSOCIATE. The zero address and port leave open where the client will send
  // its datagrams from.
  EXPECT_EQ(req, (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Version, success and the reserved byte. bound has to begin with the address type, 1 for IPv4
  // or 3 for a domain, and end with the two port bytes.
  Bytes reply{5, 0, 0};
  reply.insert(reply.end(), bound.begin(), bound.end());
  (void)co_await transport::WriteAll(c, reply);
  co_return greeting;
}

// A relay named by a domain cannot be sent to; a password alone offers no
// authentication.
TEST(Socks5OutboundTest, RelayNamedByADomain) {
  const Executor ex = io_pool().next();
  ScriptedServer server(ex);
  auto o = SocksTo(server.Port());
  o.Password = "alone";
  auto s = NewSocks5(o);
  ASSERT_TRUE(s);
  auto served = kt::Go(ex, [&]() -> Task<Bytes> {
    auto conn = co_await server.Accept();
    // Type 3, length 4, the name "r.te" and port 0x1000, which is 4096.
    const Bytes bound{3, 4, 'r', '.', 't', 'e', 0x10, 0x00};
    auto greeting = co_await AnswerAssociate(*conn, bound);
    (void)conn->Close();
    co_return greeting;
  });
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto pc = co_await (*s)->ListenPacketContext(Context::Background(), Dest("10.0.0.1", 53, constant::NetWork::UDP));
    co_return pc ? std::string("listened") : pc.error().text();
  });
  // The server has reported success by now, so this refusal is the client's own, made on seeing
  // the relay's address.
  EXPECT_EQ(got, "invalid UDP bind address");
  // One method, number 0: without a user name the password does not lead to the login method, 2,
  // being offered.
  EXPECT_EQ(kt::Await(served), (Bytes{5, 1, 0}));
}

// A relay at 0.0.0.0 is the server's own address at the bound port. Only
// the relay's datagrams are read: one from elsewhere is dropped, and one
// naming a domain as its source is refused. The payload length is what a
// write returns. When the server ends the control stream the association
// closes.
TEST(Socks5OutboundTest, AnAssociation) {
  const Executor ex = io_pool().next();
  ScriptedServer server(ex);
  auto relay = net::ListenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto stranger = net::ListenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(relay && stranger);
  const std::uint16_t relay_port = (*relay)->LocalAddr()->AddrPort()->Port();
  auto s = NewSocks5(SocksTo(server.Port()));
  ASSERT_TRUE(s);
  // Held outside the task so that the control stream stays open after the reply; its end would
  // close the association. It is used again only after Await(accepted).
  net::ConnPtr control;
  auto accepted = kt::Go(ex, [&]() -> Task<void> {
    control = co_await server.Accept();
    const Bytes bound{1, 0, 0, 0, 0, static_cast<std::uint8_t>(relay_port >> 8), static_cast<std::uint8_t>(relay_port)};
    (void)co_await AnswerAssociate(*control, bound);
  });
  kt::RunOn(ex, [&]() -> Task<void> {
    auto pc = co_await (*s)->ListenPacketContext(Context::Background(), Dest("10.0.0.1", 53, constant::NetWork::UDP));
    EXPECT_TRUE(pc) << pc.error().text();
    // A plain co_return, since ASSERT returns with an ordinary return, which a coroutine does not
    // allow.
    if (!pc) co_return;
    const Bytes q{'q', 'u', 'e', 'r', 'y'};
    auto w = co_await (*pc)->WriteTo(q, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.1"), 53));
    EXPECT_FALSE(w.err) << w.err.text();
    EXPECT_EQ(w.n, q.size());

    Bytes in(512);
    auto got = co_await (*relay)->ReadFrom(in);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got.n)),
              (Bytes{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'q', 'u', 'e', 'r', 'y'}));
    // The client's own port shows only in what it sends, so the replies need this first datagram
    // to know where to go.
    const auto client = got.addr;

    // forged is well formed and wrong only in its sender: if it got through, the first read would
    // return "fake" and no error. named has type 3, the 3-byte name "x.y", port 53 and the payload
    // "n".
    const Bytes forged{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'f', 'a', 'k', 'e'};
    const Bytes named{0, 0, 0, 3, 3, 'x', '.', 'y', 0, 53, 'n'};
    const Bytes real{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'r', 'e', 'a', 'l'};
    // The stranger's datagram is sent first, so the dropping is tested ahead of the two that come
    // from the relay.
    EXPECT_FALSE((co_await (*stranger)->WriteTo(forged, client)).err);
    EXPECT_FALSE((co_await (*relay)->WriteTo(named, client)).err);
    EXPECT_FALSE((co_await (*relay)->WriteTo(real, client)).err);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    // The first read already reports the relay's named datagram; the stranger's is passed over
    // without an error. A refused datagram costs only the read that met it, and the next one goes
    // on to "real".
    auto r1 = co_await (*pc)->ReadFrom(in);
    EXPECT_EQ(r1.err.text(), "parse udp addr error");
    auto r2 = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r2.err) << r2.err.text();
    EXPECT_EQ(std::string(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r2.n)), "real");
    // The source comes from the datagram's header and not from the relay's socket, and the header
    // itself is gone from the data.
    EXPECT_EQ(r2.addr ? r2.addr->String() : "", "10.0.0.1:53");

    // The server hangs up: the next read ends, and not by its deadline.
    kt::Await(accepted);
    (void)control->Close();
    auto r3 = co_await (*pc)->ReadFrom(in);
    EXPECT_TRUE(r3.err);
    // The 10-second deadline set earlier still stands, so the read would end by itself in time.
    // Ruling out a timeout is what ties its end to the closed control stream.
    EXPECT_FALSE(r3.err.is(kTimeout)) << r3.err.text();
    (void)(*pc)->Close();
  });
  (void)(*relay)->Close();
  (void)(*stranger)->Close();
}

}  // namespace
}  // namespace drovane::outbound
