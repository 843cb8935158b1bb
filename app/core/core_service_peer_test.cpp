// The bridge with the real KalventoCore: starts, requests, losses, and
// shutdowns; and stand-in scripts for a core that misbehaves.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <unistd.h>

#include "actions/profile_tasks.h"
#include "core/bridge_test_util.h"
#include "core/core_action.h"
#include "core/core_events.h"
#include "core/core_service.h"
#include "core/recording_hooks.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Eventually;
using testing::LogCapture;
using testing::Spawn;
using testing::SpawnVoid;

class BridgeTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  CoreEventManager events;
  // Crash events sent by the service. Tests check it to tell a lost core from one that was ended
  // on purpose or never finished starting.
  int crashes = 0;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(dir.filePath(QStringLiteral("home")));
  }
  void TearDown() override {
    // A test that has already destroyed its service skips this. The wait keeps the event loop
    // turning, because destroy() can only finish there, before the members go.
    if (service && !service->exiting()) {
      auto done = Spawn(service->destroy());
      Eventually([&] { return done->done; }, 10000);
    }
  }
  // No launcher or authorisation check is set, so the core starts directly, and no native server
  // is given, so the service makes its own and server() is not null.
  void make(const QString& program = QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORE_EXECUTABLE))) {
    service = std::make_unique<CoreService>(CoreServiceOptions{
        .program = program,
        .socketPath = dir.filePath(QStringLiteral("core.sock")),
        .sendEvent =
            [this](const CoreEvent& e) {
              // Counted before it is passed on, so the count holds whether or not a test has a
              // manager listening to the events.
              if (e.type == CoreEventType::crash) ++crashes;
              events.sendEvent(e);
            },
    });
    controller = std::make_unique<SocketCoreController>(
        *service, SocketCoreController::Options{dir.filePath(QStringLiteral("home")),
                                                dir.filePath(QStringLiteral("profiles")), dir.filePath(QStringLiteral("assets"))});
  }
  // Writes an executable shell script to stand in for the core. The file is closed before it is
  // returned, since Linux refuses to execute a file that is still open for writing. EXPECT is used
  // because ASSERT cannot leave a function that returns a value.
  QString script(const QString& name, const QByteArray& body) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  // Counts the process objects the service owns, found through the QObject tree. Zero means that
  // none was made or that the earlier ones have been deleted.
  int processes() const { return static_cast<int>(service->findChildren<QProcess*>().size()); }
};

// A start begun ahead of its caller: the next start joins it while it is
// under way, or takes its core over once it runs; any start after that is a
// restart, as before.
TEST_F(BridgeTest, APrestartedCoreIsTheNextStartsCore) {
  // The first pass calls preload() while the prestart is still under way; the second waits for the
  // connection first, so that preload() finds a running core.
  for (const bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "joined" : "taken over");
    make();
    service->prestart();
    service->prestart();  // one is under way: nothing more
    if (!joined) {
      ASSERT_TRUE(Eventually([&] { return controller->isCompleted(); }, 15000));
    }
    EXPECT_EQ(Await(service->preload()), "");
    // Kept to show below that the second preload() brings up a different process, the prestarted
    // core having been used up by the first.
    const qint64 pid = service->pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(processes(), 1);
    EXPECT_TRUE(Await(controller->init(14)));
    EXPECT_TRUE(Await(controller->isInit()));
    EXPECT_EQ(Await(service->preload()), "");
    EXPECT_NE(service->pid(), pid);
    EXPECT_FALSE(Await(controller->isInit()));  // a new core
    EXPECT_EQ(crashes, 0);
    // Both passes use the same socket path and fixture members, so this core must be gone before
    // the next make().
    auto done = Spawn(service->destroy());
    ASSERT_TRUE(Eventually([&] { return done->done; }, 10000));
  }
}

