/*
 * Exercises the proxy switch over two stores: a JSON file that plays the machine, and GNOME's
 * settings in a private session. The first fixture edits the JSON directly between calls, as a
 * user or another program would; the second does so through gsettings. Results are judged by
 * failure codes, by the settings themselves, by the store's commit count and by whether the
 * ownership file exists. The ownership rule also has a test of its own without a store, and the
 * last test sends a request through a running core.
 */
#include "system_proxy.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <QDir>
#include <QProcess>
#include <csignal>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

using namespace kalvento::testing;

namespace fs = std::filesystem;
using macos::FileProxyStore;

nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// A machine with a configured Ethernet service, an empty Wi-Fi service, a
// disabled Wi-Fi service and a Bluetooth one.
const char* kMachine = R"({"services": [
  {"id": "eth", "enabled": true, "type": "Ethernet",
   "proxies": {"HTTPEnable": 1, "HTTPProxy": "corp", "HTTPPort": 3128, "FTPPassive": 1}},
  {"id": "wifi", "enabled": true, "type": "IEEE80211"},
  {"id": "off", "enabled": false, "type": "IEEE80211", "proxies": {"HTTPPort": 1}},
  {"id": "bt", "enabled": true, "type": "Bluetooth"}]})";

// Each test gets its own folder, machine file and store. Objects from make() share the store and
// the snapshot path, so a second one stands for the host after a restart.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
    machine = root / "machine.json";
    // The support folder is not created here, so a successful start also shows that save creates
    // it.
    snapshot = root / "support" / "system-proxy-ownership.json";
    WriteText(machine, kMachine);
    store = std::make_shared<FileProxyStore>(machine);
  }

  std::unique_ptr<KalventoSystemProxy> make() {
    return std::make_unique<KalventoSystemProxy>(KalventoSystemProxy::Options{
        store, snapshot, [] { return QString::fromLatin1(kAppIdentity); }, nullptr});
  }

  // The call's failure code, or "" on success.
  std::string code(KalventoSystemProxy& p, const std::string& method, const Json& args = Json::object()) {
    // Maps exceptions to codes as perform does, but on the test's own thread and without the
    // channel. The reply itself is dropped, so tests of recoveryRequired's answer go through
    // perform.
    try {
      p.call(kAppIdentity, method, args);
      return "";
    } catch (const KalventoProxyFailure& f) {
      return f.code;
    } catch (const std::exception&) {
      return "PROXY_STORAGE";
    }
  }

  nlohmann::json proxies(const std::string& id) {
    const nlohmann::json doc = ReadJson(machine);
    // A service without a proxies entry reads as an empty object, while an unknown id gives null,
    // so the two can be told apart.
    for (const auto& s : doc["services"])
      if (s["id"] == id) return s.value("proxies", nlohmann::json::object());
    return nullptr;
  }
  // Writes the file past the store, so the change takes no lock and does not add to the commit
  // count.
  void setProxies(const std::string& id, const nlohmann::json& p) {
    nlohmann::json doc = ReadJson(machine);
    for (auto& s : doc["services"])
      if (s["id"] == id) s["proxies"] = p;
    WriteText(machine, doc.dump());
  }

  static Json Start(int port, std::vector<std::string> bypass = {"localhost", "10.*"}) {
    return Json{{"port", port}, {"bypass", bypass}};
  }

  QTemporaryDir dir;
  fs::path root, machine, snapshot;
  std::shared_ptr<FileProxyStore> store;
};

