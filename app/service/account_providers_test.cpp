/*
 * Checks the providers against fake remotes and stores held in one cells container, with the auth
 * controller as the piece they share. Each test signs in through that controller, lets a provider
 * load or a recovery start, then looks at a counter in a fake or at the auth status. Work is
 * asynchronous, so a test awaits the task, polls with Eventually or turns the event loop before it
 * asserts.
 */
#include "service/account_providers.h"

#include <gtest/gtest.h>

#include "service/announcements.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Eventually;

// The empty balance object is enough for KalventoAccount::fromJson, which then takes 0.00 and CNY.
QJsonObject account(int id) {
  return {{"id", id}, {"email", QStringLiteral("u%1@example.test").arg(id)}, {"status", "active"}, {"balance", QJsonObject{}}};
}

class SignIns : public KalventoAuthRepository {
 public:
  // Sign-in and refresh both answer with this id, so a refresh shows the coordinator an unchanged
  // account.
  int next = 7;
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override { co_return std::nullopt; }
  QCoro::Task<QJsonObject> getAccount() override { co_return account(next); }
  QCoro::Task<QJsonObject> login(QString, QString, QString, bool) override { co_return account(next); }
  QCoro::Task<void> logout() override { co_return; }
  QCoro::Task<void> changePassword(QString, QString, QString) override { co_return; }
};

class NoSafetyNeeded : public KalventoLogoutSafety {
 public:
  QCoro::Task<void> prepareForLogout() override { co_return; }
};

// Counts the recoveries that start: each reads the slot first.
class CountingStore : public KalventoPendingPaymentStore {
 public:
  int reads = 0;
  QCoro::Task<std::optional<KalventoPendingPaymentIntent>> read() override {
    ++reads;
    co_return std::nullopt;
  }
  QCoro::Task<void> write(std::optional<KalventoPendingPaymentIntent>) override { co_return; }
  QCoro::Task<bool> clearIfMatches(KalventoPendingPaymentIntent) override { co_return false; }
};

class RefusingRemote : public KalventoAccountRemote {
 public:
  int catalogs = 0;
  QCoro::Task<ServiceJson> fetchCatalog() override {
    ++catalogs;
    // The co_return after the throw is not reached, but it makes the function a coroutine: the
    // exception then travels in the task and surfaces where the load awaits it, not at the call
    // itself.
    throw KalventoApiException(QStringLiteral("AUTH_TOKEN_INVALID"), QStringLiteral("登录已失效"), 401, {}, true);
    co_return ServiceJson();
  }
  QCoro::Task<ServiceJson> fetchPlanQuote(qint64) override { co_return {}; }
  QCoro::Task<ServiceJson> createPlanOrder(QString, QString, qint64) override { co_return {}; }
  QCoro::Task<ServiceJson> fetchRechargeQuote(QString) override { co_return {}; }
  QCoro::Task<ServiceJson> createRechargeOrder(QString, QString) override { co_return {}; }
  QCoro::Task<ServiceJson> fetchPaymentChannels() override { co_return {}; }
  QCoro::Task<ServiceJson> createPaymentSession(QString, QString) override { co_return {}; }
  QCoro::Task<ServiceJson> fetchOrder(QString) override { co_return {}; }
  QCoro::Task<ServiceJson> fetchOrders(int) override { co_return {}; }
  QCoro::Task<ServiceJson> fetchTraffic() override { co_return {}; }
  QCoro::Task<ServiceJson> fetchInvitations() override { co_return {}; }
  QCoro::Task<ServiceJson> generateInvitation() override { co_return {}; }
};

class AccountProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes go into their slots before the controller is asked for, so whatever it looks up
    // from then on is already a fake.
    c_.notifier(state::kalventoAuthRepositoryProvider)->setState(signIns_);
    c_.notifier(state::kalventoLogoutSafetyProvider)->setState(std::make_shared<NoSafetyNeeded>());
    c_.notifier(state::kalventoAccountRemoteProvider)->setState(remote_);
    c_.notifier(state::kalventoPendingPaymentStoreProvider)->setState(store_);
    auth_ = c_.notifier(state::kalventoAuthControllerProvider);
  }
  // Lets the scheduled recoveries run.
  void settle() {
    // Several rounds, because one event may queue the next step of a recovery; processEvents
    // handles what is pending and does not wait for more.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  cells::Container c_;
  std::shared_ptr<SignIns> signIns_ = std::make_shared<SignIns>();
  std::shared_ptr<RefusingRemote> remote_ = std::make_shared<RefusingRemote>();
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  std::shared_ptr<KalventoAuthController> auth_;
};

