#pragma once

// simple-obfs: the start of a stream dressed as web traffic. In mode http
// the first client write is the body of a WebSocket upgrade request and the
// first server write follows a fake 101 answer; in mode tls the first client
// write rides in the session ticket of a fake ClientHello, the first server
// write follows a fake ServerHello, and every later write in both directions
// is one application-data record. Nothing here encrypts anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/net/layer.h"

namespace drovane::transport::obfs {

// Bounds on what the readers take before the stream proper begins.
inline constexpr std::size_t kMaxHTTPHeader = 32 * 1024;  // fake answer or request head
inline constexpr std::size_t kMaxHTTPBody = 64 * 1024;    // first request body (the first payload)
inline constexpr std::size_t kMaxTLSPiece = 16 * 1024;

// What every wrapper passes through to the connection it wraps.
class obfsConn : public net::CodecLayer {
 public:
  explicit obfsConn(net::ConnPtr conn) : CodecLayer(std::move(conn)) {}
};

// Bytes taken from the connection ahead of the stream, delivered first.
struct pendingBytes {
  std::vector<std::uint8_t> data;
  std::size_t off = 0;
  bool empty() const noexcept { return off >= data.size(); }
  std::size_t take(std::span<std::uint8_t> p) noexcept;
};

class HTTPObfs final : public obfsConn {
 public:
  HTTPObfs(net::ConnPtr conn, std::string host, std::string port);

  // The first write goes out as the body of the fake upgrade request.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  // The first read gathers the fake answer up to its blank line (at most
  // kMaxHTTPHeader bytes, over as many segments as it takes) and delivers
  // what came behind it.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  std::optional<buf::Buffer> ReadCached() override;

  bool ReaderReplaceable() const override { return !firstResponse_ && rest_.empty(); }
  bool WriterReplaceable() const override { return !firstRequest_; }

 private:
  std::string host_, port_;
  std::vector<std::uint8_t> head_;  // the answer read so far
  pendingBytes rest_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

class HTTPObfsServer final : public obfsConn {
 public:
  explicit HTTPObfsServer(net::ConnPtr conn) : obfsConn(std::move(conn)) {}

  // The first read takes one GET request with "Connection: Upgrade" and
  // delivers its body; anything else ends the stream.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  // The first write follows a fake 101 answer.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  std::optional<buf::Buffer> ReadCached() override;

  bool ReaderReplaceable() const override { return !firstRequest_ && rest_.empty(); }
  bool WriterReplaceable() const override { return !firstResponse_; }

 private:
  std::vector<std::uint8_t> head_;  // request bytes read so far
  std::size_t body_len_ = 0;
  bool head_done_ = false;
  bool refused_ = false;
  pendingBytes rest_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// The read side of the TLS modes: records with a fixed number of bytes to
// skip in front of each 2-byte length. The state lives here, so a read
// cancelled halfway loses nothing.
class recordReader {
 public:
  // Starts a record header: skip bytes to drop, then the length.
  void Begin(std::size_t skip) noexcept {
    skip_ = skip;
    len_got_ = 0;
    active_ = true;
  }
  bool Active() const noexcept { return active_; }
  std::size_t remain = 0;
  // Reads the rest of the header; the record's length, or an error.
  Task<Result<std::size_t>> Header(net::Conn& c);
  // Adds bytes to drop before the length of the header in progress.
  void SkipMore(std::size_t n) noexcept { skip_ += n; }
  // One read of at most remain bytes into p.
  Task<net::IoResult> Body(net::Conn& c, std::span<std::uint8_t> p);

 private:
  std::size_t skip_ = 0;
  std::array<std::uint8_t, 2> len_{};
  std::size_t len_got_ = 0;
  bool active_ = false;
};

class TLSObfs final : public obfsConn {
 public:
  TLSObfs(net::ConnPtr conn, std::string server) : obfsConn(std::move(conn)), server_(std::move(server)) {}

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;

 private:
  std::string server_;
  recordReader rr_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

class TLSObfsServer final : public obfsConn {
 public:
  explicit TLSObfsServer(net::ConnPtr conn) : obfsConn(std::move(conn)) {}

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;

 private:
  enum class Phase { kTicket, kTicketBody, kRestOfHello, kHelloTail, kRecords };
  recordReader rr_;
  Phase phase_ = Phase::kTicket;
  bool firstResponse_ = true;
};

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port);
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server);
net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn);
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn);

// The fake handshake messages, for tests.
std::vector<std::uint8_t> makeClientHelloMsg(std::span<const std::uint8_t> data, const std::string& server);
std::vector<std::uint8_t> makeServerHello(std::span<const std::uint8_t> data);

}  // namespace drovane::transport::obfs
