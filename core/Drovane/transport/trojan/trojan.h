#pragma once

// The Trojan wire forms: the hexadecimal password key, the request header a
// client sends first on every proxied stream, and the UDP frames (SOCKS
// address, 16-bit length, CR LF, payload) that follow a UDP-associate
// header in both directions. No cipher of its own: it runs over TLS, a
// WebSocket or the gRPC tunnel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::trojan {

inline constexpr std::size_t kKeyLength = 56;
// The largest payload one UDP frame carries; longer datagrams are cut.
inline constexpr std::size_t kMaxPacketLength = 8192;

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 3;
inline constexpr std::uint8_t kCommandMux = 0x7f;

// The lower-case hexadecimal SHA-224 of a password, as it goes on the wire.
using HexKey = std::array<std::uint8_t, kKeyLength>;

// Application protocols offered when the proxy names none: under TLS or
// REALITY, and under a WebSocket.
inline const std::vector<std::string>& DefaultALPN() {
  static const std::vector<std::string> v{"h2", "http/1.1"};
  return v;
}
inline const std::vector<std::string>& DefaultWebsocketALPN() {
  static const std::vector<std::string> v{"http/1.1"};
  return v;
}

extern const Error kReadAddrError;    // "read addr error"
extern const Error kParseAddrError;   // "parse addr error"
extern const Error kReadLengthError;  // "read length error"
extern const Error kPacketInvalid;    // "packet invalid"
extern const Error kReadCRLFError;    // "read crlf error"
extern const Error kReadPacketError;  // "read packet error"

HexKey Key(std::string_view password);

// The request header: key, CR LF, command, address, CR LF.
std::vector<std::uint8_t> HeaderBytes(std::uint8_t command, std::span<const std::uint8_t> socks_addr, const HexKey& key);
// The header in one write of a pooled buffer.
Task<Status> WriteHeader(net::Conn& w, std::uint8_t command, std::span<const std::uint8_t> socks_addr,
                         const HexKey& key);

// The server's reading of a request header: the key as sent, the command
// and the address (separators read, not checked).
struct Header {
  HexKey key{};
  std::uint8_t command = 0;
  socks5::Addr target;
};
// Reads one header. The stream's own error (kEOF included) when it ends
// before the header does; "unknown command" is the caller's to judge.
Task<Result<Header>> ReadHeader(net::Conn& r);

// One frame per write, at most kMaxPacketLength payload bytes each; the
// count is the payload carried by the frames written before any failure.
Task<net::IoResult> WritePacket(net::Conn& w, std::span<const std::uint8_t> socks_addr,
                                std::span<const std::uint8_t> payload);

// Reads one frame head and as much of its payload as fits buf (at least
// socks5::kMaxAddrLen bytes); the payload goes to the start of buf. remain
// is what of the payload stays unread on the stream.
struct ReadPacketResult {
  netip::AddrPort from;
  std::size_t n = 0;
  std::size_t remain = 0;
};
Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<std::uint8_t> buf);

// A datagram read whole into a pooled buffer; Data is empty for a frame of
// length 0.
struct Datagram {
  buf::Buffer Data;
  netip::AddrPort From;
};

// The datagram connection of one UDP-associate stream. Reads are
// cancel-safe: the frame being read lives in the object, so a read cancelled
// at any point loses nothing and the next one carries on. One reader at a
// time, with ReadFrom or WaitReadFrom (mixing them is allowed, each picks up
// where the other left); every frame leaves in one write, so writers do not
// interleave frames (the stream itself takes one writer at a time).
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr stream);

  Executor executor() const override { return stream_->executor(); }
  // A frame longer than p reaches the caller as several datagrams with the
  // frame's source; "read addr error" for a p under socks5::kMaxAddrLen.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  // The next frame's payload whole (or what ReadFrom left of it).
  Task<Result<Datagram>> WaitReadFrom();
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;

  Status Close() override { return stream_->Close(); }
  net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  // The stream counts the bytes; this layer has no hooks of its own.
  net::ConnHooks& Hooks() override { return stream_->Hooks(); }

  const net::ConnPtr& Stream() const noexcept { return stream_; }

 private:
  // Reads until a whole frame (head and payload) is held in frame_.
  Task<Status> fill();

  net::ConnPtr stream_;
  // The frame head as it arrives: address, length, separator.
  std::array<std::uint8_t, socks5::kMaxAddrLen + 4> head_{};
  std::size_t head_len_ = 0;
  // The payload of the current frame as held so far, and what of it is
  // still on the stream.
  buf::Buffer frame_;
  std::size_t want_ = 0;
  bool in_frame_ = false;  // head read, payload (or its rest) pending
  netip::AddrPort from_;
};

}  // namespace drovane::transport::trojan
