#pragma once

// The HTTP layer of the server kinds: HTTP/1.1 and HTTP/2 on one accepted
// connection (h2 by ALPN over TLS or by the cleartext preface), and a
// handler chain every request meets in turn: the split-HTTP slot, the gRPC
// tunnel route, the WebSocket route, else 404. A route's stream is handed
// to the server's connection handler.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::http_server {

// Bounds on what a client sends before a route takes its request.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::uint32_t kMaxConcurrentStreams = 1024;
inline constexpr std::size_t kMaxUntakenBody = 64 * 1024;
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);

using StreamHandler = std::function<Task<void>(net::ConnPtr)>;

struct Request {
  std::string Method, Path, ContentType;
  bool H2 = false;
};

struct Options {
  // The split-HTTP handler, first in the chain: true when it took the
  // request. Empty until that server is built.
  std::function<bool(const Request&)> SplitHTTP;
  // The gRPC tunnel route: POST on this exact path with a gRPC content type.
  std::string GrpcPath;
  StreamHandler Grpc;
  // The WebSocket route: a pattern ending in "/" takes every path below it,
  // any other its path alone.
  std::string WsPath;
  StreamHandler Ws;
};

// "/" + name + "/Tun", or the name when it starts with "/".
std::string GrpcPath(std::string_view service_name);
// The route patterns the router accepts: a path starting with "/".
Error CheckPattern(std::string_view pattern);
// The TLS application protocols the routes need: "h2" with gRPC, then
// "http/1.1" with WebSocket.
std::vector<std::string> ALPN(const Options& o);

// Serves c (plain, or TLS with its ALPN) until it ends.
Task<void> ServeConn(net::ConnPtr c, std::shared_ptr<const Options> options);

}  // namespace drovane::http_server
