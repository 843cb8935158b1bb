#pragma once

// h2mux: a multiplexed session as one HTTP/2 connection (the kernel's
// nghttp2 session). Every inner stream is one HTTP/2 stream whose request
// head is fixed below; its bodies carry what the other protocols carry in a
// stream: the per-stream request, the status, then the data. Both ends use
// these names, and the server refuses any other head.

#include <string_view>

#include "common/net/conn.h"
#include "transport/mux/session.h"

namespace drovane::transport::mux::h2mux {

// A CONNECT to the multiplexer's own reserved destination.
inline constexpr std::string_view kMethod = "CONNECT";
inline constexpr std::string_view kAuthority = "sp.mux.sing-box.arpa:444";
// What the server answers a stream it takes.
inline constexpr std::string_view kStatusOK = "200";
// ... and one it refuses (wrong head, full session).
inline constexpr std::string_view kStatusRefused = "503";

SessionPtr NewSession(net::ConnPtr conn, bool client, const SessionConfig& cfg);

}  // namespace drovane::transport::mux::h2mux
