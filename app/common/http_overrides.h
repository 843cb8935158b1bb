#pragma once

#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace kalvento {

// What the proxy decision reads of the app, at the moment a connection opens.
struct ProxyRouteState {
  bool started = false;
  bool suspended = false;
  int mixedPort = 7890;
};

// The process-wide proxy selection of every HTTP client of the app: through
// the core's mixed port while the app is started and not suspended, direct
// otherwise and always for 127.0.0.1. The log line names scheme and host
// only: paths and queries can hold tokens.
class PelloraHttpOverrides : public QNetworkProxyFactory {
 public:
  using StateSource = std::function<ProxyRouteState()>;
  explicit PelloraHttpOverrides(StateSource state) : state_(std::move(state)) {}

  // "DIRECT" or "PROXY localhost:<port>".
  QString handleFindProxy(const QUrl& uri) const;
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

  // Makes it the factory of every client of the process (Qt takes ownership).
  static void install(StateSource state);

 private:
  StateSource state_;
};

// "Pellora/v<version> vantor-verge Platform/linux".
QString packageUserAgent(const QString& version);
// The kernel settings' user agent trimmed when it is not blank, else the app's.
QString appUserAgent(const std::optional<QString>& globalUa, const QString& version);

}  // namespace kalvento
