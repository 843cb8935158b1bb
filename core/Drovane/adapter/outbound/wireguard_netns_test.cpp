// The "wireguard" kind in the whole road: curl through the mixed listener,
// the tunnel, our outbound and engine, to wireguard-go in a namespace and
// nginx behind it; DNS to dnsmasq there through a UDP forward.

#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/wireguard.h"
#include "adapter/outbound/wireguard/wgpeer_testutil.h"
#include "adapter/parser.h"
#include "component/resolver/resolver.h"
#include "config/config.h"
#include "dns/resolver.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "listener/auth/auth.h"
#include "listener/listener.h"
#include "log/log.h"
#include "adapter/outbound/mixed_testutil.h"
#include "listener/mixed/mixed.h"
#include "testing/build_path.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "tunnel/tunnel.h"

namespace drovane::outbound {
namespace {

using structure::Value;
namespace kt = kalvento::testing;
namespace kw = kalvento::wireguard;
using namespace std::chrono_literals;
using wireguard::testpeer::WgGoNs;

// Builds one entry of the outbound's "peers" list in the shape the parser reads from a
// configuration: keys go in as base64 text, the allowed addresses as a list of strings. A peer
// without a pre-shared key passes std::nullopt.
Value Peer(const std::string& server, int port, const kw::Key& pub, const std::optional<kw::Key>& psk,
           std::vector<std::string> allowed) {
  std::vector<std::pair<std::string, Value>> e = {{"server", Value::String(server)},
                                                  {"port", Value::Int(port)},
                                                  {"public-key", Value::String(kw::KeyToBase64(pub))}};
  // The entry is left out altogether when there is no key, rather than written as an empty string.
  if (psk) e.emplace_back("pre-shared-key", Value::String(kw::KeyToBase64(*psk)));
  structure::List l;
  for (auto& a : allowed) l.push_back(Value::String(a));
  e.emplace_back("allowed-ips", Value::FromList(std::move(l)));
  return Value::TextMap(std::move(e));
}

// One HTTP/1.0 GET through the adapter to the page on the tunnel's nginx.
Result<std::string> Get(const std::shared_ptr<constant::Proxy>& proxy, std::chrono::seconds timeout) {
  // The coroutine runs on a loop of the I/O pool and its result comes back here, so plain test
  // code can call this. The captures are references to the caller's arguments, which outlive the
  // run.
  return kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::string>> {
    auto meta = std::make_shared<constant::Metadata>();
    meta->NetWork = constant::NetWork::TCP;
    meta->DstIP = netip::Addr::MustParse("10.10.0.1");
    meta->DstPort = 8080;
    // The timeout is spent twice over: once as the dial's context, then again as the deadline
    // GetIndex sets on the connection. With 3s, one call may last about 6s.
    auto c = co_await proxy->DialContext(Context::WithTimeout(Context::Background(), timeout), meta);
    if (!c) co_return Fail(c.error());
    auto page = co_await wireguard::testpeer::GetIndex(std::move(*c), timeout);
    if (!page) co_return page;
    // The headers end at the first blank line, and 4 skips its "\r\n\r\n". A reply without one
    // comes back whole, so a failing comparison shows what arrived. The HTTP status is not looked
    // at.
    auto body = page->find("\r\n\r\n");
    co_return body == std::string::npos ? *page : page->substr(body + 4);
  });
}

// What the tests here change through resolver, inbound and tunnel belongs to the process and not
// to a test object, so the fixture sets it before each test and clears it after.
class WireGuardNetns : public ::testing::Test {
 protected:
  // The kernel's `ipv6` setting: on, or IPv6 destinations are refused
  // wherever the kernel dialer resolves them (here, through the tunnel's
  // own name servers).
  void SetUp() override { resolver::SetDisableIPv6(false); }
  // Runs after a failed ASSERT too, so the next test starts with no proxies, no allowed addresses
  // and the tunnel suspended, whatever point this one reached.
  void TearDown() override {
    resolver::SetDisableIPv6(true);
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
  }
};

// One capture spans the test from before the keys exist until the proxy is closed. Between the
// two, TCP goes through the mixed listener and DNS through UDP forwards, and at the end the
// captured lines are searched for key material.
TEST_F(WireGuardNetns, CurlAndDigThroughTheMixedPortToWireguardGoWithTwoPeers) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("wireguard-go", "wg", "nginx", "dnsmasq", "curl", "dig");
  ASSERT_TRUE(config::parseNameServer({}, false, false)) << "links the configuration's name-server reader";
  // Every line at every level, to look for the keys in at the end.
  const auto level = log::Level();
  // Set before anything is created, so that parsing the configuration and starting the engine are
  // logged in full as well. The old level comes back once the lines have been copied.
  log::SetLevel(log::LogLevel::Debug);
  kt::LogCapture all;
  std::string why;
  auto server = WgGoNs::Create("wireguard outbound\n", &why);
  ASSERT_TRUE(server) << why;
  const kw::Key priv = kw::NewPrivateKey();
  // The server must know our public key before the first handshake, as WireGuard does not answer a
  // stranger. The allowed addresses must match "ip" and "ipv6" below: inner packets from any other
  // source are dropped.
  ASSERT_TRUE(server->AddPeer(kw::PublicKey(priv), "10.10.0.2/32,fd10::2/128", &why)) << why;
  // The second peer of ours goes nowhere; its routes must not take the first's.
  const kw::Key other = kw::PublicKey(kw::NewPrivateKey());
  structure::List peers;
  peers.push_back(Peer(server->NsIp(), 51820, server->Pub(), server->Psk(), {"10.10.0.0/24", "fd10::/64"}));
  peers.push_back(Peer("192.0.2.9", 51820, other, std::nullopt, {"10.20.0.0/24"}));
  // Server, port and public key stand only in the peers here, not at the top level as in the other
  // tests. The "dns" address is the tunnel's dnsmasq, which "remote-dns-resolve" puts to use for
  // names.
  auto proxy = adapter::ParseProxy(Value::TextMap({{"name", Value::String("wg")},
                                                   {"type", Value::String("wireguard")},
                                                   {"private-key", Value::String(kw::KeyToBase64(priv))},
                                                   {"ip", Value::String("10.10.0.2")},
                                                   {"ipv6", Value::String("fd10::2")},
                                                   {"udp", Value::Bool(true)},
                                                   {"remote-dns-resolve", Value::Bool(true)},
                                                   {"dns", Value::FromList({Value::String("10.10.0.1")})},
                                                   {"peers", Value::FromList(std::move(peers))}}));
  ASSERT_TRUE(proxy) << proxy.error().text();

