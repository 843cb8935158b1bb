// The account's line end to end: the stand-in service serves it, the real
// KalventoCore validates and runs it as the official profile, and curl
// through the core's mixed port reaches nginx over Debian's ss-server.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <sys/stat.h>

#include "actions/actions.h"
#include "actions/kalvento_line.h"
#include "common/credential_store.h"
#include "core/bridge_test_util.h"
#include "core/core_events.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "service/deployment.h"
#include "service/remote_config.h"
#include "service/session.h"
#include "service/standin_fixture.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using kt::Await;
using kt::Eventually;
using L = KalventoLineStatus;

// True only when the file opened and the whole of bytes was accepted, so a short write fails the
// caller's assertion. Existing content is truncated first.
bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
// A file that cannot be opened reads as empty, just like an empty one, so a comparison with
// expected text fails instead of stopping the test.
QByteArray Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reports itself as mounted but answers a dialog with no choice at once, so an action that asks
// something cannot hang a test that has nobody to click.
class Notices : public DialogHost {
 public:
  bool mounted() const override { return true; }
  QCoro::Task<std::optional<bool>> open(CommonDialog) override { co_return std::nullopt; }
  void notify(const QString&) override {}
};

// Switches DNS off and drops the fallback servers and the geoip filter. The listen address keeps
// its default, and the first test compares the core's configuration with it to see that the
// service's own address was not taken over.
Dns QuietDns() {
  Dns d;
  d.enable = false;
  d.nameserverPolicy = {{"+.corp.example", "10.0.0.1"}};
  d.fallback.clear();
  d.fallbackFilter.geoip = false;
  return d;
}

