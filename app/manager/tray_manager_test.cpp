// The tray and hot-key managers over recording plug-ins.

#include "manager/tray_manager.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento {
namespace tray_manager_test {

using std::chrono::milliseconds;

// Stands in for the desktop tray: each view and title is appended in call order, so a test can
// count the calls and inspect the last one. The inherited callbacks stay empty until a TrayManager
// is built over it.
struct FakeTray : TrayPlugin {
  bool present = true;
  QList<TrayView> drawn;
  QStringList titles;
  int removed = 0;
  bool available() const override { return present; }
  void draw(const TrayView& v) override { drawn.append(v); }
  void setTitle(const QString& t) override { titles.append(t); }
  void remove() override { ++removed; }
};

// Walks the top level of the menu only and drops separators, which leaves plain texts to search
// with contains().
QStringList Labels(const TrayView& v) {
  QStringList out;
  for (const TrayMenuItem& i : v.menu)
    if (i.kind != TrayMenuItem::Kind::separator) out << i.label;
  return out;
}

// No database: the profiles are seeded empty.
std::unique_ptr<cells::Container> Start() {
  return testing::StartContainer(AppState::atStart(Brightness::light, 11), Config{},
                                 {state::profilesProvider.overrideWithValue({})});
}

// The steps capture this, so a fixture must stay where it was built: a copy or move would leave
// them pointing at the old object.
struct TrayFixture {
  ManualScheduler clock;
  int pauses = 0;
  Render render{[this] { ++pauses; }, [] {}, clock};
  std::unique_ptr<cells::Container> c = Start();
  FakeTray tray;
  bool signedIn = false;
  QList<TrayAction> ran;
  int shown = 0;
  // Declared last and therefore destroyed first: ~TrayManager clears the callbacks on tray, and
  // its subscriptions end, while tray and c still exist.
  std::unique_ptr<TrayManager> manager;
  TrayFixture() {
    TrayManager::Steps s;
    s.signedIn = [this] { return signedIn; };
    s.show = [this] { ++shown; };
    s.run = [this](const TrayAction& a) { ran.append(a); };
    manager = std::make_unique<TrayManager>(*c, tray, render, std::move(s));
  }
};

TEST(TrayManager, ChangesRebuildTheTrayAndTheTitleFollowsAtOnce) {
  TrayFixture f;
  EXPECT_TRUE(f.tray.drawn.isEmpty());  // the start-up draws the first one
  f.manager->updateTray();
  ASSERT_EQ(f.tray.drawn.size(), 1);
  EXPECT_FALSE(Labels(f.tray.drawn[0]).contains(QString::fromUtf8("退出Tellurio账户")));
  // No call to updateTray here: the second draw comes from the manager's own listener and has
  // happened by the time update returns.
  f.c->notifier(state::patchVantorConfigProvider)->update([](PatchVantorConfig p) {
    p.mode = Mode::global;
    return p;
  });
  ASSERT_EQ(f.tray.drawn.size(), 2);
  // The title: on with a sample, then off clears it without a rebuild.
  f.c->notifier(state::appSettingProvider)->update([](AppSettingProps a) {
    a.showTrayTitle = true;
    return a;
  });
  Traffic t;
  t.up = 2048;
  t.down = 1024 * 1024;
  f.c->notifier(state::trafficsProvider)->addTraffic(t);
  ASSERT_FALSE(f.tray.titles.isEmpty());
  EXPECT_TRUE(f.tray.titles.last().contains("/s\n"));
  // A sample that reads the same leaves the tray alone; another text reaches it.
  const qsizetype titlesBefore = f.tray.titles.size();
  // One byte more, 2049 after 2048, formats to the same text, so the comparison with title_ stops
  // the call. The next sample, 4096 / 1024 = 4, gives a title that starts with "4".
  f.c->notifier(state::trafficsProvider)->addTraffic(Traffic{2049, 1024 * 1024});
  EXPECT_EQ(f.tray.titles.size(), titlesBefore);
  f.c->notifier(state::trafficsProvider)->addTraffic(Traffic{4096, 1024 * 1024});
  ASSERT_EQ(f.tray.titles.size(), titlesBefore + 1);
  EXPECT_TRUE(f.tray.titles.last().startsWith("4"));
  const int drawnBefore = f.tray.drawn.size();
  f.c->notifier(state::appSettingProvider)->update([](AppSettingProps a) {
    a.showTrayTitle = false;
    return a;
  });
  // Needs the title listener to run before the rebuild. updateTray stores the new title in title_,
  // after which the listener would find equal text and send nothing.
  EXPECT_EQ(f.tray.titles.last(), "");
  // Switching the setting changes the tray state as well (its check mark).
  EXPECT_EQ(f.tray.drawn.size(), drawnBefore + 1);
  // Signed in: the rebuild carries the sign-out item.
  f.signedIn = true;
  // signedIn is a plain flag read through the step, not a cell, so changing it notifies nobody and
  // the redraw has to be asked for.
  f.manager->updateTray();
  EXPECT_TRUE(Labels(f.tray.drawn.last()).contains(QString::fromUtf8("退出Tellurio账户")));
}

TEST(TrayManager, ClicksShowTheWindowAndMenuItemsRunThenLetRenderingPause) {
  TrayFixture f;
  f.tray.onLeftClick();
  EXPECT_EQ(f.shown, 1);
  TrayAction a;
  a.kind = TrayAction::Kind::toggleSystemProxy;
  f.tray.onMenuAction(a);
  ASSERT_EQ(f.ran.size(), 1);
  EXPECT_EQ(f.ran[0].kind, TrayAction::Kind::toggleSystemProxy);
  // The menu action ended in render_.active(). Moving the manual clock 5000 ms on lets the pause
  // fall due without a real wait; the fixture's first Render callback counts it.
  f.clock.advance(milliseconds(5000));
  EXPECT_EQ(f.pauses, 1);
  f.manager->removeTray();
  EXPECT_EQ(f.tray.removed, 1);
}

// Neither coroutine suspends, and a QCoro task starts running when called, so an update is
// complete when setState returns and the tests can read the log without an event loop.
struct FakeKeys : HotKeyPlugin {
  QStringList log;
  QList<HotKeySpec> registered;
  QList<std::function<void()>> handlers;
  int refuseUsage = -1;
  QCoro::Task<void> unregisterAll() override {
    log << "unregisterAll";
    registered.clear();
    handlers.clear();
    co_return;
  }
  QCoro::Task<void> registerKey(HotKeySpec key, std::function<void()> onKeyDown) override {
    // Thrown inside a coroutine, this is kept in the task and comes out at the co_await in
    // updateHotKeys, where the catch around each key takes it. It precedes the log line, so a
    // refused key leaves no entry.
    if (key.usage == refuseUsage) throw std::runtime_error("grab refused");
    log << QStringLiteral("register %1").arg(key.usage);
    registered.append(key);
    handlers.append(std::move(onKeyDown));
    co_return;
  }
};

HotKeyAction Key(HotAction a, std::optional<qint64> key, QList<KeyboardModifier> mods) {
  HotKeyAction h;
  h.action = a;
  h.key = key;
  h.modifiers = OrderedSet<KeyboardModifier>(mods);
  return h;
}

TEST(HotKeyManager, OnlyKeysWithModifiersAreGrabbedAndEveryChangeReplacesAll) {
  auto c = Start();
  FakeKeys keys;
  QList<HotAction> fired;
  const QList<HotKeyAction> first = {Key(HotAction::view, 14, {KeyboardModifier::control, KeyboardModifier::alt}),
                                     Key(HotAction::start, 15, {}),  // a bare key
                                     Key(HotAction::mode, std::nullopt, {KeyboardModifier::shift})};
  // Set before the manager exists, so the first registration comes from the listener's immediate
  // call and not from a change.
  c->notifier(state::hotKeyActionsProvider)->setState(cells::Shared<QList<HotKeyAction>>(first));
  HotKeyManager manager(*c, keys, [&](HotAction a) { fired.append(a); });
  // At once for the current list.
  EXPECT_EQ(keys.log, (QStringList{"unregisterAll", "register 14"}));
  ASSERT_EQ(keys.registered.size(), 1);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(keys.registered[0].id.size(), 36);
  keys.handlers[0]();
  EXPECT_EQ(fired, QList<HotAction>{HotAction::view});

  // The same keys in another order: a change, everything again.
  const QList<HotKeyAction> swapped = {Key(HotAction::tun, 16, {KeyboardModifier::meta}), first[0]};
  c->notifier(state::hotKeyActionsProvider)->setState(cells::Shared<QList<HotKeyAction>>(swapped));
  c->notifier(state::hotKeyActionsProvider)->setState(
      cells::Shared<QList<HotKeyAction>>(QList<HotKeyAction>{first[0], swapped[0]}));
  // mid(2) skips the entries of the first list; each of the two changes then adds one
  // unregisterAll and two registrations.
  EXPECT_EQ(keys.log.mid(2),
            (QStringList{"unregisterAll", "register 16", "register 14", "unregisterAll", "register 14", "register 16"}));
  // An equal list changes nothing.
  c->notifier(state::hotKeyActionsProvider)->setState(
      cells::Shared<QList<HotKeyAction>>(QList<HotKeyAction>{first[0], swapped[0]}));
  // Still 2 + 3 + 3 = 8 entries, so not even unregisterAll ran.
  EXPECT_EQ(keys.log.size(), 8);

  // One refused grab fails that key only.
  keys.refuseUsage = 14;
  // The order differs from the current list, so everything is cleared and registered again: 16
  // succeeds, 14 is refused, and one entry remains.
  c->notifier(state::hotKeyActionsProvider)->setState(cells::Shared<QList<HotKeyAction>>(swapped));
  ASSERT_EQ(keys.registered.size(), 1);
  EXPECT_EQ(keys.registered[0].usage, 16);
}

}  // namespace tray_manager_test
}  // namespace kalvento
