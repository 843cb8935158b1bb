#pragma once

// The provider view of the core protocol: getExternalProviders rebuilds it
// from the kernel's proxy and rule providers, and getExternalProvider,
// updateExternalProvider and sideLoadExternalProvider look names up in it.

#include <string>

#include "common/async/task.h"
#include "protocol.h"

namespace kalvento::core {

// Answers one of the four methods; data is the request's data.
drovane::Task<Json> HandleProviderView(std::string method, Json data);

}  // namespace kalvento::core
