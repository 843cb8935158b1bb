#include "service/session.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QtEndian>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QSet>
#include <QUrl>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include "service/service_http.h"
#include "service/standin_fixture.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Standin;

// A store whose writes can be made to fail while reads and removals work.
class WriteFailingStore : public MemoryCredentialStore {
 public:
  QCoro::Task<void> write(QString item, QString secret) override {
    if (failWrites) throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("store locked"));
    QCoro::Task<void> inner = MemoryCredentialStore::write(std::move(item), std::move(secret));
    co_await std::move(inner);
  }
  bool failWrites = false;
};

// A store whose removals are counted and, while held, wait until the test
// releases them (a secret service answering slowly), then pass or fail.
class GatedStore : public MemoryCredentialStore {
 public:
  GatedStore() { gate_.start(); }
  QCoro::Task<void> remove(QString item) override {
    ++removals;
    if (held) {
      const QFuture<void> open = gate_.future();
      co_await qCoro(open).waitForFinished();
    }
    if (failRemovals) throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("store locked"));
    QCoro::Task<void> inner = MemoryCredentialStore::remove(std::move(item));
    co_await std::move(inner);
  }
  void release() { gate_.finish(); }
  bool held = false;
  bool failRemovals = false;
  int removals = 0;

 private:
  QPromise<void> gate_;
};

// This process's established TCP connections to a root (an IPv4 address and
// port): its socket descriptors matched against the kernel's table. The
// address counts too: the stand-in binds each host to port 0, and the
// kernel may give its control address the same number as a root.
// This process's established connections to root, by their local ports;
// empty when the table cannot be read.
QSet<int> portsTo(const QUrl& root) {
  const quint32 ip = QHostAddress(root.host()).toIPv4Address();
  // The table writes the address's bytes in network order read as a native
  // integer, in hex; the port as a number.
  const QByteArray remote = QByteArray::number(qToBigEndian(ip), 16).rightJustified(8, '0').toUpper() + ':' +
                            QByteArray::number(root.port(), 16).rightJustified(4, '0').toUpper();
  QSet<QString> inodes;
  for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = fd.symLinkTarget().section('/', -1);
    if (target.startsWith("socket:[")) inodes.insert(target.mid(8).chopped(1));
  }
  QFile table("/proc/net/tcp");
  QSet<int> ports;
  if (!table.open(QIODevice::ReadOnly)) return ports;
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 10 || f[3] != "01") continue;  // ESTABLISHED
    if (f[2] == remote && inodes.contains(QString::fromLatin1(f[9]))) ports.insert(f[1].split(':').value(1).toInt(nullptr, 16));
  }
  return ports;
}

class SessionStandinTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    standin_->control("POST", "/__ctl/accounts", {{"email", "user@example.test"}, {"password", "pass-word-1"}});
  }

  // One run of the app: a client and a session over the shared store.
  struct App {
    std::unique_ptr<KalventoApiClient> api;
    std::unique_ptr<KalventoSessionStore> store;
    std::unique_ptr<KalventoSession> session;
  };
  App start(QStringList roots = {}) {
    KalventoApiClient::Options o;
    o.fallbackRoot = standin_->roots().first();
    if (!roots.isEmpty()) {
      o.fallbackRoot = roots.first();
      o.resolve = [roots](bool) -> QCoro::Task<std::optional<QStringList>> { co_return roots; };
    }
    o.trustAnchors = standin_->trustAnchors();
    App app;
    app.api = std::make_unique<KalventoApiClient>(std::move(o));
    app.store = std::make_unique<KalventoSessionStore>(*store_);
    app.session = std::make_unique<KalventoSession>(*app.api, *app.store);
    return app;
  }


  QString failureCode(QCoro::Task<bool> task) {
    try {
      Await(std::move(task), 60000);
    } catch (const KalventoApiException& e) {
      return e.code();
    }
    return "NONE";
  }

  WriteFailingStore keychain_;
  CredentialStore* store_ = &keychain_;
};


