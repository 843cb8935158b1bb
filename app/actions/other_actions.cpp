/*
 * Carries out user and timer requests on profiles, proxy groups, geo resources, theme cells and
 * saved preferences by reading state cells from a shared container, awaiting the core or the
 * profile files, and writing the results back. Work that may fail runs through the global state's
 * runners when one is present, and otherwise directly, so the exception reaches the caller. Bursty
 * requests go through a debouncer under a tag, and coroutines nobody awaits are handed to
 * detachWrite with a label. installActions must run before an action can be reached through its
 * provider cell; updateProfile tests for that before it applies a profile.
 */
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "actions/actions.h"
#include "common/app_logger.h"
#include "common/file_ext.h"
#include "common/formatting.h"
#include "l10n/localizations.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

// Rethrows the stored exception to recover its type, as an exception_ptr cannot be inspected
// directly. The pointer must not be null, so both callers test it first. A thrown value that is
// neither kind of exception gets the fixed text.
QString textOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& a) {
    return a.message();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

AppError invalidUrl() { return AppError(QStringLiteral("INVALID_URL"), QStringLiteral("Invalid url")); }

// Profiles are fetched over HTTP only: a file:// or other scheme would read
// local files or reach services the user never meant to ask.
bool isProfileUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  // Text without a scheme, such as "example.com/sub", parses as a bare path with an empty host and
  // stops here.
  if (!url.isValid() || url.host().isEmpty()) return false;
  return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

}  // namespace

// ---- profiles --------------------------------------------------------------------

ProfilesAction::ProfilesAction(ActionContext ctx) : ctx_(withDefaults(std::move(ctx))) {}

// Stores the profile first, so the current id never points at a profile not yet in the list. Only
// when nothing is selected does the new profile become current; adding a second one leaves the
// selection alone.
void ProfilesAction::putProfile(const Profile& profile) {
  cells::Container& c = *ctx_.container;
  c.notifier(state::profilesProvider)->put(profile);
  if (!c.read(state::currentProfileIdProvider)) c.notifier(state::currentProfileIdProvider)->setState(profile.id);
}

// Navigation happens before the URL is checked, so even a refused URL leaves the user on the
// profiles page. An empty result adds nothing.
QCoro::Task<void> ProfilesAction::addProfileFormURL(QString url) {
  cells::Container& c = *ctx_.container;
  if (ctx_.popToFirst) ctx_.popToFirst();
  c.notifier(state::currentPageLabelProvider)->setState(PageLabel::profiles);
  // The URL check sits inside the step, so its failure takes the same route as a failed download:
  // through loadingRun when there is a global state, or to the caller.
  std::function<QCoro::Task<Profile>()> step = [this, url]() -> QCoro::Task<Profile> {
    if (!isProfileUrl(url)) throw invalidUrl();
    if (!ctx_.files) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("no profile files"));
    QCoro::Task<Profile> fetching = ctx_.files->update(Profile::normal(std::nullopt, url));
    co_return co_await std::move(fetching);
  };
  std::optional<Profile> added;
  if (ctx_.global) {
    QCoro::Task<std::optional<Profile>> running =
        ctx_.global->loadingRun<Profile>(std::move(step), LoadingTag::profiles, false, currentAppLocalizations().addProfile());
    added = co_await std::move(running);
  } else {
    // The step stays in this coroutine's frame until the await ends; the running lambda reads its
    // captures from that object, so it must outlive the task.
    QCoro::Task<Profile> running = step();
    added = co_await std::move(running);
  }
  if (added) putProfile(*added);
}

