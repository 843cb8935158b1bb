/*
 * Tests the controller alone, with a scripted repository and scripted logout steps in place of the
 * service and the machine. Each repository call runs a Script that counts it, can hold it at a
 * gate and then answers or throws, which lets a test start a second operation while the first is
 * waiting. The fixture records every status the controller publishes and the order of the logout
 * steps, so tests check the path taken as well as the final state.
 */
#include "service/auth_controller.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using S = KalventoAuthStatus;

QJsonObject accountWithId(int id) {
  return {{"id", id}, {"email", QStringLiteral("u%1@example.test").arg(id)}, {"status", "active"}, {"balance", QJsonObject{}}};
}

// One scripted operation: counts its calls, may wait for the test to let it
// go, then answers (or throws) as told.
struct Script {
  int calls = 0;
  // While this is set, every new call waits until the test fills the gate.
  std::optional<OneShot<bool>> hold;
  std::function<QJsonObject()> answer = [] { return accountWithId(1); };

  QCoro::Task<QJsonObject> run() {
    ++calls;
    if (hold) {
      // A copy of its own lets a test reset hold while this call is still waiting on the gate.
      const OneShot<bool> gate = *hold;
      co_await gate;
    }
    // The answer is looked up after the gate, so one set during the wait is the one used.
    co_return answer();
  }
};

class ScriptedRepository : public KalventoAuthRepository {
 public:
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override {
    const QJsonObject account = co_await restore.run();
    std::optional<QJsonObject> out;
    // An empty object stands for no stored session, which the controller turns into signedOut.
    if (!account.isEmpty()) out = account;
    co_return out;
  }
  QCoro::Task<QJsonObject> getAccount() override { return account.run(); }
  QCoro::Task<QJsonObject> login(QString, QString, QString, bool) override { return signIn.run(); }
  QCoro::Task<void> logout() override { co_await signOut.run(); }
  QCoro::Task<void> changePassword(QString, QString, QString) override { co_return; }
  Script restore, account, signIn, signOut;
};

// Never returns, so an answer lambda that is declared to return an object can consist of this call
// alone.
[[noreturn]] void raise(const char* code, const char* message = "service text") {
  throw KalventoApiException(QString::fromLatin1(code), QString::fromUtf8(message));
}

class AuthControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = std::make_shared<ScriptedRepository>();
    c_.notifier(state::kalventoAuthRepositoryProvider)->setState(repo_);
    DefaultKalventoLogoutSafety::Steps steps;
    steps.stopConnection = [this]() -> QCoro::Task<void> {
      steps_.append("stop");
      co_return;
    };
    // Read at the moment of the check, so a test can let the stop step succeed and still report a
    // running connection.
    steps.connectionStopped = [this] { return !running_; };
    steps.restoreSystemProxy = [this]() -> QCoro::Task<bool> {
      steps_.append("proxy");
      co_return proxyRestores_;
    };
    steps.deactivateAccountLine = [this]() -> QCoro::Task<void> {
      steps_.append("line");
      co_return;
    };
    c_.notifier(state::kalventoLogoutSafetyProvider)->setState(std::make_shared<DefaultKalventoLogoutSafety>(steps));
    ctl_ = c_.notifier(state::kalventoAuthControllerProvider);
    // Listening begins after the controller exists, so its initial unknown status is not in seen_.
    sub_ = std::make_unique<cells::Subscription>(
        c_.listen(state::kalventoAuthControllerProvider, [this](const auto&, const KalventoAuthState& s) {
          seen_.append(s.status);
        }));
  }
  // Goes through the real login(), so it takes a new identity number and publishes authenticating
  // and then active.
  void signIn(int id = 1) {
    repo_->signIn.answer = [id] { return accountWithId(id); };
    ASSERT_TRUE(Await(ctl_->login("u@example.test", "", "pw", true)));
  }

  cells::Container c_;
  std::shared_ptr<ScriptedRepository> repo_;
  std::shared_ptr<KalventoAuthController> ctl_;
  // Declared after the container, so the subscription is dropped before the container is.
  std::unique_ptr<cells::Subscription> sub_;
  QList<S> seen_;
  QStringList steps_;
  bool running_ = false;
  bool proxyRestores_ = true;
};

TEST_F(AuthControllerTest, RestoreWithoutAStoredSessionPassesThroughRestoringToSignedOut) {
  EXPECT_EQ(ctl_->state().status, S::unknown);
  Await(ctl_->restore());
  // Changed only after the first restore, which used the default answer with id 1; the next one
  // finds no session.
  repo_->restore.answer = [] { return QJsonObject{}; };
  // The first run answered an account; a new controller state starts over.
  EXPECT_EQ(ctl_->state().status, S::active);
  Await(ctl_->restore());
  EXPECT_EQ(ctl_->state().status, S::signedOut);
  EXPECT_EQ(seen_, QList<S>({S::restoring, S::active, S::restoring, S::signedOut}));
}

