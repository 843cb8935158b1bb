/*
 * Reduces an error to one of a few failure kinds, and the kind to a sentence for the user. The
 * exception overload picks a single text from the error, its code or its message, and hands it to
 * the text overload, whose ordered substring rules decide. The kind then names a key of the
 * catalogue, from which the sentence is looked up.
 */
#include "core/connection_failure.h"

#include <QRegularExpression>
#include <array>
#include <utility>

#include "common/app_error.h"
#include "common/channel_error.h"
#include "l10n/intl.h"

namespace kalvento {

ConnectionFailure classifyConnectionFailure(const QString& text, ConnectionFailure fallback) {
  // Order matters, as the first needle found wins: TUN_AUTH_CANCELLED also contains TUN_, and
  // below that rule it would give tunUnavailable instead of cancelled. The size must equal the
  // number of rules, since a spare slot would hold a null needle that matches any text.
  static const std::array<std::pair<const char*, ConnectionFailure>, 9> kRules{{
      {"PROXY_CANCELLED", ConnectionFailure::cancelled},
      {"TUN_AUTH_CANCELLED", ConnectionFailure::cancelled},
      {"CONNECTION_AUTHORIZATION_LOST", ConnectionFailure::authorizationRequired},
      {"TUN_LAUNCH_IDENTITY_FAILED", ConnectionFailure::authorizationRequired},
      {"TUN_AUTH_FAILED", ConnectionFailure::authorizationRequired},
      {"TUN_", ConnectionFailure::tunUnavailable},
      {"CORE_", ConnectionFailure::coreUnavailable},
      {"LISTENER_FAILED", ConnectionFailure::coreUnavailable},
      {"PROXY_", ConnectionFailure::proxyUnavailable},
  }};
  for (const auto& [needle, kind] : kRules)
    if (text.contains(QLatin1String(needle))) return kind;
  // Tried only after the codes; "dial tcp host:443: connection refused" matches, with both parts
  // on one line.
  static const QRegularExpression kDial(
      QStringLiteral("dial (tcp|udp).*?(timeout|refused|unreachable|no route|no such host)"),
      QRegularExpression::CaseInsensitiveOption);
  if (kDial.match(text).hasMatch()) return ConnectionFailure::nodeUnavailable;
  return fallback;
}

ConnectionFailure classifyConnectionFailure(const std::exception_ptr& error, ConnectionFailure fallback) {
  if (!error) return fallback;
  try {
    // Rethrowing is how the held type is learnt; narrow handlers stay above wide ones, which would
    // otherwise win.
    std::rethrow_exception(error);
  } catch (const ChannelError& e) {
    // A host's failure is read by its code alone, whatever its message says.
    return classifyConnectionFailure(e.code(), fallback);
  } catch (const AppError& e) {
    return classifyConnectionFailure(e.message(), fallback);
  } catch (const std::exception& e) {
    return classifyConnectionFailure(QString::fromUtf8(e.what()), fallback);
  } catch (...) {
    return fallback;
  }
}

QString messageKey(ConnectionFailure kind) {
  switch (kind) {
    case ConnectionFailure::cancelled: return QStringLiteral("connectionAuthorizationCancelled");
    case ConnectionFailure::authorizationRequired: return QStringLiteral("macosTunAuthorizationRequired");
    case ConnectionFailure::coreUnavailable: return QStringLiteral("coreStartFailedTip");
    case ConnectionFailure::tunUnavailable: return QStringLiteral("connectionTunUnavailable");
    case ConnectionFailure::proxyUnavailable: return QStringLiteral("macosProxyConnectionFailed");
    case ConnectionFailure::nodeUnavailable: return QStringLiteral("connectionNodeUnavailable");
    case ConnectionFailure::unknown: break;
  }
  return QStringLiteral("connectionFailureUnknown");
}

QString message(ConnectionFailure kind) {
  // The catalogue holds every kind's sentence, English included.
  return l10n::keyText(messageKey(kind)).value_or(messageKey(kind));
}

}  // namespace kalvento