// Each test gets its own web server, proxy server, core process, app container and signed-in
// session. SetUp builds them in that order because each layer needs ports or objects of the one
// before, and the tests then drive the line controller and look at its state, the files on disk
// and the running core.
class KalventoLineWithTheCore : public kt::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // checked here before the service is used.
    if (HasFatalFailure() || IsSkipped()) return;
    REQUIRE_PROGRAMS("nginx", "ss-server", "curl");
    // QTemporaryDir creates its directory for the owner alone. The modes set on it, on www and on
    // the page let nginx workers read them when nginx is started as root and runs its workers
    // under another user.
    ASSERT_TRUE(dir.isValid());
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    const QString www = dir.filePath("www");
    ASSERT_TRUE(QDir().mkpath(www));
    ::chmod(www.toLocal8Bit().constData(), 0755);
    ASSERT_TRUE(Write(www + "/hello.txt", "hello from nginx\n"));
    ::chmod((www + "/hello.txt").toLocal8Bit().constData(), 0644);
    // Both ports are picked before anything starts, because the nginx configuration and the line's
    // YAML have to name them.
    webPort = kt::FreeTcpUdpPort();
    ssPort = kt::FreeTcpUdpPort();
    const QString conf = dir.filePath("nginx.conf");
    // With the daemon off, nginx stays the process that was started, so its pid is the right one
    // for the port check below. The first arg() fills all four %1 with the directory, the second
    // fills %2 with the port.
    ASSERT_TRUE(Write(conf, QStringLiteral("worker_processes 1; daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
                                           "events { worker_connections 64; }\n"
                                           "http { access_log %1/access.log; server { listen 127.0.0.1:%2; root %1/www; } }\n")
                                .arg(dir.path())
                                .arg(webPort)
                                .toUtf8()));
    std::string why;
    nginx = kt::Peer::Start({"nginx", "-c", conf.toStdString(), "-p", dir.path().toStdString()}, &why);
    ASSERT_TRUE(nginx) << why;
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, webPort)) << nginx->Output();
    // Password and cipher have to match the node in lineYaml(), or the core connects and no page
    // comes back.
    ss = kt::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "line-secret", "-m",
                          "aes-128-gcm"},
                         &why);
    ASSERT_TRUE(ss) << why;
    ASSERT_TRUE(kt::WaitPort(ss->pid(), kt::Proto::TCP, ssPort)) << ss->Output();

    // The core.
    auto real = kt::MakeRealCore(QString::fromStdString(kt::BuildPath(KALVENTO_CORE_EXECUTABLE)), dir.path(), paths,
                                 events);
    ASSERT_TRUE(real.socketDirMade);
    service = std::move(real.service);
    controller = std::move(real.controller);
    Await(service->start());
    ASSERT_TRUE(Await(controller->init(14)));

    // The app's state and actions over it.
    mixedPort = kt::FreeTcpUdpPort();
    // The container is built once from these seeds, so the port, the DNS settings and the database
    // must all be in place before it is made.
    std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
    Config config;
    config.patchVantorConfig.mixedPort = mixedPort;
    config.patchVantorConfig.dns = QuietDns();
    for (auto& o : buildConfigOverrides(config)) seeds.push_back(std::move(o));
    seeds.push_back(state::databaseProvider.overrideWithValue(&db));
    global.container = std::make_unique<cells::Container>(std::move(seeds));
    c = global.container.get();
    global.setDialogHost(notices);
    // The listener does nothing. Its subscription is held by the fixture so that the profile list
    // stays listened to for the whole test.
    profilesSub = c->listen(state::profilesProvider, [](const auto&, const auto&) {});
    core = std::make_unique<SocketActionCore>(*controller);
    // Aliasing an empty shared_ptr gives a pointer that owns nothing: the controller still belongs
    // to the fixture's unique_ptr and is not deleted twice. The fixture declares controller before
    // actions, so it outlives the files object that uses this pointer.
    std::shared_ptr<CoreController> checker(std::shared_ptr<void>(), controller.get());
    ActionContext ctx;
    ctx.container = c;
    ctx.global = &global;
    ctx.core = core.get();
    ctx.files = std::make_shared<ProfileFiles>(checker, request(), paths);
    ctx.debouncer = &debouncer;
    ctx.credentials = &secrets;
    ctx.paths = paths;
    ctx.defaultUA = QStringLiteral("Tellurio/test");
    actions = installActions(ctx);

    // The service: signed in against the stand-in.
    standin_->control("POST", "/__ctl/accounts", {{"email", "line@example.test"}, {"password", "pass-word-1"}});
    const std::optional<KalventoDeployment> d = readStandinDeployment(standin_->infoPath());
    ASSERT_TRUE(d);
    KalventoRemoteConfigService::Options rc;
    rc.settings = remoteConfigSettings(*d);
    // One remote configuration serves both the API client and the line. The line gets it as a
    // plain pointer, so the fixture keeps its own share.
    remoteConfig = std::make_shared<KalventoRemoteConfigService>(std::move(rc));
    api = std::make_unique<KalventoApiClient>(deploymentClientOptions(*d, remoteConfig));
    store = std::make_unique<KalventoSessionStore>(keychain);
    session = std::make_unique<KalventoSession>(*api, *store);
    account = Await(session->login("line@example.test", "", "pass-word-1", false));
    // The line is mounted before the auth state turns active, so the environment is already there
    // when the account appears. The restart in the last test keeps the same order.
    mountLine();
    KalventoAuthState auth;
    auth.status = KalventoAuthStatus::active;
    auth.account = account;
    c->notifier(state::kalventoAuthControllerProvider)->setState(auth);
  }
  void TearDown() override {
    // The line goes first, while the container its destructor reads is still alive.
    line.reset();
    // The service is null when SetUp stopped early. Destroying it is spawned and polled with a
    // limit, so a core that does not exit cannot block the run for good.
    if (service && !service->exiting()) {
      auto done = kt::Spawn(service->destroy());
      Eventually([&] { return done->done; }, 10000);
    }
  }
  void mountLine() {
    // Assigning alone would build the new line while the old one was still alive. Resetting first
    // empties the environment before it is filled again, as in a restart, and the unchanged paths
    // let the new line find the old cache files.
    line.reset();
    KalventoAppLine::Options o;
    o.container = c;
    o.session = session.get();
    o.remoteConfig = remoteConfig.get();
    o.setup = actions.setup.get();
    o.paths = paths;
    SocketCoreController* core = controller.get();
    o.validateFile = [core](QString path) { return core->validateConfig(std::move(path)); };
    o.deleteFile = [core](QString path) { return core->deleteFile(std::move(path)); };
    // Only counts the request; the core's listener is not touched. connectionUp stays empty, so
    // the line sees no connection as up.
    o.stopConnection = [this]() -> QCoro::Task<void> {
      ++stops;
      co_return;
    };
    line = std::make_unique<KalventoAppLine>(std::move(o));
    controllerCell = c->notifier(state::kalventoLineControllerProvider);
  }
  // With ssPort 40001 the node reads port: 40001. The extra text is appended after the
  // substitution, so a percent sign in it stays as written, and it must start with a top-level key
  // or a comment because it follows the rules list.
  QString lineYaml(const QString& extra = {}) const {
    return QStringLiteral(
               "proxies:\n"
               "  - {name: node-1, type: ss, server: 127.0.0.1, port: %1, cipher: aes-128-gcm, password: line-secret}\n"
               "proxy-groups:\n"
               "  - {name: Line, type: select, proxies: [node-1]}\n"
               "rules:\n"
               "  - MATCH,Line\n")
               .arg(ssPort) +
           extra;
  }
  // Sets the document the service hands to this account and returns the revision it reports, which
  // a test can compare with the controller's. The node count of 1 matches the single proxy in
  // lineYaml().
  QString serve(const QString& yaml, const char* mode = "") {
    return standin_
        ->control("POST", "/__ctl/line",
                  {{"email", "line@example.test"}, {"yaml", yaml}, {"node_count", 1}, {"mode", mode}})
        .value("revision")
        .toString();
  }
  KalventoLineState lineState() const { return c->read(state::kalventoLineControllerProvider); }
  qint64 accountId() const { return account.value("id").toInteger(); }
  // An account with id 7 has its files in account-7 under the cache base, so accounts do not share
  // a cache.
  QString accountDir() const {
    return KalventoAppLine::cacheBase(paths) + "/account-" + QString::number(accountId());
  }
  // The web address is a loopback one, but the request goes to the mixed port as an HTTP proxy,
  // and from there the MATCH rule sends it through the Line group to ss-server. The -sS flags hide
  // the progress meter and keep error text in the output.
  kt::RunResult Curl() {
    return kt::Run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(mixedPort),
                    QStringLiteral("http://127.0.0.1:%1/hello.txt").arg(webPort).toStdString()});
  }

  // Declared first because paths and db are initialised from it, and so destroyed last, after the
  // members that still have files open below it.
  QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/line-XXXXXX")};
  AppPath paths{dir.filePath("home"), dir.filePath("home/tmp"), dir.filePath("dl")};
  Database db{dir.filePath("db.sqlite")};
  Debouncer debouncer;
  MemoryCredentialStore secrets, keychain;
  std::uint16_t webPort = 0, ssPort = 0, mixedPort = 0;
  std::unique_ptr<kt::Peer> nginx, ss;
  CoreEventManager events;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;
  std::unique_ptr<SocketActionCore> core;
  std::shared_ptr<DialogHost> notices = std::make_shared<Notices>();
  GlobalState global;
  cells::Container* c = nullptr;
  cells::Subscription profilesSub;
  InstalledActions actions;
  std::shared_ptr<KalventoRemoteConfigService> remoteConfig;
  std::unique_ptr<KalventoApiClient> api;
  std::unique_ptr<KalventoSessionStore> store;
  std::unique_ptr<KalventoSession> session;
  QJsonObject account;
  // Declared after the session, the remote configuration and the container's owner, so it is
  // destroyed before them even when TearDown has not reset it.
  std::unique_ptr<KalventoAppLine> line;
  std::shared_ptr<KalventoLineController> controllerCell;
  int stops = 0;
};

