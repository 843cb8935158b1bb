#pragma once

// The HTTP obfuscation layer of the shared stream layer: the first write
// leaves as the body of a fake HTTP/1.1 request and a fake answer is
// skipped before the first read; after that the raw stream flows.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"

namespace drovane::transport::vmess {

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // the Host line, unless Headers name one
  std::vector<std::string> Path;  // one picked per request; empty: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // one value of each picked per request
};

// The answer's head is read whole up to this bound.
inline constexpr std::size_t kMaxHTTPObfsHead = 32 * 1024;

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

}  // namespace drovane::transport::vmess
