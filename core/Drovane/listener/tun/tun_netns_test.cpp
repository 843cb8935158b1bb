// The TUN listener on real interfaces, in the network namespaces of
// testing/tun_namespaces.h (root and `ip netns` needed; skipped otherwise),
// with iperf3 beside nginx on the server. This process is the core
// namespace's: it forwards the client's traffic; with auto-route its default
// route gives way to the TUN, whose connections leave by DIRECT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "adapter/outbound/outbound.h"
#include "adapter/adapter.h"
#include "common/async/io_pool.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "component/resolver/service.h"
#include "dns/msg.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/tun/device.h"
#include "listener/tun/monitor.h"
#include "listener/tun/redirect.h"
#include "listener/tun/stack.h"
#include "listener/tun/tun.h"
#include "rules/rules.h"
#include "component/sniffer/dispatcher.h"
#include "testing/fake_proxy.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "testing/tun_namespaces.h"
#include "tunnel/tunnel.h"

namespace drovane::tun {
namespace {

namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServer = kt::TunNamespaces::kServer;

class Recorder final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    record(*m);
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    record(*m);
    udpIdle_ = p->IdleTimeout();
    tunnel::Tunnel()->HandleUDPPacket(std::move(p), std::move(m));
  }
  // The session timeout the last datagram came with.
  std::chrono::milliseconds udpIdle() const { return udpIdle_.load(); }
  constant::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
  std::vector<constant::Metadata> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void record(const constant::Metadata& m) {
    std::lock_guard lk(mu_);
    if (seen_.size() < 64) seen_.push_back(m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
  std::atomic<std::chrono::milliseconds> udpIdle_{};
};

// The descriptors this process holds open.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Answers every A question with 10.0.0.7.
class FixedService final : public resolver::Service {
 public:
  Task<Result<dns::Msg>> ServeMsg(Context::Ptr, dns::Msg q) override {
    dns::Msg r = q;
    r.Response = true;
    r.RecursionAvailable = true;
    if (!q.Question.empty()) {
      dns::RR a;
      a.Name = q.Question[0].Name;
      a.Type = 1;
      a.Ttl = 60;
      a.Addr = netip::Addr::MustParse("10.0.0.7");
      r.Answer.push_back(a);
    }
    co_return r;
  }
};

// Holds every answer for a while and counts the queries it holds at once.
class SlowService final : public resolver::Service {
 public:
  Task<Result<dns::Msg>> ServeMsg(Context::Ptr, dns::Msg q) override {
    const int now = ++held_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1500ms);
    co_await t.async_wait(kAwaitTuple);
    --held_;
    dns::Msg r = q;
    r.Response = true;
    co_return r;
  }
  int Most() const { return most_.load(); }

 private:
  std::atomic<int> held_{0}, most_{0};
};

std::uint64_t counter(const std::string& dev, const std::string& which) { return kt::InterfaceCounter(dev, which); }

class TunNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}

  void SetUp() override {
    REQUIRE_NETNS();
    REQUIRE_PROGRAMS("nginx", "curl", "iperf3", "dig", "ping");
    std::string why;
    nets = kt::TunNamespaces::Create("tun" + std::to_string(::getpid()), &why);
    ASSERT_TRUE(nets) << why;
    client = &nets->client();
    core = &nets->core();
    server = &nets->server();
    dir = nets->dir();
    iperf = kt::Peer::Start(server->Exec({"iperf3", "-s", "-B", kServer, "-p", "5201"}), &why);
    ASSERT_TRUE(iperf) << why;
    ASSERT_TRUE(kt::WaitPort(iperf->pid(), kt::Proto::TCP, 5201)) << iperf->Output();

    // The core side is this process: its io threads are made after the
    // main thread moved into the core namespace, so every socket the
    // engine opens lives there. One test per process, as CTest runs them.
    home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(core->Enter());
    (void)io_pool().size();

    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    resolver::SetDefaultService(std::make_shared<FixedService>());
    recorder = std::make_shared<Recorder>();
  }

  void TearDown() override {
    resolver::SetDefaultService(nullptr);
    iperf.reset();
    if (home_ns >= 0) {
      (void)::setns(home_ns, CLONE_NEWNET);
      ::close(home_ns);
    }
    nets.reset();
  }

  static listener_config::Tun settings(bool auto_detect) {
    listener_config::Tun t;
    t.Enable = true;
    t.Stack = constant::TUNStack::System;
    t.DNSHijack = {"0.0.0.0:53"};
    t.AutoRoute = true;
    t.AutoDetectInterface = auto_detect;
    t.Inet4Address = {netip::Prefix::Parse("198.18.0.1/30").value()};
    return t;
  }

  kt::RunResult inClient(std::vector<std::string> argv) { return kt::Run(client->Exec(std::move(argv))); }
  // An iperf3 test from the client. The server runs one test at a time and
  // answers "busy" while the last one is still ending: asked again then.
  kt::RunResult iperfInClient(std::vector<std::string> args) {
    args.insert(args.begin(), {"iperf3", "-c", kServer});
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = inClient(args);
      if (r.ok() || r.output.find("the server is busy") == std::string::npos ||
          std::chrono::steady_clock::now() > give_up)
        return r;
      std::this_thread::sleep_for(200ms);
    }
  }
  // 8 MiB of random bytes as the server's www/rand.bin: their sha256.
  std::string writeRandFile(unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(8 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / "www" / "rand.bin", std::ios::binary) << data;
    return kt::Run({"sha256sum", (dir / "www" / "rand.bin").string()}).output.substr(0, 64);
  }
  // The sha256 of rand.bin as the client downloads it, and as a sink on the
  // server receives it from the client.
  std::string downloadRandFile() {
    return inClient({"bash", "-c", fmt::format("curl -sS --max-time 20 http://{}/rand.bin | sha256sum", kServer)})
        .output.substr(0, 64);
  }
  std::string uploadRandFile() {
    std::string why;
    auto sink = kt::Peer::Start(
        server->Exec({"socat", "-u", fmt::format("TCP-LISTEN:7000,bind={},reuseaddr", kServer),
                      "CREATE:" + (dir / "up.bin").string()}),
        &why);
    EXPECT_TRUE(sink) << why;
    if (!sink) return "";
    EXPECT_TRUE(kt::WaitPort(sink->pid(), kt::Proto::TCP, 7000)) << sink->Output();
    auto up = inClient({"timeout", "20", "socat", "-u", "FILE:" + (dir / "www" / "rand.bin").string(),
                        fmt::format("TCP:{}:7000", kServer)});
    EXPECT_TRUE(up.ok()) << up.output;
    EXPECT_TRUE(kt::Eventually([&] { return !sink->Running(); }, 10s));
    return kt::Run({"sha256sum", (dir / "up.bin").string()}).output.substr(0, 64);
  }
  // The HTTP status of a download from the server by the client.
  std::string clientFetchStatus() {
    return inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                     fmt::format("http://{}/big.bin", kServer)})
        .output;
  }

  std::unique_ptr<kt::TunNamespaces> nets;
  const kt::NetNs *client = nullptr, *core = nullptr, *server = nullptr;
  std::unique_ptr<kt::Peer> iperf;
  std::shared_ptr<Recorder> recorder;
  fs::path dir;
  int home_ns = -1;
};