// A prestart that fails is the failure of the start that joined it; the
// start after that launches again.
TEST_F(BridgeTest, AFailedPrestartIsTheJoinedStartsFailureAndTheNextLaunchesAgain) {
  // The script appends one line per launch, so the number of newlines is the number of launches,
  // even though each process exits at once.
  const QString launches = dir.filePath(QStringLiteral("launches"));
  make(script(QStringLiteral("failing-core"), "echo launched >> '" + launches.toUtf8() + "'\nexit 1"));
  const auto count = [&] {
    QFile f(launches);
    // A file that does not exist yet counts as no launches.
    return f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count('\n')) : 0;
  };
  service->prestart();
  EXPECT_EQ(Await(service->preload()), "CORE_START_FAILED");
  // One launch for both calls: preload() joined the prestart and got its failure instead of trying
  // again.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(Await(service->preload()), "CORE_START_FAILED");
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(service->pid(), -1);
}

// Ends when the completer does. It takes its own copy, which shares its state with the caller's,
// so completing the test's `open` releases a coroutine that is already waiting. As a free function
// it depends on no lambda's captures after the lambda returns.
QCoro::Task<void> opened(Completer<bool> hold) { co_await hold; }

// The first launch waits for its hold, and only the first: the restart
// after it neither waits nor asks again.
TEST_F(BridgeTest, TheFirstLaunchWaitsForItsHold) {
  make();
  Completer<bool> open;
  int asked = 0;
  service->holdFirstLaunch([&] {
    // This lambda is not itself a coroutine, so the count rises as soon as the service calls for
    // the hold, before any waiting.
    ++asked;
    return opened(open);
  });
  service->prestart();
  ASSERT_TRUE(Eventually([&] { return asked == 1; }));
  Eventually([] { return false; }, 300);  // the loop runs on: still held
  // The prestart is under way, yet no process object has been made: the hold comes before the
  // process, not just before the connection.
  EXPECT_EQ(processes(), 0);
  EXPECT_EQ(service->pid(), -1);
  // Only now can the launch go on; the preload() that follows joins the prestart that was held.
  open.complete(true);
  EXPECT_EQ(Await(service->preload()), "");
  const qint64 pid = service->pid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(Await(controller->init(14)));
  EXPECT_EQ(Await(service->preload()), "");  // a restart
  EXPECT_NE(service->pid(), pid);
  // Still one after two launches, so the restart did not call the hold again.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(processes(), 1);
}

// A start ended while its launch is held launches nothing, not even once
// the hold opens.
TEST_F(BridgeTest, AStartEndedWhileHeldLaunchesNothing) {
  // The script leaves its mark before it sleeps, so even a launch that was ended quickly would be
  // noticed. With exec the sleep takes over the shell's pid, and SIGTERM reaches it directly.
  const QString launches = dir.filePath(QStringLiteral("launches"));
  make(script(QStringLiteral("counted"), "echo launched >> '" + launches.toUtf8() + "'\nexec sleep 60"));
  Completer<bool> open;
  bool asked = false;
  service->holdFirstLaunch([&] {
    asked = true;
    return opened(open);
  });
  auto started = SpawnVoid(service->start());
  // Destroying only after the hold was called for puts the end of the start inside the held wait,
  // not before it.
  ASSERT_TRUE(Eventually([&] { return asked; }));
  auto destroyed = Spawn(service->destroy());
  ASSERT_TRUE(Eventually([&] { return started->done && destroyed->done; }, 10000));
  EXPECT_EQ(started->errorMessage(), "CORE_START_CANCELLED");
  open.complete(true);
  // Opening the hold late could wake a launch left behind. Half a second of running the loop must
  // show neither a process object nor the script's mark.
  EXPECT_FALSE(Eventually([&] { return processes() > 0 || QFile::exists(launches); }, 500));
}

