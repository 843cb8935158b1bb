#pragma once

// The HTTP/2 layer of the shared stream layer: the stream travels as the
// body of one HTTP/2 PUT request (upstream) and the body of its response
// (downstream), over a connection the caller has already wrapped in TLS with
// ALPN "h2" (prior knowledge: no upgrade, no ALPN check here).
//
// Flow control: received DATA is acknowledged (WINDOW_UPDATE) only as reads
// take it, so a slow reader stops the server at its window instead of the
// layer buffering without bound. Writes hand at most kH2WriteChunk bytes at
// a time to the session and return once it has taken them into frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"

namespace drovane::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one picked at random per request
  std::string Path;                // used as given; empty: "/"
};

// The receive window we grant the stream and the connection.
inline constexpr std::int32_t kH2Window = 1 << 20;
// The most a write hands to the session at once.
inline constexpr std::size_t kH2WriteChunk = 64 * 1024;

// "h2: no host names"
extern const Error kH2NoHost;

// Opens an HTTP/2 client session on conn (the preface and SETTINGS go out
// at once); the PUT request is sent by the first read or write. Closing the
// connection returned ends the request body (END_STREAM) and then closes
// conn.
Task<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg);

}  // namespace drovane::transport::vmess
