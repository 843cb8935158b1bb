/*
 * Runs the dialog host together with its QML page: a GlobalState opens dialogs through the host,
 * the page draws them, and the tests find items by object name. Answers come through the host's
 * methods or from the dialog itself. Results land in holders that outlast the call, so a test can
 * see whether a caller has gone on. The checks right after press() count on the caller being
 * resumed at once, without an event loop.
 */
#include "views/qml_dialog_host.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "l10n/localizations.h"

namespace kalvento {
namespace {

// The host's page in an engine, with the global state's dialogs on it.
class QmlDialogHostTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the page goes before the host it was given and the
  // engine that made it.
  QQmlEngine engine;
  std::shared_ptr<QmlDialogHost> host = std::make_shared<QmlDialogHost>();
  std::unique_ptr<QObject> page;
  GlobalState gs;

  void SetUp() override {
    AppLocalizations::load(startupLocale(QStringLiteral("en_US")));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Kalvento/Views/DialogHost.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(component.createWithInitialProperties({{"host", QVariant::fromValue<QObject*>(host.get())}}));
    ASSERT_TRUE(page);
    gs.setDialogHost(host);
  }
  // Through the visual tree: a repeater's items are not its QObject children.
  static QQuickItem* find(QQuickItem* at, const QString& name) {
    if (at->objectName() == name) return at;
    for (QQuickItem* c : at->childItems())
      if (QQuickItem* f = find(c, name)) return f;
    return nullptr;
  }
  QQuickItem* item(const char* name) { return find(qobject_cast<QQuickItem*>(page.get()), QString::fromLatin1(name)); }
  template <class T>
  struct Held {
    // With T itself optional, an empty outer value means no answer yet, and a filled one holding
    // nullopt means closed with nothing.
    std::optional<T> value;
    bool done = false;
  };
  // Takes both arguments by value, so the coroutine's frame owns them after Show() has returned.
  static QCoro::Task<void> Into(QCoro::Task<std::optional<bool>> t, std::shared_ptr<Held<std::optional<bool>>> out) {
    out->value = co_await std::move(t);
    out->done = true;
  }
  std::shared_ptr<Held<std::optional<bool>>> Show(QCoro::Task<std::optional<bool>> t) {
    auto out = std::make_shared<Held<std::optional<bool>>>();
    // The handle is dropped on return while the coroutine may still wait for its dialog; the
    // shared holder stays valid for whichever side lasts longer.
    QCoro::Task<void> running = Into(std::move(t), out);
    (void)running;
    return out;
  }
};

TEST_F(QmlDialogHostTest, AMessageShowsItsButtonsAndClosesWithTheirValues) {
  EXPECT_TRUE(host->mounted());
  // The dialog's content is made when a dialog first opens: the window's
  // first frame has none.
  EXPECT_EQ(item("dialogText"), nullptr);
  auto answer = Show(gs.showMessage("Proceed?", std::nullopt, std::nullopt, "Go"));
  EXPECT_TRUE(item("barrier")->isVisible());
  EXPECT_EQ(item("dialogTitle")->property("text").toString(), "tip");
  EXPECT_EQ(item("dialogText")->property("text").toString(), "Proceed?");
  ASSERT_TRUE(item("dialogButton0") && item("dialogButton1"));
  EXPECT_EQ(host->buttons(), (QStringList{"Cancel", "Go"}));
  // Index 1 is "Go", which carries true, so the holder ends as an optional of an optional of true.
  host->press(1);
  ASSERT_TRUE(answer->done);
  EXPECT_EQ(answer->value, std::optional<std::optional<bool>>(true));
  EXPECT_FALSE(item("barrier")->isVisible());

  // A tap on the barrier: nothing, unless it may not be dismissed.
  auto dismissed = Show(gs.showMessage("x"));
  host->dismiss();
  ASSERT_TRUE(dismissed->done);
  EXPECT_EQ(*dismissed->value, std::nullopt);
  // These arguments leave a single Confirm button and a dialog that dismiss() ignores.
  auto kept = Show(gs.showMessage("y", std::nullopt, std::nullopt, std::nullopt, false, false));
  host->dismiss();
  EXPECT_FALSE(kept->done);
  EXPECT_EQ(host->buttons(), QStringList{"Confirm"});
  host->press(0);
  EXPECT_TRUE(kept->done);
}

// The service's close dialog draws itself over the page and answers with
// its choice: exit, to tray, or nothing.
TEST(QmlDialogHostPresented, TheCloseDialogAnswersWithItsChoice) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  AppLocalizationDelegate::install(&engine);
  AppLocalizations::load(startupLocale(QStringLiteral("en_US")));
  auto host = std::make_shared<QmlDialogHost>();
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Kalvento/Views/DialogHost.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> page(component.createWithInitialProperties({{"host", QVariant::fromValue<QObject*>(host.get())}}));
  ASSERT_TRUE(page);
  GlobalState gs;
  gs.setDialogHost(host);
  auto* root = qobject_cast<QQuickItem*>(page.get());
  const auto find = [root](const char* name) -> QQuickItem* {
    // A lambda cannot name itself; the std::function gives it something to call for the recursion.
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      if (at->objectName() == QLatin1String(name)) return at;
      for (QQuickItem* c : at->childItems())
        if (QQuickItem* f = walk(c)) return f;
      return nullptr;
    };
    return walk(root);
  };
  // The invalid QVariant is the third answer, nothing: the caller must then receive nullopt, not
  // false.
  for (const QVariant& choice : {QVariant(true), QVariant(false), QVariant()}) {
    CommonDialog d;
    d.title = QStringLiteral("Close");
    d.buttons = {{QStringLiteral("To tray"), false}, {QStringLiteral("Exit"), true}};
    d.presentation = QStringLiteral("kalvento-close");
    std::optional<std::optional<bool>> result;
    auto run = [&](QCoro::Task<std::optional<bool>> t) -> QCoro::Task<void> { result = co_await std::move(t); };
    QCoro::Task<void> shown = run(gs.showCommonDialog(d));
    QQuickItem* dialog = find("kalvento-close-dialog");
    ASSERT_TRUE(dialog);
    // A dialog with its own presentation replaces the host's barrier and box, so both stay hidden
    // while it is open.
    EXPECT_FALSE(find("barrier")->isVisible());
    EXPECT_FALSE(find("dialog")->isVisible());
    // An untyped parameter of a QML function is a QVariant to the meta-object system, so the
    // choice is passed as one even when it holds a bool.
    QMetaObject::invokeMethod(dialog, "done", Q_ARG(QVariant, choice));
    ASSERT_TRUE(result.has_value());
    if (choice.isValid())
      EXPECT_EQ(*result, std::optional<bool>(choice.toBool()));
    else
      EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(host->isOpen());
  }
}