// Reads the picked file completely before any navigation, so a cancelled pick or an unreadable
// file leaves the current page as it is.
QCoro::Task<void> ProfilesAction::addProfileFormFile() {
  cells::Container& c = *ctx_.container;
  if (!ctx_.pickFile) co_return;
  std::function<QCoro::Task<std::optional<QString>>()> picking = ctx_.pickFile;
  // Two levels of absence: the outer is empty when safeRun gave no result, the inner when the
  // picker returned no path. Both end the action quietly.
  std::optional<std::optional<QString>> picked;
  if (ctx_.global) {
    QCoro::Task<std::optional<std::optional<QString>>> running = ctx_.global->safeRun<std::optional<QString>>(picking);
    picked = co_await std::move(running);
  } else {
    QCoro::Task<std::optional<QString>> running = picking();
    picked = co_await std::move(running);
  }
  if (!picked || !*picked) co_return;
  const QString path = **picked;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (ctx_.global) ctx_.global->showNotifier(file.errorString());
    co_return;
  }
  // The step captures the bytes themselves, so the picked file is already closed when saving
  // starts and later changes to it have no effect.
  const QByteArray bytes = file.readAll();
  file.close();
  if (ctx_.popToFirst) ctx_.popToFirst();
  c.notifier(state::currentPageLabelProvider)->toProfiles();
  const QString label = QFileInfo(path).fileName();
  std::function<QCoro::Task<Profile>()> step = [this, label, bytes]() -> QCoro::Task<Profile> {
    if (!ctx_.files) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("no profile files"));
    QCoro::Task<Profile> saving = ctx_.files->saveFile(Profile::normal(label), bytes);
    co_return co_await std::move(saving);
  };
  std::optional<Profile> added;
  if (ctx_.global) {
    QCoro::Task<std::optional<Profile>> running =
        ctx_.global->loadingRun<Profile>(std::move(step), LoadingTag::profiles, false, currentAppLocalizations().addProfile());
    added = co_await std::move(running);
  } else {
    QCoro::Task<Profile> running = step();
    added = co_await std::move(running);
  }
  if (added) putProfile(*added);
}

// Stores the given profile, fetches its new content and stores the result. A failure is rethrown
// to the caller, but only after the updating flag is lowered.
QCoro::Task<void> ProfilesAction::updateProfile(Profile profile, bool showLoading) {
  cells::Container& c = *ctx_.container;
  // Watched while it runs, so that the flag is not dropped between its writes.
  cells::Subscription keep = c.listen(state::isUpdatingProvider(profile.updatingKey()), [](const auto&, const auto&) {});
  auto flag = c.notifier(state::isUpdatingProvider(profile.updatingKey()));
  if (showLoading) flag->setState(true);
  // Holding the failure lets success and error share the one flag reset below.
  std::exception_ptr failure;
  try {
    // Edits made to the profile are kept even when the fetch then fails, since this write comes
    // before it.
    c.notifier(state::profilesProvider)->put(profile);
    if (!ctx_.files) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("no profile files"));
    QCoro::Task<Profile> fetching = ctx_.files->update(profile);
    const Profile updated = co_await std::move(fetching);
    c.notifier(state::profilesProvider)->put(updated);
    // Only the selected profile needs applying again, and the id is read after the fetch, so a
    // selection changed meanwhile counts. The installed() test must come before action() is called
    // in the body.
    if (c.read(state::currentProfileIdProvider) == std::optional<qint64>(updated.id) &&
        c.notifier(state::setupActionProvider)->installed())
      c.notifier(state::setupActionProvider)->action().applyProfileDebounce();
  } catch (...) {
    failure = std::current_exception();
  }
  flag->setState(false);
  if (failure) std::rethrow_exception(failure);
}

// Updates the due profiles one after another. A failure is logged as a warning and the loop goes
// on, so one dead URL does not hold back the rest.
QCoro::Task<void> ProfilesAction::autoUpdateProfiles() {
  cells::Container& c = *ctx_.container;
  // The loop walks its own copy of the list, because each update writes to the profiles cell while
  // the loop is suspended.
  const QList<Profile> all = c.read(state::profilesProvider);
  for (const Profile& p : all) {
    if (!p.autoUpdate) continue;
    // Read anew for each profile, since the updates before it may have taken a while.
    const QDateTime now = ctx_.now();
    if (p.lastUpdateDate) {
      const QDateTime due = p.lastUpdateDate->addMSecs(
          std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count());
      // The comparison is strict: a profile last updated at 10:00 with a one-hour interval is
      // skipped at exactly 11:00 and updated just after. One with no last update skips this test
      // and is due at once.
      if (!(due < now)) continue;
    }
    // A profile without a URL, such as one added from a file, has nothing to download.
    if (p.url.isEmpty()) continue;
    std::exception_ptr failure;
    try {
      QCoro::Task<void> updating = updateProfile(p);
      co_await std::move(updating);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) commonPrint().log(textOf(failure), LogLevel::warning);
  }
}

