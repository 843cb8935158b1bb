#pragma once

// What the proxies view, the node lists and the tray show of the core's
// groups: the groups visible in the current mode, the current profile's
// selections, the member each group resolves to and the delay shown for it.

#include <optional>

#include "common/compute.h"
#include "common/formatting.h"
#include "models/state.h"
#include "state/app_state.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"

namespace kalvento::state {

// The groups with the current choices blanked: a report that differs only in
// them is equal.
QList<Group> withoutChoices(const QList<Group>& groups);
GroupsState currentGroupsOf(Mode mode, const QList<Group>& groups);

inline const cells::DerivedCell<GroupsState> currentGroupsStateProvider(
    "currentGroupsStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      const Mode mode = ref.watch(cells::select(patchVantorConfigProvider, [](const PatchVantorConfig& p) { return p.mode; }));
      const QList<Group> groups =
          ref.watch(cells::select(groupsProvider, [](const Shared<QList<Group>>& g) { return withoutChoices(*g); }));
      return currentGroupsOf(mode, groups);
    });

// The current profile's selections; empty without a current profile. Other
// changes of the profile tell nobody.
inline const cells::DerivedCell<SelectedMap> selectedMapProvider(
    "selectedMapProvider", Lifetime::autoDispose, [](Ref& ref) {
      return ref.watch(cells::select(currentProfileProvider, [](const std::optional<Profile>& p) {
        SelectedMap m;
        if (p) {
          for (const auto& [group, member] : p->selectedMap) m.insert(group, member);
        }
        return m;
      }));
    });

// The member stored for the group.
inline const cells::DerivedFamily<QString, std::optional<QString>> proxyNameProvider(
    "proxyNameProvider", Lifetime::autoDispose, [](Ref& ref, const QString& group) {
      return ref.watch(cells::select(selectedMapProvider, [group](const SelectedMap& m) {
        const auto it = m.constFind(group);
        return it == m.constEnd() ? std::nullopt : std::optional<QString>(*it);
      }));
    });

// The group's current choice: the core's for URL-test and fallback groups
// when it reports one, else the stored member first; none for no such group.
inline const cells::DerivedFamily<QString, std::optional<QString>> selectedProxyNameProvider(
    "selectedProxyNameProvider", Lifetime::autoDispose, [](Ref& ref, const QString& name) -> std::optional<QString> {
      const std::optional<QString> stored = ref.watch(proxyNameProvider(name));
      const std::optional<Group> group =
          ref.watch(cells::select(groupsProvider, [name](const Shared<QList<Group>>& g) { return getGroup(*g, name); }));
      if (!group) return std::nullopt;
      return group->getCurrentSelectedName(stored.value_or(QString()));
    });

// Where the name leads through the groups' choices; a loop of stale
// selections ends at the first name met again.
inline const cells::DerivedFamily<QString, SelectedProxyState> realSelectedProxyStateProvider(
    "realSelectedProxyStateProvider", Lifetime::autoDispose, [](Ref& ref, const QString& name) {
      const Shared<QList<Group>> groups = ref.watch(groupsProvider);
      return computeRealSelectedProxyState(name, *groups, ref.watch(selectedMapProvider));
    });

// The URL given when not blank, else the app's test URL, trimmed; else "".
inline const cells::DerivedFamily<std::optional<QString>, QString> realTestUrlProvider(
    "realTestUrlProvider", Lifetime::autoDispose, [](Ref& ref, const std::optional<QString>& url) {
      return StringExtension::takeFirstValid(url, {ref.watch(appSettingProvider).testUrl});
    });

// A proxy or group and the test URL its caller passes.
struct DelayKey {
  QString proxyName;
  std::optional<QString> testUrl;
  bool operator==(const DelayKey&) const = default;
  friend std::size_t qHash(const DelayKey& k, std::size_t seed) {
    return qHash(k.proxyName, seed) ^ (k.testUrl ? qHash(*k.testUrl, 0) * 31 + 1 : 0);
  }
  QString cellText() const {
    return QStringLiteral("(proxyName: %1, testUrl: %2)").arg(proxyName, testUrl.value_or(QStringLiteral("null")));
  }
};

// The delay of the member the name resolves to, at the test URL of the last
// group whose choice was followed, else at the fallback URL.
inline const cells::DerivedFamily<DelayKey, std::optional<int>> delayProvider(
    "delayProvider", Lifetime::autoDispose, [](Ref& ref, const DelayKey& key) -> std::optional<int> {
      const QString fallback = ref.watch(realTestUrlProvider(key.testUrl));
      const SelectedProxyState s = ref.watch(realSelectedProxyStateProvider(key.proxyName));
      const QString url = StringExtension::takeFirstValid(s.testUrl, {fallback});
      const QString proxy = s.proxyName;
      return ref.watch(cells::select(delayDataSourceProvider, [url, proxy](const Shared<DelayMap>& m) -> std::optional<int> {
        const auto byUrl = m->constFind(url);
        if (byUrl == m->constEnd()) return std::nullopt;
        const auto it = byUrl->constFind(proxy);
        return it == byUrl->constEnd() ? std::nullopt : *it;
      }));
    });

}  // namespace kalvento::state
