#include "common/app_window.h"

#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/single_instance.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// A host window that writes down what it is asked, in order.
class RecordingHost : public WindowHost {
 public:
  QStringList calls;
  std::optional<WindowGeometry> geometry;
  // Follows showAndFocus and hide alone. minimize keeps the base's empty body, so a minimised
  // window would leave no trace in calls.
  bool visible = false;
  void applyGeometry(const WindowGeometry& g) override {
    geometry = g;
    calls << "geometry";
  }
  void showAndFocus() override {
    visible = true;
    calls << "show";
  }
  void hide() override {
    visible = false;
    calls << "hide";
  }
  void setSkipTaskbar(bool skip) override { calls << (skip ? "skipTaskbar" : "taskbar"); }
  void setPreventClose(bool prevent) override { calls << (prevent ? "preventClose" : "allowClose"); }
  bool isVisible() const override { return visible; }
  void close() override { calls << "close"; }
};

// The window with a recording host, a rendering on a manual clock, and a
// process end that is only written down.
struct WindowRig {
  QTemporaryDir dir;
  RecordingHost host;
  ManualScheduler clock;
  QStringList frames;
  Render render{[this] { frames << "pause"; }, [this] { frames << "resume"; }, clock};
  DiagnosticSession session;
  QList<int> exits;
  // Read when init asks for the lock, not when the rig is built, so a test can change it after
  // construction.
  LockOutcome::Kind lock = LockOutcome::acquired;
  QList<Log> logs;
  // Declared last: the host, render and session it refers to are built before it and destroyed
  // after it.
  AppWindow window{host, render,
                   AppWindow::Steps{[this] { return LockOutcome{lock, "no room"}; }, [this](int s) { exits << s; }, &session,
                                    dir.path(), QStringList{"kalvento://install-config?url=x"}, dir.filePath("instance.sock")}};
  WindowRig() {
    commonPrint().attach([this](const Log& l) { logs << l; });
  }
  // The log callback captures this rig, so it is taken off before the rig's members go.
  ~WindowRig() { commonPrint().attach({}); }
  bool logged(const QString& payload) const {
    for (const Log& l : logs) {
      // The whole payload must match, including the "[APP] " prefix that the logger puts before
      // the text.
      if (l.payload == payload) return true;
    }
    return false;
  }
};

TEST(AppWindow, ASecondCopyEndsWithStatusZeroBeforeAnythingIsShown) {
  WindowRig rig;
  rig.lock = LockOutcome::heldElsewhere;
  EXPECT_FALSE(rig.window.init(14, 0, 0));
  // The exit step only records the status, so init gets as far as returning false here.
  EXPECT_EQ(rig.exits, QList<int>{0});
  EXPECT_TRUE(rig.host.calls.isEmpty());
  EXPECT_FALSE(QFile::exists(rig.dir.filePath("session.active")));
  EXPECT_FALSE(QFile::exists(rig.dir.filePath("instance.sock")));  // only the first copy listens
  // Nothing listens on the socket path in this rig's directory, so the hand-over fails; the copy
  // ends with status 0 all the same.
  EXPECT_TRUE(rig.logged("[APP] another copy runs: arguments not handed over"));
}

TEST(AppWindow, ALockThatCannotBeTakenIsAnErrorNotAnotherCopy) {
  WindowRig rig;
  rig.lock = LockOutcome::failed;
  try {
    rig.window.init(14, 0, 0);
    ADD_FAILURE() << "init went on";
  } catch (const FileError& e) {
    // The text is init's own prefix followed by the error the lock step gave, "no room".
    EXPECT_EQ(e.message(), "cannot take the single-instance lock: no room");
  }
  // Neither an exit nor a host call: the failure leaves init before the listener, the marker and
  // the geometry.
  EXPECT_TRUE(rig.exits.isEmpty());
  EXPECT_TRUE(rig.host.calls.isEmpty());
}

TEST(AppWindow, InitMarksTheRunAndPreparesWithoutShowing) {
  WindowRig rig;
  ASSERT_TRUE(rig.window.init(11, 0, 0));
  EXPECT_TRUE(rig.logged("[APP] session_started previous_unclean_exit=false"));
  EXPECT_EQ(rig.host.calls, (QStringList{"geometry", "preventClose"}));
  // A stored size of 0x0 counts as none, and the default size is used.
  EXPECT_EQ(rig.host.geometry->size, QSize(680, 580));
  EXPECT_EQ(rig.host.geometry->minimum, QSize(380, 400));
  EXPECT_TRUE(rig.host.geometry->hiddenTitleBar);
  EXPECT_TRUE(rig.host.geometry->maximizable);
  EXPECT_TRUE(rig.exits.isEmpty());
  // The same logs directory again without the orderly exit: reported.
  WindowRig next;
  // Host, rendering and session come from the second rig, but the logs directory is the first
  // one's, where the marker still lies because that window never went through exit. The socket
  // path is the second rig's own, as the first window still listens on its own path.
  AppWindow again(next.host, next.render,
                  AppWindow::Steps{[] { return LockOutcome{LockOutcome::acquired, {}}; }, [](int) {}, &next.session,
                                   rig.dir.path(), QStringList{}, next.dir.filePath("instance.sock")});
  ASSERT_TRUE(again.init(10, 900, 700));
  EXPECT_TRUE(next.logged("[APP] session_started previous_unclean_exit=true"));
  // A stored size above the minimum is taken as it is.
  EXPECT_EQ(next.host.geometry->size, QSize(900, 700));
  // Version 10 keeps the title bar, while version 11 above hides it.
  EXPECT_FALSE(next.host.geometry->hiddenTitleBar);
}

