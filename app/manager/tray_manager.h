#pragma once

// The tray and the hot keys: the tray's icon, tooltip, menu and title kept
// in step with the app's state, its clicks answered; the user's system-wide
// hot keys registered whenever their list changes, and run.

#include <QList>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <optional>
#include <set>

#include "common/platform_helpers.h"
#include "common/tray_model.h"
#include "models/config.h"
#include "state/cells.h"

namespace kalvento {

// The desktop's tray, as the manager draws on it.
class TrayPlugin {
 public:
  virtual ~TrayPlugin() = default;
  // A tray is there to hold the icon (a status notifier host or an X11 tray).
  virtual bool available() const = 0;
  virtual void draw(const TrayView& view) = 0;
  // The live speed beside the icon; on the desktop it is part of the tooltip.
  virtual void setTitle(const QString& title) = 0;
  virtual void remove() = 0;
  // Reported by the plug-in.
  std::function<void()> onLeftClick;
  std::function<void(const TrayAction&)> onMenuAction;
};

class TrayManager {
 public:
  struct Steps {
    std::function<bool()> signedIn;           // the account is signed in
    std::function<void()> show;               // the window shown and focused
    std::function<void(const TrayAction&)> run;  // a menu item's action
  };
  TrayManager(cells::Container& container, TrayPlugin& tray, Render& render, Steps steps);
  ~TrayManager();

  // The tray drawn again from the current state.
  void updateTray();
  void removeTray();

 private:
  void onMenuAction(const TrayAction& action);
  cells::Container& container_;
  TrayPlugin& tray_;
  Render& render_;
  Steps steps_;
  std::optional<QString> title_;  // the title the tray shows
  std::vector<cells::Subscription> subs_;
};

// The physical keys and modifiers of one system-wide hot key.
struct HotKeySpec {
  QString id;  // a version-4 UUID
  int usage = 0;  // USB HID usage (keyboard page)
  QList<KeyboardModifier> modifiers;
};

// The desktop's global hot keys.
class HotKeyPlugin {
 public:
  virtual ~HotKeyPlugin() = default;
  virtual QCoro::Task<void> unregisterAll() = 0;
  // Throws when the key cannot be registered.
  virtual QCoro::Task<void> registerKey(HotKeySpec key, std::function<void()> onKeyDown) = 0;
};

class HotKeyManager {
 public:
  // The action of each HotAction.
  using Run = std::function<void(HotAction)>;
  HotKeyManager(cells::Container& container, HotKeyPlugin& plugin, Run run);
  ~HotKeyManager();

  // Unregisters every key, then registers those with a key and a modifier.
  QCoro::Task<void> updateHotKeys(QList<HotKeyAction> actions);
  // The registration under way, if any (tests).
  bool updating() const { return *updating_ > 0; }

 private:
  cells::Container& container_;
  HotKeyPlugin& plugin_;
  Run run_;
  cells::Subscription sub_;
  std::shared_ptr<int> updating_ = std::make_shared<int>(0);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvento
