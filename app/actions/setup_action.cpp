/*
 * Turns the current profile, its overrides and the settings into the configuration the core runs.
 * An apply brings the profile up to date, decides whether TUN may run, reads the overrides, builds
 * the text on a worker, writes it to the config file and then has the core load it. The digest of
 * the last accepted text, kept in the global state, lets an unforced apply stop when nothing
 * changed; a refusal clears it. Smaller changes of settings go to the core directly, without a
 * build.
 */
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <nlohmann/json.hpp>

#include "actions/actions.h"
#include "common/app_logger.h"
#include "common/file_ext.h"
#include "common/script_eval.h"
#include "l10n/localizations.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

QString errorText(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->message();
  return QString::fromUtf8(e.what());
}

// 32 random bytes in hexadecimal.
QString randomSecret() {
  // Eight words of 32 bits give 64 hexadecimal digits. They come from the operating system's
  // generator, not from a seeded sequence that could be repeated.
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

// Fills only what the caller left empty, so a test can pass its own clock, paths or scheduler. The
// container and the core get no default and are used unchecked, so they must be set; global,
// credentials and files may be null.
ActionContext withDefaults(ActionContext ctx) {
  if (!ctx.debouncer) ctx.debouncer = &debouncer();
  if (!ctx.scheduler) ctx.scheduler = &realScheduler();
  if (!ctx.paths) ctx.paths = appPath();
  if (!ctx.afterFrame)
    ctx.afterFrame = [](std::function<void()> fn) { QTimer::singleShot(0, qApp, std::move(fn)); };
  if (!ctx.now) ctx.now = [] { return QDateTime::currentDateTimeUtc(); };
  return ctx;
}

SetupAction::SetupAction(ActionContext ctx) : ctx_(withDefaults(std::move(ctx))) {
  tun_ = ctx_.container->listen(state::realTunEnableProvider, [](const auto&, const auto&) {});
}

void SetupAction::applyProfile(bool force, bool silence, std::function<void()> preloadInvoke) {
  // Captures nothing and takes everything as parameters: a coroutine copies its parameters into
  // its frame, while captures would stay in the lambda object, which is gone once applyProfile
  // returns. The action itself is held by pointer and must outlive the work.
  auto run = [](SetupAction* self, bool force, bool silence, std::function<void()> preload) -> QCoro::Task<void> {
    QCoro::Task<bool> applying = self->applyProfileChecked(force, silence, std::move(preload));
    co_await std::move(applying);
  };
  state::detachWrite(run(this, force, silence, std::move(preloadInvoke)), QStringLiteral("applyProfile"));
}

// TUN is granted only when it is asked for and the core runs privileged. The decision is stored in
// realTunEnableProvider as well as returned, and a refusal is still a success with false as its
// data, so callers must look at the value.
QCoro::Task<Result<bool>> SetupAction::_requestAdmin(bool tunRequested) {
  cells::Container& c = *ctx_.container;
  const bool privileged = ctx_.core->usesPrivilegedCore();
  const bool enable = tunRequested && privileged;
  c.notifier(state::realTunEnableProvider)->setState(enable);
  if (tunRequested && !privileged) {
    // Turned off in the stored settings too; otherwise the next apply would ask for TUN again and
    // show the notice again.
    c.notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
      return p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = false; });
    });
    if (ctx_.global) ctx_.global->showNotifier(currentAppLocalizations().macosTunAuthorizationRequired());
  }
  co_return Result<bool>::success(enable);
}

SetupParams SetupAction::_setupParams() {
  cells::Container& c = *ctx_.container;
  SetupParams params;
  if (const auto profile = c.read(state::currentProfileProvider)) params.selectedMap = profile->selectedMap;
  params.testUrl = c.read(state::appSettingProvider).testUrl;
  return params;
}

// Looks in memory, then in the credential store, and makes a new secret only when both give
// nothing; an empty stored text counts as nothing. An AppError from the store is logged and does
// not stop the apply.
QCoro::Task<QString> SetupAction::controllerSecret() {
  // Copies: QCoro's co_return of a non-const lvalue moves it out.
  if (!secret_.isEmpty()) co_return QString(secret_);
  if (ctx_.credentials) {
    try {
      QCoro::Task<std::optional<QString>> reading = ctx_.credentials->read(QString::fromLatin1(kControllerSecretItem));
      const std::optional<QString> stored = co_await std::move(reading);
      if (stored && !stored->isEmpty()) {
        secret_ = *stored;
        co_return QString(secret_);
      }
    } catch (const AppError& e) {
      commonPrint().log(QStringLiteral("controller secret unreadable: ") + e.message(), LogLevel::warning);
    }
  }
  const QString made = randomSecret();
  if (ctx_.credentials) {
    try {
      QCoro::Task<void> writing = ctx_.credentials->write(QString::fromLatin1(kControllerSecretItem), made);
      co_await std::move(writing);
    } catch (const AppError& e) {
      // The controller still gets a secret; it changes with the next start.
      commonPrint().log(QStringLiteral("controller secret not stored: ") + e.message(), LogLevel::warning);
    }
  }
  secret_ = made;
  co_return made;
}

