// The DNS front against real programs on loopback: dig and kdig ask our
// server, unbound answers real names, python's HTTP server is reached
// through the tunnel by the name behind a fake address.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/net/deadline/pipe.h"
#include "component/profile/cachefile/cachefile.h"
#include "config/config.h"
#include "dns/h3_testutil.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/testutil.h"
#include "rules/rules.h"
#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/quic_go_peer.h"
#include "testing/task.h"
#include "tunnel/handle.h"
#include "tunnel/testutil.h"

namespace drovane::dns {
namespace {

namespace fs = std::filesystem;
namespace kt = kalvento::testing;
namespace tt = tunnel::testing;
using namespace std::chrono_literals;
using netip::Addr;

// Tests run the whole front in this process and real programs beside it. install puts the
// resolvers, the enhancer and the service into process-wide defaults, so TearDown must clear them
// before the next test starts.
class DnsFrontPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs apart. A directory left by an earlier
    // run with the same id is removed first.
    dir = fs::temp_directory_path() / ("dns-front-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The listener goes first, so that no query is still being served when the tunnel state and
    // the upstream programs go. The directory goes last because unbound's configuration and the
    // cache file live in it.
    ReCreateServer("", nullptr);
    tt::Reset();
    peers.clear();
    fs::remove_all(dir);
  }

  // unbound with the static zone test.; its port, 0 when it did not start.
  std::uint16_t startUnbound(const std::vector<std::string>& records) {
    // FreePort only finds a port, it does not hold it. Another process may take it before unbound
    // binds, so a failed start is repeated with a new port, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = kt::FreePort(kt::Proto::UDP);
      const std::string conf = (dir / "unbound.conf").string();
      // Opening truncates, so a later attempt leaves nothing of the previous port in the file.
      std::ofstream f(conf);
      // The static zone makes unbound answer names under test. from local-data alone and deny the
      // rest itself instead of asking the internet. Without the validator module it needs no trust
      // anchor, and the empty username and chroot let it run as the current user and read its file
      // by full path.
      f << "server:\n  interface: 127.0.0.1@" << port << "\n  port: " << port
        << "\n  do-daemonize: no\n  so-reuseport: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
           "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n  do-tcp: no\n"
           "  access-control: 127.0.0.0/8 allow\n  local-zone: \"test.\" static\n";
      for (const auto& r : records) f << "  local-data: \"" << r << "\"\n";
      // Closed explicitly because f lives until the end of the round, and unbound must find the
      // complete text on disk when it starts.
      f.close();
      std::string why;
      auto p = kt::Peer::Start({"unbound", "-d", "-c", conf}, &why);
      // A program that cannot be launched at all will not do better on another port, so the loop
      // ends here.
      if (!p) break;
      // TCP is switched off in the configuration above, so UDP is the one protocol to wait for.
      if (kt::WaitPort(p->pid(), kt::Proto::UDP, port)) {
        peers.push_back(std::move(p));
        return port;
      }
    }
    ADD_FAILURE() << "unbound did not start";
    return 0;
  }

  std::shared_ptr<fakeip::Pool> filePool(const std::shared_ptr<cachefile::CacheFile>& f) {
    auto p = fakeip::Pool::NewWithCacheFile(netip::Prefix::Parse("198.18.0.1/16").value(), f);
    EXPECT_TRUE(p);
    return *p;
  }

