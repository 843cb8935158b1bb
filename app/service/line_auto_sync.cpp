/*
 * Turns changes in the account, line and network state into calls on the line controller, holding
 * at most one timer for the next sync and one for a retry. A sync started here changes the line
 * state, whose listener then sets the next timer, so the schedule renews itself. Calls that answer
 * an account change, and syncs already due, are put off to a later turn of the event loop and
 * guarded by alive_, which disposal sets to false.
 */
#include "service/line_auto_sync.h"

#include <QTimer>

namespace kalvento {

namespace {

std::optional<qint64> syncAccountId(const KalventoAuthState& auth) {
  if (!auth.account) return std::nullopt;
  const QJsonValue id = auth.account->value(QStringLiteral("id"));
  if (!id.isDouble()) return std::nullopt;
  return id.toInteger();
}

// The triggered operation runs on; its outcome lands in the line state.
QCoro::Task<void> detachedSyncTask(QCoro::Task<bool> task) {
  // Nobody awaits this wrapper, so exceptions have to end here. The task is a by-value parameter
  // and so lives in this coroutine's frame until it is done.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// A zero-delay timer fires once control is back in the event loop, so fn does not change cells in
// the middle of a notification. The flag is held by shared pointer because fn captures a bare
// this, which may be gone by then.
void afterThisTurn(cells::Container& c, std::shared_ptr<bool> alive, std::function<void()> fn) {
  QTimer::singleShot(0, &c, [alive = std::move(alive), fn = std::move(fn)] {
    if (*alive) fn();
  });
}

}  // namespace

bool isKalventoNetworkFailure(const std::optional<QString>& code) {
  static const QStringList codes = {"REQUEST_TIMEOUT", "NETWORK_UNAVAILABLE", "HOST_LOOKUP_FAILED",
                                    "SUBSCRIPTION_UNAVAILABLE", "TLS_CERTIFICATE_INVALID"};
  return code && codes.contains(*code);
}

// An empty list counts as not available; "none" together with "wifi" counts as available.
void KalventoNetworkAvailability::updateFromKinds(const QStringList& kinds) {
  bool any = false;
  for (const QString& k : kinds) any = any || k != QLatin1String("none");
  update(any);
}

std::monostate KalventoLineAutoSyncCoordinator::build(cells::Ref& ref) {
  cells::Container& c = ref.container();
  // Each build gets its own flag: callbacks left over from before a disposal keep the old one,
  // which stays false.
  alive_ = std::make_shared<bool>(true);
  scheduler_ = c.read(state::schedulerProvider);
  interval_ = c.read(state::kalventoLineUpdateIntervalProvider);
  recovery_ = c.read(state::kalventoNetworkRecoveryDelayProvider);
  line_ = c.listen(state::kalventoLineControllerProvider,
                   [this](const std::optional<KalventoLineState>&, const KalventoLineState& next) {
                     scheduleNextSync(next);
                   });
  auth_ = c.listen(state::kalventoAuthControllerProvider,
                   [this](const std::optional<KalventoAuthState>& prev, const KalventoAuthState& next) {
                     syncWhenActivated(prev, next);
                   });
  network_ = c.listen(state::kalventoNetworkAvailabilityProvider,
                      [this](const std::optional<std::optional<bool>>& prev, const std::optional<bool>& next) {
                        retryWhenNetworkRecovers(prev ? *prev : std::nullopt, next);
                      });
  ref.onDispose([this] {
    *alive_ = false;
    cancel(schedule_);
    cancel(retry_);
    line_.reset();
    auth_.reset();
    network_.reset();
  });
  // The account may already be active or offline by now; passing no previous state makes that
  // count as a change.
  const KalventoAuthState auth = c.read(state::kalventoAuthControllerProvider);
  syncWhenActivated(std::nullopt, auth);
  return {};
}

QDateTime KalventoLineAutoSyncCoordinator::now() const {
  const std::shared_ptr<KalventoLineEnvironment> e = container().read(state::kalventoLineEnvironmentProvider);
  return e && e->now ? e->now().toUTC() : QDateTime::currentDateTimeUtc();
}

void KalventoLineAutoSyncCoordinator::cancel(std::optional<Scheduler::TimerId>& timer) {
  if (timer && scheduler_) scheduler_->cancel(*timer);
  timer.reset();
}

void KalventoLineAutoSyncCoordinator::syncWhenActivated(const std::optional<KalventoAuthState>& prev,
                                                        const KalventoAuthState& next) {
  const std::optional<qint64> account = syncAccountId(next);
  if (!account) return;
  cells::Container& c = container();
  // Runs on entering the offline state or on a change of account within it, not on repeated
  // notifications for the same account.
  if (next.status == KalventoAuthStatus::offline &&
      (!prev || prev->status != KalventoAuthStatus::offline || syncAccountId(*prev) != account)) {
    afterThisTurn(c, alive_, [this] {
      auto line = container().notifier(state::kalventoLineControllerProvider);
      QCoro::Task<void> running = detachedSyncTask(line->restoreOffline());
      (void)running;
    });
  }
  // Coming back from offline counts as an activation too, even for the same account.
  if (next.status == KalventoAuthStatus::active &&
      !(prev && prev->status == KalventoAuthStatus::active && syncAccountId(*prev) == account)) {
    const std::chrono::seconds maxAge = interval_;
    afterThisTurn(c, alive_, [this, maxAge] {
      auto line = container().notifier(state::kalventoLineControllerProvider);
      QCoro::Task<void> running = detachedSyncTask(line->syncIfDue(maxAge));
      (void)running;
    });
  }
}

void KalventoLineAutoSyncCoordinator::scheduleNextSync(const KalventoLineState& next) {
  // Every new line state drops the pending sync, so while one is running no timer is set until its
  // outcome arrives.
  cancel(schedule_);
  if (!scheduler_) return;
  // Counted from now and not from lastUpdated: an old cache would be overdue at once, and each
  // failed attempt would start the next without a pause.
  if (next.status == KalventoLineStatus::staleCache) {
    schedule_ = scheduler_->start(std::chrono::duration_cast<milliseconds>(interval_), [this] {
      schedule_.reset();
      runScheduledSync();
    });
    return;
  }
  if (next.status != KalventoLineStatus::ready || !next.lastUpdated) return;
  // With an interval of 86400 s, a line cached 20 hours ago gives a delay of 14,400,000 ms; one
  // cached 25 hours ago gives a negative delay and syncs on the next turn.
  const QDateTime due = next.lastUpdated->addSecs(interval_.count());
  const qint64 delay = now().msecsTo(due);
  if (delay <= 0) {
    afterThisTurn(container(), alive_, [this] { runScheduledSync(); });
    return;
  }
  schedule_ = scheduler_->start(milliseconds(delay), [this] {
    // The timer has fired, so its id is forgotten before the sync changes the line state and
    // scheduleNextSync tries to cancel it.
    schedule_.reset();
    runScheduledSync();
  });
}

void KalventoLineAutoSyncCoordinator::runScheduledSync() { startFullSync(); }

void KalventoLineAutoSyncCoordinator::startFullSync() {
  if (!mounted()) return;
  auto line = container().notifier(state::kalventoLineControllerProvider);
  QCoro::Task<void> running = detachedSyncTask(line->startSync());
  (void)running;
}

void KalventoLineAutoSyncCoordinator::retryWhenNetworkRecovers(const std::optional<bool>& prev,
                                                               const std::optional<bool>& next) {
  // Only false to true is a recovery; the first report, coming from no value, is not.
  if (!(prev == false && next == true)) return;
  const KalventoLineState line = container().read(state::kalventoLineControllerProvider);
  // A line kept going from the cache carries its failure as a warning with no code, so the warning
  // is looked at first.
  if (!isKalventoNetworkFailure(line.warningCode ? line.warningCode : line.code)) return;
  cancel(retry_);
  if (!scheduler_) return;
  retry_ = scheduler_->start(recovery_, [this] {
    retry_.reset();
    if (!mounted()) return;
    cells::Container& c = container();
    // Both are read again after the delay, since the network may have dropped or another sync may
    // have succeeded meanwhile.
    const std::optional<bool> available = c.read(state::kalventoNetworkAvailabilityProvider);
    const KalventoLineState now = c.read(state::kalventoLineControllerProvider);
    if (available == true && isKalventoNetworkFailure(now.warningCode ? now.warningCode : now.code)) startFullSync();
  });
}

}  // namespace kalvento