TEST(AppWindow, HidingPausesRenderingAfterFiveSecondsAndExitIsOrderly) {
  WindowRig rig;
  ASSERT_TRUE(rig.window.init(14, 0, 0));
  // Drops the geometry and prevent-close calls made by init, so that the lists below hold only
  // what follows.
  rig.host.calls.clear();
  rig.window.show();
  EXPECT_EQ(rig.host.calls, (QStringList{"show", "taskbar"}));
  EXPECT_TRUE(rig.window.isVisible());
  EXPECT_TRUE(rig.logged("[APP] window visible check: true"));
  // Hidden and shown again within five seconds: never paused.
  rig.window.hide();
  // At 4900 ms the pause is still pending and show cancels it, so the 10 seconds after that pass
  // without a frame entry. A resume with no pause before it is not recorded either.
  rig.clock.advance(milliseconds(4900));
  rig.window.show();
  rig.clock.advance(milliseconds(10'000));
  EXPECT_TRUE(rig.frames.isEmpty());
  // Hidden longer: paused once.
  rig.window.back();
  // No tray check was set, which counts as a tray being there, so back really hides the window
  // instead of minimising it.
  EXPECT_FALSE(rig.window.isVisible());
  rig.clock.advance(milliseconds(5000));
  // A second full wait shows that the pause is not repeated.
  rig.clock.advance(milliseconds(5000));
  EXPECT_EQ(rig.frames, QStringList{"pause"});
  rig.window.show();
  EXPECT_EQ(rig.frames, (QStringList{"pause", "resume"}));

  // Asserted first, so that the marker's absence after exit proves that exit removed it.
  ASSERT_TRUE(QFile::exists(rig.dir.filePath("session.active")));
  rig.host.calls.clear();
  rig.window.exit();
  EXPECT_FALSE(QFile::exists(rig.dir.filePath("session.active")));
  EXPECT_EQ(rig.host.calls, QStringList{"close"});
  // One entry: closing the host's window does not itself end the process, only the forced exit
  // after it does.
  EXPECT_EQ(rig.exits, QList<int>{0});
}

TEST(FilePicker, SaveFileWritesWhereChosenAndNothingWhenCancelled) {
  QTemporaryDir dir;
  QString askedName, askedStart;
  // Captures by reference, which holds because Await finishes the coroutine while these locals are
  // in scope.
  auto cancel = [&](QString name, QString start) -> QCoro::Task<std::optional<QString>> {
    askedName = name;
    askedStart = start;
    co_return std::nullopt;
  };
  EXPECT_EQ(testing::Await(saveFile("bundle.zip", "PK", dir.path(), cancel)), std::nullopt);
  EXPECT_EQ(askedName, "bundle.zip");
  EXPECT_EQ(askedStart, dir.path());
  // Cancelling leaves the directory empty, without even a temporary file.
  EXPECT_TRUE(QDir(dir.path()).isEmpty());

  // Neither exports nor new exists yet, so the write has to make both.
  const QString target = dir.filePath("exports/new/bundle.zip");
  auto choose = [&](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return target; };
  EXPECT_EQ(testing::Await(saveFile("bundle.zip", "PK\x03\x04", dir.path(), choose)), target);
  EXPECT_EQ(testing::ReadAll(target), "PK\x03\x04");
  // The same path again: the shorter or longer old content must be gone, not appended to.
  EXPECT_EQ(testing::Await(saveFile("bundle.zip", "again", dir.path(), choose)), target);
  EXPECT_EQ(testing::ReadAll(target), "again");
  // A path that cannot be written fails the save.
  auto intoFile = [&](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return target + "/x"; };
  EXPECT_THROW(testing::Await(saveFile("x", "y", dir.path(), intoFile)), FileError);
}

// Last of the window tests: its start-up log line would fold into the next one's.
TEST(AppWindow, TheFirstCopyListensForLaterOnes) {
  WindowRig rig;
  QList<QStringList> links;
  QObject::connect(&rig.window, &AppWindow::linksReceived, [&](const QStringList& l) { links << l; });
  ASSERT_TRUE(rig.window.init(14, 0, 0));
  ASSERT_TRUE(QFile::exists(rig.dir.filePath("instance.sock")));
  // A later copy's side, as a raw client: forwardArguments would wait for the
  // answer on this very thread.
  QLocalSocket later;
  later.connectToServer(rig.dir.filePath("instance.sock"));
  ASSERT_TRUE(later.waitForConnected(5000));
  // The message is a JSON array of strings on one line, closed by the newline.
  later.write("[\"kalvento://install-config?url=y\"]\n");
  // The signal arrives only when this thread's events are processed, so the check is repeated for
  // up to 10 seconds.
  ASSERT_TRUE(testing::Eventually([&] { return !links.isEmpty(); }, 10000));
  EXPECT_EQ(links, QList<QStringList>{QStringList{"kalvento://install-config?url=y"}});
}

}  // namespace
}  // namespace kalvento
