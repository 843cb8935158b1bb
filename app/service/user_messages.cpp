/*
 * Chooses the sentence for a failure by its code alone, compared exactly. Codes without a sentence
 * here, and calls without localizations, give back the message unchanged.
 */
#include "service/user_messages.h"

#include <QStringList>

namespace kalvento {

QString kalventoUserMessage(const QString& code, const QString& message,
                            const std::optional<AppLocalizations>& localizations) {
  if (!localizations) return message;
  const AppLocalizations& l = *localizations;
  // Built at the first call and kept. No code stands in both lists or in a comparison below, so
  // the order of the tests does not affect the result.
  static const QStringList connection = {"LOGIN_ENDPOINTS_UNAVAILABLE", "HOST_LOOKUP_FAILED", "NETWORK_UNAVAILABLE"};
  static const QStringList validation = {"CONFIG_INVALID", "CONFIG_VALIDATION_FAILED", "CONFIG_REVISION_MISMATCH"};
  if (connection.contains(code)) return l.clientServiceConnectionFailed();
  if (code == QLatin1String("SECURE_STORAGE_FAILED")) return l.clientSessionStorageFailed();
  if (code == QLatin1String("REQUEST_TIMEOUT")) return l.clientServiceTimeout();
  if (code == QLatin1String("TLS_CERTIFICATE_INVALID")) return l.clientServiceSecureConnectionFailed();
  if (code == QLatin1String("HTTP_ERROR")) return l.clientServiceUnavailable();
  if (code == QLatin1String("INVALID_RESPONSE")) return l.clientServiceResponseUnexpected();
  if (code == QLatin1String("SUBSCRIPTION_UNAVAILABLE")) return l.clientSubscriptionUnavailable();
  if (validation.contains(code)) return l.clientSubscriptionValidationFailed();
  if (code == QLatin1String("UNKNOWN_ERROR")) return l.clientOperationFailed();
  // A code such as AUTH_INVALID_CREDENTIALS ends here, so the service's own words reach the
  // screen.
  return message;
}

// If no localizations are found at the place, the exception's message is returned as it is.
QString userMessage(const KalventoApiException& e, const QObject* place) {
  return kalventoUserMessage(e.code(), e.message(), AppLocalizations::maybeOf(place));
}

}  // namespace kalvento
