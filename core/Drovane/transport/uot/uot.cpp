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

class UotPacketConn final : public net::PacketConn {
 public:
  UotPacketConn(net::ConnPtr stream, std::vector<std::uint8_t> request)
      : stream_(std::move(stream)), request_(std::move(request)) {}

  Executor executor() const override { return stream_->executor(); }

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    std::array<std::uint8_t, 256> head{};
    if (auto st = co_await ReadFull(*stream_, std::span(head).first(1)); !st) co_return fail(st.error());
    netip::AddrPort from;
    bool named = false;
    switch (head[0]) {
      case kFamilyIPv4: {
        if (auto st = co_await ReadFull(*stream_, std::span(head).first(6)); !st) co_return fail(st.error());
        std::array<std::uint8_t, 4> a{};
        std::copy_n(head.begin(), 4, a.begin());
        from = netip::AddrPort(netip::Addr::From4(a), static_cast<std::uint16_t>(head[4] << 8 | head[5]));
        break;
      }
      case kFamilyIPv6: {
        if (auto st = co_await ReadFull(*stream_, std::span(head).first(18)); !st) co_return fail(st.error());
        std::array<std::uint8_t, 16> a{};
        std::copy_n(head.begin(), 16, a.begin());
        from = netip::AddrPort(netip::Addr::From16(a).Unmap(), static_cast<std::uint16_t>(head[16] << 8 | head[17]));
        break;
      }
      case kFamilyName: {
        // A datagram's source is an IP: a frame from a name is read past
        // whole and refused.
        if (auto st = co_await ReadFull(*stream_, std::span(head).first(1)); !st) co_return fail(st.error());
        const std::size_t len = head[0] + 2u;
        if (auto st = co_await ReadFull(*stream_, std::span(head).first(len)); !st) co_return fail(st.error());
        named = true;
        break;
      }
      default:
        co_return fail(Errorf("uot: unknown address family {}", head[0]));
    }
    if (auto st = co_await ReadFull(*stream_, std::span(head).first(2)); !st) co_return fail(st.error());
    const std::size_t len = static_cast<std::size_t>(head[0]) << 8 | head[1];
    const std::size_t take = named ? 0 : std::min(len, p.size());
    if (auto st = co_await ReadFull(*stream_, p.first(take)); !st) co_return fail(st.error());
    for (std::size_t left = len - take; left > 0;) {
      const std::size_t n = std::min(left, head.size());
      if (auto st = co_await ReadFull(*stream_, std::span(head).first(n)); !st) co_return fail(st.error());
      left -= n;
    }
    if (named) co_return fail(Error::New("parse udp addr error"));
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

  Status Close() override { return stream_->Close(); }
  net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  // The stream's hooks count its bytes; this layer has none of its own.
  net::ConnHooks& Hooks() override { return stream_->Hooks(); }

 private:
  static net::PacketResult fail(Error e) { return net::PacketResult{0, nullptr, std::move(e)}; }

  net::ConnPtr stream_;
  std::vector<std::uint8_t> request_;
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

}  // namespace drovane::transport::uot
