#include "dns/resolver.h"

#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>

#include "common/async/spawn.h"
#include "common/once/wait_group.h"
#include "common/picker/picker.h"
#include "log/log.h"

namespace drovane::dns {

dnsPolicy::~dnsPolicy() = default;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The domain of a query: its first question's name without trailing dots.
std::string domainOf(const Msg& m) {
  if (m.Question.empty()) return {};
  std::string d = m.Question[0].Name;
  while (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

class domainTriePolicy final : public dnsPolicy {
 public:
  trie::DomainTrie<std::vector<ClientPtr>> trie;
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (const auto* n = trie.Search(domain)) return n->Data();
    return {};
  }
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<constant::DomainMatcher> m, std::vector<ClientPtr> c)
      : matcher_(std::move(m)), dnsClients_(std::move(c)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return dnsClients_;
    return {};
  }

 private:
  std::shared_ptr<constant::DomainMatcher> matcher_;
  std::vector<ClientPtr> dnsClients_;
};

std::string localTime(CacheTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

// Asks c; a SERVFAIL or REFUSED counts as a failure. Alone (no other client
// races it), a failure reads as the batch's, and it runs under a timeout
// of its own, ended once it is done, unless the caller's context is its
// own (ended by the caller right after).
Task<Result<Msg>> askClient(ClientPtr c, Context::Ptr ctx, Msg m, bool alone, bool ownContext = true) {
  // The lines' arguments cost more than the exchange's own work: built only when wanted.
  const bool debug = log::detail::Admit(log::LogLevel::Debug);
  const std::string domain = debug ? domainOf(m) : std::string();
  if (debug) {
    const std::string type = m.Question.empty() ? std::string() : TypeString(m.Question[0].Qtype);
    log::Debugln("[DNS] resolve {} {} from {}", domain, type, c->Address());
  }
  Context::Ptr own;
  if (alone && ownContext) {
    const auto ex = co_await boost::asio::this_coro::executor;
    own = Context::WithTimeout(ctx, kDnsTimeout, ex);
    ctx = own;
  }
  auto r = co_await c->ExchangeContext(std::move(ctx), std::move(m));
  if (own) own->Cancel();
  Error err;
  if (!r) {
    err = r.error();
  } else if (r->Rcode == RcodeServerFailure || r->Rcode == RcodeRefused) {
    err = Error::New("server failure: " + RcodeString(r->Rcode));
  }
  if (err) {
    if (alone) co_return Fail(Errorf("{}, first error: {}", Error::New("all DNS requests failed"), err));
    co_return Fail(err);
  }
  if (debug) log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*r), c->Address());
  co_return r;
}

Task<Result<std::optional<Msg>>> raceOne(ClientPtr c, Context::Ptr ctx, Msg m) {
  auto r = co_await askClient(std::move(c), std::move(ctx), std::move(m), false);
  if (!r) co_return Fail(r.error());
  co_return std::optional<Msg>(std::move(*r));
}

// One client that races nobody: asked on the caller's task, with no attempt
// task or picker for it.
bool alone(const std::vector<ClientPtr>& clients) {
  return clients.size() == 1 && dynamic_cast<rcodeClient*>(clients[0].get()) == nullptr;
}

}  // namespace

