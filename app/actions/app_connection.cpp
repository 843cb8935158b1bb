/*
 * Creates the process-wide channel registries, TUN authorization and system proxy layer on first
 * use, and wires them into a single ConnectionAction. The AppConnection constructor fills a
 * ConnectionContext with pointers to those objects, to the state and to its own core, plus
 * callbacks into the core's lifecycle, the preferences and the dialogs. The finished connection is
 * then published to the container as dialog operations, which the destructor withdraws. The
 * context holds raw pointers and captures this, so the GlobalState and the CoreAction must outlive
 * the AppConnection.
 */
#include "actions/app_connection.h"

#include "actions/connection_methods.h"
#include "common/app_logger.h"
#include "common/preferences.h"
#include "core/core_service.h"
#include "l10n/localizations.h"
#include "core/core_action.h"
#include "state/global_state.h"
#include "state/settings_cells.h"

namespace kalvento {

ChannelRegistry& appChannels() {
  static ChannelRegistry registry;
  return registry;
}

ChannelRegistry& appPluginChannels() {
  static ChannelRegistry registry;
  return registry;
}

MacosTunAuthorization& appTunAuthorization() {
  static MacosTunAuthorization tun(appChannels());
  return tun;
}

// The layer works over proxy, so proxy is constructed first. Building proxy also completes the
// registry and the TUN authorization, which are therefore destroyed after it.
SystemProxyLayer& appSystemProxyLayer() {
  static MacosSystemProxy proxy(appChannels(), appTunAuthorization());
  static SystemProxyLayer layer(proxy, RecoveryMark{[] { return preferences().getSystemProxyRecoveryPending(); },
                                                    [](bool v) { preferences().setSystemProxyRecoveryPending(v); }});
  return layer;
}

QCoro::Task<bool> restoreAppSystemProxy() {
  std::function<QCoro::Task<bool>()> op = [] { return appSystemProxyLayer().applySystemProxyState(false); };
  // This writes the same preference as the layer's RecoveryMark, so both paths share one pending
  // flag.
  std::function<void(bool)> setPending = [](bool v) { preferences().setSystemProxyRecoveryPending(v); };
  QCoro::Task<bool> restoring = KalventoSystemProxySafety::restore(std::move(op), std::move(setPending));
  co_return co_await std::move(restoring);
}

void installCoreLauncher() {
  coreService().setPrivilegedStart(QString::fromLatin1(kTunLauncherPath), []() -> QCoro::Task<bool> {
    // A failed check is logged and answered with false, so it counts as not authorized instead of
    // throwing into the core's start.
    try {
      const bool ok = co_await appTunAuthorization().authorized();
      co_return ok;
    } catch (const std::exception& e) {
      commonPrint().log(QStringLiteral("tun authorization unreadable: ") + QString::fromUtf8(e.what()),
                        LogLevel::warning);
      co_return false;
    }
  });
}

AppConnection::AppConnection(GlobalState& state, CoreAction& core, InstalledActions actions,
                             AppConnectionOptions options)
    : state_(state), actions_(std::move(actions)), core_(coreController()) {
  installCoreLauncher();
  ConnectionContext ctx;
  ctx.container = state_.container.get();
  ctx.global = &state_;
  // core_ is declared before connection_, so it is destroyed after the action that keeps this
  // pointer.
  ctx.core = &core_;
  ctx.proxy = &appSystemProxyLayer();
  ctx.tun = &appTunAuthorization();
  ctx.setup = actions_.setup.get();
  ctx.setRecoveryPending = [](bool v) { preferences().setSystemProxyRecoveryPending(v); };
  CoreAction* lifecycle = &core;
  ctx.tryStartCore = [lifecycle] { return lifecycle->tryStartCore(); };
  ctx.restartCore = [lifecycle] { return lifecycle->restartCore(); };
  ctx.handleCrash = [lifecycle] { return lifecycle->handleCrash(); };
  ctx.prepareForExit = [lifecycle] { lifecycle->prepareForExit(); };
  // The configuration is read when the callback runs, so what is saved is the state of that moment
  // and not that of construction.
  ctx.saveConfig = [this]() -> QCoro::Task<void> {
    QCoro::Task<bool> saving = preferences().saveConfig(state_.container->read(state::configProvider));
    co_await std::move(saving);
  };
  // show is copied here because options.show itself is moved into ctx.show further down.
  ctx.showExitFailure = [this, show = options.show]() -> QCoro::Task<bool> {
    if (show) show();
    const AppLocalizations t = currentAppLocalizations();
    // Only the buttons answer: the user decides whether to retry.
    const std::optional<bool> answer = co_await state_.showMessage(t.safeExitFailedTip(), t.safeExitFailedTitle(),
                                                                   t.cancel(), t.safeExitRetry(), true, false);
    // An empty answer compares unequal to true, so only an explicit retry retries.
    co_return answer == true;
  };
  ctx.showCloseDialog = [this]() -> QCoro::Task<std::optional<bool>> {
    const AppLocalizations t = currentAppLocalizations();
    CommonDialog dialog;
    dialog.title = t.clientCloseTitle();
    dialog.text = t.clientCloseDescription();
    // The value beside each label is the dialog's result: false keeps the app in the tray, true
    // exits.
    dialog.buttons = {{t.clientCloseToTray(), false}, {t.clientCloseExit(), true}};
    // Drawn as the service's close dialog where the page has it.
    dialog.presentation = QStringLiteral("kalvento-close");
    commonPrint().log(QStringLiteral("close dialog"));
    const std::optional<bool> choice = co_await state_.showCommonDialog(std::move(dialog));
    co_return choice;
  };
  ctx.windowVisible = std::move(options.windowVisible);
  ctx.cleanupUi = std::move(options.cleanupUi);
  ctx.hide = std::move(options.hide);
  ctx.trayAvailable = std::move(options.trayAvailable);
  ctx.minimize = std::move(options.minimize);
  ctx.show = std::move(options.show);
  ctx.finishExit = std::move(options.finishExit);
  connection_ = std::make_unique<ConnectionAction>(std::move(ctx));
  // The connection-method dialog's operations, over this connection.
  state_.container->notifier(state::connectionMethodActionsProvider)
      ->setState(std::make_shared<const ConnectionMethodActions>(
          makeConnectionMethodActions(appTunAuthorization(), *connection_)));
}

// The body runs before the members are destroyed, so the published operations are withdrawn while
// connection_ still exists.
AppConnection::~AppConnection() {
  if (state_.container) state_.container->notifier(state::connectionMethodActionsProvider)->setState(nullptr);
}

}  // namespace kalvento
