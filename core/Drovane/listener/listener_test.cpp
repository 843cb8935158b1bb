// The global listener set and the named listeners on loopback: what is
// kept, what is re-created, what is logged, and how entries are parsed.

#include "listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "adapter/inbound/inbound.h"
#include "common/async/io_pool.h"
#include "listener/serve.h"
#include "listener/inbound/inbound.h"
#include "listener/redir/redir.h"
#include "listener/tproxy/tproxy.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;

class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(*m);
    }
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(*m);
    }
    p->Drop();
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool TcpOpen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// True when a UDP socket holds 127.0.0.1:port (binding it fails).
bool UdpTaken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
  ::close(fd);
  return taken;
}

// A SOCKS5 CONNECT to 10.0.0.1:80 without authentication; true when granted.
bool Socks5Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  ok = ok && ::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  unsigned char reply[12];
  std::size_t got = 0;
  while (ok && got < sizeof reply) {
    const ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return ok && got == sizeof reply && reply[3] == 0;
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Two free ports next to each other (TCP and UDP both free), below the
// ephemeral range, so that no outgoing connection of a test running beside
// this one takes the second meanwhile, and claimed as every test port is:
// drawn unclaimed, one was another test's listener while that test checked
// that its port did not answer yet.
std::uint16_t FreePortPair() { return kt::FreeTcpUdpPorts(2); }

class ListenerSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
    SetAllowLan(false);
    SetBindAddress("*");
  }
  void TearDown() override {
    StopListener();
    PatchTunnel({}, tunnel);
    PatchInboundListeners({}, tunnel, true);
    inbound::SetAllowedIPs({});
  }
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
};

TEST_F(ListenerSetTest, ListenAddressFromBindAddressAndAllowLan) {
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(GenAddr("[::1]", 7890, true), "[::1]:7890");
}

TEST_F(ListenerSetTest, SameSettingsKeepChangedPortReCreatesZeroCloses) {
  struct Kind {
    const char* line;
    void (*recreate)(int, const constant::TunnelPtr&);
    int Ports::*port;
    bool udp;
  };
  for (const auto& k : std::vector<Kind>{{"HTTP proxy listening at", ReCreateHTTP, &Ports::Port, false},
                                         {"SOCKS proxy listening at", ReCreateSocks, &Ports::SocksPort, true},
                                         {"Mixed(http+socks) proxy listening at", ReCreateMixed, &Ports::MixedPort,
                                          true}}) {
    kt::LogCapture logs;
    const auto first = FreePortPair();
    ASSERT_NE(first, 0);
    k.recreate(first, tunnel);
    EXPECT_EQ(GetPorts().*k.port, first) << k.line;
    EXPECT_TRUE(TcpOpen(first)) << k.line;
    EXPECT_EQ(UdpTaken(first), k.udp) << k.line;
    k.recreate(first, tunnel);
    EXPECT_EQ(logs.Count(k.line), 1) << k.line;

    const auto second = FreePortPair();
    k.recreate(second, tunnel);
    EXPECT_EQ(logs.Count(k.line), 2) << k.line;
    EXPECT_EQ(GetPorts().*k.port, second) << k.line;
    EXPECT_FALSE(TcpOpen(first)) << k.line;
    EXPECT_FALSE(UdpTaken(first)) << k.line;
    EXPECT_TRUE(TcpOpen(second)) << k.line;

    k.recreate(0, tunnel);
    EXPECT_EQ(GetPorts().*k.port, 0) << k.line;
    EXPECT_FALSE(TcpOpen(second)) << k.line;
  }
}

TEST_F(ListenerSetTest, SocksWhoseUdpPortIsTakenStaysOff) {
  const auto port = FreePortPair();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  kt::LogCapture logs;
  ReCreateSocks(port, tunnel);
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_FALSE(TcpOpen(port));
  EXPECT_EQ(logs.Count("Start SOCKS server error: "), 1);
  ::close(fd);
}

