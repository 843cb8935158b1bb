// The HTTP, SOCKS and mixed listeners against scripted loopback clients,
// with an engine that answers in place of an origin: what a client gets
// before it has authenticated (no body read, a bounded handshake, a cap on
// waiting connections), the answers to requests that do not parse, and
// bodies streamed to the origin.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "common/async/io_pool.h"
#include "common/net/conn.h"
#include "common/netip/net_addr.h"
#include "component/auth/auth.h"
#include "component/http/conn_stream.h"
#include "listener/auth/auth.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "testing/blocking_client.h"
#include "testing/task.h"
#include "transport/socks5/socks5.h"

namespace drovane::http_listener {
namespace {

namespace kt = kalvento::testing;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// The engine: records what it is handed. A connection made by the HTTP
// proxy's own client (kind HTTP) is answered as an origin would, with the
// size and byte sum of the body it got; anything else is closed at once.
class OriginTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(*m);
    }
    if (m->Type == constant::Type::HTTP) co_await answer(conn);
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    std::lock_guard lk(mu_);
    seen_.push_back(*m);
    packets_.push_back(std::move(p));
  }
  constant::NatTable& NatTable() override { std::abort(); }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<constant::UDPPacketPtr> Packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
    packets_.clear();
  }

 private:
  static Task<void> answer(net::ConnPtr conn) {
    http::detail::ConnStream stream(conn);
    boost::beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    auto [ec, n] = co_await bhttp::async_read(stream, buf, p,
                                              boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    if (ec) co_return;
    const auto& body = p.get().body();
    std::uint32_t sum = 0;
    for (unsigned char ch : body) sum += ch;
    const std::string text = fmt::format("{} {} {}", body.size(), sum, p.get()[bhttp::field::expect].empty());
    const std::string res = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
    (void)co_await conn->Write({reinterpret_cast<const std::uint8_t*>(res.data()), res.size()});
  }

  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
  std::vector<constant::UDPPacketPtr> packets_;
};

// A loopback client; reads wait timeout_s seconds at most.
struct Client : kt::BlockingClient {
  explicit Client(std::uint16_t port, int timeout_s = 10) : kt::BlockingClient(port, nullptr, timeout_s) {}
};

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Resident memory of this process, which runs the listener.
std::size_t Rss() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class ListenerHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetHandshakeLimits();
    // Default listeners serve only clients inside the LAN allow list.
    inbound::SetAllowedIPs({netip::Prefix::Parse("127.0.0.0/8").value()});
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
    SetHandshakeLimits(saved_);
    inbound::SetAllowedIPs({});
  }

  // A mixed (or plain HTTP) listener on a port the system picks.
  std::uint16_t Start(listener_auth::StorePtr store, bool http_only = false) {
    AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = std::move(store);
    auto l = http_only ? NewWithConfig(cfg, tunnel, {}) : mixed_listener::NewWithConfig(cfg, tunnel, {});
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return 0;
    listeners_.push_back(*l);
    const auto a = (*l)->Address();
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  static listener_auth::StorePtr Users() {
    return listener_auth::NewAuthStore(auth::NewAuthenticator({{"u", "p"}}));
  }

  std::shared_ptr<OriginTunnel> tunnel = std::make_shared<OriginTunnel>();
  std::vector<listener::ListenerPtr> listeners_;
  HandshakeLimits saved_;
};

