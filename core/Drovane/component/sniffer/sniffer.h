#pragma once

// The protocol sniffers: each finds the host name a client means in the
// first bytes it sends (a TLS ClientHello's server name, an HTTP/1 request's
// Host header, the ClientHello inside QUIC Initial packets). The parsers
// read only the bytes they are given, never past them, and answer a
// malformed or cut input with an error, never with a crash or a guess.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/sniffer/sniffer.h"

namespace drovane::sniffer {

extern const Error kNotEnough;          // "not enough information for making a decision"
extern const Error kNotHTTPMethod;      // "not an HTTP method"
extern const Error kNotTLSHeader;       // "not TLS header"
extern const Error kNotClientHello;     // "not client hello"
extern const Error kHostIsIP;           // "host is ip"
extern const Error kUnsupportedSniffer; // "unsupported sniffer"
extern const Error kAllSnifferFailed;   // "all sniffer failed"

// What a sniffer found: the host, or an error. With an error, need may tell
// that the sniffer wants that many bytes in all to decide (the error then
// reads "<cause>, need at least length: <need>" and wraps the cause).
struct Sniffed {
  std::string host;
  Error err;
  std::size_t need = 0;

  explicit operator bool() const noexcept { return !err; }
  static Sniffed Fail(Error e) { return Sniffed{{}, std::move(e), 0}; }
  static Sniffed NeedAtLeast(std::size_t length, const Error& cause);
};

// The parsers. SniffTLS takes a TLS record stream, ReadClientHello a
// handshake message (header included), SniffHTTP a request's first bytes.
Sniffed SniffTLS(std::span<const std::uint8_t> b);
Result<std::string> ReadClientHello(std::span<const std::uint8_t> b);
Sniffed SniffHTTP(std::span<const std::uint8_t> b);

enum class Network { TCP, UDP, All };

using Ports = utils::IntRanges<std::uint16_t>;

class Sniffer {
 public:
  virtual ~Sniffer();
  // A name for logs: "tls", "http1", "quic".
  virtual std::string_view Protocol() const = 0;
  virtual Sniffed SniffData(std::span<const std::uint8_t> b) const = 0;
  virtual Network SupportNetwork() const = 0;
  // True when no ports are configured or one range holds port.
  bool SupportPort(std::uint16_t port) const;

 protected:
  explicit Sniffer(Ports ports) : ports_(std::move(ports)) {}

 private:
  Ports ports_;
};

// Applies a found name to a session's record.
using ReplaceDomain = std::function<void(constant::Metadata&, const std::string&)>;

// A sniffer that reads several packets of a session: it wraps the session's
// sender instead of looking at one packet.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer();
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

using SnifferPtr = std::shared_ptr<const Sniffer>;

// A sniffer of the kind, with its default ports (443 for TLS and QUIC, 80
// for HTTP) when ports is empty; "unsupported sniffer" for other kinds.
Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, const Ports& ports);

// The QUIC wrapper around a session's sender (what QUIC's WrapperSender
// gives).
constant::PacketSenderPtr NewQuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace);

}  // namespace drovane::sniffer
