#pragma once

// The app's facade over the running core: every request of the app to the
// core, each with the answer it gives when no reply comes (no connection
// within 10 s, no reply in time, a shutdown meanwhile). A missing reply is
// never read as success: the texts that mean "applied" when empty answer a
// code of their own instead.

#include <QList>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "core/core_controller.h"
#include "core/core_service.h"
#include "models/live.h"

namespace kalvento {

class SocketCoreController : public CoreController {
 public:
  static constexpr milliseconds kDelayLimit{6000};
  inline static const QStringList kGeoFiles{QStringLiteral("GEOIP.quorndb"), QStringLiteral("GEOIP.dat"),
                                            QStringLiteral("GEOSITE.dat"), QStringLiteral("ASN.mmdb")};

  struct Options {
    QString homeDir;      // the core's home; default: the app's data root
    QString profilesDir;  // default: the app's profiles directory
    QString assetsDir;    // the geodata the build ships; default: assets/data beside the app
  };

  explicit SocketCoreController(CoreService& service, Options options = {});

  QCoro::Task<bool> init(qint64 version);
  QCoro::Task<bool> isInit();
  QCoro::Task<bool> requestGc();
  // No reply throws AppError kCoreNoAnswer with the message "CORE_VALIDATE_NO_RESPONSE".
  QCoro::Task<QString> validateConfig(QString path) override;
  // "" when applied; "CORE_SETUP_NO_RESPONSE" without a reply.
  QCoro::Task<QString> setupConfig(SetupParams params, std::function<void()> preloadInvoke = {});
  QCoro::Task<QString> updateConfig(UpdateParams params);
  QCoro::Task<Json> getConfig(qint64 profileId) override;
  // Decoded off the event loop: the list can be megabytes.
  QCoro::Task<ProxiesData> getProxies();
  QCoro::Task<QString> changeProxy(ChangeProxyParams params);
  QCoro::Task<Traffic> getTraffic(bool onlyProxy);
  QCoro::Task<Traffic> getTotalTraffic(bool onlyProxy);
  void resetTraffic();
  // Value -1 when the test gives nothing within 6 s.
  QCoro::Task<Delay> getDelay(QString url, QString proxyName);
  QCoro::Task<QList<TrackerInfo>> getConnections();
  QCoro::Task<bool> closeConnections();
  QCoro::Task<bool> resetConnections();
  QCoro::Task<bool> closeConnection(QString id);
  QCoro::Task<QList<ExternalProvider>> getExternalProviders();
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(QString name);
  QCoro::Task<QString> updateGeoData(QString name);
  void startLog();
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  QCoro::Task<qint64> getMemory();
  QCoro::Task<Json> getTunStatus();
  QCoro::Task<QString> deleteFile(QString path);

  // TUN is privileged and active.
  QCoro::Task<bool> tunReady();
  // Copies the shipped geodata missing from the core's home; throws on failure.
  void initGeo();

  QCoro::Task<QString> preload() { return service_.preload(); }
  QCoro::Task<bool> shutdown() { return service_.shutdown(); }
  // Throws "CORE_DESTROY_FAILED" unless the final shutdown succeeded.
  QCoro::Task<void> destroy();
  bool isCompleted() const { return service_.isCompleted(); }
  bool usesPrivilegedCore() const { return service_.privilegeVerified() && service_.started(); }
  CoreService& service() { return service_; }

 private:
  QCoro::Task<std::optional<QString>> text(ActionMethod m, JsonValue data = {});
  QCoro::Task<bool> boolean(ActionMethod m, JsonValue data = {});
  QCoro::Task<Traffic> traffic(ActionMethod m, bool onlyProxy);

  struct LastTraffic {
    std::string text;
    Traffic value;
  };

  CoreService& service_;
  Options options_;
  LastTraffic last_traffic_, last_total_;
};

// The process's controller over coreService(), made on first use.
SocketCoreController& coreController();

}  // namespace kalvento
