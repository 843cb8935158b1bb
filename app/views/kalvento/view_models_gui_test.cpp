// The service screens' view-models over a scripted service: the auth
// controller is the real one over a scripted repository, the API client's
// signed-out operations a fake.
#include <QCoroTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "l10n/localizations.h"
#include "service/api_client.h"
#include "service/session.h"
#include "testing/app_test_util.h"
#include "views/kalvento/account_access_model.h"
#include "views/kalvento/auth_gate_model.h"
#include "views/kalvento/dashboard.h"
#include "views/kalvento/login_model.h"

namespace kalvento {
namespace {

using testing::Eventually;
using S = KalventoAuthStatus;

QJsonObject account(const char* email = "u@example.test") {
  // The balance is present but empty.
  return {{"id", 1}, {"email", email}, {"status", "active"}, {"balance", QJsonObject{}}};
}

// A null code or message leaves that field as the state's default, so tests can tell text derived
// from the status alone from text the service sent.
KalventoAuthState Auth(S status, const char* code = nullptr, const char* message = nullptr, bool withAccount = false,
                       bool canRetry = false) {
  KalventoAuthState s;
  s.status = status;
  if (code) s.errorCode = QString::fromUtf8(code);
  if (message) s.errorMessage = QString::fromUtf8(message);
  if (withAccount) s.account = account();
  s.canRetryRestore = canRetry;
  return s;
}

// QCoro's co_return moves from an lvalue: the fakes answer copies.
template <class T>
T Copy(const T& v) {
  // Returning from a const reference forces a copy, so the fake's member keeps its value for the
  // next call.
  return v;
}

// An answer the test may hold back until it lets it go.
struct Gate {
  // Set it before the call that is to wait. It is read again every 5 ms, so clearing it releases
  // the waiting call at the next poll; when it is false from the start, pass() ends without
  // sleeping.
  bool held = false;
  QCoro::Task<void> pass() {
    while (held) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  }
};

// Scripted sign-in backend: flags and gates choose the outcome, and the counters record what the
// controller asked for.
class Repository : public KalventoAuthRepository {
 public:
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override {
    // Counted before the gate, so an attempt that is held or fails counts too.
    ++restores;
    co_await restoreGate.pass();
    // Read after the gate, so a test can still change the outcome while the call is held. The
    // exception carries offlineAccount, and whether that is set decides between the home and
    // restore screens in the gate tests.
    if (offline) {
      throw KalventoRestoreUnavailable(KalventoApiException("NETWORK_UNAVAILABLE", "down"), offlineAccount, true);
    }
    co_return std::nullopt;
  }
  QCoro::Task<QJsonObject> getAccount() override { co_return account(); }
  QCoro::Task<QJsonObject> login(QString email, QString otp, QString password, bool) override {
    // Recorded before the refusal below, so the last entry is the latest attempt even if it
    // failed. The order is email, code, password.
    logins.append({email, otp, password});
    co_await loginGate.pass();
    // An empty code is refused and any other code signs in, whatever the email and password. A
    // test that submits without a code therefore ends in the second-step request, not in an active
    // session.
    if (otp.isEmpty()) throw KalventoApiException("AUTH_MFA_REQUIRED", "Enter the code from your app", 403, {}, true);
    co_return account();
  }
  QCoro::Task<void> logout() override { co_return; }
  QCoro::Task<void> changePassword(QString, QString, QString) override { co_return; }