// Records the proxy chosen for a group in the current profile. Without a current profile, or when
// the same choice is already stored, nothing is written and the profiles cell is left untouched.
void ProfilesAction::updateCurrentSelectedMap(const QString& groupName, const QString& proxyName) {
  cells::Container& c = *ctx_.container;
  const std::optional<Profile> current = c.read(state::currentProfileProvider);
  if (!current) return;
  if (const QString* now = current->selectedMap.find(groupName); now && *now == proxyName) return;
  c.notifier(state::profilesProvider)->put(current->copyWith([&](Profile& p) { p.selectedMap.set(groupName, proxyName); }));
}

void ProfilesAction::deleteProfile(qint64 id) {
  cells::Container& c = *ctx_.container;
  // Read before the deletion, so the answer describes the selection as it was when the call came.
  const bool wasCurrent = c.read(state::currentProfileIdProvider) == std::optional<qint64>(id);
  c.notifier(state::profilesProvider)->del(id);
  // The file cleanup is not awaited: the profile leaves the list at once, and the disk work
  // finishes later.
  state::detachWrite(clearEffect(id), QStringLiteral("clearEffect"));
  if (!wasCurrent) return;
  const QList<Profile> left = c.read(state::profilesProvider);
  if (!left.isEmpty()) {
    // With profiles 1, 2 and 3 and 1 current, deleting 1 selects 2; deleting a current 3 selects
    // 1.
    c.notifier(state::currentProfileIdProvider)->setState(left.first().id);
    return;
  }
  c.notifier(state::currentProfileIdProvider)->setState(std::nullopt);
  // Reached only when the last profile is gone and no profile is left to run with.
  if (ctx_.updateStatus) ctx_.updateStatus(false);
}

// Removes the profile's own file directly and asks the core to delete its providers directory. A
// non-empty reply is treated as an error text and logged, not thrown.
QCoro::Task<void> ProfilesAction::clearEffect(qint64 id) {
  const QString file = ctx_.paths->getProfilePath(id);
  if (QFileInfo::exists(file)) FileExt::safeDelete(file, true);
  QCoro::Task<QString> deleting = ctx_.core->deleteFile(ctx_.paths->getProvidersDirPath(id));
  const QString reply = co_await std::move(deleting);
  if (!reply.isEmpty()) commonPrint().log(QStringLiteral("clearEffect: ") + reply, LogLevel::warning);
}

// ---- proxies ----------------------------------------------------------------------

ProxiesAction::ProxiesAction(ActionContext ctx) : ctx_(withDefaults(std::move(ctx))) {}

// Fetches one report from the core and turns it into sorted groups on a worker. The settings come
// in as values, so the computation never touches the cells.
QCoro::Task<ProxiesAction::GroupsAnswer> ProxiesAction::askGroups(QString defaultTestUrl, DelayMap delayMap,
                                                                  SelectedMap selectedMap, ProxiesSortType sortType) {
  QCoro::Task<ProxiesData> asking = ctx_.core->getProxies();
  ComputeGroupsState input;
  input.proxiesData = co_await std::move(asking);
  GroupsAnswer out;
  // Must be taken before the input is moved into the task below. It tells a report that names no
  // groups from one whose groups all dropped out, which updateGroups needs for its retry.
  out.reportNamesGroups = !input.proxiesData.all.isEmpty();
  input.sortType = sortType;
  input.delayMap = std::move(delayMap);
  input.selectedMap = std::move(selectedMap);
  input.defaultTestUrl = std::move(defaultTestUrl);
  QCoro::Task<QList<Group>> computing = toGroupsTask(std::move(input));
  out.groups = co_await std::move(computing);
  co_return out;
}

// A single attempt without retries; the flag about the report is dropped.
QCoro::Task<QList<Group>> ProxiesAction::getProxiesGroups(QString defaultTestUrl, DelayMap delayMap,
                                                          SelectedMap selectedMap, ProxiesSortType sortType) {
  QCoro::Task<GroupsAnswer> asking =
      askGroups(std::move(defaultTestUrl), std::move(delayMap), std::move(selectedMap), sortType);
  GroupsAnswer answer = co_await std::move(asking);
  co_return std::move(answer.groups);
}

