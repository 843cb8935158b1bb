#pragma once

// A multiplexed session over one stream connection: smux (version 1 or 2)
// or yamux, client or server end. Streams are ordinary connections on the
// executor of the session's connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::transport::mux {

enum class Protocol : std::uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };

struct SessionConfig {
  Protocol protocol = Protocol::kSmux;
  std::uint8_t smux_version = 1;
  // The largest data frame we send (smux PSH, yamux Data).
  std::size_t max_frame_size = 32768;
  // smux: what all streams may hold unread together before the session
  // stops reading its connection. yamux: the most a stream's window grows
  // to while its reader keeps up, and the most all windows together grow
  // beyond max_stream_buffer.
  std::size_t max_receive_buffer = 4 * 1024 * 1024;
  // smux v2 window and yamux window we grant each stream.
  std::size_t max_stream_buffer = 65536;
  // Streams open at once, either side's; beyond it a new stream is refused.
  std::size_t max_streams = 1024;
  // Streams opened by the peer and not accepted yet.
  std::size_t accept_backlog = 1024;
  // smux keep-alive: a NOP every interval; the session ends when no frame
  // at all arrived for the timeout (while its receive budget has room).
  // Zero turns either off.
  std::chrono::milliseconds keep_alive_interval{0};
  std::chrono::milliseconds keep_alive_timeout{0};
  // The session ends when the peer's first frame has not come by then;
  // zero waits for ever.
  std::chrono::milliseconds first_frame_timeout{0};
};

// What the smux reference refuses in its settings, with its reasons.
Status VerifyConfig(const SessionConfig& cfg);

// The settings of the reference libraries that both ends of our service use.
SessionConfig SmuxConfig(std::uint8_t version = 1);
SessionConfig YamuxConfig();
// h2mux: a stream's window is max_stream_buffer, the connection's
// max_receive_buffer.
SessionConfig H2muxConfig();

class Session {
 public:
  virtual ~Session();
  // Opens a stream; refused once the session is closed or full.
  virtual Task<Result<net::ConnPtr>> Open() = 0;
  // The next stream the peer opened; an error once the session has ended.
  virtual Task<Result<net::ConnPtr>> Accept() = 0;
  // Ends the session, its streams and its connection.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Streams open now (accepted or not).
  virtual std::size_t NumStreams() const = 0;
  // Why the session ended; null while it runs or after a local Close.
  virtual Error Err() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Starts the session's reader on the connection's executor; h2mux's
// sessions are those of h2mux.h.
SessionPtr NewSession(net::ConnPtr conn, bool client, const SessionConfig& cfg);

}  // namespace drovane::transport::mux
