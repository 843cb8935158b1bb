#pragma once

// A reverse proxy to one upstream, an http or https URL: each request is
// rewritten onto the upstream's scheme, host and path (its own path after
// the upstream's, the queries joined) and sent there with its own Host;
// nothing a client sends can make it dial anywhere else. Its connections
// enter the routing engine as Inner connections without a special proxy.
// https tries HTTP/2 (ALPN), with the upstream's certificate verified
// against the kernel's pool (the system's roots and the added ones); HTTP/1.1 connections are kept for reuse
// (at most 100, each at most 90 s idle). Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "component/http/http.h"

namespace drovane::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ProxyRequest {
  std::string Method;
  std::string Target;  // path and query, as the client sent them
  std::string Host;    // the client's; empty: the upstream's
  Fields Header;       // hop-by-hop fields are left out
  std::int64_t ContentLength = -1;  // -1: unknown (chunked)
  std::shared_ptr<Reader> Body;     // null: no body
};

struct ProxyResponse {
  int StatusCode = 0;
  Fields Header;  // lower-case names, hop-by-hop fields left out
  std::int64_t ContentLength = -1;
  std::shared_ptr<ResponseBody> Body;  // never null; the caller closes it
};

inline constexpr std::size_t kProxyMaxIdle = 100;
inline constexpr std::chrono::seconds kProxyIdleTimeout{90};
inline constexpr std::chrono::seconds kProxyTLSHandshakeTimeout{10};

class ReverseProxy : public std::enable_shared_from_this<ReverseProxy> {
 public:
  struct Impl;
  // The URL parser's message, "missing host", or for a scheme other than
  // http and https "unsupported scheme: %s".
  static Result<std::shared_ptr<ReverseProxy>> New(std::string_view upstream,
                                                   std::shared_ptr<constant::Tunnel> tunnel);
  explicit ReverseProxy(std::unique_ptr<Impl> impl);
  ~ReverseProxy();

  // The upstream's answer, or why none came (the caller answers 502).
  // A request that cannot be put on the wire (a control byte in a field,
  // a target not starting with "/") fails with "malformed request".
  Task<Result<ProxyResponse>> RoundTrip(ProxyRequest r);
  // The path and query the upstream is asked for.
  std::string Rewrite(std::string_view target) const;
  // HTTP/1.1 connections kept for reuse.
  std::size_t Idle() const;
  // Drops the kept connections; later requests still work.
  void CloseIdle();

 private:
  std::unique_ptr<Impl> impl_;
};

extern const Error kMalformedRequest;

}  // namespace drovane::http
