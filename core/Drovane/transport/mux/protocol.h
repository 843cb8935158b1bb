#pragma once

// What surrounds the multiplexer: the session preamble that selects it, the
// padding of the first writes, and the request and status of each stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/mux/session.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::mux {

// The destination a client dials through its proxy to reach the server's
// multiplexer.
inline constexpr std::string_view kDestinationHost = "sp.mux.sing-box.arpa";
inline constexpr std::uint16_t kDestinationPort = 444;
// The time a server gives a client to send its preamble.
inline constexpr std::chrono::seconds kPreambleTimeout{10};
// The first writes of each direction of a padded session that are padded.
inline constexpr int kPaddingWrites = 16;
inline constexpr std::size_t kMinPadding = 256, kMaxPadding = 767;

struct Preamble {
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};

// Version 0 without padding, version 1 with the padding flag and a random
// padding otherwise.
std::vector<std::uint8_t> EncodePreamble(const Preamble& p);
// Reads and checks a preamble; the padding is skipped without being held.
Task<Result<Preamble>> ReadPreamble(net::Conn& c);

// Frames the first kPaddingWrites writes and reads of c.
net::ConnPtr NewPaddingConn(net::ConnPtr c);

inline constexpr std::uint16_t kFlagUDP = 1;
inline constexpr std::uint16_t kFlagAddr = 2;

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;  // UDP with an address on every packet
  socks5::Addr destination;
};
std::vector<std::uint8_t> EncodeRequest(const StreamRequest& r);
Task<Result<StreamRequest>> ReadRequest(net::Conn& c);
// The length of the request at the front of b when b holds all of it; 0
// when it holds only part of one or an unknown address type.
std::size_t WholeRequestLen(std::span<const std::uint8_t> b);
// The request that b holds, b of WholeRequestLen's length.
StreamRequest DecodeRequest(std::span<const std::uint8_t> b);

inline constexpr std::uint8_t kStatusSuccess = 0;
inline constexpr std::uint8_t kStatusError = 1;
// An error status with its message.
std::vector<std::uint8_t> EncodeErrorStatus(std::string_view message);
// Reads a status: empty for success, the peer's message as an error.
Task<Status> ReadStatus(net::Conn& c);

// The client's end of a stream: the request goes out with the first write,
// the status is read before the first read's data.
net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request);
// The server's end: its first write is preceded by the success status.
net::ConnPtr NewServerStream(net::ConnPtr stream);

// UDP over a stream: `u16 BE length ‖ payload`, with a SOCKS address before
// the length when packet_addr is set.
class StreamPacketConn final : public net::PacketConn {
 public:
  StreamPacketConn(net::ConnPtr stream, bool packet_addr, net::AddrPtr fixed);
  Executor executor() const override { return stream_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  Status Close() override { return stream_->Close(); }
  net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

 private:
  net::ConnPtr stream_;
  bool packet_addr_;
  net::AddrPtr fixed_;
};

}  // namespace drovane::transport::mux
