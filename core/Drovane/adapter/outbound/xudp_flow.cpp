#include "adapter/outbound/xudp_flow.h"

#include <utility>

namespace drovane::outbound {

vmess::GlobalID XUDPGlobalIDOf(const constant::Metadata& flow) {
  return flow.SourceValid() ? vmess::XUDPGlobalID(flow.SourceAddrPort()) : vmess::GlobalID{};
}

net::packet::EnhancePacketConnPtr NewXUDPFlow(net::ConnPtr stream, const constant::Metadata& flow) {
  const auto to = flow.AddrPort();
  return vmess::NewXUDPConn(std::move(stream), XUDPGlobalIDOf(flow), net::Socksaddr{to.Addr(), {}, to.Port()});
}

}  // namespace drovane::outbound
