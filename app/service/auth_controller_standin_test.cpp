#include "service/auth_controller.h"

#include <QJsonArray>
#include <gtest/gtest.h>

#include "service/standin_fixture.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Standin;
using S = KalventoAuthStatus;

class AuthControllerStandinTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a failed or skipped start must be
    // caught before standin_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    standin_->control("POST", "/__ctl/accounts", {{"email", "user@example.test"}, {"password", "pass-word-1"}});
    standin_->control("POST", "/__ctl/accounts",
                      {{"email", "mfa@example.test"}, {"password", "pass-word-1"}, {"otp", "424242"}});
    standin_->control("POST", "/__ctl/accounts",
                      {{"email", "off@example.test"}, {"password", "pass-word-1"}, {"disabled", true}});
  }

  // One run of the app over the shared keychain.
  struct App {
    // The order matters: members are destroyed from last to first, so the controller and the cells
    // go before the session, and the session before the store and client it was built on.
    std::unique_ptr<KalventoApiClient> api;
    std::unique_ptr<KalventoSessionStore> store;
    std::unique_ptr<KalventoSession> session;
    std::unique_ptr<cells::Container> cells;
    std::shared_ptr<KalventoAuthController> ctl;
  };
  // Without an argument it uses the fixture's service. The logout safety slot stays unfilled, so a
  // test that signs out must fill it first.
  App start(const Standin* service = nullptr) {
    if (!service) service = standin_;
    KalventoApiClient::Options o;
    o.fallbackRoot = service->roots().first();
    o.trustAnchors = service->trustAnchors();
    App app;
    app.api = std::make_unique<KalventoApiClient>(std::move(o));
    app.store = std::make_unique<KalventoSessionStore>(keychain_);
    app.session = std::make_unique<KalventoSession>(*app.api, *app.store);
    app.cells = std::make_unique<cells::Container>();
    // The slot has to be filled before the first operation, because the controller throws
    // internally when it finds no repository.
    app.cells->notifier(state::kalventoAuthRepositoryProvider)
        ->setState(std::make_shared<ApiKalventoAuthRepository>(*app.session));
    app.ctl = app.cells->notifier(state::kalventoAuthControllerProvider);
    return app;
  }

  // Belongs to the fixture rather than to App, so it outlasts every run within a test.
  MemoryCredentialStore keychain_;
};


TEST_F(AuthControllerStandinTest, SignInsEndInThePartsStates) {
  App app = start();
  struct Case {
    const char* email;
    const char* otp;
    S status;
    const char* code;
  };
  // The cases share one controller and run in order, so the last also shows that a sign-in works
  // after a refusal and a suspension. A null code marks success.
  const Case cases[] = {
      {"mfa@example.test", "", S::signedOut, "AUTH_MFA_REQUIRED"},
      {"off@example.test", "", S::suspended, "ACCOUNT_DISABLED"},
      {"mfa@example.test", "424242", S::active, nullptr},
  };
  for (const Case& k : cases) {
    const bool in = Await(app.ctl->login(k.email, k.otp, "pass-word-1", true), 60000);
    EXPECT_EQ(in, k.code == nullptr) << k.email;
    EXPECT_EQ(app.ctl->state().status, k.status) << k.email;
    if (k.code) {
      EXPECT_EQ(app.ctl->state().errorCode, QString(k.code));
    }
  }
}

TEST_F(AuthControllerStandinTest, AnUnreachableServiceRestoresOfflineWithTheStoredAccount) {
  {
    // The inner block ends the first run, leaving only what it stored in the keychain.
    App app = start();
    ASSERT_TRUE(Await(app.ctl->login("user@example.test", "", "pass-word-1", true), 60000));
  }
  standin_->fault("*", "*", "refuse");
  App app = start();
  Await(app.ctl->restore(), 60000);
  EXPECT_EQ(app.ctl->state().status, S::offline);
  EXPECT_EQ(app.ctl->state().errorCode, QString("LOGIN_ENDPOINTS_UNAVAILABLE"));
  ASSERT_TRUE(app.ctl->state().account.has_value());
  EXPECT_EQ(app.ctl->state().account->value("email").toString(), "user@example.test");
  // This flag is what lets the second restore below get past the offline check.
  EXPECT_TRUE(app.ctl->state().canRetryRestore);

  // Back online, the retry signs in with the same session.
  standin_->clearFaults();
  Await(app.ctl->restore(), 60000);
  EXPECT_EQ(app.ctl->state().status, S::active);
  EXPECT_EQ(app.ctl->state().account->value("email").toString(), "user@example.test");
}

