#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace kalvento {

enum class TunnelMode { rule, global, direct };
QString name(TunnelMode mode);

struct Traffic {
  qint64 up = 0;
  qint64 down = 0;
};
// Upload over download, each as a short traffic text per second.
QString trayTitle(const Traffic& t);

// What the tray shows of the app, rebuilt whenever one of its inputs changes.
struct TrayState {
  TunnelMode mode = TunnelMode::rule;
  int port = 7890;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  bool running = false;               // a run time is set
  bool connectionNeedsAttention = false;
  bool signedIn = false;              // the service account is active
  struct GroupEntry {
    QString name;
    QStringList proxies;
  };
  QList<GroupEntry> groups;
  QMap<QString, QString> selectedMap;  // group -> selected proxy
  bool showTrayTitle = false;
};

// What a menu item does when clicked; the tray manager runs it.
struct TrayAction {
  enum class Kind {
    none, show, toggleStart, toggleSpeedStatistics, changeMode, selectProxy, toggleTun, toggleSystemProxy,
    toggleAutoLaunch, copyEnv, signOut, exit,
  };
  Kind kind = Kind::none;
  TunnelMode mode = TunnelMode::rule;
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
