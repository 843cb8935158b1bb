#pragma once

// The managers that follow the window and the app's life: the window's
// position and size into the settings, rendering paused while it is
// minimised, its close button and the system's termination request into the
// system actions; the "window_ext" plug-in; the header strip; the life
// cycle, the brightness and the derived states that start work.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/native_channels.h"
#include "common/platform_helpers.h"
#include "state/cells.h"

class QWindow;

namespace kalvento {

inline constexpr char kWindowExtChannelName[] = "window_ext";
// The header strip's height in the narrow layout.
inline constexpr double kWindowHeaderHeight = 28;

// Whether the strip stands above the app: systems from 11 on, narrow layout only.
bool showsWindowHeader(int osMajorVersion, bool mobileView);

// What a receiver of the "window_ext" plug-in's notices implements.
class WindowExtListener {
 public:
  virtual ~WindowExtListener() = default;
  virtual void onShouldTerminate() {}
};

// The app side of "window_ext": the host calls "shouldTerminate" when the
// system asks the app to end; every listener hears it, in registration order.
class WindowExtManager {
 public:
  explicit WindowExtManager(ChannelRegistry& channels);
  ~WindowExtManager();
  // On the app's plug-in channels, made on first use.
  static WindowExtManager& instance();

  void addListener(WindowExtListener* listener);
  void removeListener(WindowExtListener* listener);
  // The native side's call; answers null at once.
  Json handle(const QString& method);

 private:
  ChannelRegistry& channels_;
  std::vector<WindowExtListener*> listeners_;
};

// The window as the managers see it: queries and commands of the platform's
// window, and its events reported to the container.
class WindowPlugin {
 public:
  virtual ~WindowPlugin() = default;
  virtual QPointF position() = 0;
  virtual QSizeF size() = 0;
  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void startDragging() = 0;
};

// The window container's reactions to the window and to the host.
class WindowContainer : public WindowExtListener {
 public:
  struct Steps {
    std::function<void()> savePreferencesDebounce;
    std::function<void()> notifyFocus;  // the window-focus controller
    std::function<QCoro::Task<void>()> handleClose;
    std::function<QCoro::Task<void>()> handleExit;
  };
  WindowContainer(cells::Container& container, WindowPlugin& window, Render& render, Steps steps,
                  WindowExtManager& ext = WindowExtManager::instance());
  ~WindowContainer() override;

  void onMoved();
  void onResized();
  void onRestored();
  void onMinimized();
  void onFocused();
  void onCloseRequested();
  void onShouldTerminate() override;

 private:
  // Runs a reaction; what it throws is logged, never let out of the event.
  void guarded(const char* what, const std::function<void()>& reaction);
  void detached(const char* what, std::function<QCoro::Task<void>()> task);

  cells::Container& container_;
  WindowPlugin& window_;
  Render& render_;
  Steps steps_;
  WindowExtManager& ext_;
};

// The window's header strip in the narrow layout: drag to move, double
// click to maximise or back.
class WindowHeaderState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool maximized READ maximized NOTIFY maximizedChanged)
  Q_PROPERTY(double height READ height CONSTANT)

 public:
  WindowHeaderState(cells::Container& container, WindowPlugin& window, QObject* parent = nullptr);
  bool shown() const { return shown_; }
  bool maximized() const { return maximized_; }
  double height() const { return kWindowHeaderHeight; }
  Q_INVOKABLE void startDragging();
  Q_INVOKABLE void toggleMaximized();

 signals:
  void shownChanged();
  void maximizedChanged();

 private:
  void refresh();
  WindowPlugin& window_;
  bool shown_ = false;
  bool maximized_ = false;
  cells::Subscription version_, mobile_;
  cells::Container& container_;
};

// A QWindow as the window plug-in, its signals turned into the container's
// events.
class QWindowPlugin : public QObject, public WindowPlugin {
  Q_OBJECT

 public:
  explicit QWindowPlugin(QWindow* window, QObject* parent = nullptr);
  // Reports the window's events to the container from now on.
  void attach(WindowContainer* container);
  QPointF position() override;
  QSizeF size() override;
  bool isMaximized() override;
  void maximize() override;
  void unmaximize() override;
  void startDragging() override;

 private:
  QPointer<QWindow> window_;
  WindowContainer* container_ = nullptr;
  bool minimized_ = false;
};

// The frames of one window, switched off and on for the rendering pause.
// Qt Quick draws a frame for each update request the window gets (its
// animations and changed items ask for them); while stopped those are
// dropped, so nothing is drawn even where the window manager keeps a
// minimised window mapped. Started again, one frame is asked for at once.
class WindowFrames : public QObject {
  Q_OBJECT

 public:
  explicit WindowFrames(QWindow* window, QObject* parent = nullptr);
  void stop();
  void start();
  bool stopped() const { return stopped_; }
  // Frame requests dropped since the last stop.
  int dropped() const { return dropped_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  bool stopped_ = false;
  int dropped_ = 0;
};

// Runs fn once after the window's next frame has been drawn, asking for
// that frame; a window that is not a Qt Quick one runs it on the next turn
// of the event loop.
void afterNextFrame(QWindow* window, QObject* context, std::function<void()> fn);

// The life cycle of the app and the derived states that start work.
class AppStateManager : public QObject {
  Q_OBJECT

 public:
  enum class LifeCycle { resumed, inactive, hidden, paused, detached };
  struct Steps {
    std::function<void()> startCheck;               // the network detection's check
    std::function<void()> savePreferencesDebounce;
    std::function<void()> updateGroupsDebounce;
    std::function<QCoro::Task<void>(bool restore)> updateDns;
    std::function<void()> checkPermissions;
    std::function<void(std::function<void()>)> afterFrame;
    std::function<void()> tryCheckIp;
    std::function<void()> updateBrightness;
  };
  AppStateManager(cells::Container& container, Render& render, Steps steps, QObject* parent = nullptr);

  void onLifeCycle(LifeCycle state);
  void onBrightnessChanged();
  // A pointer over the window.
  void onHover();
  // Follows the application's state and palette from now on.
  void followApplication();
  // A pointer over the window resumes rendering from now on.
  void followPointer(QWindow* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  cells::Container& container_;
  Render& render_;
  Steps steps_;
  std::vector<cells::Subscription> subs_;
  QPointer<QWindow> pointer_window_;
};

QString name(AppStateManager::LifeCycle state);

}  // namespace kalvento
