#include "common/migration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/app_path.h"
#include "common/file_ext.h"
#include "database/daos.h"
#include "database/database.h"
#include "database/rules_dao.h"
#include "state/global_state.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::OnWorker;

using testing::ReadAll;

// The start-up of the app state: settings from the data's map, the data into
// the database, the settings saved.
class MigrationTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  AppPath paths_{dir_.path(), dir_.filePath("tmp"), dir_.filePath("dl")};
  std::shared_ptr<MemoryCredentialStore> creds_ = std::make_shared<MemoryCredentialStore>();
  std::optional<Preferences> prefs_;
  std::optional<Database> db_;
  std::optional<MigrationData> received_;
  int restores_ = 0;
  bool fail_restore_ = false;

  void SetUp() override { Reopen(); }
  void Reopen() {
    prefs_.emplace(paths_.sharedPreferencesPath(), creds_);
    db_.emplace(paths_.databasePath());
  }
  void WriteStore(const Json& values) {
    FileExt::safeWriteAsBytes(paths_.sharedPreferencesPath(), QByteArray::fromStdString(values.dump()));
    Reopen();
  }
  Json Store() { return Json::parse(ReadAll(paths_.sharedPreferencesPath()).toStdString()); }

  QCoro::Task<Config> Start() {
    const std::optional<Json> settings = co_await prefs_->getConfigMap();
    Migration migration(*prefs_, paths_.homeDirPath(), conversionRecords(*db_));
    Migration::Restore restore = [this](MigrationData data) -> QCoro::Task<Config> {
      ++restores_;
      received_ = data;
      if (fail_restore_) throw AppError("DATABASE_ERROR", "disk full");
      // The start-up's own restore step.
      QCoro::Task<Config> restoring = restoreMigrated(*prefs_, *db_, std::move(data));
      co_return co_await std::move(restoring);
    };
    co_return co_await migration.migrationIfNeeded(settings, std::move(restore));
  }
  Config Run() { return Await(Start()); }
};

TEST_F(MigrationTest, FirstStartSavesDefaults) {
  const Config c = Run();
  EXPECT_EQ(c, Config());
  ASSERT_EQ(restores_, 1);
  EXPECT_FALSE(received_->configMap.has_value());
  EXPECT_TRUE(received_->profiles.isEmpty() && received_->rules.isEmpty() && received_->scripts.isEmpty());
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_TRUE(Store().contains("config"));
}

TEST_F(MigrationTest, CurrentVersionReadsWithoutWriting) {
  WriteStore({{"version", 1}});
  const QByteArray before = ReadAll(paths_.sharedPreferencesPath());
  EXPECT_EQ(Run(), Config());
  WriteStore({{"version", 1}, {"config", R"({"currentProfileId":9})"}});
  EXPECT_EQ(Run().currentProfileId, 9);
  EXPECT_EQ(restores_, 0);
  WriteStore({{"version", 1}});
  Run();
  EXPECT_EQ(ReadAll(paths_.sharedPreferencesPath()), before);
}

TEST_F(MigrationTest, DamagedCurrentDataFailsAndWritesNothing) {
  WriteStore({{"version", 1}, {"config", R"({"currentProfileId":"abc"})"}});
  const QByteArray before = ReadAll(paths_.sharedPreferencesPath());
  try {
    Run();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Local data is damaged. A reset is required to fix this issue.");
  }
  EXPECT_EQ(restores_, 0);
  EXPECT_EQ(ReadAll(paths_.sharedPreferencesPath()), before);
}

TEST_F(MigrationTest, OtherVersionsRestoreTheSettingsOnly) {
  WriteStore({{"version", 7}, {"config", R"({"currentProfileId":3})"}});
  EXPECT_EQ(Run().currentProfileId, 3);
  EXPECT_TRUE(received_->rules.isEmpty());
  EXPECT_EQ(Store()["version"], 1);
}

