#pragma once

// The built-in outbounds present in every proxy table: DIRECT and
// COMPATIBLE dial the destination themselves; REJECT ends a connection at
// once, REJECT-DROP holds it silent first; PASS and PASS-RULE behave like
// REJECT, their meaning is given by the routing engine, which tests for
// their kinds.

#include <memory>

#include "adapter/outbound/base.h"
#include "component/loopback/loopback.h"

namespace drovane::outbound {

// How long REJECT-DROP holds a connection before it ends.
inline constexpr std::chrono::seconds kDropHold{60};

class Direct final : public Base {
 public:
  Direct(std::string name, constant::AdapterType tp);

  // Dials the destination through the kernel dialer, resolving names with
  // the direct-host resolver; a connection that would come back in from
  // one of this adapter's own streams fails with "reject loopback
  // connection to: host:port".
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // Not offered yet: "not supported".
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  loopback::Detector loopBack_;
};

class Reject final : public Base {
 public:
  Reject(std::string name, constant::AdapterType tp, bool drop, utils::UUID id);

  // Never fails: a stream whose reads and writes end at once (with drop, a
  // buffer read first waits kDropHold or until the read deadline or close).
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // Never fails: writes are discarded, reads end at once. An unset
  // destination becomes 0.0.0.0.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;

 private:
  bool drop_;
};

std::shared_ptr<Direct> NewDirect();      // "DIRECT", kind Direct
std::shared_ptr<Direct> NewCompatible();  // "COMPATIBLE", kind Compatible
std::shared_ptr<Reject> NewReject();      // "REJECT", kind Reject
std::shared_ptr<Reject> NewRejectDrop();  // "REJECT-DROP", kind RejectDrop
std::shared_ptr<Reject> NewPass();        // "PASS", kind Pass, nil id
std::shared_ptr<Reject> NewPassRule();    // "PASS-RULE", kind PassRule, nil id

}  // namespace drovane::outbound
