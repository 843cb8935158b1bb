// The host's tests run on a QApplication (the window needs one), offscreen. With
// --proxy-start-probe PORT SNAPSHOT the program instead switches the GNOME
// proxy settings to PORT, says "started" and waits to be killed: the crash
// the recovery tests need.
#include <QApplication>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "system_proxy.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--proxy-start-probe") == 0) {
    QCoreApplication app(argc, argv);
    kalvento::KalventoSystemProxy proxy(
        {std::make_shared<kalvento::macos::GnomeProxyStore>(), argv[3], nullptr, nullptr});
    proxy.start(std::atoi(argv[2]), {"localhost"});
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) QThread::sleep(60);
  }
  // Offscreen unless the environment names another platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
