/*
 * Puts a SOCKS address in front of each datagram's payload and takes it off again. The two free
 * functions do the byte layout; ClientPacketConn applies them over an inner packet connection,
 * where every write goes to one fixed server and the real destination travels inside the packet.
 * Both read paths share decode, which turns the address in front into the reported source.
 */
#include "transport/shadowsocks/core/datagram.h"

#include <cstring>
#include <memory>
#include <utility>

#include "common/net/packet/layer.h"
#include "common/netip/netip.h"

namespace drovane::transport::shadowsocks {

const Error kParseUDPAddrError = Error::Sentinel("parse udp addr error");
const Error kParseAddrError = Error::Sentinel("parse addr error");

Result<DatagramParts> DecodeDatagram(std::span<const std::uint8_t> p) {
  const std::size_t n = socks5::AddrLen(p);
  // The declared length can exceed what arrived: {3, 200, 'a', 'b', 0, 80} announces a 200-byte
  // name in a 6-byte datagram. Without this check first(n) would run past the span.
  if (n == 0 || n > p.size()) return Fail(kParseUDPAddrError);
  return DatagramParts{p.first(n), p.subspan(n)};
}

std::vector<std::uint8_t> EncodeDatagram(const socks5::Addr& addr, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(addr.size() + payload.size());
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

class ClientPacketConn final : public net::packet::CodecLayer {
 public:
  ClientPacketConn(net::PacketConnPtr inner, net::AddrPtr server)
      : CodecLayer(std::move(inner)), server_(std::move(server)) {}

 private:
  Task<net::PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) override {
    auto r = co_await enhanced()->ReadFrom(p);
    if (r.err) co_return net::PacketResult{0, nullptr, std::move(r.err)};
    auto from = decode(p.first(r.n));
    if (!from) co_return net::PacketResult{0, nullptr, from.error()};
    const std::size_t n = from->second.size();
    // The payload lies further along in this same buffer, so the ranges can overlap and memcpy
    // would not do. An IPv4 address takes 7 bytes, so the payload moves down by 7.
    std::memmove(p.data(), from->second.data(), n);
    co_return net::PacketResult{n, std::move(from->first), {}};
  }
  Task<net::packet::WaitReadResult> WaitReadPayload() override {
    auto r = co_await enhanced()->WaitReadFrom();
    if (r.err) co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.err)};
    auto from = decode(r.data.Bytes());
    if (!from) co_return net::packet::WaitReadResult{{}, nullptr, from.error()};
    // Drops the address without copying: 11 bytes with a 4-byte payload advance by 7.
    r.data.Advance(r.data.Len() - from->second.size());
    r.addr = std::move(from->first);
    co_return r;
  }
  Task<net::IoResult> WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    const auto target = socks5::ParseAddrToSocksAddr(addr);
    // Checked first because EncodeDatagram needs a non-empty address; nothing is sent.
    if (target.empty()) co_return net::IoResult{0, kParseAddrError};
    const auto packet = EncodeDatagram(target, p);
    auto w = co_await enhanced()->WriteTo(packet, server_);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    // The caller's payload, not the datagram.
    co_return net::IoResult{p.size(), {}};
  }

  // The reply's IP source and its payload.
  static Result<std::pair<net::AddrPtr, std::span<const std::uint8_t>>> decode(std::span<const std::uint8_t> d) {
    auto parts = DecodeDatagram(d);
    if (!parts) return Fail(parts.error());
    // A domain name decodes as a whole address but names no IP endpoint, so it is refused here.
    const auto from = socks5::Addr(parts->Addr).UDPAddr();
    if (!from) return Fail(kParseUDPAddrError);
    // The payload is still a view into d, valid only as long as the caller's buffer.
    return std::pair{net::AddrPtr(std::make_shared<netip::UDPAddr>(from->Addr(), from->Port())), parts->Payload};
  }

  net::AddrPtr server_;
};

}  // namespace

net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr inner, net::AddrPtr server) {
  return std::make_shared<ClientPacketConn>(std::move(inner), std::move(server));
}

}  // namespace drovane::transport::shadowsocks