TEST_F(ListenerSetTest, TunnelsOpenAndCloseByElement) {
  kt::LogCapture logs;
  const auto port = FreePortPair();
  const auto other = FreePortPair();
  const auto address = fmt::format("127.0.0.1:{}", port);
  PatchTunnel({{{"tcp", "udp"}, address, "10.0.0.53:53", ""}, {{"tcp"}, fmt::format("127.0.0.1:{}", other),
                                                               "10.0.0.1:80", "group/a"}},
              tunnel);
  auto keys = TunnelKeys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {"tcp " + address + "/10.0.0.53:53/",
                                   fmt::format("tcp 127.0.0.1:{}/10.0.0.1:80/group/a", other),
                                   "udp " + address + "/10.0.0.53:53/"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(logs.Count("Tunnel(tcp/10.0.0.53:53) proxy  listening at: " + address), 1);
  EXPECT_EQ(logs.Count("Tunnel(udp/10.0.0.53:53) proxy  listening at: " + address), 1);
  EXPECT_TRUE(TcpOpen(port));
  EXPECT_TRUE(UdpTaken(port));
  // A forwarded connection carries the target and the pinned proxy.
  ASSERT_TRUE(TcpOpen(other));
  ASSERT_TRUE(kt::Eventually([&] { return tunnel->Seen().size() >= 2; }, 5s));
  for (const auto& m : tunnel->Seen()) {
    EXPECT_EQ(m.Type, constant::Type::Tunnel);
    EXPECT_TRUE(m.InName.empty());
    if (m.DstPort == 80) {
      EXPECT_EQ(m.SpecialProxy, "group/a");
    }
  }

  // Dropping udp from the first entry closes that listener only; the entry
  // whose proxy holds a "/" is still matched and kept.
  PatchTunnel({{{"tcp"}, address, "10.0.0.53:53", ""}, {{"tcp"}, fmt::format("127.0.0.1:{}", other),
                                                       "10.0.0.1:80", "group/a"}},
              tunnel);
  EXPECT_FALSE(UdpTaken(port));
  EXPECT_TRUE(TcpOpen(port));
  EXPECT_EQ(logs.Count("listening at"), 3);

  PatchTunnel({{{"tcp"}, "127.0.0.1:1", "no-port", ""}}, tunnel);
  EXPECT_EQ(logs.Count("Start tunnel no-port error: invalid target address no-port"), 1);
  EXPECT_FALSE(TcpOpen(port));
}

structure::Value Yaml(std::string_view text) { return structure::ParseYAML(text).value(); }

// The redirect and transparent listeners take a decimal port up to 65535
// and nothing after it; a redirect listener on a bad port is not opened.
TEST(TransparentListenAddress, PortsAreParsedStrictly) {
  struct Case {
    const char* text;
    const char* want;  // the bound address, or the error
  };
  const Case cases[] = {
      {"127.0.0.1:7890", "127.0.0.1:7890"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:", "127.0.0.1:0"},
      {":7890", "[::]:7890"},
      {"[::1]:80", "[::1]:80"},
      {"127.0.0.1:99999", "invalid port 99999"},
      {"127.0.0.1:65536", "invalid port 65536"},
      {"127.0.0.1:7890abc", "invalid port 7890abc"},
      {"127.0.0.1:+80", "invalid port +80"},
      {"127.0.0.1:-1", "invalid port -1"},
      {"127.0.0.1: 80", "invalid port  80"},
      {"localhost:80", "invalid network address: localhost:80"},
  };
  for (const auto& c : cases) {
    auto r = tproxy_listener::ParseListen(c.text);
    EXPECT_EQ(r ? r->String() : r.error().text(), c.want) << c.text;
  }
  auto tunnel = std::make_shared<RecordingTunnel>();
  for (const char* bad : {"127.0.0.1:99999", "127.0.0.1:7890abc"}) {
    auto l = redir_listener::New(bad, tunnel, {});
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().text(), fmt::format("invalid port {}", std::string_view(bad).substr(10))) << bad;
  }
  auto ok = redir_listener::New("127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE((*ok)->Close());
}

TEST(NamedListenerParse, KindsDefaultsAndErrors) {
  struct Case {
    std::string yaml, error, raw_address;
  };
  const std::vector<Case> cases = {
      {"{type: http, name: a, port: 7890}", "", "0.0.0.0:7890"},
      {"{type: http, name: a}", "", "0.0.0.0:0"},
      {"{type: socks, name: a, listen: '::', port: 7890}", "", "[::]:7890"},
      {"{type: mixed, name: a, listen: 127.0.0.1, port: 7890-7892/7895}", "",
       "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892,127.0.0.1:7895"},
      {"{type: mixed, name: a, listen: 127.0.0.1, port: 7892-7890}", "",
       "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892"},
      {"{type: tunnel, name: a, port: 53, network: [tcp], target: 1.1.1.1:53, extra-key: 1}", "", "0.0.0.0:53"},
      {"{name: a}", "missing type", ""},
      {"{type: 5, name: a}", "missing type", ""},
      {"{type: HTTP, name: a}", "unsupport proxy type: HTTP", ""},
      {"{type: http, name: a, listen: localhost}", "error", ""},
      {"{type: http}", "error", ""},
  };
  for (const auto& c : cases) {
    auto l = named::ParseListener(Yaml(c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(l) << c.yaml << ": " << l.error().text();
      EXPECT_EQ((*l)->RawAddress(), c.raw_address) << c.yaml;
      EXPECT_EQ((*l)->Name(), "a");
    } else {
      ASSERT_FALSE(l) << c.yaml << " gave " << (*l)->RawAddress();
      if (c.error != "error") {
        EXPECT_EQ(l.error().text(), c.error) << c.yaml;
      }
    }
  }
  auto many = named::ParseListener(Yaml(
      "{type: http, name: a, port: '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29'}"));
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().text().find("too many ranges to use, maximum support 28 ranges"), std::string::npos)
      << many.error().text();
}

TEST(NamedListenerParse, EqualityComparesDecodedSettingsAndKind) {
  auto cfg = [](std::string_view yaml) { return named::ParseListener(Yaml(yaml)).value()->Config(); };
  const auto base = cfg("{type: mixed, name: a, port: 7890}");
  EXPECT_TRUE(base->Equal(*cfg("{type: mixed, name: a, port: '7890', listen: 0.0.0.0}")));
  EXPECT_TRUE(base->Equal(*cfg("{type: mixed, name: a, port: 7890, udp: true}")));
  EXPECT_FALSE(base->Equal(*cfg("{type: mixed, name: a, port: 7890, rule: sub}")));
  EXPECT_FALSE(base->Equal(*cfg("{type: mixed, name: a, port: 7890, udp: false}")));
  // The kind counts: a socks entry with the same keys is another listener.
  EXPECT_FALSE(base->Equal(*cfg("{type: socks, name: a, port: 7890}")));
  const auto range = cfg("{type: mixed, name: a, port: 7890-7891}");
  EXPECT_FALSE(range->Equal(*cfg("{type: mixed, name: a, port: '7890,7891'}")));
  EXPECT_TRUE(cfg("{type: http, name: a, private_key: k}")->Equal(*cfg("{type: http, name: a, private-key: k}")));
}

// A shadowsocks entry without "udp" serves UDP too; entries that differ
// only in "proxy" are not equal, so the server is made again.
TEST_F(ListenerSetTest, NamedShadowsocksServesUdpByDefaultAndProxyCounts) {
  const std::string entry = "{type: shadowsocks, name: s, listen: 127.0.0.1, port: 0, cipher: aes-128-gcm, password: pw";
  auto l = named::ParseListener(Yaml(entry + "}")).value();
  EXPECT_TRUE(l->Config()->Equal(*named::ParseListener(Yaml(entry + "}")).value()->Config()));
  EXPECT_FALSE(l->Config()->Equal(*named::ParseListener(Yaml(entry + ", proxy: other}")).value()->Config()));
  ASSERT_TRUE(l->Listen(tunnel));
  const auto addrs = l->Address();
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), ','), 1) << "a TCP and a UDP socket: " << addrs;
  EXPECT_TRUE(l->Close());
}

