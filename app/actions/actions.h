#pragma once

// The actions that carry the user's profiles, settings and choices to the
// core: applying the current profile, the profile list's operations, the
// proxy choices and delays, the geo databases, theme and settings saves.
// Each is one long-lived object, installed in its action cell; they reach
// each other through those cells.

#include <QByteArray>
#include <QDateTime>
#include <QSizeF>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "actions/action_core.h"
#include "actions/profile_tasks.h"
#include "common/app_path.h"
#include "common/credential_store.h"
#include "common/timing.h"
#include "models/config.h"
#include "models/state.h"
#include "state/cells.h"
#include "state/global_state.h"
#include "state/profile_files.h"

namespace kalvento {

// Where the controller's secret is kept in the credential store.
inline constexpr char kControllerSecretItem[] = "externalControllerSecret";

// What the actions reach outside the cells; the defaults serve the real app.
struct ActionContext {
  cells::Container* container = nullptr;
  GlobalState* global = nullptr;
  ActionCore* core = nullptr;
  std::shared_ptr<ProfileFiles> files;
  Debouncer* debouncer = nullptr;          // default: the shared one
  Scheduler* scheduler = nullptr;          // retries; default: real timers
  CredentialStore* credentials = nullptr;  // none: the secret lives as long as the process
  std::optional<AppPath> paths;            // default: the app's
  QString defaultUA;
  // Runs the callback after the next rendered frame; default: on the next turn of the loop.
  std::function<void(std::function<void()>)> afterFrame;
  // Starts or stops the connection; the connection layer fills it.
  std::function<void(bool)> updateStatus;
  // The file the user picks for an import; none when cancelled.
  std::function<QCoro::Task<std::optional<QString>>()> pickFile;
  // Back to the first page of the navigator, when it can go back.
  std::function<void()> popToFirst;
  std::function<QCoro::Task<bool>(Config)> saveConfig;
  std::function<Brightness()> brightness;
  std::function<QDateTime()> now;  // default: the wall clock
  // How long an override script may run.
  std::chrono::milliseconds scriptLimit{10'000};
};

// The context with its defaults filled in.
ActionContext withDefaults(ActionContext ctx);

class SetupAction {
 public:
  static constexpr int kBoundedLists = 500;
  explicit SetupAction(ActionContext ctx);

  void applyProfile(bool force = false, bool silence = false, std::function<void()> preloadInvoke = {});
  // True when the configuration is applied or already current.
  QCoro::Task<bool> applyProfileChecked(bool force, bool silence, std::function<void()> preloadInvoke = {});
  void applyProfileDebounce(bool force = false);
  void autoApplyProfile();
  void fullSetup();
  void updateConfigDebounce();
  void changeMode(Mode mode);
  // The configuration the profile would run, for the preview; "" on error.
  QCoro::Task<QString> getProfileWithId(qint64 id);
  QCoro::Task<RealProfile> getProfile(PatchVantorConfig settings, SetupState setupState);
  // With the profile record that is being applied (whether it comes from a
  // URL); without digest, the profile's digest is left empty.
  QCoro::Task<RealProfile> getProfile(PatchVantorConfig settings, SetupState setupState,
                                      std::optional<Profile> profile, bool digest = true);
  // Always success, with the decided TUN flag.
  QCoro::Task<Result<bool>> _requestAdmin(bool tunRequested);
  SetupParams _setupParams();
  // The live update the debounced form runs.
  QCoro::Task<void> updateConfigNow();

  bool isSwitchingConnection = false;
  int connectionGeneration = 0;

 private:
  QCoro::Task<bool> writeAndSetup(RealProfile profile, std::function<void()> preloadInvoke);
  QCoro::Task<QString> controllerSecret();

  ActionContext ctx_;
  cells::Subscription tun_;  // keeps the decided TUN flag
  QString secret_;
};

class ProfilesAction {
 public:
  explicit ProfilesAction(ActionContext ctx);

  QCoro::Task<void> addProfileFormURL(QString url);
  QCoro::Task<void> addProfileFormFile();
  void putProfile(const Profile& profile);
  QCoro::Task<void> updateProfile(Profile profile, bool showLoading = false);
  QCoro::Task<void> autoUpdateProfiles();
  void updateCurrentSelectedMap(const QString& groupName, const QString& proxyName);
  void deleteProfile(qint64 id);
  QCoro::Task<void> clearEffect(qint64 id);

 private:
  ActionContext ctx_;
};

class ProxiesAction {
 public:
  explicit ProxiesAction(ActionContext ctx);

  QCoro::Task<void> updateGroups();
  void updateGroupsDebounce();
  QCoro::Task<void> changeProxy(QString groupName, QString proxyName);
  void changeProxyDebounce(const QString& groupName, const QString& proxyName);
  void setDelay(const Delay& delay);
  void updateCurrentGroupName(const QString& groupName);
  // The core's proxy report as sorted groups.
  QCoro::Task<QList<Group>> getProxiesGroups(QString defaultTestUrl, DelayMap delayMap, SelectedMap selectedMap,
                                             ProxiesSortType sortType);

 private:
  struct GroupsAnswer {
    QList<Group> groups;
    bool reportNamesGroups = false;  // the core's report listed groups at all
  };
  QCoro::Task<GroupsAnswer> askGroups(QString defaultTestUrl, DelayMap delayMap, SelectedMap selectedMap,
                                      ProxiesSortType sortType);

  ActionContext ctx_;
};

class GeoResourceAction {
 public:
  explicit GeoResourceAction(ActionContext ctx) : ctx_(std::move(ctx)) {}
  QCoro::Task<void> updateGeoResource(GeoResource resource);
  // Throws "Invalid url" unless the text is an http, https or ftp URL with a host.
  void updateGeoResourceUrl(GeoResource resource, const QString& url);

 private:
  ActionContext ctx_;
};

class ThemeAction {
 public:
  explicit ThemeAction(ActionContext ctx) : ctx_(std::move(ctx)) {}
  void updateBrightness();
  void updateViewSize(QSizeF size);

 private:
  ActionContext ctx_;
};

class StoreAction {
 public:
  explicit StoreAction(ActionContext ctx) : ctx_(std::move(ctx)) {}
  void savePreferencesDebounce();

 private:
  ActionContext ctx_;
};

// The actions made over the context and installed in their cells.
struct InstalledActions {
  std::shared_ptr<SetupAction> setup;
  std::shared_ptr<ProfilesAction> profiles;
  std::shared_ptr<ProxiesAction> proxies;
  std::shared_ptr<GeoResourceAction> geo;
  std::shared_ptr<ThemeAction> theme;
  std::shared_ptr<StoreAction> store;
};
InstalledActions installActions(ActionContext ctx);
// The app's actions over the process's core, paths and credential store, in
// the global state's cells (after its initialisation). The host adds what
// only it has (the file picker, the navigator, the rendered frame).
InstalledActions installAppActions(GlobalState& state, ActionContext extras = {});

}  // namespace kalvento
