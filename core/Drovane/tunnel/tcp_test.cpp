/*
 * Drives the engine's TCP handler from end to end and checks what the client reads, what was
 * dialled, what was logged and what the statistics table holds. Start hands one end of a stream to
 * the handler as a task on the fixture's executor, the test talks through the other end, and
 * Finish waits for the task. The relay runs until a side ends, so a test closes or drains its
 * client before Finish. Proxies, rules, hosts, enhancer and sniffer are set through free functions
 * outside the fixture, so it calls Reset before and after each test.
 */
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/net/relay/early.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "component/sniffer/dispatcher.h"
#include "tunnel/handle.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/testutil.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
using constant::AdapterType;
using constant::Metadata;

std::shared_ptr<Metadata> Target(std::string host, std::uint16_t port = 80) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  m->SrcIP = netip::Addr::MustParse("192.0.2.1");
  m->SrcPort = 5000;
  return m;
}

// DIRECT and GLOBAL are the same object, so its attempt count covers both names. With no rules
// installed a connection ends up at DIRECT, which sends back what it receives unless a test
// replaces its serve function.
class Handling : public ::testing::Test {
 protected:
  void SetUp() override {
    direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    failing = std::make_shared<FakeProxy>("FAIL");
    // Dials through FAIL end with this error; a test that needs another one replaces it before
    // Start.
    failing->fail = Error::New("dial boom");
    Reset({{"DIRECT", direct}, {"GLOBAL", direct}, {"FAIL", failing}});
  }
  void TearDown() override { Reset(); }

  // Hands one end of a pipe to the engine; the other end is the client.
  // Bytes to send first go over loopback TCP instead, so they wait in the
  // socket before the engine looks.
  net::ConnPtr Start(std::shared_ptr<Metadata> m, const std::string& sendFirst = "") {
    net::ConnPtr client, engine;
    if (sendFirst.empty()) {
      std::tie(client, engine) = net::deadline::Pipe(ex);
    } else {
      // Dialling before accepting works within one coroutine because the kernel completes the
      // connection in the listener's backlog. Port 0 lets the system pick a free port, which is
      // then read back from the listener. The write is awaited before the pair is returned, so the
      // payload is sent before the handler task exists.
      std::tie(client, engine) = RunOn(ex, [this, sendFirst]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
        auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
        EXPECT_TRUE(l);
        const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
        auto c = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
        auto e = co_await (*l)->Accept();
        (void)(*l)->Close();
        EXPECT_TRUE(c && e);
        (void)co_await (*c)->Write(Bytes(sendFirst));
        co_return std::pair<net::ConnPtr, net::ConnPtr>{*c, *e};
      });
    }
    // The handler works on the same record the test holds, so its changes to m can be checked
    // afterwards. There is a single future: a test with several connections must call Finish
    // before the next Start, or it loses the earlier task.
    done = Go(ex, [engine, m]() -> Task<void> { co_await Tunnel()->HandleTCPConn(engine, m); });
    return client;
  }
  // Once this returns the handler's Teardown has run, so the tracker and the client are closed.
  // Checks for an empty statistics table belong after it, not straight after closing the client.
  void Finish() { Await(done); }

  // Sends text and reads back as much.
  std::string RoundTrip(const net::ConnPtr& c, const std::string& text) {
    // Reads exactly as many bytes as were sent, so it returns while the connection stays open and
    // can be called again on it.
    return RunOn(ex, [c, text]() -> Task<std::string> {
      (void)co_await c->Write(Bytes(text));
      co_return co_await ReadAll(c, text.size());
    });
  }
  std::string Drain(const net::ConnPtr& c) {
    // Without a length the read goes on to the end of the stream, so it returns once the handler
    // closes its side. A refused connection gives an empty string.
    return RunOn(ex, [c]() -> Task<std::string> { co_return co_await ReadAll(c); });
  }

  Executor ex = io_pool().next();
  std::shared_ptr<FakeProxy> direct, failing;
  std::future<void> done;
};

TEST_F(Handling, RelaysThroughTheChosenProxy) {
  LogCapture logs;
  auto c = Start(Target("example.com"));
  EXPECT_EQ(RoundTrip(c, "ping"), "ping");
  // The connection is tracked while it lives.
  auto snap = statistic::DefaultManager()->Snapshot();
  // The echo above shows that the relay is running, and the handler creates the tracker before it
  // starts the relay, so the entry must be present by now.
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->Metadata->Host, "example.com");
  EXPECT_EQ(snap.Connections[0]->Chain, constant::Chain{"DIRECT"});
  (void)c->Close();
  Finish();
  EXPECT_TRUE(statistic::DefaultManager()->Snapshot().Connections.empty());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"[TCP] 192.0.2.1:5000 --> example.com:80 doesn't match any rule using DIRECT"});
}

