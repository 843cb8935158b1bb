#include "common/preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "common/file_ext.h"
#include "core/completer.h"
#include "testing/app_test_util.h"

// The process's directory flushes, seen before they run, with what the
// watched file held at that moment: a write whose new name is flushed after
// the rename shows its new content there.
namespace {
std::atomic<bool> watching_flushes{false};
std::mutex flushes_lock;
QString flush_watched_file;
std::vector<std::pair<QString, QByteArray>> directory_flushes;
}  // namespace

extern "C" int fsync(int fd) {
  if (watching_flushes) {
    const QString path = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
    if (QFileInfo(path).isDir()) {
      QFile f(flush_watched_file);
      const QByteArray held = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
      std::lock_guard lock(flushes_lock);
      directory_flushes.emplace_back(path, held);
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kalvento {
namespace {

using testing::Await;
using testing::ReadAll;

class PreferencesTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString path_ = dir_.filePath("shared_preferences.json");
  std::shared_ptr<MemoryCredentialStore> creds_ = std::make_shared<MemoryCredentialStore>();

  void WriteStore(const Json& values) { FileExt::safeWriteAsBytes(path_, QByteArray::fromStdString(values.dump())); }
  Preferences Open() { return Preferences(path_, creds_); }
};

TEST_F(PreferencesTest, StoreThatCannotOpenAnswersAbsent) {
  for (const QByteArray& content :
       {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray(""), QByteArray("{} {}"), QByteArray("{\"a\":1} x")}) {
    FileExt::safeWriteAsBytes(path_, content);
    Preferences p = Open();
    EXPECT_FALSE(p.isInit());
    EXPECT_EQ(p.getVersion(), 0);
    EXPECT_FALSE(p.getSystemProxyRecoveryPending());
    EXPECT_FALSE(Await(p.saveConfig(Config())));
    EXPECT_EQ(Await(p.getConfigMap()), std::nullopt);
    p.setVersion();
    p.clearVantorConfig();
    EXPECT_EQ(ReadAll(path_), content);  // nothing touched the file
  }
}

TEST_F(PreferencesTest, ConfigTextMustHoldAnObject) {
  const std::pair<Json, bool> cases[] = {
      {Json("[1]"), false},
      {Json("{bad"), false},
      {Json(5), false},
      {Json(""), false},
      {Json("{} x"), false},
      {Json(R"({"a":"\u00"})"), false},
      {Json(R"({"overrideDns":true})"), true},
      {Json(R"( {"a":{"b":[1,"\u00e9"]}} )"), true}};
  for (const auto& [text, present] : cases) {
    WriteStore({{"config", text}, {"vantor_config", text}});
    Preferences p = Open();
    EXPECT_TRUE(p.isInit());
    EXPECT_EQ(Await(p.getConfigMap()).has_value(), present) << text.dump();
    EXPECT_EQ(p.getVantorConfigMap().has_value(), present) << text.dump();
  }
}

TEST_F(PreferencesTest, ValuesPersistAcrossOpens) {
  {
    Preferences p = Open();
    EXPECT_TRUE(p.isInit());  // a missing file is an empty store
    EXPECT_EQ(p.getVersion(), 0);
    p.setVersion();
    p.setSystemProxyRecoveryPending(true);
    Config c;
    c.currentProfileId = 42;
    EXPECT_TRUE(Await(p.saveConfig(c)));
  }
  Preferences p = Open();
  EXPECT_EQ(p.getVersion(), 1);
  EXPECT_TRUE(p.getSystemProxyRecoveryPending());
  EXPECT_EQ(Config::fromJson(*Await(p.getConfigMap())).currentProfileId, 42);
  p.setSystemProxyRecoveryPending(false);
  EXPECT_FALSE(Open().getSystemProxyRecoveryPending());
}

// Staged held values: written aside while the caller waits, renamed into
// place by release; a change after the staging is written too; a release
// that keeps nothing leaves the file as it was.
TEST_F(PreferencesTest, StagedValuesReachTheFileOnlyAtRelease) {
  struct Case {
    const char* what;
    bool changeAfterStage;
    bool keep;
    int version;  // in the file afterwards
    bool pending;
  };
  const Case cases[] = {
      {"staged and kept", false, true, 1, false},
      {"changed after the staging", true, true, 1, true},
      {"staged and dropped", false, false, 0, false},
  };
  for (const Case& c : cases) {
    WriteStore({{"version", 0}});
    const QByteArray before = ReadAll(path_);
    Preferences p = Open();
    PreferencesStore& store = *p.store();
    store.hold();
    p.setVersion();
    store.stage();
    if (c.changeAfterStage) p.setSystemProxyRecoveryPending(true);
    EXPECT_TRUE(store.staged().result()) << c.what;
    EXPECT_EQ(ReadAll(path_), before) << c.what;
    EXPECT_TRUE(store.release(c.keep)) << c.what;
    Preferences reopened = Open();
    EXPECT_EQ(reopened.getVersion(), c.version) << c.what;
    EXPECT_EQ(reopened.getSystemProxyRecoveryPending(), c.pending) << c.what;
    EXPECT_EQ(p.getVersion(), c.version) << c.what;
    if (c.keep) {
      EXPECT_FALSE(QFileInfo::exists(path_ + ".new")) << c.what;
    }
  }
}

// A held write that fails is reported, and the store goes back to what the
// file holds: nothing in memory claims values the disk never got.
TEST_F(PreferencesTest, AFailedReleaseIsReportedAndTakesTheValuesBack) {
  for (const bool staged : {false, true}) {
    WriteStore({{"version", 0}});
    Preferences p = Open();
    PreferencesStore& store = *p.store();
    store.hold();
    p.setVersion();
    if (staged) store.stage();
    // A directory with an entry where the file is: no rename replaces it.
    ASSERT_TRUE(QFile::rename(path_, path_ + ".aside"));
    ASSERT_TRUE(QDir().mkpath(path_ + "/entry"));
    EXPECT_FALSE(store.release(true)) << staged;
    EXPECT_EQ(p.getVersion(), 0) << staged;
    ASSERT_TRUE(QDir(path_).removeRecursively());
    ASSERT_TRUE(QFile::rename(path_ + ".aside", path_));
    EXPECT_EQ(Open().getVersion(), 0) << staged;
  }
}

// A write has its new name on disk when it returns: the directory is
// flushed after the rename, whether written at once or staged and released.
TEST_F(PreferencesTest, AWriteFlushesItsDirectoryAfterTheRename) {
  for (const bool held : {false, true}) {
    WriteStore({{"version", 0}});
    Preferences p = Open();
    {
      std::lock_guard lock(flushes_lock);
      directory_flushes.clear();
      flush_watched_file = path_;
    }
    watching_flushes = true;
    if (held) {
      p.store()->hold();
      p.setVersion();
      p.store()->stage();
      EXPECT_TRUE(p.store()->release(true));
    } else {
      p.setVersion();
    }
    watching_flushes = false;
    std::lock_guard lock(flushes_lock);
    const auto after = std::find_if(directory_flushes.begin(), directory_flushes.end(), [&](const auto& f) {
      return f.first == QFileInfo(dir_.path()).canonicalFilePath() && f.second.contains("\"version\":1");
    });
    EXPECT_NE(after, directory_flushes.end()) << (held ? "held" : "at once");
  }
}

TEST_F(PreferencesTest, HeldChangesReachTheFileInOneWriteOrNotAtAll) {
  WriteStore({{"version", 0}, {"vantor_config", "{}"}});
  const QByteArray before = ReadAll(path_);
  Preferences p = Open();
  PreferencesStore& store = *p.store();
  store.hold();
  p.setVersion();
  p.clearVantorConfig();
  EXPECT_EQ(p.getVersion(), 1);  // read back from memory
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_TRUE(store.release(false));
  EXPECT_EQ(p.getVersion(), 0);
  EXPECT_TRUE(p.getVantorConfigMap().has_value());
  EXPECT_EQ(ReadAll(path_), before);

  store.hold();
  p.setVersion();
  p.clearVantorConfig();
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_TRUE(store.release(true));
  Preferences reopened = Open();
  EXPECT_EQ(reopened.getVersion(), 1);
  EXPECT_FALSE(reopened.getVantorConfigMap().has_value());
  // Released and unheld: each change is written again at once.
  p.setSystemProxyRecoveryPending(true);
  EXPECT_TRUE(Open().getSystemProxyRecoveryPending());
}

TEST_F(PreferencesTest, WebDavPasswordMovesToTheCredentialStore) {
  const Json stored = {{"davProps", {{"uri", "https://dav.example"}, {"user", "u"}, {"password", "s3cret!"}}}};
  WriteStore({{"config", stored.dump()}});
  Preferences p = Open();
  // A document that still holds the password is used as it is.
  const auto map = Await(p.getConfigMap());
  EXPECT_EQ((*map)["davProps"]["password"], "s3cret!");
  EXPECT_TRUE(Await(p.saveConfig(Config::fromJson(*map))));
  EXPECT_FALSE(ReadAll(path_).contains("s3cret!"));
  EXPECT_EQ(creds_->items().value(Preferences::kWebDavPasswordItem), "s3cret!");
  // Reading puts it back.
  const Config back = Config::fromJson(*Await(Open().getConfigMap()));
  EXPECT_EQ(back.davProps->password, "s3cret!");
  EXPECT_EQ(back.davProps->fileName, "backup.zip");
  // Settings without a password delete the item.
  Config none = back;
  none.davProps->password.clear();
  EXPECT_TRUE(Await(p.saveConfig(none)));
  EXPECT_TRUE(creds_->items().isEmpty());
}

TEST_F(PreferencesTest, UnwritableCredentialStoreNeverLeavesThePasswordInTheFile) {
  Preferences p = Open();
  creds_->setFailing(true);
  Config c;
  c.davProps = DAVProps{"https://dav.example", "u", QStringLiteral("s3cret!"), "b.zip"};
  EXPECT_FALSE(Await(p.saveConfig(c)));
  const QByteArray file = ReadAll(path_);
  EXPECT_FALSE(file.contains("s3cret!"));
  EXPECT_TRUE(file.contains("dav.example"));  // the rest of the settings is saved
  // A store that cannot delete does not fail a save without a password.
  c.davProps->password.clear();
  EXPECT_TRUE(Await(p.saveConfig(c)));
}

// A credential store whose removals wait until the test lets them go, as a
// desktop store a bus call away does.
class SlowRemovals : public CredentialStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString item) override {
    std::optional<QString> value;
    if (items.contains(item)) value = items.value(item);
    co_return value;
  }
  QCoro::Task<void> write(QString item, QString secret) override {
    items.insert(item, secret);
    co_return;
  }
  QCoro::Task<void> remove(QString item) override {
    Signal go = release;
    co_await go;
    items.remove(item);
  }
  Signal release;
  QHash<QString, QString> items;
};

TEST_F(PreferencesTest, ASaveWithoutAPasswordDoesNotWaitForTheItemsRemoval) {
  auto slow = std::make_shared<SlowRemovals>();
  slow->items.insert(Preferences::kWebDavPasswordItem, "old");
  Preferences p(path_, slow);
  QCoro::Task<bool> saving = p.saveConfig(Config());
  const bool savedAtOnce = saving.isReady();
  const bool stillThere = slow->items.contains(Preferences::kWebDavPasswordItem);
  slow->release.complete(true);
  EXPECT_TRUE(Await(std::move(saving)));
  EXPECT_TRUE(savedAtOnce);
  EXPECT_TRUE(stillThere);
  EXPECT_TRUE(testing::Eventually([&] { return slow->items.isEmpty(); }));
  EXPECT_TRUE(Json::parse(ReadAll(path_).toStdString()).contains("config"));
}

TEST_F(PreferencesTest, SecretServiceUnreachableIsReported) {
  // No session bus here: the desktop store fails, and says so.
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.filePath("no-bus").toUtf8());
  auto secret = std::make_shared<SecretServiceCredentialStore>();
  try {
    Await(secret->write("probe", "x"));
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    // bare skip: a Secret Service this test cannot hide, not a missing program
    GTEST_SKIP() << "a Secret Service is running here";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CREDENTIAL_STORE_ERROR");
  }
  Preferences p(path_, secret);
  Config c;
  c.davProps = DAVProps{"https://dav.example", "u", QStringLiteral("s3cret!"), "b.zip"};
  EXPECT_FALSE(Await(p.saveConfig(c)));
  EXPECT_FALSE(ReadAll(path_).contains("s3cret!"));
  qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

// The Secret Service answers over the bus; a bus that takes the connection
// and never answers must not hold the event loop: the call waits on its own
// worker and fails with a reason once the bus goes.
TEST_F(PreferencesTest, TheSecretServiceIsAskedOffTheEventLoop) {
  QLocalServer bus;
  ASSERT_TRUE(bus.listen(dir_.filePath("mute-bus")));
  QList<QLocalSocket*> peers;
  QObject::connect(&bus, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* s = bus.nextPendingConnection()) peers.append(s);
  });
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.filePath("mute-bus").toUtf8());
  SecretServiceCredentialStore secret;
  bool done = false;
  QString failure;
  auto ask = [&]() -> QCoro::Task<void> {
    try {
      co_await secret.read("probe");
    } catch (const AppError& e) {
      failure = e.code();
    }
    done = true;
  };
  QCoro::Task<void> asking = ask();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // The event loop turns while the lookup waits for the bus.
  ASSERT_TRUE(testing::Eventually([&] { return !peers.isEmpty() && ticks >= 10; }, 15000));
  EXPECT_FALSE(done);
  for (QLocalSocket* s : peers) s->abort();
  bus.close();
  ASSERT_TRUE(testing::Eventually([&] { return done; }, 60000));
  EXPECT_EQ(failure, "CREDENTIAL_STORE_ERROR");
  qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

TEST(ConfigJson, ShapesAndDefaults) {
  EXPECT_EQ(Config::realFromJson(std::optional<Json>()), Config());
  const Config c = Config::fromJson(Json::parse(R"({"currentProfileId":7,"excludeSSIDs":["a"],"unknown":1})"));
  EXPECT_EQ(c.currentProfileId, 7);
  EXPECT_EQ(c.excludeSSIDs, QStringList{"a"});
  EXPECT_EQ(Config::fromJson(c.toJson()), c);
  for (const char* bad : {R"({"currentProfileId":"abc"})", R"({"vpnProps":[]})", R"({"excludeSSIDs":[1]})",
                          R"({"davProps":{"uri":5}})", R"({"overrideDns":"yes"})"}) {
    EXPECT_THROW(Config::fromJson(Json::parse(bad)), AppError) << bad;
  }
}

}  // namespace
}  // namespace kalvento