TEST_F(BridgeTest, StartsOnceConnectsAndInitialises) {
  make();
  // Both starts are begun before either is waited for. The second has to share the first one's
  // work, and the single process object below shows that it did.
  auto first = SpawnVoid(service->start());
  auto second = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return first->done && second->done; }, 15000));
  EXPECT_FALSE(first->error) << first->errorMessage().toStdString();
  EXPECT_FALSE(second->error);
  EXPECT_EQ(processes(), 1);
  EXPECT_TRUE(service->started());
  EXPECT_TRUE(controller->isCompleted());
  EXPECT_FALSE(Await(controller->isInit()));
  EXPECT_TRUE(Await(controller->init(14)));
  EXPECT_TRUE(Await(controller->isInit()));
  // A core started directly runs as the user of the test, so it should report privileges exactly
  // when the test itself runs as root.
  EXPECT_EQ(Await(controller->getTunStatus()).value("privileged", false), ::geteuid() == 0);
  EXPECT_GT(Await(controller->getMemory()), 0);
  // The file does not exist, so validation has to answer with an error text; an empty one would
  // mean a valid configuration.
  EXPECT_EQ(Await(controller->validateConfig(dir.filePath(QStringLiteral("missing.yaml")))).isEmpty(), false);
  // A running core's start is the running core.
  EXPECT_EQ(Await(service->preload()), "");
  EXPECT_EQ(processes(), 1);
  EXPECT_TRUE(Await(service->shutdown()));
  EXPECT_EQ(service->pid(), -1);
  // A shutdown that was asked for ends the same process and connection as a crash would, but must
  // not be reported as one.
  EXPECT_EQ(crashes, 0);
}

// The core runs without malloc's per-thread caches, and with the rest of
// the app's environment.
TEST_F(BridgeTest, TheCoreRunsWithoutMallocsThreadCaches) {
  make();
  auto started = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return started->done; }, 15000));
  ASSERT_FALSE(started->error) << started->errorMessage().toStdString();
  QFile environ(QStringLiteral("/proc/%1/environ").arg(service->pid()));
  ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
  // Linux separates the entries of this file with NUL bytes, so each element is one whole
  // NAME=value pair and contains() compares it in full.
  const QList<QByteArray> vars = environ.readAll().split('\0');
  EXPECT_TRUE(vars.contains(QByteArrayLiteral("GLIBC_TUNABLES=glibc.malloc.tcache_count=0")));
  // PATH stands for the inherited variables: it would be missing if the tunable had replaced the
  // environment instead of being added to it.
  EXPECT_TRUE(vars.contains("PATH=" + qgetenv("PATH")));
  EXPECT_TRUE(Await(service->shutdown()));
}

