// A profile from nginx added, applied and run by the real KalventoCore, its
// traffic through microsocks or tinyproxy as the select group chooses.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>
#include <sys/stat.h>

#include "actions/actions.h"
#include "actions/connection.h"
#include "state/run_cells.h"
#include "core/bridge_test_util.h"
#include "core/core_events.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/catalogue.h"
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

// Succeeds only when the file opens and every byte is accepted. The file is closed on return, so a
// program started afterwards reads the complete content.
bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
// A missing or unreadable file gives the same empty result as an empty one, so a test that needs
// the difference must check existence separately.
QByteArray Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The socket controller, counting the live updates.
class CountingCore : public SocketActionCore {
 public:
  using SocketActionCore::SocketActionCore;
  // Counts the call before forwarding it, so an update the core refuses is counted too.
  QCoro::Task<QString> updateConfig(UpdateParams p) override {
    ++updates;
    return SocketActionCore::updateConfig(std::move(p));
  }
  int updates = 0;
};

// Lets the container ask the real controller for its providers. It keeps only a reference, so the
// controller has to outlive the container that holds this source.
class ProvidersOf : public CoreProvidersSource {
 public:
  explicit ProvidersOf(SocketCoreController& c) : c_(c) {}
  QCoro::Task<QList<ExternalProvider>> getExternalProviders() override { return c_.getExternalProviders(); }

 private:
  SocketCoreController& c_;
};

// Collects the text of dialogs and notifications and never blocks a test: a dialog is answered at
// once with no choice. The assertions print the collected texts, so a failed action shows the
// message the user would have seen.
class Notices : public DialogHost {
 public:
  QStringList texts;
  bool mounted() const override { return true; }
  QCoro::Task<std::optional<bool>> open(CommonDialog d) override {
    texts.append(d.text);
    co_return std::nullopt;
  }
  void notify(const QString& text) override { texts.append(text); }
};

// The app's DNS settings without a fixed port or anything that needs geodata.
Dns QuietDns() {
  Dns d;
  d.enable = false;
  d.nameserverPolicy = {{"+.corp.example", "10.0.0.1, 10.0.0.2"}};
  d.fallback.clear();
  d.fallbackFilter.geoip = false;
  return d;
}

