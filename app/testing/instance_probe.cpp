// A stand-in for the app's start: takes the single-instance lock; the first
// copy listens and prints what later copies forward, a later copy forwards
// its arguments and exits 0.
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>
#include <cstdio>

#include "common/app_path.h"
#include "common/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  QDir().mkpath(kalvento::appPath().homeDirPath());
  if (!kalvento::singleInstanceLock().acquire()) {
    const bool ok = kalvento::forwardArguments(kalvento::instanceSocketPath(), args);
    std::printf(ok ? "forwarded\n" : "not forwarded\n");
    return 0;
  }
  kalvento::InstanceServer server;
  if (!server.listen(kalvento::instanceSocketPath())) return 3;
  QObject::connect(&server, &kalvento::InstanceServer::argumentsReceived, [&](const QStringList& got) {
    std::printf("got %s\n", got.join(' ').toUtf8().constData());
    std::fflush(stdout);
    if (got.contains("quit")) app.quit();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
