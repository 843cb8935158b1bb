#pragma once

// A few frames of HTTP/3 over our QUIC transport, for tests against real
// HTTP/3 peers: a GET whose response body goes to a callback, and a
// responder that answers every request with the same body. Static QPACK
// only (no dynamic table, no Huffman decoding: the responder does not read
// the request's fields).

#include <functional>

#include "platform/quic/endpoint.h"

namespace kalvento::testing {

using platform::quic::ByteView;
using platform::quic::ConnPtr;
using platform::quic::Result;
using platform::quic::Task;

struct H3Response {
  int status = 0;
  std::uint64_t body_bytes = 0;
};

// Opens our control stream (SETTINGS) once per connection; call before the first request.
Task<platform::quic::Status> H3Start(ConnPtr conn);
// GETs path from authority; each piece of the body goes to on_body.
Task<Result<H3Response>> H3Get(ConnPtr conn, std::string authority, std::string path,
                               std::function<void(ByteView)> on_body);
// Serves the connection: every request stream gets status 200 and `body_len`
// bytes from make_body(offset, buf), then its end.
Task<void> H3Serve(ConnPtr conn, std::uint64_t body_len,
                   std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)> make_body);

// The bytes of a test body: a cheap pattern that tells offsets apart.
void FillPattern(std::uint64_t offset, std::span<std::uint8_t> out);
// A file of n bytes of that pattern, for peers that serve files.
void WritePatternFile(const std::string& path, std::uint64_t n);

}  // namespace kalvento::testing
