// The connection against the real core, one run:
//  1. connect (the gate, startListener, a recording proxy channel) to the
//     first curl answer through the mixed port and back to stopped, against
//     corectl's side sending the same startListener and stopListener to a
//     core of its own with the same curl between (target: ours <= 1.2x,
//     medians; which side goes first alternates, and the start and stop
//     without curl are shown beside);
//  2. the CPU of the app process while connected, with its 1 Hz run-time and
//     traffic ticks, against the same app idle without a connection over the
//     same time (target <= 1.1x), in rounds taken in turn; beside them the
//     floor of any tick, the app's 1 s timer with nothing in it, user and
//     system time apart, and the core's CPU (not counted); this process holds
//     the app's state and core bridge only, so its idle side is a bare event
//     loop: the real app, window and all, is measured by ticks_bench.py
//     beside this file;
//  3. a core stopped with SIGSTOP while connected: the ticks keep at most one
//     traffic request waiting.
//   bench_connect [rounds] [seconds for 2; 600 by default]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/cores.h"
#include "bench/qt_wait.h"
#include "bench/stats.h"
#include "actions/connection.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/corectl/app_side.h"
#include "testing/peer.h"

using namespace std::chrono;
using namespace kalvento;
namespace kt = ::kalvento::testing;

using bench::median;
using bench::spin;

namespace {

template <class T>
std::optional<T> await(QCoro::Task<T> task, int ms = 60000) {
  std::optional<T> out;
  bool done = false;
  [](QCoro::Task<T> t, std::optional<T>& out, bool& done) -> QCoro::Task<void> {
    try {
      out = co_await std::move(t);
    } catch (...) {
    }
    done = true;
  }(std::move(task), out, done);
  spin([&] { return done; }, ms);
  return out;
}

bool awaitVoid(QCoro::Task<void> task, int ms = 60000) {
  bool done = false, ok = false;
  [](QCoro::Task<void> t, bool& done, bool& ok) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
      ok = true;
    } catch (...) {
    }
    done = true;
  }(std::move(task), done, ok);
  spin([&] { return done; }, ms);
  return ok;
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The socket controller's connection half, counting traffic requests that
// have not come back.
class CountingCore : public SocketConnectionCore {
 public:
  using SocketConnectionCore::SocketConnectionCore;
  QCoro::Task<Traffic> getTraffic(bool p) override { return counted(SocketConnectionCore::getTraffic(p)); }
  QCoro::Task<Traffic> getTotalTraffic(bool p) override { return counted(SocketConnectionCore::getTotalTraffic(p)); }
  int waiting = 0, maxWaiting = 0, asked = 0;

 private:
  QCoro::Task<Traffic> counted(QCoro::Task<Traffic> request) {
    ++asked;
    maxWaiting = std::max(maxWaiting, ++waiting);
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{waiting};
    co_return co_await std::move(request);
  }
};