TEST_F(TunNetns, ClientReachesServerThroughTunAndDirect) {
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  const std::string tun = (*l)->InterfaceName();
  EXPECT_EQ((*l)->Address().rfind(tun + "([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto redir: false", 0), 0u)
      << (*l)->Address();
  const auto s1_tx0 = counter("s1", "tx_packets");
  const auto tun0 = counter(tun, "rx_bytes") + counter(tun, "tx_bytes");

  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "20",
                        fmt::format("http://{}/big.bin", kServer)});
  ASSERT_TRUE(curl.ok()) << curl.output;
  EXPECT_EQ(curl.output, std::to_string(1 << 20));
  // No loop: the download went through the TUN once each way (about
  // 2 MB), and a few hundred packets left towards the server.
  const auto tun_bytes = counter(tun, "rx_bytes") + counter(tun, "tx_bytes") - tun0;
  EXPECT_GT(tun_bytes, 2ull << 20);
  EXPECT_LT(tun_bytes, 3ull << 20);
  EXPECT_LT(counter("s1", "tx_packets") - s1_tx0, 2000u);

  auto tcp = iperfInClient({"-t", "1", "-J"});
  EXPECT_TRUE(tcp.ok()) << tcp.output.substr(0, 2000);
  auto udp = iperfInClient({"-u", "-b", "20M", "-t", "1", "-J"});
  EXPECT_TRUE(udp.ok()) << udp.output.substr(0, 2000);
  auto ping = inClient({"ping", "-c", "2", "-W", "3", "-i", "0.2", kServer});
  EXPECT_TRUE(ping.ok()) << ping.output;
  EXPECT_NE(ping.output.find("2 received"), std::string::npos) << ping.output;

  bool saw_http = false;
  for (const auto& m : recorder->seen()) {
    EXPECT_EQ(m.Type, constant::Type::Tun);
    EXPECT_EQ(m.InName, "DEFAULT-TUN");
    if (m.NetWork == constant::NetWork::TCP && m.DstPort == 80) {
      saw_http = true;
      EXPECT_EQ(m.DstIP.String(), kServer);
      EXPECT_EQ(m.SrcIP.String(), "10.210.1.2");
    }
  }
  EXPECT_TRUE(saw_http);
  EXPECT_GT((*l)->Stack()->PacketsIn(), 100u);

  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());
  EXPECT_TRUE(ListRoutes(2022)->empty());
  EXPECT_FALSE(kt::Run({"ip", "link", "show", tun}).ok());
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);
}

// Without interface binding the core's DIRECT connections would take the
// TUN's default route and come back in: they carry a routing mark that a
// rule ahead of the TUN's sends to the main table. The mark is the user's
// routing-mark when one is set, else the output mark, given back on Close.
TEST_F(TunNetns, WithoutAutoDetectMarkedConnectionsDoNotLoop) {
  struct Case {
    std::int32_t user_mark;
    const char* rule;
  };
  for (const Case& c : {Case{0, "4/254/0x2024"}, Case{0x77, "4/254/0x77"}}) {
    SCOPED_TRACE(c.rule);
    dialer::SetGlobalRoutingMark(c.user_mark);
    auto rec = std::make_shared<Recorder>();
    auto l = Listener::New(settings(false), rec);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);
    EXPECT_EQ(dialer::GlobalRoutingMark(), c.user_mark == 0 ? 0x2024 : c.user_mark);
    const auto rules = *ListRules(9000);
    EXPECT_NE(std::find(rules.begin(), rules.end(), c.rule), rules.end()) << fmt::format("{}", fmt::join(rules, " "));
    const std::string tun = (*l)->InterfaceName();
    const auto tun0 = counter(tun, "rx_bytes") + counter(tun, "tx_bytes");
    const auto s1_tx0 = counter("s1", "tx_packets");

    auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "10",
                          fmt::format("http://{}/big.bin", kServer)});
    EXPECT_EQ(curl.output, std::to_string(1 << 20)) << curl.output;
    auto ping = inClient({"ping", "-c", "1", "-W", "3", kServer});
    EXPECT_TRUE(ping.ok()) << ping.output;

    // One pass each way: the download in and out of the TUN once (about
    // 2 MB), a few hundred packets towards the server, and every
    // connection the engine saw is the client's own, none of the core's.
    const auto tun_bytes = counter(tun, "rx_bytes") + counter(tun, "tx_bytes") - tun0;
    EXPECT_GT(tun_bytes, 2ull << 20);
    EXPECT_LT(tun_bytes, 3ull << 20);
    EXPECT_LT(counter("s1", "tx_packets") - s1_tx0, 2000u);
    const auto seen = rec->seen();
    EXPECT_FALSE(seen.empty());
    for (const auto& m : seen) EXPECT_EQ(m.SrcIP.String(), "10.210.1.2") << m.DstIP.String();

    ASSERT_TRUE((*l)->Close());
    EXPECT_EQ(dialer::GlobalRoutingMark(), c.user_mark);
    EXPECT_TRUE(ListRules(9000)->empty());
    EXPECT_TRUE(ListRules(9001)->empty());
  }
  dialer::SetGlobalRoutingMark(0);
}

// Without segmentation offload the stack merges runs of one flow's segments
// into offloaded ones on the way back into the device: the bytes must
// arrive whole and in order both ways.
TEST_F(TunNetns, MergedSegmentsKeepTheBytesBothWays) {
  REQUIRE_PROGRAMS("socat", "sha256sum");
  const auto want = writeRandFile(7);
  ASSERT_EQ(want.size(), 64u);
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();

  EXPECT_EQ(downloadRandFile(), want);
  EXPECT_EQ(uploadRandFile(), want);

  EXPECT_GT((*l)->Stack()->SegmentsMerged(), 0u);
  ASSERT_TRUE((*l)->Close());
}

