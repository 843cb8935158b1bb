#pragma once

// The HTTP/3 client of DNS over HTTPS: one QUIC connection to the server,
// dialled for the first request and again once it has ended; every
// request a GET on its own stream.

#include <functional>
#include <memory>

#include "dns/doh_http.h"
#include "platform/quic/endpoint.h"

namespace drovane::dns::doh {

// Dials a new QUIC connection to the server.
using QuicDial = std::function<Task<Result<platform::quic::ConnPtr>>(Context::Ptr ctx)>;

// HTTP/3 over connections from dial. After Close every request fails with
// "use of closed network connection". Requests that may go as 0-RTT early
// data are only those RoundTrip sends (GETs of DNS messages, safe to
// replay); nothing else is ever sent early.
std::shared_ptr<Transport> NewH3Transport(QuicDial dial, RequestHead head);

}  // namespace drovane::dns::doh
