#pragma once

#include <memory>

#include "common/async/task.h"
#include "common/net/conn.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::tunnel {

// Copies both directions between the client and its tracked outbound until
// both are done, going around the tracker to its raw ends (splice() between
// two plain TCP sockets) and counting every chunk into it. A direction that
// ends cleanly half-closes its destination, one that fails closes it; both
// connections are closed when it returns. Runs its second direction as a
// task of its own on the caller's executor.
Task<void> handleSocket(net::ConnPtr client, std::shared_ptr<statistic::tcpTracker> tracker);

}  // namespace drovane::tunnel
