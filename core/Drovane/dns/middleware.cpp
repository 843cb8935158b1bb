#include "dns/middleware.h"

#include <string>

#include "component/resolver/hosts.h"
#include "dns/cache.h"
#include "dns/nameserver.h"
#include "dns/reply.h"
#include "log/log.h"

namespace drovane::dns {

namespace {

// The query's first question name without trailing dots.
std::string queryHost(const Msg& m) {
  std::string_view n = m.Question[0].Name;
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

RR cnameRecord(const std::string& owner, const std::string& target) {
  RR rr;
  rr.Name = owner;
  rr.Type = TypeCNAME;
  rr.Class = ClassINET;
  rr.Ttl = 10;
  rr.Target = target + ".";
  return rr;
}

RR addrRecord(const std::string& owner, const netip::Addr& ip, std::uint32_t ttl) {
  RR rr;
  rr.Name = owner;
  rr.Type = ip.Is4() ? TypeA : TypeAAAA;
  rr.Class = ClassINET;
  rr.Ttl = ttl;
  rr.Addr = ip;
  return rr;
}

// Not unspecified, loopback, multicast, link-local or the limited broadcast.
bool globalUnicast(const netip::Addr& ip) {
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast())
    return false;
  static const netip::Addr broadcast = netip::Addr::MustParse("255.255.255.255");
  return !(ip.Is4() && ip == broadcast);
}

// The next handler of a step, shared by the step's queries: a handler held
// by value was copied for every query, with every handler after it.
using Next = std::shared_ptr<const handler>;

Task<Result<Msg>> ready(Result<Msg> r) { co_return r; }

// The answer from the hosts table's value.
Msg hostsAnswer(const std::shared_ptr<MappingCache>& mapping, const Msg& r, const resolver::HostValue& value,
                const std::string& host) {
  const auto& q = r.Question[0];
  Msg msg = r;
  switch (q.Qtype) {
    case TypeA:
    case TypeAAAA:
      for (const auto& ip : value.IPs) {
        if (ip.Is4() != (q.Qtype == TypeA)) continue;
        msg.Answer.push_back(addrRecord(q.Name, ip, 10));
        if (mapping) mapping->Set(ip, host);
      }
      break;
    case TypeCNAME:
      msg.Answer.insert(msg.Answer.begin(), cnameRecord(q.Name, value.Domain));
      break;
  }
  setReply(msg, r, RcodeSuccess);
  msg.Authoritative = true;
  msg.RecursionAvailable = true;
  return msg;
}

// A name the hosts table makes an alias of another: the other is asked,
// and the answer given under the name asked with the alias first.
Task<Result<Msg>> aliasStep(Next next, Context::Ptr ctx, Msg r, std::string domain) {
  Msg alias = r;
  alias.Question[0].Name = domain + ".";
  auto answer = co_await (*next)(std::move(ctx), std::move(alias));
  if (!answer) co_return answer;
  answer->Id = r.Id;
  answer->Question = r.Question;
  answer->Answer.insert(answer->Answer.begin(), cnameRecord(r.Question[0].Name, domain));
  co_return answer;
}

// Not a coroutine: a name the table does not hold goes on as the next
// step's task (a frame here took 1.6 KB, a slow allocation per query).
Task<Result<Msg>> hostsStep(const std::shared_ptr<MappingCache>& mapping, const Next& next, Context::Ptr ctx, Msg r) {
  const auto& q = r.Question[0];
  if (!isIPRequest(q)) return (*next)(std::move(ctx), std::move(r));
  const std::string host = queryHost(r);
  const bool wantAlias = q.Qtype == TypeCNAME;
  auto [value, found] = resolver::DefaultHosts()->Search(host, wantAlias);
  if (found) return ready(hostsAnswer(mapping, r, value, host));
  if (value.IsDomain) return aliasStep(next, std::move(ctx), std::move(r), value.Domain);
  return (*next)(std::move(ctx), std::move(r));
}

struct FakeIPSettings {
  std::shared_ptr<const fakeip::Skipper> skipper;
  std::shared_ptr<fakeip::Pool> pool, pool6;
  std::uint32_t ttl = 1;
};

Task<Result<Msg>> fakeIPStep(std::shared_ptr<const FakeIPSettings> s, Next next, Context::Ptr ctx, Msg r) {
  const std::string host = queryHost(r);
  if (s->skipper && s->skipper->ShouldSkipped(host)) co_return co_await (*next)(std::move(ctx), std::move(r));
  const auto& q = r.Question[0];
  std::shared_ptr<fakeip::Pool> pool;
  switch (q.Qtype) {
    case TypeA:
      pool = s->pool;
      break;
    case TypeAAAA:
      pool = s->pool6;
      break;
    case TypeSVCB:
    case TypeHTTPS:
      co_return handleMsgWithEmptyAnswer(r);
    default:
      co_return co_await (*next)(std::move(ctx), std::move(r));
  }
  if (!pool) co_return handleMsgWithEmptyAnswer(r);
  Msg msg = r;
  msg.Answer = {addrRecord(q.Name, pool->Lookup(host), s->ttl)};
  setMsgTTL(msg, s->ttl);
  setReply(msg, r, RcodeSuccess);
  msg.Authoritative = true;
  msg.RecursionAvailable = true;
  co_return msg;
}

// Records the addresses of the answer as the host's.
Task<Result<Msg>> recordMapping(std::shared_ptr<MappingCache> mapping, Task<Result<Msg>> inner, std::string host) {
  auto answer = co_await std::move(inner);
  if (!answer) co_return answer;
  for (const auto& rr : answer->Answer) {
    if (rr.Type != TypeA && rr.Type != TypeAAAA) continue;
    const auto ip = rr.Addr.Unmap();
    if (globalUnicast(ip)) mapping->Set(ip, host);
  }
  co_return answer;
}

// Not a coroutine: the next step's task is awaited by a small one that
// records its answer.
Task<Result<Msg>> mappingStep(const std::shared_ptr<MappingCache>& mapping, const Next& next, Context::Ptr ctx, Msg r) {
  if (!isIPRequest(r.Question[0])) return (*next)(std::move(ctx), std::move(r));
  std::string host = queryHost(r);
  return recordMapping(mapping, (*next)(std::move(ctx), std::move(r)), std::move(host));
}

Task<Result<Msg>> resolverStep(resolver::ResolverPtr res, bool ipv6, Context::Ptr ctx, Msg r) {
  if (!ipv6 && r.Question[0].Qtype == TypeAAAA) co_return handleMsgWithEmptyAnswer(r);
  // What the reply takes from the query: its header and question, not a
  // copy of the whole message.
  Msg query;
  query.Id = r.Id;
  query.Opcode = r.Opcode;
  query.RecursionDesired = r.RecursionDesired;
  query.CheckingDisabled = r.CheckingDisabled;
  query.Question = r.Question;
  auto answer = co_await res->ExchangeContext(std::move(ctx), std::move(r));
  if (!answer) {
    log::Debugln("[DNS Server] Exchange {} failed: {}", query.Question[0].String(), answer.error());
    co_return answer;
  }
  setReply(*answer, query, answer->Rcode);
  answer->Authoritative = true;
  co_return answer;
}

}  // namespace

middleware withHosts(std::shared_ptr<MappingCache> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next = std::make_shared<const handler>(std::move(next))](Context::Ptr ctx, Msg r) {
      return hostsStep(mapping, next, std::move(ctx), std::move(r));
    };
  };
}

middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool,
                      std::shared_ptr<fakeip::Pool> pool6, std::uint32_t ttl) {
  auto s = std::make_shared<const FakeIPSettings>(FakeIPSettings{std::move(skipper), std::move(pool), std::move(pool6), ttl});
  return [s](handler next) -> handler {
    return [s, next = std::make_shared<const handler>(std::move(next))](Context::Ptr ctx, Msg r) {
      return fakeIPStep(s, next, std::move(ctx), std::move(r));
    };
  };
}

middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next = std::make_shared<const handler>(std::move(next))](Context::Ptr ctx, Msg r) {
      return mappingStep(mapping, next, std::move(ctx), std::move(r));
    };
  };
}

handler withResolver(resolver::ResolverPtr r, bool ipv6) {
  return [r, ipv6](Context::Ptr ctx, Msg m) { return resolverStep(r, ipv6, std::move(ctx), std::move(m)); };
}

handler compose(const std::vector<middleware>& middlewares, handler last) {
  handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

handler newHandler(resolver::ResolverPtr r, const std::shared_ptr<ResolverEnhancer>& e) {
  std::vector<middleware> ms;
  if (e->useHosts()) ms.push_back(withHosts(e->mapping()));
  if (e->mode() == constant::DNSMode::FakeIP)
    ms.push_back(withFakeIP(e->fakeIPSkipper(), e->fakeIPPool(), e->fakeIPPool6(), e->fakeIPTTL()));
  if (e->mode() != constant::DNSMode::Normal) ms.push_back(withMapping(e->mapping()));
  return compose(ms, withResolver(std::move(r), e->ipv6()));
}

}  // namespace drovane::dns
