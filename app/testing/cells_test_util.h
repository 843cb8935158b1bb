#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "models/config.h"
#include "state/app_state.h"
#include "state/cells.h"
#include "state/settings_cells.h"

namespace kalvento::testing {

// The container start-up makes: the app-state seeds, then the settings',
// then the test's own.
inline std::unique_ptr<cells::Container> StartContainer(const AppState& state, const Config& config = Config{},
                                                        std::vector<cells::Override> extra = {}) {
  std::vector<cells::Override> all = buildAppStateOverrides(state);
  for (auto& o : buildConfigOverrides(config)) all.push_back(std::move(o));
  for (auto& o : extra) all.push_back(std::move(o));
  return std::make_unique<cells::Container>(std::move(all));
}

// A listener that counts what it is told.
struct Told {
  int n = 0;
  cells::Subscription sub;
  template <class C>
  Told(cells::Container& c, const C& cell) {
    sub = c.listen(cell, [this](const auto&, const auto&) { ++n; });
  }
};

}  // namespace kalvento::testing
