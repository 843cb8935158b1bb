#include <QCoreApplication>
#include <gtest/gtest.h>

// App tests run on a QCoreApplication: watched queries and queued signals need
// its event loop, and nothing here opens a window.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