// A DIRECT connection through the tunnel is the socket connection itself:
// the tracker watches it through its hooks, the relay splices between the
// two sockets and the hooks count what it moved, and the close hooks take
// the tracker out of the table.
TEST_F(Handling, TrackedDirectConnectionIsTheSocketConnection) {
  Reset({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}});
  // An echo server on loopback that the direct outbound dials.
  auto listener = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listener);
  const auto port = static_cast<const netip::IPNetAddr&>(*(*listener)->Addr()).Port();
  // Returns the number of bytes echoed. The count is taken before the error check, so bytes that
  // arrive together with an error are included. The loop ends when the handler closes the
  // outbound, which is why the result is awaited after Finish.
  auto echo = Go(ex, [l = *listener]() -> Task<std::size_t> {
    auto s = co_await l->Accept();
    if (!s) co_return 0;
    std::size_t echoed = 0;
    std::uint8_t b[4096];
    for (;;) {
      auto r = co_await (*s)->Read(b);
      if (r.n > 0) (void)co_await (*s)->Write(std::span<const std::uint8_t>(b, r.n));
      echoed += r.n;
      if (r.err) break;
    }
    (void)(*s)->Close();
    co_return echoed;
  });

  statistic::TrackerPtr tracker;
  // Set before Start so that the tracker is caught as it joins. The hook refers to a local
  // variable, so it is cleared again before the next ASSERT could leave the test.
  statistic::JoinHook.Set([&](const statistic::TrackerPtr& t) { tracker = t; });
  // An empty host with a literal address goes to the echo server without any name lookup.
  auto m = Target("", port);
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  // A TCP client, so that both ends of the relay are sockets.
  auto c = Start(m, "hello");
  EXPECT_EQ(RunOn(ex, [c]() -> Task<std::string> { co_return co_await ReadAll(c, 5); }), "hello");
  EXPECT_EQ(RoundTrip(c, "again"), "again");
  statistic::JoinHook.Set(nullptr);
  ASSERT_NE(tracker, nullptr);

  auto tcp = std::static_pointer_cast<statistic::tcpTracker>(tracker);
  const auto out = tcp->Conn();
  ASSERT_NE(out, nullptr);
  // One object: the socket connection, with no layer under or over it.
  EXPECT_NE(std::dynamic_pointer_cast<net::TcpConn>(out), nullptr);
  EXPECT_EQ(out->Upstream(), nullptr);
  EXPECT_EQ(net::InnermostReader(out), out);
  EXPECT_EQ(net::InnermostWriter(out), out);
  EXPECT_EQ(out->Chains(), constant::Chain{"DIRECT"});
  // Its hooks counted all ten bytes each way, and so did the tracker.
  EXPECT_EQ(out->Hooks().BytesWritten(), 10);
  EXPECT_EQ(out->Hooks().BytesRead(), 10);
  EXPECT_EQ(tracker->Info()->UploadTotal.load(), 10);
  EXPECT_EQ(tracker->Info()->DownloadTotal.load(), 10);
  EXPECT_FALSE(out->Hooks().Closed());

  // The ID is kept because the tracker reference is dropped before the handler ends; the table is
  // then asked by ID. The outbound stays referenced through out, so its hooks can still be read
  // after the close.
  const auto id = tracker->ID();
  tracker.reset();
  (void)c->Close();
  Finish();
  EXPECT_TRUE(out->Hooks().Closed());
  EXPECT_EQ(statistic::DefaultManager()->Get(id), nullptr);
  EXPECT_EQ(Await(echo), 10u);
}

