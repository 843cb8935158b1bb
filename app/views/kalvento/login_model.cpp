/*
 * Drives the sign-in page: checks the form, starts the sign-in, lets the user pick an access point
 * and opens support. The auth state is not copied here; getters read it through the context, and a
 * watch emits changed() when it moves. Longer work runs in coroutines whose tasks the callers
 * drop, so each one holds a QPointer and tests it after waiting, as the page may be gone. Picking
 * takes two calls, chooseEndpoint and then answerPicker, tied together by the identity generation.
 */
#include "views/kalvento/login_model.h"

#include "service/user_messages.h"
#include "views/kalvento/access_forms.h"

namespace kalvento {

KalventoLoginModel::KalventoLoginModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  watch_ = watchAuthState(context_, [this] { emit changed(); });
}

KalventoLoginModel::~KalventoLoginModel() = default;

KalventoAuthState KalventoLoginModel::state() const { return currentAuthState(context_); }

// Two equal readings mean that the identity did not change in between. Without a container the
// reading is a constant 0.
quint64 KalventoLoginModel::generation() const {
  if (!context_.container) return 0;
  return context_.container->notifier(state::kalventoAuthControllerProvider)->identityGeneration();
}

std::optional<AppLocalizations> KalventoLoginModel::localizations() const { return AppLocalizations::maybeOf(this); }

bool KalventoLoginModel::restoring() const {
  const auto s = state().status;
  return s == KalventoAuthStatus::unknown || s == KalventoAuthStatus::restoring;
}

bool KalventoLoginModel::authenticating() const { return state().status == KalventoAuthStatus::authenticating; }

bool KalventoLoginModel::authBusyNow() const { return busy(); }

bool KalventoLoginModel::isSecondStep() const { return isSecondStepCode(state().errorCode); }

bool KalventoLoginModel::connectionFailure() const { return isConnectionFailureCode(state().errorCode); }

QString KalventoLoginModel::errorText() const { return loginErrorMessage(state(), localizations()).value_or(QString()); }

QString KalventoLoginModel::accessPointLabel() const {
  const auto n = context_.api ? context_.api->selectedLoginEndpointNumber() : std::nullopt;
  const auto l = localizations();
  // No number means automatic choice; no localizations means the built-in Chinese text. The two
  // can be absent independently.
  if (!n) return l ? l->clientAccessPointTitle() : QStringLiteral("接入点");
  return l ? l->clientAccessPointNumber(*n) : QStringLiteral("接入点%1").arg(*n);
}

// Offered only after a connection failure with a chosen access point; under automatic choice there
// is nothing to switch back from.
bool KalventoLoginModel::showUseAutomatic() const {
  return connectionFailure() && context_.api && context_.api->selectedLoginEndpointNumber().has_value();
}

// Only fields in error get a key, so an empty map means the form passes, which is what submit
// tests.
QVariantMap KalventoLoginModel::check(const QString& email, const QString& password, const QString& code) const {
  QVariantMap out;
  if (auto m = loginEmailError(email)) out.insert(QStringLiteral("email"), *m);
  if (auto m = loginPasswordError(password)) out.insert(QStringLiteral("password"), *m);
  if (codeRequired())
    if (auto m = loginCodeError(code)) out.insert(QStringLiteral("code"), *m);
  return out;
}

// True means the sign-in was started, not that it succeeded; success arrives later as loggedIn().
bool KalventoLoginModel::submit(const QString& email, const QString& password, const QString& code, bool remember) {
  if (busy() || !check(email, password, code).isEmpty() || !context_.container) return false;
  QCoro::Task<void> running = runLogin(email, password, code, remember);
  (void)running;
  return true;
}

// The strings are taken by value because the coroutine outlives the caller's references.
QCoro::Task<void> KalventoLoginModel::runLogin(QString email, QString password, QString code, bool remember) {
  QPointer<KalventoLoginModel> self(this);
  auto controller = context_.container->notifier(state::kalventoAuthControllerProvider);
  // A failed sign-in reaches the page through the auth state alone.
  bool ok = false;
  try {
    ok = co_await controller->login(std::move(email), std::move(code), std::move(password), remember);
  } catch (const std::exception&) {
    ok = false;
  }
  if (self && ok) emit self->loggedIn();
}