TEST_F(AuthControllerStandinTest, AStoppedServiceRestoresOfflineWithTheStoredAccount) {
  // A stand-in of this test's own, so that stopping it leaves the others'.
  auto own = std::make_unique<Standin>();
  ASSERT_TRUE(own->start()) << own->error().toStdString();
  own->control("POST", "/__ctl/accounts", {{"email", "user@example.test"}, {"password", "pass-word-1"}});
  {
    App app = start(own.get());
    ASSERT_TRUE(Await(app.ctl->login("user@example.test", "", "pass-word-1", true), 60000));
  }
  own->stop();
  // The same service object still supplies the address and trust anchors, though it has been
  // stopped.
  App app = start(own.get());
  Await(app.ctl->restore(), 60000);
  EXPECT_EQ(app.ctl->state().status, S::offline);
  ASSERT_TRUE(app.ctl->state().account.has_value());
  EXPECT_EQ(app.ctl->state().account->value("email").toString(), "user@example.test");
  EXPECT_TRUE(app.ctl->state().canRetryRestore);
  // Being unreachable must not cost the user the stored session.
  EXPECT_TRUE(keychain_.items().contains(KalventoSessionStore::kTokenItem));
}

TEST_F(AuthControllerStandinTest, AnUncertainRefreshIsOfflineWithoutRetry) {
  {
    App app = start();
    ASSERT_TRUE(Await(app.ctl->login("user@example.test", "", "pass-word-1", true), 60000));
  }
  // Only the refresh call is disturbed, and the outcome is RESTORE_REFRESH_UNCERTAIN instead of
  // the unavailable code that refused connections give.
  standin_->fault("*", "POST /session/refresh", "process_then_drop");
  App app = start();
  Await(app.ctl->restore(), 60000);
  standin_->clearFaults();
  EXPECT_EQ(app.ctl->state().status, S::offline);
  EXPECT_EQ(app.ctl->state().errorCode, QString("RESTORE_REFRESH_UNCERTAIN"));
  EXPECT_FALSE(app.ctl->state().canRetryRestore);
  // The faults are already cleared, so a request would get through; an unchanged count shows that
  // restore() returned before sending one.
  const int sent = count("POST", "/session/refresh");
  Await(app.ctl->restore(), 60000);
  EXPECT_EQ(count("POST", "/session/refresh"), sent);

  // Signing out leaves nothing behind, and the next start is signed out.
  DefaultKalventoLogoutSafety::Steps steps;
  // Each step succeeds at once. connectionStopped has to be supplied as well, since
  // prepareForLogout treats a missing one as a connection still running.
  steps.stopConnection = []() -> QCoro::Task<void> { co_return; };
  steps.connectionStopped = [] { return true; };
  steps.restoreSystemProxy = []() -> QCoro::Task<bool> { co_return true; };
  steps.deactivateAccountLine = []() -> QCoro::Task<void> { co_return; };
  app.cells->notifier(state::kalventoLogoutSafetyProvider)->setState(std::make_shared<DefaultKalventoLogoutSafety>(steps));
  EXPECT_TRUE(Await(app.ctl->logout(), 60000));
  // An empty keychain is why the later run finds nothing to restore and ends signed out, not
  // offline.
  EXPECT_TRUE(keychain_.items().isEmpty());
  App later = start();
  Await(later.ctl->restore(), 60000);
  EXPECT_EQ(later.ctl->state().status, S::signedOut);
}

}  // namespace
}  // namespace kalvento
