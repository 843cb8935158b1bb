#pragma once

// The geographic rule kinds: GEOIP and SRC-GEOIP (country of the address),
// GEOSITE (membership of the host in a GeoSite list), IP-ASN and SRC-IP-ASN
// (the autonomous system announcing the address). Each keeps the matcher it
// loaded and loads it again only after the geodata caches were cleared (a
// file was replaced), so a match costs no cache look-up. The new load runs on
// the blocking pool, never on the connection's io thread; until it is done
// the rule answers from the matcher it has.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/atomic/shared_ptr.h"
#include "common/error/error.h"
#include "component/geodata/matcher.h"
#include "constant/rules.h"

namespace drovane::rules::common {

class GEOIP final : public constant::RuleGroup,
                    public constant::IpMatcher,
                    public std::enable_shared_from_this<GEOIP> {
 public:
  GEOIP(std::string country, std::string adapter, bool isSourceIP, bool noResolveIP,
        geodata::IPMatcherPtr matcher = nullptr, std::uint64_t generation = ~std::uint64_t(0));

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  int GetRecodeSize() const override;

  bool MatchIp(const netip::Addr& ip) const override;
  // The foreign-address view for the DNS fallback filter.
  std::shared_ptr<constant::IpMatcher> DnsFallbackFilter() const;
  const std::string& GetCountry() const noexcept { return country_; }
  // "not geodata mode" outside geodata mode.
  Result<geodata::IPMatcherPtr> GetIPMatcher() const;
  bool IsSourceIP() const noexcept { return isSourceIP_; }
  bool NoResolveIP() const noexcept { return noResolveIP_; }

 private:
  friend class DnsFallbackFilter;
  geodata::IPMatcherPtr matcher() const;
  bool isLan() const noexcept { return country_ == "lan"; }

  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
  mutable atomic::SharedPtr<const geodata::IPMatcher> matcher_;
  mutable std::atomic<std::uint64_t> generation_;
};

// Private, unspecified, loopback, multicast, link-local, or the fake-IP
// range's broadcast address.
bool IsLanIP(const netip::Addr& ip);

// Lower-cases the country; unless it is "lan" makes sure the GeoIP data is
// there (and in geodata mode loads the country's matcher).
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSrc, bool noResolveIP);

class GEOSITE final : public constant::RuleGroup,
                      public constant::DomainMatcher,
                      public std::enable_shared_from_this<GEOSITE> {
 public:
  GEOSITE(std::string country, std::string adapter, geodata::DomainMatcherPtr matcher, std::uint64_t generation);

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  int GetRecodeSize() const override;

  bool MatchDomain(std::string_view domain) const override;
  Result<geodata::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  geodata::DomainMatcherPtr matcher() const;

  std::string country_;
  std::string adapter_;
  mutable atomic::SharedPtr<const geodata::DomainMatcher> matcher_;
  mutable std::atomic<std::uint64_t> generation_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class ASN final : public constant::Rule {
 public:
  ASN(std::string asn, std::string adapter, bool isSourceIP, bool noResolveIP)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return asn_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }
  const std::string& GetASN() const noexcept { return asn_; }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc, bool noResolveIP);

}  // namespace drovane::rules::common
