/*
 * Turns a plain AppState into the starting values of the state providers and holds the logic of
 * some of them. The notifiers replace their state with a new value through setState() and do not
 * edit the old one in place. The loading flag also keeps a start time and a timer, so that it
 * stays on for a minimum time.
 */
#include "state/app_state.h"

namespace kalvento {

// Fields not set here keep the defaults of AppState; the system's version reaches versionProvider
// through s.version.
AppState AppState::atStart(Brightness brightness, int osMajorVersion) {
  AppState s;
  s.brightness = brightness;
  s.version = osMajorVersion;
  return s;
}

std::vector<cells::Override> buildAppStateOverrides(const AppState& s) {
  using namespace state;
  return {
      initProvider.overrideWithValue(s.isInit),
      backBlockProvider.overrideWithValue(s.backBlock),
      currentPageLabelProvider.overrideWithValue(s.pageLabel),
      packagesProvider.overrideWithValue(Shared<QList<Package>>(s.packages)),
      sortNumProvider.overrideWithValue(s.sortNum),
      viewSizeProvider.overrideWithValue(s.viewSize),
      sideWidthProvider.overrideWithValue(s.sideWidth),
      delayDataSourceProvider.overrideWithValue(Shared<DelayMap>(s.delayMap)),
      groupsProvider.overrideWithValue(Shared<QList<Group>>(s.groups)),
      checkIpNumProvider.overrideWithValue(s.checkIpNum),
      systemBrightnessProvider.overrideWithValue(s.brightness),
      runTimeProvider.overrideWithValue(s.runTime),
      providersProvider.overrideWithValue(Shared<QList<ExternalProvider>>(s.providers)),
      localIpProvider.overrideWithValue(s.localIp),
      requestsProvider.overrideWithValue(s.requests),
      versionProvider.overrideWithValue(s.version),
      logsProvider.overrideWithValue(s.logs),
      trafficsProvider.overrideWithValue(s.traffics),
      totalTrafficProvider.overrideWithValue(s.totalTraffic),
      realTunEnableProvider.overrideWithValue(s.realTunEnable),
      systemUiOverlayStyleStateProvider.overrideWithValue(s.systemUiOverlayStyle),
      coreStatusProvider.overrideWithValue(s.coreStatus),
  };
}

namespace state {

QCoro::Task<void> Providers::syncProviders() {
  // The local shared_ptr keeps the source alive while the coroutine is suspended. The old list
  // stays in place until the answer arrives, and also if the call throws.
  std::shared_ptr<CoreProvidersSource> core = container().read(coreProvidersSourceProvider);
  if (!core) throw AppError(QStringLiteral("CORE_NOT_CONNECTED"), QStringLiteral("the core is not connected"));
  QList<ExternalProvider> list = co_await core->getExternalProviders();
  setState(Shared<QList<ExternalProvider>>(std::move(list)));
}

// Replaces the first entry of the same name at its position. An unknown name changes nothing and
// adds no entry.
void Providers::setProvider(const std::optional<ExternalProvider>& provider) {
  if (!provider) return;
  const QList<ExternalProvider>& list = *state();
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (list.at(i).name != provider->name) continue;
    QList<ExternalProvider> next = list;
    next[i] = *provider;
    setState(Shared<QList<ExternalProvider>>(std::move(next)));
    return;
  }
}

void DelayDataSource::setDelay(const Delay& delay) {
  const std::optional<int> value = delay.value ? std::optional<int>(static_cast<int>(*delay.value)) : std::nullopt;
  const DelayMap& map = *state();
  const auto inner = map.constFind(delay.url);
  // Absent when the URL or the name is missing; two absent values are equal.
  const std::optional<int> current =
      inner != map.constEnd() ? inner->value(delay.name, std::nullopt) : std::optional<int>();
  // No change, no new state. An absent value for a name never seen is dropped here, while one that
  // follows a number is stored as an empty entry.
  if (current == value) return;
  // Both maps are copies (Qt's copy-on-write): the previous value keeps its
  // inner map as it was.
  DelayMap next = map;
  next[delay.url][delay.name] = value;
  setState(Shared<DelayMap>(std::move(next)));
}

Scheduler& Loading::scheduler() const { return *container().read(schedulerProvider); }

void Loading::start() {
  // A stop still waiting from the previous run must not switch off the new one.
  if (pending_) scheduler().cancel(*std::exchange(pending_, std::nullopt));
  started_ = scheduler().now();
  setState(true);
}

void Loading::stop() {
  if (started_) {
    Scheduler& s = scheduler();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(s.now() - *started_);
    // Too early to switch off: if 100 ms have passed, the timer runs for kMinimum less 100 ms.
    if (elapsed < kMinimum) {
      const auto seen = *started_;
      if (pending_) s.cancel(*pending_);
      // The timer holds a weak reference, so a pending stop does not keep the notifier alive and
      // does nothing once it is gone.
      std::weak_ptr<Loading> self = shared_from_this();
      pending_ = s.start(kMinimum - elapsed, [self, seen] {
        auto me = self.lock();
        if (!me) return;
        me->pending_.reset();
        // Only the run that asked for this stop may be ended; a later start() has put another time
        // in started_.
        if (me->started_ == seen) me->setState(false);
      });
      return;
    }
  }
  setState(false);
}

}  // namespace state

// Both limits belong to the narrower mode: 600 is mobile, 601 and 840 are laptop, 841 is desktop.
ViewMode state::viewModeOf(double width) {
  if (width <= 600) return ViewMode::mobile;
  if (width <= 840) return ViewMode::laptop;
  return ViewMode::desktop;
}

}  // namespace kalvento