// Server settings this build cannot serve (or a legacy Shadowsocks server
// with a cipher nobody has) are refused in the log, not dropped in silence;
// empty or disabled ones say nothing.
TEST_F(ListenerSetTest, ServerSettingsWithoutAServerAreReported) {
  kt::LogCapture logs;
  ReCreateShadowSocks("", tunnel);
  ReCreateVmess("", tunnel);
  ReCreateTuic({}, tunnel);
  EXPECT_TRUE(logs.Lines().empty());
  ReCreateShadowSocks("ss://foo:pass@127.0.0.1:0", tunnel);
  ReCreateVmess("b831381d-6324-4d53-ad4f-8cda48b30811@:1080", tunnel);
  tuic_listener::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:0";
  tuic.EchKey = "some key";
  ReCreateTuic(tuic, tunnel);
  EXPECT_EQ(logs.Count("Start ShadowSocks server error: cipher not supported", log::LogLevel::Error), 1);
  // The user's identifier is its credential: the log leaves it out.
  EXPECT_EQ(logs.Count("Start Vmess server error: parse \"<REDACTED>@:1080\": missing protocol scheme",
                       log::LogLevel::Error),
            1);
  EXPECT_EQ(logs.Count("b831381d"), 0);
  EXPECT_EQ(logs.Count("Start Tuic server error: ECH keys on inbound TLS are not available in this build",
                       log::LogLevel::Error),
            1);
}

