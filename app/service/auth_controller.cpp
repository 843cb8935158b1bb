/*
 * Turns the outcomes of restore, sign-in, sign-out and account refresh into one sign-in state that
 * screens can watch. Restore, sign-in and sign-out each take a new number from identity_, await
 * the repository, and apply their result only while that number is still current; a refresh
 * borrows the current number instead. Restore, sign-out and refresh also keep a shared flight, so
 * concurrent callers wait for one run. Sign-out passes through the logout safety first, whose
 * steps must succeed in order before the session is given up. Exceptions become states here, so
 * screens read error codes instead of catching.
 */
#include "service/auth_controller.h"

namespace kalvento {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The account stays unset and both retry flags stay false; callers that want to keep an account
// put it back afterwards.
KalventoAuthState failed(KalventoAuthStatus status, const QString& code, const QString& message) {
  KalventoAuthState s;
  s.status = status;
  s.errorCode = code;
  s.errorMessage = message;
  return s;
}

// Builds a fresh state, so an earlier error and the offline flags disappear with the old one.
KalventoAuthState withStatus(KalventoAuthStatus status, std::optional<QJsonObject> account = std::nullopt) {
  KalventoAuthState s;
  s.status = status;
  s.account = std::move(account);
  return s;
}

}  // namespace

// The clear flags win over values: with clearAccount set, an account given in the same Changes is
// ignored, and likewise for the error.
KalventoAuthState KalventoAuthState::copyWith(const Changes& c) const {
  KalventoAuthState s = *this;
  if (c.status) s.status = *c.status;
  if (c.clearAccount) s.account.reset();
  else if (c.account) s.account = c.account;
  if (c.clearError) {
    s.errorCode.reset();
    s.errorMessage.reset();
  } else {
    if (c.errorCode) s.errorCode = c.errorCode;
    if (c.errorMessage) s.errorMessage = c.errorMessage;
  }
  if (c.retryingRestore) s.retryingRestore = *c.retryingRestore;
  return s;
}

// The order decides: a disabled account is tested first, then an invalid session, and the sign-in
// refusals count only during a login. AUTH_INVALID_CREDENTIALS therefore gives signedOut with
// duringLogin true, but error with it false.
KalventoAuthState kalventoErrorState(const KalventoApiException& e, bool duringLogin) {
  static const QStringList signInRefusals = {"AUTH_INVALID_CREDENTIALS", "AUTH_INPUT_INVALID", "AUTH_MFA_REQUIRED",
                                             "AUTH_MFA_INVALID", "AUTH_RATE_LIMITED"};
  KalventoAuthStatus status = KalventoAuthStatus::error;
  if (e.isAccountDisabled()) status = KalventoAuthStatus::suspended;
  else if (e.isSessionInvalid()) status = KalventoAuthStatus::sessionExpired;
  else if (duringLogin && signInRefusals.contains(e.code())) status = KalventoAuthStatus::signedOut;
  return failed(status, e.code(), e.message());
}

// ---- logout safety -----------------------------------------------------------

QCoro::Task<void> DefaultKalventoLogoutSafety::prepareForLogout() {
  // One failure serves both a stop that throws and a stop that returns while the connection is
  // still up.
  const auto stopFailed = [] {
    return KalventoLogoutSafetyException(QStringLiteral("CONNECTION_STOP_FAILED"), text("未能安全断开连接，请重试"));
  };
  bool stopped = true;
  try {
    co_await steps_.stopConnection();
  } catch (...) {
    stopped = false;
  }
  // The stop returning is not enough proof. A missing connectionStopped counts as not stopped, and
  // testing it first avoids calling an empty function.
  if (!stopped || !steps_.connectionStopped || !steps_.connectionStopped()) throw stopFailed();
  // Starts as false because only an explicit true from the step counts; a false answer and an
  // exception end the same way.
  bool restored = false;
  try {
    restored = co_await steps_.restoreSystemProxy();
  } catch (...) {
    restored = false;
  }
  if (!restored)
    throw KalventoLogoutSafetyException(QStringLiteral("SYSTEM_PROXY_RESTORE_FAILED"),
                                        text("系统代理恢复失败，请恢复系统代理后重试退出"));
  // Runs last, once the connection is down and the proxy restored. A failure here undoes neither,
  // and the next sign-out starts again from the stop step.
  bool deactivated = true;
  try {
    co_await steps_.deactivateAccountLine();
  } catch (...) {
    deactivated = false;
  }
  if (!deactivated)
    throw KalventoLogoutSafetyException(QStringLiteral("PROFILE_DEACTIVATION_FAILED"), text("账户线路停用失败，请重试"));
}

