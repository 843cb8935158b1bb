#pragma once

// HTTP/3 (RFC 9114) on our QUIC transport, in both roles: control, QPACK
// and request streams, extended CONNECT (RFC 9220), HTTP datagrams and
// capsules (RFC 9297). QPACK's dynamic table stays at capacity 0 and push
// is never enabled. Every call comes from the QUIC connection's executor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http3/frames.h"
#include "platform/http3/qpack.h"
#include "platform/quic/endpoint.h"

namespace platform::http3 {

using quic::Executor;
using quic::QuicError;
using quic::Result;
using quic::Status;
using quic::Task;

inline constexpr std::uint64_t kMaxFieldSectionSize = 64 * 1024;
inline constexpr std::size_t kMaxFields = 256;
// What one capsule or one HTTP datagram may hold.
inline constexpr std::size_t kMaxCapsule = 64 * 1024;
// HTTP datagrams of one stream received and not yet taken; the oldest go first.
inline constexpr std::size_t kMaxQueuedStreamDatagrams = 64;

struct Config {
  // SETTINGS_H3_DATAGRAM: sent when the QUIC connection carries datagrams too.
  bool datagrams = false;
  // SETTINGS_ENABLE_CONNECT_PROTOCOL (a server's: extended CONNECT taken).
  bool enable_connect_protocol = false;
  // The caller's own settings, sent after ours.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_settings;
  std::uint64_t max_field_section_size = kMaxFieldSectionSize;
  std::size_t max_fields = kMaxFields;
  // Server: request streams served at once; more are refused.
  std::size_t max_request_streams = 100;
  // How long the peer has for its SETTINGS, and a client for its request's header.
  quic::Duration settings_timeout = 10'000 * quic::kMillisecond;
  quic::Duration header_timeout = 10'000 * quic::kMillisecond;
  // The QUIC datagrams belong to the caller (a protocol carrying its own
  // messages in them): this layer never reads them. Needs datagrams off.
  bool caller_datagrams = false;
};

struct Request {
  std::string method = "GET", scheme = "https", authority, path = "/";
  std::string protocol;  // extended CONNECT's :protocol
  Fields headers;        // the regular fields
};
struct Response {
  int status = 0;
  Fields headers;
};

// An error of the HTTP/3 layer: an application code (H3_*, QPACK_*) and a text.
QuicError H3Error(std::uint64_t code, std::string text);

class Connection;

// A request stream: the client's request and the server's response.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Stream();
  std::uint64_t id() const;

  // Client: the final response (informational ones are passed over).
  Task<Result<Response>> ReadResponse();
  // Server: the response's header.
  Task<Status> Respond(const Response& r, bool end_stream = false);
  // A HEADERS frame of these fields (pseudo-fields included, as given).
  Task<Status> WriteHeaders(const Fields& fields, bool end_stream = false);

  // The body (after a CONNECT's 2xx: the tunnel's bytes): some bytes, 0 at
  // the end. Trailers, if any came, are in Trailers() then.
  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  const Fields& Trailers() const;
  // One DATA frame.
  Task<Status> Write(ByteView data);
  // Trailers, then the end of our side.
  Task<Status> WriteTrailers(const Fields& fields);
  Status CloseWrite();
  // Ends both directions with an error code.
  void Reset(std::uint64_t code);
  void SetReadDeadline(quic::MonoTime t);

  // RFC 9297 datagrams of this stream: as QUIC datagrams when both ends
  // announced SETTINGS_H3_DATAGRAM, else as DATAGRAM capsules on the stream.
  Task<Status> SendDatagram(ByteView payload);
  // The next one received; fails once neither the connection nor the
  // capsule reader can bring more.
  Task<Result<Bytes>> ReceiveDatagram();
  // From now on the body is read as capsules (RFC 9297 section 3.2):
  // DATAGRAM capsules join the datagrams received, others are skipped.
  void ReadCapsules();
  Task<Status> WriteCapsule(std::uint64_t type, ByteView value);
  // Whether datagrams go as QUIC datagrams (else capsules).
  bool QuicDatagrams() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Impl;
  // The HTTP/3 layer of conn, a client's or a server's; Start opens our
  // control and QPACK streams and reads the peer's. It lives until the
  // QUIC connection ends.
  static std::shared_ptr<Connection> New(quic::ConnPtr conn, Config cfg, bool server);
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Task<Status> Start();

  // The peer's SETTINGS, waiting up to the configured time.
  Task<Result<Settings>> PeerSettings();
  const Settings& LocalSettings() const;

  // Client: opens a request stream and sends the request's header (the
  // stream's end with it when end_stream). Extended CONNECT waits for the
  // server's SETTINGS first.
  Task<Result<StreamPtr>> OpenRequest(const Request& req, bool end_stream);

  // Server: a handler per request, run on its own task; a bidirectional
  // stream whose first frame type is unknown goes to the hook (its type
  // read, the rest not) when one is set, and is ignored as RFC 9114 asks
  // otherwise. Returns when the connection ends.
  using Handler = std::function<Task<void>(StreamPtr, Request)>;
  using StreamHook = std::function<void(std::uint64_t frame_type, quic::StreamPtr)>;
  Task<void> Serve(Handler handler, StreamHook hook = {});

  // Sends GOAWAY: a server takes no request beyond those accepted so far;
  // a client opens no more.
  Task<Status> GoAway();
  // The server's GOAWAY: request streams from this ID up were not served.
  std::optional<std::uint64_t> PeerGoAway() const;
  // Either end's GOAWAY came or went: no new request here. Any thread.
  bool GoingAway() const;
  void Close(std::uint64_t code = H3_NO_ERROR, std::string_view reason = "");
  bool IsClosed() const;
  const quic::ConnPtr& Quic() const;
  // Request streams open: a server's being served, a client's not yet dropped.
  std::size_t ActiveRequests() const;
  Impl& impl();

 private:
  friend class Stream;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http3
