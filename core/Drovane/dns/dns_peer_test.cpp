// Against unbound, dnsmasq, dig and kdig on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/cidr/ipcidr_set.h"
#include "dns/resolver.h"
#include "dns/testutil.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using kt::RunOn;
using testing::DualFreePort;
using testing::Packed;
using testing::TestServer;

// Here our own clients and messages meet foreign programs. The Start helpers launch an upstream
// and return its port, the Ask helpers block the test thread while the query runs on an io thread,
// and first reduces a reply to text that can be compared.
class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a writable array and
    // not a literal.
    char tmpl[] = "/tmp/dns-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The programs go before the directory that holds their configuration.
    peers.clear();
    (void)kt::Run({"rm", "-rf", dir});
  }

  // An unbound serving the static zone test. with the given records.
  std::uint16_t StartUnbound(const std::string& name, const std::vector<std::string>& records) {
    // The function is called once per attempt, so the file is rewritten for each new port. The
    // name keeps the files of two servers in one test apart, as with home.conf and corp.conf.
    return startOnFreePort([&](std::uint16_t port) {
      const std::string conf = dir + "/" + name + ".conf";
      std::ofstream f(conf);
      // TCP stays at unbound's default, which is on, because startOnFreePort also waits for the
      // TCP listener. f is closed when the function returns, before the program is launched.
      f << "server:\n  interface: 127.0.0.1@" << port << "\n  port: " << port
        << "\n  do-daemonize: no\n  so-reuseport: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
           "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
           "  local-zone: \"test.\" static\n";
      for (const auto& r : records) f << "  local-data: \"" << r << "\"\n";
      return std::vector<std::string>{"unbound", "-d", "-c", conf};
    });
  }

  std::uint16_t StartDnsmasq(const std::vector<std::string>& extra) {
    return startOnFreePort([&](std::uint16_t port) {
      // -k keeps dnsmasq in the foreground, so it stays our child process. With no configuration
      // file, resolv.conf or hosts file, its answers come from the extra options alone.
      std::vector<std::string> argv = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                       "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                                       "-p", std::to_string(port)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    });
  }

  // Asks one client directly, with neither policy nor cache in between. The coroutine holds its
  // own copies of client and question, and the context ends it after ten seconds.
  Result<Msg> Ask(const ClientPtr& c, const std::string& name, std::uint16_t type) {
    Msg q;
    q.SetQuestion(name, type);
    return RunOn(ex, [c, q]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    });
  }
  // The same question put to the complete resolver, where policy, fallback and cache take part.
  Result<Msg> Ask(const std::shared_ptr<Resolvers>& r, const std::string& name, std::uint16_t type = TypeA) {
    Msg q;
    q.SetQuestion(name, type);
    return RunOn(ex, [r, q]() -> Task<Result<Msg>> {
      co_return co_await r->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    });
  }
  static NameServer udp(std::uint16_t port, std::string net = "udp") {
    NameServer ns;
    ns.Net = std::move(net);
    ns.Addr = "127.0.0.1:" + std::to_string(port);
    return ns;
  }
  // Failures become text too, so a mismatch prints "error: ..." or "none" beside the expected
  // address instead of dereferencing an empty result.
  static std::string first(const Result<Msg>& r) {
    if (!r) return "error: " + r.error().text();
    auto ips = msgToIP(*r);
    return ips.empty() ? std::string("none") : ips[0].String();
  }

  std::string dir;
  std::vector<std::unique_ptr<kt::Peer>> peers;
  // The process's pool, as in the resolver tests: a resolver's background
  // work and a UDP query's hop onto an io thread may outlive the test, and
  // must not hold on to a pool that ended with it.
  Executor ex = io_pool().at(0);

 private:
  // The peers listen on one port for UDP and TCP; a port free for UDP may
  // be held by a TCP connection (or taken before the peer binds it), so a
  // peer that exits without listening is started again on another port.
  template <typename Argv>
  std::uint16_t startOnFreePort(Argv argvFor) {
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = DualFreePort();
      // Finding no port uses up an attempt, so the loop stays bounded.
      if (port == 0) continue;
      const auto argv = argvFor(port);
      std::string why;
      auto p = kt::Peer::Start(argv, &why);
      // The program could not be launched, which a different port would not change.
      if (!p) {
        ADD_FAILURE() << why;
        return 0;
      }
      // Both listeners must belong to this process. If just one came up, a test over the other
      // transport would fail later and less clearly.
      if (kt::WaitPort(p->pid(), kt::Proto::UDP, port) && kt::WaitPort(p->pid(), kt::Proto::TCP, port)) {
        peers.push_back(std::move(p));
        return port;
      }
      // Collected while p still exists. Only the last failure is reported, and only after the
      // attempts are used up.
      last = p->Command() + " did not listen on " + std::to_string(port) + ":\n" + p->Output();
      if (p->Running()) break;  // alive but not listening: no point in trying again
    }
    ADD_FAILURE() << last;
    return 0;
  }
};

