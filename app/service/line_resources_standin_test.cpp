#include <QCryptographicHash>
#include <QUrl>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/credential_store.h"
#include "service/deployment.h"
#include "service/line_resources.h"
#include "service/remote_config.h"
#include "service/session.h"
#include "service/standin_fixture.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// Takes any text with a "proxies" key; stands in for the core here.
class YamlShapeValidator : public KalventoConfigValidator {
 public:
  // The exception is kept in the task and rises again where it is awaited, so the repository meets
  // it as it would a refusal by the core.
  QCoro::Task<void> validate(QString yaml) override {
    if (!yaml.contains("proxies:")) throw KalventoApiException("CONFIG_INVALID", "线路配置无法加载，已保留上一次可用配置");
    co_return;
  }
};

// The line's resources over a signed-in session against the stand-in: its
// remote configuration names the subscription root beside the API roots.
class LineResourcesStandinTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A fatal failure or a skip in the base's SetUp returns from that function alone; without this
    // check the lines below would still run.
    if (HasFatalFailure() || IsSkipped()) return;
    standin_->control("POST", "/__ctl/accounts", {{"email", "line@example.test"}, {"password", "pass-word-1"}});
    const std::optional<KalventoDeployment> d = readStandinDeployment(standin_->infoPath());
    ASSERT_TRUE(d);
    KalventoRemoteConfigService::Options c;
    c.settings = remoteConfigSettings(*d);
    config_ = std::make_shared<KalventoRemoteConfigService>(std::move(c));
    api_ = std::make_unique<KalventoApiClient>(deploymentClientOptions(*d, config_));
    store_ = std::make_unique<KalventoSessionStore>(keychain_);
    session_ = std::make_unique<KalventoSession>(*api_, *store_);
    account_ = Await(session_->login("line@example.test", "", "pass-word-1", false));
    remote_ = std::make_unique<ApiKalventoResourceRemote>(*session_, *config_);
    repo_ = std::make_unique<DefaultKalventoResourceRepository>(*remote_, cache_, validator_);
  }
  QString line(const QJsonObject& change) {
    QJsonObject body = change;
    body["email"] = "line@example.test";
    return standin_->control("POST", "/__ctl/line", body).value("revision").toString();
  }
  // The hosts that served the configuration download, in order.
  QStringList downloads() {
    QStringList out;
    for (const auto& e : standin_->log()) {
      const QJsonObject o = e.toObject();
      if (o.value("path").toString().endsWith("/subscription/config")) out.append(o.value("root").toString());
    }
    return out;
  }
  // Gives NONE when the sync returns a result, and that includes a stale one from the cache.
  // Exceptions of an unrelated type pass through and fail the test.
  QString failure(qint64 account) {
    try {
      Await(repo_->syncConfiguration(account, "trace"), 60000);
    } catch (const KalventoApiException& e) {
      return e.code();
    }
    return "NONE";
  }
  // Read from account_ at each call, so a new login changes the id for the syncs that follow.
  qint64 id() const { return account_.value("id").toInteger(); }

  // Members are destroyed in reverse order: repo_ goes before the remote_, validator_ and cache_
  // it holds references to, and remote_ before session_ and config_. dir_ must stay above cache_,
  // which takes its path from it.
  MemoryCredentialStore keychain_;
  std::shared_ptr<KalventoRemoteConfigService> config_;
  std::unique_ptr<KalventoApiClient> api_;
  std::unique_ptr<KalventoSessionStore> store_;
  std::unique_ptr<KalventoSession> session_;
  QJsonObject account_;
  QTemporaryDir dir_;
  FileKalventoConfigCache cache_{dir_.filePath("line-cache")};
  YamlShapeValidator validator_;
  std::unique_ptr<ApiKalventoResourceRemote> remote_;
  std::unique_ptr<DefaultKalventoResourceRepository> repo_;
};

