#pragma once

// The derived view states: no JSON form, never stored; their equality decides
// when the tray, the navigation or a core update is redone.

#include <QString>
#include <chrono>
#include <functional>
#include <tuple>

#include "models/config.h"
#include "models/core.h"
#include "models/enums.h"
#include "models/live.h"
#include "models/models.h"
#include "models/record.h"
#include "models/vantor.h"

namespace kalvento {

// Selection tuples: equal when every member is equal, collections by content
// (OrderedSet, OrderedMap, QList) — a newly built list with the same
// elements notifies nobody. Different member types are different types.
template <class A>
struct VM {
  A a;
  bool operator==(const VM&) const = default;
  friend std::size_t qHash(const VM& v, std::size_t seed) {
    std::size_t h = seed;
    h = h * 31 + qHash(v.a, 0);
    return h;
  }
};
template <class A, class B>
struct VM2 {
  A a;
  B b;
  bool operator==(const VM2&) const = default;
  friend std::size_t qHash(const VM2& v, std::size_t seed) {
    std::size_t h = seed;
    h = h * 31 + qHash(v.a, 0); h = h * 31 + qHash(v.b, 0);
    return h;
  }
};
template <class A, class B, class C>
struct VM3 {
  A a;
  B b;
  C c;
  bool operator==(const VM3&) const = default;
  friend std::size_t qHash(const VM3& v, std::size_t seed) {
    std::size_t h = seed;
    h = h * 31 + qHash(v.a, 0); h = h * 31 + qHash(v.b, 0); h = h * 31 + qHash(v.c, 0);
    return h;
  }
};
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a;
  B b;
  C c;
  D d;
  E e;
  bool operator==(const VM5&) const = default;
  friend std::size_t qHash(const VM5& v, std::size_t seed) {
    std::size_t h = seed;
    h = h * 31 + qHash(v.a, 0); h = h * 31 + qHash(v.b, 0); h = h * 31 + qHash(v.c, 0); h = h * 31 + qHash(v.d, 0); h = h * 31 + qHash(v.e, 0);
    return h;
  }
};

// One page of the navigation; the screens find its page by the label.
struct NavigationItem {
  QString icon;  // Material icon name
  PageLabel label = PageLabel::dashboard;
  std::optional<QString> description;  // message key
  bool keep = true;                     // the page keeps its state while another is shown
  std::optional<QString> path;
  QList<NavigationItemMode> modes;
  KALVENTO_RECORD(NavigationItem)
};

// A transient status message; equality leaves the duration out.
struct CommonMessage {
  QString id;
  QString text;
  std::chrono::milliseconds duration{3000};
  std::optional<QString> actionState;  // the label of the action offered with it
  KALVENTO_RECORD_NO_EQUALITY(CommonMessage)
  bool operator==(const CommonMessage& o) const {
    return id == o.id && text == o.text && actionState == o.actionState;
  }
  // A new id (UUID v4), shown three seconds.
  static CommonMessage create(const QString& text, std::optional<QString> actionState = std::nullopt);
};

// Search in the app bar. The callback is equal only to itself.
struct AppBarSearchState {
  std::shared_ptr<const std::function<void(const QString&)>> onSearch;
  bool autoAddSearch = true;
  std::optional<QString> query;
  KALVENTO_RECORD(AppBarSearchState)
};

// What a page adds to the app bar; only the search state is ever set here.
struct AppBarState {
  std::optional<AppBarSearchState> searchState;
  KALVENTO_RECORD(AppBarState)
};

struct ProfilesState {
  QList<Profile> profiles;
  std::optional<qint64> currentProfileId;
  qint64 columns = 1;
  KALVENTO_RECORD(ProfilesState)
};

struct NetworkDetectionState {
  bool isLoading = false;
  std::optional<IpInfo> ipInfo;
  KALVENTO_RECORD(NetworkDetectionState)
};

// Everything the tray menu shows.
struct TrayState {
  Mode mode = Mode::rule;
  qint64 port = 7890;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<QString> locale;
  std::optional<Brightness> brightness;
  QList<Group> groups;
  SelectedMap selectedMap;  // group -> selected proxy
  bool showTrayTitle = false;
  // What the host's menu adds: a run time is set, the connection wants a
  // look, the service account is active.
  bool running = false;
  bool connectionNeedsAttention = false;
  bool signedIn = false;
  KALVENTO_RECORD(TrayState)
};

struct TrayTitleState {
  Traffic traffic;
  bool showTrayTitle = false;
  KALVENTO_RECORD(TrayTitleState)
};

struct NavigationState {
  PageLabel pageLabel = PageLabel::dashboard;
  QList<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<QString> locale;
  qint64 currentIndex = 0;
  KALVENTO_RECORD(NavigationState)
  // The position of the page's last item, 0 when it is not there.
  static qint64 indexOf(const QList<NavigationItem>& items, PageLabel page);
};

struct NavigationItemsState {
  QList<NavigationItem> value;
  KALVENTO_RECORD(NavigationItemsState)
};

struct GroupsState {
  QList<Group> value;
  KALVENTO_RECORD(GroupsState)
};

// What the system-proxy switch needs ("bassDomain" is spelt so).
struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  QStringList bassDomain;
  qint64 port = 7890;
  KALVENTO_RECORD(ProxyState)
};

struct DashboardState {
  QList<DashboardWidget> dashboardWidgets;
  double contentWidth = 0;
  KALVENTO_RECORD(DashboardState)
};

struct ComputeGroupsState {
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::none;
  DelayMap delayMap;
  SelectedMap selectedMap;
  QString defaultTestUrl;
  KALVENTO_RECORD(ComputeGroupsState)
};

struct MakeRealProfileState {
  QString profilesPath;
  qint64 profileId = 0;
  JsonValue rawConfig;
  PatchVantorConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  QList<ProxyGroup> proxyGroups;
  QList<Rule> rules;
  QList<Rule> addedRules;
  QString defaultUA;
  KALVENTO_RECORD(MakeRealProfileState)
};

struct SetupState {
  std::optional<qint64> profileId;
  std::optional<qint64> profileLastUpdateDate;  // ms since the epoch
  OverwriteType overwriteType = OverwriteType::standard;
  QList<Rule> rules;
  QList<ProxyGroup> proxyGroups;
  QList<Rule> addedRules;
  std::optional<Script> script;
  bool overrideDns = false;
  Dns dns;
  KALVENTO_RECORD(SetupState)
};

}  // namespace kalvento
