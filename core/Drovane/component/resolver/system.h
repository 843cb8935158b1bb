#pragma once

// The operating system's resolver (getaddrinfo), for the facade's built-in
// system resolver and the dialer's plain lookups.

#include <string>

#include "common/error/error.h"
#include "component/resolver/resolver.h"

namespace drovane::resolver {

enum class SystemFamily { Any, V4, V6 };

// Blocks: call it on the blocking pool. The host's addresses of the family,
// unmapped and without repeats, in the system's order. A name without such
// addresses fails with "no such host", which wraps kIPNotFound; other
// failures carry the resolver's reason.
Result<Addrs> SystemLookupBlocking(const std::string& host, SystemFamily family);

}  // namespace drovane::resolver
