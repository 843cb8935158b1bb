#pragma once

// The DNS front's enhancer: the mode, the fake-IP pools, the skipper and the
// address-to-host mapping cache that the handler chain fills, and the
// answers the rest of the kernel asks of them (is this a fake address, which
// host does this address stand for).

#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru.h"
#include "common/netip/netip.h"
#include "component/fakeip/pool.h"
#include "component/resolver/enhancer.h"
#include "constant/enums.h"

namespace drovane::dns {

using MappingCache = lru::LruCache<netip::Addr, std::string>;

// Entries of the mapping cache; the least recently used leaves first.
inline constexpr int kMappingSize = 4096;

struct EnhancerConfig {
  bool IPv6 = false;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::shared_ptr<fakeip::Pool> Pool{};
  std::shared_ptr<fakeip::Pool> Pool6{};
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper{};
  int FakeIPTTL = 0;
  bool UseHosts = false;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(const EnhancerConfig& cfg);

  bool FakeIPEnabled() const override;
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override;
  Status FlushFakeIP() override;
  void InsertHostByIP(const netip::Addr& ip, const std::string& host) override;
  bool IsExistFakeIP(const netip::Addr& ip) const override;
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
  bool IsFakeIP(const netip::Addr& ip) const override;
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;
  // Carries the previous enhancer's mappings and memory-store assignments
  // over; runs before this one is installed.
  void PatchFrom(const ResolverEnhancer& previous);

  bool ipv6() const noexcept { return ipv6_; }
  constant::DNSMode mode() const noexcept { return mode_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool() const noexcept { return fakeIPPool_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool6() const noexcept { return fakeIPPool6_; }
  const std::shared_ptr<const fakeip::Skipper>& fakeIPSkipper() const noexcept { return fakeIPSkipper_; }
  std::uint32_t fakeIPTTL() const noexcept { return fakeIPTTL_; }
  const std::shared_ptr<MappingCache>& mapping() const noexcept { return mapping_; }
  bool useHosts() const noexcept { return useHosts_; }

 private:
  bool ipv6_ = false;
  constant::DNSMode mode_ = constant::DNSMode::Normal;
  std::shared_ptr<fakeip::Pool> fakeIPPool_;
  std::shared_ptr<fakeip::Pool> fakeIPPool6_;
  std::shared_ptr<const fakeip::Skipper> fakeIPSkipper_;
  std::uint32_t fakeIPTTL_ = 1;
  std::shared_ptr<MappingCache> mapping_;
  bool useHosts_ = false;
};

std::shared_ptr<ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg);

}  // namespace drovane::dns
