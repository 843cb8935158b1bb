#pragma once

// The Hysteria2 messages: the authentication request and its answer over
// HTTP/3, the TCP request at the head of each proxied stream and its
// response, and the UDP message carried in one QUIC datagram, with its
// fragmentation. Integers are big-endian, lengths QUIC varints.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "platform/http3/http3.h"
#include "transport/hysteria2/limits.h"

namespace drovane::transport::hysteria2 {

namespace http3 = platform::http3;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t FrameTypeTCPRequest = 0x401;
inline constexpr int StatusAuthOK = 233;
inline constexpr std::uint64_t CloseErrorCodeOK = 0x100;
inline constexpr std::uint64_t CloseErrorCodeProtocolError = 0x101;
inline constexpr std::string_view AuthHost = "hysteria";
inline constexpr std::string_view AuthPath = "/auth";

// Random alphanumerics, length uniform in [min, max].
std::string RandPadding(std::size_t min, std::size_t max);

struct AuthRequest {
  std::string Auth;
  std::uint64_t Rx = 0;  // bytes per second, 0: unknown
  std::string Padding;
};
struct AuthResponse {
  bool UDPEnabled = false;
  std::uint64_t Rx = 0;  // 0: unlimited
  bool RxAuto = false;   // the server declines to give a rate
  std::string Padding;
};

http3::Request AuthRequestToHTTP(const AuthRequest& a);
// The authentication in a request, or nothing for a request that is not one
// (another method, host or path): the masquerade's then.
std::optional<AuthRequest> AuthRequestFromHTTP(const http3::Request& r);
http3::Response AuthResponseToHTTP(const AuthResponse& a);
// "auth failed (status %d)" for any status but 233.
Result<AuthResponse> AuthResponseFromHTTP(const http3::Response& r);

// The TCP request with its frame type, and the server's response.
Bytes TCPRequestBytes(std::string_view addr, std::string_view padding);
Bytes TCPResponseBytes(bool ok, std::string_view msg, std::string_view padding);

using ReadFullFunc = std::function<Task<Status>(std::span<std::uint8_t>)>;
Task<Result<std::uint64_t>> ReadVarint(const ReadFullFunc& r);
// The request after its frame type: the address ("invalid address length",
// "invalid padding length" past the bounds).
Task<Result<std::string>> ReadTCPRequest(ReadFullFunc r);
struct TCPResponse {
  bool OK = false;
  std::string Message;
};
Task<Result<TCPResponse>> ReadTCPResponse(ReadFullFunc r);

struct UDPMessage {
  std::uint32_t SessionID = 0;
  std::uint16_t PacketID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::string Addr;
  Bytes Data;

  std::size_t HeaderSize() const;
  Bytes Serialize() const;
};
// Nothing for a malformed datagram (dropped silently).
std::optional<UDPMessage> ParseUDPMessage(std::span<const std::uint8_t> b);

// The messages, each at most maxSize bytes serialized, that carry m (m
// itself when it fits); empty when it cannot be sent (no room, > 255 pieces).
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize);

// One message in reassembly at a time: a fragment of another packet ID or
// count discards the partial one.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  std::uint16_t pktID_ = 0;
  std::uint8_t count_ = 0;
  std::size_t have_ = 0, size_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
};

}  // namespace drovane::transport::hysteria2