// Replaces the whole group list with a fresh one. On failure it publishes an empty list instead of
// keeping the old groups.
QCoro::Task<void> ProxiesAction::updateGroups() {
  cells::Container& c = *ctx_.container;
  commonPrint().log(QStringLiteral("updateGroups"));
  QList<Group> groups;
  std::exception_ptr failure;
  try {
    // Asked again only while the core reports no groups at all (not loaded
    // yet, or no answer): a report whose groups are all hidden is empty for
    // good, and asking again would only fetch the whole report twice more.
    std::function<bool(const GroupsAnswer&)> again = [](const GroupsAnswer& a) {
      // An empty report gives no groups and a false flag, so it is asked again; a report naming
      // five groups that yields none has a true flag and is final.
      return a.groups.isEmpty() && !a.reportNamesGroups;
    };
    // The settings are read inside the attempt, so a retry uses the test URL, delays and sorting
    // in force at that moment.
    std::function<QCoro::Task<GroupsAnswer>()> attempt = [this, &c]() {
      return askGroups(c.read(state::appSettingProvider).testUrl, *c.read(state::delayDataSourceProvider),
                       c.read(state::selectedMapProvider), c.read(state::proxiesStyleSettingProvider).sortType);
    };
    QCoro::Task<GroupsAnswer> trying = retry<GroupsAnswer>(again, attempt, 3, milliseconds(200), ctx_.scheduler);
    groups = std::move((co_await std::move(trying)).groups);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    commonPrint().log(QStringLiteral("updateGroups error: ") + textOf(failure));
    groups.clear();
  }
  // The list replaced may hold a line's tens of thousands of members: when
  // the cell held its last reference it is freed on a worker, not in this
  // turn of the event loop.
  cells::Shared<QList<Group>> replaced = c.read(state::groupsProvider);
  c.notifier(state::groupsProvider)->setState(cells::Shared<QList<Group>>(std::move(groups)));
  // The reference must be taken before setState above and given up inside the worker; releasing it
  // here would free the list on this thread.
  QThreadPool::globalInstance()->start([replaced = std::move(replaced)]() mutable { replaced = {}; });
}

void ProxiesAction::updateGroupsDebounce() {
  ctx_.debouncer->call(FunctionTag::updateGroups,
                       [this] { state::detachWrite(updateGroups(), QStringLiteral("updateGroups")); });
}

// The core switches the proxy first, and only then are connections closed or reset, as the setting
// decides. The IP check counter is bumped last, once the core has answered both requests.
QCoro::Task<void> ProxiesAction::changeProxy(QString groupName, QString proxyName) {
  cells::Container& c = *ctx_.container;
  QCoro::Task<QString> changing = ctx_.core->changeProxy(ChangeProxyParams{groupName, proxyName});
  co_await std::move(changing);
  if (c.read(state::appSettingProvider).closeConnections) {
    QCoro::Task<bool> closing = ctx_.core->closeConnections();
    co_await std::move(closing);
  } else {
    QCoro::Task<bool> resetting = ctx_.core->resetConnections();
    co_await std::move(resetting);
  }
  c.notifier(state::checkIpNumProvider)->add();
}

void ProxiesAction::changeProxyDebounce(const QString& groupName, const QString& proxyName) {
  ctx_.debouncer->call(FunctionTag::changeProxy, [this, groupName, proxyName] {
    // The coroutine takes everything as parameters, which its frame copies. Captures would live in
    // this local lambda, which is gone once the callback returns while the task is still
    // suspended.
    auto run = [](ProxiesAction* self, QString g, QString p) -> QCoro::Task<void> {
      QCoro::Task<void> changing = self->changeProxy(std::move(g), std::move(p));
      co_await std::move(changing);
      // Scheduled only after the change went through; if changeProxy throws, no refresh follows.
      self->updateGroupsDebounce();
    };
    state::detachWrite(run(this, groupName, proxyName), QStringLiteral("changeProxy"));
  });
}

void ProxiesAction::setDelay(const Delay& delay) {
  ctx_.container->notifier(state::delayDataSourceProvider)->setDelay(delay);
}

void ProxiesAction::updateCurrentGroupName(const QString& groupName) {
  cells::Container& c = *ctx_.container;
  const std::optional<Profile> current = c.read(state::currentProfileProvider);
  // Also returns when the name is already stored, which avoids a needless write to the profiles
  // cell.
  if (!current || current->currentGroupName == std::optional<QString>(groupName)) return;
  c.notifier(state::profilesProvider)->put(current->copyWith([&](Profile& p) { p.currentGroupName = groupName; }));
}

