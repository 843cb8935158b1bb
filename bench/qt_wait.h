#pragma once

// Waiting on the Qt event loop in a bench's main, which has no test's Await.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace kalvento::bench {

// Runs the event loop until pred holds; false when ms passed first.
template <class P>
bool spin(P pred, int ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace kalvento::bench
