#include "hub/executor/executor.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/geodata/loader.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/resolver.h"
#include "component/resolver/service.h"
#include "common/async/io_pool.h"
#include "component/dialer/dialer.h"
#include "adapter/outbound/outbound.h"
#include "component/geodata/init.h"
#include "component/http/http.h"
#include "constant/metadata.h"
#include "dns/server.h"
#include "dns/testutil.h"
#include "listener/listener.h"
#include "listener/tun/device.h"
#include "component/geodata/matcher.h"
#include "listener/auth/auth.h"
#include "ntp/ntp/service.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "tunnel/tunnel.h"

namespace drovane::executor {
namespace {

namespace fs = std::filesystem;

TEST(Executor, GeneralReadsBackAsStored) {
  struct Case {
    std::string loader, matcher, wantLoader, wantMatcher;
  };
  const Case cases[] = {
      {"memc", "hybrid", "memconservative", "mph"},
      {"memconservative", "mph", "memconservative", "mph"},
      {"standard", "succinct", "standard", "succinct"},
      {"standard", "whatever", "standard", "succinct"},
  };
  const auto saved = GetGeneral();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader + "/" + c.matcher);
    config::General g;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    g.IPv6 = true;
    g.KeepAliveIdle = 600;
    g.KeepAliveInterval = 15;
    g.RoutingMark = 0x2a;
    g.Interface = "lo";
    g.Mode = tunnel::TunnelMode::Global;
    g.GlobalUA = "agent/1";
    g.ETagSupport = true;
    g.Inbound.InboundTfo = true;
    updateGeneral(g, false);
    const auto back = GetGeneral();
    EXPECT_EQ(back.GeodataLoader, c.wantLoader);
    EXPECT_EQ(back.GeositeMatcher, c.wantMatcher);
    EXPECT_TRUE(back.IPv6);
    EXPECT_EQ(back.KeepAliveIdle, 600);
    EXPECT_EQ(back.KeepAliveInterval, 15);
    EXPECT_EQ(back.RoutingMark, 0x2a);
    EXPECT_EQ(back.Interface, "lo");
    EXPECT_EQ(back.Mode, tunnel::TunnelMode::Global);
    EXPECT_EQ(back.GlobalUA, "agent/1");
    EXPECT_TRUE(back.ETagSupport);
    EXPECT_TRUE(back.Inbound.InboundTfo);
  }
  updateGeneral(saved, false);
}

// The rules for marked sockets at the TUN's first priority, as
// "family/table/mark" texts.
std::vector<std::string> markRules() {
  std::vector<std::string> out;
  auto rules = tun::ListRules(9000);
  EXPECT_TRUE(rules) << rules.error().text();
  if (!rules) return out;
  for (const auto& r : *rules)
    if (std::count(r.begin(), r.end(), '/') == 2) out.push_back(r);
  return out;
}

