#include "transport/uot/uot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "common/netip/hostport.h"
#include "transport/internal/io.h"

namespace drovane::transport::uot {

namespace {

constexpr std::uint8_t kFamilyIPv4 = 0;
constexpr std::uint8_t kFamilyIPv6 = 1;
constexpr std::uint8_t kFamilyName = 2;

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
}

// Reads past what is left of the last datagram's payload.
Task<Status> skipLeft(net::Conn& stream, std::size_t& left) {
  std::array<std::uint8_t, 2048> scratch{};
  while (left > 0) {
    auto r = co_await stream.Read(std::span(scratch).first(std::min(left, scratch.size())));
    left -= r.n;
    if (r.err && left > 0) co_return Fail(r.err.is(kEOF) ? kUnexpectedEOF : r.err);
  }
  co_return Status{};
}

// Fills p from the datagram's payload, counting the bytes off left.
Task<Status> readPayload(net::Conn& stream, std::span<std::uint8_t> p, std::size_t& left) {
  for (std::size_t got = 0; got < p.size();) {
    auto r = co_await stream.Read(p.subspan(got));
    got += r.n;
    left -= r.n;
    if (got < p.size() && r.err) co_return Fail(r.err.is(kEOF) ? kUnexpectedEOF : r.err);
  }
  co_return Status{};
}

// Datagrams over a stream: everything but the framing is the stream's.
class StreamPacketConn : public net::PacketConn {
 public:
  explicit StreamPacketConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  Executor executor() const override { return stream_->executor(); }
  Status Close() override { return stream_->Close(); }
  net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  // The stream's hooks count its bytes; this layer has none of its own.
  net::ConnHooks& Hooks() override { return stream_->Hooks(); }

 protected:
  static net::PacketResult fail(Error e) { return net::PacketResult{0, nullptr, std::move(e)}; }

  net::ConnPtr stream_;
};

class UotPacketConn final : public StreamPacketConn {
 public:
  UotPacketConn(net::ConnPtr stream, std::vector<std::uint8_t> request)
      : StreamPacketConn(std::move(stream)), request_(std::move(request)) {}

