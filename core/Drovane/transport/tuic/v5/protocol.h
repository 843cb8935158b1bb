#pragma once

// TUIC version 5 on the wire: commands, addresses, the token, and the
// fragmentation of UDP packets into datagrams and their reassembly.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "common/utils/uuid.h"
#include "constant/metadata.h"
#include "platform/quic/endpoint.h"

namespace drovane::transport::tuic {

// A bounds-checked reader over one datagram or command; a short read is
// kUnexpectedEOF.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  Status Byte(std::uint8_t& v);
  Status U16(std::uint16_t& v);
  Status Take(std::size_t n, std::vector<std::uint8_t>& out);
  // The next n bytes where they lie.
  Status View(std::size_t n, std::span<const std::uint8_t>& out);
  std::size_t Left() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace drovane::transport::tuic

namespace drovane::transport::tuic::v5 {

namespace quic = platform::quic;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t VER = 5;

enum CommandType : std::uint8_t {
  AuthenticateType = 0,
  ConnectType = 1,
  PacketType = 2,
  DissociateType = 3,
  HeartbeatType = 4,
};
// "Authenticate" ... "Heartbeat", else "UnknowCommand: 0x.."
std::string CommandTypeString(std::uint8_t t);

inline constexpr std::uint8_t AtypDomainName = 0;
inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypIPv6 = 2;
inline constexpr std::uint8_t AtypNone = 255;

inline constexpr std::size_t PacketOverhead = 27;
inline constexpr std::size_t MaxFragmentSize = 1170;

inline constexpr std::uint64_t ForceCloseCode = 0xFFFFFFF0;
inline constexpr std::uint64_t AuthFailedCode = 0xFFFFFFF1;
inline constexpr std::uint64_t AuthTimeoutCode = 0xFFFFFFF2;

struct CommandHead {
  std::uint8_t VER = v5::VER;
  std::uint8_t TYPE = 0;
};

struct Address {
  std::uint8_t TYPE = AtypNone;
  Bytes ADDR;  // a domain keeps its length byte first
  std::uint16_t PORT = 0;

  std::size_t BytesLen() const { return TYPE == AtypNone ? 1 : 1 + ADDR.size() + 2; }
  void WriteTo(Bytes& out) const;
  // RFC 1928 form: 3 for a name, 1 for IPv4, 4 for IPv6, 0 otherwise.
  Bytes SocksAddr() const;
  netip::AddrPort UDPAddr() const;
  std::string String() const;
};

// From the metadata's destination; a host over 255 bytes is an error.
Result<Address> NewAddress(const constant::Metadata& m);
Address NewAddressAddrPort(const netip::AddrPort& ap);
Result<Address> NewAddressNetAddr(const net::AddrPtr& addr);

struct Packet {
  CommandHead Head{VER, PacketType};
  std::uint16_t ASSOC_ID = 0;
  std::uint16_t PKT_ID = 0;
  std::uint8_t FRAG_TOTAL = 1;
  std::uint8_t FRAG_ID = 0;
  std::uint16_t SIZE = 0;
  Address ADDR;
  Bytes DATA;

  std::size_t HeaderLen() const { return 10 + ADDR.BytesLen(); }
  void WriteTo(Bytes& out) const;
};

// A Packet command read where it lies: its fields, and its address and data
// as views into the command (valid while the command's bytes are).
struct PacketView {
  std::uint16_t ASSOC_ID = 0;
  std::uint16_t PKT_ID = 0;
  std::uint8_t FRAG_TOTAL = 1;
  std::uint8_t FRAG_ID = 0;
  std::uint8_t ATYP = AtypNone;
  std::span<const std::uint8_t> ADDR;  // a domain keeps its length byte first
  std::uint16_t PORT = 0;
  std::span<const std::uint8_t> DATA;

  // What Packet::FRAG_TOTAL says: the data is the whole packet's.
  bool Whole() const { return FRAG_TOTAL <= 1; }
  // The address in RFC 1928 form, as Address::SocksAddr gives it.
  Bytes SocksAddr() const;
  // An owned copy (SIZE is the data's).
  Packet ToPacket(const CommandHead& h) const;
};

// A whole (unfragmented) Packet of data to addr, appended to out: what
// Packet::WriteTo writes, without a Packet holding a copy of data.
void AppendWholePacket(Bytes& out, std::uint16_t assoc_id, std::uint16_t pkt_id, const Address& addr,
                       std::span<const std::uint8_t> data);

using tuic::Reader;

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Address> ReadAddress(Reader& r);
// "error command type: %s" when the head names another command.
Result<std::pair<utils::UUID, std::array<std::uint8_t, 32>>> ReadAuthenticateWithHead(const CommandHead& h,
                                                                                       Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
// What ReadPacketWithHead reads, with the same checks, copying nothing.
Result<PacketView> ViewPacketWithHead(const CommandHead& h, Reader& r);
Result<std::uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Status ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacket(Reader& r);

Bytes EncodeAuthenticate(const utils::UUID& uuid, std::span<const std::uint8_t, 32> token);
Bytes EncodeConnect(const Address& a);
Bytes EncodeDissociate(std::uint16_t assoc_id);
Bytes EncodeHeartbeat();

// The exporter of the connection's TLS: label the 16 raw UUID bytes,
// context the password, 32 bytes.
Result<std::array<std::uint8_t, 32>> GenToken(const quic::Conn& conn, const utils::UUID& uuid,
                                              std::string_view password);

// The datagrams of packet p, each fragment carrying at most data_size
// bytes of data (the address only in the first). Fails past 255 fragments
// or for a size below 1.
Result<std::vector<Bytes>> Fragment(const Packet& p, std::size_t data_size);
// The same cut so that no datagram exceeds max_datagram bytes: the data
// size comes from the first fragment's own header, which carries the
// address (an IPv6 or name header is longer than PacketOverhead allows).
Result<std::vector<Bytes>> FragmentToFit(const Packet& p, std::size_t max_datagram);

// Reassembly of one association's fragments. Bags are bounded in number
// and live kBagLife from their first fragment; their bytes count against a
// budget the connection shares among its associations.
class DeFragger {
 public:
  static constexpr std::size_t kMaxBags = 256;
  static constexpr std::chrono::seconds kBagLife{10};
  static constexpr std::size_t kConnectionBudget = 1 << 20;

  // budget: bytes of fragments held by every defragmenter of a connection.
  explicit DeFragger(std::shared_ptr<std::atomic<std::size_t>> budget = nullptr);
  ~DeFragger();
  DeFragger(const DeFragger&) = delete;
  DeFragger& operator=(const DeFragger&) = delete;

  // The complete packet, or none while fragments are missing.
  std::optional<Packet> Feed(Packet m, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t Bags() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    std::uint8_t count = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point born;
  };
  void drop(std::map<std::uint16_t, Bag>::iterator it);
  void expire(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::uint16_t, Bag> bags_;
  std::shared_ptr<std::atomic<std::size_t>> budget_;
};

}  // namespace drovane::transport::tuic::v5
