/*
 * Converts between asio endpoints and shared address objects. On the way to an endpoint, ip_of
 * first extracts a valid IP and port or fails, and its error is passed on unchanged.
 */
#include "common/net/addr.h"

#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"

namespace drovane::net {

namespace {
const Error kInvalidAddr = Error::Sentinel("invalid address");

Result<netip::AddrPort> ip_of(const AddrPtr& addr) {
  if (!addr) return Fail(kInvalidAddr);
  auto ap = addr->AddrPort();
  // The null check above must come first, since both the lookup and this message call into addr.
  if (!ap || !ap->IsValid()) return Fail(Errorf("{}: {}", addr->String(), kInvalidAddr));
  return *ap;
}
}  // namespace

AddrPtr TcpAddrFromEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  return std::make_shared<netip::TCPAddr>(netip::FromAsio(ep));
}

AddrPtr UdpAddrFromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  return std::make_shared<netip::UDPAddr>(netip::FromAsio(ep));
}

Result<boost::asio::ip::udp::endpoint> UdpEndpointFromAddr(const AddrPtr& addr) {
  auto ap = ip_of(addr);
  if (!ap) return Fail(ap.error());
  return netip::ToUdpEndpoint(*ap);
}

Result<boost::asio::ip::tcp::endpoint> TcpEndpointFromAddr(const AddrPtr& addr) {
  auto ap = ip_of(addr);
  if (!ap) return Fail(ap.error());
  return netip::ToTcpEndpoint(*ap);
}

}  // namespace drovane::net