// A proxies report longer than one frame (a line of many nodes) reaches
// the app whole: the core sends it in parts, the server joins them. Names
// of two- and four-byte characters put every cut inside a character unless
// the core moves it.
TEST_F(BridgeTest, AProxiesReportLongerThanAFrameArrivesWhole) {
  make();
  auto started = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return started->done; }, 15000));
  ASSERT_FALSE(started->error) << started->errorMessage().toStdString();
  ASSERT_TRUE(Await(controller->init(14)));
  // A name shows three times in the report (its key, its "name", GLOBAL's
  // members): 1,500 names of 5 KiB make about 24 MB.
  constexpr int kNodes = 1500;
  std::string stem;
  // Each round adds 2 + 4 = 6 bytes, so the stem is 860 × 6 = 5,160 bytes. Three copies for each
  // of 1,500 nodes come to 23,220,000 bytes, above the 16,777,216 that one frame can carry.
  for (int i = 0; i < 860; ++i) stem += "\xc3\xa9\xf0\x9d\x84\x9e";  // é𝄞
  std::string yaml = "mode: rule\nproxies:\n";
  for (int i = 0; i < kNodes; ++i)
    yaml += "  - {name: \"" + stem + std::to_string(i) + "\", type: socks5, server: 127.0.0.1, port: 1080}\n";
  {
    // The block closes the file, and so flushes it, before setupConfig() has the core read it. The
    // configuration itself does not cross the socket; only the report does.
    QFile f(dir.filePath(QStringLiteral("home/config.yaml")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(yaml.data(), qint64(yaml.size()));
  }
  ASSERT_EQ(Await(controller->setupConfig(SetupParams{}, {}), 60000), "");
  const ProxiesData report = Await(controller->getProxies(), 60000);
  EXPECT_EQ(report.all, QStringList{QStringLiteral("GLOBAL")});
  const QString stemText = QString::fromStdString(stem);
  int nodes = 0;
  for (const auto& [name, entry] : report.proxies) {
    // The report has entries besides the nodes, such as GLOBAL, so only names that begin with the
    // stem are counted.
    if (!name.startsWith(stemText)) continue;
    ++nodes;
    // The key and the "name" field lie at different places in the report, so a character damaged
    // where two parts were joined would make them differ.
    ASSERT_EQ(entry.get().value("name", std::string()), name.toStdString());
  }
  EXPECT_EQ(nodes, kNodes);
  const JsonValue* global = report.proxies.find(QStringLiteral("GLOBAL"));
  ASSERT_TRUE(global);
  int members = 0;
  // Adds one for each member that is a string with the stem; the type check comes first because
  // get_ref would throw on any other type.
  for (const Json& m : global->get().value("all", Json::array()))
    members += m.is_string() && m.get_ref<const std::string&>().starts_with(stem);
  EXPECT_EQ(members, kNodes);
}

// The app asks the core for the groups' report: the group lists it makes
// (members, their kinds, what each group uses, nested groups, hidden ones)
// are those the whole report makes, in every sort.
TEST_F(BridgeTest, TheGroupsReportMakesTheGroupsTheWholeReportMakes) {
  make();
  auto started = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return started->done; }, 15000));
  ASSERT_FALSE(started->error) << started->errorMessage().toStdString();
  ASSERT_TRUE(Await(controller->init(14)));
  {
    QFile f(dir.filePath(QStringLiteral("home/config.yaml")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The configuration covers the cases that could differ: a name with a quote and a non-ASCII
    // letter, groups inside groups (Back holds Pick, Pick holds Auto), a hidden group, an icon and
    // built-in members.
    f.write("mode: rule\n"
            "proxies:\n"
            "  - {name: \"z-\u00e9\\\"s\", type: socks5, server: 127.0.0.1, port: 1080}\n"
            "  - {name: b-http, type: http, server: 127.0.0.1, port: 8080}\n"
            "  - {name: m-ss, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}\n"
            "proxy-groups:\n"
            "  - {name: Pick, type: select, proxies: [Auto, m-ss, DIRECT, b-http], icon: pick.png}\n"
            "  - {name: Auto, type: url-test, proxies: [\"z-\u00e9\\\"s\", b-http], url: 'http://127.0.0.1:1/'}\n"
            "  - {name: Back, type: fallback, proxies: [m-ss, Pick], hidden: true}\n"
            "  - {name: Spread, type: load-balance, proxies: [b-http, m-ss, REJECT]}\n");
  }
  ASSERT_EQ(Await(controller->setupConfig(SetupParams{}, {}), 60000), "");
  // m-ss is not the first member of Pick, so finding it as the current one below shows that a real
  // choice was carried over.
  ASSERT_EQ(Await(controller->changeProxy(ChangeProxyParams{"Pick", "m-ss"})), "");
  // Goes round the controller to ask for the whole report, while controller->getProxies() asks for
  // the short one. The lambda captures nothing and gets the service as a parameter, so the
  // coroutine may outlive the temporary lambda.
  auto whole = Spawn([](CoreService& s) -> QCoro::Task<ProxiesData> {
    std::optional<ActionResult> r = co_await s.request(ActionMethod::getProxies);
    co_return r ? ProxiesData::fromJson(std::move(r->data).take()) : ProxiesData{};
  }(*service));
  ASSERT_TRUE(Eventually([&] { return whole->done; }, 60000));
  ASSERT_TRUE(whole->value);
  const ProxiesData brief = Await(controller->getProxies(), 60000);
  ASSERT_EQ(brief.all, whole->value->all);
  ASSERT_EQ(brief.proxies.size(), whole->value->proxies.size());
  // The report is smaller: the nodes' records are their names and kinds.
  EXPECT_EQ(brief.proxies.find(QStringLiteral("m-ss"))->get(),
            (Json{{"name", "m-ss"}, {"type", whole->value->proxies.find(QStringLiteral("m-ss"))->get()["type"]}}));
  // Only the sort and the report change between the two calls of toGroups(), so a difference in
  // the results comes from the report.
  for (ProxiesSortType sort : enumValues<ProxiesSortType>()) {
    ComputeGroupsState in;
    in.sortType = sort;
    in.defaultTestUrl = QStringLiteral("http://127.0.0.1:1/");
    in.proxiesData = brief;
    const QList<Group> fromBrief = toGroups(in);
    in.proxiesData = *whole->value;
    const QList<Group> fromWhole = toGroups(in);
    QStringList names;
    for (const Group& g : fromBrief) names.append(g.name);
    // The four configured groups, with the hidden Back among them, and GLOBAL.
    EXPECT_EQ(names.size(), 5) << names.join(',').toStdString();
    ASSERT_EQ(fromBrief.size(), fromWhole.size());
    for (qsizetype i = 0; i < fromBrief.size(); ++i)
      EXPECT_EQ(fromBrief[i].toJson().dump(), fromWhole[i].toJson().dump()) << int(sort);
    const std::optional<Group> pick = getGroup(fromBrief, QStringLiteral("Pick"));
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->now, QStringLiteral("m-ss"));
    EXPECT_EQ(pick->icon, QStringLiteral("pick.png"));
    ASSERT_EQ(pick->all.size(), 4);
    // Looks a member up by name because its position changes with the sort. A missing one comes
    // back as a default Proxy, so the checks below fail instead of reading past the list.
    const auto member = [&](const QString& name) {
      for (const Proxy& p : pick->all)
        if (p.name == name) return p;
      return Proxy{};
    };
    EXPECT_EQ(member(QStringLiteral("Auto")).type, QStringLiteral("URLTest"));
    // Auto is itself a group, so as a member of Pick it must still carry its own current choice.
    EXPECT_TRUE(member(QStringLiteral("Auto")).now);
    EXPECT_EQ(member(QStringLiteral("b-http")).type, QStringLiteral("Http"));
    EXPECT_EQ(member(QStringLiteral("m-ss")).type, QStringLiteral("Shadowsocks"));
  }
}

