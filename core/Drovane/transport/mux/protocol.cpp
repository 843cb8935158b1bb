/*
 * Encodes and reads what surrounds the data of a multiplexed connection: a preamble naming the
 * session protocol, padded frames at the start of a connection, and a request and a status on each
 * stream. A client stream sends its request in front of its first write and reads the status
 * before its first data, while a server stream puts the status in front of its own first write.
 * StreamPacketConn then keeps packet boundaries on such a byte stream. Multi-byte integers are
 * big-endian, except the length of an error message, which is a varint.
 */
#include "transport/mux/protocol.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cstring>
#include <random>

#include "common/net/layer.h"
#include "common/net/waiter.h"
#include "transport/internal/io.h"
#include "common/utils/thread_random.h"

namespace drovane::transport::mux {

namespace {

// Both bounds are inclusive. The callers write the result in two bytes, so kMaxPadding must stay
// within 65535.
std::size_t random_padding() {
  return std::uniform_int_distribution<std::size_t>(kMinPadding, kMaxPadding)(utils::ThreadRng());
}

// Reads and drops n bytes through a small buffer.
Task<Status> skip(net::Conn& c, std::size_t n) {
  std::array<std::uint8_t, 1024> sink{};
  while (n > 0) {
    const std::size_t k = std::min(n, sink.size());
    if (auto st = co_await ReadFull(c, std::span(sink).first(k)); !st) co_return Fail(st.error());
    n -= k;
  }
  co_return Status{};
}

// In each direction the first kPaddingWrites frames are a 4-byte header (data length, padding
// length), the data and the padding; after them the bytes are plain. Nothing on the wire marks the
// change, so both ends must use the same kPaddingWrites and count every frame, empty ones
// included.
class PaddingConn final : public net::CodecLayer {
 public:
  explicit PaddingConn(net::ConnPtr c) : CodecLayer(std::move(c)) {}
  // A frame header read part way is lost when the read is cancelled.
  bool CancelSafe() const override { return false; }

 protected:
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    while (reads_ < kPaddingWrites) {
      // A frame may be spread over several reads: 300 bytes of data read through a 100-byte buffer
      // leave 200, then 100, then 0 in data_left_.
      if (data_left_ > 0) {
        auto r = co_await inner_->Read(p.first(std::min(p.size(), data_left_)));
        data_left_ -= r.n;
        // The padding is dropped together with the last of the data, so the next read starts at a
        // header. If that fails, the r.n bytes already in p are still reported beside the error.
        if (data_left_ == 0 && r.n > 0) {
          if (auto st = co_await skip(*inner_, pad_left_); !st) co_return net::IoResult{r.n, st.error()};
          pad_left_ = 0;
          ++reads_;
        }
        co_return r;
      }
      std::array<std::uint8_t, 4> h{};
      if (auto st = co_await ReadFull(*inner_, h); !st) co_return net::IoResult{0, st.error()};
      // For example 01 2C 02 00 announces 300 bytes of data and 512 of padding.
      data_left_ = static_cast<std::size_t>(h[0] << 8 | h[1]);
      pad_left_ = static_cast<std::size_t>(h[2] << 8 | h[3]);
      // A frame of padding alone counts too, and the loop goes on to the next one instead of
      // returning a read of zero bytes.
      if (data_left_ == 0) {
        if (auto st = co_await skip(*inner_, pad_left_); !st) co_return net::IoResult{0, st.error()};
        pad_left_ = 0;
        ++reads_;
      }
    }
    co_return co_await inner_->Read(p);
  }

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (writes_ >= kPaddingWrites) co_return co_await inner_->Write(p);
    std::size_t done = 0;
    std::vector<std::uint8_t> f;
    // The body runs at least once, so an empty write still sends a frame of padding and uses up
    // one of the counted frames.
    do {
      // The counted frames can run out inside one large write: with one left, 100000 bytes leave
      // as a frame of 65535 and 34465 plain bytes.
      if (writes_ >= kPaddingWrites) {
        auto r = co_await inner_->Write(p.subspan(done));
        co_return net::IoResult{done + r.n, std::move(r.err)};
      }
      const std::size_t n = std::min<std::size_t>(p.size() - done, 65535);
      const std::size_t pad = random_padding();
      f.assign(4 + n + pad, 0);
      f[0] = static_cast<std::uint8_t>(n >> 8);
      f[1] = static_cast<std::uint8_t>(n);
      f[2] = static_cast<std::uint8_t>(pad >> 8);
      f[3] = static_cast<std::uint8_t>(pad);
      if (n > 0) std::memcpy(f.data() + 4, p.data() + done, n);
      ++writes_;
      // After a failure only the data of earlier frames is reported, although part of this one may
      // have gone out.
      if (auto st = co_await WriteAll(*inner_, f); !st) co_return net::IoResult{done, st.error()};
      done += n;
    } while (done < p.size());
    co_return net::IoResult{done, {}};
  }