// A TUN with auto-route and no interface binding keeps the core's own
// connections out of itself by a routing mark: the core's sockets and the
// TUN's rule for marked sockets name the same mark through every apply,
// the user's when set, else the TUN's own (0x2024), whatever mark was in
// force when the TUN started.
TEST(Executor, ApplyKeepsTheTunOutputMark) {
  REQUIRE_NETNS();
  namespace kt = kalvento::testing;
  std::string why;
  auto ns = kt::NetNs::Create("exm" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  ASSERT_TRUE(ns->Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}).ok());
  ASSERT_TRUE(ns->Ip({"addr", "add", "10.212.0.1/24", "dev", "d0"}).ok());
  for (const char* d : {"d0", "d1", "lo"}) ASSERT_TRUE(ns->Ip({"link", "set", d, "up"}).ok());
  ASSERT_TRUE(ns->Ip({"route", "add", "default", "via", "10.212.0.2"}).ok());
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_TRUE(ns->Enter());
  (void)io_pool().size();

  listener_config::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.AutoDetectInterface = false;
  t.Inet4Address = {netip::Prefix::Parse("198.18.0.1/30").value()};
  struct Case {
    int user, want;
  };
  auto rule = [](int mark) { return std::vector<std::string>{fmt::format("4/254/{:#x}", mark)}; };
  struct Start {
    int user_at_start;
    std::vector<Case> applies;
    int after_cleanup;  // the user's mark stays, the TUN's own goes
  };
  const Start starts[] = {
      {0, {{0, 0x2024}, {0x55, 0x55}, {0x66, 0x66}, {0, 0x2024}}, 0},
      {0x77, {{0x77, 0x77}, {0, 0x2024}, {0x88, 0x88}}, 0x88},
  };
  for (const auto& st : starts) {
    SCOPED_TRACE(fmt::format("TUN started with routing-mark {:#x}", st.user_at_start));
    config::General at_start;
    at_start.RoutingMark = st.user_at_start;
    updateGeneral(at_start, false);
    listener::ReCreateTun(t, tunnel::Tunnel());
    const auto running = listener::TunAddress();
    ASSERT_FALSE(running.empty());
    const int first = st.user_at_start != 0 ? st.user_at_start : 0x2024;
    EXPECT_EQ(dialer::GlobalRoutingMark(), first);
    EXPECT_EQ(markRules(), rule(first));
    // The settings read back the user's mark, never the TUN's.
    EXPECT_EQ(GetGeneral().RoutingMark, st.user_at_start);
    for (const Case c : st.applies) {
      SCOPED_TRACE(fmt::format("apply routing-mark {:#x}", c.user));
      config::General g;
      g.RoutingMark = c.user;
      updateGeneral(g, false);  // a whole apply touches no listener
      EXPECT_EQ(dialer::GlobalRoutingMark(), c.want);
      EXPECT_EQ(markRules(), rule(c.want));
      EXPECT_EQ(GetGeneral().RoutingMark, c.user);
      listener::ReCreateTun(t, tunnel::Tunnel());  // same settings: kept
      EXPECT_EQ(listener::TunAddress(), running);
      EXPECT_EQ(dialer::GlobalRoutingMark(), c.want);
      EXPECT_EQ(markRules(), rule(c.want));
    }
    // A temporary apply restores what it read back: the user's mark, so
    // the TUN's own still goes with it.
    {
      const int before = dialer::GlobalRoutingMark();
      config::General tmp;
      tmp.RoutingMark = 0x99;
      auto restore = temporaryUpdateGeneral(tmp);
      EXPECT_EQ(dialer::GlobalRoutingMark(), 0x99);
      restore();
      EXPECT_EQ(dialer::GlobalRoutingMark(), before);
      EXPECT_EQ(markRules(), rule(before));
      EXPECT_EQ(GetGeneral().RoutingMark, st.applies.back().user);
    }
    listener::Cleanup();
    EXPECT_EQ(dialer::GlobalRoutingMark(), st.after_cleanup);
    EXPECT_TRUE(markRules().empty());
    updateGeneral(config::General{}, false);
    EXPECT_EQ(dialer::GlobalRoutingMark(), 0);
  }
  (void)::setns(home, CLONE_NEWNET);
  ::close(home);
}

TEST(Executor, TemporaryGeneralIsUndone) {
  config::General before;
  before.Mode = tunnel::TunnelMode::Rule;
  before.Interface = "before0";
  before.GeodataLoader = "standard";
  updateGeneral(before, false);
  config::General during = before;
  during.Mode = tunnel::TunnelMode::Direct;
  during.Interface = "during0";
  during.GeodataLoader = "memc";
  auto restore = temporaryUpdateGeneral(during);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(GetGeneral().Interface, "during0");
  EXPECT_EQ(geodata::LoaderName(), "memconservative");
  restore();
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(GetGeneral().Interface, "before0");
  EXPECT_EQ(geodata::LoaderName(), "standard");
  updateGeneral(config::General{}, false);
}

TEST(Executor, ReadConfigErrors) {
  const fs::path dir = fs::temp_directory_path() / ("executor-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string missing = (dir / "missing.yaml").string();
  const std::string empty = (dir / "empty.yaml").string();
  const std::string full = (dir / "full.yaml").string();
  std::ofstream(empty).close();
  std::ofstream(full) << "mode: direct\n";

  auto r = readConfig(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stat " + missing + ": no such file or directory");
  r = readConfig(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configuration file " + empty + " is empty");
  r = readConfig(dir.string());  // a directory exists but cannot be read
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir.string() + ": is a directory");
  r = readConfig(full);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "mode: direct\n");

  // A parse keeps the first error with its position; nothing is applied.
  std::ofstream(full) << "proxies:\n  - {name: a, type: nonsense}\n";
  auto cfg = ParseWithPath(full, NewParseContext());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find("proxy 0"), std::string::npos) << cfg.error().text();
  fs::remove_all(dir);
}