TEST_F(BridgeTest, AKilledCoreIsOneCrashARecoveryAndARestart) {
  make();
  // Builds the path a crash takes in the app: the service's event goes through `events` to the
  // manager, which acts on the container and the hooks. The manager is declared last and so
  // destroyed first, before the objects it points to.
  Config config;
  std::vector<cells::Override> all = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
  for (auto& o : buildConfigOverrides(config)) all.push_back(std::move(o));
  cells::Container container(std::move(all));
  testing::RecordingHooks hooks;
  CoreAction action(container, *controller, hooks);
  CoreManagerState manager(CoreManagerState::Deps{
      .container = &container, .hooks = &hooks, .action = &action, .controller = controller.get(), .events = &events});

  ASSERT_TRUE(Await(action.connectCore()));
  EXPECT_EQ(container.read(state::coreStatusProvider), CoreStatus::connected);
  Await(action.initCore());
  EXPECT_TRUE(Await(controller->isInit()));
  const qint64 pid = service->pid();
  ASSERT_GT(pid, 0);

  // Set up before the kill so that the crash line cannot be missed. SIGKILL cannot be caught, so
  // the core has no chance to close anything in order.
  LogCapture logs;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return hooks.cleared == 1 && !hooks.notices.isEmpty(); }, 10000));
  EXPECT_EQ(container.read(state::coreStatusProvider), CoreStatus::disconnected);
  EXPECT_TRUE(Eventually([&] { return logs.has("Core crash: core done"); }));
  EXPECT_EQ(hooks.notices.last(), "The core stopped unexpectedly. Disconnected; you can reconnect.");
  // The exit after the disconnect (or the other way round) is no second crash.
  EXPECT_FALSE(Eventually([&] { return crashes > 1; }, 500));
  // The wait above only rules out a second event; this also rules out none at all.
  EXPECT_EQ(crashes, 1);

  Await(action.restartCore());
  EXPECT_EQ(container.read(state::coreStatusProvider), CoreStatus::connected);
  EXPECT_NE(service->pid(), pid);
  EXPECT_TRUE(Await(controller->isInit()));
  EXPECT_TRUE(container.read(state::initProvider));
  EXPECT_EQ(hooks.applies, 1);  // the connection was not running: a forced apply
  EXPECT_EQ(hooks.starts, 0);
  EXPECT_FALSE(Await(action.tryStartCore()));
}

