/*
 * Declares the wire structures of this protocol version and the functions that turn them into
 * bytes and back. Decoding runs on one Reader that moves forward, so calls follow wire order:
 * ReadCommandHead first, then the WithHead reader that suits the TYPE it gave, on the same Reader.
 * The WriteTo methods append to a buffer the caller owns, while the Encode functions return a new
 * one.
 */
#pragma once

// TUIC version 4 on the wire: commands, addresses, the token and the close
// codes. Every command opens with its version byte and type.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "constant/metadata.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic::v4 {

using Bytes = std::vector<std::uint8_t>;
using tuic::Reader;

inline constexpr std::uint8_t VER = 4;

enum CommandType : std::uint8_t {
  AuthenticateType = 0x00,
  ConnectType = 0x01,
  PacketType = 0x02,
  DissociateType = 0x03,
  HeartbeatType = 0x04,
  ResponseType = 0xFF,
};
std::string CommandTypeString(std::uint8_t t);

// These differ from the SOCKS5 address types, which are 3, 1 and 4 for name, IPv4 and IPv6, so an
// Address cannot be passed on as SOCKS bytes without SocksAddr.
inline constexpr std::uint8_t AtypDomainName = 0;
inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypIPv6 = 2;

// The 8 fixed bytes of a Packet plus an IPv6 address in full: 1 type byte, 16 address bytes and 2
// port bytes, so 8 + 19 = 27. A long domain name takes more.
inline constexpr std::size_t V4PacketOverhead = 27;

inline constexpr std::uint64_t ForceCloseCode = 0xFFFFFFF0;
inline constexpr std::uint64_t AuthFailedCode = 0xFFFFFFF1;
inline constexpr std::uint64_t AuthTimeoutCode = 0xFFFFFFF2;

struct CommandHead {
  // The qualifier matters: a plain VER here would name the member itself, not the constant.
  std::uint8_t VER = v4::VER;
  std::uint8_t TYPE = 0;
};

struct Address {
  std::uint8_t TYPE = AtypIPv6;
  Bytes ADDR;
  std::uint16_t PORT = 0;

  // The 3 are the type byte and the two port bytes: IPv4 gives 4 + 3 = 7, IPv6 16 + 3 = 19.
  std::size_t BytesLen() const { return ADDR.size() + 3; }
  void WriteTo(Bytes& out) const;
  Bytes SocksAddr() const;
  netip::AddrPort UDPAddr() const;
  std::string String() const;
};

// A host over 255 bytes is an error; an IPv4-mapped destination goes as IPv6.
Result<Address> NewAddress(const constant::Metadata& m);
Address NewAddressAddrPort(const netip::AddrPort& ap);
Result<Address> NewAddressNetAddr(const net::AddrPtr& addr);

struct Packet {
  CommandHead Head{VER, PacketType};
  std::uint32_t ASSOC_ID = 0;
  std::uint16_t LEN = 0;
  Address ADDR;
  Bytes DATA;

  // The 8 are version, type, four bytes of ASSOC_ID and two of LEN.
  std::size_t BytesLen() const { return 8 + ADDR.BytesLen() + DATA.size(); }
  void WriteTo(Bytes& out) const;
};
// LEN is 16 bits: a longer payload is an error.
Result<Packet> NewPacket(std::uint32_t assoc_id, const Address& addr, std::span<const std::uint8_t> data);

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Address> ReadAddress(Reader& r);
Result<std::array<std::uint8_t, 32>> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnect(Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<std::uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Status ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<std::uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r);
Result<std::uint8_t> ReadResponse(Reader& r);
// Only 0xFF fails.
inline bool IsFailed(std::uint8_t result) { return result == 0xFF; }

Bytes EncodeAuthenticate(std::span<const std::uint8_t, 32> token);
Bytes EncodeConnect(const Address& a);
Bytes EncodeDissociate(std::uint32_t assoc_id);
Bytes EncodeResponse(bool ok);

// BLAKE3 of the token text, 32 bytes.
std::array<std::uint8_t, 32> GenTKN(std::string_view token);

}  // namespace drovane::transport::tuic::v4