// ---- repository ------------------------------------------------------------------

QCoro::Task<std::optional<QJsonObject>> ApiKalventoAuthRepository::restoreSession() {
  try {
    const bool usable = co_await session_.restoreSession();
    if (!usable) co_return std::nullopt;
    QJsonObject account = co_await session_.getAccount();
    co_return std::optional<QJsonObject>(std::move(account));
  } catch (const KalventoApiException& e) {
    // The session decides whether this failure means offline; if it gives no replacement, the bare
    // throw passes the original exception on unchanged.
    if (auto offline = session_.restoreUnavailable(e)) throw *offline;
    throw;
  }
}

QCoro::Task<QJsonObject> ApiKalventoAuthRepository::getAccount() { return session_.getAccount(); }

// Hands back the session's own task instead of awaiting it, so the session must outlive both this
// repository and the running call.
QCoro::Task<QJsonObject> ApiKalventoAuthRepository::login(QString email, QString otp, QString password, bool remember) {
  return session_.login(std::move(email), std::move(otp), std::move(password), remember);
}

QCoro::Task<void> ApiKalventoAuthRepository::logout() { return session_.logout(); }

QCoro::Task<void> ApiKalventoAuthRepository::changePassword(QString confirmation, QString currentPassword,
                                                            QString newPassword) {
  return session_.changePassword(std::move(confirmation), std::move(currentPassword), std::move(newPassword));
}

// ---- controller ------------------------------------------------------------------

KalventoAuthState KalventoAuthController::build(cells::Ref& ref) {
  // Nothing that is still running applies its result once the cell is gone.
  ref.onDispose([this] { ++identity_; });
  // Starts as unknown and asks nothing; the state moves only when restore, login or another
  // operation is called.
  return KalventoAuthState{};
}

// Looked up for each operation and held by the caller across its awaits. The run methods call it
// inside their try blocks, so an empty slot ends in their catch (...) and does not escape the
// task.
std::shared_ptr<KalventoAuthRepository> KalventoAuthController::repository() const {
  auto repo = container().read(state::kalventoAuthRepositoryProvider);
  if (!repo) throw AppError(QStringLiteral("UNKNOWN_ERROR"), QStringLiteral("no auth repository"));
  return repo;
}

std::shared_ptr<KalventoLogoutSafety> KalventoAuthController::logoutSafety() const {
  auto safety = container().read(state::kalventoLogoutSafetyProvider);
  if (!safety) throw AppError(QStringLiteral("UNKNOWN_ERROR"), QStringLiteral("no logout safety"));
  return safety;
}

// Forgetting the flights keeps new callers from joining outdated work. The old coroutines still
// run to their end, but current() is false for them: a restore holding 1 drops its result once a
// sign-in has taken 2.
quint64 KalventoAuthController::beginIdentityOperation() {
  restoring_.reset();
  refreshing_.reset();
  signingOut_.reset();
  return ++identity_;
}

