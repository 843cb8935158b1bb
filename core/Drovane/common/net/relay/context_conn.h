#pragma once

#include <functional>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"

namespace drovane::net {

// Completes a guarded operation: call it once on every way out of the
// operation, with the place where the operation's error is returned (or
// null). Calls after the first do nothing.
using ConnCompletion = std::function<void(Error*)>;

// Ties conn to ctx for the length of one operation (a handshake, say): when
// ctx ends first the connection is closed, which ends the operation's I/O,
// and the completion function stores ctx's error in place of the operation's
// own, even of a success. When the completion comes first, the connection
// stays open and the error is left alone. On return from the completion the
// connection is never being closed concurrently (it may wait the few moments
// a Close that already started takes).
ConnCompletion SetupContextForConn(const Context::Ptr& ctx, ConnPtr conn);

}  // namespace drovane::net