// The local listener is offered the MSS of the TUN's MTU, so a download
// leaves the device in few large reads; on the way to the client the
// segments are split at the client's own MSS. The client's link has a
// small MTU here: a segment split any larger could not be forwarded to it.
TEST_F(TunNetns, DownloadsLeaveTheDeviceInLargeReadsAndReachASmallMtuClient) {
  REQUIRE_PROGRAMS("sha256sum");
  ASSERT_TRUE(core->Ip({"link", "set", "c1", "mtu", "1280"}).ok());
  ASSERT_TRUE(client->Ip({"link", "set", "c0", "mtu", "1280"}).ok());
  constexpr std::size_t kSize = 8 << 20;
  {
    std::mt19937 rng(11);
    std::string data(kSize, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / "www" / "rand.bin", std::ios::binary) << data;
  }
  auto sum = [](const kt::RunResult& r) { return r.output.substr(0, 64); };
  const auto want = sum(kt::Run({"sha256sum", (dir / "www" / "rand.bin").string()}));
  for (bool gso : {false, true}) {
    SCOPED_TRACE(gso ? "gso" : "no gso");
    auto s = settings(true);
    s.GSO = gso;
    auto l = Listener::New(s, recorder);
    ASSERT_TRUE(l) << l.error().text();
    const std::string tun = (*l)->InterfaceName();
    const auto reads0 = counter(tun, "tx_packets");
    auto down =
        inClient({"bash", "-c", fmt::format("curl -sS --max-time 20 http://{}/rand.bin | sha256sum", kServer)});
    EXPECT_EQ(sum(down), want) << down.output;
    // The client's MSS is 1240: split at it, the download would be more
    // than 6,700 reads; in 8,960-byte segments it is under 1,000, with the
    // client's acknowledgements on top.
    const auto reads = counter(tun, "tx_packets") - reads0;
    if (!gso) {
      EXPECT_LT(reads, kSize / (2 * 1240));
    }
    ASSERT_TRUE((*l)->Close());
  }
}

// With offloads the kernel hands over 64 KiB TCP segments whose checksums
// hold only the pseudo-header's sum; the NAT must keep both kinds right.
TEST_F(TunNetns, SegmentationOffloadCarriesBothDirections) {
  auto s = settings(true);
  s.GSO = true;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "20",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, std::to_string(1 << 20)) << curl.output;
  for (const char* dir : {"-R", "-4"}) {
    auto tcp = iperfInClient({"-t", "1", dir});
    EXPECT_TRUE(tcp.ok()) << dir << tcp.output.substr(0, 2000);
  }
  auto udp = iperfInClient({"-u", "-b", "10M", "-t", "1"});
  EXPECT_TRUE(udp.ok()) << udp.output.substr(0, 2000);
  // Inside the TUN's prefix (its DNS server address): answered locally.
  auto ping = inClient({"ping", "-c", "1", "-W", "3", "198.18.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.output;
  ASSERT_TRUE((*l)->Close());
}

TEST_F(TunNetns, DnsToAnyAddressIsAnsweredByTheCore) {
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  for (const char* flag : {"+notcp", "+tcp"}) {
    auto dig = inClient({"dig", "@1.2.3.4", "example.test", "A", flag, "+short", "+time=3", "+tries=1"});
    EXPECT_TRUE(dig.ok()) << dig.output;
    EXPECT_EQ(dig.output, "10.0.0.7\n") << flag;
  }
  // An idle DNS-over-TCP client is dropped after 10 s without a query.
  const auto start = std::chrono::steady_clock::now();
  auto idle = inClient({"timeout", "25", "bash", "-c", "exec 3<>/dev/tcp/1.2.3.4/53; cat <&3 >/dev/null"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(idle.status, 0) << idle.output;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  ASSERT_TRUE((*l)->Close());
}

TEST_F(TunNetns, SecondAutoDetectIsRefusedAndTheFirstKeepsItsFinder) {
  auto first = Listener::New(settings(true), recorder);
  ASSERT_TRUE(first) << first.error().text();
  const auto finder = dialer::GlobalInterfaceFinder();
  ASSERT_NE(finder, nullptr);
  auto s = settings(true);
  s.AutoRoute = false;
  s.Inet4Address = {netip::Prefix::Parse("198.19.0.1/30").value()};
  auto second = Listener::New(s, recorder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), finder);
  // The first still carries traffic.
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, "200") << curl.output;
  ASSERT_TRUE((*first)->Close());
}

TEST_F(TunNetns, DefaultRouteChangeMovesTheDialer) {
  kt::LogCapture logs;
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  const auto finder = dialer::GlobalInterfaceFinder();
  ASSERT_NE(finder, nullptr);
  const auto dst = netip::Addr::MustParse("203.0.113.5");
  EXPECT_EQ(finder->FindInterfaceName(dst), "s1");
  // A second uplink takes over the default route.
  ASSERT_TRUE(core->Ip({"link", "add", "u0", "type", "veth", "peer", "u1"}).ok());
  ASSERT_TRUE(core->Ip({"link", "set", "u1", "up"}).ok());
  ASSERT_TRUE(core->Ip({"addr", "add", "10.210.3.1/24", "dev", "u0"}).ok());
  ASSERT_TRUE(core->Ip({"link", "set", "u0", "up"}).ok());
  ASSERT_TRUE(core->Ip({"route", "replace", "default", "dev", "u0"}).ok());
  EXPECT_TRUE(kt::Eventually([&] { return finder->FindInterfaceName(dst) == "u0"; }, 5s));
  EXPECT_TRUE(kt::Eventually([&] { return logs.Count("[TUN] default interface changed by monitor, => u0") > 0; }, 5s));
  // An address of a local network keeps its own interface.
  EXPECT_EQ(finder->FindInterfaceName(netip::Addr::MustParse("10.210.1.77")), "c1");
  ASSERT_TRUE(core->Ip({"route", "replace", "default", "via", "10.210.2.2"}).ok());
  EXPECT_TRUE(kt::Eventually([&] { return finder->FindInterfaceName(dst) == "s1"; }, 5s));
  ASSERT_TRUE((*l)->Close());
}

// A child process opens a device with the options and is killed, as a crash
// would end it; true when the device was opened.
bool openInACrashingProcess(const DeviceOptions& d) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto dev = Device::Open(d);
    const char c = dev ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool read = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return read && c == 'y';
}

TEST_F(TunNetns, RulesOfACrashedRunAreRemovedByTheNextStart) {
  DeviceOptions d;
  d.Name = "utun5";
  d.Inet4Address = {netip::Prefix::Parse("198.18.0.1/30").value()};
  d.AutoRoute = true;
  d.OutputMark = 0x2024;
  ASSERT_TRUE(openInACrashingProcess(d));
  // The crash left its rules, the marked sockets' one among them.
  EXPECT_EQ(*ListRules(9000), (std::vector<std::string>{"4/254/0x2024", "4/254"}));
  EXPECT_EQ(ListRules(9001)->size(), 1u);

  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(ListRules(9000)->size(), 1u);  // not stacked on the stale ones
  EXPECT_EQ(ListRules(9001)->size(), 1u);
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, "200") << curl.output;
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());
  EXPECT_TRUE(ListRoutes(2022)->empty());
}

