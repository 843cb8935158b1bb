/*
 * Matches connections whose address ends in the same bits as a configured one, comparing backwards
 * from the last byte. NewIPSuffix stores the configured address as 4 or 16 raw bytes by way of
 * Bytes, and Match unpacks the connection's address in the same layout, so equal indexes line up.
 */
#include "rules/common/ipsuffix.h"

#include <algorithm>

#include "common/netip/netip.h"

namespace drovane::rules::common {

namespace {

std::vector<std::uint8_t> Bytes(const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return {b.begin(), b.end()};
  }
  const auto b = ip.As16();
  return {b.begin(), b.end()};
}

}  // namespace

constant::RuleMatch IPSuffix::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // The hook runs before the address is tested, so a destination it fills in is seen below.
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) helper.ResolveIP();
  const netip::Addr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return {false, adapter_};

  std::uint8_t buf[16];
  std::size_t n = 0;
  if (ip.Is4()) {
    const auto b = ip.As4();
    std::copy(b.begin(), b.end(), buf);
    n = 4;
  } else {
    const auto b = ip.As16();
    std::copy(b.begin(), b.end(), buf);
    n = 16;
  }
  // 4 bytes against 16 is another address family, never a match.
  if (n != ipBytes_.size()) return {false, adapter_};

  // For /20 on IPv4, full is 2 and rest is 4: bytes 3 and 2 are compared whole, then the low 4
  // bits of byte 1.
  const auto full = static_cast<std::size_t>(bits_ / 8);
  const int rest = bits_ % 8;
  for (std::size_t i = 0; i < full; ++i) {
    if (buf[n - 1 - i] != ipBytes_[n - 1 - i]) return {false, adapter_};
  }
  if (rest != 0) {
    const std::size_t at = n - 1 - full;
    // The cast drops the bits shifted past 8, leaving only the low rest bits: with rest 4, 0xA7
    // and 0x37 both become 0x70.
    const auto a = static_cast<std::uint8_t>(buf[at] << (8 - rest));
    const auto b = static_cast<std::uint8_t>(ipBytes_[at] << (8 - rest));
    if (a != b) return {false, adapter_};
  }
  return {true, adapter_};
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc,
                                              bool noResolveIP) {
  auto ipnet = netip::Prefix::Parse(payload);
  if (!ipnet) return Fail(kErrPayload);
  return std::make_shared<IPSuffix>(Bytes(ipnet->Addr()), ipnet->Bits(), std::string(payload), std::string(adapter),
                                    isSrc, noResolveIP);
}

}  // namespace drovane::rules::common
