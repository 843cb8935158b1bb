#include <utility>

#include "adapter/outbound/outbound.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"

namespace drovane::outbound {

Direct::Direct(std::string name, constant::AdapterType tp)
    : Base(std::move(name), "", tp, true, utils::NewUUIDV4()), loopBack_(loopback::NewDetector()) {}

Task<Result<constant::ConnPtr>> Direct::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // The detector's error already names the destination.
  if (auto err = loopBack_.CheckConn(*metadata)) co_return Fail(err);
  std::vector<dialer::Option> options;
  options.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", metadata->RemoteAddress(), std::move(options));
  if (!c) co_return Fail(c.error());
  co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  co_return Fail(kNotSupported);
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>("DIRECT", constant::AdapterType::Direct); }

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>("COMPATIBLE", constant::AdapterType::Compatible);
}

}  // namespace drovane::outbound