TEST_F(TunNetns, AFailedStackStartLeavesNothingBehind) {
  auto s = settings(true);
  s.Stack = static_cast<constant::TUNStack>(7);
  auto l = Listener::New(s, recorder);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "unknown stack: unknown");
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRoutes(2022)->empty());
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_FALSE(kt::Run({"ip", "link", "show", "utun0"}).ok());
}

int ifindex(const std::string& name) { return static_cast<int>(::if_nametoindex(name.c_str())); }

TEST_F(TunNetns, ListenerSetKeepsEqualSettingsAndReCreatesOnAnyChange) {
  auto s = settings(true);
  s.RouteExcludeAddress = {netip::Prefix::Parse("10.99.0.0/16").value(), netip::Prefix::Parse("10.98.0.0/16").value()};
  listener::ReCreateTun(s, recorder);
  const auto first = listener::TunAddress();
  ASSERT_FALSE(first.empty());
  const std::string name = first.substr(0, first.find('('));
  const int index = ifindex(name);
  ASSERT_GT(index, 0);
  // The excluded networks go to the main table ahead of the TUN's.
  EXPECT_EQ(ListRules(9000)->size(), 3u);

  std::swap(s.RouteExcludeAddress[0], s.RouteExcludeAddress[1]);
  listener::ReCreateTun(s, recorder);  // same after sorting: kept
  EXPECT_EQ(ifindex(name), index);
  EXPECT_EQ(listener::TunAddress(), first);

  s.ExcludeSrcPort = {2222};  // a port exclusion alone re-creates too
  listener::ReCreateTun(s, recorder);
  EXPECT_FALSE(listener::TunAddress().empty());
  EXPECT_NE(ifindex(name), index);
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, "200") << curl.output;

  s.Enable = false;
  listener::ReCreateTun(s, recorder);
  EXPECT_TRUE(listener::TunAddress().empty());
  EXPECT_FALSE(listener::GetTunConf().Enable);
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);

  // A failed start is recorded as disabled.
  s.Enable = true;
  s.DNSHijack = {"10.0.0.1"};
  listener::ReCreateTun(s, recorder);
  EXPECT_TRUE(listener::TunAddress().empty());
  EXPECT_FALSE(listener::GetTunConf().Enable);
}

TEST_F(TunNetns, NamedTunTagsItsConnections) {
  auto m = structure::ParseYAML(R"({name: office, type: tun, rule: sub, auto-route: true,
    auto-detect-interface: true, inet4-address: [198.18.0.1/30], stack: system})");
  ASSERT_TRUE(m) << m.error().text();
  auto named = named::ParseListener(*m);
  ASSERT_TRUE(named) << named.error().text();
  ASSERT_TRUE((*named)->Listen(recorder)) << "listen";
  EXPECT_NE((*named)->Address().find("([198.18.0.1/30],[]), mtu: 9000, auto route: true"), std::string::npos)
      << (*named)->Address();
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, "200") << curl.output;
  auto seen = recorder->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().InName, "office");
  EXPECT_EQ(seen.front().SpecialRules, "sub");
  EXPECT_TRUE((*named)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
}

// A ping flood through the TUN towards an address that never answers: each
// forwarded ping waits for its reply with a socket of its own, and only so
// many wait at once; the rest are dropped, so the process keeps its
// descriptors, and pings are forwarded again once those in flight end.
// What the stack saw is counted by the stack itself: under load the kernel
// drops part of the flood at the device's queue, before the stack.
TEST_F(TunNetns, AHijackedDnsFloodHoldsABoundedNumberOfRelays) {
  auto slow = std::make_shared<SlowService>();
  resolver::SetDefaultService(slow);
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  // 3,000 queries at once, each answered only after 1.5 s.
  auto flood = inClient({kt::kPython, "-c", R"(
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(3000):
    s.sendto(struct.pack('!HHHHHH', i, 0x0100, 1, 0, 0, 0) + b'\x05flood\x04test\x00\x00\x01\x00\x01', ('1.2.3.4', 53))
print('sent')
)"});
  EXPECT_EQ(flood.output, "sent\n") << flood.output;
  EXPECT_TRUE(kt::Eventually([&] { return (*l)->DnsRelaysDropped() > 0; }, 30s));
  EXPECT_LE(slow->Most(), kMaxDnsRelaysInFlight);
  // Once the held ones are answered, queries get through again.
  EXPECT_TRUE(kt::Eventually(
      [&] {
        return inClient({"dig", "@1.2.3.4", "after.test", "A", "+notcp", "+time=4", "+tries=1"})
                   .output.find("status: NOERROR") != std::string::npos;
      },
      60s));
  ASSERT_TRUE((*l)->Close());
}

TEST_F(TunNetns, APingFloodKeepsTheDescriptorCountBounded) {
  // The stack's bound: pings waiting at once, and how long each waits.
  constexpr std::uint64_t kInFlight = 64;
  constexpr auto kWait = 5s;
  kt::LogCapture logs;  // 5,000 "[ICMP] ... using DIRECT" lines stay here
  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  const auto stack = (*l)->Stack();
  const std::size_t before = openDescriptors();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{before};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), openDescriptors());
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // 5,000 echo requests in about a second (ping itself paces a flood by
  // the replies); 10.210.9.8 is nobody's.
  auto flood = inClient({kt::kPython, "-c", R"(
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
def csum(b):
    t = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    t = (t >> 16) + (t & 0xffff)
    return ~(t + (t >> 16)) & 0xffff
for seq in range(5000):
    body = struct.pack('!BBHHH', 8, 0, 0, 0x4b56, seq) + b'kalvento-flood'
    body = body[:2] + struct.pack('!H', csum(body)) + body[4:]
    s.sendto(body, ('10.210.9.8', 0))
    if seq % 50 == 49:
        time.sleep(0.01)
print('sent 5000')
)"});
  EXPECT_EQ(flood.output, "sent 5000\n") << flood.output;
  // A ping the stack answers itself comes after the flood in the device's
  // queue: once it is answered, the stack has read every flood ping the
  // kernel queued. (The queue may be full when it arrives: then again.)
  bool drained = false;
  for (int i = 0; i < 30 && !drained; ++i)
    drained = inClient({"ping", "-c", "1", "-W", "2", "198.18.0.2"}).output.find("1 received") != std::string::npos;
  EXPECT_TRUE(drained);
  const std::uint64_t seen = stack->PingsSeen(), dropped = stack->PingsDropped();
  const auto lasted = std::chrono::steady_clock::now() - start;
  done = true;
  watch.join();
  EXPECT_LT(most.load() - before, 100u) << most.load() << " open at most, " << before << " before";
  // Each forwarded ping holds its place for the whole wait, so no more
  // than this many can have been forwarded so far; every other was dropped.
  const auto bound = kInFlight * static_cast<std::uint64_t>(1 + lasted / kWait);
  ASSERT_LE(dropped, seen);
  EXPECT_LE(seen - dropped, bound) << seen << " seen, " << dropped << " dropped";
  EXPECT_GT(seen, 2 * bound) << "the flood hardly reached the stack";
  EXPECT_TRUE(kt::Eventually([&] { return openDescriptors() <= before + 2; }, 15s)) << openDescriptors();
  auto ping = inClient({"ping", "-c", "1", "-W", "3", kServer});
  EXPECT_NE(ping.output.find("1 received"), std::string::npos) << ping.output;
  ASSERT_TRUE((*l)->Close());
}

