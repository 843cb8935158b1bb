/*
 * Tests the line's parts singly and then together: strict parsing of the plan and the metadata,
 * the choice of errors that may try another host or the cache, the cache's files, the repository
 * and the core validator. The cache tests use real files in a temporary directory, and one ends a
 * forked process in the middle of a write. The repository tests inherit that cache and replace the
 * service and the core with scripted classes; the hosts asked and the events logged then show
 * which path a sync took.
 */
#include "service/line_resources.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// Text that does not parse gives an empty object, so a slip in a test's literal shows up as
// missing members and not as a parse error.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// Gives code and message joined by a colon, or nullopt when fn throws nothing. An exception of an
// unrelated type passes through to the test, which is why those are checked with EXPECT_THROW.
std::optional<QString> codeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const KalventoApiException& e) {
    return e.code() + ":" + e.message();
  }
  return std::nullopt;
}

TEST(LinePlanTest, ReadsStrictlyAndWritesInItsOrder) {
  // 3.0 counts as the whole number 3, while 1.5 is refused further down. 08:00 at +08:00 is
  // midnight UTC, and it is written back in UTC with milliseconds.
  const KalventoPlan p = KalventoPlan::fromJson(obj(
      R"({"name":"Pro","status":"active","traffic":{"used_bytes":3.0,"total_bytes":10,"remaining_bytes":7},"expires_at":"2027-01-01T08:00:00+08:00"})"));
  EXPECT_EQ(p.status, KalventoPlanStatus::active);
  EXPECT_EQ(p.usedBytes, 3);
  EXPECT_EQ(p.expiresAt, QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC));
  EXPECT_EQ(p.toJson().dump(),
            R"({"name":"Pro","status":"active","traffic":{"used_bytes":3,"total_bytes":10,"remaining_bytes":7},"expires_at":"2027-01-01T00:00:00.000Z"})");
  // What toJson writes must be readable by the strict parser and give an equal plan, since the
  // policy file has to bring a plan back unchanged.
  EXPECT_EQ(KalventoPlan::fromJson(obj(QJsonDocument::fromJson(QByteArray::fromStdString(p.toJson().dump())).toJson())), p);
  // Bought, used up, reported as none: exhausted.
  EXPECT_EQ(KalventoPlan::fromJson(obj(R"({"name":"Pro","status":"none","traffic":{"used_bytes":5,"total_bytes":0,"remaining_bytes":0},"expires_at":"2027-01-01T00:00:00Z"})")).status,
            KalventoPlanStatus::trafficExhausted);
  struct Case {
    const char* json;
    const char* message;
  };
  // The message names the part that is wrong. What remains may not exceed the total, so 2 of 1 is
  // refused, yet use may: 5 used of a total of 0 was accepted above.
  const Case bad[] = {
      {R"({"status":1,"traffic":{}})", "套餐响应格式不正确"},
      {R"({"status":"active"})", "套餐响应格式不正确"},
      {R"({"status":"active","traffic":{"used_bytes":-1,"total_bytes":1,"remaining_bytes":1}})", "套餐流量响应格式不正确"},
      {R"({"status":"active","traffic":{"used_bytes":1.5,"total_bytes":1,"remaining_bytes":1}})", "套餐流量响应格式不正确"},
      {R"({"status":"active","traffic":{"used_bytes":0,"total_bytes":1,"remaining_bytes":2}})", "套餐流量响应格式不正确"},
      {R"({"status":"active","name":5,"traffic":{"used_bytes":0,"total_bytes":1,"remaining_bytes":1}})", "套餐名称响应格式不正确"},
      {R"({"status":"active","expires_at":"soon","traffic":{"used_bytes":0,"total_bytes":1,"remaining_bytes":1}})", "套餐到期时间响应格式不正确"},
      {R"({"status":"paused","traffic":{"used_bytes":0,"total_bytes":1,"remaining_bytes":1}})", "套餐状态响应格式不正确"},
  };
  for (const Case& c : bad)
    EXPECT_EQ(codeOf([&] { KalventoPlan::fromJson(obj(c.json)); }), QString("INVALID_RESPONSE:") + QString::fromUtf8(c.message)) << c.json;
}

