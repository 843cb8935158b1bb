/*
 * Builds a proxy group's member list from its providers and filters, tests the members, and
 * decides from dial results when a health check is due. A reader goes through members, which
 * compares provider versions with the cached entry and calls rebuild when they differ. Dials go
 * through trackedDial or packetDial, which report failures to onDialFailed; countFailure then
 * counts them and runs the check its caller handed in. failedTimes_ and failedTesting_ tie the two
 * sides together: healthCheck sets the flag while it runs and resets the count as it ends. Options
 * must pass Check before a group is constructed from them.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "adapter/outboundgroup/group.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/batch/batch.h"
#include "common/net/relay/early.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace drovane::outboundgroup {

namespace {

// A function-local static is initialised on first use, so other static initialisers may ask for
// the URL whatever their order.
std::mutex& testUrlMu() {
  static std::mutex mu;
  return mu;
}
std::string& testUrlValue() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

// Empty pieces are kept: "zzz`" cut at the backtick gives "zzz" and "". Empty text gives one empty
// piece, not none, so callers test for empty text first.
std::vector<std::string> CutAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Empty text gives an empty vector, which the callers read as no filter at all. The first piece
// that does not compile ends the work, and its error names the group, the option and the piece.
Result<std::vector<RegexPtr>> CompileAll(const std::string& name, std::string_view text, std::string_view key) {
  std::vector<RegexPtr> out;
  if (text.empty()) return out;
  for (const auto& piece : CutAt(text, '`')) {
    auto re = rules::common::Regex::CompileCaseSensitive(piece, std::string(key));
    if (!re) return Fail(Errorf("proxy group {}: invalid {} regex {}: {}", name, key, piece, re.error()));
    out.push_back(*re);
  }
  return out;
}

// The casts matter: std::tolower is undefined for a negative char other than EOF.
bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IgnoredFailure(constant::AdapterType t) {
  using constant::AdapterType;
  return t == AdapterType::Direct || t == AdapterType::Reject || t == AdapterType::RejectDrop ||
         t == AdapterType::Compatible || t == AdapterType::Pass;
}

}  // namespace

// Returns a copy made under the lock, so a later SetDefaultTestURL cannot change a string the
// caller holds.
std::string DefaultTestURL() {
  std::lock_guard lock(testUrlMu());
  return testUrlValue();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(testUrlMu());
  testUrlValue() = std::move(url);
}

// The compiled expressions are thrown away here and compiled again in the constructor, which has
// no way to return an error.
Result<GroupBaseOption> GroupBase::Check(const GroupBaseOption& option) {
  if (auto f = CompileAll(option.Name, option.Filter, "filter"); !f) return Fail(f.error());
  if (auto f = CompileAll(option.Name, option.ExcludeFilter, "exclude-filter"); !f) return Fail(f.error());
  return option;
}

// A zero timeout or failure limit selects the default, 5000 or 5. cached_ starts with an entry
// that has no list, so the first read rebuilds.
GroupBase::GroupBase(GroupBaseOption o)
    : Base(outbound::NamedParams(o.Name, o.Type)),
      hidden_(o.Hidden),
      icon_(o.Icon),
      providers_(std::move(o.Providers)),
      testTimeout_(o.TestTimeout == 0 ? 5000 : o.TestTimeout),
      maxFailedTimes_(o.MaxFailedTimes == 0 ? 5 : o.MaxFailedTimes),
      emptyFallback_(std::move(o.EmptyFallback)),
      cached_(std::make_shared<const Cached>()) {
  // Checked by Check; a bad expression here is a programming fault.
  filterRegs_ = CompileAll(o.Name, o.Filter, "filter").value();
  excludeFilterRegs_ = CompileAll(o.Name, o.ExcludeFilter, "exclude-filter").value();
  if (!o.ExcludeType.empty()) excludeTypeArray_ = CutAt(o.ExcludeType, '|');
  // Entry i belongs to providers_[i] and is null when that provider is not a ProviderBase. The raw
  // pointers stay valid because providers_ owns the objects.
  for (const auto& p : providers_) fast_.push_back(dynamic_cast<const provider::ProviderBase*>(p.get()));
}

void GroupBase::Touch() const {
  for (const auto& p : providers_) p->Touch();
}

std::shared_ptr<const ProxyList> GroupBase::Members::share() const { return own_ ? own_ : hold_->list; }

std::shared_ptr<const ProxyList> GroupBase::GetProxies(bool touch) const { return members(touch).share(); }

GroupBase::Members GroupBase::members(bool touch) const {
  // Stack room for the versions of the usual handful of providers.
  std::uint32_t small[8];
  std::vector<std::uint32_t> big;
  std::uint32_t* versions = small;
  if (providers_.size() > std::size(small)) {
    big.resize(providers_.size());
    versions = big.data();
  }
  // Versions are read before the lists, and that order matters. If a provider moves from version 3
  // to 4 before its list is taken, the new list is stored under 3, and the next call sees 4 and
  // rebuilds. Read the other way round, an old list could be filed under the new version and stay.
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    if (touch) providers_[i]->Touch();
    versions[i] = providers_[i]->Version();
  }
  Members m;
  m.hold_ = cached_.read();
  if (m.hold_->list && std::equal(m.hold_->versions.begin(), m.hold_->versions.end(), versions,
                                  versions + providers_.size())) {
    m.list_ = m.hold_->list.get();
    return m;
  }
  // The outdated entry is let go first, so the result holds either a cache entry or its own list,
  // not both.
  m.hold_ = {};
  m.own_ = rebuild(std::vector<std::uint32_t>(versions, versions + providers_.size()));
  m.list_ = m.own_.get();
  return m;
}

std::shared_ptr<const ProxyList> GroupBase::rebuild(const std::vector<std::uint32_t>& versions) const {
  std::lock_guard lock(getProxiesMutex_);
  // Threads that waited on the mutex for the same versions find the list the first one built.
  if (auto cached = cached_.read(); cached->list && cached->versions == versions) return cached->list;

  auto listOf = [&](std::size_t i) -> std::shared_ptr<const ProxyList> {
    if (fast_[i]) return fast_[i]->Snapshot();
    return std::make_shared<const ProxyList>(providers_[i]->Proxies());
  };
  ProxyList gathered;
  if (filterRegs_.empty()) {
    for (std::size_t i = 0; i < providers_.size(); ++i) {
      auto l = listOf(i);
      gathered.insert(gathered.end(), l->begin(), l->end());
    }
  } else {
    for (std::size_t i = 0; i < providers_.size(); ++i) {
      auto l = listOf(i);
      // A Compatible provider's list skips the filter but still meets the exclusions below.
      if (providers_[i]->VehicleType() == constant::provider::VehicleType::Compatible) {
        gathered.insert(gathered.end(), l->begin(), l->end());
        continue;
      }
      // The set is per provider: a name repeated within one list is taken once, while the same
      // name from another provider is added again here.
      std::set<std::string> seen;
      for (const auto& re : filterRegs_) {
        for (const auto& p : *l) {
          const std::string name = p->Name();
          if (seen.contains(name) || !re->MatchString(name)) continue;
          seen.insert(name);
          gathered.push_back(p);
        }
      }
    }
  }
  // The loop above grouped by expression within each provider; this groups across them. With
  // filter "A`B" and providers {B1, A1, AB} and {B2, A2, AB}, gathered is A1 AB B1 A2 AB B2 and
  // becomes A1 AB A2 B1 B2. With a single expression this is skipped, so names shared between
  // providers stay doubled.
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    ProxyList regrouped;
    std::set<std::string> names;
    for (const auto& re : filterRegs_) {
      for (const auto& p : gathered) {
        const std::string name = p->Name();
        if (names.contains(name) || !re->MatchString(name)) continue;
        names.insert(name);
        regrouped.push_back(p);
      }
    }
    // What no expression matches came from a Compatible provider; it goes last, once per name.
    for (const auto& p : gathered) {
      if (names.insert(p->Name()).second) regrouped.push_back(p);
    }
    gathered = std::move(regrouped);
  }
  if (!excludeFilterRegs_.empty()) {
    std::erase_if(gathered, [&](const ProxyPtr& p) {
      const std::string name = p->Name();
      return std::any_of(excludeFilterRegs_.begin(), excludeFilterRegs_.end(),
                         [&](const RegexPtr& re) { return re->MatchString(name); });
    });
  }
  if (!excludeTypeArray_.empty()) {
    std::erase_if(gathered, [&](const ProxyPtr& p) {
      const auto type = constant::String(p->Type());
      return std::any_of(excludeTypeArray_.begin(), excludeTypeArray_.end(),
                         [&](const std::string& t) { return SameFold(t, type); });
    });
  }
  // The fallback list is not cached, so calls keep rebuilding until a provider yields a member.
  if (gathered.empty()) return std::make_shared<const ProxyList>(ProxyList{emptyFallback_});
  auto list = std::make_shared<const ProxyList>(std::move(gathered));
  cached_.store(std::make_shared<const Cached>(Cached{versions, list}));
  return list;
}

std::vector<std::string> GroupBase::allNames() const {
  std::vector<std::string> out;
  for (const auto& p : *members(false)) out.push_back(p->Name());
  return out;
}

// Members are tested in a batch limited to kGroupTestConcurrency at once. The result maps names to
// delays and holds just the members that answered; it is an error when none did.
Task<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(Context::Ptr ctx, std::string url,
                                                                      StatusRanges expected) {
  const auto members = GetProxies(false);
  auto [b, bctx] = batch::New<std::uint16_t>(ctx, batch::WithConcurrencyNum(kGroupTestConcurrency));
  (void)bctx;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto results = std::make_shared<std::map<std::string, std::uint16_t>>();
  auto mu = std::make_shared<std::mutex>();
  std::size_t key = 0;
  for (const auto& p : *members) {
    auto test = [ctx, p, url, expected, results, mu]() -> Task<Result<std::uint16_t>> {
      auto d = co_await p->URLTest(ctx, url, expected);
      if (d) {
        std::lock_guard lock(*mu);
        (*results)[p->Name()] = *d;
      }
      // Failures are left out of the map, not failures of the batch.
      co_return std::uint16_t{0};
    };
    // Keys are running numbers rather than names, so two members sharing a name remain separate
    // tasks.
    b.Go(ex, std::to_string(key++), std::move(test));
  }
  (void)co_await b.Wait();
  std::lock_guard lock(*mu);
  if (results->empty()) co_return Fail(Error::New("get delay: all proxies timeout"));
  co_return *results;
}

Task<void> GroupBase::healthCheck() {
  // exchange returns the old value, so one caller gets through and a call made during a check
  // returns at once without waiting for it.
  if (failedTesting_.exchange(true)) co_return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  auto [b, bctx] = batch::New<bool>(Context::Background());
  (void)bctx;
  const auto ex = co_await boost::asio::this_coro::executor;
  std::size_t key = 0;
  for (const auto& p : providers_) {
    auto check = [p]() -> Task<Result<bool>> {
      co_await p->HealthCheck();
      co_return true;
    };
    b.Go(ex, std::to_string(key++), std::move(check));
  }
  (void)co_await b.Wait();
  // The count is cleared before the flag, so whoever sees the check ended does not find the old
  // count.
  failedTimes_.store(0);
  failedTesting_.store(false);
}

void GroupBase::onDialFailed(constant::AdapterType memberType, const Error& err, std::function<Task<void>()> check) {
  if (IgnoredFailure(memberType) || err.is(outbound::kNoSupport)) return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  // Counting runs as its own task on the pool, so the failed dial returns without waiting for a
  // check. self keeps the group alive until then.
  spawn(io_pool().next(), countFailure(std::move(self), err, std::move(check)), "group failure accounting");
}

// Arguments are taken by value because the coroutine outlives its caller's scope. A refused
// connection runs the check at once and is not counted.
Task<void> GroupBase::countFailure(std::shared_ptr<GroupBase> self, Error err, std::function<Task<void>()> check) {
  // The system's text is capitalised; the errno says it either way.
  if (err.is_errno(ECONNREFUSED) || err.text().find("connection refused") != std::string::npos) {
    co_await check();
    co_return;
  }
  bool run = false;
  {
    std::lock_guard lock(self->failedTestMux_);
    // With a limit of 5, the first failure opens the time window and the fifth finds before at 4
    // and asks for the check.
    const int before = self->failedTimes_.fetch_add(1);
    if (before == 0) {
      log::Debugln("ProxyGroup: {} first failed", self->Name());
      self->failedTime_ = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - self->failedTime_ > self->testTimeout_) {
      // The window has passed: this failure clears the count without being counted itself, and the
      // next one opens a new window.
      self->failedTimes_.store(0);
    } else {
      log::Debugln("ProxyGroup: {} failed count: {}", self->Name(), before + 1);
      if (before + 1 >= self->maxFailedTimes_) {
        log::Warnln("because {} failed multiple times, activate health check", self->Name());
        run = true;
      }
    }
  }
  // The check runs outside the lock (a lock is never held across a wait);
  // failures meanwhile keep counting and the check resets the count.
  if (run) co_await check();
}

void GroupBase::onDialSuccess() {
  // During a check the count is left alone, since the check resets it.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<Result<constant::ConnPtr>> GroupBase::trackedDial(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                                       ProxyPtr member, std::function<Task<void>()> check) {
  auto c = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!c) {
    onDialFailed(member->Type(), c.error(), check);
    co_return Fail(c.error());
  }
  constant::AppendToChains(**c, *this);
  // Such a connection has yet to prove itself, so its first write decides between failure and
  // success. The hook holds the group weakly and does nothing once it is gone.
  if (net::NeedHandshake(*c)) {
    std::weak_ptr<GroupBase> weak = std::static_pointer_cast<GroupBase>(shared_from_this());
    const auto type = member->Type();
    (*c)->Hooks().OnFirstWrite([weak, type, check](Error err) {
      auto self = weak.lock();
      if (!self) return;
      if (err) self->onDialFailed(type, err, check);
      else self->onDialSuccess();
    });
  }
  co_return std::move(*c);
}

Task<Result<constant::PacketConnPtr>> GroupBase::packetDial(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata,
                                                            ProxyPtr member,
                                                            std::function<Task<void>()> check) {
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!pc) {
    // An empty check means the failure is not counted; countFailure would call it, and calling an
    // empty std::function throws.
    if (check) onDialFailed(member->Type(), pc.error(), std::move(check));
    co_return Fail(pc.error());
  }
  constant::AppendToChains(**pc, *this);
  co_return std::move(*pc);
}

}  // namespace drovane::outboundgroup
