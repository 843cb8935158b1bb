#pragma once

// The desktop's tray and global hot keys for the app's managers: a
// QSystemTrayIcon drawing the tray the app describes, and key grabs on the
// X server (Wayland has no global grabs: there the keys are refused, logged).

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "manager/tray_manager.h"

class QMenu;
class QSystemTrayIcon;

namespace kalvento {

namespace macos {
class X11HotKeys;
}

class QtTrayPlugin : public QObject, public TrayPlugin {
  Q_OBJECT

 public:
  explicit QtTrayPlugin(QObject* parent = nullptr);
  ~QtTrayPlugin() override;
  bool available() const override;
  void draw(const TrayView& view) override;
  void setTitle(const QString& title) override;
  void remove() override;
  // What is drawn now (tests).
  QString toolTip() const;
  QMenu* menu() const { return menu_.get(); }

 private:
  void buildMenu();
  void fill(QMenu* menu, const QList<TrayMenuItem>& items);
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::optional<QList<TrayMenuItem>> pending_items_;  // drawn once the open menu closes
  QString base_tooltip_;
  QString title_;
  bool started_icon_ = false;
};

class XcbHotKeyPlugin : public QObject, public HotKeyPlugin, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit XcbHotKeyPlugin(QObject* parent = nullptr);
  ~XcbHotKeyPlugin() override;
  bool supported() const { return grabber_ != nullptr; }
  QCoro::Task<void> unregisterAll() override;
  QCoro::Task<void> registerKey(HotKeySpec key, std::function<void()> onKeyDown) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::unique_ptr<macos::X11HotKeys> grabber_;
  QHash<int, std::function<void()>> handlers_;
  int next_ = 1;
};

}  // namespace kalvento