// ---- geo, theme, store ------------------------------------------------------------------

QCoro::Task<void> GeoResourceAction::updateGeoResource(GeoResource resource) {
  QCoro::Task<QString> updating = ctx_.core->updateGeoData(kalvento::name(resource));
  co_await std::move(updating);
}

void GeoResourceAction::updateGeoResourceUrl(GeoResource resource, const QString& url) {
  // Thrown to the caller directly, before the config is touched, so a refused URL leaves the old
  // one in place.
  if (!StringExtension::isUrl(url)) throw invalidUrl();
  ctx_.container->notifier(state::patchVantorConfigProvider)->update([&](const PatchVantorConfig& p) {
    return p.copyWith([&](PatchVantorConfig& n) { n.geoXUrl.set(resource, url); });
  });
}

void ThemeAction::updateBrightness() {
  // The callback owns its copy of the context, so it does not depend on this action still existing
  // when the frame ends.
  ActionContext ctx = withDefaults(ctx_);
  ctx.afterFrame([ctx] {
    // Brightness is asked for when the callback runs, not when it was scheduled, and the cell
    // keeps its value if no source is set.
    if (ctx.brightness) ctx.container->notifier(state::systemBrightnessProvider)->setState(ctx.brightness());
  });
}

void ThemeAction::updateViewSize(QSizeF size) {
  ActionContext ctx = withDefaults(ctx_);
  ctx.afterFrame([ctx, size] { ctx.container->notifier(state::viewSizeProvider)->setState(size); });
}

void StoreAction::savePreferencesDebounce() {
  ActionContext ctx = withDefaults(ctx_);
  ctx.debouncer->call(FunctionTag::savePreferences, [ctx] {
    if (!ctx.saveConfig) return;
    auto run = [](ActionContext ctx) -> QCoro::Task<void> {
      // The config is read when the debounced call fires, so changes made while waiting are part
      // of what is saved.
      QCoro::Task<bool> saving = ctx.saveConfig(ctx.container->read(state::configProvider));
      co_await std::move(saving);
    };
    state::detachWrite(run(ctx), QStringLiteral("savePreferences"));
  });
}

InstalledActions installActions(ActionContext ctx) {
  // Defaults are filled in once here, so all the actions are built from the same context.
  ctx = withDefaults(std::move(ctx));
  cells::Container& c = *ctx.container;
  InstalledActions a;
  a.setup = std::make_shared<SetupAction>(ctx);
  a.profiles = std::make_shared<ProfilesAction>(ctx);
  a.proxies = std::make_shared<ProxiesAction>(ctx);
  a.geo = std::make_shared<GeoResourceAction>(ctx);
  a.theme = std::make_shared<ThemeAction>(ctx);
  a.store = std::make_shared<StoreAction>(ctx);
  c.notifier(state::setupActionProvider)->install(a.setup);
  c.notifier(state::profilesActionProvider)->install(a.profiles);
  c.notifier(state::proxiesActionProvider)->install(a.proxies);
  c.notifier(state::geoResourceActionProvider)->install(a.geo);
  c.notifier(state::themeActionProvider)->install(a.theme);
  c.notifier(state::storeActionProvider)->install(a.store);
  return a;
}

// Values supplied in the extras win for the core, credentials and files, but the container and
// global state are taken from the given state regardless.
InstalledActions installAppActions(GlobalState& state, ActionContext extras) {
  // The context stores plain addresses of these two objects, so they are static and outlive every
  // action that uses them.
  static SocketActionCore core(coreController());
  static SecretServiceCredentialStore secrets;
  ActionContext ctx = std::move(extras);
  ctx.container = state.container.get();
  ctx.global = &state;
  if (!ctx.core) ctx.core = &core;
  if (!ctx.credentials) ctx.credentials = &secrets;
  // The controller is owned elsewhere, so the shared pointer gets a deleter that does nothing.
  if (!ctx.files)
    ctx.files = std::make_shared<ProfileFiles>(std::shared_ptr<CoreController>(&coreController(), [](CoreController*) {}));
  return installActions(std::move(ctx));
}

}  // namespace kalvento
