#pragma once

// The kernel's own HTTP requests (provider downloads, geodata, updater).
// Their connections enter the routing engine the caller names (WithTunnel)
// as Inner connections, so the rules apply to the kernel's traffic like to
// any other; without an engine they are dialled directly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"

namespace drovane::tls {
struct Option;
}

namespace drovane::constant {
class Tunnel;
}

namespace drovane::http {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-case, the rest lower-case ("content-type" gives
// "Content-Type"). A name with a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields by canonical name, each with its values in order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(std::string_view name, std::string value);
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  // The first value; empty when the name is absent.
  std::string Get(std::string_view name) const;
  // Every value of the name; empty when it is absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  const Map& Fields() const noexcept { return fields_; }

 private:
  Map fields_;
};

// A source of bytes: each Read gives at least one byte, or kEOF at the end.
class Reader {
 public:
  virtual ~Reader();
  virtual Task<net::IoResult> Read(std::span<std::uint8_t> p) = 0;
};

// A reader over bytes held in memory.
std::shared_ptr<Reader> NewStringReader(std::string data);

// Reads to the end; the bytes read, or the first error other than kEOF.
Task<Result<std::string>> ReadAll(Reader& r);

// The body of a response: read it to kEOF, then Close it. Close releases the
// connection (also before the end) and may be called from any thread; a read
// after Close fails with "http: read on closed response body".
class ResponseBody : public Reader {
 public:
  virtual Status Close() = 0;
};

struct Response {
  int StatusCode = 0;
  // The status line's code and reason, "200 OK".
  std::string Status;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto;
  http::Header Header;
  // From Content-Length; -1 when the server sent none.
  std::int64_t ContentLength = -1;
  // The URL of the request that got this response (after redirects).
  std::string URL;
  // Never null. The caller closes it.
  std::shared_ptr<ResponseBody> Body;
};

using ResponsePtr = std::shared_ptr<Response>;

// The request options.
struct option;
using Option = std::function<void(option&)>;

// The engine the request's connections enter; without it (or with null)
// they are dialled directly.
Option WithTunnel(std::shared_ptr<constant::Tunnel> tunnel);
// The proxy or group the request goes through; empty leaves it to the rules.
Option WithSpecialProxy(std::string name);
// TLS settings of https requests (roots, pinning, client certificate).
Option WithCAOption(const tls::Option& ca);

// The user agent of the kernel's requests (the general setting global-ua);
// empty until a configuration sets it. Thread-safe.
void SetUA(std::string ua);
std::string UA();

// Sends one request and gives the response, whatever its status. The
// method is upper-cased (empty means GET); header values are added under
// their canonical names; "User-Agent" defaults to UA() and is left out when
// empty; user information in the URL becomes basic authentication. Redirects
// are followed (at most 10); the credentials (the Authorization and cookie
// fields) go only to the URL's own origin. ctx bounds the whole exchange,
// reading the body included; there is no other overall time limit (the TLS
// handshake has 10 s, the wait for a "100 Continue" 1 s). Errors read
// `Get "<url>": <cause>` with the URL's user information and query values
// hidden (redact::URL).
Task<Result<ResponsePtr>> HttpRequest(Context::Ptr ctx, std::string url, std::string method,
                                      std::map<std::string, std::vector<std::string>> header,
                                      std::shared_ptr<Reader> body, std::vector<Option> options = {});

}  // namespace drovane::http