// Credentials are checked on the header: a POST that announces 64 MiB gets
// its 407 (or 403) at once, none of its body is held, and the connection
// ends after the answer.
TEST_F(ListenerHandshakeTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  const auto port = Start(Users());
  ASSERT_NE(port, 0);
  const std::string big = "POST http://origin.test/upload HTTP/1.1\r\nHost: origin.test\r\n"
                          "Proxy-Connection: keep-alive\r\nContent-Length: 67108864\r\n";
  struct Case {
    std::string name, credentials, status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", "HTTP/1.1 407 Proxy Authentication Required"},
      {"wrong credentials", "Proxy-Authorization: Basic dTp4\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    Client client(port, 5);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(big + c.credentials + "\r\n" + std::string(1000, 'b')));
    const auto head = client.ReadHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << c.name << ": " << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << c.name << ": " << head;
    EXPECT_TRUE(client.Ended()) << c.name;
  }

  // Two dozen such clients sending a few MiB each: the listener keeps none.
  const auto before = Rss();
  std::vector<Client> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back(port, 5);
    ASSERT_TRUE(clients.back().connected());
    ASSERT_TRUE(clients.back().Send(big + "\r\n"));
  }
  const std::string chunk(64 * 1024, 'x');
  for (auto& client : clients) {
    EXPECT_EQ(client.ReadHead().substr(0, 12), "HTTP/1.1 407");
    for (int k = 0; k < 64; ++k)
      if (::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
  }
  for (auto& client : clients) EXPECT_TRUE(client.Ended());
  const auto after = Rss();
  EXPECT_LT(after, before + (16u << 20)) << "RSS grew from " << before << " to " << after;
  EXPECT_TRUE(tunnel->Seen().empty());
}

// How long a client of the 3 MiB bodies below waits for each read: each
// takes about a second of CPU through the proxy and the engine's origin in
// an address-sanitizer debug build (a flat profile, no part above 2 %),
// which a loaded machine stretched past 10 s with eleven such tests beside
// it; the limit only guards against a hang.
#ifdef __SANITIZE_ADDRESS__
constexpr int kBodyWaitSeconds = 60;
#else
constexpr int kBodyWaitSeconds = 10;
#endif

// Bodies reach the origin streamed, by length or in chunks; a client that
// waits for the go-ahead gets it from the proxy, and the origin is not asked
// for one.
TEST_F(ListenerHandshakeTest, BodiesAreStreamedToTheOrigin) {
  const auto port = Start(Users());
  ASSERT_NE(port, 0);
  const std::string auth = "Proxy-Authorization: Basic dTpw\r\n";
  std::string body(3 << 20, '\0');
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7 + 3);
    sum += static_cast<unsigned char>(body[i]);
  }
  const std::string want = fmt::format("{} {} true", body.size(), sum);
  {
    Client client(port, kBodyWaitSeconds);
    ASSERT_TRUE(client.Send(fmt::format("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n{}"
                                        "Proxy-Connection: keep-alive\r\nContent-Length: {}\r\n\r\n",
                                        auth, body.size())));
    ASSERT_TRUE(client.Send(body));
    const auto head = client.ReadHead();
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(client.ReadN(want.size()), want);
  }
  {
    Client client(port, kBodyWaitSeconds);
    std::string chunked = fmt::format("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n{}"
                                      "Transfer-Encoding: chunked\r\n\r\n",
                                      auth);
    for (std::size_t at = 0; at < body.size(); at += 1 << 20)
      chunked += fmt::format("{:x}\r\n{}\r\n", std::size_t{1} << 20, body.substr(at, std::size_t{1} << 20));
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(client.Send(chunked));
    const auto head = client.ReadHead();
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(client.ReadN(want.size()), want);
  }
  {
    Client client(port, kBodyWaitSeconds);
    ASSERT_TRUE(client.Send(fmt::format("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n{}"
                                        "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                                        auth)));
    EXPECT_EQ(client.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("hello"));
    const auto head = client.ReadHead();
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(client.ReadN(10), "5 532 true");
  }
}

// A request header is read in whatever pieces it arrives: one byte at a
// time, with the next request right behind it. One past 64 KiB ends the
// connection unanswered, without reaching the engine.
TEST_F(ListenerHandshakeTest, HeadersArriveInAnyPiecesUpToTheirLimit) {
  const auto port = Start(listener_auth::Nil(), true);
  ASSERT_NE(port, 0);
  auto get = [](const char* host) {
    return fmt::format("GET http://{0}/a HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: keep-alive\r\n\r\n", host);
  };
  {
    Client client(port);
    const int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Our origin answers one request a connection: the second goes elsewhere.
    const std::string first = get("one.test");
    for (std::size_t i = 0; i + 1 < first.size(); ++i) ASSERT_TRUE(client.Send(first.substr(i, 1)));
    ASSERT_TRUE(client.Send(first.substr(first.size() - 1) + get("two.test")));
    for (int k = 0; k < 2; ++k) {
      const auto head = client.ReadHead();
      ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << k << ": " << head;
      EXPECT_EQ(client.ReadN(8), "0 0 true") << k;
    }
  }
  ASSERT_EQ(tunnel->Seen().size(), 2u);
  EXPECT_EQ(tunnel->Seen()[1].Host, "two.test");
  tunnel->Clear();
  {
    Client client(port, 5);
    const std::string big = "GET http://origin.test/a HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    (void)client.Send(big);
    EXPECT_TRUE(client.ClosedSilently() || client.Ended());
    EXPECT_EQ(client.ReadHead(), "");
  }
  EXPECT_TRUE(tunnel->Seen().empty());
}

// Targets that do not parse get 400 and reach no engine; SOCKS5 requests it
// does not serve get their failure code, never a success.
TEST_F(ListenerHandshakeTest, RequestsThatDoNotParseAreRefused) {
  const auto port = Start(listener_auth::Nil());
  ASSERT_NE(port, 0);
  const std::vector<std::string> targets = {":::::", ":99999", "[zz::1]", ":443", std::string(5000, 'n') + ":443",
                                            "example.com:0", "[zz::1]:443"};
  for (const auto& target : targets) {
    tunnel->Clear();
    Client client(port);
    ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = client.ReadHead();
    EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 400 Bad Request") << target.substr(0, 20) << ": " << head;
    EXPECT_TRUE(tunnel->Seen().empty()) << target.substr(0, 20);
  }
  {
    Client client(port);
    ASSERT_TRUE(client.Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    // The engine gets it after the answer.
    ASSERT_TRUE(kt::Eventually([&] { return tunnel->Seen().size() == 1; }, 10s));
  }

  struct Case {
    std::string name, request, reply;
  };
  const std::string name_crlf = "a.test\r\nX: y";
  const std::vector<Case> socks = {
      {"unknown address type", std::string("\x05\x01\x00\x09\x01\x02\x03\x04", 8), "05080001000000000000"},
      {"bind", std::string("\x05\x02\x00\x01\x0a\x00\x00\x01\x00\x50", 10), "05070001000000000000"},
      {"a command no one has", std::string("\x05\x09\x00\x01\x0a\x00\x00\x01\x00\x50", 10), "05070001000000000000"},
      {"a name with CR LF",
       std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name_crlf.size()) + name_crlf + std::string("\x00\x50", 2),
       "05010001000000000000"},
      {"an empty name", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), "05010001000000000000"},
  };
  for (const auto& c : socks) {
    tunnel->Clear();
    Client client(port);
    ASSERT_TRUE(client.Send(std::string("\x05\x01\x00", 3) + c.request));
    EXPECT_EQ(Hex(client.ReadN(2)), "0500") << c.name;
    EXPECT_EQ(Hex(client.ReadN(10)), c.reply) << c.name;
    EXPECT_TRUE(client.Ended()) << c.name;
    EXPECT_TRUE(tunnel->Seen().empty()) << c.name;
  }
  // SOCKS4a names are held to the same rule.
  Client four(port);
  ASSERT_TRUE(four.Send(std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + "a b" + std::string(1, '\0')));
  EXPECT_EQ(Hex(four.ReadN(8)).substr(0, 4), "005b");
  EXPECT_TRUE(tunnel->Seen().empty());
}

// Connections that never finish their greeting or header (silent, a SOCKS5
// greeting alone, half a SOCKS4 request, an HTTP header that never ends) are
// closed once the bound has passed, none before; a normal client is served
// all the while.
TEST_F(ListenerHandshakeTest, SlowHandshakesAreClosedAfterTheBound) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Each slow client takes two descriptors here: its own and the listener's.
  const int count = static_cast<int>(std::min<rlim_t>(1000, (lim.rlim_cur - 200) / 2));
  constexpr auto kBound = 2s;
  SetHandshakeLimits({.timeout = kBound, .pending = 4096});
  const auto port = Start(listener_auth::Nil());
  ASSERT_NE(port, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::thread normal;
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, normal};
  normal = std::thread([&] {
    for (int i = 0; !stop.load(); ++i) {
      Client c(port, 10);
      bool ok = c.connected();
      if (i % 2 == 0) {
        ok = ok && c.Send(std::string("\x05\x01\x00\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 13));
        const auto r = ok ? c.ReadN(12) : std::string();
        ok = r.size() == 12 && r[3] == 0;
      } else {
        ok = ok && c.Send("CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
        ok = ok && c.ReadHead() == "HTTP/1.1 200 Connection established\r\n\r\n";
      }
      (ok ? served : failed).fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  });

  const std::vector<std::string> starts = {"", std::string("\x05\x01\x00", 3), std::string("\x04\x01\x00", 3),
                                           "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nX-Slow: "};
  struct Slow {
    Client c;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::duration> lasted;
  };
  std::vector<Slow> slow;
  slow.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Read before the connect: the listener's bound starts at its accept,
    // which a loaded machine may run before this thread sees connect return.
    const auto opened = std::chrono::steady_clock::now();
    Client c(port, 1);
    ASSERT_TRUE(c.connected()) << i;
    const auto& start = starts[static_cast<std::size_t>(i) % starts.size()];
    if (!start.empty()) {
      ASSERT_TRUE(c.Send(start));
    }
    slow.push_back({std::move(c), opened, std::nullopt});
  }
  const int before = served.load();
  const auto give_up = std::chrono::steady_clock::now() + kBound + 60s;
  for (int open = count; open > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < slow.size(); ++i)
      if (!slow[i].lasted) {
        fds.push_back({slow[i].c.fd(), POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      char b[64];
      const ssize_t r = ::recv(fds[k].fd, b, sizeof b, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // a method reply, say
      auto& s = slow[which[k]];
      s.lasted = std::chrono::steady_clock::now() - s.opened;
      --open;
    }
  }
  // The normal client kept going while the slow ones were held and closed.
  ASSERT_TRUE(kt::Eventually([&] { return served.load() > before + 2; }, 30s));
  stop = true;
  normal.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 0);
  int closed = 0;
  for (const auto& s : slow) {
    if (!s.lasted) continue;
    ++closed;
    EXPECT_GE(*s.lasted, kBound - 50ms);
  }
  EXPECT_EQ(closed, count);
}

// Past the listener's count of waiting clients, the one that has waited
// longest is closed; a quick client gets through all the same.
TEST_F(ListenerHandshakeTest, WaitingClientsAreCappedOldestFirst) {
  SetHandshakeLimits({.timeout = 60s, .pending = 8});
  const auto port = Start(Users(), true);
  ASSERT_NE(port, 0);
  std::vector<Client> silent;
  // Every io thread accepts on its own, so clients that arrive together are
  // taken in no set order: the oldest are told apart by a pause after them.
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(port, 3);
    ASSERT_TRUE(silent.back().connected());
  }
  // Twelve pushed out (once the listener has taken all twenty), eight still
  // waiting.
  const auto readable = [&](std::size_t i) {
    pollfd p{silent[i].fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  const auto ended = [&] {
    int n = 0;
    for (std::size_t i = 0; i < 20; ++i) n += readable(i);
    return n;
  };
  EXPECT_TRUE(kt::Eventually([&] { return ended() >= 12; }, 20s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended(), 12);
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < 20; ++i) {
    if (readable(i)) {
      EXPECT_TRUE(silent[i].Ended()) << i;
    } else {
      waiting.push_back(i);
    }
  }
  EXPECT_EQ(waiting.size(), 8u);
  // Those waiting for long go first: eight more, taken after the first have
  // surely been accepted, push out every one of the first.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 8; ++i) {
    silent.emplace_back(port, 3);
    ASSERT_TRUE(silent.back().connected());
  }
  for (std::size_t i : waiting) EXPECT_TRUE(silent[i].Ended()) << i;
  for (std::size_t i = 20; i < silent.size(); ++i) {
    pollfd p{silent[i].fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << i;
  }
  Client quick(port);
  ASSERT_TRUE(quick.Send("CONNECT origin.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"));
  EXPECT_EQ(quick.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
}

// A reply written back to a SOCKS5 UDP client counts the payload, not the
// framing around it.
TEST_F(ListenerHandshakeTest, SocksWriteBackCountsThePayload) {
  auto udp = socks_listener::NewUDP("127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(udp) << udp.error().text();
  const auto ua = (*udp)->Address();
  const auto uport = static_cast<std::uint16_t>(std::stoi(ua.substr(ua.rfind(':') + 1)));
  const auto port = Start(listener_auth::Nil());
  // The association: open while this control connection is.
  Client control(port);
  ASSERT_TRUE(control.Send(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
  ASSERT_EQ(control.ReadN(12).size(), 12u);
  ASSERT_TRUE(kt::Eventually(
      [] { return socks_listener::Associations(netip::Addr::MustParse("127.0.0.1")) > 0; }, 5s));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uport);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string dgram = std::string("\x00\x00\x00\x01\x0a\x00\x00\x35\x00\x35", 10) + "query";
  ASSERT_EQ(::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(dgram.size()));
  ASSERT_TRUE(kt::Eventually([&] { return !tunnel->Packets().empty(); }, 5s));
  auto packet = tunnel->Packets().front();
  const std::string reply = "the answer";
  auto from = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.53"), 53);
  EXPECT_EQ(tunnel->Seen().front().Type, constant::Type::Socks5);
  auto wrote = kt::RunOn(io_pool().next(), [&]() -> Task<net::IoResult> {
                           co_return co_await packet->WriteBack(
                               {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, from);
                         });
  EXPECT_FALSE(wrote.err);
  EXPECT_EQ(wrote.n, reply.size());
  char got[256];
  const auto n = ::recv(fd, got, sizeof got, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)),
            std::string("\x00\x00\x00\x01\x0a\x00\x00\x35\x00\x35", 10) + reply);
  packet->Drop();
  ::close(fd);
  (void)(*udp)->Close();
}

}  // namespace
}  // namespace drovane::http_listener
