/*
 * Checks typed sign-in and account access fields, picks the banner text for an auth state, and
 * reads numbers and addresses received as loose values. The field checks return the message to
 * show, or nothing when the field passes. They trim a copy for the test, except for the password,
 * and leave the caller's text as it was. The auth state helpers go through the service context and
 * also work when it has no container.
 */
#include "views/kalvento/access_forms.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "service/user_messages.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// Much looser than validateAccessEmail: "a@b" passes here but fails there for want of a dot.
std::optional<QString> loginEmailError(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return QStringLiteral("请输入邮箱地址");
  if (!t.contains(QLatin1Char('@'))) return QStringLiteral("请输入正确的邮箱地址");
  return std::nullopt;
}

std::optional<QString> loginPasswordError(const QString& text) {
  // Passwords are taken as typed: spaces count.
  if (text.isEmpty()) return QStringLiteral("请输入密码");
  return std::nullopt;
}

std::optional<QString> loginCodeError(const QString& text) {
  if (text.trimmed().isEmpty()) return QStringLiteral("请输入二步验证码");
  return std::nullopt;
}

bool isSecondStepCode(const std::optional<QString>& code) {
  return code && (*code == QLatin1String("AUTH_MFA_REQUIRED") || *code == QLatin1String("AUTH_MFA_INVALID"));
}

bool isConnectionFailureCode(const std::optional<QString>& code) {
  static const QStringList kCodes = {
      QStringLiteral("LOGIN_ENDPOINTS_UNAVAILABLE"), QStringLiteral("HOST_LOOKUP_FAILED"),
      QStringLiteral("NETWORK_UNAVAILABLE"),         QStringLiteral("REQUEST_TIMEOUT"),
      QStringLiteral("TLS_CERTIFICATE_INVALID"),     QStringLiteral("HTTP_ERROR"),
      QStringLiteral("INVALID_RESPONSE")};
  return code && kCodes.contains(*code);
}

// The status is tested before the message. An expired session hides any message, and a suspended
// account shows the stored one unchanged. Any other status needs a message to get a banner; an
// error code alone gives none.
std::optional<QString> loginErrorMessage(const KalventoAuthState& state,
                                         const std::optional<AppLocalizations>& localizations) {
  if (state.status == KalventoAuthStatus::sessionExpired) return QStringLiteral("登录状态已失效，请重新登录");
  if (state.status == KalventoAuthStatus::suspended) {
    if (state.errorMessage && !state.errorMessage->isEmpty()) return *state.errorMessage;
    return QStringLiteral("账户已停用，请联系在线客服");
  }
  if (!state.errorMessage) return std::nullopt;
  return kalventoUserMessage(state.errorCode.value_or(QString()), *state.errorMessage, localizations);
}

std::optional<QString> validateAccessEmail(const QString& text) {
  static const QRegularExpression kShape(QStringLiteral(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)"));
  // One label of the domain: 1 + 61 + 1 gives at most 63 characters, and a hyphen cannot come
  // first or last. The optional group lets a single character pass.
  static const QRegularExpression kLabel(QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$"));
  const QString t = text.trimmed();
  const QString wrong = QStringLiteral("请输入正确的邮箱地址");
  if (t.isEmpty()) return QStringLiteral("请输入邮箱地址");
  if (t.size() > 254 || !kShape.match(t).hasMatch()) return wrong;
  // kShape has already ensured exactly one "@", so the index is never -1 and both parts are
  // non-empty.
  const qsizetype at = t.indexOf(QLatin1Char('@'));
  const QString local = t.left(at), domain = t.mid(at + 1);
  if (local.size() > 64 || local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')) ||
      local.contains(QLatin1String("..")))
    return wrong;
  // In "example..test" the split yields an empty piece, which kLabel refuses.
  for (const QString& piece : domain.split(QLatin1Char('.')))
    if (!kLabel.match(piece).hasMatch()) return wrong;
  return std::nullopt;
}

std::optional<QString> validateEmailCode(const QString& text) {
  if (text.trimmed().size() != 6) return QStringLiteral("请输入 6 位邮箱验证码");
  return std::nullopt;
}

int positiveInt(const QJsonValue& value, int fallback) {
  if (value.isUndefined() || value.isNull()) return fallback;
  std::optional<qint64> n;
  if (value.isDouble()) {
    // Only a whole number counts; 1.5 is not one.
    const double d = value.toDouble();
    // Finiteness and size are checked before the cast, since converting a double outside the range
    // of qint64 is undefined. Below 1e15 a double holds whole numbers exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15) n = static_cast<qint64>(d);
  } else {
    QString t;
    if (value.isString()) t = value.toString();
    else if (value.isBool()) t = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    bool ok = false;
    // Booleans become words, and arrays or objects leave the text empty, so none of them parses
    // and the fallback is used. "12" gives 12, "1.5" fails.
    const qint64 parsed = t.trimmed().toLongLong(&ok);
    if (ok) n = parsed;
  }
  // The upper bound keeps the narrowing to int from changing the value.
  if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*n);
}

int clampCountdown(int seconds) { return std::clamp(seconds, 1, kMaxCountdownSeconds); }

KalventoAuthState currentAuthState(const KalventoServiceContext& context) {
  if (!context.container) return {};
  return context.container->read(state::kalventoAuthControllerProvider);
}

// The callback receives no state; it can read the new one with currentAuthState. Without a
// container the subscription is empty and the callback is dropped.
cells::Subscription watchAuthState(const KalventoServiceContext& context, std::function<void()> changed) {
  if (!context.container) return {};
  return context.container->listen(state::kalventoAuthControllerProvider,
                                   [changed = std::move(changed)](const auto&, const KalventoAuthState&) { changed(); });
}

std::optional<QUrl> supportAddress(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace kalvento
