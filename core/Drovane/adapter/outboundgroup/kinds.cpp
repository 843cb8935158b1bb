// The four group kinds: select, url-test, fallback and load-balance.

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group.h"
#include "common/utils/json_string.h"
#include "common/utils/ranges.h"

namespace drovane::outboundgroup {

namespace {

// Cuts spaces, tabs and line breaks from both ends. Empty or all-blank text becomes "*", which
// URLTestAll and SetAsync turn into empty range text before parsing. For " 200 ", b is 1 and e is
// 3, so three characters are taken and "200" remains.
std::string TrimmedStatus(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "*";
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::shared_ptr<const std::string> Text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The view's members but "all", which ViewText writes.
nlohmann::json BaseView(const GroupBase& g, std::string_view type, const std::string& testUrl) {
  nlohmann::json j;
  j["type"] = type;
  j["testUrl"] = testUrl;
  j["hidden"] = g.Hidden();
  j["icon"] = g.Icon();
  // A group without an empty fallback reports an empty string, so the key is present either way.
  j["emptyFallback"] = g.EmptyFallback() ? g.EmptyFallback()->Name() : std::string();
  return j;
}

// The view as its tree with "all" would be written. The members' names go
// in as they are, without a tree of them: a line's GLOBAL holds tens of
// thousands, and making and writing their tree was most of the core's
// groups report. A name that needs an escape takes the tree's writing.
// "all" is the first key in order, where the tree's sorted dump puts it.
std::string ViewText(const GroupBase& g, const nlohmann::json& rest) {
  std::string out = "{\"all\":[";
  bool plain = true;
  for (const auto& p : *g.GetProxies(false)) {
    const std::string name = p->Name();
    // The first name that needs an escape ends the loop. What was written so far is then thrown
    // away, since the branch after the loop assigns out anew from allNames().
    plain = utils::IsPlainJSONText(name);
    if (!plain) break;
    // Works as the "not the first member" test: after any member the last character is its closing
    // quote, even if the name itself ends in a bracket.
    if (out.back() != '[') out += ',';
    out += '"';
    out += name;
    out += '"';
  }
  if (!plain) out = "{\"all\":" + nlohmann::json(g.allNames()).dump();
  else out += ']';
  // rest must be an object with at least one key, as BaseView makes it. Its dump is appended from
  // index 1, so its opening brace is dropped and its closing brace ends the whole text:
  // {"all":["a"] and {"hidden":false} join to {"all":["a"],"hidden":false}.
  const std::string tail = rest.dump();
  out += ',';
  out.append(tail, 1);
  return out;
}

// Of several members with the same name the earliest in the list wins. Null means that none has
// it, which the Set methods report as an error.
ProxyPtr FirstNamed(const ProxyList& list, const std::string& name) {
  for (const auto& p : list)
    if (p->Name() == name) return p;
  return nullptr;
}

}  // namespace

// ---- select

Selector::Selector(GroupBaseOption base, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      selected_(Text(EmptyFallback() ? EmptyFallback()->Name() : std::string())) {}

// Turns the stored name into a member. Only the name is kept as the user's choice, so a changed
// member list is searched anew and the choice survives the change.
ProxyPtr Selector::selectedProxy(bool touch) const {
  auto list = members(touch);
  auto selected = selected_.read();
  // The member of the last answer, while neither the list nor the choice
  // moved. The choice holds its list and name, so equal addresses are the
  // same objects.
  {
    auto choice = choice_.read();
    if (choice && choice->list.get() == list.get() && choice->selected.get() == selected.get()) return choice->member;
  }
  ProxyPtr member = FirstNamed(*list, *selected);
  // The chosen name is not in the list: the first member answers, but selected_ stays as it is, so
  // the choice takes effect again once a member of that name is back. The list must not be empty
  // here.
  if (!member) member = list->front();
  // Callers may get here at the same time and overwrite each other. Each store puts in a whole new
  // Choice, and one made from an older list or name fails the address comparison above and is
  // worked out again.
  choice_.store(std::make_shared<const Choice>(Choice{list.share(), selected.share(), member}));
  return member;
}

Status Selector::Set(const std::string& name) {
  if (!FirstNamed(*members(false), name)) return Fail(Error::New("proxy not exist"));
  selected_.store(Text(name));
  return {};
}

// Stores the name without looking for it among the members, unlike Set. Until a member has that
// name, selectedProxy answers with the first one.
void Selector::ForceSet(const std::string& name) { selected_.store(Text(name)); }

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

std::shared_ptr<constant::Proxy> Selector::Unwrap(const constant::Metadata&, bool touch) {
  return selectedProxy(touch);
}

Task<Result<constant::ConnPtr>> Selector::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // Real traffic passes true for touch, while the status queries such as Now and SupportUDP pass
  // false.
  auto member = selectedProxy(true);
  auto c = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  // Reached only when the member's dial succeeded; a failure goes back to the caller as it is. The
  // other kinds dial through trackedDial with a health check to run, which a fixed choice does not
  // use.
  constant::AppendToChains(**c, *this);
  co_return std::move(*c);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context::Ptr ctx,
                                                                    std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await packetDial(std::move(ctx), std::move(metadata), selectedProxy(true));
}

bool Selector::SupportUDP() const { return !disableUDP_ && selectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return selectedProxy(false)->IsL3Protocol(metadata);
}

Result<std::string> Selector::MarshalJSON() const {
  // The default test URL is shown as an empty string, so only a URL that differs from it appears.
  // The other kinds write theirs unchanged.
  auto j = BaseView(*this, "Selector", testUrl_ == DefaultTestURL() ? std::string() : testUrl_);
  j["now"] = Now();
  return ViewText(*this, j);
}

// ---- url-test

URLTest::URLTest(GroupBaseOption base, const GroupCommonOption& option, std::uint16_t tolerance)
    : GroupBase(std::move(base)),
      testUrl_(option.URL),
      expectedStatus_(TrimmedStatus(option.ExpectedStatus)),
      tolerance_(tolerance),
      disableUDP_(option.DisableUDP),
      selected_(Text("")) {}

// Without a kept pick the next fast() goes to pick() instead of waiting out the ten seconds.
// fastNode_ is left alone, so the tolerance rule still favours the node used before.
void URLTest::resetPick() const { kept_.store(nullptr); }

// Answers with the last pick for ten seconds and otherwise makes a new one under pickMu_. The
// first look at kept_ is made without that mutex, so callers in the common case don't queue behind
// a pick in progress.
ProxyPtr URLTest::fast(bool touch) const {
  constexpr auto kKeep = std::chrono::seconds(10);
  if (auto kept = kept_.read(); kept && std::chrono::steady_clock::now() - kept->at < kKeep) {
    // A kept answer never reaches members(touch), so the group's use has to be noted here.
    if (touch) Touch();
    return kept->node;
  }
  // Also guards fastNode_, which pick() reads and writes with no lock of its own. pick() must
  // therefore be called with this mutex held.
  std::lock_guard lock(pickMu_);
  // Another caller may have picked while this one waited.
  if (auto kept = kept_.read(); kept && std::chrono::steady_clock::now() - kept->at < kKeep) {
    if (touch) Touch();
    return kept->node;
  }
  ProxyPtr node = pick(touch);
  kept_.store(std::make_shared<const Pick>(Pick{node, std::chrono::steady_clock::now()}));
  return node;
}

ProxyPtr URLTest::pick(bool touch) const {
  auto list = members(touch);
  const ProxyList& all = *list;
  // A fixed member wins over a faster one as long as it is alive. When it is dead or gone the
  // search by delay below decides, but selected_ is not cleared, so the member is taken again
  // after it recovers. Fallback, by contrast, drops its fix.
  if (auto selected = selected_.read(); !selected->empty()) {
    for (const auto& p : all) {
      if (p->Name() == *selected && p->AliveForTestUrl(testUrl_)) {
        fastNode_ = p;
        return p;
      }
    }
  }
  // The first member is the starting point without an alive test, so there is an answer even when
  // every member is dead.
  ProxyPtr best = all.front();
  std::uint16_t bestDelay = best->LastDelayForTestUrl(testUrl_);
  bool fastSeen = false;
  const std::string fastName = fastNode_ ? fastNode_->Name() : std::string();
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& p = all[i];
    if (fastNode_ && p->Name() == fastName) fastSeen = true;
    if (!p->AliveForTestUrl(testUrl_)) continue;
    const auto d = p->LastDelayForTestUrl(testUrl_);
    // Strictly less, so of two members with equal delay the earlier one in the list stays.
    if (d < bestDelay) {
      best = p;
      bestDelay = d;
    }
  }
  // Keeps small changes in delay from moving traffic between nodes. The previous pick stays if the
  // loop met it, it is alive, and it is at most tolerance_ slower than the best: with a best of
  // 100 and a tolerance of 50, a node at 140 stays and one at 160 gives way to the best.
  const bool keep = fastNode_ && fastSeen && fastNode_->AliveForTestUrl(testUrl_) &&
                    fastNode_->LastDelayForTestUrl(testUrl_) <= static_cast<std::uint16_t>(bestDelay + tolerance_);
  if (!keep) fastNode_ = best;
  return fastNode_;
}

Status URLTest::Set(const std::string& name) {
  if (!FirstNamed(*members(false), name)) return Fail(Error::New("proxy not exist"));
  selected_.store(Text(name));
  // Must follow the store. In the other order a caller in between could pick by the old name and
  // have that pick kept for ten seconds.
  resetPick();
  return {};
}

void URLTest::ForceSet(const std::string& name) {
  selected_.store(Text(name));
  resetPick();
}

std::string URLTest::Now() const { return fast(false)->Name(); }

std::shared_ptr<constant::Proxy> URLTest::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

// Resets on both sides of the check: before it, so that callers meanwhile don't rest on the old
// pick, and after it, because a pick made during the check may rest on delays that have since been
// replaced.
Task<void> URLTest::groupHealthCheck() {
  resetPick();
  co_await healthCheck();
  resetPick();
}

std::function<Task<void>()> URLTest::healthCheckOnFailure() {
  // The callback holds the group weakly, so a waiting one doesn't keep a replaced group alive.
  // shared_from_this() needs the group to be owned by a shared_ptr, which is why NewURLTest builds
  // it with make_shared.
  std::weak_ptr<URLTest> weak = std::static_pointer_cast<URLTest>(shared_from_this());
  return [weak]() -> Task<void> {
    if (auto self = weak.lock()) co_await self->groupHealthCheck();
  };
}

Task<Result<constant::ConnPtr>> URLTest::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await trackedDial(std::move(ctx), std::move(metadata), fast(true), healthCheckOnFailure());
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(Context::Ptr ctx,
                                                                   std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await packetDial(std::move(ctx), std::move(metadata), fast(true), healthCheckOnFailure());
}

bool URLTest::SupportUDP() const { return !disableUDP_ && fast(false)->SupportUDP(); }

bool URLTest::IsL3Protocol(const constant::Metadata& metadata) const { return fast(false)->IsL3Protocol(metadata); }

Task<Result<std::map<std::string, std::uint16_t>>> URLTest::URLTestAll(Context::Ptr ctx) {
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_ == "*" ? "" : expectedStatus_);
  // Named before the co_await (common/async/task.h).
  StatusRanges ranges = expected ? *expected : StatusRanges{};
  // The base must be named: inside this class a plain URLTest means the class itself, not the
  // inherited method.
  co_return co_await GroupBase::URLTest(std::move(ctx), testUrl_, std::move(ranges));
}