QCoro::Task<void> KalventoAuthController::restore() {
  // A restore would take a new number and so make the running sign-out drop its own result.
  if (signingOut_) co_return;
  if (const std::shared_ptr<Flight<bool>> flight = restoring_) {
    co_await Flight<bool>::wait(flight);
    co_return;
  }
  // Offline without permission to retry stays as it is; only another operation, such as a sign-in,
  // leads out of it.
  if (state().status == KalventoAuthStatus::offline && !state().canRetryRestore) co_return;
  // Keeps the controller alive across the awaits even if its container lets go of it.
  const auto keep = shared_from_this();
  const quint64 op = beginIdentityOperation();
  // A lambda coroutine reads its captures through the closure, so the closure is a named local
  // that lasts until the await below ends. It returns true merely because flights carry a bool.
  const std::function<QCoro::Task<bool>()> work = [this, op]() -> QCoro::Task<bool> {
    co_await runRestore(op);
    co_return true;
  };
  co_await runFlight(restoring_, work);
}

QCoro::Task<void> KalventoAuthController::runRestore(quint64 op) {
  // A retry from offline keeps the stored account and error visible and only raises the retrying
  // flag; other starts show a clean restoring state.
  if (state().status == KalventoAuthStatus::offline)
    setState(state().copyWith(KalventoAuthState::Changes{}.retrying(true)));
  else
    setState(withStatus(KalventoAuthStatus::restoring));
  try {
    const std::shared_ptr<KalventoAuthRepository> repo = repository();
    const std::optional<QJsonObject> account = co_await repo->restoreSession();
    if (!current(op)) co_return;
    setState(account ? withStatus(KalventoAuthStatus::active, account) : withStatus(KalventoAuthStatus::signedOut));
  } catch (const KalventoRestoreUnavailable& e) {
    if (!current(op)) co_return;
    // A fresh state also lowers retryingRestore again, while the exception tells which account to
    // show and whether another try is allowed.
    KalventoAuthState s = failed(KalventoAuthStatus::offline, e.code(), e.message());
    s.account = e.accountSnapshot;
    s.canRetryRestore = e.canRetryRestore;
    setState(std::move(s));
  } catch (const KalventoApiException& e) {
    if (current(op)) setState(kalventoErrorState(e));
  } catch (...) {
    if (current(op))
      setState(failed(KalventoAuthStatus::error, QStringLiteral("UNKNOWN_ERROR"), text("登录状态恢复失败，请稍后重试")));
  }
}

// Sign-ins are not shared: a second call takes a newer number, and the first then returns false
// without touching the state.
QCoro::Task<bool> KalventoAuthController::login(QString email, QString otp, QString password, bool remember) {
  const auto keep = shared_from_this();
  const quint64 op = beginIdentityOperation();
  // The previous account and error go before the service is asked, so neither shows while
  // authenticating.
  setState(state().copyWith(
      KalventoAuthState::Changes{}.withStatus(KalventoAuthStatus::authenticating).withoutAccount().withoutError()));
  try {
    const std::shared_ptr<KalventoAuthRepository> repo = repository();
    const QJsonObject account = co_await repo->login(std::move(email), std::move(otp), std::move(password), remember);
    if (!current(op)) co_return false;
    setState(withStatus(KalventoAuthStatus::active, account));
    co_return true;
  } catch (const KalventoApiException& e) {
    if (current(op)) setState(kalventoErrorState(e, true));
  } catch (...) {
    if (current(op))
      setState(failed(KalventoAuthStatus::error, QStringLiteral("UNKNOWN_ERROR"), text("登录失败，请稍后重试")));
  }
  co_return false;
}

QCoro::Task<bool> KalventoAuthController::logout() {
  if (const std::shared_ptr<Flight<bool>> flight = signingOut_) co_return co_await Flight<bool>::wait(flight);
  const auto keep = shared_from_this();
  const quint64 op = beginIdentityOperation();
  // This lambda is no coroutine; it only starts runLogout, which holds its own copy of op.
  const std::function<QCoro::Task<bool>()> work = [this, op] { return runLogout(op); };
  co_return co_await runFlight(signingOut_, work);
}

