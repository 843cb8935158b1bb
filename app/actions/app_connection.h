#pragma once

// The connection of the running app: the host's channels, the system proxy
// layer and the connection over the process's core, joined with the core's
// lifecycle and the installed actions.

#include <memory>

#include "actions/actions.h"
#include "actions/connection.h"
#include "actions/native_channels.h"

namespace kalvento {

class CoreAction;

// The process's channel registry; the host plugs its handlers in.
ChannelRegistry& appChannels();
// The other way round: the channels of the app's own plug-ins ("window_ext"),
// whose handlers the app sets and the host calls.
ChannelRegistry& appPluginChannels();
// The process's TUN authorisation and system proxy layer over it, with the
// recovery mark in the preferences.
MacosTunAuthorization& appTunAuthorization();
SystemProxyLayer& appSystemProxyLayer();
// The system proxy back as it was (the restore every stop uses).
QCoro::Task<bool> restoreAppSystemProxy();
// The core's starts go through the TUN launcher while the host reports it
// installed as ours (the connection installs this; so does a start that
// launches the core ahead of it).
void installCoreLauncher();

struct AppConnectionOptions {
  // The exit's last step; default: the process ends.
  std::function<void()> finishExit;
  std::function<void()> hide;
  std::function<bool()> trayAvailable;  // none: there is a tray
  std::function<void()> minimize;
  std::function<void()> show;
  // Whether the window shows; unset: there is no window.
  std::function<std::optional<bool>()> windowVisible;
  // The exit's UI step: the tray removed, the system DNS back.
  std::function<QCoro::Task<void>()> cleanupUi;
};

class AppConnection {
 public:
  AppConnection(GlobalState& state, CoreAction& core, InstalledActions actions, AppConnectionOptions options = {});
  ~AppConnection();

  ConnectionAction& connection() { return *connection_; }
  const InstalledActions& actions() const { return actions_; }

 private:
  GlobalState& state_;
  InstalledActions actions_;
  SocketConnectionCore core_;
  std::unique_ptr<ConnectionAction> connection_;
};

}  // namespace kalvento