Task<Result<BatchResult>> batchExchange(Context::Ptr ctx, std::vector<ClientPtr> clients, Msg m) {
  if (!ctx) ctx = Context::Background();
  const auto ex = co_await boost::asio::this_coro::executor;
  if (alone(clients)) {
    auto r = co_await askClient(clients[0], std::move(ctx), std::move(m), true);
    if (!r) co_return Fail(r.error());
    co_return BatchResult{std::move(*r), true};
  }
  auto [fast, fctx] = picker::WithTimeout<std::optional<Msg>>(ctx, kDnsTimeout);
  for (const auto& c : clients) {
    if (dynamic_cast<rcodeClient*>(c.get()) != nullptr) {
      auto r = co_await c->ExchangeContext(fctx, m);
      fast.Close();
      if (!r) co_return Fail(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    fast.Go(ex, [c, fctx = fctx, m]() { return raceOne(c, fctx, m); });
  }
  auto won = co_await fast.Wait();
  if (won) co_return BatchResult{std::move(*won), true};
  const Error all = Error::New("all DNS requests failed");
  if (auto first = fast.Error()) co_return Fail(Errorf("{}, first error: {}", all, first));
  co_return Fail(all);
}

namespace {
Task<Result<Msg>> batchAll(Context::Ptr ctx, std::vector<ClientPtr> clients, Msg m) {
  auto b = co_await batchExchange(std::move(ctx), std::move(clients), std::move(m));
  if (!b) co_return Fail(b.error());
  co_return std::move(b->msg);
}

// The answer of the batch; the usual lone nameserver is asked with no
// frame, list or copy of this layer's.
Task<Result<Msg>> batchMsg(Context::Ptr ctx, const std::vector<ClientPtr>& clients, const Msg& m) {
  if (alone(clients)) return askClient(clients[0], std::move(ctx), m, true);
  return batchAll(std::move(ctx), clients, m);
}
}  // namespace

Resolver::Resolver(std::vector<ClientPtr> main, std::unique_ptr<dnsCache> cache, std::chrono::milliseconds ipv6Timeout)
    : ipv6Timeout_(ipv6Timeout),
      main_(std::move(main)),
      cache_(std::move(cache)),
      policy_(std::make_shared<const std::vector<std::shared_ptr<dnsPolicy>>>()) {}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

namespace {
Task<Result<Msg>> ready(Result<Msg> r) { co_return r; }
}  // namespace

// Not a coroutine: a fresh answer from the cache needs no frame of the
// miss's size, and a miss's frame holds only what a miss needs.
Task<Result<Msg>> Resolver::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  if (m.Question.empty()) return ready(Fail(Error::New("should have one question at least")));
  auto [cached, expire, found] = getMsgFromCache(*cache_, m.Question[0]);
  if (!found) return exchangeMissed(std::move(ctx), std::move(m));
  // The summary costs more than the lookup: only when the line is wanted.
  if (log::detail::Admit(log::LogLevel::Debug))
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", domainOf(m), msgToLogString(cached), localTime(expire));
  const auto now = std::chrono::system_clock::now();
  if (expire < now) {
    setMsgTTL(cached, 1);
    return staleHit(std::move(cached), std::move(m));
  }
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(expire - now).count();
  updateMsgTTL(cached, static_cast<std::uint32_t>(left));
  return ready(std::move(cached));
}

// A stale answer is given at once and fetched again in the background.
Task<Result<Msg>> Resolver::staleHit(Msg cached, Msg m) {
  if (takeBackground())
    spawn(co_await boost::asio::this_coro::executor, refresh(shared_from_this(), std::move(m)), "dns cache refresh");
  co_return cached;
}

Task<Result<Msg>> Resolver::exchangeMissed(Context::Ptr ctx, Msg m) {
  auto out = co_await exchangeWithoutCache(ctx, m);
  if (!out && (out.error().is(kDeadlineExceeded) || out.error().is(kCanceled))) {
    if (takeBackground()) {
      spawn(co_await boost::asio::this_coro::executor, refresh(shared_from_this(), std::move(m)), "dns cache refresh");
    }
  }
  co_return out;
}

Resolver::BackgroundSlot::~BackgroundSlot() { r.background_.fetch_sub(1, std::memory_order_relaxed); }

bool Resolver::takeBackground() {
  if (background_.fetch_add(1, std::memory_order_relaxed) < kMaxBackgroundRuns) return true;
  background_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

Task<Result<Msg>> Resolver::retry(std::shared_ptr<Resolver> self, Msg m) {
  // Counted only once the call starts: a request that joins a call in
  // flight runs nothing.
  if (!self->takeBackground()) co_return Fail(Error::New("too many DNS retries in the background"));
  const BackgroundSlot slot{*self};
  co_return co_await self->run(std::move(m));
}

Task<void> Resolver::refresh(std::shared_ptr<Resolver> self, Msg m) {
  const BackgroundSlot slot{*self};
  auto ctx = Context::WithTimeout(Context::Background(), kDnsTimeout, co_await boost::asio::this_coro::executor);
  (void)co_await self->exchangeWithoutCache(std::move(ctx), std::move(m));
}

// Not a coroutine: the usual run (an address of the lone nameserver) has a
// frame of its own size, under a kilobyte.
Task<Result<Msg>> Resolver::run(const Msg& m) {
  if (isIPRequest(m.Question[0]) && policy_->empty() && fallback_.empty() && alone(main_)) return runAlone(m);
  return runAll(m);
}

// Nothing to choose between: straight to the lone nameserver under the
// run's own context, ended as the exchange is (no frame of ipExchange's or
// batchMsg's, no context of the exchange's).
Task<Result<Msg>> Resolver::runAlone(const Msg& m) {
  // Independent of the callers: one of them leaving does not end the run.
  // Its timer is this thread's.
  auto ctx = Context::WithTimeout(Context::Background(), kDnsTimeout, co_await boost::asio::this_coro::executor);
  auto r = co_await askClient(main_[0], ctx, m, true, false);
  ctx->Cancel();
  if (r) putMsgToCache(*cache_, m.Question[0], *r);
  co_return r;
}

Task<Result<Msg>> Resolver::runAll(const Msg& m) {
  auto ctx = Context::WithTimeout(Context::Background(), kDnsTimeout, co_await boost::asio::this_coro::executor);
  const Question& q = m.Question[0];
  Result<Msg> r;
  bool cacheable = true;
  if (isIPRequest(q) && policy_->empty() && fallback_.empty()) {
    r = co_await batchMsg(ctx, main_, m);
  } else if (isIPRequest(q)) {
    r = co_await ipExchange(ctx, m);
  } else {
    r = co_await otherExchange(ctx, m, cacheable);
  }
  if (r && cacheable) putMsgToCache(*cache_, q, *r);
  co_return r;
}

Task<Result<Msg>> Resolver::otherExchange(Context::Ptr ctx, const Msg& m, bool& cacheable) {
  auto clients = matchPolicy(m);
  if (clients.empty()) clients = main_;
  auto b = co_await batchExchange(ctx, std::move(clients), m);
  if (!b) co_return Fail(b.error());
  cacheable = b->cacheable;
  co_return std::move(b->msg);
}

// Not a coroutine: each way has a frame of its own size (one frame with
// room for both was over a kilobyte, a slow allocation for every query).
Task<Result<Msg>> Resolver::exchangeWithoutCache(Context::Ptr ctx, const Msg& m) {
  if (!ctx->CanEnd()) return exchangeJoined(std::move(ctx), m);
  return exchangeLeaving(std::move(ctx), m);
}

Task<Result<Msg>> Resolver::exchangeJoined(Context::Ptr ctx, const Msg& m) {
  // Nothing to race and nobody leaves early (the local server's queries):
  // the call runs on this task, with no task, result slot or copies of
  // its own.
  (void)ctx;
  const auto ex = co_await boost::asio::this_coro::executor;
  const Question& q = m.Question[0];
  const std::string key = cacheKey(q.Name, q.Qtype, q.Qclass);
  auto self = shared_from_this();
  auto call = [&self, &m]() { return self->run(m); };
  singleflight::Group<Msg>::Outcome out;
  Error fault;
  try {
    out = co_await group(key).Do(key, call);
  } catch (const singleflight::PanicError& p) {
    // A fault in the call is an error here, as DoChan hands it out.
    fault = p.Unwrap() ? Error::Wrap(p.what(), {p.Unwrap()}) : Error::New(p.what());
  }
  if (fault) co_return Fail(fault);
  auto& [val, err, shared] = out;
  if (err) {
    if (!shared) (void)group(key).DoChan(ex, key, [self, m]() { return retry(self, m); });
    co_return Fail(err);
  }
  co_return std::move(val);
}

Task<Result<Msg>> Resolver::exchangeLeaving(Context::Ptr ctx, const Msg& m) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const Question& q = m.Question[0];
  const std::string key = cacheKey(q.Name, q.Qtype, q.Qclass);
  auto self = shared_from_this();
  auto ch = group(key).DoChan(ex, key, [self, m]() { return self->run(m); });
  std::optional<singleflight::Result<Msg>> got;
  if (auto waited = co_await (ch.Receive() || ctx->Wait()); waited.index() == 0) {
    got = std::get<0>(std::move(waited));
  } else {
    got = ch.TryReceive();
    if (!got) {
      spawn(ex, monitor(self, ch, m), "dns exchange monitor");
      co_return Fail(ctx->Err() ? ctx->Err() : kCanceled);
    }
  }
  if (got->Err) {
    // A failure nobody shared is tried once more in the background; its
    // success fills the cache.
    if (!got->Shared) (void)group(key).DoChan(ex, key, [self, m]() { return retry(self, m); });
    co_return Fail(got->Err);
  }
  co_return std::move(got->Val);
}

Task<void> Resolver::monitor(std::shared_ptr<Resolver> self, singleflight::ResultChan<Msg> ch, Msg m) {
  auto r = co_await ch.Receive();
  if (r.Err && !r.Shared) {
    const Question& q = m.Question[0];
    const auto ex = co_await boost::asio::this_coro::executor;
    const std::string key = cacheKey(q.Name, q.Qtype, q.Qclass);
    (void)self->group(key).DoChan(ex, key, [self, m]() { return retry(self, m); });
  }
}

std::vector<ClientPtr> Resolver::matchPolicy(const Msg& m) const {
  if (policy_->empty()) return {};
  const std::string domain = domainOf(m);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    auto c = p->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  const std::string domain = domainOf(m);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f->MatchDomain(domain)) return true;
  return false;
}


