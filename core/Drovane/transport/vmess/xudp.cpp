/*
 * Turns datagrams into frames on one stream and cuts the reply stream back into datagrams. WriteTo
 * builds each frame with EncodeXUDPFrame, and first_ decides whether it is sent as new or keep.
 * Both read methods go through readFrame, which gathers a whole frame with fill and hands out a
 * view into the buffer frame_, so a payload must be used or copied before the next read starts.
 */
#include "transport/vmess/xudp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/buf/buf.h"
#include "common/maphash/maphash.h"

namespace drovane::transport::vmess {

namespace {

constexpr std::uint8_t kXUDPOptionData = 1;
constexpr std::uint8_t kXUDPNetworkUDP = 2;
constexpr std::uint8_t kXUDPAtypIPv4 = 1;
constexpr std::uint8_t kXUDPAtypName = 2;
constexpr std::uint8_t kXUDPAtypIPv6 = 3;

// Appends v high byte first: 443 becomes 0x01 0xbb. Higher bits are dropped, so callers must keep
// v within 16 bits.
void xudpPut16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

class XUDPConn final : public net::packet::EnhancePacketConn {
 public:
  XUDPConn(net::ConnPtr stream, const GlobalID& id, net::Socksaddr destination)
      : stream_(std::move(stream)), id_(id), destination_(std::move(destination)) {}

  Executor executor() const override { return stream_->executor(); }

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto f = co_await readFrame();
    if (!f) co_return net::PacketResult{0, nullptr, f.error()};
    // A datagram longer than p is cut to fit and its tail is lost, because the next read moves on
    // to the next frame.
    const std::size_t n = std::min(p.size(), f->payload.size());
    std::memcpy(p.data(), f->payload.data(), n);
    co_return net::PacketResult{n, std::move(f->from), {}};
  }

  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto f = co_await readFrame();
    if (!f) co_return net::packet::WaitReadResult{{}, nullptr, f.error()};
    // The payload is copied because the view into frame_ does not outlive the next read. The
    // minimum of 1 avoids asking for a zero-size buffer when the datagram is empty.
    auto b = buf::Buffer::New(std::max<std::size_t>(f->payload.size(), 1));
    (void)b.Write(f->payload);
    co_return net::packet::WaitReadResult{std::move(b), std::move(f->from), {}};
  }

  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    auto dst = addr ? net::Socksaddr::FromAddr(addr) : destination_;
    if (!dst.IsValid()) co_return net::IoResult{0, Error::New("xudp: no destination address")};
    auto frame = EncodeXUDPFrame(first_, dst, id_, p);
    if (!frame) co_return net::IoResult{0, frame.error()};
    auto b = buf::Buffer::New(frame->size());
    (void)b.Write(*frame);
    if (auto st = co_await stream_->WriteBuffer(std::move(b)); !st) co_return net::IoResult{0, st.error()};
    // Cleared only after a successful write, so if the first datagram fails, the next one still
    // goes out as the new frame with the ID.
    first_ = false;
    co_return net::IoResult{p.size(), {}};
  }

  Status Close() override { return stream_->Close(); }
  net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::ConnHooks& Hooks() override { return stream_->Hooks(); }

 private:
  struct Frame {
    std::span<const std::uint8_t> payload;
    net::AddrPtr from;
  };

  // Makes the first n bytes of the frame present.
  Task<Status> fill(std::size_t n) {
    // The buffer only grows, so bytes already gathered survive when n rises from 2 to the full
    // frame.
    if (frame_.size() < n) frame_.resize(n);
    while (have_ < n) {
      auto r = co_await stream_->Read(std::span(frame_).subspan(have_, n - have_));
      have_ += r.n;
      // The end of the stream is a plain EOF only when no byte of a frame is held; after a partial
      // frame it becomes kUnexpectedEOF. An error that comes with the last needed bytes does not
      // fail the call.
      if (have_ < n && r.err) co_return Fail(have_ == 0 || !r.err.is(kEOF) ? r.err : kUnexpectedEOF);
    }
    co_return Status{};
  }

  // The next frame with data; its payload stays valid until the next read.
  Task<Result<Frame>> readFrame() {
    for (;;) {
      // After an interrupted read, parsing starts over here, but each fill returns at once for
      // bytes already held.
      if (auto st = co_await fill(2); !st) co_return Fail(st.error());
      const std::size_t meta = frame_[0] << 8 | frame_[1];
      // Session, status and option take 4 bytes; with a shorter length, meta - 4 below would wrap
      // around.
      if (meta < 4) co_return Fail(Errorf("xudp: bad metadata length {}", meta));
      if (auto st = co_await fill(2 + meta); !st) co_return Fail(st.error());
      const std::uint8_t status = frame_[4], option = frame_[5];
      std::size_t data_len = 0;
      if (option & kXUDPOptionData) {
        if (auto st = co_await fill(2 + meta + 2); !st) co_return Fail(st.error());
        data_len = frame_[2 + meta] << 8 | frame_[3 + meta];
        if (auto st = co_await fill(4 + meta + data_len); !st) co_return Fail(st.error());
      }
      // Each fill asks only for what this frame still needs, so nothing of the next frame is held
      // and resetting the count is enough. The bytes themselves stay in frame_ for the view
      // returned below.
      have_ = 0;
      if (status == kXUDPStatusEnd) co_return Fail(kEOF);
      if (!(option & kXUDPOptionData)) continue;
      auto from = parseAddr(std::span<const std::uint8_t>(frame_).subspan(6, meta - 4));
      if (!from) co_return Fail(from.error());
      // With meta 12 and data_len 3, the address part is the 8 bytes from offset 6 and the payload
      // the 3 bytes from offset 16.
      co_return Frame{std::span<const std::uint8_t>(frame_).subspan(4 + meta, data_len), std::move(*from)};
    }
  }

  // The sender in the metadata after the status and option bytes, or the
  // destination when the frame carries none.
  Result<net::AddrPtr> parseAddr(std::span<const std::uint8_t> m) const {
    if (m.size() < 4) return destination_.ToUdpAddr();
    const std::uint16_t port = static_cast<std::uint16_t>(m[1] << 8 | m[2]);
    const std::uint8_t atyp = m[3];
    m = m.subspan(4);
    net::Socksaddr from;
    from.port = port;
    if (atyp == kXUDPAtypIPv4 && m.size() >= 4) {
      std::array<std::uint8_t, 4> a{};
      std::copy_n(m.begin(), 4, a.begin());
      from.addr = netip::Addr::From4(a);
    } else if (atyp == kXUDPAtypIPv6 && m.size() >= 16) {
      std::array<std::uint8_t, 16> a{};
      std::copy_n(m.begin(), 16, a.begin());
      from.addr = netip::Addr::From16(a).Unmap();
    } else if (atyp == kXUDPAtypName && !m.empty() && m.size() >= 1u + m[0]) {
      from.fqdn.assign(m.begin() + 1, m.begin() + 1 + m[0]);
    } else {
      return Fail(Errorf("xudp: bad address type {}", atyp));
    }
    return from.ToUdpAddr();
  }

  net::ConnPtr stream_;
  GlobalID id_;
  net::Socksaddr destination_;
  bool first_ = true;
  std::vector<std::uint8_t> frame_;
  // Number of bytes of the current frame at the front of frame_; it lives in the object so that a
  // later call can continue a partial frame.
  std::size_t have_ = 0;
};

}  // namespace

