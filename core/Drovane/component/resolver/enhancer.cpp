/*
 * Forwards each question to whatever enhancer is installed in one process-wide atomic pointer.
 * Each function takes its own reference first, so a replacement during the call cannot destroy the
 * object in use, though two calls in a row may reach different ones. With none installed, updates
 * do nothing.
 */
#include "common/atomic/shared_ptr.h"
#include "component/resolver/enhancer.h"

#include <atomic>

namespace drovane::resolver {

namespace {
atomic::SharedPtr<Enhancer> g_enhancer;
}  // namespace

Enhancer::~Enhancer() = default;

EnhancerPtr DefaultEnhancer() { return g_enhancer.load(); }
void SetDefaultEnhancer(EnhancerPtr e) { g_enhancer.store(std::move(e)); }

bool FakeIPEnabled() {
  // One load serves both the null test and the call; a second load could return null after the
  // test had passed.
  auto e = DefaultEnhancer();
  return e && e->FakeIPEnabled();
}

bool MappingEnabled() {
  auto e = DefaultEnhancer();
  return e && e->MappingEnabled();
}

bool IsFakeIP(const netip::Addr& ip) {
  auto e = DefaultEnhancer();
  return e && e->IsFakeIP(ip);
}

bool IsFakeBroadcastIP(const netip::Addr& ip) {
  auto e = DefaultEnhancer();
  return e && e->IsFakeBroadcastIP(ip);
}

bool IsExistFakeIP(const netip::Addr& ip) {
  auto e = DefaultEnhancer();
  return e && e->IsExistFakeIP(ip);
}

std::optional<std::string> FindHostByIP(const netip::Addr& ip) {
  auto e = DefaultEnhancer();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

void InsertHostByIP(const netip::Addr& ip, const std::string& host) {
  if (auto e = DefaultEnhancer()) e->InsertHostByIP(ip, host);
}

Status FlushFakeIP() {
  auto e = DefaultEnhancer();
  if (!e) return {};
  return e->FlushFakeIP();
}

void StoreFakePoolState() {
  if (auto e = DefaultEnhancer()) e->StoreFakePoolState();
}

}  // namespace drovane::resolver