// Shows no intermediate status. Failures are collected in one place and applied after the
// handlers, on top of the state from before.
QCoro::Task<bool> KalventoAuthController::runLogout(quint64 op) {
  const KalventoAuthState before = state();
  std::optional<std::pair<QString, QString>> failure;
  try {
    const std::shared_ptr<KalventoLogoutSafety> safety = logoutSafety();
    const std::shared_ptr<KalventoAuthRepository> repo = repository();
    // The session stays until the connection and the system proxy are safe.
    co_await safety->prepareForLogout();
    // Without this check, a sign-in begun during the safety steps would have its new session ended
    // by the call below.
    if (!current(op)) co_return false;
    co_await repo->logout();
    if (!current(op)) co_return false;
    setState(withStatus(KalventoAuthStatus::signedOut));
    co_return true;
  } catch (const KalventoLogoutSafetyException& e) {
    failure = {e.code(), e.message()};
  } catch (const KalventoApiException& e) {
    failure = {e.code(), e.message()};
  } catch (...) {
    failure = {QStringLiteral("LOGOUT_SESSION_CLEAR_FAILED"), text("本地会话清理失败，请重试")};
  }
  if (current(op)) {
    // The status and account return as they were, so a failed sign-out leaves an active user
    // active, now with an error to show.
    KalventoAuthState s = before;
    s.errorCode = failure->first;
    s.errorMessage = failure->second;
    setState(std::move(s));
  }
  co_return false;
}

QCoro::Task<bool> KalventoAuthController::refreshAccount() {
  if (const std::shared_ptr<Flight<bool>> flight = refreshing_) co_return co_await Flight<bool>::wait(flight);
  const KalventoAuthState s = state();
  if (s.status != KalventoAuthStatus::active || !s.account) co_return false;
  const auto keep = shared_from_this();
  // Borrowing the number leaves other operations valid, while any later sign-in, sign-out or
  // restore outdates this refresh.
  const quint64 op = identity_;
  const std::function<QCoro::Task<bool>()> work = [this, op] { return runRefresh(op); };
  co_return co_await runFlight(refreshing_, work);
}

QCoro::Task<bool> KalventoAuthController::runRefresh(quint64 op) {
  const QJsonValue startId = state().account->value(QStringLiteral("id"));
  // Checks the id besides the number, because the status or account can change without a new
  // number, as handleProtectedResourceFailure does.
  const auto sameAccount = [this, op, &startId] {
    if (!current(op)) return false;
    const KalventoAuthState& now = state();
    return now.status == KalventoAuthStatus::active && now.account &&
           now.account->value(QStringLiteral("id")) == startId;
  };
  std::optional<KalventoApiException> failure;
  try {
    const std::shared_ptr<KalventoAuthRepository> repo = repository();
    const QJsonObject account = co_await repo->getAccount();
    // Both sides must match: the account now shown and the one answered. A refresh begun for id 1
    // that is answered with id 3 is dropped.
    if (!sameAccount() || account.value(QStringLiteral("id")) != startId) co_return false;
    // Clears an earlier error too, such as the one a failed sign-out left on an active state.
    setState(state().copyWith(KalventoAuthState::Changes{}.withAccount(account).withoutError()));
    co_return true;
  } catch (const KalventoApiException& e) {
    failure = e;
  } catch (...) {
  }
  // Only service failures can move the state; any other exception just makes the refresh return
  // false.
  if (failure && sameAccount()) handleProtectedResourceFailure(*failure);
  co_return false;
}

// Acts at once and takes no new number. Codes that match neither branch, such as QUOTA_USED, leave
// the state alone.
void KalventoAuthController::handleProtectedResourceFailure(const KalventoApiException& e) {
  if (!mounted()) return;
  const KalventoAuthState& s = state();
  if (e.code() == QLatin1String("RESTORE_REFRESH_UNCERTAIN")) {
    if (s.status != KalventoAuthStatus::active) return;
    // canRetryRestore stays false here, which makes restore() return without asking the service.
    KalventoAuthState offline = failed(KalventoAuthStatus::offline, e.code(), e.message());
    offline.account = s.account;
    setState(std::move(offline));
    return;
  }
  if (e.isSessionInvalid() || e.isAccountDisabled()) setState(kalventoErrorState(e));
}

}  // namespace kalvento
