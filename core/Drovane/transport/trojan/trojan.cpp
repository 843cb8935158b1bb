/*
 * Builds and parses Trojan request headers and UDP frames over a stream connection. Key turns a
 * password into the hex form that both header writers put first and ReadHeader takes back.
 * WritePacket and ReadPacket handle frames without keeping state, while PacketConn keeps a partly
 * read frame between calls. Its two read methods both go through fill, which gathers the head and
 * then the payload, and they differ in how they hand the payload out.
 */
#include "transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "transport/internal/io.h"

namespace drovane::transport::trojan {

// Each error names the part of a frame at which reading stopped. ReadPacket puts them in place of
// the stream's own error; PacketConn::fill does so too, except for timeouts and cancellations.
const Error kReadAddrError = Error::Sentinel("read addr error");
const Error kParseAddrError = Error::Sentinel("parse addr error");
const Error kReadLengthError = Error::Sentinel("read length error");
const Error kPacketInvalid = Error::Sentinel("packet invalid");
const Error kReadCRLFError = Error::Sentinel("read crlf error");
const Error kReadPacketError = Error::Sentinel("read packet error");

namespace {

constexpr std::uint8_t kCR = 0x0d;
constexpr std::uint8_t kLF = 0x0a;

// The length of the SOCKS address at the front of head, once its first
// bytes are there: 0 while more bytes are needed to tell, -1 for an unknown
// type.
long trojanAddrLen(std::span<const std::uint8_t> head) {
  if (head.empty()) return 0;
  switch (head[0]) {
    // The sums are type byte, address and port: 7 for IPv4, 19 for IPv6. A name adds a length
    // byte, so an 11-byte name gives 1 + 1 + 11 + 2 = 15, and the second byte must be there to
    // tell.
    case socks5::kAtypIPv4: return 1 + 4 + 2;
    case socks5::kAtypIPv6: return 1 + 16 + 2;
    case socks5::kAtypDomainName: return head.size() < 2 ? 0 : 1 + 1 + long{head[1]} + 2;
    default: return -1;
  }
}

// The IP endpoint of a type 1 or 4 address; none for a name.
std::optional<netip::AddrPort> trojanEndpoint(std::span<const std::uint8_t> addr) {
  auto ap = socks5::Addr(addr).UDPAddr();
  if (!ap) return std::nullopt;
  return netip::AddrPort(ap->Addr().Unmap(), ap->Port());
}

bool trojanResumable(const Error& e) { return e.is(kTimeout) || e.is(kCanceled); }

}  // namespace

HexKey Key(std::string_view password) {
  std::array<std::uint8_t, 28> digest{};
  unsigned int len = 0;
  (void)EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  HexKey out{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: a byte 0xa7 becomes the characters 'a' and '7'. The 28 digest bytes thus
    // fill the 56 of the key exactly.
    out[2 * i] = static_cast<std::uint8_t>(kHex[digest[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::vector<std::uint8_t> HeaderBytes(std::uint8_t command, std::span<const std::uint8_t> socks_addr, const HexKey& key) {
  std::vector<std::uint8_t> h;
  // For an IPv4 target this is 56 + 2 + 1 + 7 + 2 = 68 bytes. WriteHeader builds the same layout,
  // so a change to one must be made in the other.
  h.reserve(kKeyLength + 2 + 1 + socks_addr.size() + 2);
  h.insert(h.end(), key.begin(), key.end());
  h.insert(h.end(), {kCR, kLF, command});
  h.insert(h.end(), socks_addr.begin(), socks_addr.end());
  h.insert(h.end(), {kCR, kLF});
  return h;
}

Task<Status> WriteHeader(net::Conn& w, std::uint8_t command, std::span<const std::uint8_t> socks_addr,
                         const HexKey& key) {
  auto b = buf::Buffer::New(kKeyLength + 2 + 1 + socks_addr.size() + 2);
  (void)b.Write(key);
  (void)b.WriteByte(kCR);
  (void)b.WriteByte(kLF);
  (void)b.WriteByte(command);
  (void)b.Write(socks_addr);
  (void)b.WriteByte(kCR);
  (void)b.WriteByte(kLF);
  auto r = co_await w.Write(b.Bytes());
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

Task<Result<Header>> ReadHeader(net::Conn& r) {
  Header h;
  if (auto st = co_await ReadFull(r, h.key); !st) co_return Fail(st.error());
  std::array<std::uint8_t, socks5::kMaxAddrLen> addr{};
  // These three bytes are CR, LF and the command. They borrow the address array, so the command
  // must be taken out before ReadAddr fills it again.
  if (auto st = co_await ReadFull(r, std::span(addr).first(3)); !st) co_return Fail(st.error());
  h.command = addr[2];
  auto a = co_await socks5::ReadAddr(r, addr);
  if (!a) co_return Fail(a.error());
  h.target = socks5::Addr(*a);
  std::array<std::uint8_t, 2> crlf{};
  if (auto st = co_await ReadFull(r, crlf); !st) co_return Fail(st.error());
  co_return h;
}

Task<net::IoResult> WritePacket(net::Conn& w, std::span<const std::uint8_t> socks_addr,
                                std::span<const std::uint8_t> payload) {
  std::size_t done = 0;
  // The body runs at least once, so an empty payload still sends a frame, with length 0.
  do {
    // A payload of 20000 bytes leaves as frames of 8192, 8192 and 3616, each with the address
    // repeated.
    const auto piece = payload.subspan(done, std::min(kMaxPacketLength, payload.size() - done));
    auto b = buf::Buffer::New(socks_addr.size() + 4 + piece.size());
    (void)b.Write(socks_addr);
    (void)b.WriteByte(static_cast<std::uint8_t>(piece.size() >> 8));
    (void)b.WriteByte(static_cast<std::uint8_t>(piece.size()));
    (void)b.WriteByte(kCR);
    (void)b.WriteByte(kLF);
    (void)b.Write(piece);
    auto r = co_await w.Write(b.Bytes());
    // done has not yet grown by this piece, so a frame that failed partway is not counted.
    if (r.err) co_return net::IoResult{done, std::move(r.err)};
    done += piece.size();
  } while (done < payload.size());
  co_return net::IoResult{payload.size(), {}};
}

Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<std::uint8_t> buf) {
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) co_return Fail(kReadAddrError);
  // buf serves as scratch space for the head, so the source is taken out before the length
  // overwrites it.
  auto from = trojanEndpoint(*a);
  if (!from) co_return Fail(kParseAddrError);
  if (auto st = co_await ReadFull(r, buf.first(2)); !st) co_return Fail(kReadLengthError);
  // High byte first: 0x01 0x2c is 300.
  const std::size_t length = std::size_t{buf[0]} << 8 | buf[1];
  if (length > kMaxPacketLength) co_return Fail(kPacketInvalid);
  if (auto st = co_await ReadFull(r, buf.first(2)); !st) co_return Fail(kReadCRLFError);
  // With a length of 300 and a buf of 260, n is 260 and remain 40. The caller must read those 40
  // bytes off the stream before the next ReadPacket, or they would be parsed as a head.
  const std::size_t n = std::min(length, buf.size());
  if (auto st = co_await ReadFull(r, buf.first(n)); !st) co_return Fail(kReadPacketError);
  co_return ReadPacketResult{*from, n, length - n};
}

PacketConn::PacketConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

Task<Status> PacketConn::fill() {
  // Skipped when a frame is already held. Progress lives in head_ and head_len_, and each turn
  // works out from them what to ask for next. For IPv4 the head grows to 1, 7, 9 and then 11
  // bytes.
  while (!in_frame_) {
    // The head: the address, then length and separator. Every read asks
    // for no more than the head still lacks, so no payload byte is taken.
    std::size_t need = 0;
    const long alen = trojanAddrLen(std::span(head_).first(head_len_));
    if (alen < 0) co_return Fail(kReadAddrError);
    if (alen == 0) {
      need = head_len_ + 1;
    } else {
      if (head_len_ >= static_cast<std::size_t>(alen) && !trojanEndpoint(std::span(head_).first(alen)))
        co_return Fail(kParseAddrError);
      need = static_cast<std::size_t>(alen) + 4;
      if (head_len_ >= static_cast<std::size_t>(alen) + 2) {
        const std::size_t length = std::size_t{head_[alen]} << 8 | head_[alen + 1];
        if (length > kMaxPacketLength) co_return Fail(kPacketInvalid);
      }
      // The endpoint cannot be empty here, since the check above has already returned for a name.
      // Resetting head_len_ readies the head for the following frame.
      if (head_len_ == need) {
        from_ = *trojanEndpoint(std::span(head_).first(alen));
        want_ = std::size_t{head_[alen]} << 8 | head_[alen + 1];
        head_len_ = 0;
        in_frame_ = true;
        frame_ = buf::Buffer::NewPacket();
        break;
      }
      // Up to the end of the address first, so that a name is refused
      // before its length is read.
      if (head_len_ < static_cast<std::size_t>(alen)) need = static_cast<std::size_t>(alen);
      else if (head_len_ < static_cast<std::size_t>(alen) + 2) need = static_cast<std::size_t>(alen) + 2;
    }
    auto r = co_await stream_->Read(std::span(head_).subspan(head_len_, need - head_len_));
    // Bytes are counted before the error is looked at, because a read may bring both; the error
    // matters only when nothing came with it.
    head_len_ += r.n;
    if (r.err && r.n == 0) {
      // The frame so far stays held: a deadline or a cancellation is no
      // fault of the framing, and the next read carries on.
      if (trojanResumable(r.err)) co_return Fail(r.err);
      if (alen <= 0 || head_len_ < static_cast<std::size_t>(alen)) co_return Fail(kReadAddrError);
      if (head_len_ < static_cast<std::size_t>(alen) + 2) co_return Fail(kReadLengthError);
      co_return Fail(kReadCRLFError);
    }
  }
  while (want_ > 0) {
    // Asking for want_ bytes at most leaves the next frame on the stream. The packet buffer must
    // have room for kMaxPacketLength, the limit checked in the head.
    auto r = co_await stream_->Read(frame_.FreeBytes().first(want_));
    frame_.Extend(r.n);
    want_ -= r.n;
    if (r.err && r.n == 0) co_return Fail(trojanResumable(r.err) ? r.err : kReadPacketError);
  }
  co_return Status{};
}

Task<net::PacketResult> PacketConn::ReadFrom(std::span<std::uint8_t> p) {
  // The size rule holds only at the start of a frame; the rest of one already held can be fetched
  // with a smaller p.
  if (!in_frame_ && p.size() < socks5::kMaxAddrLen) co_return net::PacketResult{0, nullptr, kReadAddrError};
  if (auto st = co_await fill(); !st) co_return net::PacketResult{0, nullptr, st.error()};
  const std::size_t n = frame_.Read(p);
  auto from = std::make_shared<netip::UDPAddr>(from_);
  // A frame of 1000 bytes read with a p of 600 gives 600, then 400. in_frame_ stays set in
  // between, so fill returns at once without touching the stream.
  if (frame_.IsEmpty()) {
    in_frame_ = false;
    frame_.Release();
  }
  co_return net::PacketResult{n, std::move(from), {}};
}

Task<Result<Datagram>> PacketConn::WaitReadFrom() {
  if (auto st = co_await fill(); !st) co_return Fail(st.error());
  // The buffer moves to the caller, so the flag is cleared to make the next fill start a new
  // frame.
  in_frame_ = false;
  Datagram d{std::move(frame_), from_};
  if (d.Data.IsEmpty()) d.Data.Release();
  co_return d;
}

Task<net::IoResult> PacketConn::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  const auto target = socks5::ParseAddrToSocksAddr(addr);
  if (target.empty()) co_return net::IoResult{0, kParseAddrError};
  // Awaited here rather than passed on as a task, because WritePacket holds only a view of target,
  // which lives in this coroutine. A p over kMaxPacketLength reaches the peer as several frames.
  co_return co_await WritePacket(*stream_, target.Bytes(), p);
}

}  // namespace drovane::transport::trojan
