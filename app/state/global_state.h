#pragma once

// The app's one global state: the cell container of the whole app, the
// values fixed at start, the start sequence run once the interface is on
// screen, and the wrappers through which actions report failures, progress,
// dialogs and notices.

#include <QList>
#include <QString>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/dynamic_color.h"
#include "models/config.h"
#include "models/enums.h"
#include "models/live.h"
#include "state/cells.h"
#include "state/layout_cells.h"

namespace kalvento {

class Preferences;
class Database;
struct MigrationRecords;

struct PackageInfo {
  QString appName;
  QString packageName;
  QString version;
  QString buildNumber;
};

// An error as the start-up and the failure reports show it.
struct ErrorReport {
  QString type;   // the exception's type name
  QString text;   // its message
  QString stack;  // the frames where it was caught
};
ErrorReport describeError(const std::exception_ptr& error);
// The frames of the calling thread, one per line.
QString currentStackTrace();
// Logs an error nobody caught ("unhandled_error") or one of the interface
// framework ("framework_error") at error level and flushes the log; the
// process goes on.
void reportUnhandledError(const std::exception_ptr& error);
void reportFrameworkError(const QString& type, const QString& text);
// Writes out every line logged so far before returning.
void flushLogNow();

// One modal dialog: a title, a text or a list of rows, and its buttons in
// order, each closing the dialog with its value.
struct CommonDialog {
  struct Button {
    QString label;
    bool value = true;
  };
  QString title;
  QString text;
  QList<UpdatingMessage> rows;
  QList<Button> buttons;
  bool dismissible = true;  // closed by a tap on the barrier
  bool filter = true;       // the content behind is blurred
  // How the page draws it: empty for the common dialog, "kalvento-close" for
  // the service's close dialog (its own texts and buttons; exit true, to
  // tray false, nothing when dismissed).
  QString presentation;
};

// Where dialogs and notices appear: the root navigator of the interface.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual bool mounted() const = 0;
  // The value of the button pressed; none when dismissed.
  virtual QCoro::Task<std::optional<bool>> open(CommonDialog dialog) = 0;
  // A three-second notice.
  virtual void notify(const QString& text) = 0;
  // That notice goes early, shown or waiting: what it said no longer holds.
  virtual void withdraw(const QString& text) { (void)text; }
};

// What the start sequence runs; the actions and managers supply it.
class StartSteps {
 public:
  virtual ~StartSteps() = default;
  virtual void updateTray() {}
  virtual void autoUpdateProfiles() {}
  virtual void showWindow() {}
  virtual void hideWindow() {}
  // The silent launch's hide.
  virtual void hideWindowOnLaunch() { hideWindow(); }
  // Whether the host sees a system proxy left behind; none when it cannot say.
  virtual QCoro::Task<std::optional<bool>> systemProxyRecoveryRequired() { co_return std::nullopt; }
  virtual QCoro::Task<bool> restoreSystemProxy() { co_return false; }
  virtual void safeExit() {}
  virtual QCoro::Task<bool> connectCore() { co_return false; }
  // Whether connectCore takes over a core launched ahead of it, while the
  // state is read (the real core's steps).
  virtual bool takesStartedCore() const { return false; }
  virtual QCoro::Task<void> initCore() { co_return; }
  virtual QCoro::Task<void> initStatus() { co_return; }
  virtual void checkPermissions() {}
};

// What init reads outside the cells.
struct InitEnvironment {
  Preferences* preferences = nullptr;
  Database* database = nullptr;  // the profiles; also the cells' database
  QString homeDir;               // where the legacy files and the logs live
  CommonPrint* logger = nullptr; // the process's logger when none
  PackageInfo packageInfo;
  // The platform's dynamic colours; none, or a throw, when it has none.
  std::function<std::optional<color::CorePalette>()> corePalette;
  std::function<std::optional<quint32>()> accentColor;
  std::function<Brightness()> brightness;
  // Prepares the main window with the system version and the stored geometry.
  std::function<void(int version, const WindowProps& props)> initWindow;
  // Restores the signed-in account in the background; its failure stays there.
  std::function<void(cells::Container&)> restoreAccount;
  // Seeds of cells outside the state (tests, the core's slots).
  std::vector<cells::Override> overrides;
};

class GlobalState {
 public:
  GlobalState() = default;
  GlobalState(const GlobalState&) = delete;
  GlobalState& operator=(const GlobalState&) = delete;

