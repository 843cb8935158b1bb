#pragma once

#include <utility>

#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::net::deadline {

// "io: read/write on closed pipe"
extern const Error kClosedPipe;

// A synchronous, in-memory, full-duplex pair of stream connections with
// exact deadlines. Each write is matched with reads on the other end and its
// bytes are copied straight into the reader's buffer; nothing is buffered in
// between. Both ends are also ReadWaiters (WaitReadBuffer hands each received
// chunk out in a fresh pooled buffer). Timers run on ex; reads and writes may
// come from coroutines on any executor, deadlines and Close from any thread.
std::pair<net::ConnPtr, net::ConnPtr> Pipe(const Executor& ex);

// True for an end made by Pipe.
bool IsPipe(const net::Conn* c) noexcept;
inline bool IsPipe(const net::ConnPtr& c) noexcept { return IsPipe(c.get()); }

}  // namespace drovane::net::deadline
