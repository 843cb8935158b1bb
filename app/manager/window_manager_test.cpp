// The window and life-cycle managers over a scripted window, on a clock the
// test moves.

#include "manager/window_manager.h"

#include <gtest/gtest.h>

#include "common/app_logger.h"
#include "state/layout_cells.h"
#include "state/run_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento {
namespace window_manager_test {

using std::chrono::milliseconds;

// A window whose answers are plain public fields, so a test sets the geometry by assignment and
// then calls the handler as the platform would. Maximising only flips the flag, and drags are
// counted.
struct FakeWindow : WindowPlugin {
  QPointF at{10, 20};
  QSizeF extent{700, 600};
  bool maximized = false;
  // Makes position() and size() throw; the maximised state and dragging go on working.
  bool failQueries = false;
  int drags = 0;
  QPointF position() override {
    if (failQueries) throw std::runtime_error("no window");
    return at;
  }
  QSizeF size() override {
    if (failQueries) throw std::runtime_error("no window");
    return extent;
  }
  bool isMaximized() override { return maximized; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  void startDragging() override { ++drags; }
};

// Builds a cell container from a default Config in which only the OS version and the stored window
// properties vary.
std::unique_ptr<cells::Container> Start(int version = kLinuxOsMajorVersion, WindowProps window = {}) {
  Config config;
  config.windowProps = window;
  return testing::StartContainer(AppState::atStart(Brightness::light, version), config);
}

// The order of the members matters. Render takes the clock and ext takes the channels, so those
// are built first; container comes last and is therefore destroyed first, while the window,
// render, cells and ext it was given still exist. The lambdas capture this, so a fixture has to
// stay where it was built.
struct Fixture {
  ManualScheduler clock;
  int pauses = 0, resumes = 0;
  Render render{[this] { ++pauses; }, [this] { ++resumes; }, clock};
  ChannelRegistry channels;
  WindowExtManager ext{channels};
  FakeWindow window;
  std::unique_ptr<cells::Container> c;
  QStringList calls;
  std::unique_ptr<WindowContainer> container;

