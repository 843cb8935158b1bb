// "Test all" on the nodes page over a line of 250 SOCKS5 nodes spread over a
// few microsocks peers, each test a request through its node to nginx
// (return 204), against curl --socks5 through every node at once
// (xargs -P 250), alternating, in one run. The whole page path runs: the
// node list's view-model starts the tests, the delay tester asks the real
// core, the results come back into the cells and the rows. Targets: ours
// <= 1.2x theirs (medians of wall time); one row update per result.
//   bench_nodes_delay [rounds] [nodes] [microsocks peers]

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/qt_wait.h"
#include "bench/stats.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"
#include "testing/peer.h"
#include "views/kalvento/delay_tests.h"
#include "views/kalvento/nodes_model.h"
#include "views/kalvento/service_context.h"

using namespace std::chrono;
using namespace kalvento;
namespace kt = kalvento::testing;
namespace fs = std::filesystem;

namespace {

// Forwards the delay tester's calls to the real controller. It keeps only a reference, so the
// controller must outlive every test started through it.
class BenchCore : public KalventoDelayCore {
 public:
  explicit BenchCore(SocketCoreController& c) : c_(c) {}
  QCoro::Task<Delay> getDelay(QString url, QString proxyName) override { return c_.getDelay(url, proxyName); }

 private:
  SocketCoreController& c_;
};

// Takes `fn` by value so that the lambda and its captures stay alive in the coroutine frame while
// it is suspended. `done` is a reference to the caller's flag, which must live until it turns
// true. An exception ends here and still sets `done`, so a waiting caller goes on and has to learn
// of the failure from other state.
QCoro::Task<void> run(std::function<QCoro::Task<void>()> fn, bool& done) {
  try {
    co_await fn();
  } catch (...) {
  }
  done = true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // atoi gives 0 for text that is no number, so such an argument becomes 1, as do zero and
  // negative ones.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 250;
  const int peers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  for (const char* p : {"nginx", "microsocks", "curl", "xargs"})
    if (!kt::HaveProgram(p)) {
      std::fprintf(stderr, "%s is not installed\n", p);
      return 2;
    }
  QTemporaryDir tmp(QDir::currentPath() + QStringLiteral("/nodes-delay-bench-XXXXXX"));
  const fs::path dir = tmp.path().toStdString();
  // QTemporaryDir creates the directory for its owner only; this lets other users enter and read
  // it.
  fs::permissions(dir, fs::perms(0755));
  const auto origin = kt::FreePort(kt::Proto::TCP);
  // Doubled braces come out of fmt as single ones; {0} is the directory and {1} the port. The
  // unnamed stream is closed at the end of this statement, so the file is complete before nginx
  // starts.
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_timeout 0;
  server {{ listen 127.0.0.1:{1} backlog=4096; location / {{ return 204; }} }} }}
)",
                                                   dir.string(), origin);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  std::vector<std::unique_ptr<kt::Peer>> socks;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < peers; ++i) {
    ports.push_back(kt::FreePort(kt::Proto::TCP));
    socks.push_back(kt::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ports.back())}));
  }
  bool up = nginx && kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin);
  // ports[i] belongs to socks[i]. The loop ends at the first peer that is missing or does not
  // listen, and `up` stays false.
  for (int i = 0; up && i < peers; ++i) up = socks[i] && kt::WaitPort(socks[i]->pid(), kt::Proto::TCP, ports[i]);
  if (!up) {
    std::fprintf(stderr, "the peers did not start\n");
    return 1;
  }
  // Also the key under which the results are looked up after each round, so the group's test URL
  // has to be this same string.
  const QString url = QString::fromStdString(fmt::format("http://127.0.0.1:{}/generate_204", origin));

  // The core with the line: one SOCKS5 node per entry, all in one selector.
  const QString home = tmp.filePath(QStringLiteral("home"));
  QDir().mkpath(home);
  {
    // The block closes the stream, so the whole file is on disk before the core is set up from it.
    std::ofstream conf((fs::path(home.toStdString()) / "config.yaml"));
    conf << "mixed-port: 0\nproxies:\n";
    // Nodes go to the peers in turn: with 250 nodes and 4 peers, the first two peers carry 63 each
    // and the last two 62.
    for (int i = 0; i < count; ++i)
      conf << fmt::format("  - {{name: \"香港 {:03}\", type: socks5, server: 127.0.0.1, port: {}}}\n", i,
                          ports[static_cast<std::size_t>(i % peers)]);
    conf << "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n";
    // The names must match those of the proxies above, and the page's group below is built from
    // the same format.
    for (int i = 0; i < count; ++i) conf << fmt::format("      - \"香港 {:03}\"\n", i);
    conf << "rules:\n  - MATCH,节点选择\n";
  }
  const QString sockets = tmp.filePath(QStringLiteral("sock"));
  QDir().mkpath(sockets);
  QFile::setPermissions(sockets, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  CoreService service(CoreServiceOptions{.program = QStringLiteral(KALVENTO_CORE_EXECUTABLE),
                                         .socketPath = sockets + QStringLiteral("/core.sock")});
  SocketCoreController core(service, {home, home + QStringLiteral("/profiles"), tmp.filePath("assets")});
  bool done = false;
  // An empty reply means success. Starting with a text that is not empty makes an exception before
  // the reply count as a failure too.
  QString setupReply = QStringLiteral("(none)");
  run([&]() -> QCoro::Task<void> {
    co_await service.start();
    QCoro::Task<bool> init = core.init(14);
    co_await std::move(init);
    QCoro::Task<QString> setup = core.setupConfig(SetupParams{});
    setupReply = co_await std::move(setup);
  }, done);
  bench::spin([&] { return done; });
  if (!setupReply.isEmpty()) {
    std::fprintf(stderr, "the core did not take the line: %s\n", qPrintable(setupReply));
    return 1;
  }

  // The page's state: the account line, its group, no delays yet.
  cells::Container cells{{state::profilesProvider.overrideWithValue({}),
                          state::currentProfileIdProvider.overrideWithValue(std::nullopt)}};
  Group group;
  group.name = QStringLiteral("节点选择");
  group.type = GroupType::Selector;
  group.hidden = false;
  group.testUrl = url;
  for (int i = 0; i < count; ++i)
    group.all.append(Proxy{QString::fromStdString(fmt::format("香港 {:03}", i)), QStringLiteral("Socks5"), std::nullopt});
  cells.notifier(state::groupsProvider)->setState(cells::Shared<QList<Group>>(QList<Group>{group}));
  auto& ctx = KalventoServiceContext::current();
  ctx.container = &cells;
  ctx.delayCore = std::make_shared<BenchCore>(core);
  KalventoNodesListModel list;
  // Waits for the rows before the counters below are connected, so filling the list is not
  // counted.
  bench::spin([&] { return list.count() == count; }, 10000);
  int updates = 0, resets = 0;
  QObject::connect(&list, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
    // The range includes both ends: a signal for rows 3 to 5 adds 3.
    updates += b.row() - a.row() + 1;
  });
  QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });

  // Theirs: each node's peer port, one curl per line, all at once.
  {
    // The same i % peers as in the core's configuration, so both sides load each peer alike.
    std::ofstream list_file(dir / "ports.txt");
    for (int i = 0; i < count; ++i) list_file << ports[static_cast<std::size_t>(i % peers)] << "\n";
  }
  // -P equal to the node count lets every curl run at once, and -I P puts each line of the file in
  // place of the P after the address.
  const std::string theirsCmd = fmt::format(
      "xargs -P {} -I P curl -s -o /dev/null --max-time 6 --socks5 127.0.0.1:P {} < {}", count, url.toStdString(),
      (dir / "ports.txt").string());

  std::vector<double> oursMs, theirsMs;
  // `failed` adds up over all rounds; the other two are overwritten and end with the last round's
  // values.
  int failed = 0, perResultUpdates = 0, results = 0;
  for (int r = 0; r < rounds; ++r) {
    cells.notifier(state::delayDataSourceProvider)->setState({});
    // The condition is never true, so this waits its full time and lets the row changes from
    // clearing the delays arrive before `updates` is zeroed.
    bench::spin([&] { return false; }, 50);
    updates = 0;
    const auto t0 = steady_clock::now();
    list.testAll();
    bench::spin([&] { return !list.testing(); }, 60000);
    oursMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    // Lets late row updates arrive before they are counted, outside the measured time.
    bench::spin([&] { return false; }, 20);
    // Each row goes to "testing" once and to its result once.
    const auto map = cells.read(state::delayDataSourceProvider);
    // A node without any entry is not counted here; it shows as a result count below the node
    // count.
    for (const auto& v : map->value(url))
      if (!v || *v <= 0) ++failed;
    // Takes off the one change per row to "testing": 500 updates for 250 nodes leave 250, one per
    // result.
    perResultUpdates = updates - count;
    results = static_cast<int>(map->value(url).size());

    const auto t1 = steady_clock::now();
    // Blocks this thread until xargs has waited for every curl; the time includes starting the
    // shell and the processes. A round that fails is reported, but its time still enters the
    // median.
    const int rc = std::system(theirsCmd.c_str());
    theirsMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
    if (rc != 0) std::fprintf(stderr, "curl round exited %d\n", rc);
  }
  // The printed ratio is ours over theirs: 60 ms against 50 ms gives 1.20, the edge of the target.
  const double a = bench::median(oursMs), b = bench::median(theirsMs);
  std::printf("test all of %d nodes over %d microsocks peers to nginx 204 (ms, median of %d): ours %.1f; "
              "curl --socks5 x%d at once %.1f; ratio %.2f\n",
              count, peers, rounds, a, count, b, a / b);
  std::printf("row updates in the last round: %d for %d results (plus %d to \"testing\"), %d resets; failed "
              "results in all rounds: %d\n",
              perResultUpdates, results, count, resets, failed);
  // The context outlives this function's locals, so its pointer to `cells` is cleared before they
  // go.
  ctx.container = nullptr;
  ctx.delays.reset();
  bool down = false;
  // The core is shut down and waited for before the peers its nodes point at are stopped.
  run([&]() -> QCoro::Task<void> { co_await service.destroy(); }, down);
  bench::spin([&] { return down; });
  for (auto& s : socks) s->Stop();
  nginx->Stop();
  return 0;
}