  // Installs the front as the configuration applier does and starts the
  // server on a free port; the port.
  std::uint16_t install(std::uint16_t upstream, std::shared_ptr<fakeip::Pool> pool, std::uint16_t port = 0) {
    NameServer ns;
    ns.Net = "udp";
    ns.Addr = "127.0.0.1:" + std::to_string(upstream);
    return install(ns, std::move(pool), port);
  }
  // Builds resolvers and enhancer, makes them the process defaults, then starts the listener. A
  // port of 0 means pick a free one; 0 is also returned when no listener came up. The parts are
  // kept in the fixture so that tests can query them directly.
  std::uint16_t install(const NameServer& ns, std::shared_ptr<fakeip::Pool> pool, std::uint16_t port = 0) {
    Config cfg;
    cfg.NameServer = {ns};
    auto rs = NewResolver(cfg);
    EXPECT_TRUE(rs);
    resolvers = std::make_shared<Resolvers>(std::move(*rs));
    auto skipper = std::make_shared<fakeip::Skipper>();
    // Names under real.test are exempt from fake addresses and go to the nameserver. Any other
    // name a test asks for gets an address from the pool.
    skipper->Rules = {rules::ParseRule("DOMAIN-SUFFIX", "real.test", "real-ip", {}, nullptr).value()};
    auto e = NewEnhancer({.EnhancedMode = constant::DNSMode::FakeIP,
                          .Pool = std::move(pool),
                          .FakeIPSkipper = skipper,
                          .FakeIPTTL = 1,
                          .UseHosts = true});
    // Must run before SetDefaultEnhancer below, which replaces the enhancer being read here. When
    // the default is null, as after the shutdown in the restart test, nothing is carried over.
    if (auto prev = std::dynamic_pointer_cast<ResolverEnhancer>(resolver::DefaultEnhancer())) e->PatchFrom(*prev);
    enhancer = e;
    auto service = NewService(newHandler(resolvers, e));
    resolver::SetDefaultResolver(resolvers);
    resolver::SetDefaultEnhancer(e);
    resolver::SetDefaultService(service);
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A port the caller fixed is tried once, since choosing another would break what was asked
      // for. A port picked here may be lost to another process, hence the retries.
      const auto p = port ? port : testing::DualFreePort();
      ReCreateServer("127.0.0.1:" + std::to_string(p), service);
      if (kt::Eventually([] { return CurrentServer()->Listening(); }, 5s)) return p;
      if (port) break;
    }
    ADD_FAILURE() << "our DNS server did not listen";
    return 0;
  }

  // The A records dig prints for the name, asked over UDP or TCP.
  static std::vector<std::string> dig(std::uint16_t port, const std::string& name, bool tcp = false,
                                      const std::string& tool = "dig") {
    std::vector<std::string> argv = {tool, "@127.0.0.1", "-p", std::to_string(port), "+noall", "+answer"};
    // The two options count differently: dig's +tries=3 is three attempts in total, kdig's
    // +retry=2 is two after the first, so both tools ask up to three times.
    argv.push_back(tool == "dig" ? "+tries=3" : "+retry=2");
    if (tcp) argv.push_back("+tcp");
    argv.push_back(name);
    argv.push_back("A");
    auto r = kt::Run(argv);
    EXPECT_TRUE(r.ok()) << r.output;
    std::vector<std::string> out;
    static const std::regex a(R"(\sA\s+(\d+\.\d+\.\d+\.\d+))");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), a), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }

  fs::path dir;
  // Programs in the order they were started. The DNS over QUIC test relies on that and finds its
  // proxy at the back, behind unbound.
  std::vector<std::unique_ptr<kt::Peer>> peers;
  std::shared_ptr<Resolvers> resolvers;
  // The enhancer installed last, kept to look up mappings without going through DNS.
  std::shared_ptr<ResolverEnhancer> enhancer;
};

