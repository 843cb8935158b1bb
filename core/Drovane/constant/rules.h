#pragma once

// The seams between the routing engine and rules, providers, sniffers and
// inbound listeners, and the two views those parts have of the engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/ranges.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/provider/provider.h"
#include "constant/sniffer/sniffer.h"
#include "context/context.h"

namespace drovane::net {
class BufferedConn;
}

namespace drovane::constant::provider {
class RuleProvider;
}

namespace drovane::constant {

// Engine operations handed to every rule match; any may be empty.
struct RuleMatchHelper {
  // Resolves the destination once per match run and stores it in the metadata.
  std::function<void()> ResolveIP;
  // Looks the owning process up once and stores Process, ProcessPath and Uid.
  std::function<void()> FindProcess;
  // True when that proxy, or a member reached from it through Unwrap without
  // side effects, is of kind PassRule.
  std::function<bool(const std::string&)> CheckPassRule;
  // When set and true after a match, the match asked for a fact the engine
  // fetches only afterwards, and the engine will ask that rule again: the
  // answer given is not final, so statistics must not count it.
  const bool* Deferred = nullptr;
  // The rule providers of the tables the selection started with: a RULE-SET
  // rule looks its provider up here, so a selection that waits never sees
  // providers installed meanwhile. Null: no provider is known.
  const std::map<std::string, std::shared_ptr<provider::RuleProvider>>* RuleProviders = nullptr;
};

struct RuleMatch {
  bool matched = false;
  std::string target;
};

// One routing rule. Match is called from many connection tasks at once,
// under the engine's read lock on the rule list.
class Rule {
 public:
  virtual ~Rule();

  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};

using RulePtr = std::shared_ptr<Rule>;

// A rule over a database (GeoIP, GeoSite).
class RuleGroup : public Rule {
 public:
  // Records in the database; 0 when it cannot be loaded.
  virtual int GetRecodeSize() const = 0;
};

// The statistics and switch around every configured rule. Every Match of an
// enabled wrapper counts exactly one hit or one miss; a disabled one never
// matches and counts nothing.
class RuleWrapper : public Rule {
 public:
  // Local time of the last hit; the Unix epoch when never.
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual std::uint64_t HitCount() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual std::uint64_t MissCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class ConnContext {
 public:
  virtual ~ConnContext();

  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual utils::UUID ID() const = 0;
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher();
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher();
  virtual bool MatchIp(const netip::Addr& addr) const = 0;
};

// What inbounds see of the engine.
class Tunnel {
 public:
  virtual ~Tunnel();

  // Handles an accepted connection to its end on the caller's task.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) = 0;
  // Never waits: queues the packet, or drops it (Drop) when the queue is full.
  virtual void HandleUDPPacket(UDPPacketPtr packet, std::shared_ptr<constant::Metadata> metadata) = 0;
  virtual constant::NatTable& NatTable() = 0;
};

using TunnelPtr = std::shared_ptr<Tunnel>;

// The options an inbound listener was built from.
class InboundConfig {
 public:
  virtual ~InboundConfig();

  // True when both describe the same listener (the common form compares
  // the JSON encodings).
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

// One configured inbound.
class InboundListener {
 public:
  virtual ~InboundListener();

  // The addresses actually bound, host:port texts joined by ",".
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  virtual Status Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The configured listen addresses joined by "," (port 0 when none).
  virtual std::string RawAddress() const = 0;
};

// A server bound to several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener();

  virtual std::vector<net::AddrPtr> AddrList() const = 0;
  virtual Status Close() = 0;
  // The JSON text of its server configuration.
  virtual std::string Config() const = 0;
};

}  // namespace drovane::constant

namespace drovane::constant::provider {

// What proxy and rule providers share.
class Provider {
 public:
  virtual ~Provider();

  // The first load: the local copy when present, else the source.
  virtual Task<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches now and applies the content when it changed.
  virtual Task<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The current members, in content order.
  virtual std::vector<std::shared_ptr<constant::Proxy>> Proxies() const = 0;
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t> expected, std::string filter,
                                       std::uint32_t interval_seconds) = 0;
  // Marks the provider as used now (lazy health checks test only then).
  virtual void Touch() = 0;
  // Raised whenever the member list changes.
  virtual std::uint32_t Version() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // The matcher object; its kind is known to those who ask for it.
  virtual std::shared_ptr<void> Strategy() const = 0;
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;

struct ReadResult {
  std::vector<std::uint8_t> content;
  utils::HashType hash;
};

// Where provider content comes from.
class Vehicle {
 public:
  virtual ~Vehicle();

  virtual std::string Path() const = 0;
  virtual std::string Proxy() const = 0;
  // The content and its MD5; for content equal to the one hashed as held,
  // no content, that same hash and no error.
  virtual Task<Result<ReadResult>> Read(Context::Ptr ctx, utils::HashType held) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores the content in Path (see WriteContent).
  virtual Task<Status> Write(std::vector<std::uint8_t> content) = 0;
};

// Writes content to path through a temporary file in the same directory,
// synced and renamed into place, creating missing directories. Directories
// get 0755 and the file 0644 whatever the process's file-creation mask, so
// the content stays readable by the app and never writable by others; a
// crash leaves the old file or the new one, never half of one. Blocking:
// call it offloaded.
Status WriteContent(const std::string& path, std::span<const std::uint8_t> content);
// The same with the file's mode given (0600 for content holding secrets).
Status WriteContent(const std::string& path, std::span<const std::uint8_t> content, unsigned mode);

// What providers and rules see of the engine.
class Tunnel {
 public:
  virtual ~Tunnel();

  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One provider by name, null when absent; matchers outside a selection
  // call it on every match, so engines answer it without copying the table.
  virtual RuleProviderPtr RuleProvider(const std::string& name) const;
  // Emitted with a rule provider whenever its content changes.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace drovane::constant::provider

namespace drovane::constant::sniffer {

// Records a sniffed domain in the metadata.
using ReplaceDomain = std::function<void(Metadata&, const std::string&)>;

class Sniffer {
 public:
  virtual ~Sniffer();

  // "tls", "http1", "http2", "quic".
  virtual std::string Protocol() const = 0;
  virtual Result<std::string> SniffData(std::span<const std::uint8_t> bytes) = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(std::uint16_t port) const = 0;
};

// The common form: protocol "unknown", ports from the configured ranges
// (every port when none are configured).
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(utils::IntRanges<std::uint16_t> ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}

  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const std::uint8_t> bytes) override;
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(std::uint16_t port) const override { return ports_.Check(port); }

 private:
  utils::IntRanges<std::uint16_t> ports_;
  constant::NetWork network_;
};

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer();
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace drovane::constant::sniffer
