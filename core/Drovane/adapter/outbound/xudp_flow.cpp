/*
 * Turns a UDP flow into an XUDP packet connection: the flow's source gives the global ID, its
 * destination the target, and the caller's stream is moved into the result.
 */
#include "adapter/outbound/xudp_flow.h"

#include <utility>

namespace drovane::outbound {

transport::vmess::GlobalID XUDPGlobalIDOf(const constant::Metadata& flow) {
  return flow.SourceValid() ? transport::vmess::XUDPGlobalID(flow.SourceAddrPort()) : transport::vmess::GlobalID{};
}

net::packet::EnhancePacketConnPtr NewXUDPFlow(net::ConnPtr stream, const constant::Metadata& flow) {
  const auto to = flow.AddrPort();
  return transport::vmess::NewXUDPConn(std::move(stream), XUDPGlobalIDOf(flow),
                                       net::Socksaddr{to.Addr(), {}, to.Port()});
}

}  // namespace drovane::outbound
