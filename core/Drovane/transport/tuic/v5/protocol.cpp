/*
 * Encodes and decodes version 5 commands, and splits and rejoins packets too large for one
 * datagram. Incoming bytes go through Reader, which checks the length before it moves, so a short
 * input ends in kUnexpectedEOF, not a read past the end. ViewPacketWithHead leaves a packet's
 * bytes in place, and ReadPacketWithHead copies that view into an owned Packet. On the way out
 * writePacket lays out both whole packets and fragments. DeFragger gathers fragments by packet id
 * under a lock, within limits on age, number and bytes.
 */
#include "transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include "common/netip/hostport.h"

namespace drovane::transport::tuic {

Status Reader::Byte(std::uint8_t& v) {
  if (Left() < 1) return Fail(kUnexpectedEOF);
  v = in_[pos_++];
  return {};
}

// Big-endian: 0x12 then 0x34 gives 0x1234. With one byte left it fails and does not consume that
// byte.
Status Reader::U16(std::uint16_t& v) {
  if (Left() < 2) return Fail(kUnexpectedEOF);
  v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
  pos_ += 2;
  return {};
}

// Appends to out and does not clear it, so a caller that wants just these n bytes passes an empty
// vector.
Status Reader::Take(std::size_t n, std::vector<std::uint8_t>& out) {
  if (Left() < n) return Fail(kUnexpectedEOF);
  out.insert(out.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
             in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return {};
}

// Copies nothing: out points into the input and is good only while that buffer lives.
Status Reader::View(std::size_t n, std::span<const std::uint8_t>& out) {
  if (Left() < n) return Fail(kUnexpectedEOF);
  out = in_.subspan(pos_, n);
  pos_ += n;
  return {};
}

}  // namespace drovane::transport::tuic

namespace drovane::transport::tuic::v5 {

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
    default:
      return fmt::format("UnknowCommand: {:#x}", t);
  }
}

namespace {
// High byte first: port 443 is 0x01BB and goes out as 01 BB.
void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

void Address::WriteTo(Bytes& out) const {
  out.push_back(TYPE);
  // A missing address is the type byte alone, with no port; viewAddress reads it by the same rule.
  if (TYPE == AtypNone) return;
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  putU16(out, PORT);
}

namespace {
// Only the type byte changes, since SOCKS5 lays out the rest alike, down to the length byte before
// a name. IPv4 with port 53 becomes 1, the four address bytes, then 00 35.
Bytes socksAddrOf(std::uint8_t type, std::span<const std::uint8_t> addr, std::uint16_t port) {
  Bytes out;
  out.reserve(1 + addr.size() + 2);
  std::uint8_t t = 0;
  if (type == AtypDomainName) t = 3;
  else if (type == AtypIPv4) t = 1;
  else if (type == AtypIPv6) t = 4;
  out.push_back(t);
  out.insert(out.end(), addr.begin(), addr.end());
  putU16(out, port);
  return out;
}
}  // namespace

Bytes Address::SocksAddr() const { return socksAddrOf(TYPE, ADDR, PORT); }

Bytes PacketView::SocksAddr() const { return socksAddrOf(ATYP, ADDR, PORT); }

// Copies address and payload out of the received buffer, so the result may outlive it, for
// instance in a queue.
Packet PacketView::ToPacket(const CommandHead& h) const {
  Packet p;
  p.Head = h;
  p.ASSOC_ID = ASSOC_ID;
  p.PKT_ID = PKT_ID;
  p.FRAG_TOTAL = FRAG_TOTAL;
  p.FRAG_ID = FRAG_ID;
  p.SIZE = static_cast<std::uint16_t>(DATA.size());
  p.ADDR.TYPE = ATYP;
  p.ADDR.ADDR.assign(ADDR.begin(), ADDR.end());
  p.ADDR.PORT = PORT;
  p.DATA.assign(DATA.begin(), DATA.end());
  return p;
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
  return {};
}

std::string Address::String() const {
  if (TYPE == AtypDomainName) {
    // Skips the first byte of ADDR, which holds the name's length.
    std::string host = ADDR.empty() ? std::string() : std::string(ADDR.begin() + 1, ADDR.end());
    return netip::JoinHostPort(host, PORT);
  }
  return UDPAddr().String();
}

// A host name wins over an IP when both are set, which leaves resolving to the other end. ADDR
// then starts with the length: "example.com" is stored as 11 followed by its 11 bytes.
Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length has to fit the single byte pushed below.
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
  a.PORT = ap.Port();
  return a;
}

