#include "common/preferences.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/app_error.h"
#include "common/file_ext.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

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
  for (const QByteArray& content : {QByteArray("{not json"), QByteArray("[1,2]")}) {
    FileExt::safeWriteAsBytes(path_, content);
    Preferences p = Open();
    EXPECT_FALSE(p.isInit());
    EXPECT_EQ(p.getVersion(), 0);
    EXPECT_FALSE(p.getSystemProxyRecoveryPending());
    EXPECT_FALSE(p.saveConfig(Config()));
    EXPECT_EQ(p.getConfigMap(), std::nullopt);
    p.setVersion();
    p.clearVantorConfig();
    EXPECT_EQ(ReadAll(path_), content);  // nothing touched the file
  }
}

TEST_F(PreferencesTest, ConfigTextMustHoldAnObject) {
  const std::pair<Json, bool> cases[] = {
      {Json("[1]"), false}, {Json("{bad"), false}, {Json(5), false}, {Json(R"({"overrideDns":true})"), true}};
  for (const auto& [text, present] : cases) {
    WriteStore({{"config", text}, {"vantor_config", text}});
    Preferences p = Open();
    EXPECT_TRUE(p.isInit());
    EXPECT_EQ(p.getConfigMap().has_value(), present) << text.dump();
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
    EXPECT_TRUE(p.saveConfig(c));
  }
  Preferences p = Open();
  EXPECT_EQ(p.getVersion(), 1);
  EXPECT_TRUE(p.getSystemProxyRecoveryPending());
  EXPECT_EQ(Config::fromJson(*p.getConfigMap()).currentProfileId, 42);
  p.setSystemProxyRecoveryPending(false);
  EXPECT_FALSE(Open().getSystemProxyRecoveryPending());
}

TEST_F(PreferencesTest, WebDavPasswordMovesToTheCredentialStore) {
  const Json stored = {{"davProps", {{"uri", "https://dav.example"}, {"user", "u"}, {"password", "s3cret!"}}}};
  WriteStore({{"config", stored.dump()}});
  Preferences p = Open();
  // A document that still holds the password is used as it is.
  const auto map = p.getConfigMap();
  EXPECT_EQ((*map)["davProps"]["password"], "s3cret!");
  EXPECT_TRUE(p.saveConfig(Config::fromJson(*map)));
  EXPECT_FALSE(ReadAll(path_).contains("s3cret!"));
  EXPECT_EQ(creds_->items().value(Preferences::kWebDavPasswordItem), "s3cret!");
  // Reading puts it back.
  const Config back = Config::fromJson(*Open().getConfigMap());
  EXPECT_EQ(back.davProps->password, "s3cret!");
  EXPECT_EQ(back.davProps->fileName, "backup.zip");
  // Settings without a password delete the item.
  Config none = back;
  none.davProps->password.reset();
  EXPECT_TRUE(p.saveConfig(none));
  EXPECT_TRUE(creds_->items().isEmpty());
}

TEST_F(PreferencesTest, UnwritableCredentialStoreNeverLeavesThePasswordInTheFile) {
  Preferences p = Open();
  creds_->setFailing(true);
  Config c;
  c.davProps = DavProps{"https://dav.example", "u", QStringLiteral("s3cret!"), "b.zip"};
  EXPECT_FALSE(p.saveConfig(c));
  const QByteArray file = ReadAll(path_);
  EXPECT_FALSE(file.contains("s3cret!"));
  EXPECT_TRUE(file.contains("dav.example"));  // the rest of the settings is saved
  // A store that cannot delete does not fail a save without a password.
  c.davProps->password.reset();
  EXPECT_TRUE(p.saveConfig(c));
}

TEST_F(PreferencesTest, SecretServiceUnreachableIsReported) {
  // No session bus here: the desktop store fails, and says so.
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.filePath("no-bus").toUtf8());
  auto secret = std::make_shared<SecretServiceCredentialStore>();
  try {
    secret->write("probe", "x");
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    GTEST_SKIP() << "a Secret Service is running here";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CREDENTIAL_STORE_ERROR");
  }
  Preferences p(path_, secret);
  Config c;
  c.davProps = DavProps{"https://dav.example", "u", QStringLiteral("s3cret!"), "b.zip"};
  EXPECT_FALSE(p.saveConfig(c));
  EXPECT_FALSE(ReadAll(path_).contains("s3cret!"));
  qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

TEST(ConfigJson, ShapesAndDefaults) {
  EXPECT_EQ(Config::realFromJson(std::nullopt), Config());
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