// A named http, socks or mixed entry whose REALITY settings fail is refused
// when it listens, never opened as a plain proxy; the settings' own
// required keys are checked when the entry is parsed.
TEST_F(ListenerSetTest, NamedRealityEntriesWithBadSettingsAreRefusedNotOpenedPlain) {
  const std::string reality = "reality-config: {dest: 'example.com:443', private-key: k, short-id: [''], "
                              "server-names: [example.com]}";
  struct Case {
    std::string kind, extra, error;
  };
  const std::vector<Case> cases = {
      {"http", "", "decode private key: illegal base64 data at input byte 0"},
      {"socks", "", "decode private key: illegal base64 data at input byte 0"},
      {"mixed", "", "decode private key: illegal base64 data at input byte 0"},
      {"http", ", certificate: c, private-key: k", "certificate is unavailable in reality"},
      {"mixed", ", client-auth-type: require-any", "client-auth is unavailable in reality"},
  };
  for (const auto& c : cases) {
    const auto port = FreePortPair();
    ASSERT_NE(port, 0);
    auto l = named::ParseListener(
        Yaml(fmt::format("{{type: {}, name: r, listen: 127.0.0.1, port: {}, {}{}}}", c.kind, port, reality, c.extra)));
    ASSERT_TRUE(l) << c.kind << ": " << l.error().text();
    const auto st = (*l)->Listen(tunnel);
    ASSERT_FALSE(st) << c.kind << c.extra << " listened at " << (*l)->Address();
    EXPECT_EQ(st.error().text(), c.error) << c.kind << c.extra;
    EXPECT_FALSE(TcpOpen(port)) << c.kind << c.extra;
    EXPECT_FALSE(UdpTaken(port)) << c.kind << c.extra;
  }
  auto partial = named::ParseListener(Yaml("{type: mixed, name: r, reality-config: {dest: 'example.com:443'}}"));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "'reality-config' has unset fields: private-key, server-names, short-id");
  // A private key left empty keeps REALITY off (and the settings are still
  // part of what Equal compares).
  auto off = named::ParseListener(Yaml(
      "{type: http, name: r, reality-config: {dest: 'a:443', private-key: '', short-id: [], server-names: []}}"));
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off.value()->Config()->Equal(*named::ParseListener(Yaml("{type: http, name: r}")).value()->Config()));
}