TEST_F(SessionStandinTest, ARememberedLoginSurvivesARestartAndNeverReachesTheLog) {
  {
    App app = start();
    const QJsonObject account = Await(app.session->login(" user@example.test ", "  ", "pass-word-1", true));
    EXPECT_EQ(account.value("email").toString(), "user@example.test");
    EXPECT_TRUE(app.session->remembered());
  }
  ASSERT_TRUE(keychain_.items().contains(KalventoSessionStore::kTokenItem));
  const QString refresh = keychain_.items().value(KalventoSessionStore::kTokenItem);
  EXPECT_FALSE(keychain_.items().value(KalventoSessionStore::kSnapshotItem).contains(refresh));

  App again = start();
  EXPECT_TRUE(Await(again.session->restoreSession()));
  EXPECT_TRUE(again.session->hasAccessToken());
  EXPECT_EQ(Await(again.session->getAccount()).value("email").toString(), "user@example.test");
  // The refresh rotated the stored token.
  EXPECT_NE(keychain_.items().value(KalventoSessionStore::kTokenItem), refresh);

  // The stand-in saw the password and tokens only where they belong: its own
  // log keeps no Authorization value.
  const QByteArray log = QJsonDocument(standin_->log()).toJson();
  EXPECT_FALSE(log.contains(keychain_.items().value(KalventoSessionStore::kTokenItem).toUtf8()));
}

TEST_F(SessionStandinTest, ConcurrentRejectionsShareOneRefresh) {
  App app = start();
  Await(app.session->login("user@example.test", "", "pass-word-1", false));
  standin_->control("POST", "/__ctl/expire", {{"kind", "access"}});
  QCoro::Task<QJsonObject> a = app.session->getAccount();
  QCoro::Task<QJsonObject> b = app.session->getAccount();
  EXPECT_EQ(Await(std::move(a)).value("email").toString(), "user@example.test");
  EXPECT_EQ(Await(std::move(b)).value("email").toString(), "user@example.test");
  EXPECT_EQ(count("POST", "/session/refresh"), 1);
  EXPECT_EQ(count("GET", "/account"), 4);
}

TEST_F(SessionStandinTest, ARefreshWhoseAnswerIsLostIsNeverSentAgain) {
  { App app = start(); Await(app.session->login("user@example.test", "", "pass-word-1", true)); }
  standin_->fault("*", "POST /session/refresh", "process_then_drop");
  {
    App app = start();
    EXPECT_EQ(failureCode(app.session->restoreSession()), "RESTORE_REFRESH_UNCERTAIN");
    EXPECT_TRUE(app.session->refreshUncertain());
  }
  standin_->clearFaults();
  EXPECT_TRUE(keychain_.items().value(KalventoSessionStore::kSnapshotItem).contains("\"refresh_uncertain\":true"))
      << keychain_.items().value(KalventoSessionStore::kSnapshotItem).toStdString();
  const int sent = count("POST", "/session/refresh");
  App later = start();
  EXPECT_EQ(failureCode(later.session->restoreSession()), "RESTORE_REFRESH_UNCERTAIN");
  EXPECT_EQ(count("POST", "/session/refresh"), sent);
}

TEST_F(SessionStandinTest, AnUnreachableServiceKeepsTheStoredAccountAndTheToken) {
  { App app = start(); Await(app.session->login("user@example.test", "", "pass-word-1", true)); }
  standin_->fault("*", "*", "refuse");
  App app = start();
  const QString code = failureCode(app.session->restoreSession());
  standin_->clearFaults();
  EXPECT_EQ(code, "LOGIN_ENDPOINTS_UNAVAILABLE");
  // Nothing left the machine, so the refresh is not uncertain.
  EXPECT_FALSE(app.session->refreshUncertain());
  ASSERT_TRUE(app.session->accountSnapshot().has_value());
  EXPECT_EQ(app.session->accountSnapshot()->value("email").toString(), "user@example.test");
  EXPECT_TRUE(Await(app.session->restoreSession()));
}

TEST_F(SessionStandinTest, AnExpiredRefreshWipesSessionAndStore) {
  { App app = start(); Await(app.session->login("user@example.test", "", "pass-word-1", true)); }
  standin_->control("POST", "/__ctl/expire", {{"kind", "refresh"}});
  App app = start();
  EXPECT_EQ(failureCode(app.session->restoreSession()), "AUTH_REFRESH_EXPIRED");
  EXPECT_FALSE(app.session->remembered());
  EXPECT_TRUE(keychain_.items().isEmpty());
}

