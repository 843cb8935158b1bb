#include "views/kalvento/service_runtime.h"

#include "common/credential_store.h"
#include "common/preferences.h"
#include "service/api_client.h"
#include "service/remote_config.h"
#include "service/session.h"

namespace kalvento {

namespace {
DefaultKalventoLogoutSafety::Steps completed(DefaultKalventoLogoutSafety::Steps s) {
  if (!s.stopConnection) s.stopConnection = []() -> QCoro::Task<void> { co_return; };
  if (!s.connectionStopped) s.connectionStopped = [] { return true; };
  if (!s.restoreSystemProxy) s.restoreSystemProxy = []() -> QCoro::Task<bool> { co_return true; };
  if (!s.deactivateAccountLine) s.deactivateAccountLine = []() -> QCoro::Task<void> { co_return; };
  return s;
}
}  // namespace

KalventoServiceRuntime::KalventoServiceRuntime(Options options) : container_(options.container) {
  credentials_ = options.credentials ? options.credentials : std::make_shared<SecretServiceCredentialStore>();
  KalventoRemoteConfigService::Options config;
  config.settings = remoteConfigSettings(options.deployment);
  if (options.preferences) config.cache = std::make_shared<PreferencesRemoteConfigCache>(*options.preferences);
  config_ = std::make_shared<KalventoRemoteConfigService>(std::move(config));
  client_ = std::make_unique<KalventoApiClient>(deploymentClientOptions(options.deployment, config_));
  store_ = std::make_unique<KalventoSessionStore>(*credentials_);
  session_ = std::make_unique<KalventoSession>(*client_, *store_);

  container_->notifier(state::kalventoAuthRepositoryProvider)
      ->setState(std::make_shared<ApiKalventoAuthRepository>(*session_));
  container_->notifier(state::kalventoLogoutSafetyProvider)
      ->setState(std::make_shared<DefaultKalventoLogoutSafety>(completed(std::move(options.logout))));

  KalventoServiceContext& context = KalventoServiceContext::current();
  context.container = container_;
  context.api = makeAccessApi(*client_);
  context.opener = options.opener ? options.opener : makeDesktopUrlOpener();
  context.trayAvailable = options.trayAvailable;
  context.supportUrl = [config = config_]() -> QCoro::Task<QString> {
    const KalventoRemoteConfig resolved = co_await config->resolve();
    co_return resolved.supportUrl;
  };
}

KalventoServiceRuntime::~KalventoServiceRuntime() {
  KalventoServiceContext& context = KalventoServiceContext::current();
  context.api.reset();
  context.supportUrl = {};
  context.opener.reset();
  context.container = nullptr;
  // The repository refers to the session, which goes with this.
  container_->notifier(state::kalventoAuthRepositoryProvider)->setState(nullptr);
  config_->close();
}

}  // namespace kalvento