QCoro::Task<RealProfile> SetupAction::getProfile(PatchVantorConfig settings, SetupState setupState) {
  const std::optional<Profile> profile =
      setupState.profileId ? kalvento::getProfile(ctx_.container->read(state::profilesProvider), *setupState.profileId)
                           : std::nullopt;
  return getProfile(std::move(settings), std::move(setupState), profile);
}

QCoro::Task<RealProfile> SetupAction::getProfile(PatchVantorConfig settings, SetupState setupState,
                                                 std::optional<Profile> profile, bool digest) {
  if (!setupState.profileId) co_return RealProfile{};
  cells::Container& c = *ctx_.container;
  const qint64 id = *setupState.profileId;
  // Read before the first co_await, so both belong to the moment the build was asked for; a change
  // during the wait does not mix into it.
  const NetworkProps network = c.read(state::networkSettingProvider);
  const bool overrideDns = c.read(state::overrideDnsProvider);

  QCoro::Task<Json> asking = ctx_.core->getConfig(id);
  Json raw = co_await std::move(asking);

  std::optional<QString> script;
  QList<Rule> addedRules, rules;
  QList<ProxyGroup> groups;
  // Only the override kind in force fills its variables. Lists that setupState holds for another
  // kind stay out, since the build would use them.
  switch (setupState.overwriteType) {
    case OverwriteType::script:
      if (setupState.script) {
        try {
          script = setupState.script->content(*ctx_.paths);
        } catch (const FileError&) {
          // A script file that cannot be read counts as no script, and the profile is built
          // without it.
          script.reset();
        }
      }
      break;
    case OverwriteType::standard:
      addedRules = setupState.addedRules;
      break;
    case OverwriteType::custom:
      groups = setupState.proxyGroups;
      rules = setupState.rules;
      break;
  }
  settings.tun = settings.tun.getRealTun(network.routeMode);
  // The script works on the document as the core gave it, before the build, so keys that the build
  // writes from the settings prevail over the script's values.
  if (script && !script->isEmpty()) {
    QCoro::Task<Json> evaluated = handleEvaluate(*script, raw, ctx_.scriptLimit);
    raw = co_await std::move(evaluated);
  }

  MakeRealProfileState build;
  build.profilesPath = ctx_.paths->profilesPath();
  build.profileId = id;
  build.rawConfig = std::move(raw);
  build.realPatchConfig = settings;
  build.overrideDns = overrideDns;
  build.appendSystemDns = network.appendSystemDns;
  build.proxyGroups = groups;
  build.rules = rules;
  build.addedRules = addedRules;
  build.defaultUA = ctx_.defaultUA.isEmpty() && ctx_.global ? ctx_.global->ua() : ctx_.defaultUA;

  ProfileBuildOptions options;
  options.digest = digest;
  // The account's line is the service's document, as untrusted as one from a URL.
  options.subscription = profile && (!profile->url.isEmpty() || profile->id == kOfficialProfileId);
  if (settings.externalController == ExternalControllerStatus::open) {
    QCoro::Task<QString> secret = controllerSecret();
    options.controllerSecret = co_await std::move(secret);
  }
  QCoro::Task<RealProfile> building = makeRealProfileTask(std::move(build), std::move(options));
  RealProfile built = co_await std::move(building);
  for (const QString& w : built.warnings) commonPrint().log(w, LogLevel::warning);
  co_return built;
}