// Tries the cheapest source first: the typed address and port, then the text parsed as IP and
// port, and last the text as a host name through Metadata.
Result<Address> NewAddressNetAddr(const net::AddrPtr& addr) {
  if (!addr) return Fail(Error::New("tuic: no address"));
  if (auto ap = addr->AddrPort(); ap && ap->IsValid()) return NewAddressAddrPort(*ap);
  const std::string text = addr->String();
  if (auto ap = netip::AddrPort::Parse(text); ap) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return Fail(e);
  return NewAddress(m);
}

namespace {
// Ten fixed bytes come before the address: version, type, two each for association and packet id,
// one each for fragment total and index, two for the size. The size is written as given, so the
// caller must make it match data.
void writePacket(Bytes& out, const CommandHead& head, std::uint16_t assoc_id, std::uint16_t pkt_id,
                 std::uint8_t frag_total, std::uint8_t frag_id, std::uint16_t size, const Address& addr,
                 std::span<const std::uint8_t> data) {
  out.push_back(head.VER);
  out.push_back(head.TYPE);
  putU16(out, assoc_id);
  putU16(out, pkt_id);
  out.push_back(frag_total);
  out.push_back(frag_id);
  putU16(out, size);
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
}
}  // namespace

void Packet::WriteTo(Bytes& out) const { writePacket(out, Head, ASSOC_ID, PKT_ID, FRAG_TOTAL, FRAG_ID, SIZE, ADDR, DATA); }

void AppendWholePacket(Bytes& out, std::uint16_t assoc_id, std::uint16_t pkt_id, const Address& addr,
                       std::span<const std::uint8_t> data) {
  // A total of 1 and index 0 mark a packet in one piece, which Feed passes straight through.
  writePacket(out, CommandHead{VER, PacketType}, assoc_id, pkt_id, 1, 0, static_cast<std::uint16_t>(data.size()), addr,
              data);
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  CommandHead h;
  if (auto st = r.Byte(h.VER); !st) return Fail(st.error());
  if (auto st = r.Byte(h.TYPE); !st) return Fail(st.error());
  return h;
}

namespace {
// An address where it lies: its type, its bytes (a name's length first) and
// its port.
Status viewAddress(Reader& r, std::uint8_t& type, std::span<const std::uint8_t>& addr, std::uint16_t& port) {
  if (auto st = r.Byte(type); !st) return st;
  switch (type) {
    case AtypDomainName: {
      std::span<const std::uint8_t> len;
      if (auto st = r.View(1, len); !st) return st;
      std::span<const std::uint8_t> name;
      if (auto st = r.View(len[0], name); !st) return st;
      // Widens the view back over the length byte. This works because the two views are neighbours
      // in one buffer; for a name of 11 bytes addr covers 12.
      addr = std::span(len.data(), 1 + name.size());
      break;
    }
    case AtypIPv4:
      if (auto st = r.View(4, addr); !st) return st;
      break;
    case AtypIPv6:
      if (auto st = r.View(16, addr); !st) return st;
      break;
    default:
      break;
  }
  if (type != AtypNone)
    if (auto st = r.U16(port); !st) return st;
  return {};
}
}  // namespace

Result<Address> ReadAddress(Reader& r) {
  Address a;
  std::span<const std::uint8_t> addr;
  if (auto st = viewAddress(r, a.TYPE, addr, a.PORT); !st) return Fail(st.error());
  a.ADDR.assign(addr.begin(), addr.end());
  return a;
}

namespace {
Status checkType(const CommandHead& h, std::uint8_t want) {
  if (h.TYPE != want) return Fail(Errorf("error command type: {}", CommandTypeString(h.TYPE)));
  return {};
}
}  // namespace

Result<std::pair<utils::UUID, std::array<std::uint8_t, 32>>> ReadAuthenticateWithHead(const CommandHead& h,
                                                                                       Reader& r) {
  if (auto st = checkType(h, AuthenticateType); !st) return Fail(st.error());
  Bytes b;
  // 16 bytes of UUID followed by the 32 of the token.
  if (auto st = r.Take(48, b); !st) return Fail(st.error());
  std::pair<utils::UUID, std::array<std::uint8_t, 32>> out;
  std::copy(b.begin(), b.begin() + 16, out.first.bytes.begin());
  std::copy(b.begin() + 16, b.end(), out.second.begin());
  return out;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, ConnectType); !st) return Fail(st.error());
  return ReadAddress(r);
}

