#pragma once

#include <atomic>

namespace drovane::profile {

// Whether the proxy chosen in each selector group is kept in the cache file
// and restored from it. True at start; the configuration applier replaces it
// from the `profile` section's `store-selected`.
extern std::atomic<bool> StoreSelected;

}  // namespace drovane::profile