QCoro::Task<bool> SetupAction::writeAndSetup(RealProfile profile, std::function<void()> preloadInvoke) {
  cells::Container& c = *ctx_.container;
  GlobalState* g = ctx_.global;
  // A digest left to make is made beside the write and the core's apply:
  // it is needed only once the core took the text.
  std::optional<QFuture<QString>> digesting;
  if (profile.digest.isEmpty() && !profile.bytes.isEmpty())
    digesting = QtConcurrent::run([bytes = profile.bytes] { return md5HexOfBytes(bytes); });
  {
    // Megabytes for a large profile, and a sync to disk: off the event loop.
    QFuture<std::exception_ptr> writing = QtConcurrent::run(
        [path = ctx_.paths->configFilePath(), text = profile.text, bytes = profile.bytes]() -> std::exception_ptr {
          // The exception is handed back as a value because QFuture would turn a type it does not
          // know into QUnhandledException; rethrown on the waiting side, it keeps its type.
          try {
            if (bytes.isEmpty()) FileExt::safeWriteAsString(path, text);
            else FileExt::safeWriteAsBytes(path, bytes);
            return nullptr;
          } catch (...) {
            return std::current_exception();
          }
        });
    if (const std::exception_ptr failure = co_await writing) std::rethrow_exception(failure);
  }
  // The text is not among the arguments, so the core has to find it in the file: the write must
  // have finished and succeeded before this call.
  QCoro::Task<QString> sending = ctx_.core->setupConfig(_setupParams(), std::move(preloadInvoke));
  // An empty reply means success, and one that ends with "is empty" is accepted as well; any other
  // text is a refusal.
  const QString reply = co_await std::move(sending);
  if (digesting) profile.digest = co_await *digesting;
  // Only a configuration the core took is the current one: after a refusal
  // the same text must be sent again.
  if (!reply.isEmpty() && !reply.endsWith(QStringLiteral("is empty"))) {
    if (g) g->lastConfigMd5.reset();
    throw AppError(QString::fromLatin1(kCoreFailure), reply);
  }
  if (g) g->lastConfigMd5 = profile.digest;
  c.notifier(state::checkIpNumProvider)->add();
  if (c.notifier(state::proxiesActionProvider)->installed()) {
    QCoro::Task<void> groups = c.notifier(state::proxiesActionProvider)->action().updateGroups();
    co_await std::move(groups);
  }
  if (c.read(state::coreProvidersSourceProvider)) {
    QCoro::Task<void> providers = c.notifier(state::providersProvider)->syncProviders();
    co_await std::move(providers);
  }
  co_return true;
}

// Gives true when the core took the text and also when an unforced apply found it unchanged; false
// means that loadingRun came back without a value. Without a global state nothing is compared, and
// exceptions reach the caller.
QCoro::Task<bool> SetupAction::applyProfileChecked(bool force, bool silence, std::function<void()> preloadInvoke) {
  cells::Container& c = *ctx_.container;
  std::optional<Profile> profile = c.read(state::currentProfileProvider);
  if (profile && ctx_.files) {
    QCoro::Task<std::optional<Profile>> fetching = ctx_.files->checkAndUpdateAndCopy(*profile);
    const std::optional<Profile> refreshed = co_await std::move(fetching);
    if (refreshed) {
      c.notifier(state::profilesProvider)->put(*refreshed);
      profile = refreshed;
    }
  }
  commonPrint().log(QStringLiteral("setup ===> ") + (profile ? QString::number(profile->id) : QStringLiteral("null")));
  const PatchVantorConfig patch = c.read(state::patchVantorConfigProvider);
  QCoro::Task<Result<bool>> deciding = _requestAdmin(patch.tun.enable);
  co_await std::move(deciding);
  const bool realTun = c.read(state::realTunEnableProvider);
  // The stored settings may have lost TUN meanwhile; only the flag is the decided one.
  const PatchVantorConfig working = patch.copyWith(&PatchVantorConfig::tun, [realTun](Tun& t) { t.enable = realTun; });

  const std::optional<qint64> id = profile ? std::optional<qint64>(profile->id) : std::nullopt;
  // The overrides are read for the profile being applied, not through the
  // list: the list may show an older read for a moment, without the profile
  // or with its former override kind, and the state made from it would
  // apply the profile without its override.
  QCoro::Task<SetupState> reading =
      state::readSetupState(c.read(state::databaseProvider), state::setupInputsOf(c, id, profile));
  const SetupState setupState = co_await std::move(reading);
  // Forced, the digest is not compared before the write: made beside it.
  QCoro::Task<RealProfile> building = getProfile(working, setupState, profile, !force);
  RealProfile built = co_await std::move(building);

  // An unset lastConfigMd5 equals no digest, so the first apply and the one after a refusal go
  // through.
  if (!force && ctx_.global && ctx_.global->lastConfigMd5 == built.digest) co_return true;

  // Not a coroutine itself: it passes copies to writeAndSetup, whose frame then owns them, so this
  // function object may go before the task ends.
  std::function<QCoro::Task<bool>()> step = [this, built, preloadInvoke]() -> QCoro::Task<bool> {
    return writeAndSetup(built, preloadInvoke);
  };
  std::optional<bool> done;
  if (ctx_.global) {
    const std::optional<LoadingTag> tag = silence ? std::nullopt : std::optional<LoadingTag>(LoadingTag::proxies);
    QCoro::Task<std::optional<bool>> running = ctx_.global->loadingRun<bool>(std::move(step), tag, true);
    done = co_await std::move(running);
  } else {
    QCoro::Task<bool> running = step();
    done = co_await std::move(running);
  }
  co_return done.has_value();
}

