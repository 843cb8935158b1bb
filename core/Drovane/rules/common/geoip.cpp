/*
 * Matches connections by country, site list or AS number, from geodata files or MMDB databases.
 * The New functions come first and make the data ready, or return the error; a "lan" GEOIP skips
 * this, as it judges by address class alone. GEOIP and GEOSITE hold a loaded matcher with the
 * generation it belongs to; when the global generation moves on, the next use posts a reload and
 * goes on with the matcher it has. Country results are kept in the connection's metadata for later
 * rules.
 */
#include "rules/common/geoip.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "common/async/io_pool.h"
#include "component/geodata/init.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/enhancer.h"
#include "log/log.h"

namespace drovane::rules::common {

namespace {

// A rule's first load of a missing data file happens during a parse, for a
// document that has no engine yet: it is dialled directly.
const constant::TunnelPtr kParseDownloads;

// Changes ASCII letters only: 'A' (65) plus 32 is 'a' (97), and bytes of UTF-8 text stay as they
// are.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The address as the databases take it: 4 bytes for IPv4, 16 otherwise.
struct AddrBytesBuf {
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  explicit AddrBytesBuf(const netip::Addr& ip) {
    // An invalid address leaves n at 0, so span() is empty.
    if (!ip.IsValid()) return;
    if (ip.Is4()) {
      const auto v4 = ip.As4();
      std::copy(v4.begin(), v4.end(), b.begin());
      n = 4;
    } else {
      b = ip.As16();
      n = 16;
    }
  }
  // Points into this object. The callers use it on a temporary, which lives until the end of the
  // lookup expression.
  mmdb::AddrBytes span() const noexcept { return {b.data(), n}; }
};

bool contains(const std::vector<std::string>& codes, const std::string& c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

}  // namespace

bool IsLanIP(const netip::Addr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast() ||
         resolver::IsFakeBroadcastIP(ip);
}

GEOIP::GEOIP(std::string country, std::string adapter, bool isSourceIP, bool noResolveIP,
             geodata::IPMatcherPtr matcher, std::uint64_t generation)
    : country_(std::move(country)),
      adapter_(std::move(adapter)),
      noResolveIP_(noResolveIP),
      isSourceIP_(isSourceIP),
      matcher_(std::move(matcher)),
      generation_(generation) {}

// Returns the matcher held at this moment and does not wait for a reload, so it can be called on
// the matching path.
geodata::IPMatcherPtr GEOIP::matcher() const {
  const std::uint64_t g = geodata::GeoIPGeneration();
  // When several threads see a new generation, the exchange succeeds for one of them, so the
  // reload is posted once.
  if (std::uint64_t seen = generation_.load(std::memory_order_acquire);
      seen != g && generation_.compare_exchange_strong(seen, g)) {
    // The weak pointer keeps a pending reload from holding a dropped rule alive, and needs the
    // rule to be owned by a shared_ptr. The country is copied because the rule may be gone when
    // the load runs. If the load fails, the held matcher stays.
    boost::asio::post(blocking_pool(), [self = weak_from_this(), country = country_] {
      auto m = geodata::LoadGeoIPMatcher(country);
      if (auto rule = self.lock(); rule && m) rule->matcher_.store(std::move(*m));
    });
  }
  return matcher_.load();
}

constant::RuleMatch GEOIP::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Comes before DstIP is examined, so an address found by resolving is seen below.
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) helper.ResolveIP();
  const netip::Addr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return {false, ""};
  if (isLan()) return {IsLanIP(ip), adapter_};
  auto& codes = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (geodata::GeodataMode()) {
    // In this mode the list holds just the countries matched so far. After a "cn" match a second
    // "cn" rule succeeds from the list, but a "us" rule must still ask its matcher.
    if (codes && contains(*codes, country_)) return {true, adapter_};
    auto m = matcher();
    if (m && m->Match(ip)) {
      if (!codes) codes.emplace();
      codes->push_back(country_);
      return {true, adapter_};
    }
    return {false, adapter_};
  }
  // In this mode the list is the full lookup result, so a country missing from it is a final no,
  // and an empty list is not looked up again.
  if (codes) return {contains(*codes, country_), adapter_};
  codes = mmdb::IPInstance()->LookupCode(AddrBytesBuf(ip).span());
  return {contains(*codes, country_), adapter_};
}

// Works on a bare address, with no metadata: nothing is resolved, and no codes are reused or
// stored.
bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (isLan()) return IsLanIP(ip);
  if (geodata::GeodataMode()) {
    auto m = matcher();
    return m && m->Match(ip);
  }
  return contains(mmdb::IPInstance()->LookupCode(AddrBytesBuf(ip).span()), country_);
}