Json LegacySettings() {
  return Json::parse(R"({
    "proxiesStyle": {"type": "list"},
    "isAccessControl": true,
    "accessControl": {"mode": "rejectSelected"},
    "dav": {"uri": "https://dav.example", "user": "me", "password": "pw\"1"},
    "appSetting": {"recoveryStrategy": "compatible", "openLogs": true},
    "scripts": [{"id": "s-old", "content": "function main(c){return c}", "label": "tweak"},
                {"id": "s-bad", "label": "no content"}],
    "rules": [{"id": "r1", "value": "DOMAIN-SUFFIX,ads.example,REJECT"},
              {"id": "r2", "value": "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"}],
    "profiles": [
      {"id": "p-old", "label": "Home", "url": "https://sub.example/x", "autoUpdate": false,
       "overwrite": {"type": "script",
                     "standardOverwrite": {"addedRules": [{"id": "a1", "value": "MATCH,Proxy"}],
                                           "disabledRuleIds": ["r2", "unknown"]},
                     "scriptOverwrite": {"scriptId": "s-old"}}},
      {"id": "p-nofile", "label": "Lost", "url": "", "overwrite": {"type": "standard",
                     "scriptOverwrite": {"scriptId": "gone"}}}
    ],
    "currentProfileId": "p-old"
  })");
}

TEST_F(MigrationTest, LegacyDataConverts) {
  FileExt::safeWriteAsString(paths_.profilesPath() + "/p-old.yaml", "proxies: []\n");
  WriteStore({{"config", LegacySettings().dump()},
              {"vantor_config", R"({"mixed-port":7891})"}});
  const Config c = Run();
  ASSERT_EQ(restores_, 1);
  const MigrationData& d = *received_;

  // Settings members moved, the legacy kernel settings kept under the new key.
  const Json& m = d.configMap->get();
  EXPECT_EQ(m["vpnProps"]["accessControl"]["enable"], true);
  EXPECT_EQ(m["vpnProps"]["accessControlProps"]["mode"], "rejectSelected");
  EXPECT_EQ(m["appSettingProps"]["restoreStrategy"], "compatible");
  EXPECT_EQ(m["proxiesStyleProps"]["type"], "list");
  EXPECT_EQ(c.patchVantorConfig.mixedPort, 7891);
  EXPECT_FALSE(Store().contains("vantor_config"));
  EXPECT_EQ(Store()["version"], 1);

  // Scripts: the complete one only, its text in a file named after its new id.
  ASSERT_EQ(d.scripts.size(), 1);
  EXPECT_EQ(d.scripts[0].label, "tweak");
  EXPECT_EQ(ReadAll(paths_.getScriptPath(d.scripts[0].id)), "function main(c){return c}");

  // Rules: two global, one added; r2 disabled in the profile with the same new id.
  ASSERT_EQ(d.rules.size(), 3);
  EXPECT_EQ(d.rules[0].ruleAction, RuleAction::DOMAIN_SUFFIX);
  EXPECT_EQ(d.rules[1].noResolve, true);
  ASSERT_EQ(d.profiles.size(), 2);
  const Profile& home = d.profiles[0];
  EXPECT_EQ(home.label, "Home");
  EXPECT_FALSE(home.autoUpdate);
  EXPECT_EQ(home.overwriteType, OverwriteType::script);
  EXPECT_EQ(home.scriptId, d.scripts[0].id);
  EXPECT_EQ(d.profiles[1].scriptId, std::nullopt);
  const QList<ProfileRuleLink> want = {{std::nullopt, d.rules[0].id, std::nullopt, std::nullopt},
                                       {std::nullopt, d.rules[1].id, std::nullopt, std::nullopt},
                                       {home.id, d.rules[2].id, RuleScene::added, std::nullopt},
                                       {home.id, d.rules[1].id, RuleScene::disabled, std::nullopt}};
  EXPECT_EQ(d.links, want);
  EXPECT_EQ(c.currentProfileId, home.id);

  // Files: the profile document copied; the missing one created nowhere.
  EXPECT_EQ(ReadAll(paths_.getProfilePath(home.id)), "proxies: []\n");
  EXPECT_FALSE(QFileInfo::exists(paths_.getProfilePath(d.profiles[1].id)));
  EXPECT_FALSE(QFileInfo::exists(paths_.profilesPath() + "/p-nofile.yaml"));

  // The database holds the data; the password went to the credential store.
  EXPECT_EQ(Await(db_->profilesDao().query().get()).size(), 2);
  EXPECT_EQ(Await(db_->rulesDao().queryAddedRules(home.id).get()).size(), 2);
  EXPECT_EQ(creds_->items().value(Preferences::kWebDavPasswordItem), "pw\"1");
  EXPECT_FALSE(ReadAll(paths_.sharedPreferencesPath()).contains("pw\\\"1"));
}

