/*
 * Brings the application up in stages and then keeps its root running. startApp verifies storage,
 * readies the native runtime, launches the core early, initialises the state and creates the
 * Application, whose first frame attaches the state, arms the profile update timer and opens link
 * handling. CoreStartSteps builds the core action and its connection on the first connect and
 * gives the connection to AppCoreHooks, whose connection-based calls have no effect until then. A
 * failure in the stages leaves through one path that logs it, ends an early core and reports it.
 * Application's longer coroutines hold a shared flag that tells them whether it still exists.
 */
#include "main.h"

#include <QCoreApplication>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "actions/app_connection.h"
#include "common/app_logger.h"
#include "common/app_path.h"
#include "common/app_window.h"
#include "common/http_overrides.h"
#include "common/platform_helpers.h"
#include "common/preferences.h"
#include "common/single_instance.h"
#include "core/core_action.h"
#include "core/core_events.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "database/database.h"
#include "service/line_auto_sync.h"
#include "service/official_profile.h"
#include "service/storage_identity.h"
#include "l10n/intl.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/catalogue.h"
#include "state/profile_cells.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "views/init_error_screen.h"
#include "views/qml_dialog_host.h"

namespace kalvento {

namespace {

// The process ends here, its log written out first. The process-wide
// services (the database's worker, the core's service) are not torn down
// one by one: they cannot be once the application object is gone.
void defaultExit(int code) {
  flushLogNow();
  // _Exit runs no destructors or atexit handlers and may leave buffered output unwritten, so the
  // open output streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

// ---- hooks -------------------------------------------------------------------------

QString AppCoreHooks::localized(const QString& key, const QStringList& args, const QString& english) {
  return l10n::keyText(key, args).value_or(english);
}

QCoro::Task<bool> AppCoreHooks::restoreSystemProxy() {
  if (!connection) co_return false;
  QCoro::Task<bool> restoring = connection->connection().system().restoreSystemProxy();
  co_return co_await std::move(restoring);
}

bool AppCoreHooks::exitRequested() { return connection && connection->connection().system().exitRequested; }

void AppCoreHooks::clearConnectionState() {
  if (connection) connection->connection().clearConnectionState();
}

QCoro::Task<void> AppCoreHooks::startConnection() {
  if (!connection) co_return;
  QCoro::Task<void> starting = connection->connection().updateStatus(true, true);
  co_await std::move(starting);
}

QCoro::Task<void> AppCoreHooks::applyProfileForced() {
  if (!connection) co_return;
  QCoro::Task<bool> applying = connection->actions().setup->applyProfileChecked(true, false);
  // The bool result is dropped: the caller learns that the attempt has ended, not whether the
  // profile was applied.
  co_await std::move(applying);
}

QCoro::Task<void> AppCoreHooks::updateGroups() {
  if (!connection) co_return;
  QCoro::Task<void> updating = connection->actions().proxies->updateGroups();
  co_await std::move(updating);
}

void AppCoreHooks::updateGroupsDebounce() {
  if (connection) connection->actions().proxies->updateGroupsDebounce();
}

void AppCoreHooks::setDelay(const Delay& delay) {
  if (connection) connection->actions().proxies->setDelay(delay);
}

void AppCoreHooks::fullSetup() {
  if (connection) connection->actions().setup->fullSetup();
}

void AppCoreHooks::updateConfigDebounce() {
  if (connection) connection->actions().setup->updateConfigDebounce();
}

bool AppCoreHooks::profileSwitchInProgress() {
  return state_.container && state_.container->read(state::kalventoProfileSwitchInProgressProvider);
}

bool AppCoreHooks::switchingConnection() { return connection && connection->connection().isSwitchingConnection; }

// ---- the start sequence over the real core -------------------------------------------

CoreStartSteps::CoreStartSteps(GlobalState& state, AppWindow* window) : state_(state), window_(window), hooks_(state) {}
CoreStartSteps::~CoreStartSteps() = default;

void CoreStartSteps::showWindow() {
  if (window_) window_->show();
}
void CoreStartSteps::hideWindow() {
  if (window_) window_->hide();
}
void CoreStartSteps::hideWindowOnLaunch() {
  // A silent launch without a tray would leave no way back to the window.
  if (window_ && !window_->trayAvailable())
    window_->show();
  else
    hideWindow();
}

QCoro::Task<bool> CoreStartSteps::connectCore() {
  // The wiring below is done once. A later call, such as a retry after a failed connect, finds
  // action_ set and goes straight to connecting with the same action and connection.
  if (!action_) {
    // hooks_ is handed over while it still has no connection; until hooks_.connection is set
    // further down, its calls return without doing anything.
    action_ = std::make_shared<CoreAction>(*state_.container, coreController(), hooks_);
    state_.container->notifier(state::coreActionProvider)->install(action_);
    ActionContext extras;
    // Created before connection_ exists, so it captures this and looks the connection up when it
    // is called.
    extras.updateStatus = [this](bool on) {
      if (connection_) state::detachWrite(connection_->connection().updateStatus(on), QStringLiteral("updateStatus"));
    };
    AppConnectionOptions options;
    options.hide = [this] { hideWindow(); };
    options.show = [this] { showWindow(); };
    // Set only when there is a window. Without one the option stays empty instead of answering
    // that the window is hidden.
    if (window_) options.windowVisible = [this] { return std::optional<bool>(window_->isVisible()); };
    // The wrapper reads the cleanupUi member when the exit runs, so it can be assigned after the
    // connection was made.
    options.cleanupUi = [this]() -> QCoro::Task<void> {
      if (cleanupUi) co_await cleanupUi();
    };
    options.finishExit = [this] {
      if (window_)
        window_->exit();
      else
        defaultExit(0);
    };
    connection_ = std::make_unique<AppConnection>(state_, *action_, installAppActions(state_, std::move(extras)),
                                                  std::move(options));
    hooks_.connection = connection_.get();
    manager_ = std::make_unique<CoreManagerState>(
        CoreManagerState::Deps{state_.container.get(), &hooks_, action_.get(), &coreController()});
    if (onConnection) onConnection(*connection_, *action_);
  }
  QCoro::Task<bool> connecting = action_->connectCore();
  co_return co_await std::move(connecting);
}

QCoro::Task<void> CoreStartSteps::initCore() {
  // connectCore has to come first. Without the action it builds, this returns quietly and raises
  // no error; initStatus does the same without a connection.
  if (!action_) co_return;
  QCoro::Task<void> initialising = action_->initCore();
  co_await std::move(initialising);
}

QCoro::Task<void> CoreStartSteps::initStatus() {
  if (!connection_) co_return;
  QCoro::Task<void> deciding = connection_->connection().initStatus();
  co_await std::move(deciding);
}

QCoro::Task<std::optional<bool>> CoreStartSteps::systemProxyRecoveryRequired() {
  QCoro::Task<bool> asking = appSystemProxyLayer().shouldOfferMacSystemProxyRecovery();
  const bool offer = co_await std::move(asking);
  // Never empty here: false becomes an optional that holds false, which is not the same as
  // nullopt.
  co_return offer;
}

QCoro::Task<bool> CoreStartSteps::restoreSystemProxy() {
  QCoro::Task<bool> restoring = restoreAppSystemProxy();
  co_return co_await std::move(restoring);
}

void CoreStartSteps::safeExit() {
  // With a connection the exit goes through its system part and is not awaited, so the caller must
  // not take the return for the end of the process. Before a connection exists the window or the
  // process is ended directly.
  if (connection_) {
    state::detachWrite(connection_->connection().system().handleExit(), QStringLiteral("handleExit"));
    return;
  }
  if (window_)
    window_->exit();
  else
    defaultExit(0);
}

// ---- Application -------------------------------------------------------------------

Application::Application(GlobalState& state, Options options, QObject* parent)
    : QObject(parent), state_(state), options_(std::move(options)) {
  // Scheduler and exit are filled in here and are used without a check afterwards.
  // autoUpdateProfiles and addProfileFormURL may stay empty and are tested where they are called.
  if (!options_.scheduler) options_.scheduler = &realScheduler();
  if (!options_.exitProcess) options_.exitProcess = defaultExit;
}

Application::~Application() {
  *alive_ = false;
  // The flag serves coroutines that are already suspended, the cancel a timer that has not fired.
  // A fired timer has reset its handle, so it is not cancelled again.
  if (auto_update_timer_) options_.scheduler->cancel(*auto_update_timer_);
}

QCoro::Task<void> Application::onFirstFrame() {
  if (!state_.dialogHost() || !state_.dialogHost()->mounted()) {
    // Without a mounted dialog host the start ends before the state is attached. exitProcess can
    // be replaced by a function that returns, hence the co_return after it.
    options_.exitProcess(0);
    co_return;
  }
  // Copied into the coroutine before the first suspension: on resuming, this object may be gone,
  // and then even reading alive_ through it would be invalid.
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<void> attaching = state_.attach();
  co_await std::move(attaching);
  if (!*alive) co_return;
  armAutoUpdate();
  // Set last. A link that arrives before this point is dropped by handleLink and not kept for
  // later.
  links_on_ = true;
}

void Application::armAutoUpdate() {
  const std::shared_ptr<bool> alive = alive_;
  auto_update_timer_ = options_.scheduler->start(kAutoUpdatePeriod, [this, alive] {
    if (!*alive) return;
    // The handle is spent once the timer fires, so it is cleared before runAutoUpdate can store
    // the next one. The task is not awaited: a QCoro coroutine starts at once and runs on after
    // its Task object is destroyed.
    auto_update_timer_.reset();
    QCoro::Task<void> run = runAutoUpdate();
    (void)run;
  });
}

QCoro::Task<void> Application::runAutoUpdate() {
  const std::shared_ptr<bool> alive = alive_;
  try {
    // Without a callback the run ends at once and the timer is still armed again. A failing
    // callback is logged below and does not stop the cycle either.
    if (options_.autoUpdateProfiles) co_await options_.autoUpdateProfiles();
  } catch (...) {
    commonPrint().log(QStringLiteral("auto update profiles failed: ") + describeError(std::current_exception()).text,
                      LogLevel::warning);
  }
  // Armed again only once the run has ended: runs never overlap.
  if (*alive) armAutoUpdate();
}

void Application::handleLinks(const QStringList& links) {
  for (const QString& link : links) {
    QCoro::Task<void> asked = handleLink(link);
    (void)asked;
  }
}

// The link is taken by value, because handleLinks does not wait and the list it came from may be
// gone when the coroutine resumes after the question.
QCoro::Task<void> Application::handleLink(QString link) {
  if (!links_on_) co_return;
  const std::optional<QString> url = installConfigUrl(link);
  if (!url) co_return;
  // Only web addresses are offered: a link could name any scheme.
  const QUrl target(*url, QUrl::StrictMode);
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != u"http" && scheme != u"https") || target.host().isEmpty()) {
    commonPrint().log(QStringLiteral("app link ignored: not an http or https url"), LogLevel::warning);
    co_return;
  }
  const AppLocalizations texts = currentAppLocalizations();
  const QString message = texts.doYouWantToPass() + u' ' + *url + u' ' + texts.createProfile();
  std::optional<bool> answer;
  try {
    answer = co_await state_.showMessage(message, texts.addProfile());
  } catch (...) {
    // handleLinks discards the task, so an exception from the question would go unseen if it were
    // not reported here.
    reportUnhandledError(std::current_exception());
    co_return;
  }
  // An empty answer compares unequal to true, so closing the question without choosing counts as a
  // refusal.
  if (answer == true && options_.addProfileFormURL) co_await options_.addProfileFormURL(*url);
}

void Application::onConnectivityChanged(const QStringList& kinds) {
  commonPrint().log(QStringLiteral("connectivityChanged [") + kinds.join(QStringLiteral(", ")) + u']');
  // Example: after wifi, a change to wifi with vpn flips this flag and asks for no check; a move
  // from there to ethernet with vpn leaves it true and does.
  const bool vpn = kinds.contains(QStringLiteral("vpn"));
  if (state_.container) {
    // The public IP is checked again when the VPN state stayed as it was.
    if (vpn == lastVpnPresent_) state_.container->notifier(state::checkIpNumProvider)->add();
  }
  lastVpnPresent_ = vpn;
  if (state_.container) state_.container->notifier(state::kalventoNetworkAvailabilityProvider)->updateFromKinds(kinds);
}

// ---- main ----------------------------------------------------------------------------

std::shared_ptr<StorageVerifier> startStorageCheck(const PackageInfo& package) {
  FormalDivid1StorageVerifier::Options check;
  check.corePath = AppPath::corePath();
  check.package = package;
  auto verifier = std::make_shared<FormalDivid1StorageVerifier>(std::move(check));
  verifier->startReadingCore();
  return verifier;
}

QCoro::Task<void> startApp(QStringList arguments, StartOptions options) {
  const bool isolation = arguments.contains(QLatin1String(kIsolationCheckSwitch));
  if (!options.exitProcess) options.exitProcess = defaultExit;
  if (!options.nativeRuntime) options.nativeRuntime = [] { (void)runtimeDirectory(); };
  if (!options.showFailure) options.showFailure = [](const ErrorReport& r) { showInitErrorScreen(r); };

  // The package as the application names itself, unless the host says otherwise.
  PackageInfo& package = options.environment.packageInfo;
  if (package.appName.isEmpty()) package.appName = QCoreApplication::applicationName();
  if (package.version.isEmpty()) package.version = QCoreApplication::applicationVersion();
  if (package.packageName.isEmpty()) package.packageName = QCoreApplication::organizationDomain();
  // Must follow the names filled in above, since the check takes its own copy of the package. A
  // verifier passed in by the caller is kept.
  if (!options.storage) options.storage = startStorageCheck(package);

  GlobalState& state = globalState();
  // Moved on before the work of each stage, so that the failure log names the stage that was
  // running.
  const char* stage = kStartupStages[0];
  std::exception_ptr failure;
  // With the real start steps (ours, or a host's own) the core is launched
  // once it is verified and its runtime directory is there, while the state
  // is read and the screen set up: the start sequence's connect takes it
  // over. Its start is the longest step of a launch, and it needs nothing
  // the state holds.
  const bool prestart = !options.steps || options.steps->takesStartedCore();
  // Turns true only after prestart has returned, so the cleanup below does not try to end a core
  // that was never launched here.
  bool prestarted = false;
  try {
    // Storage: nothing is read or started before the core and storage are ours.
    if (!isolation) {
      commonPrint().log(QStringLiteral("startup stage=storage_validation version=") +
                        options.environment.packageInfo.version + QStringLiteral(" build=") +
                        options.environment.packageInfo.buildNumber);
    }
    QCoro::Task<void> verifying = options.storage->verifyFormalDivid1Storage(isolation);
    co_await std::move(verifying);
    // An isolation check ends here, before the native runtime or the core is touched. The exit
    // code is its result: 0 when the verification passed, 1 from the failure path below.
    if (isolation) {
      flushLogNow();
      options.exitProcess(0);
      co_return;
    }

    stage = kStartupStages[1];
    commonPrint().log(QStringLiteral("startup stage=native_runtime"));
    options.nativeRuntime();
    // The hold and the launcher both have to be in place before prestart, which is what sets the
    // first launch going.
    if (options.coreLaunchHold) coreService().holdFirstLaunch(std::move(options.coreLaunchHold));
    if (prestart) {
      installCoreLauncher();
      coreService().prestart();
      prestarted = true;
    }

    stage = kStartupStages[2];
    commonPrint().log(QStringLiteral("startup stage=application_state"));
    // From here on options.environment is moved from, and package with it, as it refers into it;
    // later code reads env.
    InitEnvironment env = std::move(options.environment);
    if (env.homeDir.isEmpty()) env.homeDir = appPath().homeDirPath();
    if (!env.preferences) env.preferences = &preferences();
    if (!env.database) env.database = &database();
    // The core is the process's: the state layer reaches it through its slot.
    env.overrides.push_back(state::coreControllerProvider.overrideWithValue(
        std::shared_ptr<CoreController>(&coreController(), [](CoreController*) {})));
    // The window's page mounts the default host (DialogHost.qml) over its navigator.
    state.setDialogHost(options.dialogs ? options.dialogs : std::make_shared<QmlDialogHost>());
    state.setStartSteps(options.steps ? options.steps : std::make_shared<CoreStartSteps>(state, nullptr));
    QCoro::Task<cells::Container*> initialising = state.init(kLinuxOsMajorVersion, std::move(env));
    cells::Container* container = co_await std::move(initialising);
    // The route is worked out at each call, so it follows the running state and the port as they
    // change. The callback keeps a plain pointer, so the container has to live as long as the
    // callback is in use.
    PelloraHttpOverrides::install([container] {
      ProxyRouteState route;
      route.started = container->read(state::runTimeProvider).has_value();
      route.mixedPort = container->read(state::patchVantorConfigProvider).mixedPort;
      return route;
    });
    auto* root = new Application(state, std::move(options.application), QCoreApplication::instance());
    commonPrint().log(QStringLiteral("startup stage=ui_started"));
    // The first frame: the root attaches the state on the next turn of the loop.
    QCoro::Task<void> first = root->onFirstFrame();
    (void)first;
    // Still inside the try block: an exception from the host's callback counts as a failed start,
    // although the root exists by now.
    if (options.onRunning) options.onRunning(*root);
    co_return;
  } catch (...) {
    // A handler cannot contain co_await, so the exception is only stored here and the flush and
    // the core's shutdown are awaited after the block.
    failure = std::current_exception();
  }
  const ErrorReport r = describeError(failure);
  commonPrint().log(QStringLiteral("startup_failed stage=") + QString::fromLatin1(stage) + QStringLiteral(" type=") +
                        r.type + u'\n' + r.text + u'\n' + r.stack,
                    LogLevel::error);
  // Written out before the core is ended, so the cause is already in the log if that step fails
  // too.
  QCoro::Task<void> flushing = commonPrint().flush();
  co_await std::move(flushing);
  // A failed start leaves no core behind its failure screen.
  if (prestarted) {
    try {
      QCoro::Task<bool> ending = coreService().destroy();
      co_await std::move(ending);
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  }
  if (isolation) {
    options.exitProcess(1);
    co_return;
  }
  try {
    options.showFailure(r);
  } catch (...) {
    // Nobody awaits the start: what fails here would be lost.
    reportUnhandledError(std::current_exception());
  }
}

}  // namespace kalvento
