/*
 * Converts destinations between host/port values and address objects, and sizes receive buffers. A
 * Socksaddr holding a domain name becomes a FqdnAddr, which keeps the name unresolved, and any
 * other becomes a UDPAddr. FromAddr goes the other way, taking a numeric address directly if there
 * is one and parsing the text form otherwise. NewBuffer stands apart from these and uses only the
 * reader's options.
 */
#include "common/net/waiter.h"

#include <algorithm>
#include <charconv>

#include "common/netip/hostport.h"
#include "common/netip/net_addr.h"
#include "common/pool/pool.h"

namespace drovane::net {

namespace {

// A destination given by name: its text is host:port and AddrString the name.
class FqdnAddr final : public netip::NetAddr {
 public:
  FqdnAddr(std::string fqdn, std::uint16_t port) : fqdn_(std::move(fqdn)), port_(port) {}

  std::string Network() const override { return "udp"; }
  std::string String() const override { return netip::JoinHostPort(fqdn_, port_); }
  std::optional<std::string> AddrString() const override { return fqdn_; }

 private:
  std::string fqdn_;
  std::uint16_t port_;
};

}  // namespace

std::string Socksaddr::String() const {
  if (IsFqdn()) return netip::JoinHostPort(fqdn, port);
  return netip::JoinHostPort(addr.IsValid() ? addr.String() : std::string(), port);
}

AddrPtr Socksaddr::ToUdpAddr() const {
  if (IsFqdn()) return std::make_shared<FqdnAddr>(fqdn, port);
  return std::make_shared<netip::UDPAddr>(addr, port);
}

Socksaddr Socksaddr::FromAddr(const AddrPtr& a) {
  Socksaddr out;
  if (!a) return out;
  if (auto ap = a->AddrPort(); ap && ap->IsValid()) {
    out.addr = ap->Addr().Unmap();
    out.port = ap->Port();
    return out;
  }
  auto hp = netip::SplitHostPort(a->String());
  if (!hp) return out;
  unsigned port = 0;
  const auto& p = hp->port;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
  // A port that is not wholly decimal or exceeds 65535, such as 80x or 70000, leaves port at 0
  // while the host is still kept.
  if (ec == std::errc() && end == p.data() + p.size() && port <= 0xffff) out.port = static_cast<std::uint16_t>(port);
  if (auto ip = netip::Addr::Parse(hp->host)) {
    out.addr = ip->Unmap();
  } else {
    out.fqdn = hp->host;
  }
  return out;
}

buf::Buffer ReadWaitOptions::NewBuffer(std::size_t default_size) const {
  const auto front = static_cast<std::size_t>(std::max(front_headroom, 0));
  const auto rear = static_cast<std::size_t>(std::max(rear_headroom, 0));
  // With mtu 1500, front 10 and rear 20 this asks for 1530 bytes, leaving 1500 for data.
  std::size_t size = mtu > 0 ? static_cast<std::size_t>(mtu) + front + rear : default_size;
  // The headrooms always fit, and wishes from a peer's configuration cannot
  // make us allocate without bound.
  const auto most = static_cast<std::size_t>(pool::kMaxSize);
  // Capping the lower bound too keeps it from passing the upper one, which std::clamp requires.
  size = std::clamp(size, std::min(front + rear, most), most);
  // If the headrooms exceed the cap, the front is served first and the rear gets what remains, so
  // the subtraction cannot wrap.
  const std::size_t keep_front = std::min(front, size);
  const std::size_t keep_rear = std::min(rear, size - keep_front);
  auto b = size <= static_cast<std::size_t>(pool::kMaxClassSize) ? buf::Buffer::New(size)
                                                                   : std::move(buf::Buffer::Make(size).value());
  if (keep_front > 0) b.Resize(keep_front, 0);
  if (keep_rear > 0) b.ReserveRear(keep_rear);
  return b;
}

}  // namespace drovane::net
