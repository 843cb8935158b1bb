#pragma once

// The gRPC-shaped tunnel: one proxied byte stream per HTTP/2 POST, the
// request body carrying the upstream bytes and the response body the
// downstream ones, both cut into gRPC messages of one protobuf bytes field.
// Nothing else of gRPC is used (no schema, trailers or status).
//
// Three pieces:
// - the framing (NewGunConn) over any raw byte stream, the same on both
//   sides;
// - the client: a Transport is one HTTP/2 connection (dialled on first use)
//   carrying many streams; a Pool spreads streams over transports by the
//   max-connections / min-streams / max-streams limits and replaces a
//   transport whose connection died;
// - the server handler (Serve), which runs HTTP/2 on an accepted connection
//   and hands each tunnel request to a connection handler.
//
// HTTP/2 runs over nghttp2 with one writer task and one reader task per
// connection. Receive windows reopen only as reads take bytes, so a slow
// reader holds the peer back instead of this layer buffering without bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"

namespace drovane::net::h2 {
class Session;
struct Stream;
}  // namespace drovane::net::h2

namespace drovane::transport::gun {

// The default user agent: a common gRPC client library's, version 1.36.0.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// Bytes in front of the data that writers of pooled buffers leave for the
// message head (WriteBuffer).
inline constexpr std::size_t kFrontHeadroom = 16;
// The receive window granted to each stream and to the connection.
inline constexpr std::int32_t kWindow = 1 << 20;

extern const Error kInvalidLength;  // "invalid length"

// The client's settings, shared by the transports of one pool.
struct Config {
  std::string ServiceName;  // empty: "GunService"
  std::string UserAgent;    // empty: kDefaultUserAgent
  std::string Host;         // the :authority of every request
  int PingInterval = 0;     // seconds without a received frame before a ping; 0: none
};

// "/" + name + "/Tun", or the name itself when it starts with "/". The
// client takes an empty name as "GunService"; the server never sees one.
std::string ServiceNameToPath(std::string_view name);

// Protobuf varint length of v: 1 below 2^7 ... 10 for the top bit.
std::size_t UVarintLen(std::uint64_t v);
// The message head for a payload of n bytes: 00, the 32-bit big-endian
// length of the rest, 0A, the varint n. Returns its length (6 + V).
std::size_t PutHead(std::uint8_t* out, std::uint64_t n);

// The message framing over a raw byte stream: each write one message in
// one write of the stream, reads give payload bytes only (message heads
// never reach the caller; zero-length messages are skipped). Reads are
// cancel-safe: the head being read lives in the object. The end of the
// stream inside a head is a clean end; a bad varint is kInvalidLength.
net::ConnPtr NewGunConn(net::ConnPtr raw);

// "http2: unexpected ALPN protocol <p>, want h2" unless the TLS connection
// c negotiated h2 (a connection that is not TLS negotiated nothing).
Error CheckALPN(const net::ConnPtr& c);

// Dials the server's stream connection (TCP, then TLS with ALPN "h2",
// checked with CheckALPN unless REALITY); the context bounds it.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(Context::Ptr ctx)>;

// One HTTP/2 client connection, dialled on the first stream. Once its
// connection fails, Dead() is true and it opens no more streams.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, std::shared_ptr<const Config> cfg);
  ~Transport();

  // A tunnel stream: the request goes out (dialling first when needed)
  // within ctx; the answer's headers are awaited by the first read. Framed.
  // The connection's dial is shared by every caller waiting for it and
  // runs on when the one that started it gives up (5 s at most).
  Task<Result<net::ConnPtr>> Dial(Context::Ptr ctx);
  // Open streams (not yet closed) on this transport.
  std::int64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }
  bool Dead() const;
  // Aborts every stream and closes the connection.
  void Close();

 private:
  struct State;
  Task<Result<net::ConnPtr>> open_stream();
  static Task<void> dial_shared(std::shared_ptr<State> st, Executor ex);
  std::shared_ptr<State> st_;
  std::atomic<std::int64_t> count_{0};
};

// The transports of one adapter. Open() picks one as the limits say (all
// three 0: max_connections is 1) and opens a stream on it under the
// caller's context. A transport whose connection died is dropped when met.
class Pool {
 public:
  Pool(DialFunc dial, Config cfg, int max_connections, int min_streams, int max_streams);
  ~Pool();

  Task<Result<net::ConnPtr>> Open(Context::Ptr ctx);
  // Closes every transport; a later Open starts afresh.
  Status Close();

  // For tests: the live transports' stream counts, oldest first.
  std::vector<std::int64_t> Counts() const;

 private:
  std::shared_ptr<Transport> pick();

  DialFunc dial_;
  std::shared_ptr<const Config> cfg_;
  int max_connections_, min_streams_, max_streams_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Transport>> transports_;
};

// The server side. handler gets each tunnel request's stream (framed) and
// the stream ends when the handler returns: later writes fail with
// kClosed. Requests that are not tunnel requests (another path, not POST,
// a Content-Type not starting with "application/grpc") go to fallback,
// which answers a status; without one they get 404.
struct ServerRequest {
  std::string Method, Path, ContentType;
};
struct ServerOptions {
  std::string ServiceName;  // not empty
  std::function<Task<void>(net::ConnPtr)> Handler;
  std::function<int(const ServerRequest&)> Fallback;
};
// A tunnel request: the exact path, POST, a gRPC content type.
bool IsTunnelRequest(const ServerRequest& req, std::string_view path);
// Answers a tunnel request of a server session (200, "application/grpc",
// "TE: trailers") and runs handler on its framed stream; the response ends
// when handler returns, and later writes fail with kClosed.
void ServeTunnel(const std::shared_ptr<net::h2::Session>& session, const std::shared_ptr<net::h2::Stream>& s,
                 std::function<Task<void>(net::ConnPtr)> handler);
// Serves HTTP/2 (prior knowledge, on a cleartext or already-TLS
// connection) until the connection ends.
Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const ServerOptions> options);

}  // namespace drovane::transport::gun
