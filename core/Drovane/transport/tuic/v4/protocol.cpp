/*
 * Converts TUIC v4 commands to and from bytes. Each command begins with a version and a type byte;
 * the Encode functions and WriteTo append the fields in the order in which the Read functions take
 * them back, integers high byte first. A reader that doesn't know what is coming calls
 * ReadCommandHead and passes the head to the matching WithHead function, while ReadConnect,
 * ReadPacket and ReadResponse do both steps. The NewAddress functions build an Address from
 * metadata, an address and port, or a network address. Failures come back as results, and a short
 * input fails at the field it can't fill.
 */
#include "transport/tuic/v4/protocol.h"

#include <fmt/format.h>

#include "common/netip/hostport.h"
#include "platform/crypto/blake3.h"

namespace drovane::transport::tuic::v4 {

std::string CommandTypeString(std::uint8_t t) {
  switch (t) {
    case AuthenticateType:
      return "Authenticate";
    case ConnectType:
      return "Connect";
    case PacketType:
      return "Packet";
    case DissociateType:
      return "Dissociate";
    case HeartbeatType:
      return "Heartbeat";
    case ResponseType:
      return "Response";
    default:
      return fmt::format("UnknowCommand: {:#x}", t);
  }
}

namespace {
// High byte first: port 443, 0x01BB, goes out as 0x01 0xBB.
void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void putU32(Bytes& out, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04. s must be signed, or the loop
  // would never end.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
Status checkType(const CommandHead& h, std::uint8_t want) {
  if (h.TYPE != want) return Fail(Errorf("error command type: {}", CommandTypeString(h.TYPE)));
  return {};
}
}  // namespace

void Address::WriteTo(Bytes& out) const {
  out.push_back(TYPE);
  // For a domain name ADDR already begins with its length byte, so the three address kinds are
  // written alike.
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  putU16(out, PORT);
}

// Only the type byte differs from WriteTo, as SOCKS5 numbers the address types 1, 3 and 4. A name
// keeps its length byte: example.com on port 443 gives 3, 11, the eleven letters, 0x01, 0xBB. An
// unknown type is written as 0.
Bytes Address::SocksAddr() const {
  Bytes out;
  std::uint8_t t = 0;
  if (TYPE == AtypDomainName) t = 3;
  else if (TYPE == AtypIPv4) t = 1;
  else if (TYPE == AtypIPv6) t = 4;
  out.push_back(t);
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  putU16(out, PORT);
  return out;
}

netip::AddrPort Address::UDPAddr() const {
  if (ADDR.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::copy(ADDR.begin(), ADDR.end(), b.begin());
    return {netip::Addr::From4(b), PORT};
  }
  if (ADDR.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(ADDR.begin(), ADDR.end(), b.begin());
    return {netip::Addr::From16(b), PORT};
  }
  // An address without bytes, such as NewAddressAddrPort makes from an invalid IP, ends up here.
  return {};
}

std::string Address::String() const {
  if (TYPE == AtypDomainName) {
    // Skips the length byte at the front. The check for an empty ADDR is needed because begin() +
    // 1 would otherwise pass the end.
    std::string host = ADDR.empty() ? std::string() : std::string(ADDR.begin() + 1, ADDR.end());
    return netip::JoinHostPort(host, PORT);
  }
  return UDPAddr().String();
}

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  // A host name wins over an IP when both are set. Metadata without a valid IP also takes this
  // branch, so the branches below convert only valid addresses.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length is sent as one byte; a name of 256 characters would wrap round to 0.
    if (m.Host.size() > 255) return Fail(Error::New("tuic: host name too long"));
    a.TYPE = AtypDomainName;
    a.ADDR.push_back(static_cast<std::uint8_t>(m.Host.size()));
    a.ADDR.insert(a.ADDR.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    a.TYPE = AtypIPv4;
    auto b = m.DstIP.As4();
    a.ADDR.assign(b.begin(), b.end());
  } else {
    a.TYPE = AtypIPv6;
    auto b = m.DstIP.As16();
    a.ADDR.assign(b.begin(), b.end());
  }
  a.PORT = m.DstPort;
  return a;
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address a;
  a.PORT = ap.Port();
  if (!ap.Addr().IsValid()) return a;  // IPv6 with no address bytes
  const netip::Addr ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    a.TYPE = AtypIPv4;
    auto b = ip.As4();
    a.ADDR.assign(b.begin(), b.end());
  } else {
    a.TYPE = AtypIPv6;
    auto b = ip.As16();
    a.ADDR.assign(b.begin(), b.end());
  }
  return a;
}

// Tries the cheapest source first: the address's own AddrPort, then its text as IP and port, and
// last the text as a host and port, which may yield a domain name. A null address is an error.
Result<Address> NewAddressNetAddr(const net::AddrPtr& addr) {
  if (!addr) return Fail(Error::New("tuic: no address"));
  if (auto ap = addr->AddrPort(); ap && ap->IsValid()) return NewAddressAddrPort(*ap);
  const std::string text = addr->String();
  if (auto ap = netip::AddrPort::Parse(text); ap) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return Fail(e);
  return NewAddress(m);
}

