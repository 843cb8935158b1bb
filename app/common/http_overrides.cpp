/*
 * Decides for each request between a direct connection and the local proxy port, and builds the
 * user agent text. Qt asks the installed factory, which gets the decision as a string and turns it
 * into a QNetworkProxy.
 */
#include "common/http_overrides.h"

#include <QNetworkProxy>

#include "common/app_logger.h"

namespace kalvento {

QString PelloraHttpOverrides::handleFindProxy(const QUrl& uri) const {
  if (uri.host() == QLatin1String("127.0.0.1")) return QStringLiteral("DIRECT");
  // Read anew for each decision, so changes to the app state apply without reinstalling. An empty
  // source gives the defaults, which mean direct.
  const ProxyRouteState s = state_ ? state_() : ProxyRouteState{};
  commonPrint().log(QStringLiteral("find %1://%2 proxy: %3")
                        .arg(uri.scheme(), uri.host(), s.started ? QStringLiteral("true") : QStringLiteral("false")));
  if (s.started && !s.suspended) return QStringLiteral("PROXY localhost:%1").arg(s.mixedPort);
  return QStringLiteral("DIRECT");
}

QList<QNetworkProxy> PelloraHttpOverrides::queryProxy(const QNetworkProxyQuery& query) {
  const QString decision = handleFindProxy(query.url());
  if (decision == QLatin1String("DIRECT")) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  // The port is whatever follows the last colon, so the decision text must keep ending in it.
  const int port = decision.section(QLatin1Char(':'), -1).toInt();
  return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("localhost"), static_cast<quint16>(port))};
}

void PelloraHttpOverrides::install(StateSource state) {
  QNetworkProxyFactory::setApplicationProxyFactory(new PelloraHttpOverrides(std::move(state)));
}

QString packageUserAgent(const QString& version) {
  return QStringLiteral("Pellora/v") + version + QStringLiteral(" vantor-verge Platform/linux");
}

QString appUserAgent(const std::optional<QString>& globalUa, const QString& version) {
  if (globalUa && !globalUa->trimmed().isEmpty()) return globalUa->trimmed();
  return packageUserAgent(version);
}

}  // namespace kalvento
