// The account's line at its largest (8 MiB) from the stand-in service to the
// official profile the real core runs: one full sync of the line controller
// (plan, metadata, download, core validation, profile apply, cache commit)
// against curl downloading the same line plus `corectl validateConfig` of
// the downloaded file (target: ours <= 1.3x). A 1 ms timer on the event loop
// records the longest step the loop took meanwhile (target: none over 16 ms),
// and the most of a step the loop's thread ran itself (the rest it waited
// for a CPU on a loaded machine). Each run also shows where the sync's time
// went, step by step, from the core's requests as the app sends them.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "actions/actions.h"
#include "actions/kalvento_line.h"
#include "actions/profile_tasks.h"
#include "bench/cores.h"
#include "bench/qt_wait.h"
#include "common/credential_store.h"
#include "core/bridge_test_util.h"
#include "service/deployment.h"
#include "service/remote_config.h"
#include "service/session.h"
#include "service/standin_fixture.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"
#include "testing/build_path.h"
#include "testing/peer.h"

using namespace kalvento;
namespace kt = ::kalvento::testing;

namespace {

class Quiet : public DialogHost {
 public:
  bool mounted() const override { return true; }
  // Closes every dialog at once with no answer, so a sync cannot wait for a user who is not there.
  QCoro::Task<std::optional<bool>> open(CommonDialog) override { co_return std::nullopt; }
  void notify(const QString&) override {}
};

// When each of the core's requests in a sync began and ended, in ms since
// the sync began.
struct Steps {
  QElapsedTimer since;
  // Zero means the request was not made in this sync, and a request made twice keeps the marks of
  // the later one. The validate marks come from main's validateFile hook; for the proxies only the
  // end is kept, as their step is counted from the end of setupConfig.
  double validate0 = 0, validate1 = 0, getConfig0 = 0, getConfig1 = 0, setup0 = 0, setup1 = 0, proxies1 = 0;
  double at() const { return since.nsecsElapsed() / 1e6; }
};

// The app's core with each request timed.
class TimedCore : public ActionCore {
 public:
  // Both references are kept, so the inner core and the steps must outlive this object; main
  // declares them before it.
  TimedCore(ActionCore& inner, Steps& steps) : inner_(inner), steps_(steps) {}
  bool usesPrivilegedCore() override { return inner_.usesPrivilegedCore(); }
  QCoro::Task<Json> getConfig(qint64 profileId) override {
    steps_.getConfig0 = steps_.at();
    QCoro::Task<Json> asking = inner_.getConfig(profileId);
    Json j = co_await std::move(asking);
    steps_.getConfig1 = steps_.at();
    co_return j;
  }
  QCoro::Task<QString> setupConfig(SetupParams params, std::function<void()> preloadInvoke) override {
    steps_.setup0 = steps_.at();
    QCoro::Task<QString> asking = inner_.setupConfig(std::move(params), std::move(preloadInvoke));
    QString reply = co_await std::move(asking);
    steps_.setup1 = steps_.at();
    co_return reply;
  }
  // Passed on without a mark, so any time spent here falls into whichever step it happens in.
  QCoro::Task<QString> updateConfig(UpdateParams params) override { return inner_.updateConfig(std::move(params)); }
  QCoro::Task<ProxiesData> getProxies() override {
    QCoro::Task<ProxiesData> asking = inner_.getProxies();
    ProxiesData d = co_await std::move(asking);
    steps_.proxies1 = steps_.at();
    co_return d;
  }
  QCoro::Task<QString> changeProxy(ChangeProxyParams params) override { return inner_.changeProxy(std::move(params)); }
  QCoro::Task<bool> closeConnections() override { return inner_.closeConnections(); }
  QCoro::Task<bool> resetConnections() override { return inner_.resetConnections(); }
  QCoro::Task<QString> deleteFile(QString path) override { return inner_.deleteFile(std::move(path)); }
  QCoro::Task<QString> updateGeoData(QString name) override { return inner_.updateGeoData(std::move(name)); }

