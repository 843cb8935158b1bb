#pragma once

// DNS over a stream: each message behind its 2-byte length.

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::dns {

// The stream loop shared by the relay and the local server's TCP side:
// reads framed queries (at most maxLen bytes), answers each with answer(),
// writes the framed reply. An answer error ends the loop with that error.
using StreamAnswer = std::function<Task<Result<std::string>>(std::span<const std::uint8_t> query)>;
Task<Status> serveDnsStream(net::ConnPtr conn, std::chrono::milliseconds readTimeout, std::size_t maxLen,
                            StreamAnswer answer);

}  // namespace drovane::dns