TEST(LineSubscriptionTest, ChecksEveryMember) {
  const QString rev(64, 'a');
  // The extra members come after the valid ones and repeat their names. Qt's parser keeps the last
  // value of a repeated key, so each extra replaces a good value with a bad one.
  const auto json = [&](const QString& extra) {
    return obj(QString(R"({"revision":"%1","generated_at":"2026-12-01T00:00:00Z","node_count":2,"config_endpoint":"/api/client/v1/subscription/config","update_interval_seconds":86400%2})")
                   .arg(rev, extra).toUtf8());
  };
  EXPECT_EQ(KalventoSubscription::fromJson(json("")).nodeCount, 2);
  for (const char* extra : {R"(,"update_interval_seconds":0)", R"(,"node_count":0)", R"(,"revision":"ABC")",
                            R"(,"config_endpoint":"/other")", R"(,"generated_at":"x")"}) {
    EXPECT_EQ(codeOf([&] { KalventoSubscription::fromJson(json(extra)); }), "INVALID_RESPONSE:线路元数据响应格式不正确") << extra;
  }
  // The upper-case revision is wrong and the other members are absent as well, so the check asks
  // for a failure without saying which.
  EXPECT_TRUE(codeOf([&] { KalventoSubscription::fromJson(obj(QString(R"({"revision":"%1"})").arg(QString(64, 'A')).toUtf8())); }));
}

TEST(LineFailureClassTest, StaleCacheAndFailover) {
  struct Case {
    const char* code;
    std::optional<int> status;
    bool api;
    bool stale, failover;
  };
  // The rows also fix which rule wins. The API flag rules out both ways even with status 500, and
  // so does PLAN_EXPIRED without the flag. SUBSCRIPTION_UNAVAILABLE passes with 503 but not with
  // 429, and HTTP_ERROR goes by its status: 502 passes, 404 does not. CONFIG_VALIDATION_FAILED and
  // LOGIN_ENDPOINTS_UNAVAILABLE may use the cache but not another host. A code that is not known
  // gets neither.
  const Case cases[] = {
      {"NETWORK_UNAVAILABLE", {}, false, true, true}, {"CONFIG_REVISION_MISMATCH", {}, false, true, true},
      {"CONFIG_VALIDATION_FAILED", {}, false, true, false}, {"LOGIN_ENDPOINTS_UNAVAILABLE", {}, false, true, false},
      {"SUBSCRIPTION_UNAVAILABLE", 503, false, true, true}, {"HTTP_ERROR", 502, false, true, true},
      {"HTTP_ERROR", 404, false, false, false}, {"RATE_LIMITED", 429, false, false, false},
      {"SUBSCRIPTION_UNAVAILABLE", 429, false, false, false}, {"INTERNAL", 500, true, false, false},
      {"PLAN_EXPIRED", 500, false, false, false}, {"AUTH_TOKEN_EXPIRED", {}, false, false, false},
      {"SOMETHING", {}, false, false, false},
  };
  // No row allows another host without also allowing the cache, so when the hosts run out the
  // cache can still be tried.
  for (const Case& c : cases) {
    const KalventoApiException e(c.code, "m", c.status, std::nullopt, c.api);
    EXPECT_EQ(canUseKalventoStaleCache(e), c.stale) << c.code;
    EXPECT_EQ(canFailoverKalventoSubscriptionHost(e), c.failover) << c.code;
  }
}

// Fixed times make two calls with the same arguments equal, so a configuration read back can be
// compared whole. The revision has the right form but is not the hash of the text; the cache
// stores it as given.
KalventoCachedConfig config(qint64 account, const QString& yaml) {
  return {account, QString(64, 'b'), 3, QDateTime(QDate(2026, 12, 1), QTime(1, 0), Qt::UTC),
          QDateTime(QDate(2026, 12, 1), QTime(2, 0), Qt::UTC), yaml};
}