void SetupAction::applyProfileDebounce(bool force) {
  ctx_.debouncer->call(FunctionTag::applyProfile, [this, force] { applyProfile(force, true); });
}

// By default afterFrame is a zero timer, so the apply starts once the event loop runs again and
// reads the state that the current handler leaves behind.
void SetupAction::autoApplyProfile() {
  ctx_.afterFrame([this] { applyProfile(); });
}

// Does nothing before the app is initialised. Delays, logs and requests start empty, and the
// forced apply sends the text even if its digest equals the last one.
void SetupAction::fullSetup() {
  cells::Container& c = *ctx_.container;
  if (!c.read(state::initProvider)) return;
  c.notifier(state::delayDataSourceProvider)->setState(cells::Shared<DelayMap>(DelayMap{}));
  applyProfile(true);
  c.notifier(state::logsProvider)->setState(cells::Ring<Log>(kBoundedLists));
  c.notifier(state::requestsProvider)->setState(cells::Ring<TrackerInfo>(kBoundedLists));
}

QCoro::Task<void> SetupAction::updateConfigNow() {
  // This lambda is a coroutine that reaches the action through its capture, so the function object
  // must live until the task ends; without a global state the local step does that.
  std::function<QCoro::Task<bool>()> step = [this]() -> QCoro::Task<bool> {
    cells::Container& c = *ctx_.container;
    UpdateParams params = c.read(state::updateParamsProvider);
    QCoro::Task<Result<bool>> deciding = _requestAdmin(params.tun.enable);
    const Result<bool> decided = co_await std::move(deciding);
    // A result without data counts as TUN refused.
    params.tun.enable = decided.data.value_or(false);
    QCoro::Task<QString> sending = ctx_.core->updateConfig(params);
    const QString reply = co_await std::move(sending);
    // Comes before the reply is judged, so it happens on a refusal too. Here any text is a
    // failure; the "is empty" exception of writeAndSetup does not apply.
    c.notifier(state::checkIpNumProvider)->add();
    if (!reply.isEmpty()) throw AppError(QString::fromLatin1(kCoreFailure), reply);
    co_return true;
  };
  if (ctx_.global) {
    QCoro::Task<std::optional<bool>> running = ctx_.global->safeRun<bool>(std::move(step), true);
    co_await std::move(running);
  } else {
    QCoro::Task<bool> running = step();
    co_await std::move(running);
  }
}

// The switch is checked when the debounced call runs, not when it is asked for, so one that began
// in between also holds the update back.
void SetupAction::updateConfigDebounce() {
  ctx_.debouncer->call(FunctionTag::updateConfig, [this] {
    // A method switch sends its own settings; an update now would race it.
    if (isSwitchingConnection) return;
    state::detachWrite(updateConfigNow(), QStringLiteral("updateConfig"));
  });
}

void SetupAction::changeMode(Mode mode) {
  cells::Container& c = *ctx_.container;
  c.notifier(state::patchVantorConfigProvider)->update([mode](const PatchVantorConfig& p) {
    return p.copyWith([mode](PatchVantorConfig& n) { n.mode = mode; });
  });
  if (mode == Mode::global && c.notifier(state::proxiesActionProvider)->installed())
    c.notifier(state::proxiesActionProvider)->action().updateCurrentGroupName(QStringLiteral("GLOBAL"));
}

// Builds the text without applying it: the config file is not written and the core is not told to
// load it. TUN stays as stored, since _requestAdmin is not asked. A failure is shown as a notice
// and gives an empty text.
QCoro::Task<QString> SetupAction::getProfileWithId(qint64 id) {
  cells::Container& c = *ctx_.container;
  QString text;
  QString failure;
  try {
    // Held to the end of the try block, so the cell has a listener during the whole wait.
    cells::Subscription keep = c.listen(state::setupStateProvider(id), [](const auto&, const auto&) {});
    QCoro::Task<SetupState> reading = c.await(state::setupStateProvider(id));
    const SetupState setupState = co_await std::move(reading);
    QCoro::Task<RealProfile> building = getProfile(c.read(state::patchVantorConfigProvider), setupState);
    text = (co_await std::move(building)).text;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!failure.isEmpty()) {
    if (ctx_.global) ctx_.global->showNotifier(failure);
    co_return QString();
  }
  co_return text;
}

}  // namespace kalvento
