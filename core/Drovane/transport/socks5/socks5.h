#pragma once

// The SOCKS version 5 wire codec (RFC 1928, with the user name and password
// method of RFC 1929): the SOCKS address form that many protocols reuse,
// the client and server handshakes over an established stream, and the
// header of SOCKS UDP datagrams. Stateless: every function works on the
// bytes and the stream it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "component/auth/auth.h"

namespace drovane::transport::socks5 {

// Address types.
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// Commands.
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;

// The longest address: type, length, a 255-byte name, port.
inline constexpr std::size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Exactly one SOCKS address: type 1 (4 address bytes), 3 (length byte and
// name) or 4 (16 address bytes), then the big-endian port. Empty means none.
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::span<const std::uint8_t> b) : b_(b.begin(), b.end()) {}
  explicit Addr(std::vector<std::uint8_t>&& b) noexcept : b_(std::move(b)) {}

  bool empty() const noexcept { return b_.empty(); }
  std::size_t size() const noexcept { return b_.size(); }
  std::span<const std::uint8_t> Bytes() const noexcept { return b_; }

  // "host:port": dotted IPv4, the name as stored, bracketed IPv6; ":" for
  // an unknown type and "" for none.
  std::string String() const;
  // The IP and port of a type 1 or 4 address; none for a name or none.
  std::optional<netip::AddrPort> UDPAddr() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<std::uint8_t> b_;
};

// The length of the address at the front of b, told from its first bytes
// (it may be longer than b); 0 for an unknown type or too few bytes to tell.
std::size_t AddrLen(std::span<const std::uint8_t> b) noexcept;

// The text form of an address held in a byte view (see Addr::String).
std::string AddrString(std::span<const std::uint8_t> a);

// A SOCKS reply code carried as an error: "SOCKS error: <code>". The same
// code gives the same error value, so callers may compare with is().
const Error& ReplyError(std::uint8_t code);
// The code of an error made by ReplyError (at any depth), if it is one.
std::optional<std::uint8_t> ReplyCode(const Error& e);

// "host:port" with an IP host as type 1 (IPv4 or IPv4-mapped) or 4, any
// other host as type 3; none for a name over 255 bytes, a bad port or a
// text without one.
Addr ParseAddr(std::string_view hostport);
// The SOCKS form of a network address: its IP and port when it has them,
// else its text through ParseAddr; none for null.
Addr ParseAddrToSocksAddr(const net::AddrPtr& addr);
// Plain IPv4 as type 1; anything else (IPv4-mapped included, unset as
// sixteen zeros) as type 4.
Addr AddrFromStdAddrPort(const netip::Addr& ip, std::uint16_t port);

// Reads one address into buf (at least kMaxAddrLen bytes, else
// kShortBuffer) and returns the leading part of buf that holds it.
Task<Result<std::span<std::uint8_t>>> ReadAddr(net::Conn& c, std::span<std::uint8_t> buf);
Task<Result<Addr>> ReadAddr0(net::Conn& c);

struct User {
  std::string username;
  std::string password;
};

// Greets, authenticates and sends the request; returns the bound address of
// the server's reply. A reply code other than 0 fails with ReplyError(code).
Task<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, std::uint8_t command,
                                   const User* user = nullptr);

struct ServerRequest {
  Addr target;
  std::uint8_t command = 0;
  // The authenticated user name; empty without authentication.
  std::string user;
};

// Answers the greeting (with the password method when an authenticator is
// given, or when the client offers only that method), reads the request
// and, for CONNECT and UDP ASSOCIATE, answers success with the
// connection's own local address. A request it does not serve is answered
// with its failure code and fails with ReplyError(code): another command 7,
// an unknown address type 8, an empty name or one with bytes no host name
// holds 1.
Task<Result<ServerRequest>> ServerHandshake(net::Conn& c, auth::AuthenticatorPtr authenticator);

// A decoded UDP datagram: views into the datagram's own bytes.
struct UDPPacket {
  std::span<const std::uint8_t> target;  // empty when the header could not be read
  std::span<const std::uint8_t> payload;
  Error err;
};
UDPPacket DecodeUDPPacket(std::span<const std::uint8_t> packet);
// 00 00 00, the target, the payload; "address is invalid" for no target.
Result<std::vector<std::uint8_t>> EncodeUDPPacket(const Addr& target, std::span<const std::uint8_t> payload);
// The same header put in front of the buffer's data, in its front headroom
// (3 + the address's length bytes, else kShortBuffer).
Status PrependUDPHeader(buf::Buffer& b, const Addr& target);

}  // namespace drovane::transport::socks5
