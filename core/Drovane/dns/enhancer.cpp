/*
 * Holds the per-mode state that links addresses back to host names and answers queries about it.
 * The constructor decides which members exist, and later methods mostly test those pointers rather
 * than the mode, so a null pool or mapping simply contributes nothing. Reverse lookup tries the
 * pools before the mapping cache, which InsertHostByIP fills. When one enhancer replaces another,
 * PatchFrom carries state across from the old one.
 */
#include "dns/enhancer.h"

#include <vector>

namespace drovane::dns {

ResolverEnhancer::ResolverEnhancer(const EnhancerConfig& cfg)
    : ipv6_(cfg.IPv6), mode_(cfg.EnhancedMode), useHosts_(cfg.UseHosts) {
  // Normal mode leaves the pools, skipper and mapping null and the TTL at its default of 1.
  if (mode_ == constant::DNSMode::Normal) return;
  fakeIPPool_ = cfg.Pool;
  // With IPv6 off, a configured Pool6 is ignored.
  if (ipv6_) fakeIPPool6_ = cfg.Pool6;
  fakeIPSkipper_ = cfg.FakeIPSkipper ? cfg.FakeIPSkipper : std::make_shared<const fakeip::Skipper>();
  // The clamp comes before the cast: -5 becomes 1, where a bare cast would give 4294967291.
  fakeIPTTL_ = cfg.FakeIPTTL < 1 ? 1u : static_cast<std::uint32_t>(cfg.FakeIPTTL);
  mapping_ = std::make_shared<MappingCache>(lru::WithSize(kMappingSize));
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg) {
  return std::make_shared<ResolverEnhancer>(cfg);
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == constant::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::RedirHost;
}

namespace {
bool inPool(const std::shared_ptr<fakeip::Pool>& p, const netip::Addr& ip) {
  // The null test must come first, since the rest dereferences the pool.
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return inPool(fakeIPPool_, ip) || inPool(fakeIPPool6_, ip);
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && fakeIPPool_->Exist(ip)) || (fakeIPPool6_ && fakeIPPool6_->Exist(ip));
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && fakeIPPool_->Broadcast() == ip) || (fakeIPPool6_ && fakeIPPool6_->Broadcast() == ip);
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (fakeIPPool_) {
    if (auto host = fakeIPPool_->LookBack(ip)) return host;
  }
  if (fakeIPPool6_) {
    if (auto host = fakeIPPool6_->LookBack(ip)) return host;
  }
  if (mapping_) {
    // A miss is reported through ok, so an empty host string still counts as a hit.
    if (auto [host, ok] = mapping_->Get(ip); ok) return host;
  }
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

Status ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool_) {
    if (Error e = fakeIPPool_->FlushFakeIP()) errs.push_back(e);
  }
  // Runs even if the first pool failed, so one error doesn't keep the other from being flushed.
  if (fakeIPPool6_) {
    if (Error e = fakeIPPool6_->FlushFakeIP()) errs.push_back(e);
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  // Exactly two errors remain here, one per pool, so both indexes exist.
  return Fail(Error::Wrap(errs[0].text() + "\n" + errs[1].text(), errs));
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  // Copies old into new; either side is null if built in Normal mode, and then nothing is carried
  // over.
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && previous.fakeIPPool_) {
    fakeIPPool_->CloneFrom(*previous.fakeIPPool_);
    fakeIPPool_->TakeOver(*previous.fakeIPPool_);
  }
  if (fakeIPPool6_ && previous.fakeIPPool6_) {
    fakeIPPool6_->CloneFrom(*previous.fakeIPPool6_);
    fakeIPPool6_->TakeOver(*previous.fakeIPPool6_);
  }
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

}  // namespace drovane::dns
