#pragma once

// The answer cache (copies in, copies out, TTLs counted down when served)
// and the message operations the resolver and the handler chain share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/netip/netip.h"
#include "dns/msg.h"

namespace drovane::dns {

struct Config;

using CacheTime = std::chrono::system_clock::time_point;

class dnsCache {
 public:
  virtual ~dnsCache();
  virtual void Clear() = 0;
  // The stored message and its expiry; a present entry is returned also
  // after its expiry.
  virtual std::tuple<Msg, CacheTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, Msg m, CacheTime expire) = 0;
};

// CacheMaxSize answers (4096 for 0); "arc" selects the ARC cache, anything
// else an LRU cache that keeps stale entries.
std::unique_ptr<dnsCache> newCache(const Config& cfg);

// The key of a question: the name exactly as asked, its class and type.
std::string cacheKey(const std::string& name, std::uint16_t qtype, std::uint16_t qclass);

std::tuple<Msg, CacheTime, bool> getMsgFromCache(dnsCache& c, const Question& q);
// Stores a copy without OPT records for its smallest TTL (5 seconds for
// SERVFAIL); nothing for a zero TTL or an ACME challenge TXT question.
void putMsgToCache(dnsCache& c, const Question& q, const Msg& answer);

std::uint32_t minimalTTL(const std::vector<RR>& rrs);
void updateTTL(std::vector<RR>& rrs, std::uint32_t left);
void updateMsgTTL(Msg& m, std::uint32_t left);
void setMsgTTL(Msg& m, std::uint32_t ttl);

bool isIPRequest(const Question& q);
std::vector<netip::Addr> msgToIP(const Msg& m);
std::string msgToLogString(const Msg& m);
std::string msgToHTTPSRRInfo(const Msg& m);

// The public name of the first configuration of an ECH configuration list;
// empty when it cannot be read.
std::string echPublicName(std::string_view list);

}  // namespace drovane::dns