// Takes a head already read from r and goes on with the body in wire order. The address and DATA
// in the result point into the reader's input, so the view must not outlive that buffer.
Result<PacketView> ViewPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, PacketType); !st) return Fail(st.error());
  PacketView p;
  std::uint16_t size = 0;
  if (auto st = r.U16(p.ASSOC_ID); !st) return Fail(st.error());
  if (auto st = r.U16(p.PKT_ID); !st) return Fail(st.error());
  if (auto st = r.Byte(p.FRAG_TOTAL); !st) return Fail(st.error());
  if (auto st = r.Byte(p.FRAG_ID); !st) return Fail(st.error());
  if (auto st = r.U16(size); !st) return Fail(st.error());
  if (auto st = viewAddress(r, p.ATYP, p.ADDR, p.PORT); !st) return Fail(st.error());
  // The size comes from the sender, and View fails if fewer bytes are left.
  if (auto st = r.View(size, p.DATA); !st) return Fail(st.error());
  return p;
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  auto v = ViewPacketWithHead(h, r);
  if (!v) return Fail(v.error());
  return v->ToPacket(h);
}

Result<std::uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto st = checkType(h, DissociateType); !st) return Fail(st.error());
  std::uint16_t id = 0;
  if (auto st = r.U16(id); !st) return Fail(st.error());
  return id;
}

Status ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return checkType(h, HeartbeatType); }

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

Bytes EncodeAuthenticate(const utils::UUID& uuid, std::span<const std::uint8_t, 32> token) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(AuthenticateType);
  out.insert(out.end(), uuid.bytes.begin(), uuid.bytes.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

Bytes EncodeConnect(const Address& a) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(ConnectType);
  a.WriteTo(out);
  return out;
}

Bytes EncodeDissociate(std::uint16_t assoc_id) {
  Bytes out;
  out.reserve(64);
  out.push_back(VER);
  out.push_back(DissociateType);
  putU16(out, assoc_id);
  return out;
}

Bytes EncodeHeartbeat() { return Bytes{VER, HeartbeatType}; }

// Derives the token from the TLS session through its keying material exporter, with the raw UUID
// bytes as label and the password as context. Both ends of one connection get the same 32 bytes,
// and a token from one connection does not fit another.
Result<std::array<std::uint8_t, 32>> GenToken(const quic::Conn& conn, const utils::UUID& uuid,
                                              std::string_view password) {
  const std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  const auto* ctx = reinterpret_cast<const std::uint8_t*>(password.data());
  auto r = conn.ExportKeyingMaterial(label, quic::ByteView(ctx, password.size()), 32);
  if (!r) return Fail(Error::New(r.error().text));
  if (r->size() != 32) return Fail(Error::New("tuic: exporter gave a short token"));
  std::array<std::uint8_t, 32> out{};
  std::copy(r->begin(), r->end(), out.begin());
  return out;
}

// Sizes the pieces by the first fragment's header, the longest, as later ones carry no address. A
// 1200-byte datagram to an IPv4 target has a 17-byte header and leaves 1183 bytes a piece.
Result<std::vector<Bytes>> FragmentToFit(const Packet& p, std::size_t max_datagram) {
  const std::size_t header = p.HeaderLen();
  if (max_datagram <= header) return Fail(Errorf("tuic: datagram of {} bytes leaves no room for data", max_datagram));
  return Fragment(p, max_datagram - header);
}

Result<std::vector<Bytes>> Fragment(const Packet& p, std::size_t s) {
  if (s < 1) return Fail(Error::New("tuic: fragment size below 1"));
  const std::size_t n = p.DATA.size();
  // Rounds up, and an empty payload still makes one fragment. 3000 bytes at 1170 give (3000 +
  // 1169) / 1170 = 3.
  const std::size_t total = n == 0 ? 1 : (n + s - 1) / s;
  // The total travels in one byte. 65535 bytes cut at 200 would need 328 fragments and fail here.
  if (total > 255) return Fail(Errorf("tuic: packet of {} bytes needs {} fragments", n, total));
  std::vector<Bytes> out;
  out.reserve(total);
  // One working copy serves all the fragments, so they share PKT_ID, by which the receiver gathers
  // them.
  Packet f = p;
  f.FRAG_TOTAL = static_cast<std::uint8_t>(total);
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t off = i * s;
    const std::size_t len = std::min(s, n - off);
    f.FRAG_ID = static_cast<std::uint8_t>(i);
    f.SIZE = static_cast<std::uint16_t>(len);
    f.DATA.assign(p.DATA.begin() + static_cast<std::ptrdiff_t>(off),
                  p.DATA.begin() + static_cast<std::ptrdiff_t>(off + len));
    Bytes b;
    b.reserve(f.HeaderLen() + len);
    f.WriteTo(b);
    out.push_back(std::move(b));
    // Only the first fragment names the address.
    f.ADDR = Address{};
  }
  return out;
}

