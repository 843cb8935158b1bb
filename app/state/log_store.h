#pragma once

// The log store's outside: the logger it follows and what the diagnostic
// export reads and writes.

#include <QString>

#include "common/app_logger.h"
#include "common/app_window.h"
#include "common/diagnostics.h"
#include "state/app_state.h"

namespace kalvento {

// What the diagnostic export reaches outside the cells.
struct DiagnosticExportHost {
  CommonPrint* logger = nullptr;              // the process's logger when none
  QString logsDirectory;                      // the app's "logs" folder
  QString downloadsDirectory;                 // where the save dialog opens
  SavePathChooser choose;                     // the save dialog: the chosen path, none when dismissed
  const DiagnosticSession* session = nullptr; // the process's marker when none
};

namespace state {
// From now on every line the logger emits reaches logsProvider of the
// container (the app is attached); lines after the container is gone are dropped.
void attachLogStore(cells::Container& container, CommonPrint& logger);
}  // namespace state

}  // namespace kalvento