// SetUp builds from the outside in: first the two proxies, then the profile naming their ports,
// then nginx serving that profile, then the core, and last the container and the actions over it.
// A test therefore begins with a running core, but with no profile and no open listener.
class ApplyWithTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "microsocks", "tinyproxy", "curl");
    // QTemporaryDir gives access to the owner alone. The directory and www are opened to 0755 so
    // that an nginx worker running as another user can reach the served files.
    ASSERT_TRUE(dir.isValid());
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    const QString www = dir.filePath("www");
    ASSERT_TRUE(QDir().mkpath(www));
    ::chmod(www.toLocal8Bit().constData(), 0755);
    // Each peer on a fresh port until it holds one: another test may bind
    // the port first. The document names the proxies' ports, nginx serves it.
    std::string why;
    socks = kt::StartOnFreePort(
        [](std::uint16_t p) { return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)}; },
        kt::Proto::TCP, &socksPort, &why);
    ASSERT_TRUE(socks) << why;
    const QString tinyConf = dir.filePath("tinyproxy.conf");
    // tinyproxy takes its port from its configuration file, so the file is rewritten for each port
    // tried, before the command is returned.
    tiny = kt::StartOnFreePort(
        [&](std::uint16_t p) {
          Write(tinyConf, QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n"
                                         "LogFile \"%2/tinyproxy.log\"\n")
                              .arg(p)
                              .arg(dir.path())
                              .toUtf8());
          return std::vector<std::string>{"tinyproxy", "-d", "-c", tinyConf.toStdString()};
        },
        kt::Proto::TCP, &httpPort, &why);
    ASSERT_TRUE(tiny) << why;
    // S comes first in the select group, so it carries the traffic until a test chooses H. The
    // listeners entry is there to be dropped: a test checks that it does not reach the written
    // configuration. The placeholders are filled in order, %1 with the SOCKS port and %2 with the
    // HTTP port.
    const QByteArray doc = QStringLiteral(
                               "proxies:\n"
                               "  - {name: S, type: socks5, server: 127.0.0.1, port: %1}\n"
                               "  - {name: H, type: http, server: 127.0.0.1, port: %2}\n"
                               "proxy-groups:\n"
                               "  - {name: Sel, type: select, proxies: [S, H]}\n"
                               "listeners:\n"
                               "  - {name: theirs, type: mixed, port: 0, listen: 0.0.0.0}\n"
                               "rules:\n"
                               "  - MATCH,Sel\n")
                               .arg(socksPort)
                               .arg(httpPort)
                               .toUtf8();
    // geoip.dat is 64 filler bytes; the test that asks for it looks only for the request in
    // nginx's access log.
    for (const auto& [name, bytes] : {std::pair<QString, QByteArray>{"sub.yaml", doc}, {"hello.txt", "hello\n"},
                                      {"geoip.dat", QByteArray(64, 'g')}}) {
      ASSERT_TRUE(Write(www + "/" + name, bytes));
      ::chmod((www + "/" + name).toLocal8Bit().constData(), 0644);
    }
    const QString conf = dir.filePath("nginx.conf");
    // The exact-match location adds the subscription header to sub.yaml alone. Its total of 300 is
    // the value the first test expects in the profile's subscription info.
    nginx = kt::StartOnFreePort(
        [&](std::uint16_t p) {
          Write(conf, QStringLiteral("worker_processes 1; daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
                                     "events { worker_connections 64; }\n"
                                     "http { access_log %1/access.log; server { listen 127.0.0.1:%2; root %1/www;\n"
                                     "  location = /sub.yaml { add_header subscription-userinfo "
                                     "\"upload=1; download=2; total=300; expire=1900000000\"; } } }\n")
                          .arg(dir.path())
                          .arg(p)
                          .toUtf8());
          return std::vector<std::string>{"nginx", "-c", conf.toStdString(), "-p", dir.path().toStdString()};
        },
        kt::Proto::TCP, &webPort, &why);
    ASSERT_TRUE(nginx) << why;

    // The control socket's directory is the owner's alone; nginx reads the rest.
    auto real = kt::MakeRealCore(QString::fromStdString(kt::BuildPath(KALVENTO_CORE_EXECUTABLE)), dir.path(), paths,
                                 events);
    ASSERT_TRUE(real.socketDirMade);
    service = std::move(real.service);
    controller = std::move(real.controller);
    // The core process has to be started before init can reach it through the controller.
    Await(service->start());
    ASSERT_TRUE(Await(controller->init(14)));

    // The port is only picked here. Nothing listens on it until a test opens the core's listener,
    // so a curl through it fails before then.
    mixedPort = kt::FreeTcpUdpPort();
    // The container receives its whole starting state as overrides: the app state, the
    // configuration, and then the fixture's own database and provider source. All of it must be in
    // the list before the container is constructed, because the list is moved into it.
    std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
    Config config;
    config.patchVantorConfig.mixedPort = mixedPort;
    config.patchVantorConfig.dns = QuietDns();
    config.patchVantorConfig.logLevel = LogLevel::info;
    for (auto& o : buildConfigOverrides(config)) seeds.push_back(std::move(o));
    seeds.push_back(state::databaseProvider.overrideWithValue(&db));
    seeds.push_back(state::coreProvidersSourceProvider.overrideWithValue(std::make_shared<ProvidersOf>(*controller)));
    global.container = std::make_unique<cells::Container>(std::move(seeds));
    c = global.container.get();
    global.setDialogHost(notices);
    profilesSub = c->listen(state::profilesProvider, [](const auto&, const auto&) {});
    core = std::make_unique<CountingCore>(*controller);
    // Not owned: the controller outlives the actions.
    std::shared_ptr<CoreController> checker(std::shared_ptr<void>(), controller.get());
    // The context carries raw pointers to members of the fixture, which must therefore live as
    // long as the installed actions.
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
  }
  // TearDown also runs after SetUp has stopped early, so service may still be null. The destroy
  // task is spawned and then polled for up to 10 seconds, which bounds the wait if the core does
  // not end.
  void TearDown() override {
    if (service && !service->exiting()) {
      auto done = kt::Spawn(service->destroy());
      Eventually([&] { return done->done; }, 10000);
    }
  }

  QString Web(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(webPort).arg(path); }
  // curl through the core's mixed port.
  kt::RunResult Curl(const char* path) {
    // -sS hides the progress meter but keeps error messages, so the output of a successful run is
    // exactly the body. A refused proxy port gives a nonzero status, which the disconnect test
    // relies on.
    return kt::Run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(mixedPort),
                    Web(path).toStdString()});
  }
  std::string AccessLog() const { return Read(dir.filePath("access.log")).toStdString(); }

  // The order of these members matters. dir comes first because paths and db are initialized from
  // it, and it is removed last. actions comes last, so it is destroyed first, while the container,
  // core, controller and database still exist. global follows the controller and db, so its
  // container also goes before them.
  QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/apply-XXXXXX")};
  AppPath paths{dir.filePath("home"), dir.filePath("home/tmp"), dir.filePath("dl")};
  Database db{dir.filePath("db.sqlite")};
  Debouncer debouncer;
  MemoryCredentialStore secrets;
  std::uint16_t socksPort = 0, httpPort = 0, webPort = 0, mixedPort = 0;
  std::unique_ptr<kt::Peer> nginx, socks, tiny;
  CoreEventManager events;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;
  std::unique_ptr<CountingCore> core;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  GlobalState global;
  cells::Container* c = nullptr;
  cells::Subscription profilesSub;
  InstalledActions actions;
};