TEST_F(MigrationTest, TheConversionRunsOnAWorkerWhileTheLoopGoesOn) {
  WriteStore({{"config", LegacySettings().dump()}});
  std::optional<QCoro::Task<Config>> running;
  {
    // With every worker held, the conversion has to wait for one; the event
    // loop stays free meanwhile.
    testing::PoolBlock block;
    running.emplace(Start());
    bool ticked = false;
    QTimer::singleShot(20, [&] { ticked = true; });
    ASSERT_TRUE(testing::Eventually([&] { return ticked; }));
    EXPECT_EQ(restores_, 0);
  }
  const Config c = Await(std::move(*running));
  ASSERT_TRUE(received_.has_value());
  EXPECT_EQ(c.currentProfileId, received_->profiles.value(0).id);
  EXPECT_EQ(restores_, 1);
}

TEST_F(MigrationTest, UndecodableCurrentSettingsWithTheLegacyMarkerConvert) {
  Json legacy = LegacySettings();
  WriteStore({{"version", 1}, {"config", legacy.dump()}});
  Run();
  ASSERT_EQ(restores_, 1);
  EXPECT_EQ(received_->profiles.size(), 2);
}

TEST_F(MigrationTest, FailedRestoreKeepsTheLegacyData) {
  WriteStore({{"config", LegacySettings().dump()}, {"vantor_config", R"({"mixed-port":7891})"}});
  fail_restore_ = true;
  EXPECT_THROW(Run(), AppError);
  EXPECT_TRUE(Store().contains("vantor_config"));
  EXPECT_FALSE(Store().contains("version"));
  // The next start converts again and succeeds.
  fail_restore_ = false;
  Reopen();
  EXPECT_EQ(Run().patchVantorConfig.mixedPort, 7891);
  EXPECT_FALSE(Store().contains("vantor_config"));
}

TEST_F(MigrationTest, ARestoreThatFailsAfterSavingTheSettingsLeavesTheLegacyFile) {
  WriteStore({{"config", LegacySettings().dump()}, {"vantor_config", R"({"mixed-port":7891})"}});
  const QByteArray before = ReadAll(paths_.sharedPreferencesPath());
  std::optional<Json> settings = Await(prefs_->getConfigMap());
  Migration migration(*prefs_, paths_.homeDirPath(), conversionRecords(*db_));
  Migration::Restore restore = [this](MigrationData) -> QCoro::Task<Config> {
    // The settings saved, then the rows fail.
    QCoro::Task<bool> saving = prefs_->saveConfig(Config());
    co_await std::move(saving);
    throw AppError("DATABASE_ERROR", "disk full");
  };
  EXPECT_THROW(Await(migration.migrationIfNeeded(settings, std::move(restore))), AppError);
  EXPECT_EQ(ReadAll(paths_.sharedPreferencesPath()), before);
  EXPECT_EQ(prefs_->getVersion(), 0);
  // The next start still has the legacy data to convert.
  Reopen();
  EXPECT_EQ(Run().patchVantorConfig.mixedPort, 7891);
  EXPECT_EQ(received_->profiles.size(), 2);
}

// A start that ends the process the moment the converted rows have
// committed, before the settings naming them reach the file.
void StartAndEndAfterTheRows(const QString& home) {
  const AppPath paths(home, home + "/tmp", home + "/dl");
  Preferences prefs(paths.sharedPreferencesPath(), std::make_shared<MemoryCredentialStore>());
  Database db(paths.databasePath());
  const std::optional<Json> settings = Await(prefs.getConfigMap());
  Migration migration(prefs, paths.homeDirPath(), conversionRecords(db));
  Migration::Restore restore = [&](MigrationData data) -> QCoro::Task<Config> {
    QCoro::Task<Config> restoring = restoreMigrated(prefs, db, std::move(data));
    co_await std::move(restoring);
    std::_Exit(7);
  };
  Await(migration.migrationIfNeeded(settings, std::move(restore)));
}