// Two auto-route TUNs of one process: the second, on default numbers, moves
// to a table and rules of its own instead of deleting the first's at its
// start; closing the first leaves the second's in place and it carries the
// traffic. Numbers the user wrote that another TUN holds are refused.
TEST_F(TunNetns, TwoAutoRouteTunsKeepEachOthersRulesAndRoutes) {
  auto first = Listener::New(settings(true), recorder);
  ASSERT_TRUE(first) << first.error().text();
  auto s = settings(false);
  s.Inet4Address = {netip::Prefix::Parse("198.19.0.1/30").value()};
  auto second = Listener::New(s, recorder, {inbound::WithInName("second"), inbound::WithSpecialRules("")});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(ListRules(9001)->size(), 1u);
  EXPECT_FALSE(ListRoutes(2022)->empty());
  EXPECT_EQ(*ListRules(9002), (std::vector<std::string>{"4/254/0x2024", "4/254"}));
  EXPECT_EQ(*ListRules(9003), (std::vector<std::string>{"4/2023"}));
  EXPECT_EQ(*ListRoutes(2023), (std::vector<std::string>{"0.0.0.0/0"}));

  auto third = s;
  third.Inet4Address = {netip::Prefix::Parse("198.20.0.1/30").value()};
  third.IPRoute2TableIndex = 2023;
  auto refused = Listener::New(third, recorder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "configure tun interface: iproute2 table index 2023 is used by another tun");
  EXPECT_EQ(*ListRoutes(2023), (std::vector<std::string>{"0.0.0.0/0"}));

  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRoutes(2022)->empty());
  EXPECT_EQ(ListRules(9003)->size(), 1u);
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, "200") << curl.output;
  bool viaSecond = false;
  for (const auto& m : recorder->seen()) viaSecond |= m.InName == "second" && m.DstPort == 80;
  EXPECT_TRUE(viaSecond);
  ASSERT_TRUE((*second)->Close());
  EXPECT_TRUE(ListRules(9002)->empty());
  EXPECT_TRUE(ListRules(9003)->empty());
  EXPECT_TRUE(ListRoutes(2023)->empty());
}

// A device name the kernel completes (tun%d): the outbound interface finder
// knows the TUN by the name it got, so it never hands the TUN itself to the
// core's own connections. The settings this listener accepts but
// does not apply are named in one warning each, and the udp-timeout reaches
// the TUN's UDP sessions (300 s when 0).
TEST_F(TunNetns, AKernelNamedDeviceUnappliedSettingsAndTheUdpTimeout) {
  kt::LogCapture logs;
  auto s = settings(true);
  s.Device = "tun%d";
  s.LoopbackAddress = {netip::Addr::MustParse("10.7.0.1")};
  s.EndpointIndependentNat = true;
  s.UDPTimeout = 7;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  const std::string name = (*l)->InterfaceName();
  EXPECT_EQ(name.rfind("tun", 0), 0u) << name;
  EXPECT_EQ(name.find('%'), std::string::npos) << name;
  const auto finder = std::dynamic_pointer_cast<DialerInterfaceFinder>(dialer::GlobalInterfaceFinder());
  ASSERT_NE(finder, nullptr);
  EXPECT_EQ(finder->TunName(), name);
  for (const char* key : {"loopback-address", "endpoint-independent-nat"})
    EXPECT_EQ(logs.Count(fmt::format("[TUN] {} is not applied on this platform", key)), 1) << key;
  EXPECT_EQ(logs.Count("[TUN] include-package is not applied on this platform"), 0);

  auto udp = inClient({"bash", "-c", fmt::format("echo hi > /dev/udp/{}/9", kServer)});
  ASSERT_TRUE(udp.ok()) << udp.output;
  EXPECT_TRUE(kt::Eventually([&] { return recorder->udpIdle() == 7s; }, 5s));
  ASSERT_TRUE((*l)->Close());

  auto defaults = settings(true);
  auto d = Listener::New(defaults, recorder);
  ASSERT_TRUE(d) << d.error().text();
  (void)inClient({"bash", "-c", fmt::format("echo hi > /dev/udp/{}/9", kServer)});
  EXPECT_TRUE(kt::Eventually([&] { return recorder->udpIdle() == 300s; }, 5s));
  ASSERT_TRUE((*d)->Close());
}

// Policy rules without auto-route have nothing to act on: each is warned.
TEST_F(TunNetns, PolicySettingsWithoutAutoRouteAreWarned) {
  kt::LogCapture logs;
  auto s = settings(false);
  s.AutoRoute = false;
  s.StrictRoute = true;
  s.IncludeUID = {1000};
  s.ExcludeInterface = {"eth9"};
  s.AutoRedirect = true;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  for (const char* key : {"strict-route", "include-uid", "exclude-interface", "auto-redirect"})
    EXPECT_EQ(logs.Count(fmt::format("[TUN] {} is not applied on this platform", key)), 1) << key;
  EXPECT_FALSE((*l)->Config().AutoRedirect);
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());
  ASSERT_TRUE((*l)->Close());
}