  explicit Fixture(WindowProps props = {}) : c(Start(kLinuxOsMajorVersion, props)) {
    WindowContainer::Steps steps;
    steps.savePreferencesDebounce = [this] { calls << "save"; };
    steps.notifyFocus = [this] { calls << "focus"; };
    // The co_return is what makes this lambda a coroutine; without it the body would have to
    // return a Task itself. It never suspends, so "close" is logged as soon as the body runs.
    steps.handleClose = [this]() -> QCoro::Task<void> {
      calls << "close";
      co_return;
    };
    steps.handleExit = [this]() -> QCoro::Task<void> {
      calls << "exit";
      co_return;
    };
    container = std::make_unique<WindowContainer>(*c, window, render, std::move(steps), ext);
  }
  // Reads the stored cell, not the fake window, so the tests see what the handlers wrote.
  WindowProps props() { return c->read(state::windowSettingProvider); }
};

TEST(WindowContainer, AMoveKeepsTheSizeAndAResizeKeepsThePlaceNullOnesToo) {
  // The fields are width, height, top and left. The fake window stands at (10, 20), so a resize
  // that also stored the position would show up here as 20 and 10 in place of the nulls.
  Fixture f(WindowProps{640, 480, std::nullopt, std::nullopt});
  f.window.extent = QSizeF(900, 700);
  f.container->onResized();
  EXPECT_EQ(f.props(), (WindowProps{900, 700, std::nullopt, std::nullopt}));
  f.window.at = QPointF(33, 44);
  f.container->onMoved();
  // Top comes before left, while QPointF holds x first: the point (33, 44) is stored as top 44 and
  // left 33.
  EXPECT_EQ(f.props(), (WindowProps{900, 700, 44.0, 33.0}));
  f.window.extent = QSizeF(500, 450);
  f.container->onResized();
  EXPECT_EQ(f.props(), (WindowProps{500, 450, 44.0, 33.0}));
  // A failing query leaves the settings as they were and reaches nobody.
  f.window.failQueries = true;
  f.container->onMoved();
  f.container->onResized();
  EXPECT_EQ(f.props(), (WindowProps{500, 450, 44.0, 33.0}));
}

TEST(WindowContainer, MinimiseThenFocusWithinFiveSecondsNeverPauses) {
  Fixture f;
  f.container->onMinimized();
  EXPECT_EQ(f.calls, QStringList{"save"});
  // One millisecond short of the five-second delay, so the pause is still pending when the focus
  // arrives.
  f.clock.advance(milliseconds(4999));
  f.container->onFocused();
  // Goes far past the old deadline: a pause that was merely put off by the focus, and not
  // cancelled, would fire in this stretch.
  f.clock.advance(milliseconds(60'000));
  EXPECT_EQ(f.pauses, 0);
  EXPECT_FALSE(f.render.paused());
  // Left minimised: paused after five seconds, until the next restore.
  f.container->onMinimized();
  f.clock.advance(milliseconds(5000));
  EXPECT_EQ(f.pauses, 1);
  EXPECT_TRUE(f.render.paused());
  f.container->onRestored();
  // One resume in all. The earlier focus came before any pause had taken effect, so it did not
  // reach the resume callback; otherwise this would be 2.
  EXPECT_EQ(f.resumes, 1);
  EXPECT_FALSE(f.render.paused());
  // Both minimises save and both ways back, focus and restore, notify the focus. Pausing and
  // resuming the render add no entry of their own.
  EXPECT_EQ(f.calls, (QStringList{"save", "focus", "save", "focus"}));
}

TEST(WindowContainer, CloseGoesToTheCloseHandlingAndTerminationToTheExit) {
  Fixture f;
  f.container->onCloseRequested();
  EXPECT_EQ(f.calls, QStringList{"close"});
  // Takes the whole path: the registry hands the call to ext, ext tells its listeners, and the
  // container as one of them runs the exit step. The reply itself carries nothing but null.
  QCoro::Task<Json> asked = f.channels.invoke(kWindowExtChannelName, "shouldTerminate");
  EXPECT_TRUE(testing::Await(std::move(asked)).is_null());
  EXPECT_EQ(f.calls, (QStringList{"close", "exit"}));
  f.container.reset();  // gone: no longer a listener
  // ext is still alive and still answers. A container that had stayed in its list would be called
  // after its destruction; the count of 2 shows that no second "exit" was added.
  testing::Await(f.channels.invoke(kWindowExtChannelName, "shouldTerminate"));
  EXPECT_EQ(f.calls.size(), 2);
}

// Listeners share one log, so its order is the order in which they were called. The log is held by
// reference and has to outlive them.
struct Recorder : WindowExtListener {
  QStringList& log;
  QString name;
  std::function<void()> also;
  Recorder(QStringList& l, QString n) : log(l), name(std::move(n)) {}
  void onShouldTerminate() override {
    log << name;
    // Runs after the name is logged, so a listener that throws here still leaves its entry.
    if (also) also();
  }
};

TEST(WindowExtManager, EveryListenerInOrderOnAListThatMayChangeOrThrow) {
  ChannelRegistry channels;
  WindowExtManager ext(channels);
  QStringList log;
  Recorder a(log, "a"), b(log, "b"), c(log, "c"), late(log, "late");
  ext.addListener(&a);
  ext.addListener(&b);
  ext.addListener(&c);
  // Neither a different known event nor an unknown method may be taken for a termination request;
  // both are still answered with null.
  EXPECT_TRUE(testing::Await(channels.invoke(kWindowExtChannelName, "taskbarCreated")).is_null());
  EXPECT_TRUE(testing::Await(channels.invoke(kWindowExtChannelName, "somethingElse")).is_null());
  EXPECT_TRUE(log.isEmpty());
  // a throws, b removes c and adds another: the walk goes on over the list
  // as it was, without the one removed.
  a.also = [] { throw std::runtime_error("listener broke"); };
  b.also = [&] {
    ext.removeListener(&c);
    ext.addListener(&late);
  };
  // a logs and throws, b logs and changes the list, c is skipped because it was removed, and late
  // waits for the next round because it was added during this one. The throw does not reach the
  // caller, who gets null as usual.
  EXPECT_TRUE(testing::Await(channels.invoke(kWindowExtChannelName, "shouldTerminate")).is_null());
  EXPECT_EQ(log, (QStringList{"a", "b"}));
  // Emptied so that the second round does not add late again. a keeps throwing, and the log keeps
  // its first two entries, so the round adds a, b and late.
  b.also = {};
  testing::Await(channels.invoke(kWindowExtChannelName, "shouldTerminate"));
  EXPECT_EQ(log, (QStringList{"a", "b", "a", "b", "late"}));
}

TEST(WindowHeader, OnlyFromVersionElevenInTheNarrowLayout) {
  struct Case {
    int version;
    double width;
    bool shown;
  };
  // Each condition fails on its own: version 10 is too old at a narrow width, and 900 is too wide
  // for version 11. A width of 599 is the last whole number below the limit of 600.
  for (const Case& k : {Case{10, 400, false}, Case{11, 400, true}, Case{11, 900, false}, Case{15, 599, true},
                        Case{9, 900, false}}) {
    auto c = Start(k.version);
    c->notifier(state::viewSizeProvider)->setState(QSizeF(k.width, 700));
    FakeWindow w;
    WindowHeaderState header(*c, w);
    EXPECT_EQ(header.shown(), k.shown) << k.version << " " << k.width;
    // The free function has to agree with the state object for the same version and width.
    EXPECT_EQ(showsWindowHeader(k.version, k.width < 600), k.shown);
    // The overlay's offset moves down by the strip's height with it.
    EXPECT_EQ(c->read(state::overlayTopOffsetProvider), 56.0 + (k.shown ? kWindowHeaderHeight : 0));
  }
  // Starts wide, where the header is hidden, so that narrowing to 400 is a real change and gives
  // exactly one signal.
  auto c = Start(11);
  c->notifier(state::viewSizeProvider)->setState(QSizeF(900, 700));
  FakeWindow w;
  WindowHeaderState header(*c, w);
  int told = 0;
  QObject::connect(&header, &WindowHeaderState::shownChanged, [&] { ++told; });
  c->notifier(state::viewSizeProvider)->setState(QSizeF(400, 700));
  EXPECT_TRUE(header.shown());
  EXPECT_EQ(told, 1);
  header.toggleMaximized();
  EXPECT_TRUE(header.maximized());
  header.toggleMaximized();
  EXPECT_FALSE(header.maximized());
  header.startDragging();
  EXPECT_EQ(w.drags, 1);
}

// Like the window fixture, with the manager last so that it goes first. Every step only logs its
// name, except afterFrame, which keeps the callback.
struct LifeFixture {
  ManualScheduler clock;
  int resumes = 0;
  Render render{[] {}, [this] { ++resumes; }, clock};
  std::unique_ptr<cells::Container> c = Start();
  QStringList calls;
  std::vector<std::function<void()>> frames;
  std::unique_ptr<AppStateManager> manager;

  LifeFixture() {
    AppStateManager::Steps s;
    s.startCheck = [this] { calls << "startCheck"; };
    s.savePreferencesDebounce = [this] { calls << "save"; };
    s.updateGroupsDebounce = [this] { calls << "groups"; };
    // The flag is turned into two different texts, so a test can tell adding the resolver from
    // restoring the old one.
    s.updateDns = [this](bool restore) -> QCoro::Task<void> {
      calls << (restore ? "dns restore" : "dns add");
      co_return;
    };
    s.checkPermissions = [this] { calls << "permissions"; };
    // Held back until the test calls it, which makes the time before the next frame observable.
    s.afterFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); };
    s.tryCheckIp = [this] { calls << "checkIp"; };
    s.updateBrightness = [this] { calls << "brightness"; };
    manager = std::make_unique<AppStateManager>(*c, render, std::move(s));
  }
};

TEST(AppStateManager, ResumingChecksPermissionsThenTheIpAfterTheNextFrame) {
  LifeFixture f;
  EXPECT_TRUE(f.calls.isEmpty());  // nothing for the values at start
  f.manager->onLifeCycle(AppStateManager::LifeCycle::inactive);
  EXPECT_TRUE(f.calls.isEmpty());
  f.render.pause();
  // Lets the pause delay run out on the manual clock, so that resuming finds a render that is
  // really paused.
  f.clock.advance(milliseconds(5000));
  f.manager->onLifeCycle(AppStateManager::LifeCycle::resumed);
  EXPECT_EQ(f.calls, QStringList{"permissions"});
  EXPECT_EQ(f.resumes, 1);
  // An ASSERT, since the next step indexes the vector and must not run when it is empty.
  ASSERT_EQ(f.frames.size(), 1u);
  f.frames[0]();
  EXPECT_EQ(f.calls, (QStringList{"permissions", "checkIp"}));
  f.manager->onBrightnessChanged();
  EXPECT_EQ(f.calls.last(), "brightness");
}

TEST(AppStateManager, DerivedStatesStartTheirWorkOnChangesOnly) {
  LifeFixture f;
  cells::Container& c = *f.c;
  // A change of the settings from anywhere: one debounced save each.
  f.c->notifier(state::windowSettingProvider)->setState(WindowProps{1, 2, 3.0, 4.0});
  // The same value again: equal properties are no change, so the log still holds a single save.
  f.c->notifier(state::windowSettingProvider)->setState(WindowProps{1, 2, 3.0, 4.0});
  EXPECT_EQ(f.calls, QStringList{"save"});
  f.calls.clear();
  // The network card is shown by default: the check starts once initialised.
  c.notifier(state::initProvider)->setState(true);
  EXPECT_EQ(f.calls, QStringList{"startCheck"});
  f.calls.clear();
  c.notifier(state::currentPageLabelProvider)->setState(PageLabel::proxies);
  EXPECT_EQ(f.calls, QStringList{"groups"});
  f.calls.clear();
  // TUN on while running with the automatic DNS: the resolver goes in.
  c.notifier(state::networkSettingProvider)->update([](NetworkProps p) {
    // Already the default in Config; setting it here keeps the case independent of that default.
    p.autoSetSystemDns = true;
    return p;
  });
  c.notifier(state::realTunEnableProvider)->setState(true);
  c.notifier(state::runTimeProvider)->setState(1000);
  // Asks only whether the entry is there, since a start of the run may set off other steps as
  // well.
  EXPECT_TRUE(f.calls.contains("dns add"));
  f.calls.clear();
  // No run time means not running. TUN is still switched on, so the stop alone is what brings the
  // restore.
  c.notifier(state::runTimeProvider)->setState(std::nullopt);
  EXPECT_TRUE(f.calls.contains("dns restore"));
}

}  // namespace window_manager_test
}  // namespace kalvento