// The next start finds the committed rows and writes the settings over
// them with the same ids: no profile twice, every rule kept.
TEST_F(MigrationTest, AStartEndedBetweenTheRowsAndTheSettingsConvertsNothingTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FileExt::safeWriteAsString(paths_.profilesPath() + "/p-old.yaml", "proxies: []\n");
  WriteStore({{"config", LegacySettings().dump()}, {"vantor_config", R"({"mixed-port":7891})"}});
  // The child runs this test again from its start: it ends in this home.
  const QByteArray inherited = qgetenv("KALVENTO_TEST_CRASH_HOME");
  qputenv("KALVENTO_TEST_CRASH_HOME", inherited.isEmpty() ? dir_.path().toUtf8() : inherited);
  // The child ends in _Exit, past its own folder's removal.
  if (!inherited.isEmpty()) dir_.remove();
  EXPECT_EXIT(StartAndEndAfterTheRows(QString::fromUtf8(qgetenv("KALVENTO_TEST_CRASH_HOME"))),
              ::testing::ExitedWithCode(7), "");
  qunsetenv("KALVENTO_TEST_CRASH_HOME");
  EXPECT_EQ(prefs_->getVersion(), 0);
  ASSERT_EQ(Await(db_->profilesDao().query().get()).size(), 2);
  // The files are flushed beside the rows' commit: as if a power cut had
  // kept the rows and lost the new files.
  const QString scripts = QFileInfo(paths_.getScriptPath(0)).absolutePath();
  for (const QString& f : QDir(scripts).entryList(QDir::Files)) ASSERT_TRUE(QFile::remove(scripts + "/" + f));
  for (const QString& f : QDir(paths_.profilesPath()).entryList(QDir::Files)) {
    if (f == "p-old.yaml") continue;
    ASSERT_TRUE(QFile::remove(paths_.profilesPath() + "/" + f));
  }

  Reopen();
  const Config c = Run();
  const QList<Profile> profiles = Await(db_->profilesDao().query().get());
  ASSERT_EQ(profiles.size(), 2);
  const auto home = std::find_if(profiles.begin(), profiles.end(), [](const Profile& p) { return p.label == "Home"; });
  ASSERT_NE(home, profiles.end());
  EXPECT_EQ(c.currentProfileId, home->id);
  EXPECT_EQ(c.patchVantorConfig.mixedPort, 7891);
  EXPECT_EQ(Await(db_->rulesDao().queryAddedRules(home->id).get()).size(), 2);
  EXPECT_EQ(Await(db_->count("rules")), 3);
  // The files made again under the first start's ids; the second start's
  // own went with its ids.
  EXPECT_EQ(ReadAll(paths_.getProfilePath(home->id)), "proxies: []\n");
  EXPECT_EQ(ReadAll(paths_.getScriptPath(*home->scriptId)), "function main(c){return c}");
  EXPECT_EQ(QDir(scripts).entryList(QDir::Files).size(), 1);
  EXPECT_EQ(QDir(paths_.profilesPath()).entryList(QDir::Files).size(), 2);
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_FALSE(Store().contains("vantor_config"));
  // The record went once the settings were on disk.
  EXPECT_EQ(testing::OnWorker(*db_, [](SqlEngine& e) {
              return e.selectCount("SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_conversions'", {});
            }),
            0);
}

