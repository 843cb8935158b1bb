// The redirect and transparent-proxy listeners behind real packet-filter
// rules (iptables REDIRECT, nft TPROXY) in network namespaces the tests
// make: the engine must see where each connection or datagram was going,
// and a datagram's answer must come back through it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "common/netip/net_addr.h"
#include "listener/redir/redir.h"
#include "listener/tproxy/tproxy.h"
#include "testing/peer.h"
#include "testing/task.h"
// Angle brackets: the quoted form would find listener/tunnel/tunnel.h beside this file.
#include <tunnel/tunnel.h>

namespace drovane::listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;

class Recorder final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      tcp.push_back(*m);
    }
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    if (toEngine) {
      {
        std::lock_guard lk(mu);
        udp.emplace_back(nullptr, *m);
      }
      tunnel::Tunnel()->HandleUDPPacket(std::move(p), std::move(m));
      return;
    }
    std::lock_guard lk(mu);
    udp.emplace_back(std::move(p), *m);
  }
  constant::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }

  // Datagrams go on to the real engine (only their records are kept).
  bool toEngine = false;
  std::mutex mu;
  std::vector<constant::Metadata> tcp;
  std::vector<std::pair<constant::UDPPacketPtr, constant::Metadata>> udp;
};

// Runs f on a thread inside ns (sockets it opens live there).
template <typename F>
void InNs(const kt::NetNs& ns, F&& f) {
  std::thread([&] {
    ASSERT_TRUE(ns.Enter());
    f();
  }).join();
}