Result<std::string> URLTest::MarshalJSON() const {
  auto j = BaseView(*this, "URLTest", testUrl_);
  j["now"] = Now();
  j["expectedStatus"] = expectedStatus_;
  // The stored choice, which may differ from "now" while the fixed member is dead or missing;
  // empty when nothing is fixed.
  j["fixed"] = *selected_.read();
  return ViewText(*this, j);
}

// ---- fallback

Fallback::Fallback(GroupBaseOption base, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(TrimmedStatus(option.ExpectedStatus)),
      selected_(Text("")) {}

// Takes the first alive member in list order, or the fixed one while it is alive. With A, B, C and
// a dead fixed B, this call passes over A, drops the fix at B and tries C; the next call, with no
// fix left, starts at A again.
ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto list = members(touch);
  auto selected = selected_.read();
  bool fixed = !selected->empty();
  for (const auto& p : *list) {
    if (fixed) {
      if (p->Name() != *selected) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      // The fixed member is dead: drop the fix, unless it changed meanwhile.
      auto expected = selected.share();
      selected_.compare_exchange_strong(expected, Text(""));
      fixed = false;
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return list->front();
}

Status Fallback::Set(const std::string& name) {
  if (!FirstNamed(*members(false), name)) return Fail(Error::New("proxy not exist"));
  selected_.store(Text(name));
  return {};
}

Task<Status> Fallback::SetAsync(std::string name) {
  auto member = FirstNamed(*members(false), name);
  if (!member) co_return Fail(Error::New("proxy not exist"));
  selected_.store(Text(name));
  // A dead member is tested at once, since the next findAliveProxy would otherwise drop the new
  // fix on its old state. The result is ignored: the choice is stored and reported as a success
  // either way.
  if (!member->AliveForTestUrl(testUrl_)) {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto expected = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_ == "*" ? "" : expectedStatus_);
    StatusRanges ranges = expected ? *expected : StatusRanges{};  // named before the co_await
    (void)co_await member->URLTest(ctx, testUrl_, std::move(ranges));
    ctx->Cancel();
  }
  co_return Status{};
}

void Fallback::ForceSet(const std::string& name) { selected_.store(Text(name)); }

std::string Fallback::Now() const { return findAliveProxy(false)->Name(); }

std::shared_ptr<constant::Proxy> Fallback::Unwrap(const constant::Metadata&, bool touch) {
  return findAliveProxy(touch);
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  std::weak_ptr<Fallback> weak = std::static_pointer_cast<Fallback>(shared_from_this());
  auto check = [weak]() -> Task<void> {
    if (auto self = weak.lock()) co_await self->healthCheck();
  };
  co_return co_await trackedDial(std::move(ctx), std::move(metadata), findAliveProxy(true), check);
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(Context::Ptr ctx,
                                                                    std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await packetDial(std::move(ctx), std::move(metadata), findAliveProxy(true));
}

bool Fallback::SupportUDP() const { return !disableUDP_ && findAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return findAliveProxy(false)->IsL3Protocol(metadata);
}

Result<std::string> Fallback::MarshalJSON() const {
  auto j = BaseView(*this, "Fallback", testUrl_);
  j["now"] = Now();
  j["expectedStatus"] = expectedStatus_;
  j["fixed"] = *selected_.read();
  return ViewText(*this, j);
}

// ---- load-balance

LoadBalance::LoadBalance(GroupBaseOption base, const GroupCommonOption& option, StrategyFn strategy)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(TrimmedStatus(option.ExpectedStatus)),
      strategy_(std::move(strategy)) {}

std::shared_ptr<constant::Proxy> LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  auto list = members(touch);
  // The group keeps no pick of its own. The strategy chooses from the list and the connection's
  // metadata on each call.
  return strategy_(*list, metadata, touch);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(Context::Ptr ctx,
                                                         std::shared_ptr<constant::Metadata> metadata) {
  std::weak_ptr<LoadBalance> weak = std::static_pointer_cast<LoadBalance>(shared_from_this());
  auto check = [weak]() -> Task<void> {
    if (auto self = weak.lock()) co_await self->healthCheck();
  };
  // Picked in its own statement because the order in which call arguments are evaluated is not
  // fixed: inside the call below, metadata could already have been moved from when it is read.
  auto member = Unwrap(*metadata, true);
  co_return co_await trackedDial(std::move(ctx), std::move(metadata), std::move(member), check);
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context::Ptr ctx,
                                                                       std::shared_ptr<constant::Metadata> metadata) {
  auto member = Unwrap(*metadata, true);
  co_return co_await packetDial(std::move(ctx), std::move(metadata), std::move(member));
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  auto list = members(false);
  return strategy_(*list, metadata, false)->IsL3Protocol(metadata);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  // Has no "now", since the member depends on each connection's metadata.
  auto j = BaseView(*this, "LoadBalance", testUrl_);
  j["expectedStatus"] = expectedStatus_;
  return ViewText(*this, j);
}

// ---- constructors

namespace {

// Copies the settings that all kinds share into the base's option. GroupBase::Check has the last
// word, and its error goes up through the New functions before any group object is made.
Result<GroupBaseOption> BaseOf(const GroupCommonOption& o, constant::AdapterType type, ProxyPtr emptyFallback,
                               ProviderList providers) {
  GroupBaseOption b;
  b.Name = o.Name;
  b.Type = type;
  b.Hidden = o.Hidden;
  b.Icon = o.Icon;
  b.Filter = o.Filter;
  b.ExcludeFilter = o.ExcludeFilter;
  b.ExcludeType = o.ExcludeType;
  b.TestTimeout = o.TestTimeout;
  b.MaxFailedTimes = o.MaxFailedTimes;
  b.EmptyFallback = std::move(emptyFallback);
  b.Providers = std::move(providers);
  return GroupBase::Check(b);
}

}  // namespace

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto b = BaseOf(option, constant::AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  if (!b) return Fail(b.error());
  return std::make_shared<Selector>(std::move(*b), option);
}

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            ProviderList providers, std::uint16_t tolerance) {
  auto b = BaseOf(option, constant::AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  if (!b) return Fail(b.error());
  return std::make_shared<URLTest>(std::move(*b), option, tolerance);
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers) {
  auto b = BaseOf(option, constant::AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  if (!b) return Fail(b.error());
  return std::make_shared<Fallback>(std::move(*b), option);
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    ProviderList providers, const std::string& strategy) {
  // An error from the strategy lookup ends the call before the base option is built.
  auto fn = NewStrategy(strategy, option.URL);
  if (!fn) return Fail(fn.error());
  auto b = BaseOf(option, constant::AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers));
  if (!b) return Fail(b.error());
  return std::make_shared<LoadBalance>(std::move(*b), option, std::move(*fn));
}

}  // namespace drovane::outboundgroup