  int restores = 0;
  bool offline = false;
  std::optional<QJsonObject> offlineAccount;
  Gate restoreGate, loginGate;
  QList<QStringList> logins;
};

// Scripted signed-out operations. Both code requests and both submissions wait on answerGate, as
// the registration settings do, while the endpoint list has its own gate so the picker can be held
// apart from them.
class Api : public KalventoAccessApi {
 public:
  std::optional<int> selectedLoginEndpointNumber() const override {
    if (!pinned) return std::nullopt;
    // Numbers count from 1: the second root has index 1 and gives 2. A pinned root that is not in
    // the list gives 0, as indexOf answers -1.
    return static_cast<int>(roots.indexOf(*pinned) + 1);
  }
  QCoro::Task<QStringList> getLoginEndpoints() override {
    co_await endpointsGate.pass();
    // Checked after the gate, so the failure can be switched on while the request is held.
    if (endpointsFail) throw KalventoApiException("NETWORK_UNAVAILABLE", "down");
    co_return Copy(roots);
  }
  // An empty optional removes the pin, which is how the automatic choice is restored.
  void selectLoginEndpoint(std::optional<QString> root) override { pinned = std::move(root); }
  QCoro::Task<QJsonObject> getRegistrationConfigPayload() override {
    co_await answerGate.pass();
    co_return Copy(registration);
  }
  // Shares code() with the reset request; the purpose, first in the recorded entry, tells them
  // apart.
  QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString email) override { return code("register", email); }
  QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString email) override { return code("reset", email); }
  QCoro::Task<QJsonObject> registerAccount(QString confirmation, QString email, QString invite, QString password,
                                           QString verification) override {
    // The recorded order differs from the parameter order: the verification code is at index 2 and
    // the invite comes last. Tests read entries by index, so keep this order.
    calls.append({"register", email, verification, password, confirmation, invite});
    co_await answerGate.pass();
    co_return Copy(submitAnswer);
  }
  QCoro::Task<QJsonObject> resetPassword(QString confirmation, QString email, QString password,
                                         QString verification) override {
    calls.append({"reset", email, verification, password, confirmation});
    co_await answerGate.pass();
    co_return Copy(submitAnswer);
  }
  QCoro::Task<QJsonObject> code(QString purpose, QString email) {
    // Recorded before the gate, so an entry shows that the request was made, not that it was
    // answered.
    calls.append({purpose, email});
    co_await answerGate.pass();
    // Throws a copy and stays set, so each later code request is refused as well until a test
    // clears it.
    if (codeRefusal) throw *codeRefusal;
    co_return Copy(codeAnswer);
  }

  QStringList roots{"https://a.example.test", "https://b.example.test"};
  std::optional<QString> pinned;
  bool endpointsFail = false;
  Gate endpointsGate, answerGate;
  QJsonObject registration{{"enabled", true}, {"email_verification_required", true}};
  QJsonObject codeAnswer{{"retry_after", 60}};
  std::optional<KalventoApiException> codeRefusal;
  QJsonObject submitAnswer{{"registered", true}};
  QList<QStringList> calls;
};

// Records each address it is asked to open, even when answer makes it report failure.
class Opener : public KalventoUrlOpener {
 public:
  bool open(const QUrl& url) override {
    opened.append(url);
    return answer;
  }
  QList<QUrl> opened;
  bool answer = true;
};

// Joins the real auth controller to the fakes through a container of its own and the process-wide
// service context. Models read that context, so tests create them in their bodies, after SetUp.
class ServiceViews : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = std::make_shared<Repository>();
    // The fake goes in before the controller is asked for, so whatever the controller reads when
    // it is created is already the fake.
    c_.notifier(state::kalventoAuthRepositoryProvider)->setState(repo_);
    ctl_ = c_.notifier(state::kalventoAuthControllerProvider);
    auto& ctx = KalventoServiceContext::current();
    ctx.container = &c_;
    ctx.api = api_;
    ctx.opener = opener_;
    // Reads support_ at each call, so a test can change the address between two requests. It
    // captures the fixture, which is why TearDown has to clear it.
    ctx.supportUrl = [this]() -> QCoro::Task<QString> { co_return Copy(support_); };
  }
  // The context outlives the fixture and points at its container, so leaving it set would hand the
  // next test a dangling pointer.
  void TearDown() override { KalventoServiceContext::current() = {}; }
  // Writes the state straight into the controller, past the repository, so a status can be tested
  // without playing through the steps to it.
  void setAuth(KalventoAuthState s) { ctl_->setState(std::move(s)); }

  cells::Container c_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<KalventoAuthController> ctl_;
  std::shared_ptr<Api> api_ = std::make_shared<Api>();
  std::shared_ptr<Opener> opener_ = std::make_shared<Opener>();
  QString support_;
};

