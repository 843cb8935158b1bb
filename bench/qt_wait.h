#pragma once

// Waiting on the Qt event loop in a bench's main, which has no test's Await.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace kalvento::bench {

// Runs the event loop until pred holds; false when ms passed first. It
// sleeps until an event comes between checks, as the app's loop does: a loop
// that never sleeps loses its place on a loaded machine's cores and answers
// the events it waits for late. The tick rechecks conditions that no event
// of this process announces.
template <class P>
bool spin(P pred, int ms = 120000) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(5);
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace kalvento::bench
