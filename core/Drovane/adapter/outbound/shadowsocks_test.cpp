/*
 * Checks how the ss outbound is built from its options and what it puts on the wire, with the
 * server side played inside the test process. Option() gives a valid base, each test changes some
 * fields, and NewShadowSocks yields either an adapter or an error whose text is compared. Most
 * network tests listen on a free loopback port, copy it into the option, and run the client with
 * RunOn; the stream servers run beside it through Go and hand back what they saw through Await.
 * Servers that read until an error finish only once the client has closed its stream.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "adapter/outbound/shadowsocks.h"
#include "common/async/io_pool.h"
#include "common/utils/base64.h"
#include "component/ech/ech.h"
#include "platform/tls/ech_testserver.h"
#include "common/net/relay/testutil.h"
#include "common/net/socket.h"
#include "constant/metadata.h"
#include "testing/log_capture.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"

namespace drovane::outbound {
namespace {

namespace pt = platform::tls;

// The tables below spell out port 8388 in their error texts, and the encrypted servers derive
// their key from the same "password", so a change here must be made there too.
ShadowSocksOption Option(std::string server, std::string cipher) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = std::move(server);
  o.Port = 8388;
  o.Cipher = std::move(cipher);
  o.Password = "password";
  return o;
}

// Construction does no dialing, so these cases need no server. Error texts are compared whole, not
// by prefix.
TEST(ShadowSocksTest, Construction) {
  struct Case {
    const char* server;
    const char* cipher;
    const char* plugin;
    // 0 stands for an unset version and reads back as 1; 1 and 2 are kept, while 3 and -1 are
    // refused.
    int uot_version;
    const char* error;  // empty: built
  } cases[] = {
      {"127.0.0.1", "aes-128-gcm", "", 0, ""},
      {"127.0.0.1", "none", "", 0, ""},
      {"127.0.0.1", "rc4-md5", "", 2, ""},
      {"127.0.0.1", "AES-128-GCM", "", 0, "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"127.0.0.1", "aes-128-gcm ", "", 0, "ss 127.0.0.1:8388 cipher: aes-128-gcm  initialize error: unknown method: aes-128-gcm "},
      {"127.0.0.1", "aes-128-gcm", "", 3, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"127.0.0.1", "aes-128-gcm", "", -1, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: -1"},
      // Not a plugin: no plugin stage, no error.
      {"127.0.0.1", "aes-128-gcm", "simple-obfs", 0, ""},
      // obfs without plugin-opts has no mode.
      {"127.0.0.1", "aes-128-gcm", "obfs", 0, "ss 127.0.0.1:8388 obfs mode error: "},
      {"127.0.0.1", "aes-128-gcm", "gost-plugin", 0, "ss 127.0.0.1:8388 plugin gost-plugin: plugins are not available in this build"},
      // kcptun without plugin-opts: the tunnel's defaults.
      {"127.0.0.1", "aes-128-gcm", "kcptun", 0, ""},
      {"::1", "chacha20-ietf-poly1305", "", 0, ""},
      {"127.0.0.1", "xchacha8-ietf-poly1305", "", 0, ""},
      // A name of the method list this build has no cipher for.
      {"127.0.0.1", "rabbit128-poly1305", "", 0,
       "ss 127.0.0.1:8388 cipher: rabbit128-poly1305 initialize error: cipher rabbit128-poly1305 is not available in this "
       "build"},
  };
  for (const auto& c : cases) {
    auto o = Option(c.server, c.cipher);
    o.Plugin = c.plugin;
    o.UDPOverTCPVersion = c.uot_version;
    auto ss = NewShadowSocks(o);
    // An empty error text marks a case that must build.
    if (*c.error == '\0') {
      ASSERT_TRUE(ss) << c.cipher << ": " << ss.error().text();
      EXPECT_EQ((*ss)->Type(), constant::AdapterType::Shadowsocks);
      EXPECT_EQ((*ss)->UDPOverTCPVersion(), c.uot_version == 0 ? 1 : c.uot_version);
    } else {
      ASSERT_FALSE(ss) << c.cipher;
      // The cipher name is quoted unchanged, so "aes-128-gcm " with its trailing space gives two
      // spaces before "initialize".
      EXPECT_EQ(ss.error().text(), c.error);
    }
  }
  // A 2022 method takes a base64 key of its size, not a password.
  auto blake = NewShadowSocks(Option("127.0.0.1", "2022-blake3-aes-128-gcm"));
  ASSERT_FALSE(blake);
  EXPECT_EQ(blake.error().text(), "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: bad key: "
                                  "2022-blake3-aes-128-gcm needs base64 of 16 bytes");
  auto opt = Option("127.0.0.1", "2022-blake3-aes-128-gcm");
  // 24 base64 characters with two of padding carry 6 * 3 - 2 = 16 bytes, the size the message
  // above asks for.
  opt.Password = "AAECAwQFBgcICQoLDA0ODw==";
  EXPECT_TRUE(NewShadowSocks(opt));
  // An IPv6 server is put in brackets so that the colon before the port stands apart from those of
  // the address.
  EXPECT_EQ((*NewShadowSocks(Option("::1", "aes-128-gcm")))->Addr(), "[::1]:8388");
}

// Two kinds of failure are told apart: options that cannot be read give "initialize ... error",
// and a mode outside the plugin's list gives "obfs mode error". For v2ray-plugin, no options at
// all ends in the mode error with an empty mode, while options that lack only the mode end in the
// initialize error.
TEST(ShadowSocksTest, PluginOptions) {
  using structure::Value;
  struct Case {
    const char* plugin;
    std::map<std::string, Value> opts;
    const char* error;  // empty: built
  } cases[] = {
      {"obfs", {{"mode", Value::String("tls")}}, ""},
      {"obfs", {{"mode", Value::String("http")}, {"host", Value::String("a.test")}}, ""},
      {"obfs", {{"mode", Value::String("HTTP")}}, "ss 127.0.0.1:8388 obfs mode error: HTTP"},
      {"obfs", {{"host", Value::String("a.test")}}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"obfs", {{"mode", Value::FromList({})}}, "ss 127.0.0.1:8388 initialize obfs error: "},
      {"v2ray-plugin", {{"mode", Value::String("websocket")}}, ""},
      {"v2ray-plugin", {{"mode", Value::String("ws")}}, "ss 127.0.0.1:8388 obfs mode error: ws"},
      {"v2ray-plugin", {}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"v2ray-plugin", {{"host", Value::String("a.test")}},
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      {"v2ray-plugin",
       {{"mode", Value::String("websocket")}, {"tls", Value::String("yes")}},
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      {"v2ray-plugin",
       {{"mode", Value::String("websocket")},
        {"mux", Value::Bool(false)},
        {"headers", Value::TextMap({{"Host", Value::String("cdn.test")}})}},
       ""},
      {"kcptun", {{"crypt", Value::String("salsa20")}, {"conn", Value::String("4")}, {"nocomp", Value::Bool(true)}}, ""},
      {"kcptun", {{"conn", Value::FromList({})}}, "ss 127.0.0.1:8388 initialize kcptun-plugin error: "},
  };
  for (const auto& c : cases) {
    auto o = Option("127.0.0.1", "aes-128-gcm");
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    auto ss = NewShadowSocks(o);
    if (*c.error == '\0') {
      EXPECT_TRUE(ss) << ss.error().text();
    } else {
      ASSERT_FALSE(ss);
      // Only the start is compared, because the initialize errors go on with a cause that the
      // table does not spell out.
      EXPECT_TRUE(ss.error().text().starts_with(c.error)) << ss.error().text();
    }
  }
  // kcptun carries UDP over the tunnel's streams: udp-over-tcp turns on,
  // and the options (weakly typed) reach the tunnel's settings.
  auto o = Option("127.0.0.1", "aes-128-gcm");
  // "conn" is given as the text "4" and must arrive as the integer 4, which shows the weak typing
  // at work.
  o.Plugin = "kcptun";
  o.PluginOpts = {{"crypt", Value::String("salsa20")}, {"conn", Value::String("4")}, {"nocomp", Value::Bool(true)}};
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  // The option never sets UDPOverTCP, so a true value here can come only from the plugin.
  EXPECT_TRUE((*ss)->SupportUOT());
  // Fatal, because the client is dereferenced next.
  ASSERT_TRUE((*ss)->KcptunClient());
  const auto& k = (*ss)->KcptunClient()->config();
  EXPECT_EQ(k.Crypt, "salsa20");
  EXPECT_EQ(k.Conn, 4);
  EXPECT_TRUE(k.NoComp);
  // Neither the mode nor the key was given, so this line and the next check the tunnel's defaults.
  EXPECT_EQ(k.Mode, "fast");
  EXPECT_EQ(k.Key, "bravo lantern9");
}

// v2ray-plugin's ech-opts (with tls on) reach the TLS step under the
// WebSocket: the scripted ECH server opens our inner hello, which carries
// the real name while the outer one carries the public name. With tls off
// they are not read at all.
TEST(ShadowSocksTest, V2rayPluginEchOptsReachTheHandshake) {
  using structure::Value;
  // Declared before the server, which keeps a pointer to it: locals are destroyed in reverse
  // order, so the identity outlives its user.
  pt::testing::EchServerIdentity identity;
  pt::testing::EchTestServer server;
  server.identity = &identity;
  server.keys = {pt::testing::MakeEchKey(7, "public.example")};
  // The client's list is made from the very config whose key the server holds; with another one
  // the server could not open the inner hello.
  const std::string list = ech::MarshalECHConfigList({std::string(server.keys[0].config.begin(), server.keys[0].config.end())});
  const std::string b64 = utils::Base64Encode(list);
  const auto ech = Value::TextMap({{"enable", Value::Bool(true)}, {"config", Value::String(b64)}});
  {
    // Parsed only with tls on: a broken config fails then, and only then.
    const auto broken = Value::TextMap({{"enable", Value::Bool(true)}, {"config", Value::String("!!")}});
    for (bool tls : {false, true}) {
      auto o = Option("127.0.0.1", "aes-128-gcm");
      o.Plugin = "v2ray-plugin";
      o.PluginOpts = {{"mode", Value::String("websocket")}, {"tls", Value::Bool(tls)}, {"ech-opts", broken}};
      auto ss = NewShadowSocks(o);
      // The same broken config must build with tls off and fail with tls on.
      EXPECT_EQ(bool(ss), !tls);
      if (!ss) {
        EXPECT_TRUE(ss.error().text().starts_with("ss 127.0.0.1:8388 initialize v2ray-plugin error: "))
            << ss.error().text();
      }
    }
  }
  pt::testing::LoopbackEchServer peer({&server});
  auto o = Option("127.0.0.1", "aes-128-gcm");
  o.Port = peer.port();
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = {{"mode", Value::String("websocket")},
                  {"host", Value::String("secret.example")},
                  {"tls", Value::Bool(true)},
                  {"skip-cert-verify", Value::Bool(true)},
                  {"ech-opts", ech}};
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().text();
  // The scripted server ends after the handshake, so the upgrade fails.
  (void)kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<bool> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstPort = 80;
    // The outcome of the dial is not checked, since the names are sent in the handshake, before
    // the upgrade that fails.
    auto conn = co_await (*ss)->DialContext(Context::Background(), m);
    if (conn) (void)(*conn)->Close();
    co_return bool(conn);
  });
  // (The server reads nothing past the handshake: the upgrade request that
  // follows our Finished may be what it stops at.)
  EXPECT_TRUE(server.accepted) << server.error;
  // Without ECH the single hello would show secret.example in the open, so the public name here
  // proves that ech-opts took effect.
  EXPECT_EQ(server.outer_sni, "public.example");
  EXPECT_EQ(server.inner_sni, "secret.example");
}

// A stream cipher is allowed, with a warning: it cannot detect tampering.
TEST(ShadowSocksTest, StreamCiphersWarnOnce) {
  // The capture has to exist before the adapters are built, because the warning is logged during
  // construction.
  kalvento::testing::LogCapture logs;
  ASSERT_TRUE(NewShadowSocks(Option("127.0.0.1", "aes-256-gcm")));
  EXPECT_EQ(logs.Count("no integrity protection", drovane::log::LogLevel::Warning), 0);
  ASSERT_TRUE(NewShadowSocks(Option("127.0.0.1", "chacha20-ietf")));
  // The count runs over the whole capture. It was 0 after the AEAD cipher, so 1 means that the
  // stream cipher warned exactly once.
  EXPECT_EQ(logs.Count("no integrity protection", drovane::log::LogLevel::Warning), 1);
}

// Datagrams to a server written here: the destination rides in front of
// the payload; replies give their source, and one naming a domain or too
// short for its address is refused.
TEST(ShadowSocksTest, DatagramsCarryTheirAddress) {
  using Bytes = std::vector<std::uint8_t>;
  const Executor ex = io_pool().next();
  auto sock = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(sock);
  // Same method and password as in Option(), so both ends derive the same key.
  auto cipher = transport::shadowsocks::PickCipher("chacha20-ietf-poly1305", {}, "password");
  ASSERT_TRUE(cipher);
  // Reads through this wrapper give decrypted datagrams with the address header still in front,
  // and writes expect the caller to have put one there.
  auto server = (*cipher)->PacketConn(*sock);
  auto o = Option("127.0.0.1", "chacha20-ietf-poly1305");
  o.Port = (*sock)->LocalAddr()->AddrPort()->Port();
  o.UDP = true;
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = netip::Addr::MustParse("10.0.0.1");
    m->DstPort = 53;
    auto pc = co_await (*ss)->ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc) << pc.error().text();
    // ASSERT macros cannot be used in a coroutine, as they leave by a plain return.
    if (!pc) co_return;
    const Bytes ping{'p', 'i', 'n', 'g'};
    auto w = co_await (*pc)->WriteTo(ping, std::make_shared<netip::UDPAddr>(m->DstIP, 53));
    // The count covers the four payload bytes, without the seven bytes of address put in front of
    // them.
    EXPECT_EQ(w.n, ping.size());
    Bytes in(256);
    auto got = co_await server->ReadFrom(in);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got.n)),
              (Bytes{1, 10, 0, 0, 1, 0, 53, 'p', 'i', 'n', 'g'}));
    // Type 3 is a domain name: length 3, "x.y", port 53, then one payload byte. It is well formed,
    // but a reply's source has to be an IP address.
    const Bytes named{3, 3, 'x', '.', 'y', 0, 53, 'n'};
    // Type 4 is IPv6 and needs 1 + 16 + 2 = 19 bytes before the payload, while only five are sent.
    const Bytes short_ipv6{4, 0x20, 0x01, 0, 53};
    const Bytes answer{1, 10, 0, 0, 1, 0, 53, 'o', 'k'};
    // The client's address is known only from the datagram it sent, so the server has to read the
    // ping before it can reply.
    for (const Bytes* b : {&named, &short_ipv6, &answer}) EXPECT_FALSE((co_await server->WriteTo(*b, got.addr)).err);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    // Each refused datagram uses up one read and leaves the connection usable: two errors come
    // first, then the good reply.
    EXPECT_EQ((co_await (*pc)->ReadFrom(in)).err.text(), "parse udp addr error");
    EXPECT_EQ((co_await (*pc)->ReadFrom(in)).err.text(), "parse udp addr error");
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.addr ? r.addr->String() : "", "10.0.0.1:53");
    EXPECT_EQ(std::string(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n)), "ok");
    (void)(*pc)->Close();
  });
  (void)server->Close();
}

// With "none" the request header is plain on the wire: the host name, the
// address, or "<nil>" for a destination with neither.
TEST(ShadowSocksTest, RequestHeaders) {
  using Bytes = std::vector<std::uint8_t>;
  // The host name wins over the address when it is set. An empty want means that the dial must
  // fail and that no byte may reach the server.
  struct Case {
    std::string host;
    const char* ip;
    // Address type, address, then the port in two bytes, high byte first. A name has its length in
    // front, as 6 for "a.test". That length is a single byte, so 255 is the longest name and the
    // one of 256 is refused.
    Bytes want;
  } cases[] = {
      {"a.test", "", {3, 6, 'a', '.', 't', 'e', 's', 't', 0, 80}},
      {"", "10.1.2.3", {1, 10, 1, 2, 3, 0, 80}},
      {"", "", {3, 5, '<', 'n', 'i', 'l', '>', 0, 80}},
      {std::string(256, 'x'), "", {}},
  };
  for (const auto& c : cases) {
    const Executor ex = io_pool().next();
    auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    auto o = Option("127.0.0.1", "none");
    o.Port = (*l)->Addr()->AddrPort()->Port();
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss);
    // Runs beside the client on the same executor. It reads until the stream ends, which happens
    // when the client closes it.
    auto server = kalvento::testing::Go(ex, [&]() -> Task<Bytes> {
      auto raw = co_await (*l)->Accept();
      if (!raw) co_return Bytes{};
      Bytes all, room(512);
      for (;;) {
        auto r = co_await (*raw)->Read(room);
        // The bytes are kept before the error is looked at, so data that arrives together with the
        // end of the stream is not lost.
        all.insert(all.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      co_return all;
    });
    auto err = kalvento::testing::RunOn(ex, [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = c.host;
      // An empty text leaves DstIP unset, which together with an empty host gives the "<nil>"
      // case.
      if (*c.ip) m->DstIP = netip::Addr::MustParse(c.ip);
      m->DstPort = 80;
      auto conn = co_await (*ss)->DialContext(Context::Background(), m);
      if (!conn) co_return conn.error().text();
      (void)(*conn)->Close();
      co_return std::string();
    });
    if (c.want.empty()) {
      // The server may still be waiting in Accept. Closing the listener ends that wait, so the
      // Await below can return.
      EXPECT_EQ(err, "host name too long");
      (void)(*l)->Close();
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(kalvento::testing::Await(server), c.want) << c.host << c.ip;
    (void)(*l)->Close();
  }
}

// A server stream that still owes its own handshake gets the request
// header with the first write, in that one write; otherwise the header is
// written at once, on its own.
TEST(ShadowSocksTest, EarlyStreamsSendTheHeaderWithTheFirstWrite) {
  using Bytes = std::vector<std::uint8_t>;
  for (bool early : {true, false}) {
    const Executor ex = io_pool().next();
    auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    // The port of this option is not used: the test dials by itself and hands the open stream to
    // StreamConnContext.
    auto ss = NewShadowSocks(Option("127.0.0.1", "none"));
    ASSERT_TRUE(ss);
    auto server = kalvento::testing::Go(ex, [&]() -> Task<Bytes> {
      auto raw = co_await (*l)->Accept();
      if (!raw) co_return Bytes{};
      Bytes all, room(512);
      for (;;) {
        auto r = co_await (*raw)->Read(room);
        all.insert(all.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      co_return all;
    });
    const int writes = kalvento::testing::RunOn(ex, [&]() -> Task<int> {
      auto raw = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port()});
      EXPECT_TRUE(raw);
      // Kept outside the adapter's stream so that its write count can be read at the end. The base
      // type holds either layer.
      std::shared_ptr<net::relay::testing::Passthrough> layer;
      if (early) {
        // This layer still owes its handshake, for which the byte 'E' stands, and sends it in
        // front of the first data written.
        layer = std::make_shared<net::relay::testing::Early>(*raw, "E");
      } else {
        layer = std::make_shared<net::relay::testing::Passthrough>(*raw, true, true);
      }
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = netip::Addr::MustParse("10.1.2.3");
      m->DstPort = 80;
      auto c = co_await (*ss)->StreamConnContext(Context::Background(), layer, m);
      EXPECT_TRUE(c) << c.error().text();
      // -1 matches neither expected count, so the check of the writes fails as well.
      if (!c) co_return -1;
      const Bytes hi{'h', 'i'};
      auto w = co_await (*c)->Write(hi);
      EXPECT_EQ(w.n, hi.size()) << "only the caller's bytes count";
      (void)(*c)->Close();
      co_return layer->writes;
    });
    // Apart from the 'E', the server sees the same bytes in both runs, so only the write count
    // tells whether the header waited.
    Bytes want = early ? Bytes{'E'} : Bytes{};
    const Bytes rest{1, 10, 1, 2, 3, 0, 80, 'h', 'i'};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(kalvento::testing::Await(server), want) << "early " << early;
    // Early: 'E', header and "hi" leave in one write. Otherwise StreamConnContext writes the seven
    // header bytes and the caller's "hi" makes the second write.
    EXPECT_EQ(writes, early ? 1 : 2) << "early " << early;
    (void)(*l)->Close();
  }
}

// Nothing is dialed here: the options are only read back through the adapter's accessors.
TEST(ShadowSocksTest, InfoAndUot) {
  auto o = Option("example.org", "aes-256-gcm");
  o.Basic.DialerProxy = "hop";
  o.UDP = true;
  o.UDPOverTCP = true;
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->ProxyInfo().DialerProxy, "hop");
  EXPECT_TRUE((*ss)->SupportUOT());
  EXPECT_TRUE((*ss)->SupportUDP());
  // A domain name stays as it was given, neither resolved nor put in brackets.
  EXPECT_EQ((*ss)->Addr(), "example.org:8388");
}

// UDP over TCP for both versions against a server written here: the stream
// asks for the version's marker, version 2 sends its request first, and
// one datagram goes each way in the protocol's frames.
TEST(ShadowSocksTest, UdpOverTcpThroughAServerOfOurOwn) {
  using Bytes = std::vector<std::uint8_t>;
  for (int version : {1, 2}) {
    const Executor ex = io_pool().next();
    auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    auto o = Option("127.0.0.1", "aes-128-gcm");
    o.Port = (*l)->Addr()->AddrPort()->Port();
    // With this on, ListenPacketContext opens a stream to the server, so a TCP listener is all
    // that the test needs.
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = version;
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss);
    auto cipher = transport::shadowsocks::PickCipher("aes-128-gcm", {}, "password");
    ASSERT_TRUE(cipher);
    // What the server read, in the order of the stream: the Shadowsocks target, the request
    // (version 2 only) and one datagram frame.
    struct Seen {
      std::string target;
      Bytes request, frame;
    };
    auto server = kalvento::testing::Go(ex, [&]() -> Task<Seen> {
      Seen seen;
      auto raw = co_await (*l)->Accept();
      if (!raw) co_return seen;
      auto c = (*cipher)->StreamConn(*raw);
      // The target address leads the decrypted stream and has to be taken off before the
      // UDP-over-TCP bytes can be read.
      auto target = co_await transport::socks5::ReadAddr0(*c);
      if (target) seen.target = target->String();
      if (version == 2) {
        // One leading byte, then address type, four address bytes and two port bytes: 1 + 1 + 4 +
        // 2 = 8. Version 1 sends none of this, and waiting for it would swallow part of the frame.
        seen.request.resize(8);
        (void)co_await transport::ReadFull(*c, seen.request);
      }
      // Address type 1, address 4, port 2, payload length 2 and "ping" 4 make 13. ReadFull waits
      // for exactly this many, so the size has to follow the payload.
      seen.frame.resize(13);
      (void)co_await transport::ReadFull(*c, seen.frame);
      // The same layout as the client's frame. IPv4 is type 0 in these frames, unlike the 1 in a
      // Shadowsocks address.
      const Bytes reply{0, 127, 0, 0, 1, 0, 53, 0, 4, 'p', 'o', 'n', 'g'};
      (void)co_await transport::WriteAll(*c, reply);
      co_return seen;
    });
    auto got = kalvento::testing::RunOn(ex, [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = netip::Addr::MustParse("127.0.0.1");
      m->DstPort = 53;
      auto pc = co_await (*ss)->ListenPacketContext(Context::Background(), m);
      if (!pc) co_return "listen: " + pc.error().text();
      const Bytes ping{'p', 'i', 'n', 'g'};
      auto w = co_await (*pc)->WriteTo(ping, std::make_shared<netip::UDPAddr>(m->DstIP, 53));
      EXPECT_EQ(w.n, ping.size());
      Bytes in(64);
      auto r = co_await (*pc)->ReadFrom(in);
      (void)(*pc)->Close();
      if (r.err) co_return "read: " + r.err.text();
      // The source comes from the address inside the reply frame, not from the peer of the TCP
      // stream.
      co_return r.addr->String() + " " + std::string(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n));
    });
    EXPECT_EQ(got, "127.0.0.1:53 pong") << "version " << version;
    auto seen = kalvento::testing::Await(server);
    EXPECT_EQ(seen.target, version == 2 ? "sp.v2.udp-over-tcp.arpa:0" : "sp.udp-over-tcp.arpa:0");
    if (version == 2) {
      EXPECT_EQ(seen.request, (Bytes{0, 0, 127, 0, 0, 1, 0, 53}));
    }
    EXPECT_EQ(seen.frame, (Bytes{0, 127, 0, 0, 1, 0, 53, 0, 4, 'p', 'i', 'n', 'g'}));
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace drovane::outbound
