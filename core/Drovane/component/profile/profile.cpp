/*
 * Holds the single definition of the flag its header declares extern.
 */
#include "component/profile/profile.h"

namespace drovane::profile {

std::atomic<bool> StoreSelected{true};

}  // namespace drovane::profile
