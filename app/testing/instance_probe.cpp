// A stand-in for the app's start on a window-less host: the window's start-up
// (the single-instance lock, the run marker, the channel for later copies).
// The first copy prints "ready" and then every list of links a later copy
// hands over; a later copy hands over its arguments and exits 0.
// With --first-start the copy goes on through what a first start writes (the
// settings, a profile through a temporary file, a database row) and exits 0.
#include <QCoreApplication>
#include <QCoroTask>
#include <cstdio>

#include "common/app_path.h"
#include "common/app_window.h"
#include "common/file_ext.h"
#include "common/preferences.h"
#include "database/daos.h"
#include "database/database.h"
#include "database/stored_forms.h"

namespace {

class NoWindow : public kalvento::WindowHost {
 public:
  void applyGeometry(const kalvento::WindowGeometry&) override {}
  void showAndFocus() override {}
  void hide() override {}
  void setSkipTaskbar(bool) override {}
  void setPreventClose(bool) override {}
  bool isVisible() const override { return false; }
  void close() override {}
};

QCoro::Task<void> FirstStart() {
  using namespace kalvento;
  Config config;
  config.currentProfileId = 1;
  if (!co_await preferences().saveConfig(config)) throw AppError("PROBE", "settings not saved");
  // A profile as the app state writes it: checked in a temporary file, then copied over.
  const QString temp = appPath().tempFilePath();
  FileExt::safeWriteAsString(temp, QStringLiteral("proxies: []\n"));
  FileExt::safeCopy(temp, appPath().getProfilePath(1));
  FileExt::safeDelete(temp);
  Database db(appPath().databasePath());
  Script script;
  script.id = 7;
  script.label = QStringLiteral("probe");
  Values row = toCompanion(script);
  co_await db.scriptsDao().put(std::move(row));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tellurio"));
  const QStringList args = app.arguments().mid(1);
  NoWindow host;
  kalvento::Render render({}, {});
  kalvento::AppWindow window(host, render,
                             kalvento::AppWindow::Steps{{}, {}, nullptr, kalvento::appPath().logsDirPath(), args, {}});
  QObject::connect(&window, &kalvento::AppWindow::linksReceived, [&](const QStringList& got) {
    std::printf("got %s\n", got.join(' ').toUtf8().constData());
    std::fflush(stdout);
    if (got.contains("quit")) app.quit();
  });
  try {
    window.init(14, 0, 0);  // a later copy ends in here
  } catch (const kalvento::AppError& e) {
    std::printf("failed %s\n", e.message().toUtf8().constData());
    return 3;
  }
  if (args.contains("--first-start")) {
    try {
      QCoro::waitFor(FirstStart());
    } catch (const kalvento::AppError& e) {
      std::printf("failed %s\n", e.message().toUtf8().constData());
      return 4;
    }
    std::printf("done\n");
    return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