TEST_F(KalventoLineWithTheCore, TheLineRunsAsTheOfficialProfileAndOpensNothingItAsksFor) {
  // The service's document asks for a controller on every address, the LAN,
  // a server of its own, a DNS listener and a provider outside its place.
  const QString asks = QStringLiteral(
      "external-controller: 0.0.0.0:9090\n"
      "allow-lan: true\n"
      "listeners:\n"
      "  - {name: theirs, type: mixed, port: 0, listen: 0.0.0.0}\n"
      "dns: {enable: true, listen: 0.0.0.0:0, nameserver: [127.0.0.1]}\n");
  const QString revision = serve(lineYaml(asks));
  ASSERT_TRUE(Await(controllerCell->startSync(), 60000)) << lineState().message.value_or("").toStdString();
  const KalventoLineState s = lineState();
  EXPECT_EQ(s.status, L::ready);
  EXPECT_EQ(s.revision, revision);
  EXPECT_TRUE(s.canConnect());
  // The official profile is the app's current one, its file the line.
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(kOfficialProfileId));
  const std::optional<Profile> official = getProfile(c->read(state::profilesProvider), kOfficialProfileId);
  ASSERT_TRUE(official);
  EXPECT_EQ(official->label, QString::fromUtf8("Tellurio线路"));
  // The profile file keeps the service's text byte for byte, refused keys included. They are
  // dropped later, when the core's configuration is made from it.
  EXPECT_EQ(Read(paths.getProfilePath(kOfficialProfileId)), lineYaml(asks).toUtf8());
  EXPECT_TRUE(QFileInfo::exists(accountDir() + "/official-line-cache.json"));
  // Both hold the nodes' passwords.
  for (const QString& file : {paths.getProfilePath(kOfficialProfileId), accountDir() + "/official-line-cache.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &st), 0) << file.toStdString();
    // The mask removes the file type bits: a regular file's 0100600 becomes 0600. A directory's
    // 040700 becomes 0700 in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file.toStdString();
  }
  struct stat dirStat {};
  ASSERT_EQ(::stat(accountDir().toLocal8Bit().constData(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 0777, 0700u);

  // What the core runs is built from the local settings.
  const YAML::Node doc = YAML::Load(Read(paths.configFilePath()).toStdString());
  // as() throws on a missing key, so this also requires the key to be present.
  EXPECT_NE(doc["external-controller"].as<std::string>(), "0.0.0.0:9090");
  EXPECT_FALSE(doc["allow-lan"].as<bool>());
  // A missing key gives a node that tests as false, so this passes only if the whole section is
  // gone.
  EXPECT_FALSE(doc["listeners"]);
  EXPECT_EQ(doc["dns"]["listen"].as<std::string>(), QuietDns().listen.toStdString());

  ASSERT_TRUE(Await(controller->startListener()));
  // The listener is asked to open first, then the port is awaited on the core's own process, so
  // curl cannot run ahead of it.
  ASSERT_TRUE(kt::WaitPort(service->pid(), kt::Proto::TCP, mixedPort));
  const kt::RunResult got = Curl();
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_EQ(got.output, "hello from nginx\n");
}

// A line the core validates but refuses once the app's settings are in:
// the provider it reads from outside its directory is left out, so its rule
// names nothing.
QString refusedBy(QString yaml) {
  // The search text has to equal the rules block of lineYaml() exactly. If it differs, replace()
  // changes nothing and a good line is served, so change both together.
  return yaml.replace("rules:\n  - MATCH,Line\n",
                      "rule-providers:\n  outside: {type: file, behavior: domain, path: ./outside.txt}\n"
                      "rules:\n  - RULE-SET,outside,DIRECT\n  - MATCH,Line\n");
}

TEST_F(KalventoLineWithTheCore, FailuresKeepTheLastGoodLineAndARefusalRollsBack) {
  // The file really exists, so a refusal comes from the provider being left out and not from a
  // missing file.
  ASSERT_TRUE(Write(paths.homeDirPath() + "/outside.txt", "example.com\n"));
  // The first line ever refused: nothing of it stays, no line in force.
  serve(refusedBy(lineYaml()));
  EXPECT_FALSE(Await(controllerCell->startSync(), 60000));
  EXPECT_EQ(lineState().status, L::loadFailed);
  EXPECT_EQ(lineState().code, "PROFILE_APPLY_FAILED");
  EXPECT_FALSE(getProfile(c->read(state::profilesProvider), kOfficialProfileId));
  EXPECT_FALSE(QFileInfo::exists(paths.getProfilePath(kOfficialProfileId)));
  EXPECT_FALSE(c->read(state::currentProfileIdProvider));
  EXPECT_FALSE(QFileInfo::exists(accountDir() + "/official-line-cache.json"));

  serve(lineYaml());
  ASSERT_TRUE(Await(controllerCell->startSync(), 60000));
  const QString good = *lineState().revision;

  // A revision that does not match fails over through every base, then the cache serves.
  serve(lineYaml("# newer\n"), "revision_mismatch");
  // The sync counts as a success although the download failed, because the cached line is usable.
  // Only the status and the warning code tell that it is old.
  EXPECT_TRUE(Await(controllerCell->startSync(), 60000));
  EXPECT_EQ(lineState().status, L::staleCache);
  EXPECT_EQ(lineState().warningCode, "CONFIG_REVISION_MISMATCH");
  EXPECT_EQ(lineState().revision, good);

  // Refused over a working line: the old official line comes back.
  serve(refusedBy(lineYaml()));
  // The status is the same as after the mismatch above, but here the sync answers false: the new
  // line did arrive and could not be applied.
  EXPECT_FALSE(Await(controllerCell->startSync(), 60000));
  EXPECT_EQ(lineState().status, L::staleCache) << lineState().code.value_or("").toStdString();
  EXPECT_EQ(lineState().warningCode, "PROFILE_APPLY_FAILED");
  EXPECT_EQ(Read(paths.getProfilePath(kOfficialProfileId)), lineYaml().toUtf8());
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(kOfficialProfileId));

  // A hand-edited cache loses to the previous file an interrupted write left.
  const QString current = accountDir() + "/official-line-cache.json";
  // copy() does not overwrite, so this also fails if an earlier write left a previous file behind.
  ASSERT_TRUE(QFile::copy(current, accountDir() + "/official-line-cache.previous.json"));
  QByteArray edited = Read(current);
  // The edit leaves valid JSON with its other fields as they were, so the file still parses and
  // has to be turned down for its changed content.
  edited.replace("MATCH,Line", "MATCH,DIRECT");
  ASSERT_TRUE(Write(current, edited));
  const std::optional<KalventoCachedConfig> read = line->cache().read(accountId());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->yaml, lineYaml());
}