// Included users and interfaces take the TUN's table, excluded ones and
// excluded ports keep the main table; every rule goes with Close.
TEST_F(TunNetns, UserInterfaceAndPortRulesFollowTheSettings) {
  kt::LogCapture logs;
  auto s = settings(true);
  s.IncludeUID = {1000};
  s.IncludeUIDRange = {"2000:2999"};
  s.ExcludeUID = {3000};
  s.IncludeInterface = {"c1"};
  s.ExcludeInterface = {"eth9"};
  s.ExcludeSrcPortRange = {"7000:7010"};
  s.ExcludeDstPort = {5201};
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*ListRules(9000), (std::vector<std::string>{"4/254/uid:3000-3000", "4/254/iif:eth9", "4/254/oif:eth9",
                                                         "4/254/sport:7000-7010", "4/254/dport:5201-5201", "4/254"}));
  EXPECT_EQ(*ListRules(9001),
            (std::vector<std::string>{"4/2022/uid:1000-1000", "4/2022/uid:2000-2999", "4/2022/iif:c1"}));
  for (const char* key : {"include-uid", "include-uid-range", "exclude-uid", "include-interface", "exclude-interface",
                          "exclude-src-port-range", "exclude-dst-port"})
    EXPECT_EQ(logs.Count(fmt::format("[TUN] {} is not applied on this platform", key)), 0) << key;

  // The client's traffic arrives on an included interface: through the TUN.
  EXPECT_EQ(clientFetchStatus(), "200");
  // An excluded destination port is forwarded past it.
  auto tcp = iperfInClient({"-t", "1"});
  EXPECT_TRUE(tcp.ok()) << tcp.output.substr(0, 2000);
  bool http = false, iperf = false;
  for (const auto& m : recorder->seen()) {
    http |= m.DstPort == 80;
    iperf |= m.DstPort == 5201;
  }
  EXPECT_TRUE(http);
  EXPECT_FALSE(iperf);

  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());

  s.ExcludeInterface = {"eth9\" } accept"};
  auto bad = Listener::New(s, recorder);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(invalid interface name "eth9\" } accept")");
}

// A TCP connect from a socket of this namespace; 0 or the errno it failed
// with.
int connectFrom(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      err = ::poll(&p, 1, 10000) == 1 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof err;
      if (err == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  return err;
}

// Strict routing: what the TUN's routes do not take (here a destination
// outside route-address) is refused instead of leaving by the uplink, while
// the uplink's own network still passes, and the client's traffic through
// the TUN still reaches the server on the core's own connections (marked).
TEST_F(TunNetns, StrictRouteRefusesTrafficThatWouldLeaveOutsideTheTun) {
  // Another address of the server, reached only by the default route.
  ASSERT_TRUE(server->Ip({"addr", "add", "10.210.8.8/32", "dev", "lo"}).ok());
  auto s = settings(true);
  s.RouteAddress = {netip::Prefix::Parse(std::string(kServer) + "/32").value()};
  {
    auto loose = Listener::New(s, recorder);
    ASSERT_TRUE(loose) << loose.error().text();
    // Nothing listens on port 80 there: the server's refusal shows that
    // the connection left by the uplink.
    EXPECT_EQ(connectFrom("10.210.8.8", 80), ECONNREFUSED);
    ASSERT_TRUE((*loose)->Close());
  }
  s.StrictRoute = true;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*ListRules(9001), (std::vector<std::string>{"4/2022", "4/unreachable", "6/unreachable"}));
  EXPECT_EQ(*ListRules(9000), (std::vector<std::string>{"4/254/0x2024", "4/254", "6/254/0x2024", "6/254"}));
  EXPECT_EQ(dialer::GlobalRoutingMark(), 0x2024);
  EXPECT_EQ(connectFrom("10.210.8.8", 80), ENETUNREACH);
  EXPECT_EQ(connectFrom("10.210.2.2", 81), ECONNREFUSED);
  EXPECT_EQ(clientFetchStatus(), "200");
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());
  EXPECT_EQ(dialer::GlobalRoutingMark(), 0);
  EXPECT_EQ(connectFrom("10.210.8.8", 80), ECONNREFUSED);
}

// Automatic redirection: the client's TCP reaches the redirect listener by
// the nftables table (the TUN's stack sees none of it), UDP still takes the
// TUN; a crashed run's table under the same number is replaced, and Close
// removes the table.
TEST_F(TunNetns, AutoRedirectSendsTcpToTheRedirectListener) {
  RedirectOptions stale;
  stale.TunName = "gone0";
  stale.TableIndex = 2022;
  stale.Port = 9;
  ASSERT_TRUE(InstallRedirect(stale));
  auto s = settings(true);
  s.AutoRedirect = true;
  s.ExcludeDstPort = {5201};
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE((*l)->Config().AutoRedirect);
  EXPECT_NE((*l)->Address().find("auto redir: true"), std::string::npos) << (*l)->Address();
  const std::string tun = (*l)->InterfaceName();
  const auto table = ListRedirect(2022);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->find("gone0"), std::string::npos) << *table;
  EXPECT_NE(table->find(fmt::format("oifname \"{}\" redirect to :", tun)), std::string::npos) << *table;
  EXPECT_NE(table->find("tcp dport 5201 return"), std::string::npos) << *table;

  const auto in0 = (*l)->Stack()->PacketsIn();
  auto curl = inClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "20",
                        fmt::format("http://{}/big.bin", kServer)});
  EXPECT_EQ(curl.output, std::to_string(1 << 20)) << curl.output;
  EXPECT_LT((*l)->Stack()->PacketsIn() - in0, 20u);
  bool redirected = false;
  for (const auto& m : recorder->seen())
    if (m.NetWork == constant::NetWork::TCP && m.DstPort == 80) {
      redirected = true;
      EXPECT_EQ(m.Type, constant::Type::Tun);
      EXPECT_EQ(m.InName, "DEFAULT-TUN");
      EXPECT_EQ(m.DstIP.String(), kServer);
    }
  EXPECT_TRUE(redirected);
  auto dig = inClient({"dig", "@1.2.3.4", "example.test", "A", "+notcp", "+short", "+time=3", "+tries=1"});
  EXPECT_EQ(dig.output, "10.0.0.7\n") << dig.output;
  EXPECT_GT((*l)->Stack()->PacketsIn(), in0);

  ASSERT_TRUE((*l)->Close());
  EXPECT_EQ(*ListRedirect(2022), "");
  EXPECT_TRUE(ListRules(9000)->empty());
}

// Records the sessions it is asked to carry and carries none.
class SessionRecorder final : public kt::FakeProxyBase {
 public:
  explicit SessionRecorder(std::string name) : name_(std::move(name)) {}
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(*m);
    }
    co_return Fail(kNotSupported);
  }
  std::string Name() const override { return name_; }
  bool SupportUDP() const override { return true; }
  constant::AdapterType Type() const override { return constant::AdapterType::Http; }
  std::vector<constant::Metadata> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// A real QUIC client's Initial through the TUN: the sniffer reads the server