// Follows one profile through its life: added from a URL, applied, applied again unchanged,
// updated live, used for traffic through each proxy in turn, and deleted. The steps build on each
// other, so their order cannot be changed freely.
TEST_F(ApplyWithTheCore, AProfileFromAUrlRunsAndItsGroupSteersTheTraffic) {
  Await(actions.profiles->addProfileFormURL(Web("/sub.yaml")));
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1) << notices->texts.join("; ").toStdString();
  const Profile profile = c->read(state::profilesProvider).first();
  // Nothing selects the profile explicitly; adding the first one must make it current.
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(profile.id));
  ASSERT_TRUE(profile.subscriptionInfo);
  EXPECT_EQ(profile.subscriptionInfo->total, 300);

  // The capture begins after the profile was added, so the counts below cover only what the
  // applies log.
  kt::LogCapture logs;
  ASSERT_TRUE(Await(actions.setup->applyProfileChecked(false, true))) << notices->texts.join("; ").toStdString();
  const QByteArray written = Read(paths.configFilePath());
  ASSERT_FALSE(written.isEmpty());
  const YAML::Node doc = YAML::Load(written.toStdString());
  EXPECT_FALSE(doc["listeners"]) << written.toStdString();  // the subscription's own server is not opened
  // The served document has no mixed-port, so this value can only come from the app's settings.
  EXPECT_EQ(doc["mixed-port"].as<int>(), mixedPort);
  // The group list must have been refreshed from the applied profile by now, since Sel exists only
  // in the served document.
  const auto groups = c->read(state::groupsProvider);
  ASSERT_TRUE(std::any_of(groups->begin(), groups->end(), [](const Group& g) { return g.name == "Sel"; }));
  EXPECT_EQ(logs.count("updateGroups"), 1);

  // Unchanged: nothing written, nothing refreshed.
  QFile::remove(paths.configFilePath());
  // With the written file deleted just before, a second write would show as the file reappearing.
  // The updateGroups count must likewise stay at 1.
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_FALSE(QFileInfo::exists(paths.configFilePath())) << Read(paths.configFilePath()).toStdString();
  EXPECT_EQ(logs.count("updateGroups"), 1);

  // A setting change: one live update, 600 ms later.
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith([](PatchVantorConfig& n) { n.logLevel = LogLevel::warning; });
  });
  // Stamped before the first call, so the measured time covers the whole delay. 600 ms less 5 % is
  // 570 ms, and the bound of 560 ms leaves another 10 ms.
  const auto asked = std::chrono::steady_clock::now();
  // The second call falls within the delay of the first, so the two must merge into one update.
  actions.setup->updateConfigDebounce();
  actions.setup->updateConfigDebounce();
  ASSERT_TRUE(Eventually([&] { return core->updates == 1; }, 10000));
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(560));
  // The result is ignored on purpose: this only gives a wrong second update time to arrive. 700 ms
  // is longer than the 600 ms delay, so an unmerged call would have fired before the count is
  // checked.
  Eventually([&] { return core->updates > 1; }, 700);
  EXPECT_EQ(core->updates, 1);

  // Traffic: the listener opened, through the first member, then the other.
  ASSERT_TRUE(Await(controller->startListener()));
  // Waits until the core's own process holds the port, so curl does not run before the listener is
  // ready.
  ASSERT_TRUE(kt::WaitPort(service->pid(), kt::Proto::TCP, mixedPort));
  kt::RunResult first = Curl("/hello.txt");
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output, "hello\n");
  // microsocks reports the destinations it connects to, so nginx's port in its output shows that
  // the request went through S.
  EXPECT_NE(socks->Output().find(std::to_string(webPort)), std::string::npos) << socks->Output();
  EXPECT_EQ(Read(dir.filePath("tinyproxy.log")).count("hello.txt"), 0);

  // Switches the running group from S to H without applying the profile again, so the second curl
  // tests the live choice.
  Await(actions.proxies->changeProxy("Sel", "H"));
  kt::RunResult second = Curl("/hello.txt");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, "hello\n");
  // The log is polled because tinyproxy may write its line after curl has already finished.
  EXPECT_TRUE(Eventually([&] { return Read(dir.filePath("tinyproxy.log")).contains(std::to_string(webPort).c_str()); }))
      << Read(dir.filePath("tinyproxy.log")).toStdString();

  // Its file already gone, the profile still has its providers removed by the core.
  const QString providers = paths.getProvidersDirPath(profile.id);
  // A provider file is planted so that there is something to remove. The directory's disappearance
  // then shows that the cleanup ran.
  ASSERT_TRUE(QDir().mkpath(providers + "/proxies"));
  ASSERT_TRUE(Write(providers + "/proxies/x.yaml", "proxies: []\n"));
  QFile::remove(paths.getProfilePath(profile.id));
  // The deletion is not awaited. The current profile must be cleared by the time the call returns,
  // while the removal of the directory may follow later and is polled.
  actions.profiles->deleteProfile(profile.id);
  EXPECT_FALSE(c->read(state::currentProfileIdProvider).has_value());
  EXPECT_TRUE(Eventually([&] { return !QFileInfo::exists(providers); }, 10000));
}