TEST_F(DnsPeerTest, PlainClientsAskUnboundAndDnsmasqOverUdpAndTcp) {
  REQUIRE_PROGRAMS("unbound", "dnsmasq");
  const auto ub = StartUnbound("ub", {"a.test. 60 IN A 10.1.2.3", "h.test. 60 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1"});
  // dnsmasq is given another address for a.test than unbound, so the answer itself shows which
  // server was asked.
  const auto dm = StartDnsmasq({"--address=/a.test/10.4.5.6"});
  ASSERT_TRUE(ub && dm);
  for (const std::string net : {"udp", "tcp"}) {
    EXPECT_EQ(first(Ask(newClient("127.0.0.1:" + std::to_string(ub), nullptr, net, nullptr, ""), "a.test.", TypeA)),
              "10.1.2.3")
        << net;
    EXPECT_EQ(first(Ask(newClient("127.0.0.1:" + std::to_string(dm), nullptr, net, nullptr, ""), "a.test.", TypeA)),
              "10.4.5.6")
        << net;
  }
  // unbound's HTTPS record as we read it.
  auto h = Ask(newClient("127.0.0.1:" + std::to_string(ub), nullptr, "udp", nullptr, ""), "h.test.", TypeHTTPS);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->Answer.size(), 1u);
  // The summary spells out the alpn values but gives only the name of the hint, so the address is
  // checked separately below.
  EXPECT_EQ(msgToHTTPSRRInfo(*h), "alpn:h2,h3;ipv4hint");
  EXPECT_EQ(SVCBHints(*h->Answer[0].Param(SVCBKeyIPv4Hint), false)[0].String(), "192.0.2.1");
}

TEST_F(DnsPeerTest, ALargeTxtRecordFromDnsmasqIsFetchedOverTcpAfterTruncation) {
  REQUIRE_PROGRAMS("dnsmasq");
  // A string within a TXT record holds at most 255 bytes. With their length bytes the three take
  // 256 + 256 + 201 = 713 bytes, more than the 512 a UDP reply may have without EDNS0.
  const std::string a(255, 'a'), b(255, 'b'), c(200, 'c');
  const auto dm = StartDnsmasq({"--txt-record=big.test," + a + "," + b + "," + c});
  ASSERT_TRUE(dm);
  // The capture has to be in place before the exchange, as the retry is logged while it runs.
  kt::LogCapture logs;
  auto client = newClient("127.0.0.1:" + std::to_string(dm), nullptr, "udp", nullptr, "");
  auto r = Ask(client, "big.test.", TypeTXT);
  ASSERT_TRUE(r) << r.error().text();
  // The caller sees the complete TCP reply, not the shortened UDP one that led to it.
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].Txt, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(logs.Count(fmt::format("[DNS] Truncated reply from 127.0.0.1:{} for ;big.test.\tIN\t TXT over UDP, "
                                   "retrying over TCP",
                                   dm)),
            1);
}

