/*
 * Starts shadowsocks listeners on loopback, talks to them with client ciphers from the same code
 * base, and checks what arrives at a fake engine. Configs come from server(), New turns them into
 * listeners, and the outcome is read either from the returned error or from FakeTunnel, whose
 * records are filled on pool threads and therefore guarded by a mutex. serveOnce is the round trip
 * shared by the password methods and the 2022 methods. It runs its exchanges in a fixed order and
 * waits for each, because its closing checks index the recorded packets by position.
 */
#include "listener/shadowsocks/shadowsocks.h"

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/net/testutil.h"
#include "common/netip/netip.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/internal/peers_testutil.h"
#include "transport/mux/service.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/datagram.h"
#include "transport/shadowsocks/core/ss2022.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace drovane::ss_listener {
namespace {

namespace kt = kalvento::testing;
namespace ss = transport::shadowsocks;
namespace socks5 = transport::socks5;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Keeps what reaches it; streams get "ok" and are closed, datagrams answered
// with "pong" from their destination.
class FakeTunnel final : public constant::Tunnel {
 public:
  // One Read is taken as the whole first chunk, so at most 64 bytes are recorded. The record is
  // made before "ok" is written, so a client that has read the answer can count on the entry being
  // there.
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    Bytes in(64);
    auto r = co_await conn->Read(in);
    in.resize(r.n);
    {
      // The lock lives in its own scope and ends before the next co_await: a coroutine may resume
      // on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(mu);
      tcp.push_back(*m);
      first.push_back(in);
    }
    const Bytes ok{'o', 'k'};
    (void)co_await conn->Write(ok);
    (void)conn->Close();
  }
  // Copies the payload, since Data() is only a view into the packet. Answering needs co_await and
  // this method is no coroutine, so a spawned task does it, and its copy of p keeps the packet
  // alive until Drop.
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      udp.push_back(*m);
      first.emplace_back(p->Data().begin(), p->Data().end());
    }
    auto from = std::make_shared<netip::UDPAddr>(m->DstIP, m->DstPort);
    spawn(io_pool().next(), [p, from]() -> Task<void> {
      const Bytes pong{'p', 'o', 'n', 'g'};
      (void)co_await p->WriteBack(pong, from);
      p->Drop();
    }, "fake answer");
  }
  // Ends the test process if called: these tests expect datagrams to arrive through
  // HandleUDPPacket alone.
  constant::NatTable& NatTable() override { std::abort(); }

  // Adds both kinds under one lock, for tests that expect that nothing at all arrived.
  std::size_t Seen() {
    std::lock_guard lk(mu);
    return tcp.size() + udp.size();
  }

  // Guards the three vectors below. Tests that read them directly take it as well.
  std::mutex mu;
  std::vector<constant::Metadata> tcp, udp;
  // Holds streams and datagrams together in order of arrival, so its index matches neither tcp nor
  // udp: after one stream and one datagram, the datagram is first[1] but udp[0].
  std::vector<Bytes> first;
};

// A config for one loopback address with UDP on. Port 0 lets the system pick, which suits tests
// that never connect. The password is plain text, so a test that wants a working 2022 method has
// to replace it with a base64 key.
ShadowsocksServer server(const std::string& cipher, std::uint16_t port) {
  ShadowsocksServer s;
  s.Enable = true;
  s.Listen = fmt::format("127.0.0.1:{}", port);
  s.Password = "secret-password";
  s.Cipher = cipher;
  s.Udp = true;
  return s;
}

// One set of passwords for serveOnce: server goes into the config, client has to get through,
// wrong has to be refused. Even wrong must be well formed for the method, because a client cipher
// is built from it.
struct Keys {
  std::string server, client, wrong;
};
// Returns void because the ASSERT macros leave a function with a bare return.
void serveOnce(const std::string& method, const Keys& keys);

