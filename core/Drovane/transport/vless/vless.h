#pragma once

// The VLESS request and response: a request header (version, user ID,
// addons, command, destination) in front of the client's first payload, a
// two-byte response header (plus addons, skipped) in front of the server's.
// VLESS carries no cipher: it runs over a stream already secured.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/net/layer.h"
#include "common/net/packet/packet.h"
#include "common/net/relay/early.h"
#include "common/netip/netip.h"

namespace drovane::transport::vless {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::string_view kXRV = "xtls-rprx-vision";

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
inline constexpr std::uint8_t kCommandMux = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 2;
inline constexpr std::uint8_t kAtypIPv6 = 3;

using UUIDBytes = std::array<std::uint8_t, 16>;

// The request's addons, a protobuf message: 1 Flow (string), 2 Seed (bytes).
struct Addons {
  std::string Flow;
  std::string Seed;
};

// The protobuf encoding; empty fields are left out.
std::vector<std::uint8_t> EncodeAddons(const Addons& a);
// Reads fields 1 and 2 and skips any other field of a known wire type.
Result<Addons> DecodeAddons(std::span<const std::uint8_t> p);

// The destination as the request header carries it.
struct DstAddr {
  bool UDP = false;
  std::uint8_t AddrType = 0;
  // 4 bytes (IPv4), a length byte and the name (domain), 16 bytes (IPv6).
  std::vector<std::uint8_t> Addr;
  std::uint16_t Port = 0;
  // Multiplexed UDP (command 3): address and port are not sent.
  bool Mux = false;
};

// The destination of a connection: a host name, when there is one or no IP,
// as type 2; else the IP as type 1 (IPv4) or 3 (IPv6, an IPv4-mapped one
// included). A name over 255 bytes cannot be carried and fails.
Result<DstAddr> NewDstAddr(std::string_view host, const netip::Addr& ip, std::uint16_t port, bool udp, bool mux);

// "vless: host name too long for the request: <n> bytes"
Error HostTooLong(std::size_t n);
// "unexpected response version"
extern const Error kUnexpectedResponseVersion;

// The request header alone, as EncodeRequest lays it out.
std::vector<std::uint8_t> EncodeRequest(const UUIDBytes& id, const std::optional<Addons>& addons, const DstAddr& dst);

class Client;

// The client's connection: the request header goes out with the first write
// (in the same write), the response header is taken off the first read.
// One reading and one writing task may run at once.
class Conn final : public net::CodecLayer, public net::EarlyConn {
 public:
  Conn(net::ConnPtr inner, const Client& client, DstAddr dst);

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<Status> ReadPayloadBuffer(buf::Buffer& b) override;
  // Write reports the caller's bytes only; a first write of zero bytes sends
  // the header alone.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  Task<Status> WritePayloadBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() override { return !sent_; }

 private:
  // Consumes the response header; its progress lives here, so a cancelled
  // read resumes where it stopped.
  Task<Status> recvResponse();

  UUIDBytes id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  bool received_ = false;
  bool sent_ = false;
  std::uint8_t resp_[2]{};
  std::size_t resp_have_ = 0;
  std::size_t resp_skip_ = 0;
};

// The client settings, one per configured proxy.
class Client {
 public:
  Client(UUIDBytes id, std::optional<Addons> addons) : id_(id), addons_(std::move(addons)) {}

  const UUIDBytes& ID() const noexcept { return id_; }
  const std::optional<Addons>& GetAddons() const noexcept { return addons_; }
  bool Vision() const noexcept { return addons_ && addons_->Flow == kXRV; }

  // A Conn over conn for dst. With the Vision flow the Conn is wrapped by
  // the Vision layer, whose failure to find a secured stream is returned.
  Result<net::ConnPtr> StreamConn(net::ConnPtr conn, DstAddr dst) const;
  // The plain UDP framing over conn (normally a Conn asking for command 2):
  // every datagram a 2-byte big-endian length and its bytes, each reported
  // as from raddr.
  net::packet::EnhancePacketConnPtr PacketConn(net::ConnPtr conn, net::AddrPtr raddr) const;

 private:
  UUIDBytes id_;
  std::optional<Addons> addons_;
};

// The plain UDP framing on its own. WriteTo sends the length and the
// payload in one write, so writers serialised by a lock never interleave.
// A datagram larger than the caller's span fails with kShortBuffer; its
// bytes are read past so that the next datagram is read whole. A read
// cancelled inside a datagram drops that datagram.
net::packet::EnhancePacketConnPtr NewPacketConn(net::ConnPtr conn, net::AddrPtr raddr);

// The server's half, for our own server side and tests.
struct Request {
  UUIDBytes ID{};
  transport::vless::Addons Addons;
  std::uint8_t Command = 0;
  DstAddr Dst;
};
// Reads one request header from conn. An unknown version, command or
// address type fails.
Task<Result<Request>> ReadRequest(net::ConnPtr conn);
// The server's connection: the response header (version 0, no addons) goes
// out in front of the first write.
net::ConnPtr NewServerConn(net::ConnPtr conn);

}  // namespace drovane::transport::vless
