#pragma once

// The entry through which the kernel routes its own TCP connections
// (downloads, fallbacks) through the engine like any inbound connection.

#include <string_view>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "constant/rules.h"

namespace drovane::inner {

// "tunnel uninitialized"
extern const Error kTunnelUninitialized;

// The process name kernel-made connections carry.
inline constexpr std::string_view kKernelName = "nabiro";

// Opens a kernel-made connection to address ("host:port"), through the
// proxy named proxy when it is not empty. Returns the caller's end of an
// in-memory pair at once; a task hands the other end to the tunnel and
// closes it when the tunnel returns, so the caller sees the connection end
// also when the engine did not take it.
// A null tunnel fails with kTunnelUninitialized.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address, std::string_view proxy);

}  // namespace drovane::inner
