#pragma once

// The app's start: the storage check, the native runtime and the global
// state in this order, then the root that attaches the state after the first
// frame; a failed stage shows the failure screen and never starts the core.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/timing.h"
#include "core/core_hooks.h"
#include "state/global_state.h"

namespace kalvento {

class AppWindow;
class CoreAction;
class CoreManagerState;
class AppConnection;

inline constexpr char kIsolationCheckSwitch[] = "--divid1-isolation-check";

// The check that the app runs from its own storage with the core it was
// built with. Throws the state error that names what does not match.
class StorageVerifier {
 public:
  virtual ~StorageVerifier() = default;
  virtual QCoro::Task<void> verifyFormalDivid1Storage(bool isolationCheck) = 0;
};


// An application whose event delivery never lets an exception end the
// process: what escapes a slot, a timer or a task's resumption is reported.
template <class Base>
class GuardedApplication : public Base {
 public:
  using Base::Base;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return Base::notify(receiver, event);
    } catch (...) {
      reportUnhandledError(std::current_exception());
      return false;
    }
  }
};

// The root after the first frame: attach, the periodic profile update, the
// app links and the connectivity reports.
class Application : public QObject {
  Q_OBJECT

 public:
  static constexpr milliseconds kAutoUpdatePeriod{1'200'000};

  struct Options {
    Scheduler* scheduler = nullptr;                          // default: real timers
    std::function<QCoro::Task<void>()> autoUpdateProfiles;   // the profile actions' update of due profiles
    std::function<QCoro::Task<void>(QString)> addProfileFormURL;
    std::function<void(int)> exitProcess;                    // default: the event loop quits with the code
  };
  Application(GlobalState& state, Options options, QObject* parent = nullptr);
  ~Application() override;

  // The first frame is on screen.
  QCoro::Task<void> onFirstFrame();
  // The links a later copy handed over, or the app was opened with.
  void handleLinks(const QStringList& links);
  QCoro::Task<void> handleLink(QString link);
  // The current connection kinds ("wifi", "ethernet", "vpn", "none", ...).
  void onConnectivityChanged(const QStringList& kinds);
  bool listeningForLinks() const { return links_on_; }

 private:
  void armAutoUpdate();
  QCoro::Task<void> runAutoUpdate();

  GlobalState& state_;
  Options options_;
  std::optional<Scheduler::TimerId> auto_update_timer_;
  bool lastVpnPresent_ = false;
  bool links_on_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What main reaches outside; every member has a default for the real app.
struct StartOptions {
  std::shared_ptr<StorageVerifier> storage;       // default: identity, directories and the core beside the executable
  std::function<void()> nativeRuntime;            // default: the private socket directory
  std::function<void(int)> exitProcess;           // default: the event loop quits with the code
  // Shows the failure screen; default: the QML page.
  std::function<void(const ErrorReport&)> showFailure;
  // Called once the root runs (after ui_started) with the root.
  std::function<void(Application&)> onRunning;
  InitEnvironment environment;                    // defaults filled by main
  std::shared_ptr<StartSteps> steps;              // default: the core's connection over the real core
  std::shared_ptr<DialogHost> dialogs;            // default: a QmlDialogHost for the window's page
  // Awaited by the core's first launch (CoreService::holdFirstLaunch); none: it launches at once.
  std::function<QCoro::Task<void>()> coreLaunchHold;
  Application::Options application;
};

// The stage names, in order.
inline constexpr const char* kStartupStages[] = {"storage_validation", "native_runtime", "application_state"};

// Runs the stages and starts the root; returns when the first tree runs.
QCoro::Task<void> startApp(QStringList arguments, StartOptions options);

// The default storage check for the core beside the executable, its digest
// already being read on a worker: a main that calls this first, before its
// application and window are made, has the core read meanwhile (the digest
// of a large file is most of the storage stage). Needs no application.
std::shared_ptr<StorageVerifier> startStorageCheck(const PackageInfo& package);

// The hooks the core's actions use: notices and texts through the global
// state and the catalogue.
class AppCoreHooks : public CoreHooks {
 public:
  explicit AppCoreHooks(GlobalState& state) : state_(state) {}
  void showNotifier(const QString& text) override { state_.showNotifier(text); }
  void withdrawNotifier(const QString& text) override { state_.withdrawNotifier(text); }
  QString localized(const QString& key, const QStringList& args, const QString& english) override;
  QCoro::Task<bool> restoreSystemProxy() override;
  bool exitRequested() override;
  void clearConnectionState() override;
  QCoro::Task<void> startConnection() override;
  QCoro::Task<void> applyProfileForced() override;
  QCoro::Task<void> updateGroups() override;
  void updateGroupsDebounce() override;
  void setDelay(const Delay& delay) override;
  void fullSetup() override;
  void updateConfigDebounce() override;
  bool switchingConnection() override;
  bool profileSwitchInProgress() override;

  // The connection the hooks reach once it exists.
  AppConnection* connection = nullptr;

 private:
  GlobalState& state_;
};

// The start sequence over the real core: the core's connection and its
// initialisation; the window steps through the app's window when there is one.
class CoreStartSteps : public StartSteps {
 public:
  CoreStartSteps(GlobalState& state, AppWindow* window);
  ~CoreStartSteps() override;
  void showWindow() override;
  void hideWindow() override;
  void hideWindowOnLaunch() override;
  void updateTray() override {
    if (updateTrayHook) updateTrayHook();
  }
  void checkPermissions() override {
    if (checkPermissionsHook) checkPermissionsHook();
  }
  QCoro::Task<bool> connectCore() override;
  bool takesStartedCore() const override { return true; }
  QCoro::Task<void> initCore() override;
  void safeExit() override;
  QCoro::Task<void> initStatus() override;
  QCoro::Task<std::optional<bool>> systemProxyRecoveryRequired() override;
  QCoro::Task<bool> restoreSystemProxy() override;
  CoreAction* coreAction() const { return action_.get(); }
  AppConnection* connection() const { return connection_.get(); }

  // The exit's UI step (the tray removed, the system DNS back); the host's
  // managers set it.
  std::function<QCoro::Task<void>()> cleanupUi;
  std::function<void()> updateTrayHook;
  std::function<void()> checkPermissionsHook;
  // Told once the connection exists (the core's first connect makes it).
  std::function<void(AppConnection&, CoreAction&)> onConnection;

 private:
  GlobalState& state_;
  AppWindow* window_;
  AppCoreHooks hooks_;
  std::shared_ptr<CoreAction> action_;
  std::unique_ptr<AppConnection> connection_;
  // The core's events (a crash, loaded providers, geodata) and the core kept
  // in step with the settings, for as long as the action lives.
  std::unique_ptr<CoreManagerState> manager_;
};

}  // namespace kalvento
