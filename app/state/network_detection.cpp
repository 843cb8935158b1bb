/*
 * Looks up the public address behind a debounce and publishes it as the notifier's state.
 * startCheck hands the debouncer a closure that runs _checkIp, which opens a session, shows
 * loading and awaits the lookup. An address is published at once, while an answer without one
 * leaves loading on until a delayed timer ends it. The check number ties the resumed coroutine and
 * the timer to their session, so stale ones write nothing.
 */
#include "state/network_detection.h"

#include "common/app_logger.h"
#include "state/run_cells.h"

namespace kalvento::state {

namespace {
QString resultText(const IpCheckResult& r) {
  return QStringLiteral("Result(data: ") + (r.data ? r.data->toString() : QStringLiteral("null")) +
         QStringLiteral(", type: ") + (r.ok ? QStringLiteral("success") : QStringLiteral("error")) +
         QStringLiteral(", message: ") + r.message + QLatin1Char(')');
}
}  // namespace

NetworkDetectionState NetworkDetection::build(Ref& ref) {
  // Kept here: the timers are cancelled at disposal, when the container may
  // be going already.
  scheduler_ = ref.read(schedulerProvider);
  debouncer_ = ref.read(debouncerProvider);
  std::weak_ptr<NetworkDetection> self = weak_from_this();
  ref.onDispose([self] {
    if (auto me = self.lock()) me->_resetCheckSession(std::nullopt);
  });
  return NetworkDetectionState{true, std::nullopt};
}

void NetworkDetection::startCheck() {
  std::weak_ptr<NetworkDetection> self = weak_from_this();
  debouncer_->call(
      FunctionTag::checkIp,
      [self] {
        if (auto me = self.lock()) {
          QCoro::Task<void> check = me->_checkIp();  // runs on by itself
        }
      },
      kDebounce);
}

QCoro::Task<void> NetworkDetection::_checkIp() {
  // Alive until the lookup ends, even when the instance goes meanwhile.
  std::shared_ptr<NetworkDetection> self = shared_from_this();
  if (!mounted()) co_return;
  cells::Container& c = container();
  if (!c.read(initProvider)) co_return;
  // was_started_ holds no value before the first check, and an empty optional is not equal to
  // false, so that check goes on even while stopped.
  const bool started = c.read(isStartProvider);
  // The address found without the proxy is still valid.
  if (!started && was_started_ == false && state().ipInfo) co_return;

  CancelHandle handle;
  const int n = _resetCheckSession(handle);
  // Read after the reset, which has just raised it; an earlier read would make this check look
  // stale to itself.
  const quint64 id = handle_id_;
  commonPrint().log(QStringLiteral("checkIp start"));
  setState(NetworkDetectionState{true, std::nullopt});
  was_started_ = started;

  // The shared pointer keeps the Request behind r alive across the await, even if the cell gets
  // another one meanwhile.
  std::shared_ptr<Request> lookups = c.read(ipRequestProvider);
  Request& r = lookups ? *lookups : request();
  IpCheckResult result;
  try {
    result = co_await r.checkIp(handle);
  } catch (const std::exception& e) {
    result = IpCheckResult{true, std::nullopt, QString()};
    commonPrint().log(QStringLiteral("checkIp error ") + QString::fromUtf8(e.what()), LogLevel::warning);
  }
  commonPrint().log(QStringLiteral("checkIp res: ") + resultText(result));
  // A newer check or the disposal has taken over.
  if (!mounted() || check_number_ != n || handle_id_ != id) co_return;
  if (!result.data) {
    _delayTimeoutDisplay(n);
    co_return;
  }
  setState(NetworkDetectionState{false, result.data});
}

int NetworkDetection::_resetCheckSession(std::optional<CancelHandle> handle) {
  _cancelTimeoutTimer();
  ++check_number_;
  std::optional<CancelHandle> previous = std::exchange(handle_, std::move(handle));
  ++handle_id_;
  // Cancelling comes last: if it resumes the old coroutine on the spot, the raised number already
  // marks that check as stale.
  if (previous) previous->cancel();
  return check_number_;
}

void NetworkDetection::_cancelTimeoutTimer() {
  if (timer_ && scheduler_) scheduler_->cancel(*timer_);
  timer_.reset();
}

void NetworkDetection::_delayTimeoutDisplay(int checkNumber) {
  _cancelTimeoutTimer();
  std::weak_ptr<NetworkDetection> self = weak_from_this();
  timer_ = scheduler_->start(kTimeoutDisplayDelay, [self, checkNumber] {
    auto me = self.lock();
    if (!me) return;
    // The timer has fired, so its id is dropped before a later reset could try to cancel it.
    me->timer_.reset();
    if (!me->mounted() || me->check_number_ != checkNumber || me->state().ipInfo) return;
    me->setState(NetworkDetectionState{false, std::nullopt});
  });
}

}  // namespace kalvento::state
