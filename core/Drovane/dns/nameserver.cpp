/*
 * Builds DNS clients from nameserver entries and adjusts the queries and replies that pass through
 * them. transform picks a constructor by the entry's Net and wraps the client for the subnet
 * option first and for disabled types second, so the type filter is outermost. A query for a
 * disabled type is therefore answered before a subnet is added or the inner client is asked, and
 * other replies are filtered last on the way back. A wrapper is added only when the parameters ask
 * for it.
 */
#include "dns/nameserver.h"

#include <charconv>
#include <functional>

#include "common/utils/kind_table.h"

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/dot.h"
#include "log/log.h"

namespace drovane::dns {

// A setting added to NameServer must be compared here too, or two entries that differ only in it
// count as equal.
bool Equal(const NameServer& a, const NameServer& b) {
  return a.Net == b.Net && a.Addr == b.Addr && a.ProxyAdapter == b.ProxyAdapter && a.ProxyName == b.ProxyName &&
         a.Params == b.Params && a.PreferH3 == b.PreferH3;
}

namespace {

using ClientMake = std::function<Result<ClientPtr>(const NameServer& s, const std::shared_ptr<resolver::Resolver>& r)>;

// Clients by the entry's Net; any other Net ("", "udp", "tcp") is a plain
// exchange over that network.
const utils::KindTable<ClientMake>& ClientKinds() {
  // Built once, on the first call. The lambdas capture nothing and take all they need from the
  // entry, so one table serves all callers and the pointer Find returns stays valid.
  static const utils::KindTable<ClientMake> table = {
      {"tls",
       [](const NameServer& s, const std::shared_ptr<resolver::Resolver>& r) -> Result<ClientPtr> {
         return newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
       }},
      {"https",
       [](const NameServer& s, const std::shared_ptr<resolver::Resolver>& r) -> Result<ClientPtr> {
         return newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
       }},
      {"dhcp",
       [](const NameServer& s, const std::shared_ptr<resolver::Resolver>&) -> Result<ClientPtr> {
         return ClientPtr(std::make_shared<dhcpClient>(s.Addr));
       }},
      {"quic",
       [](const NameServer& s, const std::shared_ptr<resolver::Resolver>& r) -> Result<ClientPtr> {
         return newDoQ(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
       }},
      {"system",
       [](const NameServer&, const std::shared_ptr<resolver::Resolver>&) -> Result<ClientPtr> {
         return ClientPtr(std::make_shared<systemClient>());
       }},
      {"rcode", [](const NameServer& s, const std::shared_ptr<resolver::Resolver>&) { return newRCodeClient(s.Addr); }},
      {"tailscale",
       [](const NameServer& s, const std::shared_ptr<resolver::Resolver>&) -> Result<ClientPtr> {
         return ClientPtr(std::make_shared<tailscaleDNSClient>(s.Addr));
       }},
  };
  return table;
}

}  // namespace

Result<std::vector<ClientPtr>> transform(const std::vector<NameServer>& servers,
                                         std::shared_ptr<resolver::Resolver> r) {
  std::vector<ClientPtr> out;
  for (const auto& s : servers) {
    ClientPtr c;
    if (const ClientMake* make = ClientKinds().Find(s.Net)) {
      auto made = (*make)(s, r);
      // The first entry that fails ends the whole call, and clients already built are released
      // with out.
      if (!made) return Fail(made.error());
      c = std::move(*made);
    } else {
      c = newClient(s.Addr, r, s.Net, s.ProxyAdapter, s.ProxyName);
    }
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

ClientPtr warpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<std::uint16_t> types;
  // Only the exact text "true" switches an option on; "1" or "True" leaves it off.
  auto on = [&](const std::string& key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  if (on("disable-ipv4")) types.insert(TypeA);
  if (on("disable-ipv6")) types.insert(TypeAAAA);
  static const std::string kPrefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kPrefix) || value != "true") continue;
    const std::string_view num = std::string_view(key).substr(kPrefix.size());
    unsigned v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The number must fill the rest of the key, so "disable-qtype-65x" is ignored. The range check
    // comes before the cast because 65537 would otherwise wrap to 1, the A type.
    if (ec != std::errc() || p != num.data() + num.size() || num.empty() || v > 0xFFFF) continue;
    if (KnownType(static_cast<std::uint16_t>(v))) types.insert(static_cast<std::uint16_t>(v));
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

Task<Result<Msg>> clientWithDisableTypes::ExchangeContext(Context::Ptr ctx, Msg m) {
  // One disabled question is enough to answer the whole message locally. This must run before m is
  // moved into the inner client.
  for (const auto& q : m.Question)
    if (disableTypes_.contains(q.Qtype)) co_return handleMsgWithEmptyAnswer(m);
  auto r = co_await dnsClient_->ExchangeContext(std::move(ctx), std::move(m));
  if (!r) co_return r;
  // Works on all three sections, so an address of a disabled type is also removed when it comes as
  // an additional record to another query.
  auto strip = [&](std::vector<RR>& rrs) {
    std::erase_if(rrs, [&](const RR& rr) { return disableTypes_.contains(rr.Type); });
  };
  strip(r->Answer);
  strip(r->Ns);
  strip(r->Extra);
  co_return r;
}

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  netip::Prefix prefix;
  if (auto p = netip::Prefix::Parse(it->second)) {
    prefix = *p;
  } else if (auto a = netip::Addr::Parse(it->second)) {
    auto plain = a->WithZone("");
    prefix = netip::Prefix(plain, plain.BitLen());
  } else {
    // A bad value costs only the option: the client is returned unwrapped and keeps working.
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}", c->Address(), prefix.String());
  auto o = params.find("ecs-override");
  const bool override = o != params.end() && o->second == "true";
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), std::move(prefix), override);
}