  std::optional<PackageInfo> packageInfo;
  quint32 accentColor = kDefaultAccentColor;
  std::optional<color::CorePalette> corePalette;
  std::unique_ptr<cells::Container> container;
  bool startupPending = true;
  std::optional<QString> lastConfigMd5;
  bool isAttached = false;

  // Fixes the start values, migrates the settings, seeds every cell, loads
  // the profiles and the language and prepares the window. Once per
  // process: a second call throws.
  QCoro::Task<cells::Container*> init(int version, InitEnvironment env);
  // The start sequence, once; later calls do nothing.
  QCoro::Task<void> attach();

  void setDialogHost(std::shared_ptr<DialogHost> host) { dialogs_ = std::move(host); }
  void setStartSteps(std::shared_ptr<StartSteps> steps) { steps_ = std::move(steps); }
  DialogHost* dialogHost() const { return dialogs_.get(); }

  // The action's result; none when it failed, after its report.
  template <class T>
  QCoro::Task<std::optional<T>> safeRun(std::function<QCoro::Task<T>()> action, bool silence = true,
                                        std::optional<QString> title = std::nullopt,
                                        std::function<void()> onStart = {}, std::function<void()> onEnd = {});
  template <class T>
  QCoro::Task<std::optional<T>> loadingRun(std::function<QCoro::Task<T>()> action, std::optional<LoadingTag> tag,
                                           bool silence = false, std::optional<QString> title = std::nullopt);

  // Throws when no navigator is mounted.
  QCoro::Task<std::optional<bool>> showCommonDialog(CommonDialog dialog);
  QCoro::Task<std::optional<bool>> showMessage(QString text, std::optional<QString> title = std::nullopt,
                                               std::optional<QString> cancelText = std::nullopt,
                                               std::optional<QString> confirmText = std::nullopt,
                                               bool cancelable = true, std::optional<bool> dismissible = std::nullopt);
  void showNotifier(const QString& text);
  void withdrawNotifier(const QString& text);
  QCoro::Task<std::optional<bool>> showAllUpdatingMessagesDialog(QList<UpdatingMessage> messages);

  // The user agent of the app's downloads.
  QString ua() const;

 private:
  QCoro::Task<void> initApp();
  QCoro::Task<void> handlePendingSystemProxyRecovery();
  QCoro::Task<void> handleFailedPreference();
  // Logs the failure and shows it; throws when showing it fails.
  void reportFailure(const std::exception_ptr& error, bool silence, const std::optional<QString>& title);
  void setLoading(LoadingTag tag, bool on);
  // A dialog nobody waits for: its failure is reported as unhandled.
  static QCoro::Task<void> showDetached(QCoro::Task<std::optional<bool>> dialog);

  std::shared_ptr<DialogHost> dialogs_;
  std::shared_ptr<StartSteps> steps_ = std::make_shared<StartSteps>();
  Preferences* preferences_ = nullptr;
  QString home_;
  bool initialised_ = false;
  bool attaching_ = false;
};

// The process's global state.
GlobalState& globalState();

// The settings the restore step writes: the converted settings, their rows
// in the database and the document in the preferences, side by side.
QCoro::Task<Config> restoreMigrated(Preferences& preferences, Database& database, MigrationData data);
// The migration's records of its conversions, kept in the database.
MigrationRecords conversionRecords(Database& database);

template <class T>
QCoro::Task<std::optional<T>> GlobalState::safeRun(std::function<QCoro::Task<T>()> action, bool silence,
                                                   std::optional<QString> title, std::function<void()> onStart,
                                                   std::function<void()> onEnd) {
  std::exception_ptr failure;
  try {
    if (onStart) onStart();
    QCoro::Task<T> running = action();
    T result = co_await std::move(running);
    if (onEnd) onEnd();
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    reportFailure(failure, silence, title);
  } catch (...) {
    if (onEnd) onEnd();
    throw;
  }
  if (onEnd) onEnd();
  co_return std::nullopt;
}

template <class T>
QCoro::Task<std::optional<T>> GlobalState::loadingRun(std::function<QCoro::Task<T>()> action,
                                                      std::optional<LoadingTag> tag, bool silence,
                                                      std::optional<QString> title) {
  std::function<void()> start, stop;
  if (tag) {
    start = [this, t = *tag] { setLoading(t, true); };
    stop = [this, t = *tag] { setLoading(t, false); };
  }
  QCoro::Task<std::optional<T>> run =
      safeRun<T>(std::move(action), silence, std::move(title), std::move(start), std::move(stop));
  co_return co_await std::move(run);
}

}  // namespace kalvento
