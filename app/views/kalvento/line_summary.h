#pragma once

// What the dashboard and the nodes page read of the account line's state:
// its status by name, its plan, whether a configuration is in force, the
// two answers of its connect check and the title of its presentation. The
// line controller's side fills it on every change of the line state; until
// then the line reads as not synchronised.

#include <QString>
#include <optional>

#include "service/line_resources.h"
#include "state/app_state.h"

namespace kalvento {

struct KalventoLineSummary {
  // unknown, notSynced, syncing, ready, staleCache, syncFailed, loadFailed, noNodes.
  QString status = QStringLiteral("notSynced");
  std::optional<KalventoPlan> plan;
  bool hasRevision = false;      // a configuration is in force
  bool canConnect = false;       // canConnect(false)
  bool canConnectOffline = false;  // canConnect(true): with the plan check
  QString title;                 // the line presentation's title
  bool operator==(const KalventoLineSummary&) const = default;
};

namespace state {
inline const cells::NotifierCell<Plain<KalventoLineSummary>> kalventoLineSummaryProvider("kalventoLineSummaryProvider");
}  // namespace state

}  // namespace kalvento