void Packet::WriteTo(Bytes& out) const {
  out.push_back(Head.VER);
  out.push_back(Head.TYPE);
  putU32(out, ASSOC_ID);
  putU16(out, LEN);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

// LEN is a 16-bit field, so data over 65535 bytes is refused before the cast could cut the length
// short. Head keeps its default values.
Result<Packet> NewPacket(std::uint32_t assoc_id, const Address& addr, std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFF) return Fail(Errorf("tuic: packet of {} bytes is too long", data.size()));
  Packet p;
  p.ASSOC_ID = assoc_id;
  p.LEN = static_cast<std::uint16_t>(data.size());
  p.ADDR = addr;
  p.DATA.assign(data.begin(), data.end());
  return p;
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  CommandHead h;
  if (auto st = r.Byte(h.VER); !st) return Fail(st.error());
  if (auto st = r.Byte(h.TYPE); !st) return Fail(st.error());
  return h;
}

Result<Address> ReadAddress(Reader& r) {
  Address a;
  if (auto st = r.Byte(a.TYPE); !st) return Fail(st.error());
  switch (a.TYPE) {
    case AtypDomainName: {
      std::uint8_t len = 0;
      if (auto st = r.Byte(len); !st) return Fail(st.error());
      // The length byte stays in ADDR ahead of the name, the form WriteTo and String rely on. For
      // example, a three-letter name is stored as four bytes.
      a.ADDR.push_back(len);
      if (auto st = r.Take(len, a.ADDR); !st) return Fail(st.error());
      break;
    }
    case AtypIPv4:
      if (auto st = r.Take(4, a.ADDR); !st) return Fail(st.error());
      break;
    case AtypIPv6:
      if (auto st = r.Take(16, a.ADDR); !st) return Fail(st.error());
      break;
    default:
      break;
  }
  if (auto st = r.U16(a.PORT); !st) return Fail(st.error());
  return a;
}

Result<std::array<std::uint8_t, 32>> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, AuthenticateType); !st) return Fail(st.error());
  Bytes b;
  if (auto st = r.Take(32, b); !st) return Fail(st.error());
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, ConnectType); !st) return Fail(st.error());
  return ReadAddress(r);
}

Result<Address> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadConnectWithHead(*h, r);
}

// Expects the reader to stand just after the head. LEN decides how much data is taken, so a packet
// cut short in transit is an error, not a shorter packet.
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, PacketType); !st) return Fail(st.error());
  Packet p;
  p.Head = h;
  std::uint16_t hi = 0, lo = 0;
  if (auto st = r.U16(hi); !st) return Fail(st.error());
  if (auto st = r.U16(lo); !st) return Fail(st.error());
  // hi is widened before the shift: as a promoted int, 0xFFFF << 16 would not fit. Halves 0x0102
  // and 0x0304 give 0x01020304, matching putU32.
  p.ASSOC_ID = (std::uint32_t{hi} << 16) | lo;
  if (auto st = r.U16(p.LEN); !st) return Fail(st.error());
  auto a = ReadAddress(r);
  if (!a) return Fail(a.error());
  p.ADDR = std::move(*a);
  if (auto st = r.Take(p.LEN, p.DATA); !st) return Fail(st.error());
  return p;
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

Result<std::uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, DissociateType); !st) return Fail(st.error());
  std::uint16_t hi = 0, lo = 0;
  if (auto st = r.U16(hi); !st) return Fail(st.error());
  if (auto st = r.U16(lo); !st) return Fail(st.error());
  return (std::uint32_t{hi} << 16) | lo;
}

// A heartbeat has no body, so the type check is all there is and the reader stays where it is.
Status ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return checkType(h, HeartbeatType); }

// Returns the status byte as it came; a refusal is still a successful read, and the caller judges
// it, as responseConn does with IsFailed.
Result<std::uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, ResponseType); !st) return Fail(st.error());
  std::uint8_t v = 0;
  if (auto st = r.Byte(v); !st) return Fail(st.error());
  return v;
}

Result<std::uint8_t> ReadResponse(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadResponseWithHead(*h, r);
}

Bytes EncodeAuthenticate(std::span<const std::uint8_t, 32> token) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(AuthenticateType);
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

// For example.com this makes 17 bytes: 2 for the head, 1 for the type, 12 for the name with its
// length and 2 for the port.
Bytes EncodeConnect(const Address& a) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(ConnectType);
  a.WriteTo(out);
  return out;
}

Bytes EncodeDissociate(std::uint32_t assoc_id) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(DissociateType);
  putU32(out, assoc_id);
  return out;
}

// Always three bytes, the number responseConn waits for.
Bytes EncodeResponse(bool ok) { return Bytes{VER, ResponseType, static_cast<std::uint8_t>(ok ? 0x00 : 0xFF)}; }

// Hashes a token text of whatever length with BLAKE3 into the fixed 32 bytes that Authenticate
// carries. Client and server must start from the same text to arrive at the same value.
std::array<std::uint8_t, 32> GenTKN(std::string_view token) {
  std::array<std::uint8_t, 32> out{};
  platform::crypto::Blake3(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()), out);
  return out;
}

}  // namespace drovane::transport::tuic::v4