// The first submit has no code and is refused, which switches the form to asking for one; the
// second submit carries it. The same model serves both, because the request for a code is part of
// its state.
TEST_F(ServiceViews, LoginAskedForASecondStepShowsTheCodeFieldAndTheCodeSignsIn) {
  KalventoLoginModel m;
  setAuth(Auth(S::signedOut));
  EXPECT_FALSE(m.busy());
  // A password of spaces passes the check, and the empty code is not complained about while no
  // code has been asked for.
  EXPECT_TRUE(m.check("a@b", "   ", "").isEmpty());
  QSignalSpy loggedIn(&m, &KalventoLoginModel::loggedIn);
  ASSERT_TRUE(m.submit(" u@example.test ", "secret pw", "", true));
  ASSERT_TRUE(Eventually([&] { return m.codeRequired(); }));
  EXPECT_EQ(m.errorText(), QStringLiteral("Enter the code from your app"));
  // The refusal must not count as a sign-in.
  EXPECT_EQ(loggedIn.count(), 0);
  // The code is now checked; spaces do not pass.
  EXPECT_EQ(m.check("u@example.test", "secret pw", "   ").value("code").toString(), QStringLiteral("请输入二步验证码"));
  EXPECT_FALSE(m.submit("u@example.test", "secret pw", "   ", true));
  ASSERT_TRUE(m.submit("u@example.test", "secret pw", "123456", true));
  ASSERT_TRUE(Eventually([&] { return loggedIn.count() == 1; }));
  EXPECT_EQ(ctl_->state().status, S::active);
  // Index 1 is the code in the repository's recorded order.
  EXPECT_EQ(repo_->logins.last().at(1), QStringLiteral("123456"));
  EXPECT_FALSE(m.codeRequired());
}

// In these three states submit() must return false and not only look disabled, so a second sign-in
// cannot start over one under way.
TEST_F(ServiceViews, LoginFormIsBusyWhileRestoringOrAuthenticating) {
  KalventoLoginModel m;
  for (S s : {S::unknown, S::restoring, S::authenticating}) {
    setAuth(Auth(s));
    EXPECT_TRUE(m.busy());
    EXPECT_FALSE(m.submit("u@example.test", "pw", "", true));
  }
  setAuth(Auth(S::sessionExpired));
  EXPECT_FALSE(m.busy());
  // The state carries no code or message here, so the text comes from the status alone.
  EXPECT_EQ(m.errorText(), QStringLiteral("登录状态已失效，请重新登录"));
}

TEST_F(ServiceViews, PickerPinsARootAndAConnectionFailureOffersAutomaticAgain) {
  KalventoLoginModel m;
  setAuth(Auth(S::signedOut));
  EXPECT_EQ(m.accessPointLabel(), QStringLiteral("接入点"));
  QSignalSpy asked(&m, &KalventoLoginModel::pickerRequested);
  m.chooseEndpoint();
  ASSERT_TRUE(Eventually([&] { return asked.count() == 1; }));
  // Two roots give three choices: the automatic one takes index 0, so the root at list index 1 is
  // answered with 2.
  EXPECT_EQ(asked.at(0).at(0).toList().size(), 3);
  // With nothing pinned, the current choice is the automatic one.
  EXPECT_EQ(asked.at(0).at(1).toInt(), 0);
  m.answerPicker(2);
  EXPECT_EQ(api_->pinned, QStringLiteral("https://b.example.test"));
  EXPECT_EQ(m.accessPointLabel(), QStringLiteral("接入点2"));
  EXPECT_FALSE(m.showUseAutomatic());
  // The offer needs both a pinned root and this connection failure. Clearing the pin below hides
  // it, though the state is still an error.
  setAuth(Auth(S::error, "LOGIN_ENDPOINTS_UNAVAILABLE", "gone"));
  EXPECT_TRUE(m.showUseAutomatic());
  m.useAutomatic();
  EXPECT_EQ(api_->pinned, std::nullopt);
  EXPECT_FALSE(m.showUseAutomatic());
}

