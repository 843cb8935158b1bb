#pragma once

#include "common/net/conn.h"

namespace drovane::net {

// A connection whose read deadlines work: conn itself when it, or a layer
// that its reads may pass through down to its innermost replaceable reader,
// is an in-memory pipe end (exact deadlines) or already a deadline
// connection; otherwise conn wrapped in the deadline emulation. Null stays
// null.
ConnPtr NewDeadlineConn(ConnPtr conn);

}  // namespace drovane::net