TEST_F(SystemProxyTest, StartArgumentsAreCheckedBeforeAnythingIsTouched) {
  auto p = make();
  // Both limits at once: 256 entries of 255 bytes each is the largest list that must still pass.
  const std::vector<std::string> full(256, std::string(255, 'a'));
  struct Case {
    const char* what;
    Json args;
    const char* code;
  };
  // The accepted case stands last on purpose. It switches the machine and writes the ownership
  // file, after which the checks for an untouched state would fail for any case behind it.
  const std::vector<Case> cases = {
      {"port 0", Start(0), "PROXY_ARGUMENTS"},
      {"port 65536", Start(65536), "PROXY_ARGUMENTS"},
      {"port as text", Json{{"port", "8080"}, {"bypass", Json::array()}}, "PROXY_ARGUMENTS"},
      {"port huge unsigned", Json{{"port", 18446744073709551615ull}, {"bypass", Json::array()}}, "PROXY_ARGUMENTS"},
      {"port as number with a fraction", Json{{"port", 8080.5}, {"bypass", Json::array()}}, "PROXY_ARGUMENTS"},
      {"no port", Json{{"bypass", Json::array()}}, "PROXY_ARGUMENTS"},
      {"no bypass", Json{{"port", 8080}}, "PROXY_ARGUMENTS"},
      {"bypass not a list", Json{{"port", 8080}, {"bypass", "localhost"}}, "PROXY_ARGUMENTS"},
      {"257 entries", Start(8080, std::vector<std::string>(257, "a")), "PROXY_ARGUMENTS"},
      {"an empty entry", Start(8080, {"a", ""}), "PROXY_ARGUMENTS"},
      {"a 256-byte entry", Start(8080, {std::string(256, 'a')}), "PROXY_ARGUMENTS"},
      {"a NUL entry", Start(8080, {std::string("a\0b", 3)}), "PROXY_ARGUMENTS"},
      {"an entry that is no text", Json{{"port", 8080}, {"bypass", Json::array({1})}}, "PROXY_ARGUMENTS"},
      {"256 entries of 255 bytes", Start(8080, full), ""},
  };
  for (const Case& c : cases) {
    const std::string before = ReadJson(machine).dump();
    EXPECT_EQ(code(*p, "start", c.args), c.code) << c.what;
    // An empty expected code means success, so the untouched state is checked only for the refused
    // cases.
    if (*c.code) {
      EXPECT_EQ(ReadJson(machine).dump(), before) << c.what;
      EXPECT_FALSE(fs::exists(snapshot)) << c.what;
    }
  }
  // Shows that the accepted list arrived in the settings whole.
  EXPECT_EQ(proxies("eth")["ExceptionsList"].size(), 256u);
}

TEST_F(SystemProxyTest, IdentityComesFirstAndUnknownMethodsAreRefused) {
  auto p = make();
  for (const char* method : {"start", "restore", "recoveryRequired", "nonsense"}) {
    try {
      // Port 0 and the made-up method would each fail on their own. Getting PROXY_IDENTITY all the
      // same shows that the identity is judged before both.
      p->call("com.example.other", method, Json{{"port", 0}});
      ADD_FAILURE() << method;
    } catch (const KalventoProxyFailure& f) {
      EXPECT_EQ(f.code, "PROXY_IDENTITY") << method;
    }
  }
  EXPECT_EQ(code(*p, "nonsense"), "PROXY_METHOD");
  // The channel's form: the code, the fixed message, no details.
  KalventoSystemProxy other({store, snapshot, [] { return QStringLiteral("com.example.other"); }, nullptr});
  try {
    Await(other.perform(QStringLiteral("restore"), Json::object()));
    ADD_FAILURE();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), u"PROXY_IDENTITY");
    EXPECT_EQ(e.message(), u"System proxy operation failed");
    EXPECT_TRUE(e.details().is_null());
  }
  // With the right identity and no ownership file, the reply comes back as a plain false.
  EXPECT_EQ(Await(p->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(false));
}

