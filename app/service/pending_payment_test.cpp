/*
 * Runs the payment recovery service against a scripted repository and a clock moved by hand, then
 * tests the file store that holds the pending intent. A recovery test writes an intent to a store
 * in a temporary directory, scripts the order statuses and launches recover() through start().
 * finish() moves the clock until the run ends, after which the test looks at the result, the
 * stored intent and the counters raised by the service's callbacks. Statuses must be scripted
 * before start(), because the first order read comes at clock time zero.
 */
#include "service/pending_payment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "service/account_repository.h"
#include "service/api_client.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using std::chrono::milliseconds;

// Equal arguments give equal intents, so tests compare a stored or returned intent with a fresh
// call instead of keeping a copy. The 123 ms in the creation time would expose a loss of
// milliseconds on the way through JSON. The three plan fields are set together or not at all,
// since fromJson() refuses a plan id without its key.
KalventoPendingPaymentIntent intentFor(qint64 account, const QString& order = QStringLiteral("recharge_0001"),
                                       bool plan = false) {
  KalventoPendingPaymentIntent i;
  i.accountId = account;
  i.rechargeOrderId = order;
  i.rechargeAmount = QStringLiteral("30.00");
  i.createdAt = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0, 123), Qt::UTC);
  if (plan) {
    i.planId = 3;
    i.planName = QStringLiteral("月付基础");
    i.planOrderIdempotencyKey = QStringLiteral("k_0123456789abcdef");
  }
  return i;
}

class FakeRepository : public KalventoAccountRepository {
 public:
  explicit FakeRepository(Scheduler& s) : s_(s) {}
  std::deque<QString> statuses;  // one per getOrder; the last repeats
  // Clock time of each getOrder() call, so a test can check the number of polls as well as their
  // spacing.
  QList<milliseconds> readsAt;
  QString quoteAmount = QStringLiteral("10.00");
  std::optional<KalventoApiException> planFailure;
  QString planStatus = QStringLiteral("completed");
  QStringList planKeys;
  // Called once the status for this read is chosen but before it is returned, which lets a test
  // change the store in the middle of a poll.
  std::function<void()> onRead;

  QCoro::Task<KalventoWritableOrder> getOrder(QString id) override {
    readsAt.append(std::chrono::duration_cast<milliseconds>(s_.now().time_since_epoch()));
    // With pending_payment and completed queued, the first read pops pending_payment and later
    // reads get completed. back() needs at least one entry, so a test that expects reads has to
    // fill the queue.
    const QString status = statuses.size() > 1 ? statuses.front() : statuses.back();
    if (statuses.size() > 1) statuses.pop_front();
    if (onRead) onRead();
    co_return KalventoWritableOrder{id, status};
  }
  QCoro::Task<KalventoPlanQuote> getPlanQuote(qint64) override {
    KalventoPlanQuote q;
    // A stored approvedAmount is held against this quote: with 10.00 quoted, an approval of 10.00
    // buys the plan and one of 8.00 does not.
    q.amount = {quoteAmount, QStringLiteral("CNY")};
    co_return q;
  }
  QCoro::Task<KalventoWritableOrder> createPlanOrder(QString, qint64, std::optional<QString> key) override {
    // Noted before the scripted failure is thrown, so a refused purchase still shows which key it
    // used. A missing key is recorded as an empty string.
    planKeys.append(key.value_or(QString()));
    if (planFailure) throw *planFailure;
    co_return KalventoWritableOrder{QStringLiteral("plan_order"), planStatus};
  }
  QCoro::Task<KalventoPlanCatalog> getCatalog() override { co_return {}; }
  QCoro::Task<KalventoRechargeQuote> getRechargeQuote(QString) override { co_return {}; }
  QCoro::Task<KalventoWritableOrder> createRechargeOrder(QString) override { co_return {}; }
  QCoro::Task<QList<KalventoPaymentChannel>> getPaymentChannels() override { co_return {}; }
  QCoro::Task<KalventoPaymentStart> createPaymentSession(QString, QString) override { co_return {}; }
  QCoro::Task<KalventoOrderPage> getOrders(int) override { co_return {}; }
  QCoro::Task<KalventoTrafficReport> getTraffic() override { co_return {}; }
  QCoro::Task<KalventoInvitations> getInvitations() override { co_return {}; }
  QCoro::Task<KalventoInvitations> generateInvitation() override { co_return {}; }

