/*
 * Shows a failed start in a QML page and lets the user copy the error or save a diagnostic bundle.
 * showInitErrorScreen creates the engine and exposes the screen object to the page as initError.
 * The page's texts pass through redaction on each read, while the stored report stays as it was
 * given. Saving runs as a detached coroutine that tells its outcome through the snackBar signal.
 */
#include "views/init_error_screen.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include "common/app_logger.h"
#include "common/app_path.h"
#include "common/diagnostics.h"
#include "common/redaction.h"

namespace kalvento {

namespace {
// No save dialog on this host: the bundle goes into the suggested folder.
QCoro::Task<std::optional<QString>> intoDirectory(QString name, QString dir) { co_return QDir(dir).filePath(name); }
}  // namespace

InitErrorScreen::InitErrorScreen(ErrorReport report, Options options, QObject* parent)
    : QObject(parent), report_(std::move(report)), options_(std::move(options)) {}

QString InitErrorScreen::errorText() const { return redactLogText(report_.text); }
QString InitErrorScreen::stackText() const { return redactLogText(report_.stack); }

// Joins both parts under their headings and redacts the result as one text, so the clipboard gets
// no raw report.
QString InitErrorScreen::details() const {
  return redactLogText(QStringLiteral("=== ERROR ===\n") + report_.text + QStringLiteral("\n\n=== STACK TRACE ===\n") +
                       report_.stack);
}

void InitErrorScreen::copyDetails() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(details());
  emit snackBar(QStringLiteral("Error details copied to clipboard"), 2000);
}

void InitErrorScreen::saveDiagnostics() {
  // Nobody awaits this task, so the coroutine has to handle its own exceptions and report the
  // outcome itself.
  QCoro::Task<void> saving = saveDiagnosticsTask();
  (void)saving;
}

QCoro::Task<void> InitErrorScreen::saveDiagnosticsTask() {
  // This copy keeps the flag readable even if the screen goes during a wait; both emits below
  // check it first.
  const std::shared_ptr<bool> alive = alive_;
  try {
    // Flushed before the bundle is built, so that lines still pending in the logger can be part of
    // it.
    co_await commonPrint().flush();
    const QString version = QCoreApplication::applicationVersion();
    // The startup failure is passed as a log entry of its own, so the bundle has it even when
    // there is no log writer and logs stays empty.
    Log entry;
    entry.logLevel = LogLevel::error;
    entry.payload = QStringLiteral("startup_failed type=") + report_.type + u'\n' + report_.text + u'\n' + report_.stack;
    entry.dateTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    std::optional<QString> logs;
    if (RotatingLogWriter* w = commonPrint().writer()) logs = w->directory();
    const QString unknown = QStringLiteral("unknown");
    const QString shownVersion = version.isEmpty() ? unknown : version;
    const QList<Log> entries{entry};
    QCoro::Task<QByteArray> building = buildDiagnosticBundle(shownVersion, unknown, logs, entries);
    const QByteArray bundle = co_await std::move(building);
    SavePathChooser choose = options_.choose;
    if (!choose) {
      choose = intoDirectory;
    }
    // A directory given in the options wins; otherwise the app's download directory is suggested.
    const QString downloads = options_.downloadsDirectory.isEmpty() ? appPath().downloadDirPath() : options_.downloadsDirectory;
    // The milliseconds in the name keep bundles saved at different moments apart.
    const QString name = QStringLiteral("Kalvento-startup-diagnostics-%1.zip").arg(QDateTime::currentMSecsSinceEpoch());
    QCoro::Task<std::optional<QString>> saving = saveFile(name, bundle, downloads, std::move(choose));
    const std::optional<QString> saved = co_await std::move(saving);
    // No path back means nothing was saved, and that case ends without a message.
    if (saved && *alive) emit snackBar(QStringLiteral("诊断包已保存，请发送给客服"), 4000);
  } catch (...) {
    if (*alive) emit snackBar(QStringLiteral("保存失败，请重试或复制错误详情"), 4000);
  }
}

namespace {
// Null until showInitErrorScreen has run, so callers of initErrorEngine have to check it.
QQmlApplicationEngine* gEngine = nullptr;
}

QQmlApplicationEngine* initErrorEngine() { return gEngine; }

InitErrorScreen* showInitErrorScreen(const ErrorReport& report, InitErrorScreen::Options options) {
  QObject* owner = QCoreApplication::instance();
  // The application owns the engine and the engine owns the screen, so the returned pointer is not
  // the caller's to delete.
  auto* engine = new QQmlApplicationEngine(owner);
  gEngine = engine;
  auto* screen = new InitErrorScreen(report, std::move(options), engine);
  // Set before load, because the page's bindings look up initError while it is being created.
  engine->rootContext()->setContextProperty(QStringLiteral("initError"), screen);
  // Connected before load too, so that errors in the page itself are reported.
  QObject::connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) reportFrameworkError(QStringLiteral("QQmlError"), w.toString());
  });
  engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Kalvento/Views/InitErrorScreen.qml")));
  return screen;
}

}  // namespace kalvento