// Uses the store's read counter as the number of recoveries started: 0 while signed out, 1 after
// sign-in, still 1 after a refresh, 2 after signing out and in again.
TEST_F(AccountProvidersTest, RecoveryStartsOnEachActivationOfAnAccount) {
  // The coordinator has to exist before the sign-in, since it reacts to changes of the auth state.
  std::shared_ptr<KalventoPaymentRecoveryCoordinator> coordinator = c_.read(state::kalventoPaymentRecoveryCoordinatorProvider);
  settle();
  EXPECT_EQ(store_->reads, 0);  // signed out: nothing to do
  ASSERT_TRUE(Await(auth_->login("u", "", "pw", false)));
  settle();
  EXPECT_EQ(store_->reads, 1);
  Await(auth_->refreshAccount());  // active to active, the same account
  settle();
  EXPECT_EQ(store_->reads, 1);
  ASSERT_TRUE(Await(auth_->logout()));
  ASSERT_TRUE(Await(auth_->login("u", "", "pw", false)));
  settle();
  // The account id is 7 both times; the signed-out state in between is what makes this a new
  // activation.
  EXPECT_EQ(store_->reads, 2);
}

TEST_F(AccountProvidersTest, ASessionFailureOfALoadReachesTheAuthController) {
  ASSERT_TRUE(Await(auth_->login("u", "", "pw", false)));
  // The catalog provider is autoDispose, so the listener keeps it alive between the polls; the
  // count of loads below depends on that.
  cells::Subscription watching = c_.listen(state::kalventoPlanCatalogProvider, [](const auto&, const auto&) {});
  ASSERT_TRUE(Eventually([&] { return c_.read(state::kalventoPlanCatalogProvider).hasError(); }));
  EXPECT_EQ(c_.read(state::kalventoAuthControllerProvider).status, KalventoAuthStatus::sessionExpired);
  // Invalidated, it loads again.
  invalidateKalventoValue(c_, QStringLiteral("kalventoPlanCatalogProvider"));
  // The counter is the proof of the second load, as the value already held an error from the
  // first.
  ASSERT_TRUE(Eventually([&] { return remote_->catalogs == 2; }));
}

class RefusingAnnouncements : public KalventoAnnouncementRemote {
 public:
  QCoro::Task<ServiceJson> fetchAnnouncements() override {
    throw KalventoApiException(QStringLiteral("ACCOUNT_DISABLED"), QStringLiteral("账户已停用"), 403, {}, true);
    co_return ServiceJson();
  }
};

// The refusal has to come through as the value's error and also move the auth status to suspended.
TEST_F(AccountProvidersTest, ADisabledAccountIsNeverHiddenBehindCachedAnnouncements) {
  ASSERT_TRUE(Await(auth_->login("u", "", "pw", false)));
  c_.notifier(state::kalventoAnnouncementRemoteProvider)->setState(std::make_shared<RefusingAnnouncements>());
  cells::Subscription watching = c_.listen(state::kalventoAnnouncementsProvider, [](const auto&, const auto&) {});
  ASSERT_TRUE(Eventually([&] { return c_.read(state::kalventoAnnouncementsProvider).hasError(); }));
  EXPECT_EQ(c_.read(state::kalventoAuthControllerProvider).status, KalventoAuthStatus::suspended);
}

TEST_F(AccountProvidersTest, NoticesAndFocusCount) {
  auto notices = c_.notifier(state::kalventoPaymentRecoveryNoticeProvider);
  EXPECT_FALSE(c_.read(state::kalventoPaymentRecoveryNoticeProvider));
  notices->publish(QStringLiteral("充值已到账"));
  notices->publish(QStringLiteral("充值已到账"));
  // The sequence is 2 although the text is the same, so the two notices compare as different
  // values.
  EXPECT_EQ(c_.read(state::kalventoPaymentRecoveryNoticeProvider),
            (KalventoPaymentRecoveryNotice{2, QStringLiteral("充值已到账")}));
  auto focus = c_.notifier(state::kalventoWindowFocusProvider);
  EXPECT_EQ(focus->notifyFocus(), 1);
  EXPECT_EQ(focus->notifyFocus(), 2);
  EXPECT_FALSE(chooseKalventoInvitationOrigin({}));
  // With a single origin the random choice has one possible outcome, which makes it testable.
  EXPECT_EQ(chooseKalventoInvitationOrigin({QStringLiteral("https://a.example")}), QUrl("https://a.example"));
  EXPECT_EQ(c_.read(state::kalventoClientDownloadPlatformProvider), "macos");
}

}  // namespace
}  // namespace kalvento