Task<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(Context::Ptr ctx, Msg m) {
  // m is this call's own copy.
  setEdns0Subnet(m, ecsPrefix_, ecsOverride_);
  co_return co_await dnsClient_->ExchangeContext(std::move(ctx), std::move(m));
}

bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override) {
  RR* opt = m.IsEdns0();
  EDNS0Option* ecs = nullptr;
  if (opt) {
    for (auto& o : opt->Options)
      if (o.Code == EDNS0SUBNET) {
        ecs = &o;
        break;
      }
  }
  // A subnet the query already carries wins unless override is set, and m is then left untouched.
  if (ecs && !override) return false;
  if (!opt) {
    RR rr;
    rr.Name = ".";
    rr.Type = TypeOPT;
    rr.Class = 0;
    rr.Ttl = 0;
    m.Extra.push_back(std::move(rr));
    // Taken after push_back, which may move the records and would leave an earlier pointer
    // dangling.
    opt = &m.Extra.back();
  }
  EDNS0Subnet s;
  s.Family = prefix.Addr().Is4() ? 1 : 2;
  s.SourceNetmask = static_cast<std::uint8_t>(prefix.Bits());
  s.SourceScope = 0;
  s.Address = prefix.Addr();
  if (ecs) {
    *ecs = s.Pack();
  } else {
    // Appended only when the record had no such option; the branch above overwrites in place, so a
    // replaced subnet does not appear twice.
    opt->Options.push_back(s.Pack());
  }
  return true;
}

Msg handleMsgWithEmptyAnswer(const Msg& r) {
  Msg m;
  m.Id = r.Id;
  m.Response = true;
  m.Opcode = r.Opcode;
  if (r.Opcode == OpcodeQuery) {
    m.RecursionDesired = r.RecursionDesired;
    m.CheckingDisabled = r.CheckingDisabled;
  }
  // Only the first question is echoed, and a query without one gets a reply without one.
  if (!r.Question.empty()) m.Question = {r.Question[0]};
  m.Rcode = RcodeSuccess;
  m.Authoritative = true;
  m.RecursionAvailable = true;
  return m;
}

}  // namespace drovane::dns
