// The connection kinds from the kernel's links, in a network namespace of
// the test's own: a tun device held open reports VPN, a veth pair Ethernet.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "manager/proxy_manager.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;

TEST(LinkMonitorNetns, ATunLinkReportsVpnAndAVethPairEthernet) {
  REQUIRE_NETNS();
  std::string why;
  auto ns = kt::NetNs::Create("kv-links-" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  int route = -1, tun = -1;
  // The sockets live in the namespace of the thread that opened them.
  std::thread([&] {
    if (!ns->Enter()) return;
    route = LinkMonitor::openRouteSocket();
    tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "kvtun0");
    if (::ioctl(tun, TUNSETIFF, &ifr) != 0) {
      ::close(tun);
      tun = -1;
    }
  }).join();
  ASSERT_GE(route, 0);
  ASSERT_GE(tun, 0) << "no /dev/net/tun";
  LinkMonitor monitor(route);
  EXPECT_EQ(monitor.current(), QStringList{"none"});  // the loopback and a tun that is down
  QList<QStringList> reports;
  QObject::connect(&monitor, &LinkMonitor::changed, [&](const QStringList& k) { reports.append(k); });

  ASSERT_TRUE(ns->Ip({"link", "set", "kvtun0", "up"}).ok());
  EXPECT_TRUE(kt::Eventually([&] { return monitor.current() == QStringList{"vpn"}; }, 20000)) << monitor.current().join(',').toStdString();

  ASSERT_TRUE(ns->Ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}).ok());
  ASSERT_TRUE(ns->Ip({"link", "set", "kv0", "up"}).ok());
  ASSERT_TRUE(ns->Ip({"link", "set", "kv1", "up"}).ok());
  EXPECT_TRUE(kt::Eventually([&] { return monitor.current() == (QStringList{"ethernet", "vpn"}); }, 20000))
      << monitor.current().join(',').toStdString();

  // The tun's holder goes: the device goes with it.
  ::close(tun);
  EXPECT_TRUE(kt::Eventually([&] { return monitor.current() == QStringList{"ethernet"}; }, 20000))
      << monitor.current().join(',').toStdString();
  ASSERT_FALSE(reports.isEmpty());
  EXPECT_EQ(reports.last(), QStringList{"ethernet"});
  for (int i = 1; i < reports.size(); ++i) EXPECT_NE(reports[i], reports[i - 1]);  // only changes
}

}  // namespace
}  // namespace kalvento