TEST_F(DnsFrontPeer, DigGetsFakeAddressesAndTheFilterKeepsRealOnes) {
  REQUIRE_PROGRAMS("unbound", "dig", "kdig");
  const auto ub = startUnbound({"www.real.test. 60 IN A 10.7.7.7"});
  ASSERT_NE(ub, 0);
  auto file = cachefile::CacheFile::Open((dir / "cache.db").string());
  const auto port = install(ub, filePool(file));
  ASSERT_NE(port, 0);
  // Addresses are handed out in the order names are first asked, so these lines depend on their
  // sequence: a.test takes .4 and b.test .5.
  EXPECT_EQ(dig(port, "a.test"), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(dig(port, "b.test", true), std::vector<std::string>{"198.18.0.5"});
  // Another spelling, tool or transport must not use up a new address: A.TEST is the same name as
  // a.test and gets .4 again.
  EXPECT_EQ(dig(port, "A.TEST", false, "kdig"), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(dig(port, "b.test", true, "kdig"), std::vector<std::string>{"198.18.0.5"});
  EXPECT_EQ(dig(port, "www.real.test"), std::vector<std::string>{"10.7.7.7"});
  // The real answer maps back for the tunnel, the fake ones are fake.
  EXPECT_EQ(enhancer->FindHostByIP(Addr::MustParse("10.7.7.7")), "www.real.test");
  EXPECT_TRUE(enhancer->IsFakeIP(Addr::MustParse("198.18.0.5")));
  EXPECT_FALSE(enhancer->IsFakeIP(Addr::MustParse("10.7.7.7")));
}

TEST_F(DnsFrontPeer, RestartWithThePersistentStoreContinues) {
  REQUIRE_PROGRAMS("unbound", "dig");
  const auto ub = startUnbound({});
  ASSERT_NE(ub, 0);
  std::uint16_t port = 0;
  {
    auto file = cachefile::CacheFile::Open((dir / "cache.db").string());
    port = install(ub, filePool(file));
    ASSERT_NE(port, 0);
    EXPECT_EQ(dig(port, "one.test"), std::vector<std::string>{"198.18.0.4"});
    EXPECT_EQ(dig(port, "two.test"), std::vector<std::string>{"198.18.0.5"});
    // Shutdown: the state is stored, the server stops, the file closes.
    resolver::StoreFakePoolState();
    ReCreateServer("", nullptr);
    // With the default cleared, the next install has no previous enhancer to patch from. Whatever
    // the second half of the test finds can then only come from the cache file.
    resolver::SetDefaultEnhancer(nullptr);
    // The fixture's own reference goes too, before the file beneath the pool is closed.
    enhancer.reset();
    file->Close();
  }
  auto file = cachefile::CacheFile::Open((dir / "cache.db").string());
  port = install(ub, filePool(file));
  ASSERT_NE(port, 0);
  // A new name is asked first on purpose. If the pool had started over, three.test would get .4,
  // which belongs to one.test; .6 shows that the position was restored as well as the names.
  EXPECT_EQ(dig(port, "three.test"), std::vector<std::string>{"198.18.0.6"});
  EXPECT_EQ(dig(port, "one.test"), std::vector<std::string>{"198.18.0.4"});
  // two.test has not been asked since the restart, so its reverse mapping must come from the
  // store.
  EXPECT_EQ(enhancer->FindHostByIP(Addr::MustParse("198.18.0.5")), "two.test");
}

// dig's answer for origin.test is a fake address; a connection to it goes
// through the tunnel, which dials origin.test (unbound gives 127.0.0.1).
TEST_F(DnsFrontPeer, TunnelDialsAFakeAddressByName) {
  REQUIRE_PROGRAMS("unbound", "dig", kt::kPython);
  const auto ub = startUnbound({"origin.test. 60 IN A 127.0.0.1"});
  ASSERT_NE(ub, 0);
  // Nothing has to survive a restart here, so the pool works without a cache file.
  auto pool = fakeip::Pool::New(netip::Prefix::Parse("198.18.0.1/16").value(), 1000, false);
  ASSERT_TRUE(pool);
  auto direct = adapter::NewProxy(outbound::NewDirect());
  // Both names lead to the same direct outbound, so the connection is dialled directly whichever
  // of the two the tunnel selects.
  tt::Reset({{"DIRECT", direct}, {"GLOBAL", direct}});
  const auto port = install(ub, *pool);
  ASSERT_NE(port, 0);
  resolver::SetDirectHostResolver(resolvers);

  // The temporary stream is flushed and closed at the end of the statement, before the HTTP server
  // can read the file.
  std::ofstream(dir / "hello.txt") << "reached by name\n";
  const auto httpPort = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto http = kt::Peer::Start(
      {kt::kPython, "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1", "--directory", dir.string()},
      &why);
  ASSERT_TRUE(http) << why;
  ASSERT_TRUE(kt::WaitPort(http->pid(), kt::Proto::TCP, httpPort)) << http->Output();

  const auto fake = dig(port, "origin.test");
  ASSERT_EQ(fake.size(), 1u);
  ASSERT_TRUE(enhancer->IsFakeIP(Addr::MustParse(fake[0])));

  // What an inbound would know of the connection: only the fake address, with Host left empty. The
  // object is shared with the tunnel, so the name it fills in can be checked afterwards.
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = Addr::MustParse("192.0.2.1");
  m->SrcPort = 5000;
  m->DstIP = Addr::MustParse(fake[0]);
  m->DstPort = httpPort;
  const auto ex = io_pool().next();
  auto [client, engine] = net::deadline::Pipe(ex);
  // The tunnel serves its end of the pipe while the client below writes and reads the other, so it
  // has to run alongside and is awaited only after the response is in.
  auto done = kt::Go(ex, [engine, m]() -> Task<void> { co_await tunnel::Tunnel()->HandleTCPConn(engine, m); });
  // With HTTP/1.0 the server closes after its response. That close is what lets ReadAll return.
  const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: origin.test\r\n\r\n";
  auto c = client;
  auto response = kt::RunOn(ex, [c, request]() -> Task<std::string> {
    (void)co_await c->Write(tt::Bytes(request));
    co_return co_await tt::ReadAll(c);
  });
  kt::Await(done);
  EXPECT_EQ(response.rfind("HTTP/1.0 200", 0), 0u) << response;
  EXPECT_NE(response.find("reached by name"), std::string::npos) << response;
  EXPECT_EQ(m->Host, "origin.test");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::FakeIP);
  // Stopped before its output is read, so the request line has been written by then.
  http->Stop();
  EXPECT_NE(http->Output().find("\"GET /hello.txt HTTP/1.0\" 200"), std::string::npos) << http->Output();
}

// A DNS over QUIC nameserver written as the configuration writes it
// (quic://127.0.0.1:PORT; quic-go's program in front of unbound) answers
// dig at our DNS listener.
TEST_F(DnsFrontPeer, DigIsAnsweredThroughADnsOverQuicNameserver) {
  REQUIRE_PROGRAMS("unbound", "dig", "go");
  const auto upstream = startUnbound({"www.real.test. 60 IN A 10.7.7.8"});
  ASSERT_NE(upstream, 0);
  std::string why;
  const std::string bin = kt::BuildQuicGoPeer(QUIC_GO_PEER_SRC, &why);
  ASSERT_FALSE(bin.empty()) << why;
  std::ofstream(dir / "cert.pem") << kt::QuicTestPki().leaf.cert_pem;
  std::ofstream(dir / "key.pem") << kt::QuicTestPki().leaf.key_pem;
  auto doq = kt::Peer::Start({bin, (dir / "cert.pem").string(), (dir / "key.pem").string(), "doq",
                              "127.0.0.1:" + std::to_string(upstream)}, &why);
  ASSERT_TRUE(doq) << why;
  const std::string doqPort = kt::WaitPeerLine(*doq, "PORT ");
  ASSERT_NE(doqPort, "<none>") << doq->Output();
  peers.push_back(std::move(doq));
  // The test authority is not among the roots here.
  auto parsed = config::parseNameServer({"quic://127.0.0.1:" + doqPort + "#skip-cert-verify=true"}, false, false);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 1u);
  // As the configuration applier hands it over.
  const auto& read = (*parsed)[0];
  // A field-by-field copy that follows the member order of NameServer.
  NameServer ns{read.Net, read.Addr, read.ProxyAdapter, read.ProxyName, read.Params, read.PreferH3};
  // The scheme has become Net, and the fragment with its parameter is no longer part of the
  // address.
  EXPECT_EQ(ns.Net, "quic");
  EXPECT_EQ(ns.Addr, "127.0.0.1:" + doqPort);
  auto file = cachefile::CacheFile::Open((dir / "cache.db").string());
  const auto port = install(ns, filePool(file));
  ASSERT_NE(port, 0);
  // Filtered from fake-IP: the real answer, through DoQ.
  EXPECT_EQ(dig(port, "www.real.test"), std::vector<std::string>{"10.7.7.8"});
  // DNS over QUIC requires message ID 0 on the wire, so the lines showing ID 0 must be as many as
  // the ID lines altogether.
  EXPECT_EQ(kt::CountPeerLines(*peers.back(), "QUERYID 0"), kt::CountPeerLines(*peers.back(), "QUERYID "));
}

