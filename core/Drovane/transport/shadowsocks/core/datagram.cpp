#include "transport/shadowsocks/core/datagram.h"

#include <cstring>
#include <memory>
#include <utility>

#include "common/netip/netip.h"

namespace drovane::transport::shadowsocks {

const Error kParseUDPAddrError = Error::Sentinel("parse udp addr error");
const Error kParseAddrError = Error::Sentinel("parse addr error");

Result<DatagramParts> DecodeDatagram(std::span<const std::uint8_t> p) {
  const std::size_t n = socks5::AddrLen(p);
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

class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(net::PacketConnPtr inner, net::AddrPtr server)
      : inner_(std::move(inner)), server_(std::move(server)) {}

  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto r = co_await inner_->ReadFrom(p);
    if (r.err) co_return net::PacketResult{0, nullptr, std::move(r.err)};
    auto parts = DecodeDatagram(p.first(r.n));
    if (!parts) co_return net::PacketResult{0, nullptr, parts.error()};
    const auto from = socks5::Addr(parts->Addr).UDPAddr();
    if (!from) co_return net::PacketResult{0, nullptr, kParseUDPAddrError};
    const std::size_t n = parts->Payload.size();
    std::memmove(p.data(), parts->Payload.data(), n);
    co_return net::PacketResult{n, std::make_shared<netip::UDPAddr>(from->Addr(), from->Port()), {}};
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    const auto target = socks5::ParseAddrToSocksAddr(addr);
    if (target.empty()) co_return net::IoResult{0, kParseAddrError};
    const auto packet = EncodeDatagram(target, p);
    auto w = co_await inner_->WriteTo(packet, server_);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    // The caller's payload, not the datagram.
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return inner_; }

 private:
  net::PacketConnPtr inner_;
  net::AddrPtr server_;
};

}  // namespace

net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr inner, net::AddrPtr server) {
  return std::make_shared<ClientPacketConn>(std::move(inner), std::move(server));
}

}  // namespace drovane::transport::shadowsocks