 private:
  ActionCore& inner_;
  Steps& steps_;
};

// Close to 8 MiB of Shadowsocks nodes in one select group.
QString bigLine(int variant) {
  QString nodes, names;
  int i = 0;
  // 8388608 - 65536 = 8323072 characters of nodes, all ASCII and so one byte each in UTF-8. The 64
  // KiB held back leaves room for the header, the group and the rule, and for the last node, which
  // may run past the limit by part of its line.
  const qsizetype limit = 8 * 1024 * 1024 - 64 * 1024;
  while (nodes.size() < limit) {
    // The first arg fills both %1 places and the second fills %2. Ports stay within 20000 to 39999
    // and repeat (node 20000 gets port 20000 again), while the names stay unique.
    nodes += QStringLiteral("  - {name: node-%1, type: ss, server: 127.0.0.1, port: %2, cipher: aes-128-gcm, "
                            "password: line-secret-%1}\n")
                 .arg(i)
                 .arg(20000 + i % 20000);
    // Only node-0 to node-199 are listed in the group, which keeps the tail of the file small; the
    // later nodes are defined but belong to no group.
    if (i < 200) names += QStringLiteral("node-%1, ").arg(i);
    ++i;
  }
  names.chop(2);
  // The run number in the leading comment makes each run's text differ although its nodes are the
  // same. The arg applies to this short header alone, not to the megabytes of nodes.
  return QStringLiteral("# run %1\nproxies:\n").arg(variant) + nodes +
         QStringLiteral("proxy-groups:\n  - {name: Line, type: select, proxies: [%1]}\nrules:\n  - MATCH,Line\n")
             .arg(names);
}

// The calling thread's CPU time, in milliseconds.
double threadCpuMs() {
  // This clock belongs to the calling thread, so only the difference of two readings from the same
  // thread means anything; the timer callback in main runs on the loop's thread, as its first
  // reading does.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU seconds of the children reaped so far (curl, corectl and its core,
// which corectl reaps before it ends).
double childrenCpu() {
  // Only children already waited for are counted. runProcess waits for its process, so the
  // difference around two such calls covers both programs.
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so the caller's order of runs is kept. An even count gives the upper middle value:
// {10, 20, 30, 40} gives 30. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Returns the wall time in ms from before the process is created until its output is read. The
// exit status is not passed on, so callers judge success by what the program printed.
double runProcess(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  QElapsedTimer t;
  t.start();
  p.start(program, args);
  p.waitForFinished(300000);
  if (out) *out = p.readAllStandardOutput();
  return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("line-sync-bench"));
  // Text that is not a number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  kt::Standin standin;
  if (!standin.start()) {
    std::fprintf(stderr, "stand-in: %s\n", qPrintable(standin.error()));
    return 1;
  }
  // Declared before the core and the database so that it is destroyed after them; its contents are
  // removed with it, on the early returns too.
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/line-sync-XXXXXX"));
  AppPath paths{dir.filePath("home"), dir.filePath("home/tmp"), dir.filePath("dl")};

  CoreEventManager events;
  kt::RealCore core =
      kt::MakeRealCore(QString::fromStdString(kt::BuildPath(KALVENTO_CORE_EXECUTABLE)), dir.path(), paths, events);
  CoreService& service = *core.service;
  SocketCoreController& controller = *core.controller;
  bool ok = false;
  {
    // The lambda is kept in a variable because its coroutine reaches the captures through the
    // closure object, which must still exist when the coroutine resumes. The same holds for the
    // other coroutine lambdas below.
    auto started = [&]() -> QCoro::Task<void> {
      co_await service.start();
      ok = co_await controller.init(14);
    };
    QCoro::Task<void> t = started();
    bench::spin([&] { return t.isReady(); });
  }
  if (!ok) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }

  Database db(dir.filePath("db.sqlite"));
  std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
  Config config;
  config.patchVantorConfig.mixedPort = kt::FreeTcpUdpPort();
  config.patchVantorConfig.dns.enable = false;
  config.patchVantorConfig.dns.nameserverPolicy = {{"+.corp.example", "10.0.0.1"}};
  config.patchVantorConfig.dns.fallback.clear();
  config.patchVantorConfig.dns.fallbackFilter.geoip = false;
  for (auto& o : buildConfigOverrides(config)) seeds.push_back(std::move(o));
  // The container gets a plain pointer, so db must outlive it; db is declared before global and is
  // therefore destroyed later.
  seeds.push_back(state::databaseProvider.overrideWithValue(&db));
  GlobalState global;
  global.container = std::make_unique<cells::Container>(std::move(seeds));
  cells::Container* c = global.container.get();
  global.setDialogHost(std::make_shared<Quiet>());
  // The callback does nothing; the subscription is there to keep the profile list watched
  // throughout the runs.
  cells::Subscription profiles = c->listen(state::profilesProvider, [](const auto&, const auto&) {});
  SocketActionCore socketCore(controller);
  Steps steps;
  steps.since.start();
  TimedCore actionCore(socketCore, steps);
  Debouncer debouncer;
  MemoryCredentialStore secrets, keychain;
  ActionContext ctx;
  ctx.container = c;
  ctx.global = &global;
  // The actions get the timed wrapper rather than the socket core, otherwise the getConfig,
  // setupConfig and proxies marks would stay at zero.
  ctx.core = &actionCore;
  // An empty owner with a pointer to the controller: this shared_ptr counts nothing and never
  // deletes, since the controller belongs to core.
  std::shared_ptr<CoreController> checker(std::shared_ptr<void>(), &controller);
  ctx.files = std::make_shared<ProfileFiles>(checker, request(), paths);
  ctx.debouncer = &debouncer;
  ctx.credentials = &secrets;
  ctx.paths = paths;
  InstalledActions actions = installActions(ctx);

  standin.control("POST", "/__ctl/accounts", {{"email", "bench@example.test"}, {"password", "pass-word-1"}});
  const std::optional<KalventoDeployment> d = readStandinDeployment(standin.infoPath());
  KalventoRemoteConfigService::Options rc;
  rc.settings = remoteConfigSettings(*d);
  auto remoteConfig = std::make_shared<KalventoRemoteConfigService>(std::move(rc));
  KalventoApiClient api(deploymentClientOptions(*d, remoteConfig));
  KalventoSessionStore store(keychain);
  KalventoSession session(api, store);
  QJsonObject account;
  {
    QCoro::Task<QJsonObject> login = session.login("bench@example.test", "", "pass-word-1", false);
    auto signedIn = [&]() -> QCoro::Task<void> { account = co_await std::move(login); };
    QCoro::Task<void> t = signedIn();
    bench::spin([&] { return t.isReady(); });
  }
  KalventoAppLine::Options lo;
  lo.container = c;
  lo.session = &session;
  lo.remoteConfig = remoteConfig.get();
  lo.setup = actions.setup.get();
  lo.paths = paths;
  // TimedCore has no validate request, so the two marks around validation are set here, on the
  // same Steps object.
  lo.validateFile = [&controller, &steps](QString path) -> QCoro::Task<QString> {
    steps.validate0 = steps.at();
    QCoro::Task<QString> asking = controller.validateConfig(std::move(path));
    QString reply = co_await std::move(asking);
    steps.validate1 = steps.at();
    co_return reply;
  };
  lo.deleteFile = [&controller](QString path) { return controller.deleteFile(std::move(path)); };
  KalventoAppLine line(std::move(lo));
  KalventoAuthState auth;
  auth.status = KalventoAuthStatus::active;
  auth.account = account;
  c->notifier(state::kalventoAuthControllerProvider)->setState(auth);
  auto lineController = c->notifier(state::kalventoLineControllerProvider);

  // The baseline's own session, by curl.
  const QString ca = QJsonDocument::fromJson([&] {
                       QFile f(standin.infoPath());
                       f.open(QIODevice::ReadOnly);
                       return f.readAll();
                     }())
                         .object()
                         .value("ca")
                         .toString();
  QByteArray loginReply;
  runProcess("curl", {"-sS", "--cacert", ca, "-H", "Content-Type: application/json", "-d",
                      R"({"email":"bench@example.test","password":"pass-word-1"})",
                      standin.roots().first() + "/api/client/v1/sessions"},
             &loginReply);
  // A missing level yields an empty object and in the end an empty string, so one check of the
  // token covers every malformed reply.
  const QString token = QJsonDocument::fromJson(loginReply)
                            .object()
                            .value("data")
                            .toObject()
                            .value("session")
                            .toObject()
                            .value("access_token")
                            .toString();
  if (token.isEmpty()) {
    std::fprintf(stderr, "curl could not sign in: %s\n", loginReply.constData());
    return 1;
  }

  std::vector<double> ours, theirs, download, validate, oursCpu, theirsCpu;
  // Ours step by step: plan, metadata and download; the core's validation;
  // the cache, the profile file and the entry; getConfig; the app's build
  // of the profile and its write; setupConfig; the groups' report; the group
  // lists made and the rest of the sync.
  constexpr int kSteps = 8;
  const char* const stepNames[kSteps] = {"fetch", "validate", "stage", "getConfig", "build+write",
                                         "setupConfig", "groups report", "groups made+rest"};
  std::vector<double> stepTimes[kSteps];
  double worstStep = 0, worstRan = 0;
  for (int r = 0; r < runs; ++r) {
    const QString yaml = bigLine(r);
    standin.control("POST", "/__ctl/line",
                    {{"email", "bench@example.test"}, {"yaml", yaml}, {"node_count", 1}, {"mode", ""}});

    // Ours, with the event loop watched.
    QElapsedTimer gap, t;
    gap.start();
    double longest = 0, ran = 0, cpu = threadCpuMs();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      // The time since the previous tick, so an idle loop shows about 1 ms. If the loop is held
      // for 20 ms and its thread ran for 12 of them, step is about 20 and now - cpu about 12. The
      // two maxima may come from different ticks.
      const double step = gap.nsecsElapsed() / 1e6;
      const double now = threadCpuMs();
      longest = std::max(longest, step);
      // What of a step the loop ran itself; the rest it waited for a CPU.
      ran = std::max(ran, now - cpu);
      if (step > 16 && qEnvironmentVariableIsSet("LINE_SYNC_STEPS"))
        std::fprintf(stderr, "a step of %.1f ms (%.1f ms of it run) ended %.0f ms into the sync\n", step, now - cpu,
                     t.nsecsElapsed() / 1e6);
      cpu = now;
      gap.restart();
    });
    tick.start(1);
    // The CPU of both sides, which a loaded machine does not stretch as it
    // does their time: the app's threads and its core against curl,
    // corectl and corectl's core.
    const double app0 = bench::cpuOfSelf(), core0 = bench::cpuOf(static_cast<pid_t>(service.pid()));
    // Reset in place, because TimedCore and the validateFile hook hold references to this object.
    // The new timer is not running until it is started, and t starts right after it so that the
    // marks and the total share nearly the same zero.
    steps = Steps{};
    steps.since.start();
    t.start();
    bool synced = false, done = false;
    // done is separate from synced so that a failed sync also ends the wait.
    auto syncing = [&]() -> QCoro::Task<void> {
      synced = co_await lineController->startSync();
      done = true;
    };
    QCoro::Task<void> task = syncing();
    bench::spin([&] { return done; }, 600000);
    const double took = t.nsecsElapsed() / 1e6;
    const double cpuUsed = bench::cpuOfSelf() - app0 + bench::cpuOf(static_cast<pid_t>(service.pid())) - core0;
    tick.stop();
    if (!synced) {
      std::fprintf(stderr, "run %d: the sync failed: %s\n", r,
                   qPrintable(c->read(state::kalventoLineControllerProvider).code.value_or("?")));
      return 1;
    }
    ours.push_back(took);
    // Step k runs from marks[k] to marks[k + 1], so the order must match stepNames. With validate0
    // = 900 and validate1 = 1500, fetch is 900 and validate 600. The differences always add up to
    // took.
    const double marks[kSteps + 1] = {0,           steps.validate0, steps.validate1, steps.getConfig0, steps.getConfig1,
                                      steps.setup0, steps.setup1,    steps.proxies1,  took};
    std::string stepLine;
    for (int k = 0; k < kSteps; ++k) {
      const double d = marks[k + 1] - marks[k];
      stepTimes[k].push_back(d);
      stepLine += fmt::format("{}{} {:.0f}", k ? ", " : "", stepNames[k], d);
    }
    worstStep = std::max(worstStep, longest);
    worstRan = std::max(worstRan, ran);

