#pragma once

// The handshakes bounded in time: a silent or slow peer must not hold a
// task and a descriptor. The stream is closed when the bound runs out.

#include <chrono>
#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"
#include "transport/vless/encryption/encryption.h"

namespace drovane::transport::vless::encryption {

inline constexpr std::chrono::seconds kServerHandshakeTimeout{10};

// Within ctx (the dial's context); an unbounded ctx leaves the handshake
// unbounded.
Task<Result<std::shared_ptr<CommonConn>>> ClientHandshake(ClientInstancePtr inst, net::ConnPtr conn, Context::Ptr ctx);
// Within limit of now.
Task<Result<std::shared_ptr<CommonConn>>> ServerHandshake(
    ServerInstancePtr inst, net::ConnPtr conn, std::chrono::steady_clock::duration limit = kServerHandshakeTimeout);

}  // namespace drovane::transport::vless::encryption
