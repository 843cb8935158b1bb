/*
 * Runs latency tests and writes their results to the shared delay map. A single test resolves the
 * node to a real proxy and URL, takes a number, marks the entry as testing with 0, asks the core,
 * and stores the answer if its number is still the newest. A group test starts one such task per
 * node, then waits for them in order. Since a wait can outlast the tester, both coroutines check a
 * shared flag before they touch members again.
 */
#include "views/kalvento/delay_tests.h"

#include "common/compute.h"
#include "common/formatting.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/group_cells.h"

namespace kalvento {

namespace {
class AppDelayCore final : public KalventoDelayCore {
 public:
  QCoro::Task<Delay> getDelay(QString url, QString proxyName) override {
    return coreController().getDelay(std::move(url), std::move(proxyName));
  }
};
}  // namespace

std::shared_ptr<KalventoDelayCore> makeAppDelayCore() { return std::make_shared<AppDelayCore>(); }

KalventoDelayTester::KalventoDelayTester(cells::Container& container, std::shared_ptr<KalventoDelayCore> core)
    : container_(container), core_(std::move(core)) {}

QCoro::Task<void> KalventoDelayTester::proxyDelayTest(Proxy proxy, std::optional<QString> testUrl) {
  const cells::Shared<QList<Group>> groups = container_.read(state::groupsProvider);
  const SelectedMap selected = container_.read(state::selectedMapProvider);
  const SelectedProxyState real = computeRealSelectedProxyState(proxy.name, *groups, selected);
  const QString fallback = container_.read(state::realTestUrlProvider(testUrl));
  // The resolved proxy's own test URL goes first; the fallback is used when that one is not valid.
  const QString url = StringExtension::takeFirstValid(real.testUrl, {fallback});
  const QString name = real.proxyName;
  if (name.isEmpty()) co_return;

  // The key is the resolved name, so testing a group and testing its selected leaf count as tests
  // of the same thing when the URLs match.
  const auto key = qMakePair(name, url);
  const quint64 mine = ++next_;
  newest_.insert(key, mine);
  container_.notifier(state::delayDataSourceProvider)->setDelay(Delay{name, url, 0});
  ++requests_;
  // This copy lives in the coroutine frame, so the flag can still be read after the tester is
  // destroyed and its destructor has set it to false.
  const std::shared_ptr<bool> alive = alive_;
  Delay result;
  // Kept instead of thrown at once, so the -1 is stored before the caller sees the error.
  std::exception_ptr failure;
  try {
    QCoro::Task<Delay> asking = core_->getDelay(url, name);
    result = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
    result.value = -1;  // the node does not stay "testing"
  }
  if (!*alive) co_return;
  const auto it = newest_.constFind(key);
  // If tests 1 and 2 share a key and 2 finishes first, it erases the entry and 1 finds none; if 2
  // is still running, 1 finds the number 2. Either way 1 stores nothing, though its error still
  // reaches its caller.
  if (it == newest_.constEnd() || *it != mine) {  // a newer test of it runs or ran
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  newest_.erase(it);
  // The answer is stored under the name and URL asked for.
  result.name = name;
  result.url = url;
  // 0 in the map means "testing", so an answer whose value tests false is stored as -1.
  if (!result.value) result.value = -1;
  container_.notifier(state::delayDataSourceProvider)->setDelay(result);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> KalventoDelayTester::delayTest(QList<Proxy> proxies, std::optional<QString> testUrl) {
  std::vector<QCoro::Task<void>> started;
  started.reserve(proxies.size());
  for (const Proxy& p : proxies) started.push_back(proxyDelayTest(p, testUrl));
  const std::shared_ptr<bool> alive = alive_;
  // Every request is out; the waits go 100 results at a time.
  for (std::size_t from = 0; from < started.size(); from += kBatch) {
    const std::size_t to = std::min(started.size(), from + static_cast<std::size_t>(kBatch));
    for (std::size_t i = from; i < to; ++i) co_await std::move(started[i]);
  }
  if (!*alive) co_return;
  container_.notifier(state::sortNumProvider)->add();
}

}  // namespace kalvento
