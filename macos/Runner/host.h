#pragma once

// Tellurio's host: the one window the app's pages live in, hidden until the
// app shows it; the method channels the app calls; the termination requests
// of the system (signals, the session manager) handed to the app instead of
// ending the process; and the reopen when the app is started again.

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/macos/autostart.h"
#include "platform/macos/keychain.h"
#include "platform/macos/system_proxy_store.h"

class QQmlApplicationEngine;
class QQuickWindow;
class QSocketNotifier;

namespace kalvento {

class ChannelRegistry;
class KalventoKeychain;
class KalventoSystemProxy;
class KalventoPrivilegedSupport;
class KalventoTunAuthorization;
class KalventoNetworkService;

inline constexpr char kNetworkServiceChannel[] = "com.kalvento.macos.divid1/network-service";
class QmlDialogHost;

inline constexpr char kWindowExtChannel[] = "window_ext";

// The host's side of the window-extension plug-in: the termination request
// reaches the app as "shouldTerminate" on "window_ext".
class WindowExtPlugin {
 public:
  explicit WindowExtPlugin(ChannelRegistry& appSide) : app_side_(appSide) {}
  static WindowExtPlugin* sharedInstance();
  static void setSharedInstance(WindowExtPlugin* plugin);
  void notifyTerminateRequest();

 private:
  ChannelRegistry& app_side_;
};

class TellurioHost : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path executable;  // the autostart entry starts this
    std::shared_ptr<macos::Keychain> keychain;
    std::shared_ptr<macos::SystemProxyStore> proxyStore;
    std::filesystem::path proxySnapshot;  // empty: the default place
    std::filesystem::path configHome;     // empty: $XDG_CONFIG_HOME or ~/.config
  };
  explicit TellurioHost(Options options, QObject* parent = nullptr);
  ~TellurioHost() override;

  // Loads the window (hidden) with the dialog host over its page;
  // beforeWindow runs once the page's types are in, before the window is made.
  void createWindow(std::shared_ptr<QmlDialogHost> dialogs, const std::function<void()>& beforeWindow = {});
  QQuickWindow* window() const { return window_; }
  // The host's handlers into the app's registry, each answering once.
  void registerChannels(ChannelRegistry& channels);
  // SIGTERM and SIGINT through a self-pipe, and the session manager's quit:
  // each becomes a termination request.
  void watchTerminationRequests();
  // Handed to the app; the process never ends here.
  void requestTermination();
  // Another start without a link: a window on screen stays as it is; when
  // none is (hidden or minimised), every window is shown, raised and
  // activated. Always true.
  bool reopen();
  // The service context is filled: the window shows the service side.
  void showService();
  // The brightness of the component library's theme.
  void setDark(bool dark);
  // The text scale of the component library's theme.
  void setTextScale(double scale);

 signals:
  void terminationRequested();

 private:
  Options options_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::shared_ptr<KalventoKeychain> keychain_;
  std::shared_ptr<KalventoPrivilegedSupport> privileged_;
  std::shared_ptr<KalventoTunAuthorization> tun_;
  std::shared_ptr<KalventoNetworkService> network_;
  std::shared_ptr<KalventoSystemProxy> proxy_;
  std::shared_ptr<macos::LaunchAtLogin> login_;
  QSocketNotifier* signal_notifier_ = nullptr;
};

}  // namespace kalvento