void KalventoLoginModel::prepareSignIn() {
  if (!context_.api || busy()) return;
  // The timer is invalid until its first start, so the first call gets through and later ones wait
  // out the interval.
  if (warmed_.isValid() && !warmed_.hasExpired(kWarmEvery.count())) return;
  warmed_.start();
  context_.api->warmUp();
}

void KalventoLoginModel::chooseEndpoint() {
  if (authBusyNow() || picker_busy_ || !context_.api) return;
  QCoro::Task<void> running = runPicker();
  (void)running;
}

QCoro::Task<void> KalventoLoginModel::runPicker() {
  QPointer<KalventoLoginModel> self(this);
  auto api = context_.api;
  // Read before waiting, to be compared once the list arrives.
  const quint64 before = generation();
  picker_busy_ = true;
  emit changed();
  QStringList roots;
  bool failed = false;
  try {
    roots = co_await api->getLoginEndpoints();
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self) co_return;
  // Cleared before the stale and failure exits, or either would leave the picker blocked for good.
  picker_busy_ = false;
  emit changed();
  // A sign-in, sign-out or restore started meanwhile: the answer is stale.
  if (authBusyNow() || generation() != before) co_return;
  if (failed) {
    emit pickerFailed();
    co_return;
  }
  picker_roots_ = roots;
  picker_generation_ = before;
  picker_open_ = true;
  const auto l = localizations();
  QVariantList options;
  options.append(l ? l->clientAccessPointAuto() : QStringLiteral("自动选择"));
  // Option 0 is automatic and option i stands for root i - 1, the numbering answerPicker relies
  // on.
  for (int i = 1; i <= roots.size(); ++i)
    options.append(l ? l->clientAccessPointNumber(i) : QStringLiteral("接入点%1").arg(i));
  const auto selected = api->selectedLoginEndpointNumber();
  emit pickerRequested(options, selected.value_or(0));
}

void KalventoLoginModel::answerPicker(int number) {
  if (!picker_open_) return;
  // Closed before the checks, so a request takes one answer, even a refused one.
  picker_open_ = false;
  // A negative number leaves the choice as it was, and so does an answer given after the identity
  // changed.
  if (number < 0 || authBusyNow() || generation() != picker_generation_ || !context_.api) return;
  if (number > picker_roots_.size()) return;
  try {
    // With two roots, answer 2 selects picker_roots_.at(1).
    context_.api->selectLoginEndpoint(number == 0 ? std::nullopt
                                                  : std::optional<QString>(picker_roots_.at(number - 1)));
  } catch (const std::exception&) {
    emit pickerFailed();
  }
  emit changed();
}

void KalventoLoginModel::useAutomatic() {
  if (authBusyNow() || !context_.api) return;
  context_.api->selectLoginEndpoint(std::nullopt);
  emit changed();
}

void KalventoLoginModel::openSupport() {
  QCoro::Task<void> running = runSupport();
  (void)running;
}

QCoro::Task<void> KalventoLoginModel::runSupport() {
  QPointer<KalventoLoginModel> self(this);
  auto resolve = context_.supportUrl;
  auto opener = context_.opener;
  QString text;
  if (resolve) {
    try {
      text = co_await resolve();
    } catch (const std::exception&) {
      // A failed lookup is treated like an empty address.
      text.clear();
    }
  }
  if (!self) co_return;
  const auto url = supportAddress(text);
  if (!url) {
    emit snack(QStringLiteral("在线客服 地址尚未配置"));
    co_return;
  }
  // A missing opener and a failed open give the same text.
  if (!opener || !opener->open(*url)) emit snack(QStringLiteral("无法打开在线客服，请稍后重试"));
}

// Mode 0 is a registration, any other value a password reset; a blank email gives no text.
QString KalventoLoginModel::accessReturnedText(int mode, const QString& email) const {
  if (email.trimmed().isEmpty()) return {};
  return mode == 0 ? QStringLiteral("注册成功，请使用新账户登录") : QStringLiteral("密码已重置，请使用新密码登录");
}

}  // namespace kalvento
