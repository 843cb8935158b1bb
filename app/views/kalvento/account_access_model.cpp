/*
 * Runs registration and password reset as a small state machine behind a QML page. start() loads
 * the settings for registration, sendCode() asks for an e-mail code and starts the resend
 * countdown, and submit() sends the form. Each request is a coroutine that sets its own flag,
 * awaits the service, and then records the outcome and emits changed(). The flags meet in busy(),
 * which keeps a new send or submit from starting while another request runs.
 */
#include "views/kalvento/account_access_model.h"

#include <QPointer>
#include <cmath>

#include "service/api_client.h"
#include "service/user_messages.h"
#include "views/kalvento/access_forms.h"

namespace kalvento {

KalventoAccountAccessModel::KalventoAccountAccessModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &KalventoAccountAccessModel::tick);
}

void KalventoAccountAccessModel::setMode(int mode) {
  // The mode is fixed once start() has run, because the loaded settings and the requests depend on
  // it.
  if (mode_ == mode || started_) return;
  mode_ = mode == 1 ? 1 : 0;
  emit changed();
}

void KalventoAccountAccessModel::setTickInterval(int ms) {
  // At least 1 ms, since a zero interval would make the timer fire on every pass of the event
  // loop.
  timer_.setInterval(std::max(1, ms));
  emit changed();
}

QString KalventoAccountAccessModel::sendCodeLabel() const {
  // Sending is tested first, so its label also wins over a countdown.
  if (sending_) return QStringLiteral("发送中…");
  if (seconds_left_ == 0) return QStringLiteral("发送验证码");
  return QString::number(seconds_left_) + QStringLiteral("s 后重发");
}

QString KalventoAccountAccessModel::unavailableText() const {
  const auto l = AppLocalizations::maybeOf(this);
  return l ? l->clientRegistrationUnavailable() : QStringLiteral("当前客户端暂未开放注册");
}

void KalventoAccountAccessModel::start() {
  if (started_) return;
  // Set before the mode is checked, so that password reset, which loads nothing, locks its mode
  // too.
  started_ = true;
  if (!isRegistration()) return;
  // A QCoro task starts at once and goes on after the task object is dropped, so the result is
  // reported through the model's state.
  QCoro::Task<void> running = runLoad();
  (void)running;
}

QCoro::Task<void> KalventoAccountAccessModel::runLoad() {
  // The page may delete the model while the request is awaited. The QPointer then turns null, and
  // every use of a member after the await has to be behind a check of it.
  QPointer<KalventoAccountAccessModel> self(this);
  auto api = context_.api;
  loading_ = true;
  // This makes busy() true until the service says that registration is open. A failed load leaves
  // it false, so the form stays blocked.
  enabled_ = false;
  emit changed();
  std::optional<QJsonObject> payload;
  QString failure;
  try {
    if (!api) throw std::runtime_error("no service");
    payload = co_await api->getRegistrationConfigPayload();
  } catch (const KalventoApiException& e) {
    failure = self ? userMessage(e, self) : QString();
  } catch (const std::exception&) {
    failure = self ? unavailableText() : QString();
  }
  if (!self) co_return;
  if (payload) {
    // Only a JSON true counts; a missing key, 1 or "true" reads as false.
    enabled_ = payload->value(QStringLiteral("enabled")) == QJsonValue(true);
    invite_required_ = payload->value(QStringLiteral("invite_required")) == QJsonValue(true);
    verification_required_ = payload->value(QStringLiteral("email_verification_required")) == QJsonValue(true);
    if (!verification_required_) emit clearCode();
    min_length_ = positiveInt(payload->value(QStringLiteral("min_password_length")), kDefaultMinPasswordLength);
    error_ = enabled_ ? QString() : unavailableText();
  } else {
    error_ = failure;
  }
  loading_ = false;
  emit changed();
}

// Collects the messages of all failing fields at once instead of stopping at the first. An empty
// map means that the form may be sent, and submit() relies on that.
QVariantMap KalventoAccountAccessModel::check(const QString& email, const QString& code, const QString& invite,
                                              const QString& password, const QString& confirmation) const {
  QVariantMap out;
  if (auto m = validateAccessEmail(email)) out.insert(QStringLiteral("email"), *m);
  if (showEmailVerification())
    if (auto m = validateEmailCode(code)) out.insert(QStringLiteral("code"), *m);
  if (isRegistration() && invite_required_ && invite.trimmed().isEmpty())
    out.insert(QStringLiteral("invite"), QStringLiteral("请输入邀请码"));
  // The password is not trimmed, so spaces count towards the length. With a minimum of 8, seven
  // characters fail.
  if (password.size() < min_length_)
    out.insert(QStringLiteral("password"), QStringLiteral("密码至少需要 %1 个字符").arg(min_length_));
  if (confirmation != password) out.insert(QStringLiteral("confirmation"), QStringLiteral("两次输入的密码不一致"));
  return out;
}

