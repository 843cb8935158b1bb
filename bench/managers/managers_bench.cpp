// The managers against the desktop, in one run:
//  1. links: a bridge added (up) by an RTM_NEWLINK of our own in a network
//     namespace of the bench's, to the app's connection kinds changing (the
//     link monitor's socket, the links read again, the connectivity manager's
//     report) against `ip monitor link` in the same namespace printing it;
//     then the link deleted, the same way (target: ours <= 1.5x, medians);
//  2. the tray: the app's state with a traffic sample each second, drawn on
//     a real tray icon with the speed in its tooltip, against the same state
//     and samples with no tray, over the same time each (target <= 1.1x).
//   xvfb-run -a bench_managers [link rounds; 30] [seconds per CPU phase; 600]

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "common/platform_helpers.h"
#include "desktop_plugins.h"
#include "manager/proxy_manager.h"
#include "manager/tray_manager.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/peer.h"

extern char** environ;

using namespace std::chrono;
using namespace kalvento;
namespace kt = ::kalvento::testing;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double nowUs() { return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count(); }

// Adds a bridge, up (a new bridge has its carrier), in one request, or
// deletes it, over the namespace's route socket.
bool changeLink(int fd, const char* name, bool add, unsigned seq) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = add ? RTM_NEWLINK : RTM_DELLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  nlh->nlmsg_seq = seq;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  if (add) {
    ifm->ifi_flags = IFF_UP;
    ifm->ifi_change = IFF_UP;
  }
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
  if (add) {
    nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "bridge");
    mnl_attr_nest_end(nlh, info);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got <= 0) return false;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (h->nlmsg_type != NLMSG_ERROR) return false;
  const int error = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(h))->error;
  if (error != 0) std::fprintf(stderr, "link %s %s: %s\n", name, add ? "add" : "delete", std::strerror(-error));
  return error == 0;
}

// `ip monitor link` in the namespace, its lines stamped by a reader thread
// blocked on the pipe.
class IpMonitor {
 public:
  bool start(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      return false;
    }
    fd_ = p[0];
    reader_ = std::thread([this] { read(); });
    return true;
  }
  ~IpMonitor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The time the first line after `since` holding both words was read; 0 when none.
  double seen(const std::string& a, const std::string& b, double since) {
    std::lock_guard lock(mu_);
    for (const auto& [t, line] : lines_)
      if (t >= since && line.find(a) != std::string::npos && line.find(b) != std::string::npos) return t;
    return 0;
  }
  std::function<void()> onLine;

 private:
  void read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const double t = nowUs();
      pending.append(buf, n);
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        {
          std::lock_guard lock(mu_);
          lines_.emplace_back(t, pending.substr(0, at));
        }
        pending.erase(0, at + 1);
      }
      if (onLine) onLine();
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::pair<double, std::string>> lines_;
};

int linkRounds(int rounds) {
  std::string why;
  auto ns = kt::NetNs::Create("kv-bench-links-" + std::to_string(::getpid()), &why);
  if (!ns) {
    std::fprintf(stderr, "no network namespace: %s\n", why.c_str());
    return 1;
  }
  int monitorFd = -1, controlFd = -1;
  std::thread([&] {
    if (!ns->Enter()) return;
    monitorFd = LinkMonitor::openRouteSocket();
    controlFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  }).join();
  if (monitorFd < 0 || controlFd < 0) {
    std::fprintf(stderr, "no route sockets in the namespace\n");
    return 1;
  }
  timeval tv{5, 0};
  ::setsockopt(controlFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  GlobalState global;
  global.container = std::make_unique<cells::Container>(
      buildAppStateOverrides(AppState::atStart(Brightness::light, kLinuxOsMajorVersion)));
  // One loop for every wait: what arrives late only makes it look again.
  QEventLoop loop;
  double appSeen = 0;
  QStringList appKinds;
  ConnectivityManager::Steps steps;
  steps.onConnectivityChanged = [&](const QStringList& kinds) {
    appSeen = nowUs();
    appKinds = kinds;
    loop.quit();
  };
  ConnectivityManager connectivity(*global.container, std::move(steps));
  LinkMonitor links(monitorFd);
  QObject::connect(&links, &LinkMonitor::changed, &connectivity, &ConnectivityManager::report);
  connectivity.report(links.current());

  IpMonitor ip;
  if (!ip.start(ns->Exec({"ip", "monitor", "link"}))) {
    std::fprintf(stderr, "ip monitor did not start\n");
    return 1;
  }
  ip.onLine = [&loop] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); };
  // ip monitor is listening once it prints a change it was there for.
  {
    bool listening = false;
    for (int attempt = 0; attempt < 40 && !listening; ++attempt) {
      const double t = nowUs();
      if (!changeLink(controlFd, "kvwarm", true, 1 + 2 * attempt)) return 1;
      for (int i = 0; i < 50 && !(listening = ip.seen("kvwarm:", "LOWER_UP", t) != 0); ++i)
        std::this_thread::sleep_for(milliseconds(5));
      changeLink(controlFd, "kvwarm", false, 2 + 2 * attempt);
    }
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    if (!listening) {
      std::fprintf(stderr, "ip monitor saw nothing\n");
      return 1;
    }
  }

  std::vector<double> oursAdd, ipAdd, oursDel, ipDel;
  unsigned seq = 10;
  for (int r = 0; r < rounds; ++r) {
    const std::string name = "kvb" + std::to_string(r);
    for (const bool add : {true, false}) {
      const QStringList want = add ? QStringList{"ethernet"} : QStringList{"none"};
      appSeen = 0;
      // From a thread of its own: a removal's answer waits until the kernel is
      // done with the link, which the app's loop must not wait for.
      const double t0 = nowUs();
      std::atomic<int> changed{0};
      std::thread changer([&, add, s = ++seq] { changed = changeLink(controlFd, name.c_str(), add, s) ? 1 : -1; });
      // Up: the first line with the link usable, as the app's kinds need it;
      // deleted: the first line about it.
      const auto ipSaw = [&] { return add ? ip.seen(name + ":", "LOWER_UP", t0) : ip.seen(name + ":", "", t0); };
      const auto done = [&] { return appSeen != 0 && appKinds == want && ipSaw() != 0; };
      QTimer limit;
      limit.setSingleShot(true);
      QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
      limit.start(10000);
      while (!done() && limit.isActive()) loop.exec();
      changer.join();
      if (changed != 1) {
        std::fprintf(stderr, "the kernel refused the link %s\n", name.c_str());
        return 1;
      }
      const double ipT = ipSaw();
      if (appSeen == 0 || appKinds != want || ipT == 0) {
        std::fprintf(stderr, "round %d (%s): app %s, ip %s\n", r, add ? "add" : "delete",
                     qPrintable(appKinds.join(',')), ipT ? "saw it" : "saw nothing");
        return 1;
      }
      (add ? oursAdd : oursDel).push_back((appSeen - t0) / 1000.0);
      (add ? ipAdd : ipDel).push_back((ipT - t0) / 1000.0);
    }
  }
  const double oa = bench::median(oursAdd), ia = bench::median(ipAdd);
  const double od = bench::median(oursDel), id = bench::median(ipDel);
  std::printf("link added (ms, median of %d): app kinds %.3f; ip monitor %.3f; ratio %.2f (target <= 1.5)\n", rounds,
              oa, ia, oa / ia);
  std::printf("link deleted (ms, median of %d): app kinds %.3f; ip monitor %.3f; ratio %.2f\n", rounds, od, id,
              od / id);
  std::fflush(stdout);
  ::close(controlFd);
  return oa / ia <= 1.5 ? 0 : 2;
}