// Applies once without a profile, then once with a profile and TUN switched on. The second half
// has two valid outcomes, depending on whether the core under test runs privileged.
TEST_F(ApplyWithTheCore, AnEmptyFileIsAppliedAndTunWaitsForAPrivilegedCore) {
  // No profile: an empty file, which the core calls empty; that is success.
  ASSERT_TRUE(Await(actions.setup->applyProfileChecked(false, true))) << notices->texts.join("; ").toStdString();
  // Existence is checked first because Read also returns nothing for a missing file.
  ASSERT_TRUE(QFileInfo::exists(paths.configFilePath()));
  EXPECT_EQ(Read(paths.configFilePath()), "");

  Await(actions.profiles->addProfileFormURL(Web("/sub.yaml")));
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1) << notices->texts.join("; ").toStdString();
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = true; });
  });
  ASSERT_TRUE(Await(actions.setup->applyProfileChecked(false, true))) << notices->texts.join("; ").toStdString();
  // The written file and the setting must both agree with the core's privilege. Without it, TUN is
  // requested as true but ends as false in both places, and the user is told that authorization is
  // required.
  const bool privileged = controller->usesPrivilegedCore();
  EXPECT_EQ(YAML::Load(Read(paths.configFilePath()).toStdString())["tun"]["enable"].as<bool>(), privileged);
  EXPECT_EQ(c->read(state::patchVantorConfigProvider).tun.enable, privileged);
  if (!privileged) {
    EXPECT_TRUE(notices->texts.contains(currentAppLocalizations().macosTunAuthorizationRequired()));
  }
}

TEST_F(ApplyWithTheCore, GeoDataComesFromTheUrlOfTheSettings) {
  Await(actions.profiles->addProfileFormURL(Web("/sub.yaml")));
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1) << notices->texts.join("; ").toStdString();
  // The address is changed before the update is requested, so a hit on geoip.dat in nginx's log
  // proves that the setting was used and not a default address.
  actions.geo->updateGeoResourceUrl(GeoResource::GEOIP, Web("/geoip.dat"));
  ASSERT_TRUE(Await(actions.setup->applyProfileChecked(true, true))) << notices->texts.join("; ").toStdString();
  Await(actions.geo->updateGeoResource(GeoResource::GEOIP));
  EXPECT_TRUE(Eventually([&] { return AccessLog().find("/geoip.dat") != std::string::npos; }, 15000)) << AccessLog();
}