TEST_F(SessionStandinTest, AStoreThatCannotKeepTheTokensSignsOut) {
  App app = start();
  keychain_.failWrites = true;
  try {
    Await(app.session->login("user@example.test", "", "pass-word-1", true));
    ADD_FAILURE() << "signed in";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "SECURE_STORAGE_FAILED");
  }
  EXPECT_FALSE(app.session->hasAccessToken());
  EXPECT_TRUE(keychain_.items().isEmpty());
}

// The store is cleared while the login-root race runs; the password leaves
// only once the clear has passed, and a clear that fails ends the sign-in
// with its own message and no POST.
TEST_F(SessionStandinTest, TheSignInPostWaitsForTheStoreToBeCleared) {
  struct Case { bool fails; const char* code; };
  for (const Case c : {Case{false, "NONE"}, Case{true, "SECURE_STORAGE_FAILED"}}) {
    SCOPED_TRACE(c.code);
    GatedStore gated;
    store_ = &gated;
    const int posts = count("POST", "/sessions"), probes = count("GET", "/registration/config");
    App app = start();
    gated.held = true;
    gated.failRemovals = c.fails;
    QCoro::Task<QJsonObject> signingIn = app.session->login("user@example.test", "", "pass-word-1", false);
    // The probe of the race goes out beside the clear; the POST does not.
    ASSERT_TRUE(testing::Eventually([&] { return count("GET", "/registration/config") > probes; }, 20000));
    testing::Settle(200);
    EXPECT_EQ(count("POST", "/sessions"), posts);
    gated.release();
    QString code = "NONE", message;
    try {
      EXPECT_EQ(Await(std::move(signingIn), 60000).value("email").toString(), "user@example.test");
    } catch (const KalventoApiException& e) {
      code = e.code();
      message = e.message();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(count("POST", "/sessions"), posts + (c.fails ? 0 : 1));
    EXPECT_EQ(app.session->hasAccessToken(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(message, "无法清除本机登录状态，请重试");
    }
    store_ = &keychain_;
  }
}

// A sign-in that is not remembered clears the store once: its first step
// left it empty, so keeping no tokens needs no second round trip.
TEST_F(SessionStandinTest, ASignInNotRememberedClearsTheStoreOnce) {
  GatedStore gated;
  store_ = &gated;
  {
    App app = start();
    Await(app.session->login("user@example.test", "", "pass-word-1", true), 60000);
    ASSERT_TRUE(gated.items().contains(KalventoSessionStore::kTokenItem));
    const int before = gated.removals;
    Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
    EXPECT_TRUE(gated.items().isEmpty());
    EXPECT_EQ(gated.removals - before, 2);  // the two items, once
    EXPECT_TRUE(app.session->hasAccessToken());
    EXPECT_FALSE(app.session->remembered());
  }
  // Remembered again after that: the tokens are written and kept.
  App app = start();
  Await(app.session->login("user@example.test", "", "pass-word-1", true), 60000);
  EXPECT_TRUE(gated.items().contains(KalventoSessionStore::kTokenItem));
  store_ = &keychain_;
}

// A restore that found neither item leaves the store as a clear does: the
// sign-in then sends its POST without clearing it again. A snapshot left
// without its token (a clear cut short) is still cleared, and so is a store
// that was never read.
TEST_F(SessionStandinTest, ASignInAfterARestoreThatFoundTheStoreEmptyClearsNothing) {
  struct Case { const char* name; bool restore; bool leftover; int removals; };
  for (const Case c : {Case{"nothing stored", true, false, 0}, Case{"a snapshot without its token", true, true, 2},
                       Case{"never read", false, false, 2}}) {
    SCOPED_TRACE(c.name);
    GatedStore gated;
    store_ = &gated;
    if (c.leftover) Await(gated.write(KalventoSessionStore::kSnapshotItem, QStringLiteral("{}")));
    App app = start();
    if (c.restore) EXPECT_FALSE(Await(app.session->restoreSession(), 60000));
    Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
    EXPECT_EQ(gated.removals, c.removals);
    EXPECT_TRUE(gated.items().isEmpty());
    EXPECT_TRUE(app.session->hasAccessToken());
    // Written after that read, the store is cleared again by the next sign-in.
    Await(app.session->login("user@example.test", "", "pass-word-1", true), 60000);
    const int before = gated.removals;
    Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
    EXPECT_EQ(gated.removals - before, 2);
    EXPECT_TRUE(gated.items().isEmpty());
    store_ = &keychain_;
  }
}

// The form being filled opens the sign-in's connection ahead: nothing is
// sent on it, and the sign-in's probe and POST then take it. The stand-in
// names the client port of each request; Qt's pool may open a spare
// connection beside the warmed one when its timing says so, so the check is
// that the requests came on a connection standing before the sign-in.
TEST_F(SessionStandinTest, TheWarmedConnectionCarriesTheSignIn) {
  App app = start();
  const QUrl root(standin_->roots().first());
  const qsizetype seen = standin_->log().size();
  const QSet<int> before = portsTo(root);
  // The connection stands once the client reports its handshake done; an
  // established TCP connection may still be shaking hands.
  auto* http = app.api->findChild<ServiceHttpClient*>();
  ASSERT_TRUE(http);
  int encrypted = 0;
  QObject::connect(http, &ServiceHttpClient::encrypted, http, [&] { ++encrypted; });
  Await(app.api->warmLoginConnection());
  ASSERT_TRUE(testing::Eventually([&] { return encrypted >= 1; }, 20000));
  const QSet<int> warmed = portsTo(root) - before;
  ASSERT_FALSE(warmed.isEmpty());
  EXPECT_EQ(standin_->log().size(), seen);
  Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
  EXPECT_EQ(count("GET", "/registration/config") + count("POST", "/sessions"), 2);
  const QJsonArray log = standin_->log();
  for (qsizetype i = seen; i < log.size(); ++i) {
    const QJsonObject entry = log[i].toObject();
    SCOPED_TRACE(entry.value("path").toString().toStdString());
    EXPECT_TRUE(warmed.contains(entry.value("port").toInt())) << entry.value("port").toInt();
  }
}

TEST_F(SessionStandinTest, RefusedSignInsCarryTheServiceCodes) {
  standin_->control("POST", "/__ctl/accounts", {{"email", "mfa@example.test"}, {"password", "pass-word-1"}, {"otp", "424242"}});
  standin_->control("POST", "/__ctl/accounts", {{"email", "off@example.test"}, {"password", "pass-word-1"}, {"disabled", true}});
  struct Case { const char* email; const char* otp; const char* password; const char* code; };
  const Case cases[] = {
      {"user@example.test", "", "wrong", "AUTH_INVALID_CREDENTIALS"},
      {"mfa@example.test", "", "pass-word-1", "AUTH_MFA_REQUIRED"},
      {"off@example.test", "", "pass-word-1", "ACCOUNT_DISABLED"},
  };
  App app = start();
  for (const Case& c : cases) {
    try {
      Await(app.session->login(c.email, c.otp, c.password, true));
      ADD_FAILURE() << c.email;
    } catch (const KalventoApiException& e) {
      EXPECT_EQ(e.code(), c.code) << c.email;
    }
    EXPECT_FALSE(app.session->hasAccessToken());
  }
  EXPECT_EQ(Await(app.session->login("mfa@example.test", " 424242 ", "pass-word-1", false)).value("email").toString(),
            "mfa@example.test");
}

TEST_F(SessionStandinTest, APasswordChangeKeepsTheSessionWithNewTokens) {
  App app = start();
  Await(app.session->login("user@example.test", "", "pass-word-1", true), 60000);
  const QString before = keychain_.items().value(KalventoSessionStore::kTokenItem);
  Await(app.session->changePassword("pass-word-2", "pass-word-1", "pass-word-2"), 60000);
  EXPECT_NE(keychain_.items().value(KalventoSessionStore::kTokenItem), before);
  EXPECT_EQ(Await(app.session->getAccount(), 60000).value("email").toString(), "user@example.test");
  EXPECT_EQ(count("POST", "/session/refresh"), 0);  // the new access token serves at once
  try {
    Await(app.session->changePassword("pass-word-3", "wrong", "pass-word-3"), 60000);
    ADD_FAILURE() << "changed";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "AUTH_INVALID_CREDENTIALS");
  }
  EXPECT_TRUE(app.session->hasAccessToken());  // a refused change keeps the session
  App later = start();
  EXPECT_TRUE(Await(later.session->restoreSession(), 60000));
}

TEST_F(SessionStandinTest, SignOutEndsTheSessionAtTheService) {
  App app = start();
  Await(app.session->login("user@example.test", "", "pass-word-1", true));
  Await(app.session->logout());
  EXPECT_FALSE(app.session->hasAccessToken());
  EXPECT_TRUE(keychain_.items().isEmpty());
  EXPECT_EQ(count("DELETE", "/session"), 1);
}

// Log entries of the stand-in for one endpoint: (root host, time in ms).
QList<std::pair<QString, double>> arrivals(const QJsonArray& log, const QString& method, const QString& path) {
  QList<std::pair<QString, double>> out;
  for (const auto& e : log) {
    const QJsonObject o = e.toObject();
    if (o.value("method").toString() == method && o.value("path").toString().endsWith(path))
      out.append({o.value("root").toString(), o.value("time").toDouble() * 1000});
  }
  return out;
}

TEST_F(SessionStandinTest, AHungLoginRootIsOvertakenByTheNextAfterTheStagger) {
  const QStringList roots = standin_->roots();
  standin_->fault(roots[0], "GET /registration/config", "hang");
  App app = start(roots);
  // The stand-in stamps arrivals with the wall clock.
  const double asked = double(QDateTime::currentMSecsSinceEpoch());
  EXPECT_EQ(Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000).value("email").toString(),
            "user@example.test");
  const QJsonArray log = standin_->log();
  const auto probes = arrivals(log, "GET", "/registration/config");
  ASSERT_EQ(probes.size(), 2);
  EXPECT_EQ(probes[0].first, QUrl(roots[0]).host());
  EXPECT_EQ(probes[1].first, QUrl(roots[1]).host());
  // The second probe starts 350 ms after the first, which starts after the
  // login was asked for. The first's handshake may take longer than the
  // second's on a loaded machine, so the gap between their arrivals may be
  // shorter. Qt's coarse timers may fire up to 5 % early; the exact stagger
  // is pinned on a manual clock.
  EXPECT_GE(probes[1].second - asked, 330) << probes[1].second - asked;
  const double gap = probes[1].second - probes[0].second;
  EXPECT_LT(gap, 3000) << gap;
  const auto posts = arrivals(log, "POST", "/sessions");
  ASSERT_EQ(posts.size(), 1);
  EXPECT_EQ(posts[0].first, QUrl(roots[1]).host());
  EXPECT_EQ(app.api->loginEndpointSelector().preferredRoot(), roots[1]);
  EXPECT_EQ(app.api->currentRoot(), roots[1]);
}

