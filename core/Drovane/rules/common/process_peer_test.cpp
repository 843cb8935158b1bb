// Process rules against a real client process, looked up the way the engine
// does it: from the accepted connection's source address and port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/process/process.h"
#include "rules/common/process.h"
#include "testing/peer.h"

namespace drovane::rules::common {
namespace {

namespace peer = kalvento::testing;
using constant::RuleType;

// Closes its descriptor at the end of the scope, so an ASSERT that returns early from the test
// leaks no socket.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty string, which the test rejects.
std::string ExeOf(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcessRulePeer, MatchesTheSpawnedClient) {
  REQUIRE_PROGRAMS("socat");
  Fd lis{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lis.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(lis.fd, 4), 0);
  // The bind left the port at 0, so the kernel chose one; it is read back for the client's command
  // line and the metadata.
  socklen_t len = sizeof at;
  ::getsockname(lis.fd, reinterpret_cast<sockaddr*>(&at), &len);

  // From an address of its own: no other connection on the machine then
  // shares the client's local port.
  const std::string src = peer::OwnLoopback(62);
  // With -u socat only copies from the connection to its output, so it stays alive, and can be
  // looked up, while conn is open.
  auto client = peer::Peer::Start(
      {"socat", "-u", "TCP:127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + ",bind=" + src, "STDOUT"});
  ASSERT_TRUE(client);
  sockaddr_in from{};
  len = sizeof from;
  // Blocks until the client connects, and from then holds the source port it was given.
  Fd conn{::accept4(lis.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC)};
  ASSERT_GE(conn.fd, 0);
  // The expected path comes from the running process, so the test does not depend on where socat
  // is installed.
  const std::string exe = ExeOf(client->pid());
  ASSERT_FALSE(exe.empty());

  // The record an inbound would make for the accepted connection.
  const auto fresh = [&] {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.SrcIP = netip::Addr::MustParse(src);
    m.SrcPort = ntohs(from.sin_port);
    m.DstIP = netip::Addr::MustParse("127.0.0.1");
    m.DstPort = ntohs(at.sin_port);
    return m;
  };

  struct Case {
    std::string payload;
    RuleType type;
    bool want;
  };
  const std::vector<Case> cases = {
      {"socat", RuleType::ProcessName, true},           {"SOCAT", RuleType::ProcessName, true},
      {"curl", RuleType::ProcessName, false},           {exe, RuleType::ProcessPath, true},
      {"/nowhere/socat", RuleType::ProcessPath, false}, {"^so.at$", RuleType::ProcessNameRegex, true},
      {"/socat$", RuleType::ProcessPathRegex, true},    {"^/opt/", RuleType::ProcessPathRegex, false},
      {"S*T", RuleType::ProcessNameWildcard, true},     {"*/SOCAT", RuleType::ProcessPathWildcard, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto rule = NewProcess(c.payload, "P", c.type);
    ASSERT_TRUE(rule) << rule.error().text();
    constant::Metadata m = fresh();
    int lookups = 0;
    constant::RuleMatchHelper helper;
    // Fills the same m that Match holds by reference. A failing ASSERT leaves only this lambda,
    // and the checks after Match still run.
    helper.FindProcess = [&] {
      ++lookups;
      auto found = process::FindProcessName("tcp", m.SrcIP, m.SrcPort);
      ASSERT_TRUE(found) << found.error().text();
      process::FillMetadata(m, *found);
    };
    EXPECT_EQ((*rule)->Match(m, helper).matched, c.want);
    // Exactly one lookup per match, including the cases that do not match.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(m.Process, "socat");
    EXPECT_EQ(m.ProcessPath, exe);
    EXPECT_EQ(m.Uid, ::geteuid());
  }
  // Stopped only after the last case, since every lookup needs the live process.
  client->Stop();
}

}  // namespace
}  // namespace drovane::rules::common
