#pragma once

// The whole-table update an apply makes, apart from tunnel.h: most of the
// core includes that one, and only the executor replaces every table.

#include "tunnel/tunnel.h"

namespace drovane::tunnel {

// Replace all the tables at once: readers see the old ones or the new, and
// a line's tens of thousands of proxies are not copied with the rules.
void UpdateTables(Tables tables);

}  // namespace drovane::tunnel
