#pragma once

// What the service screens reach: the app's cells (the auth controller), the
// signed-out operations of the API client, the online support address of the
// remote configuration, the browser and the words of the platform. The app
// fills it once at start; tests put fakes in.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "state/cells.h"

namespace kalvento {

class KalventoApiClient;
class KalventoDelayCore;
class KalventoDelayTester;
struct KalventoLineState;
struct KalventoClockCheckResult;

// The API client's operations the sign-in and account access pages use.
class KalventoAccessApi {
 public:
  virtual ~KalventoAccessApi() = default;
  virtual std::optional<int> selectedLoginEndpointNumber() const = 0;
  virtual QCoro::Task<QStringList> getLoginEndpoints() = 0;
  // Throws LOGIN_ENDPOINTS_UNAVAILABLE for a root no longer configured.
  virtual void selectLoginEndpoint(std::optional<QString> root) = 0;
  virtual QCoro::Task<QJsonObject> getRegistrationConfigPayload() = 0;
  virtual QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString email) = 0;
  virtual QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString email) = 0;
  virtual QCoro::Task<QJsonObject> registerAccount(QString confirmation, QString email, QString inviteCode,
                                                   QString password, QString verificationCode) = 0;
  virtual QCoro::Task<QJsonObject> resetPassword(QString confirmation, QString email, QString password,
                                                 QString verificationCode) = 0;
  // A sign-in may follow soon: the connection it needs can be opened now.
  virtual void warmUp() {}
};

// Over the real client.
std::shared_ptr<KalventoAccessApi> makeAccessApi(KalventoApiClient& client);

// Opens an address in the system browser; false when it could not.
class KalventoUrlOpener {
 public:
  virtual ~KalventoUrlOpener() = default;
  virtual bool open(const QUrl& url) = 0;
};
std::shared_ptr<KalventoUrlOpener> makeDesktopUrlOpener();

// The platform the app runs on, as its texts name it.
struct PlatformInfo {
  QString name;  // "Linux", "macOS", "Windows", ...
  static PlatformInfo current();
  QString desktopClientLabel() const { return QStringLiteral("Tellurio ") + name + QStringLiteral(" 客户端"); }
  // The machine in a sentence ("complete it on this Mac").
  QString device() const {
    if (name == QLatin1String("macOS")) return QStringLiteral("Mac");
    return name + QStringLiteral(" PC");
  }
  QString systemProxyDescription() const {
    return QStringLiteral("推荐，适合大多数 ") + name + QStringLiteral(" 应用");
  }
};

struct KalventoServiceContext {
  cells::Container* container = nullptr;
  std::shared_ptr<KalventoAccessApi> api;
  // The remote configuration's online support address (possibly empty);
  // throws when the configuration cannot be had.
  std::function<QCoro::Task<QString>()> supportUrl;
  std::shared_ptr<KalventoUrlOpener> opener;
  PlatformInfo platform = PlatformInfo::current();
  // Whether the window has a tray to hide into.
  bool trayAvailable = true;
  // The account line's synchronisation, from the line controller: whether
  // one runs, and starting one without a maximum cache age.
  std::function<bool()> lineSyncing;
  std::function<void()> startLineSync;
  // The title of the line's presentation (the line status screens');
  // none: the line's own message.
  std::function<QString(const KalventoLineState&)> lineTitle;
  // Starts (true) or stops the connection, completing when done: the
  // connection action's updateStatus(start, isInit).
  std::function<QCoro::Task<void>(bool start, bool isInit)> updateStatus;
  // The service's clock against ours; none when it cannot be had.
  std::function<QCoro::Task<std::optional<KalventoClockCheckResult>>()> checkClock;
  // The core's delay requests; default: the process's core.
  std::shared_ptr<KalventoDelayCore> delayCore;
  // The node delay tests over the container and delayCore, made on first use.
  KalventoDelayTester* delayTester();
  std::shared_ptr<KalventoDelayTester> delays;
  const KalventoDelayCore* delays_core_ = nullptr;
  // The core's start or restart (the core lifecycle action); throws when it
  // failed.
  std::function<QCoro::Task<void>()> restartCore;
  // The app's common message dialog: true only for an explicit confirmation.
  std::function<QCoro::Task<bool>(QString text)> confirm;

  static KalventoServiceContext& current();
};

}  // namespace kalvento
