/*
 * Builds the service objects in the order they depend on each other, puts them into the state
 * container's cells, and fills the one KalventoServiceContext with callbacks that reach them. A
 * second stage, attachConnection, uses the session and configuration made by the constructor to
 * add the line, its sync listener and the two core callbacks. A line change goes from the line
 * controller through the listener held in lineState_ to kalventoLineStateProvider. The destructor
 * goes from the outside in: context, listeners, line, cells, then the configuration.
 */
#include "views/kalvento/service_runtime.h"

#include "actions/app_connection.h"
#include "actions/kalvento_line.h"
#include "common/credential_store.h"
#include "common/preferences.h"
#include "core/core_action.h"
#include "core/socket_core_controller.h"
#include "service/account_providers.h"
#include "service/announcements.h"
#include "service/api_client.h"
#include "service/line_auto_sync.h"
#include "service/line_controller.h"
#include "service/remote_config.h"
#include "service/server_clock.h"
#include "service/session.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"
#include "views/kalvento/line_source.h"
#include "views/kalvento/line_status.h"

namespace kalvento {

namespace {
DefaultKalventoLogoutSafety::Steps completed(DefaultKalventoLogoutSafety::Steps s) {
  if (!s.stopConnection) s.stopConnection = []() -> QCoro::Task<void> { co_return; };
  if (!s.connectionStopped) s.connectionStopped = [] { return true; };
  if (!s.restoreSystemProxy) s.restoreSystemProxy = []() -> QCoro::Task<bool> { co_return true; };
  return s;
}

// The line's state as the service screens read it.
void publishLine(cells::Container& c, const KalventoLineState& line) {
  if (c.read(state::kalventoLineStateProvider) != line) c.notifier(state::kalventoLineStateProvider)->setState(line);
}
}  // namespace

KalventoServiceRuntime::KalventoServiceRuntime(Options options) : container_(options.container) {
  credentials_ = options.credentials ? options.credentials : std::make_shared<SecretServiceCredentialStore>();
  KalventoRemoteConfigService::Options config;
  config.settings = remoteConfigSettings(options.deployment);
  if (options.preferences) config.cache = std::make_shared<PreferencesRemoteConfigCache>(*options.preferences);
  config_ = std::make_shared<KalventoRemoteConfigService>(std::move(config));
  // Client, store and session each take what was made before them, by reference or shared pointer.
  // The members are declared in this order too, so they are destroyed in reverse and the session
  // goes first.
  client_ = std::make_unique<KalventoApiClient>(deploymentClientOptions(options.deployment, config_));
  store_ = std::make_unique<KalventoSessionStore>(*credentials_);
  session_ = std::make_unique<KalventoSession>(*client_, *store_);

  container_->notifier(state::kalventoAuthRepositoryProvider)
      ->setState(std::make_shared<ApiKalventoAuthRepository>(*session_));
  // The callbacks capture this pointer by value and not the runtime, so those kept in cells do not
  // depend on this object's address.
  cells::Container* c = container_;
  // The sign-out takes the account's line down with it.
  options.logout.deactivateAccountLine = [c]() -> QCoro::Task<void> {
    QCoro::Task<void> deactivating = c->notifier(state::kalventoLineControllerProvider)->deactivateForLogout();
    co_await std::move(deactivating);
  };
  // The steps are complete only here, with the line's own step assigned just above; they are moved
  // out, so options.logout is not to be used afterwards.
  container_->notifier(state::kalventoLogoutSafetyProvider)
      ->setState(std::make_shared<DefaultKalventoLogoutSafety>(completed(std::move(options.logout))));
  container_->notifier(state::kalventoAccountRemoteProvider)
      ->setState(std::make_shared<ApiKalventoAccountRemote>(*session_));
  container_->notifier(state::kalventoAnnouncementRemoteProvider)
      ->setState(std::make_shared<ApiKalventoAnnouncementRemote>(*session_));
  // A purchase's recovery ends with a fresh line.
  container_->notifier(state::kalventoLineSyncProvider)
      ->setState(std::make_shared<const std::function<QCoro::Task<bool>()>>([c]() -> QCoro::Task<bool> {
        QCoro::Task<bool> syncing = c->notifier(state::kalventoLineControllerProvider)->startSync();
        co_return co_await std::move(syncing);
      }));
  // The payment recovery runs on every sign-in from now on.
  (void)container_->read(state::kalventoPaymentRecoveryCoordinatorProvider);

  KalventoServiceContext& context = KalventoServiceContext::current();
  context.container = container_;
  context.api = makeAccessApi(*client_);
  context.opener = options.opener ? options.opener : makeDesktopUrlOpener();
  context.trayAvailable = options.trayAvailable;
  context.supportUrl = [config = config_]() -> QCoro::Task<QString> {
    const KalventoRemoteConfig resolved = co_await config->resolve();
    co_return resolved.supportUrl;
  };
  KalventoApiClient* client = client_.get();
  // The raw client pointer holds because the destructor empties this callback before client_ goes.
  // The clock is a local of the coroutine, so it lives until its check has finished.
  context.checkClock = [client]() -> QCoro::Task<std::optional<KalventoClockCheckResult>> {
    KalventoServerClock clock([client] { return client->getServerTime(); });
    QCoro::Task<std::optional<KalventoClockCheckResult>> checking = clock.check();
    co_return co_await std::move(checking);
  };
  context.lineTitle = [](const KalventoLineState& line) { return presentKalventoLine(line).title; };
  // Asks the controller itself and not the published cell, so the answer does not depend on the
  // listener set up below.
  context.lineSyncing = [c] {
    return c->read(state::kalventoLineControllerProvider).status == KalventoLineStatus::syncing;
  };
  // Starts the synchronisation without waiting: a QCoro task runs from the call on and continues
  // after its Task object is dropped. The outcome shows in the line's state.
  context.startLineSync = [c] {
    QCoro::Task<bool> syncing = c->notifier(state::kalventoLineControllerProvider)->startSync();
    (void)syncing;
  };
  context.confirm = [confirm = std::move(options.confirm)](QString text) -> QCoro::Task<bool> {
    // Calling an empty std::function would throw, so a missing dialog is answered with false here.
    if (!confirm) co_return false;
    QCoro::Task<bool> asking = confirm(std::move(text));
    co_return co_await std::move(asking);
  };
  // The controller's state reaches the screens' cell from now on.
  lineState_ = c->listen(state::kalventoLineControllerProvider,
                         [c](const auto&, const KalventoLineState& next) { publishLine(*c, next); });
  // Copies the state the controller already has, so the cell need not wait for the next change.
  publishLine(*c, c->read(state::kalventoLineControllerProvider));
}

void KalventoServiceRuntime::attachConnection(AppConnection& connection, CoreAction& core) {
  // line_ also marks that the connection is attached: a later call changes nothing, even with
  // other arguments.
  if (line_) return;
  cells::Container* c = container_;
  ConnectionAction* action = &connection.connection();
  KalventoAppLine::Options o;
  o.container = c;
  o.session = session_.get();
  o.remoteConfig = config_.get();
  o.setup = connection.actions().setup.get();
  // Reads the configuration when called, so it saves the values of that moment; the result of the
  // save is not passed on.
  o.saveConfig = [c]() -> QCoro::Task<void> {
    QCoro::Task<bool> saving = preferences().saveConfig(c->read(state::configProvider));
    co_await std::move(saving);
  };
  o.validateFile = [](QString path) { return coreController().validateConfig(std::move(path)); };
  o.deleteFile = [](QString path) { return coreController().deleteFile(std::move(path)); };
  // The connection counts as up while there is a run time, whatever its value.
  o.connectionUp = [c] { return c->read(state::runTimeProvider).has_value(); };
  o.stopConnection = [action]() -> QCoro::Task<void> {
    QCoro::Task<void> stopping = action->updateStatus(false);
    co_await std::move(stopping);
  };
  // The line has to exist before the coordinator is listened to, because that may start a
  // synchronisation at once.
  line_ = std::make_unique<KalventoAppLine>(std::move(o));
  // Synchronises on sign-in (and now, for an account already active), on
  // schedule and after the network comes back, while listened.
  autoSync_ = c->listen(state::kalventoLineAutoSyncCoordinatorProvider, [](const auto&, const auto&) {});

  KalventoServiceContext& context = KalventoServiceContext::current();
  context.updateStatus = [action](bool start, bool isInit) -> QCoro::Task<void> {
    QCoro::Task<void> updating = action->updateStatus(start, isInit);
    co_await std::move(updating);
  };
  CoreAction* lifecycle = &core;
  context.restartCore = [lifecycle]() -> QCoro::Task<void> {
    QCoro::Task<void> restarting = lifecycle->restartCore();
    co_await std::move(restarting);
  };
}

KalventoServiceRuntime::~KalventoServiceRuntime() {
  KalventoServiceContext& context = KalventoServiceContext::current();
  context.api.reset();
  context.supportUrl = {};
  context.opener.reset();
  context.checkClock = {};
  context.lineTitle = {};
  context.lineSyncing = {};
  context.startLineSync = {};
  context.confirm = {};
  context.updateStatus = {};
  context.restartCore = {};
  context.container = nullptr;
  // The listeners go before the line, so no schedule or state change reaches it while it is taken
  // down.
  autoSync_.reset();
  lineState_.reset();
  // The line, the remotes and the repository refer to the session, which
  // goes with this.
  line_.reset();
  // The cells outlive this object, while the members are destroyed only after this body. Emptying
  // the cells here drops their references while the session still exists.
  container_->notifier(state::kalventoLineSyncProvider)->setState(nullptr);
  container_->notifier(state::kalventoAnnouncementRemoteProvider)->setState(nullptr);
  container_->notifier(state::kalventoAccountRemoteProvider)->setState(nullptr);
  container_->notifier(state::kalventoAuthRepositoryProvider)->setState(nullptr);
  // Closed explicitly because the client's options share ownership, so resetting config_ alone
  // need not end the service.
  config_->close();
}

}  // namespace kalvento