 private:
  int reads_ = 0, writes_ = 0;
  std::size_t data_left_ = 0, pad_left_ = 0;
};

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC 02.
void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Only a write sends the request; a read waits for the status without sending anything.
class ClientStream final : public net::CodecLayer {
 public:
  ClientStream(net::ConnPtr c, StreamRequest r) : CodecLayer(std::move(c)), request_(EncodeRequest(r)) {}
  bool CancelSafe() const override { return false; }

 protected:
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (!status_read_) {
      if (auto st = co_await ReadStatus(*inner_); !st) co_return net::IoResult{0, st.error()};
      status_read_ = true;
    }
    co_return co_await inner_->Read(p);
  }
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    // An encoded request has at least its two flag bytes, so empty means it was already handed to
    // a write.
    if (request_.empty()) co_return co_await inner_->Write(p);
    auto f = std::move(request_);
    // Emptied before the write is awaited, so a later write does not send the request again, even
    // if this one fails.
    request_.clear();
    f.insert(f.end(), p.begin(), p.end());
    auto r = co_await inner_->Write(f);
    // The caller counts only its own bytes: with a 9-byte request and 100 bytes of data, 109
    // written is reported as 100, and 5 written as 0.
    const std::size_t head = f.size() - p.size();
    co_return net::IoResult{r.n > head ? r.n - head : 0, std::move(r.err)};
  }

 private:
  std::vector<std::uint8_t> request_;
  bool status_read_ = false;
};

class ServerStream final : public net::CodecLayer {
 public:
  explicit ServerStream(net::ConnPtr c) : CodecLayer(std::move(c)) {}
  // Past the status a copy writes to the stream itself (in place, where
  // the stream offers it).
  bool WriterReplaceable() const override { return status_sent_.load(std::memory_order_acquire); }

 protected:
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (status_sent_.load(std::memory_order_relaxed)) co_return co_await inner_->Write(p);
    // Set before the write is awaited, so that the status byte goes out at most once.
    status_sent_.store(true, std::memory_order_release);
    std::vector<std::uint8_t> f;
    f.reserve(1 + p.size());
    f.push_back(kStatusSuccess);
    f.insert(f.end(), p.begin(), p.end());
    auto r = co_await inner_->Write(f);
    co_return net::IoResult{r.n > 0 ? r.n - 1 : 0, std::move(r.err)};
  }

 private:
  std::atomic<bool> status_sent_{false};
};

}  // namespace

// Without padding it is two bytes, version 0 and the protocol. With 300 bytes of padding it is
// version 1, the protocol, the flag 1, the length 01 2C and 300 zeros, 305 bytes in all.
std::vector<std::uint8_t> EncodePreamble(const Preamble& p) {
  std::vector<std::uint8_t> out;
  if (!p.padding) return {0, static_cast<std::uint8_t>(p.protocol)};
  const std::size_t pad = random_padding();
  out = {1, static_cast<std::uint8_t>(p.protocol), 1, static_cast<std::uint8_t>(pad >> 8),
         static_cast<std::uint8_t>(pad)};
  out.resize(out.size() + pad, 0);
  return out;
}