// Suspended refuses even Inner connections, loading admits Inner but not Socks5, and running
// admits Socks5. A refusal happens before the record is checked or routed, so the client sees a
// bare close and nothing is logged. The running row comes last and leaves the engine in that
// state.
TEST_F(Handling, StatusGate) {
  struct Case {
    void (*set)();
    constant::Type kind;
    bool handled;
  } cases[] = {{OnSuspend, constant::Type::Inner, false},
               {OnInnerLoading, constant::Type::Socks5, false},
               {OnInnerLoading, constant::Type::Inner, true},
               {OnRunning, constant::Type::Socks5, true}};
  for (const auto& c : cases) {
    c.set();
    // The attempt counter runs on across the rows, so each row compares against its own starting
    // value.
    const int before = direct->Attempts();
    LogCapture logs;
    auto m = Target("example.com");
    m->Type = c.kind;
    auto client = Start(m);
    if (c.handled) {
      EXPECT_EQ(RoundTrip(client, "x"), "x");
      (void)client->Close();
    } else {
      EXPECT_EQ(Drain(client), "");
      EXPECT_TRUE(logs.Lines().empty());
    }
    Finish();
    EXPECT_EQ(direct->Attempts() - before, c.handled ? 1 : 0);
  }
}

// The record has neither host nor address, so the handler stops before routing and no dial is
// made. Just the start of the warning is compared, as the rest prints the record.
TEST_F(Handling, RecordWithoutDestinationIsRefused) {
  LogCapture logs;
  auto m = std::make_shared<Metadata>();
  auto c = Start(m);
  EXPECT_EQ(Drain(c), "");
  Finish();
  auto warnings = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[Metadata] not valid: ", 0), 0u) << warnings[0];
  EXPECT_EQ(direct->Attempts(), 0);
}

TEST_F(Handling, LiteralAndMappedAddressesAreDialledPlain) {
  LogCapture logs;
  auto m = Target("::ffff:1.2.3.4");
  auto c = Start(m);
  EXPECT_EQ(RoundTrip(c, "a"), "a");
  (void)c->Close();
  Finish();
  m = std::make_shared<Metadata>(*Target(""));
  m->DstIP = netip::Addr::MustParse("::ffff:5.6.7.8");
  c = Start(m);
  EXPECT_EQ(RoundTrip(c, "b"), "b");
  (void)c->Close();
  Finish();
  auto dialed = direct->Dialed();
  ASSERT_EQ(dialed.size(), 2u);
  EXPECT_TRUE(dialed[0].Host.empty());
  EXPECT_EQ(dialed[0].DstIP, netip::Addr::MustParse("1.2.3.4"));
  EXPECT_EQ(dialed[1].DstIP, netip::Addr::MustParse("5.6.7.8"));
  EXPECT_EQ(logs.Count("--> 1.2.3.4:80 doesn't match"), 1);
  EXPECT_EQ(logs.Count("--> 5.6.7.8:80 doesn't match"), 1);
}

TEST_F(Handling, HostsAddressIsDialledWithoutTheName) {
  resolver::SetDefaultHosts(MakeHosts({{"listed.example", {"10.0.0.7"}}}));
  LogCapture logs;
  auto m = Target("listed.example");
  auto c = Start(m);
  EXPECT_EQ(RoundTrip(c, "a"), "a");
  (void)c->Close();
  Finish();
  auto dialed = direct->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_TRUE(dialed[0].Host.empty());
  EXPECT_EQ(dialed[0].DstIP, netip::Addr::MustParse("10.0.0.7"));
  EXPECT_EQ(m->Host, "listed.example");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(logs.Count("--> listed.example:80 doesn't match any rule using DIRECT"), 1);
}

// A hosts table that counts its lookups.
class CountingHostTable final : public resolver::HostTable {
 public:
  resolver::ExactHostTable table;
  // Mutable because Lookup is const, and atomic because lookups run on the executor while the test
  // thread reads the count.
  mutable std::atomic<int> lookups{0};
  const resolver::HostValue* Lookup(std::string_view domain) const override {
    lookups.fetch_add(1);
    return table.Lookup(domain);
  }
};

