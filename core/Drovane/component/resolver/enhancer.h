#pragma once

// The installed DNS enhancer (fake-IP pools and address-to-host mappings),
// and the facade's questions to it. Without one installed every question is
// answered false or not found.

#include <memory>
#include <optional>
#include <string>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::resolver {

class Enhancer {
 public:
  virtual ~Enhancer();

  virtual bool FakeIPEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual Status FlushFakeIP() = 0;
  virtual void InsertHostByIP(const netip::Addr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

using EnhancerPtr = std::shared_ptr<Enhancer>;

// The installed enhancer, replaced whole; null for none.
EnhancerPtr DefaultEnhancer();
void SetDefaultEnhancer(EnhancerPtr e);

bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const netip::Addr& ip);
bool IsFakeBroadcastIP(const netip::Addr& ip);
bool IsExistFakeIP(const netip::Addr& ip);
std::optional<std::string> FindHostByIP(const netip::Addr& ip);
void InsertHostByIP(const netip::Addr& ip, const std::string& host);
// No error without an enhancer.
Status FlushFakeIP();
void StoreFakePoolState();

}  // namespace drovane::resolver