Task<Result<Msg>> Resolver::ipExchange(Context::Ptr ctx, const Msg& m) {
  if (auto clients = matchPolicy(m); !clients.empty()) co_return co_await batchMsg(ctx, std::move(clients), m);
  if (shouldOnlyQueryFallback(m)) co_return co_await batchMsg(ctx, fallback_, m);
  auto main = co_await batchMsg(ctx, main_, m);
  if (fallback_.empty()) co_return main;
  if (main) {
    const auto ips = msgToIP(*main);
    bool matched = false;
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_)
        if (f->MatchIp(ip)) matched = true;
    }
    if (!ips.empty() && !matched) co_return main;
  }
  co_return co_await batchMsg(ctx, fallback_, m);
}

Task<Result<resolver::Addrs>> Resolver::lookupIP(Context::Ptr ctx, std::string host, std::uint16_t qtype) {
  if (auto ip = netip::Addr::Parse(host)) {
    const auto plain = ip->Unmap();
    if (qtype == TypeA && plain.Is4()) co_return resolver::Addrs{plain};
    if (qtype == TypeAAAA && !plain.Is4()) co_return resolver::Addrs{*ip};
    co_return Fail(resolver::kIPVersion);
  }
  Msg m;
  m.SetQuestion(Fqdn(host), qtype);
  auto r = co_await ExchangeContext(std::move(ctx), std::move(m));
  if (!r) co_return Fail(r.error());
  auto ips = msgToIP(*r);
  if (ips.empty()) co_return Fail(resolver::kIPNotFound);
  co_return ips;
}