TEST_F(SystemProxyTest, StartSwitchesEnabledEthernetAndWiFiAndRecordsWhatWasThere) {
  auto p = make();
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  const nlohmann::json eth = proxies("eth");
  EXPECT_EQ(eth["HTTPProxy"], "127.0.0.1");
  EXPECT_EQ(eth["HTTPSPort"], 7890);
  EXPECT_EQ(eth["SOCKSEnable"], 1);
  EXPECT_EQ(eth["ProxyAutoConfigEnable"], 0);
  EXPECT_EQ(eth["ProxyAutoDiscoveryEnable"], 0);
  EXPECT_EQ(eth["ExceptionsList"], nlohmann::json({"localhost", "10.*"}));
  EXPECT_EQ(eth["FTPPassive"], 1);  // outside the groups: kept
  EXPECT_EQ(proxies("wifi")["HTTPPort"], 7890);
  // The disabled service keeps its own port 1, and the Bluetooth one below gains no settings,
  // although it is enabled.
  EXPECT_EQ(proxies("off"), nlohmann::json({{"HTTPPort", 1}}));
  EXPECT_EQ(proxies("bt"), nlohmann::json::object());

  const nlohmann::json file = ReadJson(snapshot);
  EXPECT_EQ(file["version"], 1);
  // Only eth and wifi were taken, in the order the machine lists them.
  ASSERT_EQ(file["services"].size(), 2u);
  EXPECT_EQ(file["services"][0]["id"], "eth");
  EXPECT_EQ(file["services"][0]["before"]["HTTPProxy"], "corp");
  // The Wi-Fi service had no settings, and the record says so with an empty object; that is what
  // later makes a restore remove the keys.
  EXPECT_EQ(file["services"][1]["before"], nlohmann::json::object());
  struct stat st {};
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  // The mask leaves only the permission bits, so the file type in st_mode does not disturb the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A switch that is working normally also counts as recoverable, since its groups still read as
  // written.
  EXPECT_EQ(Await(p->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(true));
}

TEST_F(SystemProxyTest, TheSameStartWritesNothingAndAnotherPortGivesBackFirst) {
  auto p = make();
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  // Both the commit count and the file's time are taken, so a rewrite of either the settings or
  // the records would show.
  const int commits = store->commits();
  const auto written = fs::last_write_time(snapshot);
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  EXPECT_EQ(store->commits(), commits);
  EXPECT_EQ(fs::last_write_time(snapshot), written);

  // Another port: given back, then switched anew over the original settings.
  ASSERT_EQ(code(*p, "start", Start(7891)), "");
  // One commit gives the old settings back and one makes the new switch.
  EXPECT_EQ(store->commits(), commits + 2);
  EXPECT_EQ(proxies("eth")["HTTPPort"], 7891);
  EXPECT_EQ(ReadJson(snapshot)["services"][0]["before"]["HTTPProxy"], "corp");

  // Settings moved behind our back: the same start switches again.
  setProxies("wifi", nlohmann::json::object());
  ASSERT_EQ(code(*p, "start", Start(7891)), "");
  EXPECT_EQ(proxies("wifi")["HTTPPort"], 7891);
}

TEST_F(SystemProxyTest, RestoreGivesBackOnlyTheGroupsThatStillReadAsWritten) {
  auto p = make();
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  // The user points HTTP elsewhere by hand.
  nlohmann::json eth = proxies("eth");
  // Changing one key is enough to make the whole HTTP group the user's.
  eth["HTTPProxy"] = "mine.example";
  setProxies("eth", eth);
  ASSERT_EQ(code(*p, "restore"), "");
  const nlohmann::json after = proxies("eth");
  EXPECT_EQ(after["HTTPProxy"], "mine.example");
  // The port stays 7890 and does not return to 3128, because a host from one side with a port from
  // the other would be a mix nobody chose.
  EXPECT_EQ(after["HTTPPort"], 7890);
  EXPECT_EQ(after["HTTPEnable"], 1);
  // Absent before: removed, not emptied.
  for (const char* key : {"HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSEnable", "SOCKSPort",
                          "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable", "ExceptionsList"})
    EXPECT_FALSE(after.contains(key)) << key;
  // Lies outside the groups and was there before the switch, so it comes through both steps
  // unchanged.
  EXPECT_EQ(after["FTPPassive"], 1);
  EXPECT_EQ(proxies("wifi"), nlohmann::json::object());
  EXPECT_FALSE(fs::exists(snapshot));
  // Nothing owned any more: a restore changes nothing.
  const int commits = store->commits();
  // Without an ownership file the restore returns before it opens a session.
  ASSERT_EQ(code(*p, "restore"), "");
  EXPECT_EQ(store->commits(), commits);
}

TEST_F(SystemProxyTest, RecordsSurviveARestartAndAVanishedServiceIsSkipped) {
  {
    // The inner scope destroys the first object. Its destructor only waits for queued work, so the
    // switch and the file stay as after a crash.
    auto first = make();
    ASSERT_EQ(code(*first, "start", Start(7890)), "");
  }  // the host ends without a restore
  // The Wi-Fi service is deleted meanwhile.
  nlohmann::json doc = ReadJson(machine);
  // Index 1 is the Wi-Fi service in kMachine.
  doc["services"].erase(1);
  WriteText(machine, doc.dump());

  auto next = make();
  // The deleted service is passed over, but eth still reads as written and is reason enough to
  // recover.
  EXPECT_EQ(Await(next->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(true));
  ASSERT_EQ(code(*next, "restore"), "");
  // Compares the whole object, so a leftover key from the switch would fail here as well.
  EXPECT_EQ(proxies("eth"), nlohmann::json({{"HTTPEnable", 1}, {"HTTPProxy", "corp"}, {"HTTPPort", 3128},
                                            {"FTPPassive", 1}}));
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(Await(next->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(false));
}

TEST_F(SystemProxyTest, SettingsChangedBackByHandLeaveNothingToRecover) {
  auto p = make();
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  // With the original values back, no group matches what was written: HTTP differs and the other
  // keys are missing. The restore target then equals the current settings, so nothing is pending.
  setProxies("eth", nlohmann::json({{"HTTPEnable", 1}, {"HTTPProxy", "corp"}, {"HTTPPort", 3128}, {"FTPPassive", 1}}));
  setProxies("wifi", nlohmann::json::object());
  EXPECT_EQ(Await(p->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(false));
  // The question itself removed the file; no restore was called.
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(SystemProxyTest, BrokenOwnershipFilesAreRefusedAndAMissingOneIsNothingToDo) {
  auto p = make();
  const int commits = store->commits();
  EXPECT_EQ(code(*p, "restore"), "");  // no file: true, nothing changed
  EXPECT_EQ(store->commits(), commits);
  // A well-formed record, so that the cases using it are wrong in one other place only, such as
  // the version or the size.
  const nlohmann::json record = {{"id", "eth"}, {"before", nlohmann::json::object()},
                                 {"applied", {{"HTTPPort", 1}}}};
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  };
  // The last two cases differ in kind: the text can't be parsed or is too long, which is a storage
  // fault and not a bad record. The padding alone is 1048576 characters, so the JSON around it
  // pushes the file over the limit.
  const std::vector<Case> cases = {
      {"version 2", nlohmann::json({{"version", 2}, {"services", {record}}}).dump(), "PROXY_SNAPSHOT"},
      {"version as text", nlohmann::json({{"version", "1"}, {"services", {record}}}).dump(), "PROXY_SNAPSHOT"},
      {"no services", nlohmann::json({{"version", 1}, {"services", nlohmann::json::array()}}).dump(),
       "PROXY_SNAPSHOT"},
      {"a record without applied",
       nlohmann::json({{"version", 1}, {"services", {{{"id", "eth"}, {"before", nlohmann::json::object()}}}}}).dump(),
       "PROXY_SNAPSHOT"},
      {"a record whose id is no text",
       nlohmann::json({{"version", 1},
                       {"services", {{{"id", 5}, {"before", nlohmann::json::object()}, {"applied", {{"a", 1}}}}}}})
           .dump(),
       "PROXY_SNAPSHOT"},
      {"an empty root", "{}", "PROXY_SNAPSHOT"},
      {"not JSON", "\x62plist00garbage", "PROXY_STORAGE"},
      {"over 1 MiB", nlohmann::json({{"version", 1}, {"services", {record}}, {"pad", std::string(1 << 20, 'x')}}).dump(),
       "PROXY_STORAGE"},
  };
  fs::create_directories(snapshot.parent_path());
  // All three methods read the records before doing anything else, so each must answer with the
  // same code.
  for (const Case& c : cases) {
    WriteText(snapshot, c.text);
    EXPECT_EQ(code(*p, "restore"), c.code) << c.what;
    EXPECT_EQ(code(*p, "recoveryRequired"), c.code) << c.what;
    EXPECT_EQ(code(*p, "start", Start(7890)), c.code) << c.what;
    // A refused file is kept, since it may be the only trace of the user's old settings.
    EXPECT_TRUE(fs::exists(snapshot)) << c.what;
  }
  EXPECT_EQ(store->commits(), commits);
}

TEST_F(SystemProxyTest, FailuresOfTheStoreHaveTheirCodesAndLeaveNoFileBehind) {
  // Only a disabled Wi-Fi and a non-Ethernet service.
  WriteText(machine, R"({"services": [{"id": "off", "enabled": false, "type": "IEEE80211"},
                                      {"id": "bt", "enabled": true, "type": "Bluetooth"}]})");
  auto p = make();
  // With no service taken, start fails before save, so there is no file either.
  EXPECT_EQ(code(*p, "start", Start(7890)), "PROXY_NO_SERVICE");
  EXPECT_FALSE(fs::exists(snapshot));

  WriteText(machine, kMachine);
  struct Case {
    FileProxyStore::Step step;
    const char* code;
    bool file_left;
  };
  // The steps are listed in the order start reaches them. save lies between write and commit,
  // which is why only the failed commit leaves a file.
  for (const Case& c : {Case{FileProxyStore::Step::open, "PROXY_READ", false},
                        Case{FileProxyStore::Step::lock, "PROXY_BUSY", false},
                        Case{FileProxyStore::Step::services, "PROXY_READ", false},
                        Case{FileProxyStore::Step::read, "PROXY_READ", false},
                        Case{FileProxyStore::Step::write, "PROXY_WRITE", false},
                        Case{FileProxyStore::Step::commit, "PROXY_WRITE", true}}) {
    store->fail(c.step);
    EXPECT_EQ(code(*p, "start", Start(7890)), c.code) << static_cast<int>(c.step);
    // Switched off again so that the next round fails at its own step alone.
    store->fail(c.step, false);
    EXPECT_EQ(fs::exists(snapshot), c.file_left) << static_cast<int>(c.step);
  }
  // The commit never happened: nothing is left to give back, and the check removes the file.
  EXPECT_EQ(proxies("eth")["HTTPProxy"], "corp");
  // The records describe settings that were never committed. No group reads as applied, so there
  // is nothing pending and the file goes.
  EXPECT_EQ(Await(p->perform(QStringLiteral("recoveryRequired"), Json::object())), Json(false));
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(SystemProxyTest, AHeldLockIsBusyNotAWait) {
  auto p = make();
  ASSERT_EQ(code(*p, "start", Start(7890)), "");
  const std::string lock = machine.string() + ".lock";
  // A flock lock belongs to the open file description, so this second open conflicts with the
  // store's even inside one process.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(code(*p, "restore"), "PROXY_BUSY");
  // The restore had found work to do before it met the lock, and its failure must not cost the
  // records.
  EXPECT_TRUE(fs::exists(snapshot));
  ::close(fd);
  // Closing the descriptor released the lock, so the same call now goes through.
  EXPECT_EQ(code(*p, "restore"), "");
}

TEST(ProxyOwnershipTest, AGroupIsOwnedOnlyWhenEveryKeyStillReadsAsApplied) {
  const ProxyConfig before = {{"HTTPProxy", "corp"}, {"ProxyAutoConfigURLString", "http://pac"}};
  // The address set in before stays in applied, because the switch turns automatic configuration
  // off without clearing its URL.
  const ProxyConfig applied = KalventoProxyOwnership::desired(before, 7890, {"a"});
  EXPECT_EQ(applied["ProxyAutoConfigURLString"], "http://pac");  // kept by the switch
  ProxyConfig current = applied;
  current["SOCKSPort"] = 1080;            // SOCKS changed
  // Missing now but 0 in applied, so this one-key group no longer counts as ours.
  current.erase("ProxyAutoDiscoveryEnable");  // automatic discovery changed by removal
  const ProxyConfig back = KalventoProxyOwnership::restore(current, before, applied);
  EXPECT_EQ(back["HTTPProxy"], "corp");
  // before had a host but no port, so giving the group back erases the port instead of leaving
  // 7890.
  EXPECT_FALSE(back.contains("HTTPPort"));
  EXPECT_EQ(back["SOCKSPort"], 1080);
  // The host still reads as written, yet it stays, because the port beside it was changed to 1080.
  EXPECT_EQ(back["SOCKSProxy"], "127.0.0.1");
  // Absent because the user removed it, not because the restore did; a group that isn't ours is
  // left as it is found.
  EXPECT_FALSE(back.contains("ProxyAutoDiscoveryEnable"));
  EXPECT_FALSE(back.contains("ProxyAutoConfigEnable"));
  EXPECT_EQ(back["ProxyAutoConfigURLString"], "http://pac");
  EXPECT_FALSE(back.contains("ExceptionsList"));

  // One setting behind every Enable key: SOCKS is somebody else's, so none of them goes back.
  const ProxyConfig linked = KalventoProxyOwnership::restore(current, before, applied, true);
  // These groups are still ours, but their Enable keys are held back by the changed SOCKS group.
  // The host below goes back all the same.
  EXPECT_EQ(linked["HTTPEnable"], 1);
  EXPECT_EQ(linked["ProxyAutoConfigEnable"], 0);
  EXPECT_EQ(linked["HTTPProxy"], "corp");
  // Has no Enable key, so the link does not concern it and it is removed as usual.
  EXPECT_FALSE(linked.contains("ExceptionsList"));
}


// ---- GNOME's settings in a private session (tellurio_desktop_test) ----

QString RunProgram(const QString& program, const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // libproxy reads GNOME's settings only inside GNOME.
  env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
  env.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("gnome"));
  p.setProcessEnvironment(env);
  p.start(program, args);
  // Closes the program's input, so one that reads it sees the end instead of waiting.
  p.closeWriteChannel();
  // Also taken when the program could not be started, so "timeout" covers both. The exit code is
  // not looked at; callers judge by the output alone.
  if (!p.waitForFinished(60'000)) return QStringLiteral("timeout");
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// gsettings prints values in GVariant text form, so strings come back with their own quotes:
// 'manual', not manual. The expected values in these tests carry those quotes for that reason.
QString Gsettings(const QStringList& args) { return RunProgram(QStringLiteral("gsettings"), args); }
QString Get(const char* schema, const char* key) {
  return Gsettings({QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
}
// The value is in the same text form, so a string has to be passed with inner quotes, as in
// "'auto'".
void Set(const char* schema, const char* key, const char* value) {
  Gsettings({QStringLiteral("set"), QString::fromLatin1(schema), QString::fromLatin1(key), QString::fromLatin1(value)});
}

// Works like the file fixture, but the settings live in the desktop session and not in dir, so
// only the lock and the ownership file are private to a test.
class DesktopGnomeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!macos::GnomeProxyStore::available() || qEnvironmentVariable("GSETTINGS_BACKEND") != u"dconf")
      SKIP_OR_FAIL("needs GNOME's proxy schema in a private dconf session: run through private_session.sh");
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
    snapshot = root / "support" / "system-proxy-ownership.json";
    store = std::make_shared<macos::GnomeProxyStore>(root / "proxy.lock");
    // What an earlier test set would outlast it in the session, so the keys are put back to their
    // defaults before each test.
    Gsettings({QStringLiteral("reset-recursively"), QStringLiteral("org.gnome.system.proxy")});
  }
  std::unique_ptr<KalventoSystemProxy> make() {
    return std::make_unique<KalventoSystemProxy>(KalventoSystemProxy::Options{
        store, snapshot, [] { return QString::fromLatin1(kAppIdentity); }, nullptr});
  }
  QTemporaryDir dir;
  fs::path root, snapshot;
  std::shared_ptr<macos::GnomeProxyStore> store;
};

TEST_F(DesktopGnomeProxyTest, StartPointsGnomeAtThePortAndRestoreKeepsAHandSetHost) {
  REQUIRE_PROGRAMS("gsettings", "proxy");
  // A host set beforehand gives the restore something other than a default to bring back.
  Set("org.gnome.system.proxy.socks", "host", "'socks.corp'");
  auto p = make();
  // Calls the engine directly, without the channel, so a failure arrives as an exception and ends
  // the test.
  p->start(7890, {"localhost", "10.*", "*.local"});
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), u"'manual'");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), u"7890");
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), u"'127.0.0.1'");
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), u"['localhost', '10.0.0.0/8', '*.local']");
  // libproxy names our port, HTTP first.
  EXPECT_TRUE(RunProgram(QStringLiteral("proxy"), {QStringLiteral("https://example.org")})
                  .startsWith(QStringLiteral("http://127.0.0.1:7890")));
  EXPECT_EQ(RunProgram(QStringLiteral("proxy"), {QStringLiteral("http://10.1.2.3/")}), u"direct://");
  // The same start again finds everything in place.
  p->start(7890, {"localhost", "10.*", "*.local"});

  // From here the HTTP group is the user's, while HTTPS, SOCKS and the bypass list are still ours.
  Set("org.gnome.system.proxy.http", "host", "'mine.example'");
  p->restore();
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), u"'mine.example'");
  // The port was not touched by hand, but it belongs to the changed group and so keeps the written
  // value.
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), u"7890");
  EXPECT_EQ(Get("org.gnome.system.proxy.https", "host"), u"''");
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), u"'socks.corp'");
  // The list from before the switch, which here is the default that SetUp put back.
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), u"['localhost', '127.0.0.0/8', '::1']");
  // The HTTP group is the user's now: the one mode key stays with it.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), u"'manual'");
}

