/*
 * Runs URL tests over a list of proxies, either from a ticker coroutine or on demand through
 * Check. Both roads end in run, which single_ guards so that overlapping callers share one pass,
 * and which spreads the tests over a bounded batch. The member list is swapped as a whole
 * snapshot, while mu_ covers the registered URLs, the interval and the started flag. Registrations
 * have to precede Process because the ticker reads the interval a single time. ctx_ is the parent
 * of the tests and also wakes the ticker, so cancelling it ends both.
 */
#include "adapter/provider/healthcheck.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/batch/batch.h"
#include "common/utils/uuid.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace drovane::provider {

namespace asio = boost::asio;

namespace {

std::string TrimSpaces(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Splits at backticks, trims the pieces and drops empty ones: "a ` b``a" adds "a" and "b". The set
// removes duplicates and sorts, so the order in the text is lost.
void AddFilters(std::set<std::string>& to, std::string_view text) {
  std::string t = TrimSpaces(text);
  if (t.empty()) return;
  std::size_t start = 0;
  while (true) {
    const auto tick = t.find('`', start);
    std::string piece = TrimSpaces(std::string_view(t).substr(start, tick == std::string::npos ? tick : tick - start));
    if (!piece.empty()) to.insert(std::move(piece));
    if (tick == std::string::npos) break;
    start = tick + 1;
  }
}

// A coroutine's arguments live in its frame; a lambda's captures would not.
Task<void> CheckIfAlive(std::weak_ptr<HealthCheck> weak) {
  if (auto hc = weak.lock()) co_await hc->Check();
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Members are initialised in declaration order, so url_ must stay declared before expectedStatus_
// and interval_. Both test url_ because the parameter has already been moved from.
HealthCheck::HealthCheck(ProxyList proxies, std::string url, std::uint32_t timeoutMs, std::uint32_t intervalSec,
                         bool lazy, StatusRanges expected)
    : ctx_(Context::WithCancel(Context::Background())),
      url_(std::move(url)),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? StatusRanges{} : std::move(expected)),
      timeout_(timeoutMs == 0 ? 5000 : timeoutMs),
      proxies_(std::make_shared<const ProxyList>(std::move(proxies))),
      interval_(url_.empty() ? 0 : intervalSec),
      single_(std::chrono::seconds(1)) {}

HealthCheck::~HealthCheck() { ctx_->Cancel(); }

std::chrono::seconds HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

std::optional<std::chrono::steady_clock::time_point> HealthCheck::LastTouch() const {
  const auto n = lastTouch_.load(std::memory_order_relaxed);
  if (n == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n));
}

std::map<std::string, extraOption> HealthCheck::Extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

void HealthCheck::Touch() {
  // Every dial touches: writing only when the mark is a second old keeps
  // the dials of many threads from fighting over its cache line. Lazy
  // checks compare it with intervals of whole seconds and more.
  const auto now = SteadyNanos();
  // With a mark at 10.0 s, a touch at 10.4 s writes nothing and one at 11.0 s does, so the mark
  // can lag by up to a second.
  if (now - lastTouch_.load(std::memory_order_relaxed) >= std::int64_t{1'000'000'000})
    lastTouch_.store(now, std::memory_order_relaxed);
}

void HealthCheck::SetProxies(ProxyList proxies) {
  proxies_.store(std::make_shared<const ProxyList>(std::move(proxies)));
}

void HealthCheck::RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                          std::uint32_t intervalSec) {
  url = TrimSpaces(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  // The first non-zero interval wins: starting from 0, registrations with 0, 60 and 30 leave 60.
  // This comes before the lookup, so a repeated URL can still supply it.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(intervalSec);
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    // A repeated URL merges its filters into the entry; the statuses of the first registration
    // stay.
    if (!TrimSpaces(filter).empty()) AddFilters(it->second.filters, filter);
    log::Debugln("health check url: {} exists", url);
    return;
  }
  extraOption option;
  option.expectedStatus = std::move(expected);
  AddFilters(option.filters, filter);
  extra_.emplace(std::move(url), std::move(option));
}

void HealthCheck::Process() {
  {
    std::lock_guard lock(mu_);
    // Test and set share one lock, so concurrent callers spawn one ticker. A return on interval 0
    // leaves started_ false, and a later call can still start it.
    if (started_ || interval_.count() == 0) return;
    started_ = true;
  }
  spawn(io_pool().next(), process(shared_from_this()), "health check ticker");
}

Task<void> HealthCheck::process(std::shared_ptr<HealthCheck> self) {
  using namespace asio::experimental::awaitable_operators;
  const auto interval = Interval();
  const auto ex = co_await asio::this_coro::executor;
  spawn(ex, CheckIfAlive(self), "health check");
  auto ctx = ctx_;
  std::weak_ptr<HealthCheck> weak = self;
  // From here the ticker holds just a weak pointer, so it does not keep the checker alive while it
  // sleeps. The object may be gone after any wait: use ctx, weak and hc, not members through this.
  self.reset();
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx->Done()) {
    timer.expires_at(next);
    auto r = co_await (timer.async_wait(kAwaitTuple) || ctx->Wait());
    if (r.index() != 0 || ctx->Done()) break;
    // Counting from the previous deadline keeps the schedule from drifting by the length of a
    // check. If a check overruns the interval, the next wait ends at once.
    next += interval;
    auto hc = weak.lock();
    if (!hc) break;
    const auto touched = hc->LastTouch();
    // With an interval of 300 s, a touch 299 s ago lets the check run and one 300 s ago skips it.
    if (hc->lazy_ && (!touched || std::chrono::steady_clock::now() - *touched >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await hc->Check();
  }
}

Task<void> HealthCheck::Check() {
  if (proxies_.read()->empty()) co_return;
  auto self = shared_from_this();
  auto body = [self]() { return self->run(); };
  (void)co_await single_.Do(body);
}

Task<Result<bool>> HealthCheck::run() {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  const auto proxies = proxies_.load();
  auto [b, bctx] = batch::New<bool>(ctx_, batch::WithConcurrencyNum(kHealthCheckConcurrency));
  (void)bctx;
  const auto ex = co_await asio::this_coro::executor;
  std::size_t key = 0;

  auto execute = [&](const std::string& rawUrl, const StatusRanges& expected, const std::set<std::string>& filters) {
    const std::string url = TrimSpaces(rawUrl);
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
      return;
    }
    std::shared_ptr<const rules::common::Regex> filter;
    if (!filters.empty()) {
      std::string joined;
      // {"HK", "US"} becomes "HK|US", so a name has to match just one of the filters.
      for (const auto& f : filters) {
        if (!joined.empty()) joined += '|';
        joined += f;
      }
      // A combination that does not compile tests every member for the URL.
      if (auto re = rules::common::Regex::CompileCaseSensitive(joined, "health check filter")) filter = *re;
    }
    for (const auto& proxy : *proxies) {
      if (filter && !filter->MatchString(proxy->Name())) continue;
      // Captures are copies because url and the loop variables end before the tests do. They live
      // in the closure, not in the coroutine frame, so the closure is moved into the batch along
      // with the test.
      auto test = [ctx = ctx_, timeout = timeout_, proxy, url, expected, id]() -> Task<Result<bool>> {
        auto tctx = Context::WithTimeout(ctx, timeout, co_await asio::this_coro::executor);
        log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy->Name(), url, id);
        (void)co_await proxy->URLTest(tctx, url, expected);
        log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", proxy->Name(), url,
                     proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
        tctx->Cancel();
        co_return true;
      };
      // key runs on across the calls of execute, so tests of different URLs do not share a batch
      // key.
      b.Go(ex, std::to_string(key++), std::move(test));
    }
  };

  execute(url_, expectedStatus_, {});
  for (const auto& [url, option] : Extra()) execute(url, option.expectedStatus, option.filters);
  (void)co_await b.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

void HealthCheck::Close() { ctx_->Cancel(); }

HealthCheckPtr NewHealthCheck(ProxyList proxies, std::string url, std::uint32_t timeoutMs, std::uint32_t intervalSec,
                              bool lazy, StatusRanges expected) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeoutMs, intervalSec, lazy,
                                       std::move(expected));
}

}  // namespace drovane::provider
