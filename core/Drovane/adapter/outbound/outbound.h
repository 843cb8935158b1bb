#pragma once

// The built-in outbounds present in every proxy table: DIRECT and
// COMPATIBLE dial the destination themselves; REJECT ends a connection at
// once, REJECT-DROP holds it silent first; PASS and PASS-RULE behave like
// REJECT, their meaning is given by the routing engine, which tests for
// their kinds. Dns answers the DNS queries carried on its connections with
// the kernel's own resolver.

#include <chrono>
#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "component/loopback/loopback.h"

namespace drovane::outbound {

// How long REJECT-DROP holds a connection before it ends.
inline constexpr std::chrono::seconds kDropHold{60};

class Direct final : public Base {
 public:
  // UDP on; loop detection unless it is switched off process-wide.
  explicit Direct(BaseParams params);

  // Dials the destination through the kernel dialer with the base's
  // options, resolving names with the direct-host resolver; a connection
  // that would come back in from one of this adapter's own streams fails
  // with "reject loopback connection to: host:port".
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // A UDP socket towards DstIP (resolved first by ResolveUDP); refused the
  // same way when the source is a local address and the port one of our
  // own sockets'.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  // With the kernel's DNS on (the direct-host and default resolvers then
  // differ) a host is always resolved again with the direct-host resolver;
  // otherwise only a missing DstIP is. "can't resolve ip: <cause>".
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;

 private:
  loopback::Detector loopBack_;
};

class Reject final : public Base {
 public:
  // hold: how long a REJECT-DROP buffer read waits (tests shorten it).
  Reject(BaseParams params, utils::UUID id, bool drop, std::chrono::nanoseconds hold = kDropHold);

  // Never fails: a stream whose reads and writes end at once (with drop, a
  // buffer read first waits the hold or until the read deadline or close).
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // Never fails: writes are discarded, reads end at once. An unset
  // destination becomes 0.0.0.0.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // Sets an unset DstIP to 0.0.0.0; never fails.
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;

 private:
  bool drop_;
  std::chrono::nanoseconds hold_;
};

// The largest UDP query the Dns outbound answers; its answers are cut to it.
inline constexpr std::size_t kDnsPacketSize = 2048;

class Dns final : public Base {
 public:
  explicit Dns(BaseParams params);

  // An in-memory stream whose far end the DNS service's stream relay serves
  // (hosts, fake IPs, mapping, resolver): queries and answers framed by a
  // two-byte length. Never fails.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // Each datagram written is one query, answered by the DNS service's
  // packet relay on a task of its own (5 s limit; above the relay's cap on
  // queries in flight a datagram is dropped); answers are read back in the
  // order they are ready, from the address the query went to. Never fails.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // Sets an unset DstIP to 127.0.0.2; never fails.
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
};

std::shared_ptr<Direct> NewDirect();      // "DIRECT", kind Direct
std::shared_ptr<Direct> NewCompatible();  // "COMPATIBLE", kind Compatible
std::shared_ptr<Reject> NewReject();      // "REJECT", kind Reject
std::shared_ptr<Reject> NewRejectDrop();  // "REJECT-DROP", kind RejectDrop
std::shared_ptr<Reject> NewPass();        // "PASS", kind Pass, nil id
std::shared_ptr<Reject> NewPassRule();    // "PASS-RULE", kind PassRule, nil id

// The configured kinds "direct", "reject" and "dns".
// A direct entry takes its dial settings and provider name; a dialer-proxy
// or a handed-in dialer is not used: it always dials itself.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
// A reject entry takes only its name.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace drovane::outbound
