/*
 * Holds the table of main pages and a few small rules for routes, scrolling and window dragging.
 * The pages of a view mode come from filtering that one table, so their order and membership are
 * decided in a single place. A view width picks a route kind, and the kind picks its duration. The
 * functions keep no state, so they can be called in any order.
 */
#include "common/navigation.h"

#include <cmath>

namespace kalvento {

QList<NavigationItem> Navigation::getItems(bool openLogs) {
  using M = NavigationItemMode;
  return {
      {"home_outlined", PageLabel::dashboard, std::nullopt, false, std::nullopt, {M::mobile, M::desktop}},
      {"cell_tower_outlined", PageLabel::proxies, std::nullopt, true, std::nullopt, {M::mobile, M::desktop}},
      {"folder", PageLabel::profiles, std::nullopt, true, std::nullopt, {M::desktop, M::more}},
      {"storefront_outlined", PageLabel::store, std::nullopt, true, std::nullopt, {M::mobile, M::desktop}},
      {"person_outline_rounded", PageLabel::account, std::nullopt, true, std::nullopt, {M::mobile, M::desktop}},
      {"settings_outlined", PageLabel::settings, std::nullopt, true, std::nullopt, {M::mobile, M::desktop}},
      {"view_timeline", PageLabel::requests, QStringLiteral("requestsDesc"), true, std::nullopt, {M::desktop, M::more}},
      {"ballot", PageLabel::connections, QStringLiteral("connectionsDesc"), true, std::nullopt, {M::desktop, M::more}},
      {"storage", PageLabel::resources, QStringLiteral("resourcesDesc"), true, std::nullopt, {M::more}},
      {"adb", PageLabel::logs, QStringLiteral("logsDesc"), true, std::nullopt,
       openLogs ? QList<M>{M::desktop, M::more} : QList<M>{}},
  };
}

QList<PageLabel> Navigation::offered(bool openLogs, NavigationItemMode mode) {
  QList<PageLabel> out;
  for (const NavigationItem& item : getItems(openLogs)) {
    // With logs closed, the logs row has an empty mode list, so it drops out here for every mode
    // yet stays in the table.
    if (item.modes.contains(mode)) out.append(item.label);
  }
  return out;
}

std::chrono::milliseconds transitionDuration(RouteKind kind) {
  switch (kind) {
    case RouteKind::common: return std::chrono::milliseconds(300);
    case RouteKind::desktop: return std::chrono::milliseconds(200);
    case RouteKind::popup: return std::chrono::milliseconds(250);
  }
  return std::chrono::milliseconds(300);
}

RouteKind routeFor(bool mobileView) { return mobileView ? RouteKind::common : RouteKind::desktop; }

ScrollSettle createBallisticSimulation(double pixels, double minExtent, double maxExtent, double velocity,
                                       double velocityTolerance) {
  // Tested before the speed, so a list resting outside its range is still brought back. At 1200 in
  // 0 to 1000 with velocity 300, the result is a jump to 1000 with velocity 0.
  if (pixels > maxExtent || pixels < minExtent) {
    // Straight to the violated edge, no spring back from where it was.
    return {ScrollSettle::Kind::jumpTo, pixels > maxExtent ? maxExtent : minExtent, std::min(0.0, velocity)};
  }
  if (std::abs(velocity) < velocityTolerance) return {};
  // Sitting exactly on an edge, a push outward settles at once while a push inward still flings:
  // at 1000 of 1000, velocity 50 stops and -50 flings.
  if ((velocity > 0 && pixels >= maxExtent) || (velocity < 0 && pixels <= minExtent)) return {};
  return {ScrollSettle::Kind::fling, 0, velocity};
}

QList<PointerKind> dragDevices() {
  return {PointerKind::touch,    PointerKind::stylus, PointerKind::invertedStylus,
          PointerKind::trackpad, PointerKind::mouse,  PointerKind::unknown};
}

bool buildsScrollbar(PlatformKind platform, bool vertical) {
  const bool desktop = platform == PlatformKind::linuxOs || platform == PlatformKind::macos || platform == PlatformKind::windows;
  return vertical && desktop;
}

}  // namespace kalvento