// The converted settings' new name is flushed after the start has gone on,
// and the record stays until then: a power cut that brings the legacy file
// back converts it over the same rows. The record goes only once the
// flush has run, and stays when it fails.
TEST_F(MigrationTest, TheRecordStaysUntilTheSettingsNameIsFlushed) {
  FileExt::safeWriteAsString(paths_.profilesPath() + "/p-old.yaml", "proxies: []\n");
  WriteStore({{"config", LegacySettings().dump()}});
  const QByteArray legacy = ReadAll(paths_.sharedPreferencesPath());
  const auto kept = [this] {
    return OnWorker(*db_, [](SqlEngine& e) {
      return e.selectCount("SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_conversions'", {});
    });
  };
  // The first start's flush, held back.
  std::function<void()> flush;
  MigrationRecords records = conversionRecords(*db_);
  MigrationRecords held{records.find, [&flush](std::function<void()> first) { flush = std::move(first); }};
  {
    std::optional<Json> settings = Await(prefs_->getConfigMap());
    Migration migration(*prefs_, paths_.homeDirPath(), held);
    Migration::Restore restore = [this](MigrationData data) { return restoreMigrated(*prefs_, *db_, std::move(data)); };
    Await(migration.migrationIfNeeded(settings, std::move(restore)));
  }
  ASSERT_TRUE(flush);
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_EQ(kept(), 1);
  // The power cut lost the new name.
  FileExt::safeWriteAsBytes(paths_.sharedPreferencesPath(), legacy);
  Reopen();
  EXPECT_EQ(kept(), 1);
  // A failing flush keeps the record; the product's clear drops it after
  // the flush has run.
  db_->clearConversionsAfter([] { throw AppError("FILE_ERROR", "cannot flush"); });
  EXPECT_EQ(kept(), 1);
  Run();
  const QList<Profile> profiles = Await(db_->profilesDao().query().get());
  EXPECT_EQ(profiles.size(), 2);
  EXPECT_EQ(Await(db_->count("rules")), 3);
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_EQ(kept(), 0);
}

// The settings' write fails after the rows have committed: the start says
// so, and the next one writes them over the same rows.
TEST_F(MigrationTest, AFailedSettingsWriteFailsTheStartAndTheNextOneConvertsNothingTwice) {
  WriteStore({{"config", LegacySettings().dump()}});
  const QByteArray before = ReadAll(paths_.sharedPreferencesPath());
  const QString path = paths_.sharedPreferencesPath();
  std::optional<Json> settings = Await(prefs_->getConfigMap());
  Migration migration(*prefs_, paths_.homeDirPath(), conversionRecords(*db_));
  Migration::Restore restore = [&](MigrationData data) -> QCoro::Task<Config> {
    QCoro::Task<Config> restoring = restoreMigrated(*prefs_, *db_, std::move(data));
    const Config config = co_await std::move(restoring);
    // A directory with an entry where the file is: no rename replaces it.
    QFile::rename(path, path + ".aside");
    QDir().mkpath(path + "/entry");
    co_return config;
  };
  EXPECT_THROW(Await(migration.migrationIfNeeded(settings, std::move(restore))), AppError);
  ASSERT_TRUE(QDir(path).removeRecursively());
  ASSERT_TRUE(QFile::rename(path + ".aside", path));
  EXPECT_EQ(ReadAll(path), before);

  Reopen();
  const Config c = Run();
  const QList<Profile> profiles = Await(db_->profilesDao().query().get());
  ASSERT_EQ(profiles.size(), 2);
  EXPECT_TRUE(std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == c.currentProfileId; }));
  EXPECT_EQ(Await(db_->count("rules")), 3);
  EXPECT_EQ(Store()["version"], 1);
}

// The legacy WebDAV password has nowhere safe to go: the start fails, the
// legacy data stays as it was (password and all), and a later start with a
// working credential store converts it once, the password going there.
TEST_F(MigrationTest, ARefusedCredentialStoreKeepsTheLegacyPasswordForTheNextStart) {
  WriteStore({{"config", LegacySettings().dump()}, {"vantor_config", R"({"mixed-port":7891})"}});
  const QByteArray before = ReadAll(paths_.sharedPreferencesPath());
  creds_->setFailing(true);
  try {
    Run();
    FAIL() << "the conversion succeeded without keeping the password";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CREDENTIAL_STORE_ERROR");
    EXPECT_FALSE(e.message().contains("pw"));
  }
  EXPECT_EQ(ReadAll(paths_.sharedPreferencesPath()), before);
  EXPECT_EQ(prefs_->getVersion(), 0);
  EXPECT_TRUE(creds_->items().isEmpty());

  creds_->setFailing(false);
  Reopen();
  const Config c = Run();
  ASSERT_TRUE(c.davProps.has_value());
  EXPECT_EQ(c.davProps->password, "pw\"1");
  EXPECT_EQ(creds_->items().value(Preferences::kWebDavPasswordItem), "pw\"1");
  EXPECT_FALSE(ReadAll(paths_.sharedPreferencesPath()).contains("pw\\\"1"));
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_FALSE(Store().contains("vantor_config"));
  // The first start's rows, once.
  EXPECT_EQ(Await(db_->profilesDao().query().get()).size(), 2);
  EXPECT_EQ(Await(db_->count("rules")), 3);
}

