/*
 * Answers the proxy interface with fixed values and keeps no state, so a derived fake overrides
 * only the calls its test looks at. Opening a connection, a packet connection or a URL test fails
 * with kNotSupported, while the queries give empty or neutral answers.
 */
#pragma once

// The part of a test's fake proxy that no test is about: a plain adapter
// without a server, health data or group members. A fake derives from it
// and gives its name, its kind and the calls it stands for.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/adapters.h"

namespace kalvento::testing {

class FakeProxyBase : public drovane::constant::Proxy {
 public:
  using Metadata = drovane::constant::Metadata;
  using MetadataPtr = std::shared_ptr<Metadata>;

  std::string Addr() const override { return ""; }
  drovane::Status Close() override { return {}; }
  drovane::Task<drovane::Result<drovane::constant::ConnPtr>> DialContext(drovane::Context::Ptr,
                                                                        MetadataPtr) override {
    // The error comes back as a value in the awaited Result, not as an exception. co_return also
    // makes the body a coroutine, which the Task return type needs.
    co_return drovane::Fail(drovane::kNotSupported);
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  drovane::Task<drovane::Result<drovane::constant::PacketConnPtr>> ListenPacketContext(drovane::Context::Ptr,
                                                                                      MetadataPtr) override {
    co_return drovane::Fail(drovane::kNotSupported);
  }
  // An empty object is still valid JSON, which an empty string would not be.
  drovane::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  // The return type is written in full because the method has the same name and hides it inside
  // the class; DelayHistory below is alike.
  drovane::constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  std::shared_ptr<drovane::constant::Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }

  std::shared_ptr<drovane::constant::ProxyAdapter> Adapter() const override { return nullptr; }
  // Alive for each URL although no delay was ever measured: the histories are empty and the last
  // delay is kNoDelay.
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<drovane::constant::DelayHistory> DelayHistory() const override { return {}; }
  std::vector<drovane::constant::DelayHistory> DelayHistoryForTestUrl(std::string_view) const override { return {}; }
  std::map<std::string, drovane::constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return drovane::constant::kNoDelay; }
  drovane::Task<drovane::Result<std::uint16_t>> URLTest(drovane::Context::Ptr, std::string,
                                                        drovane::utils::IntRanges<std::uint16_t>) override {
    co_return drovane::Fail(drovane::kNotSupported);
  }
};

}  // namespace kalvento::testing