// Holds the endpoint list and the sign-in separately, so the list arrives exactly while the
// sign-in is under way. The picker must then neither open nor report a failure.
TEST_F(ServiceViews, PickerDropsItsAnswerWhenASignInStartedMeanwhile) {
  KalventoLoginModel m;
  setAuth(Auth(S::signedOut));
  QSignalSpy asked(&m, &KalventoLoginModel::pickerRequested);
  QSignalSpy failed(&m, &KalventoLoginModel::pickerFailed);
  api_->endpointsGate.held = true;
  m.chooseEndpoint();
  EXPECT_TRUE(m.pickerBusy());
  repo_->loginGate.held = true;
  ASSERT_TRUE(m.submit("u@example.test", "pw", "", true));
  ASSERT_TRUE(Eventually([&] { return m.authenticating(); }));
  // Released before the login gate; the other way round, the sign-in could be over when the list
  // arrives and the picker would rightly open.
  api_->endpointsGate.held = false;
  ASSERT_TRUE(Eventually([&] { return !m.pickerBusy(); }));
  repo_->loginGate.held = false;
  ASSERT_TRUE(Eventually([&] { return !m.authenticating(); }));
  // A count of zero proves something only after late signals have had time to arrive.
  testing::Settle();
  EXPECT_EQ(asked.count(), 0);
  EXPECT_EQ(failed.count(), 0);
  // A failed fetch on a quiet page shows the failure dialog.
  api_->endpointsFail = true;
  m.chooseEndpoint();
  ASSERT_TRUE(Eventually([&] { return failed.count() == 1; }));
}

// Goes through a missing address, a plain http one, an https one and an opener that fails. Each
// case but the https one that opens ends in a snack, so the snack count marks the progress.
TEST_F(ServiceViews, SupportOpensOnlyAnHttpsAddress) {
  KalventoLoginModel m;
  QSignalSpy snack(&m, &KalventoLoginModel::snack);
  m.openSupport();
  ASSERT_TRUE(Eventually([&] { return snack.count() == 1; }));
  EXPECT_EQ(snack.at(0).at(0).toString(), QStringLiteral("在线客服 地址尚未配置"));
  support_ = "http://help.example.test";
  m.openSupport();
  ASSERT_TRUE(Eventually([&] { return snack.count() == 2; }));
  EXPECT_TRUE(opener_->opened.isEmpty());
  // The spaces around the address are trimmed before it is opened.
  support_ = " https://help.example.test/chat ";
  m.openSupport();
  ASSERT_TRUE(Eventually([&] { return opener_->opened.size() == 1; }));
  EXPECT_EQ(opener_->opened.at(0), QUrl("https://help.example.test/chat"));
  opener_->answer = false;
  m.openSupport();
  ASSERT_TRUE(Eventually([&] { return snack.count() == 3; }));
  EXPECT_EQ(snack.at(2).at(0).toString(), QStringLiteral("无法打开在线客服，请稍后重试"));
  // The first argument is 0 after registering and 1 after a password reset; an empty email gives
  // no text.
  EXPECT_EQ(m.accessReturnedText(0, "new@example.test"), QStringLiteral("注册成功，请使用新账户登录"));
  EXPECT_EQ(m.accessReturnedText(1, "new@example.test"), QStringLiteral("密码已重置，请使用新密码登录"));
  EXPECT_EQ(m.accessReturnedText(0, ""), QString());
}

// A numeric string is accepted as a length, while zero, negative, fractional and null values fall
// back to 8.
TEST_F(ServiceViews, RegistrationSettingsAreReadStrictly) {
  struct Case {
    QJsonValue min;
    int expected;
  } cases[] = {{QJsonValue("12"), 12}, {QJsonValue(0), 8}, {QJsonValue(-1), 8}, {QJsonValue(1.5), 8}, {QJsonValue(), 8}};
  for (const auto& c : cases) {
    api_->registration = {{"enabled", true}, {"email_verification_required", true}, {"min_password_length", c.min}};
    KalventoAccountAccessModel m;
    // Held so that the loading state can be seen before the answer ends it.
    api_->answerGate.held = true;
    m.start();
    EXPECT_TRUE(m.loadingSettings());
    EXPECT_TRUE(m.busy());
    api_->answerGate.held = false;
    ASSERT_TRUE(Eventually([&] { return !m.loadingSettings(); }));
    EXPECT_EQ(m.minPasswordLength(), c.expected);
    EXPECT_FALSE(m.busy());
    // One character too short: 11 for a minimum of 12, 7 for the fallback of 8. The two passwords
    // match, so no mismatch gets in the way of the length message.
    EXPECT_EQ(m.check("u@example.test", "123456", "", QString(c.expected - 1, 'x'), QString(c.expected - 1, 'x'))
                  .value("password")
                  .toString(),
              QStringLiteral("密码至少需要 %1 个字符").arg(c.expected));
  }
  // Anything but a true "enabled" closes the form.
  api_->registration = {{"enabled", "true"}};
  KalventoAccountAccessModel closed;
  closed.start();
  ASSERT_TRUE(Eventually([&] { return !closed.loadingSettings(); }));
  // Loading has ended, yet the model stays busy, which keeps a closed form from being submitted.
  EXPECT_TRUE(closed.busy());
  EXPECT_EQ(closed.errorText(), QStringLiteral("当前客户端暂未开放注册"));
}