void KalventoAccountAccessModel::sendCode(const QString& email) {
  if (!showEmailVerification() || !canSendCode()) return;
  if (auto m = validateAccessEmail(email)) {
    error_ = *m;
    emit changed();
    return;
  }
  QCoro::Task<void> running = runSend(email);
  (void)running;
}

// The address is taken by value because the coroutine outlives the call; a reference could dangle
// after the first suspension.
QCoro::Task<void> KalventoAccountAccessModel::runSend(QString email) {
  QPointer<KalventoAccountAccessModel> self(this);
  auto api = context_.api;
  const bool registration = isRegistration();
  sending_ = true;
  error_.clear();
  emit changed();
  std::optional<QJsonObject> answer;
  std::optional<int> retryAfter;
  QString failure;
  try {
    if (!api) throw std::runtime_error("no service");
    // Not a conditional over two co_awaits: g++ 12 destroys its result twice.
    if (registration) {
      QJsonObject a = co_await api->requestRegistrationEmailCode(email);
      answer = std::move(a);
    } else {
      QJsonObject a = co_await api->requestPasswordResetEmailCode(email);
      answer = std::move(a);
    }
  } catch (const KalventoApiException& e) {
    failure = self ? userMessage(e, self) : QString();
    // A refused request can also carry a waiting time, which then starts the countdown. Values
    // below 1 are ignored.
    if (e.retryAfter && *e.retryAfter >= 1) retryAfter = *e.retryAfter;
  } catch (const std::exception&) {
    failure = QStringLiteral("验证码发送失败，请稍后重试");
  }
  if (!self) co_return;
  if (answer) {
    // An answer without a usable number gives 60 seconds, and 5000 is cut to 900 by
    // startCountdown().
    startCountdown(positiveInt(answer->value(QStringLiteral("retry_after")), kDefaultCountdownSeconds));
    const auto l = AppLocalizations::maybeOf(this);
    emit snack(l ? l->verificationRequestAccepted()
                 : QStringLiteral("请求已受理。如符合验证条件，将尝试发送邮件，请检查收件箱和垃圾邮件。"));
  } else {
    error_ = failure;
    if (retryAfter) startCountdown(*retryAfter);
  }
  // Cleared after the countdown has begun, so the button is not enabled in between.
  sending_ = false;
  emit changed();
}

void KalventoAccountAccessModel::startCountdown(int seconds) {
  // Stopping first gives the new countdown a full first interval.
  timer_.stop();
  seconds_left_ = clampCountdown(seconds);
  timer_.start();
  emit changed();
}

void KalventoAccountAccessModel::tick() {
  // From 3 the ticks give 2, 1 and 0, and the timer stops with the last one.
  if (seconds_left_ <= 1) {
    timer_.stop();
    seconds_left_ = 0;
  } else {
    seconds_left_ -= 1;
  }
  emit changed();
}

// True means that the request was started, not that it succeeded; the outcome arrives later as
// finished() or as the error text.
bool KalventoAccountAccessModel::submit(const QString& email, const QString& code, const QString& invite,
                                        const QString& password, const QString& confirmation) {
  if (busy() || !check(email, code, invite, password, confirmation).isEmpty()) return false;
  // A code typed earlier is left out when no e-mail verification is needed.
  QCoro::Task<void> running = runSubmit(email, showEmailVerification() ? code : QString(), invite, password,
                                        confirmation);
  (void)running;
  return true;
}

QCoro::Task<void> KalventoAccountAccessModel::runSubmit(QString email, QString code, QString invite,
                                                        QString password, QString confirmation) {
  QPointer<KalventoAccountAccessModel> self(this);
  auto api = context_.api;
  // Read once before the await, so that the flag looked up in the answer and the failure text
  // belong to the request that was sent.
  const bool registration = isRegistration();
  submitting_ = true;
  error_.clear();
  emit changed();
  bool done = false;
  QString failure;
  try {
    if (!api) throw std::runtime_error("no service");
    QJsonObject answer;
    if (registration) {
      // The confirmation comes first in both calls. The arguments are all strings, so a swapped
      // pair would still compile.
      QJsonObject a = co_await api->registerAccount(confirmation, email, invite, password, code);
      answer = std::move(a);
    } else {
      QJsonObject a = co_await api->resetPassword(confirmation, email, password, code);
      answer = std::move(a);
    }
    const QString flag = registration ? QStringLiteral("registered") : QStringLiteral("password_reset");
    // Thrown inside the try so that an answer without the flag takes the same path as an error
    // from the service.
    if (answer.value(flag) != QJsonValue(true))
      throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("服务器响应格式不正确"));
    done = true;
  } catch (const KalventoApiException& e) {
    failure = self ? userMessage(e, self) : QString();
  } catch (const std::exception&) {
    failure = registration ? QStringLiteral("注册失败，请稍后重试") : QStringLiteral("密码重置失败，请稍后重试");
  }
  if (!self) co_return;
  submitting_ = false;
  if (!done) error_ = failure;
  emit changed();
  // Sent last, after the flags are settled, because a handler may close the page and with it the
  // model.
  if (done) emit finished(email.trimmed());
}

}  // namespace kalvento