  auto mixed = outbound::testing::MixedPortTo(*proxy);
  ASSERT_TRUE(mixed) << mixed.error().text();
  const std::string addr = (*mixed)->Address();
  // web.test is known only to the dnsmasq behind the tunnel: the name is
  // resolved through the tunnel's own name server.
  for (const char* url : {"http://10.10.0.1:8080/index.html", "http://[fd10::1]:8080/index.html",
                          "http://web.test:8080/index.html"})
    for (const char* scheme : {"socks5h", "http"}) {
      // The empty --noproxy overrides a no_proxy from the environment, which could send curl past
      // the listener. With socks5h the name travels to the proxy unresolved, as it does with an
      // HTTP proxy, so web.test is never looked up on the host.
      auto r = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x", fmt::format("{}://{}", scheme, addr),
                        url});
      EXPECT_TRUE(r.ok()) << scheme << " " << url << ": " << r.output.substr(0, 300) << "\n" << server->Log();
      EXPECT_EQ(r.output, "wireguard outbound\n") << scheme << " " << url;
    }
  (void)(*mixed)->Close();

  // DNS to dnsmasq over each family of the tunnel, through a UDP forward.
  kt::LogCapture logs;
  auto engine = tunnel::Tunnel();
  for (auto [server_addr, type, answer] : {std::tuple{"10.10.0.1:53", "A", "10.10.0.7\n"},
                                           std::tuple{"[fd10::1]:53", "AAAA", "fd10::7\n"}}) {
    std::uint16_t port = 0;
    // A port found free may be taken by another process before the forward binds it. The log line
    // is the proof of a bind; without it the forward is withdrawn and another port tried, five
    // times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = kt::FreePort(kt::Proto::UDP);
      listener::PatchTunnel({{{"udp"}, fmt::format("127.0.0.1:{}", port), server_addr, ""}}, engine);
      if (logs.Count("listening at: 127.0.0.1:" + std::to_string(port)) == 1) break;
      listener::PatchTunnel({}, engine);
    }
    auto dig = kt::Run({"dig", "+short", "+time=5", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), "stack.test",
                        type});
    EXPECT_TRUE(dig.ok()) << server_addr << ": " << dig.output;
    EXPECT_EQ(dig.output, answer) << server_addr;
    // An empty list takes this round's forward down, so the next round has only its own.
    listener::PatchTunnel({}, engine);
  }

  (void)(*proxy)->Close();
  // Copied after the proxy is closed, so lines written while it shuts down are searched too.
  const auto lines = all.Lines();
  log::SetLevel(level);
  // The configuration text holds the private and pre-shared keys: no line
  // does, in either encoding; a peer is named by its key's first 8 characters.
  const std::string named = "[WG](wg) peer(" + kw::KeyToBase64(server->Pub()).substr(0, 8) + "…) - ";
  int naming = 0;
  for (const auto& l : lines) {
    // Only the first 16 characters are looked for, which also catches a key printed in part: 12
    // bytes of it in base64, 8 bytes in hex.
    for (const auto& secret : {kw::KeyToBase64(priv), kw::KeyToHex(priv), kw::KeyToBase64(server->Psk()),
                               kw::KeyToHex(server->Psk())})
      EXPECT_EQ(l.find(secret.substr(0, 16)), std::string::npos) << l;
    // Lines may show 8 characters of the public key followed by an ellipsis. Twelve in a row
    // appear only if more than the short name was printed.
    EXPECT_EQ(l.find(kw::KeyToBase64(server->Pub()).substr(0, 12)), std::string::npos) << l;
    // Adds one for each line that opens with the peer's short name, since a bool counts as 0 or 1.
    naming += l.starts_with(named);
  }
  EXPECT_GE(naming, 2) << "the initiation sent and the response received";
}