// With no password to keep, a credential store that refuses everything is
// no reason to fail the conversion (removing the item is all it is asked).
TEST_F(MigrationTest, ARefusedCredentialStoreWithoutAPasswordStillConverts) {
  Json legacy = LegacySettings();
  legacy.erase("dav");
  WriteStore({{"config", legacy.dump()}});
  creds_->setFailing(true);
  Run();
  EXPECT_EQ(Store()["version"], 1);
  EXPECT_EQ(Await(db_->profilesDao().query().get()).size(), 2);
}

TEST_F(MigrationTest, MalformedIdentifierFailsTheWholeConversion) {
  Json legacy = LegacySettings();
  legacy["rules"][1]["id"] = 17;
  WriteStore({{"config", legacy.dump()}});
  EXPECT_THROW(Run(), AppError);
  EXPECT_EQ(restores_, 0);
  EXPECT_FALSE(Store().contains("version"));
}

TEST_F(MigrationTest, LegacyIdsNeverNameFilesOutsideTheProfiles) {
  FileExt::safeWriteAsString(dir_.filePath("secret.yaml"), "outside");
  Json legacy = LegacySettings();
  legacy["profiles"][0]["id"] = "../secret";
  legacy["currentProfileId"] = "../secret";
  WriteStore({{"config", legacy.dump()}});
  Run();
  ASSERT_EQ(restores_, 1);
  EXPECT_FALSE(QFileInfo::exists(paths_.getProfilePath(received_->profiles[0].id)));
}

// The conversion's edge cases, each on the smallest map that shows it.
TEST_F(MigrationTest, LegacyEdgeCasesConvert) {
  // Scripts only under "scriptProps"; a rule and a profile sharing one old
  // id; a disabled id no rule list names; a script override naming a
  // script that never existed; no current profile.
  const Json legacy = Json::parse(R"({
    "proxiesStyle": {},
    "scriptProps": {"scripts": [{"id": "s1", "content": "main", "label": "from props"}]},
    "rules": [{"id": "shared", "value": "MATCH,DIRECT"}],
    "profiles": [{"id": "shared", "label": "P", "url": "",
                  "overwrite": {"type": "standard",
                                "standardOverwrite": {"disabledRuleIds": ["nobody"]},
                                "scriptOverwrite": {"scriptId": "missing"}}}]
  })");
  WriteStore({{"config", legacy.dump()}});
  const Config c = Run();
  ASSERT_EQ(restores_, 1);
  const MigrationData& d = *received_;
  ASSERT_EQ(d.scripts.size(), 1);
  EXPECT_EQ(d.scripts[0].label, "from props");
  EXPECT_EQ(ReadAll(paths_.getScriptPath(d.scripts[0].id)), "main");
  ASSERT_EQ(d.rules.size(), 1);
  ASSERT_EQ(d.profiles.size(), 1);
  EXPECT_EQ(d.rules[0].id, d.profiles[0].id);
  // Only the global rule's link: the unknown disabled id gives none.
  EXPECT_EQ(d.links, (QList<ProfileRuleLink>{{std::nullopt, d.rules[0].id, std::nullopt, std::nullopt}}));
  EXPECT_EQ(d.profiles[0].scriptId, std::nullopt);
  EXPECT_EQ(c.currentProfileId, std::nullopt);
}

