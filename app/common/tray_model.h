#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "models/state.h"

namespace kalvento {

// What a menu item does when clicked; the tray manager runs it.
struct TrayAction {
  enum class Kind {
    none, show, toggleStart, toggleSpeedStatistics, changeMode, selectProxy, toggleTun, toggleSystemProxy,
    toggleAutoLaunch, copyEnv, signOut, exit,
  };
  Kind kind = Kind::none;
  Mode mode = Mode::rule;
  QString group;
  QString proxy;
  QString clipboard;  // copyEnv: the text to put on the clipboard
  bool operator==(const TrayAction&) const = default;
};

struct TrayMenuItem {
  enum class Kind { normal, checkbox, separator, submenu };
  Kind kind = Kind::normal;
  QString label;
  bool checked = false;
  bool disabled = false;  // separators only
  TrayAction action;
  QList<TrayMenuItem> items;  // submenu
};

struct TrayView {
  QString icon;
  QString tooltip;
  QList<TrayMenuItem> menu;
  QString title;
};

// The tray's icon, tooltip, menu and title for a state: the host app draws it.
class Tray {
 public:
  static TrayView update(const Traffic& traffic, const TrayState& state);
  static QString getTryIcon(bool started);
  static QString updateTrayTitle(bool showTrayTitle, const Traffic& traffic);
};

}  // namespace kalvento