// Builds the client's side of a method. The 2022 methods have their own constructor, whose last
// argument is where the stale clock test passes a time source, and "none" goes by the name "dummy"
// in PickCipher.
ss::CipherPtr clientCipher(const std::string& method, const std::string& password) {
  auto c = transport::ss2022::IsMethod(method) ? ss::New2022Cipher(method, password, nullptr)
                                               : ss::PickCipher(method == "none" ? "dummy" : method, {}, password);
  // The message is evaluated only when the check fails, so error() is not touched on success.
  EXPECT_TRUE(c) << method << ": " << c.error().text();
  // Null after a failure, so that the caller can stop with its own ASSERT instead of dereferencing
  // an error.
  return c ? *c : nullptr;
}

// The rows fix the details of the parser: escapes in the password are decoded (p%40ss%3Aw becomes
// p@ss:w), path, query and fragment are dropped, the cipher keeps its case, the scheme may be any
// word, and a missing password or user part gives empty strings.
TEST(ShadowsocksServerURL, ParsesTheLegacyKey) {
  struct Case {
    std::string text, listen, cipher, password;
  } cases[] = {
      {"ss://aes-128-gcm:pass@:8388", ":8388", "aes-128-gcm", "pass"},
      {"ss://AES-256-CFB:p%40ss%3Aw@127.0.0.1:1/path?q#f", "127.0.0.1:1", "AES-256-CFB", "p@ss:w"},
      {"anything://rc4-md5@[::1]:8388", "[::1]:8388", "rc4-md5", ""},
      {"ss://0.0.0.0:8388", "0.0.0.0:8388", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseSSURL(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->Listen, c.listen) << c.text;
    EXPECT_EQ(u->Cipher, c.cipher) << c.text;
    EXPECT_EQ(u->Password, c.password) << c.text;
  }
  EXPECT_FALSE(ParseSSURL("no scheme here"));
  // The error is logged: a password of a text without a scheme stays out.
  auto bad = ParseSSURL("aes-128-gcm:hunter2@127.0.0.1:8388");
  ASSERT_FALSE(bad);
  // The mask covers everything before the @, the cipher name included, while the address stays
  // readable in the log.
  EXPECT_EQ(bad.error().text(), R"(parse "<REDACTED>@127.0.0.1:8388": missing protocol scheme)");
}

// What New refuses, and what it serves with a warning.
TEST(ShadowsocksServerNew, RefusesWhatItCannotServe) {
  auto tunnel = std::make_shared<FakeTunnel>();
  // The outcome depends on the cipher as well as the layer: shadow-tls stops aes-128-gcm but only
  // draws a warning with rc4-md5, and "none" gets the KCP tunnel while the upper-case AES-128-GCM
  // is served without it.
  struct Case {
    std::string cipher;
    bool shadow_tls = false, kcp = false;
    std::string obfs_mode;
    std::string error;  // empty: served
    std::string warning;
    // How many addresses the listener should report: one listen address with UDP on gives a TCP
    // and a UDP entry.
    std::size_t addrs = 2;
  } cases[] = {
      {"foo", false, false, "", "cipher not supported", ""},
      {"", false, false, "", "cipher not supported", ""},
      {"2022-blake3-aes-128-gcm", false, false, "", "bad key: 2022-blake3-aes-128-gcm needs base64 of 16 bytes", ""},
      {"aegis-256", false, false, "", "cipher aegis-256 is not available in this build", ""},
      {"aes-128-gcm", true, false, "", "shadow-tls is not available in this build", ""},
      // The KCP tunnel takes the UDP socket, and no TCP listener opens.
      {"none", false, true, "", "", "", 1},
      {"aes-128-gcm", false, false, "websocket", "unsupported simple obfs mode: websocket", ""},
      {"rc4-md5", true, false, "", "", "served without its shadow-tls layer"},
      {"AES-128-GCM", false, true, "", "", "served without its kcp-tun layer"},
      {"none", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    // A capture for each row, so that the count below cannot include a warning from an earlier
    // one.
    kt::LogCapture logs;
    auto cfg = server(c.cipher, 0);
    cfg.ShadowTLS = c.shadow_tls;
    cfg.KcpTun = c.kcp;
    // An empty mode leaves obfs switched off; a mode with text switches it on.
    cfg.Obfs = {!c.obfs_mode.empty(), c.obfs_mode};
    auto l = New(tunnel, {}, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().text(), c.error);
      // A refused row has no listener to examine or close.
      continue;
    }
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ((*l)->AddrList().size(), c.addrs) << "TCP and UDP";
    if (!c.warning.empty()) {
      // Exactly one: a warning repeated for the TCP and the UDP side would fail here.
      EXPECT_EQ(logs.Count(c.warning, log::LogLevel::Warning), 1);
    }
    // The listener's own description of its config must not carry the password.
    EXPECT_EQ((*l)->Config().find("secret-password"), std::string::npos);
    EXPECT_TRUE((*l)->Close());
  }
  // Unencrypted on an address beyond loopback is allowed, with a warning.
  kt::LogCapture logs;
  auto open = server("none", 0);
  open.Listen = "0.0.0.0:0";
  // With UDP off only the TCP side opens.
  open.Udp = false;
  auto l = New(tunnel, {}, open);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(logs.Count("carries traffic unencrypted", log::LogLevel::Warning), 1);
  EXPECT_TRUE((*l)->Close());
}

// A busy later address fails New and leaves no earlier one open.
TEST(ShadowsocksServerNew, BusySecondPortLeavesTheFirstClosed) {
  const Executor ex = io_pool().next();
  // Stays open until the end of the test, so that New is sure to fail on this port.
  auto busy = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(busy);
  const auto busy_port = (*busy)->Addr()->AddrPort()->Port();
  // Chosen beforehand instead of passing 0, because the test has to bind the same number again
  // afterwards.
  const auto first = kt::FreePort(kt::Proto::TCP);
  auto cfg = server("aes-128-gcm", first);
  // Listen takes a comma-separated list. The free address comes first, so it is already open when
  // the busy one fails.
  cfg.Listen += fmt::format(",127.0.0.1:{}", busy_port);
  auto l = New(std::make_shared<FakeTunnel>(), {}, cfg);
  ASSERT_FALSE(l);
  // Binding again is the proof of release. TCP and UDP are both tried, since the config asks for
  // both on each address.
  auto again = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), first});
  EXPECT_TRUE(again) << "the first port was let go";
  auto udp_again = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), first});
  EXPECT_TRUE(udp_again);
  if (again) (void)(*again)->Close();
  if (udp_again) (void)(*udp_again)->Close();
  (void)(*busy)->Close();
}