TEST_F(ListenerSetTest, NamedSocksOnAPortRangeAndItsLifecycle) {
  kt::LogCapture logs;
  const auto port = FreePortPair();
  ASSERT_NE(port, 0);
  const auto yaml = fmt::format("{{type: socks, name: office, listen: 127.0.0.1, port: {}-{}}}", port, port + 1);
  auto l = named::ParseListener(Yaml(yaml)).value();
  PatchInboundListeners({{"office", l}}, tunnel, true);
  EXPECT_EQ(l->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port + 1));
  for (auto p : {port, static_cast<std::uint16_t>(port + 1)}) {
    EXPECT_TRUE(TcpOpen(p));
    EXPECT_TRUE(UdpTaken(p));
  }
  EXPECT_EQ(logs.Count("SOCKS[office] proxy listening at: "), 1);
  ASSERT_TRUE(Socks5Connect(port + 1));
  ASSERT_TRUE(kt::Eventually([&] { return !tunnel->Seen().empty(); }, 5s));
  EXPECT_EQ(tunnel->Seen().back().InName, "office");
  EXPECT_EQ(tunnel->Seen().back().Type, constant::Type::Socks5);

  // The same entry again is kept; StopListener leaves it up.
  PatchInboundListeners({{"office", named::ParseListener(Yaml(yaml)).value()}}, tunnel, true);
  EXPECT_EQ(logs.Count("proxy listening at"), 1);
  ReCreateMixed(static_cast<int>(FreePortPair()), tunnel);
  StopListener();
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_TRUE(Socks5Connect(port));

  // Another kind under the same name and keys replaces it.
  const auto mixed_yaml = fmt::format("{{type: mixed, name: office, listen: 127.0.0.1, port: {}-{}}}", port, port + 1);
  PatchInboundListeners({{"office", named::ParseListener(Yaml(mixed_yaml)).value()}}, tunnel, true);
  EXPECT_EQ(logs.Count("Mixed(http+socks)[office] proxy listening at: "), 1);
  ASSERT_EQ(InboundListeners().size(), 1u);

  // A name left out is closed.
  PatchInboundListeners({}, tunnel, true);
  EXPECT_TRUE(InboundListeners().empty());
  EXPECT_FALSE(TcpOpen(port));
  EXPECT_FALSE(UdpTaken(port + 1));
}

TEST_F(ListenerSetTest, FailedListenClosesWhatItOpened) {
  // The second port is taken: a listening socket on a port the system gave.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  const auto busy_port = ntohs(at.sin_port);
  const auto port = FreePortPair();
  kt::LogCapture logs;
  auto l = named::ParseListener(
               Yaml(fmt::format("{{type: mixed, name: busy, listen: 127.0.0.1, port: '{},{}'}}", port, busy_port)))
               .value();
  PatchInboundListeners({{"busy", l}}, tunnel, false);
  EXPECT_EQ(logs.Count("Listener busy listen err: "), 1);
  EXPECT_TRUE(InboundListeners().empty());
  EXPECT_FALSE(TcpOpen(port));
  EXPECT_FALSE(UdpTaken(port));
  ::close(fd);
}

TEST_F(ListenerSetTest, NamedListenerOnAllAddressesWithoutUsersWarns) {
  kt::LogCapture logs;
  auto open = named::ParseListener(Yaml("{type: http, name: open, users: []}")).value();
  auto local = named::ParseListener(Yaml("{type: http, name: local, listen: 127.0.0.1, users: []}")).value();
  auto guarded =
      named::ParseListener(Yaml("{type: http, name: guarded, users: [{username: u, password: p}]}")).value();
  PatchInboundListeners({{"open", open}, {"local", local}, {"guarded", guarded}}, tunnel, true);
  EXPECT_EQ(logs.Count("without authentication", log::LogLevel::Warning), 1);
  EXPECT_EQ(logs.Count("listener open accepts clients on 0.0.0.0:0 without authentication"), 1);
  // Port 0: the system picks one and Address shows it.
  EXPECT_NE(PortOf(open->Address()), 0);
}

}  // namespace
}  // namespace drovane::listener

