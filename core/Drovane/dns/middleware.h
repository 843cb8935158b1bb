#pragma once

// The handler chain every query to the kernel's own DNS service passes:
// hosts table, fake-IP allocation, address-to-host mapping, resolver. Each
// handler answers or hands the query to the next.

#include <functional>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "component/resolver/resolver.h"
#include "context/context.h"
#include "dns/enhancer.h"
#include "dns/msg.h"

namespace drovane::dns {

using handler = std::function<Task<Result<Msg>>(Context::Ptr ctx, Msg query)>;
using middleware = std::function<handler(handler next)>;

// The first middleware of the list runs first.
handler compose(const std::vector<middleware>& middlewares, handler last);

// The chain for the enhancer's mode over the resolver.
handler newHandler(resolver::ResolverPtr r, const std::shared_ptr<ResolverEnhancer>& enhancer);

// The chain's parts, for tests.
middleware withHosts(std::shared_ptr<MappingCache> mapping);
middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool,
                      std::shared_ptr<fakeip::Pool> pool6, std::uint32_t ttl);
middleware withMapping(std::shared_ptr<MappingCache> mapping);
handler withResolver(resolver::ResolverPtr r, bool ipv6);

}  // namespace drovane::dns
