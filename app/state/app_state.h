#pragma once

// The app's run-time state that is neither a setting nor stored: the core's
// status, traffic, logs and requests, groups, providers, delays, layout and
// a few flags, each in a cell of its own; most are seeded from AppState.

#include <QSet>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <QCoroTask>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/timing.h"
#include "models/core.h"
#include "models/enums.h"
#include "models/live.h"
#include "models/state.h"
#include "state/cells.h"
#include "state/collections.h"

namespace kalvento {

// The location permission as the Wi-Fi name reader reports it.
enum class WifiSsidPermission { granted, denied, permanentlyDenied };
template <>
struct EnumInfo<WifiSsidPermission> {
  static constexpr std::string_view kName = "WifiSsidPermission";
  static constexpr std::array kNames = {std::string_view("granted"), std::string_view("denied"),
                                        std::string_view("permanentlyDenied")};
};

// An installed application of the access-control list; on this platform
// the list stays empty and the record carries no fields.
struct Package {
  bool operator==(const Package&) const = default;
};

// The window-chrome style of the toolkit: nothing is set on this platform.
struct SystemUiOverlayStyle {
  bool operator==(const SystemUiOverlayStyle&) const = default;
};

// The start values of the app-state cells. Lists and the map compare by
// content, the bounded lists by identity.
struct AppState {
  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::dashboard;
  QList<Package> packages;
  int sortNum = 0;
  QSizeF viewSize{0, 0};
  double sideWidth = 0;
  DelayMap delayMap;
  QList<Group> groups;
  int checkIpNum = 0;
  Brightness brightness = Brightness::light;
  std::optional<qint64> runTime;
  QList<ExternalProvider> providers;
  std::optional<QString> localIp;
  cells::Ring<TrackerInfo> requests{1000};
  int version = 0;
  cells::Ring<Log> logs{1000};
  cells::Ring<Traffic> traffics{30};
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  SystemUiOverlayStyle systemUiOverlayStyle;
  CoreStatus coreStatus = CoreStatus::connecting;
  bool operator==(const AppState&) const = default;

  // What start-up builds: the platform's brightness now and the system's major version.
  static AppState atStart(Brightness brightness, int osMajorVersion);
};

// The 22 seeds of the app-state cells, in their order.
std::vector<cells::Override> buildAppStateOverrides(const AppState& state);

// The system's major version the app runs as on Linux: the window's header
// strip takes the top, as on systems from 11 on.
inline constexpr int kLinuxOsMajorVersion = 11;

// What the diagnostic export reaches outside the cells (state/log_store.h).
struct DiagnosticExportHost;

// What syncProviders asks the core (the core controller's request).
class CoreProvidersSource {
 public:
  virtual ~CoreProvidersSource() = default;
  // Failures of the request propagate.
  virtual QCoro::Task<QList<ExternalProvider>> getExternalProviders() = 0;
};

namespace state {

using cells::Lifetime;
using cells::Notifier;
using cells::NotifierCell;
using cells::Ref;
using cells::Ring;
using cells::Shared;

// A notifier whose operations are plain writes by callers.
template <class T>
class Plain : public Notifier<T> {
 public:
  explicit Plain(T start = T{}) : start_(std::move(start)) {}
  T build(Ref&) override { return start_; }