// GoogleTest makes a new fixture object for each test, so each starts with an empty cache
// directory. dir_ has to be declared before cache_, whose path is built from it.
class LineCacheTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  FileKalventoConfigCache cache_{dir_.filePath("line-cache")};
  QString file(qint64 account, const char* name) { return cache_.accountDirectory(account) + "/" + name; }
};

TEST_F(LineCacheTest, WritesReadsAndKeepsAccountsApart) {
  EXPECT_FALSE(cache_.read(7));
  cache_.write(config(7, "proxies: []\n# 线路\n"));
  EXPECT_EQ(cache_.read(7), config(7, "proxies: []\n# 线路\n"));
  // A finished write leaves neither of these files; one of them still there would mean a write
  // that stopped halfway.
  EXPECT_FALSE(QFile::exists(file(7, "official-line-cache.previous.json")));
  EXPECT_FALSE(QFile::exists(file(7, "official-line-cache.next.json")));
  cache_.write(config(7, "second"));
  EXPECT_EQ(cache_.read(7)->yaml, "second");
  // Another account's file in this account's place is not taken.
  QDir().mkpath(cache_.accountDirectory(8));
  // The copy lies under account 8 but carries the id 7 inside, so it reads as no cache.
  QFile::copy(file(7, "official-line-cache.json"), file(8, "official-line-cache.json"));
  EXPECT_FALSE(cache_.read(8));
  EXPECT_THROW(cache_.write(config(7, "")), AppError);
  // One byte is written per x in UTF-8, so this text is 8388609 bytes, one over the limit. Neither
  // refused write may disturb the current file, as the next check shows.
  EXPECT_THROW(cache_.write(config(7, QString(kMaxLineConfigBytes + 1, 'x'))), AppError);
  EXPECT_EQ(cache_.read(7)->yaml, "second");
}