// Our client's streams and datagrams through the server reach the engine
// with the destination, kind and name, for the service's ciphers (ChaCha8
// among them) and the fallback's; a wrong key reaches nothing.
TEST(ShadowsocksServerServe, StreamsAndDatagramsReachTheEngine) {
  // These methods take any text as a password, so one set does for the whole list.
  const Keys password{"secret-password", "secret-password", "other-password"};
  for (const char* method :
       {"aes-128-gcm", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "xchacha20-ietf-poly1305", "rc4-md5", "none"}) {
    SCOPED_TRACE(method);
    serveOnce(method, password);
  }
}

// The 2022 methods, each with its key size, and the AES ones with a second
// user behind the server's identity key: our client with the identity key
// and its user key gets through, another user key does not.
TEST(ShadowsocksServerServe, The2022MethodsServeOurClient) {
  // Base64 of 24 characters with two padding signs is 16 bytes, 44 characters with one is 32,
  // which are the two key sizes the methods below need.
  const std::string k16a = "AAECAwQFBgcICQoLDA0ODw==", k16b = "EBESExQVFhcYGRobHB0eHw==",
                    k16c = "ICEiIyQlJicoKSorLC0uLw==";
  const std::string k32a = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                    k32b = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  // A colon separates the identity key from the user key behind it. The second row's wrong key
  // keeps the identity key and changes only the user key, the third row swaps the two, and the
  // first CCM row leaves the identity key out.
  struct Case {
    const char* method;
    Keys keys;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", {k16a, k16a, k16b}},
      {"2022-blake3-aes-128-gcm", {k16a + ":" + k16b, k16a + ":" + k16b, k16a + ":" + k16c}},
      {"2022-blake3-aes-256-gcm", {k32a + ":" + k32b, k32a + ":" + k32b, k32b + ":" + k32a}},
      {"2022-blake3-chacha20-poly1305", {k32a, k32a, k32b}},
      {"2022-blake3-chacha8-poly1305", {k32a, k32a, k32b}},
      {"2022-blake3-aes-128-ccm", {k16a + ":" + k16b, k16a + ":" + k16b, k16b}},
      {"2022-blake3-aes-256-ccm", {k32a, k32a, k32b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.keys.server);
    serveOnce(c.method, c.keys);
  }
}

// Multiplexed sessions through the server: each protocol, padded or not,
// carries many streams at once and datagrams, which reach the engine as
// connections of their own. A server that requires padding refuses a
// client without it, and an empty VMess-style multiplex stream ends.
TEST(ShadowsocksServerServe, MultiplexedSessionsReachTheEngine) {
  namespace mux = transport::mux;
  const Executor ex = io_pool().next();
  auto cipher = clientCipher("aes-128-gcm", "secret-password");
  // padding is what the client does, server_padding what the server insists on. The last row shows
  // that a server which does not require padding still accepts it.
  struct Case {
    mux::Protocol protocol;
    bool padding, server_padding;
  } cases[] = {{mux::Protocol::kSmux, false, false}, {mux::Protocol::kSmux, true, true},
               {mux::Protocol::kYamux, false, false}, {mux::Protocol::kYamux, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("protocol {} padding {}", static_cast<int>(c.protocol), c.padding));
    auto tunnel = std::make_shared<FakeTunnel>();
    const auto port = transport::testing::FreePortBoth();
    auto cfg = server("aes-128-gcm", port);
    cfg.Mux.Padding = c.server_padding;
    auto l = New(tunnel, {}, cfg);
    ASSERT_TRUE(l) << l.error().text();
    // The mux client calls this whenever it needs another carrier connection. The marker is sent
    // where a destination would stand, and makes the server read what follows as a multiplex
    // session instead of a stream to that host.
    auto dial = [ex, port, cipher]() -> Task<Result<net::ConnPtr>> {
      const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
      auto raw = co_await net::DialTcp(ex, to);
      if (!raw) co_return Fail(raw.error());
      auto sc = cipher->StreamConn(*raw);
      const auto marker = socks5::ParseAddr("sp.mux.sing-box.arpa:444");
      if (auto st = co_await transport::WriteAll(*sc, marker.Bytes()); !st) co_return Fail(st.error());
      co_return sc;
    };
    mux::ClientOptions o;
    o.protocol = c.protocol;
    o.padding = c.padding;
    // The hundred streams share at most two carriers, so many of them must be interleaved on one
    // connection.
    o.max_connections = 2;
    auto client = *mux::Client::New(dial, o);
    constexpr int kStreams = 100;
    std::vector<kt::TaskFuture<bool>> fs;
    for (int i = 0; i < kStreams; ++i) {
      // Each stream asks for a host of its own, h0.example to h99.example, and succeeds only if
      // the fake's "ok" comes back on it.
      fs.push_back(kt::Go(ex, [client, i]() -> Task<bool> {
        const auto dst = socks5::ParseAddr(fmt::format("h{}.example:80", i));
        auto s = co_await client->DialContext(dst);
        if (!s) co_return false;
        const Bytes get{'G', 'E', 'T'};
        if (!(co_await transport::WriteAll(**s, get))) co_return false;
        Bytes ok(2);
        const Bytes want{'o', 'k'};
        // ReadFull, because the two bytes of the answer may arrive in separate reads.
        const bool read = static_cast<bool>(co_await transport::ReadFull(**s, ok));
        co_return read && ok == want;
      }));
    }
    // Every stream is waited for before the records are counted further down.
    for (auto& f : fs) EXPECT_TRUE(kt::Await(f));
    auto pong = kt::RunOn(ex, [client]() -> Task<bool> {
      const auto dst = socks5::ParseAddr("192.0.2.53:53");
      auto pc = co_await client->ListenPacket(dst);
      if (!pc) co_return false;
      const Bytes ping{'p', 'i', 'n', 'g'};
      // No address is given: the destination was fixed when the packet connection was opened.
      if ((co_await (*pc)->WriteTo(ping, nullptr)).err) co_return false;
      Bytes in(16);
      auto r = co_await (*pc)->ReadFrom(in);
      const Bytes want{'p', 'o', 'n', 'g'};
      co_return !r.err && Bytes(in.begin(), in.begin() + r.n) == want;
    });
    EXPECT_TRUE(pong);
    {
      std::lock_guard lk(tunnel->mu);
      // One entry for each stream and none for the carriers, which the server keeps to itself.
      EXPECT_EQ(tunnel->tcp.size(), static_cast<std::size_t>(kStreams));
      EXPECT_EQ(tunnel->udp.size(), 1u);
    }
    client->Reset();
    EXPECT_TRUE((*l)->Close());
  }

  // Padding required, a client without it: refused before any stream.
  auto tunnel = std::make_shared<FakeTunnel>();
  const auto port = transport::testing::FreePortBoth();
  auto cfg = server("aes-128-gcm", port);
  cfg.Mux.Padding = true;
  auto l = New(tunnel, {}, cfg);
  ASSERT_TRUE(l);
  kt::RunOn(ex, [&]() -> Task<void> {
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    auto raw = co_await net::DialTcp(ex, to);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    auto sc = cipher->StreamConn(*raw);
    const auto marker = socks5::ParseAddr("sp.mux.sing-box.arpa:444");
    // Marker and preamble go out in a single write. The false in the preamble declares a session
    // without padding, which this server must refuse.
    Bytes hello(marker.Bytes().begin(), marker.Bytes().end());
    const auto pre = transport::mux::EncodePreamble({transport::mux::Protocol::kSmux, false});
    hello.insert(hello.end(), pre.begin(), pre.end());
    EXPECT_FALSE((co_await sc->Write(hello)).err);
    (void)sc->SetReadDeadline(net::Clock::now() + 10s);
    Bytes in(64);
    auto r = co_await sc->Read(in);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    (void)sc->Close();
  });
  // Neither the carrier nor any stream on it was passed on.
  EXPECT_EQ(tunnel->Seen(), 0u);
  EXPECT_TRUE((*l)->Close());

  // Brutal without a send rate: the server is not built, the key named.
  auto bad = server("aes-128-gcm", transport::testing::FreePortBoth());
  // Only the receiving rate is set, so the error has to name the other one.
  bad.Mux.Brutal = true;
  bad.Mux.Down = "100 Mbps";
  auto refused = New(tunnel, {}, bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("up"), std::string::npos);
}

// An empty VMess-style multiplex stream ends at the server: the engine
// never sees it.
TEST(ShadowsocksServerServe, EmptyVmessMultiplexStreamEnds) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const auto port = transport::testing::FreePortBoth();
  auto l = New(tunnel, {}, server("aes-128-gcm", port));
  ASSERT_TRUE(l) << l.error().text();
  auto cipher = clientCipher("aes-128-gcm", "secret-password");
  const Executor ex = io_pool().next();
  kt::RunOn(ex, [&]() -> Task<void> {
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    auto raw = co_await net::DialTcp(ex, to);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    auto c = cipher->StreamConn(*raw);
    // The marker address is all that goes out; no multiplex frame follows it.
    EXPECT_FALSE((co_await c->Write(socks5::ParseAddr("v1.mux.cool:0").Bytes())).err);
    (void)c->SetReadDeadline(net::Clock::now() + 10s);
    Bytes in(64);
    auto r = co_await c->Read(in);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    (void)c->Close();
  });
  EXPECT_EQ(tunnel->Seen(), 0u);
  EXPECT_TRUE((*l)->Close());
}