// The budget counts buffered bytes and may be shared between defragmenters; without one there is
// no byte limit.
DeFragger::DeFragger(std::shared_ptr<std::atomic<std::size_t>> budget) : budget_(std::move(budget)) {}

DeFragger::~DeFragger() {
  // Bytes of unfinished packets go back to the budget, which may outlive this object.
  std::lock_guard lk(mu_);
  while (!bags_.empty()) drop(bags_.begin());
}

// The one place a bag is erased, so its bytes are given back exactly once. Callers hold mu_.
void DeFragger::drop(std::map<std::uint16_t, Bag>::iterator it) {
  if (budget_) budget_->fetch_sub(it->second.bytes, std::memory_order_relaxed);
  bags_.erase(it);
}

void DeFragger::expire(std::chrono::steady_clock::time_point now) {
  for (auto it = bags_.begin(); it != bags_.end();) {
    // Taken before drop, which invalidates it.
    auto next = std::next(it);
    if (now - it->second.born >= kBagLife) drop(it);
    it = next;
  }
}

std::size_t DeFragger::Bags() const {
  std::lock_guard lk(mu_);
  return bags_.size();
}

// Returns the packet at once if it is whole, the joined one when its last missing fragment
// arrives, and nullopt otherwise. Fragments may come in any order: 2, 0, 1 of three complete on
// the third call.
std::optional<Packet> DeFragger::Feed(Packet m, std::chrono::steady_clock::time_point now) {
  if (m.FRAG_TOTAL <= 1) return m;
  // Also keeps the index into frags below in range.
  if (m.FRAG_ID >= m.FRAG_TOTAL) return std::nullopt;
  std::lock_guard lk(mu_);
  // There is no timer: old bags go when the next fragment comes in.
  expire(now);
  auto it = bags_.find(m.PKT_ID);
  if (it == bags_.end()) {
    if (bags_.size() >= kMaxBags) {
      // The oldest bag makes room.
      auto oldest = bags_.begin();
      for (auto j = bags_.begin(); j != bags_.end(); ++j)
        if (j->second.born < oldest->second.born) oldest = j;
      drop(oldest);
    }
    it = bags_.emplace(m.PKT_ID, Bag{}).first;
    it->second.born = now;
  }
  Bag& bag = it->second;
  const std::size_t size = m.DATA.size();
  // A new bag has no slots yet, so it differs from a total of 2 or more and is set up here. A
  // known id with another total starts over, and its old bytes leave the budget.
  if (bag.frags.size() != m.FRAG_TOTAL) {
    // A new packet, or another one reusing the id.
    if (budget_) budget_->fetch_sub(bag.bytes, std::memory_order_relaxed);
    bag.frags.assign(m.FRAG_TOTAL, std::nullopt);
    bag.bytes = 0;
    bag.count = 0;
    bag.born = now;
  } else if (bag.frags[m.FRAG_ID]) {
    return std::nullopt;  // a duplicate
  }
  if (budget_ && budget_->load(std::memory_order_relaxed) + size > kConnectionBudget) {
    // Without this fragment the packet could never be completed, so the whole bag goes and frees
    // its bytes.
    drop(it);
    return std::nullopt;
  }
  if (budget_) budget_->fetch_add(size, std::memory_order_relaxed);
  bag.bytes += size;
  // Read before m is moved into its slot.
  const std::uint8_t id = m.FRAG_ID;
  bag.frags[id] = std::move(m);
  bag.count++;
  if (bag.count < bag.frags.size()) return std::nullopt;
  // Fragment 0 is the one that names the address, so the joined packet starts from it and the
  // other payloads are added in index order.
  Packet out = std::move(*bag.frags[0]);
  for (std::size_t i = 1; i < bag.frags.size(); ++i)
    out.DATA.insert(out.DATA.end(), bag.frags[i]->DATA.begin(), bag.frags[i]->DATA.end());
  out.FRAG_TOTAL = 1;
  out.FRAG_ID = 0;
  // The joined payload can exceed what 16 bits hold, so SIZE stops at 65535 while DATA keeps its
  // full length.
  out.SIZE = static_cast<std::uint16_t>(std::min<std::size_t>(out.DATA.size(), 0xFFFF));
  // Comes last, as bag and its fragments die with it; bag.bytes still holds the amount to give
  // back.
  drop(it);
  return out;
}

}  // namespace drovane::transport::tuic::v5