// The server's name moves to its second address and the first goes away:
// once the refresh interval has passed, a connection re-resolves the name
// and the engine follows it, on the session it already has.
TEST_F(WireGuardNetns, FollowsTheServersNameToItsNewAddress) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("wireguard-go", "wg", "nginx", "dnsmasq");
  std::string why;
  auto server = WgGoNs::Create("moved\n", &why);
  ASSERT_TRUE(server) << why;
  // Comes before ServeName, whose dnsmasq binds to this second address. Being there, the name
  // server also survives the loss of the first one.
  ASSERT_TRUE(server->AddSecondAddress(&why)) << why;
  ASSERT_TRUE(server->ServeName("wg.test", server->NsIp(), &why)) << why;
  const kw::Key priv = kw::NewPrivateKey();
  ASSERT_TRUE(server->AddPeer(kw::PublicKey(priv), "10.10.0.2/32", &why)) << why;

  // The server list goes through the configuration's own reader and is then copied field by field
  // into the resolver's form. The lookup goes to the second address directly, outside the tunnel.
  auto servers = config::parseNameServer({"udp://" + server->NsIp2() + ":53"}, false, false);
  ASSERT_TRUE(servers) << servers.error().text();
  dns::Config cfg;
  for (const auto& ns : *servers)
    cfg.NameServer.push_back({ns.Net, ns.Addr, ns.ProxyAdapter, ns.ProxyName, ns.Params, ns.PreferH3});
  auto r = dns::NewResolver(cfg);
  ASSERT_TRUE(r) << r.error().text();
  // Installed before the proxy is parsed, as wg.test is known to no other name server.
  resolver::SetProxyServerHostResolver(std::make_shared<dns::Resolvers>(std::move(*r)));
  // Clears the process-wide resolver even when an ASSERT leaves the test early. Declared before
  // proxy, it is destroyed after it.
  struct Restore {
    ~Restore() { resolver::SetProxyServerHostResolver(nullptr); }
  } restore;

  // The peer is given by name at the top level. The short refresh interval lets a later connection
  // look the name up again within the test's patience.
  auto proxy = adapter::ParseProxy(Value::TextMap({{"name", Value::String("wg")},
                                                   {"type", Value::String("wireguard")},
                                                   {"private-key", Value::String(kw::KeyToBase64(priv))},
                                                   {"ip", Value::String("10.10.0.2")},
                                                   {"server", Value::String("wg.test")},
                                                   {"port", Value::Int(51820)},
                                                   {"public-key", Value::String(kw::KeyToBase64(server->Pub()))},
                                                   {"pre-shared-key", Value::String(kw::KeyToBase64(server->Psk()))},
                                                   {"refresh-server-ip-interval", Value::Int(1)}}));
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto page = Get(*proxy, 10s);
  ASSERT_TRUE(page) << page.error().text() << "\n" << server->Log();
  EXPECT_EQ(*page, "moved\n");
  // The baseline for the check at the end: the server has not yet heard from our second address.
  // The colon closes the address, so one ending in .5 is not found inside one ending in .50.
  EXPECT_EQ(server->Endpoints().find(server->HostIp2() + ":"), std::string::npos) << server->Endpoints();

  // The record moves first, then the old address goes. From then on a page can arrive only if the
  // engine sends to the new address.
  ASSERT_TRUE(server->ServeName("wg.test", server->NsIp2(), &why)) << why;
  ASSERT_TRUE(server->DropFirstAddress(&why)) << why;
  // Each connection after the interval (and the record's second of life)
  // resolves again; a few may still find the old answer.
  const auto t0 = std::chrono::steady_clock::now();
  // Starts as a failure so that the loop runs at least once. The 20s are checked between tries
  // only, so a last try begun just before the limit can add about 6s.
  page = Fail(Error::New("not tried"));
  while (!page && std::chrono::steady_clock::now() - t0 < 20s) page = Get(*proxy, 3s);
  ASSERT_TRUE(page) << page.error().text() << "\n" << server->Log();
  EXPECT_EQ(*page, "moved\n");
  EXPECT_NE(server->Endpoints().find(server->HostIp2() + ":"), std::string::npos)
      << "wireguard-go hears us from the second subnet: " << server->Endpoints();
  (void)(*proxy)->Close();
}