// A stream replayed byte for byte and a client clock a minute off are
// ended by the server before the engine sees them, and nothing is written.
TEST(ShadowsocksServerServe, ReplaysAndStaleClocksReachNothing) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const auto port = transport::testing::FreePortBoth();
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  auto cfg = server("2022-blake3-aes-128-gcm", port);
  // Replaces the plain password from server(), which is no valid key for a 2022 method.
  cfg.Password = key;
  auto l = New(tunnel, {}, cfg);
  ASSERT_TRUE(l) << l.error().text();
  const Executor ex = io_pool().next();
  boost::asio::ip::tcp::endpoint to{boost::asio::ip::make_address("127.0.0.1"), port};
  const auto header = socks5::ParseAddr("example.com:443");
  Bytes req(header.Bytes().begin(), header.Bytes().end());
  req.insert(req.end(), {'h', 'i'});

  // The bytes a client of the cipher sends for req.
  auto record = [&](const ss::CipherPtr& cipher) {
    auto recorder = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{});
    auto c = cipher->StreamConn(recorder);
    kt::RunOn(ex, [&]() -> Task<void> { EXPECT_FALSE((co_await c->Write(req)).err); });
    return recorder->Written();
  };
  // One request recorded, then sent twice as it is.
  const Bytes wire = record(*ss::New2022Cipher("2022-blake3-aes-128-gcm", key, nullptr));
  // What a raw stream gets back after sending bytes: all of it until the end.
  auto exchange = [&](const Bytes& out) {
    return kt::RunOn(ex, [&]() -> Task<std::pair<std::size_t, bool>> {
      auto raw = co_await net::DialTcp(ex, to);
      EXPECT_TRUE(raw);
      if (!raw) co_return std::pair<std::size_t, bool>{0, false};
      EXPECT_FALSE((co_await (*raw)->Write(out)).err);
      (void)(*raw)->SetReadDeadline(net::Clock::now() + 20s);
      Bytes in(512);
      std::size_t n = 0;
      net::IoResult r;
      do {
        r = co_await (*raw)->Read(in);
        // Added before the error is tested, so bytes that arrive together with the end are counted
        // too.
        n += r.n;
      } while (!r.err);
      (void)(*raw)->Close();
      co_return std::pair<std::size_t, bool>{n, r.err.is(kEOF)};
    });
  };
  auto first = exchange(wire);
  // The answer is encrypted and read raw, so only its presence can be checked, not its text.
  EXPECT_GT(first.first, 0u) << "the first time is served";
  auto again = exchange(wire);
  EXPECT_EQ(again.first, 0u);
  EXPECT_TRUE(again.second) << "ended with a FIN, not a reset";

  // A client clock 60 seconds ahead, twice the 30 seconds the 2022 protocol tolerates. The
  // recording has a salt of its own, so the time alone is the reason for refusal and not a replay.
  auto late = ss::New2022Cipher("2022-blake3-aes-128-gcm", key, [] { return std::chrono::system_clock::now() + 60s; });
  ASSERT_TRUE(late);
  auto stale = exchange(record(*late));
  EXPECT_EQ(stale.first, 0u);
  EXPECT_TRUE(stale.second);
  {
    std::lock_guard lk(tunnel->mu);
    // Three exchanges so far, but only the first one became a connection.
    EXPECT_EQ(tunnel->tcp.size(), 1u);
  }
  EXPECT_TRUE((*l)->Close());

  // The AEAD ciphers keep the salts they saw too.
  const auto aead_port = transport::testing::FreePortBoth();
  // Uses the same tunnel as before, so its records add to the earlier one.
  auto aead = New(tunnel, {}, server("aes-128-gcm", aead_port));
  ASSERT_TRUE(aead) << aead.error().text();
  // exchange holds the endpoint by reference, so changing the port here points it at the new
  // server.
  to.port(aead_port);
  const Bytes aead_wire = record(*ss::PickCipher("aes-128-gcm", {}, "secret-password"));
  EXPECT_GT(exchange(aead_wire).first, 0u);
  auto aead_again = exchange(aead_wire);
  EXPECT_EQ(aead_again.first, 0u);
  EXPECT_TRUE(aead_again.second);
  {
    std::lock_guard lk(tunnel->mu);
    // One from the 2022 server and one from this one; both replays are missing.
    EXPECT_EQ(tunnel->tcp.size(), 2u);
  }
  EXPECT_TRUE((*aead)->Close());
}

