#pragma once

// The service side of the running app, made once the app state exists: the
// deployment's remote configuration, API client and session over the
// desktop's credential store; the auth controller's repository and logout
// steps, the account and announcement remotes in the cells; and the context
// the service screens read. Once the app has its connection (the start's
// attach makes it), attachConnection joins the account's line, the connect
// button and the core's restart. It lives as long as the app's window.

#include <functional>
#include <memory>

#include "service/auth_controller.h"
#include "service/deployment.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

class AppConnection;
class CoreAction;
class CredentialStore;
class KalventoAppLine;
class PreferencesStore;
class KalventoRemoteConfigService;
class KalventoSessionStore;

class KalventoServiceRuntime {
 public:
  struct Options {
    cells::Container* container = nullptr;
    KalventoDeployment deployment;                 // see currentDeployment()
    std::shared_ptr<CredentialStore> credentials;  // none: the desktop's Secret Service
    PreferencesStore* preferences = nullptr;       // the remote configuration's cache; none: not kept
    std::shared_ptr<KalventoUrlOpener> opener;     // none: the desktop's browser
    bool trayAvailable = true;
    // The sign-out's safety steps; those left unset do nothing (the line's
    // own step is the runtime's).
    DefaultKalventoLogoutSafety::Steps logout;
    // The app's message dialog: true only for an explicit confirmation;
    // none: nothing is confirmed.
    std::function<QCoro::Task<bool>(QString)> confirm;
  };
  explicit KalventoServiceRuntime(Options options);
  // Empties the screens' context first: nothing reaches the client after.
  ~KalventoServiceRuntime();
  KalventoServiceRuntime(const KalventoServiceRuntime&) = delete;
  KalventoServiceRuntime& operator=(const KalventoServiceRuntime&) = delete;

  // Once: the line over the connection's setup action and the process's
  // core, its automatic synchronisation, the connect button and the core's
  // restart. Both outlive the runtime.
  void attachConnection(AppConnection& connection, CoreAction& core);

  KalventoApiClient& client() { return *client_; }
  KalventoRemoteConfigService& remoteConfig() { return *config_; }

 private:
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<KalventoRemoteConfigService> config_;
  std::unique_ptr<KalventoApiClient> client_;
  std::unique_ptr<KalventoSessionStore> store_;
  std::unique_ptr<KalventoSession> session_;
  std::unique_ptr<KalventoAppLine> line_;
  cells::Container* container_;
  cells::Subscription lineState_, autoSync_;
};

}  // namespace kalvento