int Connect(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The network namespace of the calling thread, as the kernel names it.
std::string ThreadNetNs() {
  char link[64] = {};
  const ssize_t n = ::readlink("/proc/thread-self/ns/net", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

void MustRun(const std::vector<std::string>& argv) {
  auto r = kt::Run(argv);
  ASSERT_TRUE(r.ok()) << r.output;
}

TEST(TransparentNetNsTest, IptablesRedirectKeepsTheOriginalDestination) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("iptables");
  (void)io_pool().size();  // the io threads stay in the test's own namespace
  std::string why;
  auto ns = kt::NetNs::Create(fmt::format("ltr{}", ::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  // A veth pair inside the namespace gives 198.18.0.0/24 a route (this
  // kernel has no dummy interfaces).
  const std::string va = "lra" + std::to_string(::getpid()).substr(0, 8);
  const std::string vb = "lrb" + std::to_string(::getpid()).substr(0, 8);
  MustRun({"ip", "link", "add", va, "type", "veth", "peer", "name", vb});
  MustRun({"ip", "link", "set", va, "netns", ns->name()});
  MustRun({"ip", "link", "set", vb, "netns", ns->name()});
  for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                               {"addr", "add", "198.18.0.1/24", "dev", va},
                                                               {"link", "set", va, "up"},
                                                               {"link", "set", vb, "up"}})
    ASSERT_TRUE(ns->Ip(args).ok()) << args[0];
  const std::uint16_t port = 17890;
  MustRun(ns->Exec({"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "198.18.0.5", "--dport", "80", "-j",
                    "REDIRECT", "--to-ports", std::to_string(port)}));
  auto recorder = std::make_shared<Recorder>();
  listener::ListenerPtr l;
  InNs(*ns, [&] {
    auto r = redir_listener::New(fmt::format("0.0.0.0:{}", port), recorder, {});
    ASSERT_TRUE(r) << r.error().text();
    l = *r;
  });
  ASSERT_TRUE(l);
  InNs(*ns, [&] {
    const int fd = Connect("198.18.0.5", 80);
    ASSERT_GE(fd, 0);
    char ch;
    EXPECT_LE(::recv(fd, &ch, 1, 0), 0);  // the recorder closes it
    ::close(fd);
  });
  ASSERT_TRUE(kt::Eventually([&] {
    std::lock_guard lk(recorder->mu);
    return recorder->tcp.size() == 1;
  }, 5s));
  {
    std::lock_guard lk(recorder->mu);
    const auto& m = recorder->tcp[0];
    EXPECT_EQ(m.Type, constant::Type::Redir);
    EXPECT_EQ(m.DstIP.String(), "198.18.0.5");
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.SrcIP.String(), "198.18.0.1");
    EXPECT_EQ(m.InPort, port);
    EXPECT_EQ(m.InName, "DEFAULT-REDIR");
  }
  // A connection made to the port itself, not redirected, is closed: its
  // destination would be the listener again.
  InNs(*ns, [&] {
    const int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    char ch;
    EXPECT_LE(::recv(fd, &ch, 1, 0), 0);
    ::close(fd);
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(recorder->mu);
    EXPECT_EQ(recorder->tcp.size(), 1u);
  }
  (void)l->Close();
}

// A client namespace reaches 198.18.0.5 through a router namespace whose nft
// rules send TCP and UDP for that address to the TPROXY listeners. The
// datagram goes through the real engine, DIRECT, to a socat echo server that
// really is 198.18.0.5 (a third namespace behind the router), and the echo
// comes back to the client from the address it wrote to.
TEST(TransparentNetNsTest, NftTproxyDeliversTcpAndUdpWithTheirDestinations) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nft", "socat");
  std::string why;
  const auto tag = std::to_string(::getpid());
  auto router = kt::NetNs::Create("ltpr" + tag, &why);
  ASSERT_TRUE(router) << why;
  auto client = kt::NetNs::Create("ltpc" + tag, &why);
  ASSERT_TRUE(client) << why;
  auto server = kt::NetNs::Create("ltps" + tag, &why);
  ASSERT_TRUE(server) << why;
  // The engine's io threads are made inside the router's namespace, so that
  // its outbound sockets and the transparent reply sockets live there.
  std::string routerNs;
  InNs(*router, [&] {
    routerNs = ThreadNetNs();
    (void)io_pool().size();
  });
  const std::string poolNs = kt::RunOn(io_pool().next(), []() -> Task<std::string> { co_return ThreadNetNs(); });
  // bare skip: a run of the whole binary in one process, not a missing program
  if (poolNs != routerNs) GTEST_SKIP() << "the io threads were made before this test: run it in its own process";

  const std::string va = "lta" + tag.substr(0, 8), vb = "ltb" + tag.substr(0, 8);
  const std::string vc = "ltc" + tag.substr(0, 8), vd = "ltd" + tag.substr(0, 8);
  MustRun({"ip", "link", "add", va, "type", "veth", "peer", "name", vb});
  MustRun({"ip", "link", "set", va, "netns", router->name()});
  MustRun({"ip", "link", "set", vb, "netns", client->name()});
  MustRun({"ip", "link", "add", vc, "type", "veth", "peer", "name", vd});
  MustRun({"ip", "link", "set", vc, "netns", router->name()});
  MustRun({"ip", "link", "set", vd, "netns", server->name()});
  for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                               {"addr", "add", "10.200.0.1/24", "dev", va},
                                                               {"link", "set", va, "up"},
                                                               {"addr", "add", "198.18.0.1/24", "dev", vc},
                                                               {"link", "set", vc, "up"},
                                                               {"rule", "add", "fwmark", "1", "lookup", "100"},
                                                               {"route", "add", "local", "0.0.0.0/0", "dev", "lo",
                                                                "table", "100"}})
    ASSERT_TRUE(router->Ip(args).ok()) << args[0] << " " << router->Ip(args).output;
  for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                               {"addr", "add", "10.200.0.2/24", "dev", vb},
                                                               {"link", "set", vb, "up"},
                                                               {"route", "add", "default", "via", "10.200.0.1"}})
    ASSERT_TRUE(client->Ip(args).ok()) << args[0];
  for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                               {"addr", "add", "198.18.0.5/24", "dev", vd},
                                                               {"link", "set", vd, "up"}})
    ASSERT_TRUE(server->Ip(args).ok()) << args[0];
  auto echo = kt::Peer::Start(server->Exec({"socat", "UDP4-RECVFROM:53,bind=198.18.0.5,fork", "PIPE"}), &why);
  ASSERT_TRUE(echo) << why;
  ASSERT_TRUE(kt::WaitPort(echo->pid(), kt::Proto::UDP, 53)) << echo->Output();

  const std::uint16_t port = 17891;
  MustRun(router->Exec({"nft", "add", "table", "ip", "kalvtest"}));
  MustRun(router->Exec({"nft", "add chain ip kalvtest pre { type filter hook prerouting priority mangle; }"}));
  for (const char* proto : {"tcp", "udp"})
    MustRun(router->Exec({"nft", fmt::format("add rule ip kalvtest pre iifname {} meta l4proto {} ip daddr 198.18.0.5 "
                                             "tproxy to :{} meta mark set 1 accept",
                                             va, proto, port)}));

  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  auto recorder = std::make_shared<Recorder>();
  recorder->toEngine = true;
  listener::ListenerPtr tcp;
  listener::PacketListenerPtr udp;
  InNs(*router, [&] {
    auto t = tproxy_listener::New(fmt::format("0.0.0.0:{}", port), recorder, {});
    ASSERT_TRUE(t) << t.error().text();
    tcp = *t;
    auto u = tproxy_listener::NewUDP(fmt::format("0.0.0.0:{}", port), recorder, {});
    ASSERT_TRUE(u) << u.error().text();
    udp = *u;
  });
  ASSERT_TRUE(tcp && udp);

  std::promise<std::string> reply;
  auto reply_f = reply.get_future();
  std::thread client_thread([&] {
    if (!client->Enter()) return reply.set_value("enter failed");
    const int fd = Connect("198.18.0.5", 443);
    if (fd >= 0) {
      char ch;
      (void)::recv(fd, &ch, 1, 0);
      ::close(fd);
    }
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "198.18.0.5", &to.sin_addr);
    (void)!::sendto(u, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[64];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    reply.set_value(n > 0 ? fmt::format("{} from {}:{}", std::string(buf, n), ip, ntohs(from.sin_port)) : "none");
    ::close(u);
  });

  ASSERT_EQ(reply_f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reply_f.get(), "hello from 198.18.0.5:53");
  client_thread.join();
  ASSERT_TRUE(kt::Eventually([&] {
    std::lock_guard lk(recorder->mu);
    return recorder->tcp.size() == 1 && recorder->udp.size() == 1;
  }, 10s));
  {
    std::lock_guard lk(recorder->mu);
    const auto& m = recorder->tcp[0];
    EXPECT_EQ(m.Type, constant::Type::TProxy);
    EXPECT_EQ(m.DstIP.String(), "198.18.0.5");
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_EQ(m.SrcIP.String(), "10.200.0.2");
    EXPECT_EQ(m.InName, "DEFAULT-TPROXY");
    const auto& um = recorder->udp[0].second;
    EXPECT_EQ(um.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(um.Type, constant::Type::TProxy);
    EXPECT_EQ(um.DstIP.String(), "198.18.0.5");
    EXPECT_EQ(um.DstPort, 53);
    EXPECT_EQ(um.SrcIP.String(), "10.200.0.2");
  }
  (void)tcp->Close();
  (void)udp->Close();
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
}

