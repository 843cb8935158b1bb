#pragma once

// The cell the service screens read the line state from. The line controller
// publishes into it; until it does, the state is unknown.

#include "service/line_state.h"
#include "state/cells.h"

namespace kalvento::state {

class KalventoLineStateSource : public cells::Notifier<KalventoLineState> {
 public:
  KalventoLineState build(cells::Ref&) override { return {}; }
};
inline const cells::NotifierCell<KalventoLineStateSource> kalventoLineStateProvider("kalventoLineStateProvider");

}  // namespace kalvento::state