 private:
  T start_;
};

// A cell holding what the state layer needs from outside (the timers, the
// core), filled at start and replaced by tests.
template <class T>
class Slot : public Notifier<T> {
 public:
  T build(Ref&) override { return T{}; }
};

// ---- what the state layer reaches outside --------------------------------------
class SchedulerSlot : public Notifier<Scheduler*> {
 public:
  Scheduler* build(Ref&) override { return &realScheduler(); }
};
inline const NotifierCell<SchedulerSlot> schedulerProvider("schedulerProvider");
inline const NotifierCell<Slot<std::shared_ptr<CoreProvidersSource>>> coreProvidersSourceProvider(
    "coreProvidersSourceProvider");
// Where the diagnostic bundle comes from and goes to; none: the process's
// logger, paths and marker, and no dialog (an export fails).
inline const NotifierCell<Slot<std::shared_ptr<DiagnosticExportHost>>> diagnosticExportHostProvider(
    "diagnosticExportHostProvider");

// ---- notifiers -------------------------------------------------------------------
// Bounded lists whose appends tell every watcher.
template <class T>
class Appending : public Notifier<Ring<T>> {
 public:
  Ring<T> build(Ref&) override { return Ring<T>(0); }
  void add(T entry) { this->setState(this->state().append(std::move(entry))); }
  void clear() { this->setState(this->state().cleared()); }
};
// The in-app log list; also exports the diagnostic bundle.
class Logs : public Appending<Log>, public std::enable_shared_from_this<Logs> {
 public:
  // Dropped once the instance is gone.
  void add(Log entry);
  // True when the user saved the bundle, false when the dialog was dismissed.
  QCoro::Task<bool> exportDiagnosticBundle(QString version, QString buildNumber);
};
class Requests : public Appending<TrackerInfo> {};
class Traffics : public Appending<Traffic> {
 public:
  void addTraffic(Traffic t) { add(std::move(t)); }
};

class TotalTraffic : public Plain<Traffic> {};
class CoreStatusNotifier : public Notifier<CoreStatus> {
 public:
  CoreStatus build(Ref&) override { return CoreStatus::disconnected; }
};
class RunTime : public Plain<std::optional<qint64>> {};
class Groups : public Plain<Shared<QList<Group>>> {};
class Packages : public Plain<Shared<QList<Package>>> {};

class Providers : public Notifier<Shared<QList<ExternalProvider>>> {
 public:
  Shared<QList<ExternalProvider>> build(Ref&) override { return {}; }
  // Asks the core for its providers and assigns them whole; a failed request
  // propagates and the list stays.
  QCoro::Task<void> syncProviders();
  // Replaces the entry of the same name; a name not listed changes nothing.
  void setProvider(const std::optional<ExternalProvider>& provider);
};

class DelayDataSource : public Notifier<Shared<DelayMap>> {
 public:
  Shared<DelayMap> build(Ref&) override { return {}; }
  // Writes the delay under its URL and name; an equal stored value writes nothing.
  void setDelay(const Delay& delay);
};

class Version : public Plain<int> {};
class Init : public Plain<bool> {};
class CurrentPageLabel : public Plain<PageLabel> {
 public:
  void toProfiles() { setState(PageLabel::profiles); }
};
// A counter whose every raise asks watchers to act again.
class Counter : public Plain<int> {
 public:
  // The value before the raise.
  int add() {
    const int v = state();
    setState(v + 1);
    return v;
  }
};
class SortNum : public Counter {};
class CheckIpNum : public Counter {};
class BackBlock : public Plain<bool> {
 public:
  void backBlock() { setState(true); }
  void unBackBlock() { setState(false); }
};
class LocalIp : public Plain<std::optional<QString>> {};
class ViewSize : public Notifier<QSizeF> {
 public:
  QSizeF build(Ref&) override { return QSizeF(0, 0); }  // QSizeF() is the invalid -1 by -1
};
class SideWidth : public Plain<double> {};
class SystemBrightness : public Notifier<Brightness> {
 public:
  Brightness build(Ref&) override { return Brightness::dark; }
};
class SystemUiOverlayStyleState : public Plain<SystemUiOverlayStyle> {};
class MacosProxyReady : public Notifier<bool> {
 public:
  bool build(Ref&) override { return true; }
};
class MacosTunVerified : public Plain<bool> {};
class RealTunEnable : public Plain<bool> {};
class CurrentSSID : public Plain<std::optional<QString>> {};
class BatteryOptimizationDisable : public Plain<bool> {};
class LocationPermissions : public Notifier<WifiSsidPermission> {
 public:
  WifiSsidPermission build(Ref&) override { return WifiSsidPermission::denied; }
};

// A loading flag that, once set, stays set for at least a second.
class Loading : public Notifier<bool>, public std::enable_shared_from_this<Loading> {
 public:
  static constexpr milliseconds kMinimum{1000};
  explicit Loading(LoadingTag tag) : tag_(tag) {}
  bool build(Ref&) override { return false; }
  void start();
  // Returns at once; the false may come later.
  void stop();
  LoadingTag tag() const { return tag_; }

