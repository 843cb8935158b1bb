#pragma once

// The proxy wrapper every outbound of the routing tables is seen through.
// So far it carries no health data of its own: it forwards the adapter's
// operations, reports the proxy alive with no samples, and has no URL test.

#include <memory>

#include "constant/adapters.h"

namespace drovane::adapter {

std::shared_ptr<constant::Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter);

}  // namespace drovane::adapter
