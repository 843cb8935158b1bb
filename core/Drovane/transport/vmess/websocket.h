#pragma once

// The WebSocket layer of the shared stream layer: a proxy stream inside a
// WebSocket connection (client and server side), with early data in a
// header or in the path, and the plain HTTP-upgrade variant that carries
// the raw stream after the 101 answer.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/relay/websocket.h"
#include "context/context.h"
#include "transport/vmess/tls.h"

namespace drovane::transport::vmess {

struct WebsocketConfig {
  std::string Host;
  std::string Port;
  std::string Path;  // may hold a query; "ed=<n>" turns on early data
  std::map<std::string, std::vector<std::string>> Headers;
  bool TLS = false;
  // TLS settings for "wss"; absent: verification of Host with ALPN http/1.1.
  std::optional<transport::vmess::TLSConfig> TLSConfig;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: early data goes after the path
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The longest frame header.
inline constexpr std::size_t kWebsocketHeadroom = net::kWebSocketMaxHeader;
// The answer or request head is read whole up to this bound.
inline constexpr std::size_t kMaxHandshakeHead = 32 * 1024;

// The client side. With early data (from the config or the path's "ed"
// query) the handshake waits for the first write and carries its first
// bytes; otherwise it runs now.
Task<Result<net::ConnPtr>> StreamWebsocketConn(Context::Ptr ctx, net::ConnPtr conn, WebsocketConfig cfg);
// The handshake itself, with the early data's text if any.
Task<Result<net::ConnPtr>> streamWebsocketConn(Context::Ptr ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                               std::optional<std::string> early);

// One HTTP/1.1 request head, as the server side reads it.
struct UpgradeRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The first value of a header, by name regardless of case; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// True when Upgrade is exactly "websocket" and there is no Sec-WebSocket-Key.
bool IsV2rayHttpUpdate(const UpgradeRequest& req);

// The request line and header lines of a head (without its empty line).
Result<UpgradeRequest> ParseRequestHead(std::string_view head);
// Reads one request head from conn (at most kMaxHandshakeHead bytes); the
// bytes read behind it stay in front of the connection returned.
Task<Result<std::pair<UpgradeRequest, net::ConnPtr>>> ReadUpgradeRequest(net::ConnPtr conn);
// The server side: answers the upgrade on conn and returns the stream
// (framed in WebSocket mode, raw in the plain HTTP-upgrade mode), with the
// early data of Sec-WebSocket-Protocol in front.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const UpgradeRequest& req);

// Both Base64 alphabets, with or without padding.
Result<std::vector<std::uint8_t>> decodeEd(std::string_view s);
std::string encodeEd(std::span<const std::uint8_t> p);  // unpadded URL-safe

enum class WebsocketSide { kClient, kServer };
// A framed connection on conn; client frames are masked.
net::ConnPtr newWebsocketConn(net::ConnPtr conn, WebsocketSide side);

}  // namespace drovane::transport::vmess