// One phase: a sample a second for the time given, with or without the tray.
double trayPhase(int seconds, bool tray, QString* lastTooltip) {
  GlobalState global;
  Config config;
  config.appSettingProps.showTrayTitle = true;
  std::vector<cells::Override> seeds =
      buildAppStateOverrides(AppState::atStart(Brightness::light, kLinuxOsMajorVersion));
  for (auto& o : buildConfigOverrides(config)) seeds.push_back(std::move(o));
  global.container = std::make_unique<cells::Container>(std::move(seeds));
  cells::Container& c = *global.container;
  c.notifier(state::runTimeProvider)->setState(1000);
  Render render([] {}, [] {});
  QtTrayPlugin plugin;
  std::unique_ptr<TrayManager> manager;
  // Both phases keep the state's samples watched, as the app's pages do.
  cells::Subscription samples = c.listen(state::trafficsProvider, [](const auto&, const auto&) {});
  if (tray) {
    manager = std::make_unique<TrayManager>(c, plugin, render, TrayManager::Steps{});
    manager->updateTray();
  }
  qint64 n = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    ++n;
    c.notifier(state::trafficsProvider)->addTraffic(Traffic{1024 * (n % 97), 4096 * (n % 89)});
  });
  const double before = cpuSeconds();
  tick.start(1000);
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  tick.stop();
  const double used = cpuSeconds() - before;
  if (lastTooltip) *lastTooltip = plugin.toolTip();
  if (manager) manager->removeTray();
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 600;
  if (const std::string missing = kt::MissingProgram({"ip", "trayer"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  const int links = ::geteuid() == 0 ? linkRounds(rounds) : (std::fprintf(stderr, "links: needs root\n"), 1);

  std::string why;
  auto trayer = kt::Peer::Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                                &why);
  if (!trayer) {
    std::fprintf(stderr, "trayer did not start: %s\n", why.c_str());
    return 1;
  }
  QEventLoop wait;
  for (int i = 0; i < 100 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) {
    QTimer::singleShot(50, &wait, &QEventLoop::quit);
    wait.exec();
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "no tray under trayer\n");
    return 1;
  }
  // Without a tray first, then with it; the same samples each second.
  std::fprintf(stderr, "tray phases: %d s each\n", seconds);
  const double without = trayPhase(seconds, false, nullptr);
  QString tooltip;
  const double with = trayPhase(seconds, true, &tooltip);
  std::printf("app CPU over %d s, a traffic sample a second: without a tray %.3f s; tray and title %.3f s; "
              "ratio %.2f (target <= 1.1); last tooltip \"%s\"\n",
              seconds, without, with, without > 0 ? with / without : 0.0, qPrintable(QString(tooltip).replace('\n', " | ")));
  std::fflush(nullptr);
  // The process-wide services are not torn down one by one (the database's
  // worker waits for an event loop that is gone): the app ends the same way.
  std::_Exit(links == 0 && without > 0 && with / without <= 1.1 ? 0 : 1);
}
