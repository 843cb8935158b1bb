#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/credential_store.h"
#include "service/account_repository.h"
#include "service/announcements.h"
#include "service/deployment.h"
#include "service/pending_payment.h"
#include "service/remote_config.h"
#include "service/session.h"
#include "service/standin_fixture.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// Parent and child sign in with the same pair, so both see the same account id.
constexpr char kEmail[] = "buyer@example.test";
constexpr char kPassword[] = "pass-word-1";
// Environment variable holding a small JSON object with the server's info path and the support
// directory.
constexpr char kChildEnv[] = "KALVENTO_RECOVERY_CHILD";

// A signed-in client of the stand-in: API client, session and the account
// repository over it.
struct Client {
  // Builds each part on the one before: configuration, API client, store, session, login,
  // repository. A constructor cannot return a failure, so without a deployment it stops early and
  // leaves repository null, which users of Client assert on first.
  explicit Client(const QString& infoPath) {
    const std::optional<KalventoDeployment> d = readStandinDeployment(infoPath);
    if (!d) return;
    KalventoRemoteConfigService::Options c;
    c.settings = remoteConfigSettings(*d);
    config = std::make_shared<KalventoRemoteConfigService>(std::move(c));
    api = std::make_unique<KalventoApiClient>(deploymentClientOptions(*d, config));
    store = std::make_unique<KalventoSessionStore>(keychain);
    session = std::make_unique<KalventoSession>(*api, *store);
    account = Await(session->login(kEmail, "", kPassword, false));
    repository = std::make_shared<DefaultKalventoAccountRepository>(std::make_shared<ApiKalventoAccountRemote>(*session));
  }
  // Read from the login's answer; toInteger gives 0 if the id is missing.
  qint64 id() const { return account.value("id").toInteger(); }

  // The recovery as the app wires it, the account active for good.
  std::unique_ptr<KalventoPendingPaymentRecoveryService> recovery(std::shared_ptr<KalventoPendingPaymentStore> s) {
    // The lambdas capture this, so the Client must outlive the service that is returned.
    KalventoPendingPaymentRecoveryService::Operations ops;
    const qint64 me = id();
    // A constant session number means the sign-in never appears to change; any other account gets
    // nullopt, as if it were not signed in.
    ops.sessionFor = [me](qint64 account) -> std::optional<quint64> {
      return account == me ? std::optional<quint64>(1) : std::nullopt;
    };
    ops.refreshAccount = [this]() -> QCoro::Task<bool> {
      co_await session->getAccount();
      co_return true;
    };
    // The step at which the killed-process test holds the child.
    ops.synchroniseLine = [this]() -> QCoro::Task<bool> {
      co_await session->getPlanPayload(std::nullopt);
      co_return true;
    };
    // Nothing is cached or displayed here, so these do nothing; tests judge a recovery by its
    // result and by what is left in the store.
    ops.invalidateOrders = [] {};
    ops.invalidateCatalog = [] {};
    ops.reportFailure = [](std::exception_ptr) {};
    return std::make_unique<KalventoPendingPaymentRecoveryService>(repository, std::move(s), std::move(ops));
  }

  // The declaration order matters, since members are destroyed in reverse: the repository and
  // session go before the store and API client they use, and the keychain goes last.
  MemoryCredentialStore keychain;
  std::shared_ptr<KalventoRemoteConfigService> config;
  std::unique_ptr<KalventoApiClient> api;
  std::unique_ptr<KalventoSessionStore> store;
  std::unique_ptr<KalventoSession> session;
  QJsonObject account;
  std::shared_ptr<DefaultKalventoAccountRepository> repository;
};

class AccountStandinTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // asked about here before standin_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The account must exist before Client's constructor logs in.
    standin_->control("POST", "/__ctl/accounts", {{"email", kEmail}, {"password", kPassword}});
    client_ = std::make_unique<Client>(standin_->infoPath());
    ASSERT_TRUE(client_->repository);
  }
  QJsonArray orders() { return standin_->control("GET", "/__ctl/orders").value("orders").toArray(); }
  // Requests after sign-in, as "METHOD path".
  QStringList requests() {
    // The path keeps its query string, so a test can look for "?page=1&per_page=20" as well.
    QStringList out;
    for (const auto& e : standin_->log()) {
      const QJsonObject o = e.toObject();
      if (!o.value("path").toString().endsWith("/sessions"))
        out.append(o.value("method").toString() + " " + o.value("path").toString());
    }
    return out;
  }
  // An intent to buy plan 1 for 10.00 from a recharge of the same sum, which leaves a balance of
  // 0.00. The order key is fixed here and stored with the intent, so each recovery asks under the
  // same key.
  KalventoPendingPaymentIntent planIntent(const KalventoWritableOrder& recharge) {
    KalventoPendingPaymentIntent i;
    i.accountId = client_->id();
    i.rechargeOrderId = recharge.id;
    i.rechargeAmount = QStringLiteral("10.00");
    i.createdAt = QDateTime::currentDateTimeUtc();
    i.planId = 1;
    i.planName = QStringLiteral("月付基础");
    i.planOrderIdempotencyKey = createKalventoIdempotencyKey();
    i.approvedAmount = QStringLiteral("10.00");
    return i;
  }

  std::unique_ptr<Client> client_;
  // A fresh directory for each test, removed afterwards; the child process receives its path.
  QTemporaryDir support_;
};

