#pragma once

// The VMess protocol client: the request header (sealed AEAD form for
// alter ID 0, the legacy alter-ID form above it), the body securities
// (AES-128-GCM, ChaCha20-Poly1305, AES-128-CFB, none) in chunks with
// masked, padded or authenticated lengths, and the response header.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "transport/vmess/header.h"

namespace drovane::transport::vmess {

// Security byte values of the request header.
enum class Security : std::uint8_t { kAES128CFB = 1, kAES128GCM = 3, kChacha20Poly1305 = 4, kNone = 5 };

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
// The stream carries multiplexed frames (XUDP); the header names no address.
inline constexpr std::uint8_t kCommandMux = 3;

// Request option bits.
inline constexpr std::uint8_t kOptChunkStream = 0x01;
inline constexpr std::uint8_t kOptChunkMasking = 0x04;
inline constexpr std::uint8_t kOptGlobalPadding = 0x08;
inline constexpr std::uint8_t kOptAuthenticatedLength = 0x10;

// The most payload one chunk carries.
inline constexpr std::size_t kMaxChunkPayload = 16 * 1024;

struct ClientSettings {
  bool GlobalPadding = false;        // random padding behind every chunk (AEAD securities)
  bool AuthenticatedLength = false;  // chunk lengths sealed on their own
  // Unix seconds; the request's authentication is time-based. Null: the system clock.
  std::function<std::int64_t()> Now;
};

// Where a request goes: a host name, else an IP.
struct Destination {
  std::string Host;
  netip::Addr IP;
  std::uint16_t Port = 0;
};

// Fixed once made; shared by every connection of an adapter.
class Client {
 public:
  // security is lower-case: "auto" (= "aes-128-gcm"), "aes-128-gcm",
  // "chacha20-poly1305", "aes-128-cfb", "none", "zero" (= "none");
  // otherwise "vmess: unsupported security type: <security>". user_id is
  // a UUID text or any text, mapped to a name-based UUID.
  static Result<std::shared_ptr<const Client>> New(std::string_view user_id, std::string_view security, int alter_id,
                                                   ClientSettings settings);

  // A TCP request on c: the header is written now.
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, Destination dst) const;
  // The header leaves with the first write.
  net::ConnPtr DialEarlyConn(net::ConnPtr c, Destination dst) const;
  // A UDP request (one chunk per datagram) to dst; datagrams go to dst
  // whatever address WriteTo names, and replies read as from dst.
  Task<Result<net::PacketConnPtr>> DialPacketConn(net::ConnPtr c, Destination dst) const;
  net::PacketConnPtr DialEarlyPacketConn(net::ConnPtr c, Destination dst) const;
  // A multiplexed request (command 3) on c: a byte stream for the XUDP
  // frames of transport/vmess/xudp.h. The header is written now, or with
  // the first write in the early form.
  Task<Result<net::ConnPtr>> DialMuxConn(net::ConnPtr c) const;
  net::ConnPtr DialEarlyMuxConn(net::ConnPtr c) const;

  Security security() const noexcept { return security_; }
  bool aead() const noexcept { return alter_id_ == 0; }
  const Key16& user_id() const noexcept { return id_; }

  // The plaintext request header for the given body key, IV and response
  // byte, with padding_len random bytes (0..15) before its checksum; the
  // mux command carries no address.
  std::vector<std::uint8_t> RequestHeader(std::uint8_t command, const Destination& dst, const Key16& key,
                                          const Key16& iv, std::uint8_t response, std::size_t padding_len) const;
  std::uint8_t Options() const noexcept { return options_; }

 private:
  Client() = default;
  friend class session;

  Key16 id_{};
  Key16 cmd_key_{};
  int alter_id_ = 0;
  Security security_ = Security::kAES128GCM;
  std::uint8_t options_ = 0;
  ClientSettings settings_;
};

using ClientPtr = std::shared_ptr<const Client>;

// What the server read from a request header: the body key and IV, the
// response byte, the option bits and the security.
struct SessionKeys {
  Key16 Key{};
  Key16 IV{};
  std::uint8_t Response = 0;
  std::uint8_t Options = 0;
  Security Sec = Security::kAES128GCM;
  bool AEAD = true;  // the sealed header; false: the legacy alter-ID one
};

// The server's side of a request on inner, whose header was read: the same
// chunk codecs as the client's with the directions' keys swapped. The
// response header leaves with the first write (or the end mark).
net::ConnPtr NewServerConn(net::ConnPtr inner, const SessionKeys& keys);
// A UDP request: one chunk per datagram, read as from dst.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr inner, const SessionKeys& keys, net::AddrPtr dst);

}  // namespace drovane::transport::vmess
