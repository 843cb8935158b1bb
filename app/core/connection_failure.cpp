#include "core/connection_failure.h"

#include <QRegularExpression>
#include <array>
#include <utility>

#include "common/app_error.h"

namespace kalvento {

ConnectionFailure classifyConnectionFailure(const QString& text, ConnectionFailure fallback) {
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
  static const QRegularExpression kDial(
      QStringLiteral("dial (tcp|udp).*?(timeout|refused|unreachable|no route|no such host)"),
      QRegularExpression::CaseInsensitiveOption);
  if (kDial.match(text).hasMatch()) return ConnectionFailure::nodeUnavailable;
  return fallback;
}

ConnectionFailure classifyConnectionFailure(const std::exception_ptr& error, ConnectionFailure fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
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
  switch (kind) {
    case ConnectionFailure::cancelled:
      return QStringLiteral("Authorization cancelled. Retry and approve the system prompt to connect.");
    case ConnectionFailure::authorizationRequired:
      return QStringLiteral(
          "Authorize TUN with the wrench. Administrator approval may be needed again after an update. No background "
          "service is required.");
    case ConnectionFailure::coreUnavailable:
      return QStringLiteral("Core startup failed or timed out. Retry connecting, or check the runtime logs.");
    case ConnectionFailure::tunUnavailable:
      return QStringLiteral(
          "TUN is not ready. Check its authorization in Connection method, then reconnect. Export diagnostics if it "
          "still fails.");
    case ConnectionFailure::proxyUnavailable:
      return QStringLiteral(
          "The system proxy could not be enabled. Check macOS network configuration authorization and try again.");
    case ConnectionFailure::nodeUnavailable:
      return QStringLiteral(
          "The current node failed a connection or latency check. Retest or select another node in Nodes and check "
          "your network.");
    case ConnectionFailure::unknown: break;
  }
  return QStringLiteral(
      "A connection problem occurred. Retry; if it persists, export a redacted diagnostic bundle from Logs and "
      "records.");
}

}  // namespace kalvento