// A missing or zero wait becomes 60 seconds, 5000 is capped at 900, and 5 is kept. A refusal that
// names a wait of 30 starts the countdown as well.
TEST_F(ServiceViews, CodeRequestsStartTheCountdownTheServiceAsks) {
  struct Case {
    QJsonObject answer;
    std::optional<int> refusedAfter;
    int seconds;
  } cases[] = {{{}, std::nullopt, 60}, {{{"retry_after", 0}}, std::nullopt, 60},
               {{{"retry_after", 5000}}, std::nullopt, 900}, {{{"retry_after", 5}}, std::nullopt, 5},
               {{}, 30, 30}};
  for (const auto& c : cases) {
    api_->codeAnswer = c.answer;
    // The refusal is not cleared between cases, so the refused case has to stay last in the table.
    if (c.refusedAfter)
      api_->codeRefusal = KalventoApiException("RATE_LIMITED", "Too many codes", 429, c.refusedAfter, true);
    KalventoAccountAccessModel m;
    // Mode 1 is the password reset form.
    m.setMode(1);
    m.start();
    QSignalSpy snack(&m, &KalventoAccountAccessModel::snack);
    api_->answerGate.held = true;
    m.sendCode("u@example.test");
    EXPECT_EQ(m.sendCodeLabel(), QStringLiteral("发送中…"));
    api_->answerGate.held = false;
    ASSERT_TRUE(Eventually([&] { return !m.sendingCode(); }));
    EXPECT_EQ(m.secondsLeft(), c.seconds);
    EXPECT_EQ(m.sendCodeLabel(), QStringLiteral("%1s 后重发").arg(c.seconds));
    EXPECT_FALSE(m.canSendCode());
    // A sent code is announced by a snack, a refusal by the error text instead.
    EXPECT_EQ(snack.count(), c.refusedAfter ? 0 : 1);
    if (c.refusedAfter) {
      EXPECT_EQ(m.errorText(), QStringLiteral("Too many codes"));
    }
  }
  // A bad address never reaches the service.
  api_->calls.clear();
  KalventoAccountAccessModel m;
  m.setMode(1);
  m.sendCode("not an address");
  EXPECT_EQ(m.errorText(), QStringLiteral("请输入正确的邮箱地址"));
  EXPECT_TRUE(api_->calls.isEmpty());
}

TEST_F(ServiceViews, CountdownRunsDownToZero) {
  KalventoAccountAccessModel m;
  // Shortens the tick so that three steps do not take three real seconds.
  m.setTickInterval(5);
  m.startCountdown(3);
  EXPECT_EQ(m.secondsLeft(), 3);
  ASSERT_TRUE(Eventually([&] { return m.secondsLeft() == 0; }));
  // At zero the label offers sending again.
  EXPECT_EQ(m.sendCodeLabel(), QStringLiteral("发送验证码"));
}