TEST(Executor, NtpServerAddress) {
  struct Case {
    std::string server;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"time.example.test", 123, "time.example.test:123"},
      {"192.0.2.7", 1230, "192.0.2.7:1230"},
      {"2001:db8::1", 123, "[2001:db8::1]:123"},
      {"::1", 9, "[::1]:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(NTPServerAddress(c.server, c.port), c.want) << c.server;

  config::NTP n;
  n.Enable = true;
  n.Server = "::1";
  n.Port = 123;
  n.Interval = 30;
  updateNTP(n);
  EXPECT_NE(ntp::CurrentService(), nullptr);
  n.Enable = false;
  updateNTP(n);
  EXPECT_EQ(ntp::CurrentService(), nullptr);
}

TEST(Executor, UsersTurnAuthenticationOnAndOff) {
  auto ctx = NewParseContext();
  auto with = config::Parse("authentication: [\"ann:pw1\", \"bob:pw2\"]\n", ctx);
  ASSERT_TRUE(with) << with.error().text();
  ApplyConfig(*with, false);
  EXPECT_EQ(GetGeneral().Inbound.Authentication, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(tunnel::CurrentStatus(), tunnel::TunnelStatus::Running);
  auto without = config::Parse("mode: rule\n", ctx);
  ASSERT_TRUE(without);
  ApplyConfig(*without, false);
  EXPECT_TRUE(GetGeneral().Inbound.Authentication.empty());
  EXPECT_EQ(listener_auth::Default()->Authenticator(), nullptr);
  // The tables would otherwise outlive the statics their groups use.
  tunnel::UpdateProxies({}, {});
  tunnel::UpdateRules({}, {}, {});
}

// The DNS section installs the resolvers, the enhancer, the service and
// the local server; disabled, it removes them all and stops the server.
TEST(Executor, DnsSectionInstallsAndRemovesTheFront) {
  // The server binds UDP and TCP on one port: it takes one free for both,
  // below the ephemeral range other tests' client sockets draw from.
  const auto port = dns::testing::DualFreePort();
  ASSERT_NE(port, 0);
  auto on = config::Parse(fmt::format("ipv6: true\ndns:\n  enable: true\n  ipv6: false\n  listen: 127.0.0.1:{}\n"
                                      "  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                                      "  nameserver: [udp://127.0.0.1:9]\n",
                                      port),
                          NewParseContext());
  ASSERT_TRUE(on) << on.error().text();
  updateDNS((*on)->DNS, (*on)->General.IPv6);
  EXPECT_NE(resolver::DefaultResolver(), nullptr);
  EXPECT_NE(resolver::ProxyServerHostResolver(), nullptr);
  EXPECT_NE(resolver::DirectHostResolver(), nullptr);
  ASSERT_NE(resolver::DefaultEnhancer(), nullptr);
  EXPECT_TRUE(resolver::DefaultEnhancer()->FakeIPEnabled());
  EXPECT_NE(resolver::DefaultService(), nullptr);
  EXPECT_TRUE(kalvento::testing::Eventually([] { return dns::CurrentServer() && dns::CurrentServer()->Listening(); }));

  config::DNS off;
  updateDNS(off, true);
  EXPECT_EQ(resolver::DefaultResolver(), nullptr);
  EXPECT_EQ(resolver::DefaultEnhancer(), nullptr);
  EXPECT_EQ(resolver::DefaultService(), nullptr);
  EXPECT_TRUE(kalvento::testing::Eventually([] { return !dns::CurrentServer() || !dns::CurrentServer()->Listening(); }));
}

// With the kernel's DNS on and no direct-nameserver, a direct UDP flow
// whose address is already known (and may be stale) resolves its host again
// through the main resolver; with DNS off the known address is kept.
TEST(Executor, DirectUdpResolvesAgainWhileDnsIsOn) {
  using dns::testing::TestServer;
  dns::testing::Handler answerA = [](const dns::Msg& q, bool) {
    std::vector<dns::RR> answer;
    if (q.Question[0].Qtype == dns::TypeA) answer.push_back(TestServer::A(q.Question[0].Name, "192.0.2.77"));
    return std::vector<std::string>{dns::testing::Packed(TestServer::Reply(q, answer))};
  };
  // Made on an io thread: its sockets live in the network namespace the io
  // threads were started in (a test above starts them inside one).
  auto server = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<std::shared_ptr<TestServer>> {
    co_return std::make_shared<TestServer>(answerA);
  });
  TestServer& upstream = *server;
  // Earlier tests may have left IPv6 on; this one asks for IPv4 only.
  const bool ipv6Off = resolver::DisableIPv6();
  resolver::SetDisableIPv6(true);
  struct Restore {
    bool off;
    ~Restore() { resolver::SetDisableIPv6(off); }
  } restore{ipv6Off};
  auto on = config::Parse(fmt::format("dns:\n  enable: true\n  nameserver: [udp://{}]\n", upstream.addr()),
                          NewParseContext());
  ASSERT_TRUE(on) << on.error().text();
  auto direct = outbound::NewDirect();
  auto flow = [&] {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Host = "moved.test";
    m->DstIP = netip::Addr::MustParse("198.51.100.9");  // what the client was told earlier
    m->DstPort = 53;
    auto st = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<Status> {
      co_return co_await direct->ResolveUDP(Context::Background(), m);
    });
    EXPECT_TRUE(st) << st.error().text();
    return m->DstIP.String();
  };
  updateDNS((*on)->DNS, (*on)->General.IPv6);
  EXPECT_EQ(flow(), "192.0.2.77");
  config::DNS off;
  updateDNS(off, true);
  EXPECT_EQ(flow(), "198.51.100.9");
}

// What the apply cannot install is its result, not only a log line: a
// configuration built past the parse's checks.
TEST(Executor, ApplyReturnsWhatItCouldNotInstall) {
  auto parsed = config::Parse("dns: {enable: true, nameserver: [udp://127.0.0.1:9], enhanced-mode: fake-ip}\n",
                              NewParseContext());
  ASSERT_TRUE(parsed) << parsed.error().text();
  struct Case {
    const char* what;
    std::function<void(config::DNS&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"pool without room",
       [](config::DNS& d) { d.FakeIPPool->IPNet = netip::Prefix::Parse("198.18.0.0/30").value(); },
       "[DNS] fake-ip pool 198.18.0.0/30: ipnet don't have valid ip"},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::Config>(**parsed);
    c.spoil(cfg->DNS);
    Error err = ApplyConfig(cfg, false);
    EXPECT_EQ(err.text(), c.message) << c.what;
    EXPECT_EQ(tunnel::CurrentStatus(), tunnel::TunnelStatus::Running) << c.what << ": the other steps still ran";
  }
  EXPECT_FALSE(ApplyConfig(*parsed, false)) << "the unspoilt configuration applies";
  config::DNS off;
  EXPECT_FALSE(updateDNS(off, true));
  tunnel::UpdateProxies({}, {});
  tunnel::UpdateRules({}, {}, {});
}

// Parses queued behind the lock wait as tasks: the holder's own work on the
// blocking pool still finds a thread, however many wait.
TEST(Executor, QueuedParsesLeaveTheBlockingPoolToTheHolder) {
  config::ParseContext ctx;
  std::atomic<int> served{0};
  // The system IPv6 check of each parse runs a job on the blocking pool, as
  // a download's name lookup would.
  ctx.builders.InterfaceAddrs = [&served]() -> Result<std::vector<netip::Prefix>> {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(blocking_pool(), [ran] { ran->set_value(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return Fail(Error::New("the blocking pool had no thread for the parse"));
    ++served;
    return std::vector<netip::Prefix>{};
  };
  constexpr int kParses = 8;  // twice the blocking pool's threads
  std::vector<kalvento::testing::TaskFuture<Result<config::ConfigPtr>>> parses;
  for (int i = 0; i < kParses; ++i) {
    parses.push_back(kalvento::testing::Go(io_pool().next(), [ctx]() -> Task<Result<config::ConfigPtr>> {
      std::string doc = "ipv6: true\nmode: direct\n";
      co_return co_await ParseBytesAsync(std::move(doc), ctx);
    }));
  }
  for (auto& p : parses) {
    auto r = kalvento::testing::Await(p, std::chrono::seconds(120));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->General.Mode, tunnel::TunnelMode::Direct);
  }
  EXPECT_EQ(served.load(), kParses);
}

// While a document is parsed, its own download settings are in force (its
// geodata and provider downloads use them); afterwards the old ones are.
TEST(Executor, ParseUsesTheDocumentsDownloadSettings) {
  config::General before;
  before.Mode = tunnel::TunnelMode::Rule;
  before.GlobalUA = "before/1";
  updateGeneral(before, false);
  config::ParseContext ctx;
  std::string seenUA, seenGeoIp, seenIface;
  bool seenMode = false;
  tunnel::TunnelMode modeDuring{};
  ctx.builders.InterfaceAddrs = [&]() -> Result<std::vector<netip::Prefix>> {
    seenUA = http::UA();
    seenGeoIp = geodata::GeoIpUrl();
    seenIface = dialer::GlobalInterface();
    seenMode = geodata::GeodataMode();
    modeDuring = tunnel::Mode();
    return std::vector<netip::Prefix>{};
  };
  auto cfg = ParseBytes("ipv6: true\nmode: direct\nglobal-ua: doc/2\ngeodata-mode: true\ninterface-name: doc0\n"
                        "geox-url: {geoip: 'http://127.0.0.1:1/geoip.dat'}\n",
                        ctx);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(seenUA, "doc/2");
  EXPECT_EQ(seenGeoIp, "http://127.0.0.1:1/geoip.dat");
  EXPECT_EQ(seenIface, "doc0");
  EXPECT_TRUE(seenMode);
  EXPECT_EQ(modeDuring, tunnel::TunnelMode::Rule) << "live traffic keeps the mode in force";
  EXPECT_EQ(http::UA(), "before/1");
  EXPECT_FALSE(geodata::GeodataMode());
  EXPECT_EQ(dialer::GlobalInterface(), "");
  updateGeneral(config::General{}, false);
}

}  // namespace
}  // namespace drovane::executor
