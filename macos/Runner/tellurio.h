#pragma once

// Tellurio's run: the host, the window and the app's start sequence, until
// the app ends the process. main runs it as it is; the end-to-end harness
// runs the same with a driver of its own.

#include <functional>

class QQuickWindow;

namespace kalvento {

struct KalventoDeployment;

struct TellurioRun {
  // Called once the window shows the service side.
  std::function<void(QQuickWindow&)> onServiceShown;
  // The service's deployment, called once on a worker thread at the start;
  // none: the build's (currentDeployment()).
  std::function<KalventoDeployment()> deployment;
};

int runTellurio(int argc, char** argv, TellurioRun run = {});

}  // namespace kalvento
