#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"

namespace drovane::net {

// Turns an accepted connection into the one Accept hands out (a server
// handshake, say). An error closes the accepted connection.
using ConnHandler = std::function<Task<Result<ConnPtr>>(Context::Ptr, ConnPtr)>;
// Receives an exception that escaped a handler.
using PanicLog = std::function<void(std::exception_ptr)>;

// A listener whose Accept returns connections that have passed through
// handle, each handled on a task of its own on the connection's executor, so
// that a slow handshake holds up no other. Nothing starts before the first
// Accept. Close cancels the handlers' context (derived from ctx), closes the
// wrapped listener and makes Accept fail with the reason accepting ended;
// connections handled after that are closed, never delivered.
//
// Transient accept failures (out of descriptors or buffers, an aborted
// connection) are retried after a back-off of 5 ms doubling up to 1 s; any
// other failure ends accepting. The accept loop holds the listener until
// accepting ends, so its owner must Close it.
ListenerPtr NewHandleContextListener(const Context::Ptr& ctx, ListenerPtr listener, ConnHandler handle,
                                     PanicLog panic_log = nullptr);

// The back-off of a loop that retries a failing accept or receive: 5 ms,
// doubling up to 1 s, back to the start after a success. So a loop that
// keeps failing (out of descriptors) neither spins nor gives up.
class RetryBackoff {
 public:
  // Sleeps the next delay; less when ctx (may be null) ends meanwhile, but
  // once ctx has ended the whole delay, so a loop that outlives it does
  // not spin.
  Task<void> Wait(Context::Ptr ctx = nullptr);
  void Reset() noexcept { delay_ = std::chrono::milliseconds(0); }
  std::chrono::milliseconds Last() const noexcept { return delay_; }

 private:
  std::chrono::milliseconds delay_{0};
};

// True for accept failures that say nothing about the listening socket (out
// of descriptors or buffers, an aborted connection).
bool TransientAcceptError(const Error& e);

// The next accepted connection: transient failures are retried after the
// back-off, the first of them logged; any other failure (a closed listener)
// is returned.
Task<Result<ConnPtr>> AcceptWithBackoff(Listener& listener, Context::Ptr ctx = nullptr);
// The same on one lane of a laned listener, on that lane's executor.
Task<Result<ConnPtr>> AcceptWithBackoff(LanedListener& listener, std::size_t lane, Context::Ptr ctx = nullptr);

}  // namespace drovane::net
