#pragma once

// The sniffer dispatcher as the routing engine uses it: the engine calls
// TCPSniff for every TCP connection before the rule match and UDPSniff when
// a UDP session's sender is made, while sniffing is on and the installed
// dispatcher is enabled. A default-made dispatcher is the disabled one: it
// finds nothing and leaves every sender as it is.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/lru/lru.h"
#include "common/net/wrap/buffered_conn.h"
#include "component/sniffer/sniffer.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rules.h"

namespace drovane::sniffer {

// Per sniffer kind: whether a found name replaces the destination, and the
// ports sniffed (empty: the kind's default).
struct SnifferConfig {
  bool OverrideDest = false;
  sniffer::Ports Ports;
};

// The sniffer section as the configuration gives it.
struct Config {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<std::shared_ptr<constant::DomainMatcher>> ForceDomain;
  std::vector<std::shared_ptr<constant::IpMatcher>> SkipSrcAddress;
  std::vector<std::shared_ptr<constant::IpMatcher>> SkipDstAddress;
  std::vector<std::shared_ptr<constant::DomainMatcher>> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// How long sniffing waits for the client's first byte, and again for the
// rest of a record its header announced.
inline constexpr std::chrono::seconds kSniffWait{1};

class Dispatcher {
 public:
  Dispatcher() = default;
  virtual ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Whether sniffing was asked for.
  virtual bool Enable() const { return enable_; }
  // Reads ahead on conn (the bytes stay in its buffer) and records a found
  // host name in metadata; true when a name was found and applied. Waits at
  // most kSniffWait for the first byte and kSniffWait more for the rest of a
  // record; a client that sends nothing in time has its connection closed.
  virtual Task<bool> TCPSniff(net::BufferedConnPtr conn, std::shared_ptr<constant::Metadata> metadata);
  // The sender a new UDP session must use: sender itself, or a wrapper
  // around it that sniffs the session's packets.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config);

  struct Entry {
    SnifferPtr sniffer;
    SnifferConfig config;
  };
  using FailureKey = netip::AddrPort;

  bool shouldOverride(const constant::Metadata& metadata) const;
  bool forced(const constant::Metadata& metadata) const;
  void cacheSniffFailed(const constant::Metadata& metadata);
  Task<Sniffed> sniffDomain(const net::BufferedConnPtr& conn, const constant::Metadata& metadata);

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  std::vector<std::shared_ptr<constant::DomainMatcher>> forceDomain_, skipDomain_;
  std::vector<std::shared_ptr<constant::IpMatcher>> skipSrcAddress_, skipDstAddress_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
  std::unique_ptr<lru::LruCache<FailureKey, std::uint8_t>> skipList_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// A dispatcher for the configuration. A refused kind logs an error and gives
// a disabled dispatcher with the error.
std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config);

// False for ".", a name that is not a valid domain, or one a skip matcher
// matches.
bool domainCanReplace(const std::string& host,
                      const std::vector<std::shared_ptr<constant::DomainMatcher>>& skipDomain);
// Records the found host in SniffHost; with overrideDest, also replaces Host
// and clears DstIP. DNSMode becomes normal.
void replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest);

}  // namespace drovane::sniffer
