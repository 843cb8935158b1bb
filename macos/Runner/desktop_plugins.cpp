/*
 * Draws the app's tray through QSystemTrayIcon and turns key grabs on the X server into callbacks.
 * On the tray side, draw() stores the newest items and buildMenu() makes a QMenu of them, at once
 * when no menu is open, otherwise after the open one hides. On the key side, registerKey() grabs a
 * key under an id and files its callback, and nativeEventFilter() maps X events back to that id.
 * Menu actions and key callbacks run from zero timers, outside the Qt signal or event that caused
 * them.
 */
#include "desktop_plugins.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "common/app_logger.h"
#include "platform/macos/x11_hotkeys.h"

namespace kalvento {

namespace {

// The tray's icon: a ring, filled while the connection runs.
QIcon StatusIcon(bool started) {
  // The 48-pixel circle starts at 8 and half of the 6-pixel pen falls outside it, so the paint
  // spans 5 to 59 of the 64 pixels and the smoothed edge is not cut off.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x90, 0x4a, 0x43), 6));
  p.setBrush(started ? QColor(0x90, 0x4a, 0x43) : QColor(Qt::transparent));
  p.drawEllipse(QRectF(8, 8, 48, 48));
  return QIcon(pixmap);
}

macos::HotKeyModifier ModifierOf(KeyboardModifier m) {
  switch (m) {
    case KeyboardModifier::alt: return macos::HotKeyModifier::alt;
    case KeyboardModifier::capsLock: return macos::HotKeyModifier::capsLock;
    case KeyboardModifier::control: return macos::HotKeyModifier::control;
    case KeyboardModifier::fn: return macos::HotKeyModifier::fn;
    case KeyboardModifier::meta: return macos::HotKeyModifier::meta;
    case KeyboardModifier::shift: return macos::HotKeyModifier::shift;
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when an enumerator is added and not handled.
  return macos::HotKeyModifier::fn;
}

}  // namespace

// ---- the tray ---------------------------------------------------------------------

QtTrayPlugin::QtTrayPlugin(QObject* parent) : QObject(parent) {}

// Defined here, where QMenu and QSystemTrayIcon are complete: the header only forward-declares
// them, and unique_ptr needs the full types to delete them.
QtTrayPlugin::~QtTrayPlugin() = default;

bool QtTrayPlugin::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTrayPlugin::draw(const TrayView& view) {
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // A left click shows the window; the right one opens the menu by itself.
      if (reason == QSystemTrayIcon::Trigger && onLeftClick) onLeftClick();
    });
  }
  const bool started = view.icon.contains(QLatin1String("status_2"));
  // A fresh QSystemTrayIcon has a null icon, so the first draw after construction or remove() sets
  // one even when started_icon_ already matches.
  if (icon_->icon().isNull() || started != started_icon_) icon_->setIcon(StatusIcon(started));
  started_icon_ = started;
  // An open menu is never replaced: that would close it under the user's
  // pointer (a state change while it is open, e.g. the groups arriving). Its
  // new items wait for it to close.
  pending_items_ = view.menu;
  if (!menu_ || !menu_->isVisible()) buildMenu();
  base_tooltip_ = view.tooltip;
  title_ = view.title;
  icon_->setToolTip(toolTip());
  icon_->show();
}

// Empties pending_items_ as it builds, so a call with nothing new, such as a hide with no draw()
// since, keeps the current menu.
void QtTrayPlugin::buildMenu() {
  if (!pending_items_) return;
  auto menu = std::make_unique<QMenu>();
  fill(menu.get(), *pending_items_);
  pending_items_.reset();
  connect(menu.get(), &QMenu::aboutToHide, this, [this] {
    // After the hide: a triggered item's action is posted from it, and the
    // old menu is deleted only once that is done.
    QTimer::singleShot(0, this, [this] {
      // Things may have moved on since the hide: remove() may have dropped the icon, or the menu
      // may be open again, and then its next hide brings the rebuild.
      if (icon_ && (!menu_ || !menu_->isVisible())) buildMenu();
    });
  });
  // The icon does not own its context menu, so it is pointed at the new one before the old one
  // goes.
  icon_->setContextMenu(menu.get());
  // The old menu may be the one that sent this rebuild.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
}

