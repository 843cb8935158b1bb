#pragma once

// The REST controller: an optional HTTP control interface (REST with JSON
// bodies, plus WebSocket and chunked streams) on up to three listeners at
// once (TCP, TLS with HTTP/2, a Unix socket), all serving the same routes.
//
// The routes are plain functions over a Request and a Response
// (route::Handle), so they are tested without sockets; the servers only
// carry requests to them and run the streams they hand back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane::config {
struct Config;
}  // namespace drovane::config

namespace drovane::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

// What a server grants its peers: time to send a request, bodies, how many
// connections and HTTP/2 streams at once, how fast wrong secrets may be
// tried. Tests shorten them.
struct Limits {
  // A request's header must be complete this long after the connection
  // opened (TLS handshake included) or its first byte arrived.
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(10)};
  // A kept-alive connection (or an HTTP/2 session with no stream) that sends
  // nothing for this long is closed.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // After a reply that leaves a request body unread, how long the rest is
  // read and thrown away so that the peer sees the reply, not a reset.
  std::chrono::milliseconds LingerTime{std::chrono::seconds(2)};
  std::size_t HeaderBytes = 64u << 10;
  std::size_t ConfigBody = 32u << 20;  // an authorised PUT /configs: a whole document
  std::size_t Body = 1u << 20;         // every other route
  std::size_t DohBody = 64u << 10;     // the DNS-over-HTTPS path
  std::size_t MaxConnections = 256;    // per server; more wait to be accepted
  std::uint32_t MaxStreams = 100;      // HTTP/2 streams in progress per connection
  // Wrong secrets from one peer address: a burst, then this many a second;
  // beyond that requests are refused unchecked. 0: no limit.
  double AuthFailuresPerSecond = 10;
  double AuthFailureBurst = 10;
};

// The controller settings, passed whole to ReCreateServer.
struct Config {
  std::string Addr;      // "host:port"; empty: no TCP server
  std::string TLSAddr;   // empty: no TLS server
  std::string UnixAddr;  // relative to the home directory; empty: none
  std::string PipeAddr;  // no server on this platform
  std::string Secret;    // empty: loopback peers with a loopback Host only
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;  // mounted only when it begins with "/"
  bool IsDebug = false;
  route::Cors Cors;
  route::Limits Limits;  // not from the document
};

// The settings an applied configuration asks for (log level debug turns
// IsDebug on). The UI directory is set apart (SetUIPath).
Config FromConfig(const config::Config& cfg);

// The work of other subsystems that some routes start. Whoever starts the
// controller fills them in; a route whose hook is empty answers 501 with
// "<what> is not available". Hooks may block: they run on the blocking pool.
struct Hooks {
  // PUT /configs: a document text, or a file path already checked (absolute,
  // safe). The error text goes back as a 400. Tasks: a reload waits for
  // the executor lock without holding a thread.
  std::function<Task<Error>(std::string payload)> ReloadPayload;
  std::function<Task<Error>(std::string path)> ReloadPath;
  // PATCH /configs with the decoded body (a JSON object text whose keys
  // were type-checked); the error text goes back as a 400.
  std::function<Error(const std::string& body)> PatchConfigs;
  // GET /configs: the live general settings as a JSON text.
  std::function<Result<std::string>()> GetGeneral;
  // POST /restart: runs on a task of its own after the reply was sent; gets
  // the executable path. Typically shuts the kernel down and re-executes.
  std::function<void(const std::string& executable)> Restart;
  // POST /upgrade (executable path, channel, force), then restarts as above.
  std::function<Error(const std::string& executable, const std::string& channel, bool force)> UpgradeCore;
  std::function<Error()> UpdateUI;
  std::function<Error()> UpdateGeo;
};
void SetHooks(Hooks hooks);

// The external UI directory served under /ui/ (empty: no UI routes); read
// when a router is built.
void SetUIPath(std::string dir);

// Replaces the TCP, TLS and Unix servers by servers for the given settings:
// each kind's running server is closed (its listener and the connections it
// serves) and, when the kind has an address, a new one listens. A failing
// kind is logged and does not affect the others.
void ReCreateServer(const Config& cfg);

enum class Kind { TCP, TLS, Unix };
// The running server's listen address ("127.0.0.1:9090", the socket path);
// empty when that kind is not running.
std::string ServerAddress(Kind kind);

// Stream records dropped because a client read too slowly, since start.
std::uint64_t StreamDrops();

// ---- requests and replies, for the routes and their tests ----

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (name compared without regard to case), or
// empty.
std::string_view HeaderValue(const Headers& h, std::string_view name);
bool HasHeader(const Headers& h, std::string_view name);

struct Request {
  std::string Method;  // as sent
  std::string Target;  // the raw target: path and query, percent-encoded
  Headers Header;
  std::string Body;
  int Version = 11;           // 10, 11 or 20 (HTTP/2)
  bool LoopbackPeer = false;  // a loopback address or the Unix socket
  bool UnixPeer = false;      // came through the Unix socket (its mode admits the owner only)
  std::string RemoteAddr;     // the peer's IP address; empty for the Unix socket
  // Filled by the router: path parameters by name, raw.
  std::vector<std::pair<std::string, std::string>> Params;

  std::string Path() const;  // the raw path, without the query
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  std::string_view Get(std::string_view header) const { return HeaderValue(Header, header); }
  std::string Param(std::string_view name) const;  // raw
};

class StreamSink;

// A stream handed back by a route: the server answers with a WebSocket
// (after the handshake) or an endless chunked JSON body and runs Produce,
// which pushes one record at a time without ever waiting for the client.
struct Stream {
  bool WebSocket = false;
  std::function<Task<void>(std::shared_ptr<StreamSink>)> Produce;
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
  std::shared_ptr<route::Stream> Stream;  // set: a stream reply
  std::function<void()> After;            // run once the reply is written
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
};

// What the routes are built from (the settings and the UI directory of the
// moment); Handle answers one request with them.
class Router;
std::shared_ptr<const Router> NewRouter(const Config& cfg);
Task<Response> Handle(const Router& router, Request req);

}  // namespace drovane::route
