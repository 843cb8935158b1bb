#pragma once

// The checks and small rules of the sign-in and account access forms, kept
// apart from the pages so that they are tested without a window.

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <optional>

#include "l10n/localizations.h"
#include "service/auth_controller.h"

namespace kalvento {

// ---- the sign-in form: only what the service cannot answer itself ----
std::optional<QString> loginEmailError(const QString& text);
std::optional<QString> loginPasswordError(const QString& text);
std::optional<QString> loginCodeError(const QString& text);

// The auth state's error codes that ask for a second-step code.
bool isSecondStepCode(const std::optional<QString>& code);
// The error codes that mean the service could not be reached or read.
bool isConnectionFailureCode(const std::optional<QString>& code);
// The banner text of the sign-in page for an auth state; none: no banner.
std::optional<QString> loginErrorMessage(const KalventoAuthState& state,
                                         const std::optional<AppLocalizations>& localizations);

// ---- the account access form ----
std::optional<QString> validateAccessEmail(const QString& text);
std::optional<QString> validateEmailCode(const QString& text);

// A whole number above 0 from a JSON value (a number or its text), else the fallback.
int positiveInt(const QJsonValue& value, int fallback);
// The resend countdown's start, in seconds.
int clampCountdown(int seconds);
inline constexpr int kMaxCountdownSeconds = 900;
inline constexpr int kDefaultCountdownSeconds = 60;
inline constexpr int kDefaultMinPasswordLength = 8;

// The auth state of the service context's cells (the first state without
// any), and a watch on it that calls back on every change.
struct KalventoServiceContext;
KalventoAuthState currentAuthState(const KalventoServiceContext& context);
cells::Subscription watchAuthState(const KalventoServiceContext& context, std::function<void()> changed);

// The online support address to open: an https URL with a host, else none.
std::optional<QUrl> supportAddress(const QString& text);

}  // namespace kalvento
