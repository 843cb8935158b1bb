/*
 * Drives the failure page and its model with a planted report that carries secrets, then looks at
 * what reaches the page items, the clipboard, the snack bar and the saved bundle. The first test
 * goes through the real QML engine. The second builds three models without a page, each with its
 * own path chooser, and runs their saves side by side on the event loop.
 */
#include "views/init_error_screen.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "common/redaction.h"

namespace kalvento {
namespace {

// The secrets sit in both the text and the stack, once as a password pair and once as a URL query
// value, so a copy that redacts just one part is caught.
const ErrorReport kPlanted{QStringLiteral("AppError"),
                           QStringLiteral("sign-in failed password=hunter2secret at https://sub.example/x?token=s3cr3tTok"),
                           QStringLiteral("#0 login() password=hunter2secret\n#1 main()")};

TEST(InitErrorScreen, ThePageAndTheCopyShowTheErrorRedactedAsAWhole) {
  InitErrorScreen* screen = showInitErrorScreen(kPlanted);
  ASSERT_NE(initErrorEngine(), nullptr);
  ASSERT_FALSE(initErrorEngine()->rootObjects().isEmpty());
  QObject* root = initErrorEngine()->rootObjects().first();
  auto* error = root->findChild<QQuickItem*>(QStringLiteral("errorText"));
  auto* stack = root->findChild<QQuickItem*>(QStringLiteral("stackText"));
  ASSERT_TRUE(error && stack);
  EXPECT_EQ(error->property("text").toString(), redactLogText(kPlanted.text));
  EXPECT_FALSE(error->property("text").toString().contains("hunter2secret"));
  EXPECT_FALSE(stack->property("text").toString().contains("hunter2secret"));

  QSignalSpy snacks(screen, &InitErrorScreen::snackBar);
  screen->copyDetails();
  const QString copied = QGuiApplication::clipboard()->text();
  // The expected text is joined from the raw report and redacted once as a whole, so this also
  // pins the headings and the blank line between the sections.
  EXPECT_EQ(copied, redactLogText("=== ERROR ===\n" + kPlanted.text + "\n\n=== STACK TRACE ===\n" + kPlanted.stack));
  EXPECT_TRUE(copied.startsWith("=== ERROR ===\nsign-in failed"));
  EXPECT_FALSE(copied.contains("hunter2secret"));
  EXPECT_FALSE(copied.contains("s3cr3tTok"));
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks[0][0].toString(), "Error details copied to clipboard");
  EXPECT_EQ(snacks[0][1].toInt(), 2000);
  auto* bar = root->findChild<QQuickItem*>(QStringLiteral("snackBar"));
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->property("text").toString(), "Error details copied to clipboard");
}

QCoro::Task<std::optional<QString>> Cancelled(QString, QString) { co_return std::nullopt; }
// The co_return is never reached, but it makes this function a coroutine. The exception is
// therefore kept in the task and comes out where the task is awaited, not at the call itself.
QCoro::Task<std::optional<QString>> Refused(QString, QString) {
  throw std::runtime_error("no disk");
  co_return std::nullopt;
}

TEST(InitErrorScreen, SavingDiagnosticsSaysHowItWent) {
  QTemporaryDir dir;
  QString chosenName;
  // The lambda writes to chosenName by reference, so that variable is declared before the model
  // and outlives it.
  InitErrorScreen saved(kPlanted, {[&](QString name, QString folder) -> QCoro::Task<std::optional<QString>> {
                                     chosenName = name;
                                     co_return folder + "/" + name;
                                   },
                                   dir.path()});
  InitErrorScreen cancelled(kPlanted, {Cancelled, dir.path()});
  InitErrorScreen failing(kPlanted, {Refused, dir.path()});
  QSignalSpy savedSnacks(&saved, &InitErrorScreen::snackBar);
  QSignalSpy cancelledSnacks(&cancelled, &InitErrorScreen::snackBar);
  QSignalSpy failingSnacks(&failing, &InitErrorScreen::snackBar);
  saved.saveDiagnostics();
  cancelled.saveDiagnostics();
  failing.saveDiagnostics();
  // Waiting runs the event loop, which lets the saves go on. Only two models are waited for,
  // because a cancelled choice sends no message that could end the wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return savedSnacks.size() == 1 && failingSnacks.size() == 1; }, 20000));
  EXPECT_EQ(savedSnacks[0][0].toString(), "诊断包已保存，请发送给客服");
  EXPECT_EQ(savedSnacks[0][1].toInt(), 4000);
  EXPECT_TRUE(chosenName.startsWith("Kalvento-startup-diagnostics-"));
  EXPECT_TRUE(chosenName.endsWith(".zip"));
  QFile bundle(dir.filePath(chosenName));
  ASSERT_TRUE(bundle.open(QIODevice::ReadOnly));
  const QByteArray bytes = bundle.readAll();
  // A zip archive with entries begins with the bytes "PK".
  EXPECT_TRUE(bytes.startsWith("PK"));
  ASSERT_EQ(failingSnacks.size(), 1);
  EXPECT_EQ(failingSnacks[0][0].toString(), "保存失败，请重试或复制错误详情");
  EXPECT_TRUE(cancelledSnacks.isEmpty());
}

}  // namespace
}  // namespace kalvento
