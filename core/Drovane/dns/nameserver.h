#pragma once

// Nameserver records, their equality, the table that turns each kind into
// its client, and the two wrappers every client gets: one that refuses or
// strips disabled record types, one that adds a client subnet option.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "dns/client.h"
#include "dns/msg.h"

namespace drovane::dns {

struct NameServer {
  std::string Net;   // "", "udp", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;  // in the form the kind needs
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;  // a proxy or group, "RULES", or empty
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
};

// Equal kinds, addresses, adapters (the same one, or both absent), proxy
// names, parameters and PreferH3.
bool Equal(const NameServer& a, const NameServer& b);

// One client per entry, in order, each wrapped for the client subnet and
// then for disabled types. Kinds whose transports the kernel does not speak
// yet (quic) fail with "dns nameserver kind <net> is not
// supported"; an rcode entry with an unknown name fails with
// "unsupported RCode type: <name>".
Result<std::vector<ClientPtr>> transform(const std::vector<NameServer>& servers,
                                         std::shared_ptr<resolver::Resolver> r);

// Refuses questions of disabled types with an empty success reply and strips
// such records from answers.
class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(ClientPtr c, std::set<std::uint16_t> disableTypes)
      : dnsClient_(std::move(c)), disableTypes_(std::move(disableTypes)) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

 private:
  ClientPtr dnsClient_;
  std::set<std::uint16_t> disableTypes_;
};

// Adds the client subnet option to a copy of every query.
class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(ClientPtr c, netip::Prefix prefix, bool override)
      : dnsClient_(std::move(c)), ecsPrefix_(std::move(prefix)), ecsOverride_(override) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

 private:
  ClientPtr dnsClient_;
  netip::Prefix ecsPrefix_;
  bool ecsOverride_;
};

// "disable-ipv4", "disable-ipv6" and "disable-qtype-<n>" set to "true".
ClientPtr warpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
// "ecs" (a prefix or an address) and "ecs-override".
ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);

// Sets the client subnet option in the first OPT record (made when missing);
// an existing option is kept unless override. True when it changed m.
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override);

// The empty NOERROR reply to the query.
Msg handleMsgWithEmptyAnswer(const Msg& r);

}  // namespace drovane::dns
