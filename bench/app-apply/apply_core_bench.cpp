// A whole apply of a profile of 5,000 proxies and 50,000 rules to the real
// core: the app's build of the configuration, its write to config.yaml and
// setupConfig (ours), against corectl's side sending setupConfig of the same
// written file to a core of its own (theirs), alternating, in one run. The
// target: ours <= 1.3x theirs (medians).
//   bench_app_apply_core [rounds]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/qt_wait.h"
#include "bench/stats.h"
#include "actions/profile_tasks.h"
#include "common/file_ext.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "testing/corectl/app_side.h"

using namespace std::chrono;
using namespace kalvento;

using bench::median;
using bench::spin;

namespace {

// Measures a full apply on two running cores, one driven through the app's controller and the
// other through corectl's side. main starts both with homes of their own, writes theirs its
// configuration once, then times them in turn and compares the medians. The coroutines report
// through flags that main waits on with spin(), so what they refer to must live until the flag is
// set. BigProfile() supplies the input, from which both configurations are built with the same
// state.
Json BigProfile() {
  Json d = Json::object();
  Json proxies = Json::array();
  for (int i = 0; i < 5000; ++i) {
    Json p = Json::object();
    p["name"] = "node-" + std::to_string(i);
    p["type"] = "ss";
    p["server"] = "127.0.0.1";
    p["port"] = 10000 + i;
    p["cipher"] = "aes-128-gcm";
    p["password"] = "pw-" + std::to_string(i * 7919);
    proxies.push_back(std::move(p));
  }
  d["proxies"] = std::move(proxies);
  Json groups = Json::array();
  for (int g = 0; g < 100; ++g) {
    Json members = Json::array();
    // The names must match those of the proxies above; group 1 holds node-50 to node-99, and no
    // proxy is in two groups.
    for (int i = g * 50; i < g * 50 + 50; ++i) members.push_back("node-" + std::to_string(i));
    groups.push_back(Json{{"name", "group-" + std::to_string(g)}, {"type", "select"}, {"proxies", members}});
  }
  d["proxy-groups"] = std::move(groups);
  Json rules = Json::array();
  for (int i = 0; i < 50000; ++i)
    rules.push_back((i % 3 ? "DOMAIN-SUFFIX,site" : "DOMAIN,host") + std::to_string(i) + ".example.com,group-" +
                    std::to_string(i % 100));
  rules.push_back("MATCH,group-0");
  d["rules"] = std::move(rules);
  return d;
}

// One timed apply: build, write, then send, in that order, because the core is to load the file
// just written. A QCoro task starts running when called, so the build and the write are over
// before the first suspension. Use file only up to there: the caller passes a temporary, gone once
// the call returns. done is set last, when reply already has its value.
QCoro::Task<void> oursOnce(SocketCoreController& c, const MakeRealProfileState& s, const QString& file, bool& done,
                           QString& reply) {
  const RealProfile built = buildRealProfile(s);
  FileExt::safeWriteAsString(file, built.text);
  QCoro::Task<QString> sending = c.setupConfig(SetupParams{});
  reply = co_await std::move(sending);
  done = true;
}

// Turns an exception into ok = false, so that done is set either way and the caller's wait ends.
QCoro::Task<void> initInto(SocketCoreController& c, bool& done, bool& ok) {
  try {
    QCoro::Task<bool> init = c.init(14);
    ok = co_await std::move(init);
  } catch (...) {
    ok = false;
  }
  done = true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // At least two rounds; an argument that is no number counts as 0 and so gives 2.
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const QString core = QStringLiteral(KALVENTO_CORE_EXECUTABLE);
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/apply-bench-XXXXXX"));
  // Separate homes, so that neither core's config.yaml overwrites the other's.
  const QString oursHome = dir.filePath(QStringLiteral("ours")), theirsHome = dir.filePath(QStringLiteral("theirs"));
  QDir().mkpath(oursHome);
  QDir().mkpath(theirsHome);
  const QString sockets = dir.filePath(QStringLiteral("sock"));
  QDir().mkpath(sockets);
  QFile::setPermissions(sockets, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  CoreService service(CoreServiceOptions{.program = core, .socketPath = sockets + QStringLiteral("/core.sock")});
  SocketCoreController ours(service, {oursHome, oursHome + QStringLiteral("/profiles"), dir.filePath("assets")});
  bool started = false, ok = false;
  // The lambda takes its variables as parameters, not captures: the closure dies at the end of
  // this statement, while the coroutine may still be suspended and need them. A failed start sets
  // the flag too, so the wait below ends and the check of ok after init decides.
  [](CoreService& s, bool& started) -> QCoro::Task<void> {
    try {
      co_await s.start();
    } catch (...) {
    }
    started = true;
  }(service, started);
  spin([&] { return started; });
  bool inited = false;
  initInto(ours, inited, ok);
  spin([&] { return inited; });
  if (!ok) {
    std::fprintf(stderr, "our core did not start\n");
    return 1;
  }

  auto side = core::AppSide::ListenUnix();
  // Each step needs the one before it, and the first to fail skips the rest; the core gets 20
  // seconds to connect.
  if (!side || !(*side)->StartCore(core.toStdString(), {}, -1) || !(*side)->Accept(milliseconds(20000))) {
    std::fprintf(stderr, "corectl's core did not start\n");
    return 1;
  }
  const std::string initText = InitParams{theirsHome, 14}.toJson().dump();
  if (!(*side)->Call("initVantor", core::Json(initText), milliseconds(60000))) {
    std::fprintf(stderr, "corectl's init failed\n");
    return 1;
  }

  MakeRealProfileState s;
  s.profilesPath = oursHome + QStringLiteral("/profiles");
  s.profileId = 1;
  s.rawConfig = BigProfile();
  s.defaultUA = QStringLiteral("Tellurio/bench");
  // Both cores are up at once with the same text, and a fixed listening port could be bound by
  // just one of them.
  s.realPatchConfig.mixedPort = 0;
  s.realPatchConfig.dns.enable = false;
  s.realPatchConfig.dns.nameserverPolicy = {};
  s.realPatchConfig.dns.fallback.clear();
  // Theirs loads what ours builds, from its own home.
  FileExt::safeWriteAsString(theirsHome + QStringLiteral("/config.yaml"), buildRealProfile(s).text);

  std::vector<double> oursMs, theirsMs;
  for (int r = 0; r < rounds; ++r) {
    bool done = false;
    QString reply;
    // The clock starts before the build, so ours covers build, write and the core's reply.
    const auto t0 = steady_clock::now();
    oursOnce(ours, s, oursHome + QStringLiteral("/config.yaml"), done, reply);
    spin([&] { return done; });
    oursMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!reply.isEmpty()) std::fprintf(stderr, "our setupConfig: %s\n", qPrintable(reply));

    const auto t1 = steady_clock::now();
    // Theirs pays for neither build nor write, as its file was written before the loop; the ratio
    // therefore includes the app's own work.
    auto theirs = (*side)->Call("setupConfig", core::Json(std::string("{}")), milliseconds(120000));
    theirsMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
    if (!theirs) std::fprintf(stderr, "corectl's setupConfig failed\n");
  }
  // The ratio is ours over theirs: medians of 1300 and 1000 ms give 1.30, just at the target.
  const double a = median(oursMs), b = median(theirsMs);
  std::printf("whole apply of 5,000 proxies and 50,000 rules (ms, median of %d): ours %.1f; corectl setupConfig %.1f; "
              "ratio %.2f\n",
              rounds, a, b, a / b);
  (*side)->Signal(SIGTERM);
  (*side)->WaitCore(milliseconds(5000));
  bool down = false;
  [](CoreService& s, bool& down) -> QCoro::Task<void> {
    co_await s.destroy();
    down = true;
  }(service, down);
  // main must not return before this, as the coroutine still refers to service and down.
  spin([&] { return down; });
  return 0;
}
