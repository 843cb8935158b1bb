#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

#include "models/enums.h"
#include "models/state.h"

namespace kalvento {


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