// The service must turn away a stranger at the head of the queue and still accept its own core
// behind it, within the same start.
TEST_F(BridgeTest, AnImpostorThatConnectsFirstIsRefused) {
  make();
  // socat keeps trying until the socket is there, so it is first in the queue.
  QProcess impostor;
  // Started before the socket exists: 2,000 tries at 2 ms give it about four seconds to catch the
  // listener. With -u it only reads from the socket, so it ends when the server closes the
  // connection, which is how the refusal is seen below.
  impostor.start(QStringLiteral("socat"),
                 {QStringLiteral("-u"),
                  QStringLiteral("UNIX-CONNECT:%1,retry=2000,interval=0.002").arg(dir.filePath(QStringLiteral("core.sock"))),
                  QStringLiteral("STDOUT")});
  ASSERT_TRUE(impostor.waitForStarted());
  auto started = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return started->done; }, 15000));
  ASSERT_FALSE(started->error) << started->errorMessage().toStdString();
  EXPECT_TRUE(Eventually([&] { return impostor.state() == QProcess::NotRunning; }));
  EXPECT_GE(service->server()->refusedPeers(), 1);
  EXPECT_TRUE(Await(controller->init(14)));
}

TEST_F(BridgeTest, ACoreThatExitsAtOnce) {
  // Writes one line to standard error and exits without ever connecting.
  make(script(QStringLiteral("exit1"), "echo 'no config here' >&2\nexit 1"));
  LogCapture logs;
  // The caller gets the general code; the exit code, the core's own words and the precise cause
  // are found in the log.
  EXPECT_EQ(Await(service->preload()), "CORE_START_FAILED");
  EXPECT_TRUE(logs.has("core_process_exit exit_code=1"));
  EXPECT_TRUE(logs.has("no config here"));
  EXPECT_TRUE(logs.has("Core startup failed: CORE_EXITED_DURING_START"));
  // An exit before the connection is the failure of the start, not a crash as well.
  EXPECT_EQ(crashes, 0);
}

TEST_F(BridgeTest, AShutdownDuringTheStartCancelsIt) {
  // A sleep never connects, so the start stays pending until something ends it.
  make(script(QStringLiteral("quiet"), "exec sleep 60"));
  auto started = SpawnVoid(service->start());
  // Waits for a recorded pid, so the shutdown has a live process to end and not just a start that
  // has yet to launch.
  ASSERT_TRUE(Eventually([&] { return service->pid() > 0; }));
  EXPECT_TRUE(Await(service->shutdown()));
  ASSERT_TRUE(Eventually([&] { return started->done; }));
  EXPECT_EQ(started->errorMessage(), "CORE_START_CANCELLED");
  EXPECT_EQ(service->pid(), -1);
}