// The host's proxy channel, answering at once.
void installHost(ChannelRegistry& r, int& calls) {
  r.setHandler(QString::fromLatin1(kTunChannel), [](QString, Json) -> QCoro::Task<Json> {
    co_return Json{{"authorized", true}, {"launcher", kTunLauncherPath}};
  });
  r.setHandler(QString::fromLatin1(kProxyChannel), [&calls](QString, Json) -> QCoro::Task<Json> {
    ++calls;
    co_return Json(true);
  });
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int tickSeconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 600;
  if (const std::string missing = kt::MissingProgram({"nginx", "curl"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  const QString core = QStringLiteral(KALVENTO_CORE_EXECUTABLE);
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/connect-bench-XXXXXX"));
  const QString www = dir.filePath(QStringLiteral("www"));
  QDir().mkpath(www);
  write(www + QStringLiteral("/hello.txt"), "hello\n");
  // nginx's workers read the page as another user.
  for (const QString& p : {dir.path(), www, www + QStringLiteral("/hello.txt")})
    QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                 QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  const std::uint16_t webPort = kt::FreePort(kt::Proto::TCP);
  const QString conf = dir.filePath(QStringLiteral("nginx.conf"));
  write(conf, QStringLiteral("worker_processes 1; daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
                             "events { worker_connections 64; }\n"
                             "http { access_log off; server { listen 127.0.0.1:%2; root %1/www; } }\n")
                  .arg(dir.path())
                  .arg(webPort)
                  .toUtf8());
  std::string why;
  auto nginx = kt::Peer::Start({"nginx", "-c", conf.toStdString(), "-p", dir.path().toStdString()}, &why);
  if (!nginx || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, webPort)) {
    std::fprintf(stderr, "nginx did not start: %s\n", why.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/hello.txt";
  auto curlThrough = [&](std::uint16_t port) {
    const kt::RunResult r =
        kt::Run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port), url});
    if (!r.ok() || r.output != "hello\n") std::fprintf(stderr, "curl through %u: %s\n", port, r.output.c_str());
    return r.ok() && r.output == "hello\n";
  };
  auto document = [](std::uint16_t port) {
    return QStringLiteral("mixed-port: %1\nallow-lan: false\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n")
        .arg(port)
        .toUtf8();
  };

  // Ours: the app's core service, controller and connection.
  const QString oursHome = dir.filePath(QStringLiteral("ours")), theirsHome = dir.filePath(QStringLiteral("theirs"));
  const QString sockets = dir.filePath(QStringLiteral("sock"));
  for (const QString& d : {oursHome, theirsHome, sockets}) QDir().mkpath(d);
  QFile::setPermissions(sockets, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  CoreService service(CoreServiceOptions{.program = core, .socketPath = sockets + QStringLiteral("/core.sock")});
  SocketCoreController controller(service,
                                  {oursHome, oursHome + QStringLiteral("/profiles"), dir.filePath("assets")});
  if (!awaitVoid(service.start()) || !await(controller.init(14)).value_or(false)) {
    std::fprintf(stderr, "our core did not start\n");
    return 1;
  }
  const std::uint16_t oursPort = kt::FreeTcpUdpPort(), theirsPort = kt::FreeTcpUdpPort();
  write(oursHome + QStringLiteral("/config.yaml"), document(oursPort));
  if (const auto r = await(controller.setupConfig(SetupParams{})); !r || !r->isEmpty()) {
    std::fprintf(stderr, "our setupConfig failed: %s\n", r ? qPrintable(*r) : "no answer");
    return 1;
  }

  std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
  Config config;
  config.patchVantorConfig.mixedPort = oursPort;
  for (auto& o : buildConfigOverrides(config)) seeds.push_back(std::move(o));
  GlobalState global;
  global.container = std::make_unique<cells::Container>(std::move(seeds));
  cells::Container* c = global.container.get();
  c->notifier(state::networkSettingProvider)->update([](const NetworkProps& p) {
    NetworkProps n = p;
    n.systemProxy = true;
    return n;
  });
  c->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  c->notifier(state::initProvider)->setState(true);
  ChannelRegistry channels;
  int hostCalls = 0;
  installHost(channels, hostCalls);
  bool mark = false;
  MacosTunAuthorization tun(channels);
  MacosSystemProxy proxy(channels, tun);
  SystemProxyLayer layer(proxy, RecoveryMark{[&] { return mark; }, [&](bool v) { mark = v; }});
  CountingCore connectionCore(controller);
  ConnectionContext ctx;
  ctx.container = c;
  ctx.global = &global;
  ctx.core = &connectionCore;
  ctx.proxy = &layer;
  ctx.tun = &tun;
  ctx.setRecoveryPending = [&](bool v) { mark = v; };
  ConnectionAction connection(ctx);
  cells::Subscription traffic = c->listen(state::trafficsProvider, [](const auto&, const auto&) {});

  // Theirs: corectl's side with a core of its own.
  auto side = core::AppSide::ListenUnix();
  if (!side || !(*side)->StartCore(core.toStdString(), {}, -1) || !(*side)->Accept(milliseconds(20000))) {
    std::fprintf(stderr, "corectl's core did not start\n");
    return 1;
  }
  write(theirsHome + QStringLiteral("/config.yaml"), document(theirsPort));
  if (!(*side)->Call("initVantor", core::Json(InitParams{theirsHome, 14}.toJson().dump()), milliseconds(60000)) ||
      !(*side)->Call("setupConfig", core::Json(std::string("{}")), milliseconds(60000))) {
    std::fprintf(stderr, "corectl's init or setupConfig failed\n");
    return 1;
  }

  // 1. Connect, first answer, stopped; which side goes first alternates,
  // and each round's parts are timed apart (curl's own launch is most of
  // either side, and moves the most).
  struct Parts {
    double start = 0, curl = 0, stop = 0;
    double total() const { return start + curl + stop; }
  };
  const auto msSince = [](steady_clock::time_point t) {
    return duration<double, std::milli>(steady_clock::now() - t).count();
  };
  const auto oursRound = [&](int r) -> std::optional<Parts> {
    Parts p;
    auto t = steady_clock::now();
    awaitVoid(connection._handleStart());
    p.start = msSince(t);
    t = steady_clock::now();
    const bool up = connection.connectedAt.has_value() && curlThrough(oursPort);
    p.curl = msSince(t);
    t = steady_clock::now();
    awaitVoid(connection.updateStatus(false));
    p.stop = msSince(t);
    if (!up || connection.connectedAt.has_value()) {
      std::fprintf(stderr, "our round %d failed (connected %d)\n", r, connection.connectedAt.has_value());
      return std::nullopt;
    }
    return p;
  };
  const auto theirsRound = [&](int r) -> std::optional<Parts> {
    Parts p;
    auto t = steady_clock::now();
    const bool listening = bool((*side)->Call("startListener", core::Json(std::string("{}")), milliseconds(20000)));
    p.start = msSince(t);
    t = steady_clock::now();
    const bool answered = listening && curlThrough(theirsPort);
    p.curl = msSince(t);
    t = steady_clock::now();
    const bool stopped = bool((*side)->Call("stopListener", core::Json(std::string("{}")), milliseconds(20000)));
    p.stop = msSince(t);
    if (!answered || !stopped) {
      std::fprintf(stderr, "corectl's round %d failed\n", r);
      return std::nullopt;
    }
    return p;
  };
  std::vector<double> oursMs, theirsMs, oursStart, theirsStart, oursStop, theirsStop, ratios;
  for (int r = 0; r < rounds; ++r) {
    std::optional<Parts> a, b;
    if (r % 2 == 0) {
      a = oursRound(r);
      if (a) b = theirsRound(r);
    } else {
      b = theirsRound(r);
      if (b) a = oursRound(r);
    }
    if (!a || !b) return 1;
    oursMs.push_back(a->total());
    theirsMs.push_back(b->total());
    oursStart.push_back(a->start);
    theirsStart.push_back(b->start);
    oursStop.push_back(a->stop);
    theirsStop.push_back(b->stop);
    ratios.push_back(a->total() / b->total());
  }
  const double a = median(oursMs), b = median(theirsMs);
  std::printf("connect, first curl answer, stopped (ms, median of %d, which side first alternating): ours %.1f; "
              "corectl %.1f; ratio %.2f (target <= 1.2); round ratios %.2f-%.2f; load %s\n",
              rounds, a, b, a / b, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), bench::loadAverage().c_str());
  std::printf("  without curl: start ours %.2f, corectl %.2f ms; stop ours %.2f, corectl %.2f ms\n", median(oursStart),
              median(theirsStart), median(oursStop), median(theirsStop));
  std::fflush(stdout);

  // 2. CPU connected with ticks against idle, in rounds of at most a minute
  // taken in turn (the order reversed every other round), beside the floor
  // any tick pays: the same process woken each second by the app's timer
  // with nothing in it. The core's CPU is shown beside; it is not counted.
  struct Cpu {
    double user = 0, sys = 0, core = 0;
    double app() const { return user + sys; }
  };
  const auto cpuNow = [&] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Cpu{u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6,
               bench::cpuOf(static_cast<pid_t>(service.pid()))};
  };
  const auto cpuOver = [&](int seconds, Cpu& sum) {
    const Cpu before = cpuNow();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const Cpu after = cpuNow();
    sum.user += after.user - before.user;
    sum.sys += after.sys - before.sys;
    sum.core += after.core - before.core;
  };
  const int chunk = std::min(60, tickSeconds), chunks = std::max(1, tickSeconds / chunk);
  Cpu idle, floor, ticking;
  int updates = 0;
  for (int r = 0; r < chunks; ++r) {
    const auto idlePhase = [&] { cpuOver(chunk, idle); };
    const auto floorPhase = [&] {
      std::optional<Scheduler::TimerId> timer;
      std::function<void()> beat = [&] { timer = realScheduler().start(milliseconds(1000), beat); };
      timer = realScheduler().start(milliseconds(1000), beat);
      cpuOver(chunk, floor);
      realScheduler().cancel(*timer);
    };
    const auto connectedPhase = [&] {
      awaitVoid(connection._handleStart());
      if (!connection.connectedAt) return false;
      const int asked = connectionCore.asked;
      cpuOver(chunk, ticking);
      updates += (connectionCore.asked - asked) / 2;
      return awaitVoid(connection.updateStatus(false)) && !connection.connectedAt;
    };
    bool ok = true;
    if (r % 2 == 0) {
      idlePhase();
      floorPhase();
      ok = connectedPhase();
    } else {
      ok = connectedPhase();
      floorPhase();
      idlePhase();
    }
    if (!ok) {
      std::fprintf(stderr, "the connection for the ticks did not start or stop (round %d)\n", r);
      return 1;
    }
  }
  const auto show = [](const char* what, const Cpu& c) {
    std::printf("  %-22s app %.4f s (user %.4f, system %.4f); core %.2f s\n", what, c.app(), c.user, c.sys, c.core);
  };
  std::printf("app CPU over %d s in %d rounds of %d s: connected with ticks / idle %.2f (target <= 1.1); "
              "the empty 1 s timer / idle %.2f; %d traffic updates, %.1f us a tick above the empty timer; load %s\n",
              chunks * chunk, chunks, chunk, idle.app() > 0 ? ticking.app() / idle.app() : 0.0,
              idle.app() > 0 ? floor.app() / idle.app() : 0.0, updates,
              updates > 0 ? (ticking.app() - floor.app()) / updates * 1e6 : 0.0, bench::loadAverage().c_str());
  show("idle:", idle);
  show("empty 1 s timer:", floor);
  show("connected with ticks:", ticking);
  std::fflush(stdout);

  // 3. A stopped core: the ticks keep one request waiting.
  awaitVoid(connection._handleStart());
  if (!connection.connectedAt) {
    std::fprintf(stderr, "the connection for the stopped core did not start\n");
    return 1;
  }
  const auto waitMs = [](int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  };
  // Between two ticks: the stop finds no update of a tick just begun.
  waitMs(2500);
  connectionCore.maxWaiting = connectionCore.waiting;
  const int askedBefore = connectionCore.asked;
  ::kill(service.pid(), SIGSTOP);
  const int stoppedSeconds = 8;
  waitMs(stoppedSeconds * 1000);
  const int waitingWhileStopped = connectionCore.maxWaiting, askedWhileStopped = connectionCore.asked - askedBefore;
  ::kill(service.pid(), SIGCONT);
  const bool resumed = spin([&] { return connectionCore.waiting == 0; }, 30000);
  std::printf("core stopped for %d s: %d traffic request(s) sent, at most %d waiting (target 1); %s after SIGCONT\n",
              stoppedSeconds, askedWhileStopped, waitingWhileStopped, resumed ? "answered" : "still waiting");

  awaitVoid(connection.updateStatus(false));
  (*side)->Signal(SIGTERM);
  (*side)->WaitCore(milliseconds(5000));
  await(service.destroy());
  return waitingWhileStopped == 1 && resumed ? 0 : 1;
}
