// kv_e2e: the real Tellurio (its Main.qml, the app's start, its services on
// the stand-in named by KALVENTO_STANDIN_INFO) with a driver that acts as a
// user would: it finds the pages' items by their object names, clicks and
// types into the window, and reads what the pages show. Window sizes change
// through xdotool, as a window manager would. One step a run, named by
// KV_E2E_STEP; kv_e2e.py runs the steps in order and starts and stops the
// stand-in between them.
//
// Prints "kv_e2e: ok <what>" per check; ends with status 0 when the step
// passed, 1 with "kv_e2e: FAIL <why>" otherwise.
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include <QAbstractItemModel>

#include "common/app_logger.h"
#include "common/app_window.h"
#include "common/credential_store.h"
#include "service/auth_controller.h"
#include "service/deployment.h"
#include "service/line_controller.h"
#include "service/session.h"
#include "state/app_state.h"
#include "actions/actions.h"
#include "state/catalogue.h"
#include "state/group_cells.h"
#include "state/global_state.h"
#include "state/log_store.h"
#include "state/settings_cells.h"
#include "tellurio.h"
#include "views/kalvento/auth_gate_model.h"
#include "views/kalvento/line_source.h"

namespace kalvento {
namespace {

constexpr int kWait = 60'000;  // a loaded machine starts slowly

QString env(const char* name) { return qEnvironmentVariable(name); }

[[noreturn]] void finish(int status) {
  flushLogNow();
  std::fflush(nullptr);
  std::_Exit(status);
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Driver {
 public:
  explicit Driver(QQuickWindow& w) : w_(w) {
    QFile info(env("KALVENTO_STANDIN_INFO"));
    if (info.open(QIODevice::ReadOnly)) standin_ = QJsonDocument::fromJson(info.readAll()).object();
  }

  static void ok(const QString& what) {
    std::printf("kv_e2e: ok %s\n", qPrintable(what));
    std::fflush(stdout);
  }
  [[noreturn]] static void fail(const QString& why) { throw Failure(why.toStdString()); }

  // Runs the event loop until the predicate holds. The loop never sleeps
  // between events (QTest::qWaitFor does, 10 ms a turn): the app's own
  // work goes on at its pace, and the bench's times are the app's.
  void waitUntil(const QString& what, const std::function<bool()>& holds, int ms = kWait) {
    const QDeadlineTimer deadline(ms);
    QTimer tick;  // for what changes off the main thread
    tick.start(5);
    while (!holds()) {
      if (deadline.hasExpired()) fail("timed out waiting for " + what);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  void pause(int ms) { QTest::qWait(ms); }

  static QQuickItem* search(QQuickItem* from, const QString& name) {
    if (from->objectName() == name && from->isVisible()) return from;
    for (QQuickItem* child : from->childItems())
      if (QQuickItem* found = search(child, name)) return found;
    return nullptr;
  }
  QQuickItem* find(const QString& name) { return search(w_.contentItem(), name); }
  QQuickItem* await(const QString& name, int ms = kWait) {
    QQuickItem* item = nullptr;
    waitUntil(name + " shown", [&] { return (item = find(name)) != nullptr; }, ms);
    return item;
  }
  bool shown(const QString& name) { return find(name) != nullptr; }

  // Still: a page moving in (position, scale) takes clicks elsewhere.
  void steady(QQuickItem* item) {
    QRectF last;
    int still = 0;
    waitUntil(item->objectName() + " still", [&] {
      const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      still = now == last ? still + 1 : 0;
      last = now;
      QTest::qWait(50);
      return still >= 3;
    });
  }
  void clickAt(QQuickItem* item) {
    steady(item);
    clickStill(item);
  }
  // A click on an item known to be still.
  void clickStill(QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (centre.x() < 0 || centre.y() < 0 || centre.x() >= w_.width() || centre.y() >= w_.height())
      fail(item->objectName() + " lies outside the window");
    QTest::mouseClick(&w_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  void click(const QString& name) {
    QQuickItem* item = await(name);
    waitUntil(name + " enabled", [&] { return item->isEnabled(); });
    clickAt(item);
  }
  // A form field: its input focused by a click, emptied, then typed into.
  void type(const QString& name, const QString& text) {
    QQuickItem* field = await(name);
    auto* input = field->property("input").value<QQuickItem*>();
    if (!input) input = field;
    waitUntil(name + " enabled", [&] { return input->isEnabled(); });
    activate();
    // A page still moving in takes the click elsewhere: click again.
    for (int i = 0; !input->hasActiveFocus(); ++i) {
      if (i == 10) fail(name + " never took the focus");
      clickAt(input);
      (void)QTest::qWaitFor([&] { return input->hasActiveFocus(); }, 1000);
    }
    QTest::keyClick(&w_, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&w_, Qt::Key_Backspace);
    for (QChar c : text) QTest::keyClick(&w_, c.toLatin1());
    waitUntil(name + " typed", [&] { return field->property("text").toString() == text; }, 5000);
  }
  QString text(const QString& name, const char* property = "text") {
    return await(name)->property(property).toString();
  }
  void expectText(const QString& name, const QString& wanted, const char* property = "text") {
    QQuickItem* item = await(name);
    waitUntil(name + " showing \"" + wanted + "\"", [&] { return item->property(property).toString() == wanted; });
    ok(name + ": " + wanted);
  }

  // The window manager's close (WM_DELETE_WINDOW).
  void closeWindow() {
    if (QProcess::execute(QStringLiteral("wmctrl"), {"-i", "-c", QString::number(w_.winId())}) != 0)
      fail("wmctrl -c failed");
  }
  // Keyboard focus on the window, as a user's click on it gives.
  void activate() {
    if (w_.isActive()) return;
    QProcess::execute(QStringLiteral("xdotool"), {"windowactivate", QString::number(w_.winId())});
    waitUntil("the window active", [&] { return w_.isActive(); }, 20'000);
  }
  // The window's size, as the window manager sets it.
  void resize(int width, int height) {
    const QString id = QString::number(w_.winId());
    if (QProcess::execute(QStringLiteral("xdotool"), {"windowsize", id, QString::number(width), QString::number(height)}) != 0)
      fail("xdotool windowsize failed");
    waitUntil(QStringLiteral("the window at %1x%2").arg(width).arg(height),
              [&] { return w_.width() == width && w_.height() == height; });
    settle();
  }
  // Two frames drawn after the last change. update(), not requestUpdate():
  // the software scene graph draws nothing for a request alone.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      bool drawn = false;
      auto c = QObject::connect(&w_, &QQuickWindow::frameSwapped, [&] { drawn = true; });
      w_.update();
      (void)QTest::qWaitFor([&] { return drawn; }, 5000);
      QObject::disconnect(c);
    }
    pause(Theme_motion_ms);
  }
  void shot(const QString& name) {
    settle();
    const QString path = env("KV_E2E_SHOTS") + u'/' + name + QStringLiteral(".png");
    if (!w_.grabWindow().save(path)) fail("cannot write " + path);
    std::printf("kv_e2e: screenshot %s\n", qPrintable(path));
  }

  // The stand-in's control API, over plain HTTP on loopback.
  QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
    QNetworkRequest request(QUrl(standin_.value("control").toString() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply =
        nam_.sendCustomRequest(request, method, method == "GET" ? QByteArray() : QJsonDocument(body).toJson());
    waitUntil("the stand-in's answer to " + path, [&] { return reply->isFinished(); }, 20'000);
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
  }
  // What the run's logs must never hold: kept apart for kv_e2e.py's check.
  static void secret(const QString& value) {
    QFile f(env("KV_E2E_SECRETS"));
    if (!f.open(QIODevice::Append)) fail("cannot note a secret");
    f.write(value.toUtf8() + '\n');
  }
  QString root(int i) const { return standin_.value("roots").toArray().at(i).toString(); }
  QString code(const QString& purpose, const QString& email) {
    QString found;
    waitUntil(purpose + " code of " + email, [&] {
      found = control("GET", "/__ctl/codes?purpose=" + purpose + "&email=" + QUrl::toPercentEncoding(email))
                  .value("code")
                  .toString();
      return !found.isEmpty();
    });
    secret(found);
    return found;
  }

  cells::Container& cells() { return *globalState().container; }
  KalventoAuthState auth() { return cells().read(state::kalventoAuthControllerProvider); }
  void theme(ThemeMode mode) {
    ThemeProps t = cells().read(state::themeSettingProvider);
    t.themeMode = mode;
    cells().notifier(state::themeSettingProvider)->setState(t);
    settle();
  }
  // Test set-up, not a user step: the shell has no sign-out of its own yet.
  void signOut() {
    auto controller = cells().notifier(state::kalventoAuthControllerProvider);
    QCoro::Task<bool> out = controller->logout();
    (void)out;
    waitUntil("signed out", [&] { return auth().status == KalventoAuthStatus::signedOut; });
    await("kalvento-login-page");
  }

  static constexpr int Theme_motion_ms = 400;
  QQuickWindow& window() { return w_; }

 private:
  QQuickWindow& w_;
  QJsonObject standin_;
  QNetworkAccessManager nam_;
};

// ---- the steps ----------------------------------------------------------------------

void signIn(Driver& d, const QString& email, const QString& password) {
  d.type("kalvento-email-field", email);
  d.type("kalvento-password-field", password);
  d.click("kalvento-login-button");
}

void loginScreens(Driver& d) {
  for (const auto& [mode, name] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    d.theme(mode);
    for (int width : {919, 920, 1500}) {
      d.resize(width, 800);
      const bool welcome = d.shown("kalvento-welcome-panel");
      if (welcome != (width >= 920)) Driver::fail(QStringLiteral("welcome panel at %1: %2").arg(width).arg(welcome));
      d.shot(QStringLiteral("login-%1-%2").arg(width).arg(QString::fromLatin1(name)));
    }
  }
  d.theme(ThemeMode::light);
  d.resize(1000, 800);
  Driver::ok("login page at 919, 920 and 1500, light and dark");
}

// The send-code button beside the code field, or below it on a narrow card:
// pressed; its name returned.
QString sendCode(Driver& d) {
  const QString send =
      d.shown("kalvento-access-send-code") ? "kalvento-access-send-code" : "kalvento-access-send-code-below";
  d.click(send);
  return send;
}

void registerAccount(Driver& d, const QString& email, const QString& password) {
  d.click("kalvento-register-link");
  d.await("kalvento-access-page");
  d.type("kalvento-access-email", email);
  const QString send = sendCode(d);
  QQuickItem* button = d.await(send);
  QString label;
  d.waitUntil("the resend countdown", [&] {
    label = button->property("text").toString();
    return label.endsWith(QStringLiteral("后重发"));
  });
  if (label != QStringLiteral("60s 后重发")) Driver::fail("the countdown started at " + label);
  Driver::ok("send code: " + label);
  d.type("kalvento-access-code", d.code("register", email));
  d.type("kalvento-access-password", password);
  d.type("kalvento-access-confirmation", password);
  d.click("kalvento-register-submit");
  d.await("kalvento-login-page");
  d.waitUntil("the access page gone", [&] { return !d.shown("kalvento-access-page"); });
  d.expectText("kalvento-email-field", email);
  d.expectText("kalvento-snack", QStringLiteral("注册成功，请使用新账户登录"), "message");
}

void wrongPassword(Driver& d, const QString& email) {
  signIn(d, email, QStringLiteral("not-the-password"));
  d.expectText("kalvento-login-error", QStringLiteral("The e-mail or password is wrong"), "message");
}

void secondStep(Driver& d, const QString& email, const QString& password) {
  const QString otp = QStringLiteral("135790");
  Driver::secret(otp);
  d.control("POST", "/__ctl/accounts/update", {{"email", email}, {"otp", otp}});
  signIn(d, email, password);
  d.await("kalvento-otp-field");
  Driver::ok("the second-step code is asked for");
  d.type("kalvento-otp-field", otp);
  d.click("kalvento-login-button");
  d.await("home-page");
  Driver::ok("the code reaches the home shell");
  d.control("POST", "/__ctl/accounts/update", {{"email", email}, {"otp", QJsonValue::Null}});
  d.signOut();
}

void pinnedAccessPoint(Driver& d, const QString& email, const QString& password) {
  d.click("kalvento-endpoint-picker");
  d.await("kalvento-endpoint-dialog");
  d.click("kalvento-endpoint-option-2");
  d.waitUntil("the picker closed", [&] { return !d.shown("kalvento-endpoint-dialog"); });
  const QString label = d.text("accessPointLabel");
  if (!label.contains(u'2')) Driver::fail("access point label after pinning 2: " + label);
  Driver::ok("pinned: " + label);
  d.control("POST", "/__ctl/fault", {{"root", d.root(1)}, {"fault", "refuse"}});
  signIn(d, email, password);
  QQuickItem* useAuto = d.await("kalvento-endpoint-use-auto");
  if (useAuto->property("text").toString() != QStringLiteral("改为自动选择"))
    Driver::fail("the automatic choice reads " + useAuto->property("text").toString());
  Driver::ok("a pinned root that is down offers 改为自动选择");
  d.click("kalvento-endpoint-use-auto");
  d.waitUntil("automatic again", [&] { return !d.text("accessPointLabel").contains(u'2'); });
  d.control("POST", "/__ctl/faults/clear");
}

// The home shell's back with nothing left to pop is the window's close
// (the window's page gets the home shell once its types have loaded).
void homeBackCloses(Driver& d) {
  QQuickItem* home = d.await("home-page");
  QMetaObject::invokeMethod(home, "closeRequested");
  d.await("kalvento-close-dialog");
  d.click("kalvento-close-cancel");
  d.waitUntil("the close dialog gone", [&] { return !d.shown("kalvento-close-dialog"); });
  Driver::ok("the home shell's last back opens the close dialog");
}

void passwordReset(Driver& d, const QString& email, const QString& newPassword) {
  d.click("kalvento-forgot-password");
  d.await("kalvento-access-page");
  d.expectText("kalvento-access-email", email);
  sendCode(d);
  d.type("kalvento-access-code", d.code("reset", email));
  d.type("kalvento-access-password", newPassword);
  d.type("kalvento-access-confirmation", newPassword);
  d.click("kalvento-reset-submit");
  d.await("kalvento-login-page");
  d.expectText("kalvento-snack", QStringLiteral("密码已重置，请使用新密码登录"), "message");
  signIn(d, email, newPassword);
  d.await("home-page");
  Driver::ok("signed in with the new password");
}

// The stand-in is down and the session remembered: offline with the
// account, the home shell, a retry armed after 5 s.
void offline(Driver& d) {
  // The retry's wait as the gate arms it, looked at from the start (a loaded
  // machine may show the home shell only after it is armed); the wait
  // itself is the timer's, not measured here.
  auto* model = qobject_cast<KalventoAuthGateModel*>(d.await("kalvento-auth-gate")->property("model").value<QObject*>());
  if (!model) Driver::fail("the sign-in gate has no model");
  int firstWait = -1;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (firstWait < 0 && model->attempts() == 0 && model->retryPending()) firstWait = model->pendingDelay();
  });
  look.start(20);
  d.await("home-page");
  d.waitUntil("offline", [&] { return d.auth().status == KalventoAuthStatus::offline; });
  if (!d.auth().account) Driver::fail("offline without the stored account");
  Driver::ok("offline with the account on the home shell");
  d.waitUntil("the first retry", [&] { return model->attempts() >= 1; }, 30'000);
  look.stop();
  if (firstWait != 5'000) Driver::fail(QStringLiteral("the first retry was armed for %1 ms").arg(firstWait));
  Driver::ok("the first retry armed for 5 s, then run");
  d.shot("offline-home");
  // The narrow layout: the bottom bar and the window's drag strip above the page.
  d.resize(500, 700);
  d.await("home-bottom-bar");
  QQuickItem* strip = d.await("window-header");
  if (strip->height() != 28 || d.await("page")->y() != 28) Driver::fail("the header strip is not 28 above the page");
  Driver::ok("narrow: the header strip over the page");
  d.shot("offline-home-500");
  d.resize(1000, 700);
  d.waitUntil("the strip gone", [&] { return !d.shown("window-header"); });
  Driver::ok("wide: no header strip");
  // The window manager's close asks with the service's close dialog; its
  // close icon keeps the app as it is.
  d.closeWindow();
  d.await("kalvento-close-dialog");
  d.shot("close-dialog");
  d.click("kalvento-close-cancel");
  d.waitUntil("the close dialog gone", [&] { return !d.shown("kalvento-close-dialog"); });
  if (!d.window().isVisible()) Driver::fail("the window went with a cancelled close");
  Driver::ok("the close dialog, cancelled: the window stays");
  // No tray on this desktop: "to tray" minimises, so the window can come back.
  d.closeWindow();
  d.click("kalvento-close-tray");
  d.waitUntil("the window minimised", [&] { return d.window().visibility() == QWindow::Minimized; });
  if (!d.window().isVisible()) Driver::fail("without a tray the window was hidden");
  Driver::ok("without a tray, to tray minimises");
  // The next run starts with the session but without its account.
  SecretServiceCredentialStore store;
  QCoro::Task<void> removing = store.remove(KalventoSessionStore::kSnapshotItem);
  bool removed = false;
  auto done = [&removed](QCoro::Task<void> t) -> QCoro::Task<void> {
    co_await std::move(t);
    removed = true;
  };
  QCoro::Task<void> waiting = done(std::move(removing));
  d.waitUntil("the account snapshot removed", [&] { return removed; }, 20'000);
}

void restoreNotice(Driver& d) {
  d.await("kalvento-restore-page");
  d.await("kalvento-restore-notice");
  if (d.shown("home-page") || d.shown("kalvento-login-page")) Driver::fail("more than the restore notice is shown");
  Driver::ok("offline without an account: the restore notice alone");
  d.shot("restore-notice");
}

// The diagnostic bundle, saved where the harness reads it.
void bundle(Driver& d) {
  // The in-app list takes the log lines once the start-up has met the core,
  // which a slow build (the sanitizers') reaches after the page shows; the
  // core's lines can come first, and the bundle is checked for the app's own.
  d.waitUntil("an app line in the app's list", [&] {
    const auto& lines = d.cells().read(state::logsProvider).list();
    return std::any_of(lines.begin(), lines.end(), [](const Log& l) { return l.payload.startsWith(u"[APP]"); });
  }, 60'000);
  auto host = std::make_shared<DiagnosticExportHost>();
  host->choose = [](QString name, QString) -> QCoro::Task<std::optional<QString>> {
    co_return env("KV_E2E_SHOTS") + u'/' + name;
  };
  d.cells().notifier(state::diagnosticExportHostProvider)->setState(host);
  bool saved = false;
  auto run = [&saved](cells::Container& c) -> QCoro::Task<void> {
    saved = co_await c.notifier(state::logsProvider)->exportDiagnosticBundle(QStringLiteral("1.0.0"), QStringLiteral("1"));
  };
  QCoro::Task<void> exporting = run(d.cells());
  d.waitUntil("the diagnostic bundle", [&] { return saved; });
  Driver::ok("diagnostic bundle saved");
}

// bench/login: the first frame that shows the login page, as a line the
// bench times from the launch. The frames are the render thread's: a frame
// counts once it was synchronised after the page was there.
struct FirstFrameWatch {
  std::atomic<bool> pageShown{false}, synced{false}, told{false};
};
FirstFrameWatch* firstFrameWatch = nullptr;

void watchFirstFrame(QQuickWindow& w) {
  auto* watch = new FirstFrameWatch;  // the process ends with the step
  firstFrameWatch = watch;
  QObject::connect(&w, &QQuickWindow::beforeSynchronizing, &w, [watch] {
    if (watch->pageShown) watch->synced = true;
  }, Qt::DirectConnection);
  QObject::connect(&w, &QQuickWindow::frameSwapped, &w, [watch] {
    if (!watch->synced || watch->told.exchange(true)) return;
    std::printf("kv_e2e: first-frame\n");
    std::fflush(stdout);
  }, Qt::DirectConnection);
  if (Driver::search(w.contentItem(), QStringLiteral("kalvento-login-page"))) watch->pageShown = true;
}

void benchFirstFrame(Driver& d, QQuickWindow& w) {
  d.await("kalvento-login-page");
  firstFrameWatch->pageShown = true;
  // A window that draws nothing new still shows the page once more (with
  // the software scene graph, only a frame marked dirty is drawn).
  w.update();
  d.waitUntil("the login page drawn", [&] { return firstFrameWatch->told.load(); });
  // KV_E2E_LINGER (ms): the app runs on as a real session would, so that
  // what it caches on the way (the GL driver's shaders) reaches the disk.
  if (!env("KV_E2E_LINGER").isEmpty()) d.pause(env("KV_E2E_LINGER").toInt());
}

// bench/login: from the press on 登录 to the home shell's first frame: the
// first frame whose synchronisation found the home page there (the GUI
// thread waits while a frame synchronises: its items can be read then). The moments between, on the service's
// clock (epoch seconds), for the bench to set beside the stand-in's log.
struct HomeFrameWatch {
  std::atomic<bool> synced{false}, swapped{false};
  std::atomic<double> syncedAt{0}, swappedAt{0};
};

double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void benchLogin(Driver& d, QQuickWindow& w, const QString& email, const QString& password) {
  d.await("kalvento-login-page");
  d.type("kalvento-email-field", email);
  d.type("kalvento-password-field", password);
  // Not remembered: the next run starts signed out again.
  QQuickItem* remember = d.await("kalvento-remember-login");
  if (remember->property("checked").toBool()) d.click("kalvento-remember-login");
  QQuickItem* button = d.await("kalvento-login-button");
  d.steady(button);
  auto watch = std::make_shared<HomeFrameWatch>();
  auto synced = QObject::connect(&w, &QQuickWindow::beforeSynchronizing, &w, [watch, &w] {
    if (watch->synced || !Driver::search(w.contentItem(), QStringLiteral("home-page"))) return;
    watch->syncedAt = epochNow();
    watch->synced = true;
  }, Qt::DirectConnection);
  auto swapped = QObject::connect(&w, &QQuickWindow::frameSwapped, &w, [watch] {
    if (watch->synced && !watch->swapped.exchange(true)) watch->swappedAt = epochNow();
  }, Qt::DirectConnection);
  double busyAt = 0, activeAt = 0, shownAt = 0;
  cells::Subscription status = d.cells().listen(state::kalventoAuthControllerProvider,
                                                [&](const auto&, const KalventoAuthState& now) {
    if (now.status == KalventoAuthStatus::authenticating && !busyAt) busyAt = epochNow();
    if (now.status == KalventoAuthStatus::active && !activeAt) activeAt = epochNow();
  });
  const double since = epochNow();
  d.clickStill(button);
  d.await("home-page");
  shownAt = epochNow();
  d.waitUntil("the home shell drawn", [&] { return watch->swapped.load(); });
  const double ms = (watch->swappedAt - since) * 1000;
  QObject::disconnect(synced);
  QObject::disconnect(swapped);
  if (!activeAt) Driver::fail("the home shell came without the sign-in's active state");
  std::printf("kv_e2e: login-ms %.1f since %.6f signed-in-ms %.1f busy %.6f active %.6f shown %.6f synced %.6f "
              "swapped %.6f\n",
              ms, since, (activeAt - since) * 1000, busyAt, activeAt, shownAt, watch->syncedAt.load(),
              watch->swappedAt.load());
  std::fflush(stdout);
}


// ---- the dashboard: sign in with the demo account, the line, the nodes,
// the delay tests and a connection through a real node --------------------------

// The rows of a list model by role name.
QList<QVariantMap> rows(QAbstractItemModel* model) {
  QList<QVariantMap> out;
  const QHash<int, QByteArray> roles = model->roleNames();
  for (int r = 0; r < model->rowCount(); ++r) {
    QVariantMap row;
    for (auto it = roles.begin(); it != roles.end(); ++it)
      row.insert(QString::fromLatin1(it.value()), model->data(model->index(r, 0), it.key()));
    out.push_back(row);
  }
  return out;
}

// curl through the app's mixed port; its HTTP status, or the curl failure.
QString curlThrough(Driver& d, int mixedPort, const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-x",
                                      QStringLiteral("http://127.0.0.1:%1").arg(mixedPort), url});
  d.waitUntil("curl", [&] { return curl.state() == QProcess::NotRunning; }, 20'000);
  if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
    return QStringLiteral("curl failed: ") + QString::fromUtf8(curl.readAllStandardError()).trimmed();
  return QString::fromUtf8(curl.readAllStandardOutput()).trimmed();
}

QString fileText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void openPage(Driver& d, const QString& label) {
  d.click((d.shown("rail-" + label) ? "rail-" : "bar-") + label);
}

// Back to the page under the one shown, as the page's back arrow does:
// its navigator (the wide layout's page stack) closes it.
void back(Driver& d, const QString& from) {
  QQuickItem* stack = d.await(from)->parentItem();
  while (stack && !stack->objectName().startsWith(QStringLiteral("home-stack-"))) stack = stack->parentItem();
  if (!stack) Driver::fail("no navigator under " + from);
  QMetaObject::invokeMethod(stack, "closePage", Q_ARG(QVariant, QVariant()));
  d.waitUntil(from + " closed", [&] { return !d.shown(from); });
}

// The announcements, then the same list kept, marked cached, when the
// service fails.
void announcements(Driver& d) {
  openPage(d, "dashboard");
  d.click("kalvento-header-announcements-button");
  d.await("kalvento-announcements-page");
  d.await("announcementCards");
  const auto cardCount = [&] {
    return int(d.shown("kalvento-announcement-1")) + int(d.shown("kalvento-announcement-2"));
  };
  d.waitUntil("two announcements", [&] { return cardCount() == 2; });
  if (d.shown("kalvento-announcements-cache-notice")) Driver::fail("a fresh list marked cached");
  Driver::ok("announcements: 2");
  // On every root: the client fails over to the next one.
  d.control("POST", "/__ctl/fault", {{"endpoint", "GET /announcements"}, {"fault", "status:503"}});
  d.click("kalvento-announcements-refresh");
  d.await("kalvento-announcements-cache-notice");
  if (cardCount() != 2) Driver::fail("the cached list lost its cards");
  Driver::ok("announcements: the service failing, the list kept with the cache notice");
  d.shot("announcements-cached-1000x700");
  d.control("POST", "/__ctl/faults/clear");
  back(d, "kalvento-announcements-page");
}

// The core's pid: the child of this process running KalventoCore.
QString corePid() {
  QProcess p;
  p.start(QStringLiteral("pgrep"), {"-P", QString::number(QCoreApplication::applicationPid()), "-x", "KalventoCore"});
  p.waitForFinished(5000);
  return QString::fromLatin1(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
}

// The pids of this process's children running the core.
QList<pid_t> coreChildren() {
  QList<pid_t> out;
  const QString self = QString::number(QCoreApplication::applicationPid());
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, not ")".
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (line.mid(open + 1, close - open - 1) == "KalventoCore" && rest.size() > 1 && rest[1] == self.toLatin1())
      out << pid;
  }
  return out;
}

// The requests the core reads from the app, seen by strace on the core's
// threads: the core logs none of them, and this counts what reaches the
// core, not what the app meant to send.
class CoreRequests {
 public:
  struct Request {
    QString method;
    QJsonObject data;
  };

  explicit CoreRequests(const QString& pid) {
    const int threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    // Into a file: strace writes its standard error unbuffered; a failed
    // step leaves the file for a look.
    log_.setFileName(env("KV_E2E_SHOTS") + QStringLiteral("/core-requests.strace"));
    trace_.setStandardOutputFile(QProcess::nullDevice());
    trace_.setStandardErrorFile(log_.fileName());
    trace_.start(QStringLiteral("strace"), {"-f", "-xx", "-s", "65536", "-e", "trace=read,readv,recvmsg,recvfrom",
                                           "-e", "signal=none", "-p", pid});
    // Every thread of the core attached before anything is asked of it.
    if (!QTest::qWaitFor([&] {
          read();
          return attached_ >= threads || trace_.state() == QProcess::NotRunning;
        }, 20'000))
      Driver::fail(QStringLiteral("strace attached to %1 of %2 threads: ").arg(attached_).arg(threads) +
                   QString::fromUtf8(out_.right(500)));
    if (trace_.state() == QProcess::NotRunning) Driver::fail("strace ended: " + QString::fromUtf8(out_.right(500)));
  }
  ~CoreRequests() {
    trace_.terminate();
    trace_.waitForFinished(5000);
    log_.remove();
  }

  // Every request read so far, in order.
  QList<Request> requests() {
    read();
    return requests_;
  }
  QList<Request> of(const QString& method) {
    QList<Request> out;
    for (const Request& r : requests())
      if (r.method == method) out << r;
    return out;
  }

 private:
  void read() {
    if (!log_.isOpen() && !log_.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return;
    out_ += log_.readAll();
    qsizetype end;
    while ((end = out_.indexOf('\n')) >= 0) {
      line(out_.left(end));
      out_.remove(0, end + 1);
    }
  }
  void line(const QByteArray& text) {
    // "strace: Process N attached", or "… attached with M threads" for all at once.
    if (text.contains("strace: Process ") && text.contains(" attached")) {
      static const QRegularExpression with(QStringLiteral(" attached with (\\d+) threads"));
      const QRegularExpressionMatch m = with.match(QString::fromLatin1(text));
      attached_ += m.hasMatch() ? m.captured(1).toInt() : 1;
    }
    // A read's bytes, all in \xNN; the app's frames are small, each read
    // whole (the core reads 64 KiB at a time).
    static const QRegularExpression bytes(QStringLiteral("\"((?:\\\\x[0-9a-f]{2})+)\""));
    for (const auto& m : bytes.globalMatch(QString::fromLatin1(text))) {
      const QByteArray raw = QByteArray::fromHex(m.captured(1).remove(QStringLiteral("\\x")).toLatin1());
      // Each frame: a 4-byte little-endian length, then a JSON object with
      // the method and its data (a JSON text or null).
      for (qsizetype at = raw.indexOf('{', 4); at >= 0; at = raw.indexOf('{', at + 1)) {
        const auto* head = reinterpret_cast<const unsigned char*>(raw.constData() + at - 4);
        const qsizetype length = head[0] | head[1] << 8 | head[2] << 16 | qsizetype(head[3]) << 24;
        if (length < 2 || at + length > raw.size() || raw[at + length - 1] != '}') continue;
        const QJsonObject frame = QJsonDocument::fromJson(raw.mid(at, length)).object();
        if (!frame.contains(QStringLiteral("method"))) continue;
        requests_ << Request{frame.value("method").toString(),
                             QJsonDocument::fromJson(frame.value("data").toString().toUtf8()).object()};
        at += length - 1;
      }
    }
  }

  QProcess trace_;
  QFile log_;
  QByteArray out_;
  int attached_ = 0;
  QList<Request> requests_;
};

void failedRestart(Driver& d);

const QString kCoreStopped = QStringLiteral("核心意外停止，已断开连接，可重新连接。");

bool noticeShown(Driver& d, const QString& text) {
  QQuickItem* notice = d.find("statusText");
  return notice && notice->property("text").toString() == text;
}

// kill -9 of the core: the notice of its stop; the core status page restarts
// it and the notice goes.
void coreCrash(Driver& d) {
  const QString pid = corePid();
  if (pid.isEmpty()) Driver::fail("no core process found");
  QProcess::execute(QStringLiteral("kill"), {"-9", pid});
  d.waitUntil("the core gone", [&] { return d.cells().read(state::coreStatusProvider) != CoreStatus::connected; });
  d.waitUntil("the notice of the stop", [&] { return noticeShown(d, kCoreStopped); }, 20'000);
  Driver::ok("kill -9 of the core " + pid + ": " + kCoreStopped);
  d.click("kalvento-core-status-button");
  d.await("kalvento-core-status-page");
  QQuickItem* restart = d.await("kalvento-core-restart-button");
  Driver::ok("core status page offers " + restart->property("text").toString());
  d.click("kalvento-core-restart-button");
  // The app's own message dialog asks first.
  QQuickItem* yes = d.await("dialogButton1", 10'000);
  d.clickAt(yes);
  d.waitUntil("the core back", [&] { return d.cells().read(state::coreStatusProvider) == CoreStatus::connected; });
  // Its three seconds may not be over: it goes with the core's return.
  if (noticeShown(d, kCoreStopped)) Driver::fail("the notice of the stop outlives the core's return");
  const QString again = corePid();
  if (again.isEmpty() || again == pid) Driver::fail("no new core process: " + again);
  d.expectText("kalvento-core-restart-button", QStringLiteral("重新启动核心"));
  Driver::ok("the core restarted from the status page: pid " + again + ", the notice gone");
  d.shot("core-restarted-1000x700");
  failedRestart(d);
  back(d, "kalvento-core-status-page");
}

// A restart that fails (each new core killed as soon as it runs) opens the
// recovery guidance for the core; its button starts the core again.
void failedRestart(Driver& d) {
  d.click("kalvento-core-restart-button");
  QQuickItem* yes = d.await("dialogButton1", 10'000);
  int killed = 0;
  QTimer killer;
  QObject::connect(&killer, &QTimer::timeout, [&] {
    for (pid_t pid : coreChildren())
      if (::kill(pid, SIGKILL) == 0) ++killed;
  });
  killer.start(5);
  d.clickAt(yes);
  d.await("kalvento-recovery-page");
  killer.stop();
  if (killed == 0) Driver::fail("the recovery page opened with no core killed");
  d.expectText("recoveryTitle", QStringLiteral("核心运行异常"));
  d.expectText("kalvento-recovery-primary", QStringLiteral("重新启动核心"));
  Driver::ok(QStringLiteral("a failing restart (%1 cores killed): the coreUnavailable guidance").arg(killed));
  d.shot("core-restart-failed-1000x700");
  d.click("kalvento-recovery-primary");
  d.waitUntil("the recovery page closed", [&] { return !d.shown("kalvento-recovery-page"); });
  d.waitUntil("the core back", [&] { return d.cells().read(state::coreStatusProvider) == CoreStatus::connected; });
  Driver::ok("the guidance's button started the core: pid " + corePid());
}

// The service's plan verdicts drive the line banner and its recovery page.
void planFault(Driver& d, const QString& code, const QString& title, const QString& primary) {
  d.control("POST", "/__ctl/line", {{"email", env("KV_E2E_DEMO_EMAIL")}, {"plan_error", code}});
  d.click("kalvento-header-sync-button");
  QQuickItem* banner = d.await("kalvento-line-status-banner");
  d.waitUntil("the banner for " + code, [&] {
    QQuickItem* t = Driver::search(banner, "bannerTitle");
    return t && t->property("text").toString() == title;
  });
  Driver::ok(code + ": banner " + title);
  d.shot(QStringLiteral("banner-%1-1000x700").arg(code));
  if (!primary.isEmpty()) {
    d.click("kalvento-line-recovery-button");
    d.await("kalvento-recovery-page");
    d.expectText("kalvento-recovery-primary", primary);
    back(d, "kalvento-recovery-page");
  }
}

void planFaults(Driver& d) {
  openPage(d, "dashboard");
  planFault(d, "PLAN_EXPIRED", QStringLiteral("套餐已到期"), QStringLiteral("购买或续费套餐"));
  planFault(d, "NO_AVAILABLE_NODES", QStringLiteral("暂无可用节点"), {});
  d.control("POST", "/__ctl/line", {{"email", env("KV_E2E_DEMO_EMAIL")}, {"plan_error", ""}});
  d.click("kalvento-header-sync-button");
  d.waitUntil("the line ready again", [&] {
    return d.cells().read(state::kalventoLineStateProvider).status == KalventoLineStatus::ready;
  });
  Driver::ok("the plan back: the line ready again");
}

// The URL-test group: a tap pins the node, a second tap on it sends the
// empty choice, which gives the choice back to the group.
void urlTestRetap(Driver& d, CoreRequests& core, QAbstractItemModel* list) {
  const QString group = QStringLiteral("自动选择"), node = QStringLiteral("美国 01");
  auto* nodes = d.await("kalvento-nodes-list")->property("model").value<QObject*>();
  // Test set-up: the profile's current group, which the nodes page shows.
  auto proxies = d.cells().notifier(state::proxiesActionProvider);
  proxies->action().updateCurrentGroupName(group);
  d.waitUntil("the nodes of " + group, [&] { return nodes->property("groupName").toString() == group; });
  const auto tap = [&] {
    for (const QVariantMap& row : rows(list))
      if (row.value("name").toString() == node) return d.click(row.value("key").toString());
    Driver::fail("no node " + node + " in " + group);
  };
  const auto reached = [&](const QString& choice) {
    d.waitUntil(group + " → \"" + choice + "\" in the core", [&] {
      for (const CoreRequests::Request& r : core.of(QStringLiteral("changeProxy")))
        if (r.data.value("group-name").toString() == group && r.data.value("proxy-name").toString() == choice)
          return true;
      return false;
    });
  };
  tap();
  reached(node);
  if (d.cells().read(state::proxyNameProvider(group)) != node) Driver::fail(node + " not pinned in " + group);
  // The card follows the group's own choice once the core reports it.
  d.waitUntil(node + " shown in use", [&] {
    for (const QVariantMap& row : rows(list))
      if (row.value("name").toString() == node) return row.value("selected").toBool();
    return false;
  });
  d.shot("nodes-url-test-pinned-1000x700");
  tap();
  reached(QString());
  d.waitUntil("the pin released", [&] { return d.cells().read(state::proxyNameProvider(group)).value_or(QString()).isEmpty(); });
  Driver::ok(group + ": a tap pins " + node + ", a second one sends the empty choice");
  proxies->action().updateCurrentGroupName(QStringLiteral("节点选择"));
  d.waitUntil("the nodes of 节点选择", [&] { return nodes->property("groupName").toString() == u"节点选择"; });
}

void dashboard(Driver& d) {
  const int mixedPort = env("KV_E2E_MIXED_PORT").toInt();
  const QString web = QStringLiteral("http://127.0.0.1:%1/").arg(env("KV_E2E_WEB_PORT"));
  // Test set-up: the mixed port and the DNS listener free on this machine,
  // not the defaults.
  PatchVantorConfig patch = d.cells().read(state::patchVantorConfigProvider);
  patch.mixedPort = mixedPort;
  patch.dns.listen = QStringLiteral("127.0.0.1:") + env("KV_E2E_DNS_PORT");
  d.cells().notifier(state::patchVantorConfigProvider)->setState(patch);

  d.await("kalvento-login-page");
  d.resize(1000, 700);
  // The service's clock 30 s ahead: the dashboard warns once.
  d.control("POST", "/__ctl/fault", {{"endpoint", "GET /registration/config"}, {"fault", "clock_skew:30"}});
  signIn(d, env("KV_E2E_DEMO_EMAIL"), env("KV_E2E_DEMO_PASSWORD"));
  d.await("home-page");
  d.await("kalvento-dashboard");
  d.await("kalvento-clock-later-button");
  d.shot("clock-warning-1000x700");
  d.click("kalvento-clock-later-button");
  d.waitUntil("the clock warning closed", [&] { return !d.shown("kalvento-clock-later-button"); });
  d.control("POST", "/__ctl/faults/clear");
  Driver::ok("a clock 30 s off: the warning shown and closed");
  d.waitUntil("the line ready", [&] {
    return d.cells().read(state::kalventoLineStateProvider).status == KalventoLineStatus::ready;
  });
  Driver::ok("signed in with the demo account: the line is ready");
  d.waitUntil("the line banner gone", [&] { return !d.shown("kalvento-dashboard-line-banner") ||
                                                   !d.await("kalvento-dashboard-line-banner")->property("present").toBool(); });
  for (int width : {1000, 700, 500}) {
    d.resize(width, 700);
    d.shot(QStringLiteral("dashboard-%1x700").arg(width));
  }
  d.resize(1000, 700);
  d.theme(ThemeMode::dark);
  d.shot(QStringLiteral("dashboard-dark-1000x700"));
  d.theme(ThemeMode::light);

  // The nodes: flags, the information node left out.
  openPage(d, "proxies");
  d.await("kalvento-nodes-grid");
  auto* list = d.await("kalvento-nodes-list")->property("model").value<QAbstractItemModel*>();
  if (!list) Driver::fail("the nodes list has no model");
  d.waitUntil("three nodes", [&] { return list->rowCount() == 3; });
  QStringList names;
  for (const QVariantMap& row : rows(list)) {
    names << row.value("name").toString();
    if (row.value("flag").toString().isEmpty()) Driver::fail("no flag for " + row.value("name").toString());
  }
  if (names.join(u',').contains(QStringLiteral("官网"))) Driver::fail("the information node is shown: " + names.join(u','));
  Driver::ok("nodes with flags, the information node hidden: " + names.join(QStringLiteral(", ")));
  d.shot("nodes-1000x700");

  // All tested at once: two latencies and one timeout (the closed port).
  d.click("kalvento-test-all-nodes");
  auto* nodes = d.await("kalvento-nodes-list")->property("model").value<QObject*>();
  d.waitUntil("the delay tests done", [&] {
    if (nodes->property("testing").toBool()) return false;
    for (const QVariantMap& row : rows(list))
      if (row.value("delay").isNull() || row.value("delay").toInt() == 0) return false;
    return true;
  });
  int latencies = 0, timeouts = 0;
  QStringList labels;
  for (const QVariantMap& row : rows(list)) {
    const QString label = row.value("delayLabel").toString();
    labels << row.value("name").toString() + ": " + label;
    if (label == QStringLiteral("超时")) ++timeouts;
    else if (label.endsWith(QStringLiteral("ms")) && row.value("delay").toInt() > 0) ++latencies;
  }
  if (latencies != 2 || timeouts != 1) Driver::fail("delay tests: " + labels.join(QStringLiteral(", ")));
  Driver::ok("全部测速: " + labels.join(QStringLiteral(", ")));
  d.shot("nodes-tested-1000x700");

  // The Shadowsocks node chosen last of three quick taps, then the
  // connection as a local proxy only.
  const QString chosen = env("KV_E2E_CHOSEN_NODE");
  const auto keyOf = [&](const QString& name) {
    for (const QVariantMap& row : rows(list))
      if (row.value("name").toString() == name) return row.value("key").toString();
    Driver::fail("no node " + name);
  };
  const auto selected = [&](const QString& name) {
    for (const QVariantMap& row : rows(list))
      if (row.value("name").toString() == name) return row.value("selected").toBool();
    return false;
  };
  {
    CoreRequests core(corePid());
    const QStringList taps{QStringLiteral("美国 01"), QStringLiteral("德国 01"), chosen};
    d.steady(d.await(keyOf(taps[0])));
    // One after the other, nothing awaited between them.
    for (const QString& name : taps) {
      QQuickItem* card = d.find(keyOf(name));
      if (!card) Driver::fail("no card for " + name);
      QTest::mouseClick(&d.window(), Qt::LeftButton, Qt::NoModifier,
                        card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint());
    }
    d.waitUntil(chosen + " selected", [&] { return selected(chosen); });
    // The change, then the group refresh that follows it: any other change
    // the taps caused would have reached the core before that.
    d.waitUntil("the core asked for the groups after the change", [&] {
      const QList<CoreRequests::Request> all = core.requests();
      bool changed = false;
      for (const CoreRequests::Request& r : all) {
        if (r.method == u"changeProxy") changed = true;
        else if (changed && r.method == u"getProxies") return true;
      }
      return false;
    });
    const QList<CoreRequests::Request> changes = core.of(QStringLiteral("changeProxy"));
    QStringList seen;
    for (const CoreRequests::Request& r : changes)
      seen << r.data.value("group-name").toString() + " → " + r.data.value("proxy-name").toString();
    if (seen != QStringList{QStringLiteral("节点选择 → ") + chosen})
      Driver::fail("three quick taps reached the core as: " + seen.join(QStringLiteral("; ")));
    Driver::ok("three quick taps: one change reached the core, " + seen.join(QString()));
    urlTestRetap(d, core, list);
  }
  openPage(d, "dashboard");
  d.click("kalvento-connection-preference");
  d.await("kalvento-connection-method-dialog");
  d.click("kalvento-connection-local-proxy");
  d.waitUntil("the method dialog closed", [&] { return !d.shown("kalvento-connection-method-dialog"); });
  auto* dash = d.await("kalvento-dashboard")->property("model").value<QObject*>();
  d.waitUntil("local proxy only", [&] { return dash->property("preselectedMethod").toString() == u"localProxy"; });
  Driver::ok("connection method: local proxy");

  const QString before = fileText(env("KV_E2E_CHOSEN_LOG"));
  d.click("kalvento-home-connect-button");
  d.waitUntil("connected", [&] { return d.cells().read(state::runTimeProvider).has_value(); });
  QString status;
  d.waitUntil("nginx through the mixed port", [&] {
    status = curlThrough(d, mixedPort, web);
    return status == u"204";
  }, 30'000);
  Driver::ok("curl through the mixed port: " + status);
  const QString after = fileText(env("KV_E2E_CHOSEN_LOG"));
  const QString target = QStringLiteral("127.0.0.1:") + env("KV_E2E_WEB_PORT");
  if (after.mid(before.size()).count(target) == 0) Driver::fail(chosen + "'s log shows no connection to " + target);
  Driver::ok("the request went through " + chosen);
  d.shot("dashboard-connected-1000x700");

  d.click("kalvento-home-connect-button");
  d.waitUntil("disconnected", [&] { return !d.cells().read(state::runTimeProvider).has_value(); });
  // The run time clears before the listener's stop reaches the core, so the
  // port may answer for one more round trip to it.
  d.waitUntil("the mixed port to stop answering after the disconnect", [&] {
    status = curlThrough(d, mixedPort, web);
    return status != u"204";
  }, 15'000);
  Driver::ok("disconnected: " + status);
  announcements(d);
  coreCrash(d);
  planFaults(d);
  // The next step starts signed out; the sign-out takes the line down.
  d.signOut();
  d.waitUntil("the line gone", [&] {
    return d.cells().read(state::kalventoLineStateProvider).status != KalventoLineStatus::ready;
  });
  Driver::ok("signed out: the line is down");
}

// ---- bench/connect: the app's CPU connected with its 1 Hz ticks against
// the same app idle, the window shown on the dashboard and then minimised --------

// User and system CPU seconds of a process (all its threads) from /proc.
double cpuOf(const QString& pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = f.readAll();
  // The fields after the command's closing parenthesis: utime and stime are 14 and 15.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

void benchTicks(Driver& d) {
  const int seconds = std::max(5, env("KV_E2E_TICK_SECONDS").toInt());
  const int mixedPort = env("KV_E2E_MIXED_PORT").toInt();
  PatchVantorConfig patch = d.cells().read(state::patchVantorConfigProvider);
  patch.mixedPort = mixedPort;
  patch.dns.listen = QStringLiteral("127.0.0.1:") + env("KV_E2E_DNS_PORT");
  d.cells().notifier(state::patchVantorConfigProvider)->setState(patch);
  d.cells().notifier(state::appSettingProvider)->update([](const AppSettingProps& a) {
    AppSettingProps n = a;
    n.showTrayTitle = true;
    return n;
  });
  d.await("kalvento-login-page");
  d.resize(1000, 700);
  signIn(d, env("KV_E2E_DEMO_EMAIL"), env("KV_E2E_DEMO_PASSWORD"));
  d.await("kalvento-dashboard");
  d.waitUntil("the line ready", [&] {
    return d.cells().read(state::kalventoLineStateProvider).status == KalventoLineStatus::ready;
  });
  d.click("kalvento-connection-preference");
  d.await("kalvento-connection-method-dialog");
  d.click("kalvento-connection-local-proxy");
  d.waitUntil("the method dialog closed", [&] { return !d.shown("kalvento-connection-method-dialog"); });
  const QString self = QString::number(QCoreApplication::applicationPid()), core = corePid();
  // A plain wait: the driver's own polling would be counted.
  int frames = 0;
  QObject::connect(&d.window(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  const auto over = [&](int s) {
    const double app0 = cpuOf(self), core0 = cpuOf(core);
    frames = 0;
    QEventLoop loop;
    QTimer::singleShot(s * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return std::pair{cpuOf(self) - app0, cpuOf(core) - core0};
  };
  const auto phase = [&](const char* what, bool connected, bool minimised) {
    if (minimised) {
      d.window().showMinimized();
      // The render pause follows 5 s after the minimise.
      over(7);
    } else {
      d.window().showNormal();
      d.activate();
      d.settle();
      over(2);
    }
    const auto [app, coreCpu] = over(seconds);
    std::printf("kv_e2e: ticks %s connected %d minimised %d app %.3f core %.3f seconds %d frames %d\n", what,
                connected, minimised, app, coreCpu, seconds, frames);
    std::fflush(stdout);
    return app;
  };
  phase("idle-shown", false, false);
  if (env("KV_E2E_TICK_MINIMISED") == u"1") phase("idle-minimised", false, true);
  d.window().showNormal();
  d.activate();
  d.click("kalvento-home-connect-button");
  d.waitUntil("connected", [&] { return d.cells().read(state::runTimeProvider).has_value(); });
  phase("connected-shown", true, false);
  if (env("KV_E2E_TICK_MINIMISED") == u"1") phase("connected-minimised", true, true);
  d.window().showNormal();
  d.activate();
  d.shot("ticks-connected-1000x700");
  std::printf("kv_e2e: ticks samples %lld\n", static_cast<long long>(d.cells().read(state::trafficsProvider).size()));
  d.click("kalvento-home-connect-button");
  d.waitUntil("disconnected", [&] { return !d.cells().read(state::runTimeProvider).has_value(); });
}

// Signed out, the sign-in page waiting: the home shell's glyphs are drawn
// ahead, and the service is asked nothing (no account-bound model started
// for them, no request before the user's press).
void quietWhileSignedOut(Driver& d, double since) {
  QQuickItem* glyphs = d.await("kalvento-home-glyphs");
  d.waitUntil("the home shell's glyphs drawn ahead", [&] { return glyphs->property("status").toInt() == 1; });
  d.settle();
  for (const QJsonValue& e : d.control("GET", "/__ctl/log").value("log").toArray()) {
    const QJsonObject entry = e.toObject();
    if (entry.value("time").toDouble() >= since)
      Driver::fail("asked while signed out: " + entry.value("method").toString() + " " + entry.value("path").toString());
  }
  Driver::ok("nothing asked of the service while signed out, the home shell's glyphs drawn ahead");
}

void runStep(Driver& d, const QString& step) {
  const QString email = env("KV_E2E_EMAIL"), password = env("KV_E2E_PASSWORD"),
                newPassword = env("KV_E2E_NEW_PASSWORD");
  d.waitUntil("the window shown", [&] { return d.shown("kalvento-auth-gate"); });
  if (step == u"bench-start") {
    benchFirstFrame(d, d.window());
  } else if (step == u"bench-ticks") {
    benchTicks(d);
  } else if (step == u"bench-login") {
    benchLogin(d, d.window(), email, password);
  } else if (step == u"signin") {
    const double since = epochNow();
    d.await("kalvento-login-page");
    d.resize(1000, 800);
    loginScreens(d);
    quietWhileSignedOut(d, since);
    registerAccount(d, email, password);
    wrongPassword(d, email);
    secondStep(d, email, password);
    pinnedAccessPoint(d, email, password);
    passwordReset(d, email, newPassword);
    homeBackCloses(d);
  } else if (step == u"offline") {
    offline(d);
  } else if (step == u"dashboard") {
    dashboard(d);
  } else if (step == u"notice") {
    restoreNotice(d);
    bundle(d);
  } else {
    Driver::fail("no step " + step);
  }
}

}  // namespace
}  // namespace kalvento

int main(int argc, char** argv) {
  using namespace kalvento;
  TellurioRun run;
  // The stand-in's deployment whatever the build's is.
  run.deployment = [] {
    std::optional<KalventoDeployment> standin = readStandinDeployment(env("KALVENTO_STANDIN_INFO"));
    if (!standin) {
      std::printf("kv_e2e: FAIL KALVENTO_STANDIN_INFO names no usable stand-in\n");
      finish(1);
    }
    return *standin;
  };
  run.onServiceShown = [](QQuickWindow& window) {
    if (env("KV_E2E_STEP") == u"bench-start") watchFirstFrame(window);
    // The driver runs beside the app's own work, from the event loop.
    QTimer::singleShot(0, &window, [&window] {
      Driver d(window);
      try {
        runStep(d, env("KV_E2E_STEP"));
      } catch (const std::exception& e) {
        std::printf("kv_e2e: FAIL %s\n", e.what());
        window.grabWindow().save(env("KV_E2E_SHOTS") + QStringLiteral("/failure-") + env("KV_E2E_STEP") + ".png");
        finish(1);
      }
      std::printf("kv_e2e: step passed\n");
      finish(0);
    });
  };
  return runTellurio(argc, argv, std::move(run));
}