// A transparent UDP socket that keeps having datagrams: its reader lets the
// other work of its io thread run after a short run of them instead of
// draining the socket first. Every io thread is held while 150 datagrams
// queue up; once they go, a task posted to each thread at the first datagram
// notes how many had been handed over when it ran, and the one on the
// reader's own thread runs within a run (16), not after all 150.
TEST(TransparentNetNsTest, TproxyUdpGivesWayWhileItsSocketHasData) {
  REQUIRE_NETNS();
  struct Counter final : constant::Tunnel {
    Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata>) override {
      (void)conn->Close();
      co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata>) override {
      p->Drop();
      if (++count != 1) return;
      reader = std::this_thread::get_id();
      // The reader's executor is one of the pool's; the task on its thread
      // is the one that counts.
      for (std::size_t i = 0; i < io_pool().size(); ++i)
        boost::asio::post(io_pool().at(i), [this] {
          if (std::this_thread::get_id() == reader) atReader = count.load();
          ++probes;
        });
    }
    constant::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
    std::atomic<int> count{0}, atReader{0}, probes{0};
    std::thread::id reader;
  };
  auto counter = std::make_shared<Counter>();
  const std::uint16_t port = kt::FreePort(kt::Proto::UDP);
  auto u = tproxy_listener::NewUDP(fmt::format("127.0.0.1:{}", port), counter, {});
  ASSERT_TRUE(u) << u.error().text();

  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> held{0};
  for (std::size_t i = 0; i < io_pool().size(); ++i)
    boost::asio::post(io_pool().at(i), [released, &held] {
      ++held;
      released.wait();
    });
  ASSERT_TRUE(kt::Eventually([&] { return held.load() == static_cast<int>(io_pool().size()); }, 10s));
  constexpr int kSent = 150;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(fd);
  go.set_value();
  ASSERT_TRUE(kt::Eventually([&] {
    return counter->count.load() == kSent && counter->probes.load() == static_cast<int>(io_pool().size());
  }, 10s)) << counter->count.load();
  EXPECT_LE(counter->atReader.load(), 32) << "the reader's thread ran its other work only after "
                                          << counter->atReader.load() << " datagrams";
  EXPECT_TRUE((*u)->Close());
}

}  // namespace
}  // namespace drovane::listener
