/*
 * Builds and parses the VLESS headers and hides them behind ordinary connection objects. On the
 * client, Conn puts the request header in front of the first payload and takes the response header
 * off before the first payload read, keeping the two directions in separate flags. On the server,
 * ReadRequest must consume the request before NewServerConn's object is read from, because that
 * object passes reads straight through. UDP payloads get a second layer, LengthPacketConn, which
 * cuts the byte stream into datagrams by a two-byte length. Partial progress on the response
 * header and on datagrams is held in members, so it outlives a single read call.
 */
#include "transport/vless/vless.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/buf/buf.h"
#include "common/net/layer.h"
#include "transport/internal/io.h"
#include "transport/vless/vision.h"

namespace drovane::transport::vless {

const Error kUnexpectedResponseVersion = Error::New("unexpected response version");

Error HostTooLong(std::size_t n) { return Errorf("vless: host name too long for the request: {} bytes", n); }

namespace {

// Base-128 encoding, lowest seven bits first, with the high bit marking that more bytes follow.
// For 300 (0x12c) the loop pushes 0xac and shifts v down to 2, which goes out as the final byte
// 0x02.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Advances p past the bytes it uses, so calls can be chained on one span. Returns false when p
// runs out in the middle of a number, or when ten bytes (shifts 0 to 63) still carry the
// continuation bit.
bool getVarint(std::span<const std::uint8_t>& p, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p.empty()) return false;
    const std::uint8_t b = p[0];
    p = p.subspan(1);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void putField(std::vector<std::uint8_t>& out, int field, std::string_view s) {
  // An absent field and an empty one are encoded alike, so addons with both fields empty become
  // zero bytes.
  if (s.empty()) return;
  // The key is the field number shifted over a three-bit wire type, here 2 for length-delimited:
  // field 1 gives 0x0a and field 2 gives 0x12.
  out.push_back(static_cast<std::uint8_t>(field << 3 | 2));
  putVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The 3 covers two port bytes and the address type. An IPv4 target takes 7 bytes; "example.org"
// takes 15, since Addr already holds its length byte. This must agree with what writeHeader emits
// after the command.
std::size_t addrBytes(const DstAddr& dst) { return dst.Mux ? 0 : 3 + dst.Addr.size(); }

// Lays the header out at out (sized by headerLen).
void writeHeader(std::uint8_t* out, const UUIDBytes& id, std::span<const std::uint8_t> addons, const DstAddr& dst) {
  *out++ = kVersion;
  out = std::copy(id.begin(), id.end(), out);
  *out++ = static_cast<std::uint8_t>(addons.size());
  out = std::copy(addons.begin(), addons.end(), out);
  // A multiplexed request ends at the command, matching the zero that addrBytes returns. Writing a
  // port here would run past the end of the space sized by headerLen.
  if (dst.Mux) {
    *out++ = kCommandMux;
    return;
  }
  *out++ = dst.UDP ? kCommandUDP : kCommandTCP;
  *out++ = static_cast<std::uint8_t>(dst.Port >> 8);
  *out++ = static_cast<std::uint8_t>(dst.Port);
  *out++ = dst.AddrType;
  std::copy(dst.Addr.begin(), dst.Addr.end(), out);
}

// Version, user ID, addons length, addons, command, then the address part. An IPv4 target without
// addons needs 1 + 16 + 1 + 0 + 1 + 7 = 26 bytes, and a multiplexed one 19.
std::size_t headerLen(std::size_t addons, const DstAddr& dst) { return 1 + 16 + 1 + addons + 1 + addrBytes(dst); }

}  // namespace

std::vector<std::uint8_t> EncodeAddons(const Addons& a) {
  std::vector<std::uint8_t> out;
  putField(out, 1, a.Flow);
  putField(out, 2, a.Seed);
  return out;
}

// Walks the message key by key, with getVarint and subspan shrinking p until nothing is left.
// Empty input yields empty addons, and a repeated field keeps its last value.
Result<Addons> DecodeAddons(std::span<const std::uint8_t> p) {
  Addons a;
  while (!p.empty()) {
    std::uint64_t key = 0, len = 0;
    if (!getVarint(p, key)) return Fail(Error::New("vless: bad addons"));
    // The low three bits of the key say how the value is delimited, which is enough to step over a
    // field whose number is unknown.
    switch (key & 7) {
      case 0:
        if (!getVarint(p, len)) return Fail(Error::New("vless: bad addons"));
        break;
      case 1:
      case 5: {
        // Wire type 1 is a fixed 8-byte value and type 5 a fixed 4-byte one.
        const std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (p.size() < n) return Fail(Error::New("vless: bad addons"));
        p = p.subspan(n);
        break;
      }
      case 2: {
        // The length is compared with what remains after its own varint was consumed. Without that
        // check the string copy and the subspan below would reach past the input.
        if (!getVarint(p, len) || len > p.size()) return Fail(Error::New("vless: bad addons"));
        const std::string s(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len));
        p = p.subspan(len);
        // Field numbers are matched under wire type 2 alone; a field 1 sent as a varint was
        // already skipped above.
        if (key >> 3 == 1) a.Flow = s;
        else if (key >> 3 == 2) a.Seed = s;
        break;
      }
      // Types 3, 4, 6 and 7 have no length this parser can work out, so the rest of the message
      // could not be located.
      default:
        return Fail(Error::New("vless: bad addons"));
    }
  }
  return a;
}

Result<DstAddr> NewDstAddr(std::string_view host, const netip::Addr& ip, std::uint16_t port, bool udp, bool mux) {
  DstAddr d{.UDP = udp, .AddrType = 0, .Addr = {}, .Port = port, .Mux = mux};
  // With neither a host nor a valid IP this branch is still taken and yields a domain of length
  // zero, so Addr is the single byte 0.
  if (!host.empty() || !ip.IsValid()) {
    // The length has to fit the one byte pushed below, so 255 is the largest size accepted.
    if (host.size() > 255) return Fail(HostTooLong(host.size()));
    d.AddrType = kAtypDomainName;
    d.Addr.push_back(static_cast<std::uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (ip.Is4()) {
    d.AddrType = kAtypIPv4;
    const auto b = ip.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = kAtypIPv6;
    const auto b = ip.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

std::vector<std::uint8_t> EncodeRequest(const UUIDBytes& id, const std::optional<Addons>& addons, const DstAddr& dst) {
  const auto a = addons ? EncodeAddons(*addons) : std::vector<std::uint8_t>{};
  // The vector gets its final size first because writeHeader writes through a raw pointer and
  // checks no bounds.
  std::vector<std::uint8_t> out(headerLen(a.size(), dst));
  writeHeader(out.data(), id, a, dst);
  return out;
}

// The user ID and addons are copied out of the client, so the connection does not need the Client
// to outlive it.
Conn::Conn(net::ConnPtr inner, const Client& client, DstAddr dst)
    : CodecLayer(std::move(inner)), id_(client.ID()), addons_(client.GetAddons()), dst_(std::move(dst)) {}

// Runs in two stages, first the two fixed bytes and then the addons they announce. resp_have_ and
// resp_skip_ are updated after each read, so a later call continues from the exact byte reached.
Task<Status> Conn::recvResponse() {
  while (resp_have_ < 2) {
    // The span covers just the missing header bytes, so payload that follows stays in the inner
    // connection for the caller's own read.
    auto r = co_await inner_->Read(std::span(resp_).subspan(resp_have_));
    resp_have_ += r.n;
    // An error matters here only while the header is incomplete; if the same read delivered the
    // second byte, parsing goes on.
    if (resp_have_ < 2 && r.err) co_return Fail(r.err);
    if (resp_have_ == 2) {
      if (resp_[0] != kVersion) co_return Fail(kUnexpectedResponseVersion);
      // The second byte counts the addon bytes to discard. For a response of 0, 3, 9, 9, 9, 'o',
      // 'k' it is 3, and the payload starts at 'o'.
      resp_skip_ = resp_[1];
    }
  }
  // The count came from one byte, so it is at most 255 and fits this array.
  std::uint8_t scratch[256];
  while (resp_skip_ > 0) {
    auto r = co_await inner_->Read(std::span(scratch).first(resp_skip_));
    resp_skip_ -= r.n;
    if (r.err) co_return Fail(r.err);
  }
  received_ = true;
  co_return Status{};
}

// The response header is awaited on the first read and not when connecting, so a client can send
// its request and payload before the server has answered.
Task<net::IoResult> Conn::ReadPayload(std::span<std::uint8_t> p) {
  if (!received_) {
    if (auto st = co_await recvResponse(); !st) co_return net::IoResult{0, st.error()};
  }
  co_return co_await inner_->Read(p);
}

Task<Status> Conn::ReadPayloadBuffer(buf::Buffer& b) {
  if (!received_) {
    if (auto st = co_await recvResponse(); !st) co_return st;
  }
  co_return co_await inner_->ReadBuffer(b);
}

// Builds header and payload in one buffer so that both leave in a single inner write. The returned
// count leaves the header out, since callers compare it with the size they passed.
Task<net::IoResult> Conn::WritePayload(std::span<const std::uint8_t> p) {
  if (sent_) co_return co_await inner_->Write(p);
  const auto a = addons_ ? EncodeAddons(*addons_) : std::vector<std::uint8_t>{};
  const std::size_t hl = headerLen(a.size(), dst_);
  auto b = buf::Buffer::Make(hl + p.size());
  if (!b) co_return net::IoResult{0, b.error()};
  writeHeader(b->Extend(hl).data(), id_, a, dst_);
  // An empty first write sends the header alone; its data() may be null.
  if (!p.empty()) std::memcpy(b->Extend(p.size()).data(), p.data(), p.size());
  if (auto st = co_await inner_->WriteBuffer(std::move(*b)); !st) co_return net::IoResult{0, st.error()};
  // Set after the inner write has succeeded. From here on writes bypass the header, NeedHandshake
  // turns false and WriterReplaceable turns true.
  sent_ = true;
  co_return net::IoResult{p.size(), {}};
}

Task<Status> Conn::WritePayloadBuffer(buf::Buffer b) {
  if (sent_) co_return co_await inner_->WriteBuffer(std::move(b));
  const auto a = addons_ ? EncodeAddons(*addons_) : std::vector<std::uint8_t>{};
  const std::size_t hl = headerLen(a.size(), dst_);
  // Without enough room in front, the payload is copied behind a fresh header by WritePayload.
  // That call also sets sent_, so this path returns without touching it.
  if (b.FrontHeadroom() < hl) {
    auto r = co_await WritePayload(b.Bytes());
    if (r.err) co_return Fail(r.err);
    co_return Status{};
  }
  // The header goes into the room in front of the payload: no copy.
  writeHeader(b.ExtendHeader(hl).data(), id_, a, dst_);
  if (auto st = co_await inner_->WriteBuffer(std::move(b)); !st) co_return st;
  sent_ = true;
  co_return Status{};
}

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr conn, DstAddr dst) const {
  // conn is copied here, not moved, because the Vision branch below hands the underlying
  // connection over a second time next to the Conn built on it.
  auto c = std::make_shared<Conn>(conn, *this, std::move(dst));
  if (Vision()) return vision::NewConn(std::move(c), std::move(conn), id_);
  return c;
}

net::packet::EnhancePacketConnPtr Client::PacketConn(net::ConnPtr conn, net::AddrPtr raddr) const {
  return NewPacketConn(std::move(conn), std::move(raddr));
}

namespace {

// Datagram framing over a byte stream. A read goes through nextLength and then readBody or skip,
// and the three counters record where in the stream it stands, so that a read abandoned halfway
// does not make the next one take body bytes for a length.
class LengthPacketConn final : public net::packet::EnhancePacketConn {
 public:
  LengthPacketConn(net::ConnPtr conn, net::AddrPtr raddr) : conn_(std::move(conn)), raddr_(std::move(raddr)) {}

  Executor executor() const override { return conn_->executor(); }

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto len = co_await nextLength();
    if (!len) co_return net::PacketResult{0, nullptr, len.error()};
    // The datagram does not fit. Its whole body is drained before the error is reported, which
    // leaves the stream at the next length; if draining fails, the stream's error is returned
    // instead.
    if (*len > p.size()) {
      skip_ = *len;
      auto st = co_await skip();
      co_return net::PacketResult{0, nullptr, st ? kShortBuffer : st.error()};
    }
    auto st = co_await readBody(p.first(*len));
    if (!st) co_return net::PacketResult{0, nullptr, st.error()};
    co_return net::PacketResult{*len, raddr_, {}};
  }

  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto len = co_await nextLength();
    if (!len) co_return net::packet::WaitReadResult{{}, nullptr, len.error()};
    // An empty datagram still asks for a one-byte buffer, while the Extend below uses the real
    // length of zero.
    auto b = buf::Buffer::New(std::max<std::size_t>(*len, 1));
    auto st = co_await readBody(b.Extend(*len));
    if (!st) co_return net::packet::WaitReadResult{{}, nullptr, st.error()};
    co_return net::packet::WaitReadResult{std::move(b), raddr_, {}};
  }

  // The address argument is ignored, as the peer was fixed by the request header. The two-byte
  // length limits a payload to 65535 bytes; 300 bytes are announced as 0x01 0x2c.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) override {
    if (p.size() > 0xffff) co_return net::IoResult{0, Error::New("vless: packet too large")};
    auto b = buf::Buffer::New(2 + p.size());
    auto h = b.Extend(2);
    h[0] = static_cast<std::uint8_t>(p.size() >> 8);
    h[1] = static_cast<std::uint8_t>(p.size());
    std::memcpy(b.Extend(p.size()).data(), p.data(), p.size());
    if (auto st = co_await conn_->WriteBuffer(std::move(b)); !st) co_return net::IoResult{0, st.error()};
    co_return net::IoResult{p.size(), {}};
  }

  Status Close() override { return conn_->Close(); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::ConnHooks& Hooks() override { return conn_->Hooks(); }

 private:
  // Discards skip_ bytes in pieces of up to 2048: a count of 5000 goes as 2048, 2048 and 904 if
  // the reads are full. The count drops after each read, so an interrupted skip can be taken up
  // again by nextLength.
  Task<Status> skip() {
    std::uint8_t scratch[2048];
    while (skip_ > 0) {
      auto r = co_await conn_->Read(std::span(scratch).first(std::min(skip_, sizeof scratch)));
      skip_ -= r.n;
      if (r.err && skip_ > 0) co_return Fail(r.err.is(kEOF) ? kUnexpectedEOF : r.err);
    }
    co_return Status{};
  }

  // The next datagram's length. A datagram whose body a cancelled read left
  // half read is skipped first.
  Task<Result<std::size_t>> nextLength() {
    if (body_ > 0) {
      // Bytes left from an unfinished body become bytes to skip. They have to be gone before the
      // two length bytes are read.
      skip_ += body_;
      body_ = 0;
    }
    if (auto st = co_await skip(); !st) co_return Fail(st.error());
    while (have_ < 2) {
      auto r = co_await conn_->Read(std::span(len_).subspan(have_));
      have_ += r.n;
      // An end of stream before the first length byte falls between datagrams and is passed on as
      // a plain EOF. After one byte it has cut a length in two and becomes kUnexpectedEOF.
      if (have_ < 2 && r.err) co_return Fail(have_ == 0 ? r.err : (r.err.is(kEOF) ? kUnexpectedEOF : r.err));
    }
    // Cleared once the length is complete, so the next call starts on a new one.
    have_ = 0;
    co_return static_cast<std::size_t>(len_[0]) << 8 | len_[1];
  }

  Task<Status> readBody(std::span<std::uint8_t> p) {
    // Set before the first read and lowered as bytes arrive. If the coroutine is abandoned, the
    // remainder tells nextLength how much to discard.
    body_ = p.size();
    std::size_t got = 0;
    while (got < p.size()) {
      auto r = co_await conn_->Read(p.subspan(got));
      got += r.n;
      body_ -= r.n;
      if (got < p.size() && r.err) co_return Fail(r.err.is(kEOF) ? kUnexpectedEOF : r.err);
    }
    co_return Status{};
  }

  net::ConnPtr conn_;
  net::AddrPtr raddr_;
  std::uint8_t len_[2]{};
  std::size_t have_ = 0;  // length bytes read
  std::size_t body_ = 0;  // body bytes of the datagram being read still unread
  std::size_t skip_ = 0;  // bytes to read past before the next length
};

class ServerConn final : public net::CodecLayer {
 public:
  explicit ServerConn(net::ConnPtr inner) : CodecLayer(std::move(inner)) {}

  Task<Status> ReadPayloadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (sent_) co_return co_await inner_->Write(p);
    // The response header rides with the first bytes, in a pooled buffer
    // (at most 64 KiB): a longer first write sends its rest after it.
    const std::size_t first = std::min(p.size(), buf::kPacketSize);
    auto b = buf::Buffer::New(2 + first);
    (void)b.WriteByte(kVersion);
    (void)b.WriteByte(0);
    (void)b.Write(p.first(first));
    if (auto st = co_await inner_->WriteBuffer(std::move(b)); !st) co_return net::IoResult{0, st.error()};
    sent_ = true;
    if (first == p.size()) co_return net::IoResult{p.size(), {}};
    auto rest = co_await inner_->Write(p.subspan(first));
    // The count includes the part already sent, so a failure in the second write still reports the
    // bytes that went out before it.
    co_return net::IoResult{first + rest.n, rest.err};
  }
  // Reads need no work in this layer, whereas the writer must stay in place until the response
  // header has gone out.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_; }

 private:
  bool sent_ = false;
};

}  // namespace

net::packet::EnhancePacketConnPtr NewPacketConn(net::ConnPtr conn, net::AddrPtr raddr) {
  return std::make_shared<LengthPacketConn>(std::move(conn), std::move(raddr));
}

// Reads exact lengths field by field, because anything beyond the header is the client's first
// payload and must stay in conn for the next reader.
Task<Result<Request>> ReadRequest(net::ConnPtr conn) {
  Request req;
  // Version, 16 ID bytes and the addons length: the part whose size is known in advance.
  std::uint8_t head[18];
  if (auto st = co_await transport::ReadFull(*conn, head); !st) co_return Fail(st.error());
  if (head[0] != kVersion) co_return Fail(Errorf("vless: unknown request version {}", head[0]));
  std::copy_n(head + 1, 16, req.ID.begin());
  // The extra byte is the command, which follows the addons directly and is fetched in the same
  // read.
  std::vector<std::uint8_t> rest(static_cast<std::size_t>(head[17]) + 1);
  if (auto st = co_await transport::ReadFull(*conn, rest); !st) co_return Fail(st.error());
  auto addons = DecodeAddons(std::span(rest).first(head[17]));
  if (!addons) co_return Fail(addons.error());
  req.Addons = std::move(*addons);
  req.Command = rest.back();
  // No port or address follows this command, so reading on would eat payload.
  if (req.Command == kCommandMux) {
    req.Dst.UDP = req.Dst.Mux = true;
    co_return req;
  }
  if (req.Command != kCommandTCP && req.Command != kCommandUDP)
    co_return Fail(Errorf("vless: unknown request command {}", req.Command));
  req.Dst.UDP = req.Command == kCommandUDP;
  std::uint8_t pa[4];
  if (auto st = co_await transport::ReadFull(*conn, std::span(pa).first(3)); !st) co_return Fail(st.error());
  req.Dst.Port = static_cast<std::uint16_t>(pa[0] << 8 | pa[1]);
  req.Dst.AddrType = pa[2];
  std::size_t n = 0;
  switch (pa[2]) {
    case kAtypIPv4: n = 4; break;
    case kAtypIPv6: n = 16; break;
    case kAtypDomainName:
      // The name's length byte is read separately and kept as the first byte of Addr, the same
      // layout NewDstAddr produces.
      if (auto st = co_await transport::ReadFull(*conn, std::span(pa).first(1)); !st) co_return Fail(st.error());
      req.Dst.Addr.push_back(pa[0]);
      n = pa[0];
      break;
    default:
      co_return Fail(Errorf("vless: unknown address type {}", pa[2]));
  }
  // The write offset is 0 for an IP and 1 for a domain. For "example.org" Addr grows from 1 to 12
  // bytes and the name lands behind its length byte.
  const std::size_t at = req.Dst.Addr.size();
  req.Dst.Addr.resize(at + n);
  if (auto st = co_await transport::ReadFull(*conn, std::span(req.Dst.Addr).subspan(at)); !st)
    co_return Fail(st.error());
  co_return req;
}

net::ConnPtr NewServerConn(net::ConnPtr conn) { return std::make_shared<ServerConn>(std::move(conn)); }

}  // namespace drovane::transport::vless