// Turns the country test round: an address outside the rule's country matches, while invalid and
// LAN addresses do not. It holds a shared reference to the rule it asks.
class DnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<const GEOIP> rule) : rule_(std::move(rule)) {}
  // Whether the address is foreign.
  bool MatchIp(const netip::Addr& ip) const override {
    if (!ip.IsValid() || IsLanIP(ip)) return false;
    // LAN addresses have left already, so for a "lan" rule everything that gets here is foreign.
    if (rule_->isLan()) return true;
    if (geodata::GeodataMode()) {
      auto m = rule_->matcher();
      // Without a matcher nothing is called foreign.
      return m && !m->Match(ip);
    }
    return !contains(mmdb::IPInstance()->LookupCode(AddrBytesBuf(ip).span()), rule_->country_);
  }

 private:
  std::shared_ptr<const GEOIP> rule_;
};

std::shared_ptr<constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
  // The view keeps its own copy of the record.
  auto self = std::make_shared<GEOIP>(country_, adapter_, isSourceIP_, noResolveIP_, matcher_.load(),
                                      generation_.load());
  // Qualified because the plain name inside GEOIP means this method and not the class.
  return std::make_shared<common::DnsFallbackFilter>(std::move(self));
}

Result<geodata::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail(Error::New("not geodata mode"));
  return geodata::LoadGeoIPMatcher(country_);
}

// From the matcher the rule holds: callers are io threads (the REST rules
// view), which never load geodata themselves.
int GEOIP::GetRecodeSize() const {
  if (isLan() || !geodata::GeodataMode()) return 0;
  auto m = matcher();
  return m ? m->Count() : 0;
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view countryIn, std::string_view adapter, bool isSrc,
                                        bool noResolveIP) {
  std::string country = lowerText(countryIn);
  // No matcher or generation is passed, since the LAN test returns before either is used.
  if (country == "lan") return std::make_shared<GEOIP>(country, std::string(adapter), isSrc, noResolveIP);
  if (auto st = geodata::InitGeoIP(kParseDownloads); !st) {
    log::Errorln("can't initial GeoIP: {}", st.error().text());
    return Fail(st.error());
  }
  if (geodata::GeodataMode()) {
    // Read before the load: if the data changes in between, the rule carries the older number and
    // its next use reloads.
    const std::uint64_t g = geodata::GeoIPGeneration();
    auto m = geodata::LoadGeoIPMatcher(country);
    if (!m) return Fail(Errorf("[GeoIP] {}", m.error()));
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", country, adapter, (*m)->Count());
    return std::make_shared<GEOIP>(country, std::string(adapter), isSrc, noResolveIP, std::move(*m), g);
  }
  return std::make_shared<GEOIP>(country, std::string(adapter), isSrc, noResolveIP);
}

GEOSITE::GEOSITE(std::string country, std::string adapter, geodata::DomainMatcherPtr matcher, std::uint64_t generation)
    : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(matcher)), generation_(generation) {}

// Works like GEOIP::matcher, but follows the GeoSite generation.
geodata::DomainMatcherPtr GEOSITE::matcher() const {
  const std::uint64_t g = geodata::GeoSiteGeneration();
  if (std::uint64_t seen = generation_.load(std::memory_order_acquire);
      seen != g && generation_.compare_exchange_strong(seen, g)) {
    boost::asio::post(blocking_pool(), [self = weak_from_this(), country = country_] {
      auto m = geodata::LoadGeoSiteMatcher(country);
      if (auto rule = self.lock(); rule && m) rule->matcher_.store(std::move(*m));
    });
  }
  return matcher_.load();
}

constant::RuleMatch GEOSITE::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  const std::string& host = metadata.RuleHost();
  if (host.empty()) return {false, ""};
  return {MatchDomain(host), adapter_};
}

// Also the test behind Match; while no matcher is held, no domain matches.
bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto m = matcher();
  return m && m->ApplyDomain(domain);
}

Result<geodata::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const { return geodata::LoadGeoSiteMatcher(country_); }

int GEOSITE::GetRecodeSize() const {
  auto m = matcher();
  return m ? m->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto st = geodata::InitGeoSite(kParseDownloads); !st) {
    log::Errorln("can't initial GeoSite: {}", st.error().text());
    return Fail(st.error());
  }
  // Taken before the load for the same reason as in NewGEOIP.
  const std::uint64_t g = geodata::GeoSiteGeneration();
  auto m = geodata::LoadGeoSiteMatcher(country);
  if (!m) return Fail(Errorf("load GeoSite data error, {}", m.error()));
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*m)->Count());
  return std::make_shared<GEOSITE>(std::string(country), std::string(adapter), std::move(*m), g);
}

constant::RuleMatch ASN::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) helper.ResolveIP();
  const netip::Addr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return {false, ""};
  // The result is written to the metadata whether or not the rule matches: "64500" and "Example
  // Net" become "64500 Example Net".
  auto [number, org] = mmdb::ASNInstance()->LookupASN(AddrBytesBuf(ip).span());
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  // Compared as text, so "064500" in a rule does not equal "64500".
  return {number == asn_, adapter_};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc, bool noResolveIP) {
  if (auto st = geodata::InitASN(kParseDownloads); !st) {
    log::Errorln("can't initial ASN: {}", st.error().text());
    return Fail(st.error());
  }
  return std::make_shared<ASN>(std::string(asn), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace drovane::rules::common