TEST_F(AuthControllerTest, FailuresGiveThePartsStates) {
  struct Case {
    const char* code;
    bool duringLogin;
    S status;
  };
  // AUTH_INVALID_CREDENTIALS appears twice, because it means signedOut during a login and error
  // elsewhere.
  const Case cases[] = {
      {"AUTH_INVALID_CREDENTIALS", true, S::signedOut}, {"AUTH_MFA_REQUIRED", true, S::signedOut},
      {"AUTH_RATE_LIMITED", true, S::signedOut},        {"ACCOUNT_DISABLED", true, S::suspended},
      {"AUTH_TOKEN_EXPIRED", false, S::sessionExpired}, {"AUTH_INVALID_CREDENTIALS", false, S::error},
      {"HTTP_ERROR", true, S::error},
  };
  for (const Case& k : cases) {
    const KalventoAuthState s = kalventoErrorState(KalventoApiException(k.code, "m"), k.duringLogin);
    EXPECT_EQ(s.status, k.status) << k.code;
    EXPECT_EQ(s.errorCode, QString(k.code));
    EXPECT_FALSE(s.account.has_value());
  }

  // The same mapping once more, now through login(), which must also keep the service's own
  // message.
  repo_->signIn.answer = [] () -> QJsonObject { raise("AUTH_INVALID_CREDENTIALS", "密码错误"); };
  EXPECT_FALSE(Await(ctl_->login("u@example.test", "", "bad", true)));
  EXPECT_EQ(ctl_->state().status, S::signedOut);
  EXPECT_EQ(ctl_->state().errorMessage, QString::fromUtf8("密码错误"));
  EXPECT_EQ(seen_, QList<S>({S::authenticating, S::signedOut}));

  // Not a service exception, so it reaches the last handler, which supplies its own code and text.
  repo_->restore.answer = []() -> QJsonObject { throw std::runtime_error("boom"); };
  Await(ctl_->restore());
  EXPECT_EQ(ctl_->state().status, S::error);
  EXPECT_EQ(ctl_->state().errorCode, QString("UNKNOWN_ERROR"));
  EXPECT_EQ(ctl_->state().errorMessage, QString::fromUtf8("登录状态恢复失败，请稍后重试"));
}

TEST_F(AuthControllerTest, ASignInDuringARestoreWinsAndConcurrentRestoresShareOne) {
  OneShot<bool> gate;
  repo_->restore.hold = gate;
  // The task runs at once up to the gate, so the restore has already been asked once by the time
  // the second call joins it.
  QCoro::Task<void> first = ctl_->restore();
  QCoro::Task<void> second = ctl_->restore();
  EXPECT_EQ(repo_->restore.calls, 1);
  const quint64 before = ctl_->identityGeneration();
  // The restore holds number 1 and this sign-in takes 2, so the restore finds itself outdated once
  // the gate opens.
  signIn(2);
  EXPECT_GT(ctl_->identityGeneration(), before);
  // Gives the late restore a valid account with another id, so that wrongly applying it would show
  // as id 1 instead of 2.
  repo_->restore.answer = [] { return accountWithId(1); };
  gate.fill(true);
  Await(std::move(first));
  Await(std::move(second));
  // The restore's account never replaced the signed-in one.
  EXPECT_EQ(ctl_->state().status, S::active);
  EXPECT_EQ(ctl_->state().account->value("id").toInt(), 2);
}

TEST_F(AuthControllerTest, AnAccountRefreshForAnotherAccountIsDropped) {
  signIn(1);
  OneShot<bool> gate;
  repo_->account.hold = gate;
  repo_->account.answer = [] { return accountWithId(1); };
  QCoro::Task<bool> refresh = ctl_->refreshAccount();
  // Joins the waiting refresh, which is why the repository is asked only once and both calls
  // return false.
  QCoro::Task<bool> shared = ctl_->refreshAccount();
  // Later refreshes pass freely; the one already waiting keeps its own copy of the gate.
  repo_->account.hold.reset();
  // The new sign-in outdates the refresh, so its answer for id 1 must not replace account 3.
  signIn(3);
  gate.fill(true);
  EXPECT_FALSE(Await(std::move(refresh)));
  EXPECT_FALSE(Await(std::move(shared)));
  EXPECT_EQ(repo_->account.calls, 1);
  EXPECT_EQ(ctl_->state().account->value("id").toInt(), 3);

  // Same id with another email: the answer belongs to the account shown and is therefore applied.
  QJsonObject renamed = accountWithId(3);
  renamed["email"] = "new@example.test";
  repo_->account.answer = [renamed] { return renamed; };
  EXPECT_TRUE(Await(ctl_->refreshAccount()));
  EXPECT_EQ(ctl_->state().account->value("email").toString(), "new@example.test");

  // The refresh hands this failure to handleProtectedResourceFailure, which ends the session in
  // the state.
  repo_->account.answer = []() -> QJsonObject { raise("AUTH_REFRESH_INVALID"); };
  EXPECT_FALSE(Await(ctl_->refreshAccount()));
  EXPECT_EQ(ctl_->state().status, S::sessionExpired);
  EXPECT_FALSE(Await(ctl_->refreshAccount()));  // no longer active: nothing asked
  // The held call, the renamed answer and the refused one make three; the last refresh stops at
  // the status check.
  EXPECT_EQ(repo_->account.calls, 3);
}