// Connections to a host with several addresses in the hosts table: an
// address rule sends one address to A. Each connection must be dialled to
// the address its rule saw, through the proxy that address chose.
class HostsDraw : public Handling {
 protected:
  static constexpr int kConnections = 48;
  void SetUp() override {
    Handling::SetUp();
    a = std::make_shared<FakeProxy>("A");
    UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"A", a}}, {});
    auto rule = std::make_shared<FakeRule>(
        "A",
        [this](Metadata& m, const constant::RuleMatchHelper& h) {
          if (h.ResolveIP) h.ResolveIP();
          std::lock_guard lk(mu);
          seen[m.SrcPort] = m.DstIP;
          return m.DstIP == IP("10.0.0.1");
        },
        constant::RuleType::IPCIDR, "10.0.0.1/32");
    UpdateRules({rule}, {}, {});
    hosts = std::make_shared<CountingHostTable>();
    hosts->table.Insert("multi.example", *resolver::NewHostValueByIPs(
                                             {IP("10.0.0.1"), IP("10.0.0.2"), IP("10.0.0.3"), IP("10.0.0.4")}));
    resolver::SetDefaultHosts(std::make_shared<const resolver::Hosts>(hosts));
  }
  static netip::Addr IP(const char* text) { return netip::Addr::MustParse(text); }

  // Runs the connections one after the other; make gives the record of the
  // i-th, whose source port is its key.
  void Run(const std::function<std::shared_ptr<Metadata>(std::uint16_t)>& make) {
    for (int i = 0; i < kConnections; ++i) {
      // Source ports run from 10000 to 10047, one per connection, so no entry in seen overwrites
      // another.
      auto c = Start(make(static_cast<std::uint16_t>(10000 + i)));
      EXPECT_EQ(RoundTrip(c, "x"), "x");
      (void)c->Close();
      Finish();
    }
  }
  // Every dial went to the address its rule saw, and only 10.0.0.1 to A.
  void ExpectDialledWhatMatched() {
    // The lock pairs with the one in the rule, which runs on the executor. A total of exactly 48
    // dials also rules out retries and lost connections, which the comparisons inside the loop
    // would not show.
    std::lock_guard lk(mu);
    int dials = 0;
    for (const auto& [proxy, toA] : {std::pair{direct, false}, std::pair{a, true}}) {
      for (const auto& d : proxy->Dialed()) {
        ++dials;
        ASSERT_TRUE(seen.count(d.SrcPort)) << d.SrcPort;
        EXPECT_EQ(d.DstIP, seen[d.SrcPort]) << d.SrcPort;
        EXPECT_EQ(d.DstIP == IP("10.0.0.1"), toA) << d.DstIP.String();
        EXPECT_TRUE(d.Host.empty());
      }
    }
    EXPECT_EQ(dials, kConnections);
  }

  std::shared_ptr<FakeProxy> a;
  std::shared_ptr<CountingHostTable> hosts;
  std::mutex mu;
  std::map<std::uint16_t, netip::Addr> seen;
};

// The count at the end is 2 * 48 = 96 lookups. A further draw for the dial would raise it, even if
// that draw happened to give the same address.
TEST_F(HostsDraw, RuleAndDialShareTheAddressOfAName) {
  Run([](std::uint16_t port) {
    auto m = Target("multi.example");
    m->SrcPort = port;
    return m;
  });
  ExpectDialledWhatMatched();
  // Per connection: the alias search of the pre-handling and one search for
  // the addresses.
  EXPECT_EQ(hosts->lookups.load(), 2 * kConnections);
}

TEST_F(HostsDraw, RuleAndDialShareTheAddressOfAMappedName) {
  auto enhancer = std::make_shared<FakeEnhancer>();
  enhancer->hosts[IP("198.51.100.9")] = "multi.example";
  resolver::SetDefaultEnhancer(enhancer);
  Run([](std::uint16_t port) {
    auto m = Target("");
    m->DstIP = IP("198.51.100.9");
    m->SrcPort = port;
    return m;
  });
  ExpectDialledWhatMatched();
  // The pre-handling's search is the one the rules and the dial use.
  EXPECT_EQ(hosts->lookups.load(), kConnections);
}

// Finds a name in every connection.
class NameSniffer final : public sniffer::Dispatcher {
 public:
  bool Enable() const override { return true; }
  // Returning true makes the handler forget a failed pre-handling. DstIP is cleared so that the
  // sniffed name, not the address the client used, decides where the connection goes.
  Task<bool> TCPSniff(net::BufferedConnPtr, std::shared_ptr<Metadata> m) override {
    m->SniffHost = "sniffed.example";
    m->Host = "sniffed.example";
    m->DstIP = netip::Addr();
    co_return true;
  }
};