// Recurses for submenus. Actions and submenus belong to the menu they are added to, so deleting
// the top menu frees the whole tree.
void QtTrayPlugin::fill(QMenu* menu, const QList<TrayMenuItem>& items) {
  for (const TrayMenuItem& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator: menu->addSeparator(); break;
      case TrayMenuItem::Kind::submenu: fill(menu->addMenu(item.label), item.items); break;
      case TrayMenuItem::Kind::normal:
      case TrayMenuItem::Kind::checkbox: {
        QAction* a = menu->addAction(item.label);
        if (item.kind == TrayMenuItem::Kind::checkbox) {
          a->setCheckable(true);
          a->setChecked(item.checked);
        }
        // Copied, because item refers into the list that buildMenu() drops right after filling,
        // while the click comes later.
        const TrayAction action = item.action;
        connect(a, &QAction::triggered, this, [this, action] {
          // After the menu has closed: the action may rebuild it.
          QTimer::singleShot(0, this, [this, action] {
            if (onMenuAction) onMenuAction(action);
          });
        });
        break;
      }
    }
  }
}

QString QtTrayPlugin::toolTip() const {
  return title_.isEmpty() ? base_tooltip_ : base_tooltip_ + u'\n' + title_;
}

void QtTrayPlugin::setTitle(const QString& title) {
  title_ = title;
  // Without an icon only title_ changes. The next draw() replaces it with its view's title.
  if (icon_) icon_->setToolTip(toolTip());
}

// The icon goes before the menu it points to. A rebuild already posted finds no icon_ and does
// nothing.
void QtTrayPlugin::remove() {
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
  pending_items_.reset();
}

// ---- hot keys ---------------------------------------------------------------------

XcbHotKeyPlugin::XcbHotKeyPlugin(QObject* parent) : QObject(parent) {
  // Null without a QGuiApplication or on a platform other than X11. grabber_ then stays empty,
  // which the other methods take as unsupported.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) {
    commonPrint().log(QStringLiteral("hot keys: not supported on ") + QGuiApplication::platformName() +
                          QStringLiteral(" (system-wide keys need X11; Wayland has none)"),
                      LogLevel::warning);
    return;
  }
  xcb_connection_t* c = x11->connection();
  // Keys are grabbed on the first screen's root window over Qt's own connection, so their events
  // arrive in Qt's loop and pass the filter installed below.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  grabber_ = std::make_unique<macos::X11HotKeys>(c, screen->root);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XcbHotKeyPlugin::~XcbHotKeyPlugin() {
  if (grabber_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Ids are not reset, so a later key never shares one with a dropped key. A callback already posted
// still runs.
QCoro::Task<void> XcbHotKeyPlugin::unregisterAll() {
  if (grabber_) grabber_->ungrabAll();
  handlers_.clear();
  co_return;
}

// A coroutine: both throws reach the caller when it awaits the task, not at the call.
QCoro::Task<void> XcbHotKeyPlugin::registerKey(HotKeySpec key, std::function<void()> onKeyDown) {
  if (!grabber_) throw std::runtime_error("system-wide hot keys need X11");
  std::vector<macos::HotKeyModifier> modifiers;
  for (KeyboardModifier m : key.modifiers) modifiers.push_back(ModifierOf(m));
  // Taken before the grab, so a refused key uses up its id: if 3 fails, the next key gets 4 and no
  // callback is filed under 3.
  const int id = next_++;
  if (const std::optional<std::string> error = grabber_->grab(id, static_cast<uint32_t>(key.usage), modifiers))
    throw std::runtime_error(*error);
  commonPrint().log(QStringLiteral("hot key grabbed: usage=%1 modifiers=%2").arg(key.usage).arg(key.modifiers.size()));
  handlers_.insert(id, std::move(onKeyDown));
  co_return;
}

bool XcbHotKeyPlugin::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!grabber_ || eventType != "xcb_generic_event_t") return false;
  const std::optional<int> id = grabber_->match(static_cast<const xcb_generic_event_t*>(message));
  if (!id) return false;
  // value() gives a copy, or an empty function for an id without a callback. The event counts as
  // handled either way, and returning true keeps it from Qt.
  if (std::function<void()> handler = handlers_.value(*id)) {
    // Outside the event dispatch: the action may show or hide windows.
    QTimer::singleShot(0, this, std::move(handler));
  }
  return true;
}

}  // namespace kalvento
