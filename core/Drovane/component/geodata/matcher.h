#pragma once

// GeoSite and GeoIP matchers built from the data files, kept in
// process-wide single-flight caches so that each list or country is loaded
// once however many rules name it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "component/geodata/router/router.h"

namespace drovane::geodata {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of entries the matcher was built from.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const netip::Addr& ip) const = 0;
  virtual int Count() const = 0;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Codes like "cn", "!cn", "media@ads@cn". Blocking: may read the data file.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

void ClearGeoSiteCache();
void ClearGeoIPCache();
// Counts the clears, so holders of a matcher can tell that the file changed.
std::uint64_t GeoSiteGeneration() noexcept;
std::uint64_t GeoIPGeneration() noexcept;

// "mph" and "hybrid" select the perfect-hash matcher, anything else "succinct".
void SetSiteMatcher(std::string_view name);
std::string SiteMatcherName();

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<router::Domain>& domains);
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<router::Domain>& domains);
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<router::CIDR>& cidrs);

// Lower-case attribute names, all of which an entry must carry.
class AttributeList {
 public:
  std::string String() const;
  bool IsEmpty() const noexcept { return matcher_.empty(); }
  bool Match(const router::Domain& domain) const;

 private:
  friend AttributeList parseAttrs(const std::vector<std::string>& attrs);
  std::vector<std::string> matcher_;
};
AttributeList parseAttrs(const std::vector<std::string>& attrs);

}  // namespace drovane::geodata
