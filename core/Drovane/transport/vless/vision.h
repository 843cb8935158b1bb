#pragma once

// Vision, the "xtls-rprx-vision" flow: the first chunks of the proxied
// stream travel in frames padded to random lengths while a filter learns
// whether the user's own connection is TLS 1.3; then framing ends, either
// as plain VLESS inside the outer secure stream (command 1) or, in direct
// mode (command 2), on the raw connection under it, so that records already
// encrypted are not encrypted twice.
//
// Frame: [16-byte UUID, first frame of each side only] command (1), content
// length (2, big-endian), padding length (2, big-endian), content, padding.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/relay/early.h"

namespace drovane::transport::vless::vision {

inline constexpr std::uint8_t kCommandPaddingContinue = 0;
inline constexpr std::uint8_t kCommandPaddingEnd = 1;
inline constexpr std::uint8_t kCommandPaddingDirect = 2;

// Content longer than this is cut: one piece and its 21-byte header fill
// an 8 KiB buffer.
inline constexpr std::size_t kBufferSize = 8192;
inline constexpr std::size_t kMaxPiece = kBufferSize - 21;

// What Vision needs of the secure stream under VLESS: the raw connection
// beneath it and its two buffers (plaintext decrypted but not handed out,
// bytes received but not decrypted), drained in place; for TLS, the
// handshake's state. A stream layer offers it by deriving from this class
// beside net::Conn.
class SecureStream {
 public:
  virtual ~SecureStream() = default;
  virtual net::ConnPtr NetConn() const = 0;
  // Move up to p.size() bytes of the buffer out; nullopt once the buffer is
  // gone (then it stays gone).
  virtual std::optional<std::size_t> TakeInput(std::span<std::uint8_t> p) = 0;
  virtual std::optional<std::size_t> TakeRawInput(std::span<std::uint8_t> p) = 0;
  // False for a stream that is not TLS (the VLESS encryption layer): no
  // version check then.
  virtual bool IsTLS() const { return true; }
  virtual bool HandshakeComplete() const = 0;
  virtual std::uint16_t Version() const = 0;
};

// The cipher suite name of a TLS 1.3 suite, empty for others.
std::string_view CipherSuiteName(std::uint16_t suite);

// What the filter learnt, and its inspection budget.
struct TrafficState {
  int PacketsToFilter = 8;
  bool IsTLS = false;
  bool IsTLS12orAbove = false;
  bool EnableXTLS = false;
  std::uint16_t Cipher = 0;
  int RemainingServerHello = 0;
};

// Looks at one chunk of the user's bytes (either direction) while the
// budget lasts.
void FilterTLS(TrafficState& s, std::span<const std::uint8_t> chunk);

// The padding length for content of len bytes: none at 900 or more; with
// long padding content plus padding lands in [900, 1400); else [0, 256).
std::size_t PaddingLength(std::size_t len, bool long_padding);

// One frame of content with command; the UUID in front when uuid holds one
// (it is then cleared).
buf::Buffer ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                         std::optional<std::array<std::uint8_t, 16>>& uuid, bool long_padding);

// Where an outgoing chunk is cut: at the last application-data record start
// when it lies in [21, kMaxPiece], else at 4096, while the rest is
// kMaxPiece bytes or more. The piece lengths, in order.
std::vector<std::size_t> ReshapeLengths(std::span<const std::uint8_t> data);

// "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"
extern const Error kNoSecureStream;
// "XTLS Vision based on TLS 1.3 outer connection"
extern const Error kNeedsTLS13;

// The Vision connection over vless_conn (the VLESS connection), with the
// secure stream found from secured (the stream under VLESS) downwards.
//
// Threads: like every connection, one reading and one writing task, both
// on the connection's executor: the filter's findings, which the two
// directions share (the client's ClientHello goes out, the ServerHello comes
// in), are therefore never touched by two threads at once.
Result<net::ConnPtr> NewConn(net::ConnPtr vless_conn, net::ConnPtr secured, const std::array<std::uint8_t, 16>& uuid);

}  // namespace drovane::transport::vless::vision
