#include "state/global_state.h"

#include <QDir>
#include <QFile>
#include <cxxabi.h>
#include <execinfo.h>

#include "common/http_overrides.h"
#include "common/migration.h"
#include "common/preferences.h"
#include "database/daos.h"
#include "database/database.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/log_store.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

// The class's own name, without its namespaces ("FileError").
QString demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  QString out = QString::fromUtf8(status == 0 && readable ? readable : name);
  std::free(readable);
  if (!out.contains(u'<')) out = out.section(QStringLiteral("::"), -1);
  return out;
}

}  // namespace

QString currentStackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  QStringList lines;
  for (int i = 1; i < n && symbols; ++i) lines.append(QStringLiteral("#%1 %2").arg(i - 1).arg(QString::fromUtf8(symbols[i])));
  std::free(symbols);
  return lines.join(u'\n');
}

ErrorReport describeError(const std::exception_ptr& error) {
  ErrorReport r;
  r.stack = currentStackTrace();
  if (!error) {
    r.type = QStringLiteral("Null");
    r.text = QStringLiteral("null");
    return r;
  }
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    r.type = demangled(typeid(e).name());
    r.text = e.message();
  } catch (const std::exception& e) {
    r.type = demangled(typeid(e).name());
    r.text = QString::fromUtf8(e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    r.type = t ? demangled(t->name()) : QStringLiteral("unknown");
    r.text = r.type;
  }
  return r;
}

void flushLogNow() {
  QCoro::Task<void> flushing = commonPrint().flush();
  (void)flushing;
  if (RotatingLogWriter* w = commonPrint().writer()) w->drained().waitForFinished();
}

void reportUnhandledError(const std::exception_ptr& error) {
  const ErrorReport r = describeError(error);
  commonPrint().log(QStringLiteral("unhandled_error type=") + r.type + u'\n' + r.text + u'\n' + r.stack,
                    LogLevel::error);
  flushLogNow();
}

void reportFrameworkError(const QString& type, const QString& text) {
  commonPrint().log(QStringLiteral("framework_error type=") + type + u'\n' + text + u'\n' + currentStackTrace(),
                    LogLevel::error);
  flushLogNow();
}

QCoro::Task<Config> restoreMigrated(Preferences& preferences, Database& database, MigrationData data) {
  const Config config = Config::realFromJson(data.configMap);
  // The rows and their files on disk, then the settings that name them:
  // settings saved over the legacy ones with nothing under them would lose
  // the data. The files are flushed while the rows commit (a start that
  // finds the rows' record makes them again from the legacy data, which
  // stays until the settings are written). The settings are held by the
  // migration until it releases them, after this: meanwhile their new file
  // is written aside and flushed too.
  QCoro::Task<void> rows = database.restore(data.profiles, data.scripts, data.rules, data.links, data.proxyGroups,
                                            {}, std::move(data.record));
  QCoro::Task<bool> saving = preferences.saveConfig(config);
  const bool saved = co_await std::move(saving);
  // A refused save fails the step, so the migration keeps the legacy data
  // (the WebDAV password among it) for the next start: the settings written
  // without the password would lose it, and the clear file may not hold it.
  // The rows still commit with their record, which the next start reuses.
  // An absent store saves nothing and loses nothing: the start asks about
  // the unreadable file later.
  if (!saved && preferences.isInit()) {
    co_await std::move(rows);
    if (config.davProps && !config.davProps->password.isEmpty())
      throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"),
                     QStringLiteral("The WebDAV password could not be kept in the system's credential store; the "
                                    "earlier data is kept as it was and converted at the next start."));
    throw AppError(QStringLiteral("PREFERENCES_ERROR"), QStringLiteral("the converted settings could not be saved"));
  }
  if (PreferencesStore* store = preferences.store()) store->stage();
  co_await std::move(rows);
  co_return config;
}

MigrationRecords conversionRecords(Database& database) {
  Database* db = &database;
  return {[db](QString input) { return db->conversionIds(std::move(input)); },
          [db](std::function<void()> first) { db->clearConversionsAfter(std::move(first)); }};
}