// dialer-proxy: the tunnel's datagrams ride a Shadowsocks outbound to
// ss-server beside wireguard-go, which is reachable only on that
// namespace's own loopback.
TEST_F(WireGuardNetns, CarriesItsDatagramsThroughTheDialerProxy) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("wireguard-go", "wg", "nginx", "dnsmasq", "ss-server", "curl");
  std::string why;
  auto server = WgGoNs::Create("through shadowsocks\n", &why);
  ASSERT_TRUE(server) << why;
  // Port, cipher and password must agree with the "ss" outbound below.
  ASSERT_TRUE(server->StartShadowsocks(8388, "wg-relay", &why)) << why;
  const kw::Key priv = kw::NewPrivateKey();
  ASSERT_TRUE(server->AddPeer(kw::PublicKey(priv), "10.10.0.2/32", &why)) << why;

  // "udp" is needed, since what this outbound carries is WireGuard's datagrams.
  auto ss = adapter::ParseProxy(Value::TextMap({{"name", Value::String("ss")},
                                                {"type", Value::String("ss")},
                                                {"server", Value::String(server->NsIp())},
                                                {"port", Value::Int(8388)},
                                                {"cipher", Value::String("chacha20-ietf-poly1305")},
                                                {"password", Value::String("wg-relay")},
                                                {"udp", Value::Bool(true)}}));
  ASSERT_TRUE(ss) << ss.error().text();
  // Atomic because the lookup may run on an I/O thread while the test's own thread reads the
  // count.
  std::atomic<int> lookups{0};
  // Holds its own reference to the Shadowsocks proxy but only refers to the counter, which is
  // therefore declared ahead of the proxy that uses it. A name other than "ss" yields null.
  auto hop = [&lookups, ss = *ss](const std::string& name) -> std::shared_ptr<constant::Proxy> {
    lookups.fetch_add(1);
    return name == "ss" ? ss : nullptr;
  };
  auto proxy = adapter::ParseProxy(
      Value::TextMap({{"name", Value::String("wg")},
                      {"type", Value::String("wireguard")},
                      {"private-key", Value::String(kw::KeyToBase64(priv))},
                      {"ip", Value::String("10.10.0.2")},
                      {"server", Value::String("127.0.0.1")},
                      {"port", Value::Int(51820)},
                      {"public-key", Value::String(kw::KeyToBase64(server->Pub()))},
                      {"pre-shared-key", Value::String(kw::KeyToBase64(server->Psk()))},
                      {"dialer-proxy", Value::String("ss")}}),
      {adapter::WithTunnelForAPI(hop)});
  ASSERT_TRUE(proxy) << proxy.error().text();
  EXPECT_EQ((*proxy)->ProxyInfo().DialerProxy, "ss");

  auto mixed = outbound::testing::MixedPortTo(*proxy);
  ASSERT_TRUE(mixed) << mixed.error().text();
  auto curl = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x",
                       fmt::format("socks5h://{}", (*mixed)->Address()), "http://10.10.0.1:8080/index.html"});
  EXPECT_TRUE(curl.ok()) << curl.output.substr(0, 300) << "\n" << server->Log();
  EXPECT_EQ(curl.output, "through shadowsocks\n");
  // Shows that the dialer was found through the lookup given above. How often it is asked is left
  // open.
  EXPECT_GE(lookups.load(), 1);
  // The tab separates key from address in the output of wg, so it pins the match to the start of
  // the address.
  EXPECT_NE(server->Endpoints().find("\t127.0.0.1:"), std::string::npos)
      << "wireguard-go hears us from ss-server's relay: " << server->Endpoints();
  (void)(*mixed)->Close();
}