    // curl and corectl on the same line.
    const QString base = dir.filePath(QStringLiteral("baseline%1").arg(r));
    QDir().mkpath(base);
    const QString file = base + "/config.yaml";
    const double children0 = childrenCpu();
    const double dl = runProcess("curl", {"-sS", "--cacert", ca, "-H", "Authorization: Bearer " + token, "-o", file,
                                          standin.subscriptionRoot() + "/api/client/v1/subscription/config"});
    QByteArray reply;
    // No shell is involved, so the added quotes reach corectl as part of the argument.
    const double v = runProcess(QString::fromStdString(kt::BuildPath(KALVENTO_CORECTL)),
                                {"--home", base, "validateConfig", "\"" + file + "\""}, &reply);
    // An empty data string is taken as a valid line. Any other reply ends the bench, which also
    // catches a download that left no usable file.
    if (!reply.contains("\"data\":\"\"")) {
      std::fprintf(stderr, "corectl did not validate the line: %s\n", reply.left(300).constData());
      return 1;
    }
    const double theirCpuUsed = childrenCpu() - children0;
    download.push_back(dl);
    validate.push_back(v);
    // Summed per run, so the median of theirs need not equal the two medians added. Downloads
    // {100, 200, 300} with validations {500, 100, 200} give sums {600, 300, 500} and a median of
    // 500, not 200 + 200.
    theirs.push_back(dl + v);
    oursCpu.push_back(cpuUsed);
    theirsCpu.push_back(theirCpuUsed);
    std::printf("run %d (load %s): ours %.0f ms (longest loop step %.1f ms, the most it ran in one %.1f ms); curl %.0f "
                "ms + corectl validateConfig %.0f ms; ratio %.2f; CPU ours %.2f s, theirs %.2f s (%.2f)\n",
                r, bench::loadAverage().c_str(), took, longest, ran, dl, v, took / (dl + v), cpuUsed, theirCpuUsed,
                cpuUsed / theirCpuUsed);
    std::printf("  steps (ms): %s\n", stepLine.c_str());
    std::fflush(stdout);
  }
  // Where an apply's time goes beyond the line's own steps: the group
  // refresh after it asks the core for its proxies report and sorts it.
  {
    QElapsedTimer t;
    t.start();
    bool got = false;
    std::size_t count = 0;
    qsizetype groups = 0;
    double report = 0, made = 0;
    auto asking = [&]() -> QCoro::Task<void> {
      ComputeGroupsState in;
      // This overwrites the proxies mark, which no longer matters as every run's step times are
      // already stored.
      in.proxiesData = co_await actionCore.getProxies();
      report = t.nsecsElapsed() / 1e6;
      count = in.proxiesData.proxies.size();
      in.defaultTestUrl = c->read(state::appSettingProvider).testUrl;
      const QList<Group> lists = co_await toGroupsTask(std::move(in));
      // Time since the report arrived: 1300 ms in total with the report at 1000 gives 300.
      made = t.nsecsElapsed() / 1e6 - report;
      groups = lists.size();
      got = true;
    };
    QCoro::Task<void> a = asking();
    bench::spin([&] { return got; }, 600000);
    std::printf("the core's proxies report: %zu proxies and groups in %.0f ms, its %lld group lists made in %.0f ms\n",
                count, report, static_cast<long long>(groups), made);
  }
  {
    std::string stepLine;
    // Each step's median is taken on its own, so together they need not add up to the median sync.
    for (int k = 0; k < kSteps; ++k)
      stepLine += fmt::format("{}{} {:.0f}", k ? ", " : "", stepNames[k], median(stepTimes[k]));
    std::printf("steps, medians (ms): %s\n", stepLine.c_str());
  }
  std::printf("8 MiB line, %d runs (medians): ours %.0f ms, curl + corectl %.0f ms (%.0f + %.0f); ratio %.2f "
              "(target <= 1.3); CPU ours %.2f s, theirs %.2f s (%.2f); longest event-loop step %.1f ms (target <= 16), "
              "the most the loop ran in one step %.1f ms; load %s\n",
              runs, median(ours), median(theirs), median(download), median(validate), median(ours) / median(theirs),
              median(oursCpu), median(theirsCpu), median(oursCpu) / median(theirsCpu), worstStep, worstRan,
              bench::loadAverage().c_str());
  {
    QCoro::Task<bool> destroy = service.destroy();
    bench::spin([&] { return destroy.isReady(); }, 10000);
  }
  // The targets are printed, not enforced: a slow result still exits with 0, and 1 means that the
  // setup, a sync or a validation failed.
  return 0;
}
