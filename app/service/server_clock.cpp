/*
 * Asks the service for its time, then reads the local clock and grades the gap, whichever clock is
 * ahead; a failure to get the service's time ends in an empty result, not in an exception.
 */
#include "service/server_clock.h"

#include <QtGlobal>

namespace kalvento {

KalventoClockStatus gradeClockSkew(std::chrono::milliseconds skew) {
  const qint64 ms = qAbs(skew.count());
  if (ms <= 10'000) return KalventoClockStatus::accurate;
  if (ms <= 120'000) return KalventoClockStatus::warning;
  return KalventoClockStatus::critical;
}

QCoro::Task<std::optional<KalventoClockCheckResult>> KalventoServerClock::check() {
  std::optional<QDateTime> server;
  try {
    QCoro::Task<std::optional<QDateTime>> ask = serverTime_();
    server = co_await std::move(ask);
  } catch (...) {
    // No root reachable or a service error: the caller goes on without a warning.
    co_return std::nullopt;
  }
  if (!server || !server->isValid()) co_return std::nullopt;
  // Read after the answer has come, so that the wait for it does not count as skew.
  const QDateTime local = localClock_().toUTC();
  const std::chrono::milliseconds skew(local.msecsTo(server->toUTC()));
  co_return KalventoClockCheckResult{gradeClockSkew(skew)};
}

}  // namespace kalvento