// The settings turn e-mail verification off and invites on, so the code field must vanish and the
// invite becomes required.
TEST_F(ServiceViews, RegisteringClosesWithTheTrimmedEmail) {
  api_->registration = {{"enabled", true}, {"email_verification_required", false}, {"invite_required", true}};
  KalventoAccountAccessModel m;
  QSignalSpy cleared(&m, &KalventoAccountAccessModel::clearCode);
  m.start();
  ASSERT_TRUE(Eventually([&] { return !m.loadingSettings(); }));
  EXPECT_FALSE(m.showEmailVerification());
  // A code typed before the settings arrived would be hidden but kept, so the page is told once to
  // clear it.
  EXPECT_EQ(cleared.count(), 1);
  // An invite made of spaces counts as missing.
  EXPECT_EQ(m.check(" new@example.test ", "", "  ", "password1", "password1").value("invite").toString(),
            QStringLiteral("请输入邀请码"));
  QSignalSpy done(&m, &KalventoAccountAccessModel::finished);
  // Passes a code although none is wanted, to show that the model drops it and does not rely on
  // the page.
  ASSERT_TRUE(m.submit(" new@example.test ", "999999", "INV", "password1", "password1"));
  ASSERT_TRUE(Eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.at(0).at(0).toString(), QStringLiteral("new@example.test"));
  // Without e-mail verification the code goes empty.
  EXPECT_EQ(api_->calls.last().at(2), QString());
  // An answer without the flag counts as unreadable.
  api_->submitAnswer = {{"account", QJsonObject{}}};
  ASSERT_TRUE(m.submit("new@example.test", "", "INV", "password1", "password1"));
  ASSERT_TRUE(Eventually([&] { return !m.submitting(); }));
  // The count stays at the one success from before: the unreadable answer must not close the page,
  // only set an error.
  EXPECT_EQ(done.count(), 1);
  EXPECT_FALSE(m.errorText().isEmpty());
}

// Deletes the model while its request is held, so the answer comes back with nobody to receive it.
// Code after an await must notice this before it touches the model.
TEST_F(ServiceViews, APageGoneBeforeTheAnswerChangesNothing) {
  api_->answerGate.held = true;
  // A success answer, so that a surviving handler would emit finished and be caught.
  api_->submitAnswer = {{"password_reset", true}};
  // On the heap, so it can be deleted in the middle of the test.
  auto* m = new KalventoAccountAccessModel;
  m->setMode(1);
  QSignalSpy done(m, &KalventoAccountAccessModel::finished);
  ASSERT_TRUE(m->submit("u@example.test", "123456", "", "password1", "password1"));
  EXPECT_TRUE(m->submitting());
  delete m;
  api_->answerGate.held = false;
  ASSERT_TRUE(Eventually([&] { return api_->calls.size() == 1; }));
  testing::Settle();
  EXPECT_EQ(done.count(), 0);
}

// One restore at the start plus three retries gives four calls, and then the gate stops by itself.
TEST_F(ServiceViews, GateRetriesAnOfflineRestoreThreeTimesInTheForeground) {
  repo_->offline = true;
  repo_->offlineAccount = account();
  KalventoAuthGateModel gate;
  // A short base delay lets all three retries run within the test.
  gate.setRetryBase(20);
  EXPECT_EQ(gate.screen(), QStringLiteral("login"));
  gate.firstFrame();
  ASSERT_TRUE(Eventually([&] { return ctl_->state().status == S::offline; }));
  // Offline with a known account still shows the home shell.
  EXPECT_EQ(gate.screen(), QStringLiteral("home"));
  ASSERT_TRUE(gate.retryPending());
  EXPECT_EQ(gate.pendingDelay(), 20);
  ASSERT_TRUE(Eventually([&] { return repo_->restores == 4 && !gate.retryPending(); }));
  EXPECT_EQ(gate.attempts(), 3);
  // Waits for several base delays, so that a fourth retry would show in the count.
  testing::Settle(100);
  EXPECT_EQ(repo_->restores, 4);
}

// Here offlineAccount stays empty, so the offline state shows the restore notice instead of the
// home shell.
TEST_F(ServiceViews, GateWaitsWhileInTheBackgroundAndShowsTheNoticeWithoutAnAccount) {
  repo_->offline = true;
  KalventoAuthGateModel gate;
  // So long that no retry can fire during the test, which leaves the pending state to be
  // inspected.
  gate.setRetryBase(60000);
  gate.firstFrame();
  ASSERT_TRUE(Eventually([&] { return ctl_->state().status == S::offline; }));
  EXPECT_EQ(gate.screen(), QStringLiteral("restore"));
  EXPECT_EQ(gate.pendingDelay(), 60000);
  // Going to the background cancels the pending retry; coming back schedules it anew with the full
  // base delay.
  gate.setForeground(false);
  EXPECT_FALSE(gate.retryPending());
  gate.setForeground(true);
  EXPECT_EQ(gate.pendingDelay(), 60000);
  // Leaving offline resets the count; an active session shows the home shell.
  setAuth(Auth(S::active, nullptr, nullptr, true));
  EXPECT_FALSE(gate.retryPending());
  EXPECT_EQ(gate.screen(), QStringLiteral("home"));
  // An uncertain refresh is never retried by itself.
  setAuth(Auth(S::offline, "RESTORE_REFRESH_UNCERTAIN"));
  EXPECT_FALSE(gate.retryPending());
  setAuth(Auth(S::sessionExpired));
  EXPECT_EQ(gate.screen(), QStringLiteral("login"));
}