// AmneziaWG with every value of ours set, our outbound against our engine
// on a kernel TUN in the server's namespace: both ends must agree on the
// paddings and header ranges, and the server drops the junk and signature
// packets it is sent before each initiation.
TEST_F(WireGuardNetns, AmneziaWGWithEveryValueAgainstOurEngineOnATun) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq", "curl");
  // One table feeds both ends, as text lines for the server and as options for our outbound, so
  // the two cannot drift apart.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"jc", "3"},   {"jmin", "40"}, {"jmax", "90"}, {"s1", "15"}, {"s2", "24"}, {"s3", "9"}, {"s4", "12"},
      {"h1", "123456-123999"}, {"h2", "234000-234999"}, {"h3", "345000-345099"}, {"h4", "456000-456999"},
      {"i1", "<b 0xc0ffee><r 16><t>"}, {"i2", "<rc 8><rd 4>"}, {"i3", "<b 0x01020304>"}, {"i4", "<dz 10>"},
      {"i5", "<r 32>"}};
  std::string lines;
  std::vector<std::pair<std::string, Value>> option;
  for (const auto& [k, v] : values) {
    lines += k + "=" + v + "\n";
    // Ranges and packet templates stay text, the rest become numbers: s1 gives 15, h1 the string
    // "123456-123999". std::stoi would cut that range down to 123456 and throw on a template.
    option.emplace_back(k, k[0] == 'h' || k[0] == 'i' ? Value::String(v) : Value::Int(std::stoi(v)));
  }
  // Large enough that the server's TUN hands over offloaded runs, which
  // kalvento_wg_tun cuts into segments.
  std::string body = "amnezia both ends\n";
  // Each line adds 8 bytes to the 18 of the first, so 37498 lines make 300002 bytes. The running
  // number makes a lost or swapped segment show up in the comparison.
  for (int i = 0; body.size() < 300000; ++i) body += fmt::format("{:07}\n", i);
  std::string why;
  auto server = WgGoNs::Create(body, &why, WgGoNs::Ours{kt::BuildPath(KALVENTO_WG_TUN), lines, true});
  ASSERT_TRUE(server) << why;
  const kw::Key priv = kw::NewPrivateKey();
  // Our engine reads its peers at its start, so this stops it and starts it again with the peer in
  // its file. The counters read at the end belong to that second run.
  ASSERT_TRUE(server->AddPeer(kw::PublicKey(priv), "10.10.0.2/32,fd10::2/128", &why)) << why;
  // "reserved" is set on our side alone; the server's file has no line for it, and the pages must
  // still come through.
  auto proxy = adapter::ParseProxy(Value::TextMap({{"name", Value::String("awg")},
                                                   {"type", Value::String("wireguard")},
                                                   {"private-key", Value::String(kw::KeyToBase64(priv))},
                                                   {"ip", Value::String("10.10.0.2")},
                                                   {"ipv6", Value::String("fd10::2")},
                                                   {"server", Value::String(server->NsIp())},
                                                   {"port", Value::Int(51820)},
                                                   {"public-key", Value::String(kw::KeyToBase64(server->Pub()))},
                                                   {"pre-shared-key", Value::String(kw::KeyToBase64(server->Psk()))},
                                                   {"reserved", Value::FromList({Value::Int(1), Value::Int(2), Value::Int(3)})},
                                                   {"amnezia-wg-option", Value::TextMap(std::move(option))}}));
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto mixed = outbound::testing::MixedPortTo(*proxy);
  ASSERT_TRUE(mixed) << mixed.error().text();
  for (const char* url : {"http://10.10.0.1:8080/index.html", "http://[fd10::1]:8080/index.html"}) {
    auto curl = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x",
                         fmt::format("socks5h://{}", (*mixed)->Address()), url});
    EXPECT_TRUE(curl.ok()) << url << ": " << curl.output.substr(0, 300) << "\n" << server->Log();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two bodies of 300 kB.
    EXPECT_TRUE(curl.output == body) << url << ": " << curl.output.size() << " bytes of " << body.size();
  }
  (void)(*mixed)->Close();
  (void)(*proxy)->Close();

  // Each initiation came after five signature packets and three junk ones.
  const std::string counters = server->Stop();
  const auto at = counters.find("dropped_length=");
  // Must hold before the number is read: npos plus 15 would wrap round to 14 and parse unrelated
  // text.
  ASSERT_NE(at, std::string::npos) << counters;
  // 15 is the length of "dropped_length=", and stoull stops at the end of the digits. The 8 is i1
  // to i5 plus jc=3 for a single initiation; a repeated one only raises the count.
  EXPECT_GE(std::stoull(counters.substr(at + 15)), 8u) << counters;
  // With the newline included, only a count of exactly zero matches. The extra packets must be
  // dropped for their length, before they reach these checks.
  EXPECT_NE(counters.find("dropped_auth=0\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("dropped_mac=0\n"), std::string::npos) << counters;
  // The sense is reversed: finding a zero here is the failure, since it would mean the large page
  // never exercised the cutting of runs.
  EXPECT_EQ(counters.find("runs_cut=0\n"), std::string::npos) << "the page left as offloaded runs: " << counters;
}

}  // namespace
}  // namespace drovane::outbound
