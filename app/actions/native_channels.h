#pragma once

// The app's side of the host's method channels: the TUN support's
// authorisation and the system proxy switch, with the one serial chain that
// every system-proxy request passes and the persisted mark that lets the next
// start restore a proxy a crash left behind.

#include <QHash>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "common/app_error.h"
#include "common/channel_error.h"
#include "core/completer.h"
#include "models/record.h"

namespace kalvento {

inline constexpr char kTunChannel[] = "com.kalvento.macos.divid1/tun";
inline constexpr char kProxyChannel[] = "com.kalvento.macos.divid1/proxy";
inline constexpr char kTunLauncherPath[] =
    "/usr/local/libexec/com.kalvento.macos.divid1.tun/KalventoTunLauncher";

// No handler serves the channel (or the method).
class ChannelNotImplemented : public AppError {
 public:
  explicit ChannelNotImplemented(const QString& what)
      : AppError(QStringLiteral("NOT_IMPLEMENTED"), QStringLiteral("not implemented: ") + what) {}
};

// The channels by name. A handler answers a method with a reply or throws
// ChannelError; a name without a handler throws ChannelNotImplemented.
class ChannelRegistry {
 public:
  using Handler = std::function<QCoro::Task<Json>(QString method, Json arguments)>;
  virtual ~ChannelRegistry() = default;
  virtual QCoro::Task<Json> invoke(QString channel, QString method, Json arguments = nullptr);
  void setHandler(const QString& channel, Handler handler);
  void removeHandler(const QString& channel) { handlers_.remove(channel); }

 private:
  QHash<QString, Handler> handlers_;
};

class MacosTunAuthorization {
 public:
  explicit MacosTunAuthorization(ChannelRegistry& channels) : channels_(channels) {}
  // True only when the host reports the support installed at our launcher path.
  QCoro::Task<bool> authorized();
  QCoro::Task<bool> authorize();

 private:
  ChannelRegistry& channels_;
};

class MacosSystemProxy {
 public:
  MacosSystemProxy(ChannelRegistry& channels, MacosTunAuthorization& tun) : channels_(channels), tun_(tun) {}
  QCoro::Task<bool> startProxy(int port, QStringList bypass);
  QCoro::Task<bool> stopProxy();
  QCoro::Task<bool> recoveryRequired();

 private:
  ChannelRegistry& channels_;
  MacosTunAuthorization& tun_;
};

// The persisted recovery mark ("kalventoSystemProxyRecoveryPending").
struct RecoveryMark {
  std::function<bool()> get;
  std::function<void(bool)> set;
};

// The platform proxy layer: every switch of the system proxy, one after
// another in call order.
class SystemProxyLayer {
 public:
  SystemProxyLayer(MacosSystemProxy& proxy, RecoveryMark mark) : proxy_(proxy), mark_(std::move(mark)) {}

  // On to the local port, or back as it was. A failure reaches this call's
  // caller only; the chain goes on.
  QCoro::Task<bool> applySystemProxyState(bool enabled, int port = 0, QStringList bypassDomain = {});
  // Whether the start-up should offer to restore a proxy left behind.
  QCoro::Task<bool> shouldOfferMacSystemProxyRecovery();

  bool systemProxyRestorePending = false;
  // Set by the exit sequence: switching on is refused from then on.
  bool systemProxyExitStarted = false;

 private:
  QCoro::Task<bool> apply(bool enabled, int port, QStringList bypass);

  MacosSystemProxy& proxy_;
  RecoveryMark mark_;
  Completer<bool> pending_ = [] {
    Completer<bool> done;
    done.complete(true);
    return done;
  }();
};

// The proxy restore every stop and sign-out goes through.
struct KalventoSystemProxySafety {
  // True once the restore (when there is one) answered true and the mark is
  // cleared; false on a false answer or any error.
  static QCoro::Task<bool> restore(std::function<QCoro::Task<bool>()> restoreFn, std::function<void(bool)> setPending);
};

// The guarded order of a connection start. Every failure is an AppError
// whose message is the code.
struct MacosConnectionGate {
  struct Steps {
    std::function<QCoro::Task<bool>()> startListener;
    std::function<QCoro::Task<bool>()> applyProxy;
    std::function<QCoro::Task<bool>()> needsRollback;
    std::function<QCoro::Task<void>()> rollback;
    std::function<bool()> stillWanted;
    std::function<void()> commit;
  };
  static QCoro::Task<void> run(Steps steps);
};

inline AppError codeError(const char* code) { return AppError(QString::fromLatin1(code), QString::fromLatin1(code)); }

}  // namespace kalvento