Task<Result<Preamble>> ReadPreamble(net::Conn& c) {
  std::array<std::uint8_t, 2> h{};
  if (auto st = co_await ReadFull(c, h); !st) co_return Fail(st.error());
  if (h[0] > 1) co_return Fail(Errorf("mux: unsupported protocol version {}", h[0]));
  if (h[1] > static_cast<std::uint8_t>(Protocol::kH2mux)) co_return Fail(Errorf("mux: unknown protocol {}", h[1]));
  Preamble p{static_cast<Protocol>(h[1]), false};
  // Version 0 has no flag byte, so reading on would take bytes that belong to the session.
  if (h[0] == 0) co_return p;
  std::array<std::uint8_t, 1> flag{};
  if (auto st = co_await ReadFull(c, flag); !st) co_return Fail(st.error());
  if (flag[0] > 1) co_return Fail(Errorf("mux: bad padding flag {}", flag[0]));
  p.padding = flag[0] == 1;
  if (!p.padding) co_return p;
  std::array<std::uint8_t, 2> len{};
  if (auto st = co_await ReadFull(c, len); !st) co_return Fail(st.error());
  if (auto st = co_await skip(c, static_cast<std::size_t>(len[0] << 8 | len[1])); !st) co_return Fail(st.error());
  co_return p;
}

net::ConnPtr NewPaddingConn(net::ConnPtr c) { return std::make_shared<PaddingConn>(std::move(c)); }

std::vector<std::uint8_t> EncodeRequest(const StreamRequest& r) {
  // The address flag is set only together with the UDP flag; a request that is not UDP encodes as
  // 0 whatever packet_addr says.
  const std::uint16_t flags = (r.udp ? kFlagUDP : 0) | (r.udp && r.packet_addr ? kFlagAddr : 0);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  const auto a = r.destination.Bytes();
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

namespace {

// Applies the same rule as EncodeRequest, so an address flag without the UDP flag is ignored, as
// are unknown bits.
StreamRequest request_of(std::span<const std::uint8_t> flag_bytes, socks5::Addr destination) {
  const std::uint16_t flags = static_cast<std::uint16_t>(flag_bytes[0] << 8 | flag_bytes[1]);
  StreamRequest r;
  r.udp = flags & kFlagUDP;
  r.packet_addr = r.udp && (flags & kFlagAddr);
  r.destination = std::move(destination);
  return r;
}

}  // namespace

Task<Result<StreamRequest>> ReadRequest(net::Conn& c) {
  std::array<std::uint8_t, 2> f{};
  if (auto st = co_await ReadFull(c, f); !st) co_return Fail(st.error());
  auto a = co_await socks5::ReadAddr0(c);
  if (!a) co_return Fail(a.error());
  co_return request_of(f, std::move(*a));
}

// Returns 0 while b does not yet hold a whole request. Three bytes are the two flags and the first
// byte of the address; with an address length of 7 the result is 9 once b has 9 bytes, and 0 with
// 8.
std::size_t WholeRequestLen(std::span<const std::uint8_t> b) {
  if (b.size() < 3) return 0;
  const std::size_t addr = socks5::AddrLen(b.subspan(2));
  return addr > 0 && 2 + addr <= b.size() ? 2 + addr : 0;
}

// Everything after the two flag bytes is taken as the address, so b must be cut to WholeRequestLen
// first.
StreamRequest DecodeRequest(std::span<const std::uint8_t> b) {
  return request_of(b.first(2), socks5::Addr(b.subspan(2)));
}

std::vector<std::uint8_t> EncodeErrorStatus(std::string_view message) {
  std::vector<std::uint8_t> out{kStatusError};
  put_uvarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Succeeds only on the success byte; a message from the peer is returned as the error itself.
Task<Status> ReadStatus(net::Conn& c) {
  std::array<std::uint8_t, 1> b{};
  if (auto st = co_await ReadFull(c, b); !st) co_return Fail(st.error());
  if (b[0] == kStatusSuccess) co_return Status{};
  if (b[0] != kStatusError) co_return Fail(Errorf("mux: unknown response status {}", b[0]));
  std::uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // The shifts run from 0 to 63, so a length has at most ten bytes. AC 02 gives 44 + (2 << 7) =
    // 300.
    if (shift > 63) co_return Fail(Error::New("mux: bad error message length"));
    if (auto st = co_await ReadFull(c, b); !st) co_return Fail(st.error());
    len |= static_cast<std::uint64_t>(b[0] & 0x7F) << shift;
    if (!(b[0] & 0x80)) break;
  }
  // A message is a line of text; a longer one is cut.
  constexpr std::size_t kMaxMessage = 4096;
  // The peer chooses len, so the allocation is capped: of 5000 bytes, 4096 are kept and 904 are
  // read and dropped.
  std::vector<std::uint8_t> msg(std::min<std::uint64_t>(len, kMaxMessage));
  if (auto st = co_await ReadFull(c, msg); !st) co_return Fail(st.error());
  if (len > msg.size()) {
    if (auto st = co_await skip(c, len - msg.size()); !st) co_return Fail(st.error());
  }
  co_return Fail(Error::New(std::string(msg.begin(), msg.end())));
}

net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request) {
  return std::make_shared<ClientStream>(std::move(stream), std::move(request));
}