TEST_F(Handling, FakeAddressWithoutRecordNeedsASniffedName) {
  auto enhancer = std::make_shared<FakeEnhancer>();
  // The address counts as fake but has no name in enhancer->hosts, which is what makes the
  // pre-handling fail.
  enhancer->fakes = {netip::Addr::MustParse("198.18.0.9")};
  resolver::SetDefaultEnhancer(enhancer);
  // Builds a new record for each connection, since the handler and the sniffer write into the one
  // they are given.
  auto fake = [] {
    auto m = Target("");
    m->DstIP = netip::Addr::MustParse("198.18.0.9");
    return m;
  };
  {
    LogCapture logs;
    auto c = Start(fake());
    EXPECT_EQ(Drain(c), "");
    Finish();
    EXPECT_EQ(logs.Lines(log::LogLevel::Debug),
              (std::vector<std::string>{"[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing",
                                        "[Metadata PreHandle] failed to sniff a domain for connection "
                                        "192.0.2.1:5000 --> 198.18.0.9:80, give up"}));
    EXPECT_EQ(direct->Attempts(), 0);
  }
  UpdateSniffer(std::make_shared<NameSniffer>());
  EXPECT_TRUE(IsSniffing());
  auto c = Start(fake());
  EXPECT_EQ(RoundTrip(c, "hi"), "hi");
  (void)c->Close();
  Finish();
  auto dialed = direct->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].Host, "sniffed.example");

  // A disabled dispatcher cannot switch sniffing on.
  UpdateSniffer(std::make_shared<sniffer::Dispatcher>());
  EXPECT_FALSE(IsSniffing());
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());
}

// Each failed attempt logs the same warning, so the expected list is kMaxRetry copies of one line.
// When the attempts are used up the client is closed; the info line and the tracker come after a
// successful dial, so neither appears.
TEST_F(Handling, FailingDialIsRetriedTenTimesWithAWarningEach) {
  UpdateRules({Always("FAIL")}, {}, {});
  LogCapture logs;
  auto c = Start(Target("example.com"));
  EXPECT_EQ(Drain(c), "");
  Finish();
  EXPECT_EQ(failing->Attempts(), kMaxRetry);
  const std::string line = "[TCP] dial FAIL (match Match/) 192.0.2.1:5000 --> example.com:80 error: dial boom";
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning), std::vector<std::string>(kMaxRetry, line));
  EXPECT_TRUE(logs.Lines(log::LogLevel::Info).empty());
  EXPECT_TRUE(statistic::DefaultManager()->Snapshot().Connections.empty());
}

// The retry loop recognises this error even with the "dial: " prefix and stops after one attempt.
// SpecialProxy picks the proxy without a rule, so the warning lacks the "(match ...)" part seen
// when a rule chose it.
TEST_F(Handling, ErrorsNoRetryMendsAreTriedOnce) {
  failing->fail = Errorf("dial: {}", resolver::kIPv6Disabled);
  LogCapture logs;
  auto m = Target("example.com");
  m->SpecialProxy = "FAIL";
  auto c = Start(m);
  EXPECT_EQ(Drain(c), "");
  Finish();
  EXPECT_EQ(failing->Attempts(), 1);
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            std::vector<std::string>{"[TCP] dial FAIL 192.0.2.1:5000 --> example.com:80 error: dial: ipv6 disabled"});
}

// The unknown name already fails in resolveMetadata, before any dial, so there is one warning and
// no retry.
TEST_F(Handling, MissingSpecialProxy) {
  LogCapture logs;
  auto m = Target("example.com");
  m->SpecialProxy = "nope";
  auto c = Start(m);
  EXPECT_EQ(Drain(c), "");
  Finish();
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            std::vector<std::string>{"[Metadata] parse failed: proxy nope not found"});
}

// The client stays silent until it has read the banner, so the server's bytes must pass without a
// client payload to start things off.
TEST_F(Handling, ServerSpeaksFirst) {
  direct->serve = [](net::ConnPtr far) -> Task<void> {
    (void)co_await far->Write(Bytes("banner"));
    co_await echo(far);
  };
  auto c = Start(Target("example.com"));
  EXPECT_EQ(RunOn(ex, [c]() -> Task<std::string> { co_return co_await ReadAll(c, 6); }), "banner");
  EXPECT_EQ(RoundTrip(c, "later"), "later");
  (void)c->Close();
  Finish();
}

