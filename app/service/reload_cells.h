#pragma once

// Reloading an asynchronous value on demand: the value watches its tick, and
// a screen (or the payment recovery) moves the tick on to have it load again.

#include <QString>

#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

class ReloadTick : public cells::Notifier<quint64> {
 public:
  quint64 build(cells::Ref&) override { return 0; }
  void bump() { setState(state() + 1); }
};

namespace state {
inline const cells::NotifierFamily<QString, ReloadTick> kalventoReloadTickProvider(
    "kalventoReloadTickProvider", cells::Lifetime::keepAlive,
    [](const QString&) { return std::make_shared<ReloadTick>(); });
}  // namespace state

// Moves the named value's tick on; its watchers load it again.
inline void invalidateKalventoValue(cells::Container& c, const QString& name) {
  state::kalventoReloadTickProvider.notifierOf(c, name)->bump();
}

}  // namespace kalvento