// name out of its ClientHello, the session's record carries it, and a DOMAIN
// rule routes by it.
TEST_F(TunNetns, AQuicClientsServerNameIsSniffedOnTheTunPath) {
  REQUIRE_PROGRAMS("gtlsclient");
  auto byName = std::make_shared<SessionRecorder>("BYNAME");
  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"BYNAME", byName}}, {});
  auto rule = rules::ParseRule("DOMAIN", "quic.test", "BYNAME", {}, nullptr);
  ASSERT_TRUE(rule) << rule.error().text();
  tunnel::UpdateRules({*rule}, {}, {});
  sniffer::Config config;
  config.Enable = true;
  config.ParsePureIp = true;
  config.Sniffers[constant::sniffer::Type::QUIC] = {true, {}};
  auto [dispatcher, err] = sniffer::NewDispatcher(config);
  ASSERT_FALSE(err) << err.text();
  tunnel::UpdateSniffer(dispatcher);

  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  // Nothing answers: the client gives up after its idle timeout.
  // The client sends a server name only for a host given by name (for an
  // address it sends "localhost"): the name is the client namespace's own,
  // from the hosts file that `ip netns exec` puts over /etc/hosts.
  const fs::path etc = fs::path("/etc/netns") / client->name();
  fs::create_directories(etc);
  std::ofstream(etc / "hosts") << kServer << " quic.test\n";
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{etc};
  // Nothing answers: the client gives up after its idle timeout.
  auto run = inClient({"timeout", "20", "gtlsclient", "-q", "--timeout=2s", "quic.test", "443", "https://quic.test/"});
  ASSERT_TRUE(kt::Eventually([&] { return !byName->Seen().empty(); }, 10s)) << run.output;
  const auto m = byName->Seen().front();
  EXPECT_EQ(m.SniffHost, "quic.test");
  EXPECT_EQ(m.Host, "quic.test");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.Type, constant::Type::Tun);
  ASSERT_TRUE((*l)->Close());
  tunnel::UpdateSniffer(nullptr);
  tunnel::UpdateRules({}, {}, {});
}

// A crashed run's strict and selector rules are found by their numbers and
// removed by the next start, whatever they select.
TEST_F(TunNetns, StrictAndSelectorRulesOfACrashedRunAreRemoved) {
  DeviceOptions d;
  d.Name = "utun6";
  d.Inet4Address = {netip::Prefix::Parse("198.18.0.1/30").value()};
  d.AutoRoute = true;
  d.StrictRoute = true;
  d.IncludeUID = {{1000, 1000}};
  d.ExcludeInterface = {"eth9"};
  d.ExcludeDstPort = {{22, 22}};
  ASSERT_TRUE(openInACrashingProcess(d));
  EXPECT_EQ(ListRules(9000)->size(), 8u);
  EXPECT_EQ(*ListRules(9001), (std::vector<std::string>{"4/2022/uid:1000-1000", "4/unreachable/uid:1000-1000",
                                                         "6/unreachable/uid:1000-1000"}));

  auto l = Listener::New(settings(true), recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*ListRules(9000), (std::vector<std::string>{"4/254"}));
  EXPECT_EQ(*ListRules(9001), (std::vector<std::string>{"4/2022"}));
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRules(9001)->empty());
}

// The user-space stacks carry the same traffic as the system one: TCP and
// UDP through lwIP ("gvisor") or UDP only ("mixed"), hijacked DNS both ways,
// and pings answered locally or forwarded as before.
class TunNetnsUserStack : public TunNetns, public ::testing::WithParamInterface<constant::TUNStack> {};

TEST_P(TunNetnsUserStack, CarriesDownloadsIperfDnsAndPings) {
  auto s = settings(true);
  s.Stack = GetParam();
  const bool gvisor = GetParam() == constant::TUNStack::GVisor;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_NE((*l)->Address().find(fmt::format("ip stack: {}", constant::String(GetParam()))), std::string::npos)
      << (*l)->Address();
  const auto stack = (*l)->Stack();

  // Random bytes, so that a lost or repeated segment shows in the hash.
  {
    std::mt19937 gen(static_cast<unsigned>(::getpid()));
    std::string data(8 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(dir / "www" / "rand.bin", std::ios::binary) << data;
  }
  auto want = kt::Run({"sha256sum", (dir / "www" / "rand.bin").string()});
  ASSERT_TRUE(want.ok()) << want.output;
  auto got = inClient({"bash", "-c",
                       fmt::format("set -o pipefail; curl -sS --max-time 30 http://{}/rand.bin | sha256sum", kServer)});
  ASSERT_TRUE(got.ok()) << got.output;
  EXPECT_EQ(got.output.substr(0, 64), want.output.substr(0, 64));

  auto tcp = iperfInClient({"-t", "1", "-J"});
  EXPECT_TRUE(tcp.ok()) << tcp.output.substr(0, 2000);
  auto udp = iperfInClient({"-u", "-b", "20M", "-t", "1", "-J"});
  EXPECT_TRUE(udp.ok()) << udp.output.substr(0, 2000);
  for (const char* flag : {"+notcp", "+tcp"}) {
    auto dig = inClient({"dig", "@1.2.3.4", "example.test", "A", flag, "+short", "+time=3", "+tries=1"});
    EXPECT_TRUE(dig.ok()) << dig.output;
    EXPECT_EQ(dig.output, "10.0.0.7\n") << flag;
  }
  auto local = inClient({"ping", "-c", "1", "-W", "3", "198.18.0.2"});
  EXPECT_NE(local.output.find("1 received"), std::string::npos) << local.output;
  auto forwarded = inClient({"ping", "-c", "2", "-W", "3", "-i", "0.2", kServer});
  EXPECT_NE(forwarded.output.find("2 received"), std::string::npos) << forwarded.output;

  bool saw_http = false, saw_udp = false;
  for (const auto& m : recorder->seen()) {
    EXPECT_EQ(m.Type, constant::Type::Tun);
    EXPECT_EQ(m.SrcIP.String(), "10.210.1.2");
    if (m.NetWork == constant::NetWork::TCP && m.DstPort == 80) saw_http = m.DstIP.String() == kServer;
    if (m.NetWork == constant::NetWork::UDP && m.DstPort == 5201) saw_udp = m.DstIP.String() == kServer;
  }
  EXPECT_TRUE(saw_http);
  EXPECT_TRUE(saw_udp);
  // The download alone is thousands of packets when lwIP carries TCP; UDP
  // reaches it under both names.
  EXPECT_GT(stack->PacketsToUserStack(), gvisor ? 5000u : 100u);
  EXPECT_GT(stack->UdpNatSize(), 0u);

  const std::string tun = (*l)->InterfaceName();
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_FALSE(kt::Run({"ip", "link", "show", tun}).ok());
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);
}