// Takes one server through a stream with the right key, a stream with the wrong one, a datagram,
// and UDP over a stream in two versions. Each step waits for its answer or its end before the next
// begins, which makes the order of the records predictable.
void serveOnce(const std::string& method, const Keys& keys) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const auto port = transport::testing::FreePortBoth();
  auto cfg = server(method, port);
  cfg.Password = keys.server;
  // The name is looked up again in the metadata at the end, to show that additions reach the
  // engine.
  auto l = New(tunnel, {inbound::WithInName("ss-in")}, cfg);
  ASSERT_TRUE(l) << l.error().text();
  // Without encryption there is no key to get wrong, so the second stream is left out.
  const bool plain = method == "none";
  auto good = clientCipher(method, keys.client);
  auto bad = clientCipher(method, keys.wrong);
  ASSERT_TRUE(good && bad);
  const Executor ex = io_pool().next();
  const boost::asio::ip::tcp::endpoint to{boost::asio::ip::make_address("127.0.0.1"), port};
  kt::RunOn(ex, [&]() -> Task<void> {
    // The right key: the request, then data, and the answer comes back.
    auto raw = co_await net::DialTcp(ex, to);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    auto c = good->StreamConn(*raw);
    const auto header = socks5::ParseAddr("example.com:443");
    Bytes req(header.Bytes().begin(), header.Bytes().end());
    // The payload shares a write with the address header. The server must take the header off and
    // pass on only "hi".
    req.insert(req.end(), {'h', 'i'});
    EXPECT_FALSE((co_await c->Write(req)).err);
    (void)c->SetReadDeadline(net::Clock::now() + 10s);
    Bytes in(512);
    auto r = co_await c->Read(in);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n)), (Bytes{'o', 'k'}));
    (void)c->Close();

    // A wrong key: closed, nothing reaches the engine (a stream cipher
    // cannot tell, it reads a garbled address).
    if (plain || method == "rc4-md5") co_return;
    auto raw2 = co_await net::DialTcp(ex, to);
    EXPECT_TRUE(raw2);
    if (!raw2) co_return;
    auto w = bad->StreamConn(*raw2);
    // The write succeeds even with a wrong key; the refusal shows only on the read that follows.
    EXPECT_FALSE((co_await w->Write(req)).err);
    (void)w->SetReadDeadline(net::Clock::now() + 20s);
    auto refused = co_await w->Read(in);
    EXPECT_TRUE(refused.err);
    EXPECT_EQ(refused.n, 0u);
    (void)w->Close();

  });
  kt::RunOn(ex, [&]() -> Task<void> {
    Bytes in(512);
    // A datagram: the engine sees its destination, the answer its source.
    auto sock = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(sock);
    if (!sock) co_return;
    auto server_at = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), port);
    // Wraps the encrypted socket so that WriteTo takes the final destination, while the packets
    // themselves travel to server_at.
    auto pc = ss::NewClientPacketConn(good->PacketConn(*sock, server_at), server_at);
    // Port 53: the 2022 client pads these, the server takes the padding off.
    const auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.9"), 53);
    const Bytes ping{'p', 'i', 'n', 'g'};
    EXPECT_FALSE((co_await pc->WriteTo(ping, dst)).err);
    (void)pc->SetReadDeadline(net::Clock::now() + 10s);
    auto got = co_await pc->ReadFrom(in);
    EXPECT_FALSE(got.err) << got.err.text();
    // The source named inside the answer, not the server's own loopback address.
    EXPECT_EQ(got.addr ? got.addr->String() : "", "192.0.2.9:53");
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got.n)), (Bytes{'p', 'o', 'n', 'g'}));
    (void)pc->Close();
  });
  // UDP over the stream, both versions: the same datagram and answer.
  for (int version : {transport::uot::kLegacyVersion, transport::uot::kVersion}) {
    kt::RunOn(ex, [&]() -> Task<void> {
      auto raw = co_await net::DialTcp(ex, to);
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      auto c = good->StreamConn(*raw);
      // The version picks the host name of the marker, and that name makes the server treat the
      // stream as a carrier for datagrams.
      const auto marker = socks5::ParseAddr(fmt::format("{}:0", transport::uot::MagicAddress(version)));
      EXPECT_FALSE((co_await c->Write(marker.Bytes())).err);
      // A port other than the plain datagram's 53, so the answers cannot be mistaken for each
      // other.
      const auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("192.0.2.9"), 5353);
      auto pc = transport::uot::NewPacketConn(c, version, dst->AddrPort().value());
      const Bytes ping{'u', 'o', 't'};
      EXPECT_FALSE((co_await pc->WriteTo(ping, dst)).err);
      (void)pc->SetReadDeadline(net::Clock::now() + 10s);
      Bytes in(512);
      auto got = co_await pc->ReadFrom(in);
      EXPECT_FALSE(got.err) << got.err.text();
      EXPECT_EQ(got.addr ? got.addr->String() : "", "192.0.2.9:5353");
      EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got.n)), (Bytes{'p', 'o', 'n', 'g'}));
      (void)pc->Close();
    });
  }
  {
    std::lock_guard lk(tunnel->mu);
    // The refused stream and the two UDP carriers add nothing here.
    ASSERT_EQ(tunnel->tcp.size(), 1u);
    EXPECT_EQ(tunnel->tcp[0].Host, "example.com");
    EXPECT_EQ(tunnel->tcp[0].DstPort, 443);
    EXPECT_EQ(tunnel->tcp[0].Type, constant::Type::ShadowSocks);
    EXPECT_EQ(tunnel->tcp[0].InName, "ss-in");
    // One plain datagram and one for each UDP-over-stream version.
    ASSERT_EQ(tunnel->udp.size(), 3u);
    // The stream's datagrams are a session of their own, not the client's address.
    EXPECT_EQ(tunnel->udp[1].SrcIP.String(), "127.0.0.1");
    EXPECT_EQ(tunnel->udp[0].DstIP.String(), "192.0.2.9");
    EXPECT_EQ(tunnel->udp[0].NetWork, constant::NetWork::UDP);
    // Index 0 is the stream, 1 the plain datagram and 2 the first datagram sent over a stream,
    // following the order of the steps above.
    EXPECT_EQ(tunnel->first[0], (Bytes{'h', 'i'}));
    EXPECT_EQ(tunnel->first[1], (Bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(tunnel->first[2], (Bytes{'u', 'o', 't'}));
  }
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace drovane::ss_listener