TEST_F(DesktopGnomeProxyTest, AKilledHostIsRecoveredByTheNextStart) {
  // Automatic configuration is used so that recovery must bring back a mode and a URL that differ
  // from the defaults.
  Set("org.gnome.system.proxy", "mode", "'auto'");
  Set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
  QProcess probe;
  // Runs this same test program again as a separate process, which makes the switch with the
  // ownership file given to it. Killing it then leaves the test itself alive.
  probe.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--proxy-start-probe"), QStringLiteral("7891"), QString::fromStdString(snapshot)});
  ASSERT_TRUE(Eventually([&] {
    probe.waitForReadyRead(10);
    // Ends the wait on success or when the process has stopped, so a failed start does not use up
    // the whole minute.
    return probe.readAllStandardOutput().contains("started") || probe.state() == QProcess::NotRunning;
  }, 60'000));
  // Tells the two ends of the wait apart: the probe must still be running, or the kill below would
  // interrupt nothing.
  ASSERT_EQ(probe.state(), QProcess::Running);
  ::kill(static_cast<pid_t>(probe.processId()), SIGKILL);
  ASSERT_TRUE(probe.waitForFinished(30'000));
  // SIGKILL gave the process no chance to clean up, and the switch outlives it.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), u"'manual'");

  // A new object knows nothing of the killed process except what the ownership file says.
  auto next = make();
  EXPECT_TRUE(next->recoveryRequired());
  next->restore();
  // All groups with an Enable key were still ours, so the one mode behind them could go back to
  // auto.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), u"'auto'");
  EXPECT_EQ(Get("org.gnome.system.proxy", "autoconfig-url"), u"'http://wpad.corp/proxy.pac'");
  EXPECT_EQ(Gsettings({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy.http")})
                .contains(QStringLiteral("host '127.0.0.1'")),
            false);
  EXPECT_FALSE(next->recoveryRequired());
  EXPECT_FALSE(fs::exists(snapshot));
}

// The connection gate over the GNOME backend: a listener that fails to start
// leaves every proxy key as it was, though the rollback's restore runs.
TEST_F(DesktopGnomeProxyTest, AFailedListenerStartLeavesGnomesSettingsAlone) {
  REQUIRE_PROGRAMS("gsettings");
  Set("org.gnome.system.proxy", "mode", "'auto'");
  Set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
  // The settings as text, taken before the gate runs and compared as a whole at the end.
  const QString before = Gsettings({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
  auto p = make();
  int applied = 0, stopped = 0, cleared = 0;
  MacosConnectionGate::Steps steps;
  steps.startListener = []() -> QCoro::Task<bool> { co_return false; };
  // Would make a real switch if it were reached; the counter shows that the gate stops at the
  // listener before it.
  steps.applyProxy = [&]() -> QCoro::Task<bool> {
    ++applied;
    p->start(7892, {"localhost"});
    co_return true;
  };
  steps.needsRollback = [&]() -> QCoro::Task<bool> {
    // Kept as a named local, so the function lives in the coroutine's frame until the awaited
    // restore has ended.
    std::function<QCoro::Task<bool>()> restore = [&]() -> QCoro::Task<bool> {
      // No start came before, so there is no ownership file and this returns without writing a
      // key.
      p->restore();
      co_return true;
    };
    // Only a false passed to the callback adds to the count.
    const bool restored = co_await KalventoSystemProxySafety::restore(restore, [&](bool v) { cleared += !v; });
    co_return restored;
  };
  steps.rollback = [&]() -> QCoro::Task<void> {
    ++stopped;
    co_return;
  };
  steps.stillWanted = [] { return true; };
  steps.commit = [] {};
  QString code;
  try {
    Await(MacosConnectionGate::run(steps));
  } catch (const AppError& e) {
    code = e.message();
  }
  EXPECT_EQ(code, "LISTENER_FAILED");
  EXPECT_EQ(applied, 0);
  // The restore and the rollback each ran once, so the unchanged settings below are not the result
  // of a skipped rollback.
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(Gsettings({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")}), before);
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(DesktopGnomeProxyTest, CurlThroughTheSwitchedProxyReachesNginxThroughTheCore) {
  REQUIRE_PROGRAMS("nginx", "curl", "proxy", "gsettings");
  namespace kt = kalvento::testing;
  const std::uint16_t web = kt::FreePort(kt::Proto::TCP), mixed = kt::FreePort(kt::Proto::TCP);
  fs::create_directories(root / "www");
  // The trailing newline is trimmed by RunProgram, which is why the expected text further down has
  // none.
  std::ofstream(root / "www" / "hello.txt") << "hello through the core\n";
  // nginx's workers read the page as another user: a way through the test's folder.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root / "www", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root / "www" / "hello.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  // With daemon off, nginx stays in the process that was started, so the pid asked about below is
  // the one that listens.
  std::ofstream(root / "nginx.conf") << "worker_processes 1; daemon off; pid " << root.string()
                                     << "/nginx.pid; error_log " << root.string()
                                     << "/error.log;\nevents { worker_connections 64; }\nhttp { access_log "
                                     << root.string() << "/access.log; server { listen 127.0.0.1:" << web
                                     << "; root " << root.string() << "/www; } }\n";
  std::string why;
  auto nginx = kt::Peer::Start({"nginx", "-c", (root / "nginx.conf").string(), "-p", root.string()}, &why);
  ASSERT_TRUE(nginx) << why;
  // The page has to be reachable before a request is sent, or a refused connection would look like
  // a fault of the proxy.
  ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, web)) << nginx->Output();
  // The core as the app runs it, with one mixed port sending everything direct.
  const fs::path home = root / "core-home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  // The single rule sends all traffic out directly, so a request that enters the mixed port ends
  // at nginx without an upstream proxy.
  std::ofstream(home / "config.yaml") << "mixed-port: " << mixed
                                      << "\nallow-lan: false\nmode: rule\nlog-level: info\nproxies: []\n"
                                         "rules:\n  - MATCH,DIRECT\n";
  auto core = kt::Peer::Start({kt::BuildPath(KALVENTO_CORECTL), "--home", home.string(), "--stay", "setupConfig", "{}",
                               "startListener", "null"},
                              &why);
  ASSERT_TRUE(core) << why;
  // The listener comes up some time after the process, so its log line is awaited and not just the
  // start.
  ASSERT_TRUE(Eventually([&] { return core->Output().find("proxy listening at") != std::string::npos; }, 60'000))
      << core->Output();

  auto p = make();
  p->start(mixed, {});  // no bypass: loopback goes through the proxy too
  const QString url = QStringLiteral("http://127.0.0.1:%1/hello.txt").arg(web);
  // The program prints the proxies to try on one line, separated by spaces; the first is the
  // preferred one.
  const QString via = RunProgram(QStringLiteral("proxy"), {url}).split(u' ').first();
  ASSERT_EQ(via, QStringLiteral("http://127.0.0.1:%1").arg(mixed));
  // curl does not read GNOME's settings by itself, so it is given the address that the lookup
  // above returned. That joins the switched settings to the actual request.
  EXPECT_EQ(RunProgram(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                                QStringLiteral("30"), QStringLiteral("-x"), via, url}),
            u"hello through the core");
  // The core carried it: its log names the connection to nginx.
  EXPECT_TRUE(Eventually([&] { return core->Output().find(":" + std::to_string(web)) != std::string::npos; }))
      << core->Output();
  p->restore();
  // SetUp had reset the mode, so none is what the switch found and what the restore must bring
  // back.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), u"'none'");
}

}  // namespace
}  // namespace kalvento