// Builds a configuration for each variant and has the real core validate it, which catches output
// that looks right to the builder but that the core refuses.
TEST_F(ApplyWithTheCore, TheCoreAcceptsWhatTheBuilderWrites) {
  struct Case {
    const char* name;
    std::function<void(MakeRealProfileState&, ProfileBuildOptions&)> change;
  };
  // The raw profile mixes the shapes the builder has to carry through: ports as numbers and as a
  // range string, an HTTP provider, DNS and a sniffer. The provider and the name server point at
  // local port 1, so no outside service is named.
  const Json raw = Json::parse(QStringLiteral(R"({"proxies":[{"name":"S","type":"socks5","server":"127.0.0.1","port":%1}],
    "proxy-groups":[{"name":"Sel","type":"select","proxies":["S","DIRECT"]}],
    "proxy-providers":{"p":{"type":"http","url":"http://127.0.0.1:1/p.yaml","interval":3600}},
    "sniffer":{"enable":true,"sniff":{"HTTP":{"ports":[80,"8080-8880"]},"TLS":{"ports":[443]}}},
    "dns":{"enable":true,"nameserver":["127.0.0.1:1"]},
    "rules":["DOMAIN,a.example,DIRECT","MATCH,Sel"]})")
                                  .arg(socksPort)
                                  .toStdString());
  // Each entry changes a fresh copy of the same base state, so a case cannot affect the next one.
  const Case cases[] = {
      {"as it is", [](MakeRealProfileState&, ProfileBuildOptions&) {}},
      {"hosts and DNS override with the system resolver",
       [](MakeRealProfileState& s, ProfileBuildOptions&) {
         s.realPatchConfig.hosts = {{"x.lan", "10.0.0.1, 10.0.0.2"}, {"y.lan", "10.0.0.3"}};
         s.overrideDns = true;
         s.appendSystemDns = true;
         // The base state takes its DNS settings from QuietDns, which disables DNS, so this case
         // has to enable it again.
         s.realPatchConfig.dns.enable = true;
       }},
      {"added rules to the final target",
       [](MakeRealProfileState& s, ProfileBuildOptions&) {
         s.addedRules = {Rule::parse("DOMAIN-SUFFIX,b.example,MATCH", 1)};
       }},
      {"custom rules and groups",
       [](MakeRealProfileState& s, ProfileBuildOptions&) {
         ProxyGroup g;
         g.name = "Mine";
         g.type = GroupType::Selector;
         g.proxies = QStringList{"S", "DIRECT"};
         s.proxyGroups = {g};
         // The rule targets the group defined just above, so group and rule must both reach the
         // built file.
         s.rules = {Rule::parse("MATCH,Mine", 2)};
       }},
      {"open controller with its secret",
       [](MakeRealProfileState& s, ProfileBuildOptions& o) {
         s.realPatchConfig.externalController = ExternalControllerStatus::open;
         o.controllerSecret = "0123456789abcdef";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MakeRealProfileState s;
    s.profilesPath = paths.profilesPath();
    s.profileId = 9;
    s.rawConfig = raw;
    s.defaultUA = "Tellurio/test";
    s.realPatchConfig.mixedPort = 0;
    s.realPatchConfig.dns = QuietDns();
    ProfileBuildOptions o;
    // The change runs after the defaults are set and before the build, so a case can override any
    // of them, such as the DNS settings or the closed controller.
    k.change(s, o);
    const RealProfile built = buildRealProfile(s, o);
    const QString file = paths.homeDirPath() + "/built.yaml";
    ASSERT_TRUE(Write(file, built.text.toUtf8()));
    // An empty answer means the core accepted the file; otherwise the answer is its error text.
    // The same file is overwritten for every case, so the built text is printed on failure.
    EXPECT_EQ(Await(controller->validateConfig(file)), "") << built.text.toStdString();
  }
}

// The host's proxy channel, recording what it is asked; TUN support installed.
struct RecordingHost {
  QStringList calls;
  // The proxy handler captures this, so the host must stay alive for as long as calls can arrive
  // through the registry.
  void install(ChannelRegistry& r) {
    // Every method on the TUN channel gets the same answer: authorized, with the launcher at the
    // expected path.
    r.setHandler(QString::fromLatin1(kTunChannel), [](QString, Json) -> QCoro::Task<Json> {
      co_return Json{{"authorized", true}, {"launcher", kTunLauncherPath}};
    });
    r.setHandler(QString::fromLatin1(kProxyChannel), [this](QString m, Json a) -> QCoro::Task<Json> {
      // A start is recorded with its port, so a start on 7001 becomes "start 7001". Other methods
      // are recorded by name alone, such as "restore". Each call is answered with true, that is,
      // as a success.
      calls << (m == QStringLiteral("start") ? QStringLiteral("start %1").arg(a["port"].get<int>()) : m);
      co_return Json(true);
    });
  }
};

// Runs a whole connection against the real core with only the host's channels replaced, so the
// machine's own proxy settings are not touched. It checks the state after the start, during
// traffic and after the stop.
TEST_F(ApplyWithTheCore, AConnectionCarriesCurlThroughTheSystemProxyAndDisconnectGivesItBack) {
  Await(actions.profiles->addProfileFormURL(Web("/sub.yaml")));
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1) << notices->texts.join("; ").toStdString();
  c->notifier(state::networkSettingProvider)->update([](const NetworkProps& p) {
    NetworkProps n = p;
    n.systemProxy = true;
    return n;
  });
  // The core status and the init flag are set by hand, because the test drives the connection
  // without the app's own startup.
  c->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  c->notifier(state::initProvider)->setState(true);
  ChannelRegistry channels;
  RecordingHost host;
  host.install(channels);
  bool mark = false;
  MacosTunAuthorization tun(channels);
  MacosSystemProxy proxy(channels, tun);
  // The recovery mark lives in a local variable instead of the preferences. The layer and the
  // context's setRecoveryPending write the same one, as they do in the app. It is declared before
  // both and so outlives them.
  SystemProxyLayer layer(proxy, RecoveryMark{[&] { return mark; }, [&](bool v) { mark = v; }});
  SocketConnectionCore connectionCore(*controller);
  ConnectionContext ctx;
  ctx.container = c;
  ctx.global = &global;
  ctx.core = &connectionCore;
  ctx.proxy = &layer;
  ctx.tun = &tun;
  ctx.setup = actions.setup.get();
  ctx.setRecoveryPending = [&](bool v) { mark = v; };
  ConnectionAction connection(ctx);
  cells::Subscription traffic = c->listen(state::trafficsProvider, [](const auto&, const auto&) {});

  ASSERT_TRUE(Await(actions.setup->applyProfileChecked(true, true))) << notices->texts.join("; ").toStdString();
  // Taken before the start, so the time measured from here is an upper bound for the connection's
  // run time.
  const auto started = std::chrono::steady_clock::now();
  Await(connection._handleStart());
  ASSERT_TRUE(connection.connectedAt.has_value()) << notices->texts.join("; ").toStdString();
  // The whole list is compared, so the start must make exactly one proxy call, carrying the core's
  // mixed port.
  EXPECT_EQ(host.calls, QStringList{QStringLiteral("start %1").arg(mixedPort)});
  // The mark stays set while the system proxy is changed, so that an interrupted run can be
  // recognized as needing a restore.
  EXPECT_TRUE(mark);
  EXPECT_TRUE(c->read(state::isStartProvider));
  ASSERT_TRUE(kt::WaitPort(service->pid(), kt::Proto::TCP, mixedPort));
  kt::RunResult through = Curl("/hello.txt");
  ASSERT_EQ(through.status, 0) << through.output;
  EXPECT_EQ(through.output, "hello\n");

  // The run time counts from the commit; a traffic sample comes each second.
  ASSERT_TRUE(Eventually([&] { return c->read(state::trafficsProvider).size() >= 2; }, 10000));
  // Two samples a second apart have arrived, so at least 1000 ms must have passed. A missing run
  // time becomes -1 and fails that lower bound.
  const qint64 ran = c->read(state::runTimeProvider).value_or(-1);
  EXPECT_GE(ran, 1000);
  // The run time is the difference of two stamps in whole milliseconds, so
  // it may exceed the true time by one.
  EXPECT_LE(ran,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() + 1);
  // The file fetched by curl is what makes the download total positive.
  EXPECT_GT(c->read(state::totalTrafficProvider).down, 0);

  // Stopping must undo each effect of the start: the proxy restored as the last host call, the
  // mark cleared, and the run time and traffic samples emptied.
  Await(connection.updateStatus(false));
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_FALSE(mark);
  EXPECT_FALSE(c->read(state::runTimeProvider).has_value());
  EXPECT_EQ(c->read(state::trafficsProvider).size(), 0);
  EXPECT_NE(Curl("/hello.txt").status, 0);  // the listener is closed
}

}  // namespace
}  // namespace kalvento
