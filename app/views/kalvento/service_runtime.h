#pragma once

// The service side of the running app, made once the app state exists: the
// deployment's remote configuration, API client and session over the
// desktop's credential store; the auth controller's repository and logout
// steps in the cells; and the context the service screens read. It lives as
// long as the app's window.

#include <functional>
#include <memory>

#include "service/auth_controller.h"
#include "service/deployment.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

class CredentialStore;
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
    // The sign-out's safety steps; those left unset do nothing.
    DefaultKalventoLogoutSafety::Steps logout;
  };
  explicit KalventoServiceRuntime(Options options);
  // Empties the screens' context first: nothing reaches the client after.
  ~KalventoServiceRuntime();
  KalventoServiceRuntime(const KalventoServiceRuntime&) = delete;
  KalventoServiceRuntime& operator=(const KalventoServiceRuntime&) = delete;

  KalventoApiClient& client() { return *client_; }
  KalventoRemoteConfigService& remoteConfig() { return *config_; }

 private:
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<KalventoRemoteConfigService> config_;
  std::unique_ptr<KalventoApiClient> client_;
  std::unique_ptr<KalventoSessionStore> store_;
  std::unique_ptr<KalventoSession> session_;
  cells::Container* container_;
};

}  // namespace kalvento