QCoro::Task<cells::Container*> GlobalState::init(int version, InitEnvironment env) {
  if (initialised_) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("The global state is initialised already"));
  initialised_ = true;

  // The platform's colours: any failure leaves the fixed accent and no palette.
  try {
    corePalette = env.corePalette ? env.corePalette() : std::nullopt;
    const std::optional<quint32> accent = env.accentColor ? env.accentColor() : std::nullopt;
    accentColor = accent.value_or(kDefaultAccentColor);
  } catch (...) {
    corePalette.reset();
    accentColor = kDefaultAccentColor;
  }

  CommonPrint& logger = env.logger ? *env.logger : commonPrint();
  home_ = env.homeDir;
  preferences_ = env.preferences ? env.preferences : &preferences();
  Database* db = env.database ? env.database : &database();
  // The file opened (made, on a first start) on its worker while the
  // settings are read and migrated; a failure there is met again, and
  // reported, by the first job that needs the file.
  db->post([](SqlEngine& e) { return e.userVersion(); });
  logger.configurePersistentDirectory(QDir(home_).filePath(QStringLiteral("logs")));

  const Brightness brightness = env.brightness ? env.brightness() : Brightness::light;
  std::vector<cells::Override> overrides = buildAppStateOverrides(AppState::atStart(brightness, version));
  packageInfo = env.packageInfo;

  std::optional<Json> stored = co_await preferences_->getConfigMap();
  Migration migration(*preferences_, home_, conversionRecords(*db));
  Preferences* prefs = preferences_;
  Migration::Restore restore = [prefs, db](MigrationData data) { return restoreMigrated(*prefs, *db, std::move(data)); };
  const Config config = co_await migration.migrationIfNeeded(std::move(stored), std::move(restore));

  for (cells::Override& o : buildConfigOverrides(config)) overrides.push_back(std::move(o));
  overrides.push_back(state::databaseProvider.overrideWithValue(db));
  overrides.push_back(state::platformColorsProvider.overrideWithValue(PlatformColors{corePalette, accentColor}));
  for (cells::Override& o : env.overrides) overrides.push_back(std::move(o));
  container = std::make_unique<cells::Container>(std::move(overrides));

  if (env.restoreAccount) env.restoreAccount(*container);

  QList<Profile> profiles = co_await db->profilesDao().query().get();
  container->notifier(state::profilesProvider)->setAndReorder(std::move(profiles));

  AppLocalizations::load(startupLocale(config.appSettingProps.locale.value_or(QString())));

  if (env.initWindow) env.initWindow(version, config.windowProps);
  co_return container.get();
}

QCoro::Task<void> GlobalState::attach() {
  if (isAttached || attaching_) co_return;
  attaching_ = true;
  QCoro::Task<void> starting = initApp();
  co_await std::move(starting);
  isAttached = true;
}

QCoro::Task<void> GlobalState::initApp() {
  if (!container) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("The global state is not initialised"));
  steps_->updateTray();
  steps_->autoUpdateProfiles();
  if (container->read(state::appSettingProvider).silentLaunch)
    steps_->hideWindowOnLaunch();
  else
    steps_->showWindow();
  QCoro::Task<void> recovery = handlePendingSystemProxyRecovery();
  co_await std::move(recovery);
  QCoro::Task<void> failedPreference = handleFailedPreference();
  co_await std::move(failedPreference);
  QCoro::Task<bool> connecting = steps_->connectCore();
  const bool connected = co_await std::move(connecting);
  if (connected) {
    QCoro::Task<void> initCore = steps_->initCore();
    co_await std::move(initCore);
    QCoro::Task<void> initStatus = steps_->initStatus();
    co_await std::move(initStatus);
    container->notifier(state::initProvider)->setState(true);
  }
  // From here on the log lines reach the in-app list.
  state::attachLogStore(*container, commonPrint());
  steps_->checkPermissions();
}