// IPv6 flows through the user-space stack: the NAT's IPv6 side, lwIP's own
// IPv6 address and its mandatory UDP checksums.
TEST_P(TunNetnsUserStack, CarriesIpv6TcpAndUdp) {
  REQUIRE_PROGRAMS("socat");
  auto ok = [](const kt::RunResult& r) { ASSERT_TRUE(r.ok()) << r.output; };
  ok(client->Ip({"-6", "addr", "add", "fd00:210:1::2/64", "dev", "c0", "nodad"}));
  ok(client->Ip({"-6", "route", "add", "default", "via", "fd00:210:1::1"}));
  ok(core->Ip({"-6", "addr", "add", "fd00:210:1::1/64", "dev", "c1", "nodad"}));
  ok(core->Ip({"-6", "addr", "add", "fd00:210:2::1/64", "dev", "s1", "nodad"}));
  ok(core->Ip({"-6", "route", "add", "default", "via", "fd00:210:2::2"}));
  ok(kt::Run(core->Exec({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"})));
  ok(server->Ip({"-6", "addr", "add", "fd00:210:2::2/64", "dev", "s0", "nodad"}));
  ok(server->Ip({"-6", "addr", "add", "fd00:210:9::9/128", "dev", "lo", "nodad"}));
  ok(server->Ip({"-6", "route", "add", "fd00:210:1::/64", "via", "fd00:210:2::1"}));
  std::string why;
  auto tcpEcho = kt::Peer::Start(
      server->Exec({"socat", "TCP6-LISTEN:8080,bind=[fd00:210:9::9],reuseaddr,fork", "EXEC:cat"}), &why);
  ASSERT_TRUE(tcpEcho) << why;
  auto udpEcho = kt::Peer::Start(
      server->Exec({"socat", "UDP6-RECVFROM:8081,bind=[fd00:210:9::9],fork", "EXEC:cat"}), &why);
  ASSERT_TRUE(udpEcho) << why;
  ASSERT_TRUE(kt::WaitPort(tcpEcho->pid(), kt::Proto::TCP, 8080)) << tcpEcho->Output();
  ASSERT_TRUE(kt::WaitPort(udpEcho->pid(), kt::Proto::UDP, 8081)) << udpEcho->Output();

  resolver::SetDisableIPv6(false);
  struct Restore {
    ~Restore() { resolver::SetDisableIPv6(true); }
  } restore;
  // Marked rather than bound: the IPv6 default route is this test's own.
  auto s = settings(false);
  s.Stack = GetParam();
  s.Inet6Address = {netip::Prefix::Parse("fdfe:dcba:9876::1/126").value()};
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();

  {
    std::mt19937 gen(static_cast<unsigned>(::getpid()) + 1);
    std::string data(1 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(dir / "up.bin", std::ios::binary) << data;
  }
  auto want = kt::Run({"sha256sum", (dir / "up.bin").string()});
  ASSERT_TRUE(want.ok()) << want.output;
  auto echoed = inClient({"bash", "-c",
                          fmt::format("set -o pipefail; timeout 30 socat -t 10 - TCP6:[fd00:210:9::9]:8080 < {} | sha256sum",
                                      (dir / "up.bin").string())});
  ASSERT_TRUE(echoed.ok()) << echoed.output;
  EXPECT_EQ(echoed.output.substr(0, 64), want.output.substr(0, 64));
  auto udp = inClient({"bash", "-c", "echo ping6-datagram | timeout 10 socat -t 3 - UDP6:[fd00:210:9::9]:8081"});
  EXPECT_EQ(udp.output, "ping6-datagram\n") << udp.status;

  bool saw_tcp = false, saw_udp = false;
  for (const auto& m : recorder->seen()) {
    if (m.DstIP.String() != "fd00:210:9::9") continue;
    EXPECT_EQ(m.SrcIP.String(), "fd00:210:1::2");
    saw_tcp |= m.NetWork == constant::NetWork::TCP && m.DstPort == 8080;
    saw_udp |= m.NetWork == constant::NetWork::UDP && m.DstPort == 8081;
  }
  EXPECT_TRUE(saw_tcp);
  EXPECT_TRUE(saw_udp);
  EXPECT_GT((*l)->Stack()->UdpNatSize(), 0u);
  ASSERT_TRUE((*l)->Close());
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunNetnsUserStack,
                         ::testing::Values(constant::TUNStack::GVisor, constant::TUNStack::Mixed),
                         [](const auto& info) { return std::string(constant::String(info.param)); });

// With segmentation offload the kernel hands the user-space stack TCP
// segments larger than the MTU, which go into lwIP whole: an upload arrives
// byte for byte in fewer packets than MTU-sized segments would take, none
// dropped, and a download comes back whole.
TEST_F(TunNetns, TheUserStackTakesOffloadedSegmentsWhole) {
  REQUIRE_PROGRAMS("socat", "sha256sum");
  constexpr std::size_t kSize = 8 << 20;  // as writeRandFile's
  const auto want = writeRandFile(76);
  ASSERT_EQ(want.size(), 64u);
  auto s = settings(true);
  s.Stack = constant::TUNStack::GVisor;
  s.GSO = true;
  auto l = Listener::New(s, recorder);
  ASSERT_TRUE(l) << l.error().text();
  const auto stack = (*l)->Stack();

  EXPECT_EQ(downloadRandFile(), want);
  const auto before = stack->PacketsToUserStack();
  EXPECT_EQ(uploadRandFile(), want);
  // The MTU's segments alone would be more than this many.
  const std::size_t mtu_segments = kSize / (9000 - 52);
  EXPECT_LT(stack->PacketsToUserStack() - before, mtu_segments);
  EXPECT_EQ(stack->UserStackDropped(), 0u);
  ASSERT_TRUE((*l)->Close());
}

// A user-space stack that cannot take the device (an MTU below what lwIP
// carries) fails the listener and leaves nothing behind.
TEST_F(TunNetns, AUserStackThatFailsToStartLeavesNothingBehind) {
  auto s = settings(true);
  s.Stack = constant::TUNStack::GVisor;
  s.MTU = 500;
  auto l = Listener::New(s, recorder);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text().find("MTU out of range"), std::string::npos) << l.error().text();
  EXPECT_TRUE(ListRules(9000)->empty());
  EXPECT_TRUE(ListRoutes(2022)->empty());
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr);
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_FALSE(kt::Run({"ip", "link", "show", "utun0"}).ok());
  // The next start with a fitting MTU works: nothing of the first is in the way.
  s.MTU = 1500;
  auto again = Listener::New(s, recorder);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(clientFetchStatus(), "200");
  ASSERT_TRUE((*again)->Close());
}

}  // namespace
}  // namespace drovane::tun
