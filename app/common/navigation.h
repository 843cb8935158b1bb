#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

namespace kalvento {

enum class PageLabel { dashboard, proxies, profiles, store, account, settings, requests, connections, resources, logs };
QString name(PageLabel label);

enum class NavigationItemMode { mobile, desktop, more };

// One main page: the screens build it from label (the page's key too) and icon.
struct NavigationItem {
  QString icon;  // Material icon name
  PageLabel label;
  std::optional<QString> description;  // message key
  bool keep = true;                     // the page keeps its state while another is shown
  std::optional<QString> path;
  QList<NavigationItemMode> modes;
};

// The view is mobile while the window is at most this wide (logical pixels).
inline constexpr int kMobileViewMaxWidth = 600;

class Navigation {
 public:
  // The ten main pages in their order; a new list on every call.
  static QList<NavigationItem> getItems(bool openLogs);
  // The pages offered in a view mode (mobile: the bottom bar, desktop: the side rail).
  static QList<PageLabel> offered(bool openLogs, NavigationItemMode mode);
};

// Routes: a narrow window pushes with a shared-axis slide, a wide one fades.
enum class RouteKind { common, desktop, popup };
std::chrono::milliseconds transitionDuration(RouteKind kind);
RouteKind routeFor(bool mobileView);

// The app-wide scroll behaviour: every pointer kind drags lists (the mouse
// too), and only a vertical list on a desktop platform gets the app's bar.
enum class PointerKind { touch, stylus, invertedStylus, trackpad, mouse, unknown };
enum class PlatformKind { linuxOs, macos, windows, android, fuchsia, ios };
QList<PointerKind> dragDevices();
bool buildsScrollbar(PlatformKind platform, bool vertical);

// How a released list settles (the clamping physics of the request and log lists).
struct ScrollSettle {
  enum class Kind { none, jumpTo, fling };
  Kind kind = Kind::none;
  double target = 0;    // jumpTo: the violated edge
  double velocity = 0;  // jumpTo: min(0, v); fling: v
};
ScrollSettle createBallisticSimulation(double pixels, double minExtent, double maxExtent, double velocity,
                                       double velocityTolerance);

}  // namespace kalvento
