#pragma once

// The TLS listener's settings and its HTTP/2 sessions.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "hub/route/route.h"

namespace drovane::route {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Server settings: the key pair (PEM text or file; both empty: a generated
// self-signed pair), ALPN "h2" then "http/1.1", the client-certificate
// policy.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTls(const Config& cfg);
std::string SelectedAlpn(SSL* ssl);

// Serves HTTP/2 on an established TLS connection until either side ends it.
Task<void> ServeH2(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Router> router, bool loopback);

}  // namespace drovane::route
