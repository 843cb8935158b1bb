#pragma once

// The type table behind ParseProxy: one row per "type" text. A kind's row
// is Kind<ItsOption>(its constructor); the record starts from zero values
// with the caller's dialer, tunnel and provider name, and is decoded from
// the whole entry before the constructor sees it.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "common/structure/structure.h"
#include "common/utils/kind_table.h"

namespace drovane::adapter {

// The decoder of every option record: tag "proxy", weak typing, "_" read
// as "-", keys matched without regard to case.
const structure::Decoder& ProxyDecoder();

using Constructor =
    std::function<Result<outbound::ProxyAdapterPtr>(const structure::Value& mapping, const proxyOption& api)>;
using KindTable = utils::KindTable<Constructor>;

// make returns the kind's adapter, or a Result of it.
template <typename Option, typename Make>
Constructor Kind(Make make) {
  return [make](const structure::Value& mapping, const proxyOption& api) -> Result<outbound::ProxyAdapterPtr> {
    Option option;
    option.Basic.DialerForAPI = api.DialerForAPI;
    option.Basic.TunnelForAPI = api.TunnelForAPI;
    option.Basic.ProviderName = api.ProviderName;
    if (Error err = ProxyDecoder().Decode(mapping, &option)) return Fail(err);
    auto built = make(std::move(option));
    if constexpr (requires { built.has_value(); }) {
      if (!built) return Fail(built.error());
      return outbound::ProxyAdapterPtr(std::move(*built));
    } else {
      return outbound::ProxyAdapterPtr(std::move(built));
    }
  };
}

// The kernel's table.
const KindTable& ProxyKinds();

// ParseProxy over a given table.
Result<std::shared_ptr<constant::Proxy>> ParseProxyWith(const KindTable& kinds, const structure::Value& mapping,
                                                        const std::vector<ProxyOption>& options);

}  // namespace drovane::adapter
