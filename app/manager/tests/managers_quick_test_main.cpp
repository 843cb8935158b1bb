// Qt Quick Tests of the rendering pause on a real window: the window's own
// minimise, focus, restore and pointer events reach the window and life-cycle
// managers, whose pause runs on a clock the test moves; the frames counted
// are the ones Qt Quick draws.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>
#include <memory>

#include "common/platform_helpers.h"
#include "common/timing.h"
#include "manager/window_manager.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/settings_cells.h"
#include "testing/cells_test_util.h"

namespace {

using namespace kalvento;

// Gives the QML tests a hand on the managers: attach() builds them over the test's window,
// advance() and resumed() drive them, and the properties report the outcome. One changed signal
// serves every property.
class RenderProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  Q_PROPERTY(int frames READ frames NOTIFY changed)
  Q_PROPERTY(int dropped READ dropped NOTIFY changed)
  Q_PROPERTY(QStringList calls READ calls NOTIFY changed)
  Q_PROPERTY(int framesAtIpCheck READ framesAtIpCheck NOTIFY changed)

 public:
  // False while nothing is attached, so QML may read it before attach() and after detach().
  bool paused() const { return render_ && render_->paused(); }
  int frames() const { return frames_; }
  int dropped() const { return frames_hook_ ? frames_hook_->dropped() : 0; }
  QStringList calls() const { return calls_; }
  int framesAtIpCheck() const { return frames_at_ip_check_; }

  // The managers over this window, as the host builds them.
  Q_INVOKABLE void attach(QQuickWindow* window) {
    // A second attach replaces the first set of managers. The frame count and the IP check mark
    // carry over, so tests need to compare them with an earlier reading.
    detach();
    window_ = window;
    container_ = testing::StartContainer(AppState::atStart(Brightness::light, kLinuxOsMajorVersion));
    frames_hook_ = std::make_unique<WindowFrames>(window);
    // Pausing and resuming act on the frames hook through these two callbacks, so the hook is made
    // before Render and outlives it in detach().
    render_ = std::make_unique<Render>([this] { frames_hook_->stop(); }, [this] { frames_hook_->start(); }, clock_);
    plugin_ = std::make_unique<QWindowPlugin>(window);
    WindowContainer::Steps ws;
    ws.savePreferencesDebounce = [this] { note("save"); };
    ws.notifyFocus = [this] { note("focus"); };
    container_window_ = std::make_unique<WindowContainer>(*container_, *plugin_, *render_, std::move(ws), ext_);
    plugin_->attach(container_window_.get());
    AppStateManager::Steps as;
    as.checkPermissions = [this] { note("permissions"); };
    as.afterFrame = [this](std::function<void()> fn) { afterNextFrame(window_, this, std::move(fn)); };
    as.tryCheckIp = [this] {
      // The frame count at the moment of the check lets a test tell whether a frame was drawn
      // before it.
      frames_at_ip_check_ = frames_;
      note("checkIp");
    };
    app_state_ = std::make_unique<AppStateManager>(*container_, *render_, std::move(as));
    app_state_->followPointer(window);
    frames_connection_ = connect(window, &QQuickWindow::frameSwapped, this, [this] {
      ++frames_;
      emit changed();
    });
    // Drops calls noted while the managers were being set up, so a test starts from an empty list.
    calls_.clear();
    emit changed();
  }
  Q_INVOKABLE void detach() {
    // Frame counting stops first; on the first attach the connection is still empty and this does
    // nothing. The managers then go before the objects they were built on, the container last.
    disconnect(frames_connection_);
    app_state_.reset();
    container_window_.reset();
    plugin_.reset();
    render_.reset();
    frames_hook_.reset();
    container_.reset();
  }
  Q_INVOKABLE void advance(int ms) {
    clock_.advance(milliseconds(ms));
    // Timers that fire can change paused and dropped without a signal of their own, so QML is told
    // here.
    emit changed();
  }
  Q_INVOKABLE void resumed() {
    // Needs an attached window, since there is no life-cycle manager before that.
    app_state_->onLifeCycle(AppStateManager::LifeCycle::resumed);
    emit changed();
  }
  Q_INVOKABLE void clearCalls() {
    calls_.clear();
    emit changed();
  }

 signals:
  void changed();

 private:
  void note(const QString& call) {
    calls_ << call;
    emit changed();
  }
  ManualScheduler clock_;
  ChannelRegistry channels_;
  WindowExtManager ext_{channels_};
  QPointer<QQuickWindow> window_;
  std::unique_ptr<cells::Container> container_;
  std::unique_ptr<WindowFrames> frames_hook_;
  std::unique_ptr<Render> render_;
  std::unique_ptr<QWindowPlugin> plugin_;
  std::unique_ptr<WindowContainer> container_window_;
  std::unique_ptr<AppStateManager> app_state_;
  QMetaObject::Connection frames_connection_;
  QStringList calls_;
  int frames_ = 0;
  // -1 until the first IP check, which no real frame count can equal.
  int frames_at_ip_check_ = -1;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  // Qt Quick Test calls this slot by name once the engine exists, which makes the probe available
  // to the tests as Probe.
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("Probe"), &probe_);
  }
  // Called by name after the last test, so the managers are taken down even if a test left them
  // attached.
  void cleanupTestCase() { probe_.detach(); }

 private:
  RenderProbe probe_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(managers, Setup)

#include "managers_quick_test_main.moc"