Task<Result<resolver::Addrs>> Resolver::LookupIPv4(Context::Ptr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), TypeA);
}

Task<Result<resolver::Addrs>> Resolver::LookupIPv6(Context::Ptr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), TypeAAAA);
}

// The AAAA side of a dual lookup: its list once it ended well, and its end.
struct Resolver::V6Lookup {
  once::WaitGroup done{1};
  std::optional<resolver::Addrs> ips;
};

// Runs the AAAA half of a dual lookup beside the caller's A lookup.
std::shared_ptr<Resolver::V6Lookup> Resolver::startV6Lookup(const Executor& ex, std::shared_ptr<Resolver> self,
                                                  const Context::Ptr& ctx, const std::string& host) {
  auto v6 = std::make_shared<V6Lookup>();
  spawn(
      ex,
      [self = std::move(self), ctx, host, v6]() -> Task<void> {
        auto r = co_await self->lookupIP(ctx, host, TypeAAAA);
        if (r) v6->ips = std::move(*r);
        v6->done.Done();
      },
      "dns AAAA lookup");
  return v6;
}

Task<Result<resolver::Addrs>> Resolver::LookupIP(Context::Ptr ctx, std::string host) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto v6 = startV6Lookup(ex, shared_from_this(), ctx, host);
  auto a = co_await lookupIP(ctx, host, TypeA);
  boost::asio::steady_timer timer(ex, ipv6Timeout_.count() > 0 ? ipv6Timeout_ : std::chrono::milliseconds(100));
  auto first = co_await (v6->done.Wait() || timer.async_wait(kAwaitTuple));
  resolver::Addrs out = a ? *a : resolver::Addrs{};
  // A late AAAA answer leaves the A list as it stands, even an empty one:
  // the facade's resolve functions turn an empty list into "couldn't find ip".
  if (first.index() == 1) co_return out;
  if (!v6->ips && !a) co_return Fail(resolver::kIPNotFound);
  if (v6->ips) out.insert(out.end(), v6->ips->begin(), v6->ips->end());
  co_return out;
}

