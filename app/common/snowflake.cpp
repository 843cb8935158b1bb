/*
 * Makes ids from the clock and a counter that separates ids of the same millisecond. Generators
 * take no lock; snowflake() gives each thread its own.
 */
#include "common/snowflake.h"

#include <QDateTime>

#include "common/app_error.h"

namespace kalvento {

namespace {
qint64 WallClockMs() { return QDateTime::currentMSecsSinceEpoch(); }
}  // namespace

Snowflake::Snowflake() : clock_(WallClockMs) {}
Snowflake::Snowflake(Clock clock) : clock_(std::move(clock)) {}

qint64 Snowflake::id() {
  qint64 now = clock_();
  if (now < last_timestamp_) {
    throw ArgumentError(QStringLiteral("Clock moved backwards. Refusing to generate id for %1 milliseconds")
                            .arg(last_timestamp_ - now));
  }
  if (now == last_timestamp_) {
    // 4095 + 1 masks to 0, so zero here means all 4096 values are taken.
    sequence_ = (sequence_ + 1) & 4095;
    if (sequence_ == 0) {
      // The millisecond is used up: spin on the clock until it moves on.
      while (now <= last_timestamp_) now = clock_();
    }
  } else {
    sequence_ = 0;
  }
  last_timestamp_ = now;
  // One millisecond after kEpoch with sequence 0: 4194304 + 4096 + 0 = 4198400.
  return ((now - kEpoch) << 22) | (worker_id_ << 12) | sequence_;
}

qint64 Snowflake::buildId(std::optional<qint64> id) { return id ? *id : snowflake().id(); }

Snowflake& snowflake() {
  thread_local Snowflake generator;
  return generator;
}

}  // namespace kalvento
