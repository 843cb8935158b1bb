/*
 * Connects straight to the destination, with no server in between. Both dial paths first ask the
 * loopback detector, then open the socket, ready it with the adapter's chain and register the
 * result with the detector. UDP also needs an IP address before its socket opens, so it resolves
 * the destination itself, while TCP leaves names to the dialer.
 */
#include <utility>

#include "adapter/outbound/outbound.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"

namespace drovane::outbound {

// The parameters are changed before Base takes them, as its record is private and fixed
// afterwards; SupportUDP is therefore true however the adapter was made.
Direct::Direct(BaseParams params) : Base([&] {
  params.UDP = true;
  return std::move(params);
}()), loopBack_(loopback::NewDetector()) {}

Task<Result<constant::ConnPtr>> Direct::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // The detector's error already names the destination.
  if (auto err = loopBack_.CheckConn(*metadata)) co_return Fail(err);
  auto options = DialOptions();
  options.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", metadata->RemoteAddress(), std::move(options));
  if (!c) co_return Fail(c.error());
  co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  if (auto err = loopBack_.CheckPacketConn(*metadata)) co_return Fail(err);
  // ctx is copied here because the listen below still needs it.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  const netip::AddrPort remote(metadata->DstIP.Unmap(), metadata->DstPort);
  auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "", remote, DialOptions());
  if (!pc) co_return Fail(pc.error());
  // Needs an adapter owned by a shared_ptr, which the factories below provide.
  auto self = std::static_pointer_cast<Direct>(shared_from_this());
  co_return loopBack_.NewPacketConn(NewPacketConn(std::move(*pc), std::move(self)));
}

Task<Status> Direct::ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto direct = resolver::DirectHostResolver();
  // A set address is kept only when both resolvers are the same; otherwise the name is looked up
  // again and the direct resolver's answer replaces it.
  if (metadata->DstIP.IsValid() && direct == resolver::DefaultResolver()) co_return Status{};
  if (metadata->Host.empty()) co_return Status{};
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, Prefer(), std::move(direct));
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  metadata->DstIP = *ip;
  co_return Status{};
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(NamedParams("DIRECT", constant::AdapterType::Direct));
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(NamedParams("COMPATIBLE", constant::AdapterType::Compatible));
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return std::make_shared<Direct>(ParamsOf(option.Basic, option.Name, "", constant::AdapterType::Direct, true));
}

}  // namespace drovane::outbound
