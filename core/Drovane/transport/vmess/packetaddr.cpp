/*
 * Puts the far end's IP address and port in front of each outgoing datagram and takes them off
 * each incoming one. Both read paths fetch one datagram from the inner connection and pass it to
 * parse, which checks the prefix, moves the buffer past it and returns the sender. No state is
 * kept between datagrams, so a malformed one fails only the read that met it.
 */
#include "transport/vmess/packetaddr.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/buf/buf.h"
#include "common/net/packet/layer.h"

namespace drovane::transport::vmess {

Error PacketAddrNotIP(std::string_view addr) {
  return Errorf("packetaddr: destination is not an IP address: {}", addr);
}

namespace {

constexpr std::uint8_t kPacketAddrIPv4 = 1;
constexpr std::uint8_t kPacketAddrIPv6 = 2;
// The longest address in front of a payload.
constexpr std::size_t kPacketAddrMax = 1 + 16 + 2;

class PacketAddrConn final : public net::packet::CodecLayer {
 public:
  explicit PacketAddrConn(net::PacketConnPtr inner) : CodecLayer(std::move(inner)) {}

 private:
  Task<net::PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) override {
    // Leaves room for the longest prefix beside the caller's buffer: 32 bytes wanted means 51
    // read, with 65554 as the ceiling.
    auto b = buf::Buffer::New(std::min(p.size() + kPacketAddrMax, std::size_t{65535 + kPacketAddrMax}));
    auto r = co_await inner_->ReadFrom(b.FreeBytes());
    if (r.err) co_return net::PacketResult{0, nullptr, std::move(r.err)};
    b.Extend(r.n);
    auto from = parse(b);
    if (!from) co_return net::PacketResult{0, nullptr, from.error()};
    // A payload longer than p is cut and its tail lost, as usual for datagrams. A short IPv4
    // prefix leaves 12 spare bytes in b, so b can hold more than p.
    const std::size_t n = std::min(p.size(), b.Len());
    std::memcpy(p.data(), b.data(), n);
    co_return net::PacketResult{n, std::move(*from), {}};
  }

  Task<net::packet::WaitReadResult> WaitReadPayload() override {
    auto b = buf::Buffer::New(65535);
    auto r = co_await inner_->ReadFrom(b.FreeBytes());
    if (r.err) co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.err)};
    b.Extend(r.n);
    auto from = parse(b);
    if (!from) co_return net::packet::WaitReadResult{{}, nullptr, from.error()};
    // The received buffer itself is handed over, already moved past the prefix, so the payload is
    // not copied.
    co_return net::packet::WaitReadResult{std::move(b), std::move(*from), {}};
  }

  Task<net::IoResult> WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    const auto dst = net::Socksaddr::FromAddr(addr);
    // Refused before anything is sent. The error text allows for a null address.
    if (!dst.IsIP()) co_return net::IoResult{0, PacketAddrNotIP(addr ? addr->String() : "")};
    std::vector<std::uint8_t> out;
    out.reserve(kPacketAddrMax + p.size());
    const auto ip = dst.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(kPacketAddrIPv4);
      const auto a = ip.As4();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(kPacketAddrIPv6);
      const auto a = ip.As16();
      out.insert(out.end(), a.begin(), a.end());
    }
    out.push_back(static_cast<std::uint8_t>(dst.port >> 8));
    out.push_back(static_cast<std::uint8_t>(dst.port));
    out.insert(out.end(), p.begin(), p.end());
    auto w = co_await inner_->WriteTo(out, addr);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    // Reports the payload size only; the caller does not see the 7 or 19 bytes added in front.
    co_return net::IoResult{p.size(), {}};
  }

  // Takes the address off the front of b.
  static Result<net::AddrPtr> parse(buf::Buffer& b) {
    const auto d = b.Bytes();
    if (d.empty()) return Fail(Error::New("packetaddr: empty packet"));
    std::size_t alen = 0;
    if (d[0] == kPacketAddrIPv4) alen = 4;
    else if (d[0] == kPacketAddrIPv6) alen = 16;
    else return Fail(Errorf("packetaddr: unknown address type {}", d[0]));
    // At least 7 bytes for IPv4 and 19 for IPv6, checked before any address byte is read. A prefix
    // with an empty payload is accepted.
    if (d.size() < 1 + alen + 2) return Fail(Error::New("packetaddr: short packet"));
    netip::Addr ip;
    if (alen == 4) {
      std::array<std::uint8_t, 4> a{};
      std::copy_n(d.begin() + 1, 4, a.begin());
      ip = netip::Addr::From4(a);
    } else {
      std::array<std::uint8_t, 16> a{};
      std::copy_n(d.begin() + 1, 16, a.begin());
      // An IPv4 sender written in mapped IPv6 form is returned as plain IPv4, matching the write
      // side.
      ip = netip::Addr::From16(a).Unmap();
    }
    const std::uint16_t port = static_cast<std::uint16_t>(d[1 + alen] << 8 | d[2 + alen]);
    // Comes last because d is a view of b's contents; afterwards b holds just the payload.
    b.Advance(1 + alen + 2);
    return net::AddrPtr(std::make_shared<netip::UDPAddr>(ip, port));
  }
};

}  // namespace

net::packet::EnhancePacketConnPtr NewPacketAddrConn(net::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

}  // namespace drovane::transport::vmess