namespace drovane::listener {
namespace {

// The legacy "tuic-server" key: one server, kept while its text is the
// same, replaced when it changes, closed when disabled; a users key that is
// no UUID is skipped by name.
TEST_F(ListenerSetTest, TheLegacyTuicServerIsReplacedWhenItsTextChanges) {
  kt::LogCapture logs;
  tuic_listener::TuicServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"b831381d-6324-4d53-ad4f-8cda48b30811", "pw"}, {"not-a-uuid", "secret"}};
  ReCreateTuic(cfg, tunnel);
  ReCreateTuic(cfg, tunnel);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:", log::LogLevel::Info), 1);
  EXPECT_EQ(logs.Count("[TUIC] users key not-a-uuid is not a UUID, skipped", log::LogLevel::Warning), 1);
  cfg.Users.pop_back();
  ReCreateTuic(cfg, tunnel);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:", log::LogLevel::Info), 2);
  cfg.Enable = false;
  ReCreateTuic(cfg, tunnel);
  ReCreateTuic(cfg, tunnel);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:", log::LogLevel::Info), 2);
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// Each io thread accepts on a listener's socket on its own: while the
// others are busy, a connection is accepted and served by the one that is
// free, on that thread, whichever it is (one accept loop handing
// connections round would leave it queued while its own thread is busy).
TEST(ServeAcceptsTest, AConnectionIsServedByAnIoThreadThatIsFreeOnThatThread) {
  IoPool pool(3);
  const auto lanes = pool.executors();
  std::vector<std::thread::id> ids;
  for (const auto& ex : lanes)
    ids.push_back(kt::RunOn(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }));
  auto tl = inbound::Listen(lanes, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(tl) << tl.error().text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::thread::id, bool>> served;  // the thread, and the connection's own
  auto l = ServeAccepts(
      std::move(*tl), "127.0.0.1:0", lanes.front(),
      [&](net::ConnPtr c) {
        const auto ex = c->executor();  // kept: target() points into it
        const auto* io = ex.target<boost::asio::io_context::executor_type>();
        const bool own = io && io->running_in_this_thread();
        (void)c->Close();
        std::lock_guard lk(mu);
        served.emplace_back(std::this_thread::get_id(), own);
        cv.notify_all();
      },
      "test accept loop");
  const auto port = PortOf(l->Address());
  for (std::size_t free = 0; free < lanes.size(); ++free) {
    SCOPED_TRACE(free);
    std::promise<void> release;
    const auto hold = release.get_future().share();
    std::vector<std::future<void>> started;
    for (std::size_t j = 0; j < lanes.size(); ++j) {
      if (j == free) continue;
      auto busy = std::make_shared<std::promise<void>>();
      started.push_back(busy->get_future());
      boost::asio::post(lanes[j], [busy, hold] {
        busy->set_value();
        hold.wait();
      });
    }
    for (auto& f : started) f.wait();
    EXPECT_TRUE(TcpOpen(port));
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return served.size() == free + 1; }));
    if (served.size() == free + 1) {
      EXPECT_EQ(served.back().first, ids[free]);
      EXPECT_TRUE(served.back().second);
    }
    lk.unlock();
    release.set_value();
  }
  // Stopped: the port refuses at once, and the next listener takes it.
  EXPECT_TRUE(l->Close());
  EXPECT_FALSE(TcpOpen(port));
  auto next = inbound::Listen(lanes, "tcp", fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE((*next)->Close());
  for (const auto& ex : lanes) WaitQueued(ex);
}

// A connection's task outlives the listener that accepted it: what its
// handler (a coroutine lambda) captured lives until the task ends, though
// the listener's accept loops, which held the handler, are gone.
TEST(ServeTcpTest, AConnectionGoesOnWithWhatItsHandlerCapturedAfterTheListenerCloses) {
  struct Server final : ServerListener {
    std::string Config() const override { return {}; }
  } server;
  auto marker = std::make_shared<const int>(7);
  const std::weak_ptr<const int> alive = marker;
  auto reading = std::make_shared<std::promise<void>>();
  auto read = std::make_shared<std::promise<int>>();
  auto reading_f = reading->get_future();
  auto read_f = read->get_future();
  ASSERT_TRUE(server.ServeTcp(
      "127.0.0.1:0",
      [marker, reading, read](net::ConnPtr c) -> Task<void> {
        reading->set_value();
        std::uint8_t b[1];
        auto r = co_await c->Read(b);
        read->set_value(r.err ? -1 : *marker);
        (void)c->Close();
      },
      "test"));
  marker.reset();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PortOf(server.AddrList().front()));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(reading_f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(server.Close());
  // Every io thread has run its lane's close and the end of its accept loop.
  for (int round = 0; round < 2; ++round)
    for (const auto& ex : io_pool().executors()) kt::RunOn(ex, []() -> Task<void> { co_return; });
  const bool kept = !alive.expired();
  EXPECT_TRUE(kept) << "the handler's captures went with the accept loops";
  // Else the task must not go on into them: its client stays open.
  if (!kept) return;
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(read_f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read_f.get(), 7);
  EXPECT_TRUE(kt::Eventually([&] { return alive.expired(); }));
  ::close(client);
}

}  // namespace
}  // namespace drovane::listener