TEST_F(LineResourcesStandinTest, DownloadsTheAnnouncedRevisionFromTheFirstBase) {
  const QString yaml = "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n";
  const QString revision = line({{"yaml", yaml}, {"node_count", 1}});
  // The revision is the SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
  EXPECT_EQ(revision, QCryptographicHash::hash(yaml.toUtf8(), QCryptographicHash::Sha256).toHex());
  const KalventoPlan plan = Await(repo_->getPlan("trace"));
  EXPECT_EQ(plan.status, KalventoPlanStatus::active);
  const KalventoConfigSyncResult r = Await(repo_->syncConfiguration(id(), "trace"));
  EXPECT_EQ(r.freshness, KalventoConfigFreshness::fresh);
  EXPECT_EQ(r.configuration.yaml, yaml);
  EXPECT_EQ(r.configuration.revision, revision);
  EXPECT_EQ(r.configuration.accountId, id());
  // The API fallback root is no subscription base: the second API root comes first.
  EXPECT_EQ(downloads(), QStringList{QUrl(standin_->roots()[1]).host()});
  EXPECT_FALSE(repo_->commitConfiguration(r).warningCode);
  EXPECT_EQ(Await(repo_->readCachedConfiguration(id()))->yaml, yaml);
}

TEST_F(LineResourcesStandinTest, FailuresOfABaseMoveOnToTheSubscriptionRoot) {
  line({{"yaml", "proxies: []\n"}});
  const QString second = QUrl(standin_->roots()[1]).host();
  const QString subscription = QUrl(standin_->subscriptionRoot()).host();
  // A 503 is a failure that may move to another host, so the log shows both hosts in order and the
  // caller still gets a fresh text.
  standin_->fault(second, "GET /subscription/config", "status:503", 1);
  EXPECT_EQ(Await(repo_->syncConfiguration(id(), "t")).configuration.yaml, "proxies: []\n");
  EXPECT_EQ(downloads(), (QStringList{second, subscription}));

  // The reset takes the account and the request log with it: the account is made and signed in
  // again, and the downloads checked below start from an empty list.
  standin_->control("POST", "/__ctl/reset");
  standin_->control("POST", "/__ctl/accounts", {{"email", "line@example.test"}, {"password", "pass-word-1"}});
  account_ = Await(session_->login("line@example.test", "", "pass-word-1", false));
  // A rate limit neither moves on nor takes the cache.
  standin_->fault(second, "GET /subscription/config", "429:5", 1);
  EXPECT_EQ(failure(id()), "RATE_LIMITED");
  EXPECT_EQ(downloads(), QStringList{second});
}

TEST_F(LineResourcesStandinTest, RevisionAndBodyFaultsFailEveryBase) {
  struct Case {
    const char* mode;
    const char* code;
  };
  for (const Case c : {Case{"revision_mismatch", "CONFIG_REVISION_MISMATCH"},
                       Case{"missing_revision_header", "CONFIG_REVISION_MISMATCH"},
                       Case{"blank_config", "INVALID_RESPONSE"}}) {
    line({{"mode", c.mode}});
    standin_->control("POST", "/__ctl/faults/clear");
    // The log still holds the earlier cases' downloads, so each case counts the difference.
    const int before = static_cast<int>(downloads().size());
    // Nothing has been committed yet, so there is no cached line that could turn the failure into
    // a stale result.
    EXPECT_EQ(failure(id()), c.code) << c.mode;
    // Both bases, then the refreshed configuration adds none.
    EXPECT_EQ(downloads().size() - before, 2) << c.mode;
  }
  // With a good cache the same failure serves the cached line.
  line({{"mode", ""}, {"yaml", "proxies: []\n"}});
  // The commit stores the good text. The next change makes the downloads mismatch, so the sync
  // returns this older text together with the code of the failure that led to it.
  repo_->commitConfiguration(Await(repo_->syncConfiguration(id(), "t")));
  line({{"mode", "revision_mismatch"}, {"yaml", "proxies: [] # newer\n"}});
  const KalventoConfigSyncResult r = Await(repo_->syncConfiguration(id(), "t"));
  EXPECT_EQ(r.freshness, KalventoConfigFreshness::staleCache);
  EXPECT_EQ(r.warningCode, "CONFIG_REVISION_MISMATCH");
  EXPECT_EQ(r.configuration.yaml, "proxies: []\n");
}

TEST_F(LineResourcesStandinTest, ADeniedPlanIsTheServicesVerdict) {
  line({{"plan_error", "PLAN_EXPIRED"}});
  try {
    Await(repo_->getPlan("t"));
    ADD_FAILURE() << "an expired plan was read";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "PLAN_EXPIRED");
    // A verdict of the service itself is marked as an API error, and such an error rules out the
    // cache: a denied plan must not be got round by serving the last good line.
    EXPECT_TRUE(e.isApiError);
    EXPECT_FALSE(canUseKalventoStaleCache(e));
  }
}

}  // namespace
}  // namespace kalvento
