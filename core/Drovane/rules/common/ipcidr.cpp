/*
 * Tests the source or destination address against a prefix, resolving the host first where the
 * rule's flags ask for it.
 */
#include "rules/common/ipcidr.h"

namespace drovane::rules::common {

constant::RuleMatch IPCIDR::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Runs before the address is read below, so that a destination filled in by the resolver is the
  // one tested.
  if (ShouldResolveIP() && helper.ResolveIP) helper.ResolveIP();
  const netip::Addr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  // The zone is dropped for the comparison alone: fe80::1%eth0 is tested as fe80::1 and the
  // metadata keeps its zone.
  const bool ok = ip.IsValid() && ipnet_.Contains(ip.Zone().empty() ? ip : ip.WithZone(""));
  return {ok, adapter_};
}

IPCIDROption WithIPCIDRSourceIP(bool isSourceIP) {
  return [isSourceIP](IPCIDR& r) { r.isSourceIP_ = isSourceIP; };
}

IPCIDROption WithIPCIDRNoResolve(bool noResolve) {
  return [noResolve](IPCIDR& r) { r.noResolveIP_ = noResolve; };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          const std::vector<IPCIDROption>& opts) {
  auto ipnet = netip::Prefix::Parse(s);
  if (!ipnet) return Fail(kErrPayload);
  auto rule = std::make_shared<IPCIDR>(std::move(*ipnet), std::string(adapter));
  for (const auto& o : opts) o(*rule);
  return rule;
}

}  // namespace drovane::rules::common