TEST_F(KalventoLineWithTheCore, ADenialSurvivesARestart) {
  serve(lineYaml());
  ASSERT_TRUE(Await(controllerCell->startSync(), 60000));
  standin_->control("POST", "/__ctl/line", {{"email", "line@example.test"}, {"plan_error", "NO_ACTIVE_PLAN"}});
  EXPECT_FALSE(Await(controllerCell->startSync(), 60000));
  EXPECT_EQ(lineState().code, "NO_ACTIVE_PLAN");

  // The app starts again; the service is out of reach for the download.
  standin_->control("POST", "/__ctl/line", {{"email", "line@example.test"}, {"plan_error", ""}});
  // Only the download of the configuration fails, on each root and on the subscription host; other
  // requests are still answered.
  for (const QString& root : standin_->roots()) standin_->fault(QUrl(root).host(), "GET /subscription/config", "status:503");
  standin_->fault(QUrl(standin_->subscriptionRoot()).host(), "GET /subscription/config", "status:503");
  c->notifier(state::kalventoAuthControllerProvider)->setState(KalventoAuthState{});
  mountLine();
  KalventoAuthState auth;
  auth.status = KalventoAuthStatus::active;
  auth.account = account;
  c->notifier(state::kalventoAuthControllerProvider)->setState(auth);
  EXPECT_FALSE(Await(controllerCell->startSync(), 60000));
  // The denial from before the restart is still the answer, not a download error, and the line
  // that synced well at first does not make a connection possible.
  EXPECT_EQ(lineState().code, "NO_ACTIVE_PLAN");
  EXPECT_FALSE(lineState().canConnect());
}

}  // namespace
}  // namespace kalvento