TEST_F(BridgeTest, ACoreThatIgnoresSigtermOutlivesTheShutdown) {
  const QString armed = dir.filePath(QStringLiteral("armed"));
  // The trap is set before the file is made, so once the file exists SIGTERM is certain to be
  // ignored. Signalling any sooner could end the shell and make the shutdown succeed.
  make(script(QStringLiteral("stubborn"), "trap '' TERM\n: > '" + armed.toUtf8() + "'\nwhile :; do sleep 0.2; done"));
  auto started = SpawnVoid(service->start());
  ASSERT_TRUE(Eventually([&] { return service->pid() > 0 && QFile::exists(armed); }));
  const qint64 pid = service->pid();
  auto down = Spawn(service->shutdown());
  // Ten seconds leave room for the 3 s that shutdown() gives the process after SIGTERM.
  ASSERT_TRUE(Eventually([&] { return down->done; }, 10000));
  EXPECT_EQ(down->errorCode(), "CORE_SHUTDOWN_TIMEOUT");
  EXPECT_EQ(service->pid(), pid);  // still recorded
  ASSERT_TRUE(Eventually([&] { return started->done; }, 10000));
  EXPECT_TRUE(started->error);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Once the process is really gone, the service drops its object, although the shutdown gave up
  // on it earlier.
  EXPECT_TRUE(Eventually([&] { return service->findChildren<QProcess*>().isEmpty(); }));
}

TEST_F(BridgeTest, DestroyDuringAStartEndsItAndStopsLaterStarts) {
  make(script(QStringLiteral("quiet"), "exec sleep 60"));
  // Unlike the shutdown test, this does not wait for a pid: destroy() follows the start at once,
  // wherever the launch has got to.
  auto started = SpawnVoid(service->start());
  auto destroyed = Spawn(service->destroy());
  ASSERT_TRUE(Eventually([&] { return started->done && destroyed->done; }, 10000));
  EXPECT_EQ(started->errorMessage(), "CORE_START_CANCELLED");
  EXPECT_EQ(destroyed->value, true);
  auto later = SpawnVoid(service->start());
  // Checked without running the loop: a start after destroy() fails at once instead of waiting for
  // anything.
  ASSERT_TRUE(later->done);
  EXPECT_EQ(later->errorMessage(), "CORE_EXIT_PENDING");
  EXPECT_TRUE(Eventually([&] { return service->findChildren<QProcess*>().isEmpty(); }));
}

TEST_F(BridgeTest, StandardErrorLinesAreCut) {
  // The second long line is 24,000 bytes of three-byte characters, 8,000 of
  // them with its end mark: short enough for the log, which counts
  // characters, so only the service's cut at 16 KiB of bytes drops the mark.
  make(script(QStringLiteral("noisy"), "head -c 40000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
                                       "{ yes '\xe4\xb8\xad' | head -n 8000 | tr -d '\\n'; echo END; } >&2\n"
                                       "echo short >&2\nexit 3"));
  LogCapture logs;
  EXPECT_EQ(Await(service->preload()), "CORE_START_FAILED");
  ASSERT_TRUE(logs.has("short"));
  int longest = 0;
  for (const auto& l : logs.lines) longest = std::max(longest, static_cast<int>(l.size()));
  EXPECT_LE(longest, CommonPrint::kMaxTextLength + 32);
  // The 40,000 x's hold many runs of 1,000, so if the part past the cut were logged as further
  // lines, more than one line would match.
  EXPECT_EQ(logs.count(QString(1000, 'x')), 1);  // one line, the rest dropped
  // U+4E2D is the character the script writes as the bytes e4 b8 ad.
  const QString wide(1000, QChar(0x4e2d));
  ASSERT_EQ(logs.count(wide), 1);
  EXPECT_FALSE(logs.has("END"));
  for (const auto& l : logs.lines) {
    if (l.contains(wide)) {
      // 16,384 / 3 gives at most 5,461 whole characters of the 8,000 sent.
      EXPECT_LE(l.count(QChar(0x4e2d)), CoreService::kMaxStderrLine / 3);
    }
  }
}

}  // namespace
}  // namespace kalvento