// A stream whose handshake goes out with its first write; it records the
// writes and, when told to, fails the first one. It shares the hooks of the
// stream beneath, where its chain and host go.
class EarlyStream final : public constant::Conn, public net::EarlyConn {
 public:
  EarlyStream(net::ConnPtr inner, std::string name, bool failFirst)
      : inner_(std::move(inner)), failFirst_(failFirst) {
    // The handler reads the chain from the outbound it dialled, so the name given here decides
    // whether a failed handshake is treated as a reject.
    inner_->Hooks().AppendToChains(std::move(name), "");
    inner_->Hooks().SetDialedHost("server.example");
  }
  bool NeedHandshake() override { return !sent_.load(); }
  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    // The exchange lets exactly one write count as the first, and the flag is set even if that
    // write then fails. A failing first write passes nothing on to the inner stream.
    if (!sent_.exchange(true)) {
      first = std::string(reinterpret_cast<const char*>(p.data()), p.size());
      if (failFirst_) co_return net::IoResult{0, kClosed};
    }
    co_return co_await inner_->Write(p);
  }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

  std::string first;

 private:
  net::ConnPtr inner_;
  bool failFirst_;
  std::atomic<bool> sent_{false};
};

class EarlyProxy final : public kalvento::testing::FakeProxyBase {
 public:
  EarlyProxy(std::string chainName, bool failFirst) : chainName_(std::move(chainName)), failFirst_(failFirst) {}

  std::shared_ptr<EarlyStream> stream;
  // A promise can be set once, so one EarlyProxy serves a single dial; a test with more
  // connections needs a new proxy for each.
  std::promise<std::string> received;  // what the server got, up to the end

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<Metadata>) override {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = net::deadline::Pipe(ex);
    // The chain name is separate from Name(), so a proxy selected as EARLY can still show REJECT
    // in its chain.
    stream = std::make_shared<EarlyStream>(near, chainName_, failFirst_);
    spawn(ex, collect(far), "early server");
    co_return stream;
  }
  std::string Name() const override { return "EARLY"; }
  AdapterType Type() const override { return AdapterType::Vless; }

 private:
  Task<void> collect(net::ConnPtr far) {
    // Reads to the end of the stream, so the promise is fulfilled once the client's half-close has
    // come through the relay or the outbound is closed.
    auto all = co_await ReadAll(far);
    (void)far->Close();
    received.set_value(all);
  }
  std::string chainName_;
  bool failFirst_;
};

// The handler peeks the five waiting bytes, writes them as the handshake's payload, then discards
// them from the client's buffer. Without the discard the relay would send them again and the
// server would get "hellohelloworld".
TEST_F(Handling, BytesSentFirstLeaveWithTheHandshake) {
  auto early = std::make_shared<EarlyProxy>("EARLY", false);
  UpdateProxies({{"DIRECT", direct}, {"EARLY", early}}, {});
  auto m = Target("example.com");
  m->SpecialProxy = "EARLY";
  auto received = early->received.get_future();
  auto c = Start(m, "hello");
  // Wait until the connection is tracked, then look at its first count.
  std::shared_ptr<statistic::TrackerInfo> info;
  // Polls for at least two seconds in steps of 1 ms, because the tracker appears at some point
  // after the dial on another thread.
  for (int i = 0; i < 2000 && !info; ++i) {
    auto snap = statistic::DefaultManager()->Snapshot();
    if (!snap.Connections.empty()) info = snap.Connections[0];
    if (!info) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(info);
  // The handshake payload was written before the tracker existed, so its five bytes are handed
  // over as the starting count.
  EXPECT_GE(info->UploadTotal.load(), 5);
  auto cc = c;
  RunOn(ex, [cc]() -> Task<void> {
    (void)co_await cc->Write(Bytes("world"));
    (void)cc->CloseWrite();
  });
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), "helloworld");
  EXPECT_EQ(early->stream->first, "hello");
  // Five bytes from the handshake plus five from the relay. Leaving out the starting count would
  // give 5, and counting the payload twice would give 15.
  EXPECT_EQ(info->UploadTotal.load(), 10);
  (void)c->Close();
  Finish();
}

// The first write fails, and the handler closes the outbound. As its chain holds REJECT it is
// returned as a success, so there is no retry and no warning. The usual info line is logged, and
// the relay over the closed stream ends at once for the client.
TEST_F(Handling, RejectChainTurnsAFailedHandshakeIntoAClosedSuccess) {
  auto early = std::make_shared<EarlyProxy>("REJECT", true);
  UpdateProxies({{"DIRECT", direct}, {"EARLY", early}}, {});
  LogCapture logs;
  auto m = Target("example.com");
  m->SpecialProxy = "EARLY";
  auto c = Start(m, "hello");
  EXPECT_EQ(Drain(c), "");
  Finish();
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).empty());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"[TCP] 192.0.2.1:5000 --> example.com:80 using REJECT"});
}

}  // namespace
}  // namespace drovane::tunnel