 private:
  Scheduler& s_;
};

using Result = std::optional<KalventoPaymentRecoveryResult>;

// A recovery run on the manual clock: started now, driven by advance().
struct RecoveryRun {
  bool done = false;
  Result result;
  std::exception_ptr failure;
};
// Both parameters are taken by value and so live in the coroutine frame. start() drops the
// returned task, and QCoro lets the coroutine go on without it, so an exception is kept in the run
// for finish() to rethrow; otherwise it would be lost with the task.
QCoro::Task<void> drive(QCoro::Task<Result> task, std::shared_ptr<RecoveryRun> run) {
  try {
    run->result = co_await std::move(task);
  } catch (...) {
    run->failure = std::current_exception();
  }
  run->done = true;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Also called directly by the table test, once per case, which is why it resets the counters and
  // switches by hand. The directory, the clock, the active account and the generation carry over
  // from one call to the next.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    refreshFailsFrom_ = 0;
    syncOk_ = true;
    refreshes_ = syncs_ = ordersInvalidated_ = catalogInvalidated_ = reported_ = 0;
    store_ = std::make_shared<FileKalventoPendingPaymentStore>(dir_.path());
    repo_ = std::make_shared<FakeRepository>(clock_);
    KalventoPendingPaymentRecoveryService::Operations ops;
    // Stands in for the login state: no session for an account that is not active, otherwise the
    // generation number. Raising generation_ during a run looks like a new login to the same
    // account.
    ops.sessionFor = [this](qint64 id) -> std::optional<quint64> {
      if (id != activeAccount_) return std::nullopt;
      return generation_;
    };
    ops.refreshAccount = [this]() -> QCoro::Task<bool> {
      ++refreshes_;
      // With refreshFailsFrom_ at 1 the first refresh already fails (1 < 1 is false). At 2 the
      // first passes (1 < 2) and the second fails.
      co_return refreshFailsFrom_ == 0 || refreshes_ < refreshFailsFrom_;
    };
    ops.synchroniseLine = [this]() -> QCoro::Task<bool> { ++syncs_; co_return syncOk_; };
    ops.invalidateOrders = [this] { ++ordersInvalidated_; };
    ops.invalidateCatalog = [this] { ++catalogInvalidated_; };
    ops.reportFailure = [this](std::exception_ptr) { ++reported_; };
    service_ = std::make_unique<KalventoPendingPaymentRecoveryService>(repo_, store_, ops, clock_);
  }

  std::shared_ptr<RecoveryRun> start(qint64 account) {
    auto run = std::make_shared<RecoveryRun>();
    drive(service_->recover(account), run);
    return run;
  }
  // Moves the clock by the poll delays until the run ends (at most a minute).
  void finish(const std::shared_ptr<RecoveryRun>& run) {
    // One-second steps let the service set each next delay from a clock that has barely passed the
    // last one; a single large jump would blur the read times. The bound keeps a run that never
    // ends from hanging the test.
    for (int i = 0; i < 60 && !run->done; ++i) {
      clock_.advance(milliseconds(1000));
      QCoreApplication::processEvents();
    }
    // A failed ASSERT_TRUE leaves only this helper, not the calling test, so tests that go on to
    // dereference the result assert on it again.
    ASSERT_TRUE(run->done);
    if (run->failure) std::rethrow_exception(run->failure);
  }
  // A file that cannot be opened and an empty one both give an empty array.
  QByteArray fileBytes() {
    QFile f(store_->path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QTemporaryDir dir_;
  // Declared ahead of the repository, which keeps a reference to it, so the clock is destroyed
  // after the members that use it.
  ManualScheduler clock_;
  std::shared_ptr<FileKalventoPendingPaymentStore> store_;
  std::shared_ptr<FakeRepository> repo_;
  std::unique_ptr<KalventoPendingPaymentRecoveryService> service_;
  qint64 activeAccount_ = 7;
  quint64 generation_ = 1;
  int refreshFailsFrom_ = 0;  // the first refresh that fails; 0: none
  bool syncOk_ = true;
  int refreshes_ = 0, syncs_ = 0, ordersInvalidated_ = 0, catalogInvalidated_ = 0, reported_ = 0;
};

TEST_F(RecoveryTest, APendingOrderIsReadFourTimesAndSharedByTwoCallers) {
  Await(store_->write(intentFor(7)));
  repo_->statuses = {QStringLiteral("pending_payment")};
  auto first = start(7);
  auto second = start(7);  // joins the run in flight
  finish(first);
  finish(second);
  // The waits between reads are 2, 5 and 10 seconds, giving 0, 2, 7 and 17. Four entries for two
  // callers also show that the second start() added no reads of its own.
  const QList<milliseconds> expected = {milliseconds(0), milliseconds(2000), milliseconds(7000), milliseconds(17000)};
  EXPECT_EQ(repo_->readsAt, expected);
  ASSERT_TRUE(first->result);
  EXPECT_EQ(first->result, second->result);
  EXPECT_EQ(first->result->status, "pending_payment");
  EXPECT_FALSE(first->result->message);
  EXPECT_FALSE(first->result->resolved);
  // Running out of polls is not a failure: the result carries the intent, so the payment can be
  // checked again later.
  EXPECT_EQ(first->result->pendingIntent, intentFor(7));
  EXPECT_TRUE(first->result->isPending());
}

TEST_F(RecoveryTest, AnotherAccountsIntentIsLeftAlone) {
  Await(store_->write(intentFor(8)));
  const QByteArray before = fileBytes();
  // If the run did read the order, this status would settle it and clear the intent, so the
  // unchanged file bytes below mean something.
  repo_->statuses = {QStringLiteral("completed")};
  auto run = start(7);
  finish(run);
  EXPECT_FALSE(run->result);
  EXPECT_TRUE(repo_->readsAt.isEmpty());
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(RecoveryTest, ANewIntentWrittenWhilePollingSurvives) {
  Await(store_->write(intentFor(7)));
  repo_->statuses = {QStringLiteral("pending_payment"), QStringLiteral("completed")};
  // Same account but another order id. It is written while the first read is under way, so the
  // answer to that read belongs to an intent no longer stored. The run must then end without a
  // result, a refresh or a change to the new intent.
  const KalventoPendingPaymentIntent replacement = intentFor(7, QStringLiteral("recharge_0002"));
  repo_->onRead = [&] {
    repo_->onRead = nullptr;
    Await(store_->write(replacement));
  };
  auto run = start(7);
  finish(run);
  EXPECT_FALSE(run->result);
  EXPECT_EQ(Await(store_->read()), replacement);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(RecoveryTest, ASessionChangeEndsTheRunQuietly) {
  Await(store_->write(intentFor(7)));
  repo_->statuses = {QStringLiteral("pending_payment")};
  auto run = start(7);
  clock_.advance(milliseconds(1000));
  // The clock stands at 1 s, between the read at 0 and the one due at 2 s. The run has to notice
  // the new generation before that second read, so the count stays at 1, and the intent stays
  // stored.
  ++generation_;
  finish(run);
  EXPECT_FALSE(run->result);
  EXPECT_EQ(repo_->readsAt.size(), 1);
  EXPECT_TRUE(Await(store_->read()));
}

TEST_F(RecoveryTest, SettledOrdersByStatus) {
  struct Case {
    const char* what;
    bool plan;
    QString status;
    // Same meaning as the fixture's refreshFailsFrom_: 1 fails the first refresh, 2 lets the first
    // pass and fails the next.
    int refreshFailsFrom;
    bool syncOk;
    std::optional<KalventoApiException> planFailure;
    // Price agreed to when the intent was stored; without one the plan is bought at whatever the
    // quote says.
    std::optional<QString> approved;
    QString resultStatus;
    QString message;
    bool resolved;
  };
  // Only rows with resolved set to true may clear the stored intent. A paid order whose refresh,
  // sync or plan purchase did not succeed keeps it, so a later check can finish the job.
  const Case cases[] = {
      {"expired recharge", false, "expired", 0, true, {}, {}, "expired", "订单状态：已过期", true},
      {"failed recharge", false, "failed", 0, true, {}, {}, "failed", "订单状态：处理失败", true},
      {"paid recharge", false, "completed", 0, true, {}, {}, "completed", "充值已到账，账户余额已自动刷新", true},
      {"paid, refresh failed", false, "completed", 1, true, {}, {}, "completed",
       "充值已到账，但账户信息刷新失败，请联网后再次检查支付结果", false},
      {"plan bought", true, "completed", 0, true, {}, {}, "completed", "月付基础购买成功，账户与订阅已自动同步", true},
      {"plan bought, line not synced", true, "completed", 0, false, {}, {}, "completed",
       "套餐已购买成功，但订阅信息同步失败，请联网后再次检查支付结果", false},
      {"plan bought, neither synced", true, "completed", 2, false, {}, {}, "completed",
       "套餐已购买成功，但账户和订阅信息同步失败，请联网后再次检查支付结果", false},
      {"balance still short", true, "completed", 0, true,
       KalventoApiException(QStringLiteral("PAYMENT_METHOD_UNAVAILABLE"), QStringLiteral("余额不足"), 409, {}, true), {},
       "completed", "充值已到账，但当前余额仍不足，款项已保留在账户余额中", false},
      {"plan unavailable", true, "completed", 0, true,
       KalventoApiException(QStringLiteral("PLAN_UNAVAILABLE"), QStringLiteral("套餐已下架"), 404, {}, true), {},
       "completed", "充值已到账，但套餐自动购买失败：套餐已下架，余额已保留", false},
      {"the agreed price", true, "completed", 0, true, {}, QStringLiteral("10.00"), "completed",
       "月付基础购买成功，账户与订阅已自动同步", true},
      {"a price changed since", true, "completed", 0, true, {}, QStringLiteral("8.00"), "completed",
       "充值已到账，但月付基础价格已变为 10.00 元，未自动购买，余额已保留", false},
  };
  for (const Case& c : cases) {
    // Gives each case a fresh repository and service with counters at zero. An intent left by an
    // unresolved case is still in the directory until the write below replaces it.
    SetUp();
    KalventoPendingPaymentIntent intent = intentFor(7, QStringLiteral("recharge_0001"), c.plan);
    intent.approvedAmount = c.approved;
    Await(store_->write(intent));
    repo_->statuses = {c.status};
    repo_->planFailure = c.planFailure;
    refreshFailsFrom_ = c.refreshFailsFrom;
    syncOk_ = c.syncOk;
    auto run = start(7);
    finish(run);
    ASSERT_TRUE(run->result) << c.what;
    EXPECT_EQ(run->result->status, c.resultStatus) << c.what;
    EXPECT_EQ(run->result->message, c.message) << c.what;
    EXPECT_EQ(run->result->resolved, c.resolved) << c.what;
    const std::optional<KalventoPendingPaymentIntent> left = Await(store_->read());
    EXPECT_EQ(left.has_value(), !c.resolved) << c.what;
    EXPECT_EQ(run->result->pendingIntent.has_value(), !c.resolved) << c.what;
    // Picks out the one row approved at 8.00 against the quoted 10.00.
    const bool priceChanged = c.approved && c.approved->startsWith('8');
    if (c.plan && !priceChanged) {
      // Exactly one attempt with the key from the stored intent, also in the rows where the
      // purchase throws.
      EXPECT_EQ(repo_->planKeys, QStringList{QStringLiteral("k_0123456789abcdef")}) << c.what;
    }
    if (priceChanged) {
      EXPECT_TRUE(repo_->planKeys.isEmpty()) << c.what;
    }
    // Only an exception from the plan purchase is reported. A refresh or sync that returns false
    // changes the message and nothing here.
    EXPECT_EQ(reported_, c.planFailure ? 1 : 0) << c.what;
    EXPECT_GE(ordersInvalidated_, 1) << c.what;
  }
}

TEST_F(RecoveryTest, ACompletedOrderInHandSkipsPolling) {
  Await(store_->write(intentFor(7)));
  repo_->statuses = {QStringLiteral("pending_payment")};
  auto run = std::make_shared<RecoveryRun>();
  // The order passed in is already completed, so recovery settles it without a read; the queued
  // pending_payment would leave it unresolved if it were polled.
  drive(service_->recover(7, KalventoWritableOrder{QStringLiteral("recharge_0001"), QStringLiteral("completed")}), run);
  finish(run);
  ASSERT_TRUE(run->result);
  EXPECT_TRUE(run->result->resolved);
  EXPECT_TRUE(repo_->readsAt.isEmpty());
}

// ---- the store ----

TEST(PendingPaymentStore, ReadsWritesAndMigratesOnce) {
  QTemporaryDir dir;
  FileKalventoPendingPaymentStore store(dir.path());
  // Nothing anywhere: none, and the file now holds null.
  EXPECT_FALSE(Await(store.read()));
  QFile f(store.path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "null");
  f.close();
  EXPECT_EQ(QFileInfo(store.path()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

  // All seven keys in their order, plan keys null for a plain recharge.
  EXPECT_EQ(intentFor(7).toJson().dump(),
            R"({"account_id":7,"recharge_order_id":"recharge_0001","recharge_amount":"30.00",)"
            R"("created_at":"2026-12-17T10:00:00.123Z","plan_id":null,"plan_name":null,"plan_order_idempotency_key":null})");
  Await(store.write(intentFor(7, QStringLiteral("recharge_0001"), true)));
  EXPECT_EQ(Await(store.read()), intentFor(7, QStringLiteral("recharge_0001"), true));
  // Account and order id agree, but the stored intent has plan fields and this one has none. The
  // whole intent has to match, so nothing is cleared.
  EXPECT_FALSE(Await(store.clearIfMatches(intentFor(7))));
  EXPECT_TRUE(Await(store.clearIfMatches(intentFor(7, QStringLiteral("recharge_0001"), true))));
  EXPECT_FALSE(Await(store.read()));

  // From the older preference, once, leaving the preference as it was.
  QTemporaryDir older;
  Json prefs = Json::object();
  // The old preference holds the intent as JSON text inside a JSON string, hence a dump() here and
  // another for the whole preferences object.
  prefs["kalvento.windows.pending_payment.v1"] = intentFor(9).toJson().dump();
  QFile p(QDir(older.path()).filePath("shared_preferences.json"));
  ASSERT_TRUE(p.open(QIODevice::WriteOnly));
  p.write(QByteArray::fromStdString(prefs.dump()));
  p.close();
  FileKalventoPendingPaymentStore migrating(older.path());
  EXPECT_EQ(Await(migrating.read()), intentFor(9));
  // The read itself writes the store's own file.
  EXPECT_TRUE(QFileInfo::exists(migrating.path()));
  EXPECT_TRUE(QFileInfo::exists(p.fileName()));
}

TEST(PendingPaymentStore, UnusableIntentsReadAsNone) {
  const Json good = intentFor(7, QStringLiteral("recharge_0001"), true).toJson();
  struct Case {
    const char* what;
    std::function<void(Json&)> bend;
  };
  // Each row spoils one rule of a valid intent. The 15-character key fails where the good one of
  // 18 passes, and 7.0 fails although it equals 7, because the account must be a JSON integer.
  const Case cases[] = {
      {"plan id without key", [](Json& j) { j["plan_order_idempotency_key"] = nullptr; }},
      {"plan name blank", [](Json& j) { j["plan_name"] = "  "; }},
      {"key of 15 characters", [](Json& j) { j["plan_order_idempotency_key"] = "k_0123456789abc"; }},
      {"account 0", [](Json& j) { j["account_id"] = 0; }},
      {"account 7.0", [](Json& j) { j["account_id"] = 7.0; }},
      {"amount with a leading zero", [](Json& j) { j["recharge_amount"] = "030.00"; }},
      {"order id of 7 characters", [](Json& j) { j["recharge_order_id"] = "abcdefg"; }},
      {"order id with a slash", [](Json& j) { j["recharge_order_id"] = "abcd/efgh"; }},
      {"creation time no date", [](Json& j) { j["created_at"] = 12345; }},
      {"approved amount without a plan", [](Json& j) {
         // Three null plan fields alone make a valid plain recharge, so only the approved amount
         // below can cause the refusal.
         j["plan_id"] = nullptr;
         j["plan_name"] = nullptr;
         j["plan_order_idempotency_key"] = nullptr;
         j["approved_amount"] = "10.00";
       }},
  };
  // Checked first, so each refusal below is due to the bend and not to the base intent.
  EXPECT_TRUE(KalventoPendingPaymentIntent::fromJson(good));
  for (const Case& c : cases) {
    Json j = good;
    c.bend(j);
    EXPECT_FALSE(KalventoPendingPaymentIntent::fromJson(j)) << c.what;
  }
  QTemporaryDir dir;
  FileKalventoPendingPaymentStore store(dir.path());
  // Nothing has been written through this store yet, so its directory may not exist and the open
  // below would fail.
  QDir().mkpath(QFileInfo(store.path()).absolutePath());
  QFile f(store.path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{not json");
  f.close();
  EXPECT_FALSE(Await(store.read()));
}

}  // namespace
}  // namespace kalvento