// Gives the message of an ArgumentError, "other: ..." for a different exception and an empty
// string if nothing was thrown. Awaiting inside the function keeps the lambda, and so its
// captures, alive while its coroutine runs.
std::string argumentError(const std::function<QCoro::Task<void>()>& call) {
  try {
    Await(call());
  } catch (const ArgumentError& e) {
    return e.message().toStdString();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST_F(AccountStandinTest, ArgumentErrorsSendNothing) {
  standin_->control("POST", "/__ctl/reset");  // the sign-in's own requests gone from the log
  auto repo = client_->repository;
  const std::string kPlanOrder = "套餐订单参数格式不正确";
  // Each call has one bad argument: an amount with a single decimal, a plan id of 0, then a key of
  // 15 characters, one short of the minimum.
  EXPECT_EQ(argumentError([&]() -> QCoro::Task<void> { co_await repo->createPlanOrder("9.9", 1); }), kPlanOrder);
  EXPECT_EQ(argumentError([&]() -> QCoro::Task<void> { co_await repo->createPlanOrder("9.90", 0); }), kPlanOrder);
  EXPECT_EQ(argumentError([&]() -> QCoro::Task<void> { co_await repo->createPlanOrder("9.90", 1, QString(15, 'a')); }),
            kPlanOrder);
  EXPECT_EQ(argumentError([&]() -> QCoro::Task<void> { co_await repo->getOrders(0); }), "分页参数超出允许范围");
  // Searched for rather than compared, because repo_argument puts the argument's name in front of
  // the message.
  EXPECT_NE(argumentError([&]() -> QCoro::Task<void> { co_await repo->getRechargeQuote("0.00"); }).find("充值金额格式不正确"),
            std::string::npos);
  EXPECT_NE(argumentError([&]() -> QCoro::Task<void> { co_await repo->createRechargeOrder("30"); }).find("充值金额格式不正确"),
            std::string::npos);
  EXPECT_EQ(argumentError([&]() -> QCoro::Task<void> { co_await repo->createPaymentSession("pay_card", "o1"); }),
            "支付会话参数格式不正确");
  EXPECT_NE(argumentError([&]() -> QCoro::Task<void> { co_await repo->getPlanQuote(0); }), "");
  EXPECT_NE(argumentError([&]() -> QCoro::Task<void> { co_await repo->getOrder(""); }), "");
  // The empty log shows that the checks run before anything is sent.
  EXPECT_TRUE(standin_->log().isEmpty());
}

TEST_F(AccountStandinTest, ReadsTheAccountsRecordsAndKeysEveryOrder) {
  auto repo = client_->repository;
  const KalventoPlanCatalog catalog = Await(repo->getCatalog());
  ASSERT_EQ(catalog.plans.size(), 2);
  EXPECT_EQ(catalog.plans[0].price.amount, "10.00");
  EXPECT_EQ(Await(repo->getTraffic()).daily.size(), 30);
  EXPECT_EQ(Await(repo->getPaymentChannels()).size(), 3);
  EXPECT_TRUE(Await(repo->generateInvitation()).code);
  EXPECT_EQ(Await(repo->getRechargeQuote("30.00")).amount.amount, "30.00");

  // With 100.00 on the balance, two plan orders of 10.00 can be paid without any outside payment.
  standin_->control("POST", "/__ctl/billing", {{"email", kEmail}, {"balance", "100.00"}});
  const KalventoPlanQuote quote = Await(repo->getPlanQuote(1));
  EXPECT_FALSE(quote.priceBreakdown.requiresExternalPayment());
  EXPECT_TRUE(Await(repo->createPlanOrder("10.00", 1)).isCompleted());
  // The same arguments again without a key: a fresh key must make this a second order.
  EXPECT_TRUE(Await(repo->createPlanOrder("10.00", 1)).isCompleted());
  QStringList keys;
  for (const auto& e : standin_->log()) {
    const QJsonObject o = e.toObject();
    // The ending "/orders" leaves out the quotes, which are posted to /order-quotes.
    if (o.value("method") == "POST" && o.value("path").toString().endsWith("/orders"))
      keys.append(o.value("headers").toObject().value("Idempotency-Key").toString());
  }
  ASSERT_EQ(keys.size(), 2);
  static const QRegularExpression hex48("^[0-9a-f]{48}$");
  EXPECT_TRUE(hex48.match(keys[0]).hasMatch()) << keys[0].toStdString();
  EXPECT_TRUE(hex48.match(keys[1]).hasMatch());
  EXPECT_NE(keys[0], keys[1]);

  const KalventoOrderPage page = Await(repo->getOrders(1));
  // Two, although quotes were asked for as well: a quote creates no order.
  EXPECT_EQ(page.items.size(), 2);
  EXPECT_EQ(page.pagination.total, 2);
  EXPECT_TRUE(requests().contains(QStringLiteral("GET /api/client/v1/orders?page=1&per_page=20")));
}

TEST_F(AccountStandinTest, APaymentSessionForAnotherChannelNeverReachesTheCaller) {
  auto repo = client_->repository;
  const KalventoWritableOrder recharge = Await(repo->createRechargeOrder("30.00"));
  // The matching case first, which shows that the order can be paid and that the later refusal
  // comes from the channel alone.
  EXPECT_EQ(Await(repo->createPaymentSession("pay_alipay", recharge.id)).paymentSession.channel, "pay_alipay");
  // From here the server answers with pay_wxpay whatever channel is asked for.
  standin_->control("POST", "/__ctl/session-channel", {{"channel", "pay_wxpay"}});
  try {
    Await(repo->createPaymentSession("pay_alipay", recharge.id));
    ADD_FAILURE() << "a session for another channel was accepted";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "INVALID_RESPONSE");
    EXPECT_EQ(e.message(), "支付会话与请求不匹配");
  }
  // An order id that is not one path segment of the service's own form never
  // leaves: the request gate refuses its encoded form.
  const int before = standin_->log().size();
  // The id is not empty, so it passes the repository's check and becomes ab%2Fcd; the refusal is
  // therefore a KalventoApiException and not an ArgumentError.
  EXPECT_THROW(Await(repo->getOrder("ab/cd")), KalventoApiException);
  EXPECT_EQ(standin_->log().size(), before);
}

TEST_F(AccountStandinTest, AnExpiredRechargeClearsItsIntent) {
  auto repo = client_->repository;
  const KalventoWritableOrder recharge = Await(repo->createRechargeOrder("30.00"));
  auto store = std::make_shared<FileKalventoPendingPaymentStore>(support_.path());
  // No plan fields are set: this is a recharge for its own sake, with no order to follow.
  KalventoPendingPaymentIntent intent;
  intent.accountId = client_->id();
  intent.rechargeOrderId = recharge.id;
  intent.rechargeAmount = "30.00";
  intent.createdAt = QDateTime::currentDateTimeUtc();
  Await(store->write(intent));
  standin_->control("POST", "/__ctl/orders/status", {{"order_id", recharge.id}, {"status", "expired"}});
  // The temporary service lives until the end of the full expression, so it is still there while
  // Await runs its coroutine.
  const auto result = Await(client_->recovery(store)->recover(client_->id()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "订单状态：已过期");
  EXPECT_TRUE(result->resolved);
  // A resolved intent must leave the store, or the next start would take it up again.
  EXPECT_FALSE(Await(store->read()));
}

// The recovery in a process of its own, killed while it waits on the line
// synchronisation that follows the plan order; the next run after the
// "restart" must not buy the plan a second time.
TEST_F(AccountStandinTest, APlanRechargeRecoveredAcrossAKilledProcessBuysOnce) {
  auto repo = client_->repository;
  const KalventoWritableOrder recharge = Await(repo->createRechargeOrder("10.00"));
  const KalventoPaymentStart start = Await(repo->createPaymentSession("pay_alipay", recharge.id));
  auto store = std::make_shared<FileKalventoPendingPaymentStore>(support_.path());
  const KalventoPendingPaymentIntent intent = planIntent(recharge);
  Await(store->write(intent));
  // The user pays in the browser.
  ASSERT_TRUE(standin_->control("POST", "/__ctl/pay", {{"order_id", start.order.id}}).value("ok").toBool());

  // Gives the kill a fixed point: the plan order has been made, but the recovery has not finished
  // and the intent is still stored.
  standin_->fault("*", "GET /plan", "hang");
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildEnv, QJsonDocument(QJsonObject{{"info", standin_->infoPath()}, {"support", support_.path()}})
                            .toJson(QJsonDocument::Compact));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  // The child is this same program; its test has the DISABLED_ prefix, so it needs the extra flag,
  // and the filter keeps every other test out.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests", "--gtest_filter=RecoveryChild.DISABLED_Recovers"});
  ASSERT_TRUE(child.waitForStarted(10000));
  // Killed once it waits on the line, after the plan order was made.
  ASSERT_TRUE(testing::Eventually([&] { return count("GET", "/plan") > 0 || child.state() != QProcess::Running; }, 60000));
  // kill gives the child no chance to clean up, so the disk holds just what it had written by
  // then.
  child.kill();
  child.waitForFinished(10000);
  ASSERT_EQ(count("POST", "/orders"), 2);  // the recharge and the child's plan order
  // The intent is unchanged, key included, and that is what lets the next recovery repeat the
  // order and not place a new one.
  EXPECT_EQ(Await(store->read()), intent);

  // Without this the second recovery would hang at the same request.
  standin_->clearFaults();
  const auto result = Await(client_->recovery(store)->recover(client_->id()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "月付基础购买成功，账户与订阅已自动同步");
  EXPECT_TRUE(result->resolved);
  EXPECT_FALSE(Await(store->read()));
  EXPECT_EQ(count("POST", "/orders"), 3);  // the plan order asked again, with the same key

  int plans = 0;
  for (const auto& o : orders()) {
    const QJsonObject order = o.toObject();
    if (order.value("type") == "plan_purchase") {
      ++plans;
      EXPECT_EQ(order.value("idempotency_key").toString(), *intent.planOrderIdempotencyKey);
    }
  }
  // Three posts but one plan order: the server matched the repeated key to the order it already
  // had.
  EXPECT_EQ(plans, 1);
  // 10.00 recharged less 10.00 for the plan, taken once.
  EXPECT_EQ(Await(client_->session->getAccount()).value("balance").toObject().value("amount"), "0.00");

  // Another account's intent is left as it is.
  KalventoPendingPaymentIntent other = intent;
  // sessionFor answers nullopt for this id, so the recovery must give no result and leave the file
  // alone, which the byte comparison confirms.
  other.accountId = client_->id() + 1;
  Await(store->write(other));
  QFile file(store->path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray before = file.readAll();
  file.close();
  EXPECT_FALSE(Await(client_->recovery(store)->recover(client_->id())));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
}

TEST_F(AccountStandinTest, AnnouncementsFallBackToTheLastPage) {
  DefaultKalventoAnnouncementRepository repo(std::make_shared<ApiKalventoAnnouncementRemote>(*client_->session));
  const KalventoAnnouncementPage first = Await(repo.getPage());
  ASSERT_EQ(first.items.size(), 2);
  EXPECT_FALSE(first.cached);
  EXPECT_TRUE(first.items[0].publishedAt);
  EXPECT_FALSE(first.items[1].publishedAt);
  EXPECT_TRUE(requests().contains(QStringLiteral("GET /api/client/v1/announcements?page=1&per_page=20")));
  // The first page has been read by now, so there is something to fall back to.
  standin_->fault("*", "GET /announcements", "status:503");
  const KalventoAnnouncementPage again = Await(repo.getPage(), 60000);
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.items, first.items);
  standin_->clearFaults();
  // This time an answer does arrive, but with a per_page of 51 where 20 was asked; it must not
  // replace the last good page.
  standin_->control("POST", "/__ctl/answer",
                    {{"endpoint", "GET /announcements"},
                     {"data", QJsonObject{{"announcements", QJsonObject{{"items", QJsonArray{}}, {"pagination", QJsonObject{{"page", 1}, {"per_page", 51}, {"total", 0}, {"has_more", false}}}}}}}});
  EXPECT_TRUE(Await(repo.getPage(), 60000).cached);
}

// The child's side of the killed recovery: runs only when its parent asks.
TEST(RecoveryChild, DISABLED_Recovers) {
  // An unset variable parses to an empty object, which leads to the skip below.
  const QJsonObject args = QJsonDocument::fromJson(qgetenv(kChildEnv)).object();
  // bare skip: the child half of a test, run only by its parent
  if (args.isEmpty()) GTEST_SKIP() << "run by AccountStandinTest only";
  Client client(args.value("info").toString());
  ASSERT_TRUE(client.repository);
  auto store = std::make_shared<FileKalventoPendingPaymentStore>(args.value("support").toString());
  // Longer than the 60000 ms the parent waits, so the parent's kill comes before this limit.
  Await(client.recovery(store)->recover(client.id()), 120000);
}

}  // namespace
}  // namespace kalvento
