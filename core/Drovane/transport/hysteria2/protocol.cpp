/*
 * Turns Hysteria2 messages into HTTP/3 fields or wire bytes and back. The stream messages are
 * written with appendVarint and appendText and read with ReadVarint and readText, so a change of
 * layout on one side needs its twin on the other. Stream readers pull just the bytes they need
 * through the caller's read function and stop at the first error, while a datagram is parsed from
 * one buffer. FragUDPMessage splits a message too large for one datagram, and Defragger, which
 * keeps state between calls, joins the pieces.
 */
#include "transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>

namespace drovane::transport::hysteria2 {

namespace {

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kHeaderAuth = "hysteria-auth";
constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
constexpr std::string_view kHeaderPadding = "hysteria-padding";
constexpr std::string_view kHeaderUDP = "hysteria-udp";

std::uint64_t randomU64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Lower-cases only the field's name, so name itself must be given in lower case, as the constants
// above are. The first match wins, and the pointer leads into f, so it must not outlive it.
const std::string* header(const http3::Fields& f, std::string_view name) {
  for (const auto& x : f) {
    if (x.name.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < name.size() && eq; ++i)
      eq = std::tolower(static_cast<unsigned char>(x.name[i])) == name[i];
    if (eq) return &x.value;
  }
  return nullptr;
}

// The whole string must be decimal digits: a missing header, an empty value, "12x" and a number
// past 64 bits all give 0, just as a sent 0 does.
std::uint64_t parseU64(const std::string* s) {
  if (!s) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc{} || p != s->data() + s->size()) return 0;
  return v;
}

void appendVarint(Bytes& out, std::uint64_t v) { platform::quic::AppendVarint(out, v); }
void appendText(Bytes& out, std::string_view s) {
  appendVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A varint length, then that many bytes, at most max.
Task<Result<std::string>> readText(const ReadFullFunc& r, std::size_t min, std::size_t max, const char* what) {
  auto n = co_await ReadVarint(r);
  if (!n) co_return Fail(n.error());
  // Checked before the string is allocated, so a length claimed by the peer can't reserve more
  // than max bytes.
  if (*n < min || *n > max) co_return Fail(Errorf("invalid {} length", what));
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (*n > 0) {
    auto st = co_await r(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    if (!st) co_return Fail(st.error());
  }
  co_return s;
}

}  // namespace

std::string RandPadding(std::size_t min, std::size_t max) {
  // min must not exceed max. With 2 and 5 the remainder is taken by 4, giving 0 to 3 and so a
  // length of 2 to 5.
  const std::size_t n = min + static_cast<std::size_t>(randomU64() % (max - min + 1));
  std::string s(n, 'a');
  std::vector<std::uint8_t> rnd(n);
  if (n) RAND_bytes(rnd.data(), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlnum[rnd[i] % kAlnum.size()];
  return s;
}

http3::Request AuthRequestToHTTP(const AuthRequest& a) {
  http3::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = std::string(AuthHost);
  r.path = std::string(AuthPath);
  r.headers = {{std::string(kHeaderAuth), a.Auth},
               {std::string(kHeaderCCRX), std::to_string(a.Rx)},
               {std::string(kHeaderPadding), a.Padding}};
  return r;
}

std::optional<AuthRequest> AuthRequestFromHTTP(const http3::Request& r) {
  // The scheme is not compared. Past this line the request counts as an authentication even
  // without its headers: Auth and Padding then stay empty and Rx is 0.
  if (r.method != "POST" || r.authority != AuthHost || r.path != AuthPath) return std::nullopt;
  AuthRequest a;
  if (const auto* v = header(r.headers, kHeaderAuth)) a.Auth = *v;
  a.Rx = parseU64(header(r.headers, kHeaderCCRX));
  if (const auto* v = header(r.headers, kHeaderPadding)) a.Padding = *v;
  return a;
}

http3::Response AuthResponseToHTTP(const AuthResponse& a) {
  http3::Response r;
  r.status = StatusAuthOK;
  // RxAuto takes precedence over Rx: when it is set, the number is not sent.
  r.headers = {{std::string(kHeaderUDP), a.UDPEnabled ? "true" : "false"},
               {std::string(kHeaderCCRX), a.RxAuto ? std::string("auto") : std::to_string(a.Rx)},
               {std::string(kHeaderPadding), a.Padding}};
  return r;
}

Result<AuthResponse> AuthResponseFromHTTP(const http3::Response& r) {
  if (r.status != StatusAuthOK) return Fail(Errorf("auth failed (status {})", r.status));
  AuthResponse a;
  const auto* udp = header(r.headers, kHeaderUDP);
  a.UDPEnabled = udp && *udp == "true";
  const auto* rx = header(r.headers, kHeaderCCRX);
  // With "auto" Rx keeps its 0, which a missing or malformed rate gives too, so RxAuto is what
  // tells them apart.
  if (rx && *rx == "auto")
    a.RxAuto = true;
  else
    a.Rx = parseU64(rx);
  if (const auto* v = header(r.headers, kHeaderPadding)) a.Padding = *v;
  return a;
}

Bytes TCPRequestBytes(std::string_view addr, std::string_view padding) {
  Bytes out;
  out.reserve(8 + addr.size() + padding.size());
  appendVarint(out, FrameTypeTCPRequest);
  appendText(out, addr);
  appendText(out, padding);
  return out;
}

Bytes TCPResponseBytes(bool ok, std::string_view msg, std::string_view padding) {
  Bytes out;
  out.reserve(8 + msg.size() + padding.size());
  out.push_back(ok ? 0x00 : 0x01);
  appendText(out, msg);
  appendText(out, padding);
  return out;
}

Task<Result<std::uint64_t>> ReadVarint(const ReadFullFunc& r) {
  std::uint8_t b[8];
  auto st = co_await r(std::span<std::uint8_t>(b, 1));
  if (!st) co_return Fail(st.error());
  // The top two bits of the first byte give the length: 0 to 3 mean 1, 2, 4 or 8 bytes. For 44 01,
  // 0x44 >> 6 is 1, so n is 2; the low six bits leave 4, and (4 << 8) | 1 is 0x401.
  const std::size_t n = std::size_t{1} << (b[0] >> 6);
  if (n > 1) {
    auto more = co_await r(std::span<std::uint8_t>(b + 1, n - 1));
    if (!more) co_return Fail(more.error());
  }
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  co_return v;
}

// Takes r by value so that it lives in this coroutine's frame across suspensions; readText can
// then borrow it by reference.
Task<Result<std::string>> ReadTCPRequest(ReadFullFunc r) {
  auto addr = co_await readText(r, 1, kMaxAddressLength, "address");
  if (!addr) co_return Fail(addr.error());
  // The padding is read though its text is dropped, to leave the stream at the first byte after
  // the request.
  auto pad = co_await readText(r, 0, kMaxPaddingLength, "padding");
  if (!pad) co_return Fail(pad.error());
  co_return std::move(*addr);
}

Task<Result<TCPResponse>> ReadTCPResponse(ReadFullFunc r) {
  std::uint8_t status = 0;
  auto st = co_await r(std::span<std::uint8_t>(&status, 1));
  if (!st) co_return Fail(st.error());
  auto msg = co_await readText(r, 0, kMaxMessageLength, "message");
  if (!msg) co_return Fail(msg.error());
  auto pad = co_await readText(r, 0, kMaxPaddingLength, "padding");
  if (!pad) co_return Fail(pad.error());
  // Any status byte but 0 means failure; the message is handed back either way.
  co_return TCPResponse{status == 0x00, std::move(*msg)};
}

std::size_t UDPMessage::HeaderSize() const {
  const std::size_t n = Addr.size();
  const std::size_t vl = n < 64 ? 1 : n < 16384 ? 2 : 4;
  return 8 + vl + n;
}

Bytes UDPMessage::Serialize() const {
  Bytes out;
  out.reserve(HeaderSize() + Data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(SessionID >> s));
  out.push_back(static_cast<std::uint8_t>(PacketID >> 8));
  out.push_back(static_cast<std::uint8_t>(PacketID));
  out.push_back(FragID);
  out.push_back(FragCount);
  appendText(out, Addr);
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

std::optional<UDPMessage> ParseUDPMessage(std::span<const std::uint8_t> b) {
  platform::quic::Reader rd(b);
  UDPMessage m;
  std::uint8_t hi = 0, lo = 0;
  std::uint64_t alen = 0;
  platform::quic::ByteView addr;
  if (!rd.U32(m.SessionID) || !rd.U8(hi) || !rd.U8(lo) || !rd.U8(m.FragID) || !rd.U8(m.FragCount)) return std::nullopt;
  m.PacketID = static_cast<std::uint16_t>((hi << 8) | lo);
  if (!rd.Varint(alen) || alen == 0 || alen > kMaxAddressLength || !rd.Take(static_cast<std::size_t>(alen), addr))
    return std::nullopt;
  // An empty payload is malformed too. The ID check means a parsed message has a count of at least
  // 1 and an ID below it.
  if (rd.Empty() || m.FragCount == 0 || m.FragID >= m.FragCount) return std::nullopt;
  m.Addr.assign(addr.begin(), addr.end());
  auto rest = rd.Rest();
  m.Data.assign(rest.begin(), rest.end());
  return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize) {
  if (m.HeaderSize() + m.Data.size() <= maxSize) return {m};
  // Equality is refused as well: piece would be 0 and the division below would have a zero
  // divisor.
  if (maxSize <= m.HeaderSize()) return {};
  const std::size_t piece = maxSize - m.HeaderSize();
  // Rounds up. With 3000 bytes of data, a header of 19 and maxSize 1197, piece is 1178 and count
  // 4177 / 1178 = 3, for pieces of 1178, 1178 and 644.
  const std::size_t count = (m.Data.size() + piece - 1) / piece;
  // FragCount is a single byte on the wire.
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.PacketID = m.PacketID;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(count);
    f.Addr = m.Addr;
    const std::size_t at = i * piece;
    const std::size_t n = std::min(piece, m.Data.size() - at);
    f.Data.assign(m.Data.begin() + static_cast<std::ptrdiff_t>(at), m.Data.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  // An unfragmented message passes straight through and leaves a partial one untouched.
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // A count_ of 0 marks that nothing is in progress. It can't equal a FragCount, which is at least
  // 2 here, so the next fragment takes this branch and frags_ has count_ slots before it is
  // indexed.
  if (m.PacketID != pktID_ || m.FragCount != count_) {
    pktID_ = m.PacketID;
    count_ = m.FragCount;
    frags_.assign(count_, std::nullopt);
    have_ = size_ = 0;
  }
  auto& slot = frags_[m.FragID];
  if (slot) return std::nullopt;  // a duplicate
  size_ += m.Data.size();
  // Going over the bound drops the whole partial message; a later fragment of the same packet
  // starts a new one from nothing.
  if (size_ > kMaxUDPPayload) {
    frags_.clear();
    count_ = 0;
    return std::nullopt;
  }
  slot = std::move(m);
  // have_ grows only when an empty slot is filled, so on reaching count_ every slot holds a
  // fragment and can be dereferenced below.
  if (++have_ < count_) return std::nullopt;
  // The session ID and address of the result come from fragment 0; those of the others are not
  // compared with it.
  UDPMessage whole = std::move(*frags_[0]);
  whole.FragID = 0;
  whole.FragCount = 1;
  for (std::size_t i = 1; i < frags_.size(); ++i) whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
  frags_.clear();
  count_ = 0;
  have_ = size_ = 0;
  return whole;
}

}  // namespace drovane::transport::hysteria2
