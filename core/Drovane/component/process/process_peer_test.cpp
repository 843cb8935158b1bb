// Lookups of a real socat client's sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "component/process/process.h"
#include "testing/peer.h"

namespace drovane::process {
namespace {

namespace peer = kalvento::testing;
using netip::Addr;

// Reads the link directly so that the expected path does not come from the code under test.
// readlink adds no terminator, so the length comes from n; a failure gives an empty string.
std::string ExeOf(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Closes its descriptor at scope end. A test that closes early must set fd to -1, or the number is
// closed twice and may by then belong to something else.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(std::string_view ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(ip).c_str(), &a.sin_addr);
  return a;
}

TEST(FindProcessNamePeer, TcpClient) {
  REQUIRE_PROGRAMS("socat");
  Fd lis{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Port 0 lets the kernel choose; getsockname writes the choice back into at, where the client's
  // command line takes it from.
  auto at = Loopback("127.0.0.1", 0);
  ASSERT_EQ(::bind(lis.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(lis.fd, 4), 0);
  socklen_t len = sizeof at;
  ::getsockname(lis.fd, reinterpret_cast<sockaddr*>(&at), &len);

  // Reads from the connection until we close it.
  const std::string src = peer::OwnLoopback(61);
  auto client = peer::Peer::Start(
      {"socat", "-u", "TCP:127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + ",bind=" + src, "STDOUT"});
  ASSERT_TRUE(client);
  // accept4 fills this with the client's local end, whose port together with src is the key for
  // the lookup.
  sockaddr_in from{};
  len = sizeof from;
  Fd conn{::accept4(lis.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC)};
  ASSERT_GE(conn.fd, 0);

  auto r = FindProcessName("tcp", Addr::MustParse(src), ntohs(from.sin_port));
  ASSERT_TRUE(r) << r.error().text() << "\n" << client->Output();
  EXPECT_EQ(r->path, ExeOf(client->pid()));
  EXPECT_NE(r->path.find("socat"), std::string::npos) << r->path;
  EXPECT_EQ(r->uid, ::geteuid());

  // Once the client is gone its port names no one.
  client->Stop();
  ::close(conn.fd);
  conn.fd = -1;
  // What may linger of a closed TCP connection has no inode, and the reply parser drops such
  // entries, so the result is not found.
  r = FindProcessName("tcp", Addr::MustParse(src), ntohs(from.sin_port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNotFound)) << r.error().text();
}

TEST(FindProcessNamePeer, UdpSocketOnTheWildcardAddress) {
  REQUIRE_PROGRAMS("socat");
  const std::uint16_t port = peer::FreePort(peer::Proto::UDP, "0.0.0.0");
  ASSERT_NE(port, 0);
  auto server = peer::Peer::Start(
      {"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=0.0.0.0,reuseaddr", "STDOUT"});
  ASSERT_TRUE(server);
  // The server binds some time after it starts; a lookup before that would find nothing.
  ASSERT_TRUE(peer::WaitPort(server->pid(), peer::Proto::UDP, port)) << server->Output();
  const std::string socat = ExeOf(server->pid());
  ASSERT_FALSE(socat.empty());

  // No socket is bound to 127.0.0.1 on the port: the wildcard one answers.
  auto r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), port);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, socat);

  // An exact bind on the port wins over the wildcard socket.
  Fd own{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  // Linux lets a second UDP socket bind an overlapping address on the port only if both set this
  // option; the server does so through reuseaddr.
  int on = 1;
  ::setsockopt(own.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto at = Loopback("127.0.0.1", port);
  ASSERT_EQ(::bind(own.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), port);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, ExeOf(::getpid()));
  r = FindProcessName("udp", Addr::MustParse("127.0.0.2"), port);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, socat);

  // An IPv6 flow has no IPv4 fallback.
  r = FindProcessName("udp", Addr::MustParse("::1"), port);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNotFound));

  server->Stop();
  ::close(own.fd);
  own.fd = -1;
  r = FindProcessName("udp", Addr::MustParse("127.0.0.2"), port);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNotFound)) << r.error().text();
}

}  // namespace
}  // namespace drovane::process
