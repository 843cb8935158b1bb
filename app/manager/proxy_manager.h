#pragma once

// The system proxy follows the wanted proxy state while the core runs (a
// toggle of the setting, a new port or bypass list, an excluded Wi-Fi
// network); the connection kinds and the Wi-Fi name follow the network; the
// text scale follows the theme setting.

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "models/state.h"
#include "state/cells.h"

namespace kalvento {

class ChannelRegistry;

class ProxyManager {
 public:
  struct Steps {
    std::function<bool()> exitRequested;
    std::function<QCoro::Task<bool>()> startListener;
    std::function<QCoro::Task<bool>()> stopListener;
    std::function<QCoro::Task<bool>()> tunReady;
    // The host's answer: true, false, or none when it gave neither.
    std::function<QCoro::Task<std::optional<bool>>(bool enabled, int port, QStringList bypass)> apply;
    std::function<void(bool)> setRecoveryPending;
    std::function<QCoro::Task<void>(std::exception_ptr)> handleFailure;
  };
  ProxyManager(cells::Container& container, Steps steps);
  ~ProxyManager();

  // Updates waiting or running (tests).
  int pending() const { return *pending_ + (*running_ ? 1 : 0); }

 private:
  void onChange(const std::optional<ProxyState>& prev, const ProxyState& next);
  void schedule();
  static QCoro::Task<void> runChain(ProxyManager* self, std::shared_ptr<bool> alive);
  QCoro::Task<void> updateProxy(ProxyState state);

  cells::Container& container_;
  Steps steps_;
  cells::Subscription sub_;
  std::shared_ptr<int> pending_ = std::make_shared<int>(0);
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app side of "wifi_ssid": the Wi-Fi network's name and the permission
// to read it, answered by the host.
enum class WifiSsidPermissionAnswer { granted, denied, permanentlyDenied };
class WifiSsidManager {
 public:
  explicit WifiSsidManager(ChannelRegistry& channels) : channels_(channels) {}
  static WifiSsidManager& instance();
  QCoro::Task<std::optional<QString>> getSsid();
  // Throws a range error for an answer outside 0..2; none counts as denied.
  QCoro::Task<WifiSsidPermissionAnswer> checkPermission();
  QCoro::Task<WifiSsidPermissionAnswer> requestPermission();

 private:
  QCoro::Task<WifiSsidPermissionAnswer> permission(QString method);
  ChannelRegistry& channels_;
};

// The computer's connection kinds from the kernel's links: "vpn" for tun
// and WireGuard devices, "wifi" for wireless ones, "ethernet" for the other
// Ethernet links, "other" for the rest that are up, "none" when no link but
// the loopback is up. Follows link changes over rtnetlink: each notice
// carries the link's state, so only a lost notice costs a dump (which waits
// for the kernel's network lock, held through a link's removal).
class LinkMonitor : public QObject {
  Q_OBJECT

 public:
  // A route socket subscribed to link changes in the calling thread's
  // network namespace; -1 on failure.
  static int openRouteSocket();
  // Takes the socket (open one when -1); sysRoot is where the links'
  // /sys/class/net entries are read from.
  explicit LinkMonitor(int fd = -1, QString sysClassNet = QStringLiteral("/sys/class/net"), QObject* parent = nullptr);
  ~LinkMonitor() override;
  bool ok() const { return fd_ >= 0; }
  // The kinds now, read from a dump of the links.
  QStringList kinds();
  struct Link {
    QString name;
    unsigned flags = 0;
    unsigned type = 0;
    QString kind;  // IFLA_INFO_KIND
  };
  QStringList current() const { return current_; }

 signals:
  // Only when the list changed.
  void changed(const QStringList& kinds);

 private:
  void onReadable();
  QStringList kindsOfLinks() const;
  int fd_ = -1;
  std::map<int, Link> links_;
  QString sys_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QStringList current_;
  unsigned seq_ = 1;
};

// What the connectivity manager listens to.
class ConnectivityManager : public QObject {
  Q_OBJECT

 public:
  struct Steps {
    std::function<QCoro::Task<std::optional<QString>>()> getSsid;
    std::function<void(const QStringList&)> onConnectivityChanged;
  };
  ConnectivityManager(cells::Container& container, Steps steps, QObject* parent = nullptr);
  ~ConnectivityManager() override;
  // One report of the connection kinds.
  void report(const QStringList& kinds);

 private:
  cells::Container& container_;
  Steps steps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  quint64 generation_ = 0;
};

// The text scale the app renders with: the setting's when it is on, else
// the platform's, within 0.8 to 1.4.
double themeTextScale(cells::Container& container, double platformFactor);

}  // namespace kalvento
