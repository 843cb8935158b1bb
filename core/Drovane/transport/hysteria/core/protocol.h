#pragma once

// The Hysteria v1 messages: the hello exchange on the control stream, the
// request and response at the head of every proxied stream, and the UDP
// message carried in QUIC datagrams. Integers are big-endian; every length
// prefix is 16 bits.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane::transport::hysteria::core {

inline constexpr std::uint8_t protocolVersion = 3;

// One write of the whole buffer, and a read that fills the whole buffer or
// fails (kEOF when nothing came, kUnexpectedEOF when part did).
using WriteFunc = std::function<Task<Status>(std::span<const std::uint8_t>)>;
using ReadFullFunc = std::function<Task<Status>(std::span<std::uint8_t>)>;

struct ServerHello {
  bool OK = false;
  std::uint64_t SendBPS = 0;
  std::uint64_t RecvBPS = 0;
  std::string Message;
};

struct ServerResponse {
  bool OK = false;
  std::uint32_t UDPSessionID = 0;
  std::string Message;
};

std::vector<std::uint8_t> ClientHelloBytes(std::uint64_t send_bps, std::uint64_t recv_bps,
                                           std::span<const std::uint8_t> auth);
std::vector<std::uint8_t> ClientRequestBytes(bool udp, std::string_view host, std::uint16_t port);
// The server side's answers (our test server writes them).
std::vector<std::uint8_t> ServerHelloBytes(const ServerHello& h);
std::vector<std::uint8_t> ServerResponseBytes(const ServerResponse& r);

Task<Status> WriteClientHello(WriteFunc w, std::uint64_t send_bps, std::uint64_t recv_bps,
                              std::vector<std::uint8_t> auth);
Task<Result<ServerHello>> ReadServerHello(ReadFullFunc r);
Task<Status> WriteClientRequest(WriteFunc w, bool udp, std::string host, std::uint16_t port);
Task<Result<ServerResponse>> ReadServerResponse(ReadFullFunc r);

// One UDP message. Data is a view into the bytes held by keep (or by the
// caller, for a message built to be packed at once).
struct udpMessage {
  std::uint32_t SessionID = 0;
  std::string Host;
  std::uint16_t Port = 0;
  std::uint16_t MsgID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::span<const std::uint8_t> Data;
  std::shared_ptr<const void> keep;

  std::size_t HeaderSize() const { return 14 + Host.size(); }
  std::size_t Size() const { return HeaderSize() + Data.size(); }
  std::vector<std::uint8_t> Pack() const;
};

// Fills a message from one datagram; Data views b. Fails with kEOF for a
// field cut short and "invalid data length" when the payload length is not
// what follows.
Result<udpMessage> Unpack(std::span<const std::uint8_t> b);

}  // namespace drovane::transport::hysteria::core