GlobalID XUDPGlobalID(const netip::AddrPort& source) {
  GlobalID id{};
  if (!source.Addr().IsValid() || source.Port() == 0) return id;
  static const maphash::Seed seed = maphash::MakeSeed();
  const std::string text = source.String();
  std::uint64_t h = maphash::HashBytes(seed, text.data(), text.size());
  for (auto& b : id) {
    // Low byte first: a hash of 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
    b = static_cast<std::uint8_t>(h);
    h >>= 8;
  }
  return id;
}

Result<std::vector<std::uint8_t>> EncodeXUDPFrame(bool first, const net::Socksaddr& destination, const GlobalID& id,
                                                  std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xffff) return Fail(Error::New("xudp: packet too large"));
  std::vector<std::uint8_t> meta = {0, 0, first ? kXUDPStatusNew : kXUDPStatusKeep, kXUDPOptionData, kXUDPNetworkUDP};
  xudpPut16(meta, destination.port);
  if (destination.IsFqdn()) {
    if (destination.fqdn.size() > 255) return Fail(Error::New("xudp: host name too long"));
    meta.push_back(kXUDPAtypName);
    meta.push_back(static_cast<std::uint8_t>(destination.fqdn.size()));
    meta.insert(meta.end(), destination.fqdn.begin(), destination.fqdn.end());
  } else {
    const auto ip = destination.addr.Unmap();
    if (ip.Is4()) {
      meta.push_back(kXUDPAtypIPv4);
      const auto b = ip.As4();
      meta.insert(meta.end(), b.begin(), b.end());
    } else {
      meta.push_back(kXUDPAtypIPv6);
      const auto b = ip.As16();
      meta.insert(meta.end(), b.begin(), b.end());
    }
  }
  if (first && std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; }))
    meta.insert(meta.end(), id.begin(), id.end());
  std::vector<std::uint8_t> out;
  out.reserve(2 + meta.size() + 2 + payload.size());
  // The metadata length always fits 16 bits: with a 255-byte name and the ID it is 5 + 2 + 2 + 255
  // + 8 = 272.
  xudpPut16(out, meta.size());
  out.insert(out.end(), meta.begin(), meta.end());
  xudpPut16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

net::packet::EnhancePacketConnPtr NewXUDPConn(net::ConnPtr stream, const GlobalID& id, net::Socksaddr destination) {
  return std::make_shared<XUDPConn>(std::move(stream), id, std::move(destination));
}

}  // namespace drovane::transport::vmess