// The home shell's glyphs are made ahead only while the sign-in page waits:
// never during a start's restore, a sign-in, or for a signed-in identity.
TEST_F(ServiceViews, GateAwaitsTheUserOnlyWhenSignedOutAndIdle) {
  // One gate goes through all the states, so its answer must follow each change of the controller.
  // Offline is false with or without an account, because a restore may still succeed.
  KalventoAuthGateModel gate;
  const struct {
    S status;
    bool withAccount;
    bool awaiting;
  } cases[] = {{S::unknown, false, false},      {S::restoring, false, false}, {S::authenticating, false, false},
               {S::active, true, false},        {S::offline, true, false},    {S::offline, false, false},
               {S::signedOut, false, true},     {S::sessionExpired, false, true},
               {S::suspended, false, true},     {S::error, false, true}};
  for (const auto& c : cases) {
    setAuth(Auth(c.status, nullptr, nullptr, c.withAccount));
    EXPECT_EQ(gate.awaitingUser(), c.awaiting) << static_cast<int>(c.status) << " " << c.withAccount;
  }
}

// What the sign-in page draws ahead for the home shell: the files' literals
// (not their comments or names), its own texts, its icons by name.
TEST_F(ServiceViews, FixedTextHoldsTheLiteralsCharactersOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile f(dir.filePath("Page.qml"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Covers double quotes with escaped quotes inside, single quotes and a template with an
  // expression, against a quoted word in a comment, a trailing comment and an identifier.
  f.write(reinterpret_cast<const char*>(u8"Text { text: \"甲 \\\"乙\" + '丙丙' + `丁${x}` }\n"
                                        u8"// \"鼋\" is no literal\n"
                                        u8"Icon { name: \"chevron_right\" } // 鼍\n"
                                        u8"Item { id: 龘; objectName: \"Not an icon\" }\n"));
  f.close();
  // The second file does not exist; the reader must pass over it and still return the rest.
  const QStringList files{QUrl::fromLocalFile(f.fileName()).toString(),
                          QUrl::fromLocalFile(dir.filePath("none.qml")).toString()};
  const QString text = KalventoAuthGateModel::fixedText(files);
  for (const char16_t c : std::u16string_view(u"甲乙丙丁")) EXPECT_TRUE(text.contains(QChar(c))) << int(c);
  // The list ends with a space, so spaces must be left out too.
  for (const char16_t c : std::u16string_view(u"鼋鼍龘 ")) EXPECT_FALSE(text.contains(QChar(c))) << int(c);
  // The literal holds this character twice, the result once.
  EXPECT_EQ(text.count(u'丙'), 1);
  // Whatever the files hold: the navigation's labels, the catalogue, the
  // dashboard's own texts, the digits.
  for (const QString& t : {labelText(PageLabel::store), l10n::lookupKey("connectionPendingHint"), kalventoGreeting(0),
                           kalventoConnectionCardTexts({.lineUnavailable = true}, {}).description})
    for (QChar c : t) EXPECT_TRUE(c.isSpace() || text.contains(c)) << t.toStdString();
  // The digits must stand together in this order, not merely occur somewhere.
  EXPECT_TRUE(text.contains(u"0123456789"));

  const QStringList icons = KalventoAuthGateModel::fixedIcons(files);
  EXPECT_TRUE(icons.contains("chevron_right"));
  // The navigation's, named as the rail draws them.
  EXPECT_TRUE(icons.contains("person_outline"));
  EXPECT_FALSE(icons.contains("person_outline_rounded"));
  // A string given to objectName is not taken for an icon's name.
  EXPECT_FALSE(icons.contains("Not an icon"));
  EXPECT_EQ(icons.count("chevron_right"), 1);
}

}  // namespace
}  // namespace kalvento