 private:
  Scheduler& scheduler() const;
  LoadingTag tag_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<Scheduler::TimerId> pending_;
};

class IsUpdating : public Plain<bool> {
 public:
  explicit IsUpdating(QString key) : key_(std::move(key)) {}
  QString key_;
};
// A multiple selection kept by an editor under its key.
class Items : public Plain<Shared<QSet<QString>>> {
 public:
  explicit Items(QString key) : key_(std::move(key)) {}
  QString key_;
};
// A single selection kept under a key; absent is a null QVariant.
class Item : public Plain<QVariant> {
 public:
  explicit Item(QString key) : key_(std::move(key)) {}
  QString key_;
};

// ---- the cells ------------------------------------------------------------------------
inline const NotifierCell<Logs> logsProvider("logsProvider");
inline const NotifierCell<Requests> requestsProvider("requestsProvider");
inline const NotifierCell<Traffics> trafficsProvider("trafficsProvider");
inline const NotifierCell<TotalTraffic> totalTrafficProvider("totalTrafficProvider");
inline const NotifierCell<CoreStatusNotifier> coreStatusProvider("coreStatusProvider");
inline const NotifierCell<RunTime> runTimeProvider("runTimeProvider");
inline const NotifierCell<Groups> groupsProvider("groupsProvider");
inline const NotifierCell<Providers> providersProvider("providersProvider");
inline const NotifierCell<Packages> packagesProvider("packagesProvider");
inline const NotifierCell<DelayDataSource> delayDataSourceProvider("delayDataSourceProvider");
inline const NotifierCell<Version> versionProvider("versionProvider");
inline const NotifierCell<Init> initProvider("initProvider");
inline const NotifierCell<CurrentPageLabel> currentPageLabelProvider("currentPageLabelProvider");
inline const NotifierCell<SortNum> sortNumProvider("sortNumProvider");
inline const NotifierCell<CheckIpNum> checkIpNumProvider("checkIpNumProvider");
inline const NotifierCell<BackBlock> backBlockProvider("backBlockProvider");
inline const NotifierCell<LocalIp> localIpProvider("localIpProvider");
inline const NotifierCell<ViewSize> viewSizeProvider("viewSizeProvider");
inline const NotifierCell<SideWidth> sideWidthProvider("sideWidthProvider");
inline const NotifierCell<SystemBrightness> systemBrightnessProvider("systemBrightnessProvider");
inline const NotifierCell<SystemUiOverlayStyleState> systemUiOverlayStyleStateProvider(
    "systemUiOverlayStyleStateProvider");
inline const NotifierCell<MacosProxyReady> macosProxyReadyProvider("macosProxyReadyProvider");
inline const NotifierCell<MacosTunVerified> macosTunVerifiedProvider("macosTunVerifiedProvider");
inline const NotifierCell<RealTunEnable> realTunEnableProvider("realTunEnableProvider", Lifetime::autoDispose);
inline const NotifierCell<CurrentSSID> currentSSIDProvider("currentSSIDProvider");
inline const NotifierCell<BatteryOptimizationDisable> batteryOptimizationDisableProvider(
    "batteryOptimizationDisableProvider");
inline const NotifierCell<LocationPermissions> locationPermissionsProvider("locationPermissionsProvider");

// The layout class of a window width: mobile up to 600, laptop up to 840.
ViewMode viewModeOf(double width);

inline const cells::DerivedCell<double> viewWidthProvider("viewWidthProvider", Lifetime::keepAlive, [](Ref& ref) {
  return ref.watch(cells::select(viewSizeProvider, [](const QSizeF& s) { return s.width(); }));
});
inline const cells::DerivedCell<ViewMode> viewModeProvider("viewModeProvider", Lifetime::keepAlive,
                                                           [](Ref& ref) { return viewModeOf(ref.watch(viewWidthProvider)); });
inline const cells::DerivedCell<bool> isMobileViewProvider("isMobileViewProvider", Lifetime::keepAlive, [](Ref& ref) {
  return ref.watch(viewModeProvider) == ViewMode::mobile;
});

inline const cells::NotifierFamily<LoadingTag, Loading> loadingProvider(
    "loadingProvider", Lifetime::keepAlive, [](LoadingTag tag) { return std::make_shared<Loading>(tag); });
inline const cells::NotifierFamily<QString, IsUpdating> isUpdatingProvider(
    "isUpdatingProvider", Lifetime::autoDispose, [](const QString& key) { return std::make_shared<IsUpdating>(key); });
inline const cells::NotifierFamily<QString, Items> itemsProvider(
    "itemsProvider", Lifetime::autoDispose, [](const QString& key) { return std::make_shared<Items>(key); });
inline const cells::NotifierFamily<QString, Item> itemProvider(
    "itemProvider", Lifetime::autoDispose, [](const QString& key) { return std::make_shared<Item>(key); });

}  // namespace state
}  // namespace kalvento