TEST_F(AuthControllerTest, ProtectedResourceFailures) {
  signIn(1);
  // A code about neither the session nor the account must leave the user signed in.
  ctl_->handleProtectedResourceFailure(KalventoApiException("QUOTA_USED", "m"));
  EXPECT_EQ(ctl_->state().status, S::active);
  ctl_->handleProtectedResourceFailure(KalventoApiException("RESTORE_REFRESH_UNCERTAIN", "m"));
  EXPECT_EQ(ctl_->state().status, S::offline);
  EXPECT_FALSE(ctl_->state().canRetryRestore);
  EXPECT_EQ(ctl_->state().account->value("id").toInt(), 1);
  // An uncertain refresh is never retried by itself.
  Await(ctl_->restore());
  EXPECT_EQ(repo_->restore.calls, 0);
  // Unlike the uncertain refresh, which only moves an active state, a disabled account is applied
  // from offline as well.
  ctl_->handleProtectedResourceFailure(KalventoApiException("ACCOUNT_DISABLED", "m"));
  EXPECT_EQ(ctl_->state().status, S::suspended);
  signIn(1);
  ctl_->handleProtectedResourceFailure(KalventoApiException("AUTH_TOKEN_EXPIRED", "m"));
  EXPECT_EQ(ctl_->state().status, S::sessionExpired);
  // The expired state is built afresh, so the account goes with the session.
  EXPECT_FALSE(ctl_->state().account.has_value());
}

TEST_F(AuthControllerTest, SignOutKeepsTheSessionUntilTheMachineIsSafe) {
  signIn(1);
  running_ = true;  // the connection keeps its running time after the stop
  EXPECT_FALSE(Await(ctl_->logout()));
  EXPECT_EQ(ctl_->state().status, S::active);
  EXPECT_EQ(ctl_->state().errorCode, QString("CONNECTION_STOP_FAILED"));
  EXPECT_EQ(steps_, QStringList({"stop"}));  // the system proxy is not touched

  running_ = false;
  proxyRestores_ = false;
  // Cleared so that the list shows the steps of the next attempt alone.
  steps_.clear();
  EXPECT_FALSE(Await(ctl_->logout()));
  EXPECT_EQ(ctl_->state().status, S::active);
  EXPECT_EQ(ctl_->state().errorCode, QString("SYSTEM_PROXY_RESTORE_FAILED"));
  EXPECT_EQ(ctl_->state().errorMessage, QString::fromUtf8("系统代理恢复失败，请恢复系统代理后重试退出"));
  EXPECT_EQ(steps_, QStringList({"stop", "proxy"}));
  // Neither failed attempt reached the repository, so the session was never ended.
  EXPECT_EQ(repo_->signOut.calls, 0);

  proxyRestores_ = true;
  steps_.clear();
  OneShot<bool> gate;
  repo_->signOut.hold = gate;
  // Both calls share one flight that waits in the repository's logout, after all three steps have
  // run.
  QCoro::Task<bool> a = ctl_->logout();
  QCoro::Task<bool> b = ctl_->logout();
  // No restore while a sign-out is in flight.
  QCoro::Task<void> r = ctl_->restore();
  // Finishes although the gate is still closed, because restore() returns at once during a
  // sign-out.
  Await(std::move(r));
  gate.fill(true);
  EXPECT_TRUE(Await(std::move(a)));
  EXPECT_TRUE(Await(std::move(b)));
  EXPECT_EQ(repo_->signOut.calls, 1);
  EXPECT_EQ(repo_->restore.calls, 0);
  EXPECT_EQ(steps_, QStringList({"stop", "proxy", "line"}));
  // Comparing whole states also proves that the account and the error of the earlier attempts are
  // gone.
  KalventoAuthState signedOut;
  signedOut.status = S::signedOut;
  EXPECT_EQ(ctl_->state(), signedOut);
}

TEST_F(AuthControllerTest, NothingIsAppliedOnceTheCellIsGone) {
  // A container of its own, so that it can be destroyed in the middle of a sign-in without
  // disturbing the fixture's.
  auto c = std::make_unique<cells::Container>();
  c->notifier(state::kalventoAuthRepositoryProvider)->setState(repo_);
  std::shared_ptr<KalventoAuthController> ctl = c->notifier(state::kalventoAuthControllerProvider);
  OneShot<bool> gate;
  repo_->signIn.hold = gate;
  QCoro::Task<bool> login = ctl->login("u@example.test", "", "pw", false);
  EXPECT_EQ(ctl->state().status, S::authenticating);
  // Disposing the cell moves the identity number on and unmounts the controller, while ctl keeps
  // the object itself alive.
  c.reset();
  gate.fill(true);
  // The scripted sign-in does answer with an account, but the outdated operation reports false.
  EXPECT_FALSE(Await(std::move(login)));
  EXPECT_FALSE(ctl->mounted());
}

}  // namespace
}  // namespace kalvento