// A DNS over HTTPS nameserver on HTTP/3 alone ("#h3=true"; our own HTTP/3
// server, answering 10.9.8.7) answers dig at our DNS listener.
TEST_F(DnsFrontPeer, DigIsAnsweredThroughAnHttp3DohNameserver) {
  REQUIRE_PROGRAMS("dig");
  testing::H3DohServer srv;
  const auto ex = io_pool().next();
  ASSERT_TRUE(kt::RunOn(ex, [&]() -> Task<bool> {
    co_return co_await srv.Start(kt::QuicTestPki().leaf.cert_pem, kt::QuicTestPki().leaf.key_pem);
  }));
  // The test authority is not among the roots here.
  auto parsed = config::parseNameServer(
      {"https://127.0.0.1:" + std::to_string(srv.port) + "/dns-query#h3=true&skip-cert-verify=true"}, false, false);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 1u);
  // As the configuration applier hands it over.
  const auto& read = (*parsed)[0];
  NameServer ns{read.Net, read.Addr, read.ProxyAdapter, read.ProxyName, read.Params, read.PreferH3};
  EXPECT_EQ(ns.Net, "https");
  EXPECT_EQ(ns.Params.at("h3"), "true");
  auto file = cachefile::CacheFile::Open((dir / "cache.db").string());
  const auto port = install(ns, filePool(file));
  ASSERT_NE(port, 0);
  // Filtered from fake-IP: the real answer, over HTTP/3.
  EXPECT_EQ(dig(port, "www.real.test"), std::vector<std::string>{"10.9.8.7"});
  EXPECT_EQ(dig(port, "other.real.test", true), std::vector<std::string>{"10.9.8.7"});
  // Two different names are asked, so a cached answer cannot stand in for the second request. More
  // than two is allowed, as a query may be repeated.
  EXPECT_GE(srv.requests.load(), 2);
  // srv is a local and ends before TearDown runs. The listener and the resolvers that hold
  // connections to it are therefore dropped first, and the server is stopped on the executor it
  // was started on.
  ReCreateServer("", nullptr);
  resolvers.reset();
  kt::RunOn(ex, [&]() -> Task<void> {
    srv.Stop();
    co_return;
  });
}

}  // namespace
}  // namespace drovane::dns