  // The frame's place lives in the connection, so a read cancelled or
  // timed out in a head picks up where it stopped; a datagram whose payload
  // a read left unfinished (cancelled, or cut to the caller's buffer) is
  // skipped by the next read.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    if (auto st = co_await skipLeft(*stream_, left_); !st) co_return fail(st.error());
    for (;;) {
      const std::size_t need = headNeed();
      if (need == 0) {
        const auto family = head_[0];
        head_have_ = 0;
        co_return fail(Errorf("uot: unknown address family {}", family));
      }
      if (head_have_ >= need) break;
      auto r = co_await stream_->Read(std::span(head_).subspan(head_have_, need - head_have_));
      head_have_ += r.n;
      if (r.err && head_have_ < headNeed()) {
        if (!r.err.is(kEOF)) co_return fail(r.err);
        co_return fail(head_have_ == 0 ? kEOF : kUnexpectedEOF);
      }
    }
    netip::AddrPort from;
    bool named = false;
    std::size_t at = 1;
    switch (head_[0]) {
      case kFamilyIPv4: {
        std::array<std::uint8_t, 4> a{};
        std::copy_n(head_.begin() + 1, 4, a.begin());
        from = netip::AddrPort(netip::Addr::From4(a), static_cast<std::uint16_t>(head_[5] << 8 | head_[6]));
        at = 7;
        break;
      }
      case kFamilyIPv6: {
        std::array<std::uint8_t, 16> a{};
        std::copy_n(head_.begin() + 1, 16, a.begin());
        from = netip::AddrPort(netip::Addr::From16(a).Unmap(), static_cast<std::uint16_t>(head_[17] << 8 | head_[18]));
        at = 19;
        break;
      }
      default:
        // A datagram's source is an IP: a frame from a name is read past
        // whole and refused.
        named = true;
        at = 2 + head_[1] + 2u;
        break;
    }
    const std::size_t len = static_cast<std::size_t>(head_[at]) << 8 | head_[at + 1];
    head_have_ = 0;
    left_ = len;
    if (named) co_return fail(Error::New("parse udp addr error"));
    const std::size_t take = std::min(len, p.size());
    if (auto st = co_await readPayload(*stream_, p.first(take), left_); !st) co_return fail(st.error());
    co_return net::PacketResult{take, std::make_shared<netip::UDPAddr>(from), {}};
  }

  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    if (p.size() > 0xffff) co_return net::IoResult{0, Error::New("uot: datagram too large")};
    std::vector<std::uint8_t> frame;
    if (!request_.empty()) frame = request_;
    if (auto st = AppendAddr(frame, addr); !st) co_return net::IoResult{0, st.error()};
    appendPort(frame, static_cast<std::uint16_t>(p.size()));
    frame.insert(frame.end(), p.begin(), p.end());
    if (auto st = co_await WriteAll(*stream_, frame); !st) co_return net::IoResult{0, st.error()};
    request_.clear();
    co_return net::IoResult{p.size(), {}};
  }

 private:
  // The head's length as far as its read bytes tell (the family byte,
  // then a name's length byte); 0 for an unknown family.
  std::size_t headNeed() const {
    if (head_have_ < 1) return 1;
    switch (head_[0]) {
      case kFamilyIPv4: return 1 + 4 + 2 + 2;
      case kFamilyIPv6: return 1 + 16 + 2 + 2;
      case kFamilyName: return head_have_ < 2 ? 2 : 2 + head_[1] + 2u + 2u;
      default: return 0;
    }
  }

  std::vector<std::uint8_t> request_;
  // A frame head: the family, the address (a name: its length and bytes),
  // the port, the payload length.
  std::array<std::uint8_t, 2 + 255 + 2 + 2> head_{};
  std::size_t head_have_ = 0;  // head bytes read
  std::size_t left_ = 0;       // payload bytes of the last datagram not yet read
};

// The server's side of a version 2 connect request: every datagram is its
// big-endian length and payload, to and from the one destination.
class ConnectPacketConn final : public StreamPacketConn {
 public:
  ConnectPacketConn(net::ConnPtr stream, net::AddrPtr destination)
      : StreamPacketConn(std::move(stream)), destination_(std::move(destination)) {}

  // As UotPacketConn's: a read stopped in a length resumes it, one stopped
  // in a payload loses that datagram only.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    if (auto st = co_await skipLeft(*stream_, left_); !st) co_return fail(st.error());
    while (head_have_ < 2) {
      auto r = co_await stream_->Read(std::span(head_).subspan(head_have_));
      head_have_ += r.n;
      if (r.err && head_have_ < 2) {
        if (!r.err.is(kEOF)) co_return fail(r.err);
        co_return fail(head_have_ == 0 ? kEOF : kUnexpectedEOF);
      }
    }
    head_have_ = 0;
    left_ = static_cast<std::size_t>(head_[0]) << 8 | head_[1];
    const std::size_t take = std::min(left_, p.size());
    if (auto st = co_await readPayload(*stream_, p.first(take), left_); !st) co_return fail(st.error());
    co_return net::PacketResult{take, destination_, {}};
  }

  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) override {
    if (p.size() > 0xffff) co_return net::IoResult{0, Error::New("uot: datagram too large")};
    std::vector<std::uint8_t> frame;
    frame.reserve(2 + p.size());
    appendPort(frame, static_cast<std::uint16_t>(p.size()));
    frame.insert(frame.end(), p.begin(), p.end());
    if (auto st = co_await WriteAll(*stream_, frame); !st) co_return net::IoResult{0, st.error()};
    co_return net::IoResult{p.size(), {}};
  }

 private:
  net::AddrPtr destination_;
  std::array<std::uint8_t, 2> head_{};
  std::size_t head_have_ = 0;
  std::size_t left_ = 0;
};

}  // namespace