TEST_F(QmlDialogHostTest, TheNewestDialogIsOnTopAndNoticesGoAfterThreeSeconds) {
  auto first = Show(gs.showMessage("first"));
  auto second = Show(gs.showAllUpdatingMessagesDialog({{"Home", "not modified"}}));
  EXPECT_EQ(host->rows().size(), 1);
  // Only the top entry is answered: the second caller goes on, the first still waits and its text
  // shows again.
  host->press(0);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(item("dialogText")->property("text").toString(), "first");
  host->press(0);
  // Button 0 carries false, a real answer, unlike the nullopt of a dismissal.
  EXPECT_EQ(*first->value, false);

  gs.showNotifier("saved");
  gs.showNotifier("again");
  EXPECT_TRUE(item("statusCard")->isVisible());
  EXPECT_EQ(item("statusText")->property("text").toString(), "saved");
  // Each for three seconds, one after the other.
  EXPECT_TRUE(QTest::qWaitFor([&] { return item("statusText")->property("text").toString() == "again"; }, 10000));
  // The ten seconds are only a limit: qWaitFor() runs the event loop, so timers fire, and returns
  // once the condition holds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !item("statusCard")->isVisible(); }, 10000));
  EXPECT_TRUE(host->status().text().isEmpty());

  page.reset();  // the page is gone: nothing is shown any more
  EXPECT_FALSE(host->mounted());
}

}  // namespace
}  // namespace kalvento