TEST_F(SessionStandinTest, ARateLimitedProbeEndsTheRaceWithTheServicesVerdict) {
  const QStringList roots = standin_->roots();
  standin_->fault(roots[0], "GET /registration/config", "429:7");
  App app = start(roots);
  try {
    Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
    ADD_FAILURE() << "signed in";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "RATE_LIMITED");
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.retryAfter, 7);
  }
  EXPECT_EQ(count("GET", "/registration/config"), 1);
  EXPECT_EQ(count("POST", "/sessions"), 0);
  EXPECT_FALSE(app.api->loginEndpointSelector().coolingDown(roots[0]));
}

TEST_F(SessionStandinTest, APinnedLoginRootIsTheOnlyOneTried) {
  const QStringList roots = standin_->roots();
  App app = start(roots);
  EXPECT_EQ(Await(app.api->getLoginEndpoints()), roots);
  app.api->selectLoginEndpoint(roots[1]);
  EXPECT_EQ(app.api->selectedLoginEndpointNumber(), 2);
  Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
  EXPECT_EQ(arrivals(standin_->log(), "POST", "/sessions").value(0).first, QUrl(roots[1]).host());

  standin_->control("POST", "/__ctl/reset");
  standin_->control("POST", "/__ctl/accounts", {{"email", "user@example.test"}, {"password", "pass-word-1"}});
  standin_->fault(roots[1], "*", "refuse");
  try {
    Await(app.session->login("user@example.test", "", "pass-word-1", false), 60000);
    ADD_FAILURE() << "signed in";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "LOGIN_ENDPOINTS_UNAVAILABLE");
  }
  standin_->clearFaults();
  EXPECT_EQ(count("GET", "/registration/config"), 0);  // no other root, no second race
  EXPECT_THROW(app.api->selectLoginEndpoint("https://elsewhere.example"), KalventoApiException);
  app.api->selectLoginEndpoint(std::nullopt);
  EXPECT_FALSE(app.api->selectedLoginEndpointNumber().has_value());
}