TEST_F(DnsPeerTest, TwoUnboundZonesByPolicyFallbackByIpFilterAndTtlCountdown) {
  REQUIRE_PROGRAMS("unbound");
  const auto home = StartUnbound("home", {"a.test. 60 IN A 10.1.2.3", "www.test. 60 IN A 192.0.2.80"});
  const auto corp = StartUnbound("corp", {"a.test. 60 IN A 192.0.2.33", "app.test. 60 IN A 192.0.2.44"});
  ASSERT_TRUE(home && corp);
  auto filter = std::make_shared<cidr::IpCidrSet>();
  ASSERT_TRUE(filter->AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(filter->Merge());
  Config cfg;
  cfg.NameServer = {udp(home)};
  // The fallback goes over TCP while the same server is asked over UDP for the policy, so both
  // transports are used through the resolver.
  cfg.Fallback = {udp(corp, "tcp")};
  cfg.FallbackIPFilter = {filter};
  // home holds no record for app.test, so a query that missed the policy could not produce the
  // expected address.
  cfg.NameServerPolicy = {{"app.test", nullptr, {udp(corp)}}};
  auto r = std::make_shared<Resolvers>(*NewResolver(cfg));
  // By policy: only corp knows app.test.
  EXPECT_EQ(first(Ask(r, "app.test.")), "192.0.2.44");
  // home's answer for a.test lies in 10.0.0.0/8: the fallback's is used.
  EXPECT_EQ(first(Ask(r, "a.test.")), "192.0.2.33");
  // home's answer for www.test does not: kept.
  auto w = Ask(r, "www.test.");
  EXPECT_EQ(first(w), "192.0.2.80");
  // More than two whole seconds pass, so a cached TTL of 60 can be at most 58. The lower bound of
  // 55 leaves room for a slow machine, while a newly fetched record would show 60 and fail.
  std::this_thread::sleep_for(2100ms);
  auto again = Ask(r, "www.test.");
  ASSERT_TRUE(again);
  EXPECT_LE(again->Answer[0].Ttl, 58u);
  EXPECT_GE(again->Answer[0].Ttl, 55u);
}

// What dig and kdig print for a message written by us.
TEST_F(DnsPeerTest, DigAndKdigReadOurMessages) {
  REQUIRE_PROGRAMS("dig", "kdig");
  // The handler gets the parsed query and whether it came over TCP, and returns the packed replies
  // to send.
  TestServer server([](const Msg& q, bool) {
    const std::string name = q.Question[0].Name;
    // The helper chooses the record type from the address: the IPv6 text yields the AAAA record
    // expected below.
    Msg r = TestServer::Reply(q, {TestServer::A(name, "192.0.2.1", 300), TestServer::A(name, "2001:db8::1", 300)});
    RR cname;
    cname.Name = "alias." + name;
    cname.Type = TypeCNAME;
    cname.Ttl = 30;
    cname.Target = name;
    r.Answer.push_back(cname);
    RR txt;
    txt.Name = name;
    txt.Type = TypeTXT;
    txt.Ttl = 30;
    txt.Txt = {"hello world", "second"};
    r.Answer.push_back(txt);
    RR mx;
    mx.Name = name;
    mx.Type = TypeMX;
    mx.Ttl = 30;
    mx.Pref = 10;
    mx.Target = "mail." + name;
    r.Answer.push_back(mx);
    RR https;
    https.Name = name;
    https.Type = TypeHTTPS;
    https.Ttl = 30;
    https.Pref = 1;
    https.Target = ".";
    https.Params = {{SVCBKeyALPN, std::string("\x02h2\x02h3", 6)},
                    {SVCBKeyIPv4Hint, std::string("\xc0\x00\x02\x01", 4)},
                    {SVCBKeyECH, "ECH"}};
    r.Answer.push_back(https);
    RR soa;
    soa.Name = name;
    soa.Type = TypeSOA;
    soa.Ttl = 900;
    soa.Target = "ns1." + name;
    soa.Mbox = "hostmaster." + name;
    soa.Serial = 7;
    soa.Refresh = 3600;
    soa.Retry = 600;
    soa.Expire = 86400;
    soa.Minttl = 60;
    // The SOA goes into the authority section, which is why dig is run with +authority.
    r.Ns.push_back(soa);
    return std::vector<std::string>{Packed(r)};
  });
  const std::string port = std::to_string(server.port());
  // A single attempt, so that a reply dig cannot use shows up as a failure and is not hidden by a
  // second try.
  auto dig = kt::Run({"dig", "@127.0.0.1", "-p", port, "+noall", "+answer", "+authority", "+tries=1", "+time=5",
                      "ours.example", "A"});
  ASSERT_TRUE(dig.ok()) << dig.output;
  // dig lines up the TTL at column 24 with tabs: a name of 13 characters needs two, the 19 of
  // alias.ours.example. just one. ech is printed in base64, where the bytes "ECH" become RUNI.
  for (const auto& line : {"ours.example.\t\t300\tIN\tA\t192.0.2.1", "ours.example.\t\t300\tIN\tAAAA\t2001:db8::1",
                           "alias.ours.example.\t30\tIN\tCNAME\tours.example.",
                           "ours.example.\t\t30\tIN\tTXT\t\"hello world\" \"second\"",
                           "ours.example.\t\t30\tIN\tMX\t10 mail.ours.example.",
                           "ours.example.\t\t30\tIN\tHTTPS\t1 . alpn=\"h2,h3\" ipv4hint=192.0.2.1 ech=RUNI",
                           "ours.example.\t\t900\tIN\tSOA\tns1.ours.example. hostmaster.ours.example. 7 3600 600 86400 60"})
    EXPECT_NE(dig.output.find(line), std::string::npos) << line << "\nin:\n" << dig.output;
  auto kdig = kt::Run({"kdig", "@127.0.0.1", "-p", port, "+noall", "+answer", "+retry=0", "ours.example", "A"});
  ASSERT_TRUE(kdig.ok()) << kdig.output;
  // kdig prints alpn without quotes, so this expected text differs from dig's.
  EXPECT_NE(kdig.output.find("HTTPS\t1 . alpn=h2,h3 ipv4hint=192.0.2.1 ech=RUNI"), std::string::npos) << kdig.output;
  EXPECT_NE(kdig.output.find("AAAA\t2001:db8::1"), std::string::npos) << kdig.output;
}

// dig's and kdig's queries as we read them, client subnet included.
TEST_F(DnsPeerTest, WeReadDigAndKdigQueries) {
  REQUIRE_PROGRAMS("dig", "kdig");
  // The empty reply only lets the tools finish. What counts is the query the server has recorded.
  TestServer server([](const Msg& q, bool) { return std::vector<std::string>{Packed(TestServer::Reply(q, {}))}; });
  const std::string port = std::to_string(server.port());
  // Each option leaves a trace checked below: the buffer size in the OPT record's class, the
  // subnet as an EDNS0 option. +nocookie keeps dig from adding a cookie option.
  ASSERT_TRUE(kt::Run({"dig", "@127.0.0.1", "-p", port, "+tries=1", "+time=5", "+bufsize=1232", "+nocookie",
                       "+subnet=198.51.100.0/24", "Mixed.Case.example", "HTTPS"})
                  .ok());
  ASSERT_TRUE(kt::Run({"kdig", "@127.0.0.1", "-p", port, "+retry=0", "+tcp", "+subnet=2001:db8:1::/48",
                       "v6.example", "AAAA"})
                  .ok());
  auto qs = server.Queries();
  // Exactly one query per tool, in the order they were run. The indexes below depend on it.
  ASSERT_EQ(qs.size(), 2u);
  const Msg& d = qs[0].first;
  ASSERT_EQ(d.Question.size(), 1u);
  // The upper and lower case typed on the command line must survive unpacking, and the final dot
  // is added.
  EXPECT_EQ(d.Question[0], (Question{"Mixed.Case.example.", TypeHTTPS, ClassINET}));
  EXPECT_TRUE(d.RecursionDesired);
  const RR* opt = d.IsEdns0();
  ASSERT_NE(opt, nullptr);
  // In an OPT record the class field carries the sender's UDP payload size.
  EXPECT_EQ(opt->Class, 1232);
  // Returns the first client subnet option, or an empty one whose zero family fails the checks
  // that follow.
  auto subnet = [](const RR* o) {
    for (const auto& x : o->Options)
      if (x.Code == EDNS0SUBNET) return *EDNS0Subnet::Unpack(x.Data);
    return EDNS0Subnet{};
  };
  EXPECT_EQ(subnet(opt).Family, 1);
  EXPECT_EQ(subnet(opt).SourceNetmask, 24);
  // Only the bytes covered by the prefix travel, three for a /24. Unpack has to fill the address
  // up again. Family 1 stands for IPv4 and 2 for IPv6.
  EXPECT_EQ(subnet(opt).Address.String(), "198.51.100.0");
  const Msg& k = qs[1].first;
  // The second half of a recorded pair says that the query came over TCP, as +tcp asked.
  EXPECT_TRUE(qs[1].second);
  EXPECT_EQ(k.Question[0], (Question{"v6.example.", TypeAAAA, ClassINET}));
  ASSERT_NE(k.IsEdns0(), nullptr);
  EXPECT_EQ(subnet(k.IsEdns0()).Family, 2);
  EXPECT_EQ(subnet(k.IsEdns0()).SourceNetmask, 48);
  EXPECT_EQ(subnet(k.IsEdns0()).Address.String(), "2001:db8:1::");
}

// The system client reads the resolv.conf it is given and asks what it lists.
TEST_F(DnsPeerTest, SystemResolverUsesTheGivenResolvConf) {
  REQUIRE_PROGRAMS("dnsmasq");
  // resolv.conf has no port: the peer listens on 53 of a loopback address
  // of its own, which needs root.
  if (::geteuid() != 0) SKIP_OR_FAIL("binding port 53 needs root");
  const std::string addr = fmt::format("127.0.83.{}", 1 + ::getpid() % 250);
  std::string why;
  auto p = kt::Peer::Start({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                            "--bind-interfaces", "--listen-address=" + addr, "-p", "53",
                            "--address=/sys.test/10.7.7.7"},
                           &why);
  ASSERT_TRUE(p) << why;
  if (!kt::WaitPort(p->pid(), kt::Proto::UDP, 53, 5s)) {
    // Something else holds port 53 on that address.
    SKIP_OR_FAIL("dnsmasq could not listen on " + addr + ":53: " + p->Output());
  }
  // The temporary is closed at the end of the statement, so the resolver on the next line reads
  // the finished file.
  std::ofstream(dir + "/resolv.conf") << "nameserver " << addr << "\n";
  auto r = NewSystemResolver(dir + "/resolv.conf");
  EXPECT_EQ(first(Ask(r, "sys.test.")), "10.7.7.7");
  EXPECT_EQ(r->Main->Invalid(), true);
}

}  // namespace
}  // namespace drovane::dns