// A profile's own "scriptId" goes for its overwrite's script wherever it
// stands among the profile's members (before the overwrite, the erase moves
// the overwrite's place).
TEST_F(MigrationTest, TheOverwriteIsReadWhereverItStands) {
  const Json legacy = Json::parse(R"({
    "proxiesStyle": {},
    "scripts": [{"id": "s1", "content": "main", "label": "one"}],
    "profiles": [
      {"id": "before", "scriptId": "stale", "overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "s1"}},
       "label": "B"},
      {"id": "gone", "scriptId": "stale", "overwrite": {"type": "standard",
       "standardOverwrite": {"addedRules": [{"id": "r1", "value": "MATCH,DIRECT"}]},
       "scriptOverwrite": {"scriptId": "missing"}}, "label": "G"},
      {"overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "s1"}}, "id": "after", "scriptId": "stale",
       "label": "A"}
    ]
  })");
  WriteStore({{"config", legacy.dump()}});
  Run();
  ASSERT_EQ(restores_, 1);
  const MigrationData& d = *received_;
  ASSERT_EQ(d.scripts.size(), 1);
  ASSERT_EQ(d.profiles.size(), 3);
  const qint64 script = d.scripts[0].id;
  const struct {
    const char* label;
    OverwriteType type;
    std::optional<qint64> scriptId;
  } want[] = {{"B", OverwriteType::script, script}, {"G", OverwriteType::standard, std::nullopt},
              {"A", OverwriteType::script, script}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.profiles[i].label, want[i].label) << i;
    EXPECT_EQ(d.profiles[i].overwriteType, want[i].type) << i;
    EXPECT_EQ(d.profiles[i].scriptId, want[i].scriptId) << i;
  }
  ASSERT_EQ(d.rules.size(), 1);
  EXPECT_EQ(d.links, (QList<ProfileRuleLink>{{d.profiles[1].id, d.rules[0].id, RuleScene::added, std::nullopt}}));
  const Json& stored = d.configMap->get()["profiles"][1];
  EXPECT_FALSE(stored.contains("scriptId"));
  EXPECT_EQ(stored["overwriteType"], "standard");
}

// A legacy document that is no file (a directory, a pipe, a link to
// nothing) is left behind and the rest converts; a link to a file is
// copied, a plain file linked.
TEST_F(MigrationTest, LegacyDocumentsThatAreNoFilesAreLeftBehind) {
  FileExt::safeWriteAsString(paths_.profilesPath() + "/plain.yaml", "proxies: [plain]\n");
  FileExt::safeWriteAsString(dir_.filePath("elsewhere.yaml"), "proxies: [linked]\n");
  ASSERT_TRUE(QFile::link(dir_.filePath("elsewhere.yaml"), paths_.profilesPath() + "/link.yaml"));
  ASSERT_TRUE(QFile::link(dir_.filePath("nothing.yaml"), paths_.profilesPath() + "/dangling.yaml"));
  ASSERT_TRUE(QDir().mkpath(paths_.profilesPath() + "/dir.yaml"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(paths_.profilesPath() + "/pipe.yaml").constData(), 0600), 0);
  Json legacy = Json::parse(R"({"proxiesStyle": {}, "profiles": []})");
  const char* const ids[] = {"plain", "link", "dangling", "dir", "pipe", "missing"};
  for (const char* id : ids) legacy["profiles"].push_back({{"id", id}, {"label", id}, {"url", ""}});
  WriteStore({{"config", legacy.dump()}});
  Run();
  ASSERT_EQ(restores_, 1);
  const MigrationData& d = *received_;
  ASSERT_EQ(d.profiles.size(), 6);
  EXPECT_EQ(ReadAll(paths_.getProfilePath(d.profiles[0].id)), "proxies: [plain]\n");
  EXPECT_EQ(ReadAll(paths_.getProfilePath(d.profiles[1].id)), "proxies: [linked]\n");
  EXPECT_FALSE(QFileInfo(paths_.getProfilePath(d.profiles[1].id)).isSymLink());
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(QFileInfo::exists(paths_.getProfilePath(d.profiles[i].id))) << ids[i];
}

TEST_F(MigrationTest, ScriptsOfTheTopLevelListWinOverScriptProps) {
  const Json legacy = Json::parse(R"({
    "proxiesStyle": {},
    "scripts": [{"id": "a", "content": "top", "label": "top"}],
    "scriptProps": {"scripts": [{"id": "b", "content": "props", "label": "props"}]}
  })");
  WriteStore({{"config", legacy.dump()}});
  Run();
  ASSERT_EQ(received_->scripts.size(), 1);
  EXPECT_EQ(received_->scripts[0].label, "top");
}

}  // namespace
}  // namespace kalvento