Task<Result<resolver::Addrs>> Resolver::LookupIPPrimaryIPv4(Context::Ptr ctx, std::string host) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto v6 = startV6Lookup(ex, shared_from_this(), ctx, host);
  auto a = co_await lookupIP(ctx, host, TypeA);
  if (a) co_return a;
  (void)co_await v6->done.Wait();
  if (v6->ips) co_return *v6->ips;
  co_return Fail(resolver::kIPNotFound);
}

Task<Result<std::string>> Resolver::ResolveECH(Context::Ptr ctx, std::string host) {
  Msg m;
  m.SetQuestion(Fqdn(host), TypeHTTPS);
  auto r = co_await ExchangeContext(std::move(ctx), std::move(m));
  if (!r) co_return Fail(r.error());
  for (const auto& rr : r->Answer) {
    if (rr.Type != TypeHTTPS) continue;
    if (auto ech = rr.Param(SVCBKeyECH)) co_return std::string(*ech);
  }
  co_return Fail(Error::New("no ECH config found in DNS records"));
}

// ---- the set ----

void Resolvers::ClearCache() {
  if (Main) Main->ClearCache();
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}

void Resolvers::ResetConnection() {
  if (Main) Main->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}

Task<Result<resolver::Addrs>> Resolvers::LookupIP(Context::Ptr ctx, std::string host) {
  return Main->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<resolver::Addrs>> Resolvers::LookupIPv4(Context::Ptr ctx, std::string host) {
  return Main->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<resolver::Addrs>> Resolvers::LookupIPv6(Context::Ptr ctx, std::string host) {
  return Main->LookupIPv6(std::move(ctx), std::move(host));
}
Task<Result<Msg>> Resolvers::ExchangeContext(Context::Ptr ctx, Msg m) {
  return Main->ExchangeContext(std::move(ctx), std::move(m));
}
Task<Result<std::string>> Resolvers::ResolveECH(Context::Ptr ctx, std::string host) {
  return Main->ResolveECH(std::move(ctx), std::move(host));
}

// ---- construction ----

Result<Resolvers> NewResolver(const Config& cfg) {
  const std::chrono::milliseconds ipv6Timeout(cfg.IPv6Timeout);
  auto bootstrapClients = transform(cfg.DefaultNameserver, nullptr);
  if (!bootstrapClients) return Fail(bootstrapClients.error());
  auto bootstrap = std::make_shared<Resolver>(std::move(*bootstrapClients), newCache(cfg), ipv6Timeout);

  // One client per distinct nameserver across every list.
  std::vector<std::pair<NameServer, ClientPtr>> made;
  auto clientsOf = [&](const std::vector<NameServer>& servers) -> Result<std::vector<ClientPtr>> {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      auto it = std::find_if(made.begin(), made.end(), [&](const auto& p) { return Equal(p.first, ns); });
      if (it != made.end()) {
        out.push_back(it->second);
        continue;
      }
      auto c = transform({ns}, bootstrap);
      if (!c) return Fail(c.error());
      made.emplace_back(ns, c->front());
      out.push_back(c->front());
    }
    return out;
  };
  auto policiesOf = [&](const std::vector<Policy>& list) -> Result<std::vector<std::shared_ptr<dnsPolicy>>> {
    std::vector<std::shared_ptr<dnsPolicy>> out;
    std::shared_ptr<domainTriePolicy> open;
    auto close = [&] {
      if (!open) return;
      open->trie.Optimize();
      out.push_back(std::move(open));
      open.reset();
    };
    for (const auto& p : list) {
      auto clients = clientsOf(p.NameServers);
      if (!clients) return Fail(clients.error());
      if (p.Matcher) {
        close();
        out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(*clients)));
        continue;
      }
      if (!open) open = std::make_shared<domainTriePolicy>();
      if (auto st = open->trie.Insert(p.Domain, std::move(*clients)); !st) return Fail(st.error());
    }
    close();
    return out;
  };

  Resolvers set;
  auto mainClients = clientsOf(cfg.NameServer);
  if (!mainClients) return Fail(mainClients.error());
  auto mainPolicy = policiesOf(cfg.NameServerPolicy);
  if (!mainPolicy) return Fail(mainPolicy.error());
  set.Main = std::make_shared<Resolver>(std::move(*mainClients), newCache(cfg), ipv6Timeout);
  set.Main->policy_ = std::make_shared<const std::vector<std::shared_ptr<dnsPolicy>>>(std::move(*mainPolicy));
  set.Main->defaultResolver_ = bootstrap;

  if (!cfg.ProxyServerNameserver.empty()) {
    auto c = clientsOf(cfg.ProxyServerNameserver);
    if (!c) return Fail(c.error());
    auto pol = policiesOf(cfg.ProxyServerPolicy);
    if (!pol) return Fail(pol.error());
    set.ProxyResolver = std::make_shared<Resolver>(std::move(*c), newCache(cfg), ipv6Timeout);
    set.ProxyResolver->policy_ = std::make_shared<const std::vector<std::shared_ptr<dnsPolicy>>>(std::move(*pol));
  }
  if (!cfg.DirectNameServer.empty()) {
    auto c = clientsOf(cfg.DirectNameServer);
    if (!c) return Fail(c.error());
    set.DirectResolver = std::make_shared<Resolver>(std::move(*c), newCache(cfg), ipv6Timeout);
    if (cfg.DirectFollowPolicy) set.DirectResolver->policy_ = set.Main->policy_;
  }
  if (!cfg.Fallback.empty()) {
    auto c = clientsOf(cfg.Fallback);
    if (!c) return Fail(c.error());
    set.Main->fallback_ = std::move(*c);
    set.Main->fallbackDomainFilters_ = cfg.FallbackDomainFilter;
    set.Main->fallbackIPFilters_ = cfg.FallbackIPFilter;
  }
  return set;
}

std::shared_ptr<Resolvers> NewSystemResolver(std::string path) {
  Config empty;
  auto set = std::make_shared<Resolvers>(*NewResolver(empty));
  std::vector<NameServer> builtins(2);
  builtins[0].Addr = "1.1.1.1:53";
  builtins[1].Addr = "8.8.8.8:53";
  auto defaults = transform(builtins, nullptr);
  set->Main->main_ = {std::make_shared<systemClient>(std::move(*defaults), std::move(path))};
  return set;
}

void InitSystemResolver() { resolver::SetSystemResolver(NewSystemResolver()); }

}  // namespace drovane::dns