net::ConnPtr NewServerStream(net::ConnPtr stream) { return std::make_shared<ServerStream>(std::move(stream)); }

StreamPacketConn::StreamPacketConn(net::ConnPtr stream, bool packet_addr, net::AddrPtr fixed)
    : stream_(std::move(stream)), packet_addr_(packet_addr), fixed_(std::move(fixed)) {}

// Each packet is an address if packet_addr_ is set, a 2-byte length and the data. Without an
// address in the stream, fixed_ is reported as the sender.
Task<net::PacketResult> StreamPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  net::AddrPtr from = fixed_;
  if (packet_addr_) {
    auto a = co_await socks5::ReadAddr0(*stream_);
    if (!a) co_return net::PacketResult{0, nullptr, a.error()};
    if (auto ap = a->UDPAddr()) {
      net::Socksaddr sa;
      sa.addr = ap->Addr();
      sa.port = ap->Port();
      from = sa.ToUdpAddr();
    } else {
      const auto text = a->String();
      // The address is not an IP one, so its text is split at the last colon into name and port; a
      // port that does not parse stays 0.
      const auto colon = text.rfind(':');
      net::Socksaddr sa;
      sa.fqdn = text.substr(0, colon);
      std::uint16_t port = 0;
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
      sa.port = port;
      from = sa.ToUdpAddr();
    }
  }
  std::array<std::uint8_t, 2> len{};
  if (auto st = co_await ReadFull(*stream_, len); !st) co_return net::PacketResult{0, nullptr, st.error()};
  const std::size_t n = static_cast<std::size_t>(len[0] << 8 | len[1]);
  // A packet larger than p is truncated without an error. With 1500 bytes and room for 1200, the
  // other 300 are skipped so that the next read starts at a packet boundary.
  const std::size_t keep = std::min(n, p.size());
  if (auto st = co_await ReadFull(*stream_, p.first(keep)); !st) co_return net::PacketResult{0, nullptr, st.error()};
  if (n > keep) {
    if (auto st = co_await skip(*stream_, n - keep); !st) co_return net::PacketResult{0, nullptr, st.error()};
  }
  co_return net::PacketResult{keep, std::move(from), {}};
}

// Without packet_addr_ the addr argument is ignored. The result counts the bytes of p, not the
// address and length sent before them.
Task<net::IoResult> StreamPacketConn::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  // The length field has two bytes, and a packet cannot be split without losing its boundary.
  if (p.size() > 65535) co_return net::IoResult{0, Error::New("mux: packet too large")};
  std::vector<std::uint8_t> f;
  if (packet_addr_) {
    auto a = socks5::ParseAddrToSocksAddr(addr);
    if (a.empty()) co_return net::IoResult{0, Error::New("mux: packet without a destination")};
    f.assign(a.Bytes().begin(), a.Bytes().end());
  }
  f.push_back(static_cast<std::uint8_t>(p.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(p.size()));
  f.insert(f.end(), p.begin(), p.end());
  if (auto st = co_await WriteAll(*stream_, f); !st) co_return net::IoResult{0, st.error()};
  co_return net::IoResult{p.size(), {}};
}

}  // namespace drovane::transport::mux