TEST_F(LineCacheTest, AHandEditedFileLosesToThePreviousOne) {
  // As an interrupted write leaves it: the new line current, the old one previous.
  cache_.write(config(7, "old line"));
  // Kept under a name the cache does not use, because the next write clears the previous file
  // away; it gets its real name after that write.
  QFile::copy(file(7, "official-line-cache.json"), file(7, "old.json"));
  cache_.write(config(7, "new line"));
  QFile::rename(file(7, "old.json"), file(7, "official-line-cache.previous.json"));
  EXPECT_EQ(cache_.read(7)->yaml, "new line");
  QFile f(file(7, "official-line-cache.json"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  f.close();
  // The replacement has the same length and leaves the JSON well formed, so just the check over
  // the contents can notice the edit. The read must then turn to the previous file, and give
  // nothing once that is removed too.
  text.replace("new line", "new lime");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
  f.close();
  EXPECT_EQ(cache_.read(7)->yaml, "old line");
  QFile::remove(file(7, "official-line-cache.previous.json"));
  EXPECT_FALSE(cache_.read(7));
}

TEST_F(LineCacheTest, AProcessEndingBetweenTheRenamesLeavesAReadableCache) {
  cache_.write(config(7, "old line"));
  for (const char* step : {"staged", "moved-aside", "published"}) {
    // The child shares the directory but has its own copy of cache_, so the hook set there does
    // not exist in the parent, which then sees the disk as an interrupted write leaves it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cache_.onStep = [step](const char* at) {
        // Compared as strings, since comparing the two pointers would say nothing about the text.
        // _exit ends the child without running destructors, so the child's dir_ cannot delete the
        // directory the parent still needs.
        if (std::string(at) == step) _exit(0);
      };
      cache_.write(config(7, "new line"));
      // Reached when the step was not announced. The code 1 fails the parent's check, so a
      // complete write cannot pass for an interrupted one.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step;
    const std::optional<KalventoCachedConfig> read = cache_.read(7);
    ASSERT_TRUE(read) << step;
    // Until the new file is published the old line has to be found: after "staged" it is still the
    // current file, after "moved-aside" it is the previous one.
    EXPECT_EQ(read->yaml, std::string(step) == "published" ? "new line" : "old line") << step;
    // The next write finds and clears what was left.
    cache_.write(config(7, "old line"));
  }
}

TEST_F(LineCacheTest, ThePolicyRoundTripsPerAccount) {
  EXPECT_FALSE(cache_.readPolicy(7));
  KalventoLinePolicy p;
  p.plan = KalventoPlan{QString("Pro"), KalventoPlanStatus::expired, 1, 2, 1, std::nullopt};
  p.denialCode = "PLAN_EXPIRED";
  cache_.savePolicy(7, p);
  const std::optional<KalventoLinePolicy> back = cache_.readPolicy(7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->plan, p.plan);
  EXPECT_EQ(back->denialCode, "PLAN_EXPIRED");
  // The comma expression creates the directory before the copy, which would fail without it. The
  // policy of account 7 in the place of account 9 counts as none.
  QFile::copy(file(7, "plan-policy.json"), (QDir().mkpath(cache_.accountDirectory(9)), file(9, "plan-policy.json")));
  EXPECT_FALSE(cache_.readPolicy(9));
  QFile f(file(7, "plan-policy.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("{broken");
  f.close();
  // A damaged file throws where an absent or foreign one gives nullopt, so a caller can tell a
  // lost policy from one that was not saved.
  EXPECT_THROW(cache_.readPolicy(7), AppError);
}

// ---- the repository over a scripted remote ------------------------------------------

class ScriptedRemote : public KalventoResourceRemote {
 public:
  // An empty object would not pass KalventoPlan::fromJson; the repository tests here do not ask
  // for the plan.
  QCoro::Task<QJsonObject> fetchPlan(QString) override { co_return QJsonObject{}; }
  QCoro::Task<QJsonObject> fetchSubscription(QString) override {
    if (subscriptionError) throw *subscriptionError;
    co_return obj(QString(R"({"revision":"%1","generated_at":"2026-12-01T00:00:00Z","node_count":2,"config_endpoint":"/api/client/v1/subscription/config","update_interval_seconds":86400})")
                      .arg(revision).toUtf8());
  }
  QCoro::Task<KalventoDownloadedConfig> fetchConfig(std::optional<QString> base, QString) override {
    const QString at = base.value_or("api");
    // Recorded before the answer is chosen, so a host that fails is listed too.
    tried.append(at);
    // operator[] on an unknown key would insert a default Answer, and its absent revision would
    // count as a mismatch. A host without a script gets a good text under the announced revision
    // instead.
    if (answers.contains(at)) {
      const auto& a = answers[at];
      if (a.error) throw *a.error;
      co_return KalventoDownloadedConfig{a.yaml, a.revision};
    }
    co_return KalventoDownloadedConfig{"proxies: []\n", revision};
  }
  QCoro::Task<QStringList> resolveSubscriptionBaseUrls(bool refresh) override {
    // Adds 1 for a refresh and 0 otherwise, so it counts refreshes and not calls.
    refreshes += refresh;
    QStringList out = refresh ? refreshed : bases;  // a copy: co_return moves from an lvalue
    co_return out;
  }
  // An error takes precedence over the text. The revision starts out absent, so an answer that
  // sets neither is a mismatch.
  struct Answer {
    std::optional<KalventoApiException> error;
    QString yaml = "proxies: []\n";
    std::optional<QString> revision;
    static Answer fails(KalventoApiException e) {
      Answer a;
      a.error = std::move(e);
      return a;
    }
    static Answer announcing(std::optional<QString> revision) {
      Answer a;
      a.revision = std::move(revision);
      return a;
    }
  };
  QString revision = QString(64, 'c');
  QStringList bases, refreshed;
  QHash<QString, Answer> answers;
  std::optional<KalventoApiException> subscriptionError;
  QStringList tried;
  int refreshes = 0;
};

class ScriptedValidator : public KalventoConfigValidator {
 public:
  // Serves for downloaded and cached text alike: the repository validates a cached line again
  // before it falls back to it.
  QCoro::Task<void> validate(QString yaml) override {
    seen.append(yaml);
    if (yaml.contains("broken")) throw KalventoApiException("CONFIG_INVALID", "线路配置无法加载，已保留上一次可用配置");
    co_return;
  }
  QStringList seen;
};

class LineRepositoryTest : public LineCacheTest {
 protected:
  KalventoApiException net() { return KalventoApiException("NETWORK_UNAVAILABLE", "网络连接不可用，请稍后重试"); }
  ScriptedRemote remote_;
  ScriptedValidator validator_;
  QStringList events_;
  // Holds references to the remote, the cache and the validator, and its log callback writes to
  // events_; all of them are declared earlier and so outlive it.
  DefaultKalventoResourceRepository repo_{remote_, cache_, validator_,
                                          [this](const QString& e, const DiagnosticFields&, LogLevel) { events_.append(e); }};
};

TEST_F(LineRepositoryTest, ARevisionMismatchFailsOverAndARefreshAddsOnlyNewBases) {
  remote_.bases = {"https://a", "https://b"};
  remote_.refreshed = {"https://b", "https://c"};
  // The same digits in upper case are a mismatch, because the revisions are compared exactly.
  remote_.answers["https://a"] = ScriptedRemote::Answer::announcing(remote_.revision.toUpper());
  remote_.answers["https://b"] = ScriptedRemote::Answer::fails(net());
  const KalventoConfigSyncResult r = Await(repo_.syncConfiguration(7, "t1"));
  // a mismatches and b has no network. The refreshed list is b and c, but b has already been
  // tried, so c alone is added: three downloads, two failed candidates and one refresh.
  EXPECT_EQ(remote_.tried, (QStringList{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(remote_.refreshes, 1);
  EXPECT_EQ(r.freshness, KalventoConfigFreshness::fresh);
  EXPECT_EQ(r.configuration.revision, remote_.revision);
  EXPECT_EQ(r.configuration.nodeCount, 2);
  EXPECT_EQ(events_.count("subscription_candidate_failed"), 2);
}

TEST_F(LineRepositoryTest, NoBasesUsesTheApiRootAndAMissingHeaderIsAMismatch) {
  remote_.answers["api"] = ScriptedRemote::Answer::announcing(std::nullopt);
  const auto e = codeOf([&] { Await(repo_.syncConfiguration(7, "t")); });
  EXPECT_EQ(e, "CONFIG_REVISION_MISMATCH:线路版本校验失败，已保留上一次可用配置");
  // With both lists empty the download goes out without a base, and the refresh brings nothing
  // more to try.
  EXPECT_EQ(remote_.tried, QStringList{"api"});
}

TEST_F(LineRepositoryTest, RateLimitsAndApiErrorsNeitherFailOverNorUseTheCache) {
  // A usable line is in the cache, so an error that comes through below shows that the cache was
  // passed over on purpose.
  cache_.write(config(7, "cached line"));
  remote_.bases = {"https://a", "https://b"};
  remote_.answers["https://a"] = ScriptedRemote::Answer::fails(KalventoApiException("SUBSCRIPTION_UNAVAILABLE", "x", 429));
  EXPECT_EQ(codeOf([&] { Await(repo_.syncConfiguration(7, "t")); }), "SUBSCRIPTION_UNAVAILABLE:x");
  remote_.answers["https://a"] =
      ScriptedRemote::Answer::fails(KalventoApiException("NO_AVAILABLE_NODES", "none", 409, std::nullopt, true));
  // Cleared so that the list holds the second sync alone: the API error stops at a, and b is not
  // asked.
  remote_.tried.clear();
  EXPECT_EQ(codeOf([&] { Await(repo_.syncConfiguration(7, "t")); }), "NO_AVAILABLE_NODES:none");
  EXPECT_EQ(remote_.tried, QStringList{"https://a"});
}

TEST_F(LineRepositoryTest, ANetworkFailureFallsBackToAValidCache) {
  remote_.subscriptionError = net();
  // With nothing cached the network error itself comes through, and the miss is logged.
  // NETWORK_UNAVAILABLE is 19 characters, so left(19) cuts the message off.
  EXPECT_EQ(codeOf([&] { Await(repo_.syncConfiguration(7, "t")); })->left(19), "NETWORK_UNAVAILABLE");
  EXPECT_TRUE(events_.contains("line_cache_miss"));
  cache_.write(config(7, "cached line"));
  const KalventoConfigSyncResult r = Await(repo_.syncConfiguration(7, "t"));
  EXPECT_EQ(r.freshness, KalventoConfigFreshness::staleCache);
  EXPECT_EQ(r.configuration.yaml, "cached line");
  EXPECT_EQ(r.warningCode, "NETWORK_UNAVAILABLE");
  // A cache the core no longer accepts counts as none.
  cache_.write(config(7, "broken line"));
  EXPECT_TRUE(codeOf([&] { Await(repo_.syncConfiguration(7, "t")); }));
  // Account 0 is a caller's mistake, so it is refused with an ArgumentError and does not turn into
  // a fallback to the cache.
  EXPECT_THROW(Await(repo_.syncConfiguration(0, "t")), ArgumentError);
}

TEST_F(LineRepositoryTest, ACommitThatCannotWriteWarns) {
  KalventoConfigSyncResult r{config(7, "line"), KalventoConfigFreshness::fresh, {}, {}};
  EXPECT_FALSE(repo_.commitConfiguration(r).warningCode);
  EXPECT_EQ(cache_.read(7)->yaml, "line");
  // The account directory becomes a file: nothing can be written there.
  QDir(cache_.accountDirectory(8)).removeRecursively();
  // The commit for account 7 has already created the parent directory, so this file can be made in
  // it.
  QFile blocker(cache_.accountDirectory(8));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const KalventoConfigSyncResult failed = repo_.commitConfiguration({config(8, "line"), KalventoConfigFreshness::fresh, {}, {}});
  // The line is in use by the time of the commit, so a failed write comes back as a warning on the
  // result and does not throw.
  EXPECT_EQ(failed.warningCode, "CACHE_WRITE_FAILED");
  EXPECT_EQ(failed.warningMessage, "线路已应用，但无法保存离线缓存");
  // A stale result came from the cache and is not written again, so the blocked directory causes
  // no warning.
  const KalventoConfigSyncResult stale{config(8, "line"), KalventoConfigFreshness::staleCache, {}, {}};
  EXPECT_FALSE(repo_.commitConfiguration(stale).warningCode);
}

TEST(CoreConfigValidatorTest, EmptyRefusedAndSilentCoreIsNotAValidation) {
  QString seenPath;
  // An empty answer means the text loads. The lambda is kept inside accepting, so its captures
  // stay valid while the task runs.
  CoreKalventoConfigValidator accepting([&](QString path) -> QCoro::Task<QString> {
    seenPath = path;
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    co_return f.readAll() == "proxies: []\n" ? QString() : QStringLiteral("bad");
  });
  Await(accepting.validate("proxies: []\n"));
  EXPECT_TRUE(seenPath.contains("kalvento-config-validation-"));
  // The temporary file and its directory must both be gone once the validation ends, since the
  // text holds the account's servers and passwords.
  EXPECT_FALSE(QFile::exists(seenPath));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(seenPath).path()));
  const auto code = [](KalventoConfigValidator& v, QString yaml) {
    try {
      Await(v.validate(yaml));
    } catch (const KalventoApiException& e) {
      return e.code();
    }
    return QString();
  };
  EXPECT_EQ(code(accepting, "other: 1\n"), "CONFIG_INVALID");
  EXPECT_EQ(code(accepting, "  \n"), "CONFIG_INVALID");
  CoreKalventoConfigValidator silent([](QString) -> QCoro::Task<QString> {
    // The core gave no verdict on the text, so the code differs from a refusal:
    // CONFIG_VALIDATION_FAILED, which may fall back to the cache by the table above.
    throw AppError("CORE_NO_ANSWER", "CORE_VALIDATE_NO_RESPONSE");
    // Not reached, but a co_return is what makes the lambda a coroutine. Without it the exception
    // would leave the call itself and not the awaited task.
    co_return QString();
  });
  EXPECT_EQ(code(silent, "proxies: []\n"), "CONFIG_VALIDATION_FAILED");
}

}  // namespace
}  // namespace kalvento