std::string_view MagicAddress(int version) { return version == kVersion ? kMagicAddress : kLegacyMagicAddress; }

Status AppendAddrPort(std::vector<std::uint8_t>& out, const netip::AddrPort& ap) {
  const auto ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    out.push_back(kFamilyIPv4);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kFamilyIPv6);
    const auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  appendPort(out, ap.Port());
  return {};
}

Status AppendAddr(std::vector<std::uint8_t>& out, const net::AddrPtr& addr) {
  if (!addr) return Fail(Error::New("uot: no destination address"));
  if (auto ap = addr->AddrPort()) return AppendAddrPort(out, *ap);
  auto hp = netip::SplitHostPort(addr->String());
  if (!hp) return Fail(hp.error());
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 0xffff)
    return Fail(Errorf("uot: bad port in {}", addr->String()));
  if (auto ip = netip::Addr::Parse(hp->host))
    return AppendAddrPort(out, netip::AddrPort(*ip, static_cast<std::uint16_t>(port)));
  if (hp->host.size() > 255) return Fail(Error::New("uot: host name too long"));
  out.push_back(kFamilyName);
  out.push_back(static_cast<std::uint8_t>(hp->host.size()));
  out.insert(out.end(), hp->host.begin(), hp->host.end());
  appendPort(out, static_cast<std::uint16_t>(port));
  return {};
}

Result<std::vector<std::uint8_t>> EncodeRequest(bool is_connect, const netip::AddrPort& destination) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(is_connect ? 1 : 0)};
  if (auto st = AppendAddrPort(out, destination); !st) return Fail(st.error());
  return out;
}

net::PacketConnPtr NewPacketConn(net::ConnPtr stream, int version, netip::AddrPort destination) {
  std::vector<std::uint8_t> request;
  if (version == kVersion) request = *EncodeRequest(false, destination);
  return std::make_shared<UotPacketConn>(std::move(stream), std::move(request));
}

net::PacketConnPtr NewConnectPacketConn(net::ConnPtr stream, net::AddrPtr destination) {
  return std::make_shared<ConnectPacketConn>(std::move(stream), std::move(destination));
}

Task<Result<Request>> ReadRequest(net::Conn& stream) {
  auto fail = [](Error cause) { return Fail(Error::Wrap("read UoT request", {std::move(cause)})); };
  std::array<std::uint8_t, 2 + 1 + 255 + 2> b{};
  // Flag and family, then the address's first byte (a name's length).
  if (auto st = co_await ReadFull(stream, std::span(b).first(3)); !st) co_return fail(st.error());
  Request req;
  req.IsConnect = b[0] != 0;
  std::size_t rest = 0;
  switch (b[1]) {
    case kFamilyIPv4: rest = 4 - 1 + 2; break;
    case kFamilyIPv6: rest = 16 - 1 + 2; break;
    case kFamilyName: rest = b[2] + 2u; break;
    default: co_return fail(Errorf("uot: unknown address family {}", b[1]));
  }
  if (auto st = co_await ReadFull(stream, std::span(b).subspan(3, rest)); !st) co_return fail(st.error());
  const std::uint8_t* a = b.data() + 2;
  if (b[1] == kFamilyName) {
    req.Host.assign(reinterpret_cast<const char*>(a + 1), b[2]);
    const std::uint8_t* port = a + 1 + b[2];
    req.Destination = netip::AddrPort(netip::Addr(), static_cast<std::uint16_t>(port[0] << 8 | port[1]));
  } else if (b[1] == kFamilyIPv4) {
    std::array<std::uint8_t, 4> ip{};
    std::copy_n(a, 4, ip.begin());
    req.Destination = netip::AddrPort(netip::Addr::From4(ip), static_cast<std::uint16_t>(a[4] << 8 | a[5]));
  } else {
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(a, 16, ip.begin());
    req.Destination = netip::AddrPort(netip::Addr::From16(ip).Unmap(), static_cast<std::uint16_t>(a[16] << 8 | a[17]));
  }
  co_return req;
}

}  // namespace drovane::transport::uot