QCoro::Task<void> GlobalState::handlePendingSystemProxyRecovery() {
  if (!preferences_ || !preferences_->getSystemProxyRecoveryPending()) co_return;
  const std::optional<bool> required = co_await steps_->systemProxyRecoveryRequired();
  if (required == false) {
    preferences_->setSystemProxyRecoveryPending(false);
    co_return;
  }
  steps_->showWindow();
  const std::optional<bool> answer = co_await showMessage(
      QStringLiteral("上次退出时可能未恢复系统代理。建议立即恢复，避免浏览器或其他应用无法联网。"),
      QStringLiteral("检测到上次异常退出"), QStringLiteral("稍后处理"), QStringLiteral("一键恢复"), true, false);
  // Anything but a confirm keeps the flag: the offer comes again next start.
  if (answer != true) co_return;
  bool restored = false;
  try {
    restored = co_await steps_->restoreSystemProxy();
  } catch (...) {
    commonPrint().log(QStringLiteral("system proxy recovery failed: ") + describeError(std::current_exception()).text,
                      LogLevel::warning);
  }
  if (restored) {
    preferences_->setSystemProxyRecoveryPending(false);
    showNotifier(QStringLiteral("系统代理已恢复"));
    co_return;
  }
  co_await showMessage(QStringLiteral("暂时无法恢复系统代理。Tellurio会保留恢复提醒，请稍后重试。"),
                       QStringLiteral("恢复失败"), std::nullopt, QStringLiteral("知道了"), false, false);
}

QCoro::Task<void> GlobalState::handleFailedPreference() {
  if (!preferences_ || preferences_->isInit()) co_return;
  const AppLocalizations texts = currentAppLocalizations();
  const std::optional<bool> answer = co_await showMessage(texts.cacheCorrupt(), texts.tip());
  if (answer == true) QFile::remove(QDir(home_).filePath(QStringLiteral("shared_preferences.json")));
  steps_->safeExit();
}

void GlobalState::reportFailure(const std::exception_ptr& error, bool silence, const std::optional<QString>& title) {
  const ErrorReport r = describeError(error);
  commonPrint().log(title.value_or(QStringLiteral("null")) + QStringLiteral(" ===> ") + r.text + QStringLiteral(", ") +
                        r.stack,
                    LogLevel::warning);
  if (silence) {
    showNotifier(r.text);
    return;
  }
  // Shown, not waited for; dropping the task lets the dialog live on.
  QCoro::Task<void> shown = showDetached(showMessage(r.text, title));
  (void)shown;
}

QCoro::Task<void> GlobalState::showDetached(QCoro::Task<std::optional<bool>> dialog) {
  try {
    co_await std::move(dialog);
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}

void GlobalState::setLoading(LoadingTag tag, bool on) {
  if (!container) return;
  auto loading = container->notifier(state::loadingProvider(tag));
  if (on)
    loading->start();
  else
    loading->stop();
}

QCoro::Task<std::optional<bool>> GlobalState::showCommonDialog(CommonDialog dialog) {
  if (!dialogs_ || !dialogs_->mounted())
    throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("No navigator is mounted"));
  co_return co_await dialogs_->open(std::move(dialog));
}

QCoro::Task<std::optional<bool>> GlobalState::showMessage(QString text, std::optional<QString> title,
                                                          std::optional<QString> cancelText,
                                                          std::optional<QString> confirmText, bool cancelable,
                                                          std::optional<bool> dismissible) {
  const AppLocalizations texts = currentAppLocalizations();
  CommonDialog dialog;
  dialog.title = title.value_or(texts.tip());
  dialog.text = std::move(text);
  if (cancelable) dialog.buttons.append({cancelText.value_or(texts.cancel()), false});
  dialog.buttons.append({confirmText.value_or(texts.confirm()), true});
  dialog.dismissible = dismissible.value_or(true);
  co_return co_await showCommonDialog(std::move(dialog));
}

void GlobalState::showNotifier(const QString& text) {
  // The host's status queue logs what it shows.
  if (text.isEmpty() || !dialogs_ || !dialogs_->mounted()) return;
  dialogs_->notify(text);
}

void GlobalState::withdrawNotifier(const QString& text) {
  if (dialogs_) dialogs_->withdraw(text);
}

QCoro::Task<std::optional<bool>> GlobalState::showAllUpdatingMessagesDialog(QList<UpdatingMessage> messages) {
  const AppLocalizations texts = currentAppLocalizations();
  CommonDialog dialog;
  dialog.title = texts.tip();
  dialog.rows = std::move(messages);
  dialog.buttons.append({texts.confirm(), true});
  co_return co_await showCommonDialog(std::move(dialog));
}

QString GlobalState::ua() const {
  std::optional<QString> global;
  if (container) global = container->read(state::patchVantorConfigProvider).globalUa;
  return appUserAgent(global, packageInfo ? packageInfo->version : QString());
}

GlobalState& globalState() {
  static GlobalState instance;
  return instance;
}

}  // namespace kalvento