// Run on a private session bus with a fresh keyring (testing/with-keyring):
// the desktop's own secret store keeps the session across a restart.
TEST_F(SessionStandinTest, DISABLED_KeyringKeepsARememberedLoginAcrossARestart) {
  SecretServiceCredentialStore secrets;
  store_ = &secrets;
  Await(secrets.remove(KalventoSessionStore::kTokenItem));
  Await(secrets.remove(KalventoSessionStore::kSnapshotItem));
  { App app = start(); Await(app.session->login("user@example.test", "", "pass-word-1", true), 60000); }
  ASSERT_TRUE(Await(secrets.read(KalventoSessionStore::kTokenItem)).has_value());
  {
    App again = start();
    EXPECT_TRUE(Await(again.session->restoreSession(), 60000));
    EXPECT_EQ(Await(again.session->getAccount(), 60000).value("email").toString(), "user@example.test");
    Await(again.session->logout(), 60000);
  }
  EXPECT_FALSE(Await(secrets.read(KalventoSessionStore::kTokenItem)).has_value());
  EXPECT_FALSE(Await(secrets.read(KalventoSessionStore::kSnapshotItem)).has_value());
  App later = start();
  EXPECT_FALSE(Await(later.session->restoreSession(), 60000));
}

TEST(SessionStoreTest, SnapshotsAreBoundToTheirTokenAndBounded) {
  MemoryCredentialStore keychain;
  KalventoSessionStore store(keychain);
  const QJsonObject account{{"id", 7}, {"email", "a@example.test"}, {"status", "active"}, {"balance", QJsonObject{}}};
  Await(store.writeAccountSnapshot("token-a", AccountSnapshot{account, true}));
  const auto mine = Await(store.readAccountSnapshot("token-a"));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->account->value("id").toInt(), 7);
  EXPECT_TRUE(mine->refreshUncertain);
  EXPECT_FALSE(Await(store.readAccountSnapshot("token-b")).has_value());

  Await(keychain.write(KalventoSessionStore::kSnapshotItem, "[1]"));
  EXPECT_THROW(Await(store.readAccountSnapshot("token-a")), AppError);
  Await(keychain.write(KalventoSessionStore::kTokenItem, QString(5000, 'x')));
  EXPECT_THROW(Await(store.readRefreshToken()), AppError);
  // 4 KiB of token and 64 KiB of snapshot at most, either way.
  Await(keychain.write(KalventoSessionStore::kTokenItem, QString(4096, 'x')));
  EXPECT_EQ(Await(store.readRefreshToken()), QString(4096, 'x'));
  Await(keychain.write(KalventoSessionStore::kTokenItem, QString(4097, 'x')));
  EXPECT_THROW(Await(store.readRefreshToken()), AppError);
  Await(keychain.write(KalventoSessionStore::kSnapshotItem, QString(64 * 1024 + 1, ' ')));
  EXPECT_THROW(Await(store.readAccountSnapshot("token-a")), AppError);
  QJsonObject large = account;
  large["name"] = QString(64 * 1024, 'n');
  EXPECT_THROW(Await(store.writeAccountSnapshot("token-a", AccountSnapshot{large, false})), AppError);
  Await(store.clear());
  EXPECT_TRUE(keychain.items().isEmpty());
  Await(store.clear());
}

}  // namespace
}  // namespace kalvento
