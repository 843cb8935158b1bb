#pragma once

// The plaintext of a Shadowsocks datagram: the SOCKS address of the far
// end, then the payload. A client writes the destination and reads replies
// carrying their source; a server reads the destination and answers with
// the source, so one codec serves both sides.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::shadowsocks {

// "parse udp addr error": no whole address in front, or (for the client's
// reading) one that names no IP endpoint.
extern const Error kParseUDPAddrError;
// "parse addr error": a destination with no SOCKS form.
extern const Error kParseAddrError;

// Views into the datagram decoded.
struct DatagramParts {
  std::span<const std::uint8_t> Addr;
  std::span<const std::uint8_t> Payload;
};

// The address is never read past the bytes received.
Result<DatagramParts> DecodeDatagram(std::span<const std::uint8_t> p);
// addr must not be empty.
std::vector<std::uint8_t> EncodeDatagram(const socks5::Addr& addr, std::span<const std::uint8_t> payload);

// The client's datagrams over the cipher's packet connection inner, all to
// server: WriteTo puts the destination in front ("parse addr error" for one
// with no SOCKS form); ReadFrom takes the source off and reports it, and
// fails with "parse udp addr error" for a reply with no IP source.
net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr inner, net::AddrPtr server);

}  // namespace drovane::transport::shadowsocks
