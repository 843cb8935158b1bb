/*
 * Gives each record struct of the header its recordFields overload, a tuple that pairs member
 * pointers with names, and expands KALVENTO_RECORD_IMPL right after it. A std::type_identity tag
 * tells the overloads apart, so picking one needs no state object. Their return type is deduced,
 * so a body has to stand before any code that calls it. Two functions do work of their own:
 * CommonMessage::create makes a fresh message, and NavigationState::indexOf turns a page into a
 * list position.
 */
#include "models/state.h"

#include <QUuid>

#include "models/record_impl.h"

namespace kalvento {

using rec::f;

// A new member of the struct needs an entry here too; without one, code that walks the tuple does
// not see it.
auto recordFields(std::type_identity<NavigationItem>) {
  using N = NavigationItem;
  return std::tuple{f(&N::icon, "icon"), f(&N::label, "label"),   f(&N::description, "description"),
                    f(&N::keep, "keep"), f(&N::path, "path"),     f(&N::modes, "modes")};
}
KALVENTO_RECORD_IMPL(NavigationItem)

auto recordFields(std::type_identity<CommonMessage>) {
  using C = CommonMessage;
  // duration is the one member left out, in step with operator==: two messages that differ only in
  // 3000 or 5000 ms count as equal.
  return std::tuple{f(&C::id, "id"), f(&C::text, "text"), f(&C::actionState, "actionState")};
}
KALVENTO_RECORD_IMPL(CommonMessage)

CommonMessage CommonMessage::create(const QString& text, std::optional<QString> actionState) {
  // The braces fill the members by position, so the order must stay that of the declaration. Each
  // call draws a new UUID and the id takes part in equality, so two messages with the same text
  // are still unequal.
  return {QUuid::createUuid().toString(QUuid::WithoutBraces), text, std::chrono::milliseconds(3000),
          std::move(actionState)};
}

auto recordFields(std::type_identity<AppBarSearchState>) {
  using A = AppBarSearchState;
  // onSearch is a shared_ptr, which compares by address: two separately made callbacks differ even
  // when they do the same.
  return std::tuple{f(&A::onSearch, "onSearch"), f(&A::autoAddSearch, "autoAddSearch"), f(&A::query, "query")};
}
KALVENTO_RECORD_IMPL(AppBarSearchState)

auto recordFields(std::type_identity<AppBarState>) { return std::tuple{f(&AppBarState::searchState, "searchState")}; }
KALVENTO_RECORD_IMPL(AppBarState)

auto recordFields(std::type_identity<ProfilesState>) {
  using P = ProfilesState;
  return std::tuple{f(&P::profiles, "profiles"), f(&P::currentProfileId, "currentProfileId"),
                    f(&P::columns, "columns")};
}
KALVENTO_RECORD_IMPL(ProfilesState)

auto recordFields(std::type_identity<NetworkDetectionState>) {
  using N = NetworkDetectionState;
  return std::tuple{f(&N::isLoading, "isLoading"), f(&N::ipInfo, "ipInfo")};
}
KALVENTO_RECORD_IMPL(NetworkDetectionState)

auto recordFields(std::type_identity<TrayState>) {
  using T = TrayState;
  return std::tuple{f(&T::mode, "mode"),
                    f(&T::port, "port"),
                    f(&T::autoLaunch, "autoLaunch"),
                    f(&T::systemProxy, "systemProxy"),
                    f(&T::tunEnable, "tunEnable"),
                    f(&T::isStart, "isStart"),
                    f(&T::locale, "locale"),
                    f(&T::brightness, "brightness"),
                    f(&T::groups, "groups"),
                    f(&T::selectedMap, "selectedMap"),
                    f(&T::showTrayTitle, "showTrayTitle"),
                    f(&T::running, "running"),
                    f(&T::connectionNeedsAttention, "connectionNeedsAttention"),
                    f(&T::signedIn, "signedIn")};
}
KALVENTO_RECORD_IMPL(TrayState)

auto recordFields(std::type_identity<TrayTitleState>) {
  return std::tuple{f(&TrayTitleState::traffic, "traffic"), f(&TrayTitleState::showTrayTitle, "showTrayTitle")};
}
KALVENTO_RECORD_IMPL(TrayTitleState)

auto recordFields(std::type_identity<NavigationState>) {
  using N = NavigationState;
  // currentIndex is a value of its own; nothing here recomputes it when pageLabel or
  // navigationItems change.
  return std::tuple{f(&N::pageLabel, "pageLabel"), f(&N::navigationItems, "navigationItems"),
                    f(&N::viewMode, "viewMode"), f(&N::locale, "locale"), f(&N::currentIndex, "currentIndex")};
}
KALVENTO_RECORD_IMPL(NavigationState)

qint64 NavigationState::indexOf(const QList<NavigationItem>& items, PageLabel page) {
  // The last item of the page: the later entry wins where a page is listed twice.
  for (qsizetype i = items.size() - 1; i >= 0; --i) {
    // Coming from the end, the first hit is the last match: with the page at positions 0 and 2,
    // this returns 2. The index is signed, so an empty list starts at -1 and skips the loop.
    if (items[i].label == page) return i;
  }
  // 0 also stands for an empty list, so it does not prove that an item exists at that position.
  return 0;
}

auto recordFields(std::type_identity<NavigationItemsState>) {
  return std::tuple{f(&NavigationItemsState::value, "value")};
}
KALVENTO_RECORD_IMPL(NavigationItemsState)

auto recordFields(std::type_identity<GroupsState>) { return std::tuple{f(&GroupsState::value, "value")}; }
KALVENTO_RECORD_IMPL(GroupsState)

auto recordFields(std::type_identity<ProxyState>) {
  using P = ProxyState;
  return std::tuple{f(&P::isStart, "isStart"), f(&P::systemProxy, "systemProxy"), f(&P::bassDomain, "bassDomain"),
                    f(&P::port, "port")};
}
KALVENTO_RECORD_IMPL(ProxyState)

auto recordFields(std::type_identity<DashboardState>) {
  return std::tuple{f(&DashboardState::dashboardWidgets, "dashboardWidgets"),
                    f(&DashboardState::contentWidth, "contentWidth")};
}
KALVENTO_RECORD_IMPL(DashboardState)

auto recordFields(std::type_identity<ComputeGroupsState>) {
  using C = ComputeGroupsState;
  return std::tuple{f(&C::proxiesData, "proxiesData"), f(&C::sortType, "sortType"), f(&C::delayMap, "delayMap"),
                    f(&C::selectedMap, "selectedMap"), f(&C::defaultTestUrl, "defaultTestUrl")};
}
KALVENTO_RECORD_IMPL(ComputeGroupsState)

auto recordFields(std::type_identity<MakeRealProfileState>) {
  using M = MakeRealProfileState;
  return std::tuple{f(&M::profilesPath, "profilesPath"),
                    f(&M::profileId, "profileId"),
                    f(&M::rawConfig, "rawConfig"),
                    f(&M::realPatchConfig, "realPatchConfig"),
                    f(&M::overrideDns, "overrideDns"),
                    f(&M::appendSystemDns, "appendSystemDns"),
                    f(&M::proxyGroups, "proxyGroups"),
                    f(&M::rules, "rules"),
                    f(&M::addedRules, "addedRules"),
                    f(&M::defaultUA, "defaultUA")};
}
KALVENTO_RECORD_IMPL(MakeRealProfileState)

auto recordFields(std::type_identity<SetupState>) {
  using S = SetupState;
  // profileId is optional here, so having no profile stays distinct from id 0. dns is listed
  // whatever overrideDns says.
  return std::tuple{f(&S::profileId, "profileId"),
                    f(&S::profileLastUpdateDate, "profileLastUpdateDate"),
                    f(&S::overwriteType, "overwriteType"),
                    f(&S::rules, "rules"),
                    f(&S::proxyGroups, "proxyGroups"),
                    f(&S::addedRules, "addedRules"),
                    f(&S::script, "script"),
                    f(&S::overrideDns, "overrideDns"),
                    f(&S::dns, "dns")};
}
KALVENTO_RECORD_IMPL(SetupState)

}  // namespace kalvento
